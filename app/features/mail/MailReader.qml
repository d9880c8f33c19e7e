import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Korva.Theme
import Korva.Mail

// One message: the actions, subject, sender and recipients, the code banner, the attachments and
// the body.
Item {
    id: reader

    required property KorvaMailWorkspaceState mail
    required property string mailKey
    readonly property alias readerState: readerState
    signal leave()

    KorvaMailReaderState {
        id: readerState
        workspace: reader.mail
        mailKey: reader.mailKey
        onLeave: reader.leave()
        onCodeCopied: copiedTip.open()
    }

    ColumnLayout {
        anchors.fill: parent
        spacing: 0

        Flow {
            id: toolbar
            objectName: "readerToolbar"
            Layout.fillWidth: true
            Layout.margins: 8
            spacing: 2
            MailIconButton { objectName: "reply"; iconName: "reply"; tip: "Yanıtla"; onClicked: readerState.reply(false) }
            MailIconButton { objectName: "replyAll"; iconName: "reply_all"; tip: "Tümünü yanıtla"; onClicked: readerState.reply(true) }
            MailIconButton { objectName: "forward"; iconName: "forward"; tip: "İlet"; onClicked: readerState.forward() }
            Item { width: 16; height: 40 }
            MailIconButton { objectName: "archive"; iconName: "archive"; tip: "Arşivle"; onClicked: readerState.archive() }
            MailIconButton {
                objectName: "delete"
                iconName: "delete"
                tint: KorvaTheme.tt.danger
                tip: "Sil"
                onClicked: readerState.remove()
            }
            MailIconButton {
                objectName: "toggleRead"
                iconName: readerState.seen ? "mark_unread" : "mark_read"
                tip: readerState.seen ? "Okunmadı olarak işaretle" : "Okundu olarak işaretle"
                onClicked: readerState.toggleRead()
            }
            MailIconButton {
                objectName: "toggleStar"
                iconName: readerState.flagged ? "star" : "star_border"
                tint: readerState.flagged ? "#F5A524" : KorvaTheme.tt.textMuted
                tip: readerState.flagged ? "Yıldızı kaldır" : "Yıldızla"
                onClicked: readerState.toggleStar()
            }
            Item { width: 16; height: 40 }
            MailIconButton { objectName: "saveToNote"; iconName: "note_add"; tip: "Nota kaydet"; onClicked: readerState.saveToNote() }
        }
        KorvaDivider { Layout.fillWidth: true }

        Flickable {
            id: scroller
            Layout.fillWidth: true
            Layout.fillHeight: true
            clip: true
            contentWidth: width
            contentHeight: content.implicitHeight + 40
            boundsBehavior: Flickable.StopAtBounds
            ScrollBar.vertical: ScrollBar {}

            ColumnLayout {
                id: content
                x: 20
                y: 20
                width: scroller.width - 40
                spacing: 14

                TextEdit {
                    objectName: "readerSubject"
                    Layout.fillWidth: true
                    readOnly: true
                    selectByMouse: true
                    wrapMode: TextEdit.Wrap
                    text: readerState.subject
                    color: KorvaTheme.tt.text
                    font.pixelSize: 22
                    font.weight: Font.Bold
                }

                RowLayout {
                    Layout.fillWidth: true
                    spacing: 12
                    Rectangle {
                        Layout.alignment: Qt.AlignTop
                        width: 40
                        height: 40
                        radius: 20
                        color: KorvaTheme.tt.selection
                        Label {
                            anchors.centerIn: parent
                            text: readerState.avatar
                            color: KorvaTheme.tt.onSelection
                            font.pixelSize: 17
                            font.weight: Font.Bold
                        }
                    }
                    ColumnLayout {
                        Layout.fillWidth: true
                        spacing: 2
                        TextEdit {
                            objectName: "readerSender"
                            Layout.fillWidth: true
                            readOnly: true
                            selectByMouse: true
                            wrapMode: TextEdit.Wrap
                            text: readerState.sender
                            color: KorvaTheme.tt.text
                            font.pixelSize: 15
                            font.weight: Font.DemiBold
                        }
                        Label {
                            objectName: "readerRecipients"
                            Layout.fillWidth: true
                            text: readerState.recipients
                            wrapMode: Text.Wrap
                            color: KorvaTheme.tt.textMuted
                            font.pixelSize: 13
                        }
                    }
                    Label {
                        Layout.alignment: Qt.AlignTop
                        text: readerState.date
                        color: KorvaTheme.tt.textMuted
                        font.pixelSize: 13
                    }
                }

                BusyIndicator {
                    visible: readerState.bodyStatus === KorvaMailReaderState.BodyLoading
                    running: visible
                    Layout.alignment: Qt.AlignHCenter
                }

                ColumnLayout {
                    visible: readerState.bodyStatus === KorvaMailReaderState.BodyFailed
                    Layout.alignment: Qt.AlignHCenter
                    spacing: 8
                    Label {
                        Layout.alignment: Qt.AlignHCenter
                        text: "İleti indirilemedi."
                        color: KorvaTheme.tt.danger
                        font.pixelSize: 14
                    }
                    KorvaOutlinedButton {
                        objectName: "retry"
                        Layout.alignment: Qt.AlignHCenter
                        text: "Yeniden dene"
                        onClicked: readerState.retry()
                    }
                }

                CodeBanner {
                    visible: readerState.bodyStatus === KorvaMailReaderState.BodyLoaded && readerState.code.length > 0
                    Layout.fillWidth: true
                    code: readerState.code
                    onCopyRequested: readerState.copyCode()
                }

                Flow {
                    visible: readerState.bodyStatus === KorvaMailReaderState.BodyLoaded && chips.count > 0
                    Layout.fillWidth: true
                    spacing: 8
                    Repeater {
                        id: chips
                        model: readerState.attachments
                        delegate: Button {
                            id: chip
                            required property string attachmentId
                            required property string label
                            objectName: "attachment"
                            flat: true
                            hoverEnabled: true
                            font.capitalization: Font.MixedCase
                            ToolTip.visible: hovered
                            ToolTip.delay: 500
                            ToolTip.text: "İndir"
                            onClicked: readerState.saveAttachment(attachmentId)
                            background: Rectangle {
                                radius: 10
                                color: chip.hovered ? Qt.rgba(KorvaTheme.tt.text.r, KorvaTheme.tt.text.g, KorvaTheme.tt.text.b, 0.06)
                                                    : "transparent"
                                border.width: 1
                                border.color: KorvaTheme.tt.border
                            }
                            contentItem: Row {
                                spacing: 6
                                KorvaIcon {
                                    glyph: MailIcons.glyph("attach_file")
                                    size: 18
                                    anchors.verticalCenter: parent.verticalCenter
                                }
                                Label {
                                    text: chip.label
                                    color: KorvaTheme.tt.text
                                    font.pixelSize: 13
                                    anchors.verticalCenter: parent.verticalCenter
                                }
                            }
                        }
                    }
                }

                Rectangle {
                    objectName: "imagesBar"
                    visible: readerState.bodyStatus === KorvaMailReaderState.BodyLoaded && readerState.hasHtml
                             && readerState.blockedImages > 0
                    Layout.fillWidth: true
                    implicitHeight: 48
                    radius: 10
                    color: KorvaTheme.tt.field
                    RowLayout {
                        anchors.fill: parent
                        anchors.leftMargin: 12
                        anchors.rightMargin: 4
                        spacing: 10
                        KorvaIcon {
                            glyph: MailIcons.glyph("hide_image")
                            size: 20
                        }
                        Label {
                            Layout.fillWidth: true
                            text: "Gizliliğin için uzak görseller engellendi."
                            wrapMode: Text.Wrap
                            color: KorvaTheme.tt.text
                            font.pixelSize: 13
                        }
                        Button {
                            objectName: "toggleImages"
                            flat: true
                            font.capitalization: Font.MixedCase
                            text: readerState.remoteImagesAllowed ? "Gizle" : "Göster"
                            onClicked: readerState.toggleRemoteImages()
                        }
                    }
                }

                Rectangle {
                    objectName: "shortenedBar"
                    visible: readerState.bodyStatus === KorvaMailReaderState.BodyLoaded && readerState.shortened
                    Layout.fillWidth: true
                    implicitHeight: 48
                    radius: 10
                    color: KorvaTheme.tt.field
                    RowLayout {
                        anchors.fill: parent
                        anchors.leftMargin: 12
                        anchors.rightMargin: 12
                        spacing: 10
                        KorvaIcon {
                            glyph: MailIcons.glyph("warning")
                            size: 20
                        }
                        Label {
                            Layout.fillWidth: true
                            text: "İleti çok uzun olduğu için yalnızca başı gösteriliyor."
                            wrapMode: Text.Wrap
                            color: KorvaTheme.tt.text
                            font.pixelSize: 13
                        }
                    }
                }

                MailBody {
                    visible: readerState.bodyStatus === KorvaMailReaderState.BodyLoaded && readerState.hasHtml
                    Layout.fillWidth: true
                    Layout.preferredHeight: implicitHeight
                    html: readerState.html
                    allowImages: readerState.remoteImagesAllowed
                }

                TextEdit {
                    objectName: "plainBody"
                    visible: readerState.bodyStatus === KorvaMailReaderState.BodyLoaded && !readerState.hasHtml
                    Layout.fillWidth: true
                    readOnly: true
                    selectByMouse: true
                    wrapMode: TextEdit.Wrap
                    // Rich text only for the line height of 1.55; the text itself is escaped.
                    textFormat: TextEdit.RichText
                    text: readerState.textHtml
                    color: KorvaTheme.tt.text
                    font.pixelSize: 15
                }
            }
        }
    }

    ToolTip {
        id: copiedTip
        parent: reader
        x: (reader.width - width) / 2
        y: reader.height - height - 24
        text: "Kod kopyalandı."
        timeout: 2000
    }
}
