#pragma once

#include "app/core/errors.h"

#include <QString>

#include <stdexcept>

namespace korva::mail {

// The session's own refusals ("Posta sunucusuna bağlı değil." and the rest), shown as they are.
class MailStateException : public Error {
public:
    using Error::Error;
};

// Input the session cannot send ("Alıcı adresi gerekli.").
class MailFormatException : public Error {
public:
    using Error::Error;
};

// The network failed: no connection, a broken TLS handshake or certificate, a time-out, a drop.
class MailConnectionError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The server answered with a refusal (a login turned down, a command rejected). `reason` is the
// server's own words ("550 No such user here", an IMAP NO text), cleaned for showing; may be empty.
class MailServerError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
    MailServerError(const std::string &what, QString reason) : std::runtime_error(what), _reason(std::move(reason)) {}
    const QString &reason() const { return _reason; }

private:
    QString _reason;
};

// The IMAP or SMTP server turned the address and password down.
class MailLoginRefused : public MailServerError {
public:
    using MailServerError::MailServerError;
};

} // namespace korva::mail
