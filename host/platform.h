#pragma once

#include <QStringList>

class QWindow;

namespace korva::host {

// Windows: attach to the parent's console (or a new one under a debugger) and reopen the
// standard streams on it. Elsewhere the streams are already there.
void attachConsole();

// Initialises COM as a single-threaded apartment for the life of the object (Windows only).
class ComScope {
public:
    ComScope();
    ~ComScope();
    ComScope(const ComScope &) = delete;
    ComScope &operator=(const ComScope &) = delete;

private:
    bool _initialised = false;
};

// The program's arguments without the program name, as text. On Windows taken from the wide
// command line: each item's first 32,767 characters, strictly converted; invalid UTF-16 gives "".
QStringList commandLineArguments(int argc, char **argv);

// Windows: the title bar is drawn dark exactly when "AppsUseLightTheme" is 0; an unreadable value
// changes nothing. Elsewhere the window manager draws it from the desktop's scheme.
void applyTitleBarTheme(QWindow &window);
// Re-applies the theme when the system's colours change.
void followTitleBarTheme(QWindow &window);

} // namespace korva::host
