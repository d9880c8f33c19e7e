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

    function show() {
        answered = false
        field.text = ""
        open()
    }

    title: "Mevcut KorvaNot parolası"
    width: Math.min(440, parent ? parent.width - 32 : 440)
    closePolicy: Popup.CloseOnEscape
    onOpened: field.forceActiveFocus()
    onClosed: if (!answered) settingsState.cancelNotesPassword()
    Component.onDestruction: if (settingsState) settingsState.wipeField(field)

    KorvaTextField {
        id: field
        objectName: "currentPassword"
        width: parent.width
        label: "Ana parola"
        echoMode: TextInput.Password
        onAccepted: go.clicked()
    }

    footer: DialogButtons {
        KorvaOutlinedButton {
            text: "Vazgeç"
            onClicked: dialog.close()
        }
        KorvaButton {
            id: go
            objectName: "confirmCurrentPassword"
            text: "Devam"
            onClicked: {
                dialog.answered = true
                dialog.settingsState.answerNotesPassword(field.text)
                dialog.settingsState.wipeField(field)
                dialog.close()
            }
        }
    }
}
