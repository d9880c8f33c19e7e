import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Korva.Theme

// The filled input field: corner radius 12, the outline thickening to the primary colour on focus,
// and a label that floats above the text once there is text or focus.
TextField {
    id: field

    property string label
    property string hint
    readonly property bool floated: activeFocus || length > 0 || preeditText.length > 0

    leftPadding: 14
    rightPadding: 14
    topPadding: label.length > 0 ? 26 : 16
    bottomPadding: label.length > 0 ? 10 : 16
    implicitHeight: Math.max(56, contentHeight + topPadding + bottomPadding)
    color: enabled ? KorvaTheme.tt.text : KorvaTheme.tt.textFaint
    placeholderText: label.length === 0 || floated ? hint : ""
    placeholderTextColor: KorvaTheme.tt.textFaint
    selectionColor: KorvaTheme.primary
    selectedTextColor: KorvaTheme.onPrimary
    font.pixelSize: 16

    background: Rectangle {
        implicitWidth: 200
        radius: 12
        color: KorvaTheme.inputFill
        border.width: field.activeFocus ? 1.6 : 1
        border.color: field.activeFocus ? KorvaTheme.primary : field.enabled ? KorvaTheme.inputOutline
                                                                             : KorvaTheme.tt.border
    }

    Label {
        visible: field.label.length > 0
        x: field.leftPadding
        width: field.width - field.leftPadding - field.rightPadding
        y: field.floated ? 8 : (field.height - height) / 2
        text: field.label
        elide: Text.ElideRight
        color: field.activeFocus ? KorvaTheme.primary : KorvaTheme.tt.textMuted
        font.pixelSize: field.floated ? 12 : 16
        Behavior on y { NumberAnimation { duration: 150; easing.type: Easing.OutCubic } }
        Behavior on font.pixelSize { NumberAnimation { duration: 150; easing.type: Easing.OutCubic } }
    }
}
