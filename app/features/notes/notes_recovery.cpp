#include "app/features/notes/notes_recovery.h"

#include "app/core/crypto.h"
#include "app/core/files.h"
#include "app/core/worker.h"

#include <QFile>
#include <QThreadPool>

namespace korva::notes {

namespace {

struct WipeOnExit {
    QString &secret;
    ~WipeOnExit() { crypto::cleanse(secret); }
};

// A new file only: an older backup with the same name must never be replaced.
void writeNewFileFlushed(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::NewOnly))
        throw files::FileError("cannot create " + path.toStdString() + ": " + file.errorString().toStdString());
    if (file.write(bytes) != bytes.size() || !file.flush())
        throw files::FileError("cannot write " + path.toStdString() + ": " + file.errorString().toStdString());
    file.close();
}

qint64 fileSize(const QString &path)
{
    QFile file(path);
    return file.exists() ? file.size() : -1;
}

void removeFile(const QString &path)
{
    if (QFile::exists(path) && !QFile::remove(path))
        throw files::FileError("cannot delete " + path.toStdString());
}

// Puts the backup back in place of the vault file (replacing a new one that may be there).
void restoreFrom(const QString &backup, const QString &file)
{
    const auto bytes = files::readAll(backup);
    if (!bytes)
        throw files::FileError("cannot read " + backup.toStdString());
    files::writeAtomic(file, *bytes, QStringLiteral(".tmp"));
}

template <typename F> QCoro::Task<std::invoke_result_t<F>> offThread(F job)
{
    auto future = worker::runOnPool(QThreadPool::globalInstance(), std::move(job));
    auto outcome = co_await future;
    co_return worker::take(outcome);
}

} // namespace

QCoro::Task<> unlockAndMoveToNewKey(std::shared_ptr<EncryptedNotesVault> vault, KorvaNotesUnlockSecretStore store,
                                    QString oldPassword)
{
    WipeOnExit wipeOld{oldPassword};
    auto unlocking = vault->unlock(oldPassword);
    co_await unlocking;

    QString key = newAutomaticPassword();
    WipeOnExit wipeKey{key};
    auto reading = store.read();
    std::optional<QString> previous = co_await reading;
    struct WipePrevious {
        std::optional<QString> &value;
        ~WipePrevious()
        {
            if (value)
                crypto::cleanse(*value);
        }
    } wipePrevious{previous};

    auto writing = store.write(key);
    co_await writing;
    std::exception_ptr failure;
    try {
        auto changing = vault->changePassword(oldPassword, key);
        co_await changing;
    } catch (...) {
        failure = std::current_exception();
    }
    if (!failure)
        co_return;
    // The file still opens with the old password; the store gets back what it held.
    try {
        if (previous && !previous->isEmpty()) {
            auto restoring = store.write(*previous);
            co_await restoring;
        } else {
            auto removing = store.remove();
            co_await removing;
        }
    } catch (...) {
    }
    std::rethrow_exception(failure);
}

QString recoveryBackupPath(const QString &vaultFile, isotime::Micros now)
{
    QString stamp = isotime::format(now);
    stamp.replace(QLatin1Char(':'), QLatin1Char('-'));
    return vaultFile + QStringLiteral(".recovery-") + stamp + QStringLiteral(".bak");
}

QCoro::Task<BackupResult> backupAndStartEmpty(BackupAndStartEmpty request)
{
    const QString file = request.vault->file();
    const QString backup = recoveryBackupPath(file, request.now);
    auto writeBackup = request.writeBackup ? request.writeBackup : writeNewFileFlushed;

    // Copy and verify; "notes.vault" is untouched until the copy has the same length.
    auto copying = offThread([file, backup, writeBackup] {
        const auto bytes = files::readAll(file);
        if (!bytes)
            throw files::FileError("cannot read " + file.toStdString());
        writeBackup(backup, *bytes);
        if (fileSize(backup) != bytes->size()) {
            QFile::remove(backup); // not a copy anyone could restore from
            throw NotesVaultException(kBackupUnverifiedMessage);
        }
        removeFile(file);
    });
    co_await copying;

    // From here on the old notebook exists only as the backup. (co_await may not sit in a handler,
    // so failures are carried out of each try block first.)
    BackupResult result{backup, nullptr, false};
    std::exception_ptr failure;
    bool undoNewFile = false;
    try {
        request.vault->lock();
        result.vault = request.vaultAgain ? request.vaultAgain() : request.vault;
    } catch (...) {
        failure = std::current_exception();
    }
    if (!failure && !request.requirePassword) {
        QString key = newAutomaticPassword();
        WipeOnExit wipeKey{key};
        try {
            auto creating = result.vault->create(key);
            co_await creating;
            undoNewFile = true;
            auto writing = request.store.write(key);
            co_await writing;
            result.created = true;
        } catch (...) {
            failure = std::current_exception();
            result.vault->lock();
        }
    }
    if (!failure)
        co_return result;

    bool vaultError = false;
    try {
        std::rethrow_exception(failure);
    } catch (const NotesVaultException &) {
        vaultError = true;
    } catch (...) {
    }
    std::exception_ptr restoreFailure;
    try {
        auto undoing = offThread([file, backup, undoNewFile] {
            if (undoNewFile)
                removeFile(file);
            restoreFrom(backup, file);
        });
        co_await undoing;
    } catch (...) {
        restoreFailure = std::current_exception();
    }
    // After a vault message the failed copy is what the caller must see; otherwise it is ignored.
    if (restoreFailure && vaultError)
        std::rethrow_exception(restoreFailure);
    std::rethrow_exception(failure);
}

} // namespace korva::notes
