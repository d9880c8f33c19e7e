import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Korva.Theme

// A round icon button with its tooltip.
ToolButton {
    id: button

    property string glyph
    property string tip

    implicitWidth: 44
    implicitHeight: 44
    Accessible.name: tip
    ToolTip.visible: hovered && tip.length > 0
    ToolTip.text: tip
    ToolTip.delay: 500
    contentItem: KorvaIcon {
        glyph: button.glyph
        size: 22
        color: button.enabled ? KorvaTheme.tt.textMuted : KorvaTheme.tt.textFaint
    }
}
