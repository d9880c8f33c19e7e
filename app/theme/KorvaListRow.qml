import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Korva.Theme

// A list row: title in the text colour, subtitle 13 px muted, icon muted; selected rows take the
// selection colours.
ItemDelegate {
    id: row

    property string title
    property string subtitle
    property string glyph
    property bool selected: false

    readonly property color foregroundColor: selected ? KorvaTheme.tt.onSelection : KorvaTheme.tt.text

    leftPadding: 16
    rightPadding: 16
    font.capitalization: Font.MixedCase

    background: Rectangle {
        color: row.selected ? KorvaTheme.tt.selection
             : row.down ? Qt.rgba(KorvaTheme.tt.text.r, KorvaTheme.tt.text.g, KorvaTheme.tt.text.b, 0.08)
             : row.hovered ? Qt.rgba(KorvaTheme.tt.text.r, KorvaTheme.tt.text.g, KorvaTheme.tt.text.b, 0.04)
             : "transparent"
    }

    contentItem: RowLayout {
        spacing: 16
        KorvaIcon {
            visible: row.glyph.length > 0
            glyph: row.glyph
            color: row.selected ? KorvaTheme.tt.onSelection : KorvaTheme.tt.textMuted
        }
        ColumnLayout {
            Layout.fillWidth: true
            spacing: 2
            Label {
                Layout.fillWidth: true
                text: row.title
                elide: Text.ElideRight
                color: row.foregroundColor
                font.pixelSize: 16
            }
            Label {
                Layout.fillWidth: true
                visible: row.subtitle.length > 0
                text: row.subtitle
                wrapMode: Text.Wrap
                color: row.selected ? KorvaTheme.tt.onSelection : KorvaTheme.tt.textMuted
                font.pixelSize: 13
                lineHeight: 1.35
            }
        }
    }
}
