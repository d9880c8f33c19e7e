import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Korva.Theme

// One entry of a settings card: an optional icon, a title with a subtitle below it, and whatever the
// entry puts at its end.
Item {
    id: entry

    property string title
    property string subtitle
    property string glyph
    property color subtitleColor: KorvaTheme.tt.textMuted
    property bool clickable: false
    default property alias trailing: trailingRow.data
    signal clicked()

    implicitHeight: Math.max(56, row.implicitHeight + 20)
    Layout.fillWidth: true

    Rectangle {
        anchors.fill: parent
        visible: entry.clickable
        color: area.pressed ? Qt.rgba(KorvaTheme.tt.text.r, KorvaTheme.tt.text.g, KorvaTheme.tt.text.b, 0.08)
             : area.containsMouse ? Qt.rgba(KorvaTheme.tt.text.r, KorvaTheme.tt.text.g, KorvaTheme.tt.text.b, 0.04)
             : "transparent"
    }
    MouseArea {
        id: area
        anchors.fill: parent
        enabled: entry.clickable && entry.enabled
        hoverEnabled: true
        cursorShape: enabled ? Qt.PointingHandCursor : Qt.ArrowCursor
        onClicked: entry.clicked()
    }

    RowLayout {
        id: row
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.verticalCenter: parent.verticalCenter
        anchors.leftMargin: 16
        anchors.rightMargin: 12
        spacing: 16
        KorvaIcon {
            visible: entry.glyph.length > 0
            glyph: entry.glyph
            opacity: entry.enabled ? 1 : 0.5
        }
        ColumnLayout {
            Layout.fillWidth: true
            spacing: 2
            Label {
                Layout.fillWidth: true
                text: entry.title
                color: entry.enabled ? KorvaTheme.tt.text : KorvaTheme.tt.textFaint
                font.pixelSize: 15
                wrapMode: Text.Wrap
            }
            Label {
                Layout.fillWidth: true
                visible: entry.subtitle.length > 0
                text: entry.subtitle
                color: entry.subtitleColor
                font.pixelSize: 13
                wrapMode: Text.Wrap
            }
        }
        RowLayout {
            id: trailingRow
            spacing: 4
        }
    }
}
