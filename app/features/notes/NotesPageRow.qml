pragma ComponentBehavior: Bound
import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Korva.Theme
import Korva.Notes

// One line of the page list: a section heading, a page (36 high, indented by depth) or the text
// shown when there is nothing to list.
Item {
    id: row

    required property NotesWorkbenchState benchState
    required property int index
    required property int kind
    required property string pageId
    required property string title
    required property string icon
    required property int depth
    required property bool expander
    required property bool expanded
    required property bool favorite
    required property bool blank
    required property bool selected

    readonly property bool isPage: kind === 1

    implicitHeight: kind === 0 ? 34 : kind === 1 ? 36 : emptyText.implicitHeight + 32

    // Section heading.
    Label {
        visible: row.kind === 0
        x: 16
        anchors.bottom: parent.bottom
        anchors.bottomMargin: 6
        text: row.title
        font.pixelSize: 11
        font.weight: Font.Bold
        font.letterSpacing: 0.8
        color: KorvaTheme.tt.textFaint
    }

    // Nothing to list.
    Label {
        id: emptyText
        objectName: "pageListEmpty"
        visible: row.kind === 2
        x: 16
        y: 16
        width: row.width - 32
        text: row.title
        wrapMode: Text.Wrap
        font.pixelSize: 13
        lineHeight: 1.3
        color: KorvaTheme.tt.textMuted
    }

    // A page.
    Rectangle {
        id: pageRow
        objectName: "pageRow"
        visible: row.isPage
        anchors.fill: parent
        anchors.leftMargin: 6
        anchors.rightMargin: 6
        radius: 8
        color: row.selected ? KorvaTheme.tt.selection
             : tap.pressed ? Qt.rgba(KorvaTheme.tt.text.r, KorvaTheme.tt.text.g, KorvaTheme.tt.text.b, 0.08)
             : hover.hovered ? Qt.rgba(KorvaTheme.tt.text.r, KorvaTheme.tt.text.g, KorvaTheme.tt.text.b, 0.04)
             : "transparent"

        HoverHandler {
            id: hover
        }
        TapHandler {
            id: tap
            onTapped: {
                if (row.benchState.wide)
                    row.benchState.select(row.pageId)
                else
                    row.benchState.openMobile(row.pageId)
            }
        }

        RowLayout {
            anchors.fill: parent
            anchors.leftMargin: 2 + 14 * row.depth
            anchors.rightMargin: 2
            spacing: 4

            ToolButton {
                objectName: "expander"
                Layout.preferredWidth: 24
                Layout.preferredHeight: 24
                padding: 0
                visible: row.expander
                ToolTip.visible: hovered
                ToolTip.text: row.expanded ? "Daralt" : "Genişlet"
                contentItem: KorvaIcon {
                    glyph: row.expanded ? NotesIcons.expandMore : NotesIcons.chevronRight
                    size: 18
                }
                onClicked: row.benchState.toggleExpanded(row.pageId)
            }
            Item {
                // Keeps titles aligned whether or not a row has an expander.
                visible: !row.expander
                Layout.preferredWidth: 24
                Layout.preferredHeight: 24
            }
            Item {
                Layout.preferredWidth: 22
                Layout.preferredHeight: 22
                Label {
                    anchors.centerIn: parent
                    visible: row.icon.length > 0
                    text: row.icon
                    font.family: NotesIcons.emojiFont
                    font.pixelSize: 16
                }
                KorvaIcon {
                    anchors.centerIn: parent
                    visible: row.icon.length === 0
                    glyph: NotesIcons.document
                    size: 18
                    color: row.selected ? KorvaTheme.tt.onSelection : KorvaTheme.tt.textMuted
                }
            }
            Label {
                objectName: "pageTitle"
                Layout.fillWidth: true
                text: row.title
                elide: Text.ElideRight
                maximumLineCount: 1
                font.pixelSize: 14
                font.weight: row.selected ? Font.Bold : Font.Normal
                color: row.blank ? KorvaTheme.tt.textFaint : row.selected ? KorvaTheme.tt.onSelection : KorvaTheme.tt.text
            }
            ToolButton {
                id: more
                objectName: "pageMenuButton"
                Layout.preferredWidth: 28
                Layout.preferredHeight: 28
                padding: 0
                opacity: hover.hovered || row.selected || menu.visible ? 1 : 0.55
                ToolTip.visible: hovered
                ToolTip.text: "Sayfa seçenekleri"
                contentItem: KorvaIcon {
                    glyph: NotesIcons.more
                    size: 18
                }
                onClicked: menu.popup(more, 0, more.height)
            }
        }

        Menu {
            id: menu
            objectName: "pageMenu"
            font.capitalization: Font.MixedCase
            Material.theme: KorvaTheme.dark ? Material.Dark : Material.Light
            MenuItem {
                objectName: "menuAddChild"
                text: "Alt sayfa ekle"
                onTriggered: row.benchState.create(row.pageId)
            }
            MenuItem {
                objectName: "menuFavorite"
                text: row.favorite ? "Favorilerden çıkar" : "Favorilere ekle"
                onTriggered: row.benchState.toggleFavorite(row.pageId)
            }
            MenuItem {
                objectName: "menuDelete"
                text: "Sil"
                onTriggered: row.benchState.askDelete(row.pageId)
            }
        }
    }
}
