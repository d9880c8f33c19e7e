import QtQuick
import QtQuick.Controls
import QtTest
import Korva.Mail

Item {
    id: root
    width: 1300
    height: 800

    Component {
        id: workspaceComponent
        KorvaMailWorkspace {}
    }

    TestCase {
        name: "MailLayouts"
        when: windowShown

        function workspace(width, accounts) {
            mailFixture.prepare(accounts, 4)
            const ws = createTemporaryObject(workspaceComponent, root, { width: width, height: 760 })
            tryCompare(ws.mail, "phase", KorvaMailWorkspaceState.Ready, 5000)
            const list = findChild(ws, "messageList")
            tryVerify(() => list.count === 4 * accounts && list.itemAtIndex(0) !== null)
            // The refresh after the first frame fails against the closed port; let it end.
            tryVerify(() => !ws.mail.sourceSyncing, 5000)
            return ws
        }

        function test_widths_data() {
            return [
                { tag: "699", width: 699, mode: 0, list: 699, page: true },
                { tag: "700", width: 700, mode: 1, list: 451, page: true },
                { tag: "1099", width: 1099, mode: 1, list: 850, page: true },
                { tag: "1100", width: 1100, mode: 2, list: 380, page: false },
            ]
        }

        function test_widths(data) {
            const ws = workspace(data.width, 2)
            compare(ws.mode, data.mode)
            const sidebar = findChild(ws, "mailSidebar")
            compare(sidebar.visible, data.mode >= 1)
            if (sidebar.visible)
                compare(sidebar.width, 248)
            compare(findChild(ws, "mailListPane").width, data.list)
            const reader = findChild(ws, "readerPane")
            compare(reader.visible, data.mode === 2)
            if (data.mode === 2)
                compare(reader.width, data.width - 248 - 1 - 380 - 1)
            // The compact header carries the folders button; the others have the sidebar.
            compare(findChild(ws, "folders").enabled, data.mode === 0)

            mouseClick(findChild(ws, "messageList").itemAtIndex(0))
            if (data.page) {
                tryCompare(ws.pages, "depth", 2)
                tryCompare(ws.pages, "busy", false)
                compare(ws.mail.selectedKey, "")
                mouseClick(findChild(ws.pages.currentItem, "readerBack"))
                tryCompare(ws.pages, "depth", 1)
            } else {
                compare(ws.pages.depth, 1)
                verify(ws.mail.selectedKey.length > 0)
            }
        }

        function headerInOrder(ws) {
            const folders = findChild(ws, "folders")
            const compose = findChild(ws, "compactCompose")
            const title = findChild(ws, "sourceTitle")
            const titleLeft = title.mapToItem(ws, 0, 0).x
            return folders.visible && compose.visible && title.width > 0
                && titleLeft >= folders.mapToItem(ws, folders.width, 0).x
                && compose.mapToItem(ws, 0, 0).x >= titleLeft + title.width
        }

        // Narrowed to the compact layout, directly or while a message page hides the panes: the
        // header's folders and new-message buttons stand beside the title, never over it, as soon
        // as the new width is laid out.
        function test_narrowedToCompact_data() {
            return [ { tag: "shown", page: false }, { tag: "behind a page", page: true } ]
        }

        function test_narrowedToCompact(data) {
            const ws = workspace(1100, 1)
            if (data.page) {
                ws.width = 900
                mouseClick(findChild(ws, "messageList").itemAtIndex(0))
                tryCompare(ws.pages, "depth", 2)
                tryCompare(ws.pages, "busy", false)
            }
            ws.width = 650
            if (data.page) {
                mouseClick(findChild(ws.pages.currentItem, "readerBack"))
                tryCompare(ws.pages, "depth", 1)
                tryCompare(ws.pages, "busy", false)
            }
            waitForRendering(ws)
            verify(headerInOrder(ws))
            compare(findChild(ws, "mailListPane").width, 650)
            ws.width = 1100
            waitForRendering(ws)
            verify(!findChild(ws, "folders").visible && !findChild(ws, "compactCompose").visible)
            compare(findChild(ws, "sourceTitle").mapToItem(ws, 0, 0).x, 248 + 1 + 12)
        }

        function composeOpen(ws) {
            const compose = findChild(ws, "composeEditor")
            tryVerify(() => compose.opened)
            return compose
        }

        function typeInto(item, text) {
            mouseClick(item)
            for (let i = 0; i < text.length; ++i)
                keyClick(text[i])
        }

        function test_closeAsksAndKeepsTheDraft() {
            const ws = workspace(1100, 1)
            ws.mail.composeNew()
            const compose = composeOpen(ws)
            // With one account the sending address is not asked for.
            compare(findChild(compose, "composeFrom").parent.visible, false)
            typeInto(findChild(compose, "composeSubject"), "taslak")
            compare(compose.editor.subject, "taslak")

            const question = findChild(compose, "composeQuestion")
            mouseClick(findChild(compose, "composeClose"))
            tryVerify(() => question.opened)
            mouseClick(findChild(question, "questionStay"))
            tryVerify(() => !question.visible)
            verify(compose.opened)

            mouseClick(findChild(compose, "composeClose"))
            tryVerify(() => question.opened)
            mouseClick(findChild(question, "questionSave"))
            tryVerify(() => !compose.visible)
            tryCompare(ws.mail.drafts, "count", 1)

            // The kept draft opens again from the list; emptied and closed, it goes without a question.
            ws.mail.openDrafts()
            const drafts = findChild(ws, "draftList")
            tryVerify(() => ws.mail.draftsShown)
            tryVerify(() => drafts.visible && drafts.count === 1 && drafts.height > 0)
            drafts.forceLayout()
            tryVerify(() => drafts.itemAtIndex(0) !== null)
            mouseClick(drafts.itemAtIndex(0))
            tryVerify(() => compose.opened)
            compare(compose.editor.subject, "taslak")
            const subject = findChild(compose, "composeSubject")
            mouseClick(subject)
            subject.selectAll()
            keyClick(Qt.Key_Delete)
            compare(compose.editor.subject, "")
            mouseClick(findChild(compose, "composeClose"))
            tryVerify(() => !compose.visible)
            verify(!question.visible)
            tryCompare(ws.mail.drafts, "count", 0)
        }

        function test_sendChecksStayInTheEditor() {
            const ws = workspace(1100, 2)
            ws.mail.composeNew()
            const compose = composeOpen(ws)
            verify(findChild(compose, "composeFrom").parent.visible)
            const error = findChild(compose, "composeError")
            mouseClick(findChild(compose, "composeSend"))
            compare(error.text, "En az bir alıcı yaz.")
            typeInto(findChild(compose, "composeTo"), "kimse@yok")
            mouseClick(findChild(compose, "composeSend"))
            compare(error.text, "Geçersiz adres: kimse@yok")
            verify(compose.opened)
            compose.editor.answerClose("discard")
            tryVerify(() => !compose.visible)
        }

        function test_swipeDeletesTheRow() {
            const ws = workspace(800, 1)
            const list = findChild(ws, "messageList")
            const row = list.itemAtIndex(0)
            const key = row.key
            compare(row.objectName, "dismiss-" + key)
            // Pressed left of the star button, which would take the press itself.
            const y = row.height / 2
            mousePress(row, row.width * 0.7, y)
            for (let x = row.width * 0.7 - 30; x > 10; x -= 30)
                mouseMove(row, x, y, 16, Qt.LeftButton)
            mouseRelease(row, 10, y)
            tryVerify(() => list.count === 3, 3000)
            // Rows are reused: once the view has settled none of them shows the deleted message.
            tryVerify(() => {
                for (let i = 0; i < list.count; ++i) {
                    const item = list.itemAtIndex(i)
                    if (!item || item.key === key)
                        return false
                }
                return true
            })
        }
    }
}
