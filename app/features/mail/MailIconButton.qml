import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Korva.Theme

// A round icon button with a tooltip.
ToolButton {
    id: button

    property string iconName: ""
    property string tip: ""
    property color tint: KorvaTheme.tt.textMuted
    property real iconSize: 22

    implicitWidth: 40
    implicitHeight: 40
    padding: 0
    hoverEnabled: true
    Accessible.name: tip
    ToolTip.visible: hovered && tip.length > 0
    ToolTip.delay: 500
    ToolTip.text: tip

    contentItem: KorvaIcon {
        glyph: MailIcons.glyph(button.iconName)
        size: button.iconSize
        color: button.tint
    }
}
