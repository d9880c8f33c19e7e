/*
 * Accepts TCP connections, with or without TLS, and turns the HTTP requests on them into
 * SyncService calls with JSON answers. bind() builds the route table and opens the listening
 * socket, so it has to come before run(), which accepts clients until stop() wakes it and then
 * waits for its threads. An admitted connection gets its own thread, where serveConnection() lets
 * the HTTP library process one request after another. The library's hooks find the current request
 * through a thread-local pointer, and gate() decides from the head whether the body may be read at
 * all. Connection counts, failure limits and snapshot memory are shared by all threads.
 */
#include "http_frontend.h"

#include "connection.h"

#include <httplib.h>

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <regex>
#include <sstream>

namespace korva::syncserver {

namespace {

constexpr const char *jsonType = "application/json; charset=utf-8";
// Request line and headers together; the protocol's own take a few hundred bytes.
constexpr std::size_t maxHeadBytes = 32768;
// The request that reaches this count is still served, but as the last one on its connection.
constexpr int maxRequestsPerConnection = 1000;
// Connections being told 503 at once; beyond that a refused connection is simply closed.
constexpr int maxRefusing = 64;
// Bounds the TLS handshake with a refused client and is also the I/O timeout of its stream.
constexpr auto refusalTime = std::chrono::seconds(2);
constexpr int busyRetryAfterSeconds = 5;

// Takes the reply by value so that a raw body, which may be a whole snapshot, can be moved into
// the response instead of copied.
void send(httplib::Response &res, Reply reply)
{
    res.status = reply.status;
    // A raw body is already serialized JSON and goes out unchanged; otherwise the JSON object is
    // dumped here.
    if (reply.raw) {
        res.body = std::move(*reply.raw);
        res.set_header("Content-Type", jsonType);
    } else
        res.set_content(reply.body.dump(), jsonType);
    // HTTP requires a 401 to name the authentication scheme the client should use.
    if (reply.status == 401)
        res.set_header("WWW-Authenticate", "Bearer");
    if (reply.retryAfterSeconds)
        res.set_header("Retry-After", std::to_string(*reply.retryAfterSeconds));
}

// "Bearer TOKEN", scheme case-insensitive. Anything else yields an empty credential.
std::string bearer(const httplib::Request &req)
{
    const std::string header = req.get_header_value("Authorization");
    // The space belongs to the scheme, so "bearertoken" does not match.
    constexpr std::string_view scheme = "bearer ";
    // Seven characters or fewer hold no token, and the check keeps header[i] below within range.
    if (header.size() <= scheme.size())
        return {};
    for (std::size_t i = 0; i < scheme.size(); ++i) {
        // tolower() is undefined for negative values, which a plain char above 127 can be, hence
        // the cast.
        if (std::tolower(static_cast<unsigned char>(header[i])) != scheme[i])
            return {};
    }
    std::size_t start = scheme.size();
    // Extra spaces are skipped: "Bearer   abc" gives "abc", and a header with nothing but spaces
    // after the scheme gives an empty string.
    while (start < header.size() && header[start] == ' ')
        ++start;
    return header.substr(start);
}

// Gives the error code for answers the library itself refused, when only the status is known. A
// status outside the list falls back by class: 501 becomes "internal", 416 becomes "error".
const char *reason(int status)
{
    switch (status) {
    case 400:
        return "bad_request";
    case 404:
        return "not_found";
    case 405:
        return "method_not_allowed";
    case 408:
        return "request_timeout";
    case 413:
        return "too_large";
    case 414:
        return "uri_too_long";
    case 431:
        return "headers_too_large";
    default:
        return status >= 500 ? "internal" : "error";
    }
}

// Needed only for the status line that the 100-continue handler writes by hand. The list covers
// the statuses gate() refuses with; another one still gets a valid line with "Error".
const char *statusText(int status)
{
    switch (status) {
    case 400:
        return "Bad Request";
    case 401:
        return "Unauthorized";
    case 403:
        return "Forbidden";
    case 404:
        return "Not Found";
    case 405:
        return "Method Not Allowed";
    case 411:
        return "Length Required";
    case 413:
        return "Payload Too Large";
    case 415:
        return "Unsupported Media Type";
    case 429:
        return "Too Many Requests";
    case 503:
        return "Service Unavailable";
    default:
        return "Error";
    }
}

// Uses gmtime_r because connection threads log at the same time and gmtime would share one buffer.
// The result has the form 2024-01-31T08:05:09Z, 20 characters, so the buffer is ample.
std::string utcNow()
{
    const std::time_t t = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buffer[32];
    std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return buffer;
}

// Lowercases a header value and also trims blanks and tabs at both ends, so " Chunked " compares
// equal to "chunked".
std::string lower(std::string s)
{
    for (char &c : s)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const auto first = s.find_first_not_of(" \t");
    const auto last = s.find_last_not_of(" \t");
    // Both positions are inclusive, hence the + 1: for "  ab " first is 2 and last is 3, which
    // gives two characters. A blank string has no first position and yields an empty one.
    return first == std::string::npos ? std::string() : s.substr(first, last - first + 1);
}

Reply busy(std::string_view message)
{
    Reply reply = errorReply(503, "busy", message);
    reply.retryAfterSeconds = busyRetryAfterSeconds;
    return reply;
}

// Decides how gate() treats a body: None refuses one, Small and Snapshot require a length or
// chunked coding and differ in their cap. Snapshot also reserves shared memory and gets a longer
// read deadline.
enum class BodyKind { None, Small, Snapshot };
// Decides what gate() checks before the body: Open checks no credential, Device needs a valid
// token, NewProfile needs the server to accept profiles and the address to be within its limit.
enum class Access { Open, Device, NewProfile };

// One row of the table gate() consults. It repeats the method and path registered with the library
// in setUp(), and the two must agree, or a call would be handled without its body and access
// rules.
struct Route {
    std::string method;
    std::regex pattern;
    BodyKind body;
    Access access;
};

// What the connection knows about the request it is serving; the library's hooks reach it through
// the thread, which serves one connection and one request at a time.
struct RequestContext {
    ConnectionStream *stream = nullptr;
    // Taken when the request begins to arrive; both the head's deadline and the longer snapshot
    // deadline count from here.
    Steady::time_point started;
    // Makes gate() run once per request although two hooks ask for it. Still false in the error
    // handler, it means the head never got that far.
    bool gated = false;
    // Tells serveConnection() not to read another request, typically because unread body bytes
    // would be taken for the next head.
    bool closeAfter = false;
    // Kept rather than sent at once, so that a second hook gives the same answer without counting
    // another failure.
    std::optional<Reply> refusal;
    std::optional<DeviceIdentity> device;
    // Points into Impl::routes, so the table must not change while requests are served.
    const Route *route = nullptr;
    // What this request added to Impl::bodyBytes; serveConnection() subtracts it again however the
    // request ends.
    std::size_t reservedBodyBytes = 0;
};

// Set only while serveConnection() is inside the library's processing, and null otherwise.
thread_local RequestContext *currentRequest = nullptr;

// The library's request processing on a stream this front end owns.
class ProtocolServer final : public httplib::Server {
public:
    // Makes the library's protected request processing callable, so that accepting, threads and
    // deadlines can stay with this front end. It handles a single request per call.
    bool serve(httplib::Stream &stream, bool closeConnection, bool &connectionClosed)
    {
        return process_request(stream, closeConnection, connectionClosed, nullptr);
    }
};

// A complete response built without the library, since a refused connection never has its request
// parsed. Content-Length is taken from the finished body, so the two cannot disagree.
std::string refusalText()
{
    const std::string body = errorReply(503, "busy", "too many connections; try again later").body.dump();
    return "HTTP/1.1 503 Service Unavailable\r\nContent-Type: " + std::string(jsonType) +
           "\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nRetry-After: " + std::to_string(busyRetryAfterSeconds) +
           "\r\nCache-Control: no-store\r\nX-Content-Type-Options: nosniff\r\nConnection: close\r\n\r\n" + body;
}

} // namespace

// Judges the text alone and resolves no names: apart from the exact word "localhost", only address
// literals can be loopback.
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

// State shared by the accept loop and the connection threads. Those threads are detached and use
// it through a plain pointer, so it must outlive them; run() ensures this by waiting for the count
// to reach zero.
struct HttpFrontend::Impl {
    Impl(SyncService &s, const FrontendOptions &o, HttpFrontend &f)
        : service(s), options(o), owner(f), failures(o.rateLimit), profiles(o.profileLimit),
          connections({o.maxConnections, o.maxConnectionsPerAddress, busyRetryAfterSeconds})
    {
    }

    SyncService &service;
    // Refers to the owner's _options, not to a copy, so those must be in place before Impl is
    // built.
    const FrontendOptions &options;
    HttpFrontend &owner;
    ProtocolServer server;
    std::unique_ptr<TlsContext> tls;
    // Counts refused credentials and failed joins by address, apart from the limiter for new
    // profiles below.
    FailureLimiter failures;
    FailureLimiter profiles;
    ConnectionCounter connections;
    std::vector<Route> routes;
    int listenFd = -1;
    // An event descriptor that is signalled to end waiting. It is handed to the connection streams
    // as well as the accept loop, and nothing here reads it, so one write leaves it readable for
    // all of them.
    int wakeFd = -1;
    std::atomic<bool> stopping = false;
    std::mutex mutex;
    std::condition_variable allDone;
    // Running connection and refusal threads, guarded by mutex; allDone is notified whenever it
    // drops.
    int threads = 0;
    std::atomic<int> refusing = 0;
    // Snapshot memory promised to uploads in progress, reserved before the bytes arrive and kept
    // at or below options.bodyMemoryBytes.
    std::atomic<std::size_t> bodyBytes = 0;
    std::unique_ptr<LingeringCloser> closer;

    void setUp();
    void gate(const httplib::Request &req, RequestContext &ctx);
    bool refused(const httplib::Request &req, httplib::Response &res);
    Reply limited(const httplib::Request &req, Reply reply, bool joining);
    bool spawn(std::function<void()> work);
    void serveConnection(int fd, const std::string &key);
    void refuseConnection(int fd, const std::string &peer);
};

// Impl is created in the body, not in the initializer list, because its constructor reads _options
// and keeps a reference to it.
HttpFrontend::HttpFrontend(SyncService &service, FrontendOptions options) : _impl(nullptr), _options(std::move(options))
{
    _impl = std::make_unique<Impl>(service, _options, *this);
}

// Closes only what run() has not. run() must have returned before this, because its threads still
// use Impl.
HttpFrontend::~HttpFrontend()
{
    if (_impl->listenFd >= 0)
        ::close(_impl->listenFd);
    if (_impl->wakeFd >= 0)
        ::close(_impl->wakeFd);
}

std::string HttpFrontend::clientAddress(const httplib::Request &req) const
{
    // Without configured proxies X-Forwarded-For is ignored, since any client can write what it
    // likes into it.
    if (_options.trustedProxies.empty())
        return req.remote_addr;
    std::vector<std::string> forwarded;
    // The header may occur several times, once per proxy for example, so each occurrence is passed
    // on in order.
    const std::size_t count = req.get_header_value_count("X-Forwarded-For");
    for (std::size_t i = 0; i < count; ++i)
        forwarded.push_back(req.get_header_value("X-Forwarded-For", i));
    return _options.trustedProxies.clientAddress(req.remote_addr, forwarded);
}

int HttpFrontend::openConnections() const
{
    return _impl->connections.total();
}

Reply HttpFrontend::Impl::limited(const httplib::Request &req, Reply reply, bool joining)
{
    // 401 is a refused token or poll secret; while joining, 404 is a ticket or request that does not
    // exist (or no longer does).
    if (reply.status != 401 && !(joining && reply.status == 404))
        return reply;
    // Reached only by a failed attempt, so calls that succeed neither count against the address
    // nor get a 429.
    const auto wait = failures.fail(limiterKey(owner.clientAddress(req)), service.now());
    if (!wait)
        return reply;
    // The 429 replaces the original answer and gives the wait twice, in the JSON body and as
    // Retry-After.
    Reply refused = errorReply(429, "too_many_requests", "too many failed attempts from this address; try again later");
    refused.body["retryAfter"] = *wait;
    refused.retryAfterSeconds = *wait;
    return refused;
}

// Runs once the head has arrived, before any byte of the body is read: everything that can be
// refused from the head alone is refused here, and the connection is then closed, body unread.
void HttpFrontend::Impl::gate(const httplib::Request &req, RequestContext &ctx)
{
    // Set before anything can throw, so a database failure during authentication does not lead to
    // a second run.
    ctx.gated = true;
    // The head is complete, so the size limit serveConnection() set for it must not be applied to
    // the body.
    ctx.stream->limitHead(0);
    const auto refuse = [&](Reply reply) {
        ctx.refusal = std::move(reply);
        ctx.closeAfter = true;
    };
    const std::string &method = req.method;
    if (method != "GET" && method != "HEAD" && method != "POST" && method != "PUT")
        return refuse(errorReply(405, "method_not_allowed", "the protocol uses GET, POST and PUT only"));

    const bool chunked = req.has_header("Transfer-Encoding");
    const std::size_t lengthHeaders = req.get_header_value_count("Content-Length");
    // Chunked coding together with a Content-Length would give the body two possible ends, and
    // whatever follows the wrong one would be read as the next request.
    if (chunked && (lower(req.get_header_value("Transfer-Encoding")) != "chunked" ||
                    req.get_header_value_count("Transfer-Encoding") != 1 || lengthHeaders > 0))
        return refuse(errorReply(400, "bad_request", "send the body with one Content-Length or chunked"));
    std::optional<std::uint64_t> length;
    if (lengthHeaders > 1)
        return refuse(errorReply(400, "bad_request", "send one Content-Length"));
    if (lengthHeaders == 1) {
        const std::string text = req.get_header_value("Content-Length");
        // Eighteen digits stay below 10^18 and fit 64 bits, so stoull cannot overflow. The digit
        // check also turns away signs and blanks, as in "-1" or "+5".
        if (text.empty() || text.size() > 18 || text.find_first_not_of("0123456789") != std::string::npos)
            return refuse(errorReply(400, "bad_request", "Content-Length must be a number of bytes"));
        length = std::stoull(text);
    }
    // The library would inflate a compressed body; a small one could stand for gigabytes.
    if (req.has_header("Content-Encoding") && lower(req.get_header_value("Content-Encoding")) != "identity")
        return refuse(errorReply(415, "unsupported_media_type", "send the body without content coding"));
    // "Content-Length: 0" counts as no body, while a chunked request counts as having one even if
    // it turns out empty.
    const bool body = chunked || (length && *length > 0);

    // The library answers HEAD through its GET handlers, so the GET route's rules must apply to it
    // too.
    const std::string routeMethod = method == "HEAD" ? "GET" : method;
    for (const Route &r : routes) {
        // regex_match has to cover the whole path, so "/snapshot/x" does not match the snapshot
        // route.
        if (r.method == routeMethod && std::regex_match(req.path, r.pattern)) {
            ctx.route = &r;
            break;
        }
    }
    const Route *route = ctx.route;
    if (!route) {
        // The library answers 404 itself, but it would read a body first.
        if (body)
            refuse(errorReply(404, "not_found", "the request was refused"));
        return;
    }
    if (route->body == BodyKind::None) {
        if (body)
            return refuse(errorReply(400, "bad_request", "this call takes no body"));
    } else if (!length && !chunked) {
        // Without a length the body would end only with the connection.
        return refuse(errorReply(411, "length_required", "send the body with a Content-Length"));
    }
    // Only an announced length can be checked here; a chunked body meets the same cap in
    // withBody() as its bytes arrive.
    const std::size_t cap = route->body == BodyKind::Snapshot ? maxRequestBodyBytes : maxSmallBodyBytes;
    if (length && *length > cap)
        return refuse(errorReply(413, "too_large",
                                 route->body == BodyKind::Snapshot ? "the body is larger than the server accepts"
                                                                   : "this call takes a body of at most 16 KiB"));

    if (route->access == Access::Device) {
        // The identity stays in the context for the handler, so the token is checked once per
        // request.
        ctx.device = service.authenticate(bearer(req));
        if (!ctx.device)
            return refuse(limited(req, SyncService::unauthorized(), false));
    } else if (route->access == Access::NewProfile) {
        if (!service.acceptsNewProfiles()) {
            ctx.refusal = errorReply(403, "forbidden", "this server does not accept new profiles");
            // With no body on the wire the next request starts cleanly, so the connection may stay
            // open.
            ctx.closeAfter = body;
            return;
        }
        // Counts the attempt itself, before the profile is created, so a request that fails later
        // still uses up part of the allowance.
        if (const auto wait = profiles.fail(limiterKey(owner.clientAddress(req)), service.now())) {
            Reply reply =
                errorReply(429, "too_many_requests", "too many new profiles from this address; try again later");
            reply.body["retryAfter"] = *wait;
            reply.retryAfterSeconds = *wait;
            ctx.refusal = std::move(reply);
            ctx.closeAfter = body;
            return;
        }
    }

    if (route->body == BodyKind::Snapshot) {
        // Memory for snapshot bodies is shared by all uploads; a chunked one may use the whole cap.
        const std::size_t need = length ? static_cast<std::size_t>(*length) : cap;
        // A compare-and-swap loop, because other uploads reserve at the same moment. With a limit
        // of 100 and 60 held, a need of 30 raises it to 90; a second need of 30 would make 120 and
        // is refused. When the exchange fails, held takes the current value and the limit is
        // tested again.
        std::size_t held = bodyBytes.load();
        do {
            if (held + need > options.bodyMemoryBytes)
                return refuse(busy("too many uploads at once; try again later"));
        } while (!bodyBytes.compare_exchange_weak(held, held + need));
        // Recorded only once the reservation has succeeded, so a refused upload gives nothing
        // back.
        ctx.reservedBodyBytes = need;
        // A snapshot may take minutes on a slow line; a small request has to be in by the head's deadline.
        ctx.stream->setReadDeadline(ctx.started + options.requestTimeout);
    }
}

// Returns true when the response has been filled with a refusal and the request must go no
// further. Both the 100-continue and the pre-routing hook call it; the first call runs gate(), a
// later one repeats the stored result.
bool HttpFrontend::Impl::refused(const httplib::Request &req, httplib::Response &res)
{
    RequestContext &ctx = *currentRequest;
    if (!ctx.gated) {
        try {
            gate(req, ctx);
        } catch (const StorageError &) {
            ctx.refusal = errorReply(503, "storage_unavailable", "the database did not answer");
            ctx.closeAfter = true;
        }
    }
    if (!ctx.refusal)
        return false;
    // Sends a copy, so the stored refusal is still whole if the other hook asks again.
    send(res, *ctx.refusal);
    if (ctx.closeAfter)
        res.set_header("Connection", "close");
    return true;
}

// Registers each call twice: in the table gate() reads and with the library, which runs the
// handler. It appends to the table, so it is meant to run once, before any connection is served.
void HttpFrontend::Impl::setUp()
{
    auto &s = server;
    const std::string base = basePath;
    const auto route = [&](std::string method, const std::string &pattern, BodyKind body, Access access) {
        routes.push_back({std::move(method), std::regex(base + pattern), body, access});
    };
    route("POST", "/profiles", BodyKind::Small, Access::NewProfile);
    route("POST", "/pairing/tickets", BodyKind::Small, Access::Device);
    route("POST", R"(/pairing/requests/([A-Za-z0-9-]{1,64})/(approve|deny))", BodyKind::Small, Access::Device);
    route("PUT", "/snapshot", BodyKind::Snapshot, Access::Device);
    route("POST", "/pairing/join", BodyKind::Small, Access::Open);
    route("GET", "/pairing/requests", BodyKind::None, Access::Device);
    route("GET", "/snapshot", BodyKind::None, Access::Device);
    route("GET", R"(/pairing/join/([A-Za-z0-9-]{1,64}))", BodyKind::None, Access::Open);
    route("GET", "/health", BodyKind::None, Access::Open);

    // Answers carry device tokens and poll secrets: no cache or proxy may keep them.
    s.set_default_headers({{"Cache-Control", "no-store"}, {"X-Content-Type-Options", "nosniff"}});
    // The library knows one limit for all calls, so it gets the largest; the smaller cap is
    // applied in withBody().
    s.set_payload_max_length(maxRequestBodyBytes);
    // The library announces this and the timeout in its Keep-Alive header; the loop in
    // serveConnection() is what enforces them.
    s.set_keep_alive_max_count(maxRequestsPerConnection);
    // The cast drops fractions, so 2500 ms becomes 2; a timeout under a second would become 0 and
    // is raised to 1.
    s.set_keep_alive_timeout(
        std::max<time_t>(1, std::chrono::duration_cast<std::chrono::seconds>(options.idleTimeout).count()));

    SyncService &svc = service;
    Impl *self = this;
    // The body is read only here, after the gate, under the route's cap as the bytes arrive (chunked
    // or not) and before the connection's deadline.
    using BodyHandler = std::function<Reply(const httplib::Request &, RequestContext &, const std::string &)>;
    const auto withBody = [](BodyHandler handler) {
        return [handler = std::move(handler)](const httplib::Request &req, httplib::Response &res,
                                              const httplib::ContentReader &reader) {
            RequestContext &ctx = *currentRequest;
            const std::size_t cap =
                ctx.route && ctx.route->body == BodyKind::Snapshot ? maxRequestBodyBytes : maxSmallBodyBytes;
            std::string body;
            // Zero when the header is absent, so a chunked body reserves nothing in advance and
            // grows as it arrives.
            const auto announced = req.get_header_value<std::uint64_t>("Content-Length");
            if (announced <= cap)
                body.reserve(static_cast<std::size_t>(announced));
            bool overflow = false;
            const bool complete = reader([&](const char *data, std::size_t length) {
                // Tested before appending, so the buffer never exceeds the cap: with a cap of 10
                // and 8 bytes held, a piece of 4 stops the reading.
                if (body.size() + length > cap) {
                    // Stopping makes the reader report failure just as a broken connection would;
                    // the flag tells the two apart below.
                    overflow = true;
                    return false;
                }
                body.append(data, length);
                return true;
            });
            if (!complete) {
                send(res, overflow ? errorReply(413, "too_large", "the body is larger than the call accepts")
                          : ctx.stream->deadlinePassed()
                              ? errorReply(408, "request_timeout", "the request did not arrive in time")
                              : errorReply(400, "bad_request", "the body could not be read"));
                // The rest of the body is still on the wire; that connection cannot be reused.
                ctx.closeAfter = true;
                res.set_header("Connection", "close");
                return;
            }
            send(res, handler(req, ctx, body));
        };
    };
    // The gate has authenticated every device call; a call that reached here without one is refused.
    const auto device = [](RequestContext &ctx) -> const DeviceIdentity & {
        if (!ctx.device)
            throw std::logic_error("device call without an authenticated device");
        return *ctx.device;
    };

    s.Post(base + "/profiles", withBody([&svc](const httplib::Request &, RequestContext &, const std::string &body) {
               return svc.createProfile(body);
           }));
    // This call ignores its body, but withBody() still reads it, or its bytes would be taken for
    // the next request.
    s.Post(base + "/pairing/tickets",
           withBody([&svc, device](const httplib::Request &, RequestContext &ctx, const std::string &) {
               return svc.createTicket(device(ctx));
           }));
    s.Post(base + R"(/pairing/requests/([A-Za-z0-9-]{1,64})/(approve|deny))",
           withBody([&svc, device](const httplib::Request &req, RequestContext &ctx, const std::string &) {
               // The pattern admits only "approve" and "deny", so whatever is not "approve" here
               // is a denial.
               return svc.decideRequest(device(ctx), req.matches[1], req.matches[2] == "approve");
           }));
    s.Put(base + "/snapshot",
          withBody([&svc, device](const httplib::Request &, RequestContext &ctx, const std::string &body) {
              return svc.putSnapshot(device(ctx), body);
          }));
    s.Post(base + "/pairing/join",
           withBody([&svc, self](const httplib::Request &req, RequestContext &, const std::string &body) {
               // Passing true counts a 404 as a failed attempt too, which limits how many tickets
               // one address can try.
               return self->limited(req, svc.join(body), true);
           }));

    // The GET handlers skip withBody() because gate() has already refused a request that brings a
    // body.
    s.Get(base + "/pairing/requests", [&svc](const httplib::Request &, httplib::Response &res) {
        const auto &device = currentRequest->device;
        send(res, device ? svc.pendingRequests(*device) : SyncService::unauthorized());
    });
    s.Get(base + "/snapshot", [&svc](const httplib::Request &, httplib::Response &res) {
        const auto &device = currentRequest->device;
        send(res, device ? svc.getSnapshot(*device) : SyncService::unauthorized());
    });
    s.Get(base + R"(/pairing/join/([A-Za-z0-9-]{1,64}))",
          [&svc, self](const httplib::Request &req, httplib::Response &res) {
              // The bearer value here is the poll secret, not a device token. The route is Open,
              // so gate() has not checked it and the failure is counted here.
              send(res, self->limited(req, svc.joinStatus(bearer(req), req.matches[1]), true));
          });
    s.Get(base + "/health", [&svc](const httplib::Request &, httplib::Response &res) { send(res, svc.health()); });

    // A client that waits for "100 Continue" hears the refusal instead and never sends its body. The
    // library would send that answer without its body, so it is written here whole.
    s.set_expect_100_continue_handler([self](const httplib::Request &req, httplib::Response &res) {
        if (!self->refused(req, res))
            return 100;
        RequestContext &ctx = *currentRequest;
        // Set even where gate() would have kept the connection, because the text written below
        // announces that it closes.
        ctx.closeAfter = true;
        std::string text = "HTTP/1.1 " + std::to_string(res.status) + ' ' + statusText(res.status) +
                           "\r\nContent-Length: " + std::to_string(res.body.size()) + "\r\nConnection: close\r\n";
        for (const auto &[name, value] : res.headers) {
            // The Connection line has already been written above, so one set by refused() must not
            // appear twice.
            if (name != "Connection")
                text += name + ": " + value + "\r\n";
        }
        text += "Cache-Control: no-store\r\nX-Content-Type-Options: nosniff\r\n\r\n" + res.body;
        // A write may take only part of the text, so the loop continues from what was sent and
        // gives up on an error or a closed connection.
        for (std::size_t sent = 0; sent < text.size();) {
            const ssize_t n = ctx.stream->write(text.data() + sent, text.size() - sent);
            if (n <= 0)
                break;
            sent += static_cast<std::size_t>(n);
        }
        // The library goes on to write its own answer for the returned status, so the stream is
        // muted, and only after the whole text is out.
        ctx.stream->mute();
        return res.status;
    });
    // Covers requests without "Expect: 100-continue" as well. Handled ends the request before a
    // route's handler can read the body.
    s.set_pre_routing_handler([self](const httplib::Request &req, httplib::Response &res) {
        return self->refused(req, res) ? httplib::Server::HandlerResponse::Handled
                                       : httplib::Server::HandlerResponse::Unhandled;
    });

    // Every answer is a JSON object, the library's own refusals (unknown path, malformed request)
    // included. After a malformed or late head the connection is not trusted with another request.
    s.set_error_handler(httplib::Server::HandlerWithResponse([](const httplib::Request &, httplib::Response &res) {
        RequestContext *ctx = currentRequest;
        // The head never reached gate(), so the library's status says only that parsing failed;
        // the stream knows whether time or size was the cause.
        if (ctx && !ctx->gated && ctx->stream) {
            if (ctx->stream->deadlinePassed())
                res.status = 408;
            else if (ctx->stream->headTooLarge())
                res.status = 431;
            res.body.clear();
        }
        // A body means that a handler or refused() has already written its own JSON answer, which
        // is left alone.
        if (!res.body.empty())
            return httplib::Server::HandlerResponse::Unhandled;
        // An unknown path leaves the connection usable, while other refusals of the library close
        // it.
        if (ctx && res.status != 404)
            ctx->closeAfter = true;
        send(res, errorReply(res.status, reason(res.status), "the request was refused"));
        if (ctx && ctx->closeAfter)
            res.set_header("Connection", "close");
        return httplib::Server::HandlerResponse::Handled;
    }));

    auto log = options.log;
    // Turns what a handler throws into an answer. The exception's text goes to the log only, and
    // the client gets a fixed message.
    s.set_exception_handler([log](const httplib::Request &req, httplib::Response &res, std::exception_ptr ep) {
        std::string what = "unknown exception";
        bool storage = false;
        // An exception_ptr can be examined only by rethrowing it.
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
        HttpFrontend *front = &owner;
        s.set_logger([log, front](const httplib::Request &req, const httplib::Response &res) {
            // Method, path and status only: tokens travel in headers and snapshots in bodies, and
            // neither belongs in a log.
            std::ostringstream line;
            // The line also holds the client's address, as the limiters see it, and the size of
            // the answer's body.
            line << utcNow() << ' ' << front->clientAddress(req) << ' ' << req.method << ' ' << req.path << ' '
                 << res.status << ' ' << res.body.size();
            log(line.str());
        });
    }
}

// Runs work on a detached, counted thread. On false the work never ran, so the caller still owns
// whatever it was to take over, such as the socket.
bool HttpFrontend::Impl::spawn(std::function<void()> work)
{
    {
        std::lock_guard lock(mutex);
        // Counted before the thread starts; otherwise run() could see zero and return while a
        // thread is about to begin.
        ++threads;
    }
    try {
        std::thread([this, work = std::move(work)] {
            work();
            // The count drops and the notification goes out under the lock, so run() cannot pass
            // its wait and let Impl be destroyed while this thread is still using it.
            std::lock_guard lock(mutex);
            --threads;
            allDone.notify_all();
        }).detach();
        return true;
    } catch (const std::system_error &) {
        std::lock_guard lock(mutex);
        --threads;
        allDone.notify_all();
        return false;
    }
}

// Takes over the socket and the slot counted under key, and gives both up at the end. The inner
// block destroys the stream before the slot is freed.
void HttpFrontend::Impl::serveConnection(int fd, const std::string &key)
{
    {
        ConnectionStream stream(fd, tls ? tls->get() : nullptr, options.ioTimeout, wakeFd);
        const auto headTime = options.headerTimeout;
        // One deadline covers the TLS handshake and the wait for the first request, so a slow
        // handshake leaves less time for the latter.
        const auto firstDeadline = Steady::now() + headTime;
        bool open = stream.handshake(firstDeadline);
        for (int served = 0; open && !stopping;) {
            // Between requests the client may stay silent for the idle time, counted anew after
            // each answer.
            const auto wait = served == 0 ? firstDeadline : Steady::now() + options.idleTimeout;
            if (!stream.awaitRequest(wait))
                break;
            // Fresh for each request, so no identity, refusal or reservation carries over to the
            // next one.
            RequestContext ctx;
            ctx.stream = &stream;
            // Set after the wait, so idle time does not shorten the time allowed for the head.
            ctx.started = Steady::now();
            stream.setReadDeadline(ctx.started + headTime);
            stream.limitHead(maxHeadBytes);
            const bool last = ++served >= maxRequestsPerConnection || stopping;
            bool closed = false;
            bool ok = false;
            currentRequest = &ctx;
            try {
                // An exception leaving the thread's function would end the whole process, so it
                // only ends this connection.
                ok = server.serve(stream, last, closed);
            } catch (...) {
                ok = false;
            }
            currentRequest = nullptr;
            // Placed after the catch so that a failed upload returns its memory too; otherwise the
            // shared limit would shrink for good.
            if (ctx.reservedBodyBytes)
                bodyBytes -= ctx.reservedBodyBytes;
            // Another request is read only if this one left the stream at a clean boundary and
            // neither side asked to close.
            open = ok && !closed && !last && !ctx.closeAfter && !stream.deadlinePassed() && !stream.headTooLarge();
        }
        closer->close(stream.release());
    }
    connections.close(key);
}

// Takes over the socket on every path, so the caller must not close it. The answer is sent from
// its own thread because a handshake with a slow client would hold up the accept loop.
void HttpFrontend::Impl::refuseConnection(int fd, const std::string &peer)
{
    if (options.log)
        options.log(utcNow() + ' ' + peer + " connection refused 503: too many connections");
    // fetch_add returns the count before the increment: 63 takes the last place, 64 is one too
    // many and is undone.
    if (refusing.fetch_add(1) >= maxRefusing) {
        --refusing;
        ::close(fd);
        return;
    }
    const bool started = spawn([this, fd] {
        {
            // No wake descriptor is passed, so stopping does not cut the answer short; the
            // two-second limits keep it brief.
            ConnectionStream stream(fd, tls ? tls->get() : nullptr, refusalTime, -1);
            if (stream.handshake(Steady::now() + refusalTime)) {
                // Built once, on the first refusal; C++ makes this initialization safe between
                // threads.
                static const std::string text = refusalText();
                std::size_t sent = 0;
                while (sent < text.size()) {
                    const ssize_t n = stream.write(text.data() + sent, text.size() - sent);
                    if (n <= 0)
                        break;
                    sent += static_cast<std::size_t>(n);
                }
            }
            closer->close(stream.release());
        }
        --refusing;
    });
    // The work that would have lowered the count and closed the socket never ran, so both happen
    // here.
    if (!started) {
        --refusing;
        ::close(fd);
    }
}

// Prepares everything run() needs and throws runtime_error if no address can be used. The port is
// already known to the caller before the first client is accepted.
void HttpFrontend::bind()
{
    Impl &m = *_impl;
    if (tls())
        m.tls = std::make_unique<TlsContext>(_options.certificateFile, _options.keyFile);
    m.setUp();

    addrinfo hints{};
    // A host name may resolve to IPv4 and IPv6 addresses; the loop below keeps the first one that
    // can be bound and listened on.
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo *found = nullptr;
    const std::string where =
        "cannot listen on " + _options.host + (_options.port ? " port " + std::to_string(_options.port) : "");
    if (getaddrinfo(_options.host.c_str(), std::to_string(_options.port).c_str(), &hints, &found) != 0)
        throw std::runtime_error(where);
    for (addrinfo *a = found; a && m.listenFd < 0; a = a->ai_next) {
        // Non-blocking, because a client can vanish between poll() and accept4(), which would
        // otherwise hang the loop.
        const int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
        if (fd < 0)
            continue;
        const int yes = 1;
        // Lets a restarted server bind its port while old connections still linger in TIME_WAIT.
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        // Clients that connect at the same moment wait in the kernel's queue instead of being retried.
        if (::bind(fd, a->ai_addr, a->ai_addrlen) == 0 && ::listen(fd, SOMAXCONN) == 0)
            m.listenFd = fd;
        else
            ::close(fd);
    }
    freeaddrinfo(found);
    if (m.listenFd < 0)
        throw std::runtime_error(where);
    sockaddr_storage addr{};
    socklen_t length = sizeof addr;
    // With port 0 the kernel chooses one, so the actual port is read back from the socket.
    getsockname(m.listenFd, reinterpret_cast<sockaddr *>(&addr), &length);
    _port = ntohs(addr.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6 *>(&addr)->sin6_port
                                             : reinterpret_cast<sockaddr_in *>(&addr)->sin_port);
    // Created here rather than in run(), so that stop() can already signal it before the loop
    // starts.
    m.wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (m.wakeFd < 0)
        throw std::runtime_error("cannot create an event descriptor");
}

// Blocks until stop() is called or the listening socket fails, then returns once the connection
// and refusal threads have ended. Without a successful bind() it returns at once.
void HttpFrontend::run()
{
    Impl &m = *_impl;
    if (m.listenFd < 0)
        return;
    // Must exist before the first thread starts, since both kinds of thread hand it their sockets.
    m.closer = std::make_unique<LingeringCloser>();
    pollfd fds[2] = {{m.listenFd, POLLIN, 0}, {m.wakeFd, POLLIN, 0}};
    while (!m.stopping) {
        const int n = ::poll(fds, 2, -1);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        // Checked before the listening socket, so stopping wins over clients still waiting in the
        // queue.
        if (fds[1].revents & POLLIN)
            break;
        if (fds[0].revents & (POLLERR | POLLNVAL))
            break;
        if (!(fds[0].revents & POLLIN))
            continue;
        const int fd = ::accept4(m.listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        // The sleep matters because the waiting client keeps the socket readable, and poll() would
        // otherwise return at once, again and again.
        if (fd < 0) {
            // Out of descriptors: let connections in flight finish before taking more.
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            continue;
        }
        // Small answers leave at once instead of waiting for earlier data to be acknowledged.
        const int yes = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
        // The socket's own address, as no header has been read yet. Many clients share a proxy's
        // address, so the counter is told when the peer is a trusted one.
        const std::string peer = peerAddress(fd);
        const std::string key = limiterKey(peer);
        const auto admission = m.connections.open(key, _options.trustedProxies.contains(peer));
        if (admission != ConnectionCounter::Admission::Admitted) {
            m.refuseConnection(fd, peer);
            continue;
        }
        // If no thread could be started, the slot taken by open() and the socket are given back
        // here.
        if (!m.spawn([&m, fd, key] { m.serveConnection(fd, key); })) {
            m.connections.close(key);
            ::close(fd);
        }
    }
    ::close(m.listenFd);
    // Keeps the destructor from closing the same descriptor number again, which could by then
    // belong to something else.
    m.listenFd = -1;
    // The loop may have ended on an error rather than through stop(), so the connections are told
    // to finish in either case.
    m.stopping = true;
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto written = ::write(m.wakeFd, &one, sizeof one);
    {
        std::unique_lock lock(m.mutex);
        m.allDone.wait(lock, [&m] { return m.threads == 0; });
    }
    // Comes last, because threads pass sockets to the closer until they end.
    m.closer->stop();
}

void HttpFrontend::stop()
{
    Impl &m = *_impl;
    // Set before the write, so a thread woken by the descriptor already sees it. If bind() has not
    // run there is nothing to wake, and the flag alone keeps run() from entering its loop.
    m.stopping = true;
    if (m.wakeFd >= 0) {
        const std::uint64_t one = 1;
        [[maybe_unused]] const auto written = ::write(m.wakeFd, &one, sizeof one);
    }
}

} // namespace korva::syncserver
