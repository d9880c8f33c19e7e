import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Korva.Theme
import Korva.Hub
import Korva.Shell

// The application's only top-level screen: one area or the settings page, with a sidebar and header
// on wide windows and an app bar with a bottom bar on narrow ones. The section content stays the
// same item across a layout change, so resizing never recreates the shown screen.
// What the first frame does not show (the narrow layout's bars, the about dialog, the search) is
// made the first time it is needed, and kept.
Item {
    id: page

    readonly property alias pageState: pageState
    readonly property alias content: content
    readonly property bool wide: width >= 760
    property AboutDialog aboutDialog: null
    property KorvaSearch search: null
    // The window gives the page its size after the page is made: until then it is neither layout.
    property bool _narrowMade: false

    onWidthChanged: {
        if (!_narrowMade && width > 0 && !wide)
            _narrowMade = true
    }

    function showKorvaAbout() {
        if (!aboutDialog)
            aboutDialog = aboutComponent.createObject(page)
        aboutDialog.open()
    }

    function showSearch() {
        if (!search)
            search = searchComponent.createObject(page)
        search.show()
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

    Loader {
        id: appBar
        objectName: "narrowAppBar"
        visible: !page.wide
        active: page._narrowMade
        anchors.top: parent.top
        anchors.left: parent.left
        anchors.right: parent.right
        sourceComponent: NarrowAppBar {
            pageState: page.pageState
        }
    }

    Loader {
        id: bottomBar
        objectName: "bottomBar"
        visible: !page.wide && !pageState.settingsOpen
        active: page._narrowMade
        anchors.bottom: parent.bottom
        anchors.left: parent.left
        anchors.right: parent.right
        sourceComponent: KorvaNavigationBar {
            model: pageState.sections
            currentIndex: pageState.section
            onActivated: index => pageState.selectIndex(index)
        }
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

    Component {
        id: aboutComponent
        AboutDialog {}
    }

    Component {
        id: searchComponent
        KorvaSearch {
            objectName: "korvaSearch"
            parent: page
            hub: pageState.hub
            wide: page.wide
        }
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
            page.showSearch()
        }
        function onStartupUpdateReady(text) {
            updateBar.show(text, "Ayarları aç")
        }
    }
}
