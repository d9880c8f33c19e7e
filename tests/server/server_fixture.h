#pragma once

// A real sync server for tests: the service and its HTTPS front end in this process (so the clock
// can be injected), on 127.0.0.1 with a port chosen at run time and a certificate made for the run.
// PostgreSQL runs as a real server that the fixture starts in a temporary folder.

#include "http_frontend.h"
#include "storage.h"
#include "sync_service.h"

#include <httplib.h>

#include <QDir>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <atomic>
#include <memory>
#include <optional>
#include <thread>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/ssl.h>

namespace korva::syncserver::test {

// Self-signed certificate for 127.0.0.1, written into `dir` as cert.pem and key.pem.
inline bool makeCertificate(const QString &dir)
{
    QProcess openssl;
    openssl.start("openssl", {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-days",
                              "2", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1", "-keyout",
                              dir + "/key.pem", "-out", dir + "/cert.pem"});
    return openssl.waitForFinished(30000) && openssl.exitStatus() == QProcess::NormalExit && openssl.exitCode() == 0;
}

// initdb + pg_ctl from Debian's postgresql package, listening on a Unix socket in the temporary folder
// only (no TCP port at all). As root the server runs as the postgres user, which initdb insists on.
class PostgresServer {
public:
    ~PostgresServer() { stop(); }

    // Tests need no crash safety; a benchmark measures the database as it is deployed.
    bool durable = false;

    // Empty string when it started; otherwise why not. Starting again after stop() keeps the data.
    QString start()
    {
        const QString initdb = findTool("initdb");
        const QString pgCtl = findTool("pg_ctl");
        if (initdb.isEmpty() || pgCtl.isEmpty())
            return "initdb/pg_ctl not found (Debian package postgresql)";
        if (!_dir.isValid())
            return "no temporary folder";
        _pgCtl = pgCtl;
        QDir(_dir.path()).mkpath("sock");
        if (::geteuid() == 0) {
            QProcess chown;
            chown.start("chown", {"-R", "postgres:postgres", _dir.path()});
            if (!chown.waitForFinished(10000) || chown.exitCode() != 0)
                return "cannot hand the temporary folder to the postgres user";
        }
        const QString data = _dir.path() + "/data";
        QString out;
        if (!QFileInfo::exists(data + "/PG_VERSION") &&
            !runAsServerUser(
                initdb, {"-D", data, "-A", "trust", "-U", "postgres", "-E", "UTF8", "--no-sync", "--no-instructions"},
                &out))
            return "initdb failed: " + out;
        const QString options = "-c listen_addresses='' -k " + _dir.path() + "/sock -c max_connections=100" +
                                (durable ? "" : " -c fsync=off");
        if (!runAsServerUser(
                pgCtl, {"-D", data, "-o", options, "-l", _dir.path() + "/server.log", "-w", "-t", "60", "start"}, &out))
            return "pg_ctl start failed: " + out;
        _running = true;
        return {};
    }

    void stop()
    {
        if (!_running)
            return;
        _running = false;
        runAsServerUser(_pgCtl, {"-D", _dir.path() + "/data", "-m", "fast", "-w", "stop"}, nullptr);
    }

    std::string url() const
    {
        return "postgresql:///postgres?host=" + (_dir.path() + "/sock").toStdString() + "&user=postgres";
    }

private:
    static QString findTool(const QString &name)
    {
        const QString onPath = QStandardPaths::findExecutable(name);
        if (!onPath.isEmpty())
            return onPath;
        const QStringList versions =
            QDir("/usr/lib/postgresql").entryList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name | QDir::Reversed);
        for (const QString &v : versions) {
            const QString candidate = "/usr/lib/postgresql/" + v + "/bin/" + name;
            if (QFileInfo(candidate).isExecutable())
                return candidate;
        }
        return {};
    }

    static bool runAsServerUser(const QString &program, const QStringList &args, QString *output)
    {
        QProcess p;
        p.setProcessChannelMode(QProcess::MergedChannels);
        if (::geteuid() == 0)
            p.start("runuser", QStringList{"-u", "postgres", "--", program} + args);
        else
            p.start(program, args);
        const bool ok = p.waitForFinished(120000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
        if (output)
            *output = QString::fromLocal8Bit(p.readAll());
        return ok;
    }

    QTemporaryDir _dir;
    QString _pgCtl;
    bool _running = false;
};

struct Answer {
    int status = 0; // 0: no HTTP answer at all
    Json body;      // discarded when the answer was not JSON
    std::string contentType;
    std::string retryAfter;
};

// A hand-made HTTP/1.1 client over TLS for what a well-behaved client never does: heads without
// bodies, bodies that stop, requests that dribble in, connections from other loopback addresses.
class RawConnection {
public:
    // `from`: the local address to connect from (any of 127.0.0.0/8 reaches the server).
    RawConnection(int port, const std::string &from = "127.0.0.1", int timeoutSeconds = 10)
    {
        _fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        inet_pton(AF_INET, from.c_str(), &local.sin_addr);
        sockaddr_in remote{};
        remote.sin_family = AF_INET;
        remote.sin_port = htons(static_cast<std::uint16_t>(port));
        inet_pton(AF_INET, "127.0.0.1", &remote.sin_addr);
        timeval tv{timeoutSeconds, 0};
        setsockopt(_fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        setsockopt(_fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        if (::bind(_fd, reinterpret_cast<sockaddr *>(&local), sizeof local) != 0 ||
            ::connect(_fd, reinterpret_cast<sockaddr *>(&remote), sizeof remote) != 0)
            return;
        _ctx = SSL_CTX_new(TLS_client_method());
        _ssl = SSL_new(_ctx);
        SSL_set_fd(_ssl, _fd);
        _ready = SSL_connect(_ssl) == 1;
    }
    ~RawConnection()
    {
        if (_ssl)
            SSL_free(_ssl);
        if (_ctx)
            SSL_CTX_free(_ctx);
        if (_fd >= 0)
            ::close(_fd);
    }
    RawConnection(const RawConnection &) = delete;
    RawConnection &operator=(const RawConnection &) = delete;

    bool ready() const { return _ready; }
    // An answer (or the end of the connection) can be read now. TLS records without data, such as
    // the session tickets a server sends after the handshake, are consumed and do not count.
    bool readable()
    {
        if (!_ready)
            return true;
        if (SSL_pending(_ssl) > 0)
            return true;
        pollfd fd{_fd, POLLIN, 0};
        if (::poll(&fd, 1, 0) <= 0)
            return false;
        const int flags = fcntl(_fd, F_GETFL);
        fcntl(_fd, F_SETFL, flags | O_NONBLOCK);
        char byte;
        const int n = SSL_peek(_ssl, &byte, 1);
        const int error = n > 0 ? SSL_ERROR_NONE : SSL_get_error(_ssl, n);
        fcntl(_fd, F_SETFL, flags);
        return error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE;
    }

    // False once the server no longer takes bytes.
    bool send(std::string_view bytes)
    {
        while (_ready && !bytes.empty()) {
            const int n = SSL_write(_ssl, bytes.data(), static_cast<int>(bytes.size()));
            if (n <= 0)
                return false;
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
        return _ready;
    }

    // One answer, framed by its Content-Length; status 0 when none came.
    struct Reply {
        int status = 0;
        std::string head;
        Json body;
        bool closes = false; // the answer said "Connection: close"
        std::string header(const std::string &name) const
        {
            std::string lowerHead = head;
            for (char &c : lowerHead)
                c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            std::string key = "\r\n" + name + ":";
            for (char &c : key)
                c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            const auto at = lowerHead.find(key);
            if (at == std::string::npos)
                return {};
            const auto end = head.find("\r\n", at + key.size());
            std::string value = head.substr(at + key.size(), end - at - key.size());
            value.erase(0, value.find_first_not_of(' '));
            return value;
        }
    };
    Reply answer()
    {
        Reply reply;
        std::size_t headEnd;
        while ((headEnd = _in.find("\r\n\r\n")) == std::string::npos) {
            if (!fill())
                return reply;
        }
        reply.head = _in.substr(0, headEnd + 2);
        if (reply.head.size() < 12 || reply.head.rfind("HTTP/1.1 ", 0) != 0)
            return reply;
        reply.status = std::atoi(reply.head.c_str() + 9);
        const std::size_t length = std::strtoull(reply.header("Content-Length").c_str(), nullptr, 10);
        while (_in.size() < headEnd + 4 + length) {
            if (!fill())
                return reply;
        }
        reply.body = Json::parse(_in.substr(headEnd + 4, length), nullptr, false);
        reply.closes = reply.header("Connection") == "close";
        _in.erase(0, headEnd + 4 + length);
        return reply;
    }

    // True when the server ends the connection (end of stream or reset) within the time-out.
    bool closedByServer()
    {
        while (fill()) {
        }
        return !_timedOut;
    }

private:
    bool fill()
    {
        if (!_ready)
            return false;
        char buffer[16384];
        const int n = SSL_read(_ssl, buffer, sizeof buffer);
        if (n > 0) {
            _in.append(buffer, static_cast<std::size_t>(n));
            return true;
        }
        const int error = SSL_get_error(_ssl, n);
        _timedOut = error == SSL_ERROR_WANT_READ || (error == SSL_ERROR_SYSCALL && errno == EAGAIN);
        return false;
    }

    int _fd = -1;
    SSL_CTX *_ctx = nullptr;
    SSL *_ssl = nullptr;
    bool _ready = false;
    bool _timedOut = false;
    std::string _in;
};

// A request head for RawConnection.
inline std::string requestHead(const std::string &method, const std::string &path, const std::string &token,
                               const std::vector<std::string> &extra = {})
{
    std::string head = method + " " + std::string(basePath) + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    if (!token.empty())
        head += "Authorization: Bearer " + token + "\r\n";
    for (const std::string &line : extra)
        head += line + "\r\n";
    return head + "\r\n";
}

class RunningServer {
public:
    RunningServer(Storage &storage, std::function<std::int64_t()> clock, const QString &certDir,
                  ServiceOptions serviceOptions = {}, const std::function<void(FrontendOptions &)> &configure = {})
        : _service(storage, std::move(clock), serviceOptions), _certDir(certDir.toStdString())
    {
        FrontendOptions options;
        options.host = "127.0.0.1";
        options.port = 0;
        options.certificateFile = _certDir + "/cert.pem";
        options.keyFile = _certDir + "/key.pem";
        // Tests make many profiles from one address; the limit has its own test.
        options.profileLimit.failures = 0;
        if (configure)
            configure(options);
        _frontend = std::make_unique<HttpFrontend>(_service, options);
        _frontend->bind();
        _thread = std::thread([this] { _frontend->run(); });
    }
    ~RunningServer()
    {
        _frontend->stop();
        _thread.join();
    }

    int port() const { return _frontend->boundPort(); }
    int openConnections() const { return _frontend->openConnections(); }

    // One request on a fresh verified HTTPS connection, like the desktop client makes.
    Answer call(const std::string &method, const std::string &path, const std::string &token = {},
                const std::optional<std::string> &body = std::nullopt, const httplib::Headers &extra = {}) const
    {
        httplib::SSLClient client("127.0.0.1", port());
        client.set_ca_cert_path((_certDir + "/cert.pem").c_str());
        client.enable_server_certificate_verification(true);
        client.set_read_timeout(60, 0);
        client.set_write_timeout(60, 0);
        httplib::Headers headers{{"Accept", "application/json"}};
        if (!token.empty())
            headers.emplace("Authorization", "Bearer " + token);
        headers.insert(extra.begin(), extra.end());
        const std::string full = std::string(basePath) + path;
        const std::string type = "application/json; charset=utf-8";
        httplib::Result result = method == "GET"    ? client.Get(full.c_str(), headers)
                                 : method == "PUT"  ? client.Put(full.c_str(), headers, body.value_or(""), type.c_str())
                                 : method == "POST" ? (body ? client.Post(full.c_str(), headers, *body, type.c_str())
                                                            : client.Post(full.c_str(), headers))
                                                    : client.Delete(full.c_str(), headers);
        Answer answer;
        if (!result)
            return answer;
        answer.status = result->status;
        answer.contentType = result->get_header_value("Content-Type");
        answer.retryAfter = result->get_header_value("Retry-After");
        answer.body = Json::parse(result->body, nullptr, false);
        return answer;
    }

private:
    SyncService _service;
    std::string _certDir;
    std::unique_ptr<HttpFrontend> _frontend;
    std::thread _thread;
};

} // namespace korva::syncserver::test
