import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Korva.Theme
import Korva.Notes

// The notebook cannot be reached: an error icon, the title and the reason, in a centred card.
Item {
    id: screen

    property string text

    KorvaCard {
        anchors.centerIn: parent
        width: Math.min(520, screen.width - 32)
        padding: 28

        ColumnLayout {
            width: parent.width
            spacing: 12

            KorvaIcon {
                Layout.alignment: Qt.AlignHCenter
                glyph: NotesIcons.error
                size: 44
                color: KorvaTheme.tt.danger
            }
            Label {
                objectName: "errorTitle"
                Layout.fillWidth: true
                horizontalAlignment: Text.AlignHCenter
                text: "KorvaNot açılamadı"
                font.pixelSize: 20
                font.weight: Font.Bold
                color: KorvaTheme.tt.text
            }
            Label {
                objectName: "errorText"
                Layout.fillWidth: true
                horizontalAlignment: Text.AlignHCenter
                text: screen.text
                wrapMode: Text.Wrap
                font.pixelSize: 14
                color: KorvaTheme.tt.textMuted
            }
        }
    }
}
