pragma ComponentBehavior: Bound
import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Korva.Theme
import Korva.Shell

// The wide layout's sidebar: brand, the areas, free space, settings, the version line.
Rectangle {
    id: navigation

    required property WorkspacePageState pageState

    implicitWidth: 240
    color: KorvaTheme.tt.panel

    Rectangle {
        anchors.right: parent.right
        width: 1
        height: parent.height
        color: KorvaTheme.tt.border
    }

    ColumnLayout {
        anchors.fill: parent
        anchors.leftMargin: 16
        anchors.rightMargin: 17
        anchors.topMargin: 22
        anchors.bottomMargin: 18
        spacing: 4

        BrandLockup {
            Layout.leftMargin: 6
            Layout.bottomMargin: 22
            Layout.maximumWidth: parent.width
        }

        Repeater {
            model: navigation.pageState.sections
            delegate: NavigationItem {
                required property int index
                required property var model
                readonly property bool shown: !navigation.pageState.settingsOpen
                                              && navigation.pageState.section === index

                objectName: "navigation-" + index
                Layout.fillWidth: true
                text: model.label
                glyph: shown ? model.selectedGlyph : model.glyph
                selected: shown
                onClicked: navigation.pageState.selectIndex(index)
            }
        }

        Item { Layout.fillHeight: true }

        NavigationItem {
            objectName: "navigation-settings"
            Layout.fillWidth: true
            text: "Ayarlar"
            glyph: KorvaIcons.settings
            selected: navigation.pageState.settingsOpen
            onClicked: navigation.pageState.openSettings()
        }

        Label {
            objectName: "versionLine"
            Layout.leftMargin: 14
            Layout.topMargin: 10
            text: KorvaTheme.versionLine
            font.pixelSize: 12
            color: KorvaTheme.tt.textFaint
        }
    }
}
