// The server against clients that do not play along: bodies without credentials, heads that refuse
// to end, bodies over a call's limit, too many connections, profile creation in bulk. Everything
// runs over real TLS on loopback with short deadlines, so nothing waits for long.

#include "server_fixture.h"

#include <QTest>

using namespace korva::syncserver;
using namespace korva::syncserver::test;
using namespace std::chrono_literals;

namespace {

// Milliseconds, as the rate limit test shows when it adds 1800 * 1000 to let 1800 seconds pass.
constexpr std::int64_t startTime = 1'780'000'000'000;

std::string contentLength(std::size_t n)
{
    return "Content-Length: " + std::to_string(n);
}

} // namespace

// The database and the clock belong to the test object, so stored profiles and clock moves carry
// over from one test function to the next. Limits and deadlines belong to a server and are set
// through start().
class TestSyncServerHostile : public QObject {
    Q_OBJECT

    QTemporaryDir _dir;
    // Null until initTestCase() has run, and start() dereferences it. Declared after _dir, so it
    // is destroyed before the temporary directory is removed.
    std::unique_ptr<Storage> _storage;
    // Read by the clock function given to the server and moved by the test, hence atomic. It is
    // not put back after a test.
    std::atomic<std::int64_t> _now{startTime};

    // Runs a server on the shared storage and clock. A test changes only the options it cares
    // about; the default argument is an empty std::function, which would throw if called, so it is
    // checked first. The options lambda holds its own copy of configure and does not depend on the
    // caller's temporary.
    std::unique_ptr<RunningServer> start(const std::function<void(FrontendOptions &)> &configure = {})
    {
        return std::make_unique<RunningServer>(
            *_storage, [this] { return _now.load(); }, _dir.path(), ServiceOptions{},
            [configure](FrontendOptions &o) {
                // Set before configure runs, so a test can still put its own value there.
                o.log = nullptr;
                if (configure)
                    configure(o);
            });
    }

    // Creates a profile and returns its device token, or an empty string when the status is not
    // 201 or the field is absent. QVERIFY returns without a value and cannot be used in a function
    // with a result, so the caller has to check for the empty string.
    static std::string newToken(RunningServer &server)
    {
        const Answer a = server.call("POST", "/profiles", {}, R"({"deviceName":"Masaüstü"})");
        return a.status == 201 ? a.body.value("deviceToken", "") : std::string();
    }

private slots:
    // Qt Test runs this first and skips every test function if it fails, so none of them meets a
    // missing certificate or a null _storage.
    void initTestCase()
    {
        QVERIFY(_dir.isValid());
        QVERIFY(makeCertificate(_dir.path()));
        _storage = openStorage((_dir.path() + "/sync.db").toStdString(), 4);
    }

    // Every row declares a body but lacks valid credentials, and each must end in the same 401.
    void credentialsAreCheckedBeforeTheBody_data()
    {
        QTest::addColumn<QString>("method");
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("token");
        QTest::addColumn<bool>("expectContinue");
        QTest::addColumn<qulonglong>("length");

        const QString wrong = QString(43, 'A');
        // Exactly the limit, not above it: the size alone gives no reason to refuse, so a 413 here
        // would mean the wrong check answered.
        const qulonglong largest = maxRequestBodyBytes;
        QTest::newRow("largest snapshot, wrong token") << "PUT"
                                                       << "/snapshot" << wrong << false << largest;
        QTest::newRow("largest snapshot, no token") << "PUT"
                                                    << "/snapshot" << QString() << false << largest;
        // The client holds its body back until it is told to go on. The 401 has to come in place
        // of the 100, since an interim answer would be the first one read and fail the status
        // check.
        QTest::newRow("snapshot waiting for 100 Continue") << "PUT"
                                                           << "/snapshot" << wrong << true << largest;
        QTest::newRow("ticket with a body") << "POST"
                                            << "/pairing/tickets" << wrong << false << 10000ull;
    }

    void credentialsAreCheckedBeforeTheBody()
    {
        QFETCH(QString, method);
        QFETCH(QString, path);
        QFETCH(QString, token);
        QFETCH(bool, expectContinue);
        QFETCH(qulonglong, length);
        auto server = start();
        RawConnection c(server->port());
        QVERIFY(c.ready());
        // The length is a promise only. For the largest snapshot the server gets 16384 bytes of it
        // at most, so a server that reads the whole body before looking at the token would not
        // answer in time.
        std::vector<std::string> lines{"Content-Type: application/json", contentLength(length)};
        if (expectContinue)
            lines.push_back("Expect: 100-continue");
        QVERIFY(c.send(requestHead(method.toStdString(), path.toStdString(), token.toStdString(), lines)));
        // At most the first 16 KiB of the body is sent; the answer must not wait for the rest.
        if (!expectContinue)
            c.send(std::string(std::min<qulonglong>(length, 16384), '{'));
        const auto a = c.answer();
        QCOMPARE(a.status, 401);
        QCOMPARE(a.header("WWW-Authenticate"), std::string("Bearer"));
        QVERIFY(a.body.is_object());
        // The rest of the declared body is still outstanding. On a connection kept open those
        // bytes would be taken for the next request, so the answer must announce the close and the
        // server must carry it out.
        QVERIFY(a.closes);
        QVERIFY(c.closedByServer());
    }

    // The counterpart of the 100 Continue row above: with a valid token the same head earns the
    // interim answer, and only then is the body sent.
    void anHonestUploadStillWaitsForContinue()
    {
        auto server = start();
        const std::string token = newToken(*server);
        QVERIFY(!token.empty());
        const std::string body = R"({"baseRevision":0,"ciphertext":"QUJD"})";
        RawConnection c(server->port());
        QVERIFY(c.send(
            requestHead("PUT", "/snapshot", token,
                        {"Content-Type: application/json", contentLength(body.size()), "Expect: 100-continue"})));
        // Each answer() call reads one response: first the interim 100, then, once the body is
        // sent, the final 200.
        QCOMPARE(c.answer().status, 100);
        QVERIFY(c.send(body));
        const auto a = c.answer();
        QCOMPARE(a.status, 200);
        // The profile is new, so an upload based on revision 0 becomes revision 1.
        QCOMPARE(a.body["revision"].get<int>(), 1);
        // The body was read to its end, so the connection can carry another request.
        QVERIFY(!a.closes);
    }

    // No row carries a token or sends a body, so the status comes from the head alone. The rows
    // also fix which check wins when several would refuse.
    void headsAreRefusedBeforeTheirBodies_data()
    {
        QTest::addColumn<QString>("method");
        QTest::addColumn<QString>("path");
        QTest::addColumn<QStringList>("lines");
        QTest::addColumn<int>("status");

        // 33 * 1024 * 1024 bytes. The request has no token either, so 413 instead of 401 shows
        // that the size is judged before the credentials.
        QTest::newRow("33 MiB snapshot") << "PUT"
                                         << "/snapshot" << QStringList{"Content-Length: 34603008"} << 413;
        // One byte over 16 * 1024, the smallest length that must fail. smallCallsTakeAtMost16KiB()
        // covers the other side of the edge.
        QTest::newRow("profile over 16 KiB") << "POST"
                                             << "/profiles" << QStringList{"Content-Length: 16385"} << 413;
        QTest::newRow("join of a megabyte") << "POST"
                                            << "/pairing/join" << QStringList{"Content-Length: 1048576"} << 413;
        // 20 bytes is well within the limit, so only the encoding can be the reason for 415.
        QTest::newRow("compressed body") << "POST"
                                         << "/profiles" << QStringList{"Content-Length: 20", "Content-Encoding: gzip"}
                                         << 415;
        // With two different lengths, or a length next to chunked coding, it is ambiguous where
        // the body ends and the next request starts. Such heads are refused, not resolved in
        // favour of one reading.
        QTest::newRow("two lengths") << "POST"
                                     << "/profiles" << QStringList{"Content-Length: 20", "Content-Length: 30"} << 400;
        QTest::newRow("length and chunked")
            << "POST"
            << "/profiles" << QStringList{"Content-Length: 20", "Transfer-Encoding: chunked"} << 400;
        QTest::newRow("another transfer coding")
            << "POST"
            << "/profiles" << QStringList{"Transfer-Encoding: gzip, chunked"} << 400;
        QTest::newRow("length not a number") << "POST"
                                             << "/profiles" << QStringList{"Content-Length: -1"} << 400;
        // Neither a length nor chunked coding on a POST: nothing says where a body would end.
        QTest::newRow("no length") << "POST"
                                   << "/profiles" << QStringList{} << 411;
        QTest::newRow("body on a GET") << "GET"
                                       << "/health" << QStringList{"Content-Length: 5"} << 400;
        // 100000 is more than a small call may send, yet the answer is 404: the path is settled
        // before the length.
        QTest::newRow("body to an unknown path") << "POST"
                                                 << "/nothing" << QStringList{"Content-Length: 100000"} << 404;
        // A snapshot request without a token would otherwise be 401, so the method is checked
        // before the credentials.
        QTest::newRow("other method") << "DELETE"
                                      << "/snapshot" << QStringList{"Content-Length: 100000"} << 405;
    }

    void headsAreRefusedBeforeTheirBodies()
    {
        QFETCH(QString, method);
        QFETCH(QString, path);
        QFETCH(QStringList, lines);
        QFETCH(int, status);
        static auto server = start();
        std::vector<std::string> head;
        for (const QString &l : lines)
            head.push_back(l.toStdString());
        RawConnection c(server->port());
        QVERIFY(c.send(requestHead(method.toStdString(), path.toStdString(), {}, head)));
        const auto a = c.answer();
        QCOMPARE(a.status, status);
        QVERIFY(a.body.is_object());
        QVERIFY(a.closes);
        QVERIFY(c.closedByServer());
    }

    void smallCallsTakeAtMost16KiB()
    {
        auto server = start();
        // Exactly the limit is taken (spaces are JSON too) ...
        std::string body = R"({"deviceName":"Dizüstü"})";
        // size() counts bytes, not letters, and each ü takes two in UTF-8. The padding therefore
        // brings the body to the limit to the byte.
        body += std::string(maxSmallBodyBytes - body.size(), ' ');
        RawConnection fits(server->port());
        QVERIFY(fits.send(requestHead("POST", "/profiles", {}, {contentLength(body.size())}) + body));
        QCOMPARE(fits.answer().status, 201);

        // ... and a chunked body is cut off when it passes it, with the connection.
        RawConnection chunked(server->port());
        // A chunked body announces no total, so the server has to count as it reads. The first
        // chunk makes 10000 bytes and still fits in 16384; the second makes 20000 and does not.
        const std::string chunk(10000, ' ');
        char size[16];
        // Chunk sizes are written in hexadecimal: 10000 becomes "2710".
        std::snprintf(size, sizeof size, "%zx\r\n", chunk.size());
        std::string stream = requestHead("POST", "/profiles", {}, {"Transfer-Encoding: chunked"});
        for (int i = 0; i < 2; ++i)
            stream += size + chunk + "\r\n";
        // The closing zero-size chunk is never sent, so a server that waits for the end of the
        // body gets nowhere. The result of send() is ignored because the server may close while
        // data is still going out.
        chunked.send(stream);
        const auto a = chunked.answer();
        QCOMPARE(a.status, 413);
        QVERIFY(a.closes);
        QVERIFY(chunked.closedByServer());
    }

    void oversizedHeadIsRefused()
    {
        auto server = start();
        RawConnection c(server->port());
        // As with the chunked body, the server may refuse before it has taken all 40000 bytes, so
        // a failed send is no error here.
        c.send(requestHead("GET", "/health", {}, {"X-Filler: " + std::string(40000, 'x')}));
        const auto a = c.answer();
        QCOMPARE(a.status, 431);
        QVERIFY(c.closedByServer());
    }

    void slowAndIdleClientsAreCut()
    {
        auto server = start([](FrontendOptions &o) {
            o.headerTimeout = 300ms;
            o.idleTimeout = 200ms;
        });
        // A head that never ends.
        RawConnection head(server->port());
        // The empty line that ends a head is missing.
        QVERIFY(head.send("GET /api/sync/v1/health HTTP/1.1\r\nHost: 127.0.0.1\r\n"));
        QCOMPARE(head.answer().status, 408);
        QVERIFY(head.closedByServer());

        // A head sent a byte at a time: progress does not move the deadline, the answer comes while the
        // head is still arriving.
        RawConnection trickle(server->port());
        // The filler line alone is 50 bytes. At 20 ms a byte the head needs over a second, far
        // beyond the 300 ms deadline, while each single gap stays well below it.
        const std::string text = requestHead("GET", "/health", {}, {"X-Filler: " + std::string(40, 'x')});
        std::size_t sent = 0;
        // Ends when the server has something to say, when a send fails, or when the whole head is
        // out. Only the last case leaves sent equal to the size and fails the check below.
        while (sent < text.size() && !trickle.readable() && trickle.send(text.substr(sent, 1))) {
            ++sent;
            std::this_thread::sleep_for(20ms);
        }
        QVERIFY2(sent < text.size(), "the server waited for the whole slow head");
        const int cut = trickle.answer().status;
        // Both outcomes are valid. Bytes that arrive after the server has closed can trigger a TCP
        // reset, which may discard the 408 before the client reads it.
        QVERIFY2(cut == 0 || cut == 408, "a late head is answered 408 or dropped");
        QVERIFY(trickle.closedByServer());

        // A small body that stops halfway.
        RawConnection body(server->port());
        // 14 of the 100 announced bytes are sent, with a complete head, so it is the body that
        // runs late.
        QVERIFY(body.send(requestHead("POST", "/profiles", {}, {contentLength(100)}) + R"({"deviceName":)"));
        const auto late = body.answer();
        QCOMPARE(late.status, 408);
        QVERIFY(late.closes);
        QVERIFY(body.closedByServer());

        // A kept-alive connection is served, then closed once it stays quiet.
        RawConnection idle(server->port());
        QVERIFY(idle.send(requestHead("GET", "/health", {})));
        const auto ok = idle.answer();
        QCOMPARE(ok.status, 200);
        // The answer itself does not announce a close, so the one that follows is due to the
        // silence.
        QVERIFY(!ok.closes);
        QVERIFY(idle.closedByServer());
    }

    void connectionsAreLimitedPerAddressAndInTotal()
    {
        auto server = start([](FrontendOptions &o) {
            o.maxConnections = 3;
            o.maxConnectionsPerAddress = 2;
        });
        // Waits for a full answer, which proves that the connection was admitted before the next
        // one is opened. It stays open and keeps its place.
        const auto served = [&](RawConnection &c) {
            return c.send(requestHead("GET", "/health", {})) && c.answer().status == 200;
        };
        auto first = std::make_unique<RawConnection>(server->port(), "127.0.0.1");
        RawConnection second(server->port(), "127.0.0.1");
        QVERIFY(served(*first));
        QVERIFY(served(second));

        // The same address once more: told to come back, at once, not queued.
        RawConnection third(server->port(), "127.0.0.1");
        // Nothing was sent on this connection: the refusal comes without waiting for a request.
        auto refused = third.answer();
        QCOMPARE(refused.status, 503);
        QCOMPARE(refused.header("Retry-After"), std::string("5"));
        QVERIFY(refused.body.is_object());
        QVERIFY(third.closedByServer());

        // Another address still gets in, until the total is reached.
        RawConnection other(server->port(), "127.0.0.2");
        QVERIFY(served(other));
        RawConnection beyond(server->port(), "127.0.0.3");
        QCOMPARE(beyond.answer().status, 503);

        // A closed connection gives its place back.
        first.reset();
        // The server notices the close in its own time, so poll for up to 500 * 10 ms, five
        // seconds, until the count falls from 3 to 2.
        for (int i = 0; i < 500 && server->openConnections() > 2; ++i)
            std::this_thread::sleep_for(10ms);
        RawConnection again(server->port(), "127.0.0.1");
        QVERIFY(served(again));
    }

    void profileCreationIsRateLimitedPerAddress()
    {
        // Two creations per 3600 seconds, so one comes back every 3600 / 2 = 1800 seconds. That is
        // the Retry-After expected below.
        auto server = start([](FrontendOptions &o) { o.profileLimit = {2, 3600, 100}; });
        // Opens a new connection each time, so the limit has to follow the address and not the
        // connection.
        const auto create = [&](const std::string &from) {
            const std::string body = R"({"deviceName":"Telefon"})";
            RawConnection c(server->port(), from);
            c.send(requestHead("POST", "/profiles", {}, {contentLength(body.size())}) + body);
            return c.answer();
        };
        QCOMPARE(create("127.0.0.1").status, 201);
        QCOMPARE(create("127.0.0.1").status, 201);
        const auto limited = create("127.0.0.1");
        QCOMPARE(limited.status, 429);
        QCOMPARE(limited.header("Retry-After"), std::string("1800"));
        QCOMPARE(limited.body["retryAfter"].get<int>(), 1800);
        QCOMPARE(create("127.0.0.2").status, 201);
        // One comes back after a share of the window.
        _now += 1800 * 1000;
        // Exactly one creation has come back after 1800 seconds. The refused attempt before it
        // cost nothing, or this one would have been refused too.
        QCOMPARE(create("127.0.0.1").status, 201);
        QCOMPARE(create("127.0.0.1").status, 429);
    }
};

QTEST_GUILESS_MAIN(TestSyncServerHostile)
#include "tst_sync_server_hostile.moc"
