#pragma once

#include <QString>

#include <optional>

namespace korva {

// The base folder (see base_folder.h) as a QString, or nullopt when none can be found.
std::optional<QString> baseFolderPath();

// "<base>/Korva": the folder below which every store lives. A path only; nothing is created.
// Each store reports a missing base with its own message.
std::optional<QString> dataDirectory();

// The shell's own message for a missing base folder.
QString missingDataDirectoryMessage();

} // namespace korva
