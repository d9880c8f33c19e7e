#pragma once

// Named method channels between the host and the application: the host registers handlers,
// the application calls them as coroutines. Values are null (an invalid QVariant), bool,
// integers, QString, QVariantList and QVariantMap with string keys.

#include <QCoro/QCoroTask>
#include <QObject>
#include <QString>
#include <QVariant>

#include <coroutine>
#include <exception>
#include <functional>
#include <memory>
#include <unordered_map>

namespace korva::bridge {

struct MethodCall {
    QString method;
    QVariant arguments;

    // A value counts only when the arguments are a map, the key is there and holds a non-empty string.
    QString stringArgument(const QString &key) const;
};

struct Reply {
    enum class Kind { Success, Error, NotImplemented };
    Kind kind = Kind::NotImplemented;
    QVariant value;
    QString code;
    QString message;
};

// Hands a handler's answer back to the caller. Only the first reply counts; a result dropped
// without any reply answers "not implemented", so no caller waits forever.
class MethodResult {
public:
    explicit MethodResult(std::function<void(Reply)> deliver);
    MethodResult(MethodResult &&) noexcept = default;
    MethodResult &operator=(MethodResult &&) noexcept = default;
    MethodResult(const MethodResult &) = delete;
    MethodResult &operator=(const MethodResult &) = delete;
    ~MethodResult();

    void success(const QVariant &value = {});
    void error(const QString &code, const QString &message);
    void notImplemented();
    bool replied() const { return !_deliver; }

private:
    void _reply(Reply reply);
    std::function<void(Reply)> _deliver;
};

using MethodHandler = std::function<void(const MethodCall &, MethodResult)>;

class Messenger : public QObject {
    Q_OBJECT
public:
    explicit Messenger(QObject *parent = nullptr);

    // An empty handler removes the channel's handler.
    void setHandler(const QString &channel, MethodHandler handler);
    bool hasHandler(const QString &channel) const;

    // Answers later from the event loop, in the order calls were sent, never from inside send().
    void send(const QString &channel, MethodCall call, std::function<void(Reply)> onReply);

private:
    void _dispatch(const QString &channel, const MethodCall &call, std::function<void(Reply)> onReply);
    std::unordered_map<QString, MethodHandler> _handlers;
};

// The handler answered with an error.
class PlatformException : public std::exception {
public:
    PlatformException(QString code, QString message);
    const char *what() const noexcept override { return _what.constData(); }
    QString code;
    QString message;

private:
    QByteArray _what;
};

// Nobody answers this channel or method.
class MissingPluginException : public std::exception {
public:
    MissingPluginException(QString channel, QString method);
    const char *what() const noexcept override { return _what.constData(); }
    QString channel;
    QString method;

private:
    QByteArray _what;
};

// The messenger that the application's channel wrappers use unless given one; set once at start.
Messenger *defaultMessenger();
void setDefaultMessenger(Messenger *messenger);

class MethodChannel {
public:
    MethodChannel(Messenger *messenger, QString name);

    const QString &name() const { return _name; }

    // Returns the reply's value; throws PlatformException or MissingPluginException.
    QCoro::Task<QVariant> invokeMethod(QString method, QVariant arguments = {}) const;

private:
    Messenger *_messenger;
    QString _name;
};

} // namespace korva::bridge
