#pragma once

#include <QString>

#include <exception>

namespace korva {

// Base of every store's and service's exception: exactly one Turkish message, shown unchanged.
class Error : public std::exception {
public:
    explicit Error(QString message) : _message(std::move(message)), _utf8(_message.toUtf8()) {}
    const QString &message() const { return _message; }
    const char *what() const noexcept override { return _utf8.constData(); }

private:
    QString _message;
    QByteArray _utf8;
};

// Base of the message-less "wrong password or key" types.
class WrongSecret : public std::exception {
public:
    const char *what() const noexcept override { return "wrong password"; }
};

} // namespace korva
