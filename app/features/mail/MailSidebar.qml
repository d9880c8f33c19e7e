import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Korva.Theme
import Korva.Mail

// The sidebar: new message, the unified inbox and drafts, then the accounts with their folders.
Rectangle {
    id: sidebar

    required property KorvaMailWorkspaceState mail
    signal composeRequested()
    signal addAccountRequested()
    signal removeAccountRequested(string email)

    color: KorvaTheme.tt.panel

    ColumnLayout {
        anchors.fill: parent
        anchors.margins: 10
        spacing: 8

        KorvaButton {
            objectName: "newMessage"
            Layout.fillWidth: true
            text: "Yeni ileti"
            icon.source: ""
            onClicked: sidebar.composeRequested()
        }

        ListView {
            id: list
            objectName: "sidebarList"
            Layout.fillWidth: true
            Layout.fillHeight: true
            clip: true
            model: sidebar.mail.sidebar
            boundsBehavior: Flickable.StopAtBounds

            delegate: Loader {
                id: row
                required property int rowType
                required property string title
                required property string iconName
                required property string account
                required property string path
                required property int count
                required property bool selected
                required property bool expanded
                required property bool failed
                width: ListView.view.width
                sourceComponent: rowType === 2 ? heading : rowType === 3 ? accountRow : entry

                Component {
                    id: heading
                    RowLayout {
                        height: 40
                        Label {
                            Layout.fillWidth: true
                            Layout.leftMargin: 12
                            text: row.title
                            color: KorvaTheme.tt.textMuted
                            font.pixelSize: 12
                            font.weight: Font.Bold
                            font.letterSpacing: 0.8
                        }
                        MailIconButton {
                            objectName: "addAccount"
                            iconName: "add"
                            iconSize: 18
                            tip: "Hesap ekle"
                            onClicked: sidebar.addAccountRequested()
                        }
                    }
                }
                Component {
                    id: accountRow
                    ItemDelegate {
                        objectName: "account:" + row.account
                        height: 40
                        padding: 0
                        leftPadding: 8
                        onClicked: sidebar.mail.toggleExpanded(row.account)
                        contentItem: RowLayout {
                            spacing: 6
                            KorvaIcon {
                                glyph: MailIcons.glyph(row.expanded ? "expand_more" : "chevron_right")
                                size: 20
                            }
                            Label {
                                Layout.fillWidth: true
                                text: row.title
                                elide: Text.ElideRight
                                color: KorvaTheme.tt.text
                                font.pixelSize: 14
                                font.weight: Font.DemiBold
                            }
                            ToolButton {
                                id: menuButton
                                objectName: "accountMenu"
                                implicitWidth: 36
                                implicitHeight: 36
                                hoverEnabled: true
                                ToolTip.visible: hovered
                                ToolTip.delay: 500
                                ToolTip.text: "Hesap seçenekleri"
                                contentItem: Label {
                                    horizontalAlignment: Text.AlignHCenter
                                    verticalAlignment: Text.AlignVCenter
                                    text: row.failed ? MailIcons.glyph("error") : "⋯"
                                    font.family: row.failed ? KorvaTheme.iconFamily : font.family
                                    font.pixelSize: row.failed ? 20 : 18
                                    color: row.failed ? KorvaTheme.tt.danger : KorvaTheme.tt.textMuted
                                }
                                onClicked: accountMenu.open()
                                Menu {
                                    id: accountMenu
                                    y: menuButton.height
                                    MenuItem {
                                        text: "Şimdi eşitle"
                                        onTriggered: sidebar.mail.syncAccount(row.account)
                                    }
                                    MenuItem {
                                        text: "Hesabı kaldır"
                                        onTriggered: sidebar.removeAccountRequested(row.account)
                                    }
                                }
                            }
                        }
                    }
                }
                Component {
                    id: entry
                    ItemDelegate {
                        objectName: row.rowType === 0 ? "unifiedInbox" : row.rowType === 1 ? "myDrafts"
                                                                        : "folder:" + row.account + "/" + row.path
                        height: 42
                        // Room for "Birleşik Gelen Kutusu" beside its count in the 248 wide column.
                        leftPadding: row.rowType === 4 ? 32 : 8
                        rightPadding: 6
                        onClicked: {
                            if (row.rowType === 0)
                                sidebar.mail.openUnified()
                            else if (row.rowType === 1)
                                sidebar.mail.openDrafts()
                            else
                                sidebar.mail.openFolder(row.account, row.path)
                        }
                        background: Rectangle {
                            radius: 12
                            color: row.selected ? KorvaTheme.tt.selection
                                 : parent.hovered ? Qt.rgba(KorvaTheme.tt.text.r, KorvaTheme.tt.text.g,
                                                            KorvaTheme.tt.text.b, 0.05)
                                 : "transparent"
                        }
                        contentItem: RowLayout {
                            spacing: 8
                            KorvaIcon {
                                glyph: MailIcons.glyph(row.iconName)
                                size: 20
                                color: row.selected ? KorvaTheme.tt.onSelection : KorvaTheme.tt.textMuted
                            }
                            Label {
                                Layout.fillWidth: true
                                text: row.title
                                elide: Text.ElideRight
                                color: row.selected ? KorvaTheme.tt.onSelection : KorvaTheme.tt.text
                                font.pixelSize: 14
                                font.weight: row.selected ? Font.DemiBold : Font.Normal
                            }
                            Label {
                                visible: row.count >= 1
                                text: row.count
                                color: row.selected ? KorvaTheme.tt.onSelection : KorvaTheme.tt.textMuted
                                font.pixelSize: 13
                                font.weight: Font.DemiBold
                            }
                        }
                    }
                }
            }
        }
    }
}
