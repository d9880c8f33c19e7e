#pragma once

#include <QString>

// The running version, as the top-level CMakeLists.txt sets it; every program and screen reads it here.
namespace korva::version {

QString number(); // "1.0.17"
qint64 build();   // 18
QString text();   // "1.0.17 (18)"

} // namespace korva::version
