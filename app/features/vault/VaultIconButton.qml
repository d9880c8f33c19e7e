import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Korva.Theme

// A round icon button with a tooltip that names what it does.
ToolButton {
    id: button

    property string glyph
    property string tip
    property color tint: KorvaTheme.tt.textMuted
    property real glyphSize: 20

    implicitWidth: 40
    implicitHeight: 40
    Accessible.name: tip
    ToolTip.visible: hovered && tip.length > 0
    ToolTip.delay: 500
    ToolTip.text: tip

    contentItem: KorvaIcon {
        glyph: button.glyph
        size: button.glyphSize
        color: button.enabled ? button.tint : KorvaTheme.tt.textFaint
    }
}
