pragma ComponentBehavior: Bound
import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Korva.Theme

// The bottom navigation bar: 68 high, surface colour, a selection pill behind the chosen icon.
// The model gives `label`, `glyph` and `selectedGlyph` per destination.
Rectangle {
    id: bar

    property alias model: repeater.model
    property int currentIndex: 0
    signal activated(int index)

    implicitHeight: 68
    color: KorvaTheme.surface

    KorvaDivider {
        anchors.top: parent.top
        width: parent.width
    }

    Row {
        anchors.fill: parent
        Repeater {
            id: repeater
            delegate: AbstractButton {
                id: destination

                required property int index
                required property string label
                required property string glyph
                required property string selectedGlyph
                readonly property bool selected: index === bar.currentIndex
                readonly property color tint: selected ? KorvaTheme.tt.onSelection : KorvaTheme.tt.textMuted

                width: bar.width / Math.max(1, repeater.count)
                height: bar.height
                text: label
                Accessible.name: label
                onClicked: bar.activated(index)

                Rectangle {
                    id: pill
                    anchors.horizontalCenter: parent.horizontalCenter
                    y: 8
                    width: 64
                    height: 30
                    radius: 15
                    color: KorvaTheme.tt.selection
                    opacity: destination.selected ? 1 : 0
                    Behavior on opacity { NumberAnimation { duration: 200 } }
                }
                Item {
                    anchors.fill: pill
                    KorvaIcon {
                        anchors.centerIn: parent
                        glyph: destination.selected ? destination.selectedGlyph : destination.glyph
                        color: destination.tint
                    }
                }
                Label {
                    anchors.horizontalCenter: parent.horizontalCenter
                    anchors.top: pill.bottom
                    anchors.topMargin: 4
                    text: destination.label
                    color: destination.tint
                    font.pixelSize: 12
                    font.weight: destination.selected ? Font.Bold : Font.Medium
                }
            }
        }
    }
}
