/*
 * Turns command-line arguments, the environment and an optional config file into one Config.
 * parseConfig first sorts the arguments into flags and positionals, then applies the file, the
 * environment and the flags in that order, so a later layer overwrites an earlier one. The layers
 * share apply, which converts and range-checks the values, and bad input ends in a ConfigError.
 * Rules that tie several settings together are checked last, on the merged result.
 */
#include "config.h"

#include "rate_limiter.h"

#include <charconv>
#include <fstream>
#include <set>

extern char **environ;

namespace korva::syncserver {

namespace {

// Keys that take a value; flags are the keys with "--" before them.
const std::set<std::string> valueKeys = {
    "listen",          "port",           "tls-cert",     "tls-key",         "database",
    "threads",         "new-profiles",   "access-log",   "failure-limit",   "failure-window",
    "trusted-proxies", "profile",        "config",       "max-connections", "max-connections-per-address",
    "request-timeout", "header-timeout", "idle-timeout", "profile-limit",   "profile-window",
    "max-profiles",    "storage-quota"};
// Switches take no value: --quiet=1 misses the switch branch in parseConfig and is refused as an
// unknown option. To give a value, the matching key is used, as in --access-log=false.
const std::set<std::string> switchKeys = {"no-new-profiles", "quiet", "help", "version"};
const std::set<std::string> commands = {"serve", "devices", "revoke-device"};

// Carriage return is in the set so that lines from a file with CRLF endings lose it. Text of
// blanks alone gives an empty string; blanks inside stay.
std::string trim(const std::string &s)
{
    const auto first = s.find_first_not_of(" \t\r");
    if (first == std::string::npos)
        return {};
    const auto last = s.find_last_not_of(" \t\r");
    return s.substr(first, last - first + 1);
}

int toInt(const std::string &key, const std::string &value, int min, int max)
{
    int n = 0;
    // from_chars reads as far as it can, so the end pointer has to be checked: 80x stops at x and
    // is refused. An empty text, a leading plus or blank, and a number too big for int fail as
    // well.
    const auto [ptr, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
    if (ec != std::errc() || ptr != value.data() + value.size() || n < min || n > max)
        throw ConfigError(key + " must be a whole number from " + std::to_string(min) + " to " + std::to_string(max));
    return n;
}

bool toBool(const std::string &key, const std::string &value)
{
    if (value == "true" || value == "yes" || value == "on" || value == "1")
        return true;
    if (value == "false" || value == "no" || value == "off" || value == "0")
        return false;
    throw ConfigError(key + " must be true or false");
}

// Sets one field. Values are checked as each layer is applied, so a bad port in the file throws
// even when a flag would replace it. A new key needs an entry in valueKeys as well as a branch
// here, or one of the two refuses it.
void apply(Config &c, const std::string &key, const std::string &value)
{
    if (key == "listen")
        c.listen = value;
    else if (key == "port")
        c.port = toInt(key, value, 0, 65535);
    else if (key == "tls-cert")
        c.tlsCert = value;
    else if (key == "tls-key")
        c.tlsKey = value;
    else if (key == "database")
        c.database = value;
    else if (key == "threads")
        c.threads = toInt(key, value, 1, 1024);
    else if (key == "new-profiles")
        c.newProfiles = toBool(key, value);
    else if (key == "access-log")
        c.accessLog = toBool(key, value);
    else if (key == "failure-limit")
        c.failureLimit = toInt(key, value, 0, 1000000);
    else if (key == "failure-window")
        c.failureWindow = toInt(key, value, 1, 86400);
    else if (key == "trusted-proxies") {
        try {
            // Parsed for its errors alone, which are given again with the key's name in front; the
            // text itself is what gets stored.
            TrustedProxies::parse(value);
        } catch (const std::invalid_argument &e) {
            throw ConfigError(key + ": " + e.what());
        }
        c.trustedProxies = value;
    } else if (key == "max-connections")
        c.maxConnections = toInt(key, value, 1, 100000);
    else if (key == "max-connections-per-address")
        c.maxConnectionsPerAddress = toInt(key, value, 1, 100000);
    else if (key == "request-timeout")
        c.requestTimeout = toInt(key, value, 1, 86400);
    else if (key == "header-timeout")
        c.headerTimeout = toInt(key, value, 1, 3600);
    else if (key == "idle-timeout")
        c.idleTimeout = toInt(key, value, 1, 3600);
    else if (key == "profile-limit")
        c.profileLimit = toInt(key, value, 0, 1000000);
    else if (key == "profile-window")
        c.profileWindow = toInt(key, value, 1, 30 * 86400);
    else if (key == "max-profiles")
        c.maxProfiles = toInt(key, value, 0, 1000000000);
    else if (key == "storage-quota")
        c.storageQuota = toInt(key, value, 0, 1000000000);
    else if (key == "profile")
        c.profile = value;
    else
        throw ConfigError("unknown setting " + key);
}

// Lines are applied as they come, so the last of a repeated key wins.
void readFile(Config &c, const std::string &path)
{
    std::ifstream in(path);
    if (!in)
        throw ConfigError("cannot read the config file " + path);
    std::string line;
    int number = 0;
    while (std::getline(in, line)) {
        ++number;
        const std::string t = trim(line);
        if (t.empty() || t[0] == '#')
            continue;
        // The first = divides the line, so a value may hold more of them, as in a URL ending in
        // ?x=1.
        const auto eq = t.find('=');
        if (eq == std::string::npos)
            throw ConfigError(path + ":" + std::to_string(number) + ": expected key = value");
        const std::string key = trim(t.substr(0, eq));
        // A config line is refused, so one file cannot lead to another. Switch names are not in
        // valueKeys either: a file says access-log = false, not quiet.
        if (key == "config" || !valueKeys.count(key))
            throw ConfigError(path + ":" + std::to_string(number) + ": unknown setting " + key);
        apply(c, key, trim(t.substr(eq + 1)));
    }
}

// Builds the variable name for a key: tls-cert becomes KORVA_SYNC_TLS_CERT. The cast to unsigned
// char is there because toupper is undefined for most negative values.
std::string envName(const std::string &key)
{
    std::string name = "KORVA_SYNC_";
    for (char ch : key)
        name.push_back(ch == '-' ? '_' : static_cast<char>(std::toupper(static_cast<unsigned char>(ch))));
    return name;
}

} // namespace

std::map<std::string, std::string> processEnvironment()
{
    std::map<std::string, std::string> env;
    for (char **e = environ; e && *e; ++e) {
        const std::string entry(*e);
        const auto eq = entry.find('=');
        if (eq != std::string::npos && entry.rfind("KORVA_SYNC_", 0) == 0)
            env[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    return env;
}

// Help and version are only noted in the result; the file is still read and the values still
// checked, so a bad setting throws even beside --help.
Config parseConfig(const std::vector<std::string> &args, const std::map<std::string, std::string> &environment)
{
    // Flags first into a list, so the config file they name can be read before they override it.
    std::vector<std::pair<std::string, std::string>> flags;
    Config c;
    bool commandSeen = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string &a = args[i];
        if (a == "-h") {
            c.help = true;
            continue;
        }
        if (a.rfind("--", 0) == 0) {
            std::string key = a.substr(2);
            std::optional<std::string> value;
            // Both --port=80 and --port 80 are taken. The value has to be copied out before key is
            // shortened to the name.
            if (const auto eq = key.find('='); eq != std::string::npos) {
                value = key.substr(eq + 1);
                key = key.substr(0, eq);
            }
            if (switchKeys.count(key) && !value) {
                flags.emplace_back(key, "");
                continue;
            }
            if (!valueKeys.count(key))
                throw ConfigError("unknown option --" + key);
            if (!value) {
                if (i + 1 >= args.size())
                    throw ConfigError("--" + key + " needs a value");
                // Takes the next argument whatever it looks like, so --profile --quiet makes
                // --quiet the profile; stepping i keeps it from being read again as an option.
                value = args[++i];
            }
            flags.emplace_back(key, *value);
            continue;
        }
        // Only the first positional can be the command. In revoke-device serve the second word is
        // thus the device id, and in foo devices both words stay arguments.
        if (!commandSeen && c.arguments.empty() && commands.count(a)) {
            c.command = a;
            commandSeen = true;
            continue;
        }
        c.arguments.push_back(a);
    }

    std::optional<std::string> configFile;
    if (const auto it = environment.find("KORVA_SYNC_CONFIG"); it != environment.end() && !it->second.empty())
        configFile = it->second;
    // The flag beats the variable, and the last --config beats earlier ones. This has to be
    // settled before the file is read.
    for (const auto &[key, value] : flags) {
        if (key == "config")
            configFile = value;
    }
    if (configFile)
        readFile(c, *configFile);

    for (const auto &key : valueKeys) {
        // profile comes from the file or a flag but not from KORVA_SYNC_PROFILE. For the other
        // keys an empty variable is applied like any value: KORVA_SYNC_PORT set to nothing throws,
        // since toInt finds no number.
        if (key == "config" || key == "profile")
            continue;
        if (const auto it = environment.find(envName(key)); it != environment.end())
            apply(c, key, it->second);
    }

    // Left to right, so of two flags on the same field the later wins: --access-log=true --quiet
    // ends with the log off.
    for (const auto &[key, value] : flags) {
        if (key == "config")
            continue;
        if (key == "help")
            c.help = true;
        else if (key == "version")
            c.version = true;
        else if (key == "no-new-profiles")
            c.newProfiles = false;
        else if (key == "quiet")
            c.accessLog = false;
        else
            apply(c, key, value);
    }

    // Checked after merging, so the certificate may come from the file and the key from a flag.
    // One without the other throws.
    if (c.tlsCert.empty() != c.tlsKey.empty())
        throw ConfigError("--tls-cert and --tls-key go together");
    if (c.command == "serve" && !c.arguments.empty())
        throw ConfigError("unexpected argument " + c.arguments.front());
    // The exemption lets revoke-device --help through without an id.
    if (c.command == "revoke-device" && c.arguments.size() != 1 && !c.help)
        throw ConfigError("revoke-device needs exactly one device id");
    if (c.command == "devices" && !c.arguments.empty())
        throw ConfigError("unexpected argument " + c.arguments.front());
    return c;
}

std::string usageText()
{
    // Names, defaults and variables are typed out here, not taken from the tables above, so a
    // change to a key or a default has to be made in this text too.
    return R"(Usage: korva-sync-server [serve] [options]
       korva-sync-server devices [--profile PROFILE-ID] [options]
       korva-sync-server revoke-device DEVICE-ID [options]

The self-hosted sync service for Korva. It stores profiles, their devices, pairing tickets and
requests, and one sealed snapshot per profile; it never sees plaintext. The protocol is served under
/api/sync/v1.

Commands:
  serve                    serve the protocol (the default)
  devices                  list the devices (all profiles, or one with --profile)
  revoke-device DEVICE-ID  revoke a device; its token is refused with 401 from then on

Options (environment variable in brackets; flags override the environment, which overrides the
config file):
  --config FILE            read "key = value" lines (keys as the long options) [KORVA_SYNC_CONFIG]
  --listen ADDRESS         address to listen on (default 127.0.0.1) [KORVA_SYNC_LISTEN]
  --port N                 port (default 8787; 0 picks a free port) [KORVA_SYNC_PORT]
  --tls-cert FILE          PEM certificate chain; serves HTTPS [KORVA_SYNC_TLS_CERT]
  --tls-key FILE           PEM private key of the certificate [KORVA_SYNC_TLS_KEY]
  --database URL           SQLite file path (or sqlite:PATH; default korva-sync.db), or
                           postgresql://USER@HOST/DB for PostgreSQL [KORVA_SYNC_DATABASE]
  --threads N              database connections (default 16) [KORVA_SYNC_THREADS]
  --no-new-profiles        refuse POST /profiles with 403 (new-profiles = false)
                           [KORVA_SYNC_NEW_PROFILES=false]
  --quiet                  no access log on standard error (access-log = false)
                           [KORVA_SYNC_ACCESS_LOG=false]
  --failure-limit N        failed tokens, tickets and poll secrets an address may send in a row
                           before 429 (default 20; 0: no limit) [KORVA_SYNC_FAILURE_LIMIT]
  --failure-window SECONDS time in which that many failures are forgiven again (default 60)
                           [KORVA_SYNC_FAILURE_WINDOW]
  --trusted-proxies LIST   reverse proxies (addresses or CIDR ranges, comma-separated) whose
                           X-Forwarded-For names the client (default none) [KORVA_SYNC_TRUSTED_PROXIES]
  --max-connections N      open connections at once; more get 503 (default 512)
                           [KORVA_SYNC_MAX_CONNECTIONS]
  --max-connections-per-address N
                           open connections of one client address (default 32; trusted proxies
                           are exempt) [KORVA_SYNC_MAX_CONNECTIONS_PER_ADDRESS]
  --request-timeout SECONDS
                           time for a snapshot upload, head and body (default 300)
                           [KORVA_SYNC_REQUEST_TIMEOUT]
  --header-timeout SECONDS time for a request head, and for the whole of any other request
                           (default 10) [KORVA_SYNC_HEADER_TIMEOUT]
  --idle-timeout SECONDS   a kept-alive connection without a request is closed after this
                           (default 5) [KORVA_SYNC_IDLE_TIMEOUT]
  --profile-limit N        profiles one address may create per window (default 10; 0: no limit)
                           [KORVA_SYNC_PROFILE_LIMIT]
  --profile-window SECONDS (default 3600) [KORVA_SYNC_PROFILE_WINDOW]
  --max-profiles N         profiles on this server; more get 403 (default 0: no limit)
                           [KORVA_SYNC_MAX_PROFILES]
  --storage-quota MIB      snapshots of all profiles together; an upload beyond gets 413
                           (default 0: no limit) [KORVA_SYNC_STORAGE_QUOTA]
  --version                print the version
  -h, --help               print this text

Without a certificate the server speaks plain HTTP and listens on loopback addresses only, for a
reverse proxy on the same machine that terminates TLS.
)";
}

} // namespace korva::syncserver
