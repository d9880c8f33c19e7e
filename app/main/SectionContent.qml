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
            content._reload()
        }
    }
}
