import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Korva.Theme
import Korva.Vault

// The entry editor as a dialog: 24 from each window edge, at most 580 wide and 760 high.
KorvaDialog {
    id: dialog

    required property KorvaVaultEditorState editor
    property Item workspace

    objectName: "editorDialog"
    width: Math.min(580, parent.width - 48)
    height: Math.min(760, parent.height - 48)
    padding: 0
    topPadding: 0
    bottomPadding: 0
    closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside
    footer: null
    header: null

    onRejected: dialog.editor.cancel()

    contentItem: VaultEditor {
        editor: dialog.editor
        workspace: dialog.workspace
        clip: true
    }
}
