/*
 * Drives a KorvaHub through idle locking, application states, vault slots, open requests and mail
 * search, and checks both the outcome and how often changed was emitted. Fixture gives a hub with
 * in-memory vaults and a hand-moved clock, so its idle time passes only through advance(). A test
 * fetches a vault through the hub, which keeps it in a slot, and then unlocks it directly; the
 * idle timer starts only with a later touch(). The last two tests put real stores behind the hub
 * to show that its calls reach them.
 */
#include "hub_test_support.h"

#include "app/features/notes/encrypted_notes_vault.h"
#include "app/features/vault/encrypted_vault.h"
#include "tests/support/await_task.h"

#include <QCoro/QCoroTask>
#include <QDir>
#include <QGuiApplication>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <stdexcept>

using namespace std::chrono_literals;
using namespace korva::hub;
using namespace korva::hub::testing;

namespace {

struct Fixture {
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    // The members are built in this order and depend on it: the hub takes the clock, and the spy
    // connects to the finished hub. Options takes the notes factory before the password factory,
    // and the final false keeps the hub from following the application state.
    KorvaHub hub{KorvaHub::Options{testVaults(), testVaults(), clock, false}};
    QSignalSpy notified{&hub, &KorvaHub::changed};

    TestVault &unlockedPasswordVault()
    {
        // The reference outlives the temporary pointer because the hub's slot holds the vault.
        // Before a call that empties the slot, a test must take a pointer of its own.
        auto &vault = asTest(hub.passwordVaultFor(QStringLiteral("/data/Korva/KorvaKasa")));
        vault.unlocked = true;
        return vault;
    }
    TestVault &unlockedNotesVault()
    {
        auto &vault = asTest(hub.notesVaultFor(QStringLiteral("/data/Korva/KorvaNot")));
        vault.unlocked = true;
        return vault;
    }
};

// A mail store that records what it was asked.
class RecordingMail final : public MailSearch {
public:
    QCoro::Task<QList<CachedMail>> search(const QString &query, const QStringList &accounts) override
    {
        ++calls;
        lastQuery = query;
        lastAccounts = accounts;
        // Thrown inside the coroutine, so the error is kept in the task and comes out where the
        // caller awaits it.
        if (fail)
            throw std::runtime_error("store failed");
        co_return QList<CachedMail>(2);
    }
    int calls = 0;
    bool fail = false;
    QString lastQuery;
    QStringList lastAccounts;
};

// A store class that knows nothing of the hub: answers at once, with a std::vector.
struct PlainMailStore {
    std::vector<CachedMail> search(const QString &query, const QStringList &) const
    {
        // The number of hits carries the length of the query, so a test can tell that the text
        // arrived: three for abc.
        return std::vector<CachedMail>(query.size());
    }
};

// Another such store that answers as a task.
struct TaskMailStore {
    QCoro::Task<QList<CachedMail>> search(QString query, QStringList accounts)
    {
        // Adds the number of accounts as well: abc with two accounts gives 5.
        co_return QList<CachedMail>(query.size() + accounts.size());
    }
};

} // namespace

class KorvaHubTest : public QObject {
    Q_OBJECT

private slots:
    void idleLockFollowsTheLastTouch()
    {
        Fixture f;
        auto &vault = f.unlockedPasswordVault();
        f.hub.touch();
        f.clock->advance(200s);
        f.hub.touch();
        // The second touch replaces the first timer. Had the first stayed, it would fire at 300 s,
        // just 100 s after the second touch.
        QCOMPARE(f.clock->running(), 1);
        f.clock->advance(299s);
        QVERIFY(vault.unlocked);
        // This second makes 300 since the last touch, 500 since the start.
        f.clock->advance(1s);
        QVERIFY(!vault.unlocked);
        QCOMPARE(f.notified.count(), 1);
        QVERIFY(!f.hub.idleTimerRunning());
    }

    void touchWithoutAnUnlockedVaultStartsNothing()
    {
        Fixture f;
        f.hub.touch(); // no vault at all
        auto &vault = asTest(f.hub.passwordVaultFor(QStringLiteral("/data/Korva/KorvaKasa")));
        f.hub.touch(); // locked
        QCOMPARE(f.clock->started, 0);
        // Unlocked afterwards: no stale timer locks it.
        vault.unlocked = true;
        // Twice the idle limit passes, so a timer started by either touch would have fired by now.
        f.clock->advance(600s);
        QVERIFY(vault.unlocked);
        QCOMPARE(f.notified.count(), 0);
    }

    void lockVaultNotifiesOnlyWhenSomethingLocked()
    {
        Fixture f;
        f.hub.lockVault();
        QCOMPARE(f.notified.count(), 0);
        auto &vault = f.unlockedPasswordVault();
        f.hub.touch();
        f.hub.lockVault();
        QVERIFY(!vault.unlocked);
        QVERIFY(!f.hub.idleTimerRunning());
        QCOMPARE(f.notified.count(), 1);
        f.hub.lockVault();
        QCOMPARE(f.notified.count(), 1);
    }

    void lifecycle_data()
    {
        QTest::addColumn<Qt::ApplicationState>("state");
        QTest::addColumn<bool>("lockNotesWhenHidden");
        QTest::addColumn<bool>("passwordLocked");
        QTest::addColumn<bool>("notesLocked");
        QTest::addColumn<int>("notifications");
        // Each vault that locks brings its own notification, hence 2 here and 1 in the next row,
        // where the notes stay open.
        QTest::newRow("hidden") << Qt::ApplicationHidden << true << true << true << 2;
        QTest::newRow("hidden, notes without password") << Qt::ApplicationHidden << false << true << false << 1;
        QTest::newRow("suspended") << Qt::ApplicationSuspended << true << true << true << 2;
        QTest::newRow("inactive") << Qt::ApplicationInactive << true << false << false << 0;
        QTest::newRow("active") << Qt::ApplicationActive << true << false << false << 0;
    }

    void lifecycle()
    {
        QFETCH(Qt::ApplicationState, state);
        QFETCH(bool, lockNotesWhenHidden);
        Fixture f;
        auto &password = f.unlockedPasswordVault();
        auto &notes = f.unlockedNotesVault();
        f.hub.touch();
        f.hub.setLockNotesWhenHidden(lockNotesWhenHidden);
        f.hub.didChangeAppLifecycleState(state);
        QTEST(!password.unlocked, "passwordLocked");
        QTEST(!notes.unlocked, "notesLocked");
        QTEST(int(f.notified.count()), "notifications");
        // The timer was started above; it goes on just as long as the password vault is open,
        // whatever the notes vault does.
        QCOMPARE(f.hub.idleTimerRunning(), password.unlocked);
    }

    void followsTheApplicationStateUntilDisposed()
    {
        auto clock = std::make_shared<ManualClock>();
        KorvaHub hub{KorvaHub::Options{testVaults(), testVaults(), clock, true}};
        auto &vault = asTest(hub.passwordVaultFor(QStringLiteral("/k")));
        vault.unlocked = true;
        emit qGuiApp->applicationStateChanged(Qt::ApplicationHidden);
        QVERIFY(!vault.unlocked);

        hub.dispose();
        // Unlocked again so that the second signal would show if the hub were still listening.
        vault.unlocked = true;
        emit qGuiApp->applicationStateChanged(Qt::ApplicationHidden);
        QVERIFY(vault.unlocked);
    }

    void vaultSlotsKeepOneVaultPerFolder()
    {
        Fixture f;
        const QString folder = QDir::tempPath() + QStringLiteral("/Korva/KorvaNot");
        auto first = f.hub.notesVaultFor(folder);
        asTest(first).unlocked = true;
        // Letter case does not make another folder: the same object comes back, still unlocked.
        QCOMPARE(f.hub.notesVaultFor(folder.toUpper()), first);
        QVERIFY(asTest(first).unlocked);

        // A slot holds one vault, so another folder replaces the first, which is locked on the way
        // out. The pointer in first keeps it alive for the check below.
        auto other = f.hub.notesVaultFor(QDir::tempPath() + QStringLiteral("/Elsewhere/KorvaNot"));
        QVERIFY(other != first);
        QVERIFY(!asTest(first).unlocked);
        QCOMPARE(f.hub.notesVault(), other);
        // No notification goes out for the replacement, although it locked a vault.
        QCOMPARE(f.notified.count(), 0);

        // Relative and absolute spellings of one folder are the same folder.
        auto password = f.hub.passwordVaultFor(QStringLiteral("KorvaKasa"));
        QCOMPARE(f.hub.passwordVaultFor(QDir::current().absoluteFilePath(QStringLiteral("korvakasa"))), password);
    }

    void emptySlotsWithoutAStore()
    {
        KorvaHub hub{KorvaHub::Options{{}, {}, std::make_shared<ManualClock>(), false}};
        // Without factories the slots stay null, and the three calls after these checks must cope
        // with that.
        QVERIFY(!hub.notesVaultFor(QStringLiteral("/a")));
        QVERIFY(!hub.passwordVaultFor(QStringLiteral("/a")));
        hub.touch();
        hub.lockVault();
        hub.forgetAll();
    }

    void forgetAllEmptiesBothSlotsAndNotifiesOnce()
    {
        Fixture f;
        auto &password = f.unlockedPasswordVault();
        auto &notes = f.unlockedNotesVault();
        f.hub.touch();
        // forgetAll drops the hub's pointers; these two keep the vaults alive for the references
        // read afterwards.
        auto keepPassword = f.hub.passwordVault();
        auto keepNotes = f.hub.notesVault();
        f.hub.forgetAll();
        QVERIFY(!f.hub.passwordVault());
        QVERIFY(!f.hub.notesVault());
        QVERIFY(!f.hub.idleTimerRunning());
        QVERIFY(!password.unlocked && !notes.unlocked);
        // One notification for the whole call, unlike hiding the application, which sends one for
        // each vault it locks.
        QCOMPARE(f.notified.count(), 1);

        f.hub.forgetNotes(); // always notifies, even with nothing held
        QCOMPARE(f.notified.count(), 2);
    }

    void requestsWaitForTheirOwnArea()
    {
        Fixture f;
        std::optional<KorvaArea> seenByListener;
        QObject::connect(&f.hub, &KorvaHub::changed, [&] {
            // Read during the signal: the request must be in place before listeners are told, or
            // they would find nothing to take.
            if (f.hub.pending())
                seenByListener = f.hub.pending()->area();
        });

        f.hub.request(KorvaOpenRequest(KorvaArea::Notes, QStringLiteral("page-1")));
        QCOMPARE(seenByListener, KorvaArea::Notes);
        // Asking for another area returns nothing and leaves the request waiting.
        QVERIFY(!f.hub.take(KorvaArea::Vault));
        QVERIFY(f.hub.pending());

        f.hub.request(KorvaOpenRequest::openVault); // replaces the notes request
        // One for each request; the takes in between sent none.
        QCOMPARE(f.notified.count(), 2);
        QVERIFY(!f.hub.take(KorvaArea::Notes));
        const auto taken = f.hub.take(KorvaArea::Vault);
        QVERIFY(taken);
        QVERIFY(!taken->id());
        QVERIFY(!f.hub.take(KorvaArea::Vault));
        QVERIFY(!f.hub.pending());

        f.hub.requestArea(KorvaArea::Notes, QStringLiteral("page-2"));
        QCOMPARE(f.hub.take(KorvaArea::Notes)->id(), QStringLiteral("page-2"));
    }

    void searchMail_data()
    {
        QTest::addColumn<bool>("registered");
        QTest::addColumn<QStringList>("accounts");
        QTest::addColumn<QString>("query");
        QTest::addColumn<int>("calls");
        QTest::addColumn<int>("hits");
        const QStringList two{QStringLiteral("a@example.org"), QStringLiteral("b@example.org")};
        QTest::newRow("nothing registered") << false << QStringList{} << QStringLiteral("fatura") << 0 << 0;
        QTest::newRow("no accounts") << true << QStringList{} << QStringLiteral("fatura") << 0 << 0;
        // A query that is blank after trimming is not searched, but one with words goes to the
        // store with its spaces, as the last row shows. The 2 hits there are RecordingMail's fixed
        // answer.
        QTest::newRow("blank query") << true << two << QStringLiteral("   ") << 0 << 0;
        QTest::newRow("empty query") << true << two << QString() << 0 << 0;
        QTest::newRow("searched untrimmed") << true << two << QStringLiteral(" fatura ") << 1 << 2;
    }

    void searchMail()
    {
        QFETCH(bool, registered);
        QFETCH(QStringList, accounts);
        QFETCH(QString, query);
        Fixture f;
        auto store = std::make_shared<RecordingMail>();
        if (registered)
            f.hub.registerMail(store, accounts);
        const auto hits = korva::testing::wait(f.hub.searchMail(query));
        QTEST(store->calls, "calls");
        QTEST(int(hits.size()), "hits");
        if (store->calls) {
            QCOMPARE(store->lastQuery, query);
            QCOMPARE(store->lastAccounts, accounts);
        }
        QCOMPARE(f.notified.count(), 0);
    }

    void searchMailPassesOnTheStoresFailure()
    {
        Fixture f;
        auto store = std::make_shared<RecordingMail>();
        store->fail = true;
        f.hub.registerMail(store, {QStringLiteral("a@example.org")});
        QString failure;
        // The failure is caught inside a coroutine that wait() runs to its end. The closure lives
        // until the end of the full expression, so its captures by reference hold for that time.
        korva::testing::wait([&]() -> QCoro::Task<> {
            try {
                co_await f.hub.searchMail(QStringLiteral("x"));
            } catch (const std::runtime_error &e) {
                failure = QString::fromUtf8(e.what());
            }
        }());
        QCOMPARE(failure, QStringLiteral("store failed"));
    }

    void registeredStoreOutlivesItsWorkspace()
    {
        Fixture f;
        {
            auto store = std::make_shared<PlainMailStore>();
            f.hub.registerMail(store, {QStringLiteral("a@example.org")});
        }
        // The local pointer is gone by now; the hub's own share keeps the store alive.
        QCOMPARE(korva::testing::wait(f.hub.searchMail(QStringLiteral("abc"))).size(), 3);
        // Registering again replaces the earlier store and its accounts, and with no accounts
        // nothing is searched.
        f.hub.registerMail(std::make_shared<PlainMailStore>(), {});
        QVERIFY(korva::testing::wait(f.hub.searchMail(QStringLiteral("abc"))).isEmpty());
        f.hub.registerMail(std::make_shared<TaskMailStore>(), {QStringLiteral("a"), QStringLiteral("b")});
        QCOMPARE(korva::testing::wait(f.hub.searchMail(QStringLiteral("abc"))).size(), 5);
    }

    void disposeLocksBothAndDropsListeners()
    {
        Fixture f;
        auto &password = f.unlockedPasswordVault();
        auto &notes = f.unlockedNotesVault();
        f.hub.touch();
        f.hub.dispose();
        QVERIFY(!password.unlocked && !notes.unlocked);
        QVERIFY(!f.hub.idleTimerRunning());
        f.hub.notifyListeners();
        f.hub.request(KorvaOpenRequest::openMail);
        // Nothing at all arrives, neither for the vaults dispose() locks nor for the two calls
        // after it.
        QCOMPARE(f.notified.count(), 0);
    }

    void systemTimerMayDropItselfWhileFiring()
    {
        // The hub drops its idle timer from inside the timer's own expiry.
        auto clock = systemHubClock();
        bool fired = false;
        std::unique_ptr<HubTimer> timer;
        // The callback runs from the event loop, so timer has been assigned by then. It sets fired
        // before the reset and touches nothing it captured afterwards.
        timer = clock->startOneShot(1ms, [&] {
            fired = true;
            timer.reset();
        });
        QTRY_VERIFY(fired);
        QVERIFY(!timer);
    }

    // The page's own hub holds the real stores, and locking goes through them.
    void defaultSlotsHoldTheRealStores()
    {
        QTemporaryDir dir;
        KorvaHub hub{KorvaHub::Options{defaultNotesVaultFactory(), defaultPasswordVaultFactory(),
                                       std::make_shared<ManualClock>(), false}};
        auto notes = storeOf<korva::notes::EncryptedNotesVault>(hub.notesVaultFor(dir.filePath(QStringLiteral("KorvaNot"))));
        QVERIFY(notes);
        auto slot = hub.passwordVaultFor(dir.filePath(QStringLiteral("KorvaKasa")));
        // The slot and the store lead to one vault: unlocking by create() shows through the slot,
        // and locking by the hub shows in the store.
        auto vault = storeOf<korva::vault::EncryptedKorvaVault>(slot);
        QVERIFY(vault);
        korva::testing::wait(vault->create(QStringLiteral("çok gizli parola 1")));
        QVERIFY(slot->isUnlocked());
        hub.lockVault();
        QVERIFY(!vault->isUnlocked());
    }

    // The mail workspace publishes the real cache store; the hub searches it by itself.
    void searchesTheRealMailCache()
    {
        QTemporaryDir dir;
        auto store = std::make_shared<korva::mail::MailCacheStore>(dir.path());
        KorvaHub hub{KorvaHub::Options{{}, {}, std::make_shared<ManualClock>(), false}};
        const QString account = QStringLiteral("ayse@ornek.com");
        CachedMail bill;
        bill.uid = 7;
        bill.account = account;
        bill.path = QStringLiteral("INBOX");
        bill.subject = QStringLiteral("Aralık faturası");
        bill.fromEmail = QStringLiteral("fatura@enerji.test");
        korva::testing::wait(store->saveFolders(account, {{QStringLiteral("INBOX"), QStringLiteral("INBOX"),
                                                     korva::mail::FolderKind::inbox}}));
        korva::testing::wait(store->saveFolder(korva::mail::FolderCache(account, QStringLiteral("INBOX"), {bill}, 1)));
        hub.registerMail(store, {account});
        // The sender's address holds just the stem fatura, so the longer word can match through
        // the subject alone.
        const QString query = QStringLiteral("faturası");
        const QList<CachedMail> hits = korva::testing::wait(hub.searchMail(query));
        QCOMPARE(hits.size(), 1);
        QCOMPARE(hits.first().subject, bill.subject);
    }
};

// QTEST_MAIN and not the guiless form, because a test emits a signal of qGuiApp, which needs a
// QGuiApplication.
QTEST_MAIN(KorvaHubTest)
#include "korva_hub_test.moc"
