import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Korva.Theme
import Korva.Vault

// The strength of `text` as a bar filled to score/5 and the level's name; nothing for an empty text.
RowLayout {
    id: bar

    property string text
    readonly property int score: KorvaStrength.score(text)
    readonly property color levelColor: KorvaStrength.color(score, KorvaTheme.tt.danger, KorvaTheme.tt.success)

    visible: text.length > 0
    spacing: 10

    Rectangle {
        objectName: "strengthTrack"
        Layout.fillWidth: true
        implicitHeight: 6
        radius: 3
        color: KorvaTheme.tt.border
        Rectangle {
            objectName: "strengthFill"
            width: parent.width * bar.score / 5
            height: parent.height
            radius: 3
            color: bar.levelColor
        }
    }
    Label {
        objectName: "strengthLabel"
        text: KorvaStrength.label(bar.text)
        color: bar.levelColor
        font.pixelSize: 12
        font.weight: Font.Bold
    }
}
