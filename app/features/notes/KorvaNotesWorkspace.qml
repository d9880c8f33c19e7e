import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Korva.Theme
import Korva.Hub
import Korva.Notes

// The notes area: a progress indicator while the notebook is looked up, the error card, the
// create / unlock / recovery card, or the workbench once the notebook is open.
Item {
    id: workspace

    readonly property alias workspaceState: wsState
    readonly property alias lockedCard: lockedCard
    readonly property Item workbench: workbenchLoader.item

    KorvaNotesWorkspaceState {
        id: wsState
        hub: workspace.KorvaHubScope.hub
        onFieldsCleared: lockedCard.clearFields()
        onSnackRequested: text => snack.show(text)
    }

    Component.onCompleted: wsState.start()

    // Once locked, the pages' texts left in the script engine's dead objects are collected (and
    // their memory wiped as it is freed) at once, not at some later collection.
    Connections {
        target: wsState
        function onScreenChanged() {
            if (wsState.screen !== "workbench")
                collectAfterLock.restart()
        }
    }
    Timer {
        id: collectAfterLock
        interval: 100
        onTriggered: gc()
    }

    BusyIndicator {
        objectName: "notesLoading"
        anchors.centerIn: parent
        visible: wsState.screen === "loading"
        running: visible
    }

    NotesErrorCard {
        objectName: "notesError"
        anchors.fill: parent
        visible: wsState.screen === "error"
        text: wsState.errorText
    }

    NotesLockedCard {
        id: lockedCard
        objectName: "notesLocked"
        anchors.fill: parent
        visible: wsState.screen === "locked"
        workspaceState: wsState
        onBackupRequested: backupDialog.open()
    }

    Loader {
        id: workbenchLoader
        anchors.fill: parent
        active: wsState.screen === "workbench"
        sourceComponent: NotesWorkbench {
            vault: wsState.vault
            canLock: wsState.requirePassword
            onLockRequested: wsState.lock()
        }
    }

    KorvaDialog {
        id: backupDialog
        objectName: "backupDialog"
        title: "Eski kasa yedeklenip yenisi oluşturulsun mu?"
        width: Math.min(480, workspace.width - 32)
        Label {
            width: parent.width
            text: "Mevcut şifreli dosya kurtarma yedeği olarak saklanacak. Eski notlar yeni kasaya gelmez; eski parolayla daha sonra ayrıca kurtarmayı deneyebilirsin."
            wrapMode: Text.Wrap
            color: KorvaTheme.tt.textMuted
            font.pixelSize: 14
        }
        footer: DialogButtonBox {
            padding: 12
            rightPadding: 20
            bottomPadding: 20
            background: null
            font.capitalization: Font.MixedCase
            Button {
                objectName: "backupCancel"
                text: "Vazgeç"
                flat: true
                DialogButtonBox.buttonRole: DialogButtonBox.RejectRole
            }
            KorvaButton {
                objectName: "backupConfirm"
                text: "Yedekle ve devam et"
                DialogButtonBox.buttonRole: DialogButtonBox.AcceptRole
            }
        }
        onAccepted: wsState.backupAndCreateEmpty()
    }

    KorvaSnackBar {
        id: snack
        objectName: "notesSnack"
    }
}
