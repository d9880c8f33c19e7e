import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Korva.Theme
import Korva.Settings

// Changes the notebook's master password; stays open with the error when the change fails.
KorvaDialog {
    id: dialog

    required property KorvaSettingsWorkspaceState settingsState

    function show() {
        current.text = ""
        next.text = ""
        repeat.text = ""
        open()
    }

    title: "KorvaNot ana parolasını değiştir"
    width: Math.min(480, parent ? parent.width - 32 : 480)
    closePolicy: settingsState.changeBusy ? Popup.NoAutoClose : Popup.CloseOnEscape
    onOpened: current.forceActiveFocus()
    function wipe() {
        if (!dialog.settingsState)
            return
        dialog.settingsState.wipeField(current)
        dialog.settingsState.wipeField(next)
        dialog.settingsState.wipeField(repeat)
    }

    onClosed: {
        wipe()
        settingsState.closeNotesPasswordChange()
    }
    Component.onDestruction: wipe()

    Connections {
        target: dialog.settingsState
        function onNotesPasswordChangeFinished() {
            dialog.close()
        }
    }

    ColumnLayout {
        width: parent.width
        spacing: 12
        KorvaTextField {
            id: current
            objectName: "currentPassword"
            Layout.fillWidth: true
            label: "Mevcut ana parola"
            echoMode: TextInput.Password
            enabled: !dialog.settingsState.changeBusy
            onAccepted: next.forceActiveFocus()
        }
        KorvaTextField {
            id: next
            objectName: "newPassword"
            Layout.fillWidth: true
            label: "Yeni ana parola (en az 12 karakter)"
            echoMode: TextInput.Password
            enabled: !dialog.settingsState.changeBusy
            onAccepted: repeat.forceActiveFocus()
        }
        KorvaTextField {
            id: repeat
            objectName: "repeatPassword"
            Layout.fillWidth: true
            label: "Yeni parolayı tekrar yaz"
            echoMode: TextInput.Password
            enabled: !dialog.settingsState.changeBusy
            onAccepted: change.clicked()
        }
        Label {
            objectName: "changeError"
            Layout.fillWidth: true
            visible: text.length > 0
            text: dialog.settingsState.changeError
            color: KorvaTheme.tt.danger
            font.pixelSize: 13
            wrapMode: Text.Wrap
        }
        Label {
            Layout.fillWidth: true
            text: "Notların yeni parolayla yeniden şifrelenir. Parola değişikliği tamamlanana kadar mevcut kasa dosyası korunur."
            color: KorvaTheme.tt.textMuted
            font.pixelSize: 13
            wrapMode: Text.Wrap
        }
    }

    footer: DialogButtons {
        KorvaOutlinedButton {
            text: "Kapat"
            enabled: !dialog.settingsState.changeBusy
            onClicked: dialog.close()
        }
        KorvaButton {
            id: change
            objectName: "changePassword"
            text: "Parolayı değiştir"
            enabled: !dialog.settingsState.changeBusy
            onClicked: dialog.settingsState.submitNotesPasswordChange(current.text, next.text, repeat.text)
            contentItem: Row {
                spacing: 8
                BusyIndicator {
                    visible: dialog.settingsState.changeBusy
                    running: visible
                    width: 18
                    height: 18
                    anchors.verticalCenter: parent.verticalCenter
                }
                Label {
                    text: change.text
                    font: change.font
                    color: change.enabled ? KorvaTheme.onPrimary : KorvaTheme.tt.textFaint
                    anchors.verticalCenter: parent.verticalCenter
                }
            }
        }
    }
}
