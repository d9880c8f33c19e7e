import QtQuick
import QtQuick.Controls
import Korva.Theme
import Korva.Vault

// The detail as a page of its own (compact form). It shows the entry the vault holds now and closes
// itself once the entry or the unlock is gone.
VaultFullPage {
    id: page

    required property KorvaVaultWorkspaceState vaultState
    readonly property KorvaVaultDetail detail: vaultState.pageDetail

    objectName: "detailPage"
    title: detail.typeLabel

    body: Component {
        Item {
            Loader {
                anchors.fill: parent
                active: page.detail.present
                sourceComponent: VaultDetail {
                    detail: page.detail
                    vaultState: page.vaultState
                    workspace: page.workspace
                    onDeleteConfirmed: page.close()
                }
            }
        }
    }

    Connections {
        target: page.detail
        function onEntryChanged() {
            if (!page.detail.present)
                Qt.callLater(page.close)
        }
    }
}
