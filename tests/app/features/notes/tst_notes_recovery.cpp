/*
 * Drives the two recovery flows from end to end and judges them by what is left on disk. A test
 * starts from a notebook written under the old password, passes a fresh, locked vault to
 * unlockAndMoveToNewKey or backupAndStartEmpty, then checks the notebook's bytes, the stored key
 * and any backup. Where the result must be openable, a further vault on the same folder does the
 * opening, since the first one's unlocked state says nothing about the file. The failure tests
 * break one step and expect the earlier file and key to survive.
 */
#include "notes_secret_home.h"

#include "app/core/files.h"
#include "app/features/notes/notes_recovery.h"

#include <QTemporaryDir>

using namespace korva::notes;
using namespace notes_test;

namespace {

// Contains spaces, which a generated base64url key cannot, so no key made by newAutomaticPassword
// can ever equal it.
const QString kOldPassword = QStringLiteral("eski ana parola 2023");

} // namespace

// The two ways out of a notebook that does not open by itself, against real files and the real host
// secret store.
class TestNotesRecovery : public QObject, notes_test::SecretHome {
    Q_OBJECT

    // A notebook under the old master password with one page.
    QByteArray makeNotebook()
    {
        // The writer lives only inside this call, so later vaults get its content from the file
        // alone. The returned bytes are the baseline for the "nothing changed" comparisons.
        EncryptedNotesVault writer(folder());
        wait(writer.create(kOldPassword));
        wait(writer.createPage(std::nullopt, QStringLiteral("Eski sayfa")));
        return readFile(file());
    }

    // Matches on the name pattern, so a test can count backups without knowing their timestamps.
    QStringList backups() const
    {
        return QDir(folder()).entryList({QStringLiteral("notes.vault.recovery-*.bak")}, QDir::Files);
    }

private slots:
    // Qt Test runs init and cleanup around each test and each data row, so the rows of one table
    // do not see each other's notebook or key.
    void init() { openHome(); }

    void cleanup() { closeHome(); }

    void theOldPasswordMovesTheNotebookToANewStoredKey()
    {
        makeNotebook();
        wait(store().write(newAutomaticPassword())); // a key that does not open this file
        auto vault = std::make_shared<EncryptedNotesVault>(folder());
        QCOMPARE(outcomeOf(unlockAndMoveToNewKey(vault, store(), kOldPassword)), std::nullopt);
        QVERIFY(vault->isUnlocked());
        QCOMPARE(vault->notes().size(), 1);

        // 43 characters is the length of 32 bytes in unpadded base64url: 256 bits at 6 bits a
        // character, rounded up. It shows that a generated key was stored, not the 20-character
        // old password.
        const auto key = storedKey();
        QVERIFY(key && key->size() == 43);
        // outcomeOf gives nullopt when the call succeeds and a text when it fails.
        // notes().value(0) yields a default page on an empty list, so a lost page shows up as a
        // failed comparison, not an out-of-range access.
        EncryptedNotesVault byKey(folder());
        QCOMPARE(outcomeOf(byKey.unlock(*key)), std::nullopt);
        QCOMPARE(byKey.notes().value(0).title(), QStringLiteral("Eski sayfa"));
        // The old password must stop working, otherwise the move would have added a key and not
        // replaced one.
        EncryptedNotesVault byPassword(folder());
        QCOMPARE(outcomeOf(byPassword.unlock(kOldPassword)), std::optional<QString>(QStringLiteral("wrong")));
    }

    void aWrongOldPasswordChangesNothing()
    {
        // Nothing is stored beforehand, so the nullopt below shows that the failed attempt left no
        // new key behind.
        const QByteArray before = makeNotebook();
        auto vault = std::make_shared<EncryptedNotesVault>(folder());
        QCOMPARE(outcomeOf(unlockAndMoveToNewKey(vault, store(), QStringLiteral("bu doğru değil 123"))),
                 std::optional<QString>(QStringLiteral("wrong")));
        QVERIFY(!vault->isUnlocked());
        QCOMPARE(storedKey(), std::nullopt);
        QCOMPARE(readFile(file()), before);
    }

    // The file cannot be re-keyed (its write fails): it still opens with the old password, and the
    // store holds again what it held before.
    void aFailedReKeyLeavesTheOldPasswordAndTheStoreAsTheyWere_data()
    {
        // The rows differ in what undoing means: with an empty store the new key must be gone
        // again, with an earlier key that same key must be back.
        QTest::addColumn<bool>("previousKey");
        QTest::newRow("store was empty") << false;
        QTest::newRow("store held another key") << true;
    }

    void aFailedReKeyLeavesTheOldPasswordAndTheStoreAsTheyWere()
    {
        QFETCH(bool, previousKey);
        const QByteArray before = makeNotebook();
        const QString previous = newAutomaticPassword();
        if (previousKey)
            wait(store().write(previous));
        // The second argument stands in for the vault's file write. Unlocking still works with the
        // old password, so the failure falls on the re-key step. makeNotebook used a vault without
        // this function, so the file on disk is complete.
        auto vault = std::make_shared<EncryptedNotesVault>(
            folder(), [](const QString &, const QByteArray &) { throw korva::files::FileError("disk full"); });
        QVERIFY_THROWS_EXCEPTION(korva::files::FileError, wait(unlockAndMoveToNewKey(vault, store(), kOldPassword)));
        QCOMPARE(readFile(file()), before);
        QCOMPARE(storedKey(), previousKey ? std::optional<QString>(previous) : std::nullopt);
        EncryptedNotesVault reader(folder());
        QCOMPARE(outcomeOf(reader.unlock(kOldPassword)), std::nullopt);
    }

    void backupPathKeepsTheTimeWithoutColons()
    {
        const auto at = korva::isotime::parse(QStringLiteral("2025-03-01T09:15:02.123456Z"));
        QVERIFY(at);
        QCOMPARE(recoveryBackupPath(QStringLiteral("/d/KorvaNot/notes.vault"), *at),
                 QStringLiteral("/d/KorvaNot/notes.vault.recovery-2025-03-01T09-15-02.123456Z.bak"));
        // Times count in microseconds, so taking 456 off .123456 leaves .123000, and the name then
        // carries three digits instead of six.
        QCOMPARE(recoveryBackupPath(QStringLiteral("/d/notes.vault"), *at - 456),
                 QStringLiteral("/d/notes.vault.recovery-2025-03-01T09-15-02.123Z.bak"));
    }

    // With a password the old file becomes the backup and the screen offers a new notebook; without
    // one the new notebook is made at once under a fresh stored key.
    void backupThenStartEmpty_data()
    {
        QTest::addColumn<bool>("requirePassword");
        QTest::newRow("password") << true;
        QTest::newRow("password-less") << false;
    }

    void backupThenStartEmpty()
    {
        QFETCH(bool, requirePassword);
        const QByteArray original = makeNotebook();
        // Two vaults on one folder: the first goes in with the request, the second comes from the
        // factory. Comparing result.vault with the second shows which object the caller has to use
        // afterwards.
        auto vault = std::make_shared<EncryptedNotesVault>(folder());
        auto again = std::make_shared<EncryptedNotesVault>(folder());
        // The last, empty member leaves the writing of the backup to the flow itself;
        // aShortBackupKeepsTheOriginal puts its own writer there.
        BackupAndStartEmpty request{vault,
                                    [again] { return again; },
                                    requirePassword,
                                    store(),
                                    *korva::isotime::parse(QStringLiteral("2026-01-15T09:00:00.5Z")),
                                    {}};
        const BackupResult result = wait(backupAndStartEmpty(std::move(request)));

        // A fraction of .5 is written as .500, so the name has at least millisecond digits.
        QCOMPARE(result.backupPath, file() + QStringLiteral(".recovery-2026-01-15T09-00-00.500Z.bak"));
        QCOMPARE(readFile(result.backupPath), original);
        QCOMPARE(result.vault, again);
        QCOMPARE(result.created, !requirePassword);
        // With a password, no notebook file and no key may exist yet, because the user has still
        // to choose the new password. Without one, the stored key must already open an empty
        // notebook.
        if (requirePassword) {
            QVERIFY(!QFileInfo::exists(file()));
            QVERIFY(!again->isUnlocked());
            QCOMPARE(storedKey(), std::nullopt);
        } else {
            QVERIFY(again->isUnlocked());
            QVERIFY(again->notes().isEmpty());
            const auto key = storedKey();
            QVERIFY(key);
            EncryptedNotesVault reader(folder());
            QCOMPARE(outcomeOf(reader.unlock(*key)), std::nullopt);
            QVERIFY(reader.notes().isEmpty());
        }
    }

    // A copy that comes out short is not trusted: "notes.vault" stays, the bad copy goes.
    void aShortBackupKeepsTheOriginal()
    {
        const QByteArray original = makeNotebook();
        auto vault = std::make_shared<EncryptedNotesVault>(folder());
        BackupAndStartEmpty request{
            vault, {}, false, store(), korva::isotime::nowMicros(), [](const QString &path, const QByteArray &bytes) {
                // Writes all but the last 7 bytes and reports nothing, so only a check of the
                // finished copy can notice. The QFile closes when the lambda returns, which puts
                // the short content on disk before that check.
                QFile out(path);
                if (out.open(QIODevice::WriteOnly))
                    out.write(bytes.left(bytes.size() - 7));
            }};
        QCOMPARE(outcomeOf(backupAndStartEmpty(std::move(request))), std::optional<QString>(kBackupUnverifiedMessage));
        QCOMPARE(readFile(file()), original);
        QVERIFY(backups().isEmpty());
        QCOMPARE(storedKey(), std::nullopt);
    }

    // An earlier backup with the same name is never replaced.
    void anExistingBackupIsNotOverwritten()
    {
        const QByteArray original = makeNotebook();
        // Read once and used for both the taken name and the request. A second clock reading could
        // give another name, and the collision under test would not happen.
        const auto now = korva::isotime::nowMicros();
        const QString taken = recoveryBackupPath(file(), now);
        writeFile(taken, QByteArray("older backup"));
        auto vault = std::make_shared<EncryptedNotesVault>(folder());
        BackupAndStartEmpty request{vault, {}, true, store(), now, {}};
        QVERIFY_THROWS_EXCEPTION(korva::files::FileError, wait(backupAndStartEmpty(std::move(request))));
        QCOMPARE(readFile(taken), QByteArray("older backup"));
        QCOMPARE(readFile(file()), original);
    }

    // The new key cannot be stored (no secret store answers): the new notebook is dropped and the
    // old file is back in place.
    void aFailedKeyWritePutsTheOldFileBack()
    {
        const QByteArray original = makeNotebook();
        // A messenger on which no handler is registered, so the key write fails. It is declared
        // before the request that carries a store built on its address, and so outlives it.
        korva::bridge::Messenger silent;
        auto vault = std::make_shared<EncryptedNotesVault>(folder());
        BackupAndStartEmpty request{vault, {}, false, KorvaNotesUnlockSecretStore(&silent), korva::isotime::nowMicros(),
                                    {}};
        // Catches everything, because the test fixes only that the flow fails, not with which
        // exception type.
        bool failed = false;
        try {
            wait(backupAndStartEmpty(std::move(request)));
        } catch (...) {
            failed = true;
        }
        QVERIFY(failed);
        QCOMPARE(readFile(file()), original);
        QVERIFY(!vault->isUnlocked());
        // The backup stays even though the original is back, so the content then exists twice.
        QCOMPARE(backups().size(), 1);
        EncryptedNotesVault reader(folder());
        QCOMPARE(outcomeOf(reader.unlock(kOldPassword)), std::nullopt);
    }
};

QTEST_GUILESS_MAIN(TestNotesRecovery)
#include "tst_notes_recovery.moc"
