/*
 * Checks how the theme mode is loaded from and saved to appearance.json in a data directory.
 * KorvaAppearance asks a function for that directory, so most tests pass a lambda pointing into a
 * temporary folder, or one that returns nothing or throws. Loading separates a readable file
 * without a usable mode, which means System, from an unreadable one, which changes nothing. Saving
 * may fail, but the chosen mode still holds in memory.
 */
#include "app/theme/appearance.h"

#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

using korva::theme::KorvaAppearance;
using Mode = KorvaAppearance::ThemeMode;

namespace {

// A file that cannot be opened reads as an empty array, so comparing with the expected JSON also
// fails when the file is missing.
QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Returns void because QVERIFY leaves the function with a plain return. A failure here therefore
// ends the helper but not the calling test.
void writeFile(const QString &path, const QByteArray &bytes)
{
    // QFile does not create folders, so the parents are made first.
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(bytes);
}

} // namespace

class AppearanceTest : public QObject {
    Q_OBJECT

    QTemporaryDir _base;

private slots:
    // Runs before the other tests and points the base folder at a temporary one. Without it the
    // test of the default directory would write into the user's real settings.
    void initTestCase()
    {
        QVERIFY(_base.isValid());
        qputenv("LOCALAPPDATA", QFile::encodeName(_base.path()));
    }

    // Rows that start from dark show which rule applies: ending in System means the file was
    // parsed but held no usable mode, ending in Dark means it could not be parsed and the load was
    // dropped. Starting from the default System would hide the difference. Names are
    // case-sensitive, so "Dark" counts as unknown.
    void load_data()
    {
        QTest::addColumn<QByteArray>("before");
        QTest::addColumn<QByteArray>("contents");
        QTest::addColumn<Mode>("expected");
        const QByteArray dark = "{\"themeMode\":\"dark\"}";
        QTest::newRow("no file") << QByteArray() << QByteArray() << Mode::System;
        QTest::newRow("dark") << QByteArray() << dark << Mode::Dark;
        QTest::newRow("light, other keys ignored")
            << QByteArray() << QByteArray("{\"accent\":\"red\",\"themeMode\":\"light\"}") << Mode::Light;
        QTest::newRow("system") << dark << QByteArray("{\"themeMode\":\"system\"}") << Mode::System;
        QTest::newRow("unknown name") << dark << QByteArray("{\"themeMode\":\"sepia\"}") << Mode::System;
        QTest::newRow("name in another case") << dark << QByteArray("{\"themeMode\":\"Dark\"}") << Mode::System;
        QTest::newRow("not a string") << dark << QByteArray("{\"themeMode\":2}") << Mode::System;
        QTest::newRow("no key") << dark << QByteArray("{}") << Mode::System;
        QTest::newRow("not an object") << dark << QByteArray("[\"dark\"]") << Mode::System;
        QTest::newRow("malformed JSON keeps the mode") << dark << QByteArray("{\"themeMode\":\"li") << Mode::Dark;
        QTest::newRow("trailing garbage keeps the mode")
            << dark << QByteArray("{\"themeMode\":\"light\"}x") << Mode::Dark;
        QTest::newRow("not UTF-8 keeps the mode") << dark << QByteArray("{\"themeMode\":\"\xff\"}") << Mode::Dark;
    }

    void load()
    {
        QFETCH(QByteArray, before);
        QFETCH(QByteArray, contents);
        QTemporaryDir dir;
        const QString data = dir.filePath(QStringLiteral("Korva"));
        const QString file = QDir(data).filePath(QStringLiteral("appearance.json"));
        KorvaAppearance appearance([data] { return std::optional<QString>(data); });
        // A null array means "write no file", which differs from a file with empty contents.
        if (!before.isNull()) {
            writeFile(file, before);
            appearance.load();
        }
        if (!contents.isNull())
            writeFile(file, contents);
        appearance.load();
        QTEST(appearance.mode(), "expected");
        // Loading must not create the file: it exists afterwards just when the test wrote it.
        QCOMPARE(QFile::exists(file), !contents.isNull() || !before.isNull());
    }

    void setRewritesTheFileAsOneKey()
    {
        QTemporaryDir dir;
        const QString data = dir.filePath(QStringLiteral("missing/parents/Korva"));
        const QString file = QDir(data).filePath(QStringLiteral("appearance.json"));
        KorvaAppearance appearance([data] { return std::optional<QString>(data); });
        QSignalSpy changed(&appearance, &KorvaAppearance::modeChanged);

        // The parent folders do not exist yet, so set() has to create the whole path.
        appearance.set(Mode::Light);
        QCOMPARE(readFile(file), QByteArray("{\"themeMode\":\"light\"}"));

        writeFile(file, "{\"themeMode\":\"light\",\"accent\":\"red\",\"extra\":[1,2]}");
        // The file is replaced and not merged: accent and extra are gone afterwards, and themeMode
        // is the one key left.
        appearance.set(Mode::Dark);
        QCOMPARE(appearance.mode(), Mode::Dark);
        QCOMPARE(readFile(file), QByteArray("{\"themeMode\":\"dark\"}"));
        // One change for Light and one for Dark; editing the file behind the object's back adds
        // none.
        QCOMPARE(changed.count(), 2);

        KorvaAppearance next([data] { return std::optional<QString>(data); });
        next.load();
        QCOMPARE(next.mode(), Mode::Dark);
    }

    // Having no directory is a normal case: load() and set() do without the file, and the mode
    // still changes.
    void withoutDataDirectoryNothingIsWritten()
    {
        QTemporaryDir dir;
        KorvaAppearance appearance([] { return std::optional<QString>(); });
        QVERIFY(!appearance._file());
        appearance.load();
        appearance.set(Mode::Dark);
        QCOMPARE(appearance.mode(), Mode::Dark);

        // An exception from the directory function must not leave set(), or choosing a theme would
        // fail along with the storage.
        KorvaAppearance failing([]() -> std::optional<QString> { throw std::runtime_error("no folder"); });
        failing.set(Mode::Light);
        QCOMPARE(failing.mode(), Mode::Light);
    }

    void failedWriteKeepsTheChoice()
    {
        QTemporaryDir dir;
        // The data directory's place is taken by a file: the folder cannot be made.
        const QString data = dir.filePath(QStringLiteral("Korva"));
        writeFile(data, "not a folder");
        KorvaAppearance appearance([data] { return std::optional<QString>(data); });
        appearance.set(Mode::Dark);
        QCOMPARE(appearance.mode(), Mode::Dark);
        // The file blocking the folder must keep its contents: a failed save may not overwrite or
        // remove what is in its way.
        QCOMPARE(readFile(data), QByteArray("not a folder"));
    }

    // Without a function the directory comes from the base folder set in initTestCase(), with
    // Korva appended. set() creates that folder on the first write.
    void defaultDirectoryIsKorvaUnderTheBaseFolder()
    {
        KorvaAppearance appearance;
        QCOMPARE(appearance._file(), QDir(_base.path()).filePath(QStringLiteral("Korva/appearance.json")));
        appearance.set(Mode::Light);
        QCOMPARE(readFile(*appearance._file()), QByteArray("{\"themeMode\":\"light\"}"));
    }
};

QTEST_GUILESS_MAIN(AppearanceTest)
#include "appearance_test.moc"
