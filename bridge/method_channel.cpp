/*
 * Carries method calls from coroutines to handlers registered by channel name and brings one reply
 * back for each. MethodChannel::invokeMethod suspends on a ReplyAwaiter, whose call Messenger
 * queues on its event loop; _dispatch then looks up the handler and gives it a MethodResult.
 * Answering that result resumes the coroutine, which returns the value or throws. The handler
 * table has no lock, so handlers belong on the messenger's own thread, where dispatch runs.
 */
#include "bridge/method_channel.h"

#include <QMetaObject>
#include <QPointer>

namespace korva::bridge {

QString MethodCall::stringArgument(const QString &key) const
{
    // Nothing is converted: the number 5 under the key gives an empty string, just as a missing
    // key does.
    if (arguments.typeId() != QMetaType::QVariantMap)
        return {};
    const QVariant value = arguments.toMap().value(key);
    if (value.typeId() != QMetaType::QString)
        return {};
    return value.toString();
}

MethodResult::MethodResult(std::function<void(Reply)> deliver) : _deliver(std::move(deliver)) {}

MethodResult::~MethodResult()
{
    // A handler may move the result elsewhere and answer later; this fallback runs only when an
    // owner still holding the callback goes away.
    if (_deliver)
        notImplemented();
}

void MethodResult::success(const QVariant &value)
{
    _reply({Reply::Kind::Success, value, {}, {}});
}

void MethodResult::error(const QString &code, const QString &message)
{
    _reply({Reply::Kind::Error, {}, code, message});
}

void MethodResult::notImplemented()
{
    _reply({Reply::Kind::NotImplemented, {}, {}, {}});
}

void MethodResult::_reply(Reply reply)
{
    if (!_deliver)
        return;
    // The callback is moved out and cleared before it runs, because it can resume the waiting
    // coroutine at once. A second reply made meanwhile finds _deliver empty and is ignored.
    auto deliver = std::move(_deliver);
    _deliver = nullptr;
    deliver(std::move(reply));
}

Messenger::Messenger(QObject *parent) : QObject(parent) {}

void Messenger::setHandler(const QString &channel, MethodHandler handler)
{
    if (handler)
        _handlers[channel] = std::move(handler);
    else
        _handlers.erase(channel);
}

bool Messenger::hasHandler(const QString &channel) const
{
    return _handlers.contains(channel);
}

void Messenger::send(const QString &channel, MethodCall call, std::function<void(Reply)> onReply)
{
    // Queued even when the caller is on the same thread, so the awaiting coroutine is fully
    // suspended before a reply can resume it.
    QMetaObject::invokeMethod(
        this, [this, channel, call = std::move(call), onReply = std::move(onReply)]() mutable {
            _dispatch(channel, call, std::move(onReply));
        },
        Qt::QueuedConnection);
}

void Messenger::_dispatch(const QString &channel, const MethodCall &call, std::function<void(Reply)> onReply)
{
    const auto it = _handlers.find(channel);
    if (it == _handlers.end()) {
        // A default Reply has the kind NotImplemented, so an unknown channel ends as
        // MissingPluginException in invokeMethod.
        onReply({});
        return;
    }
    // Copy: a handler may replace itself while it runs.
    MethodHandler handler = it->second;
    handler(call, MethodResult(std::move(onReply)));
}

// The text is built from the members, since the parameters have been moved from by then; this
// relies on _what being declared last. Code "io" with message "disk full" gives "io: disk full".
PlatformException::PlatformException(QString code_, QString message_)
    : code(std::move(code_)), message(std::move(message_)), _what((code + QLatin1String(": ") + message).toUtf8())
{
}

MissingPluginException::MissingPluginException(QString channel_, QString method_)
    : channel(std::move(channel_)), method(std::move(method_)),
      _what(QStringLiteral("No implementation found for method %1 on channel %2").arg(method, channel).toUtf8())
{
}

namespace {
// Does not own the messenger, and turns null by itself when that object is destroyed.
QPointer<Messenger> g_defaultMessenger;
}

Messenger *defaultMessenger()
{
    return g_defaultMessenger.data();
}

void setDefaultMessenger(Messenger *messenger)
{
    g_defaultMessenger = messenger;
}

MethodChannel::MethodChannel(Messenger *messenger, QString name) : _messenger(messenger), _name(std::move(name)) {}

namespace {

// Lives in the frame of the suspended coroutine, which keeps the captured this valid until the
// reply arrives.
struct ReplyAwaiter {
    QPointer<Messenger> messenger;
    QString channel;
    MethodCall call;
    Reply reply;

    // Without a messenger the coroutine does not suspend, and the untouched reply reads as not
    // implemented.
    bool await_ready() const noexcept { return messenger.isNull(); }
    void await_suspend(std::coroutine_handle<> handle)
    {
        messenger->send(channel, std::move(call), [this, handle](Reply r) {
            reply = std::move(r);
            // Must come after the reply is stored, as resuming runs await_resume straight away.
            handle.resume();
        });
    }
    Reply await_resume() { return std::move(reply); }
};

} // namespace

QCoro::Task<QVariant> MethodChannel::invokeMethod(QString method, QVariant arguments) const
{
    // Copied into the coroutine frame, so nothing after the co_await reads this MethodChannel,
    // which may be gone by then.
    const QString channel = _name;
    // A named awaiter: GCC 12 mishandles non-trivial temporaries inside a co_await expression.
    ReplyAwaiter awaiter{_messenger, channel, MethodCall{method, std::move(arguments)}, {}};
    Reply reply = co_await awaiter;
    switch (reply.kind) {
    case Reply::Kind::Success:
        co_return reply.value;
    case Reply::Kind::Error:
        throw PlatformException(reply.code, reply.message);
    case Reply::Kind::NotImplemented:
        break;
    }
    throw MissingPluginException(channel, method);
}

} // namespace korva::bridge
