#pragma once

#include "bridge/method_channel.h"
#include "host/secret_store/channel_binding.h"

#include <QCoro/QCoroTask>
#include <QString>
#include <QStringList>
#include <QTextStream>

#include <functional>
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
