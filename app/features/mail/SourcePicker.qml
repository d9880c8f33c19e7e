import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Korva.Theme
import Korva.Mail

// The compact layout's bottom sheet of sources.
Drawer {
    id: sheet

    property KorvaMailWorkspaceState mail
    signal addAccountRequested()

    objectName: "sourcePicker"
    edge: Qt.BottomEdge
    width: parent ? parent.width : 0
    height: Math.min(list.contentHeight + 24, (parent ? parent.height : 600) * 3 / 4)
    Material.theme: KorvaTheme.dark ? Material.Dark : Material.Light
    // Rounded at the top only: the sheet sits on the window's bottom edge.
    background: Item {
        clip: true
        Rectangle {
            width: parent.width
            height: parent.height + radius
            color: KorvaTheme.surface
            radius: 20
        }
    }

    ListView {
        id: list
        anchors.fill: parent
        anchors.topMargin: 12
        clip: true
        model: sheet.mail ? sheet.mail.picker : null
        delegate: ItemDelegate {
            id: row
            required property int rowType
            required property string title
            required property string iconName
            required property string account
            required property string path
            required property bool selected
            width: ListView.view.width
            enabled: rowType !== 5
            leftPadding: rowType === 4 ? 32 : 16
            highlighted: selected
            onClicked: {
                sheet.close()
                if (rowType === 0)
                    sheet.mail.openUnified()
                else if (rowType === 1)
                    sheet.mail.openDrafts()
                else if (rowType === 6)
                    sheet.addAccountRequested()
                else if (rowType === 4)
                    sheet.mail.openFolder(account, path)
            }
            contentItem: RowLayout {
                spacing: 12
                KorvaIcon {
                    visible: row.rowType !== 5
                    glyph: MailIcons.glyph(row.iconName)
                    size: 20
                }
                Label {
                    Layout.fillWidth: true
                    text: row.title
                    elide: Text.ElideRight
                    color: row.rowType === 5 ? KorvaTheme.tt.textMuted : KorvaTheme.tt.text
                    font.pixelSize: row.rowType === 5 ? 12 : 14.5
                    font.weight: row.rowType === 5 ? Font.DemiBold : Font.Normal
                }
            }
        }
    }
}
