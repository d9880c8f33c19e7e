import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Korva.Theme
import Korva.Vault

// A page over the whole window, as narrow windows show the entry editor and the entry detail.
Popup {
    id: page

    property string title
    property Item workspace
    property Component body: null
    readonly property Item bodyItem: bodyLoader.item
    property bool showHeader: true

    // Hosts the editor of `editor` as the page's body (the editor brings its own title bar).
    function showEditor(editor) {
        showHeader = false
        bodyLoader.setSource("VaultEditor.qml", { editor: editor, workspace: page.workspace })
    }

    parent: Overlay.overlay
    x: 0
    y: 0
    width: parent ? parent.width : 0
    height: parent ? parent.height : 0
    padding: 0
    modal: true
    closePolicy: Popup.CloseOnEscape
    font.capitalization: Font.MixedCase
    Material.theme: KorvaTheme.dark ? Material.Dark : Material.Light
    Material.primary: KorvaTheme.primary
    Material.accent: KorvaTheme.primary
    Material.background: KorvaTheme.surface
    Material.foreground: KorvaTheme.tt.text
    enter: null
    exit: null

    background: Rectangle {
        color: KorvaTheme.pageBackground
    }

    contentItem: ColumnLayout {
        spacing: 0
        Rectangle {
            visible: page.showHeader
            Layout.fillWidth: true
            implicitHeight: 56
            color: KorvaTheme.surface
            RowLayout {
                anchors.fill: parent
                anchors.leftMargin: 4
                anchors.rightMargin: 12
                spacing: 4
                VaultIconButton {
                    objectName: "pageBack"
                    glyph: VaultIcons.back
                    tip: "Geri"
                    onClicked: page.close()
                }
                Label {
                    objectName: "pageTitle"
                    Layout.fillWidth: true
                    text: page.title
                    elide: Text.ElideRight
                    color: KorvaTheme.tt.text
                    font.pixelSize: 18
                    font.weight: Font.Bold
                }
            }
            KorvaDivider {
                anchors.bottom: parent.bottom
                width: parent.width
            }
        }
        Loader {
            id: bodyLoader
            Layout.fillWidth: true
            Layout.fillHeight: true
            sourceComponent: page.body
        }
    }
}
