pragma ComponentBehavior: Bound
import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Korva.Theme
import Korva.Settings

// The mail accounts with their groups, and the line naming where their passwords are kept.
ColumnLayout {
    id: card

    required property KorvaSettingsWorkspaceState settingsState
    signal editGroup(string email, string groupName)

    spacing: 0

    SettingsEntry {
        objectName: "noAccounts"
        visible: accountList.count === 0
        glyph: "\ue0e1"
        title: "Henüz eklenmiş hesap yok"
        subtitle: "KorvaPost alanından e-posta hesabı ekleyebilirsin."
    }

    Repeater {
        id: accountList
        model: card.settingsState.accounts
        delegate: SettingsEntry {
            id: accountEntry
            required property string email
            required property string groupName
            required property string groupLabel
            objectName: "account_" + email
            glyph: "\ue7fd"
            title: email
            subtitle: groupLabel
            SettingsIconButton {
                objectName: "editGroup"
                glyph: "\ue3c9"
                tip: "Hesap grubunu düzenle"
                onClicked: card.editGroup(accountEntry.email, accountEntry.groupName)
            }
        }
    }

    KorvaDivider {
        Layout.fillWidth: true
    }
    SettingsEntry {
        objectName: "sealingLine"
        glyph: "\ue32a"
        title: card.settingsState.sealingLine
    }
}
