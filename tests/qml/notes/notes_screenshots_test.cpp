/*
 * Starts the application once per data row, brings the notes area to a chosen screen and saves the
 * window as a PNG. Each row has its own temporary data folder; the appearance, the notebook and
 * the settings are written there before the application is shown. render() then drives the screens
 * through their QML properties and invokable methods, and waits for each state before it uses the
 * next object. fillNotebook() supplies the pages and returns the id of the one that the later
 * steps expand and open.
 */
#include "app/features/notes/encrypted_notes_vault.h"
#include "app/features/notes/notes_security_settings.h"
#include "host/secret_store/channel_binding.h"
#include "tests/app/features/notes/notes_test_support.h"
#include "tests/support/app_view.h"

#include <QDir>
#include <QFile>
#include <QQuickItem>
#include <QQuickView>
#include <QTemporaryDir>
#include <QTest>

using namespace korva::notes;

namespace {

// Used both to create the notebook and to unlock it in the application, so the two places have to
// share it.
const QString kPassword = QStringLiteral("ekran görüntüsü 2024");

} // namespace

// The notes area as the application shows it: create, unlock, recovery and the workbench, wide and
// narrow, light and dark, saved as PNGs for a look by eye.
class NotesScreenshotsTest : public QObject {
    Q_OBJECT

    QString fillNotebook(EncryptedNotesVault &vault)
    {
        using T = NoteBlockType;
        // A page without a parent stands at the top level. It is created with a title alone; its
        // blocks, icon and favorite mark follow in a second save.
        KorvaNote plan = notes_test::wait(vault.createPage(std::nullopt, QStringLiteral("Proje planı")));
        // copyWith changes just the named fields, and the saved result replaces the local copy.
        plan = notes_test::wait(vault.savePage(plan.copyWith(
            {.blocks =
                 NoteBlocks{NoteBlock(T::heading1, QStringLiteral("Bu hafta")),
                            NoteBlock(T::paragraph, QStringLiteral("Sürüm öncesi son kontroller ve toplantı notları.")),
                            NoteBlock(T::todo, QStringLiteral("Yedekleri doğrula"), true),
                            NoteBlock(T::todo, QStringLiteral("Çeviri metinlerini gözden geçir")),
                            NoteBlock(T::bullet, QStringLiteral("Şifreli eşitleme")),
                            NoteBlock(T::bullet, QStringLiteral("Güncelleme imzası")),
                            NoteBlock(T::numbered, QStringLiteral("Hazırla")),
                            NoteBlock(T::numbered, QStringLiteral("Dene")),
                            NoteBlock(T::quote, QStringLiteral("Önce güvenlik, sonra hız.")),
                            NoteBlock(T::callout, QStringLiteral("Parolanı unutursan notlar kurtarılamaz.")),
                            NoteBlock(T::code, QStringLiteral("korva-cli notes list")), NoteBlock(T::divider),
                            NoteBlock(T::heading2, QStringLiteral("Sonra"))},
             .icon = QStringLiteral("📌"),
             .favorite = true})));
        // The next two pages are children of the plan, so they show in the tree once it is
        // expanded.
        notes_test::wait(vault.createPage(plan.id(), QStringLiteral("Toplantı notları")));
        KorvaNote ideas = notes_test::wait(vault.createPage(plan.id(), QStringLiteral("Fikirler")));
        notes_test::wait(vault.savePage(ideas.copyWith({.icon = QStringLiteral("💡")})));
        notes_test::wait(vault.createPage(std::nullopt, QStringLiteral("Alışveriş listesi")));
        // An empty title, so the pictures also show how an untitled page is listed.
        notes_test::wait(vault.createPage(std::nullopt, QString()));
        return plan.id();
    }

private slots:
    // Gives 22 rows: four screens in two modes and two sizes make 16, "page" adds 2 narrow ones,
    // and "slash" and "icons" add 4 wide ones. The row name later becomes part of the file name.
    void render_data()
    {
        QTest::addColumn<QString>("screen");
        QTest::addColumn<QString>("mode");
        QTest::addColumn<QSize>("size");
        for (const char *screen : {"create", "unlock", "recovery", "workbench", "page"})
            for (const char *mode : {"light", "dark"}) {
                // "page" has no wide row, because it shows a page opened through openMobile; the
                // wide workbench shows the page beside the list.
                if (qstrcmp(screen, "page") != 0)
                    QTest::addRow("%s-wide-%s", screen, mode) << screen << mode << QSize(1280, 720);
                QTest::addRow("%s-narrow-%s", screen, mode) << screen << mode << QSize(600, 900);
            }
        // The "/" menu under a block and the icon picker, over the wide workbench.
        for (const char *screen : {"slash", "icons"})
            for (const char *mode : {"light", "dark"})
                QTest::addRow("%s-wide-%s", screen, mode) << screen << mode << QSize(1280, 720);
    }

    void render()
    {
        QFETCH(QString, screen);
        QFETCH(QString, mode);
        QFETCH(QSize, size);
        QTemporaryDir base;
        // Set before the application is built, so it finds this row's folder and not the user's
        // own data.
        qputenv("LOCALAPPDATA", QFile::encodeName(base.path()));
        const QString data = QDir(base.path()).filePath(QStringLiteral("Korva"));
        QVERIFY(korva::testing::writeAppearance(data, mode));

        korva::bridge::Messenger messenger;
        // Held in a local declared before the application view, so it is still there while the
        // view is being destroyed.
        auto host = korva::secrets::registerSecretChannels(messenger);
        const QString folder = EncryptedNotesVault::folderIn(data);
        QString planId;
        if (screen != QLatin1String("create")) {
            // The inner scope ends this vault before the application opens the same folder.
            EncryptedNotesVault vault(folder);
            notes_test::wait(vault.create(kPassword));
            planId = fillNotebook(vault);
        }
        if (screen == QLatin1String("recovery"))
            KorvaNotesSecuritySettings{false}.save(data);

        korva::testing::AppView app(messenger);
        const QString error = app.show(size);
        QVERIFY2(error.isEmpty(), qPrintable(error));
        auto &view = app.view;
        auto *workspace = app.showArea(1, "workspaceState");
        QVERIFY(workspace);
        auto *state = workspace->property("workspaceState").value<QObject *>();
        // The "create" row passes through here too: both a missing and a locked notebook are
        // reported as "locked", and what differs is whether the folder holds a notebook.
        QTRY_COMPARE(state->property("screen").toString(), QStringLiteral("locked"));
        if (screen == QLatin1String("recovery"))
            QTRY_VERIFY(state->property("recovery").toBool());
        // Both of these rows need an open page, so they go through the unlock steps below as the
        // workbench does.
        const bool overEditor = screen == QLatin1String("slash") || screen == QLatin1String("icons");
        if (screen == QLatin1String("workbench") || screen == QLatin1String("page") || overEditor) {
            QVERIFY(QMetaObject::invokeMethod(state, "submit", Q_ARG(QString, kPassword), Q_ARG(QString, QString())));
            QTRY_COMPARE(state->property("screen").toString(), QStringLiteral("workbench"));
            QObject *bench = nullptr;
            // The workbench object may come later than the change of state, so it is polled for
            // until it is not null.
            QTRY_VERIFY((bench = workspace->property("workbench").value<QObject *>()));
            auto *benchState = bench->property("benchState").value<QObject *>();
            QVERIFY(!planId.isEmpty());
            // Opens the plan's branch, so its two child pages appear in the list.
            QVERIFY(QMetaObject::invokeMethod(benchState, "toggleExpanded", Q_ARG(QString, planId)));
            // Three cases: "page" opens the plan in the narrow layout, a width of at least 900
            // selects it beside the list, and the narrow workbench does neither. At 600 wide the
            // picture therefore shows the list, at 1280 the list and the page.
            if (screen == QLatin1String("page"))
                QVERIFY(QMetaObject::invokeMethod(benchState, "openMobile", Q_ARG(QString, planId)));
            else if (size.width() >= 900)
                QVERIFY(QMetaObject::invokeMethod(benchState, "select", Q_ARG(QString, planId)));
            if (overEditor) {
                QObject *editor = nullptr;
                QTRY_VERIFY((editor = bench->property("editor").value<QObject *>()));
                auto *edState = editor->property("editorState").value<QObject *>();
                if (screen == QLatin1String("slash")) {
                    // "/ba" in the paragraph under the heading: the three headings match.
                    QVERIFY(QMetaObject::invokeMethod(edState, "onText", Q_ARG(int, 1),
                                                      Q_ARG(QString, QStringLiteral("/ba"))));
                    // The text must have taken effect before the picture is taken, so this waits
                    // until the menu index has changed.
                    QTRY_COMPARE(edState->property("menuIndex").toInt(), 1);
                } else {
                    auto *dialog = editor->property("iconDialog").value<QObject *>();
                    QVERIFY(QMetaObject::invokeMethod(dialog, "open"));
                }
            }
        }
        // Let the editor, the icon font and the theme settle.
        QTest::qWait(400);
        const QImage shot = view.grabWindow();
        QVERIFY(!shot.isNull());
        // The row name keeps the pictures apart, for example notes-unlock-wide-dark.png; a new run
        // overwrites the old files.
        const QString path =
            QDir(QStringLiteral(KORVA_SCREENSHOT_DIR))
                .filePath(QStringLiteral("notes-%1.png").arg(QString::fromLatin1(QTest::currentDataTag())));
        // QImage::save does not create folders. mkpath also succeeds when the folder is already
        // there.
        QVERIFY(QDir().mkpath(QStringLiteral(KORVA_SCREENSHOT_DIR)));
        QVERIFY(shot.save(path));
        view.close();
    }
};

QTEST_MAIN(NotesScreenshotsTest)
#include "notes_screenshots_test.moc"
