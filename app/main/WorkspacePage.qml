import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Korva.Theme
import Korva.Hub
import Korva.Shell

// The application's only top-level screen: one area or the settings page, with a sidebar and header
// on wide windows and an app bar with a bottom bar on narrow ones. The section content stays the
// same item across a layout change, so resizing never recreates the shown screen.
Item {
    id: page

    readonly property alias pageState: pageState
    readonly property alias content: content
    readonly property bool wide: width >= 760
    readonly property alias aboutDialog: about
    readonly property alias search: search

    function showKorvaAbout() {
        about.open()
    }

    WorkspacePageState {
        id: pageState
        window: page.Window.window
    }

    KorvaHubScope.hub: pageState.hub

    DesktopNavigation {
        id: navigation
        objectName: "desktopNavigation"
        visible: page.wide
        pageState: pageState
        width: 240
        anchors.top: parent.top
        anchors.bottom: parent.bottom
        anchors.left: parent.left
    }

    DesktopHeader {
        id: header
        objectName: "desktopHeader"
        visible: page.wide
        pageState: pageState
        height: 68
        anchors.top: parent.top
        anchors.left: navigation.right
        anchors.right: parent.right
        onAboutRequested: page.showKorvaAbout()
    }

    NarrowAppBar {
        id: appBar
        objectName: "narrowAppBar"
        visible: !page.wide
        pageState: pageState
        anchors.top: parent.top
        anchors.left: parent.left
        anchors.right: parent.right
    }

    KorvaNavigationBar {
        id: bottomBar
        objectName: "bottomBar"
        visible: !page.wide && !pageState.settingsOpen
        model: pageState.sections
        currentIndex: pageState.section
        anchors.bottom: parent.bottom
        anchors.left: parent.left
        anchors.right: parent.right
        onActivated: index => pageState.selectIndex(index)
    }

    SectionContent {
        id: content
        objectName: "sectionContent"
        pageState: pageState
        anchors.top: page.wide ? header.bottom : appBar.bottom
        anchors.left: page.wide ? navigation.right : parent.left
        anchors.right: parent.right
        anchors.bottom: bottomBar.visible ? bottomBar.top : parent.bottom
        clip: true
    }

    AboutDialog {
        id: about
    }

    KorvaSearch {
        id: search
        objectName: "korvaSearch"
        parent: page
        hub: pageState.hub
        wide: page.wide
    }

    // Found by the silent check after the first frame; stays until dismissed or followed.
    KorvaSnackBar {
        id: updateBar
        objectName: "startupUpdateBar"
        timeout: 0
        onAction: pageState.openSettings()
    }

    Connections {
        target: pageState
        function onSearchRequested() {
            search.show()
        }
        function onStartupUpdateReady(text) {
            updateBar.show(text, "Ayarları aç")
        }
    }
}
