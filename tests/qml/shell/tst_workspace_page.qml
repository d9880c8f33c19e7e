import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtTest
import Korva.Theme
import Korva.Hub
import Korva.Shell

Item {
    id: root
    width: 1280
    height: 720

    Component {
        id: appComponent
        KorvaApp {
            height: 720
        }
    }

    SignalSpy {
        id: searchSpy
        signalName: "searchRequested"
    }

    TestCase {
        name: "WorkspacePage"
        when: windowShown

        function createApp(width) {
            const app = createTemporaryObject(appComponent, root, { width: width })
            verify(app)
            waitForRendering(app)
            tryVerify(() => app.page.content.item)
            searchSpy.clear()
            searchSpy.target = app.page.pageState
            return app
        }

        function areaItems(page) {
            return [findChild(page, "navigation-0"), findChild(page, "navigation-1"), findChild(page, "navigation-2")]
        }

        function test_breakpointKeepsAreaAndSettings() {
            const app = createApp(1000)
            const page = app.page
            const state = page.pageState
            verify(page.wide)
            verify(findChild(page, "desktopNavigation").visible)
            verify(findChild(page, "desktopHeader").visible)
            verify(!findChild(page, "narrowAppBar").visible)
            verify(!findChild(page, "bottomBar").visible)
            // A wide window never makes the narrow layout's bars.
            compare(findChild(page, "narrowAppBar").item, null)
            compare(findChild(page, "bottomBar").item, null)

            state.selectIndex(KorvaArea.Notes)
            const screen = page.content.item
            compare(screen.objectName, "testArea")
            app.width = 759
            verify(!page.wide)
            verify(findChild(page, "narrowAppBar").visible)
            verify(findChild(page, "compactLockup").visible)
            verify(findChild(page, "bottomBar").visible)
            verify(!findChild(page, "desktopNavigation").visible)
            compare(state.section, KorvaArea.Notes)
            // A resize is no switch: the shown screen stays.
            compare(page.content.item, screen)

            state.openSettings()
            verify(!findChild(page, "bottomBar").visible)
            verify(findChild(page, "appBarTitle").visible)
            verify(!findChild(page, "searchButton").visible)
            verify(!findChild(page, "settingsButton").visible)
            app.width = 760
            verify(page.wide)
            verify(state.settingsOpen)
            compare(state.section, KorvaArea.Notes)
            app.width = 600
            const back = findChild(page, "backButton")
            verify(back.visible)
            mouseClick(back)
            verify(!state.settingsOpen)
            compare(state.section, KorvaArea.Notes)
            verify(findChild(page, "bottomBar").visible)
        }

        function test_bottomBarAndNarrowButtons() {
            const app = createApp(600)
            const page = app.page
            const bar = findChild(page, "bottomBar")
            // The third destination of three.
            mouseClick(bar, bar.width * 5 / 6, bar.height / 2)
            compare(page.pageState.section, KorvaArea.Vault)
            mouseClick(findChild(page, "searchButton"))
            compare(searchSpy.count, 1)
            tryCompare(page.search, "opened", true)
            page.search.close()
            tryCompare(page.search, "visible", false)
            mouseClick(findChild(page, "settingsButton"))
            verify(page.pageState.settingsOpen)
            compare(page.pageState.section, KorvaArea.Vault)
        }

        // Every shortcut opens the search; it is closed again before the next key.
        function shortcut(page, key, modifiers) {
            keyClick(key, modifiers)
            if (page.search.opened || page.search.visible) {
                page.search.close()
                tryCompare(page.search, "visible", false)
            }
        }

        function test_searchShortcutFromEveryAreaAndSettings() {
            const app = createApp(1280)
            const state = app.page.pageState
            for (let section = 0; section < 3; ++section) {
                state.selectIndex(section)
                shortcut(app.page, Qt.Key_K, Qt.ControlModifier)
                shortcut(app.page, Qt.Key_K, Qt.MetaModifier)
            }
            state.openSettings()
            shortcut(app.page, Qt.Key_K, Qt.ControlModifier)
            shortcut(app.page, Qt.Key_K, Qt.MetaModifier)
            compare(searchSpy.count, 8)
            keyClick(Qt.Key_K, Qt.ControlModifier | Qt.ShiftModifier)
            keyClick(Qt.Key_K)
            compare(searchSpy.count, 8)
            verify(!app.page.search.visible)

            // Also while a text field of the area has the focus; the field keeps its text.
            state.selectIndex(KorvaArea.Notes)
            const field = app.page.content.item.field
            field.text = "abc"
            field.cursorPosition = 1
            field.forceActiveFocus()
            keyClick(Qt.Key_K, Qt.ControlModifier)
            compare(searchSpy.count, 9)
            compare(field.text, "abc")
            tryCompare(app.page.search, "opened", true)
            app.page.search.close()
            tryCompare(app.page.search, "visible", false)
            // Other keys still reach the field.
            field.forceActiveFocus()
            keyClick(Qt.Key_X)
            compare(field.text, "axbc")

            mouseClick(findChild(app.page, "searchBox"))
            compare(searchSpy.count, 10)
            tryCompare(app.page.search, "opened", true)
        }

        function test_searchDialogAndPage() {
            const app = createApp(1280)
            const page = app.page
            page.pageState.openSearch()
            const search = page.search
            tryCompare(search, "opened", true)
            // The card: at most 640 wide, centred, in the upper part of the window.
            compare(search.width, 640)
            compare(search.x, (1280 - 640) / 2)
            verify(search.y < (720 - search.height) / 2)
            const field = findChild(search.contentItem, "searchField")
            verify(field.activeFocus)
            compare(field.placeholderText, "Notlarda, kasada ve postada ara")
            const lines = findChild(search.contentItem, "searchLines")
            compare(lines.count, 3)

            // Down wraps, Enter picks "Kasaya git" and the vault area opens.
            keyClick(Qt.Key_Up)
            compare(search.panel.state.selected, 2)
            keyClick(Qt.Key_Down)
            compare(search.panel.state.selected, 0)
            keyClick(Qt.Key_Up)
            keyClick(Qt.Key_Return)
            tryCompare(search, "visible", false)
            compare(page.pageState.section, KorvaArea.Vault)

            // Both stores locked: after a query, "Sonuç yok" and the hint naming both.
            page.pageState.openSearch()
            tryCompare(search, "opened", true)
            keyClick(Qt.Key_Z)
            keyClick(Qt.Key_Z)
            const hint = findChild(search.contentItem, "lockedHint")
            compare(hint.text, "KorvaNot ve KorvaKasa kilitli; aramaya katmak için aç.")
            tryCompare(findChild(search.contentItem, "noResults"), "visible", true)
            keyClick(Qt.Key_Escape)
            tryCompare(search, "visible", false)
            compare(page.pageState.section, KorvaArea.Vault)

            // Opened again, nothing of the last query is left.
            page.pageState.openSearch()
            tryCompare(search, "opened", true)
            compare(findChild(search.contentItem, "searchField").text, "")
            search.close()
            tryCompare(search, "visible", false)

            // Narrow: a page of its own with "Ara" and a way back.
            app.width = 600
            page.pageState.openSearch()
            tryCompare(search, "opened", true)
            compare(search.width, 600)
            compare(search.height, app.height)
            mouseClick(findChild(search.contentItem, "searchBack"))
            tryCompare(search, "visible", false)
        }

        function test_settingsInTheWideLayout() {
            const app = createApp(1280)
            const page = app.page
            const items = areaItems(page)
            verify(items[0].selected && !items[1].selected && !items[2].selected)
            compare(findChild(page, "headerTitle").text, "KorvaPost")
            mouseClick(findChild(page, "navigation-settings"))
            verify(page.pageState.settingsOpen)
            verify(findChild(page, "navigation-settings").selected)
            for (const item of items)
                verify(!item.selected)
            compare(findChild(page, "headerTitle").text, "Ayarlar")
            mouseClick(items[2])
            verify(!page.pageState.settingsOpen)
            verify(items[2].selected)
            compare(findChild(page, "headerTitle").text, "KorvaKasa")
            compare(findChild(page, "versionLine").text, "Sürüm 1.0.17 (18)")
        }

        function test_hubRequestsSwitchAreas() {
            const app = createApp(1280)
            const state = app.page.pageState
            state.hub.requestArea(KorvaArea.Notes, "page-1")
            compare(state.section, KorvaArea.Notes)
            compare(app.page.content.item.objectName, "testArea")
            state.openSettings()
            state.hub.requestArea(KorvaArea.Notes)
            verify(!state.settingsOpen)
            compare(state.section, KorvaArea.Notes)
            state.hub.requestArea(KorvaArea.Vault)
            compare(state.section, KorvaArea.Vault)
        }

        // The window shows its sidebar and header first; the area's screen is made after that frame.
        function test_firstScreenFollowsTheFirstFrame() {
            const app = createTemporaryObject(appComponent, root, { width: 1280 })
            verify(app)
            verify(!app.page.content.item)
            verify(!app.page.pageState.windowDrawn)
            tryVerify(() => app.page.content.item)
            verify(app.page.pageState.windowDrawn)
            compare(findChild(app.page.content.item, "unavailableTitle").text, "KorvaPost")
        }

        function test_everySwitchCreatesTheScreenAnew() {
            const app = createApp(1280)
            const page = app.page
            const state = page.pageState
            const mail = page.content.item
            compare(findChild(mail, "unavailableTitle").text, "KorvaPost")
            compare(findChild(mail, "unavailableText").text, "Bu alan bu sürümde henüz yer almıyor.")

            state.selectIndex(KorvaArea.Notes)
            const first = page.content.item
            compare(first.objectName, "testArea")
            compare(first.hub, state.hub)
            compare(first.hubAtStart, state.hub)
            compare(first.appearance, app.appState.appearance)
            const gone = createTemporaryObject(spyComponent, root, { target: first })
            state.selectIndex(KorvaArea.Notes)
            compare(page.content.item, first)

            state.openSettings()
            compare(gone.count, 1)
            compare(findChild(page.content.item, "unavailableTitle").text, "Ayarlar")
            state.closeSettings()
            verify(page.content.item !== first)
            compare(page.content.item.objectName, "testArea")
        }

        Component {
            id: spyComponent
            SignalSpy {
                signalName: "gone"
            }
        }

        function test_themeChange() {
            const app = createApp(1280)
            const appearance = app.appState.appearance
            compare(appearance.mode, KorvaAppearance.System)
            appearance.set(KorvaAppearance.Dark)
            verify(KorvaTheme.dark)
            compare(app.Material.theme, Material.Dark)
            tryCompare(KorvaTheme, "animating", false)
            compare(KorvaTheme.tt.text.toString(), "#e6edf5")
            compare(KorvaTheme.pageBackground.toString(), "#0e141b")
            compare(app.Material.background.toString(), "#0e141b")
            appearance.set(KorvaAppearance.Light)
            tryCompare(KorvaTheme, "animating", false)
            compare(KorvaTheme.tt.text.toString(), "#17263a")
            appearance.set(KorvaAppearance.System)
            tryCompare(KorvaTheme, "animating", false)
        }

        function test_aboutDialog() {
            const app = createApp(1280)
            // Made on first use: the window's first frame does without it.
            compare(app.page.aboutDialog, null)
            mouseClick(findChild(app.page, "aboutButton"))
            const about = app.page.aboutDialog
            tryCompare(about, "opened", true)
            compare(findChild(about.contentItem, "aboutName").text, "Korva")
            compare(findChild(about.contentItem, "aboutVersion").text, "Sürüm 1.0.17 (18)")
            compare(findChild(about.contentItem, "aboutDescription").text,
                    "Posta, notlar ve parolalar tek uygulamada. Notların ve kasan cihazında şifrelenir; "
                    + "eşitleme açıksa veriler sunucuya gitmeden önce şifrelenir.")
            const close = about.standardButton(Dialog.Close)
            verify(close)
            compare(close.text, "Close")
            compare(close.font.capitalization, Font.MixedCase)
            mouseClick(close)
            tryCompare(about, "visible", false)
        }
    }
}
