// korva-cli notes as a user scripts it: the real program on a data folder of its own.

#include "tests/app/features/notes/notes_test_support.h"

#include "app/core/json.h"

#include <QProcessEnvironment>
#include <QTemporaryDir>

using namespace notes_test;
using korva::json::Json;

namespace {

// Must pass the rule of at least 12 characters: it has 21, and 24 bytes in UTF-8 because each of
// its three ı takes two.
const QString kPassword = QStringLiteral("komut satırı parolası");

// The code of -1 stays when the program did not finish, and matches none of the exit codes 0, 1
// and 2 that the tests expect.
struct Run {
    int code = -1;
    QString out;
    QString err;
};

} // namespace

// Each test gets an empty home folder and runs the program several times on it. The runs share
// nothing but the files there, so a test can look at them, alter them or delete them between two
// commands.
class TestNotesCli : public QObject {
    Q_OBJECT

    std::optional<QTemporaryDir> _home;

    QString vaultFile() const { return _home->filePath(QStringLiteral("Korva/KorvaNot/notes.vault")); }

    // LOCALAPPDATA moves the program's data into _home. The secret backend is set to file, and the
    // tests look for the stored key as Korva/notes-unlock.bin. Tests of notebooks without a
    // password call this directly, because notes() adds --password-stdin.
    Run cli(const QStringList &args, const QByteArray &input = {})
    {
        QProcess process;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("LOCALAPPDATA"), _home->path());
        env.insert(QStringLiteral("KORVA_SECRET_BACKEND"), QStringLiteral("file"));
        process.setProcessEnvironment(env);
        process.start(QStringLiteral(KORVA_CLI_PATH), args);
        process.write(input);
        process.closeWriteChannel();
        // On a timeout or a failed start the default Run goes back, so the caller's check of the
        // exit code fails and the remaining tests still run.
        if (!process.waitForFinished(60000))
            return {};
        return {process.exitCode(), QString::fromUtf8(process.readAllStandardOutput()),
                QString::fromUtf8(process.readAllStandardError())};
    }

    // The first line of the input is the password. What follows it is the page text for add and
    // the new password for passwd.
    Run notes(const QStringList &args, const QByteArray &input = {})
    {
        return cli(QStringList{QStringLiteral("--password-stdin"), QStringLiteral("notes")} + args, input);
    }

    // The line break ends the password: withPassword("x") gives the password line and then x as
    // the page.
    static QByteArray withPassword(const QByteArray &rest = {}) { return kPassword.toUtf8() + "\n" + rest; }

    // Works only while the notebook opens with kPassword; a refused list comes back as a null
    // Json.
    Json listed()
    {
        const Run run = notes({QStringLiteral("list"), QStringLiteral("--json")}, withPassword());
        if (run.code != 0)
            return Json();
        return *korva::json::parse(run.out.toUtf8());
    }

private slots:
    void init() { _home.emplace(); }
    // Runs after a failed test as well, so the next one does not inherit its folder.
    void cleanup() { _home.reset(); }

    void aPasswordNotebookFromStartToBackup()
    {
        Run run = notes({QStringLiteral("list")});
        QCOMPARE(run.code, 1);
        QCOMPARE(run.err.trimmed(), QStringLiteral("Henüz KorvaNot kasası oluşturulmamış."));

        // Four characters are too few, and the refusal must come before a vault file is made.
        run = notes({QStringLiteral("init")}, "kısa\n");
        QCOMPARE(run.code, 1);
        QCOMPARE(run.err.trimmed(), QStringLiteral("Ana parola en az 12 karakter ve en fazla 1024 bayt olmalı."));
        QVERIFY(!QFileInfo::exists(vaultFile()));

        run = notes({QStringLiteral("init")}, withPassword());
        QCOMPARE(run.code, 0);
        QVERIFY(QFileInfo::exists(vaultFile()));
        // A second init is refused even with the right password, so it cannot replace an existing
        // notebook.
        run = notes({QStringLiteral("init")}, withPassword());
        QCOMPARE(run.code, 1);
        QCOMPARE(run.err.trimmed(), QStringLiteral("KorvaNot kasası zaten oluşturulmuş."));

        // The blanks around the title are to be trimmed, as the tree check below expects. The text
        // has one line for each kind of block: heading, ticked item, bullet, quote and divider.
        run = notes({QStringLiteral("add"), QStringLiteral("--title"), QStringLiteral("  Alışveriş  ")},
                    withPassword("# Market\n[x] ekmek\n- süt\n> not\n---\n"));
        QCOMPARE(run.code, 0);
        const QString parent = run.out.trimmed();
        QCOMPARE(parent.size(), 22);
        // Six of the 22 characters of the id are enough to name the parent. The tree below must
        // still hold the full id as parentId.
        run = notes({QStringLiteral("add"), QStringLiteral("--title"), QStringLiteral("Alt"),
                     QStringLiteral("--parent"), parent.left(6)},
                    withPassword("alt metin"));
        QCOMPARE(run.code, 0);
        const QString child = run.out.trimmed();
        // The refused page must not be stored either: the tree below has two pages, not three.
        run = notes({QStringLiteral("add"), QStringLiteral("--title"), QStringLiteral("Yetim"),
                     QStringLiteral("--parent"), QStringLiteral("yok")},
                    withPassword("x"));
        QCOMPARE(run.code, 1);
        QCOMPARE(run.err.trimmed(), QStringLiteral("Üst sayfa bulunamadı: yok"));

        const Json tree = listed();
        QCOMPARE(tree.size(), std::size_t(2));
        QVERIFY(tree[0]["title"] == Json("Alışveriş"));
        QVERIFY(tree[0]["depth"] == Json(0));
        QVERIFY(tree[1]["id"] == Json(child.toStdString()));
        QVERIFY(tree[1]["parentId"] == Json(parent.toStdString()));
        QVERIFY(tree[1]["depth"] == Json(1));

        run = notes({QStringLiteral("show"), parent}, withPassword());
        QCOMPARE(run.code, 0);
        // The heading loses its # mark, the bullet becomes • and the divider a long dash, while
        // the tick box and the quote mark stay as typed.
        QCOMPARE(run.out, QStringLiteral("Market\n[x] ekmek\n• süt\n> not\n———\n"));

        // With 17 characters this password passes the length rule, so the refusal is about the
        // password being wrong.
        run = notes({QStringLiteral("show"), parent}, "yanlış parola 123\n");
        QCOMPARE(run.code, 1);
        QCOMPARE(run.err.trimmed(), QStringLiteral("Ana parola doğru değil."));

        // The export is a readable folder of Markdown files, one per page, readable by its owner only.
        const QString backup = _home->filePath(QStringLiteral("yedek"));
        run = notes({QStringLiteral("export"), backup, QStringLiteral("--json")}, withPassword());
        QCOMPARE(run.code, 0);
        const Json report = *korva::json::parse(run.out.toUtf8());
        // Counts the pages only; index.md is written beside them and checked on its own.
        QCOMPARE(report["files"].size(), std::size_t(2));
        const QString parentFile = QDir(backup).filePath(QString::fromStdString(report["files"][0]));
        QVERIFY(parentFile.endsWith(QStringLiteral("Alışveriş - ") + parent + QStringLiteral(".md")));
        const QString markdown = QString::fromUtf8(readFile(parentFile));
        // The page title takes the first heading level, so the typed # Market moves down to ##
        // Market. The ticked item gains a list dash to become a Markdown task.
        QVERIFY2(markdown.contains(QStringLiteral("# Alışveriş\n\n## Market\n- [x] ekmek\n- süt\n> not\n---\n")),
                 qPrintable(markdown));
        QVERIFY(markdown.startsWith(QStringLiteral("---\nid: \"") + parent + QStringLiteral("\"\n")));
        QCOMPARE(QFileInfo(parentFile).permissions() & (QFileDevice::ReadOther | QFileDevice::ReadGroup),
                 QFileDevice::Permissions());
        QVERIFY(QFileInfo::exists(QDir(backup).filePath(QStringLiteral("index.md"))));

        // Deleting asks for confirmation; a script says --yes. The branch goes together.
        run = notes({QStringLiteral("rm"), parent}, withPassword());
        QCOMPARE(run.code, 1);
        QCOMPARE(listed().size(), std::size_t(2));
        run = notes({QStringLiteral("rm"), parent, QStringLiteral("--yes"), QStringLiteral("--json")}, withPassword());
        QCOMPARE(run.code, 0);
        // Only the parent was named; the second deleted id is its child's.
        QCOMPARE((*korva::json::parse(run.out.toUtf8()))["deleted"].size(), std::size_t(2));
        QCOMPARE(listed().size(), std::size_t(0));
    }

    void passwordChange()
    {
        QCOMPARE(notes({QStringLiteral("init")}, withPassword()).code, 0);
        // The raw bytes are kept to show that neither refused change below rewrites the file.
        const QByteArray before = readFile(vaultFile());
        const QString next = QStringLiteral("yepyeni komut parolası");
        // passwd reads two lines, the current password and then the new one. Here the first is
        // wrong; in the next run the first is right and the second too short.
        Run run = notes({QStringLiteral("passwd")}, "yanlış parola 123\n" + next.toUtf8() + "\n");
        QCOMPARE(run.code, 1);
        QCOMPARE(run.err.trimmed(), QStringLiteral("Mevcut parola doğru değil."));
        run = notes({QStringLiteral("passwd")}, withPassword("kısa\n"));
        QCOMPARE(run.code, 1);
        QCOMPARE(run.err.trimmed(), QStringLiteral("Ana parola en az 12 karakter ve en fazla 1024 bayt olmalı."));
        QCOMPARE(readFile(vaultFile()), before);
        run = notes({QStringLiteral("passwd")}, withPassword(next.toUtf8() + "\n"));
        QCOMPARE(run.code, 0);
        QCOMPARE(notes({QStringLiteral("list")}, withPassword()).code, 1);
        QCOMPARE(notes({QStringLiteral("list")}, next.toUtf8() + "\n").code, 0);
        // Where a second implementation is at hand, it must open the file with the new password
        // and find an empty notebook. Elsewhere this step is left out.
        if (independentImplementationAvailable())
            QVERIFY(independentOpen(next, vaultFile()).startsWith("{\"schemaVersion\":2,\"notes\":[]}"));
    }

    void aNotebookWithoutPasswordOpensWithTheStoredKey()
    {
        Run run = cli({QStringLiteral("notes"), QStringLiteral("init"), QStringLiteral("--no-password")});
        QCOMPARE(run.code, 0);
        QCOMPARE(readFile(_home->filePath(QStringLiteral("Korva/notes_security_settings.json"))),
                 QByteArray(R"({"requirePassword":false})"));
        // No password is asked: all of standard input is the page.
        run = cli({QStringLiteral("notes"), QStringLiteral("add"), QStringLiteral("--title"), QStringLiteral("Oto")},
                  "ilk satır\nikinci satır\n");
        QCOMPARE(run.code, 0);
        // The argument is built from the id that add printed before run is overwritten with the
        // result of show.
        run = cli({QStringLiteral("notes"), QStringLiteral("show"), run.out.trimmed()});
        QCOMPARE(run.out, QStringLiteral("ilk satır\nikinci satır\n"));
        run = cli({QStringLiteral("notes"), QStringLiteral("passwd")});
        QCOMPARE(run.code, 1);

        // Without the stored key the notebook cannot open by itself, and nothing is changed.
        const QByteArray before = readFile(vaultFile());
        // The removal must succeed, which also proves that init --no-password had put the key
        // there.
        QVERIFY(QFile::remove(_home->filePath(QStringLiteral("Korva/notes-unlock.bin"))));
        run = cli({QStringLiteral("notes"), QStringLiteral("list")});
        QCOMPARE(run.code, 1);
        QCOMPARE(run.err.trimmed(),
                 QStringLiteral("KorvaNot otomatik anahtarı bu cihazın güvenli deposunda bulunamadı. Eski ana "
                                "parolanı deneyebilir veya dosyayı yedekleyip boş bir kasa başlatabilirsin."));
        QCOMPARE(readFile(vaultFile()), before);
        // The failed list must not make a new key, which could not open the existing vault.
        QVERIFY(!QFileInfo::exists(_home->filePath(QStringLiteral("Korva/notes-unlock.bin"))));
    }

    void switchingToAPasswordNotebookDropsTheStoredKey()
    {
        QCOMPARE(cli({QStringLiteral("notes"), QStringLiteral("init"), QStringLiteral("--no-password")}).code, 0);
        // Only the vault goes. The setting and the stored key of the first notebook stay behind,
        // and the next init has to replace the one and remove the other.
        QVERIFY(QFile::remove(vaultFile()));
        QCOMPARE(notes({QStringLiteral("init")}, withPassword()).code, 0);
        QCOMPARE(readFile(_home->filePath(QStringLiteral("Korva/notes_security_settings.json"))),
                 QByteArray(R"({"requirePassword":true})"));
        QVERIFY(!QFileInfo::exists(_home->filePath(QStringLiteral("Korva/notes-unlock.bin"))));
        QCOMPARE(notes({QStringLiteral("list")}, withPassword()).code, 0);
    }

    void badCommandLines()
    {
        // Exit code 2 stands for a command line that cannot be understood, 1 for a command that
        // was understood but failed. The cases are a missing command, an unknown one, a missing
        // page, a missing title, a title without its value and an unknown option.
        QCOMPARE(cli({QStringLiteral("notes")}).code, 2);
        QCOMPARE(cli({QStringLiteral("notes"), QStringLiteral("bogus")}).code, 2);
        QCOMPARE(cli({QStringLiteral("notes"), QStringLiteral("show")}).code, 2);
        QCOMPARE(cli({QStringLiteral("notes"), QStringLiteral("add")}).code, 2);
        QCOMPARE(cli({QStringLiteral("notes"), QStringLiteral("add"), QStringLiteral("--title")}).code, 2);
        QCOMPARE(cli({QStringLiteral("notes"), QStringLiteral("list"), QStringLiteral("--nope")}).code, 2);
        // A damaged file gives the vault's message and stays as it was.
        writeFile(vaultFile(), "{\"formatVersion\":1,\"kdf\":\"argon2id\"");
        const Run run = notes({QStringLiteral("list")}, withPassword());
        QCOMPARE(run.code, 1);
        // The password is a valid one, so the message has to blame the file, which ends in the
        // middle of its JSON.
        QCOMPARE(run.err.trimmed(), QStringLiteral("KorvaNot kasa dosyası okunamıyor."));
        QCOMPARE(readFile(vaultFile()), QByteArray("{\"formatVersion\":1,\"kdf\":\"argon2id\""));
    }
};

QTEST_GUILESS_MAIN(TestNotesCli)
#include "tst_notes_cli.moc"
