import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Korva.Theme
import Korva.Settings

KorvaDialog {
    id: dialog

    required property KorvaSettingsWorkspaceState settingsState

    title: "Bu cihazın bağlantısını kaldır?"
    width: Math.min(460, parent ? parent.width - 32 : 460)

    Label {
        width: parent.width
        text: "Yalnızca bu cihazdaki eşitleme belirtecini siler. Diğer cihazlar ve sunucudaki şifreli kopya etkilenmez."
        color: KorvaTheme.tt.text
        font.pixelSize: 15
        wrapMode: Text.Wrap
    }

    footer: DialogButtons {
        KorvaOutlinedButton {
            text: "Vazgeç"
            onClicked: dialog.close()
        }
        KorvaButton {
            objectName: "confirmForget"
            text: "Bağlantıyı kaldır"
            onClicked: {
                dialog.close()
                dialog.settingsState.forgetSyncDevice()
            }
        }
    }
}
