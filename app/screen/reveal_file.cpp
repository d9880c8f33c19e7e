/*
 * Hands a path to the platform's file manager and returns without waiting for a window to appear;
 * outside Windows the session bus decides between selecting the file and opening its folder.
 */
#include "app/screen/reveal_file.h"

#include <QDir>
#include <QFileInfo>
#include <QUrl>

#ifdef Q_OS_WIN
#include <QProcess>
#else
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDesktopServices>
#endif

namespace korva::screen {

void revealInFileManager(const QString &path)
{
#ifdef Q_OS_WIN
    QProcess::startDetached(QStringLiteral("explorer"), {QStringLiteral("/select,"), QDir::toNativeSeparators(path)});
#else
    const QString service = QStringLiteral("org.freedesktop.FileManager1");
    auto bus = QDBusConnection::sessionBus();
    auto *bridge = bus.isConnected() ? bus.interface() : nullptr;
    // A file manager that is not running still counts if the bus can start it on demand. With no
    // bus connection, bridge is null and the folder is opened instead.
    const bool available = bridge && (bridge->isServiceRegistered(service).value() ||
                                      bridge->activatableServiceNames().value().contains(service));
    if (!available) {
        QDesktopServices::openUrl(QUrl::fromLocalFile(QFileInfo(path).absolutePath()));
        return;
    }
    QDBusMessage call = QDBusMessage::createMethodCall(service, QStringLiteral("/org/freedesktop/FileManager1"),
                                                       service, QStringLiteral("ShowItems"));
    call << QStringList{QUrl::fromLocalFile(path).toString()} << QString();
    // Sent without waiting for the reply, so a slow file manager does not hold up the caller.
    bus.asyncCall(call);
#endif
}

} // namespace korva::screen
