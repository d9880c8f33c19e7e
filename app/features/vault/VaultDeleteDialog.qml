import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Korva.Theme

// "Delete this entry?" with the entry's title; dismissing answers no.
KorvaDialog {
    id: dialog

    property string question

    title: "Kayıt silinsin mi?"
    width: Math.min(440, parent.width - 48)
    closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside

    contentItem: Label {
        objectName: "deleteQuestion"
        text: dialog.question
        wrapMode: Text.Wrap
        color: KorvaTheme.tt.text
        font.pixelSize: 14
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
            font.capitalization: Font.MixedCase
            DialogButtonBox.buttonRole: DialogButtonBox.RejectRole
        }
        KorvaButton {
            id: confirm
            objectName: "deleteConfirm"
            text: "Sil"
            DialogButtonBox.buttonRole: DialogButtonBox.AcceptRole
            background: Rectangle {
                radius: height / 2
                color: KorvaTheme.tt.danger
                opacity: confirm.down ? 0.85 : 1
            }
            Material.foreground: KorvaTheme.dark ? "#3B0A08" : "#FFFFFF"
        }
    }
}
