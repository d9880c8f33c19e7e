/*
 * Talks to the sync service over HTTP and keeps this device's registration in a platform store.
 * The client methods build a path and an optional JSON body, hand them to _request with a bearer
 * where one is needed, and pick typed members out of the JSON object it returns. _request holds
 * the shared rules on address, TLS, time limits, answer size and the mapping of failures to
 * exceptions. Joining runs from a ticket shown as a QR value, through joinPairing and the other
 * device's decidePairing, to joinStatus. The sync key stays out of every request body built here:
 * it is made locally and travels in the QR value.
 */
#include "app/features/sync/korva_sync_client.h"
#include "app/features/sync/sync_service_address.h"

#include "app/core/crypto.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSslConfiguration>
#include <QTimer>

#include <coroutine>
#include <memory>

namespace korva::sync {

namespace {

namespace m = client_messages;

// Resumes from the event loop once the reply has finished, never inside the reply's own signal, so
// the caller may drop the reply and its manager right away.
struct ReplyFinished {
    QNetworkReply *reply;
    bool await_ready() const noexcept { return reply->isFinished(); }
    // The context object is the reply, so if the reply is destroyed before it finishes, the handle
    // is not resumed through this connection. A reply that is already finished skips this through
    // await_ready.
    void await_suspend(std::coroutine_handle<> handle) const
    {
        QObject::connect(
            reply, &QNetworkReply::finished, reply, [handle] { QTimer::singleShot(0, [handle] { handle.resume(); }); },
            Qt::SingleShotConnection);
    }
    void await_resume() const noexcept {}
};

// Leaves the deletion to the event loop, so a manager is not destroyed while its own signals are
// still on the stack. The reply is a child of the manager and goes with it.
struct DeleteLater {
    void operator()(QObject *object) const { object->deleteLater(); }
};

// Being noreturn, it lets the helpers below use the iterator right after their check without an
// else branch.
[[noreturn]] void typeError(const char *member)
{
    throw KorvaSyncTypeError(QString::fromLatin1(member));
}

// Missing and wrongly typed members fail alike, with the member's name in the error. Some callers
// discard the result and use this only as a type check.
QString text(const Json &object, const char *member)
{
    const auto it = object.find(member);
    if (it == object.end() || !it->is_string())
        typeError(member);
    return json::qstr(it->get<std::string>());
}

// Accepts whole JSON numbers that fit a qint64; 5.0 is stored as a floating value and is refused.
qint64 integer(const Json &object, const char *member)
{
    const auto it = object.find(member);
    if (it == object.end() || !it->is_number_integer())
        typeError(member);
    // Non-negative numbers are parsed as unsigned, so 9223372036854775808, one above INT64_MAX,
    // would pass the integer test and turn negative in the conversion below.
    if (it->is_number_unsigned() && it->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX))
        typeError(member);
    return it->get<qint64>();
}

// Cancellation is in this list, and abort() ends a reply with exactly that error. _request must
// therefore test its own timedOut and tooLarge flags before asking here.
bool isConnectionFailure(QNetworkReply::NetworkError error)
{
    switch (error) {
    case QNetworkReply::ConnectionRefusedError:
    case QNetworkReply::RemoteHostClosedError:
    case QNetworkReply::HostNotFoundError:
    case QNetworkReply::TemporaryNetworkFailureError:
    case QNetworkReply::NetworkSessionFailedError:
    case QNetworkReply::BackgroundRequestNotAllowedError:
    case QNetworkReply::UnknownNetworkError:
    case QNetworkReply::ProxyConnectionRefusedError:
    case QNetworkReply::ProxyConnectionClosedError:
    case QNetworkReply::ProxyNotFoundError:
    case QNetworkReply::UnknownProxyError:
    case QNetworkReply::OperationCanceledError:
        return true;
    default:
        return false;
    }
}

// Request ids come from the service or the command line; every character that could change the
// path's shape ("/", "..", "?") stays inside its one segment.
QByteArray pathSegment(const QString &value)
{
    // The dot is listed for encoding because it is otherwise left as it is: "a/../b" becomes
    // "a%2F%2E%2E%2Fb". The result is already encoded and must not be encoded a second time.
    return QUrl::toPercentEncoding(value, {}, ".");
}

} // namespace

// Derives from the general client exception, so a handler for it has to come before one for
// KorvaSyncClientException.
KorvaSyncConflict::KorvaSyncConflict() : KorvaSyncClientException(m::conflict)
{
}

KorvaSyncTypeError::KorvaSyncTypeError(const QString &member)
    : Error(QStringLiteral("Eşitleme sunucusunun yanıtında \"%1\" beklenen türde değil.").arg(member))
{
}

Json KorvaSyncDevice::toJson() const
{
    Json object = Json::object();
    object["profileId"] = json::utf8(profileId);
    object["deviceId"] = json::utf8(deviceId);
    object["deviceToken"] = json::utf8(deviceToken);
    // A device without a key is written with an explicit null, so the member is present either
    // way.
    object["syncKey"] = syncKey ? Json(json::utf8(*syncKey)) : Json(nullptr);
    return object;
}

// The three identity members are required and the sync key is optional. The error raised here
// doesn't say which member was missing, which is why callers reading a server answer check each
// one with text() first.
KorvaSyncDevice KorvaSyncDevice::fromJson(const Json &object)
{
    const auto profile = json::stringMember(object, "profileId");
    const auto device = json::stringMember(object, "deviceId");
    const auto token = json::stringMember(object, "deviceToken");
    if (!profile || !device || !token)
        throw KorvaSyncFormatError(m::badDeviceRecord);
    return {*profile, *device, *token, json::stringMember(object, "syncKey")};
}

KorvaSyncDevice KorvaSyncDevice::withSyncKey(QString key) const
{
    KorvaSyncDevice copy = *this;
    copy.syncKey = std::move(key);
    return copy;
}

// The colon is the separator, so the value can be read back only if neither the ticket nor the key
// contains one.
QString KorvaPairingTicket::qrValue() const
{
    return QStringLiteral("korva-sync:v2:") + ticket + QLatin1Char(':') + syncKey;
}

KorvaPairingTicket KorvaPairingTicket::fromQrValue(const QString &value)
{
    static const QString prefix = QStringLiteral("korva-sync:v2:");
    const QString trimmed = value.trimmed();
    if (!trimmed.startsWith(prefix))
        throw KorvaSyncClientException(m::badQrValue);
    // "korva-sync:v2:T1:K1" leaves "T1:K1" and gives two parts. "T1:K1:x" gives three and "T1:"
    // gives an empty key, and both are refused.
    const QStringList parts = trimmed.mid(prefix.size()).split(QLatin1Char(':'));
    if (parts.size() != 2 || parts[0].isEmpty() || parts[1].isEmpty())
        throw KorvaSyncClientException(m::badQrValue);
    return {parts[0], parts[1]};
}

// Chosen at compile time, so it tells the platform and not the machine's own name. createProfile
// sends it as the device name.
QString localDeviceName()
{
#if defined(Q_OS_WIN)
    return QStringLiteral("Windows bilgisayar");
#elif defined(Q_OS_MACOS)
    return QStringLiteral("Mac bilgisayar");
#else
    return QStringLiteral("Linux bilgisayar");
#endif
}

KorvaSyncClient::KorvaSyncClient(QUrl baseUrl)
{
    _settings.baseUrl = std::move(baseUrl);
}

KorvaSyncClient::KorvaSyncClient(KorvaSyncClientSettings settings) : _settings(std::move(settings))
{
}

// Makes the base path end in a slash so that a relative path can simply be appended: "/api"
// becomes "/api/", while "/api/" stays as it is.
QUrl KorvaSyncClient::_directoryUri() const
{
    QUrl url = _settings.baseUrl;
    const QString path = url.path();
    if (!path.endsWith(QLatin1Char('/')))
        url.setPath(path + QLatin1Char('/'));
    return url;
}

// Chosen by status alone, whichever call was made. Statuses without their own text, such as 500 or
// an unfollowed 302, show their number; 409 is turned into KorvaSyncConflict before this is
// reached.
QString KorvaSyncClient::_friendlyError(int status)
{
    switch (status) {
    case 401:
        return QStringLiteral("Bu cihazın eşitleme erişimi iptal edilmiş veya geçersiz.");
    case 403:
        return QStringLiteral("Cihaz eşleştirmesine izin verilmiyor.");
    case 404:
        return QStringLiteral("Eşleme isteği bulunamadı veya süresi doldu.");
    case 429:
        return QStringLiteral("Çok fazla deneme yapıldı. Biraz sonra yeniden dene.");
    default:
        return QStringLiteral("Eşitleme sunucusu isteği kabul etmedi (%1).").arg(status);
    }
}

// Arguments are taken by value because the coroutine goes on using its frame after the caller's
// statement has ended. The client itself is held only through this, and _settings is read again
// while waiting, so the client must outlive the task.
QCoro::Task<Json> KorvaSyncClient::_request(QByteArray method, QString path, std::optional<Json> body,
                                            QString bearer) const
{
    if (_settings.baseUrl.isEmpty())
        throw KorvaSyncClientException(m::notConfigured);
    // The bearer token must never travel in the clear beyond this machine.
    if (!KorvaSyncServiceAddress::isAllowed(_settings.baseUrl))
        throw KorvaSyncClientException(m::insecureAddress);

    // One slash is dropped because _directoryUri supplies it: "/api/" and "/snapshot" give
    // "/api/snapshot". The parts are joined in encoded form so that the escapes made by
    // pathSegment are kept as they are.
    const QByteArray relative = path.startsWith(QLatin1Char('/')) ? path.mid(1).toUtf8() : path.toUtf8();
    const QUrl url = QUrl::fromEncoded(_directoryUri().toEncoded() + relative, QUrl::StrictMode);

    // A client of its own for this one request, dropped (with its connection) when the request ends.
    std::unique_ptr<QNetworkAccessManager, DeleteLater> manager(new QNetworkAccessManager());
    // A redirect is not followed, so the bearer is not carried on to another address. The 3xx
    // status comes back as an ordinary answer and ends in an exception below.
    manager->setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);

    QNetworkRequest request(url);
    request.setAttribute(QNetworkRequest::Http2AllowedAttribute, false);
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    // Cache, cookies and remembered credentials are all switched off, so the outcome depends on
    // this request alone and the answer is not kept in a cache.
    request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
    request.setAttribute(QNetworkRequest::CacheSaveControlAttribute, false);
    request.setAttribute(QNetworkRequest::CookieLoadControlAttribute, QNetworkRequest::Manual);
    request.setAttribute(QNetworkRequest::CookieSaveControlAttribute, QNetworkRequest::Manual);
    request.setAttribute(QNetworkRequest::AuthenticationReuseAttribute, QNetworkRequest::Manual);
    request.setRawHeader("Accept", "application/json");
    if (!bearer.isEmpty())
        request.setRawHeader("Authorization", "Bearer " + bearer.toUtf8());
    QByteArray payload;
    if (body) {
        payload = json::dump(*body);
        request.setRawHeader("Content-Type", "application/json; charset=utf-8");
    }
    // Also covers a POST without a body, as createTicket sends, which then states a length of 0.
    if (method != "GET")
        request.setHeader(QNetworkRequest::ContentLengthHeader, payload.size());

    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    tls.setPeerVerifyMode(QSslSocket::VerifyPeer);
    tls.setProtocol(QSsl::TlsV1_2OrLater);
    // Adds to the default authorities and does not replace them, so certificates the system
    // accepts keep working.
    if (!_settings.caCertificates.isEmpty())
        tls.addCaCertificates(_settings.caCertificates);
    request.setSslConfiguration(tls);

    QNetworkReply *reply =
        method == "GET" ? manager->get(request) : manager->sendCustomRequest(request, method, payload);
    // The manager keeps a shared copy to upload; wiping now would send zeros.
    payload = QByteArray();

    // Connecting (name, TCP and TLS) is held to the connect and open limits together, since Qt
    // reports no separate moment for the TCP connection; then the answer gets its own limit, and
    // while the body arrives that limit applies to every pause between its pieces.
    QObject watch;
    // One timer serves every phase and is re-armed as the exchange moves on. The handlers below
    // capture these locals by reference, which works because they live in the coroutine frame
    // across the suspension.
    QTimer deadline;
    deadline.setSingleShot(true);
    bool timedOut = false, tooLarge = false, connected = false;
    QByteArray answer;
    QObject::connect(&deadline, &QTimer::timeout, &watch, [&] {
        timedOut = true;
        reply->abort();
    });
    // Over TLS both encrypted and requestSent arrive, and only the first one counts, so sending
    // the request uses up part of the response limit. Without TLS, requestSent is the first sign
    // of a connection.
    const auto onConnected = [&] {
        if (connected)
            return;
        connected = true;
        deadline.start(_settings.responseTimeout);
    };
    QObject::connect(reply, &QNetworkReply::encrypted, &watch, onConnected);
    QObject::connect(reply, &QNetworkReply::requestSent, &watch, onConnected);
    // Unlike onConnected this re-arms the timer each time, and it sets connected so that a late
    // requestSent can't extend the limit again.
    QObject::connect(reply, &QNetworkReply::metaDataChanged, &watch, [&] {
        connected = true;
        deadline.start(_settings.responseTimeout);
    });
    // Collects the body piece by piece so the size limit takes effect while data is still
    // arriving. The flag is set before abort(), because abort() can emit further signals into this
    // handler.
    QObject::connect(reply, &QNetworkReply::readyRead, &watch, [&] {
        if (tooLarge)
            return;
        answer += reply->readAll();
        if (answer.size() > kMaxAnswerBytes) {
            tooLarge = true;
            reply->abort();
            return;
        }
        deadline.start(_settings.responseTimeout);
    });
    // The smaller limit wins: with 10 s to connect and 15 s to open, the timer fires after 10 s
    // unless a connection signal re-arms it first.
    deadline.start(std::min(_settings.connectTimeout, _settings.openTimeout));

    const ReplyFinished finished{reply};
    co_await finished;
    deadline.stop();
    // Picks up bytes that arrived with the end of the reply. After an abort the answer is not
    // used, so nothing more is read.
    if (!tooLarge && !timedOut)
        answer += reply->readAll();

    const QVariant statusAttribute = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    const QNetworkReply::NetworkError error = reply->error();
    const QString errorText = reply->errorString();
    // The reply outlives this frame, since its manager is deleted later from the event loop.
    // Cutting the links keeps late signals away from handlers that refer to these locals.
    reply->disconnect(&watch);

    // The order of these tests matters. Both local aborts leave OperationCanceledError on the
    // reply, which isConnectionFailure would report as a failure to connect.
    if (tooLarge)
        throw KorvaSyncClientException(m::unreadableAnswer);
    if (timedOut || error == QNetworkReply::TimeoutError || error == QNetworkReply::ProxyTimeoutError)
        throw KorvaSyncClientException(m::timedOut);
    if (isConnectionFailure(error))
        throw KorvaSyncClientException(m::cannotConnect);
    if (error == QNetworkReply::SslHandshakeFailedError)
        throw KorvaSyncTransportError(m::tlsFailed);
    // Without a status no HTTP answer was received, so there is nothing to map to a message.
    if (!statusAttribute.isValid())
        throw KorvaSyncTransportError(m::unreadableAnswer);
    const int status = statusAttribute.toInt();
    // Only HTTP's own status errors may come with an answer worth reading; anything else broke the exchange.
    const bool httpStatusError =
        (error >= QNetworkReply::ContentAccessDenied && error <= QNetworkReply::UnknownContentError) ||
        (error >= QNetworkReply::ProtocolInvalidOperationError && error <= QNetworkReply::UnknownServerError) ||
        error == QNetworkReply::AuthenticationRequiredError;
    if (error != QNetworkReply::NoError && !httpStatusError)
        throw KorvaSyncTransportError(m::unreadableAnswer + QStringLiteral(" (") + errorText + QLatin1Char(')'));

    // The body must be a JSON object for every status. A 404 with an HTML page is reported as
    // unreadable and not with its friendly text, and a success with an empty body fails as well.
    auto parsed = json::parse(answer);
    // The raw text may hold tokens, so it is wiped before any of the exits below.
    crypto::cleanse(answer);
    if (!parsed || !parsed->is_object())
        throw KorvaSyncClientException(m::unreadableAnswer);
    if (status >= 200 && status <= 299)
        co_return std::move(*parsed);
    if (status == 409)
        throw KorvaSyncConflict();
    throw KorvaSyncClientException(_friendlyError(status));
}

QCoro::Task<KorvaSyncDevice> KorvaSyncClient::createProfile() const
{
    Json body = Json::object();
    body["deviceName"] = json::utf8(localDeviceName());
    auto requesting = _request("POST", QStringLiteral("/profiles"), std::move(body), {});
    const Json answer = co_await requesting;
    // The results are dropped on purpose: these calls make a bad member fail with its name, which
    // fromJson would not give.
    text(answer, "profileId");
    text(answer, "deviceId");
    text(answer, "deviceToken");
    // The key is generated here after the service has answered, and it replaces any syncKey the
    // answer may have held.
    co_return KorvaSyncDevice::fromJson(answer).withSyncKey(crypto::randomKeyText());
}

// The sync key is not sent; it is only paired with the ticket for the QR value. expiresAt is
// checked for its type but not passed on.
QCoro::Task<KorvaPairingTicket> KorvaSyncClient::createTicket(KorvaSyncDevice device, QString syncKey) const
{
    auto requesting = _request("POST", QStringLiteral("/pairing/tickets"), std::nullopt, device.deviceToken);
    const Json answer = co_await requesting;
    QString ticket = text(answer, "ticket");
    integer(answer, "expiresAt");
    co_return KorvaPairingTicket{std::move(ticket), std::move(syncKey)};
}

QCoro::Task<QList<KorvaPairingRequest>> KorvaSyncClient::pendingRequests(KorvaSyncDevice device) const
{
    auto requesting = _request("GET", QStringLiteral("/pairing/requests"), std::nullopt, device.deviceToken);
    const Json answer = co_await requesting;
    const auto list = answer.find("requests");
    if (list == answer.end() || !list->is_array())
        throw KorvaSyncFormatError(m::badRequestList);
    QList<KorvaPairingRequest> requests;
    // Elements that aren't objects are skipped, but an object with a missing or wrongly typed
    // member throws and fails the whole list. The members here use underscores, unlike the
    // camelCase of the other answers.
    for (const Json &element : *list) {
        if (!element.is_object())
            continue;
        KorvaPairingRequest request{text(element, "request_id"), text(element, "approval_code"),
                                    text(element, "device_name")};
        integer(element, "created_at");
        requests.append(std::move(request));
    }
    co_return requests;
}

// The answer's content is ignored, but it must still be a JSON object for _request to succeed.
// Returning without an exception means the service gave a 2xx status.
QCoro::Task<> KorvaSyncClient::decidePairing(KorvaSyncDevice device, QString requestId, bool approve) const
{
    const QString path = QStringLiteral("/pairing/requests/") + QString::fromLatin1(pathSegment(requestId)) +
                         (approve ? QStringLiteral("/approve") : QStringLiteral("/deny"));
    auto requesting = _request("POST", path, std::nullopt, device.deviceToken);
    co_await requesting;
}

QCoro::Task<KorvaSyncSnapshot> KorvaSyncClient::getSnapshot(KorvaSyncDevice device) const
{
    auto requesting = _request("GET", QStringLiteral("/snapshot"), std::nullopt, device.deviceToken);
    const Json answer = co_await requesting;
    KorvaSyncSnapshot snapshot;
    const auto ciphertext = answer.find("ciphertext");
    if (ciphertext == answer.end())
        typeError("ciphertext");
    // Null is a valid answer and leaves the snapshot's ciphertext at its initial value, whereas a
    // missing member is an error. The revision is required in both cases.
    if (!ciphertext->is_null()) {
        if (!ciphertext->is_string())
            typeError("ciphertext");
        const auto bytes = crypto::base64Decode(QByteArray::fromStdString(ciphertext->get<std::string>()));
        if (!bytes)
            throw KorvaSyncFormatError(m::unreadableAnswer);
        snapshot.ciphertext = QString::fromUtf8(*bytes);
    }
    snapshot.revision = integer(answer, "revision");
    co_return snapshot;
}

// baseRevision tells the service which revision the envelope was built on. A 409 answer reaches
// the caller as KorvaSyncConflict with nothing retried here; on success the revision from the
// answer is returned. The envelope's UTF-8 bytes go out as base64, which getSnapshot undoes.
QCoro::Task<qint64> KorvaSyncClient::putSnapshot(KorvaSyncDevice device, qint64 baseRevision, QString envelope) const
{
    Json body = Json::object();
    body["baseRevision"] = baseRevision;
    body["ciphertext"] = crypto::base64Encode(envelope.toUtf8()).toStdString();
    auto requesting = _request("PUT", QStringLiteral("/snapshot"), std::move(body), device.deviceToken);
    const Json answer = co_await requesting;
    co_return integer(answer, "revision");
}

// Sent without a bearer, since the joining device has no token yet. The requestId and pollSecret
// returned here are what joinStatus needs.
QCoro::Task<KorvaJoinRequest> KorvaSyncClient::joinPairing(QString ticket, QString deviceName) const
{
    Json body = Json::object();
    body["ticket"] = json::utf8(ticket);
    body["deviceName"] = json::utf8(deviceName);
    auto requesting = _request("POST", QStringLiteral("/pairing/join"), std::move(body), {});
    const Json answer = co_await requesting;
    co_return KorvaJoinRequest{text(answer, "requestId"), text(answer, "approvalCode"), text(answer, "pollSecret"),
                               integer(answer, "expiresAt")};
}

QCoro::Task<KorvaJoinStatus> KorvaSyncClient::joinStatus(QString requestId, QString pollSecret) const
{
    const QString path = QStringLiteral("/pairing/join/") + QString::fromLatin1(pathSegment(requestId));
    // The poll secret takes the place of the device token as the bearer.
    auto requesting = _request("GET", path, std::nullopt, pollSecret);
    const Json answer = co_await requesting;
    const QString state = text(answer, "status");
    KorvaJoinStatus status;
    if (state == QLatin1String("approved")) {
        status.state = KorvaJoinStatus::State::approved;
        text(answer, "profileId");
        text(answer, "deviceId");
        text(answer, "deviceToken");
        status.device = KorvaSyncDevice::fromJson(answer);
        // Any key in the answer is discarded. The joining device has it from the QR value and has
        // to add it, for example with withSyncKey, before storing the device.
        status.device->syncKey.reset();
    } else if (state == QLatin1String("denied")) {
        status.state = KorvaJoinStatus::State::denied;
    } else if (state == QLatin1String("expired")) {
        status.state = KorvaJoinStatus::State::expired;
    }
    // A status other than the three above is not an error; the state then keeps the initial value
    // from KorvaJoinStatus.
    co_return status;
}

KorvaSyncDeviceStore::KorvaSyncDeviceStore(bridge::Messenger *messenger)
    : _channel(messenger, QString::fromLatin1(kChannel))
{
}

// Tells an absent record from a damaged one: no value or an empty string gives nullopt, while text
// that isn't a JSON object, or lacks a required member, throws.
QCoro::Task<std::optional<KorvaSyncDevice>> KorvaSyncDeviceStore::read() const
{
    auto calling = _channel.invokeMethod(QStringLiteral("read"));
    QVariant reply = co_await calling;
    if (!reply.isValid() || reply.isNull())
        co_return std::nullopt;
    QByteArray text = reply.toString().toUtf8();
    reply.clear();
    if (text.isEmpty())
        co_return std::nullopt;
    auto parsed = json::parse(text);
    crypto::cleanse(text);
    if (!parsed || !parsed->is_object())
        throw KorvaSyncFormatError(m::badDeviceRecord);
    co_return KorvaSyncDevice::fromJson(*parsed);
}

QCoro::Task<> KorvaSyncDeviceStore::write(KorvaSyncDevice device) const
{
    // The whole record travels as one JSON string under "value", and read() expects that same
    // string back as the plain reply.
    QVariantMap arguments{{QStringLiteral("value"), QString::fromUtf8(json::dump(device.toJson()))}};
    auto calling = _channel.invokeMethod(QStringLiteral("write"), std::move(arguments));
    co_await calling;
}

QCoro::Task<> KorvaSyncDeviceStore::clear() const
{
    auto calling = _channel.invokeMethod(QStringLiteral("delete"));
    co_await calling;
}

} // namespace korva::sync
