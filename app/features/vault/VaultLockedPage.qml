import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Korva.Theme
import Korva.Vault

// Create the vault or unlock it: one card, at most 460 wide, centred and scrollable.
Flickable {
    id: page

    required property KorvaVaultWorkspaceState vaultState
    readonly property bool createMode: vaultState.createMode
    readonly property alias passwordField: password
    readonly property alias repeatField: repeat

    contentWidth: width
    contentHeight: Math.max(height, card.implicitHeight + 48)
    clip: true
    boundsBehavior: Flickable.StopAtBounds
    ScrollBar.vertical: ScrollBar {}

    function submit() {
        page.vaultState.submit(password.text, page.createMode ? repeat.text : "")
    }

    Connections {
        target: page.vaultState
        function onSubmitted() {
            page.vaultState.wipeField(password)
            page.vaultState.wipeField(repeat)
            password.focus = false
            repeat.focus = false
            page.forceActiveFocus()
        }
    }

    Component.onCompleted: password.forceActiveFocus()
    // What was typed and never submitted does not stay behind in the fields' memory.
    Component.onDestruction: {
        page.vaultState.wipeField(password)
        page.vaultState.wipeField(repeat)
    }

    KorvaCard {
        id: card
        objectName: "lockedCard"
        width: Math.min(460, page.width - 32)
        x: (page.width - width) / 2
        y: Math.max(24, (page.contentHeight - implicitHeight) / 2)
        padding: 28

        contentItem: ColumnLayout {
            spacing: 16

            Rectangle {
                Layout.alignment: Qt.AlignHCenter
                width: 72
                height: 72
                radius: 36
                color: KorvaTheme.tt.selection
                KorvaIcon {
                    anchors.centerIn: parent
                    glyph: page.createMode ? VaultIcons.shield : VaultIcons.lock
                    size: 36
                    color: KorvaTheme.tt.onSelection
                }
            }
            Label {
                objectName: "lockedTitle"
                Layout.fillWidth: true
                horizontalAlignment: Text.AlignHCenter
                text: page.createMode ? "KorvaKasa oluştur" : "KorvaKasa kilitli"
                color: KorvaTheme.tt.text
                font.pixelSize: 22
                font.weight: Font.Bold
            }
            Label {
                objectName: "lockedText"
                Layout.fillWidth: true
                horizontalAlignment: Text.AlignHCenter
                wrapMode: Text.Wrap
                text: page.createMode
                      ? "Parolaların, kartların ve 2FA kodların bu cihazda şifrelenir. Ana parolanı e-posta parolalarından farklı seç."
                      : "Devam etmek için ana parolanı gir."
                color: KorvaTheme.tt.textMuted
                font.pixelSize: 14
                lineHeight: 1.3
            }

            VaultSecretField {
                id: password
                objectName: "masterPassword"
                Layout.fillWidth: true
                label: "Ana parola"
                revealed: page.vaultState.revealed
                showRevealButton: true
                onRevealToggled: page.vaultState.revealed = !page.vaultState.revealed
                onAccepted: if (!page.createMode) page.submit()
            }
            VaultSecretField {
                id: repeat
                objectName: "masterPasswordRepeat"
                visible: page.createMode
                Layout.fillWidth: true
                label: "Ana parolayı tekrar yaz"
                revealed: page.vaultState.revealed
                onAccepted: page.submit()
            }
            StrengthBar {
                objectName: "masterStrength"
                visible: page.createMode && password.length > 0
                Layout.fillWidth: true
                text: page.createMode ? password.text : ""
            }
            Label {
                objectName: "lockedError"
                visible: page.vaultState.error.length > 0
                Layout.fillWidth: true
                wrapMode: Text.Wrap
                text: page.vaultState.error
                color: KorvaTheme.tt.danger
                font.pixelSize: 13
            }
            KorvaButton {
                id: submitButton
                objectName: "lockedSubmit"
                Layout.fillWidth: true
                enabled: !page.vaultState.busy
                text: page.createMode ? "Şifreli kasa oluştur" : "Kasayı aç"
                onClicked: page.submit()
                // The control sizes its content item to the padded area: the row is centred inside.
                contentItem: Item {
                    implicitWidth: submitRow.implicitWidth
                    implicitHeight: submitRow.implicitHeight
                    Row {
                        id: submitRow
                        spacing: 8
                        anchors.centerIn: parent
                        Item {
                            width: 20
                            height: 20
                            anchors.verticalCenter: parent.verticalCenter
                            BusyIndicator {
                                anchors.centerIn: parent
                                visible: page.vaultState.busy
                                running: visible
                                width: 28
                                height: 28
                                Material.accent: KorvaTheme.tt.textMuted
                            }
                            KorvaIcon {
                                visible: !page.vaultState.busy
                                anchors.centerIn: parent
                                glyph: page.createMode ? VaultIcons.shield : VaultIcons.lockOpen
                                size: 20
                                color: KorvaTheme.onPrimary
                            }
                        }
                        Label {
                            anchors.verticalCenter: parent.verticalCenter
                            text: submitButton.text
                            font: submitButton.font
                            color: submitButton.enabled ? KorvaTheme.onPrimary : KorvaTheme.tt.textFaint
                        }
                    }
                }
            }
            Label {
                objectName: "createNote"
                visible: page.createMode
                Layout.fillWidth: true
                horizontalAlignment: Text.AlignHCenter
                wrapMode: Text.Wrap
                text: "Ana parolan unutulursa kayıtlar kurtarılamaz. Eşitlenen cihazlarda da aynı parola gerekir."
                color: KorvaTheme.tt.textMuted
                font.pixelSize: 13
            }
        }
    }
}
