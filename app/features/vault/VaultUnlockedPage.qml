import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Korva.Theme
import Korva.Vault

// Three columns from 980 wide (filters, list, detail); below it the list alone with filter chips.
Item {
    id: page

    required property KorvaVaultWorkspaceState vaultState
    required property Item workspace
    readonly property bool wide: width >= 980
    readonly property alias listPane: listPane

    // Any press or scroll inside keeps the vault open.
    TapHandler {
        acceptedButtons: Qt.AllButtons
        gesturePolicy: TapHandler.DragThreshold
        grabPermissions: PointerHandler.ApprovesTakeOverByAnything
        onPressedChanged: if (pressed) page.vaultState.touch()
    }
    WheelHandler {
        acceptedDevices: PointerDevice.Mouse | PointerDevice.TouchPad
        onWheel: page.vaultState.touch()
        enabled: true
        target: null
    }

    VaultFilterPane {
        id: filterPane
        objectName: "filterPane"
        visible: page.wide
        vaultState: page.vaultState
        width: 220
        anchors.top: parent.top
        anchors.bottom: parent.bottom
    }
    KorvaDivider {
        id: firstDivider
        visible: page.wide
        width: 1
        anchors.left: filterPane.right
        anchors.top: parent.top
        anchors.bottom: parent.bottom
    }
    VaultListPane {
        id: listPane
        objectName: "listPane"
        vaultState: page.vaultState
        workspace: page.workspace
        compact: !page.wide
        width: page.wide ? 360 : page.width
        x: page.wide ? firstDivider.x + 1 : 0
        anchors.top: parent.top
        anchors.bottom: parent.bottom
    }
    KorvaDivider {
        id: secondDivider
        visible: page.wide
        width: 1
        anchors.left: listPane.right
        anchors.top: parent.top
        anchors.bottom: parent.bottom
    }
    Loader {
        id: detailLoader
        objectName: "detailPane"
        active: page.wide
        visible: page.wide
        anchors.left: secondDivider.right
        anchors.right: parent.right
        anchors.top: parent.top
        anchors.bottom: parent.bottom
        sourceComponent: Item {
            Loader {
                anchors.fill: parent
                active: page.vaultState.detail.present
                sourceComponent: VaultDetail {
                    detail: page.vaultState.detail
                    vaultState: page.vaultState
                    workspace: page.workspace
                }
            }
            ColumnLayout {
                objectName: "noSelection"
                visible: !page.vaultState.detail.present
                anchors.centerIn: parent
                spacing: 10
                KorvaIcon {
                    Layout.alignment: Qt.AlignHCenter
                    glyph: VaultIcons.shield
                    size: 48
                    color: KorvaTheme.tt.textFaint
                }
                Label {
                    Layout.alignment: Qt.AlignHCenter
                    text: "Bir kayıt seç"
                    color: KorvaTheme.tt.textMuted
                    font.pixelSize: 15
                }
            }
        }
    }
}
