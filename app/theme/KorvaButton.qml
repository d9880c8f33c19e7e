import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Korva.Theme

// The filled button: at least 46 high, 20 pixels beside the label, bold 14.5 px label as written.
Button {
    id: button

    topInset: 0
    bottomInset: 0
    leftPadding: 20
    rightPadding: 20
    implicitHeight: Math.max(46, implicitContentHeight + topPadding + bottomPadding)
    font.capitalization: Font.MixedCase
    // 14.5 px: pixel sizes are whole numbers, point sizes are not (96 logical dpi).
    font.pointSize: 14.5 * 72 / 96
    font.weight: Font.Bold
    Material.elevation: 0
    Material.foreground: KorvaTheme.onPrimary

    background: Rectangle {
        radius: height / 2
        color: button.enabled ? KorvaTheme.primary : Qt.rgba(KorvaTheme.tt.text.r, KorvaTheme.tt.text.g,
                                                             KorvaTheme.tt.text.b, 0.12)
        Rectangle {
            anchors.fill: parent
            radius: parent.radius
            color: KorvaTheme.onPrimary
            opacity: button.down ? 0.16 : button.hovered ? 0.08 : 0
            Behavior on opacity { NumberAnimation { duration: 120 } }
        }
    }
}
