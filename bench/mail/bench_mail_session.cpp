// The mail session against a local Dovecot, beside a bare IMAP exchange of the same commands:
// first sync of 300 messages, an incremental sync of 5,000 with no changes, fetchBody of 1 MB.
// Starts and stops the test servers itself (tests/integration/mail/mail_servers.py).

#include "app/core/primitives.h"
#include "app/features/mail/mail_session.h"
#include "bench/support/mail_servers.h"
#include "tests/support/await_task.h"

#include <QCoreApplication>
#include <QCoro/QCoroTask>
#include <QDir>
#include <QElapsedTimer>
#include <QTcpSocket>
#include <QTextStream>

#include <algorithm>
#include <ctime>
#include <exception>
#include <vector>

using namespace korva::mail;

using korva::testing::wait;

namespace {

// A bare client: one command, read to its tagged answer.
class Bare {
public:
    explicit Bare(int port)
    {
        _socket.connectToHost(QStringLiteral("127.0.0.1"), static_cast<quint16>(port));
        _socket.waitForConnected();
        line();
    }
    qint64 command(const QByteArray &text)
    {
        const QByteArray tag = "b" + QByteArray::number(++_tag);
        _socket.write(tag + ' ' + text + "\r\n");
        qint64 bytes = 0;
        for (;;) {
            QByteArray l = line();
            bytes += l.size();
            // Literals: {n} at the end of a line means n more bytes follow.
            while (l.endsWith('}')) {
                const qsizetype open = l.lastIndexOf('{');
                qint64 n = l.mid(open + 1, l.size() - open - 2).toLongLong();
                while (n > 0) {
                    if (!_socket.bytesAvailable())
                        _socket.waitForReadyRead(10000);
                    n -= _socket.read(n).size();
                }
                l = line();
                bytes += l.size();
            }
            if (l.startsWith(tag + ' '))
                return bytes;
        }
    }
    QByteArray line()
    {
        while (!_socket.canReadLine())
            _socket.waitForReadyRead(10000);
        return _socket.readLine();
    }

private:
    QTcpSocket _socket;
    int _tag = 0;
};

double ms(const QElapsedTimer &t)
{
    return static_cast<double>(t.nsecsElapsed()) / 1e6;
}

// KORVA_BENCH_ROUNDS raises the rounds, so a profiler sees mostly the measured work.
int rounds()
{
    const int asked = qEnvironmentVariableIntValue("KORVA_BENCH_ROUNDS");
    return asked > 0 ? asked : 9;
}

// Processor time of the whole process, every thread: the client's work without the server's.
double cpuMs()
{
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

struct Turns {
    double client = 1e18, bare = 1e18;       // wall
    double clientCpu = 1e18, bareCpu = 1e18; // processor
};

// The client and the bare exchange take turns, round by round, so a burst of load on the machine
// falls on both alike, and which goes first changes every round, so neither always meets the
// server just after the other's work. The best round of each, in wall time and in processor time.
template <typename F, typename G> Turns bestOfTurns(int rounds, F client, G bare)
{
    Turns best;
    const auto timed = [](auto &run, double &wall, double &processor) {
        QElapsedTimer t;
        const double cpu = cpuMs();
        t.start();
        run();
        wall = std::min(wall, ms(t));
        processor = std::min(processor, cpuMs() - cpu);
    };
    for (int i = 0; i < rounds; ++i) {
        if (i % 2 == 0) {
            timed(client, best.client, best.clientCpu);
            timed(bare, best.bare, best.bareCpu);
        } else {
            timed(bare, best.bare, best.bareCpu);
            timed(client, best.client, best.clientCpu);
        }
    }
    return best;
}

QByteArray message(int n, int bodyBytes = 0)
{
    QByteArray body = "Govde " + QByteArray::number(n) + "\r\n";
    while (body.size() < bodyBytes)
        body += QByteArray(76, 'x') + "\r\n";
    return "From: Gonderen <s@korva.test>\r\nTo: ali@korva.test\r\nSubject: Ileti " + QByteArray::number(n) +
           "\r\nDate: Tue, 14 Nov 2023 22:13:20 +0000\r\nMessage-ID: <b" + QByteArray::number(n) +
           "@korva.test>\r\n\r\n" + body;
}

} // namespace

int main(int argc, char **argv)
{
    korva::primitives::keepLargeBlocks();
    QCoreApplication app(argc, argv);
    QTextStream out(stdout);
    korva::bench::MailServers servers;
    if (!servers.start()) {
        out << "mail servers did not start\n";
        return 1;
    }
    const int port = servers.imapPort();

    {
        Bare admin(port);
        admin.command("LOGIN ali@korva.test gizli-parola");
        for (const char *box : {"B300", "B5000", "Big"})
            admin.command(QByteArray("CREATE ") + box);
        const auto fill = [&](const QByteArray &box, int count, int size) {
            for (int i = 1; i <= count; ++i) {
                const QByteArray m = message(i, size);
                admin.command("APPEND " + box + " {" + QByteArray::number(m.size()) + "+}\r\n" + m);
            }
        };
        fill("B300", 300, 0);
        fill("B5000", 5000, 0);
        fill("Big", 1, 1024 * 1024);
    }

    KorvaMailAccount account;
    account.email = QStringLiteral("ali@korva.test");
    account.host = QStringLiteral("127.0.0.1");
    account.imapPort = port;
    account.imapSecurity = QStringLiteral("none");
    KorvaMailSession session(account, QStringLiteral("gizli-parola"));
    wait(session.connect());
    const auto b300 = *session.folderByPath("B300");
    const auto b5000 = *session.folderByPath("B5000");
    const auto big = *session.folderByPath("Big");

    Bare bare(port);
    bare.command("LOGIN ali@korva.test gizli-parola");

    const Turns firstTurns = bestOfTurns(
        rounds(), [&] { wait(session.syncFolder(b300, std::nullopt)); },
        [&] {
            bare.command("SELECT B300");
            bare.command("FETCH 1:300 (UID FLAGS ENVELOPE BODYSTRUCTURE)");
        });

    // 5,000 cached: the cache is built by paging older messages.
    FolderCache cache = wait(session.syncFolder(b5000, std::nullopt));
    while (!cache.complete)
        cache = wait(session.loadOlder(b5000, cache));
    const Turns incrementalTurns = bestOfTurns(
        rounds(), [&] { cache = wait(session.syncFolder(b5000, cache)); },
        [&] {
            bare.command("SELECT B5000");
            bare.command("UID FETCH 5001:* (UID FLAGS ENVELOPE BODYSTRUCTURE)");
            bare.command("UID FETCH 4501:5000 (UID FLAGS)");
        });

    const FolderCache bigCache = wait(session.syncFolder(big, std::nullopt));
    CachedMail bigMail = bigCache.messages.first();
    bigMail.seen = true;
    const Turns bodyTurns = bestOfTurns(
        rounds(), [&] { wait(session.fetchBody(bigMail, big)); },
        [&] {
            bare.command("SELECT Big");
            bare.command("UID FETCH 1 (BODY.PEEK[])");
        });

    const double first = firstTurns.client, firstBare = firstTurns.bare;
    const double incremental = incrementalTurns.client, incrementalBare = incrementalTurns.bare;
    const double body = bodyTurns.client, bodyBare = bodyTurns.bare;
    out << "first sync of 300:        " << first << " ms, bare " << firstBare << " ms, ratio " << first / firstBare
        << "\n";
    out << "incremental sync of 5000: " << incremental << " ms, bare " << incrementalBare << " ms, ratio "
        << incremental / incrementalBare << "\n";
    out << "fetchBody of 1 MB:        " << body << " ms, bare " << bodyBare << " ms, ratio " << body / bodyBare << "\n";
    const auto cpu = [&out](const char *name, const Turns &turns) {
        out << name << " processor time: " << turns.clientCpu << " ms, bare " << turns.bareCpu << " ms\n";
    };
    cpu("first sync of 300:       ", firstTurns);
    cpu("incremental sync of 5000:", incrementalTurns);
    cpu("fetchBody of 1 MB:       ", bodyTurns);
    out << "REPORT|first IMAP sync of 300|" << first << "|bare IMAP exchange|" << firstBare << "|<= 1.5x\n";
    out << "REPORT|incremental sync of 5000|" << incremental << "|bare IMAP exchange|" << incrementalBare << "|\n";
    out << "REPORT|fetchBody of 1 MB|" << body << "|bare IMAP exchange|" << bodyBare << "|<= 1.5x\n";
    out.flush();
    wait(session.close());
    return 0;
}
