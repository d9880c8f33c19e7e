/*
 * Checks the state behind the workspace window: which area is shown, whether settings cover it,
 * which screen URL belongs to it and when the vaults lock. Except for the last test, each one
 * builds a Page, drives its state directly, through the hub or through window events, and reads
 * the outcome from getters, signal counts, the manual clock or a vault's unlocked flag. Idle time
 * is advanced by hand, while the window tests wait for a real window to be exposed. The last test
 * checks how a stored theme mode and the desktop's brightness combine.
 */
#include "app/main/korva_app_state.h"
#include "app/main/korva_screens.h"
#include "app/main/workspace_page_state.h"
#include "hub_test_support.h"

#include <QQuickWindow>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QWheelEvent>

using namespace std::chrono_literals;
using namespace korva::hub;
using namespace korva::hub::testing;
using korva::shell::WorkspacePageState;
using korva::theme::KorvaAppearance;

namespace {

// Member order matters: state is built from clock, and changed attaches to state, so both must
// follow what they use. Destruction runs the other way, which lets the spy go before the object it
// watches.
struct Page {
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    WorkspacePageState state{KorvaHub::Options{testVaults(), testVaults(), clock, false}};
    QSignalSpy changed{&state, &WorkspacePageState::stateChanged};

    // Sets the unlocked flag by hand instead of going through an unlock, so tests can watch for
    // the moment the hub clears it. The reference points at the vault the hub handed out for this
    // path.
    TestVault &unlockedPasswordVault()
    {
        auto &vault = asTest(state.hub()->passwordVaultFor(QStringLiteral("/data/Korva/KorvaKasa")));
        vault.unlocked = true;
        return vault;
    }
};

} // namespace

// Page is built afresh in each test that uses it, so signal counts and clock counters start from
// zero. The registered screen URLs are the exception: they are set through free functions and
// outlive a Page.
class WorkspacePageStateTest : public QObject {
    Q_OBJECT

private slots:
    void startsOnMailWithSettingsClosed()
    {
        Page page;
        QCOMPARE(page.state.section(), KorvaArea::Mail);
        QVERIFY(!page.state.settingsOpen());
        QCOMPARE(page.state.title(), QStringLiteral("KorvaPost"));
        QCOMPARE(page.state.sections()->rowCount(), 3);
        // Row 2 is the vault area, the same number contentKey() gives for it in the next test.
        QCOMPARE(page.state.sections()->data(page.state.sections()->index(2), Qt::DisplayRole).toString(),
                 QStringLiteral("KorvaKasa"));
    }

    void settingsNeverChangeTheRememberedSection()
    {
        Page page;
        page.state.select(KorvaArea::Vault);
        page.state.openSettings();
        QCOMPARE(page.state.title(), QStringLiteral("Ayarlar"));
        // Settings get key 3, one past the last area row (0 to 2), so opening them changes the key
        // whichever area lies beneath.
        QCOMPARE(page.state.contentKey(), 3);
        QCOMPARE(page.state.section(), KorvaArea::Vault);
        page.state.closeSettings();
        QCOMPARE(page.state.title(), QStringLiteral("KorvaKasa"));
        QCOMPARE(page.state.contentKey(), 2);

        page.state.openSettings();
        page.state.select(KorvaArea::Notes); // one change: area shown, settings closed
        QVERIFY(!page.state.settingsOpen());
        QCOMPARE(page.state.section(), KorvaArea::Notes);
        // The five changes are: Vault selected, settings opened, settings closed, settings opened
        // again, Notes selected. The last one both switches the area and closes settings, yet
        // counts once.
        QCOMPARE(page.changed.count(), 5);

        // Selecting the area already shown is no change, and index 7 lies outside the three rows
        // and is ignored, so the count stays at five.
        page.state.select(KorvaArea::Notes);
        page.state.selectIndex(7);
        QCOMPARE(page.changed.count(), 5);
    }

    // The changes column separates a request that alters something from one that does not. Asking
    // for the shown area gives 0 changes, but 1 when settings cover it, because they have to
    // close.
    void followsRequests_data()
    {
        QTest::addColumn<KorvaArea>("shown");
        QTest::addColumn<bool>("settingsOpen");
        QTest::addColumn<KorvaArea>("requested");
        QTest::addColumn<KorvaArea>("section");
        QTest::addColumn<int>("changes");
        QTest::newRow("other area") << KorvaArea::Mail << false << KorvaArea::Notes << KorvaArea::Notes << 1;
        QTest::newRow("shown area") << KorvaArea::Notes << false << KorvaArea::Notes << KorvaArea::Notes << 0;
        QTest::newRow("shown area under settings")
            << KorvaArea::Vault << true << KorvaArea::Vault << KorvaArea::Vault << 1;
        QTest::newRow("other area under settings")
            << KorvaArea::Vault << true << KorvaArea::Mail << KorvaArea::Mail << 1;
    }

    void followsRequests()
    {
        QFETCH(KorvaArea, shown);
        QFETCH(bool, settingsOpen);
        QFETCH(KorvaArea, requested);
        Page page;
        page.state.select(shown);
        if (settingsOpen)
            page.state.openSettings();
        // The setup calls above emit stateChanged themselves, so the spy is emptied to count just
        // what the request causes.
        page.changed.clear();
        page.state.hub()->request(KorvaOpenRequest(requested, QStringLiteral("id-1")));
        QTEST(page.state.section(), "section");
        QVERIFY(!page.state.settingsOpen());
        // The cast is needed because QTEST compares with the int column and the spy's count has
        // another integer type.
        QTEST(int(page.changed.count()), "changes");
        // The target area's screen takes the request itself.
        QVERIFY(page.state.hub()->pending());
        QCOMPARE(page.state.hub()->pending()->id(), QStringLiteral("id-1"));

        // Other notifications (a vault locking) follow nothing once the request is taken.
        page.state.hub()->take(requested);
        page.state.select(KorvaArea::Mail == shown ? KorvaArea::Vault : KorvaArea::Mail);
        page.state.hub()->notifyListeners();
        QVERIFY(page.state.section() != shown || shown == KorvaArea::Mail);
    }

    void contentComesFromTheRegisteredScreens()
    {
        Page page;
        // With no screen registered for the area shown, the URL is empty rather than an error.
        QVERIFY(page.state.contentUrl().isEmpty());
        const QUrl notes(QStringLiteral("qrc:/Korva/Notes/KorvaNotesWorkspace.qml"));
        const QUrl settings(QStringLiteral("qrc:/Korva/Settings/KorvaSettingsWorkspace.qml"));
        korva::shell::registerAreaScreen(KorvaArea::Notes, notes);
        korva::shell::registerSettingsScreen(settings);
        page.state.select(KorvaArea::Notes);
        QCOMPARE(page.state.contentUrl(), notes);
        page.state.openSettings();
        QCOMPARE(page.state.contentUrl(), settings);
        // Vault has no screen registered here, so an empty URL also proves that selecting an area
        // stops the settings URL from being used.
        page.state.select(KorvaArea::Vault);
        QVERIFY(page.state.contentUrl().isEmpty());
        // Registrations are shared by the whole process, so they are replaced with empty URLs to
        // keep later tests independent of this one.
        korva::shell::registerAreaScreen(KorvaArea::Notes, {});
        korva::shell::registerSettingsScreen({});
    }

    void everyActivityRestartsTheIdleTimer()
    {
        Page page;
        auto &vault = page.unlockedPasswordVault();
        QQuickWindow window;
        window.resize(400, 300);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        // Activity is observed through the window given here. Nothing has started the idle timer
        // before this point, as the first count of 1 below confirms.
        page.state.setWindow(&window);

        QTest::mousePress(&window, Qt::LeftButton, {}, QPoint(10, 10));
        QTest::mouseRelease(&window, Qt::LeftButton, {}, QPoint(10, 10));
        // Press and release together start the timer once, unlike a key, where both halves count.
        QCOMPARE(page.clock->started, 1);
        QWheelEvent wheel(QPointF(10, 10), QPointF(10, 10), {}, QPoint(0, 120), Qt::NoButton, {}, Qt::NoScrollPhase,
                          false);
        QCoreApplication::sendEvent(&window, &wheel);
        QCOMPARE(page.clock->started, 2);
        QTest::keyClick(&window, Qt::Key_A); // press and release
        QCOMPARE(page.clock->started, 4);
        // Four starts but one running timer: a restart has to replace the previous timer, or an
        // old one would still lock the vault too early.
        QCOMPARE(page.clock->running(), 1);

        page.clock->advance(299s);
        QVERIFY(vault.unlocked);
        // This key arrives 299 seconds into the idle time and starts it over. The vault therefore
        // survives another 299 seconds, 598 after the first key, and locks one second later, at
        // exactly 300 seconds without activity.
        QTest::keyClick(&window, Qt::Key_B);
        page.clock->advance(299s);
        QVERIFY(vault.unlocked);
        page.clock->advance(1s);
        QVERIFY(!vault.unlocked);

        // Detaching the window ends the observation, so the key sent below starts no timer even
        // though the vault is unlocked again.
        page.state.setWindow(nullptr);
        vault.unlocked = true;
        QTest::keyClick(&window, Qt::Key_C);
        QCOMPARE(page.clock->running(), 0);
    }

    // The modifiers have to match exactly: Ctrl or Meta alone opens the search, while an added
    // Shift or Alt does not.
    void searchShortcut_data()
    {
        QTest::addColumn<int>("modifiers");
        QTest::addColumn<int>("key");
        QTest::addColumn<bool>("opens");
        QTest::newRow("Ctrl+K") << int(Qt::ControlModifier) << int(Qt::Key_K) << true;
        QTest::newRow("Meta+K") << int(Qt::MetaModifier) << int(Qt::Key_K) << true;
        QTest::newRow("Ctrl+Shift+K") << int(Qt::ControlModifier | Qt::ShiftModifier) << int(Qt::Key_K) << false;
        QTest::newRow("Ctrl+Alt+K") << int(Qt::ControlModifier | Qt::AltModifier) << int(Qt::Key_K) << false;
        QTest::newRow("K") << 0 << int(Qt::Key_K) << false;
        QTest::newRow("Ctrl+J") << int(Qt::ControlModifier) << int(Qt::Key_J) << false;
    }

    void searchShortcut()
    {
        QFETCH(int, modifiers);
        QFETCH(int, key);
        Page page;
        QQuickWindow window;
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        page.state.setWindow(&window);
        QSignalSpy search(&page.state, &WorkspacePageState::searchRequested);
        QTest::keyClick(&window, Qt::Key(key), Qt::KeyboardModifiers(modifiers));
        // The comparison yields a bool to match the column. In rows that must not open the search
        // the count stays 0, so this check and the one after the repeat both give false.
        QTEST(search.count() == 1, "opens");
        // Key repeats count too.
        QKeyEvent repeat(QEvent::KeyPress, key, Qt::KeyboardModifiers(modifiers), QString(), true);
        QCoreApplication::sendEvent(&window, &repeat);
        QTEST(search.count() == 2, "opens");
    }

    void minimisingLocksLikeHiding()
    {
        Page page;
        auto &vault = page.unlockedPasswordVault();
        auto &notes = asTest(page.state.hub()->notesVaultFor(QStringLiteral("/data/Korva/KorvaNot")));
        notes.unlocked = true;
        QQuickWindow window;
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        page.state.setWindow(&window);
        window.showMinimized();
        // The window state change may arrive later through the event loop, hence the retrying
        // check. The notes vault is then checked without waiting, so it must already be locked by
        // the time the password vault is.
        QTRY_VERIFY(!vault.unlocked);
        QVERIFY(!notes.unlocked);
    }

    void leavingDisposesTheHub()
    {
        // Held by pointer so that the page, and the hub with it, can be destroyed in the middle of
        // the test.
        auto page = std::make_unique<Page>();
        auto &vault = page->unlockedPasswordVault();
        // The vault reference is read after the page is gone, so the vault object has to outlive
        // the hub; held is taken beforehand for that.
        auto held = page->state.hub()->passwordVault();
        page->state.hub()->touch();
        page.reset();
        QVERIFY(!vault.unlocked);
    }

    void rootResolvesTheBrightness_data()
    {
        QTest::addColumn<QByteArray>("file");
        QTest::addColumn<bool>("systemDark");
        QTest::addColumn<bool>("dark");
        QTest::newRow("system, light desktop") << QByteArray() << false << false;
        QTest::newRow("system, dark desktop") << QByteArray() << true << true;
        QTest::newRow("light on a dark desktop") << QByteArray("{\"themeMode\":\"light\"}") << true << false;
        QTest::newRow("dark on a light desktop") << QByteArray("{\"themeMode\":\"dark\"}") << false << true;
    }

    void rootResolvesTheBrightness()
    {
        QFETCH(QByteArray, file);
        QFETCH(bool, systemDark);
        QTemporaryDir dir;
        // A null array means that no file is written at all, which is the case of a first start.
        // The block also closes the file, so its bytes are on disk before start() reads them.
        if (!file.isNull()) {
            QFile out(dir.filePath(QStringLiteral("appearance.json")));
            QVERIFY(out.open(QIODevice::WriteOnly));
            out.write(file);
        }
        const QString data = dir.path();
        korva::shell::KorvaAppState root([data] { return std::optional<QString>(data); });
        QSignalSpy darkChanged(&root, &korva::shell::KorvaAppState::darkChanged);
        root.setSystemDark(systemDark);
        QCOMPARE(root.dark(), systemDark); // the first frame follows the desktop
        root.start();
        // In the row "dark on a light desktop" dark() is false before start(), true once the file
        // is loaded, and false again when the mode is set back to System below.
        QTEST(root.dark(), "dark");
        root.appearance()->set(KorvaAppearance::ThemeMode::System);
        QCOMPARE(root.dark(), systemDark);
    }
};

QTEST_MAIN(WorkspacePageStateTest)
#include "workspace_page_state_test.moc"
