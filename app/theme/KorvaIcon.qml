import QtQuick
import Korva.Theme

// One glyph of the embedded icon font.
Text {
    id: icon

    property string glyph
    property real size: 24

    text: glyph
    font.family: KorvaTheme.iconFamily
    font.pixelSize: size
    color: KorvaTheme.tt.textMuted
    width: size
    height: size
    horizontalAlignment: Text.AlignHCenter
    verticalAlignment: Text.AlignVCenter
    Accessible.ignored: true
}
