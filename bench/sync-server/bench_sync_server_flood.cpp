// The installed server under attack while devices keep syncing: flood clients announce and start
// sending snapshot-sized bodies without a valid token, slow clients send their request head one byte
// a second, and honest clients keep reading and writing their snapshots over kept-alive HTTPS.
// Every client has an address of its own in 127.0.0.0/8, so the per-address limits do not shield
// the server: the front end itself has to. Reports the honest clients' latency and success and the
// server's peak memory. Stops after --seconds or the honest request count, whichever comes first.

#include "server_fixture.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <QCoreApplication>
#include <QRegularExpression>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <map>

#include <csignal>

using namespace korva::syncserver;
using namespace korva::syncserver::test;
using Monotonic = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

// The flood and slow counts may be 0, which measures the honest clients undisturbed for
// comparison; the other switches need at least 1.
struct Options {
    int flood = 200;
    int slow = 200;
    int honest = 20;
    int seconds = 30;
    int honestRequests = 20000;
    std::size_t envelopeBytes = 64 * 1024;
};

std::string address(int block, int n)
{
    // Keeps the last part between 1 and 250, so it is never 0 or 255: n = 249 ends in 0.250 and n
    // = 250 in 1.1. The groups use blocks 1, 2 and 3 and so never share an address. n must stay
    // below 64,000 for the third part to fit.
    return "127." + std::to_string(block) + "." + std::to_string(n / 250) + "." + std::to_string(1 + n % 250);
}

std::string base64(const std::string &bytes)
{
    // Room for the padded Base64 text and the NUL that EVP_EncodeBlock adds; the resize below cuts
    // the string back to the text alone.
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int n =
        EVP_EncodeBlock(reinterpret_cast<unsigned char *>(out.data()),
                        reinterpret_cast<const unsigned char *>(bytes.data()), static_cast<int>(bytes.size()));
    out.resize(static_cast<std::size_t>(n));
    return out;
}

long statusKiB(pid_t pid, const char *field)
{
    // Finds the line beginning with `field`, colon included, and reads the number after it:
    // "VmRSS:   5120 kB" gives 5120, since atol skips the blanks and stops at the unit. The result
    // is 0 when the process is gone or the field is absent.
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind(field, 0) == 0)
            return std::atol(line.c_str() + std::strlen(field));
    }
    return 0;
}

double percentile(std::vector<double> values, double p)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    // Nearest rank, counted from zero: of 20,000 sorted times, p = 0.99 picks index 19,799, the
    // 19,800th smallest.
    const auto index = static_cast<std::size_t>(std::ceil(p * static_cast<double>(values.size()))) - 1;
    return values[std::min(index, values.size() - 1)];
}

int number(const char *text, int min)
{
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
    // The server closes many of these connections while data is still being written. The default
    // action of SIGPIPE would end the whole benchmark; ignored, the write just fails.
    std::signal(SIGPIPE, SIG_IGN);
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const bool hasValue = i + 1 < argc;
        if (a == "--flood" && hasValue)
            o.flood = number(argv[++i], 0);
        else if (a == "--slow" && hasValue)
            o.slow = number(argv[++i], 0);
        else if (a == "--honest" && hasValue)
            o.honest = number(argv[++i], 1);
        else if (a == "--seconds" && hasValue)
            o.seconds = number(argv[++i], 1);
        else if (a == "--requests" && hasValue)
            o.honestRequests = number(argv[++i], 1);
        else {
            std::printf("Usage: bench_sync_server_flood [--flood 200] [--slow 200] [--honest 20] [--seconds 30]\n"
                        "                               [--requests 20000]\n");
            return a == "--help" ? 0 : 2;
        }
    }

    QTemporaryDir dir;
    if (!dir.isValid() || !makeCertificate(dir.path())) {
        std::fprintf(stderr, "cannot make a certificate (openssl)\n");
        return 1;
    }
    // A process of its own, so that its memory can be read from /proc without the hundreds of
    // client threads in this one.
    QProcess server;
    server.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    server.start(KORVA_SYNC_SERVER,
                 {"--listen", "127.0.0.1", "--port", "0", "--tls-cert", dir.path() + "/cert.pem", "--tls-key",
                  dir.path() + "/key.pem", "--database", dir.path() + "/flood.db", "--quiet"});
    int port = 0;
    static const QRegularExpression listening(R"(listening on https://127\.0\.0\.1:(\d+)/)");
    QString seen;
    // The line with the port may arrive in pieces, so the output is collected and matched again
    // after each read. Port 0 in the arguments lets the system choose a free one. The 20 seconds
    // apply to each wait, and the loop also ends when the server exits.
    while (port == 0 && server.waitForReadyRead(20000)) {
        seen += QString::fromUtf8(server.readAllStandardOutput());
        if (const auto m = listening.match(seen); m.hasMatch())
            port = m.captured(1).toInt();
    }
    if (port == 0) {
        std::fprintf(stderr, "the server did not start\n");
        return 1;
    }
    const auto pid = static_cast<pid_t>(server.processId());
    // Taken before the first request, as the baseline for the peak printed at the end.
    const long idleRss = statusKiB(pid, "VmRSS:");

    std::string envelope(o.envelopeBytes, '\0');
    RAND_bytes(reinterpret_cast<unsigned char *>(envelope.data()), static_cast<int>(envelope.size()));
    const std::string ciphertext = base64(envelope);

    // Each honest device makes its profile from its own address before the attack starts.
    std::vector<std::string> tokens;
    for (int h = 0; h < o.honest; ++h) {
        // Returning early is still possible in this loop because no thread has been started;
        // destroying a joinable std::thread would terminate the program.
        RawConnection c(port, address(3, h));
        const std::string body = R"({"deviceName":"Bench"})";
        c.send(requestHead("POST", "/profiles", {}, {"Content-Length: " + std::to_string(body.size())}) + body);
        const auto a = c.answer();
        if (a.status != 201) {
            std::fprintf(stderr, "profile %d: status %d\n", h, a.status);
            return 1;
        }
        tokens.push_back(a.body["deviceToken"].get<std::string>());
    }

    // Ends the flood, slow and sampler threads. The honest clients don't look at it: they stop by
    // request count or deadline, and only then is it set.
    std::atomic<bool> stop = false;
    std::mutex statsMutex;
    std::map<int, long> floodAnswers;
    std::atomic<long> floodBytes = 0;
    std::atomic<long> slowCuts = 0;
    std::vector<std::thread> attackers;

    // Flood: announce a snapshot-sized body with a wrong token and keep sending it until answered.
    const std::string wrongToken(43, 'A');
    for (int f = 0; f < o.flood; ++f) {
        attackers.emplace_back([&, f] {
            // Odd and even clients announce different sizes, 33 and 32 MiB. Both are whole
            // multiples of the 64 KiB chunk (528 and 512 chunks), so a client never sends more
            // than it announced.
            const std::size_t announced = f % 2 ? 33 * 1024 * 1024 : 32 * 1024 * 1024;
            const std::string chunk(64 * 1024, 'A');
            while (!stop) {
                RawConnection c(port, address(1, f));
                int status = 0;
                if (c.ready() && c.send(requestHead("PUT", "/snapshot", wrongToken,
                                                    {"Content-Type: application/json",
                                                     "Content-Length: " + std::to_string(announced)}))) {
                    std::size_t sent = 0;
                    // Checks before each chunk whether the socket has become readable, which means
                    // an answer or a close, and stops sending then. Only chunks that send()
                    // accepted are counted.
                    while (!stop && sent < announced && !c.readable() && c.send(chunk))
                        sent += chunk.size();
                    floodBytes += static_cast<long>(sent);
                    status = c.answer().status;
                }
                // Taken once per connection, not per chunk, so the clients hardly wait for each
                // other. Status 0 collects the attempts that got no answer.
                std::lock_guard lock(statsMutex);
                ++floodAnswers[status];
            }
        });
    }
    // Slow: one byte of the head a second, for as long as the server listens.
    for (int s = 0; s < o.slow; ++s) {
        attackers.emplace_back([&, s] {
            const std::string head = requestHead("GET", "/snapshot", std::string(43, 'B'));
            while (!stop) {
                RawConnection c(port, address(2, s));
                for (std::size_t i = 0; !stop && c.ready() && i < head.size() && !c.readable(); ++i) {
                    if (!c.send(head.substr(i, 1)))
                        break;
                    // The second between two bytes is slept in ten parts, so the thread notices
                    // `stop` within about a tenth of a second.
                    for (int t = 0; t < 10 && !stop; ++t)
                        std::this_thread::sleep_for(100ms);
                }
                ++slowCuts;
            }
        });
    }

    // Let the attack reach its full size before the honest clients are measured.
    std::this_thread::sleep_for(3s);
    // A plain long is enough: only the sampler writes it, and the main thread reads it after
    // joining the sampler.
    long peakDuringAttack = 0;
    std::thread sampler([&] {
        while (!stop) {
            peakDuringAttack = std::max(peakDuringAttack, statusKiB(pid, "VmRSS:"));
            std::this_thread::sleep_for(100ms);
        }
    });

    struct Sample {
        double ms;
        // Kept apart from the status because a 200 whose body is not a JSON object still counts as
        // a failure.
        bool ok;
        int status;
    };
    std::vector<std::vector<Sample>> samples(static_cast<std::size_t>(o.honest));
    std::atomic<int> issued = 0;
    // Set after the three-second wait, so the build-up uses none of the honest clients' time.
    const auto deadline = Monotonic::now() + std::chrono::seconds(o.seconds);
    const auto began = Monotonic::now();
    std::vector<std::thread> honest;
    for (int h = 0; h < o.honest; ++h) {
        honest.emplace_back([&, h] {
            std::unique_ptr<RawConnection> c;
            // The base for the next PUT. Every good answer, to GET or PUT, replaces it when it
            // carries a revision; otherwise the old value stays.
            std::int64_t revision = 0;
            auto &mine = samples[static_cast<std::size_t>(h)];
            // n counts this client's own requests, so each client alternates GET and PUT whatever
            // numbers it draws from `issued`.
            for (int n = 0; issued.fetch_add(1) < o.honestRequests && Monotonic::now() < deadline; ++n) {
                const auto t0 = Monotonic::now();
                bool ok = false;
                int status = 0;
                // A request that could not be sent (its kept-alive connection had been closed) is sent
                // again on a new one, as a client library does; both attempts count in its time. One
                // that was sent and got no answer within 30 s is a failure.
                for (int attempt = 0; attempt < 2 && !ok; ++attempt) {
                    // Reconnects from the same address, so the server sees one device throughout.
                    if (!c || !c->ready())
                        c = std::make_unique<RawConnection>(port, address(3, h), 30);
                    const std::string &token = tokens[static_cast<std::size_t>(h)];
                    std::string request;
                    if (n % 2 == 0) {
                        request = requestHead("GET", "/snapshot", token);
                    } else {
                        const std::string body = R"({"baseRevision":)" + std::to_string(revision) +
                                                 R"(,"ciphertext":")" + ciphertext + "\"}";
                        request = requestHead("PUT", "/snapshot", token,
                                              {"Content-Type: application/json",
                                               "Content-Length: " + std::to_string(body.size())}) +
                                  body;
                    }
                    // Only a failed send leads to the second attempt. If that fails too, the
                    // sample is stored with status 0.
                    if (!c->send(request)) {
                        c.reset();
                        continue;
                    }
                    const auto a = c->answer();
                    status = a.status;
                    if (a.status == 200 && a.body.is_object()) {
                        ok = true;
                        revision = a.body.value("revision", revision);
                    }
                    // Dropping the connection here lets the next request start on a new one
                    // instead of using up its first attempt on a closed socket.
                    if (a.status == 0 || a.closes)
                        c.reset();
                    // Once sent, a request is not repeated, whatever the answer: a PUT may already
                    // have been stored, and a second one would carry an outdated base.
                    break;
                }
                const std::chrono::duration<double, std::milli> took = Monotonic::now() - t0;
                mine.push_back({took.count(), ok, status});
            }
        });
    }
    for (auto &t : honest)
        t.join();
    const double seconds = std::chrono::duration<double>(Monotonic::now() - began).count();
    // Read while the server is still running, since its /proc entry goes away with the process.
    // VmHWM is the kernel's own high-water mark and also catches peaks between two samples.
    const long peakRss = statusKiB(pid, "VmHWM:");
    // Has to come before the joins, because the sampler, flood and slow threads loop until they
    // see it.
    stop = true;
    sampler.join();
    for (auto &t : attackers)
        t.join();

    std::vector<double> times;
    long failures = 0;
    std::map<int, long> failed;
    for (const auto &mine : samples) {
        for (const Sample &s : mine) {
            times.push_back(s.ms);
            failures += s.ok ? 0 : 1;
            if (!s.ok)
                ++failed[s.status];
        }
    }
    std::printf("server: HTTPS on 127.0.0.1, SQLite, default limits; %d flood, %d slow, %d honest clients, "
                "each on its own loopback address; %zu-byte envelope\n",
                o.flood, o.slow, o.honest, o.envelopeBytes);
    // With 2,000 requests and 5 failures this prints 99.75 %. The test for an empty list avoids
    // dividing by zero when the deadline passed before any request.
    std::printf("honest: %zu requests (GET and PUT /snapshot) in %.1f s, %ld failed, success %.2f %%\n", times.size(),
                seconds, failures,
                times.empty() ? 0.0 : 100.0 * double(times.size() - failures) / double(times.size()));
    for (const auto &[status, count] : failed)
        std::printf("honest failures with status %d (0: no answer): %ld\n", status, count);
    std::printf("honest latency: p50 %.1f ms, p99 %.1f ms, max %.1f ms\n", percentile(times, 0.5),
                percentile(times, 0.99), percentile(times, 1.0));
    std::printf("flood: %.0f MiB sent before the answers; answers:", double(floodBytes) / 1048576.0);
    for (const auto &[status, count] : floodAnswers)
        std::printf(" %d x%ld", status, count);
    std::printf("\nslow: %ld connections ended by the server\n", slowCuts.load());
    std::printf("server memory: %ld MiB idle, %ld MiB peak RSS while attacked (VmHWM)\n", idleRss / 1024,
                std::max(peakRss, peakDuringAttack) / 1024);
    std::fflush(stdout);

    ::kill(pid, SIGTERM);
    // Waits for the server to end so that it can close its database before the temporary directory
    // is removed.
    server.waitForFinished(30000);
    // A single failed honest request is enough for exit code 1.
    return failures == 0 ? 0 : 1;
}
