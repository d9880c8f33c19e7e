pragma ComponentBehavior: Bound
import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Korva.Theme
import Korva.Hub
import Korva.Shell

// The search content: the field, the lines, the progress, "Sonuç yok" and the locked-store hint.
// `maxHeight` bounds the list so the whole panel fits its card.
Item {
    id: panel

    required property KorvaHub hub
    property real maxHeight: 560
    readonly property alias state: panelState
    readonly property alias field: field
    signal done

    implicitHeight: column.implicitHeight

    KorvaSearchPanelState {
        id: panelState
        hub: panel.hub
        onPicked: panel.done()
    }

    Column {
        id: column
        width: parent.width

        Item {
            width: parent.width
            height: 60

            KorvaIcon {
                id: searchIcon
                glyph: KorvaIcons.search
                size: 22
                anchors.left: parent.left
                anchors.leftMargin: 18
                anchors.verticalCenter: parent.verticalCenter
            }

            TextField {
                id: field
                objectName: "searchField"
                anchors.left: searchIcon.right
                anchors.leftMargin: 8
                anchors.right: escCap.left
                anchors.rightMargin: 8
                anchors.verticalCenter: parent.verticalCenter
                focus: true
                placeholderText: "Notlarda, kasada ve postada ara"
                placeholderTextColor: KorvaTheme.tt.textFaint
                color: KorvaTheme.tt.text
                font.pixelSize: 16
                topPadding: 0
                bottomPadding: 0
                leftPadding: 0
                verticalAlignment: TextInput.AlignVCenter
                background: null
                selectByMouse: true
                onTextChanged: panelState.query = text
                Keys.onPressed: event => {
                    if (panelState.handleKey(event.key))
                        event.accepted = true
                }
                Component.onCompleted: forceActiveFocus()
            }

            Rectangle {
                id: escCap
                anchors.right: parent.right
                anchors.rightMargin: 16
                anchors.verticalCenter: parent.verticalCenter
                width: escLabel.implicitWidth + 12
                height: 22
                radius: 6
                color: "transparent"
                border.width: 1
                border.color: KorvaTheme.tt.border
                Text {
                    id: escLabel
                    anchors.centerIn: parent
                    text: "Esc"
                    font.pixelSize: 11
                    color: KorvaTheme.tt.textFaint
                }
            }
        }

        KorvaDivider {
            width: parent.width
        }

        ListView {
            id: lines
            objectName: "searchLines"
            width: parent.width
            height: Math.min(contentHeight + topMargin + bottomMargin, Math.max(0, panel.maxHeight - 61 - footer.height))
            interactive: contentHeight > height
            clip: true
            boundsBehavior: Flickable.StopAtBounds
            model: panelState.hits
            currentIndex: panelState.selected
            onCurrentIndexChanged: positionViewAtIndex(currentIndex, ListView.Contain)
            topMargin: 6
            bottomMargin: 6

            delegate: Column {
                id: line
                required property int index
                required property string glyph
                required property string emoji
                required property bool muted
                required property string title
                required property string subtitle
                required property string heading
                width: ListView.view.width

                Text {
                    visible: line.heading.length > 0
                    text: line.heading
                    leftPadding: 18
                    topPadding: line.index === 0 ? 6 : 12
                    bottomPadding: 4
                    font.pixelSize: 11
                    font.bold: true
                    font.letterSpacing: 0.9
                    color: KorvaTheme.tt.textFaint
                }

                Rectangle {
                    x: 6
                    width: parent.width - 12
                    height: line.subtitle.length > 0 ? 54 : 42
                    color: line.index === panelState.selected ? KorvaTheme.tt.selection
                         : hover.hovered ? Qt.rgba(KorvaTheme.tt.text.r, KorvaTheme.tt.text.g, KorvaTheme.tt.text.b, 0.04)
                         : "transparent"
                    radius: 10

                    HoverHandler {
                        id: hover
                    }
                    TapHandler {
                        onTapped: panelState.pick(line.index)
                    }

                    Item {
                        id: leading
                        width: 28
                        height: 28
                        x: 8
                        anchors.verticalCenter: parent.verticalCenter
                        KorvaIcon {
                            anchors.centerIn: parent
                            visible: line.emoji.length === 0
                            glyph: KorvaIcons[line.glyph] ?? ""
                            size: 20
                            color: line.muted ? KorvaTheme.tt.textMuted : KorvaTheme.tt.text
                        }
                        Text {
                            anchors.centerIn: parent
                            visible: line.emoji.length > 0
                            text: line.emoji
                            font.family: KorvaIcons.emojiFont
                            font.pixelSize: 20
                        }
                    }

                    Column {
                        anchors.left: leading.right
                        anchors.leftMargin: 12
                        anchors.right: parent.right
                        anchors.rightMargin: 16
                        anchors.verticalCenter: parent.verticalCenter
                        spacing: 2
                        Text {
                            width: parent.width
                            text: line.title
                            elide: Text.ElideRight
                            maximumLineCount: 1
                            font.pointSize: 14.5 * 72 / 96
                            font.weight: Font.Medium
                            color: line.index === panelState.selected ? KorvaTheme.tt.onSelection : KorvaTheme.tt.text
                        }
                        Text {
                            width: parent.width
                            visible: line.subtitle.length > 0
                            text: line.subtitle
                            elide: Text.ElideRight
                            maximumLineCount: 1
                            font.pointSize: 12.5 * 72 / 96
                            color: KorvaTheme.tt.textMuted
                        }
                    }
                }
            }
        }

        Column {
            id: footer
            width: parent.width
            visible: panelState.queryActive
            bottomPadding: visible ? 10 : 0

            Item {
                width: parent.width
                height: 30
                visible: panelState.searching
                BusyIndicator {
                    objectName: "searchProgress"
                    anchors.centerIn: parent
                    width: 18
                    height: 18
                    padding: 0
                    running: parent.visible
                    Material.accent: KorvaTheme.primary
                }
            }

            Text {
                objectName: "noResults"
                visible: panelState.noResults
                width: parent.width
                horizontalAlignment: Text.AlignHCenter
                topPadding: 14
                bottomPadding: 14
                text: "Sonuç yok"
                color: KorvaTheme.tt.textMuted
                font.pixelSize: 14
            }

            Row {
                visible: panelState.lockedHint.length > 0
                leftPadding: 18
                rightPadding: 18
                topPadding: 6
                spacing: 6
                KorvaIcon {
                    glyph: KorvaIcons.lock
                    size: 14
                    color: KorvaTheme.tt.textFaint
                    anchors.verticalCenter: parent.verticalCenter
                }
                Text {
                    objectName: "lockedHint"
                    text: panelState.lockedHint
                    font.pointSize: 12.5 * 72 / 96
                    color: KorvaTheme.tt.textFaint
                    width: panel.width - 36 - 20
                    wrapMode: Text.WordWrap
                }
            }
        }
    }
}
