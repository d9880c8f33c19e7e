import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Korva.Theme

// The about dialog: the mark, the name, the version line and what the application is.
KorvaDialog {
    id: about

    objectName: "aboutDialog"
    width: Math.min(parent ? parent.width - 48 : 440, 440)
    padding: 24
    standardButtons: Dialog.Close

    contentItem: ColumnLayout {
        spacing: 16
        RowLayout {
            spacing: 16
            KorvaLogo {
                size: 56
                Layout.preferredWidth: 56
                Layout.preferredHeight: 56
                Layout.alignment: Qt.AlignTop
            }
            ColumnLayout {
                spacing: 4
                Label {
                    objectName: "aboutName"
                    text: "Korva"
                    font.pixelSize: 24
                    font.weight: Font.Bold
                    color: KorvaTheme.tt.text
                }
                Label {
                    objectName: "aboutVersion"
                    text: KorvaTheme.versionLine
                    font.pixelSize: 14
                    color: KorvaTheme.tt.textMuted
                }
            }
        }
        Label {
            objectName: "aboutDescription"
            Layout.fillWidth: true
            Layout.preferredWidth: 380
            text: "Posta, notlar ve parolalar tek uygulamada. Notların ve kasan cihazında şifrelenir; eşitleme açıksa veriler sunucuya gitmeden önce şifrelenir."
            wrapMode: Text.Wrap
            font.pixelSize: 14
            lineHeight: 1.3
            color: KorvaTheme.tt.text
        }
    }
}
