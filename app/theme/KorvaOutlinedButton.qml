import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Korva.Theme

// The outlined button: at least 44 high, outline in the border colour, semi-bold label as written.
Button {
    id: button

    flat: true
    topInset: 0
    bottomInset: 0
    leftPadding: 20
    rightPadding: 20
    implicitHeight: Math.max(44, implicitContentHeight + topPadding + bottomPadding)
    font.capitalization: Font.MixedCase
    font.weight: Font.DemiBold
    Material.foreground: KorvaTheme.primary

    background: Rectangle {
        radius: height / 2
        color: button.down ? Qt.rgba(KorvaTheme.primary.r, KorvaTheme.primary.g, KorvaTheme.primary.b, 0.12)
             : button.hovered ? Qt.rgba(KorvaTheme.primary.r, KorvaTheme.primary.g, KorvaTheme.primary.b, 0.06)
             : "transparent"
        border.width: 1
        border.color: KorvaTheme.tt.border
    }
}
