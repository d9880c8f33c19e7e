import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Korva.Theme
import Korva.Mail

// The compose editor: a dialog on wide windows, the whole window on narrow ones.
KorvaDialog {
    id: dialog

    property KorvaComposeEditorState editor
    readonly property bool wide: parent ? parent.width >= 760 : true

    objectName: "composeEditor"
    width: wide ? Math.min(760, parent.width - 48) : parent.width
    height: wide ? Math.min(720, parent.height - 48) : parent.height
    padding: 0
    closePolicy: Popup.NoAutoClose
    header: null
    footer: null

    function _attemptClose() {
        if (!editor)
            return
        if (!editor.requestClose())
            question.open()
    }

    Connections {
        target: dialog.editor
        function onFinished() {
            dialog.close()
        }
    }

    onOpened: (editor && editor.focusBody ? body : to).forceActiveFocus()

    contentItem: ColumnLayout {
        spacing: 0
        Keys.onEscapePressed: dialog._attemptClose()

        RowLayout {
            Layout.fillWidth: true
            Layout.margins: 8
            spacing: 8
            MailIconButton {
                objectName: "composeClose"
                iconName: "close"
                tip: "Kapat"
                onClicked: dialog._attemptClose()
            }
            Label {
                Layout.fillWidth: true
                text: dialog.editor ? dialog.editor.title : ""
                color: KorvaTheme.tt.text
                font.pixelSize: 18
                font.weight: Font.Bold
            }
            KorvaButton {
                objectName: "composeSend"
                text: "Gönder"
                contentItem: Row {
                    spacing: 8
                    KorvaIcon {
                        glyph: MailIcons.glyph("send")
                        size: 18
                        color: KorvaTheme.onPrimary
                        anchors.verticalCenter: parent.verticalCenter
                    }
                    Label {
                        text: "Gönder"
                        color: KorvaTheme.onPrimary
                        font.pixelSize: 15
                        font.weight: Font.Bold
                        anchors.verticalCenter: parent.verticalCenter
                    }
                }
                onClicked: dialog.editor.send()
            }
        }
        KorvaDivider { Layout.fillWidth: true }

        ColumnLayout {
            Layout.fillWidth: true
            Layout.fillHeight: true
            Layout.margins: 16
            spacing: 10

            RowLayout {
                visible: dialog.editor && dialog.editor.accounts.length >= 2
                Layout.fillWidth: true
                Label {
                    text: "Kimden"
                    color: KorvaTheme.tt.textMuted
                    Layout.preferredWidth: 70
                }
                ComboBox {
                    objectName: "composeFrom"
                    Layout.fillWidth: true
                    model: dialog.editor ? dialog.editor.accounts : []
                    currentIndex: dialog.editor ? Math.max(0, dialog.editor.accounts.indexOf(dialog.editor.from)) : 0
                    onActivated: index => dialog.editor.from = dialog.editor.accounts[index]
                }
            }
            KorvaTextField {
                id: to
                objectName: "composeTo"
                Layout.fillWidth: true
                label: "Kime"
                inputMethodHints: Qt.ImhEmailCharactersOnly
                text: dialog.editor ? dialog.editor.to : ""
                onTextEdited: dialog.editor.to = text
                rightPadding: dialog.editor && !dialog.editor.showCc ? 110 : 14
                Button {
                    objectName: "showCc"
                    visible: dialog.editor && !dialog.editor.showCc
                    anchors.right: parent.right
                    anchors.rightMargin: 6
                    anchors.verticalCenter: parent.verticalCenter
                    flat: true
                    font.capitalization: Font.MixedCase
                    font.pixelSize: 13
                    text: "Bilgi / Gizli"
                    onClicked: dialog.editor.showCc = true
                }
            }
            KorvaTextField {
                objectName: "composeCc"
                visible: dialog.editor && dialog.editor.showCc
                Layout.fillWidth: true
                label: "Bilgi (Cc)"
                text: dialog.editor ? dialog.editor.cc : ""
                onTextEdited: dialog.editor.cc = text
            }
            KorvaTextField {
                objectName: "composeBcc"
                visible: dialog.editor && dialog.editor.showCc
                Layout.fillWidth: true
                label: "Gizli (Bcc)"
                text: dialog.editor ? dialog.editor.bcc : ""
                onTextEdited: dialog.editor.bcc = text
            }
            KorvaTextField {
                objectName: "composeSubject"
                Layout.fillWidth: true
                label: "Konu"
                text: dialog.editor ? dialog.editor.subject : ""
                onTextEdited: dialog.editor.subject = text
            }
            Label {
                objectName: "composeError"
                visible: dialog.editor && dialog.editor.error.length > 0
                Layout.fillWidth: true
                text: dialog.editor ? dialog.editor.error : ""
                color: KorvaTheme.tt.danger
                wrapMode: Text.Wrap
                font.pixelSize: 13
            }
            ScrollView {
                Layout.fillWidth: true
                Layout.fillHeight: true
                TextArea {
                    id: body
                    objectName: "composeBody"
                    placeholderText: "İletini yaz…"
                    leftPadding: 14
                    rightPadding: 14
                    topPadding: 12
                    bottomPadding: 12
                    wrapMode: TextArea.Wrap
                    text: dialog.editor ? dialog.editor.body : ""
                    onTextChanged: if (dialog.editor && dialog.editor.body !== text) dialog.editor.body = text
                    color: KorvaTheme.tt.text
                    placeholderTextColor: KorvaTheme.tt.textFaint
                    font.pixelSize: 15
                    background: Rectangle {
                        radius: 12
                        color: KorvaTheme.inputFill
                        border.width: body.activeFocus ? 1.6 : 1
                        border.color: body.activeFocus ? KorvaTheme.primary : KorvaTheme.inputOutline
                    }
                }
            }
        }
    }

    KorvaDialog {
        id: question
        objectName: "composeQuestion"
        title: "İleti gönderilmedi"
        // Follows the editor only while shown (see the account removal question).
        width: visible ? Math.min(440, dialog.width - 32) : 440
        contentItem: Label {
            text: "Yazdıklarını taslak olarak saklamak ister misin?"
            wrapMode: Text.Wrap
            color: KorvaTheme.tt.text
        }
        footer: DialogButtonBox {
            background: null
            font.capitalization: Font.MixedCase
            Button {
                objectName: "questionDiscard"
                text: "Sil"
                flat: true
                onClicked: { question.close(); dialog.editor.answerClose("discard") }
            }
            Button {
                objectName: "questionStay"
                text: "Yazmaya devam et"
                flat: true
                onClicked: { question.close(); dialog.editor.answerClose("stay") }
            }
            Button {
                objectName: "questionSave"
                text: "Taslak kaydet"
                flat: true
                onClicked: { question.close(); dialog.editor.answerClose("save") }
            }
        }
    }
}
