/*
 * Connects the messenger's mail, notes and sync channels to the secret handlers. An incoming call
 * is answered here if it asks for the sealing mechanism; otherwise its method name and an argument
 * lookup go to the channel's handler, and the returned reply is translated into a messenger
 * result. All three channels share one sealer and one set of handlers, both owned by the host
 * object.
 */
#include "host/secret_store/channel_binding.h"

#include "app/core/base_folder.h"
#include "host/secret_store/secret_files.h"

namespace korva::secrets {

namespace {

ArgumentFn argumentsOf(const bridge::MethodCall &call)
{
    // Holds the call by reference, so the lookup must not be kept beyond the handler's run. An
    // argument sent as empty text arrives as nullopt, not as an empty string.
    return [&call](const char *key) -> std::optional<std::string> {
        const QString value = call.stringArgument(QString::fromLatin1(key));
        if (value.isEmpty())
            return std::nullopt;
        return value.toStdString();
    };
}

void deliver(ChannelReply reply, bridge::MethodResult &result)
{
    switch (reply.kind) {
    case ChannelReply::Kind::Null:
        result.success();
        break;
    case ChannelReply::Kind::String: {
        result.success(QString::fromUtf8(reply.text.data(), static_cast<qsizetype>(reply.text.size())));
        // The text may be a secret, so its buffer is cleared, but only after the line above has
        // converted it.
        files::wipe(reply.text);
        break;
    }
    case ChannelReply::Kind::Bool:
        result.success(reply.flag);
        break;
    case ChannelReply::Kind::Error:
        result.error(QString::fromStdString(reply.code), QString::fromStdString(reply.message));
        break;
    case ChannelReply::Kind::NotImplemented:
        result.notImplemented();
        break;
    }
}

} // namespace

// The sealer must be built first because the channels take a reference to it; the order of the
// members in the class decides this, not the order written here. A null sealer selects the
// platform's own.
SecretStoreHost::SecretStoreHost(BaseFolderFn baseFolder, std::unique_ptr<Sealer> sealer)
    : _sealer(sealer ? std::move(sealer) : makePlatformSealer(baseFolder)), _channels(baseFolder, *_sealer)
{
}

void SecretStoreHost::registerOn(bridge::Messenger &messenger)
{
    using Handler = ChannelReply (SecretChannels::*)(const std::string &, const ArgumentFn &);
    const std::pair<const char *, Handler> table[] = {
        {kMailChannel, &SecretChannels::handleMail},
        {kNotesChannel, &SecretChannels::handleNotes},
        {kSyncChannel, &SecretChannels::handleSync},
    };
    for (const auto &[name, handler] : table) {
        // Captures a bare this, which does not keep the host alive: whoever holds the shared
        // pointer must keep it while calls can still arrive. The handler is copied, since the
        // table ends with this function.
        messenger.setHandler(QString::fromLatin1(name), [this, handler](const bridge::MethodCall &call,
                                                                        bridge::MethodResult result) {
            // Which sealing keeps the secrets, so the settings page names the real mechanism. It
            // reveals no secret and takes no argument, so every channel answers it the same way.
            if (call.method == QLatin1String("sealing")) {
                result.success(QString::fromStdString(_sealer->mechanism()));
                return;
            }
            deliver((_channels.*handler)(call.method.toStdString(), argumentsOf(call)), result);
        });
    }
}

std::shared_ptr<SecretStoreHost> registerSecretChannels(bridge::Messenger &messenger)
{
    auto host = std::make_shared<SecretStoreHost>([] { return korva::baseFolder(); });
    host->registerOn(messenger);
    return host;
}

} // namespace korva::secrets
