pragma ComponentBehavior: Bound
import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Controls.Material.impl
import QtQuick.Layouts
import Korva.Theme
import Korva.Vault

// The entry form: a title bar with close and save, then the fields of the entry's type.
Item {
    id: form

    required property KorvaVaultEditorState editor
    property Item workspace
    readonly property int type: editor.type

    implicitWidth: 560
    implicitHeight: 700

    Rectangle {
        id: bar
        width: parent.width
        height: 60
        color: KorvaTheme.surface
        radius: 20
        Rectangle {
            anchors.bottom: parent.bottom
            width: parent.width
            height: parent.radius
            color: parent.color
        }
        RowLayout {
            anchors.fill: parent
            anchors.leftMargin: 8
            anchors.rightMargin: 14
            spacing: 8
            VaultIconButton {
                objectName: "editorClose"
                glyph: VaultIcons.close
                tip: "Vazgeç"
                onClicked: form.editor.cancel()
            }
            Label {
                objectName: "editorTitle"
                Layout.fillWidth: true
                text: form.editor.heading
                elide: Text.ElideRight
                color: KorvaTheme.tt.text
                font.pixelSize: 19
                font.weight: Font.Bold
            }
            KorvaButton {
                objectName: "editorSave"
                text: "Kaydet"
                implicitHeight: 40
                onClicked: form.editor.save()
            }
        }
        KorvaDivider {
            anchors.bottom: parent.bottom
            width: parent.width
        }
    }

    Flickable {
        id: scroller
        anchors.top: bar.bottom
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        contentWidth: width
        contentHeight: fields.implicitHeight + 40
        clip: true
        boundsBehavior: Flickable.StopAtBounds
        ScrollBar.vertical: ScrollBar {}

        ColumnLayout {
            id: fields
            x: 20
            y: 20
            width: scroller.width - 40
            spacing: 14

            // The type of a new entry.
            Rectangle {
                objectName: "typeSelector"
                visible: form.editor.isNew
                Layout.fillWidth: true
                implicitHeight: 44
                radius: 22
                color: "transparent"
                border.width: 1
                border.color: KorvaTheme.tt.border
                clip: true
                Row {
                    anchors.fill: parent
                    anchors.margins: 1
                    Repeater {
                        model: ["Giriş", "Kart", "Kimlik", "Güvenli not"]
                        delegate: AbstractButton {
                            id: segment
                            required property int index
                            required property string modelData
                            readonly property bool current: form.type === index
                            objectName: "type:" + modelData
                            width: parent.width / 4
                            height: parent.height
                            text: modelData
                            Accessible.name: modelData
                            onClicked: form.editor.type = index
                            // The outer segments follow the selector's round ends.
                            readonly property bool outer: index === 0 || index === 3
                            background: Item {
                                Rectangle {
                                    anchors.fill: parent
                                    radius: segment.outer ? height / 2 : 0
                                    color: segment.current ? KorvaTheme.tt.selection : "transparent"
                                }
                                Rectangle {
                                    visible: segment.outer && segment.current
                                    x: segment.index === 0 ? parent.width / 2 : 0
                                    width: parent.width / 2
                                    height: parent.height
                                    color: KorvaTheme.tt.selection
                                }
                                Rectangle {
                                    visible: segment.index > 0
                                    width: 1
                                    height: parent.height
                                    color: KorvaTheme.tt.border
                                }
                            }
                            // Centred in the segment: the control gives its content item the whole width.
                            contentItem: Item {
                                implicitWidth: segmentRow.implicitWidth
                                implicitHeight: segmentRow.implicitHeight
                                Row {
                                    id: segmentRow
                                    spacing: 6
                                    anchors.centerIn: parent
                                    KorvaIcon {
                                        anchors.verticalCenter: parent.verticalCenter
                                        glyph: VaultIcons.typeGlyph(segment.index)
                                        size: 18
                                        color: segment.current ? KorvaTheme.tt.onSelection : KorvaTheme.tt.textMuted
                                    }
                                    Label {
                                        anchors.verticalCenter: parent.verticalCenter
                                        text: segment.modelData
                                        color: segment.current ? KorvaTheme.tt.onSelection : KorvaTheme.tt.text
                                        font.pixelSize: 14
                                        font.weight: segment.current ? Font.DemiBold : Font.Normal
                                    }
                                }
                            }
                        }
                    }
                }
            }

            VaultSecretField {
                objectName: "titleField"
                Layout.fillWidth: true
                secret: false
                glyph: VaultIcons.title
                label: form.editor.titleLabel
                text: form.editor.title
                onTextEdited: form.editor.title = text
                Component.onCompleted: forceActiveFocus()
            }

            // Login
            VaultSecretField {
                objectName: "usernameField"
                visible: form.type === 0
                Layout.fillWidth: true
                secret: false
                glyph: VaultIcons.person
                label: "Kullanıcı adı / e-posta"
                inputMethodHints: Qt.ImhEmailCharactersOnly | Qt.ImhNoAutoUppercase
                text: form.editor.username
                onTextEdited: form.editor.username = text
            }
            VaultSecretField {
                id: passwordField
                objectName: "passwordField"
                visible: form.type === 0
                Layout.fillWidth: true
                label: "Parola"
                revealed: form.editor.revealed
                showRevealButton: true
                text: form.editor.password
                onTextEdited: form.editor.password = text
                onRevealToggled: form.editor.revealed = !form.editor.revealed
                extraButtons: VaultIconButton {
                    objectName: "generateButton"
                    glyph: VaultIcons.dice
                    tip: "Güçlü parola üret"
                    focusPolicy: Qt.NoFocus
                    onClicked: form.workspace.showPasswordGenerator("Bu parolayı kullan",
                                                                    generator => form.editor.usePassword(generator))
                }
            }
            StrengthBar {
                objectName: "passwordStrength"
                visible: form.type === 0 && form.editor.password.length > 0
                Layout.fillWidth: true
                text: form.type === 0 ? form.editor.password : ""
            }
            VaultSecretField {
                objectName: "websiteField"
                visible: form.type === 0
                Layout.fillWidth: true
                secret: false
                glyph: VaultIcons.link
                label: "Web sitesi"
                inputMethodHints: Qt.ImhUrlCharactersOnly | Qt.ImhNoAutoUppercase
                text: form.editor.website
                onTextEdited: form.editor.website = text
            }
            VaultSecretField {
                objectName: "totpField"
                visible: form.type === 0
                Layout.fillWidth: true
                secret: false
                glyph: VaultIcons.timer
                label: "2FA anahtarı (isteğe bağlı)"
                inputMethodHints: Qt.ImhNoAutoUppercase | Qt.ImhNoPredictiveText
                text: form.editor.totp
                onTextEdited: form.editor.totp = text
            }

            // Card
            VaultSecretField {
                objectName: "cardholderField"
                visible: form.type === 1
                Layout.fillWidth: true
                secret: false
                glyph: VaultIcons.person
                label: "Kart üzerindeki ad"
                text: form.editor.cardholder
                onTextEdited: form.editor.cardholder = text
            }
            VaultSecretField {
                objectName: "cardNumberField"
                visible: form.type === 1
                Layout.fillWidth: true
                secret: false
                glyph: VaultIcons.card
                label: "Kart numarası"
                inputMethodHints: Qt.ImhDigitsOnly
                text: form.editor.cardNumber
                onTextEdited: form.editor.cardNumber = text
            }
            RowLayout {
                visible: form.type === 1
                Layout.fillWidth: true
                spacing: 12
                VaultSecretField {
                    objectName: "cardExpiryField"
                    Layout.fillWidth: true
                    secret: false
                    glyph: ""
                    label: "Son kullanma (AA/YY)"
                    inputMethodHints: Qt.ImhDate
                    text: form.editor.cardExpiry
                    onTextEdited: form.editor.cardExpiry = text
                }
                VaultSecretField {
                    objectName: "cardCvvField"
                    Layout.fillWidth: true
                    glyph: ""
                    label: "CVV"
                    inputMethodHints: Qt.ImhDigitsOnly | Qt.ImhHiddenText | Qt.ImhNoPredictiveText | Qt.ImhSensitiveData
                    text: form.editor.cardCvv
                    onTextEdited: form.editor.cardCvv = text
                }
            }

            // Identity
            VaultSecretField {
                objectName: "fullNameField"
                visible: form.type === 2
                Layout.fillWidth: true
                secret: false
                glyph: VaultIcons.person
                label: "Ad soyad"
                text: form.editor.fullName
                onTextEdited: form.editor.fullName = text
            }
            VaultSecretField {
                objectName: "nationalIdField"
                visible: form.type === 2
                Layout.fillWidth: true
                secret: false
                glyph: VaultIcons.badge
                label: "T.C. kimlik / pasaport no"
                inputMethodHints: Qt.ImhDigitsOnly
                text: form.editor.nationalId
                onTextEdited: form.editor.nationalId = text
            }
            VaultSecretField {
                objectName: "emailField"
                visible: form.type === 2
                Layout.fillWidth: true
                secret: false
                glyph: VaultIcons.at
                label: "E-posta"
                inputMethodHints: Qt.ImhEmailCharactersOnly | Qt.ImhNoAutoUppercase
                text: form.editor.email
                onTextEdited: form.editor.email = text
            }
            VaultSecretField {
                objectName: "phoneField"
                visible: form.type === 2
                Layout.fillWidth: true
                secret: false
                glyph: VaultIcons.phone
                label: "Telefon"
                inputMethodHints: Qt.ImhDialableCharactersOnly
                text: form.editor.phone
                onTextEdited: form.editor.phone = text
            }
            VaultTextArea {
                objectName: "addressField"
                visible: form.type === 2
                Layout.fillWidth: true
                glyph: VaultIcons.house
                label: "Adres"
                lines: 2
                text: form.editor.address
                onEdited: value => form.editor.address = value
            }

            // Folder with suggestions
            VaultSecretField {
                id: folderField
                objectName: "folderField"
                Layout.fillWidth: true
                secret: false
                glyph: VaultIcons.folder
                label: "Klasör (isteğe bağlı)"
                text: form.editor.folder
                onTextEdited: form.editor.folder = text
            }
            Column {
                objectName: "folderSuggestions"
                visible: folderField.activeFocus && suggestions.count > 0
                Layout.fillWidth: true
                Repeater {
                    id: suggestions
                    model: form.editor.folderSuggestions
                    delegate: ItemDelegate {
                        id: suggestion
                        required property var model
                        objectName: "suggestion:" + model.text
                        text: model.text
                        width: parent ? parent.width : 0
                        height: 40
                        font.capitalization: Font.MixedCase
                        focusPolicy: Qt.NoFocus
                        contentItem: Row {
                            spacing: 10
                            KorvaIcon {
                                anchors.verticalCenter: parent.verticalCenter
                                glyph: VaultIcons.folder
                                size: 18
                            }
                            Label {
                                anchors.verticalCenter: parent.verticalCenter
                                text: suggestion.text
                                color: KorvaTheme.tt.text
                                font.pixelSize: 14
                            }
                        }
                        onClicked: form.editor.folder = suggestion.text
                    }
                }
            }

            VaultTextArea {
                objectName: "notesField"
                Layout.fillWidth: true
                glyph: VaultIcons.notes
                label: form.editor.notesLabel
                lines: form.editor.notesLines
                text: form.editor.notes
                onEdited: value => form.editor.notes = value
            }

            RowLayout {
                Layout.fillWidth: true
                spacing: 12
                KorvaIcon {
                    glyph: form.editor.favorite ? VaultIcons.star : VaultIcons.starOutline
                    color: form.editor.favorite ? "#F2A900" : KorvaTheme.tt.textMuted
                    size: 22
                }
                Label {
                    Layout.fillWidth: true
                    text: "Favorilere ekle"
                    color: KorvaTheme.tt.text
                    font.pixelSize: 15
                }
                Switch {
                    id: favoriteSwitch
                    objectName: "favoriteSwitch"
                    checked: form.editor.favorite
                    onToggled: form.editor.favorite = checked
                    // The style's handle draws through a shader effect that software rendering
                    // leaves out: without this the switch shows a bare track.
                    indicator: SwitchIndicator {
                        x: favoriteSwitch.leftPadding + (favoriteSwitch.availableWidth - width) / 2
                        y: favoriteSwitch.topPadding + (favoriteSwitch.availableHeight - height) / 2
                        control: favoriteSwitch
                        Material.elevation: GraphicsInfo.api === GraphicsInfo.Software ? 0 : 1
                    }
                }
            }

            Label {
                objectName: "editorError"
                visible: form.editor.error.length > 0
                Layout.fillWidth: true
                wrapMode: Text.Wrap
                text: form.editor.error
                color: KorvaTheme.tt.danger
                font.pixelSize: 14
            }
        }
    }
}
