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
};

using BaseFolderFn = std::function<std::optional<std::filesystem::path>()>;

// DPAPI on Windows; elsewhere AES-256-GCM under a per-user key (see sealer_aes.cpp).
std::unique_ptr<Sealer> makePlatformSealer(BaseFolderFn baseFolder);

} // namespace korva::secrets
