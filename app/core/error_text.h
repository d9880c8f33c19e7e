#pragma once

#include <QString>

#include <exception>

namespace korva {

// The one rule for what a person sees when an operation fails: a store's or service's own message
// (korva::Error, a host channel's PlatformException) unchanged; a wrong password or key as
// `wrongSecret` when the caller gives one; anything else (foreign exceptions, empty messages) as
// the caller's fallback, so no library's English text reaches a screen.
QString errorText(std::exception_ptr error, const QString &fallback, const QString &wrongSecret = QString());

// The failure's own text whatever its type (std::exception::what as UTF-8), for command-line
// output and logs where a foreign message is better than none. Never call it with secrets inside.
QString errorDetail(std::exception_ptr error);

} // namespace korva
