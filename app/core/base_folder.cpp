#include "app/core/base_folder.h"

#include <cstdlib>
#include <string>

namespace korva {

#ifndef _WIN32
namespace {

std::optional<std::string> envValue(const char *name)
{
    const char *value = std::getenv(name);
    if (!value || !*value)
        return std::nullopt;
    return std::string(value);
}

} // namespace
#endif

std::optional<std::filesystem::path> baseFolder()
{
#ifdef _WIN32
    // The variable's value is ANSI here; the Windows build reads it wide so non-ASCII profiles work.
    if (const wchar_t *wide = _wgetenv(L"LOCALAPPDATA"); wide && *wide)
        return std::filesystem::path(wide);
    return std::nullopt;
#else
    if (auto local = envValue("LOCALAPPDATA"))
        return std::filesystem::path(*local);
    if (auto xdg = envValue("XDG_DATA_HOME"); xdg && std::filesystem::path(*xdg).is_absolute())
        return std::filesystem::path(*xdg);
    if (auto home = envValue("HOME"))
        return std::filesystem::path(*home) / ".local" / "share";
    return std::nullopt;
#endif
}

} // namespace korva
