import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Korva.Theme
import Korva.Hub
import Korva.Vault

// The vault area: creates or unlocks the vault, then lists, shows and edits its entries.
Item {
    id: root

    readonly property alias vaultState: stateObject
    readonly property bool wideEditor: (Window.window ? Window.window.width : width) >= 760
    property Item unlockedPage: unlockedLoader.item

    KorvaVaultWorkspaceState {
        id: stateObject
        objectName: "vaultState"
        hub: root.KorvaHubScope.hub
    }

    Component.onCompleted: stateObject.load()

    BusyIndicator {
        anchors.centerIn: parent
        visible: stateObject.page === KorvaVaultWorkspaceState.Loading
        running: visible
    }

    Label {
        objectName: "vaultFailed"
        anchors.centerIn: parent
        visible: stateObject.page === KorvaVaultWorkspaceState.Failed
        text: "KorvaKasa yerel deposu açılamadı."
        color: KorvaTheme.tt.textMuted
        font.pixelSize: 15
    }

    Loader {
        id: lockedLoader
        anchors.fill: parent
        active: stateObject.page === KorvaVaultWorkspaceState.Locked
        sourceComponent: VaultLockedPage {
            vaultState: stateObject
        }
    }

    Loader {
        id: unlockedLoader
        anchors.fill: parent
        active: stateObject.page === KorvaVaultWorkspaceState.Unlocked
        sourceComponent: VaultUnlockedPage {
            vaultState: stateObject
            workspace: root
        }
    }

    KorvaSnackBar {
        id: snackBar
        objectName: "vaultSnackBar"
    }

    Connections {
        target: stateObject
        function onSnack(text, duration) {
            snackBar.close()
            snackBar.timeout = duration
            snackBar.show(text)
        }
        function onPageChanged() {
            if (stateObject.page !== KorvaVaultWorkspaceState.Unlocked) {
                // Nothing of an unlocked vault stays open over the locked page.
                if (root.openEditor)
                    root.openEditor.close()
                if (root.openDetailPage)
                    root.openDetailPage.close()
                if (root.openDeleteDialog)
                    root.openDeleteDialog.close()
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
        const editor = stateObject.createEditor(entryId || "")
        if (!editor)
            return
        const popup = wideEditor
            ? editorDialogComponent.createObject(root, { editor: editor, workspace: root })
            : editorPageComponent.createObject(root, { title: "", workspace: root })
        if (!wideEditor)
            popup.showEditor(editor)
        editor.accepted.connect(() => {
            stateObject.saveEditor(editor)
            popup.close()
        })
        editor.cancelled.connect(() => popup.close())
        popup.closed.connect(() => {
            if (root.openEditor === popup)
                root.openEditor = null
            // A saved entry was copied out already: the form's texts are overwritten in place.
            editor.wipe()
            popup.destroy()
        })
        openEditor = popup
        popup.open()
    }

    // The generator; `onChosen(generator)` runs when its confirming button is pressed.
    function showPasswordGenerator(useLabel, onChosen) {
        const dialog = generatorComponent.createObject(root, useLabel ? { useLabel: useLabel } : {})
        dialog.chosen.connect(generator => onChosen(generator))
        dialog.closed.connect(() => {
            if (root.openGeneratorDialog === dialog)
                root.openGeneratorDialog = null
            dialog.destroy()
        })
        openGeneratorDialog = dialog
        dialog.open()
        return dialog
    }

    function openGenerator() {
        stateObject.touch()
        showPasswordGenerator("", generator => stateObject.copyGenerated(generator))
    }

    function showDetailPage(entryId) {
        stateObject.pageEntryId = entryId
        const page = detailPageComponent.createObject(root, { vaultState: stateObject, workspace: root })
        page.closed.connect(() => {
            if (root.openDetailPage === page)
                root.openDetailPage = null
            stateObject.pageEntryId = ""
            page.destroy()
        })
        openDetailPage = page
        page.open()
    }

    // Asks before deleting; `onDeleted` runs after a confirmed delete was asked for.
    function confirmDelete(entryId, onDeleted) {
        const dialog = deleteComponent.createObject(root, { question: stateObject.deleteQuestion(entryId) })
        dialog.accepted.connect(() => {
            stateObject.deleteEntry(entryId)
            if (onDeleted)
                onDeleted()
        })
        dialog.closed.connect(() => {
            if (root.openDeleteDialog === dialog)
                root.openDeleteDialog = null
            dialog.destroy()
        })
        openDeleteDialog = dialog
        dialog.open()
    }
}
