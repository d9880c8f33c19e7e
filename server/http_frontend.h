#pragma once

// Routes "/api/sync/v1" onto the service over the packaged HTTP server, with HTTPS when the operator
// gives a certificate and key.

#include "rate_limiter.h"
#include "sync_service.h"

#include <functional>
#include <memory>
#include <string>

namespace httplib {
class Server;
struct Request;
} // namespace httplib

namespace korva::syncserver {

inline constexpr const char *basePath = "/api/sync/v1";

struct FrontendOptions {
    std::string host = "127.0.0.1";
    int port = 0; // 0: any free port, see boundPort()
    std::string certificateFile;
    std::string keyFile;
    int threads = 16;
    RateLimit rateLimit;
    TrustedProxies trustedProxies;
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

private:
    void routes();
    // Counts an answer that refused a credential against the client's address, and turns it into 429
    // when the address has run out of failures.
    Reply limited(const httplib::Request &req, Reply reply, bool joining);

    SyncService &_service;
    FrontendOptions _options;
    std::unique_ptr<httplib::Server> _server;
    FailureLimiter _limiter;
    int _port = 0;
};

// True for addresses that only this machine can reach.
bool isLoopbackHost(const std::string &host);

} // namespace korva::syncserver
