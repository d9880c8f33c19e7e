import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Korva.Theme

// One sidebar row: icon, 14 px gap, label; the selection colours when selected.
AbstractButton {
    id: item

    property string glyph
    property bool selected: false

    implicitHeight: 46
    leftPadding: 14
    rightPadding: 14
    hoverEnabled: true
    Accessible.name: text
    Accessible.role: Accessible.Button
    Accessible.checked: selected

    // The selection fades in and out over 200 ms; its colour follows the theme without delay.
    background: Item {
        Rectangle {
            anchors.fill: parent
            radius: 12
            color: Qt.rgba(KorvaTheme.tt.text.r, KorvaTheme.tt.text.g, KorvaTheme.tt.text.b,
                           item.down ? 0.08 : item.hovered ? 0.04 : 0)
        }
        Rectangle {
            anchors.fill: parent
            radius: 12
            color: KorvaTheme.tt.selection
            opacity: item.selected ? 1 : 0
            Behavior on opacity { NumberAnimation { duration: 200 } }
        }
    }

    contentItem: Item {
        implicitHeight: 22
        KorvaIcon {
            id: icon
            anchors.verticalCenter: parent.verticalCenter
            glyph: item.glyph
            size: 22
            color: item.selected ? KorvaTheme.tt.onSelection : KorvaTheme.tt.textMuted
        }
        Label {
            anchors.left: icon.right
            anchors.leftMargin: 14
            anchors.right: parent.right
            anchors.verticalCenter: parent.verticalCenter
            text: item.text
            elide: Text.ElideRight
            font.pixelSize: 15
            font.weight: item.selected ? Font.Bold : Font.Medium
            color: item.selected ? KorvaTheme.tt.onSelection : KorvaTheme.tt.text
        }
    }
}
