/*
 * Takes the notes screen's state through creating, opening, locking, recovering and failing to
 * load a notebook, checking the Turkish texts it shows and the files it leaves. Every test gets a
 * new home folder and hub in init(), puts the files it needs in place, and then builds its state,
 * because the load decides the first screen from what it finds on disk. The hub outlives the
 * states, so a second state on the same hub meets the vault as the first one left it until
 * forgetNotes() drops it. Operations are waited for with wait(), except where a test interferes
 * while one is still running.
 */
#include "notes_secret_home.h"

#include "app/features/notes/notes_recovery.h"
#include "app/features/notes/notes_workspace_state.h"

#include <QGuiApplication>
#include <QSignalSpy>
#include <QTemporaryDir>

using namespace korva::notes;
using namespace notes_test;

namespace {

// Satisfies the password rule, which "kısa parola" in the create test does not; the Turkish
// letters also take non-ASCII text through create and unlock.
const QString kPassword = QStringLiteral("çalışma parolası 24");
const QString kWrong = QStringLiteral("yanlış parola 123456");

} // namespace

// The notes workspace's flows with real files, the hub and the real host secret store.
class TestNotesWorkspaceState : public QObject, notes_test::SecretHome {
    Q_OBJECT

    std::unique_ptr<korva::hub::KorvaHub> _hub;

    // Has to run before the state loads, since the setting reaches it through the data folder.
    void passwordLess() { KorvaNotesSecuritySettings{false}.save(dataDir()); }

    // The store and hub are set before load(), which works with both. The load has finished on
    // return, so callers can compare screen() at once; a failed load shows up as the "error"
    // screen.
    std::unique_ptr<KorvaNotesWorkspaceState> loaded()
    {
        auto state = std::make_unique<KorvaNotesWorkspaceState>();
        state->setSecretStore(store());
        state->setHub(_hub.get());
        wait(state->load());
        return state;
    }

    // Writes through a vault of its own that is gone on return, so a state loaded afterwards
    // starts locked. The single page is what later checks of notes().size() == 1 look for.
    void makeNotebook(const QString &password)
    {
        EncryptedNotesVault writer(folder());
        wait(writer.create(password));
        wait(writer.createPage(std::nullopt, QStringLiteral("Sayfa")));
    }

private slots:
    void init()
    {
        openHome();
        korva::hub::KorvaHub::Options options;
        // Hiding is delivered by hand in these tests, so the real application's state must not
        // lock a notebook in the middle of one.
        options.observeApplication = false;
        _hub = std::make_unique<korva::hub::KorvaHub>(options);
    }

    void cleanup()
    {
        // Reverse of init(): the hub goes before the home folder that its vault's file lives in.
        _hub.reset();
        closeHome();
    }

    void createThenLockAsksToOpen()
    {
        auto state = loaded();
        QCOMPARE(state->screen(), QStringLiteral("locked"));
        QVERIFY(state->creating());
        QCOMPARE(state->lockedTitle(), QStringLiteral("Şifreli not kasanı oluştur"));
        QCOMPARE(state->submitText(), QStringLiteral("Şifreli kasa oluştur"));
        // No security setting has been saved here, so this is the default: a master password is
        // required and hiding locks.
        QVERIFY(_hub->lockNotesWhenHidden());
        QSignalSpy cleared(state.get(), &KorvaNotesWorkspaceState::fieldsCleared);

        QVERIFY(!wait(state->submitPassword(kPassword, kPassword + QLatin1Char('x'))));
        QCOMPARE(state->message(), QStringLiteral("Parola alanları aynı değil."));
        // The two fields match this time, so only the password rule can refuse them.
        QVERIFY(!wait(state->submitPassword(QStringLiteral("kısa parola"), QStringLiteral("kısa parola"))));
        QCOMPARE(state->message(), vault_messages::passwordRule);
        QVERIFY(!QFileInfo::exists(file()));
        // A refused submission leaves the fields alone, so the user can correct what was typed.
        QCOMPARE(cleared.count(), 0);

        QVERIFY(wait(state->submitPassword(kPassword, kPassword)));
        QCOMPARE(cleared.count(), 1);
        QCOMPARE(state->message(), QString());
        QCOMPARE(state->screen(), QStringLiteral("workbench"));
        QVERIFY(QFileInfo::exists(file()));

        // lock() takes effect before it returns, so nothing is waited for. The file now exists,
        // which turns the same state from creating to opening.
        state->lock();
        QCOMPARE(state->screen(), QStringLiteral("locked"));
        QVERIFY(!state->creating());
        QCOMPARE(state->lockedTitle(), QStringLiteral("KorvaNot kasasını aç"));
        QCOMPARE(state->explanation(), QStringLiteral("Notlarını bu cihazda açmak için ana parolanı gir."));
        QCOMPARE(state->submitText(), QStringLiteral("Kasayı aç"));
    }

    void aWrongPasswordKeepsTheFields()
    {
        makeNotebook(kPassword);
        auto state = loaded();
        QCOMPARE(state->screen(), QStringLiteral("locked"));
        QVERIFY(!state->creating());
        QSignalSpy cleared(state.get(), &KorvaNotesWorkspaceState::fieldsCleared);
        // The second field is only compared when creating; opening an existing notebook passes it
        // empty.
        QVERIFY(!wait(state->submitPassword(kWrong, QString())));
        QCOMPARE(state->message(), QStringLiteral("Ana parola doğru değil."));
        QCOMPARE(cleared.count(), 0);
        QVERIFY(!state->busy());
        QVERIFY(wait(state->submitPassword(kPassword, QString())));
        QCOMPARE(cleared.count(), 1);
        QCOMPARE(state->screen(), QStringLiteral("workbench"));
        QCOMPARE(state->vault()->notes().size(), 1);
    }

    // The hub's vault is still open when the area comes back: straight to the workbench.
    void aVaultLeftOpenInTheHubIsShownAtOnce()
    {
        makeNotebook(kPassword);
        auto first = loaded();
        QVERIFY(wait(first->submitPassword(kPassword, QString())));
        // Only the screen's state is destroyed; the hub keeps the vault, still unlocked.
        first.reset();
        auto second = loaded();
        QCOMPARE(second->screen(), QStringLiteral("workbench"));
        // The hub drops the vault: the screen locks and takes the hub's new instance.
        auto dropped = second->vault();
        _hub->forgetNotes();
        // The state follows the hub within the forgetNotes() call itself, with no event loop turn
        // in between.
        QCOMPARE(second->screen(), QStringLiteral("locked"));
        QVERIFY(second->vault() != dropped);
        QCOMPARE(second->vault(), korva::hub::storeOf<EncryptedNotesVault>(_hub->notesVault()));
    }

    // A password-less notebook whose key is missing asks for the old master password, stores a new
    // key, and opens by itself on the next start.
    void recoveryWithTheOldPassword()
    {
        makeNotebook(kPassword);
        // The setting now says password-less, while the file opens only with kPassword and the
        // store holds no key. That mismatch is what starts recovery.
        passwordLess();
        const QByteArray before = readFile(file());
        auto state = loaded();
        QCOMPARE(state->screen(), QStringLiteral("locked"));
        QVERIFY(state->recovery());
        QVERIFY(!_hub->lockNotesWhenHidden());
        QCOMPARE(state->message(), kAutomaticKeyMissingMessage);
        QCOMPARE(state->explanation(),
                 QStringLiteral("Kasan bu cihazda kayıtlı otomatik anahtarla açılamadı. Daha önce kullandığın KorvaNot "
                                "ana parolasını girerek dosyayı kurtar."));
        // The failed automatic opening must change neither side: the file keeps its bytes, and no
        // key is stored before the old password has been proved.
        QCOMPARE(readFile(file()), before);
        QCOMPARE(wait(store().read()), std::nullopt);

        QVERIFY(!wait(state->submitPassword(kWrong, QString())));
        QCOMPARE(state->message(), QStringLiteral("Ana parola doğru değil."));
        QVERIFY(state->recovery());
        QVERIFY(wait(state->submitPassword(kPassword, QString())));
        QVERIFY(!state->recovery());
        QCOMPARE(state->screen(), QStringLiteral("workbench"));
        QVERIFY(wait(store().read()).has_value());

        // Both have to go. A vault left open in the hub would lead straight to the workbench and
        // prove nothing about the stored key.
        state.reset();
        _hub->forgetNotes();
        auto next = loaded();
        QCOMPARE(next->screen(), QStringLiteral("workbench"));
        QCOMPARE(next->vault()->notes().size(), 1);
    }

    // Recovery's way out: the old file is kept as a backup and a new notebook starts at once under a
    // fresh key.
    void backupStartsAnEmptyNotebook()
    {
        makeNotebook(kPassword);
        passwordLess();
        const QByteArray original = readFile(file());
        auto state = loaded();
        QVERIFY(state->recovery());
        // The backup's name carries the time, so the clock is fixed. The colons become hyphens, as
        // Windows allows none in file names: 04:05:06.789Z gives 04-05-06.789Z.
        state->setNow([] { return *korva::isotime::parse(QStringLiteral("2026-02-03T04:05:06.789Z")); });
        QSignalSpy snack(state.get(), &KorvaNotesWorkspaceState::snackRequested);
        QVERIFY(wait(state->backupAndCreateEmptyVault()));
        const QString backup = file() + QStringLiteral(".recovery-2026-02-03T04-05-06.789Z.bak");
        QCOMPARE(readFile(backup), original);
        QCOMPARE(snack.count(), 1);
        QCOMPARE(snack.at(0).at(0).toString(),
                 QStringLiteral("Eski kasa yedeği oluşturuldu: ") + QDir::toNativeSeparators(backup));
        QVERIFY(!state->recovery());
        QCOMPARE(state->screen(), QStringLiteral("workbench"));
        QVERIFY(state->vault()->notes().isEmpty());
        const auto key = wait(store().read());
        QVERIFY(key);
        // A vault outside the hub opens the new file with the stored key, which shows that the two
        // belong together.
        EncryptedNotesVault reader(folder());
        QCOMPARE(outcomeOf(reader.unlock(*key)), std::nullopt);
    }

    // Locking while the password is being checked leaves the notebook locked, quietly: no error line,
    // and the fields keep what was typed. An overtaken create has written its file.
    void aLockDuringUnlockWins_data()
    {
        QTest::addColumn<bool>("creating");
        QTest::addColumn<bool>("hidden"); // the hub locks on hide, through the notebook it holds
        QTest::newRow("unlock") << false << false;
        QTest::newRow("create") << true << false;
        QTest::newRow("unlock, window hidden") << false << true;
        QTest::newRow("create, window hidden") << true << true;
    }

    void aLockDuringUnlockWins()
    {
        QFETCH(bool, creating);
        QFETCH(bool, hidden);
        if (!creating)
            makeNotebook(kPassword);
        auto state = loaded();
        QCOMPARE(state->creating(), creating);
        QSignalSpy cleared(state.get(), &KorvaNotesWorkspaceState::fieldsCleared);
        // Not waited for, so the lock below arrives while the password work is still under way.
        auto submitting = state->submitPassword(kPassword, creating ? kPassword : QString());
        if (hidden)
            _hub->didChangeAppLifecycleState(Qt::ApplicationHidden);
        else
            state->lock();
        // The overtaken submission reports failure even in the create rows, where the file has
        // been written.
        QVERIFY(!wait(std::move(submitting)));
        QVERIFY(!state->vault()->isUnlocked());
        QCOMPARE(state->screen(), QStringLiteral("locked"));
        QCOMPARE(state->message(), QString());
        QCOMPARE(cleared.count(), 0);
        QVERIFY(QFileInfo::exists(file()));
        QVERIFY(!state->creating());

        // The create rows open the notebook here too: its file exists, so one password is enough.
        QVERIFY(wait(state->submitPassword(kPassword, QString())));
        QCOMPARE(state->screen(), QStringLiteral("workbench"));
    }

    void hidingLocksOnlyWithAPassword_data()
    {
        QTest::addColumn<bool>("requirePassword");
        QTest::newRow("password") << true;
        QTest::newRow("password-less") << false;
    }

    void hidingLocksOnlyWithAPassword()
    {
        QFETCH(bool, requirePassword);
        if (!requirePassword)
            passwordLess();
        // In the password-less row the load alone creates the notebook, stores its key and reaches
        // the workbench.
        auto state = loaded();
        if (requirePassword)
            QVERIFY(wait(state->submitPassword(kPassword, kPassword)));
        QCOMPARE(state->screen(), QStringLiteral("workbench"));
        state->applicationStateChanged(Qt::ApplicationHidden);
        QCOMPARE(state->screen(), requirePassword ? QStringLiteral("locked") : QStringLiteral("workbench"));
    }

    void loadFailures_data()
    {
        QTest::addColumn<bool>("noBase");
        QTest::addColumn<QByteArray>("file");
        QTest::addColumn<QString>("text");
        QTest::newRow("no data directory") << true << QByteArray() << "Windows yerel uygulama klasörü bulunamadı.";
        // The JSON object is cut off before its closing brace, so it cannot be parsed.
        QTest::newRow("damaged file, password-less")
            << false << QByteArray("{\"formatVersion\":1") << vault_messages::unreadable;
    }

    void loadFailures()
    {
        QFETCH(bool, noBase);
        QFETCH(QByteArray, file);
        QFETCH(QString, text);
        // Kept so that both can be put back; a null value means that the variable was not set at
        // all.
        const QByteArray home = qgetenv("HOME"), xdg = qgetenv("XDG_DATA_HOME");
        if (noBase) {
            qunsetenv("LOCALAPPDATA");
            qunsetenv("XDG_DATA_HOME");
            qunsetenv("HOME");
        } else {
            passwordLess();
            // With a key in the store the load gets past the missing-key recovery, and the damaged
            // file is what stops it.
            wait(store().write(newAutomaticPassword()));
            // The fetched local `file` hides the inherited function, hence this->.
            writeFile(this->file(), file);
        }
        auto state = loaded();
        // Restored before the comparisons, because a failing QCOMPARE returns from the test at
        // once and would leave later tests without a home.
        qputenv("HOME", home);
        if (!xdg.isNull())
            qputenv("XDG_DATA_HOME", xdg);
        QCOMPARE(state->screen(), QStringLiteral("error"));
        QCOMPARE(state->errorText(), text);
    }

    // The screen goes away while the notebook is being opened: nothing is left dangling.
    void goingAwayDuringTheLoad()
    {
        passwordLess();
        auto state = std::make_unique<KorvaNotesWorkspaceState>();
        state->setSecretStore(store());
        state->setHub(_hub.get());
        // Unlike load() in loaded(), the opening is started and left running, so the reset on the
        // next line catches it midway.
        state->start();
        state.reset();
        auto vault = korva::hub::storeOf<EncryptedNotesVault>(_hub->notesVault());
        QVERIFY(vault);
        // The hub's vault finishes opening without the state that asked for it; QTRY_VERIFY runs
        // the event loop until then.
        QTRY_VERIFY(vault->isUnlocked());
        QVERIFY(QFileInfo::exists(file()));
    }
};

QTEST_MAIN(TestNotesWorkspaceState)
#include "tst_notes_workspace_state.moc"
