#pragma once

// A fresh data folder per test with the real host secret store answering on it: what the notes
// tests that keep the unlock key in that store share.

#include "notes_test_support.h"

#include "app/features/notes/notes_security_settings.h"
#include "host/secret_store/channel_binding.h"

#include <QTemporaryDir>

#include <memory>
#include <optional>

namespace notes_test {

class SecretHome {
    std::optional<QTemporaryDir> _home;
    std::unique_ptr<korva::bridge::Messenger> _messenger;
    std::shared_ptr<korva::secrets::SecretStoreHost> _host;

protected:
    void openHome()
    {
        _home.emplace();
        qputenv("LOCALAPPDATA", _home->path().toLocal8Bit());
        _messenger = std::make_unique<korva::bridge::Messenger>();
        _host = korva::secrets::registerSecretChannels(*_messenger);
    }

    void closeHome()
    {
        _host.reset();
        _messenger.reset();
        _home.reset();
    }

    QString dataDir() const { return _home->filePath(QStringLiteral("Korva")); }
    QString folder() const { return korva::notes::EncryptedNotesVault::folderIn(dataDir()); }
    QString file() const { return folder() + QStringLiteral("/notes.vault"); }
    korva::notes::KorvaNotesUnlockSecretStore store() const
    {
        return korva::notes::KorvaNotesUnlockSecretStore(_messenger.get());
    }
    std::optional<QString> storedKey() const { return wait(store().read()); }
};

} // namespace notes_test
