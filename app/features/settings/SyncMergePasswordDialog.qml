import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Korva.Theme
import Korva.Settings

// A master password the merge needs: this device's, or the other side's when its copy does not
// open with this device's. The text goes to the state and is not kept here.
KorvaDialog {
    id: dialog

    required property KorvaSettingsWorkspaceState settingsState
    property string text
    property bool answered: false

    function show(titleText, message) {
        title = titleText
        text = message
        answered = false
        field.text = ""
        open()
    }

    width: Math.min(480, parent ? parent.width - 32 : 480)
    closePolicy: Popup.CloseOnEscape
    onOpened: field.forceActiveFocus()
    onClosed: {
        settingsState.wipeField(field)
        if (!answered)
            settingsState.cancelMergePassword()
    }
    Component.onDestruction: if (settingsState) settingsState.wipeField(field)

    ColumnLayout {
        width: parent.width
        spacing: 12
        Label {
            objectName: "mergePasswordText"
            Layout.fillWidth: true
            text: dialog.text
            color: KorvaTheme.tt.text
            font.pixelSize: 14
            wrapMode: Text.Wrap
        }
        KorvaTextField {
            id: field
            objectName: "mergePassword"
            Layout.fillWidth: true
            label: "Ana parola"
            echoMode: TextInput.Password
            onAccepted: go.clicked()
        }
    }

    footer: DialogButtons {
        KorvaOutlinedButton {
            text: "İptal"
            onClicked: dialog.close()
        }
        KorvaButton {
            id: go
            objectName: "confirmMergePassword"
            text: "Devam"
            enabled: field.text.length > 0
            onClicked: {
                dialog.answered = true
                dialog.settingsState.answerMergePassword(field.text)
                dialog.settingsState.wipeField(field)
                dialog.close()
            }
        }
    }
}
