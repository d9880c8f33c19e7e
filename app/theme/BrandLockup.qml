import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Korva.Theme

// The mark and the product name; no wider than needed, the name cut with an ellipsis when squeezed.
Item {
    id: lockup

    property bool compact: false

    implicitWidth: logo.width + 10 + name.implicitWidth
    implicitHeight: Math.max(logo.height, name.implicitHeight)

    KorvaLogo {
        id: logo
        size: lockup.compact ? 30 : 34
        width: size
        height: size
        anchors.verticalCenter: parent.verticalCenter
    }

    Label {
        id: name
        anchors.left: logo.right
        anchors.leftMargin: 10
        anchors.verticalCenter: parent.verticalCenter
        width: Math.min(implicitWidth, Math.max(0, lockup.width - logo.width - 10))
        text: "Korva"
        color: KorvaTheme.tt.text
        font.pixelSize: lockup.compact ? 19 : 21
        font.weight: Font.ExtraBold
        font.letterSpacing: -0.4
        elide: Text.ElideRight
    }
}
