#pragma once

// What the user does with sync, as one object that the settings screen and korva-cli both drive:
// create a profile, pair further devices, choose the scopes, "Şimdi eşitle", forget this device.
// Questions to the user (passphrase, direction) and the hub's vault drop are callbacks.

#include "app/features/sync/korva_sync_client.h"
#include "app/features/sync/korva_sync_coordinator.h"
#include "app/features/sync/sync_payload_cipher.h"
#include "app/features/sync/sync_preferences.h"

#include <QCoro/QCoroTask>
#include <QDateTime>
#include <QList>
#include <QString>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

namespace korva::sync {

namespace workflow_messages {
inline const QString generic =
    QStringLiteral("İşlem tamamlanamadı. İnternet bağlantısını ve güvenli cihaz ayarını kontrol et.");
inline const QString deviceUnreadable = QStringLiteral("Bu cihazın güvenli eşitleme kaydı okunamadı.");
inline const QString noDevice = QStringLiteral("Bu cihaz eşitleme profiline bağlı değil");
inline const QString profileCreated = QStringLiteral("Profil oluşturuldu. Telefonu eşlemek için QR kodu göster.");
inline const QString deviceForgotten = QStringLiteral("Bu cihazdaki eşitleme bağlantısı kaldırıldı.");
inline const QString preferencesSaved = QStringLiteral("Eşitleme seçimi bu cihaza kaydedildi.");
inline const QString preferencesNotSaved = QStringLiteral("Eşitleme seçimi kaydedilemedi.");
inline const QString noScope = QStringLiteral("Önce eşitlenecek KorvaPost, KorvaNot veya KorvaKasa kapsamını aç.");
inline const QString noDataDirectory = QStringLiteral("Uygulama veri klasörü bulunamadı.");
inline const QString wrongKey = QStringLiteral("Eşitleme anahtarı veya eski parola uyuşmuyor; veri değiştirilmedi.");
inline const QString nothingToSend =
    QStringLiteral("Bu cihazda seçtiğin bölümlerde aktarılacak veri yok. Önce verisi bulunan cihazdan eşitle.");
inline const QString nothingSelectedRemote =
    QStringLiteral("Sunucuda bu cihazda seçtiğin bölümlere ait veri yok. Kaynak cihazda aynı bölümü açıp önce "
                   "“Şimdi eşitle”yi çalıştır.");
inline const QString passphraseTooShort = QStringLiteral("En az 12 karakter olmalı.");
inline const QString alreadyPaired =
    QStringLiteral("Bu cihaz zaten bir eşitleme profiline bağlı. Önce bu cihazın bağlantısını kaldır.");
inline const QString joined =
    QStringLiteral("Cihaz profile bağlandı. Eşitlenecek bölümleri seçip “Şimdi eşitle”ye bas.");
inline const QString joinDenied = QStringLiteral("Eşleme isteği diğer cihazda reddedildi.");
inline const QString joinExpired = QStringLiteral("Eşleme isteğinin süresi doldu. Yeni bir QR kodu göster.");
inline const QString mergeGaveUp =
    QStringLiteral("Birleştirme %1 denemede gönderilemedi: bu sırada başka cihazlar da eşitledi. Bu cihazdaki veri "
                   "değiştirilmedi; biraz sonra yeniden “Şimdi eşitle”ye bas.");
} // namespace workflow_messages

enum class KorvaSyncDirection { upload, download, merge };

// How often a merge is done again when another device wrote first (409 on the upload).
inline constexpr int kMergeAttempts = 3;

struct KorvaSyncOutcome {
    bool ok = false;
    bool cancelled = false; // the user answered no question: nothing to show
    QString message;        // the text the device card shows
    QString detail;         // with the generic text: what actually failed (for the command line)

    static KorvaSyncOutcome success(QString message) { return {true, false, std::move(message), {}}; }
    static KorvaSyncOutcome failure(QString message, QString detail = {})
    {
        return {false, false, std::move(message), std::move(detail)};
    }
    static KorvaSyncOutcome stopped() { return {false, true, {}, {}}; }
};

// The callbacks may run after the one who started the step has gone (see KorvaSyncWorkflow):
// whatever they reach must be checked first, and a question nobody can answer any more answers none.
struct KorvaSyncQuestions {
    // `legacy`: the old passphrase of a format 1 copy, else the passphrase of a device without key.
    // None: cancelled (or the asker went away).
    std::function<QCoro::Task<std::optional<QString>>(bool legacy)> askPassphrase;
    // None: cancelled.
    std::function<QCoro::Task<std::optional<KorvaSyncDirection>>(KorvaSyncSnapshot snapshot, qint64 lastRevision)>
        askDirection;
    // Locks and drops the open notes vault and password vault before received files replace them.
    std::function<void()> forgetOpenVaults;
    // A password the merge needs (this device's notebook or vault, or the other side's when it
    // differs). Asked once per sync, never stored. None: cancelled.
    KorvaMergeSecretAsker askMergeSecret;
    // Merge without asking the direction when the merge needs no password either.
    bool mergeWithoutAskingWhenPossible = false;
    // The keys of the stores open in this program. When given, a merge uses them instead of asking
    // for those passwords, leaves the stores open while it runs and afterwards calls
    // reopenOpenVaults (instead of forgetOpenVaults) so they show the merged files.
    std::function<KorvaOpenKeys()> openKeys;
    // Reads the open stores' files again under their keys; one whose key does not open the new
    // file is locked.
    std::function<QCoro::Task<>()> reopenOpenVaults;
    // Holds the open stores' writes (their holdWrites()) until the returned value is dropped.
    std::function<QCoro::Task<std::shared_ptr<void>>()> holdOpenVaults;
};

// A running step holds the workflow's state itself, so the screen that owns the workflow may be
// destroyed across any await: the step ends on its own state and its outcome reaches whoever still
// awaits it. Pointers and callbacks a step is given must stay valid while it runs.
class KorvaSyncWorkflow {
public:
    // `service` none: this build names no sync service, and every network step says so.
    KorvaSyncWorkflow(std::optional<KorvaSyncClientSettings> service, std::optional<QString> dataDirectory,
                      bridge::Messenger *messenger = bridge::defaultMessenger());

    // The build's service (KORVA_SYNC_BASE_URL) and the data directory of this process.
    static std::optional<KorvaSyncClientSettings> buildService();

    ~KorvaSyncWorkflow();
    KorvaSyncWorkflow(const KorvaSyncWorkflow &) = delete;
    KorvaSyncWorkflow &operator=(const KorvaSyncWorkflow &) = delete;

    const std::optional<KorvaSyncDevice> &device() const;
    const QList<KorvaPairingRequest> &pendingRequests() const;
    bool busy() const;
    bool isConfigured() const;
    const std::optional<QString> &dataDirectory() const;
    // A coordinator whose two folders are the data directory; none while it is unknown.
    std::optional<KorvaSyncCoordinator> syncCoordinator() const;

    KorvaSyncPreferences preferences() const;

    // Reads the device record; a failure leaves no device and the message of the card.
    QCoro::Task<KorvaSyncOutcome> loadDevice();
    QCoro::Task<KorvaSyncOutcome> createProfile();
    // Makes a key first for a record from an older version. The ticket on success, into `ticket`,
    // which must live as long as the step (a local of the awaiting coroutine).
    QCoro::Task<KorvaSyncOutcome> showPairing(std::optional<KorvaPairingTicket> *ticket);
    // Nothing without a device or while busy; the poll ignores failures, the command line shows them.
    QCoro::Task<KorvaSyncOutcome> loadPendingRequests();
    QCoro::Task<KorvaSyncOutcome> decidePairing(KorvaPairingRequest request, bool approve);
    // Only this device's record goes; preferences and the sync state stay.
    QCoro::Task<KorvaSyncOutcome> forgetDevice();
    KorvaSyncOutcome savePreferences(KorvaSyncPreferences preferences);
    // "Şimdi eşitle".
    QCoro::Task<KorvaSyncOutcome> syncSelectedData(KorvaSyncQuestions questions);

    // Joins a profile from another device's QR value and waits for its approval. `onApprovalCode`
    // shows the code the user compares on the other device.
    QCoro::Task<KorvaSyncOutcome> joinProfile(QString qrValue, QString deviceName,
                                              std::function<void(const QString &approvalCode)> onApprovalCode,
                                              std::chrono::milliseconds pollInterval = std::chrono::seconds(2));

    // "Son başarılı eşitleme: …" in local time; none without a (readable) sync time.
    std::optional<QString> lastSyncLabel() const;
    std::optional<QDateTime> lastSyncedAt() const;

    // What the steps work on; each running step holds it too (defined in the .cpp).
    struct State;

private:
    std::shared_ptr<State> _state;
};

} // namespace korva::sync
