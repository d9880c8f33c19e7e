#pragma once

// Settings come from, in rising precedence: built-in defaults, a config file ("key = value" lines),
// environment variables (KORVA_SYNC_<KEY>, dashes as underscores) and command-line flags (--key value).

#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace korva::syncserver {

class ConfigError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct Config {
    std::string command = "serve";
    std::vector<std::string> arguments; // positional arguments of the command
    std::string listen = "127.0.0.1";
    int port = 8787;
    std::string tlsCert;
    std::string tlsKey;
    std::string database = "korva-sync.db";
    int threads = 16;
    bool newProfiles = true;
    bool accessLog = true;
    int failureLimit = 20;              // failed credentials per address and window before 429; 0: no limit
    int failureWindow = 60;             // seconds
    std::string trustedProxies;         // comma-separated addresses or CIDR ranges whose X-Forwarded-For counts
    std::optional<std::string> profile; // filter of the devices command
    bool help = false;
    bool version = false;
};

// `environment` is consulted for KORVA_SYNC_* names (tests pass their own).
Config parseConfig(const std::vector<std::string> &args, const std::map<std::string, std::string> &environment);
std::map<std::string, std::string> processEnvironment();

std::string usageText();

} // namespace korva::syncserver
