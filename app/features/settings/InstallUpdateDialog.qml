import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Korva.Theme
import Korva.Settings

KorvaDialog {
    id: dialog

    required property KorvaSettingsWorkspaceState settingsState
    property bool answered: false

    function show(heading) {
        title = heading
        answered = false
        open()
    }

    width: Math.min(460, parent ? parent.width - 32 : 460)
    closePolicy: Popup.CloseOnEscape
    onClosed: if (!answered) settingsState.answerInstall(false)

    Label {
        width: parent.width
        text: "Paket imzası ve bütünlüğü doğrulandıktan sonra kurulum başlayacak."
        color: KorvaTheme.tt.text
        font.pixelSize: 15
        wrapMode: Text.Wrap
    }

    footer: DialogButtons {
        KorvaOutlinedButton {
            text: "Daha sonra"
            onClicked: dialog.close()
        }
        KorvaButton {
            objectName: "confirmInstall"
            text: "İndir ve yükle"
            onClicked: {
                dialog.answered = true
                dialog.close()
                dialog.settingsState.answerInstall(true)
            }
        }
    }
}
