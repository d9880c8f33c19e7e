import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Korva.Theme

// A floating message above the content, with an optional action. `timeout` 0 keeps it until it is
// dismissed or its action is chosen.
Popup {
    id: bar

    property string text
    property string actionText
    property int timeout: 4000
    signal action()

    function show(message, actionLabel) {
        text = message
        actionText = actionLabel || ""
        open()
    }

    parent: Overlay.overlay
    x: (parent.width - width) / 2
    y: parent.height - height - 16
    width: Math.min(parent.width - 32, Math.max(344, implicitWidth))
    padding: 0
    closePolicy: Popup.CloseOnEscape
    font.capitalization: Font.MixedCase
    Material.theme: KorvaTheme.dark ? Material.Dark : Material.Light

    onOpened: if (timeout > 0) hideTimer.restart()

    Timer {
        id: hideTimer
        interval: bar.timeout
        onTriggered: bar.close()
    }

    background: Rectangle {
        radius: 8
        color: KorvaTheme.dark ? "#E6EDF5" : "#2B3544"
    }

    contentItem: RowLayout {
        spacing: 8
        Label {
            Layout.fillWidth: true
            Layout.leftMargin: 16
            // Without an action the text keeps the same room at its right end.
            Layout.rightMargin: bar.actionText.length > 0 ? 0 : 16
            Layout.topMargin: 14
            Layout.bottomMargin: 14
            text: bar.text
            wrapMode: Text.Wrap
            color: KorvaTheme.dark ? "#17263A" : "#E6EDF5"
            font.pixelSize: 14
        }
        Button {
            visible: bar.actionText.length > 0
            Layout.rightMargin: 8
            flat: true
            text: bar.actionText
            font.capitalization: Font.MixedCase
            font.weight: Font.DemiBold
            Material.foreground: KorvaTheme.dark ? "#1267B1" : "#7DB8F2"
            onClicked: {
                bar.close()
                bar.action()
            }
        }
    }
}
