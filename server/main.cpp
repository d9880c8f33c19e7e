// korva-sync-server: serve the sync protocol, or run one operator command against its database.

#include "config.h"
#include "http_frontend.h"
#include "storage.h"
#include "sync_service.h"

#include <atomic>
#include <csignal>
#include <ctime>
#include <iostream>
#include <mutex>
#include <pthread.h>
#include <sys/resource.h>
#include <thread>

using namespace korva::syncserver;

namespace {

// Dividing by 1000 drops the milliseconds, so 1500 prints as 1970-01-01T00:00:01Z. gmtime_r yields
// UTC, which is what makes the literal Z in the format true.
std::string isoTime(std::int64_t ms)
{
    const std::time_t t = static_cast<std::time_t>(ms / 1000);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buffer[32];
    std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return buffer;
}

// Names the database without the password a PostgreSQL address may carry.
std::string describeDatabase(const std::string &database)
{
    // Everything between "://" and the first '@' is replaced by an ellipsis, user name included;
    // scheme, host and database name stay readable. Without both marks in that order the text is
    // printed whole.
    if (database.rfind("postgres", 0) == 0) {
        const auto scheme = database.find("://");
        const auto at = database.find('@');
        if (scheme != std::string::npos && at != std::string::npos && at > scheme)
            return "PostgreSQL " + database.substr(0, scheme + 3) + "…" + database.substr(at);
        return "PostgreSQL " + database;
    }
    return "SQLite " + database;
}

int serve(const Config &config)
{
    // Refused before the database is opened or a thread started; exit status 2 is the one main
    // also uses for configuration errors.
    if (config.tlsCert.empty() && !isLoopbackHost(config.listen)) {
        std::cerr << "korva-sync-server: plain HTTP is served on loopback addresses only; give --tls-cert and "
                     "--tls-key to listen on "
                  << config.listen << "\n";
        return 2;
    }

    // The signal thread alone receives SIGINT and SIGTERM; every other thread inherits the mask.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    // This has to run before anything below can start a thread, since a thread copies its
    // creator's mask. sigwait also relies on it: an unblocked SIGTERM would end the process at
    // once instead of being collected.
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    // Writing to a socket whose peer has gone would otherwise kill the whole process; ignored, the
    // write fails with an error.
    std::signal(SIGPIPE, SIG_IGN);

    // Every connection holds a descriptor, and so does a closing one for a moment.
    rlimit files{};
    // A process may raise its soft limit up to the hard one without privileges. If either call
    // fails, the server goes on with the limit it has.
    if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
        files.rlim_cur = files.rlim_max;
        setrlimit(RLIMIT_NOFILE, &files);
    }

    // The order of these locals matters: the service is built on the storage, the frontend on the
    // service, and the log callback refers to logMutex. Destruction runs in reverse, so the
    // frontend goes first.
    auto storage = openStorage(config.database, config.threads);
    // The quota is configured in MiB and widened to 64 bits before multiplying: 4096 becomes
    // 4294967296 bytes, more than 32 bits hold.
    SyncService service(*storage, systemClock,
                        {config.newProfiles, config.maxProfiles, std::int64_t(config.storageQuota) * 1024 * 1024});

    std::mutex logMutex;
    FrontendOptions options;
    options.host = config.listen;
    options.port = config.port;
    options.certificateFile = config.tlsCert;
    options.keyFile = config.tlsKey;
    options.rateLimit.failures = config.failureLimit;
    options.rateLimit.windowSeconds = config.failureWindow;
    // A bad entry throws std::invalid_argument, which ends in main's general handler with exit
    // status 1.
    options.trustedProxies = TrustedProxies::parse(config.trustedProxies);
    options.maxConnections = config.maxConnections;
    options.maxConnectionsPerAddress = config.maxConnectionsPerAddress;
    options.requestTimeout = std::chrono::seconds(config.requestTimeout);
    options.headerTimeout = std::chrono::seconds(config.headerTimeout);
    options.idleTimeout = std::chrono::seconds(config.idleTimeout);
    options.profileLimit.failures = config.profileLimit;
    options.profileLimit.windowSeconds = config.profileWindow;
    if (config.accessLog) {
        options.log = [&logMutex](const std::string &line) {
            std::lock_guard lock(logMutex);
            std::cerr << line << '\n';
        };
    }
    HttpFrontend frontend(service, options);
    frontend.bind();

    // Printed after bind(), because a configured port of 0 is only known as a real number then. A
    // host containing ':' is an IPv6 literal and needs brackets in a URL.
    std::cout << "korva-sync-server listening on " << (frontend.tls() ? "https" : "http") << "://"
              << (config.listen.find(':') != std::string::npos ? "[" + config.listen + "]" : config.listen) << ':'
              << frontend.boundPort() << basePath << " (" << describeDatabase(config.database) << ")" << std::endl;

    std::atomic<bool> signalled = false;
    std::thread waiter([&] {
        int received = 0;
        sigwait(&signals, &received);
        // Set before stop(), so that when stop() makes run() return, the main thread sees the flag
        // and sends no second signal.
        signalled = true;
        frontend.stop();
    });
    frontend.run();
    // run() may also end on its own (socket failure); wake the waiter so it can be joined.
    if (!signalled)
        pthread_kill(waiter.native_handle(), SIGTERM);
    // The waiter uses frontend, signals and signalled by reference, so it must finish before they
    // are destroyed.
    waiter.join();
    std::cout << "korva-sync-server stopped" << std::endl;
    return 0;
}

int listDevices(const Config &config)
{
    // One connection is enough for a single command. The optional profile is handed to the storage
    // as a filter, and revoked devices are printed with their revocation time.
    auto storage = openStorage(config.database, 1);
    const auto devices = storage->devices(config.profile);
    for (const auto &d : devices) {
        std::cout << d.deviceId << "  profile " << d.profileId << "  created " << isoTime(d.createdAt);
        if (d.revokedAt)
            std::cout << "  revoked " << isoTime(*d.revokedAt);
        std::cout << "  " << d.name << '\n';
    }
    if (devices.empty())
        std::cout << "no devices\n";
    return 0;
}

int revokeDevice(const Config &config)
{
    // Needs at least one argument, as front() on an empty list is undefined. An unknown id and an
    // already revoked device both give exit status 1.
    auto storage = openStorage(config.database, 1);
    if (!storage->revokeDevice(config.arguments.front(), systemClock())) {
        std::cerr << "korva-sync-server: no active device with id " << config.arguments.front() << '\n';
        return 1;
    }
    std::cout << "revoked device " << config.arguments.front() << '\n';
    return 0;
}

} // namespace

// Help wins over version, and both are answered before any command opens the database. A command
// other than the two named here falls through to serve(). Configuration errors exit with 2, other
// exceptions with 1.
int main(int argc, char **argv)
{
    try {
        const Config config = parseConfig(std::vector<std::string>(argv + 1, argv + argc), processEnvironment());
        if (config.help) {
            std::cout << usageText();
            return 0;
        }
        if (config.version) {
            std::cout << "korva-sync-server " << KORVA_VERSION << '\n';
            return 0;
        }
        if (config.command == "devices")
            return listDevices(config);
        if (config.command == "revoke-device")
            return revokeDevice(config);
        return serve(config);
    } catch (const ConfigError &e) {
        std::cerr << "korva-sync-server: " << e.what() << "\nTry korva-sync-server --help.\n";
        return 2;
    } catch (const std::exception &e) {
        std::cerr << "korva-sync-server: " << e.what() << '\n';
        return 1;
    }
}
