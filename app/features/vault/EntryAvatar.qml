import QtQuick
import QtQuick.Controls
import Korva.Theme
import Korva.Vault

// A rounded square tinted with one of six colours, holding the title's first letter (logins) or the
// type's icon.
Rectangle {
    id: avatar

    property real size: 40
    property string letter
    property int colorIndex: 0
    property int type: 0
    readonly property color tint: [KorvaTheme.tt.accent, "#7B57C9", "#1E8A6E", "#C2572F", "#3D6FB5",
                                   "#B04A7A"][colorIndex] || KorvaTheme.tt.accent

    width: size
    height: size
    radius: 0.28 * size
    color: Qt.rgba(tint.r, tint.g, tint.b, 0.14)

    Label {
        visible: avatar.letter.length > 0
        anchors.centerIn: parent
        text: avatar.letter
        color: avatar.tint
        font.pixelSize: 0.42 * avatar.size
        font.weight: Font.Bold
    }
    KorvaIcon {
        visible: avatar.letter.length === 0
        anchors.centerIn: parent
        glyph: VaultIcons.typeGlyph(avatar.type)
        size: 0.5 * avatar.size
        color: avatar.tint
    }
}
