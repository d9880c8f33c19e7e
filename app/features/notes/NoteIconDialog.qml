pragma ComponentBehavior: Bound
import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Korva.Theme

// "Sayfa simgesi": 24 icons to pick from, a way to remove the icon, and a way out.
KorvaDialog {
    id: dialog

    property list<string> icons
    signal picked(string icon)

    objectName: "iconDialog"
    title: "Sayfa simgesi"
    width: 380

    GridLayout {
        width: parent.width
        columns: 6
        rowSpacing: 6
        columnSpacing: 6
        Repeater {
            model: dialog.icons
            delegate: ToolButton {
                id: choice
                objectName: "iconChoice"
                required property string modelData
                Layout.preferredWidth: 48
                Layout.preferredHeight: 48
                text: modelData
                font.family: NotesIcons.emojiFont
                font.pixelSize: 24
                onClicked: {
                    dialog.picked(choice.modelData)
                    dialog.close()
                }
            }
        }
    }

    footer: DialogButtonBox {
        padding: 12
        background: null
        font.capitalization: Font.MixedCase
        Button {
            objectName: "removeIcon"
            text: "Simgeyi kaldır"
            flat: true
            onClicked: {
                dialog.picked("")
                dialog.close()
            }
        }
        Button {
            objectName: "closeIcons"
            text: "Kapat"
            flat: true
            DialogButtonBox.buttonRole: DialogButtonBox.RejectRole
        }
    }
}
