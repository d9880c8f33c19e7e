import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Korva.Theme
import Korva.Vault

// A labelled value with its copy button; a hidden value shows dots and a reveal button.
Item {
    id: row

    property string fieldKey
    property string label
    property string shown
    property bool hidden: false
    property bool revealed: false
    property int badgeScore: 0
    property string badgeLabel
    property KorvaVaultDetail detail

    objectName: "field:" + label
    implicitHeight: layout.implicitHeight + 24

    RowLayout {
        id: layout
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.verticalCenter: parent.verticalCenter
        anchors.leftMargin: 16
        anchors.rightMargin: 8
        spacing: 4
        ColumnLayout {
            Layout.fillWidth: true
            spacing: 4
            RowLayout {
                spacing: 8
                Label {
                    text: row.label
                    color: KorvaTheme.tt.textMuted
                    font.pixelSize: 12
                    font.weight: Font.Bold
                }
                StrengthBadge {
                    visible: row.badgeLabel.length > 0
                    score: row.badgeScore
                    label: row.badgeLabel
                }
            }
            // Hidden values in a text input, which shows the row's own buffer (wiped when the detail
            // goes); a text edit would copy a revealed value into its document.
            TextInput {
                objectName: "fieldValue"
                visible: row.hidden
                Layout.fillWidth: true
                text: row.hidden ? row.shown : ""
                readOnly: true
                selectByMouse: true
                wrapMode: TextInput.WrapAnywhere
                color: KorvaTheme.tt.text
                font: row.revealed ? KorvaTheme.mono(15) : Qt.font({ pixelSize: 15 })
                selectionColor: KorvaTheme.primary
                selectedTextColor: KorvaTheme.onPrimary
            }
            TextEdit {
                objectName: "plainValue"
                visible: !row.hidden
                Layout.fillWidth: true
                text: row.hidden ? "" : row.shown
                readOnly: true
                selectByMouse: true
                wrapMode: TextEdit.WrapAnywhere
                color: KorvaTheme.tt.text
                font.pixelSize: 15
                selectionColor: KorvaTheme.primary
                selectedTextColor: KorvaTheme.onPrimary
            }
        }
        VaultIconButton {
            objectName: "revealButton"
            visible: row.hidden
            glyph: row.revealed ? VaultIcons.visibilityOff : VaultIcons.visibility
            tip: row.revealed ? "Gizle" : "Göster"
            onClicked: row.detail.toggleReveal(row.fieldKey)
        }
        VaultIconButton {
            objectName: "copyButton"
            glyph: VaultIcons.copy
            tip: row.label + " kopyala"
            onClicked: row.detail.copy(row.fieldKey)
        }
    }
}
