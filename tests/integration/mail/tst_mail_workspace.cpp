/*
 * Drives the mail workspace, its message reader and its compose editor against running test mail
 * servers, checking both what the screen shows and what reaches the mailboxes. A typical test
 * appends uniquely named messages over a separate admin connection, opens a workspace on a fresh
 * data folder, awaits its tasks, then reads back rows, toasts and stored files. The mailboxes are
 * shared and nothing here empties them, so inbox checks look for a subject instead of counting
 * messages. Passwords live in one shared in-memory store that several tests alter on purpose, and
 * init() restores it before each test. Titles and toasts are compared literally in Turkish, so
 * rewording one in the app breaks the matching check.
 */
#include "app/features/hub/korva_hub.h"
#include "app/features/mail/korva_mail_reader_state.h"
#include "app/features/mail/korva_mail_workspace_state.h"
#include "app/features/mail/mail_repository.h"
#include "app/features/notes/encrypted_notes_vault.h"
#include "mail_server_support.h"
#include "tests/support/await_task.h"
#include "tests/support/manual_clock.h"

#include <QSignalSpy>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QtTest>

using namespace korva::mail;
using korva::testing::ImapAdmin;
using korva::testing::MailServers;
using korva::testing::wait;

namespace {

// The test servers have to accept these two logins. message() spells out Bora as sender and Ali as
// default recipient, so a changed address has to be changed there too.
const QString kAli = QStringLiteral("ali@korva.test");
const QString kAliPassword = QStringLiteral("gizli-parola");
const QString kBora = QStringLiteral("bora@korva.test");
const QString kBoraPassword = QStringLiteral("ikinci-parola");

// Stands in for the host's secret store: keeps passwords in memory, answers like the host.
struct MemorySecrets {
    // Workspaces get a plain pointer to this messenger, so the struct has to outlive every
    // workspace opened with it.
    korva::bridge::Messenger messenger;
    QHash<QString, QString> stored;
    MemorySecrets()
    {
        // The handler captures this, so the struct must stay where it was built; a copied or moved
        // one would leave the handler working on the old object.
        messenger.setHandler(QString::fromLatin1(kMailSecretsChannel), [this](const korva::bridge::MethodCall &call,
                                                                              korva::bridge::MethodResult result) {
            const QString email = call.stringArgument(QStringLiteral("email"));
            // An unknown address is answered as a success without a value, not as an error, which
            // is how a test simulates an account with no saved password. Returning here also keeps
            // the shared answer at the end from being given a second time.
            if (call.method == QLatin1String("read"))
                return stored.contains(email) ? result.success(stored.value(email)) : result.success();
            // Write and delete only change the table and then fall through to the common success
            // below, as does any other method name.
            if (call.method == QLatin1String("write"))
                stored.insert(email, call.stringArgument(QStringLiteral("secret")));
            if (call.method == QLatin1String("delete"))
                stored.remove(email);
            result.success();
        });
    }
};

QByteArray message(const QByteArray &subject, const QByteArray &to = "ali@korva.test", const QByteArray &extra = {})
{
    return "From: Bora <bora@korva.test>\r\nTo: " + to + "\r\n" + extra + "Subject: " + subject +
           "\r\nDate: Mon, 12 Jan 2026 10:00:00 +0000\r\nMessage-ID: <" + subject + "@korva.test>\r\n\r\nMerhaba, " +
           subject + "\r\n";
}

// Joins the stem, the current milliseconds and a random number from 0 to 99999, giving for example
// "Tek-1768212000000-4711". With a plain ASCII stem the result has no spaces or quotes, so it fits
// unescaped into a Message-ID, a mailbox name and a quoted IMAP search.
QByteArray unique(const char *stem)
{
    return QByteArray(stem) + "-" + QByteArray::number(QDateTime::currentMSecsSinceEpoch()) + "-" +
           QByteArray::number(QRandomGenerator::global()->bounded(100000));
}

// Returns a copy of the first exact match, so the result stays usable after the list changes.
// Tests that dereference it directly depend on an earlier sync having brought the message in; with
// no match the optional is empty and must not be dereferenced.
std::optional<CachedMail> findSubject(const QList<CachedMail> &list, const QByteArray &subject)
{
    for (const auto &mail : list)
        if (mail.subject == QString::fromUtf8(subject))
            return mail;
    return std::nullopt;
}

} // namespace

class TestMailWorkspace : public QObject {
    Q_OBJECT

    MailServers _servers;
    // Serves as the home folder for the whole run, so the default data folder lands in a temporary
    // place and not in the home of whoever runs the tests.
    QTemporaryDir _home;
    MemorySecrets _secrets;
    // A QTemporaryDir deletes its folder when destroyed. Keeping them all here lets a test reopen
    // the same data, or wait for a late draft to be written, after the workspace itself is gone.
    std::vector<std::unique_ptr<QTemporaryDir>> _dirs;

    // Writes the account list to a new folder before the workspace exists, because the workspace
    // has to find it there at startup. Each call gets its own folder, so two workspaces opened
    // this way in one test share the servers and passwords but no files.
    std::unique_ptr<KorvaMailWorkspaceState> open(const QList<KorvaMailAccount> &accounts,
                                                  korva::hub::KorvaHub *hub = nullptr)
    {
        _dirs.push_back(std::make_unique<QTemporaryDir>());
        const QString data = _dirs.back()->path();
        wait(KorvaMailRepository(data).saveAccounts(accounts));
        return reopen(data, hub);
    }

    // The mail area shown again on the same data folder (after an area switch).
    std::unique_ptr<KorvaMailWorkspaceState> reopen(const QString &data, korva::hub::KorvaHub *hub = nullptr)
    {
        KorvaMailWorkspaceState::Options options;
        options.dataDirectory = data;
        options.messenger = &_secrets.messenger;
        // Tests start each sync themselves, which lets them check the state before the first one
        // and tell cached content from freshly fetched content.
        options.refreshOnStart = false;
        auto state = std::make_unique<KorvaMailWorkspaceState>(options);
        if (hub)
            state->setHub(hub);
        // Nobody types a password here: the prompt is cancelled at once.
        connect(state.get(), &KorvaMailWorkspaceState::passwordRequested, state.get(),
                &KorvaMailWorkspaceState::cancelPassword);
        // The cancel handler is connected before this wait, so a password request raised during
        // startup is answered as well.
        wait(state->ready());
        return state;
    }

    KorvaMailAccount ali() const { return _servers.account(kAli); }
    KorvaMailAccount bora() const { return _servers.account(kBora); }
    // Ali's mailbox, sending through a loopback port nobody listens on.
    KorvaMailAccount aliWithoutSmtp() const
    {
        KorvaMailAccount broken = ali();
        // Listening on port 0 makes the system pick a free port. The listener closes when the
        // function returns, so a later connection to that port is refused. The port has to be read
        // while it still listens. The incoming side of the account is left as it was, so syncing
        // still works.
        QTcpServer closed;
        closed.listen(QHostAddress::LocalHost, 0);
        broken.smtpPort = closed.serverPort();
        return broken;
    }

    // Takes the first argument of each emission, the text; the second one, an action label, is
    // dropped. The list is in order of emission, so last() is the newest toast and needs at least
    // one to have been shown.
    static QStringList toasts(const QSignalSpy &spy)
    {
        QStringList list;
        for (const auto &args : spy)
            list.append(args.at(0).toString());
        return list;
    }

private slots:
    void initTestCase()
    {
        const auto servers = MailServers::load();
        // A failed check here makes Qt Test skip the test functions, and it also guards the
        // dereference that follows.
        QVERIFY2(servers, "the mail_servers fixture did not start");
        _servers = *servers;
        // Set before the first workspace is built. HOME and LOCALAPPDATA cover the different
        // platforms, and an inherited XDG_CONFIG_HOME is removed because by convention it takes
        // precedence over the folder under HOME.
        qputenv("HOME", _home.path().toUtf8());
        qputenv("LOCALAPPDATA", _home.path().toUtf8());
        qunsetenv("XDG_CONFIG_HOME");
    }

    // Qt Test runs this before each test function. insert() overwrites, so a wrong password left
    // behind by a test that stopped at a failed check does not reach the next one.
    void init()
    {
        _secrets.stored.insert(kAli, kAliPassword);
        _secrets.stored.insert(kBora, kBoraPassword);
    }

    void withoutAFolderGivenTheUsersDataFolderServes()
    {
        // Built by hand because open() always names a data folder. The expected path is "Korva"
        // directly under the temporary home set in initTestCase().
        KorvaMailWorkspaceState::Options options;
        options.messenger = &_secrets.messenger;
        options.refreshOnStart = false;
        KorvaMailWorkspaceState state(options);
        wait(state.ready());
        QCOMPARE(state.dataDirectory(), QDir(_home.path()).filePath(QStringLiteral("Korva")));
    }

    void oneAccountOpensItsInboxExpanded()
    {
        const QByteArray subject = unique("Tek");
        ImapAdmin(_servers, kAli, kAliPassword).append("INBOX", {message(subject)});
        auto state = open({ali()});
        // Nothing has been synced yet, so these values come from the account list alone: a single
        // account selects its own inbox and starts unfolded.
        QCOMPARE(state->phase(), int(KorvaMailWorkspaceState::Ready));
        QCOMPARE(state->source(), MailSource::folderOf(kAli, QStringLiteral("INBOX")));
        QVERIFY(state->expanded(kAli));
        // No folder list cached yet: a lone inbox under the account.
        const auto rows = state->sidebar()->records();
        QCOMPARE(
            std::count_if(rows.begin(), rows.end(), [](const SidebarRow &r) { return r.type == SidebarRow::Folder; }),
            1);
        wait(state->_refresh());
        QVERIFY(findSubject(state->_visible(), subject));
        QCOMPARE(state->messages()->rowCount(), state->_visible().size());
        QCOMPARE(state->sourceTitle(), QStringLiteral("Gelen Kutusu"));
        // Row keys consist of a kind prefix, the account, a NUL character and the folder name.
        // rowOf() gives a negative number for a key without a row, so 0 is a valid hit.
        QVERIFY(state->sidebar()->rowOf(QStringLiteral("folder:") + kAli + QChar(0) + QStringLiteral("Sent")) >= 0);

        // The next start reads the folder list and the inbox from the cache.
        KorvaMailWorkspaceState::Options options;
        options.dataDirectory = state->dataDirectory();
        options.messenger = &_secrets.messenger;
        options.refreshOnStart = false;
        // This second workspace is never refreshed, so a subject or folder it shows can only come
        // from what the first one stored.
        KorvaMailWorkspaceState again(options);
        wait(again.ready());
        QVERIFY(findSubject(again._visible(), subject));
        QVERIFY(again.sidebar()->rowOf(QStringLiteral("folder:") + kAli + QChar(0) + QStringLiteral("Sent")) >= 0);
    }

    void twoAccountsOpenTheUnifiedInbox()
    {
        const QByteArray a = unique("Ali"), b = unique("Bora");
        ImapAdmin(_servers, kAli, kAliPassword).append("INBOX", {message(a)});
        ImapAdmin(_servers, kBora, kBoraPassword).append("INBOX", {message(b, "bora@korva.test")});
        auto state = open({ali(), bora()});
        // With more than one account the start view is the merged inbox and the accounts begin
        // folded, the reverse of the single-account case.
        QVERIFY(state->source().unified());
        QVERIFY(!state->expanded(kAli));
        wait(state->_refresh());
        const auto visible = state->_visible();
        QVERIFY(findSubject(visible, a));
        QVERIFY(findSubject(visible, b));
        // Merged rows must still name the mailbox they belong to.
        QCOMPARE(findSubject(visible, b)->account, kBora);
        QVERIFY(state->showAccounts());
        QCOMPARE(state->sourceTitle(), QStringLiteral("Birleşik Gelen Kutusu"));
        // Loading older messages is not offered in the merged view, even after a sync.
        QVERIFY(!state->canLoadOlder());
    }

    void searchAnswersOnlyTheLastQuery()
    {
        const QByteArray subject = unique("Aranan");
        ImapAdmin(_servers, kAli, kAliPassword).append("INBOX", {message(subject)});
        auto clock = std::make_shared<korva::testing::ManualClock>();
        korva::hub::KorvaHub::Options hubOptions;
        // The search delay runs on this clock, so it passes only when the test advances it and the
        // check does not depend on how fast the machine is.
        hubOptions.clock = clock;
        hubOptions.observeApplication = false;
        korva::hub::KorvaHub hub(hubOptions);
        auto state = open({ali()}, &hub);
        wait(state->_refresh());
        // Searches started together (the index warming behind the list among them) take turns: two
        // cold ones at once would each hold a pool thread the other waits for.
        auto first = state->_searchCache(QString::fromUtf8(subject), {kAli});
        auto second = state->_searchCache(QStringLiteral("hiçbiryerde"), {kAli});
        // The subject is unique to this run, so exactly one hit is expected even though the shared
        // inbox holds messages of other tests.
        QCOMPARE(wait(std::move(first)).size(), 1);
        QVERIFY(wait(std::move(second)).isEmpty());
        // Counting from here, the first text would be due at 250 ms, but it is replaced at 200 and
        // the delay starts over. At 449 ms nothing may be shown; at 450 the second text is
        // searched. If typing did not restart the delay, a search would already have started at
        // 250.
        state->setSearchText(QStringLiteral("hiçbiryerde"));
        clock->advance(std::chrono::milliseconds(200));
        state->setSearchText(QString::fromUtf8(subject));
        clock->advance(std::chrono::milliseconds(249));
        QVERIFY(!state->searchShown());
        clock->advance(std::chrono::milliseconds(1));
        // Once the delay is over the search itself still runs asynchronously, so the result is
        // polled for.
        QTRY_VERIFY(state->searchShown());
        QCOMPARE(state->_visible().size(), 1);
        QCOMPARE(state->sourceTitle(), QStringLiteral("Arama sonuçları"));
        QVERIFY(!state->canLoadOlder());
        // Text of blanks only counts as no search and ends the result view at once, without the
        // clock moving.
        state->setSearchText(QStringLiteral("   "));
        QVERIFY(!state->searchShown());
        // Opening a source clears the field and the selection.
        state->setSearchText(QStringLiteral("x"));
        // The clock is not advanced after the "x", so the list is still the plain inbox and has a
        // first row to select.
        state->select(state->_visible().first().key());
        wait(state->_openSource(MailSource::draftList()));
        QVERIFY(state->searchText().isEmpty());
        QVERIFY(state->selectedKey().isEmpty());
    }

    void loadsOlderMessages()
    {
        ImapAdmin admin(_servers, kAli, kAliPassword);
        // A mailbox of its own allows exact counts, which the shared inbox would not.
        const QByteArray box = unique("Uzun");
        admin.command("CREATE \"" + box + "\"");
        QList<QByteArray> many;
        for (int i = 0; i < 320; ++i)
            many.append(korva::testing::simpleMessage(i));
        admin.append(box, many);
        auto state = open({ali()});
        wait(state->_refresh()); // the folder list
        wait(state->_openSource(MailSource::folderOf(kAli, QString::fromUtf8(box))));
        const qsizetype first = state->_visible().size();
        // If the first load already brought all 320 messages there would be nothing older to
        // fetch, and the rest of the test would prove nothing.
        QVERIFY(first < 320);
        QVERIFY(state->canLoadOlder());
        wait(state->_loadOlder());
        // A single further load has to bring the rest. The first load and one older page must
        // therefore cover 320 together, so changing either size may call for another message
        // count.
        QCOMPARE(state->_visible().size(), 320);
        QVERIFY(!state->loadingOlder());
    }

    void flagRollsBackWhenTheServerRefuses()
    {
        const QByteArray subject = unique("Yildiz");
        ImapAdmin(_servers, kAli, kAliPassword).append("INBOX", {message(subject)});
        auto state = open({ali()});
        wait(state->_refresh());
        // A copy taken while the message is unflagged. After the rollback it matches the list
        // again, which is why the same copy can be used for the second attempt below.
        const CachedMail mail = *findSubject(state->_visible(), subject);
        QVERIFY(!mail.flagged);
        // The session is gone and the stored password no longer works.
        state->connector()->dropSession(kAli);
        _secrets.stored.insert(kAli, QStringLiteral("yanlis"));
        QSignalSpy toast(state.get(), &KorvaMailWorkspaceState::toast);
        // The flag and its rollback touch the message's one row, never the whole list.
        QSignalSpy resets(state->messages(), &QAbstractItemModel::modelReset);
        QSignalSpy changes(state->messages(), &QAbstractItemModel::dataChanged);
        // Not awaited yet on purpose: the two checks that follow must see the new flag before the
        // server has answered. Awaiting here would show only the state after the rollback.
        auto running = state->_toggleFlag(mail);
        QVERIFY(findSubject(state->_visible(), subject)->flagged); // at once on screen
        QVERIFY(findSubject(state->messages()->records(), subject)->flagged);
        wait(std::move(running));
        QVERIFY(!findSubject(state->_visible(), subject)->flagged);
        QCOMPARE(state->messages()->records(), state->_visible());
        QCOMPARE(resets.size(), 0);
        // One change for setting the flag and one for taking it back. The loop then checks that
        // the first and last row of each change are the same, so neither touched a wider range.
        QCOMPARE(changes.size(), 2);
        for (const auto &change : changes)
            QCOMPARE(change.at(0).toModelIndex().row(), change.at(1).toModelIndex().row());
        QVERIFY(toasts(toast).contains(QStringLiteral("Giriş reddedildi. E-posta adresini ve parolayı kontrol et.")));
        QVERIFY(state->connector()->failedAccounts.contains(kAli));
        // The failed login also has to show on the account's sidebar row, not just in the
        // connector's set.
        QVERIFY(state->sidebar()->at(state->sidebar()->rowOf(QStringLiteral("account:") + kAli)).failed);

        // With the password right again the flag reaches the server and the mark goes.
        _secrets.stored.insert(kAli, kAliPassword);
        wait(state->_toggleFlag(mail));
        // Syncing again fetches the state from the server, so the flag seen next is not merely the
        // local change made in advance.
        wait(state->_syncFolder(kAli, QStringLiteral("INBOX")));
        QVERIFY(findSubject(state->_visible(), subject)->flagged);
        QVERIFY(!state->connector()->failedAccounts.contains(kAli));
    }

    void deleteMovesToTrashAndArchiveToArchive()
    {
        const QByteArray gone = unique("Silinecek"), kept = unique("Arsiv");
        ImapAdmin admin(_servers, kAli, kAliPassword);
        admin.append("INBOX", {message(gone), message(kept)});
        auto state = open({ali()});
        wait(state->_refresh());
        QSignalSpy toast(state.get(), &KorvaMailWorkspaceState::toast);
        // Exactly one removal is expected for the deleted message; replacing the whole list would
        // be reported as a model reset and fail this count.
        QSignalSpy removals(state->messages(), &QAbstractItemModel::rowsRemoved);
        wait(state->_deleteMail(*findSubject(state->_visible(), gone)));
        QVERIFY(!findSubject(state->_visible(), gone));
        QCOMPARE(state->messages()->records(), state->_visible());
        QCOMPARE(removals.size(), 1);
        QVERIFY(toasts(toast).contains(QStringLiteral("İleti Çöp klasörüne taşındı.")));
        admin.command("SELECT Trash");
        // An empty answer, "* SEARCH", splits into two parts, while "* SEARCH 7" gives three, so
        // more than two means a hit. UID SEARCH looks in the selected mailbox, hence the SELECT
        // before it.
        QVERIFY(admin.command("UID SEARCH SUBJECT \"" + gone + "\"").first().split(' ').size() > 2);

        // Without a session the archive changes nothing on screen and says why.
        const CachedMail mail = *findSubject(state->_visible(), kept);
        state->connector()->dropSession(kAli);
        // With no stored password the workspace asks for one, and the handler set in reopen()
        // cancels. That ends in the "could not connect" toast, unlike a wrong password, which
        // gives "login refused".
        _secrets.stored.remove(kAli);
        wait(state->_archiveMail(mail));
        QVERIFY(findSubject(state->_visible(), kept));
        QCOMPARE(toasts(toast).last(), QStringLiteral("Posta sunucusuna bağlanılamadı."));
        _secrets.stored.insert(kAli, kAliPassword);
        // The failed attempt left the message where it was, so the same copy still identifies it.
        wait(state->_archiveMail(mail));
        QVERIFY(!findSubject(state->_visible(), kept));
        QCOMPARE(toasts(toast).last(), QStringLiteral("İleti arşivlendi."));
        admin.command("SELECT Archive");
        QVERIFY(admin.command("UID SEARCH SUBJECT \"" + kept + "\"").first().split(' ').size() > 2);
    }

    void readerLoadsTheBodyAndMarksItRead()
    {
        const QByteArray subject = unique("Okunacak");
        ImapAdmin(_servers, kAli, kAliPassword)
            .append("INBOX", {message(subject, "ali@korva.test", "Cc: cem@korva.test\r\n")});
        auto state = open({ali()});
        wait(state->_refresh());
        const CachedMail mail = *findSubject(state->_visible(), subject);
        QVERIFY(!mail.seen);
        KorvaMailReaderState reader;
        reader.setWorkspace(state.get());
        reader.setMailKey(mail.key());
        // Sender, avatar and recipients are checked before the body is awaited, so they must be
        // available from the list entry alone.
        QCOMPARE(reader.sender(), QStringLiteral("Bora <bora@korva.test>"));
        QCOMPARE(reader.avatar(), QStringLiteral("B"));
        QCOMPARE(reader.recipients(), QStringLiteral("Kime: ali@korva.test  ·  Bilgi: cem@korva.test"));
        wait(reader.loaded());
        QCOMPARE(reader.bodyStatus(), int(KorvaMailReaderState::BodyLoaded));
        QVERIFY(reader.text().contains(QString::fromUtf8("Merhaba, " + subject)));
        QVERIFY(!reader.hasHtml());
        // Loading the body is what marks the message read; the test makes no separate call. Reader
        // and list have to agree on it.
        QVERIFY(reader.seen());
        QVERIFY(findSubject(state->_visible(), subject)->seen);
        // A second reader shares the memoised body.
        KorvaMailReaderState second;
        second.setWorkspace(state.get());
        second.setMailKey(mail.key());
        wait(second.loaded());
        QCOMPARE(second.text(), reader.text());
    }

    // Very long bodies are shown only up to a bound, with a note; the whole text stays for replies.
    void readerShortensVeryLongBodies()
    {
        const QByteArray plainSubject = unique("Uzun"), htmlSubject = unique("UzunHtml"), shortSubject = unique("Kisa");
        const auto withBody = [](const QByteArray &subject, const QByteArray &type, const QByteArray &body) {
            return "From: Bora <bora@korva.test>\r\nTo: ali@korva.test\r\nSubject: " + subject +
                   "\r\nMIME-Version: 1.0\r\nContent-Type: " + type + "; charset=utf-8\r\n\r\n" + body + "\r\n";
        };
        // A pair of UTF-16 units across the bound is left out whole, never split.
        const QByteArray plain = QByteArray(kMaxShownBody - 1, 'a') + "\xf0\x9f\x98\x80" + QByteArray(100000, 'b');
        // Each repeated line takes 27 bytes but leaves about 14 characters once the tags are
        // dropped. Three times the bound in markup thus still gives roughly one and a half times
        // the bound in plain text, enough to need shortening either way.
        QByteArray html = "<p>";
        while (html.size() < 3 * kMaxShownBody)
            html += "kal\xc4\xb1n metin <b>x</b><br>\r\n";
        ImapAdmin(_servers, kAli, kAliPassword)
            .append("INBOX", {withBody(plainSubject, "text/plain", plain), withBody(htmlSubject, "text/html", html),
                              withBody(shortSubject, "text/plain", "k\xc4\xb1sa")});
        auto state = open({ali()});
        wait(state->_refresh());
        // Returns a reader whose body has finished loading. The reader works on the workspace, so
        // it must not outlive it; being declared later in the test, it is destroyed first.
        const auto shown = [&](const QByteArray &subject) {
            auto reader = std::make_unique<KorvaMailReaderState>();
            reader->setWorkspace(state.get());
            reader->setMailKey(findSubject(state->_visible(), subject)->key());
            wait(reader->loaded());
            return reader;
        };
        auto reader = shown(plainSubject);
        QCOMPARE(reader->bodyStatus(), int(KorvaMailReaderState::BodyLoaded));
        QVERIFY(reader->shortened());
        // After kMaxShownBody - 1 letters comes an emoji of two UTF-16 units. A cut exactly at the
        // bound would keep its first half, so the text has to end one unit earlier, with the
        // letters only.
        QCOMPARE(reader->text(), QString(kMaxShownBody - 1, QLatin1Char('a')));
        reader = shown(htmlSubject);
        QVERIFY(reader->shortened());
        // Overlong HTML is shown as plain text inside a pre element, so the cut cannot leave a tag
        // open. The 1000 extra characters in the next check leave room for the wrapping markup.
        QVERIFY(reader->html().startsWith(QLatin1String("<pre>")));
        QVERIFY(reader->html().size() < kMaxShownBody + 1000);
        QVERIFY(reader->html().contains(QStringLiteral("kalın metin")));
        QVERIFY(!reader->html().contains(QLatin1String("<b>")));
        reader = shown(shortSubject);
        QVERIFY(!reader->shortened());
        // The message ends in a line break, which may still be in the text and is trimmed before
        // comparing.
        QCOMPARE(reader->text().trimmed(), QStringLiteral("kısa"));
    }

    void sendFailureKeepsTheDraftAndReplyReachesSent()
    {
        const KorvaMailAccount broken = aliWithoutSmtp();
        const QByteArray subject = unique("Yanitla");
        ImapAdmin(_servers, kAli, kAliPassword).append("INBOX", {message(subject)});
        auto state = open({broken});
        wait(state->_refresh());
        QSignalSpy toast(state.get(), &KorvaMailWorkspaceState::toast);
        // The second argument is the message being answered. The editor then fills in the bare
        // address without the display name, and a subject containing the old one.
        KorvaComposeEditorState *editor =
            wait(state->_compose(std::nullopt, findSubject(state->_visible(), subject), std::nullopt, false));
        QVERIFY(editor);
        QCOMPARE(editor->title(), QStringLiteral("Yanıtla"));
        QCOMPARE(editor->property("to").toString(), QStringLiteral("bora@korva.test"));
        QVERIFY(editor->property("subject").toString().contains(QString::fromUtf8(subject)));
        // The new text goes in front of the prefilled body, so the draft check further down can
        // look at how the body starts.
        editor->setProperty("body", QStringLiteral("Tamam.\n") + editor->property("body").toString());
        // True means that sending has begun, not that it worked: here it succeeds and the delivery
        // still fails. The outcome arrives later as a toast, so it is polled for.
        QVERIFY(editor->send());
        QTRY_VERIFY(toasts(toast).join('|').contains(QStringLiteral("Gönderilemedi, taslak olarak saklandı. ")));
        QTRY_COMPARE(state->draftList().size(), 1);
        const MailDraft kept = state->draftList().first();
        QVERIFY(kept.body.startsWith(QStringLiteral("Tamam.")));
        // The expected value is the Message-ID that message() builds from the subject.
        QCOMPARE(kept.inReplyTo, QString::fromUtf8("<" + subject + "@korva.test>"));

        // The draft opened again from the list and sent through a working account leaves the list.
        auto good = open({ali()});
        wait(good->_refresh());
        QSignalSpy sent(good.get(), &KorvaMailWorkspaceState::toast);
        // The second workspace has its own data folder, so the draft is copied into its store
        // first; opening the draft list then shows it.
        wait(MailDraftStore(good->dataDirectory()).save(kept));
        wait(good->_openSource(MailSource::draftList()));
        KorvaComposeEditorState *again = wait(good->_compose(kept, std::nullopt, std::nullopt, false));
        // The editor has to know that it came from a stored draft, since a successful send must
        // remove that draft from the list.
        QVERIFY(again->storedDraft());
        QVERIFY(again->send());
        QTRY_VERIFY(toasts(sent).contains(QStringLiteral("İleti gönderildi.")));
        QTRY_VERIFY(good->draftList().isEmpty());
        bool transmitted = false;
        // The server's record also holds mail sent by other tests, so all of it is searched. The
        // unique subject inside the In-Reply-To header keeps another message from matching.
        for (const auto &received : _servers.received())
            transmitted |= QString::fromStdString(received["data"].get<std::string>())
                               .contains(QString::fromUtf8("In-Reply-To: <" + subject + "@korva.test>"));
        QVERIFY(transmitted);
    }

    // The area is left while a message is being sent: the send goes on, and its failure still
    // keeps the text as a draft.
    void aSendOutlivesTheScreenAndAFailureKeepsTheDraft()
    {
        const KorvaMailAccount broken = aliWithoutSmtp();
        auto state = open({broken});
        // Copied now because the workspace is gone by the time the draft is looked for.
        const QString data = state->dataDirectory();
        KorvaComposeEditorState *editor = wait(state->_compose(std::nullopt, std::nullopt, std::nullopt, false));
        editor->setProperty("to", QStringLiteral("bora@korva.test"));
        editor->setProperty("subject", QStringLiteral("Yolda"));
        editor->setProperty("body", QStringLiteral("Kaybolmasın."));
        QVERIFY(editor->send());
        // The editor pointer must not be used from here on; what follows reads only the files on
        // disk.
        state.reset();
        // The macro evaluates its expression on each try, so the draft file is loaded again until
        // the failed send has written it.
        QTRY_COMPARE(wait(MailDraftStore(data).load()).size(), 1);
        QCOMPARE(wait(MailDraftStore(data).load()).first().body, QStringLiteral("Kaybolmasın."));
    }

    void savesAMessageAsANote()
    {
        const QByteArray subject = unique("Not");
        ImapAdmin(_servers, kAli, kAliPassword).append("INBOX", {message(subject)});
        korva::hub::KorvaHub::Options hubOptions;
        hubOptions.observeApplication = false;
        korva::hub::KorvaHub hub(hubOptions);
        auto state = open({ali()}, &hub);
        wait(state->_refresh());
        const CachedMail mail = *findSubject(state->_visible(), subject);
        QSignalSpy toast(state.get(), &KorvaMailWorkspaceState::toast);
        // With no open vault nothing is saved and no id comes back; the toast carries an action
        // label as its second argument.
        QVERIFY(!wait(state->_saveToNote(mail)));
        QCOMPARE(toast.last().at(0).toString(), QStringLiteral("Nota kaydetmek için önce KorvaNot’u aç."));
        QCOMPARE(toast.last().at(1).toString(), QStringLiteral("Notlara git"));

        // The folder is derived from the workspace's own data directory, so this is the same vault
        // that _saveToNote() finds through the shared hub.
        auto slot = hub.notesVaultFor(korva::notes::EncryptedNotesVault::folderIn(state->dataDirectory()));
        auto vault = korva::hub::storeOf<korva::notes::EncryptedNotesVault>(slot);
        QVERIFY(vault);
        // Creating the vault also leaves it open, so the second attempt can save right away.
        wait(vault->create(QStringLiteral("uzun-bir-parola-1")));
        const auto id = wait(state->_saveToNote(mail));
        QVERIFY(id);
        QCOMPARE(toast.last().at(0).toString(), QStringLiteral("İleti KorvaNot’a kaydedildi."));
        const auto pages = vault->notes();
        const auto page = std::find_if(pages.begin(), pages.end(), [&](const auto &p) { return p.id() == *id; });
        QVERIFY(page != pages.end());
        QCOMPARE(page->title(), QString::fromUtf8(subject));
        // U+2709 is the envelope sign, and U+FE0F after it asks for the coloured emoji form. Both
        // characters are part of the stored icon.
        QCOMPARE(page->icon(), QString(QChar(0x2709)) + QChar(0xFE0F));
        QVERIFY(!page->blocks().isEmpty());
    }

    // An area switch destroys the screen; the hub keeps the connector, so the next screen goes on
    // with the same logged-in session and the sync the last one started.
    void aNewScreenTakesOverTheSessionAndTheRunningSync()
    {
        const QByteArray first = unique("Ilk"), later = unique("Sonra");
        ImapAdmin admin(_servers, kAli, kAliPassword);
        admin.append("INBOX", {message(first)});
        korva::hub::KorvaHub::Options hubOptions;
        hubOptions.observeApplication = false;
        korva::hub::KorvaHub hub(hubOptions);
        // Two accounts are needed because Ali is dropped from the list later, while Bora stays and
        // keeps the next screen out of the welcome phase.
        auto state = open({ali(), bora()}, &hub);
        wait(state->_refresh());
        const QString data = state->dataDirectory();
        // Held until the end of the test, so it can be compared with the next screen's session and
        // asked whether it was closed.
        const auto session = wait(state->connector()->sessionFor(kAli));
        QVERIFY(session && session->connected());

        // Appended after the first refresh, so only the sync started next can bring it in.
        admin.append("INBOX", {message(later)});
        state->syncAccount(kAli);
        QVERIFY(state->sourceSyncing());
        state.reset(); // mid-sync

        // Any new login would now be refused and show up as a failed account.
        _secrets.stored.insert(kAli, QStringLiteral("yanlis"));
        auto again = reopen(data, &hub);
        QSignalSpy toast(again.get(), &KorvaMailWorkspaceState::toast);
        // The new screen has started no sync of its own, so this message has to arrive through the
        // one left running by the destroyed screen.
        QTRY_VERIFY(findSubject(again->_visible(), later));
        QTRY_VERIFY(!again->sourceSyncing());
        // The very same session object is expected; an equal but newly opened one would fail, as
        // the stored password is now wrong.
        QCOMPARE(wait(again->connector()->sessionFor(kAli)), session);
        wait(again->_refresh());
        QVERIFY(toast.isEmpty());
        QVERIFY(!again->connector()->failedAccounts.contains(kAli));

        // An account the file no longer lists loses its session and caches on the next screen.
        again.reset();
        wait(KorvaMailRepository(data).saveAccounts({bora()}));
        auto third = reopen(data, &hub);
        QCOMPARE(third->accountCount(), 1);
        // The pointer held by the test keeps the object alive, which makes it possible to see that
        // the connection was closed.
        QVERIFY(!session->connected());
        QVERIFY(!third->connector()->folderCaches.contains(cacheKey(kAli, QStringLiteral("INBOX"))));

        // The hub going away ends what it held; the screen still showing keeps working on its own.
        hub.dispose();
        QVERIFY(!hub.mailConnector(data));
        QVERIFY(third->connector());
        _secrets.stored.insert(kAli, kAliPassword);
    }

    void addsAndRemovesAnAccount()
    {
        auto state = open({});
        QCOMPARE(state->phase(), int(KorvaMailWorkspaceState::Welcome));
        QSignalSpy toast(state.get(), &KorvaMailWorkspaceState::toast);
        // init() has stored the right password. It is taken out so that the check after the
        // refused login shows that a failed attempt leaves none behind.
        _secrets.stored.remove(kAli);
        QVERIFY(!wait(state->_addAccount(ali(), QStringLiteral("yanlis"))));
        QCOMPARE(toasts(toast).last(), QStringLiteral("Giriş reddedildi. E-posta adresini ve parolayı kontrol et."));
        QCOMPARE(state->accountCount(), 0);
        QVERIFY(!_secrets.stored.contains(kAli));

        QVERIFY(wait(state->_addAccount(ali(), kAliPassword)));
        QVERIFY(toasts(toast).contains(QStringLiteral("Hesap eklendi.")));
        QCOMPARE(state->phase(), int(KorvaMailWorkspaceState::Ready));
        QCOMPARE(state->source(), MailSource::folderOf(kAli, QStringLiteral("INBOX")));
        QVERIFY(state->expanded(kAli));
        QCOMPARE(_secrets.stored.value(kAli), kAliPassword);
        // Read through a new repository, so this checks the file and not the workspace's memory.
        QCOMPARE(wait(KorvaMailRepository(state->dataDirectory()).loadAccounts()).size(), 1);

        KorvaMailAccount shouting = ali();
        // Addresses are compared without regard to case. The password is the right one, so the
        // refusal cannot come from the login.
        shouting.email = QStringLiteral("ALI@korva.test");
        QVERIFY(!wait(state->_addAccount(shouting, kAliPassword)));
        QCOMPARE(toasts(toast).last(), QStringLiteral("Bu hesap zaten ekli."));

        // Removal has to clear the stored password, the account file, the caches in memory and the
        // cache folder on disk, and the view returns to the merged inbox.
        wait(state->_removeAccount(kAli));
        QCOMPARE(state->accountCount(), 0);
        QCOMPARE(state->phase(), int(KorvaMailWorkspaceState::Welcome));
        QVERIFY(!_secrets.stored.contains(kAli));
        QVERIFY(wait(KorvaMailRepository(state->dataDirectory()).loadAccounts()).isEmpty());
        QVERIFY(state->connector()->folderCaches.isEmpty());
        QVERIFY(!QDir(state->connector()->cache().accountFolder(kAli)).exists());
        QVERIFY(state->source().unified());
    }
};

// The moc include that follows is needed because the Q_OBJECT class is defined in a source file;
// without it the class's meta-object code would be missing at link time.
QTEST_MAIN(TestMailWorkspace)
#include "tst_mail_workspace.moc"
