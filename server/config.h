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
    int maxConnections = 512;           // open connections, all clients together
    int maxConnectionsPerAddress = 32;  // open connections of one client address
    int requestTimeout = 300;           // seconds for a snapshot upload, head and body
    int headerTimeout = 10;             // seconds for a request head, and for the whole of a small request
    int idleTimeout = 5;                // seconds a kept-alive connection may wait for its next request
    int profileLimit = 10;              // profiles one address may create per window; 0: no limit
    int profileWindow = 3600;           // seconds
    int maxProfiles = 0;                // profiles on the server; 0: no limit
    int storageQuota = 0;               // MiB of snapshots of all profiles together; 0: no limit
    std::optional<std::string> profile; // filter of the devices command
    bool help = false;
    bool version = false;
};

// `environment` is consulted for KORVA_SYNC_* names (tests pass their own).
Config parseConfig(const std::vector<std::string> &args, const std::map<std::string, std::string> &environment);
std::map<std::string, std::string> processEnvironment();

std::string usageText();

} // namespace korva::syncserver
