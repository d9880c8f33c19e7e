/*
 * Shows the settings page in the running application for each section and dialog, and saves every
 * picture as a PNG. initTestCase() builds what the rows share: mail accounts, a notebook, a local
 * sync server, and secret stores for this computer and for a second, joining one. render() opens
 * the settings, waits for the load, brings up what the row names and grabs the window. The rows
 * use one data directory, so a sync profile made by one row can be found by a later one. Joins
 * started for the pairing pictures stay open until cleanupTestCase().
 */
#include "../../app/features/sync/sync_test_support.h"

#include "app/features/mail/mail_repository.h"
#include "app/features/notes/encrypted_notes_vault.h"
#include "app/features/settings/settings_workspace.h"
#include "host/secret_store/channel_binding.h"
#include "tests/support/app_view.h"
#include "tests/support/await_task.h"

#include <QDir>
#include <QFile>
#include <QQuickItem>
#include <QQuickView>
#include <QTemporaryDir>
#include <QTest>

using namespace korva;
using namespace korva::settings;

// The settings page inside the real application, light and dark, each section and each dialog,
// saved as PNGs for a look by eye.
class SettingsScreenshotsTest : public QObject {
    Q_OBJECT

    QTemporaryDir _base;
    // The second computer has its own folder, messenger and secret store, so it shares nothing
    // with the first one except the server.
    QTemporaryDir _joinerBase;
    synctest::SyncServer _server;
    bridge::Messenger _messenger;
    std::shared_ptr<secrets::SecretStoreHost> _host;
    bridge::Messenger _joinerMessenger;
    std::shared_ptr<secrets::SecretStoreHost> _joinerHost;
    // One joining computer per pairing picture: each picture shows a new ticket.
    std::vector<std::unique_ptr<sync::KorvaSyncWorkflow>> _joiners;
    // Declared after _joiners, so the tasks are destroyed before the workflows they run in.
    std::vector<QCoro::Task<sync::KorvaSyncOutcome>> _joins;

    QString dataDirectory() const { return _base.filePath(QStringLiteral("Korva")); }

private slots:
    // Runs once before the rows. The data must be on disk and the default options set before the
    // first row opens the settings page.
    void initTestCase()
    {
        QVERIFY(_base.isValid());
        qputenv("LOCALAPPDATA", QFile::encodeName(_base.path()));
        QVERIFY(QDir().mkpath(QStringLiteral(KORVA_SCREENSHOT_DIR)));
        QVERIFY(QDir().mkpath(dataDirectory()));
        // One account has a group and the other has none, so the page shows both cases.
        mail::KorvaMailAccount work;
        work.email = QStringLiteral("ayse@ornek.com.tr");
        work.host = QStringLiteral("imap.ornek.com.tr");
        work.groupName = QStringLiteral("İş");
        mail::KorvaMailAccount home;
        home.email = QStringLiteral("ayse.yilmaz@posta.example");
        home.host = QStringLiteral("imap.posta.example");
        testing::wait(mail::KorvaMailRepository(dataDirectory(), false).saveAccounts({work, home}));
        notes::EncryptedNotesVault notebook(notes::EncryptedNotesVault::folderIn(dataDirectory()));
        testing::wait(notebook.create(QStringLiteral("not defteri parolası")));
        // The rows need the notebook to exist but do not need it open.
        notebook.lock();

        QVERIFY(_server.start());
        // The path is copied into the callback, so the store can ask for its folder at any time
        // without reaching back into this object.
        _host = std::make_shared<secrets::SecretStoreHost>(
            [path = _base.path()]() -> std::optional<std::filesystem::path> { return path.toStdString(); });
        _host->registerOn(_messenger);
        _joinerHost = std::make_shared<secrets::SecretStoreHost>(
            [path = _joinerBase.path()]() -> std::optional<std::filesystem::path> { return path.toStdString(); });
        _joinerHost->registerOn(_joinerMessenger);
        // Starts from the standard options and replaces what would reach outside the test: sync
        // goes to the local server, secrets go through this test's messenger, and the update
        // channel is left empty.
        auto options = KorvaSettingsOptions::standard();
        options.syncService = _server.settings();
        options.messenger = &_messenger;
        options.update.channel = {};
        // The settings state is taken from the application's own page and not built here, so the
        // options reach it as defaults.
        KorvaSettingsWorkspaceState::setDefaultOptions(std::move(options));
    }

    void cleanupTestCase()
    {
        // The options hold a pointer to _messenger, so they are dropped before this object goes
        // away.
        KorvaSettingsWorkspaceState::setDefaultOptions(std::nullopt);
        // No row approves a join, so the tasks may still be waiting for an answer. The server
        // stops first, so that their next request fails and each task can be waited for to its
        // end.
        _server.stop();
        for (auto &join : _joins)
            korva::testing::failureOf(std::move(join));
    }

    // Gives 34 rows, 17 views in two modes, with the light ones first. "top" and "narrow" have no
    // branch in render(), so they show the page as it opens.
    void render_data()
    {
        QTest::addColumn<QString>("mode");
        QTest::addColumn<QSize>("size");
        QTest::addColumn<QString>("what");
        for (const QString &mode : {QStringLiteral("light"), QStringLiteral("dark")}) {
            // The mode ends the row name, so "narrow" in dark mode becomes narrow-dark and its
            // file settings-narrow-dark.png.
            const QByteArray m = mode.toLatin1();
            for (const char *what : {"top", "middle", "bottom", "narrow", "group", "newpassword", "currentpassword",
                                     "changepassword", "install", "forget", "passphrase", "legacy", "direction",
                                     "mergepassword", "join", "device", "pairing"})
                QTest::newRow((QByteArray(what) + "-" + m).constData())
                    << mode << (QByteArray(what) == "narrow" ? QSize(600, 900) : QSize(1280, 860)) << what;
        }
    }

    void render()
    {
        QFETCH(QString, mode);
        QFETCH(QSize, size);
        QFETCH(QString, what);
        // Written again for each row, because the shared directory still holds the mode of the row
        // before.
        QVERIFY(testing::writeAppearance(dataDirectory(), mode));

        testing::AppView app(_messenger);
        const QString error = app.show(size);
        QVERIFY2(error.isEmpty(), qPrintable(error));
        auto &view = app.view;
        QVERIFY(QMetaObject::invokeMethod(app.pageState(), "openSettings"));
        QObject *workspace = app.areaItem("settingsState");
        QVERIFY(workspace);
        auto *state =
            qobject_cast<KorvaSettingsWorkspaceState *>(workspace->property("settingsState").value<QObject *>());
        QVERIFY(state);
        // The steps below read loaded values and open dialogs, so the load has to be finished and
        // without error first.
        QTRY_VERIFY(!state->loading());
        QCOMPARE(state->loadError(), QString());

        auto *scroller = workspace->property("scroller").value<QObject *>();
        // The workspace exposes each dialog as a property, so a dialog is looked up by its
        // property name.
        const auto dialog = [&](const char *name) { return workspace->property(name).value<QObject *>(); };
        if (what == QLatin1String("middle") || what == QLatin1String("bottom")) {
            // The sealing line and the device arrive after the load and change the page's height.
            QTRY_VERIFY(!state->sealingLine().contains(QStringLiteral("bu cihazın güvenli deposunda tutulur")));
            QTest::qWait(200);
            // The largest scroll offset is the content height less the visible height: 2000 of
            // content in a view 800 high gives 1200 for "bottom" and 600 for "middle".
            const qreal height = scroller->property("contentHeight").toReal() - scroller->property("height").toReal();
            scroller->setProperty("contentY", what == QLatin1String("middle") ? height / 2 : height);
        } else if (what == QLatin1String("group")) {
            // QML functions with untyped parameters take QVariant, so the arguments have to be
            // passed as that type for the call to be found.
            QVERIFY(QMetaObject::invokeMethod(dialog("groupDialog"), "show", Q_ARG(QVariant, "ayse@ornek.com.tr"),
                                              Q_ARG(QVariant, "İş")));
        } else if (what == QLatin1String("newpassword")) {
            QVERIFY(QMetaObject::invokeMethod(dialog("newPasswordDialog"), "show"));
        } else if (what == QLatin1String("currentpassword")) {
            QVERIFY(QMetaObject::invokeMethod(dialog("currentPasswordDialog"), "show"));
        } else if (what == QLatin1String("changepassword")) {
            state->changeNotesPassword();
            QVERIFY(state->changeDialogOpen());
            // The first value is not the notebook's password, so the picture shows the dialog
            // after a failed attempt and the notebook keeps its password.
            testing::wait(state->notesPasswordChange(QStringLiteral("x"), QStringLiteral("kısa"), QString()));
        } else if (what == QLatin1String("install")) {
            QVERIFY(QMetaObject::invokeMethod(dialog("installDialog"), "show",
                                              Q_ARG(QVariant, "Korva 1.0.18+19 güncellemesi")));
        } else if (what == QLatin1String("forget")) {
            QVERIFY(QMetaObject::invokeMethod(dialog("forgetDialog"), "open"));
        } else if (what == QLatin1String("passphrase") || what == QLatin1String("legacy")) {
            // One dialog serves both rows; the argument is true for "legacy" and false for
            // "passphrase".
            QVERIFY(QMetaObject::invokeMethod(dialog("passphraseDialog"), "show",
                                              Q_ARG(QVariant, what == QLatin1String("legacy"))));
        } else if (what == QLatin1String("direction")) {
            QVERIFY(QMetaObject::invokeMethod(
                dialog("directionDialog"), "show",
                Q_ARG(QVariant, QStringLiteral("Sunucudaki şifreli sürüm: 7\nBu cihazın son başarılı sürümü: 5\n\n"
                                               "Seçili bölümlerde hedef taraftaki mevcut içerik değiştirilebilir. "
                                               "İleti gövdeleri ve ekler dahil değildir. Parola korumalı KorvaNot "
                                               "için iki cihazda da aynı KorvaNot parolasını kullan."))));
        } else if (what == QLatin1String("mergepassword")) {
            QVERIFY(QMetaObject::invokeMethod(
                dialog("mergePasswordDialog"), "show",
                Q_ARG(QVariant, QStringLiteral("Diğer cihazın KorvaNot parolası")),
                Q_ARG(QVariant, QStringLiteral("Sunucudaki KorvaNot kopyası bu cihazın ana parolasıyla açılmadı. Diğer "
                                               "cihazda kullandığın ana parolayı gir; saklanmaz."))));
        } else if (what == QLatin1String("join")) {
            QVERIFY(QMetaObject::invokeMethod(dialog("joinDialog"), "show"));
        } else if (what == QLatin1String("device") || what == QLatin1String("pairing")) {
            // The profile is created just when there is none yet. A row run by itself therefore
            // works, and a row that finds an earlier profile uses that one.
            if (!state->hasDevice()) {
                testing::wait(state->syncProfileCreation());
                QVERIFY(state->hasDevice());
            }
            // Selects the notes for syncing, so that the sync further down has something to send.
            state->setSyncScope(QStringLiteral("notes"), true);
            scroller->setProperty("contentY", 380);
            if (what == QLatin1String("pairing")) {
                // This has to finish first: it brings up the pairing dialog, whose QR value the
                // second computer needs to join.
                testing::wait(state->pairingQr());
                QVERIFY(state->pairingDialog());
                // A second computer asks to join, so the dialog and the card list its request.
                _joiners.push_back(std::make_unique<sync::KorvaSyncWorkflow>(
                    _server.settings(), _joinerBase.filePath(QStringLiteral("Korva")), &_joinerMessenger));
                // The join is started but not waited for, since it would need an approval that no
                // row gives. Keeping the task holds the request open while the picture is taken.
                _joins.push_back(_joiners.back()->joinProfile(state->pairingDialog()->qrValue(),
                                                              QStringLiteral("Ayşe'nin dizüstü bilgisayarı"), nullptr,
                                                              std::chrono::milliseconds(500)));
                // The request travels through the server before the dialog lists it, so this waits
                // up to 10 seconds for exactly one.
                QTRY_COMPARE_WITH_TIMEOUT(state->pairingDialog()->requests()->size(), 1, 10000);
            } else if (state->lastSyncLabel().isEmpty()) {
                // Runs when no sync has been recorded yet, so the device card has a last sync to
                // show; a later row that finds one does not sync again.
                testing::wait(state->syncSelectedData());
            }
        }
        // Gives opening dialogs and late layout changes time to finish before the window is
        // grabbed.
        QTest::qWait(400);
        const QImage shot = view.grabWindow();
        const QString path =
            QDir(QStringLiteral(KORVA_SCREENSHOT_DIR))
                .filePath(QStringLiteral("settings-%1.png").arg(QString::fromLatin1(QTest::currentDataTag())));
        QVERIFY(shot.save(path));
        // Closes this row's window before the next row opens its own.
        view.close();
    }
};

QTEST_MAIN(SettingsScreenshotsTest)
#include "settings_screenshots_test.moc"
