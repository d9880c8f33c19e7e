pragma ComponentBehavior: Bound
import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Korva.Theme
import Korva.Notes

// One block: the drag handle and the block drawn by its kind. The text field reports every change
// and key to the editor state and takes back the text the state decides on.
Item {
    id: row

    required property NotePageEditorState editorState
    required property ListView list
    required property int index
    required property string blockId
    required property int type
    required property string text
    required property bool checked
    required property int number
    required property string placeholder
    required property bool menuOpen
    property int sideMargin: 56

    readonly property bool isDivider: type === 10
    readonly property bool isHeading: type >= 1 && type <= 3
    readonly property alias field: field

    function focusField(position) {
        if (isDivider)
            return
        field.forceActiveFocus()
        field.cursorPosition = position < 0 ? field.length : Math.min(position, field.length)
    }

    implicitHeight: content.implicitHeight + (isHeading ? (type === 1 ? 18 : 12) : 6)

    // The state may keep, change or reject what was typed; the field follows it.
    onTextChanged: if (field.text !== row.text) field.text = row.text

    HoverHandler {
        id: rowHover
    }

    // Drag handle.
    Item {
        id: handle
        objectName: "dragHandle"
        x: row.sideMargin - 30
        width: 24
        height: 28
        anchors.bottom: content.bottom
        anchors.bottomMargin: Math.max(0, content.height - 28 - (row.isHeading ? 4 : 0))
        opacity: rowHover.hovered || dragArea.pressed ? 1 : 0
        KorvaIcon {
            anchors.centerIn: parent
            glyph: NotesIcons.drag
            size: 20
            color: KorvaTheme.tt.textFaint
        }
        MouseArea {
            id: dragArea
            anchors.fill: parent
            cursorShape: pressed ? Qt.ClosedHandCursor : Qt.OpenHandCursor
            preventStealing: true
            onPositionChanged: mouse => row.list.dragMoved(row.index, mapToItem(row.list.contentItem, mouse.x, mouse.y).y)
            onReleased: mouse => {
                if (row.list.dragFrom >= 0)
                    row.list.dragEnded(row.index, mapToItem(row.list.contentItem, mouse.x, mouse.y).y)
            }
            onCanceled: {
                row.list.dragFrom = -1
                row.list.dropAt = -1
            }
        }
    }

    RowLayout {
        id: content
        x: row.sideMargin
        y: row.isHeading ? (row.type === 1 ? 14 : 8) : 3
        width: row.width - 2 * row.sideMargin
        spacing: 8

        // Divider: a line and no text.
        Item {
            visible: row.isDivider
            Layout.fillWidth: true
            Layout.preferredHeight: 26
            Rectangle {
                objectName: "dividerLine"
                anchors.verticalCenter: parent.verticalCenter
                width: parent.width
                height: 1
                color: KorvaTheme.tt.border
            }
        }

        // Quote bar.
        Rectangle {
            visible: row.type === 7
            Layout.fillHeight: true
            Layout.preferredWidth: 3
            radius: 1.5
            color: KorvaTheme.tt.border
        }

        CheckBox {
            objectName: "todoCheck"
            visible: row.type === 4
            Layout.alignment: Qt.AlignTop
            // The indicator's centre on the first line's, without the control's touch padding
            // making the row taller than a paragraph.
            Layout.topMargin: -10
            Layout.bottomMargin: -14
            Layout.leftMargin: -10
            Layout.rightMargin: -8
            checked: row.checked
            onToggled: row.editorState.setChecked(row.index, checked)
        }
        Label {
            visible: row.type === 5
            Layout.alignment: Qt.AlignTop
            Layout.topMargin: 1
            text: "•"
            font.pixelSize: 18
            color: KorvaTheme.tt.text
        }
        Label {
            objectName: "blockNumber"
            visible: row.type === 6
            Layout.alignment: Qt.AlignTop
            Layout.topMargin: 2
            text: row.number + "."
            font.pixelSize: 16
            color: KorvaTheme.tt.text
        }

        TextArea {
            id: field
            objectName: "blockField"
            visible: !row.isDivider
            Layout.fillWidth: true
            wrapMode: TextEdit.Wrap
            selectByMouse: true
            textFormat: TextEdit.PlainText
            placeholderText: row.placeholder
            placeholderTextColor: KorvaTheme.tt.textFaint
            leftPadding: row.type === 8 ? 44 : row.type === 9 ? 14 : 0
            rightPadding: row.type === 8 || row.type === 9 ? 14 : 0
            topPadding: row.type === 8 || row.type === 9 ? 12 : 2
            bottomPadding: row.type === 8 || row.type === 9 ? 12 : 2
            color: row.type === 4 && row.checked ? KorvaTheme.tt.textFaint
                 : row.type === 7 ? KorvaTheme.tt.textMuted : KorvaTheme.tt.text
            font.pixelSize: row.type === 1 ? 30 : row.type === 2 ? 24 : row.type === 3 ? 20 : row.type === 9 ? 14 : 16
            font.weight: row.isHeading ? Font.Bold : Font.Normal
            font.italic: row.type === 7
            font.strikeout: row.type === 4 && row.checked
            font.family: row.type === 9 ? KorvaTheme.mono(14).family : Qt.application.font.family
            selectionColor: KorvaTheme.primary
            selectedTextColor: KorvaTheme.onPrimary

            background: Rectangle {
                visible: row.type === 8 || row.type === 9
                radius: 10
                color: row.type === 8 ? KorvaTheme.tt.selection : KorvaTheme.tt.field
                border.width: row.type === 9 ? 1 : 0
                border.color: KorvaTheme.tt.border
                Label {
                    visible: row.type === 8
                    x: 14
                    y: 10
                    text: "💡"
                    font.pixelSize: 18
                }
            }

            Component.onCompleted: text = row.text
            onTextChanged: {
                if (text === row.text)
                    return
                row.editorState.onText(row.index, text)
                if (text !== row.text)
                    text = row.text
            }
            Keys.onPressed: event => {
                if (row.editorState.onKey(row.index, event.key, cursorPosition, selectedText.length))
                    event.accepted = true
            }
            onActiveFocusChanged: {
                if (activeFocus)
                    row.editorState.focusedIndex = row.index
                else if (row.editorState.focusedIndex === row.index)
                    row.editorState.focusedIndex = -1
            }
        }
    }

    NoteSlashMenu {
        objectName: "slashMenu"
        parent: row
        x: row.sideMargin
        y: content.y + content.height + 2
        visible: row.menuOpen
        model: row.editorState.slashMenu
        onChosen: type => row.editorState.applyType(row.index, type)
        onClosed: if (row.menuOpen) row.editorState.closeMenu()
    }
}
