pragma ComponentBehavior: Bound
import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Korva.Theme
import Korva.Notes

// The page's icon (or "＋ Simge ekle"), its title and one chip per sub-page.
Item {
    id: header

    property NotePageEditorState editorState
    property int sideMargin: 56
    readonly property alias titleField: title
    signal iconRequested()
    signal openRequested(string pageId)

    implicitHeight: column.implicitHeight + 24

    ColumnLayout {
        id: column
        x: header.sideMargin
        y: 12
        width: header.width - 2 * header.sideMargin
        spacing: 6

        Label {
            objectName: "pageIcon"
            visible: header.editorState.icon.length > 0
            text: header.editorState.icon
            font.family: NotesIcons.emojiFont
            font.pixelSize: 52
            TapHandler {
                onTapped: header.iconRequested()
            }
            HoverHandler {
                cursorShape: Qt.PointingHandCursor
            }
        }
        Button {
            objectName: "addIconButton"
            visible: header.editorState.icon.length === 0
            flat: true
            leftPadding: 8
            rightPadding: 8
            Layout.leftMargin: -8
            font.capitalization: Font.MixedCase
            font.pixelSize: 13
            text: "＋ Simge ekle"
            Material.foreground: KorvaTheme.tt.textFaint
            onClicked: header.iconRequested()
        }
        TextField {
            id: title
            objectName: "titleField"
            Layout.fillWidth: true
            placeholderText: "Başlıksız"
            placeholderTextColor: KorvaTheme.tt.textFaint
            color: KorvaTheme.tt.text
            font.pixelSize: 34
            font.weight: Font.Bold
            leftPadding: 0
            rightPadding: 0
            topPadding: 4
            bottomPadding: 4
            background: null
            selectByMouse: true
            Component.onCompleted: text = header.editorState.title
            onTextChanged: header.editorState.title = text
            onAccepted: header.editorState.titleAccepted()
        }
        Flow {
            objectName: "childChips"
            Layout.fillWidth: true
            Layout.topMargin: 2
            visible: chips.count > 0
            spacing: 8
            Repeater {
                id: chips
                model: header.editorState.children
                delegate: Rectangle {
                    id: chip
                    objectName: "childChip"
                    required property string pageId
                    required property string icon
                    required property string title
                    height: 30
                    width: chipRow.implicitWidth + 24
                    radius: 15
                    color: chipHover.hovered ? KorvaTheme.tt.selection : "transparent"
                    border.width: 1
                    border.color: KorvaTheme.tt.border
                    Row {
                        id: chipRow
                        anchors.centerIn: parent
                        spacing: 6
                        Label {
                            anchors.verticalCenter: parent.verticalCenter
                            visible: chip.icon.length > 0
                            text: chip.icon
                            font.family: NotesIcons.emojiFont
                            font.pixelSize: 14
                        }
                        KorvaIcon {
                            anchors.verticalCenter: parent.verticalCenter
                            visible: chip.icon.length === 0
                            glyph: NotesIcons.document
                            size: 16
                        }
                        Label {
                            anchors.verticalCenter: parent.verticalCenter
                            text: chip.title
                            font.pixelSize: 13
                            color: KorvaTheme.tt.text
                        }
                    }
                    HoverHandler {
                        id: chipHover
                        cursorShape: Qt.PointingHandCursor
                    }
                    TapHandler {
                        onTapped: header.openRequested(chip.pageId)
                    }
                }
            }
        }
    }
}
