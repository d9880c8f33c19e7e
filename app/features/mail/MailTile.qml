import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Korva.Theme
import Korva.Mail

// One message row: unread dot, sender and date, subject with its marks, the account when several
// accounts are mixed, the star; swiping towards the start deletes.
SwipeDelegate {
    id: tile

    required property string key
    required property string sender
    required property string subject
    required property string date
    required property bool unread
    required property bool flagged
    required property bool answered
    required property bool hasAttachments
    required property string account
    property bool showAccount: false
    property bool selected: false

    signal opened()
    signal starToggled()
    signal deleted()

    objectName: "dismiss-" + key
    width: ListView.view ? ListView.view.width : implicitWidth
    padding: 0
    leftPadding: 14
    rightPadding: 6
    topPadding: 10
    bottomPadding: 10
    hoverEnabled: true
    onClicked: opened()
    swipe.right: Rectangle {
        width: tile.width
        height: tile.height
        color: Qt.rgba(KorvaTheme.tt.danger.r, KorvaTheme.tt.danger.g, KorvaTheme.tt.danger.b, 0.18)
        KorvaIcon {
            anchors.right: parent.right
            anchors.rightMargin: 24
            anchors.verticalCenter: parent.verticalCenter
            glyph: MailIcons.glyph("delete")
            color: KorvaTheme.tt.danger
        }
    }
    swipe.onCompleted: tile.deleted()

    background: Rectangle {
        color: tile.selected ? KorvaTheme.tt.selection
             : tile.hovered ? Qt.rgba(KorvaTheme.tt.text.r, KorvaTheme.tt.text.g, KorvaTheme.tt.text.b, 0.04)
             : "transparent"
    }

    contentItem: RowLayout {
        spacing: 10
        Rectangle {
            Layout.alignment: Qt.AlignTop
            Layout.topMargin: 7
            width: 8
            height: 8
            radius: 4
            color: tile.unread ? KorvaTheme.tt.accent : "transparent"
        }
        ColumnLayout {
            Layout.fillWidth: true
            spacing: 2
            RowLayout {
                Layout.fillWidth: true
                spacing: 8
                Label {
                    Layout.fillWidth: true
                    text: tile.sender
                    elide: Text.ElideRight
                    maximumLineCount: 1
                    color: KorvaTheme.tt.text
                    font.pixelSize: 15
                    font.weight: tile.unread ? Font.ExtraBold : Font.Normal
                }
                Label {
                    text: tile.date
                    color: tile.unread ? KorvaTheme.tt.accent : KorvaTheme.tt.textMuted
                    font.pixelSize: 12
                    font.weight: tile.unread ? Font.Bold : Font.Normal
                }
            }
            RowLayout {
                Layout.fillWidth: true
                spacing: 4
                Label {
                    Layout.fillWidth: true
                    text: tile.subject
                    elide: Text.ElideRight
                    maximumLineCount: 1
                    color: KorvaTheme.tt.text
                    font.pixelSize: 14
                    font.weight: tile.unread ? Font.DemiBold : Font.Normal
                }
                KorvaIcon {
                    visible: tile.hasAttachments
                    glyph: MailIcons.glyph("attach_file")
                    size: 16
                }
                KorvaIcon {
                    visible: tile.answered
                    glyph: MailIcons.glyph("reply")
                    size: 16
                }
            }
            Label {
                visible: tile.showAccount
                Layout.fillWidth: true
                text: tile.account
                elide: Text.ElideRight
                color: KorvaTheme.tt.textFaint
                font.pixelSize: 12
            }
        }
        MailIconButton {
            objectName: "star"
            Layout.alignment: Qt.AlignVCenter
            iconName: tile.flagged ? "star" : "star_border"
            tint: tile.flagged ? "#F5A524" : KorvaTheme.tt.textFaint
            tip: tile.flagged ? "Yıldızı kaldır" : "Yıldızla"
            onClicked: tile.starToggled()
        }
    }
}
