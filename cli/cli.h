#pragma once

#include "bridge/method_channel.h"
#include "host/secret_store/channel_binding.h"

#include <QCoro/QCoroTask>
#include <QHash>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QTextStream>

#include <functional>
#include <initializer_list>
#include <optional>

namespace korva::cli {

struct Context {
    QStringList args; // after the subcommand's name
    bool json = false;
    bool passwordStdin = false;
    QTextStream &out;
    QTextStream &err;
    secrets::SecretStoreHost &secrets;

    // From the terminal without echo, or one line of standard input with --password-stdin.
    // Nullopt when there is nothing to read.
    std::optional<QString> readPassword(const QString &prompt);
    // Prints the message and returns the failure exit code, for one-line error paths.
    int fail(const QString &message);
};

// A wrong command line: main prints the message and where the command's help is, and exits with 2.
struct UsageError {
    QString message;
};

// The options one command (or subcommand) takes besides the global ones.
struct OptionTable {
    QStringList values; // "--name VALUE" or "--name=VALUE"
    QStringList flags;
};

struct Options {
    QStringList positional;
    QHash<QString, QString> values;
    QSet<QString> flags;

    bool has(const QString &flag) const { return flags.contains(flag); }
    std::optional<QString> value(const QString &name) const;
    bool any(std::initializer_list<const char *> names) const;
    // The positional argument at `index`, or a usage error with `missing`.
    QString argument(qsizetype index, const QString &missing) const;
};

// The one parser of korva-cli's command lines. The global options (--json, --password-stdin,
// --data-dir DIR) are taken anywhere and applied to the context, so they may stand before or after
// the command; "--help" is a flag of every command; after "--" every argument is positional. An
// option the table does not name is a usage error.
Options parseOptions(Context &ctx, const QStringList &args, const OptionTable &table = {});

// Applies the global options in front of the first other argument and takes that argument off
// `args` (a command or subcommand name, "--help", or whatever the caller must refuse); nullopt when
// nothing else is left.
std::optional<QString> takeWord(Context &ctx, QStringList &args);

struct Command {
    QString name;
    QString summary;
    QString usage;
    std::function<QCoro::Task<int>(Context &)> run;
};

void registerCommand(Command command);
const std::vector<Command> &commands();

// `static Registrar r{{...}};` in a command's file adds it to the list.
struct Registrar {
    explicit Registrar(Command command) { registerCommand(std::move(command)); }
};

QString versionText();

} // namespace korva::cli
