import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Korva.Theme
import Korva.Shell

// The application's root: owns the appearance, hands it down, and draws everything below in the
// light or dark theme with the control style's colours taken from the tokens.
Control {
    id: root

    readonly property alias appState: appState
    readonly property alias page: page

    KorvaAppState {
        id: appState
        systemDark: KorvaTheme.systemDark
    }

    Binding {
        target: KorvaTheme
        property: "dark"
        value: appState.dark
    }

    KorvaAppearanceScope.appearance: appState.appearance
    locale: Qt.locale("en_US")
    padding: 0
    font.capitalization: Font.MixedCase
    Material.theme: appState.dark ? Material.Dark : Material.Light
    Material.primary: KorvaTheme.primary
    Material.accent: KorvaTheme.primary
    Material.background: KorvaTheme.pageBackground
    Material.foreground: KorvaTheme.tt.text

    background: Rectangle {
        color: KorvaTheme.pageBackground
    }

    contentItem: WorkspacePage {
        id: page
    }

    Component.onCompleted: appState.start()
}
