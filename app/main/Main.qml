pragma ComponentBehavior: Bound
import QtQuick
import QtQuick.Controls.Material

Rectangle {
    id: root
    color: Material.background
    Material.theme: Material.System

    Label {
        anchors.centerIn: parent
        text: "Korva"
        font.pixelSize: 32
        font.weight: Font.DemiBold
    }
}
