import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Korva.Theme
import Korva.Notes

// A page on a screen of its own in narrow windows: a title bar with the way back, and the editor
// of the workbench's selected page (breadcrumb and chip taps move the same screen along).
Rectangle {
    id: screen

    required property NotesWorkbenchState benchState
    required property NotesVaultRef vault
    readonly property Item editor: loader.item

    color: KorvaTheme.pageBackground

    Rectangle {
        id: bar
        width: parent.width
        height: 56
        color: KorvaTheme.surface
        RowLayout {
            anchors.fill: parent
            anchors.leftMargin: 4
            anchors.rightMargin: 16
            spacing: 4
            ToolButton {
                objectName: "pageBack"
                contentItem: KorvaIcon {
                    glyph: NotesIcons.arrowBack
                    color: KorvaTheme.tt.text
                }
                onClicked: screen.benchState.closeMobile()
            }
            Label {
                objectName: "pageScreenTitle"
                Layout.fillWidth: true
                text: screen.benchState.selectedExists ? screen.benchState.selectedTitle : ""
                elide: Text.ElideRight
                maximumLineCount: 1
                font.pixelSize: 18
                font.weight: Font.Bold
                color: KorvaTheme.tt.text
            }
        }
        KorvaDivider {
            anchors.bottom: parent.bottom
            width: parent.width
        }
    }

    property string shownId: benchState.selectedExists ? benchState.selectedId : ""
    onShownIdChanged: loader.showPage()

    Loader {
        id: loader
        anchors.top: bar.bottom
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        function showPage() {
            sourceComponent = null
            if (screen.shownId.length > 0)
                sourceComponent = editorComponent
        }
        Component.onCompleted: showPage()
    }

    Component {
        id: editorComponent
        NotePageEditor {
            id: pageEditor
            vault: screen.vault
            noteId: screen.shownId
            wideMargins: false
            onOpenRequested: id => screen.benchState.select(id)
            onSaved: {
                screen.benchState.rebuild()
                pageEditor.refreshLinks()
            }
            onDeleteRequested: screen.benchState.askDelete(pageEditor.noteId)
            onAddChildRequested: screen.benchState.create(pageEditor.noteId)
        }
    }

    // Swallows pointer input so the list below never sees it.
    MouseArea {
        anchors.fill: parent
        z: -1
    }
}
