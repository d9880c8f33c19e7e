/*
 * Carries client sockets from admission to close. ConnectionCounter decides whether a socket may
 * be opened and counts it until its close, and TlsContext holds the OpenSSL settings that a
 * ConnectionStream builds its session from. The stream serves a non-blocking descriptor through
 * handshake, awaitRequest, buffered reads and direct writes, with poll doing the waiting. Its
 * release ends the sending side and hands back the descriptor, which the stream itself does not
 * close. LingeringCloser can take that descriptor through a mutex-guarded queue, wakes its own
 * thread with an eventfd and drains the socket there before closing it.
 */
#include "connection.h"

#include <openssl/err.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace korva::syncserver {

namespace {

constexpr std::size_t readBufferBytes = 16384;
// What a lingering socket may still send, and for how long, before it is closed anyway.
constexpr std::size_t lingerBudgetBytes = 256 * 1024;
constexpr auto lingerTime = std::chrono::seconds(1);
// Applies separately to the queue of incoming descriptors and to the entries being drained, so
// together they can hold up to twice this many.
constexpr std::size_t maxLingering = 4096;

// For a family other than IPv4 or IPv6 the text becomes empty and the port keeps the caller's
// value.
void addressOf(const sockaddr_storage &addr, std::string &ip, int &port)
{
    char text[INET6_ADDRSTRLEN] = {};
    if (addr.ss_family == AF_INET) {
        const auto *a = reinterpret_cast<const sockaddr_in *>(&addr);
        inet_ntop(AF_INET, &a->sin_addr, text, sizeof text);
        port = ntohs(a->sin_port);
    } else if (addr.ss_family == AF_INET6) {
        const auto *a = reinterpret_cast<const sockaddr_in6 *>(&addr);
        inet_ntop(AF_INET6, &a->sin6_addr, text, sizeof text);
        port = ntohs(a->sin6_port);
    }
    ip = text;
}

// Turns a point in time into a poll timeout. A past point gives 0, and the cap of 86,400,000 ms
// lets time_point::max() fit into an int. Fractions are cut off, so 0.6 ms left also gives 0.
int millisUntil(Steady::time_point until)
{
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Steady::now()).count();
    return static_cast<int>(std::clamp<long long>(left, 0, 24 * 3600 * 1000LL));
}

} // namespace

// Empty when the peer can't be determined, for instance because it has already disconnected.
std::string peerAddress(int fd)
{
    sockaddr_storage addr{};
    socklen_t length = sizeof addr;
    std::string ip;
    int port = 0;
    if (getpeername(fd, reinterpret_cast<sockaddr *>(&addr), &length) == 0)
        addressOf(addr, ip, port);
    return ip;
}

// Check and increment happen under one lock, so two threads can't both take the last place. With
// perAddress at 32, a key holding 31 is admitted and then holds 32, and the next call gets
// AddressFull. An exempt address skips only that check: it still counts under its key and towards
// the total. Each Admitted needs one close with the same key.
ConnectionCounter::Admission ConnectionCounter::open(const std::string &key, bool addressExempt)
{
    std::lock_guard lock(_mutex);
    if (_total >= _limits.total)
        return Admission::TotalFull;
    // operator[] inserts a zero entry for a new key; a refusal has to take it out again or refused
    // addresses would pile up in the map.
    int &mine = _byAddress[key];
    if (!addressExempt && mine >= _limits.perAddress) {
        if (mine == 0)
            _byAddress.erase(key);
        return Admission::AddressFull;
    }
    ++mine;
    ++_total;
    return Admission::Admitted;
}

// An unknown key changes nothing, not even the total. Erasing a key at zero keeps the map down to
// addresses with open connections.
void ConnectionCounter::close(const std::string &key)
{
    std::lock_guard lock(_mutex);
    const auto it = _byAddress.find(key);
    if (it == _byAddress.end())
        return;
    --_total;
    if (--it->second <= 0)
        _byAddress.erase(it);
}

int ConnectionCounter::total() const
{
    std::lock_guard lock(_mutex);
    return _total;
}

int ConnectionCounter::of(const std::string &key) const
{
    std::lock_guard lock(_mutex);
    const auto it = _byAddress.find(key);
    return it == _byAddress.end() ? 0 : it->second;
}

TlsContext::TlsContext(const std::string &certificateFile, const std::string &keyFile)
    : _ctx(SSL_CTX_new(TLS_server_method()))
{
    // A constructor that throws never reaches its destructor, so the context is freed here. The
    // OpenSSL error queue belongs to the thread, and entries left in it could distort a later
    // SSL_get_error on another connection.
    const auto fail = [&] {
        SSL_CTX_free(_ctx);
        _ctx = nullptr;
        ERR_clear_error();
        throw std::runtime_error("cannot load the TLS certificate " + certificateFile + " and key " + keyFile);
    };
    if (!_ctx)
        fail();
    SSL_CTX_set_min_proto_version(_ctx, TLS1_2_VERSION);
    // Client-initiated renegotiation would let one connection demand handshake after handshake.
    SSL_CTX_set_options(_ctx, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE);
    // Idle keep-alive connections give their buffers back instead of holding 34 KiB each.
    SSL_CTX_set_mode(_ctx,
                     SSL_MODE_RELEASE_BUFFERS | SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    // The key is loaded after the chain so that the last call can compare it with the leaf
    // certificate.
    if (SSL_CTX_use_certificate_chain_file(_ctx, certificateFile.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(_ctx, keyFile.c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_check_private_key(_ctx) != 1)
        fail();
}

TlsContext::~TlsContext()
{
    SSL_CTX_free(_ctx);
}

// Both addresses are read once here, so they can still be reported after the peer has gone. The
// descriptor remains the caller's to close.
ConnectionStream::ConnectionStream(int fd, SSL_CTX *tls, std::chrono::milliseconds ioTimeout, int wakeFd)
    : _fd(fd), _ioTimeout(ioTimeout), _wakeFd(wakeFd), _buffer(readBufferBytes)
{
    sockaddr_storage addr{};
    socklen_t length = sizeof addr;
    if (getpeername(fd, reinterpret_cast<sockaddr *>(&addr), &length) == 0)
        addressOf(addr, _remoteIp, _remotePort);
    // getpeername overwrote the length with the size it used, so it is set back to the full
    // storage.
    length = sizeof addr;
    if (getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &length) == 0)
        addressOf(addr, _localIp, _localPort);
    if (tls) {
        _ssl = SSL_new(tls);
        if (_ssl)
            SSL_set_fd(_ssl, fd);
    }
}

// Frees the TLS session only. SSL_set_fd leaves the descriptor open when the session is freed, so
// a descriptor handed out by release stays valid.
ConnectionStream::~ConnectionStream()
{
    if (_ssl)
        SSL_free(_ssl);
}

// Interrupted polls and polls that end without an event go round again with the time left taken
// afresh from the clock. Once `until` has passed, _deadlinePassed is set and stays set; it is
// mutable because the const is_readable comes through here.
ConnectionStream::Wait ConnectionStream::waitFor(short events, Steady::time_point until) const
{
    for (;;) {
        const auto now = Steady::now();
        const auto limit = std::min(until, now + _ioTimeout);
        if (now >= limit) {
            if (until <= now)
                _deadlinePassed = true;
            return Wait::TimedOut;
        }
        pollfd fd{_fd, events, 0};
        // At least 1 ms, since a remainder below a millisecond is cut to 0 and would make this
        // loop spin until the deadline.
        const int n = ::poll(&fd, 1, std::max(1, millisUntil(limit)));
        // A hangup or socket error counts as ready, so that the caller's next read or write meets
        // the actual condition.
        if (n > 0)
            return (fd.revents & (events | POLLHUP | POLLERR)) ? Wait::Ready : Wait::Failed;
        if (n < 0 && errno != EINTR)
            return Wait::Failed;
    }
}

// On a non-blocking socket SSL_accept stops whenever it needs the network, so it is repeated after
// waiting for the direction it names. The deadline covers the whole exchange, not each step.
bool ConnectionStream::handshake(Steady::time_point deadline)
{
    if (!_ssl)
        return true;
    for (;;) {
        const int rc = SSL_accept(_ssl);
        if (rc == 1)
            return true;
        const int error = SSL_get_error(_ssl, rc);
        Wait w = Wait::Failed;
        if (error == SSL_ERROR_WANT_READ)
            w = waitFor(POLLIN, deadline);
        else if (error == SSL_ERROR_WANT_WRITE)
            w = waitFor(POLLOUT, deadline);
        if (w != Wait::Ready) {
            ERR_clear_error();
            return false;
        }
    }
}

bool ConnectionStream::awaitRequest(Steady::time_point deadline)
{
    // Bytes already in our buffer or decrypted inside OpenSSL are invisible to poll, so a
    // pipelined request would otherwise wait for more traffic.
    if (_begin < _end || (_ssl && SSL_pending(_ssl) > 0))
        return true;
    // The wake descriptor is only watched, not read, so one signal stays visible to other streams
    // polling it. It wins when request bytes are ready too. With a negative descriptor only the
    // first element is polled and the second keeps revents 0.
    pollfd fds[2] = {{_fd, POLLIN, 0}, {_wakeFd, POLLIN, 0}};
    for (;;) {
        const int n = ::poll(fds, _wakeFd >= 0 ? 2 : 1, millisUntil(deadline));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0 || (fds[1].revents & POLLIN) || !(fds[0].revents & POLLIN))
            return false;
        return true;
    }
}

bool ConnectionStream::is_readable() const
{
    if (_begin < _end || (_ssl && SSL_pending(_ssl) > 0))
        return true;
    return waitFor(POLLIN, _readDeadline) == Wait::Ready;
}

bool ConnectionStream::is_writable() const
{
    return waitFor(POLLOUT, Steady::time_point::max()) == Wait::Ready;
}

// Returns the byte count, 0 at end of stream or -1 on failure; deadlinePassed() tells a missed
// deadline from other failures.
ssize_t ConnectionStream::readRaw(char *ptr, std::size_t size)
{
    for (;;) {
        // Checked before each attempt, even when data is ready, so a client that trickles single
        // bytes can't stretch the deadline.
        if (Steady::now() >= _readDeadline) {
            _deadlinePassed = true;
            return -1;
        }
        Wait w = Wait::Failed;
        if (_ssl) {
            // SSL_read takes an int length, hence the cap. It may also need the socket to become
            // writable, which is why both directions are handled below.
            const int n = SSL_read(_ssl, ptr, static_cast<int>(std::min<std::size_t>(size, 1 << 30)));
            if (n > 0)
                return n;
            const int error = SSL_get_error(_ssl, n);
            if (error == SSL_ERROR_ZERO_RETURN)
                return 0;
            if (error == SSL_ERROR_WANT_READ)
                w = waitFor(POLLIN, _readDeadline);
            else if (error == SSL_ERROR_WANT_WRITE)
                w = waitFor(POLLOUT, _readDeadline);
            else
                ERR_clear_error();
        } else {
            const ssize_t n = ::recv(_fd, ptr, size, 0);
            if (n >= 0)
                return n;
            if (errno == EINTR)
                continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK)
                w = waitFor(POLLIN, _readDeadline);
        }
        if (w != Wait::Ready)
            return -1;
    }
}

// Serves small reads from the buffer, and bytes beyond the request stay there for later calls. The
// head limit counts bytes handed out, not bytes buffered: with a limit of 8192 and 8000 counted, a
// read of 500 is cut to 192, and the next one fails and sets _headTooLarge.
ssize_t ConnectionStream::read(char *ptr, std::size_t size)
{
    if (size == 0)
        return 0;
    if (_headLimit) {
        if (_headBytes >= _headLimit) {
            _headTooLarge = true;
            return -1;
        }
        size = std::min(size, _headLimit - _headBytes);
    }
    ssize_t n = 0;
    if (_begin < _end) {
        n = static_cast<ssize_t>(std::min(size, _end - _begin));
        std::memcpy(ptr, _buffer.data() + _begin, static_cast<std::size_t>(n));
        _begin += static_cast<std::size_t>(n);
    } else if (size >= _buffer.size()) {
        // The buffer is empty here, so a large read goes straight to the caller's memory and saves
        // a copy.
        n = readRaw(ptr, size);
    } else {
        // Fills the whole buffer whatever was asked for. If 100 bytes are wanted and 300 arrive,
        // 100 are copied and _begin 100, _end 300 mark the rest.
        const ssize_t got = readRaw(_buffer.data(), _buffer.size());
        if (got <= 0)
            return got;
        _begin = 0;
        _end = static_cast<std::size_t>(got);
        n = static_cast<ssize_t>(std::min(size, _end));
        std::memcpy(ptr, _buffer.data(), static_cast<std::size_t>(n));
        _begin = static_cast<std::size_t>(n);
    }
    if (n > 0 && _headLimit)
        _headBytes += static_cast<std::size_t>(n);
    return n;
}

// May write less than asked, so the caller has to continue from the returned count. A muted stream
// reports full success, which lets the caller finish normally although nothing is sent.
ssize_t ConnectionStream::write(const char *ptr, std::size_t size)
{
    if (_muted)
        return static_cast<ssize_t>(size);
    if (size == 0)
        return 0;
    for (;;) {
        Wait w = Wait::Failed;
        if (_ssl) {
            const int n = SSL_write(_ssl, ptr, static_cast<int>(std::min<std::size_t>(size, 1 << 30)));
            if (n > 0)
                return n;
            const int error = SSL_get_error(_ssl, n);
            if (error == SSL_ERROR_WANT_WRITE)
                w = waitFor(POLLOUT, Steady::time_point::max());
            else if (error == SSL_ERROR_WANT_READ)
                w = waitFor(POLLIN, Steady::time_point::max());
            else
                ERR_clear_error();
        } else {
            // MSG_NOSIGNAL turns a write to a closed connection into an error return instead of a
            // SIGPIPE that could end the process.
            const ssize_t n = ::send(_fd, ptr, size, MSG_NOSIGNAL);
            if (n >= 0)
                return n;
            if (errno == EINTR)
                continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK)
                w = waitFor(POLLOUT, Steady::time_point::max());
        }
        if (w != Wait::Ready)
            return -1;
    }
}

void ConnectionStream::get_remote_ip_and_port(std::string &ip, int &port) const
{
    ip = _remoteIp;
    port = _remotePort;
}

void ConnectionStream::get_local_ip_and_port(std::string &ip, int &port) const
{
    ip = _localIp;
    port = _localPort;
}

// close_notify has to precede the half-close, because nothing can be sent after it. Receiving
// stays open so that the descriptor can still be drained.
int ConnectionStream::release()
{
    if (_ssl) {
        // One close_notify without waiting for the client's.
        SSL_shutdown(_ssl);
        ERR_clear_error();
    }
    ::shutdown(_fd, SHUT_WR);
    return _fd;
}

LingeringCloser::LingeringCloser() : _wake(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))
{
    _thread = std::thread([this] { run(); });
}

LingeringCloser::~LingeringCloser()
{
    stop();
    if (_wake >= 0)
        ::close(_wake);
}

// The exchange lets only the first caller signal and join; joining a thread twice would be an
// error.
void LingeringCloser::stop()
{
    if (_stopping.exchange(true))
        return;
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto written = ::write(_wake, &one, sizeof one);
    _thread.join();
}

// Takes over the descriptor. It is closed at once, without lingering, when the closer is stopping
// or the queue is full; fd set to -1 marks a successful handover.
void LingeringCloser::close(int fd)
{
    {
        std::lock_guard lock(_mutex);
        if (!_stopping && _incoming.size() < maxLingering) {
            _incoming.push_back(fd);
            fd = -1;
        }
    }
    if (fd >= 0) {
        ::close(fd);
        return;
    }
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto written = ::write(_wake, &one, sizeof one);
}

void LingeringCloser::run()
{
    std::vector<Entry> entries;
    std::vector<pollfd> fds;
    char sink[16384];
    while (!_stopping) {
        {
            std::lock_guard lock(_mutex);
            for (int fd : _incoming) {
                if (entries.size() < maxLingering)
                    entries.push_back({fd, Steady::now() + lingerTime, lingerBudgetBytes});
                else
                    ::close(fd);
            }
            _incoming.clear();
        }
        // Rebuilt each round with the wake descriptor first, so entries[i] matches fds[i + 1]
        // below.
        fds.assign(1, pollfd{_wake, POLLIN, 0});
        Steady::time_point next = Steady::now() + std::chrono::seconds(60);
        for (const Entry &e : entries) {
            fds.push_back({e.fd, POLLIN, 0});
            next = std::min(next, e.until);
        }
        const int n = ::poll(fds.data(), fds.size(), std::max(1, millisUntil(next)));
        if (n < 0 && errno != EINTR)
            break;
        // Reading resets the eventfd counter; otherwise poll would return immediately from then
        // on.
        if (fds[0].revents & POLLIN) {
            std::uint64_t count = 0;
            [[maybe_unused]] const auto got = ::read(_wake, &count, sizeof count);
        }
        const auto now = Steady::now();
        std::vector<Entry> kept;
        kept.reserve(entries.size());
        for (std::size_t i = 0; i < entries.size(); ++i) {
            Entry e = entries[i];
            bool done = now >= e.until;
            if (!done && (fds[i + 1].revents & (POLLIN | POLLHUP | POLLERR))) {
                const ssize_t got = ::recv(e.fd, sink, sizeof sink, MSG_DONTWAIT);
                // 0 means the client has finished sending. EAGAIN and EINTR say nothing about the
                // connection, so the entry is kept.
                if (got <= 0 && !(got < 0 && (errno == EAGAIN || errno == EINTR)))
                    done = true;
                else if (got > 0)
                    e.budget = static_cast<std::size_t>(got) >= e.budget ? 0 : e.budget - static_cast<std::size_t>(got);
                done = done || e.budget == 0;
            }
            if (done)
                ::close(e.fd);
            else
                kept.push_back(e);
        }
        entries.swap(kept);
    }
    // Stopping cuts the lingering short. The queue is emptied under the mutex, and a close that
    // gets the lock after a stop sees _stopping and closes its descriptor itself, so none is left
    // behind.
    for (const Entry &e : entries)
        ::close(e.fd);
    std::lock_guard lock(_mutex);
    for (int fd : _incoming)
        ::close(fd);
    _incoming.clear();
}

} // namespace korva::syncserver
