import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Korva.Theme

// A filter or option chip: outlined, filled with the selection colour while checked.
AbstractButton {
    id: chip

    checkable: true
    implicitHeight: 32
    implicitWidth: label.implicitWidth + 24
    font.capitalization: Font.MixedCase
    Accessible.name: text
    Accessible.checkable: true
    Accessible.checked: checked

    background: Rectangle {
        radius: 8
        color: chip.checked ? KorvaTheme.tt.selection
             : chip.hovered ? Qt.rgba(KorvaTheme.tt.text.r, KorvaTheme.tt.text.g, KorvaTheme.tt.text.b, 0.05)
             : "transparent"
        border.width: chip.checked ? 0 : 1
        border.color: KorvaTheme.tt.border
    }
    contentItem: Label {
        id: label
        text: chip.text
        horizontalAlignment: Text.AlignHCenter
        verticalAlignment: Text.AlignVCenter
        color: chip.checked ? KorvaTheme.tt.onSelection : KorvaTheme.tt.text
        font.pixelSize: 13
        font.weight: chip.checked ? Font.DemiBold : Font.Normal
    }
}
