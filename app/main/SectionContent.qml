import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Korva.Shell

// The shown area's screen, or the settings page. Every change of content destroys the screen that
// was shown and creates the next one; what must outlive it lives in the hub.
Item {
    id: content

    required property WorkspacePageState pageState
    readonly property alias item: loader.item
    readonly property bool failed: loader.status === Loader.Error

    Loader {
        id: loader
        anchors.fill: parent
    }

    Component {
        id: unavailable
        AreaUnavailable {
            label: content.pageState.contentLabel
            failed: content.failed
        }
    }

    function _reload() {
        loader.sourceComponent = null
        loader.source = ""
        const url = pageState.contentUrl.toString()
        if (url.length > 0)
            loader.source = url
        if (url.length === 0 || loader.status === Loader.Error)
            loader.sourceComponent = unavailable
    }

    Connections {
        target: content.pageState
        property int shownKey: -1
        function onStateChanged() {
            if (content.pageState.contentKey !== shownKey) {
                shownKey = content.pageState.contentKey
                content._reload()
            }
        }
        Component.onCompleted: {
            shownKey = content.pageState.contentKey
            Qt.callLater(content._firstLoad)
        }
    }

    // The first screen is made right after the window's first frame: the window is on screen at
    // once with its sidebar and header, and the screen follows a frame later.
    property bool _waiting: false

    function _firstLoad() {
        if (loader.status !== Loader.Null || loader.sourceComponent)
            return
        const window = content.pageState.window
        if (window && window.visible && !content.pageState.windowDrawn)
            _waiting = true
        else
            _reload()
    }

    function _endWait() {
        if (!_waiting)
            return
        _waiting = false
        if (loader.status === Loader.Null && !loader.sourceComponent)
            _reload()
    }

    Connections {
        target: content._waiting ? content.pageState : null
        function onWindowDrawnChanged() {
            content._endWait()
        }
    }

    // A window that draws nothing (hidden at once, or a platform without frames) still gets it.
    Timer {
        interval: 1000
        running: content._waiting
        onTriggered: content._endWait()
    }
}
