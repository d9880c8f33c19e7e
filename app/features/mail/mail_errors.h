#pragma once

#include "app/core/errors.h"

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

// The server answered with a refusal (a login turned down, a command rejected).
class MailServerError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

} // namespace korva::mail
