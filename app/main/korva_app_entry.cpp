#include "app/main/korva_app_entry.h"

#include "app/main/korva_engine.h"

#include <QtQml/qqmlextensionplugin.h>

Q_IMPORT_QML_PLUGIN(Korva_ThemePlugin)
Q_IMPORT_QML_PLUGIN(Korva_HubPlugin)
Q_IMPORT_QML_PLUGIN(Korva_ShellPlugin)
Q_IMPORT_QML_PLUGIN(Korva_ScreenPlugin)

QUrl korvaAppStart(QQmlEngine &engine, korva::bridge::Messenger &messenger, const QStringList &arguments)
{
    Q_UNUSED(arguments);
    korva::bridge::setDefaultMessenger(&messenger);
    korva::shell::prepareEngine(engine);
    // Area and settings screens register here as their modules land (see app/main/korva_screens.h).
    return QUrl(QStringLiteral("qrc:/Korva/Shell/Main.qml"));
}
