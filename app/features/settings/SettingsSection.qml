import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Korva.Theme

// One section of the settings page: a bold title, a smaller subtitle, then its card.
ColumnLayout {
    id: section

    property string title
    property string subtitle
    default property alias cardContent: card.contentData

    spacing: 4

    Label {
        Layout.fillWidth: true
        text: section.title
        color: KorvaTheme.tt.text
        font.pixelSize: 18
        font.weight: Font.Bold
        wrapMode: Text.Wrap
    }
    Label {
        Layout.fillWidth: true
        Layout.bottomMargin: 8
        text: section.subtitle
        color: KorvaTheme.tt.textMuted
        font.pixelSize: 13
        wrapMode: Text.Wrap
    }
    KorvaCard {
        id: card
        Layout.fillWidth: true
        padding: 0
        topPadding: 4
        bottomPadding: 4
    }
}
