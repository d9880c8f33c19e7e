import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Korva.Theme
import Korva.Mail

// A verification code found in the message, with a copy button.
Rectangle {
    id: banner

    required property string code
    signal copyRequested()

    implicitHeight: row.implicitHeight + 24
    radius: 14
    color: Qt.rgba(KorvaTheme.primary.r, KorvaTheme.primary.g, KorvaTheme.primary.b, 0.10)
    border.width: 1
    border.color: Qt.rgba(KorvaTheme.primary.r, KorvaTheme.primary.g, KorvaTheme.primary.b, 0.35)

    RowLayout {
        id: row
        anchors.fill: parent
        anchors.margins: 12
        spacing: 12
        KorvaIcon {
            glyph: MailIcons.glyph("key")
            color: KorvaTheme.primary
        }
        ColumnLayout {
            Layout.fillWidth: true
            spacing: 2
            Label {
                text: "Doğrulama kodu"
                color: KorvaTheme.tt.textMuted
                font.pixelSize: 13
            }
            TextEdit {
                objectName: "verificationCode"
                readOnly: true
                selectByMouse: true
                text: banner.code
                color: KorvaTheme.tt.text
                font.family: KorvaTheme.mono(22).family
                font.pixelSize: 22
                font.weight: Font.Bold
                font.letterSpacing: 3
            }
        }
        KorvaOutlinedButton {
            objectName: "copyCode"
            text: "Kopyala"
            icon.source: ""
            leftPadding: 14
            contentItem: Row {
                spacing: 6
                KorvaIcon {
                    glyph: MailIcons.glyph("copy")
                    size: 18
                    color: KorvaTheme.primary
                    anchors.verticalCenter: parent.verticalCenter
                }
                Label {
                    text: "Kopyala"
                    color: KorvaTheme.primary
                    font.weight: Font.DemiBold
                    anchors.verticalCenter: parent.verticalCenter
                }
            }
            onClicked: banner.copyRequested()
        }
    }
}
