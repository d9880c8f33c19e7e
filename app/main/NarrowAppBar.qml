import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Korva.Theme
import Korva.Shell

// The narrow layout's app bar: the compact brand (or "Ayarlar" with a way back), search, settings.
ToolBar {
    id: bar

    required property WorkspacePageState pageState

    implicitHeight: 56
    Material.elevation: 0
    Material.background: KorvaTheme.pageBackground
    Material.foreground: KorvaTheme.tt.text
    background: Rectangle {
        color: KorvaTheme.pageBackground
    }

    RowLayout {
        anchors.fill: parent
        anchors.leftMargin: bar.pageState.settingsOpen ? 4 : 16
        anchors.rightMargin: 4
        spacing: 4

        ToolButton {
            objectName: "backButton"
            visible: bar.pageState.settingsOpen
            contentItem: KorvaIcon {
                glyph: KorvaIcons.arrowBack
                color: KorvaTheme.tt.text
            }
            ToolTip.visible: hovered
            ToolTip.delay: 500
            ToolTip.text: "Çalışma alanına dön"
            Accessible.name: "Çalışma alanına dön"
            onClicked: bar.pageState.closeSettings()
        }

        BrandLockup {
            objectName: "compactLockup"
            visible: !bar.pageState.settingsOpen
            compact: true
            Layout.preferredWidth: implicitWidth
            Layout.minimumWidth: 0
        }

        Label {
            objectName: "appBarTitle"
            visible: bar.pageState.settingsOpen
            Layout.leftMargin: 12
            text: "Ayarlar"
            font.pixelSize: 22
            font.weight: Font.Bold
            color: KorvaTheme.tt.text
        }

        Item { Layout.fillWidth: true }

        ToolButton {
            objectName: "searchButton"
            visible: !bar.pageState.settingsOpen
            contentItem: KorvaIcon {
                glyph: KorvaIcons.search
                color: KorvaTheme.tt.text
            }
            ToolTip.visible: hovered
            ToolTip.delay: 500
            ToolTip.text: "Ara"
            Accessible.name: "Ara"
            onClicked: bar.pageState.openSearch()
        }

        ToolButton {
            objectName: "settingsButton"
            visible: !bar.pageState.settingsOpen
            contentItem: KorvaIcon {
                glyph: KorvaIcons.settings
                color: KorvaTheme.tt.text
            }
            ToolTip.visible: hovered
            ToolTip.delay: 500
            ToolTip.text: "Ayarlar"
            Accessible.name: "Ayarlar"
            onClicked: bar.pageState.openSettings()
        }
    }
}
