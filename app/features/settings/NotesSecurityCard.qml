import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Controls.Material.impl
import QtQuick.Layouts
import Korva.Theme
import Korva.Settings

// Whether KorvaNot asks for its master password, and changing that password.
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
        glyph: card.settingsState.requirePassword ? "\ue897" : "\ue898"
        title: "KorvaNot açılırken parola sor"
        subtitle: card.settingsState.requirePassword ? "Açık · Notlar ana parolanla korunur."
                                                     : "Kapalı · KorvaNot anahtarı bu cihazın güvenli deposunda tutulur."
        clickable: !card.settingsState.notesFlowRunning
        onClicked: passwordSwitch.toggle()
        SoftSwitch {
            id: passwordSwitch
            objectName: "requirePasswordSwitch"
            checked: card.settingsState.requirePassword
            enabled: !card.settingsState.notesFlowRunning
            onToggled: {
                const wanted = checked
                // The switch shows the stored setting until the flow has changed it.
                checked = Qt.binding(() => card.settingsState.requirePassword)
                card.settingsState.setNotesPasswordRequired(wanted)
            }
            Accessible.name: "KorvaNot açılırken parola sor"
        }
    }

    KorvaDivider {
        Layout.fillWidth: true
        visible: card.settingsState.requirePassword
    }
    SettingsEntry {
        objectName: "changeNotesPassword"
        visible: card.settingsState.requirePassword
        enabled: card.settingsState.dataDirectoryKnown
        glyph: "\ue73c"
        title: "KorvaNot ana parolasını değiştir"
        subtitle: "Mevcut notlar korunarak yeni parola ayarlanır."
        clickable: true
        onClicked: card.settingsState.changeNotesPassword()
        KorvaIcon {
            glyph: "\ue5cc"
            size: 22
        }
    }
}
