import QtQuick
import QtQuick.Controls
import Korva.Theme
import Korva.Vault

// The level's name on a pill of its colour; placed only beside non-empty passwords.
Rectangle {
    id: badge

    property int score: 0
    property string label
    readonly property color levelColor: KorvaStrength.color(score, KorvaTheme.tt.danger, KorvaTheme.tt.success)

    implicitWidth: text.implicitWidth + 14
    implicitHeight: text.implicitHeight + 4
    radius: height / 2
    color: Qt.rgba(levelColor.r, levelColor.g, levelColor.b, 0.13)

    Label {
        id: text
        anchors.centerIn: parent
        text: badge.label
        color: badge.levelColor
        font.pixelSize: 11
        font.weight: Font.Bold
    }
}
