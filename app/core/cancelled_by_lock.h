#pragma once

#include <exception>

namespace korva {

// Thrown by a vault's unlock, create or password change when lock() came while it was waiting for
// its key: the lock won, the vault is locked and nothing was opened. It is no success: a screen
// keeps what the person typed and shows the locked vault, without an error line. (A create that was
// overtaken has still written its new, empty file; the vault then exists and stays locked.)
// Carries no text.
class CancelledByLock : public std::exception {
public:
    const char *what() const noexcept override { return "cancelled by a lock"; }
};

inline bool isCancelledByLock(const std::exception_ptr &error)
{
    if (!error)
        return false;
    try {
        std::rethrow_exception(error);
    } catch (const CancelledByLock &) {
        return true;
    } catch (...) {
        return false;
    }
}

} // namespace korva
