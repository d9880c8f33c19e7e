#include "app/main/korva_app_entry.h"

#include <QQuickStyle>
#include <QtQml/qqmlextensionplugin.h>

Q_IMPORT_QML_PLUGIN(Korva_ShellPlugin)

QUrl korvaAppStart(QQmlEngine &engine, korva::bridge::Messenger &messenger, const QStringList &arguments)
{
    Q_UNUSED(arguments);
    korva::bridge::setDefaultMessenger(&messenger);
    QQuickStyle::setStyle(QStringLiteral("Material"));
    engine.addImportPath(QStringLiteral("qrc:/"));
    return QUrl(QStringLiteral("qrc:/Korva/Shell/Main.qml"));
}
