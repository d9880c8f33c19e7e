/*
 * Assembles the application for the program that hosts it. korvaAppBeforeApplication comes first;
 * korvaAppStart then sets the messenger, prepares the engine, fills the screen registry and
 * returns the root's address without loading it. The screens are thus registered before the root
 * can ask for them.
 */
#include "app/main/korva_app_entry.h"

#include "app/features/mail/mail_web_guard.h"
#include "app/main/korva_engine.h"
#include "app/main/korva_screens.h"

#include <QtQml/qqmlextensionplugin.h>

// The modules are static plugins: without its import here a module is not registered with the
// engine, and the qrc addresses below depend on them.
Q_IMPORT_QML_PLUGIN(Korva_ThemePlugin)
Q_IMPORT_QML_PLUGIN(Korva_HubPlugin)
Q_IMPORT_QML_PLUGIN(Korva_ShellPlugin)
Q_IMPORT_QML_PLUGIN(Korva_ScreenPlugin)
Q_IMPORT_QML_PLUGIN(Korva_MailPlugin)
Q_IMPORT_QML_PLUGIN(Korva_VaultPlugin)
Q_IMPORT_QML_PLUGIN(Korva_NotesPlugin)
Q_IMPORT_QML_PLUGIN(Korva_SettingsPlugin)

QUrl korvaAppStart(QQmlEngine &engine, korva::bridge::Messenger &messenger, const QStringList &arguments)
{
    Q_UNUSED(arguments);
    korva::bridge::setDefaultMessenger(&messenger);
    // Has to precede loading the root, because Qt Quick Controls takes its style only before the
    // first QML that imports it.
    korva::shell::prepareEngine(engine);
    korva::shell::registerAreaScreen(korva::hub::KorvaArea::Vault,
                                     QUrl(QStringLiteral("qrc:/Korva/Vault/KorvaVaultWorkspace.qml")));
    // Area and settings screens register here as their modules land (see app/main/korva_screens.h).
    korva::shell::registerAreaScreen(korva::hub::KorvaArea::Mail,
                                     QUrl(QStringLiteral("qrc:/Korva/Mail/KorvaMailWorkspace.qml")));
    korva::shell::registerAreaScreen(korva::hub::KorvaArea::Notes,
                                     QUrl(QStringLiteral("qrc:/Korva/Notes/KorvaNotesWorkspace.qml")));
    korva::shell::registerSettingsScreen(QUrl(QStringLiteral("qrc:/Korva/Settings/KorvaSettingsWorkspace.qml")));
    return QUrl(QStringLiteral("qrc:/Korva/Shell/Main.qml"));
}

void korvaAppBeforeApplication()
{
    // Kept out of korvaAppStart, whose prepareEngine asks QCoreApplication for the program's
    // folder and so needs the application object.
    korva::mail::prepareMailWebEngine();
}
