pragma ComponentBehavior: Bound
import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Korva.Theme
import Korva.Settings

// The appearance selector and the update check, download and install.
ColumnLayout {
    id: card

    required property KorvaSettingsWorkspaceState settingsState
    readonly property KorvaAppearance appearance: KorvaAppearanceScope.appearance

    spacing: 0

    component Segment: AbstractButton {
        id: segment
        property int mode
        property string glyph
        property string tip
        property int index
        readonly property bool selected: card.appearance && card.appearance.mode === segment.mode
        objectName: "appearance" + segment.tip
        width: 56
        height: 40
        Accessible.name: segment.tip
        ToolTip.visible: hovered
        ToolTip.text: segment.tip
        ToolTip.delay: 500
        onClicked: card.appearance.set(segment.mode)
        // Qt 6.4 has no per-corner radius: a rounded fill with a square half squares the
        // inner corners of the end segments.
        background: Item {
            readonly property color fill: segment.selected ? KorvaTheme.tt.selection
                : segment.hovered ? Qt.rgba(KorvaTheme.tt.text.r, KorvaTheme.tt.text.g, KorvaTheme.tt.text.b, 0.05)
                : "transparent"
            Rectangle {
                anchors.fill: parent
                radius: segment.index === 1 ? 0 : 20
                color: parent.fill
            }
            Rectangle {
                visible: segment.index !== 1
                width: parent.width / 2
                height: parent.height
                x: segment.index === 0 ? parent.width / 2 : 0
                color: parent.fill
            }
        }
        contentItem: KorvaIcon {
            glyph: segment.glyph
            size: 20
            color: segment.selected ? KorvaTheme.tt.onSelection : KorvaTheme.tt.textMuted
        }
    }

    SettingsEntry {
        objectName: "appearanceEntry"
        glyph: "\ue40a"
        title: "Görünüm"
        subtitle: !card.appearance ? "Sistem ayarını izle"
                  : card.appearance.mode === KorvaAppearance.Dark ? "Koyu"
                  : card.appearance.mode === KorvaAppearance.Light ? "Açık" : "Sistem ayarını izle"

        // Three segments without check marks: light, dark, following the system.
        Item {
            visible: card.appearance !== null
            implicitWidth: selector.width
            implicitHeight: selector.height
            Rectangle {
                z: 1
                anchors.fill: parent
                radius: 20
                color: "transparent"
                border.width: 1
                border.color: KorvaTheme.tt.border
                Rectangle { x: 56; width: 1; height: parent.height; color: KorvaTheme.tt.border }
                Rectangle { x: 112; width: 1; height: parent.height; color: KorvaTheme.tt.border }
            }
        Row {
            id: selector
            objectName: "appearanceSelector"
            visible: card.appearance !== null
            Segment { index: 0; mode: KorvaAppearance.Light; glyph: "\ue518"; tip: "Açık" }
            Segment { index: 1; mode: KorvaAppearance.Dark; glyph: "\ue51c"; tip: "Koyu" }
            Segment { index: 2; mode: KorvaAppearance.System; glyph: "\ue8bd"; tip: "Sistem" }
        }
        }
    }

    KorvaDivider {
        Layout.fillWidth: true
    }

    SettingsEntry {
        objectName: "updatesEntry"
        glyph: "\ue923"
        title: "Güncellemeler"
        subtitle: card.settingsState.updateSubtitle
        SettingsIconButton {
            objectName: "checkUpdates"
            visible: !card.settingsState.checking
            glyph: "\ue5d5"
            tip: "Güncellemeleri denetle"
            onClicked: card.settingsState.checkForUpdates()
        }
        BusyIndicator {
            visible: card.settingsState.checking
            running: visible
            implicitWidth: 44
            implicitHeight: 44
        }
    }

    SettingsEntry {
        objectName: "availableUpdate"
        visible: card.settingsState.updateAvailable
        glyph: "\ue8d7"
        title: "Korva " + card.settingsState.availableVersion + " hazır."
        KorvaButton {
            id: installButton
            objectName: "installUpdate"
            enabled: !card.settingsState.downloading
            text: card.settingsState.downloading ? "İndiriliyor" : "İndir ve yükle"
            onClicked: card.settingsState.downloadAndInstall()
            contentItem: Row {
                spacing: 8
                BusyIndicator {
                    visible: card.settingsState.downloading
                    running: visible
                    width: 18
                    height: 18
                    anchors.verticalCenter: parent.verticalCenter
                }
                KorvaIcon {
                    visible: !card.settingsState.downloading
                    glyph: "\ue2c4"
                    size: 18
                    color: installButton.enabled ? KorvaTheme.onPrimary : KorvaTheme.tt.textFaint
                    anchors.verticalCenter: parent.verticalCenter
                }
                Label {
                    text: installButton.text
                    font: installButton.font
                    color: installButton.enabled ? KorvaTheme.onPrimary : KorvaTheme.tt.textFaint
                    anchors.verticalCenter: parent.verticalCenter
                }
            }
        }
    }
}
