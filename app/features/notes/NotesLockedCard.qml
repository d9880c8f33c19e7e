import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Korva.Theme
import Korva.Notes

// Create, unlock or recover the notebook: a centred, scrollable card at most 520 wide.
Item {
    id: screen

    required property KorvaNotesWorkspaceState workspaceState
    readonly property alias passwordField: password
    readonly property alias confirmationField: confirmation
    readonly property alias submitButton: submit
    signal backupRequested()

    function clearFields() {
        if (!screen.workspaceState)
            return
        screen.workspaceState.wipeField(password)
        screen.workspaceState.wipeField(confirmation)
    }

    // What was typed and never submitted does not stay behind in the fields' memory.
    Component.onDestruction: clearFields()

    function _submit() {
        if (!screen.workspaceState.busy)
            screen.workspaceState.submit(password.text, confirmation.text)
    }

    onVisibleChanged: if (visible) password.forceActiveFocus()

    Flickable {
        id: flick
        anchors.fill: parent
        contentWidth: width
        contentHeight: Math.max(height, card.implicitHeight + 48)
        clip: true
        boundsBehavior: Flickable.StopAtBounds
        ScrollBar.vertical: ScrollBar {}

        KorvaCard {
            id: card
            objectName: "lockedCard"
            x: (flick.width - width) / 2
            y: Math.max(24, (flick.contentHeight - implicitHeight) / 2)
            width: Math.min(520, flick.width - 32)
            padding: 28

            ColumnLayout {
                width: parent.width
                spacing: 14

                Rectangle {
                    Layout.alignment: Qt.AlignHCenter
                    width: 64
                    height: 64
                    radius: 32
                    color: KorvaTheme.tt.selection
                    KorvaIcon {
                        anchors.centerIn: parent
                        glyph: KorvaIcons.lockFilled
                        size: 30
                        color: KorvaTheme.tt.onSelection
                    }
                }
                Label {
                    objectName: "lockedTitle"
                    Layout.fillWidth: true
                    horizontalAlignment: Text.AlignHCenter
                    text: screen.workspaceState.lockedTitle
                    wrapMode: Text.Wrap
                    font.pixelSize: 22
                    font.weight: Font.Bold
                    color: KorvaTheme.tt.text
                }
                Label {
                    objectName: "lockedExplanation"
                    Layout.fillWidth: true
                    horizontalAlignment: Text.AlignHCenter
                    text: screen.workspaceState.explanation
                    wrapMode: Text.Wrap
                    font.pixelSize: 14
                    lineHeight: 1.3
                    color: KorvaTheme.tt.textMuted
                }
                KorvaTextField {
                    id: password
                    objectName: "passwordField"
                    Layout.fillWidth: true
                    Layout.topMargin: 6
                    label: "Ana parola"
                    echoMode: TextInput.Password
                    passwordCharacter: "•"
                    inputMethodHints: Qt.ImhSensitiveData | Qt.ImhNoPredictiveText | Qt.ImhNoAutoUppercase | Qt.ImhHiddenText
                    onAccepted: screen._submit()
                }
                KorvaTextField {
                    id: confirmation
                    objectName: "confirmationField"
                    Layout.fillWidth: true
                    visible: screen.workspaceState.creating
                    label: "Ana parolayı tekrar yaz"
                    echoMode: TextInput.Password
                    passwordCharacter: "•"
                    inputMethodHints: Qt.ImhSensitiveData | Qt.ImhNoPredictiveText | Qt.ImhNoAutoUppercase | Qt.ImhHiddenText
                    onAccepted: screen._submit()
                }
                Label {
                    objectName: "lockedMessage"
                    Layout.fillWidth: true
                    visible: screen.workspaceState.message.length > 0
                    text: screen.workspaceState.message
                    wrapMode: Text.Wrap
                    font.pixelSize: 14
                    color: KorvaTheme.tt.danger
                }
                KorvaButton {
                    id: submit
                    objectName: "submitButton"
                    Layout.fillWidth: true
                    Layout.topMargin: 4
                    enabled: !screen.workspaceState.busy
                    text: screen.workspaceState.submitText
                    icon.width: 0
                    contentItem: Item {
                        implicitWidth: submitRow.implicitWidth
                        implicitHeight: submitRow.implicitHeight
                        Row {
                            id: submitRow
                            spacing: 10
                            anchors.centerIn: parent
                            Item {
                                width: 20
                                height: 20
                                anchors.verticalCenter: parent.verticalCenter
                                KorvaIcon {
                                    anchors.centerIn: parent
                                    visible: !screen.workspaceState.busy
                                    glyph: screen.workspaceState.creating ? KorvaIcons.lockFilled : NotesIcons.lockOpen
                                    size: 20
                                    color: KorvaTheme.onPrimary
                                }
                                BusyIndicator {
                                    anchors.centerIn: parent
                                    visible: screen.workspaceState.busy
                                    running: visible
                                    width: 22
                                    height: 22
                                    padding: 0
                                    Material.accent: KorvaTheme.tt.textMuted
                                }
                            }
                            Label {
                                anchors.verticalCenter: parent.verticalCenter
                                text: submit.text
                                font: submit.font
                                color: submit.enabled ? KorvaTheme.onPrimary : KorvaTheme.tt.textFaint
                            }
                        }
                    }
                    onClicked: screen._submit()
                }
                KorvaOutlinedButton {
                    objectName: "backupButton"
                    Layout.fillWidth: true
                    visible: screen.workspaceState.recovery
                    enabled: !screen.workspaceState.busy
                    text: "Dosyayı yedekle ve boş kasa oluştur"
                    onClicked: screen.backupRequested()
                }
                Label {
                    objectName: "backupNote"
                    Layout.fillWidth: true
                    visible: screen.workspaceState.recovery
                    text: "Bu işlem mevcut şifreli kasa dosyasını silmez; aynı klasörde kurtarma yedeği oluşturur. Eski notlar yeni kasaya aktarılmaz."
                    wrapMode: Text.Wrap
                    font.pixelSize: 13
                    color: KorvaTheme.tt.textFaint
                }
                Rectangle {
                    objectName: "createWarning"
                    Layout.fillWidth: true
                    visible: screen.workspaceState.creating
                    implicitHeight: warning.implicitHeight + 24
                    radius: 12
                    color: KorvaTheme.tt.warningSurface
                    Label {
                        id: warning
                        anchors.fill: parent
                        anchors.margins: 12
                        text: "Parolanı unutursan notlar kurtarılamaz. Eşitleme açıksa diğer cihazlarda da aynı parola gerekir."
                        wrapMode: Text.Wrap
                        font.pixelSize: 13
                        color: KorvaTheme.tt.warning
                    }
                }
            }
        }
    }
}
