// The settings page's state without a window: loading, account groups, the notes password flows with
// the real secret channels and notebook files (each failure's undo included), and the sealing line.

#include "app/core/data_directory.h"
#include "app/core/files.h"
#include "app/features/mail/mail_repository.h"
#include "app/features/notes/encrypted_notes_vault.h"
#include "app/features/notes/notes_security_settings.h"
#include "app/features/settings/settings_workspace.h"
#include "app/features/sync/sync_preferences.h"
#include "host/secret_store/channel_binding.h"
#include "tests/support/await_task.h"

#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <array>

using namespace korva;
using namespace korva::settings;
using korva::testing::wait;
namespace m = korva::settings::settings_messages;

namespace {

// The notebook's password at the start of a test, used by makeNotebook(). It and kNewPassword
// contain letters outside ASCII, so the flows are exercised with such input too.
const QString kNotesPassword = QStringLiteral("eski not parolası!");
const QString kNewPassword = QStringLiteral("yepyeni not parolası");

// One machine: a base folder with its data directory, the host's secret channels on a messenger.
struct Machine {
    // Declared first because the constructor's initializer for host reads base.path(). Members go
    // in reverse order, so the host is destroyed before the messenger and the folder.
    QTemporaryDir base;
    bridge::Messenger messenger;
    std::shared_ptr<secrets::SecretStoreHost> host;

    // The host is given the base folder, not the data directory below it. The data directory is
    // created here, so tests can write settings files into it before a page state exists.
    Machine()
        : host(std::make_shared<secrets::SecretStoreHost>(
              [path = base.path()]() -> std::optional<std::filesystem::path> { return path.toStdString(); }))
    {
        host->registerOn(messenger);
        QDir().mkpath(dataDirectory());
    }

    QString dataDirectory() const { return base.filePath(QStringLiteral("Korva")); }
    QString notesFolder() const { return notes::EncryptedNotesVault::folderIn(dataDirectory()); }

    // With false the state is told that no data directory is known, which is the load failure
    // tested in loadFailures(). The state keeps a pointer to this machine's messenger, so the
    // Machine must outlive it.
    KorvaSettingsOptions options(bool withDirectory = true)
    {
        KorvaSettingsOptions o;
        if (withDirectory)
            o.dataDirectory = [d = dataDirectory()]() -> std::optional<QString> { return d; };
        else
            o.dataDirectory = []() -> std::optional<QString> { return std::nullopt; };
        o.messenger = &messenger;
        return o;
    }

    // Waits for the first load to finish, so callers can check loaded values at once. Files a test
    // wants the state to load must be written before this call.
    std::unique_ptr<KorvaSettingsWorkspaceState> open()
    {
        auto state = std::make_unique<KorvaSettingsWorkspaceState>(options());
        wait(state->started());
        return state;
    }

    // Asks the host over the messenger with a store object of its own, so the answer is what is
    // really stored and not what the page state believes. No value means no key is stored.
    std::optional<QString> storedKey() { return wait(notes::KorvaNotesUnlockSecretStore(&messenger).read()); }

    // Opens the notebook files through a new vault, independent of the page state, to learn which
    // password they accept now. Any exception counts as no, so a missing notebook also gives
    // false.
    bool opensWith(const QString &password)
    {
        notes::EncryptedNotesVault vault(notesFolder());
        try {
            wait(vault.unlock(password));
        } catch (...) {
            return false;
        }
        vault.lock();
        return true;
    }

    // Creates the notebook with one page and locks it again, so the flows under test start from
    // closed files with some content.
    void makeNotebook(const QString &password)
    {
        notes::EncryptedNotesVault vault(notesFolder());
        wait(vault.create(password));
        wait(vault.createPage(std::nullopt, QStringLiteral("Alışveriş")));
        vault.lock();
    }

    // Reads the settings file anew, so a test can tell a saved setting from one changed in memory
    // alone.
    bool requirePasswordOnDisk() { return notes::KorvaNotesSecuritySettings::load(dataDirectory()).requirePassword; }
};

// Answers the next question of the notes flow with `answer` (none: cancels it).
void answerNext(KorvaSettingsWorkspaceState &state, std::optional<QString> answer)
{
    // The lambda has to drop both connections, yet they exist only after it has been handed to
    // connect(). A shared array, filled afterwards, lets its copies see them.
    auto connections = std::make_shared<std::array<QMetaObject::Connection, 2>>();
    const auto respond = [&state, answer, connections] {
        // Disconnecting comes before answering, so a second question raised by the answer is not
        // answered by the same call.
        for (const auto &c : *connections)
            QObject::disconnect(c);
        if (answer)
            state.answerNotesPassword(*answer);
        else
            state.cancelNotesPassword();
    };
    (*connections)[0] = QObject::connect(&state, &KorvaSettingsWorkspaceState::newNotesPasswordRequested, respond);
    (*connections)[1] = QObject::connect(&state, &KorvaSettingsWorkspaceState::currentNotesPasswordRequested, respond);
}

} // namespace

class TstSettingsWorkspace : public QObject {
    Q_OBJECT

private slots:
    void loadsWhatItShows()
    {
        Machine machine;
        mail::KorvaMailAccount a;
        a.email = QStringLiteral("Ayse@Ornek.com");
        a.host = QStringLiteral("imap.ornek.com");
        a.groupName = QStringLiteral("İş");
        mail::KorvaMailAccount b;
        b.email = QStringLiteral("ev@ornek.com");
        b.host = QStringLiteral("imap.ornek.com");
        // The first account has a group and the second has none, so the model's label for both
        // cases is checked. The files are saved before open() because the state loads them as it
        // starts.
        wait(mail::KorvaMailRepository(machine.dataDirectory(), false).saveAccounts({a, b}));
        // Mixed values, on, off, on, show that the notes choice is not swapped with a neighbour
        // when loaded.
        sync::KorvaSyncPreferences{true, false, true}.save(machine.dataDirectory());
        notes::KorvaNotesSecuritySettings{false}.save(machine.dataDirectory());

        auto state = machine.open();
        QVERIFY(!state->loading());
        QCOMPARE(state->loadError(), QString());
        QCOMPARE(state->accounts()->size(), 2);
        QCOMPARE(state->accounts()->data(state->accounts()->index(0), SettingsAccountModel::GroupLabelRole).toString(),
                 QStringLiteral("İş"));
        QCOMPARE(state->accounts()->data(state->accounts()->index(1), SettingsAccountModel::GroupLabelRole).toString(),
                 QStringLiteral("Grup atanmamış"));
        QVERIFY(state->syncMailAccounts() && !state->syncNotes() && state->syncVault());
        QVERIFY(!state->requirePassword());
        // The tests' host seals with the key file, and the line says so (never DPAPI here).
        QVERIFY(state->sealingLine().contains(QStringLiteral("anahtar dosyası")));
        QVERIFY(!state->hasDevice());
    }

    // Two kinds of bad content: valid JSON of the wrong shape and text that is not JSON. Both give
    // the defaults without a load error, and the default for notes is the strict one, password
    // required. The missing account file simply reads as no accounts.
    void formatErrorsReadAsDefaults()
    {
        Machine machine;
        files::writeAtomic(sync::KorvaSyncPreferences::fileIn(machine.dataDirectory()), "[1,2]");
        files::writeAtomic(notes::KorvaNotesSecuritySettings::fileIn(machine.dataDirectory()), "nope");
        auto state = machine.open();
        QCOMPARE(state->loadError(), QString());
        QVERIFY(!state->syncPreferences().any());
        QVERIFY(state->requirePassword());
        QCOMPARE(state->accounts()->size(), 0);
    }

    // Unlike the preference files above, a damaged account list must be reported: shown as empty,
    // it would look as if the user had no accounts.
    void loadFailures()
    {
        Machine machine;
        {
            KorvaSettingsWorkspaceState state(machine.options(false));
            wait(state.started());
            QCOMPARE(state.loadError(), missingDataDirectoryMessage());
            QVERIFY(!state.dataDirectoryKnown());
        }
        // An account list that is not JSON is a load failure, not an empty list.
        QDir().mkpath(machine.dataDirectory() + QStringLiteral("/KorvaPost"));
        files::writeAtomic(machine.dataDirectory() + QStringLiteral("/KorvaPost/accounts.json"), "{bozuk");
        auto state = machine.open();
        QCOMPARE(state->loadError(), m::loadFailed);
    }

    void groupNames()
    {
        Machine machine;
        mail::KorvaMailAccount a;
        a.email = QStringLiteral("Ayse@Ornek.com");
        a.host = QStringLiteral("imap.ornek.com");
        a.groupName = QStringLiteral("Eski");
        wait(mail::KorvaMailRepository(machine.dataDirectory(), false).saveAccounts({a}));
        auto state = machine.open();

        // The address differs in case from the stored one and the name has spaces around it: the
        // account is still found, and the trimmed name is saved.
        wait(state->editGroup(QStringLiteral("ayse@ornek.com"), QStringLiteral("  Kişisel  ")));
        // A new repository reads the file, so this checks what was written. The host is compared
        // as well, because saving a group must not lose the account's other fields.
        auto stored = wait(mail::KorvaMailRepository(machine.dataDirectory(), false).loadAccounts());
        QCOMPARE(stored.first().groupName, QStringLiteral("Kişisel"));
        QCOMPARE(stored.first().host, a.host);
        // Only spaces: the group goes.
        wait(state->editGroup(QStringLiteral("AYSE@ornek.com"), QStringLiteral("   ")));
        stored = wait(mail::KorvaMailRepository(machine.dataDirectory(), false).loadAccounts());
        QCOMPARE(stored.first().groupName, QString());
        QCOMPARE(state->accounts()->data(state->accounts()->index(0), SettingsAccountModel::GroupLabelRole).toString(),
                 QStringLiteral("Grup atanmamış"));

        // A list that cannot be written keeps the shown group and says so.
        const QString file = machine.dataDirectory() + QStringLiteral("/KorvaPost/accounts.json");
        QVERIFY(QFile::remove(file));
        // A folder with something inside now stands where the file belongs, so it cannot be
        // replaced by a file and the save fails. This does not depend on permissions, which some
        // users bypass.
        QVERIFY(QDir().mkpath(file + QStringLiteral("/blocked")));
        QSignalSpy toasts(state.get(), &KorvaSettingsWorkspaceState::toast);
        wait(state->editGroup(QStringLiteral("ayse@ornek.com"), QStringLiteral("Yeni")));
        QCOMPARE(toasts.size(), 1);
        QCOMPARE(toasts.first().first().toString(), m::groupNotSaved);
        // The previous step removed the group, so an empty name here means the failed edit to the
        // new name was not shown as if it had been saved.
        QCOMPARE(state->accountList().first().groupName, QString());
    }

    // Password-less mode on and off with a notebook, through the dialogs' answers.
    void notesPasswordRoundTrip()
    {
        Machine machine;
        machine.makeNotebook(kNotesPassword);
        auto state = machine.open();
        QVERIFY(state->requirePassword());
        QSignalSpy toasts(state.get(), &KorvaSettingsWorkspaceState::toast);

        answerNext(*state, kNotesPassword);
        wait(state->notesPasswordRequired(false));
        // takeFirst() removes the toast it checks, so the next one read belongs to the next step.
        QCOMPARE(toasts.takeFirst().first().toString(), m::passwordOff);
        QVERIFY(!state->requirePassword());
        QVERIFY(!machine.requirePasswordOnDisk());
        const auto key = machine.storedKey();
        QVERIFY(key && key->size() == 43);
        // The stored key is itself the notebook's password now, and the old password no longer
        // opens the files.
        QVERIFY(machine.opensWith(*key));
        QVERIFY(!machine.opensWith(kNotesPassword));

        answerNext(*state, kNewPassword);
        wait(state->notesPasswordRequired(true));
        QCOMPARE(toasts.takeFirst().first().toString(), m::passwordOn);
        QVERIFY(state->requirePassword());
        QVERIFY(machine.requirePasswordOnDisk());
        // Once a password is required again the key must be gone from the store, and the old key,
        // kept in this test, must not open the notebook either.
        QVERIFY(!machine.storedKey());
        QVERIFY(machine.opensWith(kNewPassword));
        QVERIFY(!machine.opensWith(*key));
    }

    void notesPasswordStops_data()
    {
        // An answer without a value cancels the dialog, while an empty text is submitted as the
        // password. Both end quietly, and an empty toast column stands for no toast at all.
        QTest::addColumn<std::optional<QString>>("answer");
        QTest::addColumn<QString>("toast");
        QTest::newRow("cancelled") << std::optional<QString>() << QString();
        QTest::newRow("empty") << std::optional<QString>(QString()) << QString();
        QTest::newRow("wrong") << std::optional<QString>(QStringLiteral("yanlış parola 123"))
                               << m::wrongCurrentNotesPassword;
    }

    // Turning the password off stops or fails without changing anything.
    void notesPasswordStops()
    {
        QFETCH(std::optional<QString>, answer);
        QFETCH(QString, toast);
        Machine machine;
        machine.makeNotebook(kNotesPassword);
        auto state = machine.open();
        QSignalSpy toasts(state.get(), &KorvaSettingsWorkspaceState::toast);
        answerNext(*state, answer);
        wait(state->notesPasswordRequired(false));
        QCOMPARE(toasts.isEmpty() ? QString() : toasts.first().first().toString(), toast);
        QVERIFY(state->requirePassword());
        QVERIFY(machine.requirePasswordOnDisk());
        QVERIFY(!machine.storedKey());
        QVERIFY(machine.opensWith(kNotesPassword));
    }

    // With no notebook there is no password to verify or replace, so both directions finish
    // although nobody is connected to answer. The key and the setting still change as they do with
    // a notebook.
    void noNotebookNeedsNoDialog()
    {
        Machine machine;
        auto state = machine.open();
        QSignalSpy asked(state.get(), &KorvaSettingsWorkspaceState::currentNotesPasswordRequested);
        wait(state->notesPasswordRequired(false));
        QCOMPARE(asked.size(), 0);
        QVERIFY(!state->requirePassword());
        QVERIFY(!machine.requirePasswordOnDisk());
        QCOMPARE(machine.storedKey()->size(), 43);
        wait(state->notesPasswordRequired(true));
        QVERIFY(machine.requirePasswordOnDisk());
        QVERIFY(!machine.storedKey());
    }

    // The setting says password-less but no key was ever stored, so the notebook cannot be opened
    // to give it a new password. The flow has to stop before asking for one, and the setting stays
    // as it was.
    void missingKeyChangesNothing()
    {
        Machine machine;
        machine.makeNotebook(kNotesPassword);
        notes::KorvaNotesSecuritySettings{false}.save(machine.dataDirectory());
        auto state = machine.open();
        QSignalSpy toasts(state.get(), &KorvaSettingsWorkspaceState::toast);
        QSignalSpy asked(state.get(), &KorvaSettingsWorkspaceState::newNotesPasswordRequested);
        wait(state->notesPasswordRequired(true));
        QCOMPARE(asked.size(), 0);
        QCOMPARE(toasts.first().first().toString(), m::keyMissing);
        QVERIFY(!state->requirePassword());
        QVERIFY(!machine.requirePasswordOnDisk());
        QVERIFY(machine.opensWith(kNotesPassword));
    }

    // When the setting cannot be written, each direction puts the notebook back as it opened before.
    void failedSettingIsUndone()
    {
        Machine machine;
        machine.makeNotebook(kNotesPassword);
        auto state = machine.open();
        const QString settingsFile = notes::KorvaNotesSecuritySettings::fileIn(machine.dataDirectory());
        // The state has already loaded, so only the later save meets this folder in the place of
        // the settings file. The key and notebook steps can work, which leaves something to undo.
        QVERIFY(QDir().mkpath(settingsFile + QStringLiteral("/blocked")));
        QSignalSpy toasts(state.get(), &KorvaSettingsWorkspaceState::toast);

        answerNext(*state, kNotesPassword);
        wait(state->notesPasswordRequired(false));
        QCOMPARE(toasts.takeFirst().first().toString(), m::notesSettingFailed);
        QVERIFY(state->requirePassword());
        // The undo is complete only if the notebook accepts the old password again and no key is
        // left in the store.
        QVERIFY(machine.opensWith(kNotesPassword));
        QVERIFY(!machine.storedKey());

        // Now password-less for real, then the way back fails at the setting.
        QVERIFY(QDir(settingsFile).removeRecursively());
        answerNext(*state, kNotesPassword);
        wait(state->notesPasswordRequired(false));
        // Kept so the check after the failure can show that the very same key is back, and not
        // merely some key.
        const QString key = *machine.storedKey();
        // Turning the password off has just written a real file here, which must go before a
        // folder can take its name.
        QVERIFY(QFile::remove(settingsFile));
        QVERIFY(QDir().mkpath(settingsFile + QStringLiteral("/blocked")));
        answerNext(*state, kNewPassword);
        wait(state->notesPasswordRequired(true));
        // last() and not takeFirst(), as the toast of the successful switch in between is still in
        // the list.
        QCOMPARE(toasts.last().first().toString(), m::notesSettingFailed);
        QVERIFY(!state->requirePassword());
        QCOMPARE(machine.storedKey(), std::optional<QString>(key));
        QVERIFY(machine.opensWith(key));
        QVERIFY(!machine.opensWith(kNewPassword));
    }

    // Each row breaks one rule and keeps the other fields valid, so the expected message can come
    // from that rule alone. The mismatch row differs in its last letter only, a dotted i in place
    // of the dotless one.
    void changePasswordChecks_data()
    {
        QTest::addColumn<QString>("current");
        QTest::addColumn<QString>("next");
        QTest::addColumn<QString>("repeat");
        QTest::addColumn<QString>("error");
        QTest::newRow("no current") << QString() << kNewPassword << kNewPassword << m::enterCurrent;
        QTest::newRow("short") << kNotesPassword << QStringLiteral("kısa parola") << QStringLiteral("kısa parola")
                               << m::newTooShort;
        QTest::newRow("mismatch") << kNotesPassword << kNewPassword << QStringLiteral("yepyeni not parolasi")
                                  << m::newMismatch;
        QTest::newRow("wrong current") << QStringLiteral("bu doğru değil") << kNewPassword << kNewPassword
                                       << m::wrongCurrent;
        // 1025 characters, typed the same twice, pass the page's own checks and are refused by the
        // notebook. The error column is empty because the test requires some message without
        // fixing its text.
        QTest::newRow("vault's own rule")
            << kNotesPassword << QString(1025, QLatin1Char('a')) << QString(1025, QLatin1Char('a')) << QString();
    }

    void changePasswordChecks()
    {
        QFETCH(QString, current);
        QFETCH(QString, next);
        QFETCH(QString, repeat);
        QFETCH(QString, error);
        Machine machine;
        machine.makeNotebook(kNotesPassword);
        auto state = machine.open();
        state->changeNotesPassword();
        QVERIFY(state->changeDialogOpen());
        // The task yields false on refusal. The dialog must then be open and no longer busy, so
        // the user can correct the entry and try again.
        QVERIFY(!wait(state->notesPasswordChange(current, next, repeat)));
        if (error.isEmpty()) // the notebook's own message, whatever it says
            QVERIFY(!state->changeError().isEmpty());
        else
            QCOMPARE(state->changeError(), error);
        QVERIFY(!state->changeBusy());
        QVERIFY(state->changeDialogOpen());
        state->closeNotesPasswordChange();
        // Whichever check refused the change, the notebook on disk must still open with the
        // password it had.
        QVERIFY(machine.opensWith(kNotesPassword));
    }

    // Without a notebook there is nothing to change, so the request ends in a toast and the dialog
    // stays closed.
    void changePassword()
    {
        Machine machine;
        auto state = machine.open();
        QSignalSpy toasts(state.get(), &KorvaSettingsWorkspaceState::toast);
        state->changeNotesPassword();
        QVERIFY(!state->changeDialogOpen());
        QCOMPARE(toasts.takeFirst().first().toString(), m::noNotebook);

        // The notebook appears after the state has loaded, so changeNotesPassword() must look for
        // it when called and not rely on what was found at the start.
        machine.makeNotebook(kNotesPassword);
        QSignalSpy finished(state.get(), &KorvaSettingsWorkspaceState::notesPasswordChangeFinished);
        state->changeNotesPassword();
        QVERIFY(wait(state->notesPasswordChange(kNotesPassword, kNewPassword, kNewPassword)));
        QCOMPARE(finished.size(), 1);
        QVERIFY(!state->changeDialogOpen());
        QCOMPARE(toasts.takeFirst().first().toString(), m::passwordChanged);
        QVERIFY(machine.opensWith(kNewPassword));
        QVERIFY(!machine.opensWith(kNotesPassword));
    }
};

// These tests show no window, so an application object without GUI support is enough.
QTEST_GUILESS_MAIN(TstSettingsWorkspace)
#include "tst_settings_workspace.moc"
