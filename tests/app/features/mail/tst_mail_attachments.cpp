#include "app/features/mail/mail_attachments.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

using namespace korva::mail;

class TestMailAttachments : public QObject {
    Q_OBJECT

private slots:
    void names_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("expected");
        QTest::newRow("plain") << "rapor.pdf"
                               << "rapor.pdf";
        QTest::newRow("reserved") << "a\\b/c:d*e?f\"g<h>i|j.txt"
                                  << "a_b_c_d_e_f_g_h_i_j.txt";
        QTest::newRow("traversal") << "../../etc/passwd"
                                   << ".._.._etc_passwd";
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
        const QString folder = QDir(dir.path()).filePath(QStringLiteral("Ekler"));
        QCOMPARE(QFileInfo(saveAttachment(folder, QStringLiteral("rapor.tar.gz"), "1")).fileName(),
                 QStringLiteral("rapor.tar.gz"));
        QCOMPARE(QFileInfo(saveAttachment(folder, QStringLiteral("rapor.tar.gz"), "2")).fileName(),
                 QStringLiteral("rapor.tar (1).gz"));
        QCOMPARE(QFileInfo(saveAttachment(folder, QStringLiteral("rapor.tar.gz"), "3")).fileName(),
                 QStringLiteral("rapor.tar (2).gz"));
        QCOMPARE(QFileInfo(saveAttachment(folder, QStringLiteral(".profile"), "x")).fileName(),
                 QStringLiteral(".profile"));
        QCOMPARE(QFileInfo(saveAttachment(folder, QStringLiteral(".profile"), "y")).fileName(),
                 QStringLiteral(".profile (1)"));
        QFile first(QDir(folder).filePath(QStringLiteral("rapor.tar.gz")));
        QVERIFY(first.open(QIODevice::ReadOnly));
        QCOMPARE(first.readAll(), QByteArray("1"));
    }
};

QTEST_GUILESS_MAIN(TestMailAttachments)
#include "tst_mail_attachments.moc"
