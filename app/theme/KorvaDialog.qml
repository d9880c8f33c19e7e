import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Korva.Theme

// A dialog: surface colour, no tint, corner radius 20, centred over the window. Popups live in the
// window's overlay, outside the root, so the style colours and the labels' mixed case are set here
// again.
Dialog {
    id: dialog

    parent: Overlay.overlay
    anchors.centerIn: parent
    modal: true
    font.capitalization: Font.MixedCase
    Material.theme: KorvaTheme.dark ? Material.Dark : Material.Light
    Material.primary: KorvaTheme.primary
    Material.accent: KorvaTheme.primary
    Material.background: KorvaTheme.surface
    Material.foreground: KorvaTheme.tt.text
    Material.elevation: 0

    // The same dim behind a dialog in both themes.
    Overlay.modal: Rectangle {
        color: "#8A000000"
    }

    // The style's title bar paints a nearly square background over the round top corners.
    header: Label {
        visible: dialog.title.length > 0
        text: dialog.title
        elide: Label.ElideRight
        padding: 24
        bottomPadding: 0
        font.bold: true
        font.pixelSize: 16
        background: null
    }

    footer: DialogButtonBox {
        visible: count > 0
        padding: 12
        background: null
        font.capitalization: Font.MixedCase
    }

    background: Rectangle {
        radius: 20
        color: KorvaTheme.surface
        border.width: 1
        border.color: KorvaTheme.tt.border
    }
}
