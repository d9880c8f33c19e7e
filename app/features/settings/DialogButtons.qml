import QtQuick
import QtQuick.Layouts

// The buttons of a settings dialog, right-aligned.
RowLayout {
    default property alias buttons: row.data
    spacing: 8
    Item { Layout.fillWidth: true }
    RowLayout {
        id: row
        spacing: 8
        Layout.rightMargin: 20
        Layout.bottomMargin: 16
    }
}
