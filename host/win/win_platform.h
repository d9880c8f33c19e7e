#pragma once

// Qt-free Windows pieces of the host, so they build and are tested with the MinGW compiler alone.

#ifdef _WIN32

#include <windows.h>

#include <optional>
#include <string>
#include <vector>

namespace korva::host::win {

void attachConsole();
bool initialiseCom();
void uninitialiseCom();

// Strict UTF-16 to UTF-8 of at most the first 32,767 code units; invalid input gives "".
std::string utf8FromWide(const wchar_t *text);
std::vector<std::string> commandLineArgumentsUtf8();

// The "AppsUseLightTheme" value of the current user, when it can be read.
std::optional<DWORD> appsUseLightTheme();
void applyTitleBarTheme(HWND window);

} // namespace korva::host::win

#endif
