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

#include <unistd.h>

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
        options.threads = 24;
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
