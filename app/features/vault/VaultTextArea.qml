import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Korva.Theme

// A multi-line field: starts at `lines` lines, grows with its text up to six lines (or its start
// size when larger) and scrolls beyond.
Rectangle {
    id: box

    property string label
    property string glyph
    property int lines: 4
    property alias text: area.text
    readonly property alias area: area
    signal edited(string value)

    readonly property real lineHeight: area.font.pixelSize * 1.45
    readonly property int maxLines: Math.max(6, lines)
    readonly property real wanted: Math.min(Math.max(area.contentHeight, lines * lineHeight), maxLines * lineHeight)

    implicitHeight: wanted + 38
    radius: 12
    color: KorvaTheme.inputFill
    border.width: area.activeFocus ? 1.6 : 1
    border.color: area.activeFocus ? KorvaTheme.primary : KorvaTheme.inputOutline

    KorvaIcon {
        x: 14
        y: 28
        visible: box.glyph.length > 0
        glyph: box.glyph
        size: 20
        color: area.activeFocus ? KorvaTheme.primary : KorvaTheme.tt.textMuted
    }
    Label {
        x: box.glyph.length > 0 ? 46 : 14
        y: 8
        text: box.label
        color: area.activeFocus ? KorvaTheme.primary : KorvaTheme.tt.textMuted
        font.pixelSize: 12
    }
    ScrollView {
        x: box.glyph.length > 0 ? 40 : 8
        y: 24
        width: box.width - x - 8
        height: box.height - 30
        TextArea {
            id: area
            wrapMode: TextEdit.Wrap
            background: null
            topPadding: 2
            bottomPadding: 6
            leftPadding: 6
            font.pixelSize: 15
            color: KorvaTheme.tt.text
            selectionColor: KorvaTheme.primary
            selectedTextColor: KorvaTheme.onPrimary
            onTextChanged: box.edited(text)
        }
    }
}
