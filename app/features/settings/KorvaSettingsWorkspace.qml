import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Korva.Theme
import Korva.Hub
import Korva.Settings

// The settings page: accounts, notes security, device pairing, sync scopes and the application.
Item {
    id: root

    readonly property alias settingsState: stateObject
    readonly property alias groupDialog: groupDialog
    readonly property alias newPasswordDialog: newPasswordDialog
    readonly property alias currentPasswordDialog: currentPasswordDialog
    readonly property alias changePasswordDialog: changePasswordDialog
    readonly property alias installDialog: installDialog
    readonly property alias forgetDialog: forgetDialog
    readonly property alias pairingDialog: pairingDialog
    readonly property alias passphraseDialog: passphraseDialog
    readonly property alias directionDialog: directionDialog
    readonly property alias mergePasswordDialog: mergePasswordDialog
    readonly property alias joinDialog: joinDialog
    readonly property alias snackBar: snackBar
    readonly property alias scroller: scroller

    KorvaSettingsWorkspaceState {
        id: stateObject
        objectName: "settingsState"
        hub: root.KorvaHubScope.hub
    }

    BusyIndicator {
        anchors.centerIn: parent
        visible: stateObject.loading
        running: visible
    }

    Label {
        objectName: "loadError"
        anchors.centerIn: parent
        width: Math.min(parent.width - 32, 520)
        horizontalAlignment: Text.AlignHCenter
        visible: !stateObject.loading && stateObject.loadError.length > 0
        text: stateObject.loadError
        color: KorvaTheme.tt.textMuted
        font.pixelSize: 15
        wrapMode: Text.Wrap
    }

    Flickable {
        id: scroller
        objectName: "settingsScroller"
        anchors.fill: parent
        visible: !stateObject.loading && stateObject.loadError.length === 0
        contentWidth: width
        contentHeight: column.implicitHeight + 48
        boundsBehavior: Flickable.StopAtBounds
        ScrollBar.vertical: ScrollBar {}

        readonly property real margin: root.width >= 900 ? 40 : 16

        ColumnLayout {
            id: column
            y: 24
            x: Math.max(scroller.margin, (scroller.width - width) / 2)
            width: Math.min(820, scroller.width - 2 * scroller.margin)
            spacing: 28

            SettingsSection {
                objectName: "accountsSection"
                Layout.fillWidth: true
                title: "Hesaplar"
                subtitle: "KorvaPost e-posta hesapları ve grupları"
                AccountsCard {
                    width: parent.width
                    settingsState: stateObject
                    onEditGroup: (email, groupName) => groupDialog.show(email, groupName)
                }
            }
            SettingsSection {
                objectName: "securitySection"
                Layout.fillWidth: true
                title: "Güvenlik"
                subtitle: "KorvaNot erişimi"
                NotesSecurityCard {
                    width: parent.width
                    settingsState: stateObject
                }
            }
            SettingsSection {
                objectName: "deviceSection"
                Layout.fillWidth: true
                title: "Cihaz eşleştirme"
                subtitle: "Bilgisayarını ve telefonunu güvenle bağla"
                DeviceCard {
                    width: parent.width
                    settingsState: stateObject
                    onForgetRequested: forgetDialog.open()
                    onJoinRequested: joinDialog.show()
                }
            }
            SettingsSection {
                objectName: "scopesSection"
                Layout.fillWidth: true
                title: "Eşitlenecek bölümler"
                subtitle: "Bu cihazda hangi verilerin eşitleneceğini seç"
                SyncScopesCard {
                    width: parent.width
                    settingsState: stateObject
                }
            }
            SettingsSection {
                objectName: "applicationSection"
                Layout.fillWidth: true
                title: "Uygulama"
                subtitle: "Görünüm ve güncellemeler"
                ApplicationCard {
                    width: parent.width
                    settingsState: stateObject
                }
            }
        }
    }

    GroupDialog {
        id: groupDialog
        objectName: "groupDialog"
        onSaved: (email, groupName) => stateObject.saveGroup(email, groupName)
    }
    NewNotesPasswordDialog {
        id: newPasswordDialog
        objectName: "newPasswordDialog"
        settingsState: stateObject
    }
    CurrentNotesPasswordDialog {
        id: currentPasswordDialog
        objectName: "currentPasswordDialog"
        settingsState: stateObject
    }
    ChangeNotesPasswordDialog {
        id: changePasswordDialog
        objectName: "changePasswordDialog"
        settingsState: stateObject
    }
    InstallUpdateDialog {
        id: installDialog
        objectName: "installDialog"
        settingsState: stateObject
    }
    ForgetDeviceDialog {
        id: forgetDialog
        objectName: "forgetDialog"
        settingsState: stateObject
    }
    PairingQrDialog {
        id: pairingDialog
        objectName: "pairingDialog"
    }
    SyncPassphraseDialog {
        id: passphraseDialog
        objectName: "passphraseDialog"
        settingsState: stateObject
    }
    SyncDirectionDialog {
        id: directionDialog
        objectName: "directionDialog"
        settingsState: stateObject
    }
    SyncMergePasswordDialog {
        id: mergePasswordDialog
        objectName: "mergePasswordDialog"
        settingsState: stateObject
    }
    JoinProfileDialog {
        id: joinDialog
        objectName: "joinDialog"
        settingsState: stateObject
    }

    KorvaSnackBar {
        id: snackBar
        objectName: "settingsSnackBar"
    }

    Connections {
        target: stateObject
        function onToast(text) {
            snackBar.show(text)
        }
        function onNewNotesPasswordRequested() {
            newPasswordDialog.show()
        }
        function onCurrentNotesPasswordRequested() {
            currentPasswordDialog.show()
        }
        function onNotesPasswordChangeRequested() {
            changePasswordDialog.show()
        }
        function onInstallConfirmationRequested(title) {
            installDialog.show(title)
        }
        function onSyncPassphraseRequested(legacy) {
            passphraseDialog.show(legacy)
        }
        function onSyncDirectionRequested(text) {
            directionDialog.show(text)
        }
        function onMergePasswordRequested(title, text) {
            mergePasswordDialog.show(title, text)
        }
        function onPairingDialogRequested(dialog) {
            pairingDialog.show(dialog)
        }
    }
}
