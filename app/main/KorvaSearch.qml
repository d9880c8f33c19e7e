import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Korva.Theme
import Korva.Hub
import Korva.Shell

// Global search over the window: a card in the upper part of wide windows, a page of its own on
// narrow ones. The panel is made anew on every opening, so no query survives a close; a picked
// line has already been posted to the hub when the search closes.
Popup {
    id: search

    required property KorvaHub hub
    required property bool wide
    readonly property Item panel: loader.item

    function show() {
        open()
    }

    parent: Overlay.overlay
    modal: true
    focus: true
    closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside
    padding: 0
    font.capitalization: Font.MixedCase
    Material.theme: KorvaTheme.dark ? Material.Dark : Material.Light
    Material.primary: KorvaTheme.primary
    Material.accent: KorvaTheme.primary

    readonly property real cardWidth: Math.min(640, (parent ? parent.width : 640) - 32)
    readonly property real cardHeight: Math.min(560, (parent ? parent.height : 560) - 32)

    width: wide ? cardWidth : (parent ? parent.width : 0)
    height: wide ? Math.min(cardHeight, contentItem.implicitHeight) : (parent ? parent.height : 0)
    x: wide ? Math.round(((parent ? parent.width : 0) - width) / 2) : 0
    // Vertical alignment -0.55 on a scale from -1 (top) to 1 (bottom).
    y: wide ? Math.round(((parent ? parent.height : 0) - height) * (1 - 0.55) / 2) : 0

    Overlay.modal: Rectangle {
        color: Qt.rgba(0, 0, 0, 0.38)
    }

    background: Item {
        // Elevation 12: a soft shadow under the card (the style's layered shadow does not render
        // inside a popup on every platform).
        Rectangle {
            visible: search.wide
            anchors.fill: parent
            anchors.topMargin: 6
            anchors.bottomMargin: -10
            anchors.leftMargin: -2
            anchors.rightMargin: -2
            radius: 20
            color: Qt.rgba(0, 0, 0, KorvaTheme.dark ? 0.35 : 0.16)
        }
        Rectangle {
            anchors.fill: parent
            radius: search.wide ? 16 : 0
            color: KorvaTheme.surface
            border.width: search.wide ? 1 : 0
            border.color: KorvaTheme.tt.border
        }
    }

    contentItem: Item {
        implicitHeight: (search.wide ? 0 : appBar.height) + (loader.item ? loader.item.implicitHeight : 0)
        clip: true

        ToolBar {
            id: appBar
            visible: !search.wide
            height: visible ? 56 : 0
            width: parent.width
            Material.elevation: 0
            background: Rectangle {
                color: KorvaTheme.pageBackground
            }
            Row {
                anchors.fill: parent
                anchors.leftMargin: 4
                spacing: 8
                ToolButton {
                    objectName: "searchBack"
                    anchors.verticalCenter: parent.verticalCenter
                    contentItem: KorvaIcon {
                        glyph: KorvaIcons.arrowBack
                        color: KorvaTheme.tt.text
                    }
                    Accessible.name: "Geri"
                    onClicked: search.close()
                }
                Text {
                    anchors.verticalCenter: parent.verticalCenter
                    text: "Ara"
                    font.pixelSize: 20
                    font.weight: Font.Medium
                    color: KorvaTheme.tt.text
                }
            }
        }

        Loader {
            id: loader
            anchors.top: appBar.bottom
            width: parent.width
            active: search.visible
            sourceComponent: KorvaSearchPanel {
                hub: search.hub
                maxHeight: search.wide ? search.cardHeight : search.height - appBar.height
                onDone: search.close()
            }
        }
    }
}
