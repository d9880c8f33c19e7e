#pragma once

// Signed self-updates: the release manifest, its Ed25519 proof, the version comparison and the
// streamed, digest-checked download of the installer.

#include "app/core/errors.h"
#include "app/core/json.h"

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QSslCertificate>
#include <QString>
#include <QUrl>

#include <QCoro/QCoroTask>

#include <chrono>
#include <optional>
#include <stdexcept>

class QNetworkAccessManager;
class QNetworkReply;

namespace korva::updates {

// A manifest names its platform "windows", "android" or "linux" (the last spelt out here because
// `linux` is a predefined macro for GNU compilers).
enum class KorvaReleasePlatform { windows, android, linuxDesktop };

QString platformName(KorvaReleasePlatform platform);
std::optional<KorvaReleasePlatform> platformFromName(const QString &name);

// The one failure type with a user-facing message; screens show message() unchanged.
class KorvaUpdateException : public korva::Error {
public:
    using korva::Error::Error;
};

// A transport failure without a message of its own. The check turns it into its Turkish message;
// the download passes it on so that its caller reports it in its own words.
class KorvaUpdateTransportError : public std::runtime_error {
public:
    enum class Kind { Timeout, Network, Protocol, Closed };
    KorvaUpdateTransportError(Kind kind, const std::string &detail) : std::runtime_error(detail), _kind(kind) {}
    Kind kind() const { return _kind; }

private:
    Kind _kind;
};

// The manifest body was not valid UTF-8.
class KorvaUpdateEncodingError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Where releases come from: fixed in the build, injectable for tests and the signing tool.
struct KorvaReleaseChannel {
    QString host;         // release server host name, lower case
    QByteArray publicKey; // raw Ed25519 public key (32 bytes when configured)
    QString keyId;        // what the manifest's "key_id" must equal

    // The build's KORVA_RELEASE_HOST / KORVA_RELEASE_PUBLIC_KEY / KORVA_RELEASE_KEY_ID.
    static KorvaReleaseChannel fromBuild();
    bool isConfigured() const { return !host.isEmpty() && publicKey.size() == 32 && !keyId.isEmpty(); }
};

// The platform this build installs on and the running version.
KorvaReleasePlatform buildPlatform();
QString buildVersion();
qint64 buildNumber();

struct KorvaUpdateSettings {
    KorvaReleasePlatform platform = buildPlatform();
    QString currentVersion = buildVersion();
    qint64 currentBuild = buildNumber();
    KorvaReleaseChannel channel = KorvaReleaseChannel::fromBuild();

    std::chrono::milliseconds connectTimeout{15000};
    std::chrono::milliseconds manifestHeadTimeout{20000};
    std::chrono::milliseconds manifestBodyTimeout{20000};
    std::chrono::milliseconds packageHeadTimeout{30000};
    // A package body that sends nothing for this long ends as a timeout, so a stalled server cannot
    // hold a download open for ever.
    std::chrono::milliseconds packageStallTimeout{30000};

    // Like curl's --connect-to: requests for the release host go to this address instead, while
    // every address rule, the Host header and the TLS name check still use the release host.
    QString connectToAddress;
    quint16 connectToPort = 0;
    // When not empty, the only certificate authorities trusted (tests bring their own).
    QList<QSslCertificate> caCertificates;
    // Where the "korva-update-…" folders are made; the system's temporary folder when empty.
    QString temporaryBase;
};

struct KorvaUpdateManifest {
    KorvaReleasePlatform platform = KorvaReleasePlatform::windows;
    QString version;
    qint64 build = 0;
    QUrl downloadUrl;
    qint64 size = 0;
    QString sha256;

    // "1.0.18+19".
    QString displayVersion() const;

    // Checks a manifest text in a fixed order and returns what it promises; every failure is a
    // KorvaUpdateException with the message of the first broken rule. The signature is checked the
    // way OpenSSL 3 checks Ed25519: the cofactorless equation, S below the group order and R in its
    // canonical encoding, so a signature has exactly one accepted form.
    static KorvaUpdateManifest verifyJson(const QString &text, const QString &platform, const QByteArray &publicKey,
                                          const QString &keyId, const QString &releaseHost);

    // The bytes the release signature covers: the manifest without "signature", top-level keys in
    // UTF-16 code unit order, compact JSON, nested values as received.
    static QByteArray signedMessage(const json::Json &manifest);
};

class KorvaUpdateService : public QObject {
    Q_OBJECT

public:
    static constexpr qint64 kMaxManifestBytes = 65536;
    static constexpr qint64 kMaxPackageBytes = 512LL * 1024 * 1024;

    explicit KorvaUpdateService(QObject *parent = nullptr);
    explicit KorvaUpdateService(KorvaUpdateSettings settings, QObject *parent = nullptr);
    ~KorvaUpdateService() override;

    const KorvaUpdateSettings &settings() const { return _settings; }
    // A build without a release channel never touches the network (the start-up check skips).
    bool isConfigured() const { return _settings.channel.isConfigured(); }
    bool isClosed() const { return _closed; }
    QUrl manifestUrl() const;

    // None: no newer release, or none published.
    QCoro::Task<std::optional<KorvaUpdateManifest>> checkForUpdate();
    // The verified installer's path inside a fresh "korva-update-…" temporary folder.
    QCoro::Task<QString> downloadAndVerify(KorvaUpdateManifest manifest);
    // Abandons every request in flight; the service makes no new ones afterwards.
    void close();

    static QUrl _allowedUrl(const json::Json &value, KorvaReleasePlatform platform, const QString &releaseHost);
    static QUrl _allowedNotesUrl(const json::Json &value, const QString &releaseHost);
    bool _isNewer(const QString &version, qint64 build) const;

private:
    QCoro::Task<std::optional<KorvaUpdateManifest>> _check();
    QNetworkReply *_get(const QUrl &url, const QByteArray &accept);

    KorvaUpdateSettings _settings;
    QNetworkAccessManager *_client = nullptr;
    bool _closed = false;
};

// The messages the service raises, for callers and tests that compare against them.
namespace messages {
inline const QString notConfigured = QStringLiteral("Bu derlemede güncelleme kanalı yapılandırılmamış.");
inline const QString unsafeManifestUrl = QStringLiteral("Güncelleme adresi güvenli değil.");
inline const QString serverUnreachable = QStringLiteral("Güncelleme sunucusuna ulaşılamadı.");
inline const QString timedOut = QStringLiteral("Güncelleme denetimi zaman aşımına uğradı.");
inline const QString noInternet = QStringLiteral("İnternet bağlantısı kullanılamıyor.");
inline const QString cannotConnect = QStringLiteral("Güncelleme sunucusuna bağlanılamadı.");
inline const QString tooLarge = QStringLiteral("Güncelleme bilgisi fazla büyük.");
inline const QString undecodable = QStringLiteral("Güncelleme bilgisi çözümlenemedi.");
inline const QString invalid = QStringLiteral("Güncelleme bilgisi geçersiz.");
inline const QString unknownSignature = QStringLiteral("Güncelleme imzası tanınmıyor.");
inline const QString badSignatureShape = QStringLiteral("Güncelleme imzası geçersiz.");
inline const QString signatureMismatch = QStringLiteral("Güncelleme imzası doğrulanamadı.");
inline const QString notKorva = QStringLiteral("Bu güncelleme Korva için değil.");
inline const QString otherPlatform = QStringLiteral("Güncelleme başka bir platform için.");
inline const QString badFields = QStringLiteral("Güncelleme alanları geçersiz.");
inline const QString badPublishedAt = QStringLiteral("Yayın tarihi geçersiz.");
inline const QString downloadUrlInvalid = QStringLiteral("İndirme adresi geçersiz.");
inline const QString downloadUrlUnsafe = QStringLiteral("İndirme adresi güvenli değil.");
inline const QString notesUrlInvalid = QStringLiteral("Sürüm notu adresi geçersiz.");
inline const QString notesUrlUnsafe = QStringLiteral("Sürüm notu adresi güvenli değil.");
inline const QString wrongDevice = QStringLiteral("Bu paket cihazın için değil.");
inline const QString packageUnavailable = QStringLiteral("Güncelleme paketi eksik veya ulaşılamıyor.");
inline const QString packageTooLarge = QStringLiteral("Güncelleme paketi beklenenden büyük.");
inline const QString packageUnverified = QStringLiteral("Güncelleme paketi doğrulanamadı.");
} // namespace messages

} // namespace korva::updates
