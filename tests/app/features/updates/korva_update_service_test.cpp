// The update service against real HTTPS on loopback: a release server (cpp-httplib in a thread of
// its own) for the answers a server gives, and small Qt servers for the ones a broken network
// gives (silence, no answer, a stalled body, something that is not HTTP).

#ifndef CPPHTTPLIB_OPENSSL_SUPPORT
#define CPPHTTPLIB_OPENSSL_SUPPORT
#endif
#include <httplib.h>

#include "app/core/crypto.h"
#include "app/core/json.h"
#include "app/features/updates/korva_update_service.h"
#include "test_pki.h"
#include "test_signer.h"
#include "tests/support/await_task.h"

#include <QCoroTask>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRandomGenerator>
#include <QSslKey>
#include <QSslServer>
#include <QSslSocket>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>

#include <map>
#include <mutex>
#include <sys/stat.h>
#include <thread>

using namespace korva;
using namespace korva::updates;
using json::Json;
using korva::updates::test::kKeyId;
using korva::updates::test::kReleaseHost;
using korva::updates::test::TestPki;
using korva::updates::test::TestSigner;
using korva::updates::test::validManifest;
using Kind = KorvaUpdateTransportError::Kind;

namespace {

// The path the service asks for when it checks for an update. Several tests also count hits here
// to show that no request went out.
const std::string kManifestPath = "/update/korva/linux/stable.json";
// Must agree with the download address in the manifests: the server answers 404 for a path without
// a route, and the last segment becomes the name of the downloaded file.
const std::string kPackagePath = "/releases/korva/linux/Korva-1.0.18-x86_64.AppImage";

// One canned answer. Fixed declares its length, Chunked sends the same bytes without declaring
// one, and Endless ignores the body and keeps sending.
struct Route {
    enum class Mode { Fixed, Chunked, Endless };
    // Not explicit, so tests can write set(path, {200, bytes}). The defaults also make a Route
    // default constructible, which the metatype and the local copy in handle() need.
    Route(int status = 200, QByteArray body = {}, Mode mode = Mode::Fixed, std::string location = {})
        : status(status), body(std::move(body)), mode(mode), location(std::move(location))
    {
    }
    int status;
    QByteArray body;
    Mode mode;
    // Empty means that no Location header is sent.
    std::string location;
};

// The release server: routes set by each test, hits and request headers recorded.
class ReleaseServer {
public:
    // Binds before the thread starts, so port() is already known when the constructor returns.
    ReleaseServer(const QString &cert, const QString &key)
        : _server(QFile::encodeName(cert).constData(), QFile::encodeName(key).constData())
    {
        // One pattern for every path, so requests that have no route still reach handle() and are
        // counted.
        _server.Get(".*", [this](const httplib::Request &req, httplib::Response &res) { handle(req, res); });
        _port = _server.bind_to_any_port("127.0.0.1");
        _thread = std::thread([this] { _server.listen_after_bind(); });
    }
    ~ReleaseServer()
    {
        // stop() makes listen_after_bind() return. Joining first would wait forever, and
        // destroying a thread that was not joined ends the program.
        _server.stop();
        _thread.join();
    }

    quint16 port() const { return static_cast<quint16>(_port); }
    // May be called while the server runs: the next request for the path sees the new route, and
    // an answer already under way keeps its own copy.
    void set(const std::string &path, Route route)
    {
        std::lock_guard lock(_mutex);
        _routes[path] = std::move(route);
    }
    // Forgets routes and hits, but the recorded headers stay until the next request overwrites
    // them. Read header() only after a request made in the same test.
    void reset()
    {
        std::lock_guard lock(_mutex);
        _routes.clear();
        _hits.clear();
    }
    // A path nobody asked for gives 0, so a test can show that something was never fetched.
    int hits(const std::string &path) const
    {
        std::lock_guard lock(_mutex);
        const auto it = _hits.find(path);
        return it == _hits.end() ? 0 : it->second;
    }
    // The value from the latest request, whatever its path. Only the three names listed in
    // handle() are recorded; other names give an empty string.
    std::string header(const std::string &name) const
    {
        std::lock_guard lock(_mutex);
        const auto it = _headers.find(name);
        return it == _headers.end() ? std::string() : it->second;
    }

private:
    // Runs on httplib's threads, not on the test's thread. It records the request and picks the
    // route under the lock, then builds the answer from a copy.
    void handle(const httplib::Request &req, httplib::Response &res)
    {
        Route route;
        {
            std::lock_guard lock(_mutex);
            // Counted before the route is looked up, so a request answered with 404 is a hit too.
            ++_hits[req.path];
            for (const char *name : {"Host", "Accept", "Accept-Encoding"})
                _headers[name] = req.get_header_value(name);
            const auto it = _routes.find(req.path);
            if (it == _routes.end()) {
                res.status = 404;
                res.set_content("not here", "text/plain");
                return;
            }
            // Copied so that the lock can be released here. A slow or endless answer must not
            // block set(), reset() or hits() in the test thread.
            route = it->second;
        }
        res.status = route.status;
        if (!route.location.empty())
            res.set_header("Location", route.location);
        const std::string body = route.body.toStdString();
        switch (route.mode) {
        // set_content() knows the whole body, so the answer carries a Content-Length. The tests
        // about declared lengths depend on that.
        case Route::Mode::Fixed:
            res.set_content(body, "application/octet-stream");
            break;
        case Route::Mode::Chunked:
            // httplib calls the provider after handle() has returned, so the lambda holds its own
            // copy of the body.
            res.set_chunked_content_provider(
                "application/octet-stream", [body](size_t offset, httplib::DataSink &sink) {
                    // The offset is what has been written so far. A body of 307,217 bytes takes 18
                    // full blocks of 16,384 and a last one of 12,305; the next call finds nothing
                    // left and ends the answer.
                    if (offset < body.size())
                        return sink.write(body.data() + offset, std::min<size_t>(16384, body.size() - offset));
                    sink.done();
                    return true;
                });
            break;
        case Route::Mode::Endless:
            // Never calls done(), so the body has no end. The answer stops when write() returns
            // false because the connection takes no more data.
            res.set_chunked_content_provider("application/octet-stream", [](size_t, httplib::DataSink &sink) {
                static const std::string block(16384, 'x');
                return sink.write(block.data(), block.size());
            });
            break;
        }
    }

    httplib::SSLServer _server;
    int _port = 0;
    std::thread _thread;
    // Guards the three maps below, which the server's threads and the test thread share. Mutable
    // so that the const getters can lock it.
    mutable std::mutex _mutex;
    std::map<std::string, Route> _routes;
    std::map<std::string, int> _hits;
    std::map<std::string, std::string> _headers;
};

// Misbehaving servers on the test's own event loop.
class RawServer : public QObject {
public:
    enum class Behaviour {
        Silent,    // plain TCP that never says a word: the TLS handshake never ends
        NoAnswer,  // TLS, reads the request, never answers
        StallBody, // TLS, a head promising `length` bytes, `sent` of them, then nothing
        NotHttp,   // TLS, answers with something that is not HTTP
    };

    // The length and sent arguments matter for StallBody only. With the defaults it promises 100
    // bytes and sends 10, so the client waits for 90 that never come.
    RawServer(Behaviour behaviour, const QString &cert, const QString &key, qint64 length = 100, qint64 sent = 10)
        : _behaviour(behaviour), _length(length), _sent(sent)
    {
        QTcpServer *server = nullptr;
        if (behaviour == Behaviour::Silent) {
            // The TCP connection itself succeeds, so the client gets as far as its TLS greeting
            // and then waits for a reply.
            server = new QTcpServer(this);
        } else {
            auto *tls = new QSslServer(this);
            QSslConfiguration conf = QSslConfiguration::defaultConfiguration();
            conf.setLocalCertificate(QSslCertificate::fromPath(cert).value(0));
            QFile keyFile(key);
            keyFile.open(QIODevice::ReadOnly);
            // Read as an elliptic curve key in PEM form, so the test PKI has to produce keys of
            // that kind.
            conf.setPrivateKey(QSslKey(keyFile.readAll(), QSsl::Ec));
            conf.setPeerVerifyMode(QSslSocket::VerifyNone);
            tls->setSslConfiguration(conf);
            server = tls;
        }
        // With QSslServer a socket joins the pending queue only after its TLS handshake, and this
        // signal reports exactly that. newConnection can come earlier, when
        // nextPendingConnection() still has nothing to give.
        connect(server, &QTcpServer::pendingConnectionAvailable, this, [this, server] {
            // More than one connection may be waiting by the time the slot runs, so the queue is
            // emptied.
            while (QTcpSocket *socket = server->nextPendingConnection())
                accept(socket);
        });
        // Port 0 lets the system pick a free one, which is read back on the next line.
        server->listen(QHostAddress::LocalHost, 0);
        _port = server->serverPort();
    }

    quint16 port() const { return _port; }
    // Counts complete request heads, not connections, so a test can wait until the client has
    // really asked.
    int requests() const { return _requests; }

private:
    void accept(QTcpSocket *socket)
    {
        socket->setParent(this);
        auto *buffer = new QByteArray;
        connect(socket, &QObject::destroyed, this, [buffer] { delete buffer; });
        // A request head may arrive in several pieces. They are gathered until the blank line that
        // ends the head, and only then does the server count and react.
        connect(socket, &QIODevice::readyRead, this, [this, socket, buffer] {
            *buffer += socket->readAll();
            if (!buffer->contains("\r\n\r\n"))
                return;
            // Starts afresh, so a second request on the same connection is counted by itself.
            buffer->clear();
            ++_requests;
            // NoAnswer matches neither branch: the request is counted and the connection stays
            // open without a byte in reply.
            if (_behaviour == Behaviour::StallBody) {
                socket->write("HTTP/1.1 200 OK\r\nContent-Length: " + QByteArray::number(_length) + "\r\n\r\n");
                socket->write(QByteArray(_sent, 'x'));
            } else if (_behaviour == Behaviour::NotHttp) {
                // The TLS handshake has succeeded by now, so what fails in the client is reading
                // the status line.
                socket->write("SSH-2.0-OpenSSH_9.2\r\nnot a web server\r\n\r\n");
                socket->flush();
            }
        });
    }

    Behaviour _behaviour;
    qint64 _length;
    qint64 _sent;
    quint16 _port = 0;
    int _requests = 0;
};

} // namespace

// Lets QTest keep a Route in a data table. The macro specializes a Qt template and must stand at
// global scope, which is why the unnamed namespace closes before it and opens again after it.
Q_DECLARE_METATYPE(Route)

namespace {

// How a task ended, as plain data the tests can compare. For checkForUpdate() T is itself an
// optional: a set value holding an empty optional means the check worked and found nothing newer.
template <typename T> struct Outcome {
    std::optional<T> value;
    QString message;               // of a KorvaUpdateException
    std::optional<Kind> transport; // of a KorvaUpdateTransportError
    QString other;                 // anything else
};

// Awaits the task and turns an exception into a field of the outcome. The task is taken by value,
// so it lives in this coroutine's frame until it has finished.
template <typename T> QCoro::Task<Outcome<T>> capture(QCoro::Task<T> task)
{
    Outcome<T> outcome;
    try {
        outcome.value = co_await std::move(task);
    } catch (const KorvaUpdateException &e) {
        outcome.message = e.message();
    } catch (const KorvaUpdateTransportError &e) {
        outcome.transport = e.kind();
    } catch (const std::exception &e) {
        outcome.other = QString::fromUtf8(e.what());
    }
    co_return outcome;
}

// Waits for the task and returns its outcome, so a test reads as a plain sequence of calls.
template <typename T> Outcome<T> run(QCoro::Task<T> task)
{
    return korva::testing::wait(capture(std::move(task)));
}

// The bytes start uninitialized, which is fine because the loop writes each of them. bounded(256)
// gives 0 to 255.
QByteArray randomBytes(qsizetype size)
{
    QByteArray bytes(size, Qt::Uninitialized);
    for (qsizetype i = 0; i < size; ++i)
        bytes[i] = static_cast<char>(QRandomGenerator::global()->bounded(256));
    return bytes;
}

// Lower-case hex, 64 digits for the 32 bytes of a SHA-256.
QString sha256Hex(const QByteArray &bytes)
{
    return QString::fromLatin1(crypto::sha256(bytes).toHex());
}

} // namespace

// QTest runs initTestCase() once, and init() before each test function and each data row. The
// release server and the package are shared by the whole run; routes, hits and the download
// directory are new each time.
class KorvaUpdateServiceTest : public QObject {
    Q_OBJECT

    TestSigner signer;
    // Stands in for the user's local application data during the run, see initTestCase().
    QTemporaryDir home;
    TestPki pki;
    std::unique_ptr<ReleaseServer> server;
    // Replacing it in init() also removes the previous directory with everything in it.
    std::unique_ptr<QTemporaryDir> downloads;
    // Filled once with 307,217 random bytes. Tests that need a damaged package change a copy.
    QByteArray package;

    // A build one step behind the usual manifest: 1.0.17 with build 18 against 1.0.18 with build
    // 19. The channel names the release host while the connection goes to loopback, so the Host
    // header and the certificate check still use the real name.
    KorvaUpdateSettings settingsFor(quint16 port) const
    {
        KorvaUpdateSettings s;
        s.platform = KorvaReleasePlatform::linuxDesktop;
        s.currentVersion = QStringLiteral("1.0.17");
        s.currentBuild = 18;
        s.channel = {kReleaseHost, signer.publicKey(), kKeyId};
        s.connectToAddress = QStringLiteral("127.0.0.1");
        s.connectToPort = port;
        // The test authority that stands behind the servers' certificates. Without it the
        // handshake fails, as tlsIsVerified() shows.
        s.caCertificates = QSslCertificate::fromPath(pki.path(QStringLiteral("ca.pem")));
        // Keeps downloads inside the directory that leftovers() searches.
        s.temporaryBase = downloads->path();
        return s;
    }
    // Port 0 stands for the shared release server, since a default argument cannot read a member.
    std::unique_ptr<KorvaUpdateService> service(quint16 port = 0) const
    {
        return std::make_unique<KorvaUpdateService>(settingsFor(port ? port : server->port()));
    }
    // Cuts the connect, head and manifest body deadlines to 300 ms. The stall deadline of a
    // package is left alone; stalledDownloadEnds() sets that one itself.
    std::unique_ptr<KorvaUpdateService> impatientService(quint16 port) const
    {
        KorvaUpdateSettings s = settingsFor(port);
        s.connectTimeout = s.manifestHeadTimeout = s.manifestBodyTimeout = s.packageHeadTimeout =
            std::chrono::milliseconds(300);
        return std::make_unique<KorvaUpdateService>(s);
    }

    // The size and hash go in before anything is signed. Changing them afterwards would break the
    // signature.
    Json packageManifest(qint64 size, const QString &sha) const
    {
        Json m = validManifest();
        m["size"] = size;
        m["sha256"] = sha.toStdString();
        return m;
    }
    // Signs the manifest and has it checked with the same key, key id and host as the channel in
    // settingsFor(), so download tests start from a manifest that passed verification.
    KorvaUpdateManifest verified(const Json &manifest) const
    {
        return KorvaUpdateManifest::verifyJson(signer.sign(manifest), QStringLiteral("linux"), signer.publicKey(),
                                               kKeyId, kReleaseHost);
    }
    // Lists files and directories at any depth, hidden ones included, so even an empty directory
    // left behind by a failed download makes a test fail.
    QStringList leftovers() const
    {
        QStringList found;
        QDirIterator it(downloads->path(), QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden,
                        QDirIterator::Subdirectories);
        while (it.hasNext())
            found << it.next();
        return found;
    }

private slots:
    void initTestCase()
    {
        QVERIFY(home.isValid());
        // Set before the first service exists, so whatever reads this variable during the tests
        // finds the temporary directory.
        qputenv("LOCALAPPDATA", home.path().toUtf8());
        QVERIFY(pki.make());
        server = std::make_unique<ReleaseServer>(pki.path(QStringLiteral("releases.korva.test.pem")),
                                                 pki.path(QStringLiteral("releases.korva.test.key")));
        QVERIFY(server->port() != 0);
        package = randomBytes(300 * 1024 + 17);
    }

    void init()
    {
        server->reset();
        downloads = std::make_unique<QTemporaryDir>();
        QVERIFY(downloads->isValid());
    }

    void findsNewerRelease()
    {
        server->set(kManifestPath, {200, signer.sign(validManifest()).toUtf8()});
        // The service is a temporary that lives to the end of this statement, so it outlasts its
        // task. Taking the task on a line of its own would destroy the service first, and the task
        // would end as Closed.
        const auto outcome = run(service()->checkForUpdate());
        QCOMPARE(outcome.message, QString());
        // The first test says the check finished without an exception, the second that it found a
        // release.
        QVERIFY(outcome.value && *outcome.value);
        const KorvaUpdateManifest &m = **outcome.value;
        // The version and the build number, joined by a plus sign.
        QCOMPARE(m.displayVersion(), QStringLiteral("1.0.18+19"));
        QCOMPARE(m.downloadUrl.host(), kReleaseHost);
        // Connected to loopback, but asked the release host for the manifest.
        QCOMPARE(server->header("Host"), std::string("releases.korva.test"));
        QCOMPARE(server->header("Accept"), std::string("application/json"));
        QCOMPARE(server->header("Accept-Encoding"), std::string("identity"));
    }

    void checkOutcomes_data()
    {
        QTest::addColumn<Route>("route");
        QTest::addColumn<QString>("message"); // empty: no update and no error
        const QByteArray newer = signer.sign(validManifest()).toUtf8();
        const QString unreachable = QStringLiteral("Güncelleme sunucusuna ulaşılamadı.");
        QTest::newRow("running release") << Route{200, signer.sign(validManifest("linux", "1.0.17", 18)).toUtf8()}
                                         << QString();
        // Build 99 is higher than the running 18, but 1.0.16 is lower than 1.0.17: the version
        // decides before the build does.
        QTest::newRow("older release") << Route{200, signer.sign(validManifest("linux", "1.0.16", 99)).toUtf8()}
                                       << QString();
        // A 404 counts as no update, while the other failing statuses below are errors.
        QTest::newRow("nothing published") << Route{404, "no such file"} << QString();
        // The body is a valid newer manifest, so only the status can be the reason to refuse it.
        QTest::newRow("server error") << Route{500, newer} << unreachable;
        QTest::newRow("service unavailable") << Route{503, newer} << unreachable;
        QTest::newRow("moved") << Route{301, newer, Route::Mode::Fixed, "https://releases.korva.test/moved.json"}
                               << unreachable;
        QTest::newRow("found elsewhere") << Route{302, "", Route::Mode::Fixed, "https://releases.korva.test/moved.json"}
                                         << unreachable;
        // One byte more than 64 KiB, announced in the Content-Length. The next row sends 70,000
        // bytes in chunks, so there the size shows only while reading.
        QTest::newRow("declared length too large") << Route{200, QByteArray(65537, ' ')} << unreachable;
        QTest::newRow("undeclared length too large")
            << Route{200, QByteArray(70000, ' '), Route::Mode::Chunked} << unreachable;
        // The end of the body never comes, so the check has to give up by itself while it reads.
        QTest::newRow("endless") << Route{200, {}, Route::Mode::Endless} << unreachable;
        // Shows that a missing length is no reason to refuse: this manifest is small and is read
        // as usual.
        QTest::newRow("chunked manifest")
            << Route{200, signer.sign(validManifest("linux", "1.0.17", 18)).toUtf8(), Route::Mode::Chunked}
            << QString();
        QByteArray tampered = newer;
        // The text to replace has no space after the colon, as the signer writes it. If that
        // format changed, nothing would be replaced and the row would find a valid update.
        tampered.replace("\"build\":19", "\"build\":20");
        QTest::newRow("tampered") << Route{200, tampered} << QStringLiteral("Güncelleme imzası doğrulanamadı.");
        // A manifest without a signature gets another message than one whose signature does not
        // match.
        QTest::newRow("unsigned") << Route{200, json::dump(validManifest())}
                                  << QStringLiteral("Güncelleme imzası tanınmıyor.");
        QTest::newRow("not JSON") << Route{200, "<html>maintenance</html>"}
                                  << QStringLiteral("Güncelleme bilgisi çözümlenemedi.");
    }

    void checkOutcomes()
    {
        QFETCH(Route, route);
        QFETCH(QString, message);
        server->set(kManifestPath, route);
        // A valid newer manifest waits where the redirects point, so following one would show up
        // both as a hit and as an update.
        server->set("/moved.json", {200, signer.sign(validManifest()).toUtf8()});
        const auto outcome = run(service()->checkForUpdate());
        QCOMPARE(outcome.message, message);
        QVERIFY(!outcome.transport);
        QCOMPARE(outcome.other, QString());
        if (message.isEmpty()) {
            QVERIFY(outcome.value);
            // The outer optional is set and the inner one empty: the check succeeded and has
            // nothing to offer.
            QVERIFY(!*outcome.value);
        }
        // Redirects are reported, never followed.
        QCOMPARE(server->hits("/moved.json"), 0);
    }

    void bodyMustBeUtf8()
    {
        // The byte 0xff cannot occur anywhere in UTF-8.
        server->set(kManifestPath, {200, "{\"product\":\"korva\xff\"}"});
        const auto outcome = run(service()->checkForUpdate());
        QCOMPARE(outcome.message, QString());
        // This failure comes as a general exception, not as a KorvaUpdateException with a message
        // for the user.
        QVERIFY(!outcome.other.isEmpty());
    }

    void buildWithoutChannelStaysOffline()
    {
        server->set(kManifestPath, {200, signer.sign(validManifest()).toUtf8()});
        KorvaUpdateSettings s = settingsFor(server->port());
        // Clears the host, the public key and the key id together.
        s.channel = {};
        KorvaUpdateService unconfigured(s);
        QVERIFY(!unconfigured.isConfigured());
        QCOMPARE(run(unconfigured.checkForUpdate()).message,
                 QStringLiteral("Bu derlemede güncelleme kanalı yapılandırılmamış."));
        // The manifest is a verified one, so the refusal can only come from the missing channel.
        QCOMPARE(run(unconfigured.downloadAndVerify(verified(validManifest()))).message,
                 QStringLiteral("Bu derlemede güncelleme kanalı yapılandırılmamış."));
        // An update was ready on the server, and still nobody asked for it.
        QCOMPARE(server->hits(kManifestPath), 0);
    }

    void transportFailures_data()
    {
        QTest::addColumn<int>("behaviour"); // -1: nothing listens
        QTest::addColumn<QString>("message");
        QTest::newRow("connection refused") << -1 << QStringLiteral("İnternet bağlantısı kullanılamıyor.");
        // This row and the next two each run into a different deadline: for connecting, for the
        // head of the answer and for its body. The user sees the same message for all three.
        QTest::newRow("silent while connecting")
            << int(RawServer::Behaviour::Silent) << QStringLiteral("Güncelleme denetimi zaman aşımına uğradı.");
        QTest::newRow("no answer") << int(RawServer::Behaviour::NoAnswer)
                                   << QStringLiteral("Güncelleme denetimi zaman aşımına uğradı.");
        QTest::newRow("stalled body") << int(RawServer::Behaviour::StallBody)
                                      << QStringLiteral("Güncelleme denetimi zaman aşımına uğradı.");
        QTest::newRow("not HTTP") << int(RawServer::Behaviour::NotHttp)
                                  << QStringLiteral("Güncelleme sunucusuna bağlanılamadı.");
    }

    void transportFailures()
    {
        QFETCH(int, behaviour);
        QFETCH(QString, message);
        std::unique_ptr<RawServer> raw;
        quint16 port = 0;
        if (behaviour < 0) {
            // Borrows a free port. The probe closes at the end of this block, so the service then
            // connects to a port where nothing listens.
            QTcpServer probe;
            QVERIFY(probe.listen(QHostAddress::LocalHost, 0));
            port = probe.serverPort();
        } else {
            raw = std::make_unique<RawServer>(RawServer::Behaviour(behaviour),
                                              pki.path(QStringLiteral("releases.korva.test.pem")),
                                              pki.path(QStringLiteral("releases.korva.test.key")));
            port = raw->port();
        }
        // Short deadlines only where waiting is the point, so a busy machine cannot turn an answer into a timeout.
        const bool waits = message == QStringLiteral("Güncelleme denetimi zaman aşımına uğradı.");
        QCOMPARE(run((waits ? impatientService(port) : service(port))->checkForUpdate()).message, message);
    }

    // TLS is checked for the release host's name against the trusted authorities only.
    void tlsIsVerified()
    {
        server->set(kManifestPath, {200, signer.sign(validManifest()).toUtf8()});
        KorvaUpdateSettings systemTrust = settingsFor(server->port());
        // Without this list the test authority is unknown, so the server's certificate leads to no
        // authority that is trusted.
        systemTrust.caCertificates.clear();
        QCOMPARE(run(KorvaUpdateService(systemTrust).checkForUpdate()).message,
                 QStringLiteral("Güncelleme sunucusuna bağlanılamadı."));

        // Its certificate is for another name, while the service still expects the release host.
        ReleaseServer otherName(pki.path(QStringLiteral("other.korva.test.pem")),
                                pki.path(QStringLiteral("other.korva.test.key")));
        otherName.set(kManifestPath, {200, signer.sign(validManifest()).toUtf8()});
        QCOMPARE(run(service(otherName.port())->checkForUpdate()).message,
                 QStringLiteral("Güncelleme sunucusuna bağlanılamadı."));
        // Both handshakes fail before a request is sent, so neither server sees one.
        QCOMPARE(server->hits(kManifestPath), 0);
        QCOMPARE(otherName.hits(kManifestPath), 0);
    }

    void downloadsVerifiedPackage()
    {
        server->set(kPackagePath, {200, package});
        const auto outcome =
            run(service()->downloadAndVerify(verified(packageManifest(package.size(), sha256Hex(package)))));
        QCOMPARE(outcome.message, QString());
        QVERIFY(outcome.value);
        const QFileInfo file(*outcome.value);
        QCOMPARE(file.fileName(), QStringLiteral("Korva-1.0.18-x86_64.AppImage"));
        // Each download gets a directory of its own, directly under the temporary base. The
        // canonical paths below make the comparison hold even if the temporary directory is
        // reached through a symbolic link.
        QVERIFY(file.dir().dirName().startsWith(QStringLiteral("korva-update-")));
        QCOMPARE(QDir(file.dir().absolutePath() + "/..").canonicalPath(), QDir(downloads->path()).canonicalPath());
        QFile bytes(file.filePath());
        QVERIFY(bytes.open(QIODevice::ReadOnly));
        QCOMPARE(bytes.readAll(), package);
        // Asks for the bytes uncompressed, so they can be compared with the size and hash in the
        // manifest as they arrive.
        QCOMPARE(server->header("Accept-Encoding"), std::string("identity"));
    }

    void downloadFailures_data()
    {
        QTest::addColumn<Route>("route");
        QTest::addColumn<QString>("message");
        const QString unavailable = QStringLiteral("Güncelleme paketi eksik veya ulaşılamıyor.");
        const QString unverified = QStringLiteral("Güncelleme paketi doğrulanamadı.");
        const QString tooLarge = QStringLiteral("Güncelleme paketi beklenenden büyük.");
        QByteArray changed = package;
        // Flips the lowest bit of the middle byte. The length stays right, so only the hash can
        // tell.
        changed[changed.size() / 2] = static_cast<char>(changed[changed.size() / 2] ^ 0x01);
        QTest::newRow("one byte changed") << Route{200, changed} << unverified;
        // Sent in chunks, so no length gives the missing byte away before the end.
        QTest::newRow("one byte short") << Route{200, package.chopped(1), Route::Mode::Chunked} << unverified;
        // The manifest says 307,217 bytes and this body has 307,218, so it breaks the size limit
        // before the hash matters.
        QTest::newRow("one byte long") << Route{200, package + 'x', Route::Mode::Chunked} << tooLarge;
        QTest::newRow("endless") << Route{200, {}, Route::Mode::Endless} << tooLarge;
        // Here the length is declared, 307,216 instead of 307,217, and the answer is refused as
        // unavailable instead of failing verification.
        QTest::newRow("declared length one short") << Route{200, package.chopped(1)} << unavailable;
        QTest::newRow("declared length one long") << Route{200, package + 'x'} << unavailable;
        QTest::newRow("missing") << Route{404, "gone"} << unavailable;
        // The bytes are the right ones, so the status alone makes this fail.
        QTest::newRow("server error") << Route{500, package} << unavailable;
        QTest::newRow("redirect") << Route{302, "", Route::Mode::Fixed, "https://releases.korva.test/moved.bin"}
                                  << unavailable;
    }

    void downloadFailures()
    {
        QFETCH(Route, route);
        QFETCH(QString, message);
        server->set(kPackagePath, route);
        // The right package waits at the redirect's target, so following it would succeed and be
        // noticed.
        server->set("/moved.bin", {200, package});
        const auto outcome =
            run(service()->downloadAndVerify(verified(packageManifest(package.size(), sha256Hex(package)))));
        QCOMPARE(outcome.message, message);
        QCOMPARE(leftovers(), QStringList());
        QCOMPARE(server->hits("/moved.bin"), 0);
    }

    void downloadChecksThePlatform()
    {
        KorvaUpdateManifest m = verified(packageManifest(package.size(), sha256Hex(package)));
        // Changed after verification, so downloadAndVerify() has to check the platform itself.
        m.platform = KorvaReleasePlatform::windows;
        QCOMPARE(run(service()->downloadAndVerify(m)).message, QStringLiteral("Bu paket cihazın için değil."));
        // A manifest made by hand is held to the address rules too: its file name becomes a path.
        m = verified(packageManifest(package.size(), sha256Hex(package)));
        // Each %2F decodes to a slash: the last segment would become x/../../a.deb and climb out
        // of the download directory.
        m.downloadUrl = QUrl(QStringLiteral("https://releases.korva.test/releases/korva/linux/x%2F..%2F..%2Fa.deb"));
        QCOMPARE(run(service()->downloadAndVerify(m)).message, QStringLiteral("İndirme adresi güvenli değil."));
        // Both manifests are refused before anything is requested.
        QCOMPARE(server->hits(kPackagePath), 0);
    }

    // A failed connection is the caller's to word: it passes on as it is.
    void downloadTransportFailurePassesOn()
    {
        QTcpServer probe;
        QVERIFY(probe.listen(QHostAddress::LocalHost, 0));
        const quint16 port = probe.serverPort();
        // Frees the port again, so the connection is refused.
        probe.close();
        const auto outcome =
            run(service(port)->downloadAndVerify(verified(packageManifest(package.size(), sha256Hex(package)))));
        // checkForUpdate() words the same failure as a message; here it stays a transport error
        // with its kind.
        QCOMPARE(outcome.transport, std::optional<Kind>(Kind::Network));
        QCOMPARE(leftovers(), QStringList());
    }

    void closeAbandonsRequests()
    {
        RawServer raw(RawServer::Behaviour::NoAnswer, pki.path(QStringLiteral("releases.korva.test.pem")),
                      pki.path(QStringLiteral("releases.korva.test.key")));
        auto updates = service(raw.port());
        // A QCoro task starts running at once, so the request is under way although nobody awaits
        // it yet.
        auto check = updates->checkForUpdate();
        // Runs the event loop until the request has arrived, so close() meets a check that is
        // waiting for its answer.
        QTRY_COMPARE(raw.requests(), 1);
        updates->close();
        QCOMPARE(run(std::move(check)).transport, std::optional<Kind>(Kind::Closed));
        // Closed for good.
        QCOMPARE(run(updates->checkForUpdate()).transport, std::optional<Kind>(Kind::Closed));
        // Still one: the check made after close() ended without a request.
        QCOMPARE(raw.requests(), 1);
    }

    // A body that stops arriving ends as a timeout once nothing came for the stall time, and the
    // partial file goes.
    void stalledDownloadEnds()
    {
        // The head promises the exact size from the manifest, so the answer is accepted. Only
        // 4,096 of the 307,217 bytes follow.
        RawServer raw(RawServer::Behaviour::StallBody, pki.path(QStringLiteral("releases.korva.test.pem")),
                      pki.path(QStringLiteral("releases.korva.test.key")), package.size(), 4096);
        KorvaUpdateSettings s = settingsFor(raw.port());
        // Only the stall deadline is shortened; the others keep their defaults.
        s.packageStallTimeout = std::chrono::milliseconds(300);
        KorvaUpdateService updates(s);
        const auto outcome =
            run(updates.downloadAndVerify(verified(packageManifest(package.size(), sha256Hex(package)))));
        QCOMPARE(outcome.transport, std::optional<Kind>(Kind::Timeout));
        QCOMPARE(leftovers(), QStringList());
    }

    // The service going away in the middle of a download takes the partial file with it.
    void destroyedMidDownload()
    {
        RawServer raw(RawServer::Behaviour::StallBody, pki.path(QStringLiteral("releases.korva.test.pem")),
                      pki.path(QStringLiteral("releases.korva.test.key")), package.size(), 4096);
        auto updates = service(raw.port());
        auto download = updates->downloadAndVerify(verified(packageManifest(package.size(), sha256Hex(package))));
        // Waits until something is on disk. Without this the service could go before there is a
        // partial file to remove.
        QTRY_VERIFY(!leftovers().isEmpty());
        // Destroys the service while its download is suspended. The task is held here and must
        // still finish, as Closed.
        updates.reset();
        QCOMPARE(run(std::move(download)).transport, std::optional<Kind>(Kind::Closed));
        QCOMPARE(leftovers(), QStringList());
    }

    // The publisher's tool end to end: what it signs, the service accepts; what is changed after
    // signing, the service refuses.
    void releaseToolRoundTrip()
    {
        QTemporaryDir work;
        QByteArray printed; // everything the tool wrote, to look for the private key in
        // Runs the tool in the work directory, so relative file names land there, and returns the
        // exit code with the standard output. Both output streams are added to the printed text,
        // which is searched at the end.
        const auto tool = [&](const QStringList &args) {
            QProcess p;
            p.setWorkingDirectory(work.path());
            p.start(QStringLiteral(KORVA_RELEASE_TOOL), args);
            p.waitForFinished(60000);
            const QByteArray out = p.readAllStandardOutput();
            printed += out + p.readAllStandardError();
            return std::make_pair(p.exitCode(), out);
        };
        const auto [keygenCode, keygenOut] = tool({"keygen", "--out", "release.key", "--json"});
        QCOMPARE(keygenCode, 0);
        const Json keys = *json::parse(keygenOut);
        QVERIFY(!keygenOut.contains("PRIVATE"));
#ifndef Q_OS_WIN
        struct stat keyStat {};
        QCOMPARE(::stat(QFile::encodeName(work.filePath("release.key")).constData(), &keyStat), 0);
        // Only the owner may read and write the private key.
        QCOMPARE(keyStat.st_mode & 0777, 0600u);
#endif

        // Named like the file in kPackagePath. No download address is given to the tool below, so
        // the one it writes has to lead to that path.
        QFile installer(work.filePath("Korva-1.0.18-x86_64.AppImage"));
        QVERIFY(installer.open(QIODevice::WriteOnly));
        installer.write(package);
        installer.close();
        QCOMPARE(tool({"manifest", installer.fileName(), "--platform", "linux", "--version", "1.0.18", "--build", "19",
                       "--host", "releases.korva.test", "--out", "stable.json"})
                     .first,
                 0);
        const auto [signCode, signOut] = tool({"sign", "stable.json", "--key", "release.key"});
        QCOMPARE(signCode, 0);
        // The signature goes into stable.json itself, and nothing is printed.
        QVERIFY(signOut.isEmpty());
        QFile manifestFile(work.filePath("stable.json"));
        QVERIFY(manifestFile.open(QIODevice::ReadOnly));
        const QByteArray manifestText = manifestFile.readAll();

        KorvaUpdateSettings s = settingsFor(server->port());
        // Trusts the key the tool has just made in place of the fixture's signer.
        s.channel.publicKey = *crypto::base64Decode(QByteArray::fromStdString(keys["publicKey"].get<std::string>()));
        s.channel.keyId = QString::fromStdString(keys["keyId"].get<std::string>());
        KorvaUpdateService updates(s);
        server->set(kManifestPath, {200, manifestText});
        server->set(kPackagePath, {200, package});
        const auto found = run(updates.checkForUpdate());
        QCOMPARE(found.message, QString());
        QVERIFY(found.value && *found.value);
        QCOMPARE((*found.value)->size, package.size());
        const auto downloaded = run(updates.downloadAndVerify(**found.value));
        QCOMPARE(downloaded.message, QString());
        QVERIFY(downloaded.value);

        QByteArray tampered = manifestText;
        // The tool writes a space after the colon, unlike the test signer. The check on the next
        // line catches a format change that would leave the text as it was.
        tampered.replace("\"build\": 19", "\"build\": 20");
        QVERIFY(tampered != manifestText);
        server->set(kManifestPath, {200, tampered});
        QCOMPARE(run(updates.checkForUpdate()).message, QStringLiteral("Güncelleme imzası doğrulanamadı."));

        QByteArray changed = package;
        // Flips the top bit of the first byte. The size stays the same, so the refusal below comes
        // from the hash.
        changed[0] = static_cast<char>(changed[0] ^ 0x80);
        server->set(kPackagePath, {200, changed});
        // Uses the manifest found earlier, which is still valid; only the package on the server
        // has changed.
        QCOMPARE(run(updates.downloadAndVerify(**found.value)).message,
                 QStringLiteral("Güncelleme paketi doğrulanamadı."));

        const QString publicKey = QString::fromStdString(keys["publicKey"].get<std::string>());
        const QStringList verifyArgs{"--public-key",  publicKey, "--key-id",
                                     s.channel.keyId, "--host",  "releases.korva.test"};
        QCOMPARE(tool(QStringList{"verify", "stable.json"} + verifyArgs).first, 0);
        QFile tamperedFile(work.filePath("tampered.json"));
        QVERIFY(tamperedFile.open(QIODevice::WriteOnly));
        tamperedFile.write(tampered);
        tamperedFile.close();
        // Exit code 1 means the manifest was refused, 0 above that it was accepted, and 2 further
        // down that the command lacked its key.
        QCOMPARE(tool(QStringList{"verify", "tampered.json"} + verifyArgs).first, 1);
        QVERIFY(printed.contains("Güncelleme imzası doğrulanamadı."));

        // Nothing the updater would refuse is written.
        QVERIFY(tool({"manifest", installer.fileName(), "--platform", "linux", "--version", "1.0", "--build", "19",
                      "--host", "releases.korva.test", "--out", "bad.json"})
                    .first != 0);
        // The address points to a Windows package while the manifest is for Linux.
        QVERIFY(tool({"manifest", installer.fileName(), "--platform", "linux", "--version", "1.0.18", "--build", "19",
                      "--host", "releases.korva.test", "--download-url",
                      "https://releases.korva.test/releases/korva/windows/a.exe", "--out", "bad.json"})
                    .first != 0);
        QVERIFY(!QFile::exists(work.filePath("bad.json")));
        // The key option is missing, so there is nothing to sign with.
        QCOMPARE(tool({"sign", "stable.json"}).first, 2);

        QFile keyFile(work.filePath("release.key"));
        QVERIFY(keyFile.open(QIODevice::ReadOnly));
        // Looks for each line of the key by itself, so a part of it in the output is found too.
        // The marker lines are not secret, and an empty line is skipped because every text
        // contains it.
        for (const QByteArray &line : keyFile.readAll().split('\n'))
            if (!line.startsWith("-----") && !line.isEmpty())
                QVERIFY(!printed.contains(line));
    }
};

// Provides an event loop without a graphical session. The moc file is included below because the
// class with Q_OBJECT is defined in this source file and not in a header.
QTEST_GUILESS_MAIN(KorvaUpdateServiceTest)
#include "korva_update_service_test.moc"
