/*
 * Starts the desktop program and runs it until its event loop ends. Arguments are read first, so a
 * help or version request is answered and ends the run with 0 before COM or Qt is set up.
 * Otherwise the Qt application is created, then the host window, and the exit code is the event
 * loop's, or 1 when the window cannot open.
 */
#include "host/host_window.h"
#include "host/platform.h"
#include "host/share_context.h"

#include "app/core/primitives.h"
#include "app/core/version.h"
#include "app/main/korva_app_entry.h"

#include <QGuiApplication>

#include <cstdio>

namespace {

// Answered before any window or display is touched, so the package build (and a terminal without
// a desktop) can ask for them.
const char *const kHelp = "Kullanım: korva [SEÇENEKLER]\n"
                          "\n"
                          "Posta, notlar ve parolalar tek uygulamada. Notların ve kasan cihazında şifrelenir; eşitleme "
                          "açıksa veriler sunucuya gitmeden önce şifrelenir.\n"
                          "\n"
                          "Seçenekler:\n"
                          "  --help      Bu yardımı gösterir\n"
                          "  --version   Sürümü gösterir\n"
                          "\n"
                          "Aynı veriler üzerinde komut satırından çalışmak için: korva-cli --help\n";

} // namespace

int main(int argc, char **argv)
{
    korva::primitives::keepLargeBlocks();
    // Comes before the first output, because on Windows it reopens the standard streams that the
    // help and version texts are written to.
    korva::host::attachConsole();
    const QStringList arguments = korva::host::commandLineArguments(argc, argv);
    // Matches the exact text at any position; when both options are given, --help wins.
    if (arguments.contains(QLatin1String("--help"))) {
        std::fputs(kHelp, stdout);
        return 0;
    }
    if (arguments.contains(QLatin1String("--version"))) {
        std::fputs(korva::version::text().toUtf8().append('\n').constData(), stdout);
        return 0;
    }
    // Declared before app and window, so it is destroyed after both and COM stays initialised
    // while they shut down.
    korva::host::ComScope com;

    korvaAppBeforeApplication();
    korva::host::deferShareContext();
    QGuiApplication app(argc, argv);
    QGuiApplication::setApplicationName(QStringLiteral("Korva"));
    QGuiApplication::setApplicationDisplayName(QStringLiteral("Korva"));
    QGuiApplication::setOrganizationDomain(QStringLiteral("tr.dorvi"));
    QGuiApplication::setApplicationVersion(korva::version::number());
    QGuiApplication::setDesktopFileName(QStringLiteral("tr.dorvi.korva"));
    QGuiApplication::setQuitOnLastWindowClosed(true);

    korva::host::HostWindow window(arguments);
    if (!window.open()) {
        std::fputs("Failed to create view controller.\n", stderr);
        return 1;
    }
    return app.exec();
}
