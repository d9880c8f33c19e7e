// The service client over real HTTPS on loopback against a scripted server (cpp-httplib in a thread),
// so every status, body and request detail can be checked; the device record through the real secret
// channel. The protocol against the real sync server is covered by the workflow test.

#ifndef CPPHTTPLIB_OPENSSL_SUPPORT
#define CPPHTTPLIB_OPENSSL_SUPPORT
#endif
#include <httplib.h>

#include "sync_test_support.h"

#include "app/core/crypto.h"
#include "app/core/files.h"
#include "app/features/sync/sync_service_address.h"

#include <QTcpServer>
#include <QTest>

#include <mutex>
#include <thread>

using namespace korva;
using namespace korva::sync;
using korva::testing::wait;

namespace {

struct Seen {
    std::string method, path, accept, authorization, contentType, body;
};

class ScriptedServer {
public:
    explicit ScriptedServer(const QString &certDir)
        : _server((certDir + "/cert.pem").toStdString().c_str(), (certDir + "/key.pem").toStdString().c_str())
    {
        const auto handler = [this](const httplib::Request &req, httplib::Response &res) {
            std::lock_guard lock(_mutex);
            _seen = {req.method,
                     req.path,
                     req.get_header_value("Accept"),
                     req.get_header_value("Authorization"),
                     req.get_header_value("Content-Type"),
                     req.body};
            res.status = _status;
            res.set_content(_body, "application/json");
        };
        _server.Get(".*", handler);
        _server.Post(".*", handler);
        _server.Put(".*", handler);
        _port = _server.bind_to_any_port("127.0.0.1");
        _thread = std::thread([this] { _server.listen_after_bind(); });
        while (!_server.is_running())
            std::this_thread::yield();
    }
    ~ScriptedServer()
    {
        _server.stop();
        _thread.join();
    }

    void answer(int status, std::string body)
    {
        std::lock_guard lock(_mutex);
        _status = status;
        _body = std::move(body);
    }
    Seen seen()
    {
        std::lock_guard lock(_mutex);
        return _seen;
    }
    int port() const { return _port; }

private:
    httplib::SSLServer _server;
    std::thread _thread;
    std::mutex _mutex;
    int _status = 200;
    std::string _body = "{}";
    Seen _seen;
    int _port = 0;
};

const KorvaSyncDevice kDevice{"profile-1", "device-1", "token-secret-1", QStringLiteral("k")};

template <typename F> QString failure(F &&f)
{
    try {
        f();
    } catch (const KorvaSyncConflict &e) {
        return QStringLiteral("conflict: ") + e.message();
    } catch (const Error &e) {
        return e.message();
    }
    return QStringLiteral("no error");
}

} // namespace

class TstSyncClient : public QObject {
    Q_OBJECT

    QTemporaryDir _dir;
    std::unique_ptr<ScriptedServer> _server;

    KorvaSyncClientSettings settings(const QString &path = QStringLiteral("/api/sync/v1")) const
    {
        KorvaSyncClientSettings s;
        s.baseUrl = QUrl(QStringLiteral("https://127.0.0.1:%1%2").arg(_server->port()).arg(path));
        s.caCertificates = QSslCertificate::fromPath(_dir.filePath("cert.pem"));
        return s;
    }

private slots:
    void initTestCase()
    {
        QVERIFY(_dir.isValid());
        qputenv("LOCALAPPDATA", _dir.path().toLocal8Bit());
        QVERIFY(synctest::makeCertificate(_dir.path()));
        _server = std::make_unique<ScriptedServer>(_dir.path());
    }

    void requestsAreExact()
    {
        const KorvaSyncClient client(settings());
        QCOMPARE(client._directoryUri().path(), QStringLiteral("/api/sync/v1/"));
        QCOMPARE(KorvaSyncClient(settings("/api/sync/v1/"))._directoryUri().path(), QStringLiteral("/api/sync/v1/"));

        _server->answer(201, R"({"profileId":"p","deviceId":"d","deviceToken":"t","syncKey":"from-service"})");
        const KorvaSyncDevice created = wait(client.createProfile());
        Seen s = _server->seen();
        QCOMPARE(s.method, std::string("POST"));
        QCOMPARE(s.path, std::string("/api/sync/v1/profiles"));
        QCOMPARE(s.accept, std::string("application/json"));
        QCOMPARE(s.authorization, std::string());
        QCOMPARE(s.contentType, std::string("application/json; charset=utf-8"));
        QCOMPARE(s.body, (R"({"deviceName":")" + localDeviceName().toStdString() + R"("})"));
        QCOMPARE(created.profileId, QStringLiteral("p"));
        QCOMPARE(created.deviceToken, QStringLiteral("t"));
        QCOMPARE(created.syncKey->size(), 43); // made here, never the service's
        QVERIFY(crypto::base64UrlDecode(created.syncKey->toLatin1()));

        _server->answer(201, R"({"ticket":"T1","expiresAt":1700000000000})");
        const KorvaPairingTicket ticket = wait(client.createTicket(kDevice, QStringLiteral("KEY")));
        s = _server->seen();
        QCOMPARE(s.path, std::string("/api/sync/v1/pairing/tickets"));
        QCOMPARE(s.authorization, std::string("Bearer token-secret-1"));
        QCOMPARE(s.body, std::string());
        QCOMPARE(ticket.qrValue(), QStringLiteral("korva-sync:v2:T1:KEY"));

        _server->answer(
            200,
            R"({"requests":[{"request_id":"r1","approval_code":"123456","device_name":"Pixel","created_at":5},7,{"request_id":"r2","approval_code":"654321","device_name":"Tablet","created_at":6}]})");
        const auto requests = wait(client.pendingRequests(kDevice));
        QCOMPARE(_server->seen().method, std::string("GET"));
        QCOMPARE(requests, (QList<KorvaPairingRequest>{{"r1", "123456", "Pixel"}, {"r2", "654321", "Tablet"}}));

        _server->answer(200, R"({"requestId":"r1","status":"approved"})");
        wait(client.decidePairing(kDevice, QStringLiteral("r1"), true));
        QCOMPARE(_server->seen().path, std::string("/api/sync/v1/pairing/requests/r1/approve"));
        wait(client.decidePairing(kDevice, QStringLiteral("r1"), false));
        QCOMPARE(_server->seen().path, std::string("/api/sync/v1/pairing/requests/r1/deny"));
        // An id never reshapes the path.
        wait(client.decidePairing(kDevice, QStringLiteral("../../snapshot?x"), true));
        // (The server hands the path over decoded; on the wire the id was one encoded segment.)
        QCOMPARE(_server->seen().path, std::string("/api/sync/v1/pairing/requests/../../snapshot?x/approve"));

        _server->answer(200, R"({"ciphertext":null,"revision":0})");
        KorvaSyncSnapshot snapshot = wait(client.getSnapshot(kDevice));
        QCOMPARE(_server->seen().path, std::string("/api/sync/v1/snapshot"));
        QVERIFY(!snapshot.ciphertext);
        QCOMPARE(snapshot.revision, 0);
        _server->answer(200, R"({"ciphertext":"eyJhIjoiw6cifQ==","revision":7})");
        snapshot = wait(client.getSnapshot(kDevice));
        QCOMPARE(*snapshot.ciphertext, QStringLiteral("{\"a\":\"ç\"}"));
        QCOMPARE(snapshot.revision, 7);

        _server->answer(200, R"({"revision":8})");
        QCOMPARE(wait(client.putSnapshot(kDevice, 7, QStringLiteral("{\"a\":\"ç\"}"))), 8);
        s = _server->seen();
        QCOMPARE(s.method, std::string("PUT"));
        QCOMPARE(s.body, std::string(R"({"baseRevision":7,"ciphertext":"eyJhIjoiw6cifQ=="})"));
    }

    void statusesAndBodies_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QString>("message");
        const QString unreadable = QStringLiteral("Eşitleme sunucusunun yanıtı okunamadı.");
        QTest::newRow("401 empty body") << 401 << QByteArray() << unreadable;
        QTest::newRow("401 {}") << 401 << QByteArray("{}")
                                << QStringLiteral("Bu cihazın eşitleme erişimi iptal edilmiş veya geçersiz.");
        QTest::newRow("403") << 403 << QByteArray("{}") << QStringLiteral("Cihaz eşleştirmesine izin verilmiyor.");
        QTest::newRow("404") << 404 << QByteArray(R"({"error":"not_found"})")
                             << QStringLiteral("Eşleme isteği bulunamadı veya süresi doldu.");
        QTest::newRow("409") << 409 << QByteArray(R"({"error":"conflict","revision":3})")
                             << QStringLiteral("conflict: Başka bir cihazda değişiklik var. Önce güncel veriyi al.");
        QTest::newRow("429") << 429 << QByteArray("{}")
                             << QStringLiteral("Çok fazla deneme yapıldı. Biraz sonra yeniden dene.");
        QTest::newRow("500") << 500 << QByteArray("{}")
                             << QStringLiteral("Eşitleme sunucusu isteği kabul etmedi (500).");
        QTest::newRow("409 not json") << 409 << QByteArray("conflict") << unreadable;
        QTest::newRow("200 array") << 200 << QByteArray("[]") << unreadable;
        QTest::newRow("200 bad utf-8") << 200 << QByteArray("{\"revision\":1,\"x\":\"\xff\"}") << unreadable;
        QTest::newRow("revision text") << 200 << QByteArray(R"({"revision":"8"})")
                                       << QStringLiteral(
                                              "Eşitleme sunucusunun yanıtında \"revision\" beklenen türde değil.");
    }
    void statusesAndBodies()
    {
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QFETCH(QString, message);
        _server->answer(status, body.toStdString());
        const KorvaSyncClient client(settings());
        QCOMPARE(failure([&] { wait(client.putSnapshot(kDevice, 1, QStringLiteral("{}"))); }), message);
    }

    void answerShapes()
    {
        const KorvaSyncClient client(settings());
        _server->answer(200, R"({"ok":true})");
        QCOMPARE(failure([&] { wait(client.pendingRequests(kDevice)); }), QStringLiteral("Eşleme listesi okunamadı."));
        _server->answer(200, R"({"requests":{}})");
        QCOMPARE(failure([&] { wait(client.pendingRequests(kDevice)); }), QStringLiteral("Eşleme listesi okunamadı."));
        _server->answer(200,
                        R"({"requests":[{"request_id":"r","approval_code":"1","device_name":"n","created_at":"5"}]})");
        QVERIFY(failure([&] { wait(client.pendingRequests(kDevice)); }).contains("created_at"));
        _server->answer(201, R"({"ticket":5,"expiresAt":1})");
        QVERIFY(failure([&] { wait(client.createTicket(kDevice, "K")); }).contains("ticket"));
        _server->answer(201, R"({"ticket":"T","expiresAt":1.5})");
        QVERIFY(failure([&] { wait(client.createTicket(kDevice, "K")); }).contains("expiresAt"));
        _server->answer(201, R"({"profileId":"p","deviceId":"d"})");
        QVERIFY(failure([&] { wait(client.createProfile()); }).contains("deviceToken"));
    }

    void transportFailures()
    {
        // Nothing listens: cannot connect.
        KorvaSyncClientSettings closed = settings();
        {
            QTcpServer probe;
            QVERIFY(probe.listen(QHostAddress::LocalHost));
            closed.baseUrl.setPort(probe.serverPort());
        }
        QCOMPARE(failure([&] { wait(KorvaSyncClient(closed).getSnapshot(kDevice)); }),
                 QStringLiteral("Eşitleme sunucusuna bağlanılamadı. İnternet bağlantını kontrol et."));

        // Accepts and never speaks: the connection limit ends the wait.
        QTcpServer silent;
        QVERIFY(silent.listen(QHostAddress::LocalHost));
        KorvaSyncClientSettings mute = settings();
        mute.baseUrl.setPort(silent.serverPort());
        mute.connectTimeout = std::chrono::milliseconds(200);
        QCOMPARE(failure([&] { wait(KorvaSyncClient(mute).getSnapshot(kDevice)); }),
                 QStringLiteral("Sunucu yanıt vermedi. Biraz sonra yeniden dene."));

        // A certificate nobody vouches for is not a sync service.
        KorvaSyncClientSettings untrusted = settings();
        untrusted.caCertificates.clear();
        QCOMPARE(failure([&] { wait(KorvaSyncClient(untrusted).getSnapshot(kDevice)); }),
                 QStringLiteral("Eşitleme sunucusunun güvenli bağlantısı doğrulanamadı."));

        // Plain HTTP beyond this machine would carry the token in the clear; no address means no service.
        KorvaSyncClientSettings plain = settings();
        plain.baseUrl = QUrl(QStringLiteral("http://sync.example/api/sync/v1"));
        QCOMPARE(failure([&] { wait(KorvaSyncClient(plain).getSnapshot(kDevice)); }),
                 QStringLiteral("Eşitleme sunucusunun adresi https:// ile başlamalı."));
        QCOMPARE(failure([&] { wait(KorvaSyncClient(QUrl()).createProfile()); }),
                 QStringLiteral("Bu derlemede eşitleme sunucusu yapılandırılmamış."));
    }

    void deviceRecordAndStore()
    {
        const KorvaSyncDevice withKey{"p", "d", "t", QStringLiteral("K")};
        QCOMPARE(json::dump(withKey.toJson()),
                 QByteArray(R"({"profileId":"p","deviceId":"d","deviceToken":"t","syncKey":"K"})"));
        QCOMPARE(json::dump(withKey.withSyncKey("L").toJson()),
                 QByteArray(R"({"profileId":"p","deviceId":"d","deviceToken":"t","syncKey":"L"})"));
        QCOMPARE(
            KorvaSyncDevice::fromJson(Json::parse(R"({"profileId":"p","deviceId":"d","deviceToken":"t"})")).syncKey,
            std::nullopt);
        QCOMPARE(
            KorvaSyncDevice::fromJson(Json::parse(R"({"profileId":"p","deviceId":"d","deviceToken":"t","syncKey":5})"))
                .syncKey,
            std::nullopt);
        QCOMPARE(failure([] {
                     KorvaSyncDevice::fromJson(Json::parse(R"({"profileId":"p","deviceId":1,"deviceToken":"t"})"));
                 }),
                 QStringLiteral("Güvenli cihaz profili bozuk."));

        bridge::Messenger messenger;
        secrets::SecretStoreHost host(
            [path = _dir.path()]() -> std::optional<std::filesystem::path> { return path.toStdString(); });
        host.registerOn(messenger);
        const KorvaSyncDeviceStore store(&messenger);
        QCOMPARE(wait(store.read()), std::nullopt);
        wait(store.write(withKey));
        QCOMPARE(wait(store.read()), withKey);
        // The record is sealed on disk, never in the clear.
        const QByteArray sealed = files::readAll(_dir.filePath("Korva/sync-device.bin")).value_or(QByteArray());
        QVERIFY(!sealed.isEmpty() && !sealed.contains("deviceToken"));
        wait(store.clear());
        QCOMPARE(wait(store.read()), std::nullopt);
        host.channels().handleSync("write", [](const char *key) -> std::optional<std::string> {
            return std::string(key) == "value" ? std::optional<std::string>("[1,2]") : std::nullopt;
        });
        QCOMPARE(failure([&] { wait(store.read()); }), QStringLiteral("Güvenli cihaz profili bozuk."));
    }

    void qrValues()
    {
        const KorvaPairingTicket t = KorvaPairingTicket::fromQrValue(QStringLiteral("korva-sync:v2:TICKET:KEY"));
        QCOMPARE(t.ticket, QStringLiteral("TICKET"));
        QCOMPARE(t.syncKey, QStringLiteral("KEY"));
        for (const char *bad : {"korva-sync:v1:T:K", "korva-sync:v2:T", "korva-sync:v2::K", "korva-sync:v2:T:K:X"})
            QCOMPARE(failure([&] { KorvaPairingTicket::fromQrValue(QString::fromLatin1(bad)); }),
                     QStringLiteral("QR değeri bir Korva eşleme kodu değil."));
    }

    // The address a user types on the settings page, and where it is kept.
    void serviceAddresses()
    {
        const QString invalid = address_messages::invalid;
        const QString insecure = client_messages::insecureAddress;
        const struct {
            const char *typed;
            const char *base; // empty: refused with `message`
            QString message;
        } cases[] = {
            {"https://sync.example/api/sync/v1", "https://sync.example/api/sync/v1", {}},
            {"  HTTPS://sync.example:8443/api/sync/v1/ ", "https://sync.example:8443/api/sync/v1", {}},
            {"https://sync.example", "https://sync.example/api/sync/v1", {}},
            {"http://127.0.0.1:9000/api/sync/v1", "http://127.0.0.1:9000/api/sync/v1", {}},
            {"http://[::1]:9000/", "http://[::1]:9000/api/sync/v1", {}},
            {"http://localhost:9000", "http://localhost:9000/api/sync/v1", {}},
            {"http://sync.example/api/sync/v1", "", insecure},
            {"http://127.0.0.1.evil.example/api/sync/v1", "", insecure},
            {"ftp://sync.example/api/sync/v1", "", invalid},
            {"https://sync.example/baska/yol", "", invalid},
            {"https://ben:parola@sync.example/api/sync/v1", "", invalid},
            {"https://sync.example/api/sync/v1?x=1", "", invalid},
            {"https://sync.example/api/sync/v1#x", "", invalid},
            {"sync.example", "", invalid},
            {"https://", "", invalid},
            {"", "", invalid},
        };
        for (const auto &c : cases) {
            const QString typed = QString::fromUtf8(c.typed);
            if (*c.base) {
                QCOMPARE(KorvaSyncServiceAddress::parse(typed), QUrl(QString::fromUtf8(c.base)));
                QVERIFY(KorvaSyncServiceAddress::isAllowed(KorvaSyncServiceAddress::parse(typed)));
            } else {
                QCOMPARE(failure([&] { KorvaSyncServiceAddress::parse(typed); }), c.message);
            }
        }

        // Stored beside the other settings; the build's service keeps its own limits and authorities.
        QTemporaryDir dir;
        KorvaSyncClientSettings build;
        build.baseUrl = QUrl(QStringLiteral("https://build.example/api/sync/v1"));
        build.connectTimeout = std::chrono::milliseconds(1234);
        QCOMPARE(KorvaSyncServiceAddress::effective(build, dir.path())->baseUrl, build.baseUrl);
        QCOMPARE(KorvaSyncServiceAddress::effective(std::nullopt, dir.path()).has_value(), false);
        const QUrl own(QStringLiteral("https://kendi.example/api/sync/v1"));
        KorvaSyncServiceAddress::save(dir.path(), own);
        QCOMPARE(files::readAll(KorvaSyncServiceAddress::fileIn(dir.path())),
                 QByteArray("{\"baseUrl\":\"https://kendi.example/api/sync/v1\"}"));
        const auto chosen = KorvaSyncServiceAddress::effective(build, dir.path());
        QCOMPARE(chosen->baseUrl, own);
        QCOMPARE(chosen->connectTimeout, std::chrono::milliseconds(1234));
        QCOMPARE(KorvaSyncServiceAddress::effective(std::nullopt, dir.path())->baseUrl, own);
        // A file that does not hold a usable address is no choice at all.
        for (const QByteArray bad :
             {QByteArray("[1"), QByteArray("{\"baseUrl\":\"http://sync.example\"}"), QByteArray(R"({"baseUrl":7})")}) {
            files::writeInPlace(KorvaSyncServiceAddress::fileIn(dir.path()), bad);
            QCOMPARE(KorvaSyncServiceAddress::effective(build, dir.path())->baseUrl, build.baseUrl);
        }
        KorvaSyncServiceAddress::save(dir.path(), own);
        KorvaSyncServiceAddress::save(dir.path(), std::nullopt);
        QVERIFY(!QFile::exists(KorvaSyncServiceAddress::fileIn(dir.path())));
        QCOMPARE(KorvaSyncServiceAddress::effective(build, dir.path())->baseUrl, build.baseUrl);
    }
};

QTEST_GUILESS_MAIN(TstSyncClient)
#include "tst_sync_client.moc"
