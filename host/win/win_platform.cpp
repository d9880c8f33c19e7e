/*
 * Small Windows helpers for the host: console attachment, COM set-up for the calling thread, UTF-8
 * command-line arguments and a title bar that follows the user's light or dark setting. Arguments
 * go through utf8FromWide and the title bar through appsUseLightTheme; a setting that cannot be
 * read leaves the window as it was.
 */
#ifdef _WIN32

#include "host/win/win_platform.h"

#include <dwmapi.h>
#include <objbase.h>
#include <shellapi.h>

#include <cstdio>
#include <cwchar>
#include <io.h>
#include <iostream>

namespace korva::host::win {

void attachConsole()
{
    if (AttachConsole(ATTACH_PARENT_PROCESS))
        return;
    // With no parent console to attach to, a new one is opened only under a debugger.
    if (!IsDebuggerPresent() || !AllocConsole())
        return;
    FILE *unused = nullptr;
    if (freopen_s(&unused, "CONOUT$", "w", stdout) == 0)
        _dup2(_fileno(stdout), 1);
    if (freopen_s(&unused, "CONOUT$", "w", stderr) == 0)
        _dup2(_fileno(stdout), 2);
    else
        _dup2(_fileno(stdout), 2);
    std::ios::sync_with_stdio();
}

bool initialiseCom()
{
    // Success includes S_FALSE, for a thread already initialised the same way; each success needs
    // its own uninitialiseCom on that thread.
    return SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED));
}

void uninitialiseCom()
{
    CoUninitialize();
}

std::string utf8FromWide(const wchar_t *text)
{
    if (!text)
        return {};
    const int length = static_cast<int>(wcsnlen(text, 32767));
    if (length == 0)
        return {};
    // The length is passed, so neither the size nor the output counts a terminator; the first call
    // measures, the second fills.
    const int size = WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text, length, nullptr, 0, nullptr, nullptr);
    if (size <= 0)
        return {};
    std::string out(static_cast<std::size_t>(size), '\0');
    if (WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text, length, out.data(), size, nullptr, nullptr) != size)
        return {};
    return out;
}

std::vector<std::string> commandLineArgumentsUtf8()
{
    std::vector<std::string> out;
    int count = 0;
    wchar_t **argv = CommandLineToArgvW(GetCommandLineW(), &count);
    if (!argv)
        return out;
    // Index 0 is the program name. An argument that is not valid UTF-16 stays in the list as an
    // empty string, so later ones keep their places.
    for (int i = 1; i < count; ++i)
        out.push_back(utf8FromWide(argv[i]));
    LocalFree(argv);
    return out;
}

std::optional<DWORD> appsUseLightTheme()
{
    DWORD value = 0;
    DWORD size = sizeof value;
    if (RegGetValueW(HKEY_CURRENT_USER, L"Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize",
                     L"AppsUseLightTheme", RRF_RT_REG_DWORD, nullptr, &value, &size) != ERROR_SUCCESS)
        return std::nullopt;
    return value;
}

void applyTitleBarTheme(HWND window)
{
    const auto light = appsUseLightTheme();
    if (!light)
        return;
    const BOOL dark = *light == 0 ? TRUE : FALSE;
    constexpr DWORD kUseImmersiveDarkMode = 20;
    DwmSetWindowAttribute(window, kUseImmersiveDarkMode, &dark, sizeof dark);
}

} // namespace korva::host::win

#endif
