import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Korva.Theme
import Korva.Hub
import Korva.Mail

// The mail area: welcome screen without accounts; otherwise sidebar, list and reader by width.
Item {
    id: root

    readonly property alias mail: mailState
    readonly property int mode: width < 700 ? 0 : width < 1100 ? 1 : 2
    readonly property alias pages: pages

    KorvaMailWorkspaceState {
        id: mailState
        hub: root.KorvaHubScope.hub
        windowWidth: root.Window.window ? root.Window.window.width : root.width
        onToast: (text, actionText, action, persistent) => {
            snack.close()
            snack.pendingAction = action
            snack.timeout = persistent ? 0 : 3000
            snack.show(text, actionText)
        }
        onPasswordRequested: email => passwordPrompt.ask(email)
        onComposeOpened: editor => {
            compose.editor = editor
            compose.open()
        }
        onPageRequested: key => root.openPage(key)
    }
    Component.onCompleted: mailState.start()

    function openMessage(key) {
        if (mode === 2)
            mailState.select(key)
        else
            openPage(key)
    }
    function openPage(key) {
        pages.push(readerPage, { mailKey: key })
    }
    function addAccount() {
        addAccountDialog.begin()
    }

    BusyIndicator {
        anchors.centerIn: parent
        visible: mailState.phase === KorvaMailWorkspaceState.Loading
        running: visible
    }

    Label {
        objectName: "mailFailed"
        anchors.centerIn: parent
        visible: mailState.phase === KorvaMailWorkspaceState.Failed
        text: "KorvaPost hesap alanı açılamadı."
        color: KorvaTheme.tt.textMuted
        font.pixelSize: 15
    }

    ColumnLayout {
        objectName: "mailWelcome"
        visible: mailState.phase === KorvaMailWorkspaceState.Welcome
        anchors.centerIn: parent
        width: Math.min(520, root.width - 48)
        spacing: 14
        Rectangle {
            Layout.alignment: Qt.AlignHCenter
            width: 76
            height: 76
            radius: 38
            color: KorvaTheme.tt.selection
            KorvaIcon {
                anchors.centerIn: parent
                glyph: MailIcons.glyph("mail")
                size: 36
                color: KorvaTheme.tt.onSelection
            }
        }
        Label {
            Layout.fillWidth: true
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.Wrap
            text: "Posta hesabını Korva’a taşı"
            color: KorvaTheme.tt.text
            font.pixelSize: 22
            font.weight: Font.Bold
        }
        Label {
            Layout.fillWidth: true
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.Wrap
            text: "Gmail, Outlook, Yandex veya kendi alan adındaki adresini ekle. Postaların sunucunda kalır; Korva bağlanır, iletileri bu cihazda önbelleğe alır."
            color: KorvaTheme.tt.textMuted
            font.pixelSize: 15
            lineHeight: 1.3
        }
        KorvaButton {
            objectName: "welcomeAddAccount"
            Layout.alignment: Qt.AlignHCenter
            Layout.topMargin: 6
            text: "Hesap ekle"
            onClicked: root.addAccount()
        }
    }

    StackView {
        id: pages
        objectName: "mailPages"
        anchors.fill: parent
        visible: mailState.phase === KorvaMailWorkspaceState.Ready
        initialItem: layout
    }

    Component {
        id: layout
        Item {
            RowLayout {
                anchors.fill: parent
                spacing: 0
                MailSidebar {
                    objectName: "mailSidebar"
                    visible: root.mode >= 1
                    Layout.preferredWidth: 248
                    Layout.fillHeight: true
                    mail: mailState
                    onComposeRequested: mailState.composeNew()
                    onAddAccountRequested: root.addAccount()
                    onRemoveAccountRequested: email => removeQuestion.ask(email)
                }
                KorvaDivider {
                    visible: root.mode >= 1
                    Layout.preferredWidth: 1
                    Layout.fillHeight: true
                }
                MailListPane {
                    objectName: "mailListPane"
                    Layout.preferredWidth: root.mode === 2 ? 380 : -1
                    Layout.fillWidth: root.mode !== 2
                    Layout.fillHeight: true
                    mail: mailState
                    compact: root.mode === 0
                    threePane: root.mode === 2
                    onMessageOpened: key => root.openMessage(key)
                    onComposeRequested: mailState.composeNew()
                    onDraftOpened: id => mailState.composeDraft(id)
                    onPickerRequested: picker.open()
                }
                KorvaDivider {
                    visible: root.mode === 2
                    Layout.preferredWidth: 1
                    Layout.fillHeight: true
                }
                Item {
                    objectName: "readerPane"
                    visible: root.mode === 2
                    Layout.fillWidth: true
                    Layout.fillHeight: true
                    ColumnLayout {
                        anchors.centerIn: parent
                        visible: mailState.selectedKey.length === 0
                        spacing: 10
                        KorvaIcon {
                            Layout.alignment: Qt.AlignHCenter
                            glyph: MailIcons.glyph("mail")
                            size: 48
                            color: KorvaTheme.tt.textFaint
                        }
                        Label {
                            text: "Okumak için bir ileti seç"
                            color: KorvaTheme.tt.textMuted
                            font.pixelSize: 15
                        }
                    }
                    Loader {
                        anchors.fill: parent
                        active: root.mode === 2 && mailState.selectedKey.length > 0
                        sourceComponent: MailReader {
                            mail: mailState
                            mailKey: mailState.selectedKey
                            onLeave: mailState.clearSelection()
                        }
                    }
                }
            }
        }
    }

    Component {
        id: readerPage
        Item {
            id: page
            property string mailKey
            ColumnLayout {
                anchors.fill: parent
                spacing: 0
                RowLayout {
                    Layout.fillWidth: true
                    Layout.margins: 6
                    spacing: 6
                    MailIconButton {
                        objectName: "readerBack"
                        iconName: "arrow_back"
                        tip: "Geri"
                        onClicked: pages.pop()
                    }
                    Label {
                        Layout.fillWidth: true
                        text: mailState.pageTitle(page.mailKey)
                        elide: Text.ElideRight
                        maximumLineCount: 1
                        color: KorvaTheme.tt.text
                        font.pixelSize: 17
                        font.weight: Font.DemiBold
                    }
                }
                KorvaDivider { Layout.fillWidth: true }
                MailReader {
                    Layout.fillWidth: true
                    Layout.fillHeight: true
                    mail: mailState
                    mailKey: page.mailKey
                    onLeave: pages.pop()
                }
            }
        }
    }

    SourcePicker {
        id: picker
        parent: Overlay.overlay
        mail: mailState
        onAddAccountRequested: root.addAccount()
    }

    PasswordPrompt {
        id: passwordPrompt
        mail: mailState
    }

    ComposeEditor {
        id: compose
    }

    AddAccountDialog {
        id: addAccountDialog
        mail: mailState
    }

    KorvaDialog {
        id: removeQuestion
        objectName: "removeAccountQuestion"
        property string email
        function ask(address) {
            email = address
            open()
        }
        title: "Hesap kaldırılsın mı?"
        // Follows the window only while shown: a closed dialog sized from a window that has no size
        // yet (at start) lays its title out at a negative width, and its height feeds back on itself.
        width: visible ? Math.min(460, root.width - 32) : 460
        contentItem: Label {
            wrapMode: Text.Wrap
            text: removeQuestion.email + " Korva’dan kaldırılacak. Postaların sunucuda kalır; bu cihazdaki önbellek ve kayıtlı parola silinir."
            color: KorvaTheme.tt.text
        }
        footer: DialogButtonBox {
            background: null
            font.capitalization: Font.MixedCase
            Button {
                text: "Vazgeç"
                flat: true
                onClicked: removeQuestion.close()
            }
            Button {
                objectName: "confirmRemove"
                text: "Kaldır"
                flat: true
                onClicked: {
                    removeQuestion.close()
                    mailState.removeAccount(removeQuestion.email)
                }
            }
        }
    }

    KorvaSnackBar {
        id: snack
        objectName: "mailSnack"
        property string pendingAction
        onAction: mailState.toastAction(pendingAction)
    }
}
