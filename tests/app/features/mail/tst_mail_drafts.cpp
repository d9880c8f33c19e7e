/*
 * Checks mail drafts from the single record to the file they are stored in, and the helpers that
 * prepare a reply or a new account: subject prefix, quoted body and guessed servers. The store
 * tests work on a real file below a temporary directory that is emptied before each test function,
 * so none sees another's drafts. Store calls are asynchronous, and wait() finishes each one before
 * the next starts.
 */
#include "app/features/mail/mail_drafts.h"
#include "tests/support/await_task.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

using namespace korva::mail;
using korva::testing::wait;

class TestMailDrafts : public QObject {
    Q_OBJECT

    QTemporaryDir _home;
    QString _data;

private slots:
    // Qt Test calls this before each test function and each data row. Removing the directory
    // deletes the directory itself too, so it is created again. LOCALAPPDATA points into it, which
    // keeps code that reads the variable away from the user's own data. The folder in _data is
    // only named here, not created.
    void init()
    {
        QDir(_home.path()).removeRecursively();
        QDir().mkpath(_home.path());
        qputenv("LOCALAPPDATA", _home.path().toUtf8());
        _data = QDir(_home.path()).filePath(QStringLiteral("Korva"));
    }

    void draftRecord()
    {
        MailDraft draft(QStringLiteral("a@x.test"));
        QVERIFY(QRegularExpression("^[0-9a-z]{6}$").match(draft.id).hasMatch());
        // One chance match with the first id is tolerated; the check fails only if two fresh ids
        // both equal it.
        QVERIFY(MailDraft(QStringLiteral("a")).id != draft.id || MailDraft(QStringLiteral("a")).id != draft.id);
        // A copy recipient alone still counts as an empty draft; a subject does not.
        draft.cc = QStringLiteral("c@x.test");
        QVERIFY(draft.isEmpty());
        draft.subject = QStringLiteral(" x ");
        QVERIFY(!draft.isEmpty());

        // A given id and time make the text predictable: 1700000000123 ms is 22:13:20.123 UTC on
        // 14 November 2023. Empty fields are written as "", not left out.
        MailDraft fixed(QStringLiteral("a@x.test"), QStringLiteral("abc123"),
                        QDateTime::fromMSecsSinceEpoch(1700000000123, Qt::UTC));
        QCOMPARE(korva::json::dump(fixed.toJson()),
                 QByteArray(R"({"id":"abc123","from":"a@x.test","to":"","cc":"","bcc":"","subject":"","body":"",)"
                            R"("inReplyTo":"","references":"","updatedAt":"2023-11-14T22:13:20.123Z"})"));

        // Microseconds read from a file are written back; a new time replaces them.
        MailDraft read = MailDraft::fromJson(
            korva::json::Json::parse(R"({"id":"m1","from":"a@x.test","updatedAt":"2023-11-14T22:13:20.123456Z"})"));
        // QDateTime holds milliseconds only, so the last three digits, 456, cannot come from
        // updatedAt alone.
        QCOMPARE(QString::fromStdString(read.toJson()["updatedAt"].get<std::string>()),
                 QStringLiteral("2023-11-14T22:13:20.123456Z"));
        read.updatedAt = QDateTime::fromMSecsSinceEpoch(1700000000999, Qt::UTC);
        QCOMPARE(QString::fromStdString(read.toJson()["updatedAt"].get<std::string>()),
                 QStringLiteral("2023-11-14T22:13:20.999Z"));
    }

    void storeOrderAndReplace()
    {
        const MailDraftStore store(_data);
        // No file exists yet, and that reads as an empty list.
        QVERIFY(wait(store.load()).isEmpty());
        MailDraft older(QStringLiteral("a@x.test"), QStringLiteral("old001"),
                        QDateTime::fromSecsSinceEpoch(1000, Qt::UTC));
        MailDraft newer(QStringLiteral("a@x.test"), QStringLiteral("new001"),
                        QDateTime::fromSecsSinceEpoch(2000, Qt::UTC));
        // The older draft is saved last, so an order by latest save would put it first. Loading
        // goes by updatedAt instead, with 2000 before 1000.
        wait(store.save(newer));
        wait(store.save(older));
        QCOMPARE(wait(store.load()).first().id, QStringLiteral("new001")); // sorted by time on load

        older.subject = QStringLiteral("düzeltildi");
        older.updatedAt = QDateTime::fromSecsSinceEpoch(3000, Qt::UTC);
        // The same id replaces the stored draft, so the count stays at 2, and the new time of 3000
        // moves it ahead of the one at 2000.
        wait(store.save(older));
        auto drafts = wait(store.load());
        QCOMPARE(drafts.size(), 2);
        QCOMPARE(drafts.first().id, QStringLiteral("old001"));
        QCOMPARE(drafts.first().subject, QStringLiteral("düzeltildi"));
        QVERIFY(!QFile::exists(store.file() + ".tmp"));

        wait(store.remove(QStringLiteral("old001")));
        QCOMPARE(wait(store.load()).size(), 1);
    }

    void damagedAndLenientFiles()
    {
        const MailDraftStore store(_data);
        // QFile does not create missing directories, and no save has run in this test.
        QDir().mkpath(QFileInfo(store.file()).absolutePath());
        QFile file(store.file());
        QVERIFY(file.open(QIODevice::WriteOnly));
        // The bare 3 is no draft and is passed over without losing the two beside it.
        file.write(R"([{"id":"a","from":"x","updatedAt":"2020-01-01T00:00:00.000Z"},{"id":"b","from":"x"},3])");
        // Closing flushes the buffered bytes, so the load sees the whole file.
        file.close();
        const auto drafts = wait(store.load());
        QCOMPARE(drafts.size(), 2);
        QCOMPARE(drafts.first().id, QStringLiteral("b")); // no time: now, so first

        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        // A sender that is not text drops the draft.
        file.write(R"([{"id":"a","from":5}])");
        file.close();
        QVERIFY(wait(store.load()).isEmpty());
    }

    void replySubjects_data()
    {
        QTest::addColumn<QString>("subject");
        QTest::addColumn<bool>("forward");
        QTest::addColumn<QString>("expected");
        QTest::newRow("plain") << " Toplantı " << false << "Re: Toplantı";
        // No space follows the colon when there is no subject left after trimming.
        QTest::newRow("empty") << "  " << false << "Re:";
        QTest::newRow("Re") << "Re: x" << false << "Re: x";
        // The prefix is recognised in either case and without a space after it, and the subject is
        // then left as it was.
        QTest::newRow("RE") << "RE:x" << false << "RE:x";
        QTest::newRow("Ynt") << "Ynt: x" << false << "Ynt: x";
        QTest::newRow("Yanıt") << "Yanıt: x" << false << "Yanıt: x";
        QTest::newRow("YANIT with dotless capital") << "YANIT: x" << false << "Re: YANIT: x";
        QTest::newRow("re without colon") << "Re x" << false << "Re: Re x";
        QTest::newRow("FW") << "FW: x" << true << "FW: x";
        QTest::newRow("Fwd") << "Fwd: x" << true << "Fwd: x";
        QTest::newRow("ilt") << "ilt: x" << true << "ilt: x";
        QTest::newRow("iletilen") << "iletilen: x" << true << "iletilen: x";
        QTest::newRow("dotted capital") << "İLT: x" << true << "Fwd: İLT: x";
        QTest::newRow("ILT") << "ILT: x" << true << "ILT: x";
        // Only forward prefixes count when forwarding, so the reply prefix stays behind the new
        // one.
        QTest::newRow("forward of reply") << "Re: x" << true << "Fwd: Re: x";
    }

    void replySubjects()
    {
        QFETCH(QString, subject);
        QFETCH(bool, forward);
        QFETCH(QString, expected);
        QCOMPARE(replySubject(subject, forward), expected);
    }

    void quoting()
    {
        // The body is trimmed as a whole before each line gets its "> ", so the spaces at its
        // start and end are gone. Without a date the line above the quote begins with the sender.
        QCOMPARE(quoteBody(QStringLiteral("  satır 1\nsatır 2 \n"), std::nullopt, QStringLiteral("Ali <a@x.test>")),
                 QStringLiteral("\n\nAli <a@x.test> yazdı:\n> satır 1\n> satır 2"));
        const QDateTime date(QDate(2024, 3, 5), QTime(12, 0));
        QCOMPARE(quoteBody(QStringLiteral("x"), date, QStringLiteral("a@x.test")),
                 QStringLiteral("\n\n05.03.2024 a@x.test yazdı:\n> x"));
    }

    void serverGuesses()
    {
        // Without an @ there is no domain: the hosts stay empty while ports and security keep
        // their defaults.
        const auto none = guessMailServers(QStringLiteral("nobody"));
        QCOMPARE(none.imap, QString());
        QCOMPARE(none.smtp, QString());
        QCOMPARE(none.imapPort, 993);
        QCOMPARE(none.smtpPort, 465);
        QCOMPARE(none.imapSec, QStringLiteral("ssl"));
        QCOMPARE(none.smtpSec, QStringLiteral("ssl"));
        QCOMPARE(guessMailServers(QStringLiteral("a@GMAIL.com ")).imap, QStringLiteral("imap.gmail.com"));
        const auto outlook = guessMailServers(QStringLiteral("a@b@hotmail.com.tr"));
        QCOMPARE(outlook.smtpPort, 587);
        QCOMPARE(outlook.smtpSec, QStringLiteral("starttls"));
        QCOMPARE(guessMailServers(QStringLiteral("a@me.com")).smtp, QStringLiteral("smtp.mail.me.com"));
        QCOMPARE(guessMailServers(QStringLiteral("a@yandex.com.tr")).imap, QStringLiteral("imap.yandex.com"));
        // An unknown domain gets "mail." and its lowercase form for both directions.
        const auto own = guessMailServers(QStringLiteral("ali@Firma.com.tr"));
        QCOMPARE(own.imap, QStringLiteral("mail.firma.com.tr"));
        QCOMPARE(own.smtp, QStringLiteral("mail.firma.com.tr"));
    }
};

QTEST_GUILESS_MAIN(TestMailDrafts)
#include "tst_mail_drafts.moc"
