import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Korva.Theme
import Korva.Settings

// Joins this computer to an existing profile with the QR value shown on a paired device.
KorvaDialog {
    id: dialog

    required property KorvaSettingsWorkspaceState settingsState

    function show() {
        field.text = ""
        open()
    }

    title: "Bu bilgisayarı mevcut profile bağla"
    width: Math.min(500, parent ? parent.width - 32 : 500)
    onOpened: field.forceActiveFocus()
    onClosed: field.text = ""

    ColumnLayout {
        width: parent.width
        spacing: 12
        Label {
            Layout.fillWidth: true
            text: "Bağlı cihazda “Telefonu eşleştir” ile QR kodunu göster, QR değerini buraya yapıştır. Ardından görünen onay kodunu o cihazda karşılaştırıp onayla. Onaydan sonra burada seçili bölümler hemen bu bilgisayara alınır."
            color: KorvaTheme.tt.text
            font.pixelSize: 14
            wrapMode: Text.Wrap
        }
        KorvaTextField {
            id: field
            objectName: "qrValue"
            Layout.fillWidth: true
            label: "QR değeri"
            echoMode: TextInput.Password
            // Enter must not go around the button's own check.
            onAccepted: if (go.enabled) go.clicked()
        }
    }

    footer: DialogButtons {
        KorvaOutlinedButton {
            text: "Vazgeç"
            onClicked: dialog.close()
        }
        KorvaButton {
            id: go
            objectName: "confirmJoin"
            text: "Bağlan"
            enabled: field.text.trim().length > 0
            onClicked: {
                const value = field.text
                field.text = ""
                dialog.close()
                dialog.settingsState.joinExistingProfile(value)
            }
        }
    }
}
