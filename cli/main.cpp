/*
 * Runs one command of the command-line tool and turns its outcome into the process's exit status.
 * main builds the output streams, the messenger and the secret channels, then takes the first word
 * from the arguments and answers help, version and bad input itself, before the event loop starts.
 * A known command runs inside the loop: runAndExit awaits runCommand, which turns exceptions into
 * a message and a status, and then ends the loop. The Context they share lives in main, so main
 * must not return while a command is running.
 */
#include "cli/cli.h"
#include "app/core/primitives.h"

#include "app/core/error_text.h"

#include <QCoreApplication>
#include <QTimer>

#include <cstdio>

namespace {

using korva::cli::Context;

void printHelp(QTextStream &out)
{
    out << "Kullanım: korva-cli [--data-dir KLASÖR] [--json] [--password-stdin] KOMUT [SEÇENEKLER]\n\n"
           "Korva masaüstü uygulamasının verileri üzerinde çalışan komut satırı aracı.\n\n"
           "Genel seçenekler:\n"
           "  --help              Bu yardımı gösterir\n"
           "  --version           Sürümü gösterir\n"
           "  --data-dir KLASÖR   Verilerin temel klasörü (\"Korva\" klasörünü içeren)\n"
           "  --json              Betikler için JSON çıktı\n"
           "  --password-stdin    Parolayı uçbirim yerine standart girdiden okur\n\n"
           "Komutlar:\n";
    // Pads each name to 18 columns: a six-letter name gets 12 spaces. A name of 18 or more
    // characters is neither cut nor padded, so its summary would follow with no gap.
    for (const auto &command : korva::cli::commands())
        out << "  " << command.name.leftJustified(18) << command.summary << "\n";
    out << Qt::flush;
}

QCoro::Task<int> runCommand(const korva::cli::Command &command, Context &context)
{
    // Keeps the exception alive past its handler, so the text can be built after the catch block
    // ends.
    std::exception_ptr error;
    try {
        co_return co_await command.run(context);
    } catch (const korva::cli::UsageError &usage) {
        // Wrong usage gives status 2, the same as main's own argument errors.
        context.err << usage.message << Qt::endl << "Yardım için: korva-cli " << command.name << " --help" << Qt::endl;
        co_return 2;
    } catch (...) {
        error = std::current_exception();
    }
    // A script is better served by a foreign message than by none.
    co_return context.fail(korva::errorText(error, korva::errorDetail(error), QStringLiteral("Parola hatalı.")));
}

// A plain function, not a capturing lambda: the timer drops its functor once called, and a lambda
// coroutine would read its captures from that freed functor after its first suspension.
QCoro::Task<> runAndExit(const korva::cli::Command *command, Context *context, int *exitCode)
{
    auto running = runCommand(*command, *context);
    *exitCode = co_await running;
    context->out.flush();
    context->err.flush();
    QCoreApplication::exit(*exitCode);
}

} // namespace

int main(int argc, char **argv)
{
    korva::primitives::keepLargeBlocks();
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("korva-cli"));
    QTextStream out(stdout), err(stderr);

    korva::bridge::Messenger messenger;
    korva::bridge::setDefaultMessenger(&messenger);
    // Nothing is read through the channels before a command runs, so a --data-dir after the
    // command still decides where the secrets are.
    auto secrets = korva::secrets::registerSecretChannels(messenger);
    // mid(1) drops the program's own path, leaving what the user typed.
    Context context{app.arguments().mid(1), false, false, out, err, *secrets};

    std::optional<QString> name;
    try {
        name = korva::cli::takeWord(context, context.args);
    } catch (const korva::cli::UsageError &error) {
        err << error.message << Qt::endl;
        return 2;
    }
    // Help shown for a missing command goes to the error stream with status 2; an explicit --help
    // goes to standard output with status 0.
    if (!name) {
        printHelp(err);
        return 2;
    }
    if (*name == QLatin1String("--help")) {
        printHelp(out);
        return 0;
    }
    if (*name == QLatin1String("--version")) {
        out << korva::cli::versionText() << Qt::endl;
        return 0;
    }
    if (name->startsWith(QLatin1String("--"))) {
        err << "Bilinmeyen seçenek: " << *name << Qt::endl;
        return 2;
    }
    const korva::cli::Command *command = nullptr;
    for (const auto &candidate : korva::cli::commands())
        if (candidate.name == *name)
            command = &candidate;
    if (!command) {
        err << "Bilinmeyen komut: " << *name << Qt::endl;
        return 2;
    }

    int exitCode = 0;
    // Started from the loop because QCoreApplication::exit does nothing before exec: a command
    // that finished without suspending would otherwise leave exec waiting forever. The captured
    // locals stay valid, as main is held in exec meanwhile.
    QTimer::singleShot(0, &app, [&] { runAndExit(command, &context, &exitCode); });
    app.exec();
    return exitCode;
}
