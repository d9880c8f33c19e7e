/*
 * Tests how attachments are named and written to disk. attachmentFileName is checked by itself,
 * while saveAttachment and AttachmentFile work in a temporary folder made for each test. An
 * AttachmentFile collects pieces in a hidden file and gets its real name in finish; one destroyed
 * before that leaves nothing behind. Permissions are read with POSIX stat.
 */
#include "app/core/files.h"
#include "app/features/mail/mail_attachments.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <sys/stat.h>

using namespace korva::mail;

namespace {

// Gives the permission bits, or -1 when stat fails, which matches no real mode, so a missing file
// fails the comparison.
int mode(const QString &path)
{
    struct stat info {};
    return ::stat(QFile::encodeName(path).constData(), &info) == 0 ? int(info.st_mode & 07777) : -1;
}

} // namespace

class TestMailAttachments : public QObject {
    Q_OBJECT

private slots:
    void names_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("expected");
        QTest::newRow("plain") << "rapor.pdf"
                               << "rapor.pdf";
        // Each reserved character turns into one underscore, so the name keeps its length.
        QTest::newRow("reserved") << "a\\b/c:d*e?f\"g<h>i|j.txt"
                                  << "a_b_c_d_e_f_g_h_i_j.txt";
        // The dots stay but the slashes go, which leaves a single file name instead of a path that
        // climbs out of the folder.
        QTest::newRow("traversal") << "../../etc/passwd"
                                   << ".._.._etc_passwd";
        // ".." would mean the parent folder, so it is replaced by the fallback name, as is a blank
        // one.
        QTest::newRow("dot dot") << ".."
                                 << "ek";
        QTest::newRow("blank") << "  "
                               << "ek";
        QTest::newRow("control") << "a\nb"
                                 << "a_b";
    }

    void names()
    {
        QFETCH(QString, name);
        QFETCH(QString, expected);
        QCOMPARE(attachmentFileName(name), expected);
    }

    void counters()
    {
        QTemporaryDir dir;
        // The folder does not exist yet; saving has to create it.
        const QString folder = QDir(dir.path()).filePath(QStringLiteral("Ekler"));
        QCOMPARE(QFileInfo(saveAttachment(folder, QStringLiteral("rapor.tar.gz"), "1")).fileName(),
                 QStringLiteral("rapor.tar.gz"));
        // The counter goes before the last dot only, hence "rapor.tar (1).gz".
        QCOMPARE(QFileInfo(saveAttachment(folder, QStringLiteral("rapor.tar.gz"), "2")).fileName(),
                 QStringLiteral("rapor.tar (1).gz"));
        QCOMPARE(QFileInfo(saveAttachment(folder, QStringLiteral("rapor.tar.gz"), "3")).fileName(),
                 QStringLiteral("rapor.tar (2).gz"));
        QCOMPARE(QFileInfo(saveAttachment(folder, QStringLiteral(".profile"), "x")).fileName(),
                 QStringLiteral(".profile"));
        // A leading dot does not start a suffix, so the counter goes to the end.
        QCOMPARE(QFileInfo(saveAttachment(folder, QStringLiteral(".profile"), "y")).fileName(),
                 QStringLiteral(".profile (1)"));
        QFile first(QDir(folder).filePath(QStringLiteral("rapor.tar.gz")));
        QVERIFY(first.open(QIODevice::ReadOnly));
        QCOMPARE(first.readAll(), QByteArray("1"));
    }

    // Written in pieces to a hidden private file, named only when done, never over a file.
    void piecesThenName()
    {
        QTemporaryDir dir;
        const QString folder = QDir(dir.path()).filePath(QStringLiteral("Ekler/alt"));
        // Lists the folder anew at each call, with hidden files included, since the unfinished
        // file's name starts with a dot.
        const auto entries = [&] { return QDir(folder).entryList(QDir::Files | QDir::Hidden, QDir::Name); };
        {
            AttachmentFile file(folder);
            file.write("yarım");
            QCOMPARE(entries().size(), 1);
            const QFileInfo part(QDir(folder).filePath(entries().first()));
            QVERIFY(part.fileName().startsWith(QLatin1Char('.')));
            QCOMPARE(mode(part.filePath()), 0600);
        }
        // The object left its scope without finish, so its partial file must be gone.
        QCOMPARE(entries(), QStringList());

        saveAttachment(folder, QStringLiteral("Sözleşme.pdf"), "eski");
        AttachmentFile file(folder);
        file.write("bir ");
        file.write("iki");
        // Bytes over both pieces: 4 for "bir " and 3 for "iki".
        QCOMPARE(file.size(), 7);
        const QString path = file.finish(QStringLiteral("Sözleşme.pdf"));
        QCOMPARE(QFileInfo(path).fileName(), QStringLiteral("Sözleşme (1).pdf"));
        // Exactly two entries: the hidden file was renamed, not copied. The blank sorts before the
        // dot, so the numbered name comes first.
        QCOMPARE(entries(), (QStringList{QStringLiteral("Sözleşme (1).pdf"), QStringLiteral("Sözleşme.pdf")}));
        QFile saved(path), old(QDir(folder).filePath(QStringLiteral("Sözleşme.pdf")));
        QVERIFY(saved.open(QIODevice::ReadOnly) && old.open(QIODevice::ReadOnly));
        QCOMPARE(saved.readAll(), QByteArray("bir iki"));
        QCOMPARE(old.readAll(), QByteArray("eski"));
        QCOMPARE(mode(path), 0600);
        // After finish the object takes no more data, so the saved file cannot change through it.
        QVERIFY_THROWS_EXCEPTION(korva::files::FileError, file.write("sonra"));
    }
};

QTEST_GUILESS_MAIN(TestMailAttachments)
#include "tst_mail_attachments.moc"
