import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Korva.Theme
import Korva.Settings

KorvaDialog {
    id: dialog

    property string email
    signal saved(string email, string groupName)

    function show(address, groupName) {
        email = address
        field.text = groupName
        open()
        field.forceActiveFocus()
    }

    title: "Hesap grubu"
    width: Math.min(440, parent ? parent.width - 32 : 440)
    onOpened: field.forceActiveFocus()

    KorvaTextField {
        id: field
        objectName: "groupField"
        width: parent.width
        label: "Grup adı"
        hint: "Örn. Kişisel veya İş"
        onAccepted: save.clicked()
    }

    footer: DialogButtons {
        KorvaOutlinedButton {
            text: "Vazgeç"
            onClicked: dialog.close()
        }
        KorvaButton {
            id: save
            objectName: "saveGroup"
            text: "Kaydet"
            onClicked: {
                dialog.close()
                dialog.saved(dialog.email, field.text.trim())
            }
        }
    }
}
