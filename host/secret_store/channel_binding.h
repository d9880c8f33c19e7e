#pragma once

#include "bridge/method_channel.h"
#include "host/secret_store/secret_channels.h"

#include <memory>

namespace korva::secrets {

// Owns the sealer and the handlers of the three channels for as long as the messenger lives.
class SecretStoreHost {
public:
    explicit SecretStoreHost(BaseFolderFn baseFolder, std::unique_ptr<Sealer> sealer = nullptr);

    void registerOn(bridge::Messenger &messenger);
    Sealer &sealer() { return *_sealer; }
    SecretChannels &channels() { return _channels; }

private:
    std::unique_ptr<Sealer> _sealer;
    SecretChannels _channels;
};

// The host's default: the process's base folder and the platform's sealing.
std::shared_ptr<SecretStoreHost> registerSecretChannels(bridge::Messenger &messenger);

} // namespace korva::secrets
