// korva-cli mail used the way a new user would, against the fixture's servers.

#include "app/features/mail/mail_mime.h"
#include "tests/integration/mail/mail_server_support.h"

#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

using korva::testing::ImapAdmin;
using korva::testing::MailServers;

// Each step starts korva-cli anew, so what one command leaves for the next is in the _data folder
// or on the mail servers. Both tests use the same folder: a refused account that was stored after
// all would also be listed in the rows that follow.
class TestMailCli : public QObject {
    Q_OBJECT

    MailServers _servers;
    QTemporaryDir _data;

    struct Result {
        int code;
        QString out, err;
    };

    // The input is written and the channel then closed, so a command that reads standard input
    // reaches its end. With the default empty input it finds the end at once instead of waiting.
    Result run(const QStringList &args, const QByteArray &input = {})
    {
        QProcess process;
        process.setProgram(QStringLiteral(KORVA_CLI));
        process.setArguments(QStringList{QStringLiteral("--data-dir"), _data.path()} + args);
        process.start();
        process.write(input);
        process.closeWriteChannel();
        // False after 60 seconds, and also when the program could not be started. There is no
        // Result to give for that, so qFatal ends the whole test program.
        if (!process.waitForFinished(60000))
            qFatal("korva-cli did not finish");
        return {process.exitCode(), QString::fromUtf8(process.readAllStandardOutput()),
                QString::fromUtf8(process.readAllStandardError())};
    }

private slots:
    void initTestCase()
    {
        const auto servers = MailServers::load();
        // A failure in initTestCase makes Qt Test skip the tests, so they can use _servers without
        // checking it.
        QVERIFY2(servers, "the mail_servers fixture did not start");
        _servers = *servers;
    }

    // Nothing is stored that the next start would refuse to read back (and so drop with its password).
    void refusesAccountsItCouldNotReadBack_data()
    {
        // Each row has one bad field and leaves the other two valid, so the expected message can
        // come from that field alone.
        QTest::addColumn<QString>("address");
        QTest::addColumn<QString>("imapHost");
        QTest::addColumn<QString>("smtpHost");
        QTest::addColumn<QString>("message");
        QTest::newRow("blank in the address") << "ad soyad@korva.test"
                                              << "localhost"
                                              << "localhost"
                                              << "Geçersiz e-posta adresi: ad soyad@korva.test";
        // The address carries a line break and a further SMTP command. The expected text ends at
        // the colon, which leaves open how the message prints the break.
        QTest::newRow("command in the address") << "a@korva.test>\r\nRCPT TO:<b@x.test"
                                                << "localhost"
                                                << "localhost"
                                                << "Geçersiz e-posta adresi:";
        QTest::newRow("two at signs") << "a@b@korva.test"
                                      << "localhost"
                                      << "localhost"
                                      << "Geçersiz e-posta adresi:";
        QTest::newRow("line break in the IMAP host") << "a@korva.test"
                                                     << "imap.korva.test\nx"
                                                     << "localhost"
                                                     << "Geçersiz sunucu adı: imap.korva.test";
        QTest::newRow("path as the SMTP host") << "a@korva.test"
                                               << "localhost"
                                               << "smtp/../x"
                                               << "Geçersiz sunucu adı: smtp/../x";
    }

    void refusesAccountsItCouldNotReadBack()
    {
        QFETCH(QString, address);
        QFETCH(QString, imapHost);
        QFETCH(QString, smtpHost);
        QFETCH(QString, message);
        // The password is supplied, so a missing one cannot be the cause of the refusal.
        const Result r = run(
            {"--password-stdin", "mail", "accounts", "add", address, "--imap-host", imapHost, "--smtp-host", smtpHost},
            "parola\n");
        QCOMPARE(r.code, 1);
        QVERIFY2(r.err.contains(message), qPrintable(r.err));
        // The address in every row contains korva.test, so this one search covers them all.
        QVERIFY(!run({"mail", "accounts", "list"}).out.contains(QStringLiteral("korva.test")));
    }

    void newUser()
    {
        const QString bora = QStringLiteral("bora@korva.test");
        const QStringList add{"mail",
                              "accounts",
                              "add",
                              bora,
                              "--imap-host",
                              "localhost",
                              "--imap-port",
                              QString::number(_servers.imaps),
                              "--smtp-host",
                              "localhost",
                              "--smtp-port",
                              QString::number(_servers.smtps),
                              "--smtp-security",
                              "ssl"};
        // The wrong password comes first: the refused sign-in must leave nothing that hinders
        // adding the same address right after it.
        Result r = run(QStringList{"--password-stdin"} + add, "yanlış\n");
        QCOMPARE(r.code, 1);
        QVERIFY2(r.err.contains(QStringLiteral("Giriş reddedildi.")), qPrintable(r.err));
        QVERIFY(!QFile::exists(QDir(_data.path()).filePath("Korva/KorvaPost/accounts.json")) ||
                !run({"mail", "accounts", "list"}).out.contains(bora));

        r = run(QStringList{"--password-stdin"} + add, "ikinci-parola\n");
        QCOMPARE(r.code, 0);
        QVERIFY(run({"mail", "accounts", "list"}).out.contains(bora));
        QVERIFY(!QFile(QDir(_data.path()).filePath("Korva/KorvaPost/accounts.json")).readAll().contains("ikinci"));

        ImapAdmin admin(_servers, bora, QStringLiteral("ikinci-parola"));
        // The fixture's servers are shared: other mail tests may have left messages here.
        admin.command("SELECT INBOX");
        const QList<QByteArray> found = admin.command("SEARCH ALL");
        // The sync below must find one new message and the list one entry, so the inbox is emptied
        // first. Without messages the answer is a bare * SEARCH line, and STORE over 1:* would
        // have nothing to name.
        if (!found.isEmpty() && found.first().trimmed() != "* SEARCH") {
            admin.command("STORE 1:* +FLAGS.SILENT (\\Deleted)");
            admin.command("EXPUNGE");
        }
        // Part 1 is HTML with a code, a remote image and a script; part 2 is an attachment with a
        // path in its name. In the subject, =C5=9F is the UTF-8 form of ş, so it decodes to Giriş,
        // which the search further down asks for as giriş.
        admin.append("INBOX",
                     {"From: Banka <no-reply@banka.test>\r\nTo: bora@korva.test\r\nSubject: =?UTF-8?Q?Giri=C5=9F?=\r\n"
                      "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"b\"\r\n\r\n--b\r\n"
                      "Content-Type: text/html; charset=utf-8\r\n\r\n<p>Doğrulama kodunuz <b>735102</b></p>"
                      "<img src=\"https://iz.test/p.gif\"><script>x()</script>\r\n--b\r\n"
                      "Content-Type: text/plain; name=\"../not.txt\"\r\nContent-Disposition: attachment; "
                      "filename=\"../not.txt\"\r\n\r\nek metni\r\n--b--\r\n"});
        r = run({"mail", "sync", bora});
        QCOMPARE(r.code, 0);
        QVERIFY2(r.out.contains(QStringLiteral("1 yeni")), qPrintable(r.out + r.err));
        r = run({"--json", "mail", "list", bora});
        const auto list = korva::json::parse(r.out.toUtf8());
        QVERIFY(list && list->size() == 1);
        // The server assigns the UID, so it is taken from the list for the commands that follow.
        const QString uid = QString::number((*list)[0]["uid"].get<qint64>());
        QVERIFY((*list)[0]["hasAttachments"].get<bool>());

        QCOMPARE(run({"mail", "read", bora, "INBOX", uid, "--code"}).out.trimmed(), QStringLiteral("735102"));
        // The page goes to out without the script and the image address, while the note on the one
        // withheld image goes to err.
        r = run({"mail", "read", bora, "INBOX", uid, "--html"});
        QVERIFY(!r.out.contains(QLatin1String("script")) && !r.out.contains(QLatin1String("iz.test")));
        QVERIFY2(r.err.contains(QStringLiteral("1 uzak görsel")), qPrintable(r.out + "|" + r.err));
        QVERIFY(run({"mail", "read", bora, "INBOX", uid, "--html", "--allow-remote-images"}).out.contains("iz.test"));
        r = run({"mail", "search", "giriş"});
        QVERIFY2(r.out.contains(QStringLiteral("Giriş")), qPrintable(r.out));

        QTemporaryDir downloads;
        // The 2 picks the second MIME part. ../not.txt is saved as .._not.txt, with the slash
        // replaced, and saving it again adds (1) before the extension instead of overwriting.
        r = run({"mail", "save-attachment", bora, "INBOX", uid, "2", downloads.path()});
        QCOMPARE(r.code, 0);
        run({"mail", "save-attachment", bora, "INBOX", uid, "2", downloads.path()});
        // Both names begin with a dot, so QDir::Hidden is needed to see them. The blank before (1)
        // sorts ahead of the dot in .txt.
        QCOMPARE(QDir(downloads.path()).entryList(QDir::Files | QDir::Hidden, QDir::Name),
                 (QStringList{".._not (1).txt", ".._not.txt"}));

        r = run({"mail", "send", "--from", bora, "--to", " ;, "}, "gövde");
        QCOMPARE(r.err.trimmed(), QStringLiteral("Alıcı adresi gerekli."));
        // The servers are shared, so the test checks for growth by one and not for a total.
        const auto before = _servers.received().size();
        r = run({"mail", "send", "--from", bora, "--to", "x@y.test", "--subject", "Deneme"}, "Merhaba\n");
        QCOMPARE(r.code, 0);
        QCOMPARE(_servers.received().size(), before + 1);

        r = run({"mail", "accounts", "rm", bora});
        QCOMPARE(r.code, 0);
        QVERIFY(!run({"mail", "accounts", "list"}).out.contains(bora));
        // bora is the folder's only account, so no secret may remain. A missing folder also gives
        // an empty list.
        QVERIFY(QDir(QDir(_data.path()).filePath("Korva/mail-secrets")).entryList(QDir::Files).isEmpty());
    }
};

QTEST_GUILESS_MAIN(TestMailCli)
#include "tst_mail_cli.moc"
