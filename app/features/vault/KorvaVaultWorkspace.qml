pragma ComponentBehavior: Bound
import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Korva.Theme
import Korva.Hub
import Korva.Vault

// The vault area: creates or unlocks the vault, then lists, shows and edits its entries.
Item {
    id: workspace

    readonly property alias vaultState: vaultState
    readonly property bool wideEditor: (Window.window ? Window.window.width : width) >= 760
    property Item unlockedPage: unlockedLoader.item

    KorvaVaultWorkspaceState {
        id: vaultState
        objectName: "vaultState"
        hub: workspace.KorvaHubScope.hub
    }

    Component.onCompleted: vaultState.load()

    BusyIndicator {
        anchors.centerIn: parent
        visible: vaultState.page === KorvaVaultWorkspaceState.Loading
        running: visible
    }

    Label {
        objectName: "vaultFailed"
        anchors.centerIn: parent
        visible: vaultState.page === KorvaVaultWorkspaceState.Failed
        text: "KorvaKasa yerel deposu açılamadı."
        color: KorvaTheme.tt.textMuted
        font.pixelSize: 15
    }

    Loader {
        id: lockedLoader
        anchors.fill: parent
        active: vaultState.page === KorvaVaultWorkspaceState.Locked
        sourceComponent: VaultLockedPage {
            vaultState: vaultState
        }
    }

    Loader {
        id: unlockedLoader
        anchors.fill: parent
        active: vaultState.page === KorvaVaultWorkspaceState.Unlocked
        sourceComponent: VaultUnlockedPage {
            vaultState: vaultState
            workspace: workspace
        }
    }

    KorvaSnackBar {
        id: snackBar
        objectName: "vaultSnackBar"
    }

    Connections {
        target: vaultState
        function onSnack(text, duration) {
            snackBar.close()
            snackBar.timeout = duration
            snackBar.show(text)
        }
        function onPageChanged() {
            if (vaultState.page !== KorvaVaultWorkspaceState.Unlocked) {
                // Nothing of an unlocked vault stays open over the locked page.
                if (workspace.openEditor)
                    workspace.openEditor.close()
                if (workspace.openDetailPage)
                    workspace.openDetailPage.close()
                if (workspace.openDeleteDialog)
                    workspace.openDeleteDialog.close()
            }
        }
    }

    property var openEditor: null
    property var openDetailPage: null
    property var openDeleteDialog: null
    property var openGeneratorDialog: null

    Component {
        id: editorDialogComponent
        VaultEditorDialog {}
    }
    Component {
        id: editorPageComponent
        VaultFullPage {}
    }
    Component {
        id: generatorComponent
        PasswordGeneratorDialog {}
    }
    Component {
        id: detailPageComponent
        VaultDetailPage {}
    }
    Component {
        id: deleteComponent
        VaultDeleteDialog {}
    }

    // Opens the editor for `entryId` ("" for a new entry): a dialog on wide windows, a page below.
    function edit(entryId) {
        const editor = vaultState.createEditor(entryId || "")
        if (!editor)
            return
        const popup = wideEditor
            ? editorDialogComponent.createObject(workspace, { editor: editor, workspace: workspace })
            : editorPageComponent.createObject(workspace, { title: "", workspace: workspace })
        if (!wideEditor)
            popup.showEditor(editor)
        editor.accepted.connect(() => {
            vaultState.saveEditor(editor)
            popup.close()
        })
        editor.cancelled.connect(() => popup.close())
        popup.closed.connect(() => {
            if (workspace.openEditor === popup)
                workspace.openEditor = null
            popup.destroy()
        })
        openEditor = popup
        popup.open()
    }

    // The generator; `onChosen(generator)` runs when its confirming button is pressed.
    function showPasswordGenerator(useLabel, onChosen) {
        const dialog = generatorComponent.createObject(workspace, useLabel ? { useLabel: useLabel } : {})
        dialog.chosen.connect(generator => onChosen(generator))
        dialog.closed.connect(() => {
            if (workspace.openGeneratorDialog === dialog)
                workspace.openGeneratorDialog = null
            dialog.destroy()
        })
        openGeneratorDialog = dialog
        dialog.open()
        return dialog
    }

    function openGenerator() {
        vaultState.touch()
        showPasswordGenerator("", generator => vaultState.copyGenerated(generator))
    }

    function showDetailPage(entryId) {
        vaultState.pageEntryId = entryId
        const page = detailPageComponent.createObject(workspace, { vaultState: vaultState, workspace: workspace })
        page.closed.connect(() => {
            if (workspace.openDetailPage === page)
                workspace.openDetailPage = null
            vaultState.pageEntryId = ""
            page.destroy()
        })
        openDetailPage = page
        page.open()
    }

    // Asks before deleting; `onDeleted` runs after a confirmed delete was asked for.
    function confirmDelete(entryId, onDeleted) {
        const dialog = deleteComponent.createObject(workspace, { question: vaultState.deleteQuestion(entryId) })
        dialog.accepted.connect(() => {
            vaultState.deleteEntry(entryId)
            if (onDeleted)
                onDeleted()
        })
        dialog.closed.connect(() => {
            if (workspace.openDeleteDialog === dialog)
                workspace.openDeleteDialog = null
            dialog.destroy()
        })
        openDeleteDialog = dialog
        dialog.open()
    }
}
