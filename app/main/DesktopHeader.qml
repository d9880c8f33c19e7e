import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Korva.Theme
import Korva.Shell

// The wide layout's header: the title, the search box look-alike, the about button.
Rectangle {
    id: header

    required property WorkspacePageState pageState
    signal aboutRequested()

    implicitHeight: 68
    color: KorvaTheme.surface

    KorvaDivider {
        anchors.bottom: parent.bottom
        width: parent.width
    }

    RowLayout {
        anchors.fill: parent
        anchors.leftMargin: 28
        anchors.rightMargin: 16
        spacing: 12

        Label {
            objectName: "headerTitle"
            Layout.fillWidth: true
            text: header.pageState.title
            elide: Text.ElideRight
            font.pixelSize: 22
            font.weight: Font.Bold
            color: KorvaTheme.tt.text
        }

        Rectangle {
            id: searchBox
            objectName: "searchBox"
            Layout.preferredWidth: 300
            Layout.preferredHeight: 40
            radius: 10
            color: KorvaTheme.tt.field
            border.width: 1
            border.color: KorvaTheme.tt.border
            Accessible.role: Accessible.Button
            Accessible.name: "Her yerde ara"

            KorvaIcon {
                id: searchIcon
                anchors.left: parent.left
                anchors.leftMargin: 12
                anchors.verticalCenter: parent.verticalCenter
                glyph: KorvaIcons.search
                size: 20
            }
            Label {
                anchors.left: searchIcon.right
                anchors.leftMargin: 10
                anchors.right: keyCap.left
                anchors.rightMargin: 8
                anchors.verticalCenter: parent.verticalCenter
                text: "Her yerde ara"
                elide: Text.ElideRight
                font.pixelSize: 14
                color: KorvaTheme.tt.textFaint
            }
            Rectangle {
                id: keyCap
                anchors.right: parent.right
                anchors.rightMargin: 8
                anchors.verticalCenter: parent.verticalCenter
                width: capLabel.implicitWidth + 12
                height: 22
                radius: 6
                color: KorvaTheme.surface
                border.width: 1
                border.color: KorvaTheme.tt.border
                Label {
                    id: capLabel
                    anchors.centerIn: parent
                    text: "Ctrl K"
                    font.pixelSize: 11
                    font.weight: Font.DemiBold
                    color: KorvaTheme.tt.textMuted
                }
            }
            MouseArea {
                anchors.fill: parent
                cursorShape: Qt.PointingHandCursor
                onClicked: header.pageState.openSearch()
            }
        }

        ToolButton {
            objectName: "aboutButton"
            Layout.preferredWidth: 44
            Layout.preferredHeight: 44
            contentItem: KorvaIcon {
                glyph: KorvaIcons.info
                color: KorvaTheme.tt.textMuted
            }
            ToolTip.visible: hovered
            ToolTip.delay: 500
            ToolTip.text: "Korva hakkında"
            Accessible.name: "Korva hakkında"
            onClicked: header.aboutRequested()
        }
    }
}
