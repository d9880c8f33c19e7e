pragma ComponentBehavior: Bound
import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Controls.Material.impl
import QtQuick.Layouts
import Korva.Theme
import Korva.Settings

// Which stores this device syncs; each switch saves at once.
ColumnLayout {
    id: card

    // The style's handle draws through a shader effect, which software rendering leaves out:
    // without it the switch would show a bare track.
    component SoftSwitch: Switch {
        id: switchControl
        indicator: SwitchIndicator {
            x: switchControl.leftPadding + (switchControl.availableWidth - width) / 2
            y: switchControl.topPadding + (switchControl.availableHeight - height) / 2
            control: switchControl
            Material.elevation: GraphicsInfo.api === GraphicsInfo.Software ? 0 : 1
        }
    }

    required property KorvaSettingsWorkspaceState settingsState

    spacing: 0

    SettingsEntry {
        glyph: "\ue8b8"
        title: "Eşitlenecek bölümleri seç"
        subtitle: "Bu seçimler QR ile cihaz eşleştirmekten bağımsızdır."
    }

    component ScopeEntry: SettingsEntry {
        id: scopeEntry
        property string scope
        property bool on
        enabled: card.settingsState.dataDirectoryKnown
        clickable: true
        onClicked: card.settingsState.setSyncScope(scope, !on)
        SoftSwitch {
            objectName: "scope_" + scopeEntry.scope
            checked: scopeEntry.on
            Accessible.name: scopeEntry.title
            onToggled: {
                const wanted = checked
                checked = Qt.binding(() => scopeEntry.on)
                card.settingsState.setSyncScope(scopeEntry.scope, wanted)
            }
        }
    }

    ScopeEntry {
        scope: "mailAccounts"
        on: card.settingsState.syncMailAccounts
        glyph: "\ue0e1"
        title: "KorvaPost hesapları"
        subtitle: "Hesaplar, gruplar ve kayıtlı parolalar. Yeni cihazda almak için burada da aç. İletiler IMAP’tan alınır."
    }
    ScopeEntry {
        scope: "notes"
        on: card.settingsState.syncNotes
        glyph: "\uf1fc"
        title: "KorvaNot"
        subtitle: "Notların eşitleme kapsamına alınması."
    }
    ScopeEntry {
        scope: "vault"
        on: card.settingsState.syncVault
        glyph: "\ue899"
        title: "KorvaKasa"
        subtitle: "Şifreli kasa dosyası; diğer cihazda aynı KorvaKasa parolasıyla açılır."
    }

    Label {
        Layout.fillWidth: true
        Layout.margins: 16
        Layout.topMargin: 4
        text: "Seçimler bu cihazda saklanır. Seçtiğin veriler gönderilmeden önce bu cihazda şifrelenir. Posta gövdeleri ve ekleri eşitlenmez."
        color: KorvaTheme.tt.textMuted
        font.pixelSize: 13
        wrapMode: Text.Wrap
    }
}
