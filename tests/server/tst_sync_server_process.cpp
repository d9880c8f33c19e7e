// The installed program as an operator runs it: flags, environment and config file, HTTPS with the
// operator's certificate, SIGTERM, restart on the same database, and the operator commands.

#include "config.h"
#include "server_fixture.h"

#include <QRegularExpression>
#include <QTest>

#include <csignal>

using namespace korva::syncserver;
using namespace korva::syncserver::test;

namespace {

// The exit code stays -1 when the program does not start, crashes or runs past the time limit. No
// test expects -1, so such a run fails the comparison with 0, 1 or 2.
struct Run {
    int exitCode = -1;
    QString out;
    QString err;
};

Run runOnce(const QStringList &args)
{
    QProcess p;
    p.start(KORVA_SYNC_SERVER, args);
    Run r;
    // False when the start failed as well as on a timeout. The empty Run goes back, and the
    // QProcess destructor kills a program that is still running.
    if (!p.waitForFinished(30000))
        return r;
    // After a crash exitCode() means nothing, so it is replaced by -1.
    r.exitCode = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    r.out = QString::fromUtf8(p.readAllStandardOutput());
    r.err = QString::fromUtf8(p.readAllStandardError());
    return r;
}

// A call over verified HTTPS, checked against the certificate the test made.
Answer call(int port, const QString &certDir, const std::string &method, const std::string &path,
            const std::string &token = {}, const std::optional<std::string> &body = std::nullopt)
{
    httplib::SSLClient client("127.0.0.1", port);
    // The test's certificate is its own trust root here. Verification also compares the name, so
    // the certificate has to cover 127.0.0.1.
    client.set_ca_cert_path((certDir + "/cert.pem").toStdString().c_str());
    client.enable_server_certificate_verification(true);
    httplib::Headers headers;
    if (!token.empty())
        headers.emplace("Authorization", "Bearer " + token);
    const std::string full = std::string(basePath) + path;
    // Whatever is not GET or PUT goes out as POST. A missing body is sent as an empty one, as the
    // ticket request below does.
    auto r = method == "GET"   ? client.Get(full.c_str(), headers)
             : method == "PUT" ? client.Put(full.c_str(), headers, body.value_or(""), "application/json")
                               : client.Post(full.c_str(), headers, body.value_or(""), "application/json");
    Answer a;
    // Without a connection or after a failed handshake the result is empty, and the Answer goes
    // back as it was constructed.
    if (r) {
        a.status = r->status;
        // With exceptions turned off, a body that is not JSON becomes a discarded value, which
        // is_object() reports as false.
        a.body = Json::parse(r->body, nullptr, false);
    }
    return a;
}

// One run of the server. Call start() first, which fills in the port, then terminate(), which
// fills in stderrText. A QVERIFY that fails between the two leaves the test function early, and
// the destructor then stops the process.
class ServerProcess {
public:
    bool start(const QStringList &args)
    {
        _p.start(KORVA_SYNC_SERVER, args);
        if (!_p.waitForStarted(10000))
            return false;
        // With port 0 the system picks the port, so it has to be read from the program's own line.
        // The pattern wants the path after the digits: if the output arrives as "...:41" and
        // "873/api/sync/v1", the first piece does not match and the port is not cut short.
        static const QRegularExpression listening(R"(listening on https://127\.0\.0\.1:(\d+)/api/sync/v1)");
        QString seen;
        // Ends without a port when the process exits or prints nothing for 20 seconds.
        while (_p.state() == QProcess::Running && _p.waitForReadyRead(20000)) {
            seen += QString::fromUtf8(_p.readAllStandardOutput());
            const auto m = listening.match(seen);
            if (m.hasMatch()) {
                port = m.captured(1).toInt();
                return true;
            }
        }
        return false;
    }

    // SIGTERM, as systemd sends it; true when the server shut down cleanly.
    bool terminate()
    {
        ::kill(static_cast<pid_t>(_p.processId()), SIGTERM);
        if (!_p.waitForFinished(30000))
            return false;
        // Standard error is read just once, after the exit, so stderrText is empty until then and
        // holds the whole log afterwards.
        stderrText += QString::fromUtf8(_p.readAllStandardError());
        // start() has already taken the output up to the listening line; "stopped" is looked for
        // in what came later.
        return _p.exitStatus() == QProcess::NormalExit && _p.exitCode() == 0 &&
               _p.readAllStandardOutput().contains("stopped");
    }

    ~ServerProcess()
    {
        // Waiting after the kill reaps the process before QProcess itself is destroyed.
        if (_p.state() != QProcess::NotRunning) {
            ::kill(static_cast<pid_t>(_p.processId()), SIGKILL);
            _p.waitForFinished(10000);
        }
    }

    int port = 0;
    QString stderrText;

private:
    QProcess _p;
};

} // namespace

// The tests share one temporary folder for certificate, config file and databases; it is removed
// with the test object. Qt Test runs the slots in the order they are declared.
class TestSyncServerProcess : public QObject {
    Q_OBJECT

    QTemporaryDir _dir;

private slots:
    // Qt Test calls this slot before the others and skips them all if it fails, so they can rely
    // on cert.pem and key.pem.
    void initTestCase()
    {
        QVERIFY(_dir.isValid());
        QVERIFY(makeCertificate(_dir.path()));
    }

    // Tells two kinds of failure apart by exit code: 2 for a command line that is refused, 1 for
    // settings that are well formed but fail when used.
    void helpAndRefusals()
    {
        Run r = runOnce({"--help"});
        QCOMPARE(r.exitCode, 0);
        QVERIFY(r.out.contains("Usage: korva-sync-server"));
        QVERIFY(r.out.contains("revoke-device"));

        r = runOnce({"--no-such-flag"});
        QCOMPARE(r.exitCode, 2);
        QVERIFY(r.err.contains("unknown option --no-such-flag"));

        // Plain HTTP never leaves the machine: a reverse proxy or a certificate is needed for that.
        r = runOnce({"--listen", "0.0.0.0", "--port", "0", "--database", _dir.path() + "/refused.db"});
        QCOMPARE(r.exitCode, 2);
        QVERIFY(r.err.contains("loopback"));

        // A certificate without its key is refused as a setting, with 2. Naming both, with a
        // certificate file that does not exist, gets further and ends with 1.
        r = runOnce({"--tls-cert", _dir.path() + "/cert.pem"});
        QCOMPARE(r.exitCode, 2);
        r = runOnce({"--tls-cert", _dir.path() + "/missing.pem", "--tls-key", _dir.path() + "/key.pem", "--port", "0",
                     "--database", _dir.path() + "/refused.db"});
        QCOMPARE(r.exitCode, 1);
        QVERIFY(r.err.contains("certificate"));
    }

    // A flag beats the environment, and the environment beats the file. parseConfig takes the
    // environment as a map, so the variables of the machine running the test play no part.
    void settingsPrecedence()
    {
        const QString file = _dir.path() + "/server.conf";
        QFile f(file);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write("# sample\nport = 9001\ndatabase = from-file.db\nthreads = 4\nnew-profiles = false\n");
        f.close();

        Config c = parseConfig({"--config", file.toStdString()}, {});
        QCOMPARE(c.port, 9001);
        QCOMPARE(c.database, std::string("from-file.db"));
        QCOMPARE(c.threads, 4);
        QVERIFY(!c.newProfiles);

        // The file is now named by a variable. Database and port differ from the file's values,
        // while threads is set nowhere else, so the 4 shows that the file was still read.
        const std::map<std::string, std::string> env{{"KORVA_SYNC_CONFIG", file.toStdString()},
                                                     {"KORVA_SYNC_DATABASE", "from-env.db"},
                                                     {"KORVA_SYNC_PORT", "9002"}};
        c = parseConfig({}, env);
        QCOMPARE(c.database, std::string("from-env.db"));
        QCOMPARE(c.port, 9002);
        QCOMPARE(c.threads, 4);
        // Covers both spellings of a flag, "--name=value" and "--name value".
        c = parseConfig({"--database=from-flag.db", "--port", "9003"}, env);
        QCOMPARE(c.database, std::string("from-flag.db"));
        QCOMPARE(c.port, 9003);

        c = parseConfig({"revoke-device", "abc", "--database", "x.db"}, {});
        QCOMPARE(c.command, std::string("revoke-device"));
        QCOMPARE(c.arguments, std::vector<std::string>{"abc"});

        // Out of range (a port ends at 65535), not a number, not a yes or no, and a command
        // without its argument: each has to throw instead of falling back to a default.
        QVERIFY_THROWS_EXCEPTION(ConfigError, parseConfig({"--port", "70000"}, {}));
        QVERIFY_THROWS_EXCEPTION(ConfigError, parseConfig({"--threads", "many"}, {}));
        QVERIFY_THROWS_EXCEPTION(ConfigError, parseConfig({}, {{"KORVA_SYNC_NEW_PROFILES", "maybe"}}));
        QVERIFY_THROWS_EXCEPTION(ConfigError, parseConfig({"revoke-device"}, {}));

        // The failure limit: 20 a minute unless the operator says otherwise, anywhere a setting goes.
        c = parseConfig({}, {});
        QCOMPARE(c.failureLimit, 20);
        QCOMPARE(c.failureWindow, 60);
        QVERIFY(c.trustedProxies.empty());
        // The limit is 0 although the environment says 50, so a zero given as a flag counts as a
        // value and not as "unset".
        c = parseConfig({"--failure-limit", "0", "--trusted-proxies=127.0.0.1, ::1"},
                        {{"KORVA_SYNC_FAILURE_WINDOW", "300"}, {"KORVA_SYNC_FAILURE_LIMIT", "50"}});
        QCOMPARE(c.failureLimit, 0);
        QCOMPARE(c.failureWindow, 300);
        QCOMPARE(c.trustedProxies, std::string("127.0.0.1, ::1"));
        // Zero is a valid limit but not a valid window, and a proxy has to be given by address,
        // not by host name.
        QVERIFY_THROWS_EXCEPTION(ConfigError, parseConfig({"--failure-window", "0"}, {}));
        QVERIFY_THROWS_EXCEPTION(ConfigError, parseConfig({}, {{"KORVA_SYNC_TRUSTED_PROXIES", "proxy.lan"}}));
    }

    void servesRestartsAndRevokes()
    {
        const QString db = _dir.path() + "/var/korva-sync.db";
        const QStringList serve{
            "--port",     "0", "--tls-cert", _dir.path() + "/cert.pem", "--tls-key", _dir.path() + "/key.pem",
            "--database", db};
        // Declared outside the block because both must still work with the second server process
        // on the same database.
        std::string token;
        std::string deviceId;
        {
            ServerProcess server;
            QVERIFY(server.start(serve));
            Answer a =
                call(server.port, _dir.path(), "POST", "/profiles", {}, R"({"deviceName":"Windows bilgisayar"})");
            QCOMPARE(a.status, 201);
            token = a.body["deviceToken"].get<std::string>();
            deviceId = a.body["deviceId"].get<std::string>();
            // The first snapshot builds on revision 0 and is stored as revision 1, which the read
            // after the restart expects.
            a = call(server.port, _dir.path(), "PUT", "/snapshot", token,
                     R"({"baseRevision":0,"ciphertext":"c2VhbGVk"})");
            QCOMPARE(a.status, 200);
            const std::string ticket =
                call(server.port, _dir.path(), "POST", "/pairing/tickets", token).body["ticket"].get<std::string>();
            // Has to come before the log checks, since terminate() is what fills stderrText.
            QVERIFY(server.terminate());
            // The access log shows the requests but none of the secrets that went through them.
            QVERIFY(server.stderrText.contains("PUT /api/sync/v1/snapshot 200"));
            QVERIFY(!server.stderrText.contains(QString::fromStdString(token)));
            QVERIFY(!server.stderrText.contains(QString::fromStdString(ticket)));
            QVERIFY(!server.stderrText.contains("c2VhbGVk"));
        }
        // Neither group nor others may read the database file.
        QVERIFY((QFile::permissions(db) & (QFile::ReadGroup | QFile::ReadOther)) == 0);

        // The operator commands open the database file directly; no server is running at this
        // point.
        Run r = runOnce({"devices", "--database", db});
        QCOMPARE(r.exitCode, 0);
        QVERIFY(r.out.contains(QString::fromStdString(deviceId)));
        QVERIFY(r.out.contains("Windows bilgisayar"));
        QVERIFY(!r.out.contains("revoked"));

        ServerProcess server;
        QVERIFY(server.start(serve));
        Answer a = call(server.port, _dir.path(), "GET", "/snapshot", token);
        QCOMPARE(a.status, 200);
        QCOMPARE(a.body["ciphertext"].get<std::string>(), std::string("c2VhbGVk"));
        QCOMPARE(a.body["revision"].get<int>(), 1);

        // Revoked while the server runs: the next call is refused.
        r = runOnce({"revoke-device", QString::fromStdString(deviceId), "--database", db});
        QCOMPARE(r.exitCode, 0);
        a = call(server.port, _dir.path(), "GET", "/snapshot", token);
        QCOMPARE(a.status, 401);
        QVERIFY(a.body.is_object());
        // Revoking the same device twice is reported as a failure, but the device stays in the
        // list, marked as revoked.
        r = runOnce({"revoke-device", QString::fromStdString(deviceId), "--database", db});
        QCOMPARE(r.exitCode, 1);
        r = runOnce({"devices", "--database", db});
        QVERIFY(r.out.contains("revoked"));
        QVERIFY(server.terminate());
    }
};

QTEST_GUILESS_MAIN(TestSyncServerProcess)
#include "tst_sync_server_process.moc"
