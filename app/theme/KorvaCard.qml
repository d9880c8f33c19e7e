import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Korva.Theme

// A card: surface colour, no shadow, no margin, corner radius 16 and a 1-pixel outline.
Pane {
    padding: 16
    Material.elevation: 0
    background: Rectangle {
        radius: 16
        color: KorvaTheme.surface
        border.width: 1
        border.color: KorvaTheme.tt.border
    }
}
