#pragma once

// The three secret channels' handlers, Qt-free: the same code answers on Linux and Windows.

#include "host/secret_store/sealer.h"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace korva::secrets {

inline constexpr const char *kMailChannel = "tr.dorvi.korva/mail_secrets";
inline constexpr const char *kNotesChannel = "tr.dorvi.korva/note_unlock";
inline constexpr const char *kSyncChannel = "tr.dorvi.korva/sync_device";

struct ChannelReply {
    enum class Kind { Null, String, Bool, Error, NotImplemented };
    Kind kind = Kind::Null;
    std::string text; // String: the secret (caller wipes it after use)
    bool flag = false;
    std::string code;
    std::string message;

    static ChannelReply null() { return {}; }
    static ChannelReply string(std::string s) { return {Kind::String, std::move(s), false, {}, {}}; }
    static ChannelReply boolean(bool b) { return {Kind::Bool, {}, b, {}, {}}; }
    static ChannelReply error(std::string c, std::string m)
    {
        return {Kind::Error, {}, false, std::move(c), std::move(m)};
    }
    static ChannelReply notImplemented() { return {Kind::NotImplemented, {}, false, {}, {}}; }
};

// A string argument, or nullopt when the map, the key or a non-empty string value is missing.
using ArgumentFn = std::function<std::optional<std::string>(const char *key)>;

// Every sealed secret file below the base folder (mail passwords, old and new place, the notes
// unlock key, the sync device record).
std::vector<std::filesystem::path> sealedSecretFiles(const std::filesystem::path &base);

class SecretChannels {
public:
    SecretChannels(BaseFolderFn baseFolder, Sealer &sealer);

    ChannelReply handleMail(const std::string &method, const ArgumentFn &argument);
    ChannelReply handleNotes(const std::string &method, const ArgumentFn &argument);
    ChannelReply handleSync(const std::string &method, const ArgumentFn &argument);

    // Empty when the base folder is missing or hashing fails.
    std::filesystem::path mailSecretPath(const std::string &email, bool legacyFolder) const;
    std::filesystem::path notesKeyPath() const;
    std::filesystem::path syncDevicePath() const;

private:
    std::optional<std::string> _read(const std::filesystem::path &path);
    bool _write(const std::filesystem::path &path, std::string secret);
    ChannelReply _readReply(const std::filesystem::path &path);

    BaseFolderFn _baseFolder;
    Sealer &_sealer;
};

} // namespace korva::secrets
