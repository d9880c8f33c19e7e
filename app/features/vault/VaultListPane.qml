pragma ComponentBehavior: Bound
import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Korva.Theme
import Korva.Vault

// The toolbar (search, generator, lock), the chips in compact form, the list or its empty state,
// and the button for a new entry.
Item {
    id: pane

    required property KorvaVaultWorkspaceState vaultState
    required property Item workspace
    property bool compact: false
    readonly property alias list: list
    readonly property alias searchField: search

    ColumnLayout {
        anchors.fill: parent
        spacing: 0

        RowLayout {
            Layout.fillWidth: true
            Layout.margins: 12
            Layout.bottomMargin: 8
            spacing: 4
            VaultSecretField {
                id: search
                objectName: "vaultSearch"
                Layout.fillWidth: true
                secret: false
                glyph: VaultIcons.search
                hint: "Kasada ara"
                implicitHeight: 48
                topPadding: 14
                bottomPadding: 14
                text: pane.vaultState.searchText
                onTextEdited: pane.vaultState.searchText = text
                extraButtons: VaultIconButton {
                    objectName: "clearSearch"
                    visible: search.length > 0
                    glyph: VaultIcons.close
                    tip: "Temizle"
                    focusPolicy: Qt.NoFocus
                    onClicked: {
                        search.clear()
                        pane.vaultState.searchText = ""
                    }
                }
            }
            VaultIconButton {
                objectName: "generatorButton"
                glyph: VaultIcons.dice
                tip: "Parola üret"
                onClicked: pane.workspace.openGenerator()
            }
            VaultIconButton {
                objectName: "lockButton"
                glyph: VaultIcons.lock
                tip: "Kilitle"
                onClicked: pane.vaultState.lock()
            }
        }

        VaultFilterChips {
            objectName: "filterChips"
            visible: pane.compact
            Layout.fillWidth: true
            Layout.preferredHeight: visible ? 44 : 0
            vaultState: pane.vaultState
        }

        ListView {
            id: list
            objectName: "entryList"
            Layout.fillWidth: true
            Layout.fillHeight: true
            visible: count > 0
            clip: true
            model: pane.vaultState.entries
            reuseItems: true
            bottomMargin: 88
            boundsBehavior: Flickable.StopAtBounds
            ScrollBar.vertical: ScrollBar {}
            delegate: VaultEntryRow {
                width: ListView.view.width
                selected: !pane.compact && entryId === pane.vaultState.selectedId
                onActivated: {
                    if (pane.compact)
                        pane.workspace.showDetailPage(entryId)
                    else
                        pane.vaultState.selectedId = entryId
                }
                onCopyRequested: pane.vaultState.copyPassword(entryId)
            }
        }

        Item {
            Layout.fillWidth: true
            Layout.fillHeight: true
            visible: list.count === 0
            VaultEmptyState {
                objectName: "emptyState"
                anchors.centerIn: parent
                width: Math.min(parent.width - 48, 320)
                readonly property bool narrowed: pane.vaultState.searchText.length > 0 || pane.vaultState.filtered
                glyph: narrowed ? VaultIcons.searchOff : VaultIcons.key
                title: narrowed ? "Eşleşen kayıt yok" : "Kasan boş"
                text: narrowed ? "Aramayı veya filtreyi değiştir."
                               : "Giriş bilgilerini, kartlarını, kimlik bilgilerini ve güvenli notlarını ekle."
            }
        }
    }

    KorvaButton {
        id: newEntry
        objectName: "newEntryButton"
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        anchors.margins: 16
        height: 52
        text: "Yeni kayıt"
        leftPadding: 18
        rightPadding: 22
        onClicked: pane.workspace.edit("")
        contentItem: Row {
            spacing: 8
            KorvaIcon {
                anchors.verticalCenter: parent.verticalCenter
                glyph: VaultIcons.add
                size: 22
                color: KorvaTheme.onPrimary
            }
            Label {
                anchors.verticalCenter: parent.verticalCenter
                text: newEntry.text
                font: newEntry.font
                color: KorvaTheme.onPrimary
            }
        }
        background: Rectangle {
            radius: 16
            color: KorvaTheme.primary
            Rectangle {
                anchors.fill: parent
                radius: parent.radius
                color: KorvaTheme.onPrimary
                opacity: newEntry.down ? 0.16 : newEntry.hovered ? 0.08 : 0
            }
        }
    }
}
