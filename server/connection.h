#pragma once

// The sockets under the HTTP library: accepting with connection limits, TLS, deadlines per request,
// idle keep-alive and closing without losing the last answer. The library only parses and routes;
// it never owns a socket, so no client can hold a thread the server did not agree to give it.

#include <httplib.h>

#include <openssl/ssl.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace korva::syncserver {

using Steady = std::chrono::steady_clock;

struct ConnectionLimits {
    int total = 512;     // open connections at once, all clients together
    int perAddress = 32; // open connections at once from one client address
    int retryAfterSeconds = 5;
};

// Open connections per address key and in total. Thread-safe.
class ConnectionCounter {
public:
    explicit ConnectionCounter(ConnectionLimits limits) : _limits(limits) {}

    enum class Admission { Admitted, TotalFull, AddressFull };
    // `addressExempt`: a trusted reverse proxy, whose connections carry many clients.
    Admission open(const std::string &key, bool addressExempt);
    void close(const std::string &key);
    int total() const;
    int of(const std::string &key) const;

private:
    ConnectionLimits _limits;
    mutable std::mutex _mutex;
    int _total = 0;
    std::unordered_map<std::string, int> _byAddress;
};

// Server-side TLS settings loaded once from the operator's PEM files.
class TlsContext {
public:
    // Throws std::runtime_error naming the files when they do not load or do not match.
    TlsContext(const std::string &certificateFile, const std::string &keyFile);
    ~TlsContext();
    TlsContext(const TlsContext &) = delete;
    TlsContext &operator=(const TlsContext &) = delete;
    SSL_CTX *get() const { return _ctx; }

private:
    SSL_CTX *_ctx = nullptr;
};

// One accepted, non-blocking socket (with TLS when there is a context) as the library's stream.
// Reads stop at an absolute deadline that the connection moves per request phase; every read and
// write also gives up after `ioTimeout` without progress.
class ConnectionStream final : public httplib::Stream {
public:
    ConnectionStream(int fd, SSL_CTX *tls, std::chrono::milliseconds ioTimeout, int wakeFd);
    ~ConnectionStream() override;
    ConnectionStream(const ConnectionStream &) = delete;
    ConnectionStream &operator=(const ConnectionStream &) = delete;

    // TLS handshake (nothing to do for plain HTTP) before `deadline`.
    bool handshake(Steady::time_point deadline);
    // Waits until a request starts arriving; false on timeout, end of stream or server stop.
    bool awaitRequest(Steady::time_point deadline);

    void setReadDeadline(Steady::time_point deadline) { _readDeadline = deadline; }
    // While the head is read, at most `limit` bytes may be read (0: no count).
    void limitHead(std::size_t limit)
    {
        _headLimit = limit;
        _headBytes = 0;
    }
    // Drops whatever is written from now on (the answer went out by another way).
    void mute() { _muted = true; }
    bool deadlinePassed() const { return _deadlinePassed; }
    bool headTooLarge() const { return _headTooLarge; }

    // Sends TLS close_notify and half-closes; the caller then lingers or closes the descriptor.
    int release();
    std::string remoteIp() const { return _remoteIp; }

    bool is_readable() const override;
    bool is_writable() const override;
    ssize_t read(char *ptr, std::size_t size) override;
    ssize_t write(const char *ptr, std::size_t size) override;
    void get_remote_ip_and_port(std::string &ip, int &port) const override;
    void get_local_ip_and_port(std::string &ip, int &port) const override;
    socket_t socket() const override { return _fd; }

private:
    enum class Wait { Ready, TimedOut, Failed };
    Wait waitFor(short events, Steady::time_point until) const;
    ssize_t readRaw(char *ptr, std::size_t size);

    int _fd;
    SSL *_ssl = nullptr;
    std::chrono::milliseconds _ioTimeout;
    int _wakeFd;
    Steady::time_point _readDeadline = Steady::time_point::max();
    mutable bool _deadlinePassed = false;
    std::size_t _headLimit = 0;
    std::size_t _headBytes = 0;
    bool _headTooLarge = false;
    bool _muted = false;
    std::vector<char> _buffer;
    std::size_t _begin = 0;
    std::size_t _end = 0;
    std::string _remoteIp;
    int _remotePort = 0;
    std::string _localIp;
    int _localPort = 0;
};

// Closes sockets whose client may still be sending (a refused body): the answer has been sent and
// the sending side shut, and whatever else arrives is read and dropped for a moment, so that the
// kernel does not answer it with a reset that could destroy the answer before the client read it.
// One thread for all of them; bounded in count, time and bytes per socket.
class LingeringCloser {
public:
    LingeringCloser();
    ~LingeringCloser();
    void close(int fd);
    void stop();

private:
    struct Entry {
        int fd;
        Steady::time_point until;
        std::size_t budget;
    };
    void run();

    int _wake = -1;
    std::mutex _mutex;
    std::vector<int> _incoming;
    std::atomic<bool> _stopping = false;
    std::thread _thread;
};

// Addresses on the listening side of `fd` and of its peer, as text.
std::string peerAddress(int fd);

} // namespace korva::syncserver
