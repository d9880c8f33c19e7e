pragma ComponentBehavior: Bound
import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Korva.Theme
import Korva.Notes

// The page list: header with the lock button, search, "Yeni not", favourites and the page tree.
Rectangle {
    id: pane

    required property NotesWorkbenchState benchState
    readonly property alias searchField: search
    readonly property alias listView: rows

    color: KorvaTheme.tt.panel

    ColumnLayout {
        anchors.fill: parent
        spacing: 0

        RowLayout {
            Layout.fillWidth: true
            Layout.leftMargin: 16
            Layout.rightMargin: 8
            Layout.topMargin: 12
            Layout.preferredHeight: 40
            spacing: 4
            Label {
                objectName: "pageListHeader"
                Layout.fillWidth: true
                text: "Özel notların"
                elide: Text.ElideRight
                font.pixelSize: 16
                font.weight: Font.Bold
                color: KorvaTheme.tt.text
            }
            Button {
                objectName: "lockButton"
                visible: pane.benchState.canLock
                flat: true
                leftPadding: 10
                rightPadding: 12
                font.capitalization: Font.MixedCase
                Material.foreground: KorvaTheme.primary
                contentItem: Row {
                    spacing: 6
                    KorvaIcon {
                        anchors.verticalCenter: parent.verticalCenter
                        glyph: KorvaIcons.lockFilled
                        size: 18
                        color: KorvaTheme.primary
                    }
                    Label {
                        anchors.verticalCenter: parent.verticalCenter
                        text: "Kilitle"
                        font.pixelSize: 14
                        font.weight: Font.DemiBold
                        color: KorvaTheme.primary
                    }
                }
                onClicked: pane.benchState.lock()
            }
        }

        TextField {
            id: search
            objectName: "pageSearch"
            Layout.fillWidth: true
            Layout.leftMargin: 12
            Layout.rightMargin: 12
            Layout.topMargin: 6
            implicitHeight: 42
            leftPadding: 40
            rightPadding: clear.visible ? 40 : 12
            topPadding: 0
            bottomPadding: 0
            verticalAlignment: TextInput.AlignVCenter
            placeholderText: "Sayfalarda ara"
            placeholderTextColor: KorvaTheme.tt.textFaint
            color: KorvaTheme.tt.text
            font.pixelSize: 14
            selectByMouse: true
            onTextChanged: pane.benchState.search = text
            background: Rectangle {
                radius: 10
                color: KorvaTheme.tt.field
                border.width: search.activeFocus ? 1.6 : 1
                border.color: search.activeFocus ? KorvaTheme.primary : KorvaTheme.tt.border
            }
            KorvaIcon {
                x: 12
                anchors.verticalCenter: parent.verticalCenter
                glyph: KorvaIcons.search
                size: 20
            }
            ToolButton {
                id: clear
                objectName: "searchClear"
                visible: search.text.length > 0
                anchors.right: parent.right
                anchors.verticalCenter: parent.verticalCenter
                width: 36
                height: 36
                ToolTip.visible: hovered
                ToolTip.text: "Temizle"
                contentItem: KorvaIcon {
                    glyph: NotesIcons.clear
                    size: 18
                }
                onClicked: search.clear()
            }
        }

        KorvaButton {
            objectName: "newPageButton"
            Layout.fillWidth: true
            Layout.leftMargin: 12
            Layout.rightMargin: 12
            Layout.topMargin: 10
            Layout.bottomMargin: 8
            text: "Yeni not"
            contentItem: Item {
                implicitWidth: newRow.implicitWidth
                implicitHeight: newRow.implicitHeight
                Row {
                    id: newRow
                    anchors.centerIn: parent
                    spacing: 8
                    KorvaIcon {
                        anchors.verticalCenter: parent.verticalCenter
                        glyph: KorvaIcons.add
                        size: 20
                        color: KorvaTheme.onPrimary
                    }
                    Label {
                        anchors.verticalCenter: parent.verticalCenter
                        text: "Yeni not"
                        font.pixelSize: 14
                        font.weight: Font.Bold
                        color: KorvaTheme.onPrimary
                    }
                }
            }
            onClicked: pane.benchState.create("")
        }

        ListView {
            id: rows
            objectName: "pageRows"
            Layout.fillWidth: true
            Layout.fillHeight: true
            clip: true
            model: pane.benchState.rows
            boundsBehavior: Flickable.StopAtBounds
            ScrollBar.vertical: ScrollBar {}
            bottomMargin: 12

            delegate: NotesPageRow {
                width: rows.width
                benchState: pane.benchState
            }
        }
    }
}
