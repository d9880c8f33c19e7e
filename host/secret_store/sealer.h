#pragma once

// Seals secrets for the current user. Qt-free: the Windows side builds with the MinGW compiler.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace korva::secrets {

class Sealer {
public:
    virtual ~Sealer() = default;
    // Nullopt (or an empty blob, which callers treat the same) when sealing fails.
    virtual std::optional<std::string> protect(std::string_view plaintext) = 0;
    // Nullopt when the blob does not open for this user (damaged, foreign, another key).
    virtual std::optional<std::string> unprotect(std::string_view blob) = 0;
    // One line naming the mechanism really in use, for diagnostics and the settings page.
    virtual std::string describe() = 0;
    // The mechanism as a word the application maps to its own text: "dpapi", "secret-service" or
    // "key-file".
    virtual std::string mechanism() = 0;

    // Why a blob does or does not open here, for diagnostics; never reveals the value.
    enum class BlobState {
        Opens,
        OtherKey,   // sealed under a key this machine does not have (now)
        Damaged,    // the key is here, the blob is not what it sealed
        Unreadable, // does not open, and the blob cannot tell which of the two
    };
    virtual BlobState inspect(std::string_view blob)
    {
        auto plain = unprotect(blob);
        if (!plain)
            return BlobState::Unreadable;
        wipePlain(*plain);
        return BlobState::Opens;
    }

protected:
    static void wipePlain(std::string &plain)
    {
        volatile char *p = plain.data();
        for (std::size_t i = 0; i < plain.size(); ++i)
            p[i] = 0;
        plain.clear();
    }
};

using BaseFolderFn = std::function<std::optional<std::filesystem::path>()>;

// DPAPI on Windows; elsewhere AES-256-GCM under a per-user key (see sealer_aes.cpp).
std::unique_ptr<Sealer> makePlatformSealer(BaseFolderFn baseFolder);

} // namespace korva::secrets
