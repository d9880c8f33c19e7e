import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Korva.Theme

// What an area shows when this build carries no screen for it, or its screen could not be created.
Item {
    id: state

    property string label
    property bool failed: false

    ColumnLayout {
        anchors.centerIn: parent
        width: Math.min(parent.width - 48, 420)
        spacing: 12

        Rectangle {
            Layout.alignment: Qt.AlignHCenter
            width: 64
            height: 64
            radius: 32
            color: KorvaTheme.tt.selection
            KorvaIcon {
                anchors.centerIn: parent
                glyph: KorvaIcons.info
                size: 30
                color: KorvaTheme.tt.onSelection
            }
        }
        Label {
            objectName: "unavailableTitle"
            Layout.fillWidth: true
            horizontalAlignment: Text.AlignHCenter
            text: state.label
            font.pixelSize: 20
            font.weight: Font.Bold
            color: KorvaTheme.tt.text
        }
        Label {
            objectName: "unavailableText"
            Layout.fillWidth: true
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.Wrap
            text: state.failed ? state.label + " alanı açılamadı." : "Bu alan bu sürümde henüz yer almıyor."
            font.pixelSize: 14
            color: KorvaTheme.tt.textMuted
        }
    }
}
