// Collecting the chosen stores into a data map and writing a received one back, with the real secret
// channels; the emptiness and selection questions; the sync state and preference files.

#include "app/core/crypto.h"
#include "app/core/files.h"
#include "app/features/mail/mail_repository.h"
#include "app/features/notes/notes_security_settings.h"
#include "app/features/sync/korva_sync_client.h"
#include "app/features/sync/korva_sync_coordinator.h"
#include "host/secret_store/channel_binding.h"

#include "tests/support/await_task.h"

#include <QDir>
#include <QTemporaryDir>
#include <QTest>

using namespace korva;
using namespace korva::sync;
using korva::testing::wait;

namespace {

// Runs the sync coordinator against a temporary data folder and checks both its return values and
// what it leaves on disk and in the secret store. Before each test, init rebuilds the folder, the
// messenger and the secret host registered on it, so no test sees another's stores. The tests seed
// stores through the mail repository, the secret wrappers and direct file writes, then call
// collect or apply, and read the results back the same way. Refusals are compared by message text,
// which this helper takes out of the thrown Error; another exception type passes through it.
template <typename F> QString failure(F &&f)
{
    try {
        f();
    } catch (const Error &e) {
        return e.message();
    }
    // Returned when nothing was thrown, so a missing refusal shows up as a message mismatch in
    // QCOMPARE.
    return QStringLiteral("no error");
}

Json j(const char *text)
{
    return Json::parse(text);
}

} // namespace

class TstSyncCoordinator : public QObject {
    Q_OBJECT

    std::unique_ptr<QTemporaryDir> _base;
    std::unique_ptr<bridge::Messenger> _messenger;
    std::shared_ptr<secrets::SecretStoreHost> _host;

    QString data() const { return _base->filePath("Korva"); }
    // Builds a new coordinator on each call, so what one call leaves for the next has to come from
    // the files or the secret store, not from the object. Only the state test passes its own
    // clock.
    KorvaSyncCoordinator coordinator(std::function<isotime::Micros()> clock = isotime::nowMicros) const
    {
        return {data(), data(), _messenger.get(), std::move(clock)};
    }
    mail::KorvaMailSecrets mailSecrets() const { return mail::KorvaMailSecrets(_messenger.get()); }
    notes::KorvaNotesUnlockSecretStore unlockStore() const
    {
        return notes::KorvaNotesUnlockSecretStore(_messenger.get());
    }
    QString notesFile() const { return data() + "/KorvaNot/notes.vault"; }
    QString vaultFile() const { return data() + "/KorvaKasa/vault.korva"; }

    // Appends to the stored list without looking for duplicates. With std::nullopt as the password
    // the account is saved but no secret is written, which is how the tests get an account without
    // credentials.
    void addAccount(const QString &email, const std::optional<QString> &password)
    {
        const mail::KorvaMailRepository repository(data(), false);
        auto accounts = wait(repository.loadAccounts());
        mail::KorvaMailAccount account;
        account.email = email;
        account.host = "imap.example.org";
        accounts.append(account);
        wait(repository.saveAccounts(accounts));
        if (password)
            wait(mailSecrets().write(email, *password));
    }

private slots:
    void init()
    {
        // QtTest calls init before each test function and again before each data row, so the
        // refusal rows also start from an empty folder.
        _base = std::make_unique<QTemporaryDir>();
        qputenv("LOCALAPPDATA", _base->path().toLocal8Bit());
        _messenger = std::make_unique<bridge::Messenger>();
        // The lambda holds its own copy of the path rather than reading _base later. Since the
        // folder is new, no secret from an earlier test can be found in it.
        _host = std::make_shared<secrets::SecretStoreHost>(
            [path = _base->path()]() -> std::optional<std::filesystem::path> { return path.toStdString(); });
        // Has to come before the first secret read or write, because the wrappers reach the host
        // only through this messenger.
        _host->registerOn(*_messenger);
        QDir().mkpath(data());
    }

    void collectGathersTheChosenStores()
    {
        // An empty selection is refused with a message instead of giving an empty map.
        QCOMPARE(failure([&] { wait(coordinator().collect({})); }),
                 QStringLiteral("Önce Ayarlar’dan eşitlenecek Korva kapsamını aç."));

        // Nothing stored yet: null files, even for a password-less notebook.
        notes::KorvaNotesSecuritySettings{false}.save(data());
        // Comparing the dumped bytes fixes the exact shape: empty containers for mail, null for
        // absent files. A missing unlock key is accepted here although requirePassword is false,
        // because there is no notebook file to open with it.
        QCOMPARE(json::dump(wait(coordinator().collect({true, true, true}))),
                 QByteArray(R"({"mailAccounts":{"accounts":[],"credentials":{}},"notes":{"vaultFile":null,)"
                            R"("requirePassword":false,"unlockSecret":null},"vault":{"vaultFile":null}})"));

        // The mixed case is deliberate: the collected credentials must carry the address as the
        // account spells it.
        addAccount("Ayse@Example.org", QStringLiteral("gizli"));
        addAccount("bora@example.org", std::nullopt);
        // The length is given because the data holds a zero byte, at which a plain C string would
        // end. Five letters and two bytes make 7, and their Base64 form is the Tk9URVMAAQ==
        // expected below.
        files::writeAtomic(notesFile(), QByteArray("NOTES\x00\x01", 7));
        files::writeAtomic(vaultFile(), QByteArray("VAULT"));
        // A password-less notebook without its key is not sent.
        QCOMPARE(failure([&] {
                     wait(coordinator().collect({false, true, false}));
                 }),
                 coordinator_messages::missingUnlockKey);
        wait(unlockStore().write(QStringLiteral("unlock-key")));

        const Json all = wait(coordinator().collect({true, true, true}));
        QCOMPARE(all["mailAccounts"]["accounts"].size(), 2u);
        // The account saved without a password is in the list but has no entry here, not even a
        // null one.
        QVERIFY(all["mailAccounts"]["credentials"] == j(R"({"Ayse@Example.org":"gizli"})"));
        QVERIFY(all["notes"] ==
                j(R"({"vaultFile":"Tk9URVMAAQ==","requirePassword":false,"unlockSecret":"unlock-key"})"));
        QVERIFY(all["vault"] == j(R"({"vaultFile":"VkFVTFQ="})"));
        QStringList order;
        for (const auto &[k, v] : all.items())
            order << QString::fromStdString(k);
        QCOMPARE(order, QStringList({"mailAccounts", "notes", "vault"}));

        // With a password the key stays home; only the chosen scopes appear.
        notes::KorvaNotesSecuritySettings{true}.save(data());
        // The unlock key written earlier is still in the store, so the null shows that the flag
        // decides, not the key's absence. Comparing the whole map also proves that the unselected
        // scopes are left out.
        QVERIFY(wait(coordinator().collect({false, true, false})) ==
                j(R"({"notes":{"vaultFile":"Tk9URVMAAQ==","requirePassword":true,"unlockSecret":null}})"));
    }

    void applyWritesTheReceivedStores()
    {
        // This address is missing from the received list, so applying mail must remove both the
        // account and its password. The next one is received in another case with a new password.
        addAccount("old@example.org", QStringLiteral("old-secret"));
        addAccount("keep@example.org", QStringLiteral("keep-old"));
        wait(unlockStore().write(QStringLiteral("stale")));
        files::writeAtomic(notesFile(), "LOCAL NOTES");
        const Json received = j(R"({
            "mailAccounts":{"accounts":[{"email":"Keep@Example.org","host":"imap.example.org"},7,
                                         {"email":"new@example.org","host":"imap.example.org"}],
                            "credentials":{"Keep@Example.org":"keep-new"}},
            "notes":{"vaultFile":null,"requirePassword":true,"unlockSecret":null},
            "vault":{"vaultFile":"VkFVTFQ="}})");
        // Scopes that are off are left alone.
        wait(coordinator().apply(received, {false, false, true}));
        // The received text VkFVTFQ= is decoded before writing, so the file holds the raw bytes.
        QCOMPARE(files::readAll(vaultFile()), QByteArray("VAULT"));
        // The temporary file beside the vault must not outlive a successful apply.
        QVERIFY(!files::exists(vaultFile() + ".sync-tmp"));
        QCOMPARE(wait(mailSecrets().read("old@example.org")), QStringLiteral("old-secret"));

        wait(coordinator().apply(received, {true, true, false}));
        const auto accounts = wait(mail::KorvaMailRepository(data(), false).loadAccounts());
        // Three received entries give two accounts: the bare number 7 is skipped without failing
        // the apply. An object with an empty email is treated differently and refuses the whole
        // member, as the damaged rows show.
        QCOMPARE(accounts.size(), 2);
        QCOMPARE(accounts[0].email, QStringLiteral("Keep@Example.org"));
        QCOMPARE(wait(mailSecrets().read("old@example.org")), std::nullopt);
        QCOMPARE(wait(mailSecrets().read("keep@example.org")), QStringLiteral("keep-new"));
        // An account received without a credential is added with no stored password.
        QCOMPARE(wait(mailSecrets().read("new@example.org")), std::nullopt);
        // A null notes file keeps the local one; requiring a password drops the stored key.
        QCOMPARE(files::readAll(notesFile()), QByteArray("LOCAL NOTES"));
        QCOMPARE(wait(unlockStore().read()), std::nullopt);
        QCOMPARE(notes::KorvaNotesSecuritySettings::load(data()).requirePassword, true);

        // All scopes are selected but the map carries only notes; members that are absent are no
        // error.
        wait(coordinator().apply(
            j(R"({"notes":{"vaultFile":"TkVX","requirePassword":false,"unlockSecret":"fresh-key"}})"),
            {true, true, true}));
        QCOMPARE(files::readAll(notesFile()), QByteArray("NEW"));
        QCOMPARE(wait(unlockStore().read()), QStringLiteral("fresh-key"));
        QCOMPARE(notes::KorvaNotesSecuritySettings::load(data()).requirePassword, false);
    }

    // Each row is a received map with one damaged member and the message it must give. A member of
    // the wrong JSON type and a file text that cannot be decoded have separate messages.
    void applyRefusesDamagedMembers_data()
    {
        QTest::addColumn<QByteArray>("data");
        QTest::addColumn<QString>("message");
        namespace m = coordinator_messages;
        QTest::newRow("mail not object") << QByteArray(R"({"mailAccounts":[]})") << m::badMailAccounts;
        QTest::newRow("accounts missing") << QByteArray(R"({"mailAccounts":{"credentials":{}}})") << m::badMailAccounts;
        // Applying it would drop this device's accounts missing from the list, and their passwords.
        QTest::newRow("account unreadable")
            << QByteArray(R"({"mailAccounts":{"accounts":[{"email":"local@example.org","host":"imap.example.org"},)"
                          R"({"email":"","host":"x"}],"credentials":{}}})")
            << m::badMailAccounts;
        QTest::newRow("credentials missing")
            << QByteArray(R"({"mailAccounts":{"accounts":[]}})") << m::badMailPasswords;
        QTest::newRow("credential number")
            << QByteArray(R"({"mailAccounts":{"accounts":[],"credentials":{"a":1}}})") << m::badMailPasswords;
        QTest::newRow("credential empty key")
            << QByteArray(R"({"mailAccounts":{"accounts":[],"credentials":{"":"x"}}})") << m::badMailPasswords;
        // The flag is required even when there is no notebook file to write.
        QTest::newRow("notes without flag") << QByteArray(R"({"notes":{"vaultFile":null}})") << m::badNotes;
        QTest::newRow("notes file number")
            << QByteArray(R"({"notes":{"vaultFile":5,"requirePassword":true}})") << m::badNotesFile;
        QTest::newRow("notes file not base64")
            << QByteArray(R"({"notes":{"vaultFile":"@@","requirePassword":true}})") << m::unreadableNotesFile;
        // The file text itself is valid here. A notebook that needs no password must bring its
        // key, and an empty string does not count as one.
        QTest::newRow("password-less without key")
            << QByteArray(R"({"notes":{"vaultFile":"TkVX","requirePassword":false,"unlockSecret":""}})")
            << m::noNotesUnlockKey;
        QTest::newRow("vault not object") << QByteArray(R"({"vault":"x"})") << m::badVault;
        QTest::newRow("vault file array") << QByteArray(R"({"vault":{"vaultFile":[]}})") << m::badVaultFile;
        QTest::newRow("vault file not base64")
            << QByteArray(R"({"vault":{"vaultFile":"!!"}})") << m::unreadableVaultFile;
    }
    void applyRefusesDamagedMembers()
    {
        QFETCH(QByteArray, data);
        QFETCH(QString, message);
        // Local data is seeded first so that the checks after the refusal can show it was left
        // untouched.
        files::writeAtomic(vaultFile(), "LOCAL VAULT");
        addAccount("local@example.org", QStringLiteral("pw"));
        QCOMPARE(failure([&] {
                     wait(coordinator().apply(Json::parse(data.toStdString()), {true, true, true}));
                 }),
                 message);
        QCOMPARE(files::readAll(vaultFile()), QByteArray("LOCAL VAULT"));
        QCOMPARE(wait(mailSecrets().read("local@example.org")), QStringLiteral("pw"));
        // The fetched column named data hides the member function, hence this->.
        QCOMPARE(wait(mail::KorvaMailRepository(this->data(), false).loadAccounts()).size(), 1);
    }

    // Empty means well-formed members with no accounts and null files; a malformed member counts
    // as data. The password flag alone is not data, while a single account entry is, even one with
    // no fields.
    void emptinessAndSelection_data()
    {
        QTest::addColumn<QByteArray>("data");
        QTest::addColumn<bool>("empty");
        QTest::newRow("vault null") << QByteArray(R"({"vault":{"vaultFile":null}})") << true;
        QTest::newRow("no accounts") << QByteArray(R"({"mailAccounts":{"accounts":[],"credentials":{}}})") << true;
        QTest::newRow("notes file") << QByteArray(R"({"notes":{"vaultFile":"QQ==","requirePassword":true}})") << false;
        QTest::newRow("notes null") << QByteArray(R"({"notes":{"vaultFile":null,"requirePassword":true}})") << true;
        QTest::newRow("an account") << QByteArray(R"({"mailAccounts":{"accounts":[{}],"credentials":{}}})") << false;
        QTest::newRow("malformed mail") << QByteArray(R"({"mailAccounts":5})") << false;
        QTest::newRow("malformed vault") << QByteArray(R"({"vault":5})") << false;
        QTest::newRow("vault file") << QByteArray(R"({"vault":{"vaultFile":"QQ=="}})") << false;
    }
    void emptinessAndSelection()
    {
        QFETCH(QByteArray, data);
        QFETCH(bool, empty);
        QCOMPARE(KorvaSyncCoordinator::isLocalDataEmpty(Json::parse(data.toStdString())), empty);
        // Selection looks only at whether a chosen member is present: the empty vault object is
        // enough when vault is on, and is ignored when only mail and notes are.
        const Json map = j(R"({"vault":{}})");
        QVERIFY(KorvaSyncCoordinator::hasSelectedRemoteData(map, {false, false, true}));
        QVERIFY(!KorvaSyncCoordinator::hasSelectedRemoteData(map, {true, true, false}));
    }

    void syncStateAndPreferences()
    {
        // A fixed clock makes the written time predictable: 1715000000123000 microseconds is
        // 1715000000 seconds and 123 milliseconds, that is 2024-05-06T12:53:20.123Z.
        const auto c = coordinator([] { return isotime::Micros(1715000000123000); });
        QCOMPARE(c.lastRevision(), 0);
        QCOMPARE(c.lastSyncedAt(), std::nullopt);
        c.saveRevision(12);
        QCOMPARE(files::readAll(c.stateFile()), QByteArray(R"({"revision":12,"syncedAt":"2024-05-06T12:53:20.123Z"})"));
        QCOMPARE(c.lastRevision(), 12);
        QCOMPARE(c.lastSyncedAt(), QStringLiteral("2024-05-06T12:53:20.123Z"));
        // A revision that is a string, a fraction, or in a file that is not a JSON object reads as
        // 0, the same as before the first sync.
        for (const char *text : {R"({"revision":"7"})", "not json", "[7]", R"({"revision":7.5})"}) {
            files::writeInPlace(c.stateFile(), text);
            QCOMPARE(c.lastRevision(), 0);
        }
        files::writeInPlace(c.stateFile(), R"({"revision":3,"syncedAt":5})");
        // Unlike the revision, a time of the wrong type throws instead of falling back.
        QVERIFY_THROWS_EXCEPTION(KorvaSyncStateTypeError, c.lastSyncedAt());

        QCOMPARE(KorvaSyncPreferences::load(data()), KorvaSyncPreferences{});
        KorvaSyncPreferences{true, false, true}.save(data());
        QCOMPARE(files::readAll(KorvaSyncPreferences::fileIn(data())),
                 QByteArray(R"({"mailAccounts":true,"notes":false,"vault":true})"));
        // std::nullopt keeps the mail flag, true switches notes on, and the omitted vault argument
        // keeps its value.
        QCOMPARE(KorvaSyncPreferences::load(data()).copyWith(std::nullopt, true),
                 (KorvaSyncPreferences{true, true, true}));
        // Only the JSON value true switches a scope on; the number 1 and the text "true" leave it
        // off.
        QCOMPARE(KorvaSyncPreferences::decode(R"({"mailAccounts":1,"notes":"true","vault":true})"),
                 (KorvaSyncPreferences{false, false, true}));
        QVERIFY_THROWS_EXCEPTION(KorvaSyncPreferencesFormatError, KorvaSyncPreferences::decode("[]"));
        // The same content that makes decode throw makes load return the defaults, with all scopes
        // off.
        files::writeInPlace(KorvaSyncPreferences::fileIn(data()), "[]");
        QCOMPARE(KorvaSyncPreferences::load(data()), KorvaSyncPreferences{});
    }
};

QTEST_GUILESS_MAIN(TstSyncCoordinator)
#include "tst_sync_coordinator.moc"
