#pragma once

// KorvaKasa: the records of the password vault and the encrypted file "vault.korva" that holds them.

#include "app/core/cancelled_by_lock.h"
#include "app/core/errors.h"
#include "app/core/iso_time.h"
#include "app/core/json.h"
#include "app/features/vault/vault_tools.h"

#include <QCoro/QCoroTask>
#include <QList>
#include <QString>
#include <QStringList>

#include <array>
#include <memory>
#include <optional>
#include <utility>

namespace korva::vault {

enum class KorvaVaultType { login, card, identity, note };

namespace KorvaVaultTypes {
// In the order every list and selector uses.
inline constexpr std::array<KorvaVaultType, 4> all{KorvaVaultType::login, KorvaVaultType::card,
                                                   KorvaVaultType::identity, KorvaVaultType::note};
QString code(KorvaVaultType type);  // written to the file
QString label(KorvaVaultType type); // shown
// The type whose code equals `value` exactly; anything else, a missing value included, is a login.
KorvaVaultType parse(const QString &value);
} // namespace KorvaVaultTypes

// Named values of cards and identities, in the order they were written.
using KorvaVaultFields = QList<std::pair<QString, QString>>;

struct KorvaVaultEntry {
    QString id;
    QString title;
    QString username;
    QString password;
    QString website;
    QString notes;
    isotime::Micros updatedAt = 0;
    KorvaVaultType type = KorvaVaultType::login;
    QString folder;
    bool favorite = false;
    QString totp;
    KorvaVaultFields fields;
    std::optional<isotime::Micros> createdAt;

    // The value under `key`, or "" when there is none.
    QString field(const QString &key) const;
    KorvaVaultEntry copyWith(bool favorite) const;

    json::Json toJson() const;
    // Throws KorvaVaultException: "Kasa içeriği bozuk." for a value of the wrong kind, "Kasa dosyası
    // okunamıyor." for an "updatedAt" that is no date.
    static KorvaVaultEntry fromJson(const json::Json &map);

    bool operator==(const KorvaVaultEntry &) const = default;
};

// Keys of `fields` that the system uses.
namespace KorvaVaultFieldKeys {
inline const QString cardholder = QStringLiteral("cardholder");
inline const QString cardNumber = QStringLiteral("cardNumber");
inline const QString cardExpiry = QStringLiteral("cardExpiry");
inline const QString cardCvv = QStringLiteral("cardCvv");
inline const QString fullName = QStringLiteral("fullName");
inline const QString nationalId = QStringLiteral("nationalId");
inline const QString email = QStringLiteral("email");
inline const QString phone = QStringLiteral("phone");
inline const QString address = QStringLiteral("address");
} // namespace KorvaVaultFieldKeys

class KorvaVaultException : public Error {
public:
    using Error::Error;
};

class WrongVaultPassword : public WrongSecret {};

// The plaintext of the vault file: compact UTF-8 JSON, "schemaVersion" 2 and every record form in
// list order; the same bytes as dumping the records' toJson() with json.h.
QByteArray vaultContentText(const QList<KorvaVaultEntry> &entries);

// The vault screen's search: the trimmed, lower-cased query is found in the title, user name,
// website, folder, notes or any extra value. An empty query passes everything.
bool matchesVaultSearch(const KorvaVaultEntry &entry, const QString &query);

// Weak and reused passwords among the logins; other types never count.
VaultHealth loginHealth(const QList<KorvaVaultEntry> &entries);

// One vault file. Operations that change the vault must be awaited one after another; the object
// may be destroyed while one is pending (its state outlives it until the operation ends).
class EncryptedKorvaVault {
public:
    explicit EncryptedKorvaVault(const QString &directory);
    ~EncryptedKorvaVault();
    EncryptedKorvaVault(const EncryptedKorvaVault &) = delete;
    EncryptedKorvaVault &operator=(const EncryptedKorvaVault &) = delete;

    QString directory() const;
    QString filePath() const;

    bool exists() const;
    bool isUnlocked() const;
    QList<KorvaVaultEntry> entries() const;
    QStringList folders() const;

    // The master password rule, for the screens to check a field before they call create:
    // throws KorvaVaultException with its text, or nothing.
    static void validatePassword(const QString &password);

    // Both throw CancelledByLock (app/core/cancelled_by_lock.h) when lock() came while the key was derived:
    // the vault stays locked, the call is no success.
    QCoro::Task<> create(QString password);
    QCoro::Task<> unlock(QString password);
    // Forgets key, salt and entries; the key bytes are wiped. Never fails.
    void lock();
    QCoro::Task<KorvaVaultEntry> save(KorvaVaultEntry entry);
    QCoro::Task<KorvaVaultEntry> toggleFavorite(KorvaVaultEntry entry);
    // `delete` in the vault's own vocabulary; the word is taken in C++.
    QCoro::Task<> deleteEntry(QString id);

    static QString newId();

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

    static constexpr quint32 kMemoryKiB = 19456;
    static constexpr quint32 kIterations = 2;
    static constexpr quint32 kParallelism = 1;
    static constexpr int kSaltSize = 16;

    struct State;

private:
    std::shared_ptr<State> _state;
};

// A vault file as bytes, for sync's merge, which combines two files sealed under their own salts.
// The reading and writing functions do the encryption in the calling thread: call them on a worker.
// The salt of a file's envelope; throws KorvaVaultException for an envelope the vault would refuse.
QByteArray vaultFileSalt(const QByteArray &fileBytes);
QCoro::Task<QByteArray> deriveVaultKey(QString password, QByteArray salt);
// The entries in the vault's order. Throws WrongVaultPassword when the key does not open the file.
QList<KorvaVaultEntry> readVaultFile(const QByteArray &fileBytes, const QByteArray &key);
// The file the vault would write for these entries under this key and salt.
QByteArray writeVaultFile(QList<KorvaVaultEntry> entries, const QByteArray &key, const QByteArray &salt);

} // namespace korva::vault
