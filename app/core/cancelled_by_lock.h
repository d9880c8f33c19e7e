#pragma once

#include <exception>

namespace korva {

// Thrown by a vault's unlock, create or password change when lock() came while it was waiting for
// its key: the lock won, the vault is locked and nothing was opened. It is no success: a screen
// keeps what the person typed and shows the locked vault. (A create that was overtaken has still
// written its new, empty file; the vault then exists and stays locked.) Carries no text.
class CancelledByLock : public std::exception {
public:
    const char *what() const noexcept override { return "cancelled by a lock"; }
};

} // namespace korva
