/*
 * Runs the mail session and the connector above it against real IMAP and SMTP servers. A typical
 * test makes a fresh mailbox through ImapAdmin, fills it, syncs it through a KorvaMailSession and
 * compares the returned FolderCache with counts worked out from the message numbers. The caller
 * holds that cache and passes it back in, so the next sync or older page starts from it. Two local
 * proxies stand between client and server to cut a connection or forge an answer, and the
 * connector tests add a cache store on disk and an in-memory password store.
 */
#include "app/features/mail/mail_flows.h"
#include "app/features/mail/mail_session.h"
#include "mail_server_support.h"
#include "tests/support/await_task.h"

#include <QTcpServer>
#include <QTemporaryDir>
#include <QtTest>

using namespace korva::mail;
using korva::testing::ImapAdmin;
using korva::testing::MailServers;
using korva::testing::simpleMessage;
using korva::testing::wait;

namespace {

const QString kAli = QStringLiteral("ali@korva.test");
const QString kAliPassword = QStringLiteral("gizli-parola");

// In a new mailbox the server hands out UIDs from 1 in the order of appending, so numbered(450, 6)
// after five messages gives message n the UID n. The tests below lean on that match when they look
// for a UID.
QList<QByteArray> numbered(int count, int start = 1)
{
    QList<QByteArray> list;
    for (int i = start; i < start + count; ++i)
        list.append(simpleMessage(i));
    return list;
}

// Forwards to the IMAP server and cuts both sides once the client asks for message data.
class DroppingProxy : public QObject {
public:
    explicit DroppingProxy(quint16 target) : _target(target)
    {
        // Port 0 lets the system pick a free one, which port() reports afterwards; the tests copy
        // it into the account before connecting.
        _server.listen(QHostAddress::LocalHost, 0);
        connect(&_server, &QTcpServer::newConnection, this, [this] {
            QTcpSocket *client = _server.nextPendingConnection();
            // The upstream socket is a child of the client socket, which belongs to the server
            // object, so both go when the proxy is destroyed. An IMAP server speaks first, so the
            // client has nothing to send until the upstream connection stands.
            auto *upstream = new QTcpSocket(client);
            upstream->connectToHost(QHostAddress::LocalHost, _target);
            connect(client, &QTcpSocket::readyRead, upstream, [this, client, upstream] {
                const QByteArray bytes = client->readAll();
                upstream->write(bytes);
                // Reading the command text works on the plain port only, as encryption would hide
                // it; the tests therefore use security "none" with this proxy. Login, folder list
                // and SELECT pass untouched, and the cut comes at the request for headers, when
                // the session is already in the middle of a sync.
                if (armed && bytes.contains(" FETCH ") && bytes.contains("ENVELOPE")) {
                    client->abort();
                }
            });
            connect(upstream, &QTcpSocket::readyRead, client,
                    [client, upstream] { client->write(upstream->readAll()); });
        });
    }
    quint16 port() const { return _server.serverPort(); }
    // Read again for each chunk from the client, so a test can switch it on while a connection is
    // open.
    bool armed = true;

private:
    QTcpServer _server;
    quint16 _target;
};

// Forwards to the IMAP server, but answers the next command containing `trigger` itself with
// `answer`, its "TAG" replaced by the command's tag.
class AnsweringProxy : public QObject {
public:
    explicit AnsweringProxy(quint16 target) : _target(target)
    {
        _server.listen(QHostAddress::LocalHost, 0);
        connect(&_server, &QTcpServer::newConnection, this, [this] {
            QTcpSocket *client = _server.nextPendingConnection();
            auto *upstream = new QTcpSocket(client);
            upstream->connectToHost(QHostAddress::LocalHost, _target);
            connect(client, &QTcpSocket::readyRead, upstream, [this, client, upstream] {
                const QByteArray bytes = client->readAll();
                // Matches within one chunk read from the socket, so the trigger has to arrive
                // together with its command. The command is not passed on: the real server knows
                // nothing of it, and its own exchange with the client can continue afterwards.
                if (!answer.isEmpty() && bytes.contains(trigger)) {
                    // The tag is the text before the first space, so for a chunk "A7 UID FETCH
                    // 1:*" the answer "TAG OK done" becomes "A7 OK done". This needs the chunk to
                    // start with the command.
                    client->write(QByteArray(answer).replace("TAG", bytes.left(bytes.indexOf(' '))));
                    // One answer serves one command. Clearing it lets the commands after it reach
                    // the server, and a test has to set it again for another round.
                    answer.clear();
                    return;
                }
                upstream->write(bytes);
            });
            connect(upstream, &QTcpSocket::readyRead, client,
                    [client, upstream] { client->write(upstream->readAll()); });
        });
    }
    quint16 port() const { return _server.serverPort(); }
    // An empty answer turns the proxy into a plain forwarder, which is how the tests connect
    // through it before they set a trap.
    QByteArray trigger, answer;

private:
    QTcpServer _server;
    quint16 _target;
};

// Stands in for the host's secret store: keeps passwords in memory, answers like the host.
struct MemorySecrets {
    // The connector's secrets object is given a pointer to this messenger, and the handler below
    // captures this. The struct must therefore stay where it is and outlive the connector; the
    // tests declare it first, so it is destroyed last.
    korva::bridge::Messenger messenger;
    QHash<QString, QString> stored;
    MemorySecrets()
    {
        messenger.setHandler(QString::fromLatin1(kMailSecretsChannel), [this](const korva::bridge::MethodCall &call,
                                                                              korva::bridge::MethodResult result) {
            const QString email = call.stringArgument(QStringLiteral("email"));
            // An unknown address is answered with a success that carries no value, not with an
            // error. This is the state in which the connector has to ask for a password.
            if (call.method == QLatin1String("read"))
                return stored.contains(email) ? result.success(stored.value(email)) : result.success();
            if (call.method == QLatin1String("write"))
                stored.insert(email, call.stringArgument(QStringLiteral("secret")));
            // Reached by a write after it has stored the secret, and by other methods too, which
            // are acknowledged without changing anything.
            result.success();
        });
    }
};

} // namespace

class TestMailSession : public QObject {
    Q_OBJECT

    MailServers _servers;
    QTemporaryDir _home;
    int _box = 0;

    // The counter separates the boxes of one run and the milliseconds those of repeated runs
    // against the same server. A fresh box means UIDs starting at 1 and no mail from another test,
    // which the exact counts depend on. CREATE would end the process if the name were taken.
    QByteArray newBox(ImapAdmin &admin)
    {
        const QByteArray name =
            "Kutu" + QByteArray::number(++_box) + "-" + QByteArray::number(QDateTime::currentMSecsSinceEpoch());
        admin.command("CREATE \"" + name + "\"");
        return name;
    }

    // A failed login surfaces here as an exception from wait, so a test that gets a session back
    // can use it at once. Tests that expect a refusal build their session themselves.
    std::unique_ptr<KorvaMailSession> connected(const QString &imapSecurity = QStringLiteral("ssl"),
                                                const QString &smtpSecurity = QStringLiteral("starttls"))
    {
        auto session =
            std::make_unique<KorvaMailSession>(_servers.account(kAli, imapSecurity, smtpSecurity), kAliPassword);
        wait(session->connect());
        return session;
    }

private slots:
    void initTestCase()
    {
        const auto servers = MailServers::load();
        QVERIFY2(servers, "the mail_servers fixture did not start");
        _servers = *servers;
        // Set before a session or store exists, so what they write under this folder lands in the
        // temporary directory.
        qputenv("LOCALAPPDATA", _home.path().toUtf8());
        ImapAdmin admin(_servers, kAli, kAliPassword);
        // The name goes through the mailbox encoding because plain IMAP does not carry letters
        // such as ğ and ç as they are. The slash makes Ağaç a child of Proje, which lets the next
        // test check that a folder's name is the last step of its path.
        admin.command("CREATE \"" + korva::mail::mime::encodeMailboxName(QStringLiteral("Proje/Ağaç")) + "\"");
    }

    void connectsWithEverySecurityAndListsFolders_data()
    {
        QTest::addColumn<QString>("security");
        QTest::newRow("ssl") << "ssl";
        QTest::newRow("starttls") << "starttls";
        QTest::newRow("none") << "none";
    }

    void connectsWithEverySecurityAndListsFolders()
    {
        QFETCH(QString, security);
        auto session = connected(security);
        QVERIFY(session->connected());
        const auto folders = session->cachedFolders();
        QStringList kinds;
        for (const auto &folder : folders)
            kinds << folderKindName(folder.kind) + ":" + folder.path;
        // Folders with a role come first, in this fixed order. The comparison stops after six
        // because the boxes of other tests may follow them.
        QCOMPARE(kinds.mid(0, 6), (QStringList{"inbox:INBOX", "sent:Sent", "drafts:Drafts", "trash:Trash", "junk:Junk",
                                               "archive:Archive"}));
        QVERIFY(session->folderByPath(QStringLiteral("Proje/Ağaç")));
        QCOMPARE(session->folderByPath(QStringLiteral("Proje/Ağaç"))->name, QStringLiteral("Ağaç"));
        QCOMPARE(session->folderByFlag(QStringLiteral("\\Archive"))->path, QStringLiteral("Archive"));
        wait(session->close());
        QVERIFY(!session->connected());
        // Closing a second time must finish quietly. The folder list is still there afterwards,
        // which is why the next line can look up INBOX and get its exception from the sync itself.
        wait(session->close());
        QVERIFY_THROWS_EXCEPTION(MailStateException, wait(session->syncFolder(*session->folderByPath("INBOX"), {})));
    }

    void refusals()
    {
        KorvaMailSession wrong(_servers.account(kAli), QStringLiteral("yanlış"));
        try {
            wait(wrong.connect());
            QFAIL("login accepted");
        } catch (const std::exception &) {
            QCOMPARE(friendlyError(std::current_exception()),
                     QStringLiteral("Giriş reddedildi. E-posta adresini ve parolayı kontrol et."));
        }
        // A certificate for another name is refused before the password is sent.
        auto account = _servers.account(kAli);
        // The address changes while port and password stay right, so the name on the certificate
        // is what makes this fail. The message is the one for a connection problem, not the one
        // for a refused login.
        account.host = QStringLiteral("127.0.0.2");
        KorvaMailSession otherName(account, kAliPassword);
        try {
            wait(otherName.connect());
            QFAIL("connected");
        } catch (const std::exception &) {
            QCOMPARE(friendlyError(std::current_exception()),
                     QStringLiteral("Sunucuya bağlanılamadı. İnternet bağlantını ve sunucu ayarlarını kontrol et."));
        }
    }

    void fullSyncCounts_data()
    {
        QTest::addColumn<int>("count");
        QTest::addColumn<bool>("complete");
        QTest::addColumn<int>("cached");
        QTest::newRow("empty") << 0 << true << 0;
        QTest::newRow("300") << 300 << true << 300;
        // One sync brings at most 300 headers. With 301 messages one is left on the server, and
        // complete turns false to tell that older mail can still be loaded; at exactly 300 nothing
        // is left and it stays true.
        QTest::newRow("301") << 301 << false << 300;
    }

    void fullSyncCounts()
    {
        QFETCH(int, count);
        QFETCH(bool, complete);
        QFETCH(int, cached);
        ImapAdmin admin(_servers, kAli, kAliPassword);
        const QByteArray box = newBox(admin);
        admin.append(box, numbered(count));
        auto session = connected();
        const auto folder = session->folderByPath(QString::fromUtf8(box));
        QVERIFY(folder);
        // No cache is passed, so this is a full sync and not an update of known messages.
        const FolderCache cache = wait(session->syncFolder(*folder, std::nullopt));
        QCOMPARE(cache.messages.size(), cached);
        QCOMPARE(cache.complete, complete);
        QVERIFY(cache.uidValidity);
        QVERIFY(cache.syncedAt);
        if (count) {
            // The list is newest first: with 301 messages the first entry is number 301, and
            // number 1 is the one left out.
            QCOMPARE(cache.messages.first().subject, QStringLiteral("Ileti %1").arg(count));
            QCOMPARE(cache.messages.first().fromName, QStringLiteral("Gönderen"));
            QCOMPARE(cache.messages.first().account, kAli);
            QCOMPARE(cache.messages.first().messageId, QStringLiteral("<m%1@korva.test>").arg(count));
        }
    }

    void incrementalSync()
    {
        ImapAdmin admin(_servers, kAli, kAliPassword);
        const QByteArray box = newBox(admin);
        admin.append(box, numbered(600));
        auto session = connected();
        const auto folder = *session->folderByPath(QString::fromUtf8(box));
        FolderCache cache = wait(session->syncFolder(folder, std::nullopt));
        QCOMPARE(cache.messages.size(), 300);
        // The first sync gave UIDs 301 to 600, and this page adds 1 to 300. With both pages in the
        // cache the mailbox is complete, which the steps below start from.
        cache = wait(session->loadOlder(folder, cache));
        QCOMPARE(cache.messages.size(), 600);
        QVERIFY(cache.complete);

        // No change at all: the open-ended fetch answers with the last message, which is not new.
        const FolderCache same = wait(session->syncFolder(folder, cache));
        QCOMPARE(same.messages, cache.messages);

        admin.command("SELECT \"" + box + "\"");
        // From here the server and the cache disagree in four ways: a changed flag on 600, a
        // deletion at 550, a deletion at 20 and two new messages. The next sync has to find the
        // ones within its reach.
        admin.command("UID STORE 600 +FLAGS (\\Answered)");
        admin.command("UID STORE 550 +FLAGS (\\Deleted)");
        admin.command("UID STORE 20 +FLAGS (\\Deleted)"); // older than the newest 500
        admin.command("CLOSE");                           // expunges, and leaves nothing selected for the DELETE below
        admin.append(box, numbered(2, 601));
        cache = wait(session->syncFolder(folder, cache));
        QCOMPARE(cache.maxUid(), 602);
        // 600 known messages, less the deleted 550, plus the new 601 and 602, make 601. UID 20 is
        // gone from the server but still counted, as the sync compares flags and deletions for the
        // newest part of the cache only.
        QCOMPARE(cache.messages.size(), 601);
        // Captures the cache by reference, so it searches whatever the variable holds at the time
        // of the call.
        const auto byUid = [&](qint64 uid) {
            for (const auto &m : cache.messages)
                if (m.uid == uid)
                    return std::optional<CachedMail>(m);
            return std::optional<CachedMail>();
        };
        QVERIFY(byUid(600)->answered);
        QVERIFY(!byUid(550));
        QVERIFY(byUid(20)); // outside the window: not looked at

        // A new UIDVALIDITY throws the old cache away.
        admin.command("DELETE \"" + box + "\"");
        admin.command("CREATE \"" + box + "\"");
        admin.append(box, numbered(3));
        const FolderCache fresh = wait(session->syncFolder(folder, cache));
        QCOMPARE(fresh.messages.size(), 3);
        QVERIFY(fresh.uidValidity != cache.uidValidity);
        QVERIFY(fresh.complete);
    }

    // A flood of new mail between two rounds: one round fetches a bounded number of headers, the
    // newest; the rest comes with "load older", with no gap.
    void floodOfNewMailIsBounded()
    {
        ImapAdmin admin(_servers, kAli, kAliPassword);
        const QByteArray box = newBox(admin);
        admin.append(box, numbered(5));
        auto session = connected();
        const auto folder = *session->folderByPath(QString::fromUtf8(box));
        FolderCache cache = wait(session->syncFolder(folder, std::nullopt));
        // Message numbers go on at 6, so the box now holds UIDs 1 to 455 while the cache knows 1
        // to 5.
        admin.append(box, numbered(450, 6));
        cache = wait(session->syncFolder(folder, cache));
        // The round takes the newest 300 of the 450 new messages, UIDs 156 to 455. The five cached
        // ones are dropped: keeping them would leave a hole from 6 to 155 that loading older mail,
        // which goes down from the lowest UID, would step over.
        QCOMPARE(cache.messages.size(), 300);
        QCOMPARE(cache.maxUid(), 455);
        QCOMPARE(cache.minUid(), 156);
        QVERIFY(!cache.complete);
        // Continues below 156 and brings the remaining 155, the five dropped ones among them, so
        // 300 + 155 gives 455.
        cache = wait(session->loadOlder(folder, cache));
        QCOMPARE(cache.messages.size(), 455);
        QVERIFY(cache.complete);
    }

    void loadOlderPages()
    {
        ImapAdmin admin(_servers, kAli, kAliPassword);
        const QByteArray box = newBox(admin);
        admin.append(box, numbered(650));
        auto session = connected();
        const auto folder = *session->folderByPath(QString::fromUtf8(box));
        FolderCache cache = wait(session->syncFolder(folder, std::nullopt));
        // 650 messages load in three steps: 351 to 650 by the sync, 51 to 350 by the first page
        // and 1 to 50 by the second. The last page is short, and the mailbox counts as complete.
        QCOMPARE(cache.minUid(), 351);
        cache = wait(session->loadOlder(folder, cache));
        QCOMPARE(cache.messages.size(), 600);
        QVERIFY(!cache.complete);
        cache = wait(session->loadOlder(folder, cache));
        QCOMPARE(cache.messages.size(), 650);
        QVERIFY(cache.complete);

        // A cache whose single message has UID 1 has nothing below it. Asking for older mail must
        // then come back as complete and not fail on an empty range.
        FolderCache first(kAli, folder.path, {cache.messages.last()}, cache.uidValidity);
        QCOMPARE(first.minUid(), 1);
        QVERIFY(wait(session->loadOlder(folder, first)).complete);
    }

    // Whole, as small messages are fetched, and by parts, as large ones are: the same answers.
    void bodiesAndAttachments_data()
    {
        QTest::addColumn<qint64>("wholeLimit");
        QTest::newRow("whole") << KorvaMailSession::kWholeMessageLimit;
        // A limit of 0 puts even these small messages over it, so the session reads them section
        // by section. Both rows run the same checks.
        QTest::newRow("by parts") << qint64(0);
    }

    void bodiesAndAttachments()
    {
        QFETCH(qint64, wholeLimit);
        ImapAdmin admin(_servers, kAli, kAliPassword);
        const QByteArray box = newBox(admin);
        // Declared as plain text, but its content is an HTML page behind two spaces. The body is
        // expected as HTML with an empty text, so the content decides here and not the declared
        // type.
        const QByteArray htmlInPlain =
            "From: a@korva.test\r\nTo: ali@korva.test\r\nSubject: =?UTF-8?B?xZ5pZnJl?=\r\n"
            "Content-Type: text/plain; charset=utf-8\r\n\r\n  <html><body>Merhaba</body></html>\r\n";
        const QByteArray multipart =
            "From: =?ISO-8859-9?Q?G=FCl?= <gul@korva.test>\r\nTo: ali@korva.test, bora@korva.test\r\nCc: "
            "c@korva.test\r\n"
            "Subject: Rapor\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"b1\"\r\n\r\n"
            "--b1\r\nContent-Type: multipart/alternative; boundary=\"b2\"\r\n\r\n"
            "--b2\r\nContent-Type: text/plain; charset=iso-8859-9\r\nContent-Transfer-Encoding: "
            "quoted-printable\r\n\r\n"
            "D=FCz metin\r\n--b2\r\nContent-Type: text/html; charset=utf-8\r\n\r\n<p>HTML "
            "g\xc3\xb6vde</p>\r\n--b2--\r\n"
            "--b1\r\nContent-Type: application/pdf; name=\"r.pdf\"\r\nContent-Disposition: attachment; "
            "filename=\"rapor.pdf\"\r\n"
            "Content-Transfer-Encoding: base64\r\n\r\nJVBERi0xLjQK\r\n"
            "--b1\r\nContent-Type: message/rfc822\r\nContent-Disposition: attachment\r\n\r\n"
            "From: c@korva.test\r\nSubject: =?UTF-8?Q?=C4=B0let_edilen?=\r\n\r\nIc govde\r\n--b1--\r\n";
        admin.append(box, {htmlInPlain, multipart});
        auto session = connected();
        session->setWholeMessageLimit(wholeLimit);
        const auto folder = *session->folderByPath(QString::fromUtf8(box));
        const FolderCache cache = wait(session->syncFolder(folder, std::nullopt));
        QCOMPARE(cache.messages.size(), 2);
        // Neither message has a Date header, so their order in the list is not something to rely
        // on; the UID tells which is which.
        const CachedMail withParts = cache.messages[0].uid == 2 ? cache.messages[0] : cache.messages[1];
        const CachedMail plain = cache.messages[0].uid == 1 ? cache.messages[0] : cache.messages[1];
        QCOMPARE(plain.subject, QStringLiteral("Şifre"));
        QCOMPARE(withParts.fromName, QStringLiteral("Gül"));
        QCOMPARE(withParts.to, QStringLiteral("ali@korva.test, bora@korva.test"));
        QCOMPARE(withParts.cc, QStringLiteral("c@korva.test"));
        // Known from the sync alone, before a body has been fetched, so a list can mark such
        // messages without loading them.
        QVERIFY(withParts.hasAttachments);
        QVERIFY(!plain.hasAttachments);

        const FetchedBody shown = wait(session->fetchBody(plain, folder));
        QCOMPARE(shown.body.text, QString());
        QVERIFY(shown.body.html->contains(QLatin1String("Merhaba")));

        const FetchedBody rich = wait(session->fetchBody(withParts, folder));
        QCOMPARE(rich.body.html, QStringLiteral("<p>HTML gövde</p>"));
        QCOMPARE(rich.body.text.trimmed(), QStringLiteral("Düz metin"));
        QCOMPARE(rich.body.attachments.size(), 2);
        // An attachment's id is its IMAP section number. Section 1 holds the two text forms, the
        // PDF is 2 and the forwarded message 3. That one has no file name of its own, so its name
        // is made from its decoded subject with .eml added.
        QCOMPARE(rich.body.attachments[1].id, QStringLiteral("3"));
        QCOMPARE(rich.body.attachments[1].name, QStringLiteral("İlet edilen.eml"));
        // The forwarded message comes back as raw source, with its encoded subject left as it was.
        // The line break before the closing boundary belongs to the boundary, so it is not part of
        // the content.
        QCOMPARE(wait(session->fetchAttachment(withParts, folder, QStringLiteral("3"))),
                 QByteArray("From: c@korva.test\r\nSubject: =?UTF-8?Q?=C4=B0let_edilen?=\r\n\r\nIc govde"));
        // An id that is not a section number ends in the same exception type as a well-formed one
        // that does not exist, such as 9 below.
        QVERIFY_THROWS_EXCEPTION(MailStateException,
                                 wait(session->fetchAttachment(withParts, folder, QStringLiteral("2.x"))));
        QCOMPARE(rich.body.attachments[0].id, QStringLiteral("2"));
        QCOMPARE(rich.body.attachments[0].name, QStringLiteral("rapor.pdf"));
        QCOMPARE(rich.body.attachments[0].mimeType, QStringLiteral("application/pdf"));
        // The twelve base64 characters decode to these nine bytes, so the transfer encoding has
        // been removed before the caller sees the data.
        QCOMPARE(wait(session->fetchAttachment(withParts, folder, QStringLiteral("2"))), QByteArray("%PDF-1.4\n"));
        QVERIFY_THROWS_EXCEPTION(MailStateException,
                                 wait(session->fetchAttachment(withParts, folder, QStringLiteral("9"))));

        // Reading marked it seen on the server.
        const FolderCache after = wait(session->syncFolder(folder, cache));
        for (const auto &m : after.messages)
            QVERIFY(m.seen);
        CachedMail gone = plain;
        // The box holds UIDs 1 and 2, so 999 stands for a message that vanished after it was
        // listed. The user is to read that it was not found, not a generic failure.
        gone.uid = 999;
        try {
            wait(session->fetchBody(gone, folder));
            QFAIL("fetched");
        } catch (const MailStateException &error) {
            QCOMPARE(error.message(), QStringLiteral("İleti sunucuda bulunamadı."));
        }
    }

    // A message read by its parts shows what the whole message shows: the chosen text, charsets,
    // transfer encodings, attachment names in every form and their section numbers.
    void partsAgreeWithWholeMessage()
    {
        ImapAdmin admin(_servers, kAli, kAliPassword);
        const QByteArray box = newBox(admin);
        const QByteArray head = "From: a@korva.test\r\nTo: ali@korva.test\r\nSubject: x\r\nMIME-Version: 1.0\r\n";
        // The order matters: the messages get UIDs 1 to 4 by position, and the checks in the loop
        // pick their expectations by UID. A new sample belongs at the end.
        const QList<QByteArray> messages{
            // single part, base64 in windows-1254
            head + "Content-Type: text/plain; charset=windows-1254\r\nContent-Transfer-Encoding: base64\r\n\r\n"
                   "3vZ5bGUgbWV0aW4=\r\n",
            // html only, quoted-printable, with a Turkish RFC 2231 name and a continued one
            head +
                "Content-Type: multipart/mixed; boundary=\"m\"\r\n\r\n--m\r\n"
                "Content-Type: text/html; charset=utf-8\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n"
                "<p>G=C3=B6vde</p>\r\n--m\r\nContent-Type: application/pdf\r\nContent-Disposition: attachment; "
                "filename*=UTF-8''S%C3%B6zle%C5%9Fme%20%C5%9Fablonu.pdf; size=4\r\n\r\nabcd\r\n--m\r\n"
                "Content-Type: text/plain; name*0*=UTF-8''uzun%20; name*1=\"ad.txt\"\r\n"
                "Content-Disposition: attachment\r\n\r\nek\r\n--m\r\n"
                "Content-Type: image/png; name=\"=?UTF-8?B?w6dpemltLnBuZw==?=\"\r\nContent-Disposition: attachment\r\n"
                "Content-Transfer-Encoding: base64\r\n\r\niVBORw==\r\n--m--\r\n",
            // an inline forwarded message whose text is the body, and a name that is a path
            head + "Content-Type: multipart/mixed; boundary=\"o\"\r\n\r\n--o\r\nContent-Type: message/rfc822\r\n\r\n"
                   "From: b@korva.test\r\nSubject: ic\r\nContent-Type: multipart/alternative; boundary=\"i\"\r\n\r\n"
                   "--i\r\nContent-Type: text/plain; charset=iso-8859-9\r\n\r\n\xfe\xfdk metin\r\n--i\r\n"
                   "Content-Type: application/zip; name=\"../../x\"\r\nContent-Disposition: attachment\r\n\r\nPK\r\n"
                   "--i--\r\n--o--\r\n",
            // nothing to show
            head + "Content-Type: multipart/mixed; boundary=\"e\"\r\n\r\n--e\r\nContent-Type: text/plain\r\n\r\n"
                   "   \r\n--e--\r\n",
        };
        admin.append(box, messages);
        auto session = connected();
        const auto folder = *session->folderByPath(QString::fromUtf8(box));
        const FolderCache cache = wait(session->syncFolder(folder, std::nullopt));
        QCOMPARE(cache.messages.size(), messages.size());
        for (const CachedMail &mail : cache.messages) {
            // The limit is switched on the same session between two fetches of one message, so it
            // has to take effect with the next call. The whole read serves as the reference, and
            // the part read must match it in text, HTML and the attachment list.
            session->setWholeMessageLimit(KorvaMailSession::kWholeMessageLimit);
            const CachedBody whole = wait(session->fetchBody(mail, folder)).body;
            session->setWholeMessageLimit(0);
            const CachedBody parts = wait(session->fetchBody(mail, folder)).body;
            QCOMPARE(parts.text, whole.text);
            QCOMPARE(parts.html, whole.html);
            QCOMPARE(parts.attachments, whole.attachments);
            if (mail.uid == 2) {
                QCOMPARE(parts.attachments.size(), 3);
                // The percent codes are UTF-8 bytes: C3 B6 is ö, C5 9F is ş and 20 a space.
                QCOMPARE(parts.attachments[0].name, QStringLiteral("Sözleşme şablonu.pdf"));
                QCOMPARE(parts.attachments[0].size, qint64(4));
                // The name arrives in two pieces. The first is percent-coded with its charset and
                // ends in a space, the second is a plain quoted string, and they are joined in the
                // order of their numbers.
                QCOMPARE(parts.attachments[1].name, QStringLiteral("uzun ad.txt"));
                QCOMPARE(parts.attachments[2].name, QStringLiteral("çizim.png"));
                // The HTML text takes section 1, so the three attachments have the ids 2, 3 and 4,
                // and the last one's id is one higher than its count in the list.
                QCOMPARE(parts.attachments[2].id, QStringLiteral("4"));
            }
            if (mail.uid == 1)
                QCOMPARE(parts.text.trimmed(), QStringLiteral("Şöyle metin"));
            if (mail.uid == 3) {
                QCOMPARE(parts.text.trimmed(), QStringLiteral("şık metin"));
                QCOMPARE(parts.attachments.size(), 1);
                // Section 1 is the forwarded message, and its own parts are counted inside it: the
                // text is 1.1 and the zip 1.2. The text of the inner message is shown as the body,
                // so one attachment is left.
                QCOMPARE(parts.attachments[0].id, QStringLiteral("1.2"));
            }
        }
    }

    // Megabytes of base64 and of quoted-printable, decoded into their files as they arrive.
    void largeAttachmentsStreamToFiles()
    {
        ImapAdmin admin(_servers, kAli, kAliPassword);
        const QByteArray box = newBox(admin);
        // The five extra bytes make the size no multiple of three, so the base64 ends in padding:
        // 3145733 bytes give 4194312 characters.
        QByteArray binary(3 * 1024 * 1024 + 5, Qt::Uninitialized);
        // A shift-and-xor generator needs a state other than zero, or it would produce zeros
        // forever. The fixed start gives the same bytes in each run, so a failure can be repeated.
        quint32 state = 2463534242u;
        for (char &c : binary) {
            state ^= state << 13, state ^= state >> 17, state ^= state << 5;
            c = static_cast<char>(state);
        }
        QByteArray base64;
        const QByteArray flat = binary.toBase64();
        // Lines of 76 characters are what mail carries; here the last one has 24. A decoder
        // working on arriving chunks has to cope with line breaks and cuts inside a group of four
        // characters.
        for (qsizetype at = 0; at < flat.size(); at += 76)
            base64 += flat.mid(at, 76) + "\r\n";
        QByteArray text;
        // Built to be awkward for quoted-printable: letters outside ASCII, an equals sign, a tab,
        // up to 96 filler characters that push lines over the length limit, and a space before the
        // break on two lines out of three. The literal is split after the ç because the a that
        // follows would be read as part of the hex escape.
        for (int line = 0; text.size() < 3 * 1024 * 1024; ++line)
            text += "Sat\xc4\xb1r " + QByteArray::number(line) +
                    ": \xc3\xa7"
                    "a = b\t" +
                    QByteArray(line % 97, 'x') + (line % 3 ? " \r\n" : "\r\n");
        const QByteArray message =
            "From: a@korva.test\r\nTo: ali@korva.test\r\nSubject: B\xc3\xbcy\xc3\xbck\r\n"
            "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"b\"\r\n\r\n"
            "--b\r\nContent-Type: text/plain\r\n\r\nmetin\r\n"
            "--b\r\nContent-Type: application/octet-stream; name=\"veri.bin\"\r\n"
            "Content-Transfer-Encoding: base64\r\n\r\n" +
            base64 +
            "--b\r\nContent-Type: text/plain; charset=utf-8; name=\"g\xc3\xbcnl\xc3\xbck.txt\"\r\n"
            "Content-Transfer-Encoding: quoted-printable\r\n\r\n" +
            mime::quotedPrintable(text) + "\r\n--b--\r\n";
        admin.append(box, {message});
        auto session = connected();
        const auto folder = *session->folderByPath(QString::fromUtf8(box));
        const CachedMail mail = wait(session->syncFolder(folder, std::nullopt)).messages.value(0);

        QTemporaryDir dir;
        const QString target = QDir(dir.path()).filePath(QStringLiteral("İndirilenler"));
        // A file that cannot be opened reads as "?", which differs from both expected contents and
        // so fails the comparison.
        const auto read = [](const QString &path) {
            QFile file(path);
            return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("?");
        };
        // The target folder does not exist yet, so saving has to create it.
        const QString saved = wait(session->saveAttachment(mail, folder, QStringLiteral("2"), target, "veri.bin"));
        QCOMPARE(saved, QDir(target).filePath(QStringLiteral("veri.bin")));
        QVERIFY(read(saved) == binary);
        // The same attachment saved again must not replace the first file; it gets a number before
        // its extension.
        const QString again = wait(session->saveAttachment(mail, folder, QStringLiteral("2"), target, "veri.bin"));
        QCOMPARE(QFileInfo(again).fileName(), QStringLiteral("veri (1).bin"));
        QVERIFY(read(again) == binary);
        const QString log =
            wait(session->saveAttachment(mail, folder, QStringLiteral("3"), target, QStringLiteral("günlük.txt")));
        QVERIFY(read(log) == text);
        // Fetching into memory must give the same bytes as streaming to a file, over the whole
        // three megabytes.
        QVERIFY(wait(session->fetchAttachment(mail, folder, QStringLiteral("3"))) == text);

        // A part that gives nothing leaves no file, and no folder where there was none.
        QVERIFY_THROWS_EXCEPTION(MailStateException,
                                 wait(session->saveAttachment(mail, folder, QStringLiteral("9"), target, "yok.bin")));
        const QString fresh = QDir(dir.path()).filePath(QStringLiteral("yeni"));
        QVERIFY_THROWS_EXCEPTION(MailStateException,
                                 wait(session->saveAttachment(mail, folder, QStringLiteral("9"), fresh, "yok.bin")));
        QVERIFY(!QFileInfo::exists(fresh));
        // Hidden files are listed too, so a temporary file left by a failed save would show up
        // here. Three names are expected: one log and two copies of the binary.
        QCOMPARE(
            QDir(target).entryList(QDir::Files | QDir::Hidden, QDir::Name),
            (QStringList{QStringLiteral("günlük.txt"), QStringLiteral("veri (1).bin"), QStringLiteral("veri.bin")}));
    }

    void flagsArchiveDelete()
    {
        ImapAdmin admin(_servers, kAli, kAliPassword);
        const QByteArray box = newBox(admin);
        admin.append(box, numbered(3));
        auto session = connected();
        const auto folder = *session->folderByPath(QString::fromUtf8(box));
        FolderCache cache = wait(session->syncFolder(folder, std::nullopt));
        const CachedMail newest = cache.messages[0];
        wait(session->setFlags(newest, folder, true, true));
        cache = wait(session->syncFolder(folder, cache));
        QVERIFY(cache.messages[0].seen && cache.messages[0].flagged);
        // An empty optional leaves a flag alone and false clears it: seen must survive while the
        // star goes, which the check after the next sync confirms.
        wait(session->setFlags(cache.messages[0], folder, std::nullopt, false));
        // The star, the archived and the deleted message are picked by position from one cache, so
        // the list must not be synced again between these calls. Of the three messages the newest
        // remains.
        wait(session->archive(cache.messages[1], folder));
        wait(session->remove(cache.messages[2], folder));
        cache = wait(session->syncFolder(folder, cache));
        QCOMPARE(cache.messages.size(), 1);
        QVERIFY(!cache.messages[0].flagged && cache.messages[0].seen);
        const auto archive = wait(session->syncFolder(*session->folderByFlag("\\Archive"), std::nullopt));
        // Archive and Trash belong to the account and may hold mail from other tests, so the check
        // is that they are not empty and not an exact count.
        QVERIFY(!archive.messages.isEmpty());
        const auto trashFolder = *session->folderByFlag("\\Trash");
        const auto trash = wait(session->syncFolder(trashFolder, std::nullopt));
        QVERIFY(!trash.messages.isEmpty());
        // Deleting inside Trash removes it for real: a later sync does not show it again.
        wait(session->remove(trash.messages[0], trashFolder));
        const auto after = wait(session->syncFolder(trashFolder, trash));
        QCOMPARE(after.messages.size(), trash.messages.size() - 1);
        for (const auto &m : after.messages)
            QVERIFY(m.uid != trash.messages[0].uid);
        // A sync without a cache asks the server afresh. The same count shows that the message is
        // gone there too, and not just hidden by the cached list.
        QCOMPARE(wait(session->syncFolder(trashFolder, std::nullopt)).messages.size(), after.messages.size());

        // A message another program marked \Deleted is never listed, and is left as it is.
        admin.append(box, {simpleMessage(77, "Silinmek üzere")}, "\\Deleted");
        const auto marked = wait(session->syncFolder(folder, std::nullopt));
        for (const auto &m : marked.messages)
            QVERIFY(m.subject != QLatin1String("Silinmek üzere"));
    }

    void sending()
    {
        for (const QString &smtpSecurity : {QStringLiteral("starttls"), QStringLiteral("ssl")}) {
            // The server's store grows through all tests, so each round measures from the count it
            // starts with.
            const int before = static_cast<int>(_servers.received().size());
            auto session = connected(QStringLiteral("ssl"), smtpSecurity);
            // Separators and spaces hold no address, so the request is turned down as badly
            // formed; the count check further down shows that nothing was delivered for it.
            QVERIFY_THROWS_EXCEPTION(MailFormatException, wait(session->send({" ,; ", {}, {}, "x", "y", {}, {}})));
            MailSendRequest request;
            request.to = QStringLiteral("a@x.test; b@y.test");
            request.bcc = QStringLiteral("gizli@z.test");
            request.subject = QStringLiteral("  Yanıt: Çalışma planı ") + smtpSecurity;
            request.body = QStringLiteral("Merhaba,\nşimdi gönderiyorum.");
            request.inReplyTo = QStringLiteral("<orig@korva.test>");
            QVERIFY(wait(session->send(request)));
            const auto received = _servers.received();
            QCOMPARE(received.size(), before + 1);
            const auto &last = received.last();
            QCOMPARE(QString::fromStdString(last["from"].get<std::string>()), kAli);
            // The three are the envelope recipients: two from the To field and the blind copy. The
            // blind copy must be delivered to, yet its address must not appear in the text the
            // others receive, as checked below.
            QCOMPARE(last["to"].size(), 3u);
            QCOMPARE(QString::fromStdString(last["to"][0].get<std::string>()), QStringLiteral("a@x.test"));
            const QString data = QString::fromStdString(last["data"].get<std::string>());
            // The request has no references of its own, so the header is built from the message
            // being answered.
            QVERIFY2(data.contains(QLatin1String("References: <orig@korva.test>")), qPrintable(data));
            QVERIFY(data.contains(QLatin1String("In-Reply-To: <orig@korva.test>")));
            QVERIFY(data.contains(QLatin1String("=?UTF-8?Q?")));
            QVERIFY(data.contains(QLatin1String("MIME-Version: 1.0")));
            QVERIFY(data.contains(QLatin1String("@korva.test>")));
            QVERIFY2(!data.contains(QLatin1String("gizli@z.test")), "a blind copy address travelled");
            QVERIFY(data.contains(QLatin1String("charset=\"utf-8\"")));
        }
        auto session = connected();
        const auto sent = wait(session->syncFolder(*session->folderByFlag("\\Sent"), std::nullopt));
        // Each round stored one copy. The ssl round ran last, so its message is on top, already
        // marked seen and with the outer spaces of its subject removed.
        QVERIFY(sent.messages.size() >= 2);
        QVERIFY(sent.messages[0].seen);
        QCOMPARE(sent.messages[0].subject, QStringLiteral("Yanıt: Çalışma planı ssl"));
        QCOMPARE(sent.messages[0].to, QStringLiteral("a@x.test, b@y.test"));
    }

    // The same flows on a server of another kind: no special-use attributes (the usual folder
    // names give the roles), no MOVE, no UIDPLUS.
    void otherServerFlows()
    {
        QVERIFY2(_servers.imap4d, "the fixture started no second IMAP server");
        ImapAdmin admin(_servers, kAli, kAliPassword, _servers.imap4d);
        // The admin works on the second server's port here; a box made on the first would not be
        // visible to these sessions.
        const QByteArray box = newBox(admin);
        admin.append(box, numbered(1));
        {
            // Before the usual folders exist: sent without a copy, and no archive to move to.
            KorvaMailSession bare(_servers.otherServerAccount(kAli), kAliPassword);
            wait(bare.connect());
            QVERIFY(!bare.folderByFlag("\\Sent"));
            MailSendRequest request;
            request.to = QStringLiteral("bora@korva.test");
            request.subject = QStringLiteral("Kopyasız");
            // False means sent but not stored: the message went out, but there was no Sent folder
            // for a copy. A failed delivery would have thrown instead.
            QCOMPARE(wait(bare.send(request)), false);
            const auto folder = *bare.folderByPath(QString::fromUtf8(box));
            const auto cache = wait(bare.syncFolder(folder, std::nullopt));
            try {
                wait(bare.archive(cache.messages[0], folder));
                QFAIL("archived");
            } catch (const MailStateException &error) {
                QCOMPARE(error.message(), QStringLiteral("Bu hesapta Arşiv klasörü yok."));
            }
            wait(bare.remove(cache.messages[0], folder)); // no Trash: marked, and never listed again
            QVERIFY(wait(bare.syncFolder(folder, cache)).messages.isEmpty());
            wait(bare.close());
        }
        // These names mix English and Turkish, and the next session has to derive the roles from
        // them. It is a new session, whose folder list is read after they were created.
        for (const QString &name : {QStringLiteral("Sent"), QStringLiteral("Trash"), QStringLiteral("Arşiv"),
                                    QStringLiteral("Spam"), QStringLiteral("Taslaklar")})
            admin.command("CREATE \"" + mime::encodeMailboxName(name) + "\"");
        const QByteArray withFile =
            "From: a@korva.test\r\nTo: ali@korva.test\r\nSubject: Ekli\r\nMIME-Version: 1.0\r\n"
            "Content-Type: multipart/mixed; boundary=\"b\"\r\n\r\n--b\r\nContent-Type: text/plain\r\n\r\nmetin\r\n"
            "--b\r\nContent-Type: application/pdf\r\nContent-Disposition: attachment; "
            "filename*=UTF-8''S%C3%B6zle%C5%9Fme.pdf\r\nContent-Transfer-Encoding: "
            "base64\r\n\r\nJVBERi0xLjQK\r\n--b--\r\n";
        // The first message of this box was marked deleted above and must stay hidden, so the sync
        // finds these four and not five.
        admin.append(box, numbered(3) << withFile);

        KorvaMailSession session(_servers.otherServerAccount(kAli), kAliPassword);
        wait(session.connect());
        QStringList kinds;
        for (const auto &folder : session.cachedFolders())
            if (folder.kind != FolderKind::other)
                kinds << folderKindName(folder.kind) + ":" + folder.path;
        QCOMPARE(kinds, (QStringList{"inbox:INBOX", "sent:Sent", "drafts:Taslaklar", "trash:Trash", "junk:Spam",
                                     "archive:Arşiv"}));

        const auto folder = *session.folderByPath(QString::fromUtf8(box));
        FolderCache cache = wait(session.syncFolder(folder, std::nullopt));
        QCOMPARE(cache.messages.size(), 4);
        QVERIFY(cache.complete);
        const CachedMail attached = cache.messages.last(); // undated: after the dated ones
        QCOMPARE(attached.subject, QStringLiteral("Ekli"));
        QVERIFY(attached.hasAttachments);
        const FetchedBody body = wait(session.fetchBody(attached, folder));
        QCOMPARE(body.body.attachments.size(), 1);
        QCOMPARE(body.body.attachments[0].name, QStringLiteral("Sözleşme.pdf"));
        QCOMPARE(wait(session.fetchAttachment(attached, folder, body.body.attachments[0].id)),
                 QByteArray("%PDF-1.4\n"));

        // By date the list is Ileti 3, 2, 1 and then the undated one. So Ileti 2 is starred, Ileti
        // 1 archived and Ileti 3 deleted, which leaves Ileti 2 and the message with the file.
        wait(session.setFlags(cache.messages[1], folder, true, true));
        wait(session.archive(cache.messages[2], folder));
        wait(session.remove(cache.messages[0], folder));
        cache = wait(session.syncFolder(folder, cache));
        QCOMPARE(cache.messages.size(), 2); // moved ones are marked here and never listed
        QCOMPARE(cache.messages[0].subject, QStringLiteral("Ileti 2"));
        QVERIFY(cache.messages[0].seen && cache.messages[0].flagged);
        // Exact counts are possible on this server because its Archive, Trash and Sent folders
        // were created in this test.
        QCOMPARE(wait(session.syncFolder(*session.folderByFlag("\\Archive"), std::nullopt)).messages.size(), 1);
        const auto trashFolder = *session.folderByFlag("\\Trash");
        const auto trash = wait(session.syncFolder(trashFolder, std::nullopt));
        QCOMPARE(trash.messages.size(), 1);
        wait(session.remove(trash.messages[0], trashFolder));
        QVERIFY(wait(session.syncFolder(trashFolder, trash)).messages.isEmpty());

        MailSendRequest request;
        request.to = QStringLiteral("Bora <bora@korva.test>");
        request.subject = QStringLiteral("Başka sunucudan");
        QVERIFY(wait(session.send(request))); // a Sent copy, found by its name
        const auto sent = wait(session.syncFolder(*session.folderByFlag("\\Sent"), std::nullopt));
        // One copy and not two: the message sent by the earlier session had nowhere to be stored.
        QCOMPARE(sent.messages.size(), 1);
        QCOMPARE(sent.messages[0].subject, QStringLiteral("Başka sunucudan"));
        wait(session.close());
    }

    // What travels is exactly what was written, the stored copy is the same message, and a
    // refusing server says why.
    void sendingExactly()
    {
        auto session = connected();
        const int before = static_cast<int>(_servers.received().size());
        MailSendRequest request;
        // The comma inside the quotes is part of a name. Splitting there would give three pieces
        // in place of the two people written here, whom the semicolon separates.
        request.to = QStringLiteral("\"Yılmaz, Ayşe\" <ayse@x.test>; Bora Kaya <bora@y.test>");
        request.bcc = QStringLiteral("gizli@z.test");
        request.subject = QStringLiteral("İmza denemesi");
        request.body = QStringLiteral("Merhaba \nsatır sonunda sekme\t\n-- \nAli\n") + QString(100, QLatin1Char('x')) +
                       QStringLiteral(" = son");
        request.inReplyTo = QStringLiteral("<orig@korva.test>");
        request.references = QStringLiteral("<root@korva.test> <orig@korva.test>");
        QVERIFY(wait(session->send(request)));
        const auto received = _servers.received();
        QCOMPARE(received.size(), before + 1);
        const auto &last = received.last();
        QCOMPARE(last["to"].size(), 3u);
        QCOMPARE(QString::fromStdString(last["to"][0].get<std::string>()), QStringLiteral("ayse@x.test"));
        QCOMPARE(QString::fromStdString(last["to"][1].get<std::string>()), QStringLiteral("bora@y.test"));
        const QString data = QString::fromStdString(last["data"].get<std::string>());
        // A space or tab at the end of a line could be lost on the way, so it is coded as =20 or
        // =09. The signature mark relies on its trailing space and has to arrive whole.
        QVERIFY2(data.contains(QLatin1String("\r\n\r\nMerhaba=20\r\nsat=C4=B1r sonunda sekme=09\r\n--=20\r\nAli\r\n")),
                 qPrintable(data));
        // A coded line may have 76 characters: 75 x and the = that marks a soft break. The other
        // 25 x follow on the next line, where the written equals sign becomes =3D.
        QVERIFY2(data.contains(QStringLiteral("=\r\n") + QString(25, QLatin1Char('x')) + QStringLiteral(" =3D son")),
                 qPrintable(data));
        QVERIFY2(data.contains(QLatin1String("References: <root@korva.test> <orig@korva.test>\r\n")), qPrintable(data));
        static const QRegularExpression idLine(QStringLiteral("Message-ID: (<[^>]+>)"),
                                               QRegularExpression::CaseInsensitiveOption);
        // Taken from what the SMTP server received, to be compared with the stored copy. Equal ids
        // let a reply to the delivered message be matched with the copy in Sent.
        const QString sentId = idLine.match(data).captured(1);
        QVERIFY(!sentId.isEmpty());
        const auto sent = wait(session->syncFolder(*session->folderByFlag("\\Sent"), std::nullopt));
        QCOMPARE(sent.messages[0].subject, QStringLiteral("İmza denemesi"));
        QCOMPARE(sent.messages[0].messageId, sentId); // the copy with Bcc is the same message

        // The server refuses this recipient. The user's message then ends with the server's own
        // words, as they say more than the general sentence before them.
        request.to = QStringLiteral("yok@korva.test");
        try {
            wait(session->send(request));
            QFAIL("sent");
        } catch (const std::exception &) {
            QCOMPARE(friendlyError(std::current_exception()),
                     QStringLiteral("İşlem tamamlanamadı. Bağlantıyı kontrol edip yeniden dene. "
                                    "Sunucunun yanıtı: 550 No such user here"));
        }
    }

    // Header answers that are refused, damaged or endless: a clear error each time, the connection
    // kept while it is in step with the server and dropped once it cannot be.
    void damagedHeaderAnswers()
    {
        ImapAdmin admin(_servers, kAli, kAliPassword);
        const QByteArray box = newBox(admin);
        admin.append(box, numbered(2));
        AnsweringProxy proxy(static_cast<quint16>(_servers.imap));
        auto account = _servers.account(kAli, QStringLiteral("none"));
        account.imapPort = proxy.port();
        KorvaMailSession session(account, kAliPassword);
        wait(session.connect());
        const auto folder = *session.folderByPath(QString::fromUtf8(box));
        // Sets a trap for one command and gives back the error the sync ended with. If none came,
        // the returned "no error" fails the comparisons that follow. The trap is cleared once
        // used, so the calls below run one after another on the same session.
        const auto serverError = [&](const QByteArray &trigger, const QByteArray &answer) -> MailServerError {
            proxy.trigger = trigger;
            proxy.answer = answer;
            try {
                wait(session.syncFolder(folder, std::nullopt));
            } catch (const MailServerError &error) {
                return error;
            }
            return MailServerError("no error", QString());
        };
        // A refusal reads the same whether the library or our reader took it.
        const QByteArray refusal = "TAG NO [SERVERBUG] Sunucu hatas\xc4\xb1 (0.001 secs)\r\n";
        // The two refusals meet the sync at different steps, opening the mailbox and asking for
        // headers. Their reasons must read alike, with the bracketed code removed and the text in
        // parentheses kept.
        const MailServerError selectRefused = serverError(" SELECT ", refusal);
        const MailServerError fetchRefused = serverError(" FETCH ", refusal);
        QCOMPARE(fetchRefused.reason(), selectRefused.reason());
        QCOMPARE(fetchRefused.reason(), QStringLiteral("Sunucu hatası (0.001 secs)"));
        QCOMPARE(QByteArray(fetchRefused.what()), "FETCH failed: Sunucu hatas\xc4\xb1 (0.001 secs)");

        // The envelope is cut short, but the answer ends with its tagged line. The reader
        // therefore knows where the next answer starts, and the session can go on, as the sync
        // after it shows. There is no server reason to report, so that stays empty.
        const MailServerError damaged = serverError(" FETCH ", "* 2 FETCH (UID 2 ENVELOPE (NIL))\r\nTAG OK done\r\n");
        QCOMPARE(QByteArray(damaged.what()), "FETCH failed: the server's answer could not be read");
        QVERIFY(damaged.reason().isEmpty());
        QCOMPARE(wait(session.syncFolder(folder, std::nullopt)).messages.size(), 2); // still in step

        proxy.trigger = " FETCH ";
        // Announces far more bytes than will ever come, and no tagged line ends the answer. Where
        // the next answer would begin is unknown, so the connection must be given up.
        proxy.answer = "* 2 FETCH (UID 2 BODY[] {999999999}\r\n";
        QVERIFY_THROWS_EXCEPTION(MailConnectionError, wait(session.syncFolder(folder, std::nullopt)));
        // The proxy would now forward again, but the session has to refuse by itself because it
        // already counts as disconnected.
        try {
            wait(session.syncFolder(folder, std::nullopt));
            QFAIL("synced on a connection out of step");
        } catch (const MailStateException &error) {
            QCOMPARE(error.message(), QStringLiteral("Posta sunucusuna bağlı değil."));
        }
    }

    void droppedConnectionLeavesCacheAlone()
    {
        ImapAdmin admin(_servers, kAli, kAliPassword);
        const QByteArray box = newBox(admin);
        admin.append(box, numbered(5));

        QTemporaryDir data;
        auto store = std::make_shared<MailCacheStore>(data.path());
        MemorySecrets secrets;
        KorvaMailConnector connector(store, KorvaMailSecrets(&secrets.messenger));
        DroppingProxy proxy(static_cast<quint16>(_servers.imap));
        auto account = _servers.account(kAli, QStringLiteral("none"));
        account.imapPort = proxy.port();
        connector.accounts = {account};
        connector.requestPassword = [](QString) -> QCoro::Task<std::optional<QString>> { co_return kAliPassword; };
        FolderCache old(kAli, QString::fromUtf8(box), {}, 1);
        // An empty cache is saved first so that there is a file whose bytes can be compared after
        // the failure.
        wait(store->saveFolder(old));
        const QByteArray before = QFile(store->folderFile(kAli, QString::fromUtf8(box))).exists()
                                      ? [&] {
                                            QFile f(store->folderFile(kAli, QString::fromUtf8(box)));
                                            f.open(QIODevice::ReadOnly);
                                            return f.readAll();
                                        }()
                                      : QByteArray();
        // The connector does not throw on a lost connection; it records the failure in lastError,
        // so a plain wait is enough here.
        wait(connector.syncFolder(kAli, QString::fromUtf8(box)));
        QCOMPARE(connector.lastError.value_or(QString()),
                 QStringLiteral("Sunucuya bağlanılamadı. İnternet bağlantını ve sunucu ayarlarını kontrol et."));
        QFile f(store->folderFile(kAli, QString::fromUtf8(box)));
        QVERIFY(f.open(QIODevice::ReadOnly));
        QCOMPARE(f.readAll(), before);
        // The mark for a running sync has to be removed on failure as well, or the folder would go
        // on looking busy.
        QVERIFY(connector.syncing.isEmpty());
    }

    void failedIncrementalSyncLeavesCacheAlone()
    {
        ImapAdmin admin(_servers, kAli, kAliPassword);
        const QByteArray box = newBox(admin);
        const QString path = QString::fromUtf8(box);
        admin.append(box, numbered(5));
        QTemporaryDir data;
        auto store = std::make_shared<MailCacheStore>(data.path());
        MemorySecrets secrets;
        KorvaMailConnector connector(store, KorvaMailSecrets(&secrets.messenger));
        DroppingProxy proxy(static_cast<quint16>(_servers.imap));
        // The first sync must succeed to give the cache something to lose, so the proxy just
        // forwards until it is armed below.
        proxy.armed = false;
        auto account = _servers.account(kAli, QStringLiteral("none"));
        account.imapPort = proxy.port();
        connector.accounts = {account};
        connector.requestPassword = [](QString) -> QCoro::Task<std::optional<QString>> { co_return kAliPassword; };
        wait(connector.syncFolder(kAli, path));
        QVERIFY(!connector.lastError);
        const FolderCache before = connector.folderCaches.value(cacheKey(kAli, path));
        QCOMPARE(before.messages.size(), 5);
        QFile file(store->folderFile(kAli, path));
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QByteArray bytesBefore = file.readAll();
        file.close();

        admin.append(box, numbered(3, 6)); // so the sync asks for new headers, and the proxy cuts it there
        proxy.armed = true;
        wait(connector.syncFolder(kAli, path));
        QVERIFY(connector.lastError);
        // Neither the messages nor the time of the last sync may change: a newer time would claim
        // a sync that did not finish. The file is compared byte by byte for the same reason.
        QCOMPARE(connector.folderCaches.value(cacheKey(kAli, path)).messages, before.messages);
        QCOMPARE(connector.folderCaches.value(cacheKey(kAli, path)).syncedAt, before.syncedAt);
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(file.readAll(), bytesBefore);
        QVERIFY(connector.syncing.isEmpty());
    }

    // The screen stars and deletes while a sync and an older-messages load are on their way: the
    // answers land on the cache as it is then, in memory and on disk, and the server agrees.
    void changesDuringSyncAreKept()
    {
        ImapAdmin admin(_servers, kAli, kAliPassword);
        const QByteArray box = newBox(admin);
        const QString path = QString::fromUtf8(box);
        admin.append(box, numbered(900));
        QTemporaryDir data;
        auto store = std::make_shared<MailCacheStore>(data.path());
        MemorySecrets secrets;
        KorvaMailConnector connector(store, KorvaMailSecrets(&secrets.messenger));
        connector.accounts = {_servers.account(kAli)};
        connector.requestPassword = [](QString) -> QCoro::Task<std::optional<QString>> { co_return kAliPassword; };
        const QString key = cacheKey(kAli, path);
        wait(connector.syncFolder(kAli, path));
        QCOMPARE(connector.folderCaches.value(key).messages.size(), 300);
        // The cache holds UIDs 601 to 900. The sync will add 901 to 1150, the older page 301 to
        // 600, and the three messages changed by hand lie in between.
        admin.append(box, numbered(250, 901));

        const auto session = wait(connector.sessionFor(kAli));
        const MailFolderInfo folder = *session->folderByPath(path);
        const auto find = [&](const FolderCache &cache, qint64 uid) -> std::optional<CachedMail> {
            for (const auto &m : cache.messages)
                if (m.uid == uid)
                    return m;
            return std::nullopt;
        };
        // Both start from the cache as it is now; both are still running when the screen acts.
        auto sync = connector.syncFolder(kAli, path);
        auto older = connector.loadOlder(kAli, path);
        QVERIFY(connector.syncing.contains(key));
        // A reference into the connector's table, used just until the first wait: once the tasks
        // go on they may change the table and leave it dangling.
        FolderCache &live = connector.folderCaches[key];
        const CachedMail starred = *find(live, 880);
        const CachedMail deleted = *find(live, 870);
        const CachedMail read = *find(live, 860);
        live.update(starred.copyWith(std::nullopt, true));
        live.update(read.copyWith(true));
        live.remove(deleted.uid);
        auto saved = store->saveFolder(live);
        // The same changes go to the server on the shared session, behind the sync and the load
        // that are already under way. Those two may therefore bring back the old flags and the
        // deleted message.
        auto star = session->setFlags(starred, folder, std::nullopt, true);
        auto seen = session->setFlags(read, folder, true, std::nullopt);
        auto gone = session->remove(deleted, folder);
        wait(std::move(sync));
        wait(std::move(older));
        wait(std::move(saved));
        wait(std::move(star));
        wait(std::move(seen));
        wait(std::move(gone));
        QVERIFY(!connector.lastError);

        const FolderCache inMemory = connector.folderCaches.value(key);
        const auto onDisk = wait(store->loadFolder(kAli, path));
        QVERIFY(onDisk);
        // A fresh sync returns the newest 300 messages. With 870 gone these are UIDs 850 to 1150,
        // so 860 and 880 are both among them.
        const FolderCache onServer = wait(session->syncFolder(folder, std::nullopt));
        for (const FolderCache *cache : {&inMemory, &*onDisk}) {
            // This makes 849. A result that replaced the cache with the state from its start would
            // lose one of the two batches or bring the deleted message back.
            QCOMPARE(cache->messages.size(), 300 + 250 + 300 - 1); // sync, load and delete all counted
            QVERIFY(find(*cache, 1150));                           // new mail from the sync
            QVERIFY(find(*cache, 301));                            // older mail from the load
            QVERIFY(find(*cache, 880)->flagged);
            QVERIFY(find(*cache, 860)->seen);
            QVERIFY(!find(*cache, 870));
            // A neighbour nobody touched, to show that the star was put on one message and not on
            // a range.
            QVERIFY(!find(*cache, 871)->flagged);
        }
        QCOMPARE(onDisk->messages, inMemory.messages);
        QVERIFY(find(onServer, 880)->flagged);
        QVERIFY(find(onServer, 860)->seen);
        QVERIFY(!find(onServer, 870));
        // A later sync does not bring the deleted message back either.
        wait(connector.syncFolder(kAli, path));
        QVERIFY(!find(connector.folderCaches.value(key), 870));
        QVERIFY(find(connector.folderCaches.value(key), 880)->flagged);
    }

    void operationsRunInOrder()
    {
        ImapAdmin admin(_servers, kAli, kAliPassword);
        const QByteArray one = newBox(admin), two = newBox(admin);
        admin.append(one, numbered(4));
        admin.append(two, {simpleMessage(1, "Ikinci kutu")});
        auto session = connected();
        const auto a = *session->folderByPath(QString::fromUtf8(one));
        const auto b = *session->folderByPath(QString::fromUtf8(two));
        const FolderCache inB = wait(session->syncFolder(b, std::nullopt));
        QList<int> finished;
        // Both are coroutines that use their captures after being suspended. The closures have to
        // stay alive until the tasks end, so they are named variables here; calling a temporary
        // lambda would leave the captures dangling.
        const auto firstRun = [&]() -> QCoro::Task<FolderCache> {
            FolderCache result = co_await session->syncFolder(a, std::nullopt);
            finished.append(1);
            co_return result;
        };
        const auto secondRun = [&]() -> QCoro::Task<FetchedBody> {
            FetchedBody body = co_await session->fetchBody(inB.messages[0], b);
            finished.append(2);
            co_return body;
        };
        // The second task starts while the first waits for the server. An IMAP connection has one
        // selected mailbox at a time, so the session has to finish with the first box before it
        // opens the other.
        auto first = firstRun();
        auto second = secondRun();
        const FolderCache inA = wait(std::move(first));
        const FetchedBody body = wait(std::move(second));
        QCOMPARE(finished, (QList<int>{1, 2}));
        QCOMPARE(inA.messages.size(), 4);
        QVERIFY(body.body.text.contains(QLatin1String("Govde 1")));
    }

    void connectorSharesLoginsAndMarksFailures()
    {
        QTemporaryDir data;
        auto store = std::make_shared<MailCacheStore>(data.path());
        MemorySecrets secrets;
        KorvaMailConnector connector(store, KorvaMailSecrets(&secrets.messenger));
        connector.accounts = {_servers.account(kAli)};
        int asked = 0;
        QString typed = QStringLiteral("yanlış");
        // Reads typed at the time of the call, so changing the variable changes what the next
        // login prompt answers. The counter shows how often the connector asked.
        connector.requestPassword = [&](QString) -> QCoro::Task<std::optional<QString>> {
            ++asked;
            co_return typed;
        };
        // A refused login does not throw here: the account is marked as failed and the message is
        // kept for the screen.
        wait(connector.syncFolder(kAli, QStringLiteral("INBOX")));
        QVERIFY(connector.failedAccounts.contains(kAli));
        QCOMPARE(*connector.lastError, QStringLiteral("Giriş reddedildi. E-posta adresini ve parolayı kontrol et."));

        typed = kAliPassword;
        asked = 0;
        // The second call comes before the first login is done. Both must share it: one question
        // to the user and the same session object, and the success also removes the failure mark.
        auto one = connector.sessionFor(kAli);
        auto two = connector.sessionFor(kAli);
        const auto s1 = wait(std::move(one));
        const auto s2 = wait(std::move(two));
        QCOMPARE(asked, 1);
        QVERIFY(s1 && s1 == s2);
        QVERIFY(!connector.failedAccounts.contains(kAli));
        QCOMPARE(secrets.stored.value(kAli), kAliPassword); // a typed password is kept
        // The folder list reaches the disk some time after the login, so this polls until it is
        // there.
        QTRY_VERIFY(!wait(store->loadFolders(kAli)).isEmpty());
        wait(connector.syncFolder(kAli, QStringLiteral("INBOX")));
        QVERIFY(wait(store->loadFolder(kAli, QStringLiteral("INBOX"))));
    }
};

// No window is needed, so a core application is enough; its event loop drives the sockets, proxies
// and tasks.
QTEST_GUILESS_MAIN(TestMailSession)
#include "tst_mail_session.moc"
