import QtQuick
import QtQuick.Controls
import QtTest
import Korva.Hub
import Korva.Vault

Item {
    id: root
    width: 1200
    height: 800

    KorvaHubScope.hub: testHub

    Component {
        id: workspaceComponent
        KorvaVaultWorkspace {}
    }

    TestCase {
        name: "VaultLayouts"
        when: windowShown

        function unlocked(width) {
            const ws = createTemporaryObject(workspaceComponent, root, { width: width, height: 760 })
            tryCompare(ws.vaultState, "page", KorvaVaultWorkspaceState.Locked)
            ws.vaultState.submit("qml testi ana parolası", "")
            tryCompare(ws.vaultState, "page", KorvaVaultWorkspaceState.Unlocked, 10000)
            verify(ws.unlockedPage)
            return ws
        }

        function cleanup() {
            testHub.lockVault()
        }

        function test_breakpoint_data() {
            return [{ tag: "979", width: 979, wide: false }, { tag: "980", width: 980, wide: true }]
        }

        function test_breakpoint(data) {
            const ws = unlocked(data.width)
            const page = ws.unlockedPage
            compare(page.wide, data.wide)
            compare(findChild(page, "filterPane").visible, data.wide)
            compare(findChild(page, "detailPane").visible, data.wide)
            compare(findChild(page, "filterChips").visible, !data.wide)
            const list = findChild(page, "listPane")
            compare(list.width, data.wide ? 360 : data.width)
            if (data.wide)
                compare(findChild(page, "filterPane").width, 220)
        }

        function test_chips() {
            const ws = unlocked(700)
            const chips = findChild(ws.unlockedPage, "filterChips")
            // The row's chips are made when the list lays itself out, a frame after the unlock.
            tryVerify(() => findChild(chips, "chip:weak") !== null)
            const weak = findChild(chips, "chip:weak")
            tryCompare(weak, "text", "Zayıf (2)")
            mouseClick(weak)
            compare(ws.vaultState.filterKey, "weak")
            compare(ws.vaultState.visibleCount, 2)
            verify(weak.checked)
            mouseClick(findChild(chips, "chip:all"))
            compare(ws.vaultState.visibleCount, 3)
        }

        function test_detailPageClosesOnLock() {
            const ws = unlocked(700)
            const list = findChild(ws.unlockedPage, "entryList")
            tryVerify(() => list.count === 3)
            const row = list.itemAtIndex(0)
            mouseClick(row)
            tryVerify(() => ws.openDetailPage !== null && ws.openDetailPage.opened)
            compare(ws.openDetailPage.title, ws.vaultState.pageDetail.typeLabel)
            testHub.lockVault()
            tryCompare(ws, "openDetailPage", null)
            compare(ws.vaultState.page, KorvaVaultWorkspaceState.Locked)
        }

        function test_emptyStates() {
            const ws = unlocked(1100)
            const field = findChild(ws.unlockedPage, "vaultSearch")
            field.forceActiveFocus()
            keyClick(Qt.Key_Z)
            keyClick(Qt.Key_Z)
            compare(ws.vaultState.searchText, "zz")
            const empty = findChild(ws.unlockedPage, "emptyState")
            tryVerify(() => empty.visible)
            compare(empty.title, "Eşleşen kayıt yok")
            mouseClick(findChild(ws.unlockedPage, "clearSearch"))
            compare(ws.vaultState.searchText, "")
            tryVerify(() => !empty.visible)
        }
    }
}
