#pragma once

class QQmlEngine;

namespace korva::shell {

// Material style and the modules' import path. The program that links the modules also imports
// their static plugins (Q_IMPORT_QML_PLUGIN), as korva_app_entry.cpp does.
void prepareEngine(QQmlEngine &engine);

} // namespace korva::shell
