// Start-up: from starting the program to its first painted frame, korva beside a bare Qt Quick
// Controls (Material) window of the same size, both started the same way under their own Xvfb.
// Medians of several runs for each case: no data, a stored appearance, stores present, and each
// area shown first.

#include "app/core/crypto.h"
#include "app/features/notes/encrypted_notes_vault.h"
#include "app/features/vault/encrypted_vault.h"
#include "tests/support/await_task.h"

#include <QCoreApplication>
#include <QCoro/QCoroTask>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRandomGenerator>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTextStream>
#include <QThread>

#include <algorithm>
#include <vector>

namespace {

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// Milliseconds from start to the program's "first-frame" line, and to its "area-frame" line (the
// first frame with the shown area's screen; the bare window prints none); negative when it never came.
// Also the processor time the program had used by its first frame (all its threads; the program
// writes it after its mark): a figure that load on the machine disturbs less than the wall clock.
struct Frames {
    double first = -1;
    double area = -1;
    double processor = -1;
};

Frames timeToFirstFrame(const QString &program, const QProcessEnvironment &environment, bool waitForArea)
{
    QProcess process;
    process.setProcessEnvironment(environment);
    process.setProcessChannelMode(QProcess::SeparateChannels);
    QElapsedTimer timer;
    timer.start();
    process.start(program, {});
    Frames result;
    const auto done = [&] { return result.first >= 0 && (!waitForArea || result.area >= 0); };
    while (!done() && (process.state() != QProcess::NotRunning || process.bytesAvailable() > 0)) {
        if (!process.canReadLine() && !process.waitForReadyRead(20000))
            break;
        while (process.canReadLine() && !done()) {
            const QByteArray line = process.readLine();
            const double now = static_cast<double>(timer.nsecsElapsed()) / 1e6;
            if (line.startsWith("first-frame")) {
                result.first = now;
                result.processor = line.mid(int(sizeof("first-frame"))).trimmed().toDouble();
            } else if (line.startsWith("area-frame"))
                result.area = now;
        }
    }
    process.kill();
    process.waitForFinished(5000);
    return result;
}

void writeFile(const QString &path, const QByteArray &bytes)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    if (file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        file.write(bytes);
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QTextStream out(stdout);
    const QString here = QCoreApplication::applicationDirPath();
    const QString build = qEnvironmentVariable("KORVA_BUILD_DIR", here + QStringLiteral("/../.."));
    const QString korva = QDir(build).filePath(QStringLiteral("host/korva"));
    const QString bare = QDir(here).filePath(QStringLiteral("bench_startup_bare"));
    if (!QFileInfo(korva).isExecutable() || !QFileInfo(bare).isExecutable()) {
        out << "korva or the bare window is not built: " << korva << ", " << bare << "\n";
        return 1;
    }
    const QString xvfb = QStandardPaths::findExecutable(QStringLiteral("Xvfb"));
    if (xvfb.isEmpty()) {
        out << "Xvfb is not installed\n";
        return 1;
    }

    // An X server of our own, on a display number nobody else is likely to use.
    const int display = 100 + static_cast<int>(QRandomGenerator::global()->bounded(900));
    QProcess server;
    server.start(xvfb, {QStringLiteral(":%1").arg(display), QStringLiteral("-screen"), QStringLiteral("0"),
                        QStringLiteral("1600x1000x24"), QStringLiteral("-nolisten"), QStringLiteral("tcp")});
    if (!server.waitForStarted(5000)) {
        out << "Xvfb did not start\n";
        return 1;
    }
    QThread::msleep(700);

    QProcessEnvironment base = QProcessEnvironment::systemEnvironment();
    base.insert(QStringLiteral("DISPLAY"), QStringLiteral(":%1").arg(display));
    base.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    base.insert(QStringLiteral("KORVA_FIRST_FRAME_PROBE"), QStringLiteral("1"));
    base.insert(QStringLiteral("KORVA_SECRET_BACKEND"), QStringLiteral("file"));
    base.remove(QStringLiteral("WAYLAND_DISPLAY"));
    base.remove(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"));

    struct Case {
        const char *name;
        bool appearance;
        bool stores;
        const char *area; // the area shown first; the mail area when empty
    };
    const Case cases[] = {{"no data", false, false, ""},
                          {"stored appearance", true, false, ""},
                          {"stores present", true, true, ""},
                          {"notes shown first", true, true, "notes"},
                          {"vault shown first", true, true, "vault"},
                          {"settings shown first", true, true, "settings"}};
    const int rounds = qEnvironmentVariableIntValue("KORVA_STARTUP_ROUNDS") > 0
                           ? qEnvironmentVariableIntValue("KORVA_STARTUP_ROUNDS")
                           : 7;
    const QString password = QStringLiteral("başlangıç ölçümü parolası");
    for (const Case &c : cases) {
        QTemporaryDir home;
        const QString data = QDir(home.path()).filePath(QStringLiteral("Korva"));
        QDir().mkpath(data);
        if (c.appearance)
            writeFile(QDir(data).filePath(QStringLiteral("appearance.json")), R"({"themeMode":"dark"})");
        if (c.stores) {
            korva::notes::EncryptedNotesVault notes(korva::notes::EncryptedNotesVault::folderIn(data));
            korva::testing::wait(notes.create(password));
            korva::vault::EncryptedKorvaVault vault(QDir(data).filePath(QStringLiteral("KorvaKasa")));
            korva::testing::wait(vault.create(password));
        }
        QProcessEnvironment environment = base;
        if (*c.area)
            environment.insert(QStringLiteral("KORVA_FIRST_FRAME_PROBE"), QString::fromLatin1(c.area));
        environment.insert(QStringLiteral("LOCALAPPDATA"), home.path());
        environment.insert(QStringLiteral("HOME"), home.path());
        std::vector<double> korvaTimes, areaTimes, bareTimes, korvaProcessor, bareProcessor;
        const auto runBare = [&] {
            const Frames frames = timeToFirstFrame(bare, environment, false);
            bareTimes.push_back(frames.first);
            bareProcessor.push_back(frames.processor);
        };
        const auto runKorva = [&] {
            const Frames frames = timeToFirstFrame(korva, environment, true);
            korvaTimes.push_back(frames.first);
            areaTimes.push_back(frames.area);
            korvaProcessor.push_back(frames.processor);
        };
        // Each goes first in every other round: the second of two starts in a row is a little slower.
        for (int i = 0; i < rounds; ++i) {
            if (i % 2 == 0) {
                runBare();
                runKorva();
            } else {
                runKorva();
                runBare();
            }
        }
        const double k = median(korvaTimes), a = median(areaTimes), b = median(bareTimes);
        out << "start-up, " << c.name << ": korva " << k << " ms (its screen " << a << " ms), bare window " << b
            << " ms, ratio " << k / b << "\n";
        out << "REPORT|start-up, " << c.name << "|" << k << "|bare Qt Quick window|" << b << "|<= 1.1x\n";
        out << "REPORT|start-up, " << c.name << ", screen drawn|" << a << "|bare Qt Quick window|" << b << "|\n";
        out << "REPORT|start-up, " << c.name << ", processor time|" << median(korvaProcessor)
            << "|bare window, processor time|" << median(bareProcessor) << "|\n";
        out.flush();
    }
    server.kill();
    server.waitForFinished(5000);
    return 0;
}
