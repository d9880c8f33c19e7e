// Requests per second and latency of GET and PUT /snapshot with a 64 KiB envelope, 50 concurrent
// clients over HTTPS on loopback (each client keeps its connection, as the desktop client does), for
// SQLite and PostgreSQL. PUT is measured twice: all clients on one profile, where most writes lose the
// race and get 409, and each client on a profile of its own, where every write is accepted.
// Every run stops by itself, after a fixed number of requests or a time limit, whichever comes first.

#include "server_fixture.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <QCoreApplication>

#include <algorithm>
#include <barrier>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>

using namespace korva::syncserver;
using namespace korva::syncserver::test;
using Steady = std::chrono::steady_clock;

namespace {

// Settings for one invocation, overwritten by main from the command line. There is no switch for
// envelopeBytes, so it stays at 65,536 bytes.
struct Options {
    int clients = 50;
    int getRequests = 20000;
    int putRequests = 5000;
    int seconds = 30;
    int threads = 50;
    std::size_t envelopeBytes = 64 * 1024;
    std::vector<std::string> backends{"sqlite", "postgresql"};
};

// One finished request. Status 0 stands for a request without a usable answer, so failures stay in
// the statistics.
struct Sample {
    double ms;
    int status;
};

struct Load {
    double seconds = 0;
    std::vector<Sample> samples;
};

std::string base64(const std::string &bytes)
{
    // EVP_EncodeBlock writes four characters for every started group of three bytes and then a
    // NUL, which is what the extra byte is for. 65,536 bytes give 21,846 groups, so 87,384
    // characters plus one. The returned count leaves out the NUL, and the resize drops it.
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int n =
        EVP_EncodeBlock(reinterpret_cast<unsigned char *>(out.data()),
                        reinterpret_cast<const unsigned char *>(bytes.data()), static_cast<int>(bytes.size()));
    out.resize(static_cast<std::size_t>(n));
    return out;
}

std::string putBody(std::int64_t base, const std::string &ciphertext)
{
    // Joined by hand, which works because Base64 has no character that JSON must escape. Other
    // text passed as ciphertext would need escaping first.
    std::string body = R"({"baseRevision":)" + std::to_string(base) + R"(,"ciphertext":")";
    body.reserve(body.size() + ciphertext.size() + 2);
    body += ciphertext;
    body += "\"}";
    return body;
}

// `request(client, connection)` makes one request and returns its status (0 when there was no answer).
Load runLoad(std::vector<std::unique_ptr<httplib::SSLClient>> &clients, const Options &o, int total,
             const std::function<int(int, httplib::SSLClient &)> &request)
{
    // Shared ticket counter: fetch_add hands out each number once, so no more than `total`
    // requests are made however the clients share them. Each thread draws one ticket too many
    // before it stops, which does no harm.
    std::atomic<int> issued = 0;
    std::vector<std::vector<Sample>> perClient(static_cast<std::size_t>(o.clients));
    // The extra place is for the calling thread, so no client sends before all of them exist and
    // the clock below is about to start.
    std::barrier start(o.clients + 1);
    // Set before the threads are created, so their start-up uses up part of the limit. A request
    // already under way at the deadline still finishes and is counted.
    const auto deadline = Steady::now() + std::chrono::seconds(o.seconds);
    std::vector<std::thread> threads;
    for (int c = 0; c < o.clients; ++c) {
        threads.emplace_back([&, c] {
            httplib::SSLClient &client = *clients[static_cast<std::size_t>(c)];
            // Each thread writes only to its own vector, and perClient is never resized, so no
            // lock is needed and the reference stays valid.
            auto &samples = perClient[static_cast<std::size_t>(c)];
            samples.reserve(static_cast<std::size_t>(total / o.clients + 1));
            start.arrive_and_wait();
            while (issued.fetch_add(1) < total && Steady::now() < deadline) {
                const auto t0 = Steady::now();
                const int status = request(c, client);
                const std::chrono::duration<double, std::milli> took = Steady::now() - t0;
                samples.push_back({took.count(), status});
            }
        });
    }
    start.arrive_and_wait();
    const auto began = Steady::now();
    for (auto &t : threads)
        t.join();
    Load load;
    // Read after the last join, so the slowest client decides the length of the run and with it
    // the rates in the report.
    load.seconds = std::chrono::duration<double>(Steady::now() - began).count();
    for (auto &s : perClient)
        load.samples.insert(load.samples.end(), s.begin(), s.end());
    return load;
}

double percentile(std::vector<double> values, double p)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    // Nearest rank: with 5 values and p = 0.5, ceil(2.5) is 3 and index 2 is the third smallest; p
    // = 1.0 gives the maximum. p has to be above 0, because the subtraction is unsigned.
    const auto index = static_cast<std::size_t>(std::ceil(p * static_cast<double>(values.size()))) - 1;
    return values[std::min(index, values.size() - 1)];
}

void report(const std::string &backend, const std::string &name, const Load &load)
{
    // Split by status because accepted and refused writes may take very different times, which one
    // common percentile would hide. The map prints the statuses in ascending order, 0 first.
    std::map<int, std::vector<double>> byStatus;
    std::vector<double> all;
    for (const Sample &s : load.samples) {
        byStatus[s.status].push_back(s.ms);
        all.push_back(s.ms);
    }
    std::printf("%-10s %-28s %6zu req %6.1f s %8.0f req/s  p50 %7.2f ms  p99 %7.2f ms  max %7.2f ms\n", backend.c_str(),
                name.c_str(), all.size(), load.seconds, all.size() / load.seconds, percentile(all, 0.5),
                percentile(all, 0.99), percentile(all, 1.0));
    for (const auto &[status, times] : byStatus) {
        std::printf("%-10s %-28s   status %3d: %6zu (%7.0f/s)  p50 %7.2f ms  p99 %7.2f ms\n", "", "", status,
                    times.size(), times.size() / load.seconds, percentile(times, 0.5), percentile(times, 0.99));
    }
    std::fflush(stdout);
}

bool benchBackend(const std::string &backend, const Options &o)
{
    QTemporaryDir dir;
    if (!dir.isValid() || !makeCertificate(dir.path())) {
        std::fprintf(stderr, "cannot make a certificate (openssl)\n");
        return false;
    }
    // Declared ahead of the storage and the server on purpose: locals go in reverse order, so the
    // client connections go first, then the server, the storage it was given, PostgreSQL, and last
    // the directory with the certificate and the SQLite file.
    std::unique_ptr<PostgresServer> postgres;
    std::string database = (dir.path() + "/bench.db").toStdString();
    if (backend == "postgresql") {
        postgres = std::make_unique<PostgresServer>();
        postgres->durable = true;
        const QString why = postgres->start();
        if (!why.isEmpty()) {
            std::fprintf(stderr, "PostgreSQL: %s\n", qPrintable(why));
            return false;
        }
        database = postgres->url();
    }
    auto storage = openStorage(database, o.threads);
    RunningServer server(*storage, systemClock, dir.path(), {}, [](FrontendOptions &f) { f.log = nullptr; });

    std::string envelope(o.envelopeBytes, '\0');
    RAND_bytes(reinterpret_cast<unsigned char *>(envelope.data()), static_cast<int>(envelope.size()));
    const std::string ciphertext = base64(envelope);

    // Returns an empty token when the profile was not created with 201.
    const auto newProfile = [&] {
        const Answer a = server.call("POST", "/profiles", {}, R"({"deviceName":"Bench"})");
        return a.status == 201 ? a.body["deviceToken"].get<std::string>() : std::string();
    };
    // The shared profile needs a snapshot before the runs: GET must have something to return, and
    // the PUT run starts from revision 1.
    const std::string shared = newProfile();
    if (shared.empty() || server.call("PUT", "/snapshot", shared, putBody(0, ciphertext)).status != 200) {
        std::fprintf(stderr, "%s: the server refused the first snapshot\n", backend.c_str());
        return false;
    }
    std::vector<std::string> own;
    for (int c = 0; c < o.clients; ++c) {
        own.push_back(newProfile());
        if (server.call("PUT", "/snapshot", own.back(), putBody(0, ciphertext)).status != 200)
            return false;
    }

    // One connection per client for all the runs, the way a device keeps its connection.
    std::vector<std::unique_ptr<httplib::SSLClient>> clients;
    for (int c = 0; c < o.clients; ++c) {
        auto client = std::make_unique<httplib::SSLClient>("127.0.0.1", server.port());
        // The generated certificate serves as its own trust root, so verification can stay on and
        // its cost is part of the handshake.
        client->set_ca_cert_path((dir.path() + "/cert.pem").toStdString().c_str());
        client->enable_server_certificate_verification(true);
        client->set_keep_alive(true);
        client->set_read_timeout(60, 0);
        client->set_write_timeout(60, 0);
        clients.push_back(std::move(client));
    }

    const std::string path = std::string(basePath) + "/snapshot";
    const auto auth = [](const std::string &token) { return httplib::Headers{{"Authorization", "Bearer " + token}}; };
    const httplib::Headers sharedAuth = auth(shared);
    const auto get = [&](int, httplib::SSLClient &client) {
        auto r = client.Get(path.c_str(), sharedAuth);
        // A body no longer than the ciphertext cannot hold the snapshot, so it is recorded as 0
        // whatever its status, short error answers included.
        return r && r->body.size() > ciphertext.size() ? r->status : 0;
    };
    // Connections and TLS sessions first, so that the runs measure requests rather than handshakes.
    runLoad(clients, o, o.clients * 4, get);

    report(backend, "GET /snapshot", runLoad(clients, o, o.getRequests, get));

    // Every client writes on top of the revision it last saw; a 409 tells it the current one.
    std::vector<std::int64_t> known(static_cast<std::size_t>(o.clients), 1);
    // Builds the request function for runLoad: a null pointer sends every client to the shared
    // profile, otherwise client c uses token c. Thread c touches only known[c], so the vector
    // needs no lock.
    const auto put = [&](const std::vector<std::string> *tokens) {
        return [&, tokens](int c, httplib::SSLClient &client) {
            const std::string &token = tokens ? (*tokens)[static_cast<std::size_t>(c)] : shared;
            auto r = client.Put(path.c_str(), auth(token), putBody(known[static_cast<std::size_t>(c)], ciphertext),
                                "application/json");
            if (!r)
                return 0;
            // Parsing without exceptions gives a discarded value for a body that is not JSON, and
            // contains() is then false. An exception escaping a client thread would end the
            // program.
            const Json body = Json::parse(r->body, nullptr, false);
            // A client that sent base 1 and got 409 with revision 8 sends base 8 next time.
            // Without this it would repeat a stale base and lose every later race.
            if ((r->status == 200 || r->status == 409) && body.contains("revision"))
                known[static_cast<std::size_t>(c)] = body["revision"].get<std::int64_t>();
            return r->status;
        };
    };
    report(backend, "PUT /snapshot, one profile", runLoad(clients, o, o.putRequests, put(nullptr)));
    // The shared run left its own revisions here, while each separate profile is still at its
    // first snapshot.
    std::fill(known.begin(), known.end(), 1);
    report(backend, "PUT /snapshot, own profiles", runLoad(clients, o, o.putRequests, put(&own)));
    return true;
}

int number(const char *text, int min)
{
    // atoi gives 0 for text that does not begin with a number, so a minimum of 1 rejects words.
    // Trailing text is ignored: "30s" is read as 30.
    const int n = std::atoi(text);
    if (n < min) {
        std::fprintf(stderr, "expected a number of at least %d, got %s\n", min, text);
        std::exit(2);
    }
    return n;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // A switch given last, without its value, matches no branch below and ends in the usage
        // text with exit code 2.
        const bool hasValue = i + 1 < argc;
        if (a == "--clients" && hasValue)
            o.clients = number(argv[++i], 1);
        else if (a == "--get" && hasValue)
            o.getRequests = number(argv[++i], 1);
        else if (a == "--put" && hasValue)
            o.putRequests = number(argv[++i], 1);
        else if (a == "--seconds" && hasValue)
            o.seconds = number(argv[++i], 1);
        else if (a == "--threads" && hasValue)
            o.threads = number(argv[++i], 1);
        else if (a == "--backend" && hasValue) {
            const std::string b = argv[++i];
            o.backends = b == "all" ? o.backends : std::vector<std::string>{b};
        } else {
            std::printf("Usage: bench_sync_server [--clients 50] [--get 20000] [--put 5000] [--seconds 30]\n"
                        "                         [--threads 50] [--backend sqlite|postgresql|all]\n"
                        "Each run ends after its request count or --seconds, whichever comes first.\n");
            return a == "--help" ? 0 : 2;
        }
    }
    std::printf("%d clients, server threads %d, envelope %zu bytes, HTTPS keep-alive on 127.0.0.1\n", o.clients,
                o.threads, o.envelopeBytes);
    bool ok = true;
    for (const std::string &backend : o.backends) {
        if (backend != "sqlite" && backend != "postgresql") {
            std::fprintf(stderr, "unknown backend %s\n", backend.c_str());
            return 2;
        }
        // The call stands on the left of && so that the second backend still runs after the first
        // has failed.
        ok = benchBackend(backend, o) && ok;
    }
    return ok ? 0 : 1;
}
