/*
 * Finds, checks and fetches application updates from one release host. A check downloads a small
 * JSON manifest, verifies its Ed25519 signature before using its release fields, and offers it
 * only if it is newer than the running version. A download takes such a manifest, applies the
 * address rules again, and streams the package to a fresh temporary folder while counting and
 * hashing it. Both go through the same request builder and wait on an exchange object that carries
 * deadlines and failures. Closing the service aborts running replies and refuses new requests.
 */
#include "app/features/updates/korva_update_service.h"

#include "app/core/crypto.h"
#include "app/core/iso_time.h"
#include "app/features/updates/sha256_stream.h"
#include "app/features/updates/update_exchange.h"

#include <QDir>
#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QRegularExpression>
#include <QSslConfiguration>
#include <QStringDecoder>
#include <QTemporaryDir>

#include <algorithm>
#include <limits>
#include <memory>

namespace korva::updates {

using json::Json;
using Kind = KorvaUpdateTransportError::Kind;

namespace {

constexpr qint64 kMaxManifestChars = 65536;
// Four chunks of kChunkBytes: what a reply may hold unread before Qt stops taking more from the
// connection.
constexpr qint64 kReadBufferBytes = 256 * 1024;
constexpr qint64 kChunkBytes = 64 * 1024;
// Real manifests are two levels deep; the cap keeps the recursive serialiser's stack small on
// text nobody has proven yet.
constexpr int kMaxJsonDepth = 64;

const QString kHttps = QStringLiteral("https");

[[noreturn]] void fail(const QString &message)
{
    throw KorvaUpdateException(message);
}

// Anchored, so the whole text must match: "1.4.2" passes, "1.4" and "1.4.2-beta" do not.
const QRegularExpression &versionPattern()
{
    static const QRegularExpression re(QRegularExpression::anchoredPattern(QStringLiteral("\\d+\\.\\d+\\.\\d+")));
    return re;
}

const QRegularExpression &sha256Pattern()
{
    static const QRegularExpression re(QRegularExpression::anchoredPattern(QStringLiteral("[a-f0-9]{64}")));
    return re;
}

// At most 161 characters, starting with a letter or digit. With no separators, spaces or leading
// dot allowed, a matching name can be joined to a folder path without leaving that folder.
const QRegularExpression &fileNamePattern()
{
    static const QRegularExpression re(
        QRegularExpression::anchoredPattern(QStringLiteral("[A-Za-z0-9][A-Za-z0-9._+-]{0,160}")));
    return re;
}

// Orders keys by UTF-16 code unit, which differs from UTF-8 byte order beyond the basic plane:
// U+1F600 begins with the unit D83D and sorts before U+FF01, though its UTF-8 bytes sort after. A
// change of order here changes the signed bytes and makes signatures fail.
bool utf16Less(const QString &a, const QString &b)
{
    return std::lexicographical_compare(a.utf16(), a.utf16() + a.size(), b.utf16(), b.utf16() + b.size());
}

// Nesting depth of brackets outside strings; counted before parsing so that no recursive step
// ever sees a deeply nested value.
bool nestsDeeperThan(const QByteArray &text, int limit)
{
    // Strings are tracked so that a bracket in text does not count, and escapes so that \" does
    // not end a string. Whether brackets pair up is left to the parser.
    int depth = 0;
    bool inString = false;
    bool escaped = false;
    for (const char c : text) {
        if (inString) {
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                inString = false;
        } else if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            if (++depth > limit)
                return true;
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    return false;
}

// The pointer refers into the object, so it is valid only while that object lives unchanged.
const Json *member(const Json &object, const char *key)
{
    const auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

std::optional<qint64> integerMember(const Json &object, const char *key)
{
    const Json *value = member(object, key);
    if (!value)
        return std::nullopt;
    // The parser keeps non-negative integers as unsigned. A value such as 9223372036854775808
    // would turn negative in qint64, so it is treated as missing; so are floats, even 5.0.
    if (value->is_number_unsigned()) {
        const auto n = value->get<std::uint64_t>();
        if (n > static_cast<std::uint64_t>(std::numeric_limits<qint64>::max()))
            return std::nullopt;
        return static_cast<qint64>(n);
    }
    if (value->is_number_integer())
        return value->get<std::int64_t>();
    return std::nullopt;
}

// Compares by numeric value, so both 1 and 1.0 pass; the string "1" and true do not.
bool isOne(const Json *value)
{
    if (!value || !value->is_number())
        return false;
    if (value->is_number_float())
        return value->get<double>() == 1.0;
    if (value->is_number_unsigned())
        return value->get<std::uint64_t>() == 1;
    return value->get<std::int64_t>() == 1;
}

// Written in lower case because _allowedUrl compares them with the lower-cased file name. An empty
// list matches no name, so a platform without an entry here has its downloads refused.
QStringList requiredExtensions(KorvaReleasePlatform platform)
{
    switch (platform) {
    case KorvaReleasePlatform::windows:
        return {QStringLiteral(".exe")};
    case KorvaReleasePlatform::android:
        return {QStringLiteral(".apk")};
    case KorvaReleasePlatform::linuxDesktop:
        return {QStringLiteral(".appimage"), QStringLiteral(".deb")};
    }
    return {};
}

// The common part of the address rules: https on port 443 of the release host, nobody's user
// information, no query or fragment. The path comes back with its dot segments resolved, so the
// folder checks that follow see the path the server will see.
std::optional<QUrl> releaseHostUrl(const QString &text, const QString &releaseHost)
{
    const QUrl url(text, QUrl::StrictMode);
    // QUrl reports hosts in lower case, hence toLower() on the expected one. An empty release host
    // is refused outright so that unset settings match nothing. port(443) accepts both a missing
    // port and an explicit 443.
    if (!url.isValid() || url.scheme() != kHttps || releaseHost.isEmpty() || url.host() != releaseHost.toLower() ||
        !url.userInfo().isEmpty() || url.port(443) != 443 || url.hasQuery() || url.hasFragment())
        return std::nullopt;
    // "/releases/korva/windows/../../x.exe" comes back as "/releases/x.exe", which then fails the
    // folder check.
    return url.adjusted(QUrl::NormalizePathSegments);
}

// Decoded after splitting, so an encoded slash cannot smuggle a folder into the file name.
QString lastSegment(const QUrl &url)
{
    // "a%2Fb.exe" stays one segment here and decodes to "a/b.exe", which fileNamePattern() then
    // refuses for its slash.
    const QString path = url.path(QUrl::FullyEncoded);
    return QUrl::fromPercentEncoding(path.mid(path.lastIndexOf(QLatin1Char('/')) + 1).toLatin1());
}

// Compares two runs of decimal digits by value, however long they are.
int compareDigits(QStringView a, QStringView b)
{
    // Leading zeros go first, leaving at least one digit; after that the longer run is the larger
    // number, and equal lengths compare as text. "007" against "10" becomes "7" against "10" and
    // gives -1. No conversion to an integer means no overflow.
    while (a.size() > 1 && a.front() == QLatin1Char('0'))
        a = a.mid(1);
    while (b.size() > 1 && b.front() == QLatin1Char('0'))
        b = b.mid(1);
    if (a.size() != b.size())
        return a.size() < b.size() ? -1 : 1;
    return a.compare(b);
}

// Gives exactly three non-empty runs of ASCII digits or nothing, as compareDigits expects: "1.2"
// and "1..2" both give nothing.
std::optional<QStringList> versionParts(const QString &version)
{
    const QStringList parts = version.split(QLatin1Char('.'));
    if (parts.size() != 3)
        return std::nullopt;
    for (const QString &part : parts) {
        if (part.isEmpty() || !std::all_of(part.begin(), part.end(),
                                           [](QChar c) { return c >= QLatin1Char('0') && c <= QLatin1Char('9'); }))
            return std::nullopt;
    }
    return parts;
}

// The order matters: depth check, parse, signature, then the fields. Errors before the signature
// check describe an unproven text; platform, version, size and addresses are looked at only once
// the signature holds. Each failure throws, so a returned manifest has passed every step.
KorvaUpdateManifest verifyParsed(const QString &text, const QString &platform, const QByteArray &publicKey,
                                 const QString &keyId, const QString &releaseHost)
{
    const QByteArray bytes = text.toUtf8();
    if (nestsDeeperThan(bytes, kMaxJsonDepth))
        fail(messages::undecodable);
    const std::optional<Json> parsed = json::parse(bytes);
    if (!parsed)
        fail(messages::undecodable);
    if (!parsed->is_object())
        fail(messages::invalid);
    const Json &manifest = *parsed;

    const Json *signature = member(manifest, "signature");
    if (!signature || !signature->is_object())
        fail(messages::unknownSignature);
    const auto algorithm = json::stringMember(*signature, "algorithm");
    const auto signatureKeyId = json::stringMember(*signature, "key_id");
    const auto value = json::stringMember(*signature, "value");
    // An absent member is an empty optional, which is unequal to any string, so a missing
    // algorithm or key_id fails here as well.
    if (algorithm != QStringLiteral("Ed25519") || signatureKeyId != keyId || !value)
        fail(messages::unknownSignature);
    const auto signatureBytes = crypto::base64Decode(value->toUtf8());
    if (!signatureBytes)
        fail(messages::undecodable);
    // Ed25519 signatures are 64 bytes and public keys 32. The lengths are settled before the
    // verifier receives the buffers.
    if (signatureBytes->size() != 64 || publicKey.size() != 32)
        fail(messages::badSignatureShape);
    if (!crypto::ed25519Verify(publicKey, KorvaUpdateManifest::signedMessage(manifest), *signatureBytes))
        fail(messages::signatureMismatch);
    // Proven from here on.

    if (!isOne(member(manifest, "schema")) || json::stringMember(manifest, "product") != QStringLiteral("korva"))
        fail(messages::notKorva);
    if (json::stringMember(manifest, "platform") != platform)
        fail(messages::otherPlatform);

    const auto version = json::stringMember(manifest, "version");
    const auto build = integerMember(manifest, "build");
    const auto size = integerMember(manifest, "size");
    const auto sha256 = json::stringMember(manifest, "sha256");
    const Json *mandatory = member(manifest, "mandatory");
    const auto publishedAt = json::stringMember(manifest, "published_at");
    // Each emptiness test stands before the dereference it guards, so the order within this
    // condition must stay. The upper limit on size also bounds what downloadAndVerify will write,
    // since it stops at the manifest's size.
    if (!version || !versionPattern().match(*version).hasMatch() || !build || *build < 1 || !size || *size < 1 ||
        *size > KorvaUpdateService::kMaxPackageBytes || !sha256 || !sha256Pattern().match(*sha256).hasMatch() ||
        !mandatory || !mandatory->is_boolean() || !publishedAt)
        fail(messages::badFields);
    if (!isotime::parse(*publishedAt))
        fail(messages::badPublishedAt);

    const auto manifestPlatform = platformFromName(platform);
    if (!manifestPlatform)
        fail(messages::invalid);
    // A null value stands in for an absent address, so absence ends in the same "invalid" message
    // as a value that is not a string.
    static const Json missing;
    const Json *downloadUrl = member(manifest, "download_url");
    const Json *notesUrl = member(manifest, "notes_url");
    KorvaUpdateManifest result;
    result.downloadUrl =
        KorvaUpdateService::_allowedUrl(downloadUrl ? *downloadUrl : missing, *manifestPlatform, releaseHost);
    // Called for its checks alone: a bad notes address rejects the manifest, but the address is
    // not kept. The mandatory and published_at members are likewise required and checked without
    // being copied to the result.
    KorvaUpdateService::_allowedNotesUrl(notesUrl ? *notesUrl : missing, releaseHost);

    result.platform = *manifestPlatform;
    result.version = *version;
    result.build = *build;
    result.size = *size;
    result.sha256 = *sha256;
    return result;
}

} // namespace

// These names appear in manifests and in server paths, so changing one changes which addresses are
// requested and accepted.
QString platformName(KorvaReleasePlatform platform)
{
    switch (platform) {
    case KorvaReleasePlatform::windows:
        return QStringLiteral("windows");
    case KorvaReleasePlatform::android:
        return QStringLiteral("android");
    case KorvaReleasePlatform::linuxDesktop:
        return QStringLiteral("linux");
    }
    return {};
}

std::optional<KorvaReleasePlatform> platformFromName(const QString &name)
{
    // Searches through platformName, so the two directions cannot disagree. The match is exact:
    // "linux" is found, "Linux" is not.
    for (const auto platform :
         {KorvaReleasePlatform::windows, KorvaReleasePlatform::android, KorvaReleasePlatform::linuxDesktop})
        if (platformName(platform) == name)
            return platform;
    return std::nullopt;
}

// Version "1.4.2" with build 37 reads "1.4.2+37".
QString KorvaUpdateManifest::displayVersion() const
{
    return version + QLatin1Char('+') + QString::number(build);
}

// Rebuilds the bytes the signature covers from the parsed object, so the spacing and top-level
// member order of the received text do not matter. The signature member is left out because it
// cannot cover itself. {"version":"1.0.0","signature":{…},"build":5} gives
// {"build":5,"version":"1.0.0"}. Only the top level is sorted here; nested values are written as
// json::dump orders them.
QByteArray KorvaUpdateManifest::signedMessage(const Json &manifest)
{
    std::vector<std::pair<QString, const Json *>> members;
    for (auto it = manifest.begin(); it != manifest.end(); ++it)
        if (it.key() != "signature")
            members.emplace_back(QString::fromStdString(it.key()), &it.value());
    std::sort(members.begin(), members.end(), [](const auto &a, const auto &b) { return utf16Less(a.first, b.first); });

    QByteArray message("{");
    for (const auto &[key, value] : members) {
        // A size above 1 means that a member already follows the opening brace, so a comma is due.
        if (message.size() > 1)
            message += ',';
        message += json::dump(Json(key.toStdString()));
        message += ':';
        message += json::dump(*value);
    }
    message += '}';
    return message;
}

KorvaUpdateManifest KorvaUpdateManifest::verifyJson(const QString &text, const QString &platform,
                                                    const QByteArray &publicKey, const QString &keyId,
                                                    const QString &releaseHost)
{
    // Counts UTF-16 units, not bytes, and comes before any conversion or parsing of the text.
    if (text.size() > kMaxManifestChars)
        fail(messages::tooLarge);
    try {
        return verifyParsed(text, platform, publicKey, keyId, releaseHost);
    } catch (const KorvaUpdateException &) {
        // Our own exceptions keep their specific message; anything else thrown along the way
        // becomes the general "invalid" one, so callers have a single type to handle.
        throw;
    } catch (...) {
        fail(messages::invalid);
    }
}

// Accepts an address under the platform's own release folder whose last segment is a plain file
// name with a fitting extension. For Windows, "/releases/korva/windows/1.2/Korva.EXE" passes,
// since subfolders are allowed and the extension ignores case; the same file under
// "/releases/korva/android/" does not. The returned address is the normalised one.
QUrl KorvaUpdateService::_allowedUrl(const Json &value, KorvaReleasePlatform platform, const QString &releaseHost)
{
    if (!value.is_string())
        fail(messages::downloadUrlInvalid);
    const auto url = releaseHostUrl(json::qstr(value.get<std::string>()), releaseHost);
    if (!url)
        fail(messages::downloadUrlUnsafe);
    const QString folder = QStringLiteral("/releases/korva/") + platformName(platform) + QLatin1Char('/');
    const QString name = lastSegment(*url);
    const QStringList extensions = requiredExtensions(platform);
    const bool extensionOk = std::any_of(extensions.begin(), extensions.end(),
                                         [&](const QString &ext) { return name.toLower().endsWith(ext); });
    if (!url->path(QUrl::FullyEncoded).startsWith(folder) || !extensionOk ||
        !fileNamePattern().match(name).hasMatch() || name == QStringLiteral(".") || name == QStringLiteral(".."))
        fail(messages::downloadUrlUnsafe);
    return *url;
}

QUrl KorvaUpdateService::_allowedNotesUrl(const Json &value, const QString &releaseHost)
{
    if (!value.is_string())
        fail(messages::notesUrlInvalid);
    const auto url = releaseHostUrl(json::qstr(value.get<std::string>()), releaseHost);
    if (!url || !url->path(QUrl::FullyEncoded).startsWith(QStringLiteral("/changelog/korva/")))
        fail(messages::notesUrlUnsafe);
    return *url;
}

// The first differing part decides: 1.10.0 is newer than 1.9.3 because 10 exceeds 9. With equal
// versions the build must be strictly greater, so the running release is not offered again. A
// version that cannot be read on either side means no update.
bool KorvaUpdateService::_isNewer(const QString &version, qint64 build) const
{
    const auto offered = versionParts(version);
    const auto running = versionParts(_settings.currentVersion);
    if (!offered || !running)
        return false;
    for (int i = 0; i < 3; ++i) {
        const int order = compareDigits((*offered)[i], (*running)[i]);
        if (order != 0)
            return order > 0;
    }
    return build > _settings.currentBuild;
}

KorvaUpdateService::KorvaUpdateService(QObject *parent) : KorvaUpdateService(KorvaUpdateSettings{}, parent)
{
}

KorvaUpdateService::KorvaUpdateService(KorvaUpdateSettings settings, QObject *parent)
    : QObject(parent), _settings(std::move(settings)), _client(new QNetworkAccessManager(this))
{
    // Later comparisons put this next to QUrl::host(), which is lower case; a capital letter left
    // here would make them fail.
    _settings.channel.host = _settings.channel.host.toLower();
    // Redirects are not followed: a 3xx answer arrives as such and is refused for not being 200,
    // so a checked address cannot lead on to an unchecked one.
    _client->setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
}

KorvaUpdateService::~KorvaUpdateService()
{
    // Runs while the network manager, a child of this object, still exists.
    close();
}

QUrl KorvaUpdateService::manifestUrl() const
{
    QUrl url;
    url.setScheme(kHttps);
    // In strict mode a malformed host makes the address unusable rather than being repaired;
    // checkForUpdate then refuses it.
    url.setHost(_settings.channel.host, QUrl::StrictMode);
    url.setPath(QStringLiteral("/update/korva/") + platformName(_settings.platform) + QStringLiteral("/stable.json"));
    return url;
}

void KorvaUpdateService::close()
{
    // Set before aborting, because abort() emits finished() at once and code reacting to it must
    // not be able to start another request.
    _closed = true;
    if (!_client)
        return;
    // Replies are children of the manager that created them, which is how they are found without a
    // list of our own.
    for (QNetworkReply *reply : _client->findChildren<QNetworkReply *>())
        if (!reply->isFinished())
            reply->abort();
}

QNetworkReply *KorvaUpdateService::_get(const QUrl &url, const QByteArray &accept)
{
    if (_closed)
        throw KorvaUpdateTransportError(Kind::Closed, "the update service was closed");
    QNetworkRequest request;
    QUrl target = url;
    // Redirects the connection to a fixed address and port for the release host alone; other hosts
    // are contacted as given.
    if (!_settings.connectToAddress.isEmpty() && url.host() == _settings.channel.host) {
        target.setHost(_settings.connectToAddress);
        target.setPort(_settings.connectToPort);
        // The certificate is still checked for the release host, and the server is still asked for it.
        request.setPeerVerifyName(url.host());
        request.setRawHeader("Host", url.host(QUrl::FullyEncoded).toLatin1());
    }
    // One request per exchange: HTTP/1.1 keeps the connect and head phases distinct and observable.
    request.setAttribute(QNetworkRequest::Http2AllowedAttribute, false);
    request.setUrl(target);
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    // Neither the cache nor cookies take part, so an old stored manifest cannot hide a new
    // release.
    request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
    request.setAttribute(QNetworkRequest::CacheSaveControlAttribute, false);
    request.setAttribute(QNetworkRequest::CookieLoadControlAttribute, QNetworkRequest::Manual);
    request.setAttribute(QNetworkRequest::CookieSaveControlAttribute, QNetworkRequest::Manual);
    if (!accept.isEmpty())
        request.setRawHeader("Accept", accept);
    // Sizes and digests are about the bytes as published; no transparent decompression.
    request.setRawHeader("Accept-Encoding", "identity");
    request.setHeader(QNetworkRequest::UserAgentHeader, QStringLiteral("Korva/") + _settings.currentVersion);

    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    tls.setPeerVerifyMode(QSslSocket::VerifyPeer);
    tls.setProtocol(QSsl::TlsV1_2OrLater);
    // This replaces the system's certificate authorities for the request; it does not add to them.
    if (!_settings.caCertificates.isEmpty())
        tls.setCaCertificates(_settings.caCertificates);
    request.setSslConfiguration(tls);

    QNetworkReply *reply = _client->get(request);
    // Without a limit, a package arriving faster than it is written to disk would pile up in
    // memory.
    reply->setReadBufferSize(kReadBufferBytes);
    return reply;
}

// An empty result means there is nothing to install, whether no manifest is published or the
// offered one is not newer. Failures are thrown and, as this is a coroutine, reach the caller when
// it awaits the task.
QCoro::Task<std::optional<KorvaUpdateManifest>> KorvaUpdateService::checkForUpdate()
{
    if (!isConfigured())
        fail(messages::notConfigured);
    const QUrl url = manifestUrl();
    if (!url.isValid() || url.scheme() != kHttps || url.host() != _settings.channel.host || url.port(443) != 443 ||
        !url.userInfo().isEmpty() || url.hasQuery() || url.hasFragment() ||
        url.path() !=
            QStringLiteral("/update/korva/") + platformName(_settings.platform) + QStringLiteral("/stable.json"))
        fail(messages::unsafeManifestUrl);
    try {
        // Awaiting inside the try brings the exceptions of _check to the handler below; handing on
        // its task unawaited would bypass it.
        co_return co_await _check();
    } catch (const KorvaUpdateTransportError &error) {
        // fail() does not return, so the cases do not run into each other. Closed is passed on as
        // it is, since closing is no connection problem to report.
        switch (error.kind()) {
        case Kind::Timeout:
            fail(messages::timedOut);
        case Kind::Network:
            fail(messages::noInternet);
        case Kind::Protocol:
            fail(messages::cannotConnect);
        case Kind::Closed:
            throw;
        }
        throw;
    }
}

QCoro::Task<std::optional<KorvaUpdateManifest>> KorvaUpdateService::_check()
{
    detail::Exchange exchange(_get(manifestUrl(), "application/json"), this);
    co_await exchange.waitForHead(_settings.connectTimeout, _settings.manifestHeadTimeout);

    // Nothing to learn from the body of an answer we do not use: dropping the connection discards it.
    if (exchange.status() == 404) {
        // A 404 counts as "no release published" and gives an empty result, unlike other
        // unexpected statuses, which are errors.
        exchange.abort();
        co_return std::nullopt;
    }
    const auto declared = exchange.declaredLength();
    if (exchange.status() != 200 || (declared && *declared > kMaxManifestBytes)) {
        exchange.abort();
        fail(messages::serverUnreachable);
    }

    exchange.setDeadline(_settings.manifestBodyTimeout);
    QByteArray body;
    for (;;) {
        QNetworkReply *reply = exchange.reply();
        // Asks for up to one byte beyond the cap: a body of exactly kMaxManifestBytes passes, and
        // a single further byte is enough to show that it is too long. The requested size stays at
        // least 1, because a longer body has already ended the loop.
        if (reply && reply->isOpen())
            body += reply->read(kMaxManifestBytes + 1 - body.size());
        // Without a declared length the body is held to the same cap as it arrives.
        if (body.size() > kMaxManifestBytes) {
            exchange.abort();
            fail(messages::serverUnreachable);
        }
        // Finishing is not enough, as bytes may still be buffered. In that case the loop reads
        // again without waiting, since a finished reply may signal no further change.
        if (exchange.finished() && (!reply || !reply->isOpen() || reply->bytesAvailable() == 0))
            break;
        if (!exchange.finished())
            co_await exchange.changed();
    }
    exchange.clearDeadline();
    exchange.ensureOpen();
    exchange.throwIfFailed();

    // Stateless makes a sequence cut off at the end an error instead of input to be continued, and
    // ConvertInitialBom keeps a leading byte order mark in the text.
    QStringDecoder decoder(QStringDecoder::Utf8,
                           QStringConverter::Flag::Stateless | QStringConverter::Flag::ConvertInitialBom);
    // decode() does its work only on conversion to QString. The type must stay spelled out: with
    // auto, hasError() would be asked before anything was decoded.
    const QString text = decoder.decode(body);
    if (decoder.hasError())
        throw KorvaUpdateEncodingError("the release manifest is not valid UTF-8");

    // ensureOpen() above: the service is still here.
    const KorvaReleaseChannel &channel = _settings.channel;
    KorvaUpdateManifest manifest = KorvaUpdateManifest::verifyJson(text, platformName(_settings.platform),
                                                                   channel.publicKey, channel.keyId, channel.host);
    if (!_isNewer(manifest.version, manifest.build))
        co_return std::nullopt;
    co_return manifest;
}

// The manifest is taken by value because the coroutine outlives the call and the caller's object
// may be gone by then. On success the caller gets the path and with it the file and its folder,
// which nothing here removes later; on failure both are cleared away.
QCoro::Task<QString> KorvaUpdateService::downloadAndVerify(KorvaUpdateManifest manifest)
{
    if (manifest.platform != _settings.platform)
        fail(messages::wrongDevice);
    if (!isConfigured())
        fail(messages::notConfigured);
    // The file name comes from the address, so the address is held to its rules again here, however
    // the manifest was made.
    const QUrl url = _allowedUrl(Json(manifest.downloadUrl.toString(QUrl::FullyEncoded).toStdString()),
                                 manifest.platform, _settings.channel.host);
    const QString fileName = lastSegment(url);
    const QString base = _settings.temporaryBase.isEmpty() ? QDir::tempPath() : _settings.temporaryBase;

    detail::Exchange exchange(_get(url, {}), this);
    co_await exchange.waitForHead(_settings.connectTimeout, _settings.packageHeadTimeout);
    const auto declared = exchange.declaredLength();
    // A declared length that differs from the signed size ends the download before anything is
    // created on disk. A missing length is allowed, as the bytes are counted below.
    if (exchange.status() != 200 || (declared && *declared != manifest.size)) {
        exchange.abort();
        fail(messages::packageUnavailable);
    }

    QTemporaryDir folder(QDir(base).filePath(QStringLiteral("korva-update-XXXXXX")));
    // Otherwise the folder object would delete the finished package on return. The price is that
    // each failure path below has to remove the folder itself.
    folder.setAutoRemove(false);
    if (!folder.isValid()) {
        exchange.abort();
        throw std::runtime_error("cannot create a temporary folder for the update");
    }
    const QString path = QDir(folder.path()).filePath(fileName);
    QFile file(path);
    // NewOnly refuses an existing file, so nothing already there is overwritten.
    if (!file.open(QIODevice::WriteOnly | QIODevice::NewOnly)) {
        exchange.abort();
        QDir().rmdir(folder.path());
        throw std::runtime_error("cannot create the update file");
    }

    try {
        Sha256Stream digest;
        qint64 count = 0;
        // Limits the time without progress, not the whole download: each non-empty chunk starts it
        // anew, so a slow but steady transfer may go on.
        exchange.setDeadline(_settings.packageStallTimeout);
        for (;;) {
            while (QNetworkReply *reply = exchange.reply()) {
                if (!reply->isOpen() || reply->bytesAvailable() <= 0)
                    break;
                const QByteArray chunk = reply->read(kChunkBytes);
                if (!chunk.isEmpty())
                    exchange.setDeadline(_settings.packageStallTimeout);
                // Counted before writing, so no byte past the signed size reaches the file. For a
                // size of 100000, chunks of 65536 and 34464 just fit; one more byte aborts.
                count += chunk.size();
                if (count > manifest.size) {
                    exchange.abort();
                    fail(messages::packageTooLarge);
                }
                if (file.write(chunk) != chunk.size())
                    throw std::runtime_error("cannot write the update file");
                // The digest takes the same bytes that were written, so the file need not be read
                // again.
                digest.add(chunk);
            }
            // Checked after the inner loop has emptied the buffer; testing it first could lose the
            // last bytes of a finished reply.
            if (exchange.finished())
                break;
            co_await exchange.changed();
        }
        exchange.clearDeadline();
        exchange.ensureOpen();
        exchange.throwIfFailed();
        // Buffered data may fail to reach the disk only now, for example when it is full; such a
        // file must not be reported as good.
        if (!file.flush())
            throw std::runtime_error("cannot write the update file");
        file.close();
        // The hex text is lower case, as sha256Pattern() requires of the manifest, so a plain
        // comparison is enough. A short download fails on the count before the digest is finished.
        if (count == manifest.size && QString::fromLatin1(digest.finish().toHex()) == manifest.sha256)
            co_return path;
        fail(messages::packageUnverified);
    } catch (...) {
        // Closed before removal because Windows does not delete an open file. A mismatch found
        // above also ends here, so an unverified package does not stay on disk.
        file.close();
        QFile::remove(path);
        // An emptied folder is of no use to anyone.
        QDir().rmdir(folder.path());
        throw;
    }
}

} // namespace korva::updates
