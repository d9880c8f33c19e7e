import QtQuick
import Korva.Theme

// One glyph of the icon font. `outlined` draws the glyph as a line, for the few icons whose outlined
// form the font does not carry.
Text {
    id: icon

    property string glyph
    property real size: 24
    property bool outlined: false

    text: glyph
    font.family: KorvaTheme.iconFamily
    font.pixelSize: size
    color: KorvaTheme.tt.textMuted
    style: outlined ? Text.Outline : Text.Normal
    styleColor: outlined ? color : "transparent"
    width: size
    height: size
    horizontalAlignment: Text.AlignHCenter
    verticalAlignment: Text.AlignVCenter
    Accessible.ignored: true
}
