/*
 * Gives the host one set of platform calls with two builds. On Windows they forward to the win
 * helpers, and an event filter reapplies the title bar theme while the program runs. Elsewhere
 * only the argument list does any work; the other calls are empty, so callers need no
 * conditionals.
 */
#include "host/platform.h"

#include <QWindow>

#ifdef Q_OS_WIN
#include "host/win/win_platform.h"
#include <QAbstractNativeEventFilter>
#include <QGuiApplication>
#include <QPointer>
#include <windows.h>
#endif

namespace korva::host {

#ifdef Q_OS_WIN

void attachConsole()
{
    win::attachConsole();
}

ComScope::ComScope() : _initialised(win::initialiseCom()) {}

ComScope::~ComScope()
{
    // Keeps the calls balanced: COM is released only if this object's own initialisation
    // succeeded.
    if (_initialised)
        win::uninitialiseCom();
}

QStringList commandLineArguments(int, char **)
{
    QStringList out;
    for (const std::string &item : win::commandLineArgumentsUtf8())
        out << QString::fromStdString(item);
    return out;
}

void applyTitleBarTheme(QWindow &window)
{
    win::applyTitleBarTheme(reinterpret_cast<HWND>(window.winId()));
}

namespace {

class ThemeFilter : public QAbstractNativeEventFilter {
public:
    explicit ThemeFilter(QWindow *window) : _window(window) {}
    bool nativeEventFilter(const QByteArray &, void *message, qintptr *) override
    {
        const MSG *msg = static_cast<const MSG *>(message);
        // The QPointer becomes null once the window is destroyed, so later messages skip the
        // winId() call.
        if (_window && msg->hwnd == reinterpret_cast<HWND>(_window->winId()) &&
            (msg->message == WM_DWMCOLORIZATIONCOLORCHANGED || msg->message == WM_SETTINGCHANGE))
            win::applyTitleBarTheme(msg->hwnd);
        // False lets Qt go on handling the message, a matched one included.
        return false;
    }

private:
    QPointer<QWindow> _window;
};

} // namespace

void followTitleBarTheme(QWindow &window)
{
    qApp->installNativeEventFilter(new ThemeFilter(&window));
}

#else

void attachConsole() {}

ComScope::ComScope() {}

ComScope::~ComScope() {}

QStringList commandLineArguments(int argc, char **argv)
{
    QStringList out;
    // Index 0 is the program name: for "korva --help" argc is 2 and the list holds only "--help".
    for (int i = 1; i < argc; ++i)
        out << QString::fromLocal8Bit(argv[i]);
    return out;
}

void applyTitleBarTheme(QWindow &) {}

void followTitleBarTheme(QWindow &) {}

#endif

} // namespace korva::host
