#pragma once

// Qt-free so the host's secret store and the Windows build share the one rule.

#include <filesystem>
#include <optional>

namespace korva {

// The per-user base folder that holds "Korva" and the older "KorvaPost": LOCALAPPDATA when set;
// elsewhere than Windows then $XDG_DATA_HOME (absolute), else $HOME/.local/share.
std::optional<std::filesystem::path> baseFolder();

} // namespace korva
