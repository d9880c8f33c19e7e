#include "host/host_window.h"
#include "host/platform.h"

#include "app/core/version.h"
#include "app/main/korva_app_entry.h"

#include <QGuiApplication>

#include <cstdio>

int main(int argc, char **argv)
{
    korva::host::attachConsole();
    korva::host::ComScope com;
    const QStringList arguments = korva::host::commandLineArguments(argc, argv);

    korvaAppBeforeApplication();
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
