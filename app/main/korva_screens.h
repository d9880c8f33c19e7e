#pragma once

// Which screen each area of the workspace page shows. Feature modules fill it from the
// application's entry (korva_app_entry.cpp), one line each:
//   korva::shell::registerAreaScreen(korva::hub::KorvaArea::Mail, QUrl("qrc:/Korva/Mail/KorvaMailWorkspace.qml"));
//   korva::shell::registerSettingsScreen(QUrl("qrc:/Korva/Settings/KorvaSettingsWorkspace.qml"));
// The page finds the hub and the appearance through KorvaHubScope.hub and
// KorvaAppearanceScope.appearance. An area without a screen shows that it is not part of this build.

#include "app/features/hub/korva_hub.h"

#include <QUrl>

namespace korva::shell {

void registerAreaScreen(hub::KorvaArea area, const QUrl &screen);
void registerSettingsScreen(const QUrl &screen);
QUrl areaScreen(hub::KorvaArea area);
QUrl settingsScreen();

} // namespace korva::shell
