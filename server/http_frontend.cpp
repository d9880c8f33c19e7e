#include "http_frontend.h"

#include <httplib.h>
#include <openssl/ssl.h>

#include <arpa/inet.h>

#include <chrono>
#include <ctime>
#include <regex>
#include <sstream>

namespace korva::syncserver {

namespace {

constexpr const char *jsonType = "application/json; charset=utf-8";

void send(httplib::Response &res, Reply reply)
{
    res.status = reply.status;
    if (reply.raw) {
        res.body = std::move(*reply.raw);
        res.set_header("Content-Type", jsonType);
    } else
        res.set_content(reply.body.dump(), jsonType);
    if (reply.status == 401)
        res.set_header("WWW-Authenticate", "Bearer");
    if (reply.retryAfterSeconds)
        res.set_header("Retry-After", std::to_string(*reply.retryAfterSeconds));
}

// "Bearer TOKEN", scheme case-insensitive. Anything else yields an empty credential.
std::string bearer(const httplib::Request &req)
{
    const std::string header = req.get_header_value("Authorization");
    constexpr std::string_view scheme = "bearer ";
    if (header.size() <= scheme.size())
        return {};
    for (std::size_t i = 0; i < scheme.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(header[i])) != scheme[i])
            return {};
    }
    std::size_t start = scheme.size();
    while (start < header.size() && header[start] == ' ')
        ++start;
    return header.substr(start);
}

const char *reason(int status)
{
    switch (status) {
    case 400:
        return "bad_request";
    case 404:
        return "not_found";
    case 405:
        return "method_not_allowed";
    case 413:
        return "too_large";
    case 414:
        return "uri_too_long";
    default:
        return status >= 500 ? "internal" : "error";
    }
}

std::string utcNow()
{
    const std::time_t t = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buffer[32];
    std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return buffer;
}

} // namespace

bool isLoopbackHost(const std::string &host)
{
    if (host == "localhost")
        return true;
    in_addr v4{};
    if (inet_pton(AF_INET, host.c_str(), &v4) == 1)
        return (ntohl(v4.s_addr) >> 24) == 127;
    in6_addr v6{};
    if (inet_pton(AF_INET6, host.c_str(), &v6) == 1)
        return IN6_IS_ADDR_LOOPBACK(&v6);
    return false;
}

HttpFrontend::HttpFrontend(SyncService &service, FrontendOptions options)
    : _service(service), _options(std::move(options)), _limiter(_options.rateLimit)
{
}

std::string HttpFrontend::clientAddress(const httplib::Request &req) const
{
    if (_options.trustedProxies.empty())
        return req.remote_addr;
    std::vector<std::string> forwarded;
    const std::size_t count = req.get_header_value_count("X-Forwarded-For");
    for (std::size_t i = 0; i < count; ++i)
        forwarded.push_back(req.get_header_value("X-Forwarded-For", i));
    return _options.trustedProxies.clientAddress(req.remote_addr, forwarded);
}

Reply HttpFrontend::limited(const httplib::Request &req, Reply reply, bool joining)
{
    // 401 is a refused token or poll secret; while joining, 404 is a ticket or request that does not
    // exist (or no longer does).
    if (reply.status != 401 && !(joining && reply.status == 404))
        return reply;
    const auto wait = _limiter.fail(limiterKey(clientAddress(req)), _service.now());
    if (!wait)
        return reply;
    Reply refused = errorReply(429, "too_many_requests", "too many failed attempts from this address; try again later");
    refused.body["retryAfter"] = *wait;
    refused.retryAfterSeconds = *wait;
    return refused;
}

HttpFrontend::~HttpFrontend() = default;

void HttpFrontend::bind()
{
    if (tls()) {
        auto server = std::make_unique<httplib::SSLServer>(_options.certificateFile.c_str(), _options.keyFile.c_str());
        if (!server->is_valid())
            throw std::runtime_error("cannot load the TLS certificate " + _options.certificateFile + " and key " +
                                     _options.keyFile);
        SSL_CTX_set_min_proto_version(server->ssl_context(), TLS1_2_VERSION);
        _server = std::move(server);
    } else {
        _server = std::make_unique<httplib::Server>();
    }
    const int threads = _options.threads < 1 ? 1 : _options.threads;
    _server->new_task_queue = [threads] { return new httplib::ThreadPool(static_cast<std::size_t>(threads)); };
    // Answers carry device tokens and poll secrets: no cache or proxy may keep them.
    _server->set_default_headers({{"Cache-Control", "no-store"}, {"X-Content-Type-Options", "nosniff"}});
    _server->set_payload_max_length(maxRequestBodyBytes);
    _server->set_keep_alive_max_count(1000);
    _server->set_read_timeout(30, 0);
    _server->set_write_timeout(30, 0);
    routes();

    if (_options.port == 0) {
        _port = _server->bind_to_any_port(_options.host);
        if (_port <= 0)
            throw std::runtime_error("cannot listen on " + _options.host);
    } else {
        if (!_server->bind_to_port(_options.host, _options.port))
            throw std::runtime_error("cannot listen on " + _options.host + " port " + std::to_string(_options.port));
        _port = _options.port;
    }
}

void HttpFrontend::run()
{
    _server->listen_after_bind();
}

void HttpFrontend::stop()
{
    if (_server)
        _server->stop();
}

void HttpFrontend::routes()
{
    auto &s = *_server;
    const std::string base = basePath;
    SyncService &service = _service;
    HttpFrontend *self = this;

    // POST and PUT read their body through a reader that applies the size limit as the bytes arrive,
    // chunked or not: the library checks its own limit only against a Content-Length.
    using BodyHandler = std::function<Reply(const httplib::Request &, const std::string &)>;
    const auto withBody = [](BodyHandler handler) {
        return [handler = std::move(handler)](const httplib::Request &req, httplib::Response &res,
                                              const httplib::ContentReader &reader) {
            std::string body;
            const auto announced = req.get_header_value<std::uint64_t>("Content-Length");
            // Over the limit the library reads and drops the announced bytes itself, so the answer
            // still reaches the client and the connection stays usable.
            const bool announcedTooLarge = announced > maxRequestBodyBytes;
            if (!announcedTooLarge)
                body.reserve(static_cast<std::size_t>(announced));
            bool overflow = false;
            const bool complete = reader([&](const char *data, std::size_t length) {
                if (body.size() + length > maxRequestBodyBytes) {
                    overflow = true;
                    return false;
                }
                body.append(data, length);
                return true;
            });
            if (!complete) {
                send(res, announcedTooLarge || overflow
                              ? errorReply(413, "too_large", "the body is larger than the server accepts")
                              : errorReply(400, "bad_request", "the body could not be read"));
                // A chunked body cut short is still on the wire; that connection cannot be reused.
                if (!announcedTooLarge)
                    res.set_header("Connection", "close");
                return;
            }
            send(res, handler(req, body));
        };
    };
    struct BodyRoute {
        std::string method;
        std::string pattern;
        BodyHandler handler;
    };
    const std::vector<BodyRoute> routesWithBody = {
        {"POST", base + "/profiles",
         [&service](const httplib::Request &, const std::string &body) { return service.createProfile(body); }},
        {"POST", base + "/pairing/tickets",
         [&service, self](const httplib::Request &req, const std::string &) {
             return self->limited(req, service.createTicket(bearer(req)), false);
         }},
        {"POST", base + R"(/pairing/requests/([A-Za-z0-9-]{1,64})/(approve|deny))",
         [&service, self](const httplib::Request &req, const std::string &) {
             return self->limited(req, service.decideRequest(bearer(req), req.matches[1], req.matches[2] == "approve"),
                                  false);
         }},
        {"PUT", base + "/snapshot",
         [&service, self](const httplib::Request &req, const std::string &body) {
             return self->limited(req, service.putSnapshot(bearer(req), body), false);
         }},
        {"POST", base + "/pairing/join",
         [&service, self](const httplib::Request &req, const std::string &body) {
             return self->limited(req, service.join(body), true);
         }},
    };
    std::vector<std::pair<std::string, std::regex>> bodyRoutes;
    for (const auto &route : routesWithBody) {
        if (route.method == "PUT")
            s.Put(route.pattern, withBody(route.handler));
        else
            s.Post(route.pattern, withBody(route.handler));
        bodyRoutes.emplace_back(route.method, std::regex(route.pattern));
    }

    s.Get(base + "/pairing/requests", [&service, self](const httplib::Request &req, httplib::Response &res) {
        send(res, self->limited(req, service.pendingRequests(bearer(req)), false));
    });
    s.Get(base + "/snapshot", [&service, self](const httplib::Request &req, httplib::Response &res) {
        send(res, self->limited(req, service.getSnapshot(bearer(req)), false));
    });
    s.Get(base + R"(/pairing/join/([A-Za-z0-9-]{1,64}))",
          [&service, self](const httplib::Request &req, httplib::Response &res) {
              send(res, self->limited(req, service.joinStatus(bearer(req), req.matches[1]), true));
          });
    s.Get(base + "/health",
          [&service](const httplib::Request &, httplib::Response &res) { send(res, service.health()); });

    // Anywhere else the library would read a chunked body whole into memory, and it waits for the end
    // of the connection when a POST or PUT gives no length at all; both are refused before any body
    // is read.
    s.set_pre_routing_handler([bodyRoutes](const httplib::Request &req, httplib::Response &res) {
        if (req.method != "GET" && req.method != "HEAD" && req.method != "POST" && req.method != "PUT") {
            send(res, errorReply(405, "method_not_allowed", "the protocol uses GET, POST and PUT only"));
            res.set_header("Connection", "close");
            return httplib::Server::HandlerResponse::Handled;
        }
        const bool chunked = req.has_header("Transfer-Encoding");
        const bool unbounded =
            (req.method == "POST" || req.method == "PUT") && !chunked && !req.has_header("Content-Length");
        bool bodyRoute = false;
        for (const auto &[method, pattern] : bodyRoutes)
            bodyRoute = bodyRoute || (req.method == method && std::regex_match(req.path, pattern));
        if (unbounded || (chunked && !bodyRoute)) {
            send(res, errorReply(411, "length_required", "send the body with a Content-Length"));
            res.set_header("Connection", "close");
            return httplib::Server::HandlerResponse::Handled;
        }
        return httplib::Server::HandlerResponse::Unhandled;
    });

    // Every answer is a JSON object, the library's own refusals (unknown path, oversized body,
    // malformed request) included.
    s.set_error_handler(httplib::Server::HandlerWithResponse([](const httplib::Request &, httplib::Response &res) {
        if (!res.body.empty())
            return httplib::Server::HandlerResponse::Unhandled;
        send(res, errorReply(res.status, reason(res.status), "the request was refused"));
        return httplib::Server::HandlerResponse::Handled;
    }));

    auto log = _options.log;
    s.set_exception_handler([log](const httplib::Request &req, httplib::Response &res, std::exception_ptr ep) {
        std::string what = "unknown exception";
        bool storage = false;
        try {
            std::rethrow_exception(ep);
        } catch (const StorageError &e) {
            what = e.what();
            storage = true;
        } catch (const std::exception &e) {
            what = e.what();
        } catch (...) {
        }
        if (log)
            log(utcNow() + " error " + req.method + " " + req.path + ": " + what);
        send(res, storage ? errorReply(503, "storage_unavailable", "the database did not answer")
                          : errorReply(500, "internal", "internal error"));
    });

    if (log) {
        s.set_logger([log, self](const httplib::Request &req, const httplib::Response &res) {
            // Method, path and status only: tokens travel in headers and snapshots in bodies, and
            // neither belongs in a log.
            std::ostringstream line;
            line << utcNow() << ' ' << self->clientAddress(req) << ' ' << req.method << ' ' << req.path << ' '
                 << res.status << ' ' << res.body.size();
            log(line.str());
        });
    }
}

} // namespace korva::syncserver
