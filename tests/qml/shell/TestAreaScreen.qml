import QtQuick
import QtQuick.Controls
import Korva.Hub
import Korva.Theme

// An area screen as a feature module would register one: it finds the hub and the appearance
// through the scopes and has a text field of its own.
Item {
    id: screen

    objectName: "testArea"
    readonly property KorvaHub hub: KorvaHubScope.hub
    readonly property KorvaAppearance appearance: KorvaAppearanceScope.appearance
    property KorvaHub hubAtStart
    property alias field: field
    signal gone()

    TextField {
        id: field
        objectName: "testField"
        anchors.centerIn: parent
        width: 200
    }

    Component.onCompleted: hubAtStart = KorvaHubScope.hub
    Component.onDestruction: gone()
}
