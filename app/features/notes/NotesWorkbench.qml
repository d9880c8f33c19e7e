import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Korva.Theme
import Korva.Hub
import Korva.Notes

// The open notebook: the page list beside the selected page's editor when there are 900 pixels or
// more, otherwise the list alone with pages opened on a screen of their own.
Item {
    id: bench

    required property NotesVaultRef vault
    property bool canLock: false
    signal lockRequested()

    readonly property alias benchState: wbState
    readonly property alias pageList: list
    readonly property bool wide: width >= 900
    readonly property Item editor: wide ? editorLoader.item : (mobileLoader.item ? mobileLoader.item.editor : null)
    readonly property alias deleteDialog: deleteDialog

    NotesWorkbenchState {
        id: wbState
        hub: bench.KorvaHubScope.hub
        vault: bench.vault
        canLock: bench.canLock
        layoutWidth: bench.width
        onLockRequested: bench.lockRequested()
        onMessageChanged: {
            if (message.length > 0) {
                snack.show(message)
                clearMessage()
            }
        }
        onDeleteAsked: id => deleteDialog.ask(id)
    }

    Component.onCompleted: wbState.start(width > 0 ? width : (Window.window ? Window.window.width : 0))

    NotesPageList {
        id: list
        objectName: "pageList"
        benchState: wbState
        width: bench.wide ? 280 : bench.width
        height: bench.height
    }

    KorvaDivider {
        visible: bench.wide
        x: list.width
        width: 1
        height: bench.height
    }

    // The editor is made anew for every page, so each page starts from its own stored state.
    property string shownId: bench.wide && wbState.selectedExists ? wbState.selectedId : ""
    onShownIdChanged: editorLoader.showPage()
    onWideChanged: editorLoader.showPage()

    Loader {
        id: editorLoader
        objectName: "editorArea"
        visible: bench.wide
        x: list.width + 1
        width: bench.width - x
        height: bench.height

        function showPage() {
            sourceComponent = null
            if (!bench.wide)
                return
            sourceComponent = bench.shownId.length > 0 ? editorComponent : emptyComponent
        }
        Component.onCompleted: showPage()
    }

    Component {
        id: editorComponent
        NotePageEditor {
            id: pageEditor
            vault: bench.vault
            noteId: bench.shownId
            wideMargins: bench.Window.window ? bench.Window.window.width >= 900 : true
            onOpenRequested: id => wbState.select(id)
            onSaved: {
                wbState.rebuild()
                pageEditor.refreshLinks()
            }
            onDeleteRequested: wbState.askDelete(pageEditor.noteId)
            onAddChildRequested: wbState.create(pageEditor.noteId)
        }
    }

    Component {
        id: emptyComponent
        Item {
            ColumnLayout {
                anchors.centerIn: parent
                spacing: 14
                KorvaIcon {
                    Layout.alignment: Qt.AlignHCenter
                    glyph: NotesIcons.document
                    size: 56
                    color: KorvaTheme.tt.textFaint
                }
                Label {
                    objectName: "emptyEditorText"
                    Layout.alignment: Qt.AlignHCenter
                    text: wbState.emptyEditorText
                    font.pixelSize: 16
                    color: KorvaTheme.tt.textMuted
                }
                KorvaOutlinedButton {
                    objectName: "emptyCreateButton"
                    Layout.alignment: Qt.AlignHCenter
                    text: "Sayfa oluştur"
                    icon.source: ""
                    leftPadding: 16
                    contentItem: Row {
                        spacing: 8
                        KorvaIcon {
                            anchors.verticalCenter: parent.verticalCenter
                            glyph: KorvaIcons.add
                            size: 20
                            color: KorvaTheme.primary
                        }
                        Label {
                            anchors.verticalCenter: parent.verticalCenter
                            text: "Sayfa oluştur"
                            font.weight: Font.DemiBold
                            color: KorvaTheme.primary
                        }
                    }
                    onClicked: wbState.create("")
                }
            }
        }
    }

    // The narrow layout's page screen: a title bar and the selected page's editor.
    Loader {
        id: mobileLoader
        anchors.fill: parent
        active: !bench.wide && wbState.mobileOpen
        z: 2
        sourceComponent: NotePageScreen {
            benchState: wbState
            vault: bench.vault
        }
    }

    KorvaDialog {
        id: deleteDialog
        objectName: "deleteDialog"
        property string pageId
        title: "Sayfa silinsin mi?"
        width: Math.min(440, bench.width - 32)

        function ask(id) {
            pageId = id
            open()
        }

        Label {
            objectName: "deleteText"
            width: parent.width
            text: wbState.deleteText
            wrapMode: Text.Wrap
            font.pixelSize: 14
            color: KorvaTheme.tt.textMuted
        }
        footer: DialogButtonBox {
            padding: 12
            rightPadding: 20
            bottomPadding: 20
            background: null
            font.capitalization: Font.MixedCase
            Button {
                objectName: "deleteCancel"
                text: "Vazgeç"
                flat: true
                DialogButtonBox.buttonRole: DialogButtonBox.RejectRole
            }
            KorvaButton {
                objectName: "deleteConfirm"
                text: "Sil"
                DialogButtonBox.buttonRole: DialogButtonBox.AcceptRole
                background: Rectangle {
                    radius: height / 2
                    color: KorvaTheme.tt.danger
                }
                Material.foreground: KorvaTheme.dark ? "#601410" : "#FFFFFF"
            }
        }
        onAccepted: wbState.confirmDelete(pageId)
    }

    KorvaSnackBar {
        id: snack
        objectName: "workbenchSnack"
    }
}
