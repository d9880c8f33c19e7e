import QtQuick
import Korva.Theme

Rectangle {
    implicitHeight: 1
    implicitWidth: 1
    color: KorvaTheme.tt.border
}
