// The protocol and its access rules against a real server over HTTPS on loopback, once with the
// SQLite backend and once with a real PostgreSQL (the same source, built twice).

#include "server_fixture.h"

#include "secrets.h"

#include <libpq-fe.h>
#include <sqlite3.h>

#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QTest>

#include <barrier>

using namespace korva::syncserver;
using namespace korva::syncserver::test;

namespace {

// The test clock begins here, in milliseconds. Expiry and rate-limit tests add to the clock
// instead of sleeping, so they can land on an exact millisecond.
constexpr std::int64_t startTime = 1'780'000'000'000;

// Standard base64 with padding. EVP_EncodeBlock writes four characters for each started group of
// three bytes plus a closing NUL, hence the extra byte in the buffer. Its return value leaves out
// the NUL, so the resize drops it: 1,500 bytes need a 2,001-byte buffer and give 2,000 characters.
std::string base64(const std::string &bytes)
{
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int n =
        EVP_EncodeBlock(reinterpret_cast<unsigned char *>(out.data()),
                        reinterpret_cast<const unsigned char *>(bytes.data()), static_cast<int>(bytes.size()));
    out.resize(static_cast<std::size_t>(n));
    return out;
}

// The body of a snapshot PUT. The base is the revision the writer believes is current, 0 for a
// profile that has no snapshot yet. The ciphertext goes in as given, so callers encode it
// themselves.
std::string putBody(std::int64_t base, const std::string &ciphertext)
{
    Json body = Json::object();
    body["baseRevision"] = base;
    body["ciphertext"] = ciphertext;
    return body.dump();
}

// What a device holds after creating or joining a profile. The token is the bearer credential for
// its later calls. newProfile() returns one with empty strings when the server refuses.
struct Device {
    std::string profileId;
    std::string deviceId;
    std::string token;
};

// What the joining side gets back from a ticket. The poll secret is its credential for asking
// about the request, and the approval code is the same one the approving device sees in its list.
struct Joined {
    std::string requestId;
    std::string approvalCode;
    std::string pollSecret;
};

} // namespace

// One server, one database and one clock are set up in initTestCase and shared by the test
// functions, which Qt Test runs in declaration order. A test creates its own profiles, so
// revisions start at 0 whatever ran before, but clock steps, spent failure allowances and stored
// rows carry over. A test that restarts the server with other options has to put the default one
// back.
class TestSyncServer : public QObject {
    Q_OBJECT

    QTemporaryDir _dir;
    // Null in the SQLite build. Helpers that open the database directly choose their client
    // library by this pointer.
    std::unique_ptr<PostgresServer> _postgres;
    // A connection URL for PostgreSQL or a file path for SQLite. It stays the same for the whole
    // run, so reopening the storage finds the same data.
    std::string _database;
    // The server works on a reference to this object, so it must outlive the server: reset _server
    // first, then _storage.
    std::unique_ptr<Storage> _storage;
    std::unique_ptr<RunningServer> _server;
    // Atomic because the running server reads the clock through a callback while the test thread
    // moves it. Tests only ever add to it.
    std::atomic<std::int64_t> _now{startTime};

    // Sends one request to the shared server. A body of nullopt is kept apart from an empty
    // string, so that a request can be made with no body at all.
    Answer call(const std::string &method, const std::string &path, const std::string &token = {},
                const std::optional<std::string> &body = std::nullopt, const httplib::Headers &extra = {})
    {
        return _server->call(method, path, token, body, extra);
    }

    // Creates a profile together with its first device, which takes no credential. A status other
    // than 201 gives an empty Device, so a later call fails on its missing token rather than here.
    Device newProfile(const std::string &name = "Windows bilgisayar")
    {
        const Answer a = call("POST", "/profiles", {}, Json{{"deviceName", name}}.dump());
        if (a.status != 201 || !a.body.is_object())
            return {};
        return {a.body.value("profileId", ""), a.body.value("deviceId", ""), a.body.value("deviceToken", "")};
    }

    // Makes a pairing ticket for the device's profile, or returns an empty string if the server
    // refuses.
    std::string newTicket(const Device &d)
    {
        const Answer a = call("POST", "/pairing/tickets", d.token);
        return a.status == 201 ? a.body.value("ticket", "") : std::string();
    }

    // Redeems a ticket as the new device would. No token is sent, because the ticket itself is the
    // credential.
    Answer join(const std::string &ticket, const std::string &name = "Telefon")
    {
        return call("POST", "/pairing/join", {}, Json{{"ticket", ticket}, {"deviceName", name}}.dump());
    }

    // Picks the joining side's fields out of a join answer. The body must be a JSON object:
    // value() fills in the empty default for a missing key but throws on other JSON types.
    Joined joined(const Answer &a)
    {
        return {a.body.value("requestId", ""), a.body.value("approvalCode", ""), a.body.value("pollSecret", "")};
    }

    // Every byte the database holds, as far as a reader of its files or tables could see it.
    QByteArray databaseContent()
    {
        QByteArray all;
        if (_postgres) {
            PGconn *c = PQconnectdb(_database.c_str());
            // Casting the whole row to text covers its columns without naming them, but the table
            // list is fixed here: a new table must be added, or its content goes unchecked.
            for (const char *table : {"profiles", "devices", "snapshots", "pairing_tickets", "pairing_requests"}) {
                PGresult *r = PQexec(c, (std::string("SELECT t::text FROM ") + table + " t").c_str());
                for (int i = 0; i < PQntuples(r); ++i)
                    all += PQgetvalue(r, i, 0);
                PQclear(r);
            }
            PQfinish(c);
        } else {
            // In write-ahead mode a commit can sit in the -wal file until a checkpoint moves it to
            // the main file, so both are read. If there is no such file, the open fails and it
            // adds nothing.
            for (const char *suffix : {"", "-wal"}) {
                QFile f(QString::fromStdString(_database) + suffix);
                if (f.open(QIODevice::ReadOnly))
                    all += f.readAll();
            }
        }
        return all;
    }

    // Starts a server on the open storage with the shared clock. The new instance is built before
    // the assignment releases an old one, so tests that restart call _server.reset() first to have
    // the old one stopped by then.
    void startServer(ServiceOptions options = {})
    {
        _server = std::make_unique<RunningServer>(
            *_storage, [this] { return _now.load(); }, _dir.path(), options);
    }

private slots:
    // The certificate comes first because the servers are given its directory, and the database
    // must be up before the storage opens it. A failed check here makes Qt Test skip the test
    // functions.
    void initTestCase()
    {
        QVERIFY(_dir.isValid());
        QVERIFY(makeCertificate(_dir.path()));
#ifdef KORVA_TEST_POSTGRES
        _postgres = std::make_unique<PostgresServer>();
        // start() reports failure as text, so an empty string means success and anything else
        // becomes the test message.
        const QString why = _postgres->start();
        QVERIFY2(why.isEmpty(), qPrintable(why));
        _database = _postgres->url();
#else
        _database = (_dir.path() + "/state/sync.db").toStdString();
#endif
        _storage = openStorage(_database, 24);
        startServer();
    }

    // Takes things down in the reverse order of their use: the server lets go of the storage, the
    // storage closes its connections, and only then does the database stop.
    void cleanupTestCase()
    {
        _server.reset();
        _storage.reset();
        if (_postgres)
            _postgres->stop();
    }

    // A write is accepted only when its base equals the current revision, and it then raises the
    // revision by one. Traced here: base 0 gives revision 1, bases 0 and 2 are refused while the
    // revision is 1, and base 1 gives revision 2.
    void snapshotRevisionsAreOptimistic()
    {
        const Device d = newProfile();
        QVERIFY(!d.token.empty());
        QCOMPARE(d.token.size(), std::size_t(43));

        Answer a = call("GET", "/snapshot", d.token);
        QCOMPARE(a.status, 200);
        // Only the start is compared, so a charset parameter after the media type is allowed.
        QVERIFY(a.contentType.rfind("application/json", 0) == 0);
        // A profile without a snapshot answers 200 with a null ciphertext and revision 0, not 404,
        // so the client learns which base to send first.
        QVERIFY(a.body["ciphertext"].is_null());
        QCOMPARE(a.body["revision"].get<int>(), 0);

        const std::string first = base64(R"({"formatVersion":2,"n":1})");
        a = call("PUT", "/snapshot", d.token, putBody(0, first));
        QCOMPARE(a.status, 200);
        QCOMPARE(a.body["revision"].get<int>(), 1);

        // A writer that still believes the service is empty has lost the race.
        a = call("PUT", "/snapshot", d.token, putBody(0, base64("stale")));
        QCOMPARE(a.status, 409);
        QVERIFY(a.body.is_object());
        // The conflict answer names the current revision, so the loser knows what it has to catch
        // up with.
        QCOMPARE(a.body["revision"].get<int>(), 1);
        // A base beyond the current revision is a conflict as well: the comparison is for
        // equality, not for "at least".
        a = call("PUT", "/snapshot", d.token, putBody(2, base64("ahead")));
        QCOMPARE(a.status, 409);

        const std::string second = base64(R"({"formatVersion":2,"n":2})");
        a = call("PUT", "/snapshot", d.token, putBody(1, second));
        QCOMPARE(a.status, 200);
        QCOMPARE(a.body["revision"].get<int>(), 2);

        // Reading back the second text shows that the two refused writes left no trace.
        a = call("GET", "/snapshot", d.token);
        QCOMPARE(a.body["ciphertext"].get<std::string>(), second);
        QCOMPARE(a.body["revision"].get<int>(), 2);
    }

    // The auth column says whether the row sends a valid token. Rows for protected routes need it,
    // or they would stop at 401 before reaching the error they are about. A null QByteArray stands
    // for a request without a body.
    void malformedRequestsGetJsonErrors_data()
    {
        QTest::addColumn<QString>("method");
        QTest::addColumn<QString>("path");
        QTest::addColumn<bool>("auth");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<int>("status");

        QTest::newRow("unknown path") << "GET"
                                      << "/nothing" << true << QByteArray() << 404;
        QTest::newRow("wrong method") << "DELETE"
                                      << "/snapshot" << true << QByteArray() << 405;
        QTest::newRow("profile without body") << "POST"
                                              << "/profiles" << false << QByteArray() << 400;
        QTest::newRow("profile not json") << "POST"
                                          << "/profiles" << false << QByteArray("{deviceName:") << 400;
        QTest::newRow("profile array") << "POST"
                                       << "/profiles" << false << QByteArray("[]") << 400;
        // A name of one space is not empty as a string, so this row holds only if blank names are
        // refused too.
        QTest::newRow("profile empty name") << "POST"
                                            << "/profiles" << false << QByteArray(R"({"deviceName":" "})") << 400;
        // The byte C3 opens a two-byte sequence, but 28 is no continuation byte, so the text is
        // not valid UTF-8 although its JSON punctuation is in order.
        QTest::newRow("profile bad utf-8")
            << "POST"
            << "/profiles" << false << QByteArray("{\"deviceName\":\"\xc3\x28\"}") << 400;
        // The doubled backslash sends the six characters of a JSON escape. The control character
        // exists only after parsing, so the check must look at the decoded name and not at the raw
        // body.
        QTest::newRow("profile escape in name")
            << "POST"
            << "/profiles" << false << QByteArray("{\"deviceName\":\"a\\u001b[2Jb\"}") << 400;
        // U+009B lies above the ASCII range, so a test for characters below 0x20 alone would let
        // it through.
        QTest::newRow("profile C1 control in name")
            << "POST"
            << "/profiles" << false << QByteArray("{\"deviceName\":\"a\\u009bb\"}") << 400;
        // These characters are invisible or change the direction of the text, so a name could look
        // like another one in the approval list. The last row is a surrogate pair: DB40 DC41
        // decodes to U+E0041, which a check working on single 16-bit units would miss.
        for (const auto &[name, text] :
             std::vector<std::pair<const char *, const char *>>{{"right-to-left override", "Pixel \\u202e8"},
                                                                {"left-to-right isolate", "\\u2066Pixel 8"},
                                                                {"zero-width space", "Pixel\\u200b 8"},
                                                                {"zero-width joiner", "Pixel 8\\u200d"},
                                                                {"byte order mark", "\\ufeffPixel 8"},
                                                                {"soft hyphen", "Pix\\u00adel 8"},
                                                                {"tag character", "Pixel 8\\udb40\\udc41"}})
            QTest::newRow((std::string("profile name with ") + name).c_str())
                << "POST"
                << "/profiles" << false << QByteArray("{\"deviceName\":\"") + text + "\"}" << 400;
        // The JSON is well formed, with 32 arrays inside the object making 33 levels, and the name
        // itself is fine. The depth is what gets it refused.
        QTest::newRow("profile nested too deep")
            << "POST"
            << "/profiles" << false
            << QByteArray(R"({"deviceName":"T","x":)") + QByteArray(32, '[') + QByteArray(32, ']') + "}" << 400;
        QTest::newRow("profile long name")
            << "POST"
            << "/profiles" << false << QByteArray("{\"deviceName\":\"" + QByteArray(201, 'n') + "\"}") << 400;
        QTest::newRow("put no base") << "PUT"
                                     << "/snapshot" << true << QByteArray(R"({"ciphertext":"QUJD"})") << 400;
        QTest::newRow("put text base") << "PUT"
                                       << "/snapshot" << true
                                       << QByteArray(R"({"baseRevision":"0","ciphertext":"QUJD"})") << 400;
        QTest::newRow("put negative base")
            << "PUT"
            << "/snapshot" << true << QByteArray(R"({"baseRevision":-1,"ciphertext":"QUJD"})") << 400;
        // 0.5 is a valid JSON number, so a check for "number" is not enough: the base has to be an
        // integer. Cutting it down to 0 would turn the request into an acceptable first write.
        QTest::newRow("put fractional base")
            << "PUT"
            << "/snapshot" << true << QByteArray(R"({"baseRevision":0.5,"ciphertext":"QUJD"})") << 400;
        QTest::newRow("put null ciphertext")
            << "PUT"
            << "/snapshot" << true << QByteArray(R"({"baseRevision":0,"ciphertext":null})") << 400;
        // Length and characters are right for base64, but the padding sign stands in the middle of
        // the group. A check of the alphabet alone would accept it.
        QTest::newRow("put not base64") << "PUT"
                                        << "/snapshot" << true
                                        << QByteArray(R"({"baseRevision":0,"ciphertext":"QU=D"})") << 400;
        // The minus and underscore belong to the URL variant of base64. Snapshots use the standard
        // alphabet, as base64() above produces it.
        QTest::newRow("put url alphabet")
            << "PUT"
            << "/snapshot" << true << QByteArray(R"({"baseRevision":0,"ciphertext":"QU-_"})") << 400;
        QTest::newRow("put empty ciphertext")
            << "PUT"
            << "/snapshot" << true << QByteArray(R"({"baseRevision":0,"ciphertext":""})") << 400;
        QTest::newRow("join no ticket") << "POST"
                                        << "/pairing/join" << false << QByteArray(R"({"deviceName":"T"})") << 400;
        // A ticket that is present but not known gives 404, while a missing one in the row before
        // gives 400.
        QTest::newRow("join unknown ticket")
            << "POST"
            << "/pairing/join" << false
            << QByteArray(R"({"ticket":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA","deviceName":"T"})") << 404;
    }

    // Runs once per row. An error must be a JSON object with an "error" member whatever layer
    // refused the request, including the routing errors 404 and 405.
    void malformedRequestsGetJsonErrors()
    {
        QFETCH(QString, method);
        QFETCH(QString, path);
        QFETCH(bool, auth);
        QFETCH(QByteArray, body);
        QFETCH(int, status);
        // Static, so the rows share one profile made on the first row. The revision check at the
        // end therefore also covers the writes refused in earlier rows.
        static const Device d = newProfile();
        // isNull() tells "no body" from "empty body", which isEmpty() would not.
        const Answer a = call(method.toStdString(), path.toStdString(), auth ? d.token : std::string(),
                              body.isNull() ? std::nullopt : std::optional<std::string>(body.toStdString()));
        QCOMPARE(a.status, status);
        QVERIFY2(a.body.is_object(), "every answer is a JSON object");
        QVERIFY(a.body.contains("error"));
        // Nothing was written by a refused request.
        QCOMPARE(call("GET", "/snapshot", d.token).body["revision"].get<int>(), 0);
    }

    // Checks the size limits from both sides and by the ways a body can arrive: with an announced
    // length, in chunks, and on a route that takes no body.
    void bodySizeIsBounded()
    {
        const Device d = newProfile();
        // The largest envelope the client sends is accepted and comes back unchanged.
        const std::string largest = base64(std::string(maxEnvelopeBytes, 'x'));
        Answer a = call("PUT", "/snapshot", d.token, putBody(0, largest));
        QCOMPARE(a.status, 200);
        a = call("GET", "/snapshot", d.token);
        QVERIFY(a.body["ciphertext"].get<std::string>() == largest);

        // One byte more is refused by the envelope rule, a longer body already at the door.
        a = call("PUT", "/snapshot", d.token, putBody(1, base64(std::string(maxEnvelopeBytes + 1, 'x'))));
        // The envelope limit counts decoded bytes, not base64 text: the accepted body above was
        // the encoding of exactly maxEnvelopeBytes bytes, and this one encodes a single byte more.
        QCOMPARE(a.status, 413);
        QVERIFY(a.body.is_object());
        // A longer body is refused from its announced length, before the server reads any of it.
        RawConnection raw(_server->port());
        // Only the head goes out. An answer can arrive only if the server decides from
        // Content-Length alone, since a server waiting for the body would wait in vain.
        QVERIFY(raw.send(requestHead(
            "PUT", "/snapshot", d.token,
            {"Content-Type: application/json", "Content-Length: " + std::to_string(maxRequestBodyBytes + 1)})));
        auto refused = raw.answer();
        QCOMPARE(refused.status, 413);
        QVERIFY(refused.body.is_object());
        // With the announced body unread, the connection cannot carry another request, because the
        // bytes that follow would be taken for its beginning. The server has to close it.
        QVERIFY(refused.closes);

        // Chunked bodies are held to the same limit while they arrive.
        const auto chunkedPut = [&](std::string first, std::size_t repeat) {
            // A content provider without a length makes httplib send the body in chunks, so no
            // Content-Length warns the server.
            httplib::SSLClient client("127.0.0.1", _server->port());
            client.enable_server_certificate_verification(false);
            const std::string filler(1 << 20, 'A');
            // Counts the calls of the provider, not bytes. Call 0 writes the opening text, calls 1
            // to repeat write 1 MiB each, and the next one ends the body. With repeat 0 that is
            // one piece and then the end; with 40 it is the opening and 40 MiB.
            std::size_t sent = 0;
            return client.Put((std::string(basePath) + "/snapshot").c_str(), {{"Authorization", "Bearer " + d.token}},
                              [&](std::size_t, httplib::DataSink &sink) {
                                  if (sent == 0)
                                      sink.write(first.data(), first.size());
                                  else if (sent <= repeat)
                                      sink.write(filler.data(), filler.size());
                                  else
                                      sink.done();
                                  ++sent;
                                  return true;
                              },
                              "application/json");
        };
        // Base 1 is accepted only if the two oversized writes above left the revision alone, so
        // this also proves that they stored nothing.
        auto small = chunkedPut(putBody(1, base64("chunked")), 0);
        QVERIFY(small);
        QCOMPARE(small->status, 200);
        QCOMPARE(Json::parse(small->body)["revision"].get<int>(), 2);
        // Cut off at the limit: the server answers 413 or drops the connection mid-upload; either way
        // nothing was kept.
        auto huge = chunkedPut("{\"baseRevision\":2,\"ciphertext\":\"", 40);
        // An empty result means that the connection broke before an answer came. The JSON sent is
        // never closed, so a 400 here would mean that the server had read to the end instead of
        // stopping at the limit.
        QVERIFY(!huge || huge->status == 413);
        QCOMPARE(call("GET", "/snapshot", d.token).body["revision"].get<int>(), 2);

        // Where no body belongs, a chunked one is refused before it is read.
        httplib::SSLClient client("127.0.0.1", _server->port());
        client.enable_server_certificate_verification(false);
        // The header promises chunks that this GET never sends, so a 400 shows that the server did
        // not wait for them.
        auto get = client.Get((std::string(basePath) + "/snapshot").c_str(),
                              {{"Authorization", "Bearer " + d.token}, {"Transfer-Encoding", "chunked"}});
        QVERIFY(get);
        QCOMPARE(get->status, 400);
        // With exceptions turned off, unreadable text gives a discarded value, for which
        // is_object() is false. The test then fails cleanly instead of throwing.
        QVERIFY(Json::parse(get->body, nullptr, false).is_object());
    }

    // The whole pairing path: the first device makes a ticket, the second trades it for a request
    // and a poll secret, the first approves the request, and the second collects its own token by
    // polling. Both devices then work on the same snapshot.
    void pairingApprovedDeviceJoinsTheProfile()
    {
        const Device first = newProfile();
        call("PUT", "/snapshot", first.token, putBody(0, base64("sealed")));
        const std::string ticket = newTicket(first);
        QCOMPARE(ticket.size(), std::size_t(43));
        QVERIFY(ticket.find(':') == std::string::npos); // it sits between colons in the QR value

        Answer a = join(ticket, "Pixel 8");
        QCOMPARE(a.status, 201);
        const Joined j = joined(a);
        QCOMPARE(j.approvalCode.size(), std::size_t(6));
        // The leading colons pick the plain C function. An overloaded std::isdigit could not be
        // deduced as the predicate.
        QVERIFY(std::all_of(j.approvalCode.begin(), j.approvalCode.end(), ::isdigit));

        // The ticket is single-use.
        QCOMPARE(join(ticket).status, 404);

        // The poll secret goes where a device token usually goes, in the bearer header. Until the
        // decision the answer holds a status but no token.
        a = call("GET", "/pairing/join/" + j.requestId, j.pollSecret);
        QCOMPARE(a.status, 200);
        QCOMPARE(a.body["status"].get<std::string>(), std::string("pending"));
        QVERIFY(!a.body.contains("deviceToken"));

        a = call("GET", "/pairing/requests", first.token);
        QCOMPARE(a.status, 200);
        QCOMPARE(a.body["requests"].size(), std::size_t(1));
        // A reference into the body of the answer, so it must not be used once a is assigned again
        // below. The keys in this list are snake_case, unlike the camelCase of the join and
        // profile answers.
        const Json &r = a.body["requests"][0];
        QCOMPARE(r["request_id"].get<std::string>(), j.requestId);
        QCOMPARE(r["approval_code"].get<std::string>(), j.approvalCode);
        QCOMPARE(r["device_name"].get<std::string>(), std::string("Pixel 8"));
        // The exact comparison works because the clock stands still between the join and this
        // line.
        QCOMPARE(r["created_at"].get<std::int64_t>(), _now.load());

        a = call("POST", "/pairing/requests/" + j.requestId + "/approve", first.token);
        QCOMPARE(a.status, 200);
        QVERIFY(a.body.is_object());
        // A decided request leaves the list, so the list holds only what still waits for an
        // answer.
        QCOMPARE(call("GET", "/pairing/requests", first.token).body["requests"].size(), std::size_t(0));
        // Deciding twice finds nothing to decide.
        QCOMPARE(call("POST", "/pairing/requests/" + j.requestId + "/deny", first.token).status, 404);

        a = call("GET", "/pairing/join/" + j.requestId, j.pollSecret);
        QCOMPARE(a.body["status"].get<std::string>(), std::string("approved"));
        QCOMPARE(a.body["profileId"].get<std::string>(), first.profileId);
        // The new device gets an id and a token of its own but shares the profile, so each device
        // can be told apart and revoked alone.
        const Device second{first.profileId, a.body["deviceId"].get<std::string>(),
                            a.body["deviceToken"].get<std::string>()};
        QVERIFY(second.deviceId != first.deviceId);
        QVERIFY(second.token != first.token);
        // A lost answer can be fetched again and names the same device.
        QCOMPARE(call("GET", "/pairing/join/" + j.requestId, j.pollSecret).body["deviceToken"].get<std::string>(),
                 second.token);

        a = call("GET", "/snapshot", second.token);
        QCOMPARE(a.status, 200);
        QCOMPARE(a.body["ciphertext"].get<std::string>(), base64("sealed"));
        // The phone writes on base 1, the revision the first device made, and the first device
        // then reads revision 2: there is one counter per profile, not per device.
        QCOMPARE(call("PUT", "/snapshot", second.token, putBody(1, base64("from phone"))).status, 200);
        QCOMPARE(call("GET", "/snapshot", first.token).body["revision"].get<int>(), 2);
    }

    // Lifetimes end exactly on their last millisecond: a ticket works at lifetime - 1 and is gone
    // at lifetime. The clock is moved by the service's own constants, so the test follows if they
    // change.
    void pairingDenialAndExpiry()
    {
        const Device d = newProfile();

        // Denied: the joining side learns it, and no device appears.
        Joined j = joined(join(newTicket(d)));
        QCOMPARE(call("POST", "/pairing/requests/" + j.requestId + "/deny", d.token).status, 200);
        Answer a = call("GET", "/pairing/join/" + j.requestId, j.pollSecret);
        QCOMPARE(a.body["status"].get<std::string>(), std::string("denied"));
        QVERIFY(!a.body.contains("deviceToken"));
        // A denial is final. Approving afterwards finds no open request, just as denying after an
        // approval does.
        QCOMPARE(call("POST", "/pairing/requests/" + j.requestId + "/approve", d.token).status, 404);

        // A ticket lives three minutes, to the millisecond.
        std::string ticket = newTicket(d);
        _now += ticketLifetimeMs - 1;
        QCOMPARE(join(ticket).status, 201);
        // Each try needs a new ticket because the one before was used up by its successful join.
        ticket = newTicket(d);
        _now += ticketLifetimeMs;
        a = join(ticket);
        QCOMPARE(a.status, 404);
        QVERIFY(a.body.is_object());

        // A request nobody decides expires: it leaves the list and cannot be approved any more.
        j = joined(join(newTicket(d)));
        // Two, because the join made just before the ticket expired is still waiting. It is now
        // ticketLifetimeMs old, so a request must live longer than a ticket for this count to
        // hold. The denied request no longer appears.
        QCOMPARE(call("GET", "/pairing/requests", d.token).body["requests"].size(), std::size_t(2));
        _now += requestLifetimeMs;
        QCOMPARE(call("GET", "/pairing/requests", d.token).body["requests"].size(), std::size_t(0));
        // An expired request is still there to be asked about, so the joining side learns why it
        // got no token instead of seeing a 404.
        QCOMPARE(call("GET", "/pairing/join/" + j.requestId, j.pollSecret).body["status"].get<std::string>(),
                 std::string("expired"));
        QCOMPARE(call("POST", "/pairing/requests/" + j.requestId + "/approve", d.token).status, 404);
        // The approval that came too late must not have changed the state.
        QCOMPARE(call("GET", "/pairing/join/" + j.requestId, j.pollSecret).body["status"].get<std::string>(),
                 std::string("expired"));

        // Old requests are cleared away when the next ticket is made.
        _now += requestRetentionMs;
        // The ticket itself is not needed. The call is made for the clearing that goes with it,
        // after which the poll below finds no request.
        newTicket(d);
        QCOMPARE(call("GET", "/pairing/join/" + j.requestId, j.pollSecret).status, 404);
    }

    // A known request with a wrong secret gives 401, and an unknown id gives 404. The wrong
    // secrets include genuine ones that belong elsewhere: another request's poll secret and a
    // device token of the very profile being joined.
    void pollNeedsTheRequestsSecret()
    {
        const Device d = newProfile();
        const Joined j = joined(join(newTicket(d)));
        const Joined other = joined(join(newTicket(d)));
        QCOMPARE(call("GET", "/pairing/join/" + j.requestId).status, 401);
        QCOMPARE(call("GET", "/pairing/join/" + j.requestId, other.pollSecret).status, 401);
        QCOMPARE(call("GET", "/pairing/join/" + j.requestId, d.token).status, 401);
        QCOMPARE(call("GET", "/pairing/join/" + newUuid(), j.pollSecret).status, 404);
        // Nor can the joining side use its poll secret as a device token.
        QCOMPARE(call("GET", "/snapshot", j.pollSecret).status, 401);
        // Asked last, to show that the refused polls did not use up or lock the request.
        QCOMPARE(call("GET", "/pairing/join/" + j.requestId, j.pollSecret).status, 200);
    }

    // Two profiles on one server must not reach each other's requests or snapshots, even with
    // valid tokens.
    void profilesAreSealedFromEachOther()
    {
        const Device a = newProfile();
        const Device b = newProfile();
        call("PUT", "/snapshot", a.token, putBody(0, base64("profile a")));
        const Joined j = joined(join(newTicket(a)));

        // B sees none of A's requests and cannot decide them; A's request stays pending.
        QCOMPARE(call("GET", "/pairing/requests", b.token).body["requests"].size(), std::size_t(0));
        // 404 rather than 403: the answer is the same as for a request that does not exist, so B
        // learns nothing about A's.
        QCOMPARE(call("POST", "/pairing/requests/" + j.requestId + "/approve", b.token).status, 404);
        QCOMPARE(call("POST", "/pairing/requests/" + j.requestId + "/deny", b.token).status, 404);
        QCOMPARE(call("GET", "/pairing/join/" + j.requestId, j.pollSecret).body["status"].get<std::string>(),
                 std::string("pending"));
        QCOMPARE(call("GET", "/pairing/requests", a.token).body["requests"].size(), std::size_t(1));

        // Each token reaches its own snapshot only.
        Answer s = call("GET", "/snapshot", b.token);
        QVERIFY(s.body["ciphertext"].is_null());
        QCOMPARE(s.body["revision"].get<int>(), 0);
        // Base 0 is right for B although A is already at revision 1, since each profile counts for
        // itself.
        QCOMPARE(call("PUT", "/snapshot", b.token, putBody(0, base64("profile b"))).status, 200);
        QCOMPARE(call("GET", "/snapshot", a.token).body["ciphertext"].get<std::string>(), base64("profile a"));
        QCOMPARE(call("GET", "/snapshot", b.token).body["ciphertext"].get<std::string>(), base64("profile b"));
    }

    // The routes that need a device token. REQ is a placeholder, because the id of a real request
    // is known only when the row runs.
    void badTokensAreRefused_data()
    {
        QTest::addColumn<QString>("method");
        QTest::addColumn<QString>("path");
        const std::pair<const char *, const char *> routes[] = {{"POST", "/pairing/tickets"},
                                                                {"GET", "/pairing/requests"},
                                                                {"POST", "/pairing/requests/REQ/approve"},
                                                                {"POST", "/pairing/requests/REQ/deny"},
                                                                {"GET", "/snapshot"},
                                                                {"PUT", "/snapshot"}};
        for (const auto &[method, path] : routes)
            QTest::newRow((QString(method) + " " + path).toUtf8()) << QString(method) << QString(path);
    }

    // Each route is tried with five credentials that must fail: a foreign scheme, text that is no
    // token, a fresh secret nobody holds, a real token with one character added, and the token of
    // a revoked device.
    void badTokensAreRefused()
    {
        QFETCH(QString, method);
        QFETCH(QString, path);
        // Each row with a full allowance of failures, so the answers are the 401s themselves.
        _now += 60'000;
        const Device d = newProfile();
        const Joined j = joined(join(newTicket(d)));
        const Device revoked = newProfile();
        // Revoked through the storage directly while the server is running. The token was valid a
        // moment ago, so the refusal below depends on the server noticing the change.
        QVERIFY(_storage->revokeDevice(revoked.deviceId, _now));
        // With the id of an existing request in the path, a 401 can only be about the token, not
        // about a missing request.
        const std::string route = path.replace("REQ", QString::fromStdString(j.requestId)).toStdString();
        const std::string body = putBody(0, base64("x"));

        // Five refusals in each of six rows come to 30, more than the 20 allowed in a minute.
        // Without the clock step at the top of the row, later rows could get 429 instead of 401.
        for (const std::string &token :
             {std::string(), std::string("not a token"), newSecret(), d.token + "A", revoked.token}) {
            httplib::SSLClient client("127.0.0.1", _server->port());
            client.enable_server_certificate_verification(false);
            // Raw header too, so that a missing or foreign scheme is covered.
            httplib::Headers headers{
                {"Authorization", token.empty() ? std::string("Basic Zm9vOmJhcg==") : "Bearer " + token}};
            const std::string full = std::string(basePath) + route;
            auto r = method == "GET"   ? client.Get(full.c_str(), headers)
                     : method == "PUT" ? client.Put(full.c_str(), headers, body, "application/json")
                                       : client.Post(full.c_str(), headers);
            QVERIFY(r);
            QCOMPARE(r->status, 401);
            QVERIFY(Json::parse(r->body, nullptr, false).is_object());
        }
        // Nothing happened on the way.
        QCOMPARE(call("GET", "/pairing/requests", d.token).body["requests"].size(), std::size_t(1));
        // Revision 0 shows that none of the refused PUTs, whose body was otherwise valid, got
        // through.
        QCOMPARE(call("GET", "/snapshot", d.token).body["revision"].get<int>(), 0);
    }

    // Refused credentials run out per client address, with the product's default allowance (20 a
    // minute); valid credentials from the same address are always served.
    void repeatedFailuresAreRateLimited()
    {
        _now += 60'000;
        const Device d = newProfile();
        const Joined j = joined(join(newTicket(d)));
        const std::string wrongTicket = newSecret();
        // Four ways to fail: an unknown token, a damaged token, an unknown ticket and a wrong poll
        // secret. They draw on one common allowance, so an attempt cannot go on by changing the
        // route.
        const auto fail = [&](int kind) {
            switch (kind % 4) {
            case 0:
                return call("GET", "/snapshot", newSecret());
            case 1:
                return call("PUT", "/snapshot", d.token + "x", putBody(0, base64("x")));
            case 2:
                return join(wrongTicket);
            default:
                return call("GET", "/pairing/join/" + j.requestId, newSecret());
            }
        };
        // Twenty failures at one clock reading use up the allowance, five of each kind. A bad
        // ticket answers 404 and the others 401, so i % 4 == 2 picks the joins.
        for (int i = 0; i < 20; ++i) {
            const Answer a = fail(i);
            QCOMPARE(a.status, i % 4 == 2 ? 404 : 401);
        }
        // From the 21st failure on, the answer is 429 for each kind, including those that did not
        // make the last ordinary refusal.
        for (int kind = 0; kind < 4; ++kind) {
            const Answer a = fail(kind);
            QCOMPARE(a.status, 429);
            QVERIFY(a.body.is_object());
            QCOMPARE(a.body["error"].get<std::string>(), std::string("too_many_requests"));
            // One failure comes back every three seconds.
            QCOMPARE(a.retryAfter, std::string("3"));
        }
        // An unknown request id gave 404 while there was allowance left. Now it gets 429 like a
        // wrong secret, and so does the request without a token on the next line.
        QCOMPARE(call("GET", "/pairing/join/" + newUuid(), j.pollSecret).status, 429);
        QCOMPARE(call("GET", "/pairing/requests", {}).status, 429);
        // Without trusted proxies a forwarded-for header is the client's own word, and ignored.
        QCOMPARE(call("GET", "/snapshot", newSecret(), std::nullopt, {{"X-Forwarded-For", "198.51.100.7"}}).status,
                 429);

        // The valid calls from here on are served from the same address while its allowance is
        // empty. They neither need allowance nor give it back, as the clock steps below show.
        QCOMPARE(call("GET", "/snapshot", d.token).status, 200);
        QCOMPARE(call("PUT", "/snapshot", d.token, putBody(0, base64("still served"))).status, 200);
        QCOMPARE(call("GET", "/pairing/join/" + j.requestId, j.pollSecret).status, 200);
        QCOMPARE(join(newTicket(d)).status, 201);
        QCOMPARE(call("GET", "/snapshot", d.token).body["revision"].get<int>(), 1);

        // The refill runs from the moment the allowance was spent, and the calls answered 429
        // since then did not push it back: one failure returns after exactly 3,000 ms, which the
        // first attempt uses and the second finds gone.
        _now += 2'999;
        QCOMPARE(fail(0).status, 429);
        _now += 1;
        QCOMPARE(fail(0).status, 401);
        QCOMPARE(fail(0).status, 429);
        // A minute brings back 20 failures at 3,000 ms each, so the tests that follow do not start
        // with an empty allowance.
        _now += 60'000;
        QCOMPARE(fail(0).status, 401);
    }

    // Behind a trusted reverse proxy each client fails on its own account.
    void trustedProxiesNameTheClient()
    {
        // A second server on the same storage and clock, with its own front-end options. The
        // shared server has no trusted proxies and keeps ignoring the header.
        RunningServer proxied(
            *_storage, [this] { return _now.load(); }, _dir.path(), {},
            [](FrontendOptions &o) {
                // Two failures and then 429, so each address is exhausted in three calls.
                o.rateLimit.failures = 2;
                o.trustedProxies = TrustedProxies::parse("127.0.0.1, 10.0.0.0/8");
            });
        const auto fail = [&](const std::string &forwardedFor) {
            return proxied.call("GET", "/snapshot", newSecret(), std::nullopt, {{"X-Forwarded-For", forwardedFor}})
                .status;
        };
        _now += 60'000;
        // The clock does not move from here on, so no failure comes back and each 429 below
        // belongs to the address that spent its two.
        QCOMPARE(fail("203.0.113.7"), 401);
        QCOMPARE(fail("203.0.113.7"), 401);
        QCOMPARE(fail("203.0.113.7"), 429);
        // Another client behind the same proxy, and one whose request passed a second proxy of ours.
        QCOMPARE(fail("198.51.100.2"), 401);
        QCOMPARE(fail("203.0.113.7, 10.1.2.3"), 429);
        // What the client itself put in front of the header changes nothing.
        QCOMPARE(fail("192.0.2.99, 203.0.113.7"), 429);
        // Neighbours in one IPv6 /64 share their allowance.
        QCOMPARE(fail("2001:db8:1:2::5"), 401);
        // The first 64 bits, 2001:db8:1:2, decide. The addresses ending in 5 and 6 use up the two
        // failures, so the one ending in 7 is refused, while 2001:db8:1:3 is another network with
        // a full allowance.
        QCOMPARE(fail("2001:db8:1:2::6"), 401);
        QCOMPARE(fail("2001:db8:1:2::7"), 429);
        QCOMPARE(fail("2001:db8:1:3::5"), 401);
    }

    // Goes through a whole pairing first, so that the database has seen the four secrets in play:
    // the first device's token, the ticket, the poll secret and the joined device's token.
    void onlyHashesOfSecretsAreStored()
    {
        const Device d = newProfile();
        const std::string ticket = newTicket(d);
        const Joined j = joined(join(ticket));
        call("POST", "/pairing/requests/" + j.requestId + "/approve", d.token);
        const std::string joinedToken =
            call("GET", "/pairing/join/" + j.requestId, j.pollSecret).body["deviceToken"].get<std::string>();
        QVERIFY(!joinedToken.empty());

        const QByteArray content = databaseContent();
        QVERIFY(!content.isEmpty());
        for (const std::string &secret : {d.token, ticket, j.pollSecret, joinedToken}) {
            QVERIFY2(!content.contains(QByteArray::fromStdString(secret)), secret.c_str());
            // The hash must be found in the same bytes. Without this, the check for the missing
            // secret would also pass if the content had been read from the wrong place.
            QVERIFY(content.contains(QByteArray::fromStdString(secretHash(secret))));
        }
    }

    // Twenty writers send the same base at once, spread over two server instances. The check and
    // the update of the revision must be one step in the database, because a lock inside one
    // process would not cover the other.
    void concurrentWritersExactlyOneWins()
    {
        const Device d = newProfile();
        QCOMPARE(call("PUT", "/snapshot", d.token, putBody(0, base64("start"))).status, 200);

        // Two instances with their own connections to the same database, as behind a load balancer.
        auto secondStorage = openStorage(_database, 24);
        RunningServer second(
            *secondStorage, [this] { return _now.load(); }, _dir.path());

        constexpr int writers = 20;
        // Sized beforehand, so each thread writes only to its own element and no lock is needed.
        // Growing the vector inside the threads would move elements under the others.
        std::vector<Answer> answers(writers);
        std::vector<std::thread> threads;
        // Holds the threads until all 20 have arrived, so that the requests really overlap instead
        // of following the order in which the threads were started.
        std::barrier start(writers);
        for (int i = 0; i < writers; ++i) {
            // The index is captured by value because the loop goes on changing i. The rest is
            // captured by reference and lives until the joins below.
            threads.emplace_back([&, i] {
                start.arrive_and_wait();
                // Even numbers go to the shared server and odd ones to the second, ten writers
                // each.
                const RunningServer &instance = i % 2 ? second : *_server;
                answers[i] =
                    instance.call("PUT", "/snapshot", d.token, putBody(1, base64("writer " + std::to_string(i))));
            });
        }
        // Joined before the first check. A failing QCOMPARE returns from the function, and
        // destroying a thread that is still joinable would end the program.
        for (auto &t : threads)
            t.join();

        int winner = -1;
        int conflicts = 0;
        for (int i = 0; i < writers; ++i) {
            if (answers[i].status == 200) {
                // Still -1 at the first success. A second 200 would find a winner already set and
                // fail here.
                QCOMPARE(winner, -1);
                winner = i;
                QCOMPARE(answers[i].body["revision"].get<int>(), 2);
            } else {
                QCOMPARE(answers[i].status, 409);
                // The losers are told revision 2, which is the winner's write and not the base
                // they sent.
                QCOMPARE(answers[i].body["revision"].get<int>(), 2);
                ++conflicts;
            }
        }
        QVERIFY(winner >= 0);
        QCOMPARE(conflicts, writers - 1);
        const Answer s = call("GET", "/snapshot", d.token);
        QCOMPARE(s.body["revision"].get<int>(), 2);
        // The stored text must be that of the writer who was answered 200, so success was not
        // reported to one while another's text was kept.
        QCOMPARE(s.body["ciphertext"].get<std::string>(), base64("writer " + std::to_string(winner)));
    }

#ifdef KORVA_TEST_POSTGRES
    // While the database is down the server stays up and answers 503, and it recovers without
    // being restarted.
    void databaseRestartIsSurvived()
    {
        const Device d = newProfile();
        QCOMPARE(call("PUT", "/snapshot", d.token, putBody(0, base64("before"))).status, 200);

        _postgres->stop();
        Answer a = call("GET", "/health");
        QCOMPARE(a.status, 503);
        QVERIFY(a.body.is_object());
        // 503 and not 401: the token could not be looked up, and a client must not take that for a
        // refusal of its credential.
        QCOMPARE(call("GET", "/snapshot", d.token).status, 503);

        // The pooled connections died with the database; the first request afterwards must not.
        const QString why = _postgres->start();
        // The storage is not reopened, so the database has to come back under the URL it was first
        // opened with.
        QVERIFY2(why.isEmpty(), qPrintable(why));
        QCOMPARE(call("GET", "/health").status, 200);
        a = call("GET", "/snapshot", d.token);
        QCOMPARE(a.status, 200);
        QCOMPARE(a.body["ciphertext"].get<std::string>(), base64("before"));
    }
#endif

    // The desktop client speaks through Qt's network stack, which shapes requests its own way (a POST
    // without a body goes out with Content-Length 0 and a form content type).
    void qtNetworkClientIsServed()
    {
        QNetworkAccessManager manager;
        QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
        // Trusts the test certificate by name, so Qt's verification stays switched on, unlike in
        // the httplib clients above.
        tls.setCaCertificates(QSslCertificate::fromPath(_dir.path() + "/cert.pem"));
        // Sends one request and waits for it. A timeout gives status 0 with a null body, which
        // fails the status check that follows.
        const auto request = [&](const QByteArray &verb, const QString &path, const QByteArray &token,
                                 const QByteArray &body) -> std::pair<int, Json> {
            QNetworkRequest r(QUrl(QString("https://127.0.0.1:%1/api/sync/v1%2").arg(_server->port()).arg(path)));
            r.setSslConfiguration(tls);
            r.setRawHeader("accept", "application/json");
            if (!token.isEmpty())
                r.setRawHeader("authorization", "Bearer " + token);
            // The content type is set only with a body. Without one the request goes out the way
            // Qt shapes it, which is the case this test is about.
            if (!body.isEmpty())
                r.setHeader(QNetworkRequest::ContentTypeHeader, "application/json; charset=utf-8");
            QNetworkReply *reply = manager.sendCustomRequest(r, verb, body);
            // The reply arrives through the event loop of this thread, so the wait has to keep
            // that loop running. Blocking the thread would stop the transfer as well.
            if (!QTest::qWaitFor([reply] { return reply->isFinished(); }, 30000))
                return {0, Json()};
            const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
            const Json json = Json::parse(reply->readAll().toStdString(), nullptr, false);
            reply->deleteLater();
            return {status, json};
        };

        auto [status, body] = request("POST", "/profiles", {}, R"({"deviceName":"Windows bilgisayar"})");
        QCOMPARE(status, 201);
        const QByteArray token = QByteArray::fromStdString(body["deviceToken"].get<std::string>());
        std::tie(status, body) = request("POST", "/pairing/tickets", token, {});
        QCOMPARE(status, 201);
        QVERIFY(body["ticket"].is_string());
        QVERIFY(body["expiresAt"].is_number_integer());
        // The joining side uses the httplib helper, so a ticket made through one client is
        // redeemed through the other.
        const Joined j = joined(join(body["ticket"].get<std::string>()));
        std::tie(status, body) = request("GET", "/pairing/requests", token, {});
        QCOMPARE(status, 200);
        QCOMPARE(body["requests"].size(), std::size_t(1));
        std::tie(status, body) =
            request("POST", QString::fromStdString("/pairing/requests/" + j.requestId + "/deny"), token, {});
        QCOMPARE(status, 200);
        std::tie(status, body) =
            request("PUT", "/snapshot", token, QByteArray::fromStdString(putBody(0, base64("from qt"))));
        QCOMPARE(status, 200);
        QCOMPARE(body["revision"].get<int>(), 1);
        std::tie(status, body) = request("GET", "/snapshot", token, {});
        QCOMPARE(status, 200);
        QCOMPARE(body["ciphertext"].get<std::string>(), base64("from qt"));
        std::tie(status, body) =
            request("PUT", "/snapshot", token, QByteArray::fromStdString(putBody(0, base64("stale"))));
        // Qt reports a 4xx answer as a network error, but the status and the body can still be
        // read, which is how the client gets at the conflict details.
        QCOMPARE(status, 409);
        QVERIFY(body.is_object());
    }

    // Closing the service to new profiles blocks only their creation. The profile is made before
    // the switch and must still be served after it.
    void newProfilesCanBeTurnedOff()
    {
        const Device before = newProfile();
        _server.reset();
        // The first option allows new profiles. The storage stays open across the restart, so the
        // existing ones are still there.
        startServer({false});
        const Answer a = call("POST", "/profiles", {}, R"({"deviceName":"Windows bilgisayar"})");
        QCOMPARE(a.status, 403);
        QVERIFY(a.body.is_object());
        // Existing profiles keep working.
        QCOMPARE(call("GET", "/snapshot", before.token).status, 200);
        // Back to the default options, since the tests that follow create profiles.
        _server.reset();
        startServer();
    }

    // The quota counts stored base64 characters over all profiles, unlike the envelope limit,
    // which counts decoded bytes. The revision is checked before the quota: the last PUT is 8,000
    // characters long but has a stale base, and gets 409 instead of 413.
    void profileCountAndStorageQuota()
    {
        // Room for what the database holds already plus two profiles, and for 4,000 more bytes of text.
        std::int64_t stored = 0;
        std::int64_t profiles = 0;
        // Earlier tests have left their profiles in the database, so the limits must be set
        // relative to what is there. COALESCE turns the null sum of an empty table into 0.
        if (_postgres) {
            PGconn *c = PQconnectdb(_database.c_str());
            PGresult *r = PQexec(c, "SELECT COUNT(*), COALESCE(SUM(snapshot_bytes), 0) FROM profiles");
            profiles = std::atoll(PQgetvalue(r, 0, 0));
            stored = std::atoll(PQgetvalue(r, 0, 1));
            PQclear(r);
            PQfinish(c);
        } else {
            sqlite3 *db = nullptr;
            sqlite3_open(_database.c_str(), &db);
            sqlite3_stmt *st = nullptr;
            QCOMPARE(sqlite3_prepare_v2(db, "SELECT COUNT(*), COALESCE(SUM(snapshot_bytes), 0) FROM profiles", -1, &st,
                                        nullptr),
                     SQLITE_OK);
            QCOMPARE(sqlite3_step(st), SQLITE_ROW);
            profiles = sqlite3_column_int64(st, 0);
            stored = sqlite3_column_int64(st, 1);
            sqlite3_finalize(st);
            sqlite3_close(db);
        }
        _server.reset();
        // The options in order: new profiles allowed, the greatest number of profiles, and the
        // greatest number of stored characters.
        startServer({true, profiles + 2, stored + 4000});
        const Device a = newProfile();
        const Device b = newProfile();
        QVERIFY(!a.token.empty() && !b.token.empty());
        // The third profile is over the limit of two more. It gets 403, the same status as when
        // new profiles are turned off.
        const Answer full = call("POST", "/profiles", {}, R"({"deviceName":"Üçüncü"})");
        QCOMPARE(full.status, 403);
        QVERIFY(full.body.is_object());

        const std::string first = base64(std::string(1500, 'a')); // 2,000 characters
        QCOMPARE(call("PUT", "/snapshot", a.token, putBody(0, first)).status, 200);
        // 2,000 + 2,000 is exactly the 4,000 allowed, so a total equal to the quota is still
        // accepted.
        QCOMPARE(call("PUT", "/snapshot", b.token, putBody(0, first)).status, 200);
        // A third 2,000 would pass the quota: refused, and both snapshots stay as they were.
        Answer over = call("PUT", "/snapshot", b.token, putBody(1, base64(std::string(1503, 'b'))));
        // 1,503 bytes become 2,004 characters. In place of B's 2,000 that makes 2,000 + 2,004 =
        // 4,004, four more than the quota.
        QCOMPARE(over.status, 413);
        // An oversized envelope is answered with 413 too, so the error name is what tells the two
        // apart.
        QCOMPARE(over.body.value("error", ""), std::string("quota_exceeded"));
        Answer kept = call("GET", "/snapshot", b.token);
        QCOMPARE(kept.body["revision"].get<int>(), 1);
        QVERIFY(kept.body["ciphertext"].get<std::string>() == first);
        // Replacing a snapshot counts only the new text: a smaller one fits, and frees room for the other.
        QCOMPARE(call("PUT", "/snapshot", b.token, putBody(1, base64("small"))).status, 200);
        // 2,900 bytes become 3,868 characters. With B now at 8 the total is 3,876 and fits; while
        // B still held 2,000 it would have been 5,868.
        QCOMPARE(call("PUT", "/snapshot", a.token, putBody(1, base64(std::string(2900, 'c')))).status, 200);
        // A stale base is still a conflict, whatever the size.
        QCOMPARE(call("PUT", "/snapshot", a.token, putBody(1, base64(std::string(6000, 'd')))).status, 409);
        _server.reset();
        startServer();
    }

    // Nothing that matters may live only in the server's memory: token, snapshot, revision and a
    // half-finished pairing must all come back from the database.
    void restartKeepsEverything()
    {
        const Device d = newProfile();
        QCOMPARE(call("PUT", "/snapshot", d.token, putBody(0, base64("kept"))).status, 200);
        const Joined j = joined(join(newTicket(d)));

        _server.reset();
        // Released in a statement of its own, so the old storage is closed before the new one
        // opens. A direct assignment would open the new one first.
        _storage.reset();
        _storage = openStorage(_database, 24);
        startServer();

        const Answer s = call("GET", "/snapshot", d.token);
        QCOMPARE(s.status, 200);
        QCOMPARE(s.body["ciphertext"].get<std::string>(), base64("kept"));
        QCOMPARE(s.body["revision"].get<int>(), 1);
        QCOMPARE(call("GET", "/pairing/requests", d.token).body["requests"].size(), std::size_t(1));
        // The request was made before the restart and is approved after it, so a pairing under way
        // survives.
        QCOMPARE(call("POST", "/pairing/requests/" + j.requestId + "/approve", d.token).status, 200);
        QCOMPARE(call("GET", "/health").body["status"].get<std::string>(), std::string("ok"));
    }
};

// Runs the tests with a QCoreApplication and no display. The event loop it provides is what the Qt
// network test waits on.
QTEST_GUILESS_MAIN(TestSyncServer)
#include "tst_sync_server.moc"
