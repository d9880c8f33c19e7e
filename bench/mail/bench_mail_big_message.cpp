// Opening and saving from a 30 MB message against a local Dovecot: time and peak memory of
// fetchBody (by parts, and whole as small messages are fetched) and of saving its attachment.
// Starts and stops the test servers itself (tests/integration/mail/mail_servers.py).

#include "app/features/mail/mail_session.h"
#include "bench/support/mail_servers.h"
#include "tests/support/await_task.h"

#include <QCoreApplication>
#include <QCoro/QCoroTask>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTextStream>

#include <limits>

using namespace korva::mail;
using korva::testing::wait;

namespace {

// Peak resident memory since the last reset, in MB (Linux: VmHWM, reset through clear_refs).
void resetPeak()
{
    QFile refs(QStringLiteral("/proc/self/clear_refs"));
    // If the file cannot be opened the reset is skipped silently, and the next peak still includes
    // whatever was reached earlier.
    if (refs.open(QIODevice::WriteOnly))
        refs.write("5");
}

// A memory figure of /proc/self/status ("VmHWM:", "VmRSS:") in MB.
double statusMb(const QByteArray &field)
{
    QFile status(QStringLiteral("/proc/self/status"));
    status.open(QIODevice::ReadOnly);
    // A line such as "VmHWM:   122880 kB" loses its label and padding, is cut at the space to
    // "122880", and divided by 1024 gives 120 MB.
    for (const QByteArray &line : status.readAll().split('\n'))
        if (line.startsWith(field))
            return line.mid(field.size()).trimmed().split(' ').first().toDouble() / 1024.0;
    // Reached when no line starts with the field, which includes a status file that could not be
    // read.
    return 0;
}

double peakMb()
{
    return statusMb("VmHWM:");
}

double residentMb()
{
    return statusMb("VmRSS:");
}

// The text and HTML alternatives together form the first part of the outer multipart and the
// attachment is the second. That position is the "2" later passed to saveAttachment, so adding a
// part before it means changing that number too.
QByteArray bigMessage(qsizetype attachmentBytes)
{
    QByteArray base64 = QByteArray(attachmentBytes, '\x5a').toBase64();
    QByteArray wrapped;
    // Each full line of 76 characters gains two bytes of CRLF, and 76 / 38 = 2, so the buffer is
    // sized close to its final length and not grown line by line.
    wrapped.reserve(base64.size() + base64.size() / 38);
    for (qsizetype i = 0; i < base64.size(); i += 76)
        wrapped += base64.mid(i, 76) + "\r\n";
    return "From: Gonderen <s@korva.test>\r\nTo: ali@korva.test\r\nSubject: Buyuk ileti\r\n"
           "Date: Tue, 14 Nov 2023 22:13:20 +0000\r\nMIME-Version: 1.0\r\n"
           "Content-Type: multipart/mixed; boundary=\"sinir\"\r\n\r\n--sinir\r\n"
           "Content-Type: multipart/alternative; boundary=\"ic\"\r\n\r\n--ic\r\n"
           "Content-Type: text/plain; charset=utf-8\r\n\r\nEkteki dosya.\r\n--ic\r\n"
           "Content-Type: text/html; charset=utf-8\r\n\r\n<p>Ekteki dosya.</p>\r\n--ic--\r\n--sinir\r\n"
           "Content-Type: application/octet-stream\r\nContent-Disposition: attachment; filename=\"veri.bin\"\r\n"
           "Content-Transfer-Encoding: base64\r\n\r\n" +
           wrapped + "--sinir--\r\n";
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QTextStream out(stdout);
    korva::bench::MailServers servers;
    if (!servers.start()) {
        out << "mail servers did not start\n";
        return 1;
    }
    const int port = servers.imapPort();

    // 22 MiB is 23,068,672 bytes; base64 makes that 30,758,232 characters, and 404,714 lines add
    // 809,428 bytes of CRLF.
    const qsizetype attachmentBytes = 22 * 1024 * 1024; // 30 MB once base64 and line breaks are added
    // Declared outside the block so the size can still be printed after the message itself is
    // gone.
    qsizetype messageBytes = 0;
    {
        // The message and the admin socket live only in this block, so both are destroyed before
        // the first resident baseline is taken.
        const QByteArray message = bigMessage(attachmentBytes);
        messageBytes = message.size();
        QTcpSocket admin;
        admin.connectToHost(QStringLiteral("127.0.0.1"), static_cast<quint16>(port));
        admin.waitForConnected();
        // Reads and drops lines until one starts with the tag and a space. The server's greeting
        // is untagged, so the first call skips it along with the other untagged lines.
        const auto answer = [&](const QByteArray &tag) {
            for (;;) {
                while (!admin.canReadLine())
                    admin.waitForReadyRead(30000);
                if (admin.readLine().startsWith(tag + ' '))
                    return;
            }
        };
        admin.write("a LOGIN ali@korva.test gizli-parola\r\n");
        answer("a");
        admin.write("b CREATE Big30\r\n");
        answer("b");
        // The plus sign in {n+} marks a literal sent without waiting for the server's go-ahead.
        // The number must be the exact byte count of the message, and the CRLF after it ends the
        // command.
        admin.write("c APPEND Big30 {" + QByteArray::number(message.size()) + "+}\r\n" + message + "\r\n");
        answer("c");
    }

    KorvaMailAccount account;
    account.email = QStringLiteral("ali@korva.test");
    account.host = QStringLiteral("127.0.0.1");
    account.imapPort = port;
    account.imapSecurity = QStringLiteral("none");
    KorvaMailSession session(account, QStringLiteral("gizli-parola"));
    wait(session.connect());
    // The result is dereferenced unchecked, so Big30 has to exist on the server by the time the
    // session connects.
    const auto folder = *session.folderByPath(QStringLiteral("Big30"));
    CachedMail mail = wait(session.syncFolder(folder, std::nullopt)).messages.first();
    mail.seen = true;

    // The baseline is read before the peak is reset, so the result is growth: 60 MB resident and a
    // peak of 95 MB report 35 MB. The clock covers run alone, without the reads of /proc.
    const auto measure = [&](auto &&run, double &ms, double &peak) {
        const double before = residentMb();
        resetPeak();
        QElapsedTimer t;
        t.start();
        run();
        ms = static_cast<double>(t.nsecsElapsed()) / 1e6;
        peak = peakMb() - before;
    };
    double partsMs = 0, partsPeak = 0, wholeMs = 0, wholePeak = 0, saveMs = 0, savePeak = 0;
    qsizetype shown = 0;
    measure([&] { shown = wait(session.fetchBody(mail, folder)).body.attachments.size(); }, partsMs, partsPeak);
    // Lifts the limit so that the same message is now fetched whole. It must come after the
    // measurement by parts, and it stays in force for the rest of the session.
    session.setWholeMessageLimit(std::numeric_limits<qint64>::max());
    measure([&] { wait(session.fetchBody(mail, folder)); }, wholeMs, wholePeak);
    QTemporaryDir downloads;
    QString saved;
    measure(
        [&] { saved = wait(session.saveAttachment(mail, folder, QStringLiteral("2"), downloads.path(), "veri.bin")); },
        saveMs, savePeak);
    // Compares the length only, not the content. A missing file has size 0 and so counts as wrong,
    // which also makes the program return 1.
    const bool savedRight = QFileInfo(saved).size() == attachmentBytes;

    out << "message: " << messageBytes / 1e6 << " MB, attachments listed: " << shown << "\n";
    out << "fetchBody by parts:  " << partsMs << " ms, peak +" << partsPeak << " MB\n";
    out << "fetchBody whole:     " << wholeMs << " ms, peak +" << wholePeak << " MB\n";
    out << "save the attachment: " << saveMs << " ms, peak +" << savePeak << " MB, bytes "
        << (savedRight ? "right" : "WRONG") << "\n";
    out << "REPORT|open a 30 MB message|" << partsMs << "|peak MB above resident|" << partsPeak << "|bounded\n";
    out << "REPORT|save its 22 MB attachment|" << saveMs << "|peak MB above resident|" << savePeak << "|bounded\n";
    out.flush();
    wait(session.close());
    return savedRight ? 0 : 1;
}
