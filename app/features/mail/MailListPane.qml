import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Korva.Theme
import Korva.Mail

// The list pane: header with title, sync and search; then the messages or the draft list.
Item {
    id: pane

    required property KorvaMailWorkspaceState mail
    property bool compact: false
    property bool threePane: false
    signal messageOpened(string key)
    signal composeRequested()
    signal draftOpened(string id)
    signal pickerRequested()

    ColumnLayout {
        anchors.fill: parent
        spacing: 0

        ColumnLayout {
            Layout.fillWidth: true
            Layout.margins: 12
            Layout.bottomMargin: 8
            spacing: 8

            // Placed by anchors, not by a row layout: anchors follow `compact` in the same binding
            // pass, while a layout arranges its items later, in its polish, and a polish that runs
            // while the pane is being resized for the new width can keep the old arrangement (the
            // compact buttons painted over the title).
            Item {
                objectName: "listHeader"
                Layout.fillWidth: true
                implicitHeight: Math.max(40, titleBlock.implicitHeight)

                MailIconButton {
                    id: foldersButton
                    objectName: "folders"
                    anchors.left: parent.left
                    anchors.verticalCenter: parent.verticalCenter
                    width: pane.compact ? implicitWidth : 0
                    visible: pane.compact
                    enabled: pane.compact
                    iconName: "menu"
                    tip: "Klasörler"
                    onClicked: pane.pickerRequested()
                }
                Item {
                    id: titleBlock
                    anchors.left: foldersButton.right
                    anchors.leftMargin: pane.compact ? 4 : 0
                    anchors.right: syncButton.left
                    anchors.rightMargin: 4
                    anchors.verticalCenter: parent.verticalCenter
                    implicitHeight: sourceTitle.implicitHeight
                                    + (sourceCaption.visible ? sourceCaption.implicitHeight : 0)
                    height: implicitHeight
                    Label {
                        id: sourceTitle
                        objectName: "sourceTitle"
                        width: parent.width
                        text: pane.mail.sourceTitle
                        elide: Text.ElideRight
                        maximumLineCount: 1
                        color: KorvaTheme.tt.text
                        font.pixelSize: 19
                        font.weight: Font.Bold
                    }
                    Label {
                        id: sourceCaption
                        visible: pane.mail.sourceCaption.length > 0
                        anchors.top: sourceTitle.bottom
                        width: parent.width
                        text: pane.mail.sourceCaption
                        elide: Text.ElideRight
                        color: KorvaTheme.tt.textMuted
                        font.pixelSize: 12
                    }
                }
                BusyIndicator {
                    objectName: "syncProgress"
                    anchors.centerIn: syncButton
                    visible: pane.mail.sourceSyncing
                    running: visible
                    implicitWidth: 28
                    implicitHeight: 28
                }
                MailIconButton {
                    id: syncButton
                    objectName: "syncButton"
                    anchors.right: composeButton.left
                    anchors.rightMargin: pane.compact ? 4 : 0
                    anchors.verticalCenter: parent.verticalCenter
                    // The progress indicator takes its place while a sync runs.
                    opacity: pane.mail.sourceSyncing ? 0 : 1
                    enabled: !pane.mail.sourceSyncing
                    iconName: "sync"
                    tip: "Eşitle"
                    onClicked: pane.mail.refresh()
                }
                MailIconButton {
                    id: composeButton
                    objectName: "compactCompose"
                    anchors.right: parent.right
                    anchors.verticalCenter: parent.verticalCenter
                    width: pane.compact ? implicitWidth : 0
                    visible: pane.compact
                    iconName: "edit"
                    tip: "Yeni ileti"
                    onClicked: pane.composeRequested()
                }
            }

            TextField {
                id: search
                objectName: "searchField"
                Layout.fillWidth: true
                placeholderText: "Tüm hesaplarda ara"
                leftPadding: 40
                rightPadding: 40
                text: pane.mail.searchText
                onTextEdited: pane.mail.searchText = text
                color: KorvaTheme.tt.text
                placeholderTextColor: KorvaTheme.tt.textFaint
                font.pixelSize: 14
                background: Rectangle {
                    implicitHeight: 44
                    radius: 22
                    color: KorvaTheme.inputFill
                    border.width: search.activeFocus ? 1.6 : 1
                    border.color: search.activeFocus ? KorvaTheme.primary : KorvaTheme.inputOutline
                }
                KorvaIcon {
                    x: 12
                    anchors.verticalCenter: parent.verticalCenter
                    glyph: MailIcons.glyph("search")
                    size: 20
                }
                MailIconButton {
                    objectName: "clearSearch"
                    visible: search.text.length > 0
                    anchors.right: parent.right
                    anchors.rightMargin: 2
                    anchors.verticalCenter: parent.verticalCenter
                    iconName: "close"
                    iconSize: 18
                    tip: "Temizle"
                    onClicked: {
                        search.text = ""
                        pane.mail.searchText = ""
                    }
                }
            }
        }

        KorvaDivider { Layout.fillWidth: true }

        // Drafts.
        Item {
            visible: pane.mail.draftsShown
            Layout.fillWidth: true
            Layout.fillHeight: true
            Label {
                visible: pane.mail.drafts.count === 0
                anchors.horizontalCenter: parent.horizontalCenter
                y: 48
                text: "Kayıtlı taslak yok."
                color: KorvaTheme.tt.textMuted
                font.pixelSize: 14
            }
            ListView {
                objectName: "draftList"
                anchors.fill: parent
                clip: true
                model: pane.mail.drafts
                delegate: ItemDelegate {
                    id: draftRow
                    required property string draftId
                    required property string title
                    required property string subtitle
                    width: ListView.view.width
                    onClicked: pane.draftOpened(draftId)
                    contentItem: RowLayout {
                        ColumnLayout {
                            Layout.fillWidth: true
                            spacing: 2
                            Label {
                                Layout.fillWidth: true
                                text: draftRow.title
                                elide: Text.ElideRight
                                color: KorvaTheme.tt.text
                                font.pixelSize: 15
                                font.weight: Font.DemiBold
                            }
                            Label {
                                Layout.fillWidth: true
                                text: draftRow.subtitle
                                elide: Text.ElideRight
                                color: KorvaTheme.tt.textMuted
                                font.pixelSize: 13
                            }
                        }
                        MailIconButton {
                            iconName: "delete"
                            tip: "Taslağı sil"
                            onClicked: pane.mail.deleteDraft(draftRow.draftId)
                        }
                    }
                    KorvaDivider {
                        anchors.bottom: parent.bottom
                        width: parent.width
                    }
                }
            }
        }

        // Messages.
        ListView {
            id: messages
            objectName: "messageList"
            visible: !pane.mail.draftsShown
            Layout.fillWidth: true
            Layout.fillHeight: true
            clip: true
            model: pane.mail.messages
            reuseItems: true
            // Hundreds of rows: a bar to drag and to see where in the folder the list is.
            ScrollBar.vertical: ScrollBar {}
            property bool pulled: false
            onDragEnded: if (pulled) { pulled = false; pane.mail.refresh() }
            onContentYChanged: if (dragging && contentY < -70) pulled = true
            delegate: MailTile {
                showAccount: pane.mail.showAccounts
                selected: pane.threePane && key === pane.mail.selectedKey
                onOpened: pane.messageOpened(key)
                onStarToggled: pane.mail.toggleFlag(key)
                onDeleted: pane.mail.deleteMail(key)
            }
            footer: Item {
                width: messages.width
                height: pane.mail.canLoadOlder ? 64 : 0
                visible: pane.mail.canLoadOlder
                Button {
                    objectName: "loadOlder"
                    anchors.centerIn: parent
                    visible: !pane.mail.loadingOlder
                    flat: true
                    text: "Daha eski iletileri yükle"
                    font.capitalization: Font.MixedCase
                    onClicked: pane.mail.loadOlder()
                    contentItem: Row {
                        spacing: 8
                        KorvaIcon {
                            glyph: MailIcons.glyph("history")
                            size: 20
                            color: KorvaTheme.primary
                        }
                        Label {
                            text: "Daha eski iletileri yükle"
                            color: KorvaTheme.primary
                            font.pixelSize: 14
                            font.weight: Font.DemiBold
                            anchors.verticalCenter: parent.verticalCenter
                        }
                    }
                }
                BusyIndicator {
                    anchors.centerIn: parent
                    visible: pane.mail.loadingOlder
                    running: visible
                }
            }
            Column {
                visible: messages.count === 0
                width: messages.width
                height: 280
                topPadding: 90
                spacing: 10
                KorvaIcon {
                    anchors.horizontalCenter: parent.horizontalCenter
                    glyph: MailIcons.glyph(pane.mail.emptyIcon)
                    size: 40
                    color: KorvaTheme.tt.textFaint
                }
                Label {
                    objectName: "emptyText"
                    anchors.horizontalCenter: parent.horizontalCenter
                    text: pane.mail.emptyText
                    color: KorvaTheme.tt.textMuted
                    font.pixelSize: 14
                }
            }
        }
    }
}
