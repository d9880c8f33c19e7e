import QtQuick
import QtQuick.Controls
import QtTest
import Korva.Theme
import Korva.Notes
import NotesFixture

// The workbench and the page editor as a person uses them: layouts, the tree, typing, dragging a
// block by its handle, and the save when the editor closes.
Item {
    id: root
    width: 1200
    height: 800

    Component {
        id: benchComponent
        NotesWorkbench {
            anchors.fill: parent
        }
    }

    TestCase {
        id: test
        name: "NotesWorkbench"
        when: windowShown

        property var bench: null

        function open(outline, width) {
            root.width = width
            const vault = NotesFixture.notebook(outline)
            bench = createTemporaryObject(benchComponent, root, { vault: vault })
            verify(bench)
            return vault
        }

        function rowOf(title) {
            const list = bench.pageList.listView
            list.forceLayout()
            for (let i = 0; i < list.count; ++i) {
                list.positionViewAtIndex(i, ListView.Contain)
                const item = list.itemAtIndex(i)
                if (item && item.isPage && item.title === title)
                    return item
            }
            return null
        }

        function titles() {
            const out = []
            bench.pageList.listView.forceLayout()
            for (let i = 0; i < bench.pageList.listView.count; ++i) {
                const item = bench.pageList.listView.itemAtIndex(i)
                if (item && item.isPage)
                    out.push(item.title + "@" + item.depth)
            }
            return out.join(",")
        }

        function test_wideLayoutShowsListAndEditor() {
            const vault = open(["Plan", "Alışveriş: - süt"], 1200)
            compare(bench.pageList.width, 280)
            verify(bench.wide)
            tryCompare(findChild(bench, "emptyEditorText"), "text", "Soldan bir sayfa seç")
            mouseClick(rowOf("Alışveriş"))
            tryVerify(() => bench.editor !== null && bench.editor.editorState.exists)
            compare(bench.editor.editorState.title, "Alışveriş")
            compare(bench.editor.blockList.count, 1)
            verify(bench.editor.mapToItem(bench, 0, 0).x >= 280)
        }

        function test_narrowLayoutOpensPagesOnTheirOwnScreen() {
            open(["Plan", "Liste"], 700)
            verify(!bench.wide)
            compare(bench.pageList.width, 700)
            mouseClick(rowOf("Liste"))
            tryVerify(() => bench.benchState.mobileOpen && bench.editor !== null)
            compare(findChild(bench, "pageScreenTitle").text, "Liste")
            mouseClick(findChild(bench, "pageBack"))
            tryVerify(() => !bench.benchState.mobileOpen)
        }

        function test_treeExpandsAndSearchFolds() {
            open(["Proje", "  Görevler", "    Bugün", "Arşiv"], 1200)
            compare(titles(), "Proje@0,Arşiv@0")
            const expander = findChild(rowOf("Proje"), "expander")
            verify(expander.visible)
            mouseClick(expander)
            tryVerify(() => titles() === "Proje@0,Görevler@1,Arşiv@0", 3000, titles())
            const search = bench.pageList.searchField
            search.forceActiveFocus()
            search.text = "gorevler"
            tryVerify(() => titles() === "Görevler@0", 3000, titles())
            mouseClick(findChild(bench, "searchClear"))
            tryVerify(() => titles() === "Proje@0,Görevler@1,Arşiv@0", 3000, titles())
        }

        function test_typingAndDragReorder() {
            const vault = open(["Sayfa: a\nb\nc"], 1200)
            mouseClick(rowOf("Sayfa"))
            tryVerify(() => bench.editor !== null && bench.editor.blockList.count === 3)
            const editor = bench.editor
            const list = editor.blockList
            tryVerify(() => list.itemAtIndex(2) !== null)

            // Drag the first block's handle below the third.
            const first = list.itemAtIndex(0)
            const third = list.itemAtIndex(2)
            const handle = findChild(first, "dragHandle")
            mousePress(handle, handle.width / 2, handle.height / 2)
            const target = third.mapToItem(handle, 0, third.height - 2)
            for (let step = 1; step <= 6; ++step)
                mouseMove(handle, handle.width / 2, handle.height / 2 + (target.y - handle.height / 2) * step / 6)
            mouseRelease(handle, handle.width / 2, target.y)
            tryCompare(editor.editorState, "dirty", true)
            tryVerify(() => list.itemAtIndex(2) && list.itemAtIndex(2).text === "a")
            compare(list.itemAtIndex(0).text, "b")

            // Type "## " and a word into the last block's start: a heading.
            const field = list.itemAtIndex(1).field
            field.forceActiveFocus()
            field.cursorPosition = field.length
            keyClick(Qt.Key_Return)
            tryVerify(() => list.count === 4)
            tryVerify(() => list.itemAtIndex(2).field.activeFocus)
            keyClick(Qt.Key_NumberSign)
            keyClick(Qt.Key_NumberSign)
            keyClick(Qt.Key_Space)
            keyClick(Qt.Key_X)
            tryCompare(list.itemAtIndex(2), "type", 2)
            compare(list.itemAtIndex(2).text, "x")

            // Leaving the page saves at once, even inside the 700 ms.
            bench.benchState.select("")
            tryVerify(() => NotesFixture.blocksOf(vault, "Sayfa") === "p:b|p:c|h2:x|p:a")
        }

        function test_slashMenuAppliesTheFirstMatch() {
            const vault = open(["Boş"], 1200)
            mouseClick(rowOf("Boş"))
            tryVerify(() => bench.editor !== null && bench.editor.blockList.count === 1)
            const list = bench.editor.blockList
            tryVerify(() => list.itemAtIndex(0) !== null)
            const row = list.itemAtIndex(0)
            row.field.forceActiveFocus()
            keyClick(Qt.Key_Slash)
            for (const k of [Qt.Key_K, Qt.Key_O, Qt.Key_D])
                keyClick(k)
            tryVerify(() => row.menuOpen)
            compare(findChild(row, "slashEntries").count, 1)
            keyClick(Qt.Key_Return)
            tryCompare(row, "type", 9)
            compare(row.text, "")
            verify(!row.menuOpen)
        }
    }
}
