#pragma once

// Turns the stores this device syncs into the data map that goes inside the envelope, and writes a
// received map back into them. Whole files travel: the two vault files still encrypted with their
// own passwords, the mail accounts with their passwords (only ever inside the envelope).

#include "app/core/iso_time.h"
#include "app/core/json.h"
#include "app/features/sync/sync_preferences.h"

#include "bridge/method_channel.h"

#include <QCoro/QCoroTask>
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

struct KorvaMergeOutcome {
    Json data;              // the scopes on in the preferences
    int conflictCopies = 0; // pages and entries kept as " (çakışan kopya)"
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
    QCoro::Task<KorvaMergeOutcome> merge(Json local, Json remote, KorvaSyncPreferences preferences,
                                         KorvaMergeSecretAsker askSecret) const;
    // Whether `merge` would combine these maps without asking for any password.
    bool mergesWithoutSecrets(const Json &local, const Json &remote, const KorvaSyncPreferences &preferences) const;
    // Keeps the store files of `data` (what both sides hold now) as the base of the next merge;
    // a scope without a file has no base.
    void saveBase(const Json &data, const KorvaSyncPreferences &preferences) const;
    // "<data folder>/sync_base/notes.vault" or ".../vault.korva".
    QString baseFile(bool notes) const;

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
