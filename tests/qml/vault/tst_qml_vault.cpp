/*
 * Prepares an encrypted vault on disk and a hub in memory for the vault's QML tests.
 * applicationAvailable writes the entries through a vault object of its own, which is gone by the
 * time a page opens the same folder; the pages share only the files with it. The hub is created
 * there too, because qmlEngineAvailable passes its pointer to each engine.
 */
#include "app/features/hub/korva_hub.h"
#include "app/features/vault/encrypted_vault.h"
#include "app/main/korva_engine.h"
#include "tests/support/await_task.h"

#include <QQmlContext>
#include <QQmlEngine>
#include <QTemporaryDir>
#include <QtQml/qqmlextensionplugin.h>
#include <QtQuickTest>

Q_IMPORT_QML_PLUGIN(Korva_ThemePlugin)
Q_IMPORT_QML_PLUGIN(Korva_HubPlugin)
Q_IMPORT_QML_PLUGIN(Korva_ScreenPlugin)
Q_IMPORT_QML_PLUGIN(Korva_VaultPlugin)

using namespace korva::vault;

// A vault with two logins that share a weak password and a card, under a hub the tests can lock.
class Setup : public QObject {
    Q_OBJECT

public slots:
    void applicationAvailable()
    {
        qputenv("LOCALAPPDATA", QFile::encodeName(_base.path()));
        EncryptedKorvaVault vault(_base.filePath(QStringLiteral("Korva/KorvaKasa")));
        korva::testing::wait(vault.create(QStringLiteral("qml testi ana parolası")));
        // Both titles get the same password, which gives the tests a reused one as well as a weak
        // one.
        for (const char *title : {"Forum", "Eski forum"}) {
            KorvaVaultEntry e;
            e.id = EncryptedKorvaVault::newId();
            e.title = QString::fromUtf8(title);
            e.password = QStringLiteral("12345");
            korva::testing::wait(vault.save(e));
        }
        KorvaVaultEntry card;
        card.id = EncryptedKorvaVault::newId();
        card.type = KorvaVaultType::card;
        card.title = QStringLiteral("Maaş kartı");
        korva::testing::wait(vault.save(card));
        korva::hub::KorvaHub::Options options;
        // Keeps the hub from observing the application, so that application events do not
        // interfere with the hub state the tests set themselves.
        options.observeApplication = false;
        _hub = std::make_unique<korva::hub::KorvaHub>(std::move(options));
    }

    void qmlEngineAvailable(QQmlEngine *engine)
    {
        korva::shell::prepareEngine(*engine);
        // The engine does not own the hub; the same instance serves every QML test file, so its
        // state carries over from one to the next.
        engine->rootContext()->setContextProperty(QStringLiteral("testHub"), _hub.get());
    }

private:
    QTemporaryDir _base;
    std::unique_ptr<korva::hub::KorvaHub> _hub;
};

QUICK_TEST_MAIN_WITH_SETUP(vault, Setup)
#include "tst_qml_vault.moc"
