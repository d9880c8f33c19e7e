#pragma once

// The sync service's protocol: profiles, pairing and the one revisioned snapshot, over HTTPS with
// this device's bearer token. The service only ever sees sealed envelopes.

#include "app/core/errors.h"
#include "app/core/json.h"

#include "bridge/method_channel.h"

#include <QCoro/QCoroTask>
#include <QList>
#include <QSslCertificate>
#include <QString>
#include <QUrl>

#include <chrono>
#include <optional>

namespace korva::sync {

using json::Json;

class KorvaSyncClientException : public Error {
public:
    using Error::Error;
};

// The service refused a write because the snapshot moved on.
class KorvaSyncConflict : public KorvaSyncClientException {
public:
    KorvaSyncConflict();
};

// A stored record or an answer that is not of the expected form.
class KorvaSyncFormatError : public Error {
public:
    using Error::Error;
};

// A member of an answer holds another JSON type than the protocol says.
class KorvaSyncTypeError : public Error {
public:
    explicit KorvaSyncTypeError(const QString &member);
};

// Failures below HTTP that are neither "cannot connect" nor "no answer in time" (TLS, a broken answer).
class KorvaSyncTransportError : public Error {
public:
    using Error::Error;
};

namespace client_messages {
inline const QString unreadableAnswer = QStringLiteral("Eşitleme sunucusunun yanıtı okunamadı.");
inline const QString conflict = QStringLiteral("Başka bir cihazda değişiklik var. Önce güncel veriyi al.");
inline const QString cannotConnect =
    QStringLiteral("Eşitleme sunucusuna bağlanılamadı. İnternet bağlantını kontrol et.");
inline const QString timedOut = QStringLiteral("Sunucu yanıt vermedi. Biraz sonra yeniden dene.");
inline const QString badDeviceRecord = QStringLiteral("Güvenli cihaz profili bozuk.");
inline const QString badRequestList = QStringLiteral("Eşleme listesi okunamadı.");
inline const QString notConfigured = QStringLiteral("Bu derlemede eşitleme sunucusu yapılandırılmamış.");
inline const QString insecureAddress = QStringLiteral("Eşitleme sunucusunun adresi https:// ile başlamalı.");
inline const QString tlsFailed = QStringLiteral("Eşitleme sunucusunun güvenli bağlantısı doğrulanamadı.");
inline const QString badQrValue = QStringLiteral("QR değeri bir Korva eşleme kodu değil.");
} // namespace client_messages

struct KorvaSyncDevice {
    QString profileId;
    QString deviceId;
    QString deviceToken; // secret: sent only in the authorization header
    std::optional<QString> syncKey;

    // {"profileId","deviceId","deviceToken","syncKey"} with a null key when there is none.
    Json toJson() const;
    // Throws KorvaSyncFormatError("Güvenli cihaz profili bozuk.") without the three texts.
    static KorvaSyncDevice fromJson(const Json &json);
    KorvaSyncDevice withSyncKey(QString key) const;

    bool operator==(const KorvaSyncDevice &) const = default;
};

struct KorvaPairingTicket {
    QString ticket;
    QString syncKey;

    // "korva-sync:v2:TICKET:KEY": the other device learns the key from the code, never from the service.
    QString qrValue() const;
    // The reverse, for a device that joins; throws KorvaSyncClientException on anything else.
    static KorvaPairingTicket fromQrValue(const QString &value);
};

struct KorvaPairingRequest {
    QString requestId;
    QString approvalCode;
    QString deviceName;
    bool operator==(const KorvaPairingRequest &) const = default;
};

struct KorvaSyncSnapshot {
    qint64 revision = 0;
    std::optional<QString> ciphertext; // the envelope text; none before the first write
};

// What a joining device learns when it presents a ticket.
struct KorvaJoinRequest {
    QString requestId;
    QString approvalCode;
    QString pollSecret; // secret: authorises the joining device's status polls
    qint64 expiresAt = 0;
};

struct KorvaJoinStatus {
    enum class State { pending, approved, denied, expired };
    State state = State::pending;
    std::optional<KorvaSyncDevice> device; // with approved: the new record, without key
};

struct KorvaSyncClientSettings {
    // An https address whose path is "/api/sync/v1".
    QUrl baseUrl;
    // Added to the system's certificate authorities (a self-hosted service's private authority).
    QList<QSslCertificate> caCertificates;
    std::chrono::milliseconds connectTimeout{15000};
    std::chrono::milliseconds openTimeout{30000};
    std::chrono::milliseconds responseTimeout{120000};

    // KORVA_SYNC_BASE_URL of the build; none when the build names no sync service.
    static std::optional<QUrl> buildBaseUrl();
};

// The device name a new profile or a joining device registers under.
QString localDeviceName();

class KorvaSyncClient {
public:
    // A snapshot answer carries up to 24 MiB of envelope as Base64; anything far past that is not ours.
    static constexpr qint64 kMaxAnswerBytes = 48LL * 1024 * 1024;

    explicit KorvaSyncClient(QUrl baseUrl);
    explicit KorvaSyncClient(KorvaSyncClientSettings settings);

    const KorvaSyncClientSettings &settings() const { return _settings; }
    // The base address with a trailing "/", against which every operation path resolves.
    QUrl _directoryUri() const;

    QCoro::Task<KorvaSyncDevice> createProfile() const;
    QCoro::Task<KorvaPairingTicket> createTicket(KorvaSyncDevice device, QString syncKey) const;
    QCoro::Task<QList<KorvaPairingRequest>> pendingRequests(KorvaSyncDevice device) const;
    QCoro::Task<> decidePairing(KorvaSyncDevice device, QString requestId, bool approve) const;
    QCoro::Task<KorvaSyncSnapshot> getSnapshot(KorvaSyncDevice device) const;
    QCoro::Task<qint64> putSnapshot(KorvaSyncDevice device, qint64 baseRevision, QString envelope) const;

    // The joining side of pairing, for a desktop that joins an existing profile.
    QCoro::Task<KorvaJoinRequest> joinPairing(QString ticket, QString deviceName) const;
    QCoro::Task<KorvaJoinStatus> joinStatus(QString requestId, QString pollSecret) const;

    // One exchange; `bearer` empty for calls without authorisation. Returns the answer object of a 2xx.
    QCoro::Task<Json> _request(QByteArray method, QString path, std::optional<Json> body, QString bearer) const;

    static QString _friendlyError(int status);

private:
    KorvaSyncClientSettings _settings;
};

// The application end of "tr.dorvi.korva/sync_device". Host failures arrive as
// bridge::PlatformException, unchanged.
class KorvaSyncDeviceStore {
public:
    static constexpr const char *kChannel = "tr.dorvi.korva/sync_device";

    explicit KorvaSyncDeviceStore(bridge::Messenger *messenger = bridge::defaultMessenger());

    // None when nothing is stored; KorvaSyncFormatError for a record that is not a device.
    QCoro::Task<std::optional<KorvaSyncDevice>> read() const;
    QCoro::Task<> write(KorvaSyncDevice device) const;
    QCoro::Task<> clear() const;

private:
    bridge::MethodChannel _channel;
};

} // namespace korva::sync
