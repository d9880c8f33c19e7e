import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Korva.Theme
import Korva.Settings

// Asks for the password a password-less notebook gets; the flow that asked waits for the answer.
KorvaDialog {
    id: dialog

    required property KorvaSettingsWorkspaceState settingsState
    property bool answered: false

    function show() {
        answered = false
        first.text = ""
        second.text = ""
        problem.text = ""
        open()
    }

    title: "KorvaNot parolası belirle"
    width: Math.min(460, parent ? parent.width - 32 : 460)
    closePolicy: Popup.CloseOnEscape
    onOpened: first.forceActiveFocus()
    function wipe() {
        if (!dialog.settingsState)
            return
        dialog.settingsState.wipeField(first)
        dialog.settingsState.wipeField(second)
    }

    onClosed: {
        wipe()
        if (!answered)
            settingsState.cancelNotesPassword()
    }
    Component.onDestruction: wipe()

    ColumnLayout {
        width: parent.width
        spacing: 12
        KorvaTextField {
            id: first
            objectName: "newPassword"
            Layout.fillWidth: true
            label: "Yeni ana parola (en az 12 karakter)"
            echoMode: TextInput.Password
            onAccepted: second.forceActiveFocus()
        }
        KorvaTextField {
            id: second
            objectName: "repeatPassword"
            Layout.fillWidth: true
            label: "Yeni parolayı tekrar yaz"
            echoMode: TextInput.Password
            onAccepted: confirm.clicked()
        }
        Label {
            id: problem
            objectName: "problem"
            Layout.fillWidth: true
            visible: text.length > 0
            color: KorvaTheme.tt.danger
            font.pixelSize: 13
            wrapMode: Text.Wrap
        }
    }

    Timer {
        id: problemTimer
        interval: 4000
        onTriggered: problem.text = ""
    }

    footer: DialogButtons {
        KorvaOutlinedButton {
            text: "Vazgeç"
            onClicked: dialog.close()
        }
        KorvaButton {
            id: confirm
            objectName: "confirmNewPassword"
            text: "Parolayı aç"
            onClicked: {
                const why = dialog.settingsState.newPasswordProblem(first.text, second.text)
                if (why.length > 0) {
                    problem.text = why
                    problemTimer.restart()
                    return
                }
                dialog.answered = true
                dialog.settingsState.answerNotesPassword(first.text)
                dialog.wipe()
                dialog.close()
            }
        }
    }
}
