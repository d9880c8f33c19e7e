import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Korva.Theme
import Korva.Vault

// The filters with their counts; the current one highlighted and bold.
ListView {
    id: pane

    required property KorvaVaultWorkspaceState vaultState

    model: vaultState.filters
    clip: true
    topMargin: 12
    bottomMargin: 12
    boundsBehavior: Flickable.StopAtBounds

    delegate: Loader {
        id: filterItem

        required property string filterKey
        required property string label
        required property int glyph
        required property int count
        required property bool heading

        width: ListView.view.width
        sourceComponent: heading ? headingComponent : filterComponent

        Component {
            id: headingComponent
            Label {
                leftPadding: 22
                topPadding: 18
                bottomPadding: 6
                text: filterItem.label
                color: KorvaTheme.tt.textFaint
                font.pixelSize: 11
                font.weight: Font.Bold
                font.letterSpacing: 0.8
            }
        }
        Component {
            id: filterComponent
            ItemDelegate {
                id: button
                readonly property bool current: pane.vaultState.filterKey === filterItem.filterKey
                objectName: "filter:" + filterItem.filterKey
                height: 40
                leftPadding: 14
                rightPadding: 14
                font.capitalization: Font.MixedCase
                Accessible.name: filterItem.label
                onClicked: pane.vaultState.filterKey = filterItem.filterKey
                background: Rectangle {
                    x: 8
                    width: parent.width - 16
                    height: parent.height
                    radius: 10
                    color: button.current ? KorvaTheme.tt.selection
                         : button.hovered ? Qt.rgba(KorvaTheme.tt.text.r, KorvaTheme.tt.text.g, KorvaTheme.tt.text.b, 0.05)
                         : "transparent"
                }
                contentItem: RowLayout {
                    spacing: 12
                    KorvaIcon {
                        Layout.leftMargin: 8
                        glyph: [VaultIcons.apps, VaultIcons.star, VaultIcons.globe, VaultIcons.card, VaultIcons.badge,
                                VaultIcons.stickyNote, VaultIcons.folder, VaultIcons.warning, VaultIcons.copy][filterItem.glyph]
                        size: 20
                        color: button.current ? KorvaTheme.tt.onSelection : KorvaTheme.tt.textMuted
                    }
                    Label {
                        Layout.fillWidth: true
                        text: filterItem.label
                        elide: Text.ElideRight
                        color: button.current ? KorvaTheme.tt.onSelection : KorvaTheme.tt.text
                        font.pixelSize: 14
                        font.weight: button.current ? Font.Bold : Font.Normal
                    }
                    Label {
                        objectName: "count"
                        visible: filterItem.count > 0
                        Layout.rightMargin: 8
                        text: filterItem.count
                        color: button.current ? KorvaTheme.tt.onSelection : KorvaTheme.tt.textMuted
                        font.pixelSize: 13
                        font.weight: button.current ? Font.Bold : Font.Normal
                    }
                }
            }
        }
    }
}
