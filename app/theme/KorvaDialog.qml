import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Korva.Theme

// A dialog: surface colour, no tint, corner radius 20, centred over the window. Popups do not take
// the root's font, so the labels' mixed case is set here again.
Dialog {
    id: dialog

    parent: Overlay.overlay
    anchors.centerIn: parent
    modal: true
    font.capitalization: Font.MixedCase
    Material.background: KorvaTheme.surface
    Material.foreground: KorvaTheme.tt.text
    Material.elevation: 0

    background: Rectangle {
        radius: 20
        color: KorvaTheme.surface
        border.width: 1
        border.color: KorvaTheme.tt.border
    }
}
