#pragma once

// The notebook's one file, "notes.vault": a compact JSON envelope around an AES-256-GCM ciphertext
// whose key comes from Argon2id over the master password (or the stored unlock key).

#include "app/core/cancelled_by_lock.h"
#include "app/core/errors.h"
#include "app/features/notes/note_model.h"

#include <QCoro/QCoroTask>
#include <QList>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>

namespace korva::notes {

class NotesVaultException : public korva::Error {
public:
    using korva::Error::Error;
};

// The password or key does not open the file; carries no text, screens choose their words.
class WrongMasterPassword : public korva::WrongSecret {
public:
    const char *what() const noexcept override { return "wrong KorvaNot master password"; }
};

namespace vault_messages {
inline const QString notCreated = QStringLiteral("Henüz KorvaNot kasası oluşturulmamış.");
inline const QString alreadyCreated = QStringLiteral("KorvaNot kasası zaten oluşturulmuş.");
inline const QString passwordRule = QStringLiteral("Ana parola en az 12 karakter ve en fazla 1024 bayt olmalı.");
inline const QString unsupported = QStringLiteral("KorvaNot kasa biçimi desteklenmiyor.");
inline const QString unreadable = QStringLiteral("KorvaNot kasa dosyası okunamıyor.");
inline const QString invalidFormat = QStringLiteral("KorvaNot kasa dosyasının biçimi geçersiz.");
inline const QString unknownSchema = QStringLiteral("KorvaNot kasa içeriğinin sürümü tanınmıyor.");
inline const QString corrupt = QStringLiteral("KorvaNot kasa içeriği bozuk.");
inline const QString locked = QStringLiteral("Önce KorvaNot kasasını aç.");
} // namespace vault_messages

class EncryptedNotesVault {
public:
    static constexpr const char *kFolderName = "KorvaNot";
    static constexpr const char *kFileName = "notes.vault";
    static constexpr quint32 kMemoryKiB = 19456;
    static constexpr quint32 kIterations = 2;
    static constexpr quint32 kParallelism = 1;
    static constexpr int kSaltSize = 16;

    // Stores the envelope bytes at the path; runs on a worker thread. The default writes
    // path + ".tmp", flushes it to disk and renames it over the path.
    using FileWriter = std::function<void(const QString &path, const QByteArray &bytes)>;

    // Locked, no file access. `directory` is the KorvaNot folder.
    explicit EncryptedNotesVault(QString directory, FileWriter writer = {});
    // Locks; an operation still running finishes on its own.
    ~EncryptedNotesVault();
    EncryptedNotesVault(const EncryptedNotesVault &) = delete;
    EncryptedNotesVault &operator=(const EncryptedNotesVault &) = delete;

    // "<dataDirectory>/KorvaNot".
    static QString folderIn(const QString &dataDirectory);

    const QString &directory() const;
    const QString &file() const;
    bool exists() const;
    bool isUnlocked() const;
    // The pages, newest updatedAt first; empty while locked.
    QList<KorvaNote> notes() const;

    // Throws NotesVaultException with the password rule's text, or nothing.
    static void validatePassword(const QString &password);

    // create, unlock and changePassword throw CancelledByLock (app/core/cancelled_by_lock.h) when lock() came
    // after the call: the notebook stays locked and the call is no success.
    QCoro::Task<> create(QString password);
    // Reads the file anew; on any failure the vault keeps its previous state.
    QCoro::Task<> unlock(QString password);
    // Forgets key, salt and pages. The file is not touched.
    void lock();
    // Also re-seals the files kept outside the notebook under its key (resealedFiles), so they
    // still open after the change; one that does not open with the current key is left alone.
    QCoro::Task<> changePassword(QString current, QString next);

    // The key and the file's salt while unlocked (for sync, which opens a file with the same salt
    // without asking for the password again); none while locked.
    std::optional<std::pair<QByteArray, QByteArray>> heldKey() const;
    // Reads the file again under the held key, after another writer replaced it. False, and
    // locked, when the key does not open it; false while locked. Call it inside holdWrites().
    QCoro::Task<bool> reopen();
    // Ends once the writes under way have ended, and keeps later ones waiting until the returned
    // hold is dropped: sync checks the file, replaces it and reopens meanwhile, so that no save
    // goes on under the old list or writes over the new file.
    QCoro::Task<std::shared_ptr<void>> holdWrites();
    // Copies of the notebook kept for sync beside the data directory's "KorvaNot" folder.
    static QStringList resealedFiles(const QString &directory);

    QCoro::Task<KorvaNote> createPage(std::optional<QString> parentId = std::nullopt, QString title = {});
    // Returns the page as stored: title trimmed, updatedAt now.
    QCoro::Task<KorvaNote> savePage(KorvaNote page);
    // Removes the page and every page below it.
    QCoro::Task<> deletePage(QString id);
    // The id and the ids of every page below it, in the order they were found.
    QStringList subtree(const QString &id) const;

    struct State;

private:
    std::shared_ptr<State> _d;
};

// A notebook file as bytes, for sync's merge, which combines two files sealed under their own salts.
// The reading and writing functions do the encryption in the calling thread: call them on a worker.
// The salt of a file's envelope; throws NotesVaultException for an envelope the vault would refuse.
QByteArray notebookFileSalt(const QByteArray &fileBytes);
QCoro::Task<QByteArray> deriveNotebookKey(QString password, QByteArray salt);
// The pages, newest first. Throws WrongMasterPassword when the key does not open the file.
QList<KorvaNote> readNotebookFile(const QByteArray &fileBytes, const QByteArray &key);
// The file the vault would write for these pages under this key and salt.
QByteArray writeNotebookFile(const QList<KorvaNote> &pages, const QByteArray &key, const QByteArray &salt);

} // namespace korva::notes
