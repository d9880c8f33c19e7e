#pragma once

// Turns the stores this device syncs into the data map that goes inside the envelope, and writes a
// received map back into them. Whole files travel: the two vault files still encrypted with their
// own passwords, the mail accounts with their passwords (only ever inside the envelope).

#include "app/core/iso_time.h"
#include "app/core/json.h"
#include "app/features/sync/sync_merge.h"
#include "app/features/sync/sync_preferences.h"

#include "bridge/method_channel.h"

#include <QCoro/QCoroTask>
#include <QSet>
#include <QString>

#include <functional>
#include <optional>

namespace korva::sync {

using json::Json;

namespace coordinator_messages {
inline const QString missingUnlockKey =
    QStringLiteral("KorvaNot bu cihazda parola sormadan açılıyor ancak güvenli anahtarı bulunamadı. Önce KorvaNot "
                   "ayarlarını kontrol et.");
inline const QString noScope = QStringLiteral("Önce Ayarlar’dan eşitlenecek Korva kapsamını aç.");
inline const QString badMailAccounts = QStringLiteral("Eşitlenen posta hesabı verisi bozuk.");
inline const QString badMailPasswords = QStringLiteral("Eşitlenen posta parolası verisi bozuk.");
inline const QString badNotes = QStringLiteral("Eşitlenen KorvaNot verisi bozuk.");
inline const QString badNotesFile = QStringLiteral("Eşitlenen KorvaNot dosyası bozuk.");
inline const QString unreadableNotesFile = QStringLiteral("Eşitlenen KorvaNot dosyası okunamıyor.");
inline const QString noNotesUnlockKey =
    QStringLiteral("Eşitlenen parola gerektirmeyen KorvaNot kasasında güvenli anahtar yok.");
inline const QString badVault = QStringLiteral("Eşitlenen KorvaKasa verisi bozuk.");
inline const QString badVaultFile = QStringLiteral("Eşitlenen KorvaKasa dosyası bozuk.");
inline const QString unreadableVaultFile = QStringLiteral("Eşitlenen KorvaKasa dosyası okunamıyor.");
// What the notebook and vault screens say for a wrong master password.
inline const QString wrongMasterPassword = QStringLiteral("Ana parola doğru değil.");
} // namespace coordinator_messages

// The passwords a merge may need: this device's, and the other side's when its file does not open
// with this device's.
enum class KorvaMergeSecret { notesLocal, notesOther, vaultLocal, vaultOther };
// None: the user cancelled.
using KorvaMergeSecretAsker = std::function<QCoro::Task<std::optional<QString>>(KorvaMergeSecret which)>;

// The user declined to give a password the merge needed: nothing was changed.
class KorvaMergeCancelled : public std::exception {
public:
    const char *what() const noexcept override { return "merge cancelled"; }
};

// The key an unlocked store of this program holds and the salt of the file it opened: a file with
// that salt opens with it, without asking for the password again.
struct KorvaOpenKey {
    QByteArray key;
    QByteArray salt;
};

struct KorvaOpenKeys {
    std::optional<KorvaOpenKey> notes;
    std::optional<KorvaOpenKey> vault;
    void wipe();
};

// What this device keeps between syncs beside the base files, sealed under the sync key (so
// nothing of it lies on disk in the clear): its own deletion records, which survive a peer that
// uploads without them, and the mail accounts both sides held at the last sync.
struct KorvaSyncRecords {
    KorvaSyncDeletions notes;
    KorvaSyncDeletions vault;
    // Account key -> when it was removed.
    KorvaSyncDeletions removedAccounts;
    // The account keys of the last sync; none before the first one that kept them.
    std::optional<QSet<QString>> accountBase;
    // Since when an older base waits for a key to tell what was deleted since (see saveBase).
    std::optional<isotime::Micros> notesPriorSince;
    std::optional<isotime::Micros> vaultPriorSince;

    // As a data map (scope members only, so the sync envelope seals it); unknown parts are ignored.
    Json toJson() const;
    static KorvaSyncRecords fromJson(const Json &data);
};

struct KorvaMergeOutcome {
    Json data;                // the scopes on in the preferences
    int conflictCopies = 0;   // pages and entries kept as " (çakışan kopya)"
    KorvaSyncRecords records; // to keep once the result is the service's
};

class KorvaSyncCoordinator {
public:
    static constexpr const char *kStateFileName = "sync_server_state.json";

    // `dataFolder` holds the mail accounts and the sync state, `applicationFolder` the two vault
    // files and the notes security setting; the application gives the data directory for both.
    KorvaSyncCoordinator(QString dataFolder, QString applicationFolder,
                         bridge::Messenger *messenger = bridge::defaultMessenger(),
                         std::function<isotime::Micros()> clock = isotime::nowMicros);

    const QString &dataFolder() const { return _dataFolder; }
    const QString &applicationFolder() const { return _applicationFolder; }
    QString notesVaultFile() const;
    QString passwordVaultFile() const;
    QString stateFile() const;

    // Throws KorvaSyncClientException with the store's message; file and channel failures pass unchanged.
    QCoro::Task<Json> collect(KorvaSyncPreferences preferences) const;
    // Scopes on in `preferences` and present in `data`, in the order mail, notes, vault. A later
    // scope's failure leaves the earlier ones written.
    QCoro::Task<> apply(Json data, KorvaSyncPreferences preferences) const;

    static bool isLocalDataEmpty(const Json &data);
    static bool hasSelectedRemoteData(const Json &data, const KorvaSyncPreferences &preferences);

    // Combines this device's map with the service's for the scopes on in `preferences`: mail
    // accounts by address (the received password winning), notebook pages and vault entries by id
    // against the base (the copy both sides held after this device's last sync). Reads and writes
    // no store; decryption and encryption run on a worker. Throws KorvaSyncClientException with
    // the message shown, KorvaMergeCancelled when a password was not given.
    // `records` are this device's (loadRecords), `keys` those of the stores open here.
    QCoro::Task<KorvaMergeOutcome> merge(Json local, Json remote, KorvaSyncPreferences preferences,
                                         KorvaMergeSecretAsker askSecret, KorvaSyncRecords records = {},
                                         KorvaOpenKeys keys = {}) const;
    // Whether `merge` would combine these maps without asking for any password.
    bool mergesWithoutSecrets(const Json &local, const Json &remote, const KorvaSyncPreferences &preferences,
                              const KorvaOpenKeys &keys = {}, const KorvaSyncRecords &records = {}) const;
    // Keeps the store files of `data` (what both sides hold now) as the base of the next merge;
    // a scope without a file has no base. While `records` name a prior base for a scope, the base
    // it replaces stays beside it as the prior one (unless one waits already), so that what was
    // deleted between the two can still be told once a key is at hand; otherwise the prior goes.
    void saveBase(const Json &data, const KorvaSyncPreferences &preferences,
                  const KorvaSyncRecords &records = {}) const;
    // "<data folder>/sync_base/notes.vault" or ".../vault.korva".
    QString baseFile(bool notes) const;
    QString priorBaseFile(bool notes) const;

    // This device's records: the sealed "<data folder>/sync_base/records"; none when it is missing
    // or does not open (a new sync key), which only costs deletions that could come back.
    QCoro::Task<KorvaSyncRecords> loadRecords(std::function<QCoro::Task<Json>(QString envelope)> open) const;
    QCoro::Task<> saveRecords(KorvaSyncRecords records, std::function<QCoro::Task<QString>(Json data)> seal) const;
    QString recordsFile() const;
    // The records of a map this device takes as it is (a download, an upload of its own): the
    // received records joined with its own, the mail base the map's accounts.
    static KorvaSyncRecords recordsOf(const Json &data, const KorvaSyncRecords &mine,
                                      const KorvaSyncPreferences &preferences);
    // `data` with `records` in its members, as an upload of this device's own map carries them.
    static void addRecords(Json &data, const KorvaSyncRecords &records);

    qint64 lastRevision() const;
    // Written in place and flushed, with the current time. Throws files::FileError.
    void saveRevision(qint64 revision) const;
    // Throws KorvaSyncStateTypeError when "syncedAt" holds another type than text.
    std::optional<QString> lastSyncedAt() const;

private:
    QCoro::Task<> _applyMail(const Json &mail) const;
    QCoro::Task<> _applyNotes(const Json &notes) const;
    QCoro::Task<> _applyVault(const Json &vault) const;

    QString _dataFolder;
    QString _applicationFolder;
    bridge::Messenger *_messenger;
    std::function<isotime::Micros()> _clock;
};

class KorvaSyncStateTypeError : public std::runtime_error {
public:
    KorvaSyncStateTypeError() : std::runtime_error("sync_server_state.json: \"syncedAt\" is not a text") {}
};

} // namespace korva::sync
