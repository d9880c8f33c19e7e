import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Korva.Theme
import Korva.Mail

// "E-posta hesabı ekle": address and password, the guessed servers, and the test login.
KorvaDialog {
    id: dialog

    property KorvaMailWorkspaceState mail
    property KorvaAddAccountDialogState form: KorvaAddAccountDialogState {}
    readonly property var securityValues: ["ssl", "starttls", "none"]
    readonly property var securityLabels: ["SSL/TLS", "STARTTLS", "Yok (güvensiz)"]

    objectName: "addAccountDialog"
    title: "E-posta hesabı ekle"
    // Follows the window only while shown (see the account removal question).
    width: visible ? Math.min(460, parent.width - 32) : 460
    height: Math.min(implicitHeight, parent.height - 48)
    closePolicy: Popup.CloseOnEscape

    // After a test login that did not add the account, the next opening keeps the address and
    // the server settings, so that only the password (or the one wrong setting) is typed again.
    property bool _tried: false
    property int _accountsWhenTried: 0

    function begin() {
        if (_tried && mail && mail.accountCount === _accountsWhenTried) {
            email.text = form.email
        } else {
            form.reset()
            email.text = ""
        }
        _tried = false
        password.text = ""
        open()
    }
    function _submit() {
        form.password = password.text
        if (!form.submit())
            return
        password.text = ""
        close()
        _tried = true
        _accountsWhenTried = mail.accountCount
        mail.addAccount(form)
    }

    onOpened: email.forceActiveFocus()

    ScrollView {
        anchors.fill: parent
        contentWidth: availableWidth
        ColumnLayout {
            width: parent.width
            spacing: 12

            KorvaTextField {
                id: email
                objectName: "accountEmail"
                Layout.fillWidth: true
                label: "E-posta adresi"
                leftPadding: 44
                inputMethodHints: Qt.ImhEmailCharactersOnly | Qt.ImhNoAutoUppercase
                onTextEdited: dialog.form.email = text
                KorvaIcon {
                    x: 12
                    anchors.verticalCenter: parent.verticalCenter
                    glyph: MailIcons.glyph("alternate_email")
                    size: 20
                }
            }
            KorvaTextField {
                id: password
                objectName: "accountPassword"
                Layout.fillWidth: true
                label: "Parola veya uygulama şifresi"
                leftPadding: 44
                echoMode: TextInput.Password
                passwordCharacter: "•"
                onAccepted: dialog._submit()
                KorvaIcon {
                    x: 12
                    anchors.verticalCenter: parent.verticalCenter
                    glyph: MailIcons.glyph("key")
                    size: 20
                }
            }
            Label {
                Layout.fillWidth: true
                text: "Gmail ve Outlook’ta iki adımlı doğrulama açıksa hesap ayarlarından “uygulama şifresi” oluşturup onu yaz."
                wrapMode: Text.Wrap
                color: KorvaTheme.tt.textMuted
                font.pixelSize: 13
            }
            Button {
                objectName: "toggleServers"
                flat: true
                font.capitalization: Font.MixedCase
                text: dialog.form.serversButton
                onClicked: dialog.form.serversShown = !dialog.form.serversShown
            }

            GridLayout {
                visible: dialog.form.serversShown
                Layout.fillWidth: true
                columns: 2
                columnSpacing: 8
                rowSpacing: 8
                KorvaTextField {
                    objectName: "imapHost"
                    Layout.fillWidth: true
                    label: "Gelen (IMAP) sunucusu"
                    text: dialog.form.imapHost
                    onTextEdited: dialog.form.imapHost = text
                }
                KorvaTextField {
                    objectName: "imapPort"
                    Layout.preferredWidth: 96
                    label: "Port"
                    inputMethodHints: Qt.ImhDigitsOnly
                    text: dialog.form.imapPort
                    onTextEdited: dialog.form.imapPort = text
                }
                ComboBox {
                    objectName: "imapSecurity"
                    Layout.columnSpan: 2
                    Layout.fillWidth: true
                    model: dialog.securityLabels
                    currentIndex: dialog.securityValues.indexOf(dialog.form.imapSecurity)
                    onActivated: index => dialog.form.imapSecurity = dialog.securityValues[index]
                }
                KorvaTextField {
                    objectName: "smtpHost"
                    Layout.fillWidth: true
                    label: "Giden (SMTP) sunucusu"
                    text: dialog.form.smtpHost
                    onTextEdited: dialog.form.smtpHost = text
                }
                KorvaTextField {
                    objectName: "smtpPort"
                    Layout.preferredWidth: 96
                    label: "Port"
                    inputMethodHints: Qt.ImhDigitsOnly
                    text: dialog.form.smtpPort
                    onTextEdited: dialog.form.smtpPort = text
                }
                ComboBox {
                    objectName: "smtpSecurity"
                    Layout.columnSpan: 2
                    Layout.fillWidth: true
                    model: dialog.securityLabels
                    currentIndex: dialog.securityValues.indexOf(dialog.form.smtpSecurity)
                    onActivated: index => dialog.form.smtpSecurity = dialog.securityValues[index]
                }
            }

            Rectangle {
                objectName: "insecureWarning"
                visible: dialog.form.insecure
                Layout.fillWidth: true
                implicitHeight: warning.implicitHeight + 20
                radius: 10
                color: KorvaTheme.tt.warningSurface
                Label {
                    id: warning
                    x: 12
                    y: 10
                    width: parent.width - 24
                    text: "Şifreleme kapalı: parolan ve iletilerin ağda açık metin olarak gider. Sunucun destekliyorsa SSL/TLS seç."
                    wrapMode: Text.Wrap
                    color: KorvaTheme.tt.warning
                    font.pixelSize: 13
                }
            }
            Label {
                objectName: "accountError"
                visible: dialog.form.error.length > 0
                Layout.fillWidth: true
                text: dialog.form.error
                wrapMode: Text.Wrap
                color: KorvaTheme.tt.danger
                font.pixelSize: 13
            }
        }
    }

    footer: DialogButtonBox {
        background: null
        font.capitalization: Font.MixedCase
        Button {
            text: "İptal"
            flat: true
            onClicked: dialog.close()
        }
        Button {
            objectName: "accountConnect"
            text: "Bağlan"
            flat: true
            onClicked: dialog._submit()
        }
    }
}
