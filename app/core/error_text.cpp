/*
 * Rethrows a captured exception so that its type selects the text: errorText replaces foreign or
 * empty messages with the caller's fallback, while errorDetail hands them out as they are.
 */
#include "app/core/error_text.h"

#include "app/core/errors.h"
#include "bridge/method_channel.h"

namespace korva {

QString errorText(std::exception_ptr error, const QString &fallback, const QString &wrongSecret)
{
    // Rethrowing a null pointer is undefined behaviour, so it is answered first.
    if (!error)
        return fallback;
    try {
        std::rethrow_exception(error);
    } catch (const Error &own) {
        return own.message().isEmpty() ? fallback : own.message();
    } catch (const WrongSecret &) {
        return wrongSecret.isEmpty() ? fallback : wrongSecret;
    } catch (const bridge::PlatformException &platform) {
        return platform.message.isEmpty() ? fallback : platform.message;
    } catch (...) {
        return fallback;
    }
}

QString errorDetail(std::exception_ptr error)
{
    if (!error)
        return {};
    try {
        std::rethrow_exception(error);
    } catch (const Error &own) {
        return own.message();
    } catch (const bridge::PlatformException &platform) {
        return platform.message;
    } catch (const std::exception &other) {
        // Error derives from std::exception, so its handler must stay above this one; WrongSecret
        // lands here and gives "wrong password".
        return QString::fromUtf8(other.what());
    } catch (...) {
        return {};
    }
}

} // namespace korva
