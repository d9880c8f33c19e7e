#include "cli/cli.h"

#include <cstdio>
#include <iostream>
#include <string>

#ifndef _WIN32
#include <termios.h>
#include <unistd.h>
#endif

namespace korva::cli {

namespace {

std::vector<Command> &registry()
{
    static std::vector<Command> list;
    return list;
}

} // namespace

void registerCommand(Command command)
{
    registry().push_back(std::move(command));
}

const std::vector<Command> &commands()
{
    return registry();
}

QString versionText()
{
    return QStringLiteral("1.0.17 (18)");
}

std::optional<QString> Context::readPassword(const QString &prompt)
{
    std::string line;
#ifndef _WIN32
    const bool terminal = !passwordStdin && ::isatty(STDIN_FILENO);
    termios saved{};
    if (terminal) {
        err << prompt << Qt::flush;
        tcgetattr(STDIN_FILENO, &saved);
        termios silent = saved;
        silent.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        tcsetattr(STDIN_FILENO, TCSAFLUSH, &silent);
    }
    const bool got = static_cast<bool>(std::getline(std::cin, line));
    if (terminal) {
        tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
        err << Qt::endl;
    }
#else
    if (!passwordStdin)
        err << prompt << Qt::flush;
    const bool got = static_cast<bool>(std::getline(std::cin, line));
#endif
    if (!got)
        return std::nullopt;
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    QString password = QString::fromStdString(line);
    std::fill(line.begin(), line.end(), '\0');
    return password;
}

int Context::fail(const QString &message)
{
    err << message << Qt::endl;
    return 1;
}

} // namespace korva::cli
