pragma ComponentBehavior: Bound
import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Korva.Theme
import Korva.Notes

// The "/" menu under a block: the block kinds that match what follows the "/", the first one
// highlighted (Enter takes it). It never takes the focus from the block's text field.
Popup {
    id: menu

    property alias model: entries.model
    signal chosen(int type)

    width: Math.min(320, parent ? parent.width - x - 16 : 320)
    height: Math.min(300, implicitHeight)
    padding: 6
    focus: false
    modal: false
    dim: false
    closePolicy: Popup.CloseOnPressOutsideParent
    Material.theme: KorvaTheme.dark ? Material.Dark : Material.Light

    background: Rectangle {
        radius: 12
        color: KorvaTheme.surface
        border.width: 1
        border.color: KorvaTheme.tt.border
    }

    contentItem: ColumnLayout {
        spacing: 2
        Label {
            Layout.leftMargin: 10
            Layout.topMargin: 6
            Layout.bottomMargin: 2
            text: "BLOKLAR"
            font.pixelSize: 11
            font.weight: Font.Bold
            font.letterSpacing: 0.8
            color: KorvaTheme.tt.textFaint
        }
        Label {
            objectName: "slashEmpty"
            visible: entries.count === 0
            Layout.leftMargin: 10
            Layout.bottomMargin: 8
            text: "Eşleşen blok yok"
            font.pixelSize: 14
            color: KorvaTheme.tt.textMuted
        }
        ListView {
            id: entries
            objectName: "slashEntries"
            visible: count > 0
            Layout.fillWidth: true
            Layout.fillHeight: true
            implicitHeight: contentHeight
            clip: true
            boundsBehavior: Flickable.StopAtBounds
            delegate: ItemDelegate {
                id: entry
                objectName: "slashEntry"
                required property int type
                required property string glyph
                required property string label
                required property string description
                required property bool current
                width: ListView.view.width
                height: 48
                focusPolicy: Qt.NoFocus
                leftPadding: 10
                background: Rectangle {
                    radius: 8
                    color: entry.current ? KorvaTheme.tt.selection
                         : entry.hovered ? Qt.rgba(KorvaTheme.tt.text.r, KorvaTheme.tt.text.g, KorvaTheme.tt.text.b, 0.05)
                         : "transparent"
                }
                contentItem: RowLayout {
                    spacing: 12
                    Rectangle {
                        Layout.preferredWidth: 32
                        Layout.preferredHeight: 32
                        radius: 8
                        color: KorvaTheme.tt.field
                        border.width: 1
                        border.color: KorvaTheme.tt.border
                        KorvaIcon {
                            anchors.centerIn: parent
                            glyph: entry.glyph
                            size: 18
                        }
                    }
                    ColumnLayout {
                        Layout.fillWidth: true
                        spacing: 0
                        Label {
                            Layout.fillWidth: true
                            text: entry.label
                            elide: Text.ElideRight
                            font.pixelSize: 14
                            font.weight: Font.DemiBold
                            color: entry.current ? KorvaTheme.tt.onSelection : KorvaTheme.tt.text
                        }
                        Label {
                            Layout.fillWidth: true
                            text: entry.description
                            elide: Text.ElideRight
                            font.pixelSize: 12
                            color: KorvaTheme.tt.textMuted
                        }
                    }
                }
                onClicked: menu.chosen(entry.type)
            }
        }
    }
}
