#pragma once

// Routes "/api/sync/v1" onto the service, with HTTPS when the operator gives a certificate and key.
// The packaged HTTP library parses and routes; the sockets, TLS, deadlines and connection limits
// are this front end's own (connection.h), so a client that does not authenticate costs no more
// than its request head.

#include "rate_limiter.h"
#include "sync_service.h"

#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace httplib {
struct Request;
} // namespace httplib

namespace korva::syncserver {

inline constexpr const char *basePath = "/api/sync/v1";

struct FrontendOptions {
    std::string host = "127.0.0.1";
    int port = 0; // 0: any free port, see boundPort()
    std::string certificateFile;
    std::string keyFile;
    RateLimit rateLimit;
    // Profiles each address may create; they come back at the window's rate (failures = count).
    RateLimit profileLimit{10, 3600, 65536};
    TrustedProxies trustedProxies;
    int maxConnections = 512;
    int maxConnectionsPerAddress = 32;
    std::chrono::milliseconds requestTimeout{300000}; // a snapshot upload, head and body
    std::chrono::milliseconds headerTimeout{10000};   // the request head, and the whole of any small request
    std::chrono::milliseconds idleTimeout{5000};      // a kept-alive connection without a request
    std::chrono::milliseconds ioTimeout{30000};       // one read or write without progress
    // Snapshot bodies being received at once, in bytes; an upload beyond it gets 503.
    std::size_t bodyMemoryBytes = 4 * maxRequestBodyBytes;
    // One line per request (no headers, no bodies); empty to stay quiet.
    std::function<void(const std::string &)> log;
};

class HttpFrontend {
public:
    HttpFrontend(SyncService &service, FrontendOptions options);
    ~HttpFrontend();

    // Binds the socket; throws std::runtime_error when the certificate or the address fails.
    void bind();
    int boundPort() const { return _port; }
    bool tls() const { return !_options.certificateFile.empty(); }
    // Serves until stop(); requests in flight are finished before it returns.
    void run();
    void stop();

    // The address a request is limited and logged under.
    std::string clientAddress(const httplib::Request &req) const;
    int openConnections() const;

private:
    struct Impl;
    std::unique_ptr<Impl> _impl;
    FrontendOptions _options;
    int _port = 0;
};

// True for addresses that only this machine can reach.
bool isLoopbackHost(const std::string &host);

} // namespace korva::syncserver
