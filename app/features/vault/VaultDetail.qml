import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Korva.Theme
import Korva.Vault

// One entry in full: header with actions, health warnings, value rows, notes and the change date.
// Made anew for every change of the entry (its id or change time), so revealed values hide again.
Flickable {
    id: view

    required property KorvaVaultDetail detail
    required property KorvaVaultWorkspaceState vaultState
    required property Item workspace
    // A confirmed delete (the detail page closes on it).
    signal deleteConfirmed()

    contentWidth: width
    contentHeight: column.implicitHeight + 48
    clip: true
    boundsBehavior: Flickable.StopAtBounds
    ScrollBar.vertical: ScrollBar {}

    Component.onCompleted: detail.active = true
    Component.onDestruction: detail.active = false

    ColumnLayout {
        id: column
        x: 24
        y: 24
        width: view.width - 48
        spacing: 16

        RowLayout {
            Layout.fillWidth: true
            spacing: 14
            EntryAvatar {
                size: 52
                letter: view.detail.letter
                colorIndex: view.detail.colorIndex
                type: view.detail.type
            }
            ColumnLayout {
                Layout.fillWidth: true
                spacing: 2
                Label {
                    objectName: "detailTitle"
                    Layout.fillWidth: true
                    text: view.detail.title
                    elide: Text.ElideRight
                    color: KorvaTheme.tt.text
                    font.pixelSize: 22
                    font.weight: Font.Bold
                }
                Label {
                    objectName: "detailSubtitle"
                    Layout.fillWidth: true
                    text: view.detail.subtitle
                    elide: Text.ElideRight
                    color: KorvaTheme.tt.textMuted
                    font.pixelSize: 14
                }
            }
            VaultIconButton {
                objectName: "favoriteButton"
                glyph: view.detail.favorite ? VaultIcons.star : VaultIcons.starOutline
                tint: view.detail.favorite ? "#F2A900" : KorvaTheme.tt.textMuted
                tip: view.detail.favorite ? "Favorilerden çıkar" : "Favorilere ekle"
                onClicked: view.vaultState.toggleFavorite(view.detail.entryId)
            }
            VaultIconButton {
                objectName: "editButton"
                glyph: VaultIcons.edit
                tip: "Düzenle"
                onClicked: view.workspace.edit(view.detail.entryId)
            }
            VaultIconButton {
                objectName: "deleteButton"
                glyph: VaultIcons.bin
                tip: "Sil"
                tint: KorvaTheme.tt.danger
                onClicked: view.workspace.confirmDelete(view.detail.entryId, () => view.deleteConfirmed())
            }
        }

        Repeater {
            model: [
                { shown: view.detail.weak, text: "Bu parola zayıf. Üreticiyle güçlü bir parola oluşturup değiştir." },
                { shown: view.detail.reused, text: "Bu parola başka kayıtlarda da kullanılıyor." }
            ]
            delegate: Rectangle {
                id: warning
                required property var modelData
                objectName: "warning"
                visible: modelData.shown
                Layout.fillWidth: true
                implicitHeight: warningRow.implicitHeight + 24
                radius: 12
                color: KorvaTheme.tt.warningSurface
                RowLayout {
                    id: warningRow
                    anchors.fill: parent
                    anchors.margins: 12
                    spacing: 10
                    KorvaIcon {
                        glyph: VaultIcons.warning
                        size: 20
                        color: KorvaTheme.tt.warning
                    }
                    Label {
                        Layout.fillWidth: true
                        wrapMode: Text.Wrap
                        text: warning.modelData.text
                        color: KorvaTheme.tt.warning
                        font.pixelSize: 14
                    }
                }
            }
        }

        KorvaCard {
            objectName: "valuesCard"
            visible: view.detail.hasRows
            Layout.fillWidth: true
            padding: 0
            contentItem: ColumnLayout {
                spacing: 0
                Repeater {
                    model: view.detail.rows
                    delegate: ColumnLayout {
                        id: rowItem
                        required property int index
                        required property string fieldKey
                        required property string label
                        required property string shown
                        required property bool hidden
                        required property bool revealed
                        required property bool totp
                        required property int badgeScore
                        required property string badgeLabel
                        Layout.fillWidth: true
                        spacing: 0
                        KorvaDivider {
                            visible: rowItem.index > 0
                            Layout.fillWidth: true
                        }
                        Loader {
                            Layout.fillWidth: true
                            sourceComponent: rowItem.totp ? totpComponent : fieldComponent
                            Component {
                                id: fieldComponent
                                VaultFieldRow {
                                    fieldKey: rowItem.fieldKey
                                    label: rowItem.label
                                    shown: rowItem.shown
                                    hidden: rowItem.hidden
                                    revealed: rowItem.revealed
                                    badgeScore: rowItem.badgeScore
                                    badgeLabel: rowItem.badgeLabel
                                    detail: view.detail
                                }
                            }
                            Component {
                                id: totpComponent
                                VaultTotpRow {
                                    detail: view.detail
                                }
                            }
                        }
                    }
                }
            }
        }

        KorvaCard {
            objectName: "notesCard"
            visible: view.detail.notes.length > 0
            Layout.fillWidth: true
            contentItem: ColumnLayout {
                spacing: 8
                Label {
                    text: "Not"
                    color: KorvaTheme.tt.textMuted
                    font.pixelSize: 12
                    font.weight: Font.Bold
                }
                TextEdit {
                    Layout.fillWidth: true
                    text: view.detail.notes
                    readOnly: true
                    selectByMouse: true
                    wrapMode: TextEdit.Wrap
                    color: KorvaTheme.tt.text
                    font.pixelSize: 14
                    selectionColor: KorvaTheme.primary
                    selectedTextColor: KorvaTheme.onPrimary
                }
            }
        }

        Label {
            objectName: "updatedText"
            text: view.detail.updatedText
            color: KorvaTheme.tt.textMuted
            font.pixelSize: 12
        }
    }
}
