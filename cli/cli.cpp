/*
 * Parses command lines for the subcommands, keeps the list of commands and reads passwords. Global
 * options take effect on the Context as they are met, whether takeWord is looking for a command
 * name or parseOptions is working through the rest. What remains is sorted into positional
 * arguments, values and flags by the command's OptionTable. Bad input leaves the parser as a
 * thrown UsageError, whereas Context::fail reports a failure of the command itself through its
 * return value.
 */
#include "cli/cli.h"

#include "app/core/version.h"

#include <QDir>

#include <algorithm>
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
    // Created on first use, so Registrar objects in other source files can add commands during
    // static initialization, whatever order those files start in.
    static std::vector<Command> list;
    return list;
}

struct Split {
    QString name;
    std::optional<QString> inlineValue; // from "--name=VALUE"
};

Split split(const QString &arg)
{
    const qsizetype eq = arg.indexOf(QLatin1Char('='));
    // Requires at least one character between the dashes and the sign: "--=x" stays whole, while
    // "--a=b=c" splits at the first sign into "--a" and "b=c". "--a=" carries an empty value,
    // which still counts as given.
    if (eq > 2)
        return {arg.left(eq), arg.mid(eq + 1)};
    return {arg, std::nullopt};
}

QString valueOf(const Split &option, QStringList &rest, const QString &missing)
{
    if (option.inlineValue)
        return *option.inlineValue;
    if (rest.isEmpty())
        throw UsageError{missing};
    // Takes the next argument whatever it looks like and removes it from the caller's list, so it
    // is not parsed again.
    return rest.takeFirst();
}

// False when `option` is no global option.
bool applyGlobal(Context &ctx, const Split &option, QStringList &rest)
{
    if (option.name == QLatin1String("--data-dir")) {
        const QString folder = valueOf(option, rest, QStringLiteral("--data-dir bir klasör bekler."));
        // Every store resolves the base folder from this variable, so one override serves all.
        qputenv("LOCALAPPDATA", QDir(folder).absolutePath().toLocal8Bit());
        return true;
    }
    // The switches below take no value, so "--json=1" is not accepted as global and parseOptions
    // goes on to check it against the table.
    if (option.inlineValue)
        return false;
    if (option.name == QLatin1String("--json")) {
        ctx.json = true;
        return true;
    }
    if (option.name == QLatin1String("--password-stdin")) {
        ctx.passwordStdin = true;
        return true;
    }
    return false;
}

bool isOption(const QString &arg)
{
    // Arguments with a single dash, such as "-" or "-x", count as positional.
    return arg.startsWith(QLatin1String("--")) && arg != QLatin1String("--");
}

} // namespace

std::optional<QString> Options::value(const QString &name) const
{
    const auto it = values.constFind(name);
    // Nullopt means the option was not given; an empty string means it was given with an empty
    // value.
    return it == values.cend() ? std::nullopt : std::optional(*it);
}

bool Options::any(std::initializer_list<const char *> names) const
{
    return std::any_of(names.begin(), names.end(), [this](const char *n) {
        const QString name = QString::fromLatin1(n);
        return flags.contains(name) || values.contains(name);
    });
}

QString Options::argument(qsizetype index, const QString &missing) const
{
    if (index >= positional.size())
        throw UsageError{missing};
    return positional.at(index);
}

Options parseOptions(Context &ctx, const QStringList &args, const OptionTable &table)
{
    Options options;
    QStringList rest = args;
    while (!rest.isEmpty()) {
        const QString arg = rest.takeFirst();
        if (arg == QLatin1String("--")) {
            // Also covers global options: in "-- --json" the second word is plain text and the
            // context stays as it was.
            options.positional += rest;
            break;
        }
        if (!isOption(arg)) {
            options.positional << arg;
            continue;
        }
        const Split option = split(arg);
        // Tried before the table, so a command cannot give a global option another meaning. A
        // repeated value option further down keeps its last value.
        if (applyGlobal(ctx, option, rest))
            continue;
        if (table.values.contains(option.name))
            options.values.insert(option.name,
                                  valueOf(option, rest, option.name + QStringLiteral(" bir değer bekler.")));
        else if (!option.inlineValue && (table.flags.contains(arg) || arg == QLatin1String("--help")))
            options.flags.insert(arg);
        else
            throw UsageError{QStringLiteral("Bilinmeyen seçenek: ") + option.name};
    }
    return options;
}

std::optional<QString> takeWord(Context &ctx, QStringList &args)
{
    while (!args.isEmpty()) {
        const QString arg = args.takeFirst();
        // Given "--json list --all", this sets json, returns "list" and leaves "--all" in args.
        // The call may also remove the value that follows "--data-dir".
        if (!isOption(arg) || !applyGlobal(ctx, split(arg), args))
            return arg;
    }
    return std::nullopt;
}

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
    return version::text();
}

std::optional<QString> Context::readPassword(const QString &prompt)
{
    std::string line;
#ifndef _WIN32
    // Piped input is read without a prompt even when --password-stdin is absent, as there is no
    // echo to turn off.
    const bool terminal = !passwordStdin && ::isatty(STDIN_FILENO);
    termios saved{};
    if (terminal) {
        err << prompt << Qt::flush;
        tcgetattr(STDIN_FILENO, &saved);
        termios silent = saved;
        silent.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        // TCSAFLUSH discards anything typed before the prompt, so it cannot become part of the
        // password.
        tcsetattr(STDIN_FILENO, TCSAFLUSH, &silent);
    }
    const bool got = static_cast<bool>(std::getline(std::cin, line));
    if (terminal) {
        // Runs before the result is checked, so echo comes back even when the read fails. The line
        // break follows because the user's Enter was not shown.
        tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
        err << Qt::endl;
    }
#else
    if (!passwordStdin)
        err << prompt << Qt::flush;
    const bool got = static_cast<bool>(std::getline(std::cin, line));
#endif
    // Only end of input without any text lands here; an empty line is returned as an empty
    // password.
    if (!got)
        return std::nullopt;
    // Drops the carriage return left by input with CRLF line ends, which would otherwise change
    // the password.
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    QString password = QString::fromStdString(line);
    // Overwrites the local bytes once they are converted; the returned QString is the caller's to
    // handle.
    std::fill(line.begin(), line.end(), '\0');
    return password;
}

int Context::fail(const QString &message)
{
    err << message << Qt::endl;
    return 1;
}

} // namespace korva::cli
