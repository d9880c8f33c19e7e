// Drives the secret channels from a process of its own, the way the desktop program does:
//   secret_probe write mail|notes|sync VALUE [EMAIL]  -> "ok" or "error CODE"
//   secret_probe read  mail|notes|sync [EMAIL]        -> the value or "null"
//   secret_probe describe                              -> the sealing in use
//   secret_probe unreadable                            -> how many sealed files do not open here
#include "app/core/base_folder.h"
#include "bridge/method_channel.h"
#include "host/secret_store/channel_binding.h"
#include "host/secret_store/secret_files.h"
#include "tests/support/await_task.h"

#include <QCoreApplication>
#include <QCoro/QCoroTask>
#include <QTextStream>

using namespace korva;

// Prints one line per call so that a parent process can compare the output. The exit code is 1
// only when the channel answers with an error; a secret that is not there prints null and gives 0.
int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QStringList a = app.arguments().mid(1);
    QTextStream out(stdout);
    bridge::Messenger messenger;
    // Declared after the messenger it is registered on, so it is destroyed first.
    auto host = secrets::registerSecretChannels(messenger);
    if (a.value(0) == QLatin1String("describe")) {
        out << QString::fromStdString(host->sealer().describe()) << Qt::endl;
        return 0;
    }
    if (a.value(0) == QLatin1String("unreadable")) {
        int count = 0;
        // Without a base folder the count stays 0. A damaged file and one sealed under another key
        // both count, since neither is in the state Opens.
        if (const auto base = korva::baseFolder())
            for (const auto &file : secrets::sealedSecretFiles(*base))
                if (host->sealer().inspect(secrets::files::readFile(file)) != secrets::Sealer::BlobState::Opens)
                    ++count;
        out << count << Qt::endl;
        return 0;
    }
    const QString kind = a.value(1);
    const QString name = kind == QLatin1String("mail")    ? QString::fromLatin1(secrets::kMailChannel)
                         : kind == QLatin1String("notes") ? QString::fromLatin1(secrets::kNotesChannel)
                                                          : QString::fromLatin1(secrets::kSyncChannel);
    const QString key = kind == QLatin1String("sync") ? QStringLiteral("value") : QStringLiteral("secret");
    const bool write = a.value(0) == QLatin1String("write");
    QVariantMap args;
    if (write)
        args[key] = a.value(2);
    if (kind == QLatin1String("mail"))
        args[QStringLiteral("email")] = a.value(write ? 3 : 2);
    bridge::MethodChannel channel(&messenger, name);
    int rc = 0;
    // The lambda lives until the wait call returns, so the task may use what it captured by
    // reference as long as it finishes within that call.
    korva::testing::wait([&]() -> QCoro::Task<> {
        try {
            const QVariant reply =
                co_await channel.invokeMethod(write ? QStringLiteral("write") : QStringLiteral("read"), args);
            out << (write ? QStringLiteral("ok") : (reply.isNull() ? QStringLiteral("null") : reply.toString()))
                << Qt::endl;
        } catch (const bridge::PlatformException &e) {
            out << "error " << e.code << Qt::endl;
            rc = 1;
        }
    }());
    return rc;
}
