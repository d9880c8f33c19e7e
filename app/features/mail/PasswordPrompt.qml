import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Korva.Theme
import Korva.Mail

// Asks for an account's password when none is stored.
KorvaDialog {
    id: prompt

    property KorvaMailWorkspaceState mail
    property string email
    property bool answered: false

    objectName: "passwordPrompt"
    title: "Hesap parolası"
    // Follows the window only while shown (see the account removal question).
    width: visible ? Math.min(420, parent.width - 32) : 420
    closePolicy: Popup.CloseOnEscape

    function ask(address) {
        email = address
        field.text = ""
        answered = false
        open()
    }
    function _confirm() {
        answered = true
        const text = field.text
        field.text = ""
        close()
        mail.answerPassword(text)
    }

    onOpened: field.forceActiveFocus()
    onClosed: if (!answered) mail.cancelPassword()

    ColumnLayout {
        width: parent.width
        spacing: 12
        Label {
            text: prompt.email
            color: KorvaTheme.tt.textMuted
            font.pixelSize: 14
        }
        KorvaTextField {
            id: field
            objectName: "passwordField"
            Layout.fillWidth: true
            label: "Parola"
            echoMode: TextInput.Password
            passwordCharacter: "•"
            onAccepted: prompt._confirm()
        }
        Label {
            Layout.fillWidth: true
            text: "Parola cihazın güvenli deposunda tutulur."
            wrapMode: Text.Wrap
            color: KorvaTheme.tt.textMuted
            font.pixelSize: 13
        }
    }

    footer: DialogButtonBox {
        background: null
        font.capitalization: Font.MixedCase
        Button {
            text: "İptal"
            flat: true
            onClicked: prompt.close()
        }
        Button {
            objectName: "passwordConnect"
            text: "Bağlan"
            flat: true
            onClicked: prompt._confirm()
        }
    }
}
