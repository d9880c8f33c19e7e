/*
 * Turns the signals of a QNetworkReply into steps a coroutine can await. Signal handlers record
 * status, error and completion in the exchange, then poke() marks a change and queues a zero timer
 * that resumes the waiting coroutine. The coroutine rechecks the recorded state after each wake,
 * since several signals may collapse into one. A single timer serves as the deadline of the
 * current phase, and its expiry aborts the reply, so a timeout arrives through the same finished
 * path as other endings.
 */
#include "app/features/updates/update_exchange.h"

namespace korva::updates::detail {

// Held by shared_ptr in the exchange, its awaiters and the queued timer, so a timer that fires
// after the exchange is gone still finds valid state.
struct WakeState {
    std::coroutine_handle<> handle;
    bool pending = false;
    bool queued = false;
};

bool Exchange::Changed::await_ready() const noexcept
{
    // A change that came while nobody waited is consumed at once, so a signal between two awaits
    // is not lost.
    return state->pending;
}

void Exchange::Changed::await_suspend(std::coroutine_handle<> handle) const noexcept
{
    // There is room for one handle, so one coroutine at a time may wait on an exchange.
    state->handle = handle;
}

void Exchange::Changed::await_resume() const noexcept
{
    state->pending = false;
    state->handle = {};
}

Exchange::Exchange(QNetworkReply *reply, const KorvaUpdateService *owner)
    : _reply(reply), _owner(owner), _wake(std::make_shared<WakeState>())
{
    _deadline.setSingleShot(true);
    connect(&_deadline, &QTimer::timeout, this, [this] {
        // Set before abort(), whose cancellation would otherwise be reported as Closed instead of
        // Timeout.
        _timedOut = true;
        abort();
    });
    // Connected once TLS is up or the request is out, whichever Qt reports first.
    const auto connected = [this] {
        _sent = true;
        poke();
    };
    connect(reply, &QNetworkReply::encrypted, this, connected);
    connect(reply, &QNetworkReply::requestSent, this, connected);
    connect(reply, &QNetworkReply::metaDataChanged, this, &Exchange::onMetaData);
    connect(reply, &QNetworkReply::readyRead, this, &Exchange::poke);
    connect(reply, &QNetworkReply::finished, this, &Exchange::onFinished);
    connect(reply, &QObject::destroyed, this, [this] {
        if (!_finished) {
            _finished = true;
            _error = QNetworkReply::OperationCanceledError;
        }
        poke();
    });
    // A reply that ended before the connections were made will not signal again.
    if (reply->isFinished())
        onFinished();
}

Exchange::~Exchange()
{
    if (_reply) {
        // Disconnecting first keeps the finished signal of abort() from reaching an object under
        // destruction.
        _reply->disconnect(this);
        if (!_reply->isFinished())
            _reply->abort();
        _reply->deleteLater();
    }
}

void Exchange::poke()
{
    _wake->pending = true;
    if (!_wake->handle || _wake->queued)
        return;
    _wake->queued = true;
    // Resuming inside the reply's own signal would let the caller delete the client under it; a
    // zero timer resumes from this thread's event loop instead.
    QTimer::singleShot(0, [state = _wake] {
        state->queued = false;
        if (auto handle = std::exchange(state->handle, {}))
            handle.resume();
    });
}

void Exchange::onMetaData()
{
    if (_reply) {
        const QVariant code = _reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
        if (code.isValid())
            _status = code.toInt();
    }
    poke();
}

void Exchange::onFinished()
{
    if (_finished)
        return;
    _finished = true;
    _deadline.stop();
    if (_reply) {
        if (_status == 0)
            onMetaData();
        _error = _reply->error();
        _errorText = _reply->errorString();
    }
    poke();
}

QCoro::Task<> Exchange::waitForHead(std::chrono::milliseconds connect, std::chrono::milliseconds head)
{
    // The two limits follow one another: with 15 s and 20 s, a head may take up to 35 s.
    setDeadline(connect);
    while (!_sent && _status == 0 && !_finished)
        co_await changed();
    ensureOpen();
    setDeadline(head);
    while (_status == 0 && !_finished)
        co_await changed();
    clearDeadline();
    ensureOpen();
    // The recorded failure is thrown first; Protocol remains for a reply that ended cleanly
    // without a status.
    if (_status == 0) {
        throwIfFailed();
        throw KorvaUpdateTransportError(KorvaUpdateTransportError::Kind::Protocol, "the reply ended without a head");
    }
}

std::optional<qint64> Exchange::declaredLength() const
{
    if (!_reply)
        return std::nullopt;
    const QVariant length = _reply->header(QNetworkRequest::ContentLengthHeader);
    if (!length.isValid())
        return std::nullopt;
    return length.toLongLong();
}

void Exchange::setDeadline(std::chrono::milliseconds timeout)
{
    _deadline.start(timeout);
}

void Exchange::abort()
{
    if (_reply && !_reply->isFinished())
        _reply->abort();
}

void Exchange::ensureOpen() const
{
    // A reply that vanished after its deadline passes here, so that throwIfFailed() can report the
    // timeout.
    if (!_owner || _owner->isClosed() || (!_reply && !_timedOut))
        throw KorvaUpdateTransportError(KorvaUpdateTransportError::Kind::Closed, "the update service was closed");
}

void Exchange::throwIfFailed() const
{
    using Kind = KorvaUpdateTransportError::Kind;
    if (!_finished || _error == QNetworkReply::NoError)
        return;
    const std::string detail = _errorText.toStdString();
    if (_timedOut)
        throw KorvaUpdateTransportError(Kind::Timeout, "no answer in time");
    switch (_error) {
    case QNetworkReply::OperationCanceledError:
        throw KorvaUpdateTransportError(Kind::Closed, detail);
    case QNetworkReply::TimeoutError:
    case QNetworkReply::ProxyTimeoutError:
        throw KorvaUpdateTransportError(Kind::Timeout, detail);
    case QNetworkReply::ConnectionRefusedError:
    case QNetworkReply::HostNotFoundError:
    case QNetworkReply::TemporaryNetworkFailureError:
    case QNetworkReply::NetworkSessionFailedError:
    case QNetworkReply::BackgroundRequestNotAllowedError:
    case QNetworkReply::UnknownNetworkError:
    case QNetworkReply::ProxyConnectionRefusedError:
    case QNetworkReply::ProxyConnectionClosedError:
    case QNetworkReply::ProxyNotFoundError:
    case QNetworkReply::UnknownProxyError:
        throw KorvaUpdateTransportError(Kind::Network, detail);
    default:
        // TLS failures, a connection closed mid-answer and malformed HTTP all mean the server
        // could not be talked to properly.
        throw KorvaUpdateTransportError(Kind::Protocol, detail);
    }
}

} // namespace korva::updates::detail
