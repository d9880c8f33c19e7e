pragma ComponentBehavior: Bound
import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Korva.Theme
import Korva.Hub
import Korva.Notes

// One page: the breadcrumb bar with the save status, the icon, title and sub-page chips, and the
// blocks. Every edit goes to the editor state; the view only moves the focus where it is told.
Item {
    id: editor

    required property NotesVaultRef vault
    required property string noteId
    property bool wideMargins: true
    signal openRequested(string pageId)
    signal saved()
    signal deleteRequested()
    signal addChildRequested()

    readonly property alias editorState: edState
    readonly property alias blockList: blocks
    readonly property alias iconDialog: iconDialog
    readonly property int sideMargin: wideMargins ? 56 : 20

    function refreshLinks() {
        edState.refreshLinks()
    }

    // The delegate of block `index`, made if it is not on screen yet.
    function blockItem(index) {
        blocks.positionViewAtIndex(index, ListView.Contain)
        return blocks.itemAtIndex(index)
    }

    function focusBlock(index, position) {
        const item = blockItem(index)
        if (item)
            item.focusField(position)
    }

    NotePageEditorState {
        id: edState
        hub: editor.KorvaHubScope.hub
        vault: editor.vault
        noteId: editor.noteId
        onSaved: editor.saved()
        onFocusRequested: (index, position) => Qt.callLater(editor.focusBlock, index, position)
        onTitleFocusRequested: Qt.callLater(() => {
            pageHeader.titleField.forceActiveFocus()
        })
    }

    // Top bar: where the page sits, whether it is saved, and the page's two actions.
    Item {
        id: topBar
        width: parent.width
        height: 52

        RowLayout {
            anchors.fill: parent
            anchors.leftMargin: editor.sideMargin - 8
            anchors.rightMargin: 12
            spacing: 6

            Flickable {
                id: crumbs
                objectName: "breadcrumb"
                Layout.fillWidth: true
                Layout.preferredHeight: 36
                contentWidth: crumbRow.implicitWidth
                contentHeight: height
                flickableDirection: Flickable.HorizontalFlick
                boundsBehavior: Flickable.StopAtBounds
                clip: true
                Row {
                    id: crumbRow
                    height: parent.height
                    Repeater {
                        model: edState.ancestors
                        delegate: Row {
                            id: crumb
                            required property string pageId
                            required property string icon
                            required property string title
                            height: crumbs.height
                            Button {
                                id: crumbButton
                                objectName: "crumb"
                                flat: true
                                height: parent.height
                                leftPadding: 8
                                rightPadding: 8
                                topInset: 2
                                bottomInset: 2
                                font.capitalization: Font.MixedCase
                                font.pixelSize: 13
                                text: (crumb.icon.length > 0 ? crumb.icon + " " : "") + crumb.title
                                Material.foreground: KorvaTheme.tt.textMuted
                                onClicked: editor.openRequested(crumb.pageId)
                                contentItem: Row {
                                    spacing: 4
                                    Label {
                                        anchors.verticalCenter: parent.verticalCenter
                                        visible: crumb.icon.length > 0
                                        text: crumb.icon
                                        font.family: NotesIcons.emojiFont
                                        font.pixelSize: 13
                                    }
                                    Label {
                                        anchors.verticalCenter: parent.verticalCenter
                                        text: crumb.title
                                        font: crumbButton.font
                                        color: KorvaTheme.tt.textMuted
                                    }
                                }
                            }
                            KorvaIcon {
                                anchors.verticalCenter: parent.verticalCenter
                                glyph: NotesIcons.chevronRight
                                size: 16
                                color: KorvaTheme.tt.textFaint
                            }
                        }
                    }
                }
            }
            Label {
                objectName: "saveStatus"
                text: edState.saveStatus
                font.pixelSize: 12
                color: KorvaTheme.tt.textFaint
            }
            ToolButton {
                objectName: "addChildButton"
                ToolTip.visible: hovered
                ToolTip.text: "Alt sayfa ekle"
                contentItem: KorvaIcon {
                    glyph: NotesIcons.noteAdd
                    size: 20
                }
                onClicked: editor.addChildRequested()
            }
            ToolButton {
                objectName: "deletePageButton"
                ToolTip.visible: hovered
                ToolTip.text: "Sayfayı sil"
                contentItem: KorvaIcon {
                    glyph: NotesIcons.trash
                    size: 20
                    color: KorvaTheme.tt.danger
                }
                onClicked: editor.deleteRequested()
            }
        }
    }

    NotePageHeader {
        id: pageHeader
        anchors.top: topBar.bottom
        width: parent.width
        editorState: edState
        sideMargin: editor.sideMargin
        onIconRequested: iconDialog.open()
        onOpenRequested: pageId => editor.openRequested(pageId)
    }

    ListView {
        id: blocks
        objectName: "blocks"
        anchors.top: pageHeader.bottom
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        clip: true
        model: edState.blocks
        cacheBuffer: 2000
        boundsBehavior: Flickable.StopAtBounds
        bottomMargin: 120
        ScrollBar.vertical: ScrollBar {}
        // Drag-to-reorder: the handle reports where the pointer is; the list shows the drop line.
        property int dragFrom: -1
        property int dropAt: -1

        function dropIndexFor(y) {
            let i = indexAt(width / 2, y)
            if (i < 0)
                return y < 0 ? 0 : count
            const item = itemAtIndex(i)
            return y > item.y + item.height / 2 ? i + 1 : i
        }
        function dragMoved(from, y) {
            dragFrom = from
            dropAt = dropIndexFor(y)
        }
        function dragEnded(from, y) {
            const at = dropIndexFor(y)
            dragFrom = -1
            dropAt = -1
            const to = at > from ? at - 1 : at
            if (to !== from)
                edState.moveBlock(from, to)
        }

        delegate: NoteBlockRow {
            width: blocks.width
            editorState: edState
            sideMargin: editor.sideMargin
            list: blocks
        }

        Rectangle {
            objectName: "dropLine"
            visible: blocks.dropAt >= 0
            parent: blocks.contentItem
            x: editor.sideMargin
            width: blocks.width - 2 * editor.sideMargin
            height: 2
            radius: 1
            color: KorvaTheme.primary
            y: {
                if (blocks.dropAt < 0)
                    return 0
                if (blocks.dropAt < blocks.count) {
                    const item = blocks.itemAtIndex(blocks.dropAt)
                    return item ? item.y - 1 : 0
                }
                const last = blocks.itemAtIndex(blocks.count - 1)
                return last ? last.y + last.height - 1 : 0
            }
        }
    }

    NoteIconDialog {
        id: iconDialog
        icons: edState.pageIcons
        onPicked: icon => edState.pickIcon(icon)
    }
}
