#pragma once

// The two ways out of a notebook that no longer opens by itself: open it with the old master
// password and move it to a fresh unlock key, or keep the file as a verified backup and start an
// empty notebook.

#include "app/features/notes/encrypted_notes_vault.h"
#include "app/features/notes/notes_security_settings.h"

#include <QCoro/QCoroTask>
#include <QString>

#include <functional>
#include <memory>

namespace korva::notes {

inline const QString kBackupUnverifiedMessage = QStringLiteral("Kasa yedeği doğrulanamadı; özgün dosya korunuyor.");

// Opens the vault with the old master password, then moves it to a fresh unlock key kept in the
// store. The key is stored before the file is re-keyed, so the file is never left under a key that
// nothing holds; when re-keying fails the store gets its previous content back. Failures are raised
// unchanged (WrongMasterPassword when the password does not open the file).
QCoro::Task<> unlockAndMoveToNewKey(std::shared_ptr<EncryptedNotesVault> vault, KorvaNotesUnlockSecretStore store,
                                    QString oldPassword);

// "<file>.recovery-<UTC time with ':' as '-'>.bak".
QString recoveryBackupPath(const QString &vaultFile, isotime::Micros now);

struct BackupAndStartEmpty {
    // The vault in use; it is locked once its file has been backed up.
    std::shared_ptr<EncryptedNotesVault> vault;
    // The vault to use for the new notebook (the hub's for the same folder, or a new private one).
    std::function<std::shared_ptr<EncryptedNotesVault>()> vaultAgain;
    // Without a password the new notebook is created at once with a fresh unlock key.
    bool requirePassword = true;
    KorvaNotesUnlockSecretStore store;
    isotime::Micros now = 0;
    // Writes the backup copy and flushes it; the default refuses to replace an existing file.
    std::function<void(const QString &path, const QByteArray &bytes)> writeBackup;
};

struct BackupResult {
    QString backupPath;
    std::shared_ptr<EncryptedNotesVault> vault;
    // True when the new notebook was created (password-less); otherwise it waits for a password.
    bool created = false;
};

// Copies "notes.vault" to its recovery backup, checks the copy's length, deletes the original and,
// for a password-less notebook, creates the new one with a fresh stored key. A failure after the
// delete copies the backup back before it is raised; when that copy fails after a
// NotesVaultException, the copy's failure is raised instead. Other copy failures are ignored.
// File work runs off the UI thread.
QCoro::Task<BackupResult> backupAndStartEmpty(BackupAndStartEmpty request);

} // namespace korva::notes
