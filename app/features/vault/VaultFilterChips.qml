pragma ComponentBehavior: Bound
import QtQuick
import QtQuick.Controls
import Korva.Theme
import Korva.Vault

// The filters as one horizontally scrolling row of chips.
ListView {
    id: chips

    required property KorvaVaultWorkspaceState vaultState

    orientation: ListView.Horizontal
    implicitHeight: 44
    spacing: 8
    leftMargin: 16
    rightMargin: 16
    clip: true
    boundsBehavior: Flickable.StopAtBounds
    model: vaultState.chips

    delegate: VaultChip {
        required property string filterKey
        required property string label
        objectName: "chip:" + filterKey
        anchors.verticalCenter: parent ? parent.verticalCenter : undefined
        text: label
        checkable: false
        checked: chips.vaultState.filterKey === filterKey
        onClicked: chips.vaultState.filterKey = filterKey
    }
}
