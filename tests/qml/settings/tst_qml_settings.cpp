/*
 * Builds the shared world for the settings page tests and hands control to the Qt Quick Test
 * runner. The runner calls applicationAvailable first, which fills a temporary data folder and
 * creates the objects the pages need, then qmlEngineAvailable for each QML test file, which
 * publishes those objects as context properties. The QML side reaches back through testSetup to
 * check what ended up on disk. cleanupTestCase undoes the one piece of global state, the default
 * settings options.
 */
#include "app/core/files.h"
#include "app/features/hub/korva_hub.h"
#include "app/features/mail/mail_repository.h"
#include "app/features/notes/encrypted_notes_vault.h"
#include "app/features/settings/settings_workspace.h"
#include "app/main/korva_engine.h"
#include "app/theme/appearance.h"
#include "host/secret_store/channel_binding.h"
#include "tests/support/await_task.h"

#include <QQmlContext>
#include <QQmlEngine>
#include <QTemporaryDir>
#include <QtQml/qqmlextensionplugin.h>
#include <QtQuickTest>

// Statically linked QML modules are found only when their plugin is referenced from the
// executable, so a module the pages import has to be listed here.
Q_IMPORT_QML_PLUGIN(Korva_ThemePlugin)
Q_IMPORT_QML_PLUGIN(Korva_HubPlugin)
Q_IMPORT_QML_PLUGIN(Korva_ScreenPlugin)
Q_IMPORT_QML_PLUGIN(Korva_SettingsPlugin)

using namespace korva;

// A data folder with two accounts and a notebook, the host's secret channels, a hub and an appearance
// the page finds through its scopes; every settings page the tests make uses them.
class Setup : public QObject {
    Q_OBJECT

public:
    Q_INVOKABLE QString appearanceFile() const
    {
        // When the read yields no value the result is an empty string, so a test cannot tell a
        // missing file from an empty one.
        return QString::fromUtf8(files::readAll(dataDirectory() + QStringLiteral("/appearance.json")).value_or(""));
    }
    Q_INVOKABLE bool notebookOpensWith(const QString &password) const
    {
        // A second vault object over the same folder tests the password against the stored
        // notebook, not against whatever a page holds in memory.
        notes::EncryptedNotesVault vault(notes::EncryptedNotesVault::folderIn(dataDirectory()));
        try {
            testing::wait(vault.unlock(password));
        } catch (...) {
            // Anything thrown counts as "does not open", whatever the cause.
            return false;
        }
        vault.lock();
        return true;
    }

public slots:
    void applicationAvailable()
    {
        _host = std::make_shared<secrets::SecretStoreHost>(
            [path = _base.path()]() -> std::optional<std::filesystem::path> { return path.toStdString(); });
        _host->registerOn(_messenger);
        QDir().mkpath(dataDirectory());
        mail::KorvaMailAccount a;
        a.email = QStringLiteral("ayse@ornek.com");
        a.host = QStringLiteral("imap.ornek.com");
        testing::wait(mail::KorvaMailRepository(dataDirectory(), false).saveAccounts({a}));
        notes::EncryptedNotesVault vault(notes::EncryptedNotesVault::folderIn(dataDirectory()));
        testing::wait(vault.create(QStringLiteral("qml not parolası 1")));
        vault.lock();

        settings::KorvaSettingsOptions options;
        options.dataDirectory = [d = dataDirectory()]() -> std::optional<QString> { return d; };
        // The options keep a raw pointer to a member of this object, which is why cleanupTestCase
        // has to clear them before Setup goes away.
        options.messenger = &_messenger;
        options.update.channel = {};
        settings::KorvaSettingsWorkspaceState::setDefaultOptions(std::move(options));

        hub::KorvaHub::Options hubOptions;
        hubOptions.observeApplication = false;
        _hub = std::make_unique<hub::KorvaHub>(std::move(hubOptions));
        _appearance =
            std::make_unique<theme::KorvaAppearance>([d = dataDirectory()]() -> std::optional<QString> { return d; });
    }

    void qmlEngineAvailable(QQmlEngine *engine)
    {
        shell::prepareEngine(*engine);
        // Context properties do not take ownership; the hub and appearance stay with this object
        // and must outlive every engine.
        engine->rootContext()->setContextProperty(QStringLiteral("testHub"), _hub.get());
        engine->rootContext()->setContextProperty(QStringLiteral("testAppearance"), _appearance.get());
        engine->rootContext()->setContextProperty(QStringLiteral("testSetup"), this);
    }

    void cleanupTestCase() { settings::KorvaSettingsWorkspaceState::setDefaultOptions(std::nullopt); }

private:
    QString dataDirectory() const { return _base.filePath(QStringLiteral("Korva")); }

    // Members are destroyed in reverse order, so the folder and the messenger outlast the host,
    // hub and appearance declared below them.
    QTemporaryDir _base;
    bridge::Messenger _messenger;
    std::shared_ptr<secrets::SecretStoreHost> _host;
    std::unique_ptr<hub::KorvaHub> _hub;
    std::unique_ptr<theme::KorvaAppearance> _appearance;
};

QUICK_TEST_MAIN_WITH_SETUP(settings, Setup)
#include "tst_qml_settings.moc"
