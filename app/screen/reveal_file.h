#pragma once

#include <QString>

namespace korva::screen {

// Shows a saved file in the desktop's file manager with the file selected: Explorer's "/select," on
// Windows, FileManager1.ShowItems over D-Bus elsewhere, and the folder itself when no file manager
// answers on the bus. The outcome is not looked at.
void revealInFileManager(const QString &path);

} // namespace korva::screen
