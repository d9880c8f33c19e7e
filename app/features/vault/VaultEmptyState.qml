import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Korva.Theme

// A centred icon, a title and a line of help.
ColumnLayout {
    id: empty

    property string glyph
    property string title
    property string text

    spacing: 8
    KorvaIcon {
        Layout.alignment: Qt.AlignHCenter
        glyph: empty.glyph
        size: 44
        color: KorvaTheme.tt.textFaint
    }
    Label {
        Layout.alignment: Qt.AlignHCenter
        text: empty.title
        color: KorvaTheme.tt.text
        font.pixelSize: 17
        font.weight: Font.Bold
    }
    Label {
        Layout.fillWidth: true
        Layout.maximumWidth: 300
        Layout.alignment: Qt.AlignHCenter
        horizontalAlignment: Text.AlignHCenter
        wrapMode: Text.Wrap
        text: empty.text
        color: KorvaTheme.tt.textMuted
        font.pixelSize: 14
    }
}
