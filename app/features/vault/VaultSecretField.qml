import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Korva.Theme
import Korva.Vault

// A text field with an icon at its left, hidden text unless revealed, and optional buttons at its
// right (the reveal button and whatever `extraButtons` holds).
KorvaTextField {
    id: field

    property string glyph: VaultIcons.key
    property bool secret: true
    property bool revealed: false
    property bool showRevealButton: false
    property alias extraButtons: extras.data
    signal revealToggled()

    leftPadding: glyph.length > 0 ? 46 : 14
    rightPadding: 10 + buttons.width
    echoMode: secret && !revealed ? TextInput.Password : TextInput.Normal
    inputMethodHints: secret ? (Qt.ImhHiddenText | Qt.ImhNoPredictiveText | Qt.ImhNoAutoUppercase | Qt.ImhSensitiveData)
                             : Qt.ImhNone

    KorvaIcon {
        visible: field.glyph.length > 0
        x: 14
        anchors.verticalCenter: parent.verticalCenter
        glyph: field.glyph
        size: 20
        color: field.activeFocus ? KorvaTheme.primary : KorvaTheme.tt.textMuted
    }

    Row {
        id: buttons
        anchors.right: parent.right
        anchors.rightMargin: 6
        anchors.verticalCenter: parent.verticalCenter
        VaultIconButton {
            objectName: "revealButton"
            visible: field.showRevealButton
            glyph: field.revealed ? VaultIcons.visibilityOff : VaultIcons.visibility
            tip: field.revealed ? "Gizle" : "Göster"
            focusPolicy: Qt.NoFocus
            onClicked: field.revealToggled()
        }
        Row {
            id: extras
        }
    }
}
