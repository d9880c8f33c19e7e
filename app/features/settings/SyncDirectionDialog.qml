pragma ComponentBehavior: Bound
import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Korva.Theme
import Korva.Settings

// Which side wins when both have data; the answers come from the state's list of choices.
KorvaDialog {
    id: dialog

    required property KorvaSettingsWorkspaceState settingsState
    property string text
    property bool answered: false

    function show(message) {
        text = message
        answered = false
        open()
    }

    function choose(key) {
        answered = true
        close()
        settingsState.answerSyncDirection(key)
    }

    title: "Eşitleme yönünü seç"
    width: Math.min(680, parent ? parent.width - 32 : 680)
    closePolicy: Popup.CloseOnEscape
    onClosed: if (!answered) settingsState.answerSyncDirection("cancel")

    Label {
        objectName: "directionText"
        width: parent.width
        text: dialog.text
        color: KorvaTheme.tt.text
        font.pixelSize: 14
        wrapMode: Text.Wrap
    }

    // The choices in their order, right-aligned, the last one rightmost and filled; they wrap
    // when the dialog is narrow.
    footer: Item {
        implicitHeight: buttons.implicitHeight + 16
        Flow {
            id: buttons
            readonly property real natural: {
                let total = spacing * Math.max(0, choices.count - 1)
                for (let i = 0; i < choices.count; ++i) {
                    const item = choices.itemAt(i)
                    total += item ? item.implicitWidth : 0
                }
                return total
            }
            anchors.right: parent.right
            anchors.rightMargin: 20
            width: Math.min(parent.width - 40, natural)
            spacing: 8
            Repeater {
                id: choices
                model: dialog.settingsState.directionChoices
                delegate: Item {
                    id: choice
                    required property string key
                    required property string label
                    required property int index
                    readonly property bool last: index === choices.count - 1
                    implicitWidth: last ? filled.implicitWidth : outlined.implicitWidth
                    implicitHeight: last ? filled.implicitHeight : outlined.implicitHeight
                    KorvaButton {
                        id: filled
                        visible: choice.last
                        objectName: choice.last ? "direction_" + choice.key : ""
                        text: choice.label
                        onClicked: dialog.choose(choice.key)
                    }
                    KorvaOutlinedButton {
                        id: outlined
                        visible: !choice.last
                        objectName: choice.last ? "" : "direction_" + choice.key
                        text: choice.label
                        onClicked: dialog.choose(choice.key)
                    }
                }
            }
        }
    }
}
