import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Korva.Theme
import Korva.Vault

// One entry of the list: avatar, title, second line, and the code, favourite and copy marks.
ItemDelegate {
    id: row

    required property string entryId
    required property string title
    required property string secondLine
    required property string letter
    required property int colorIndex
    required property int entryType
    required property bool hasTotp
    required property bool favorite
    required property bool canCopyPassword
    property bool selected: false
    signal activated()
    signal copyRequested()

    objectName: "entry:" + title
    height: 64
    leftPadding: 16
    rightPadding: 8
    font.capitalization: Font.MixedCase
    Accessible.name: title
    onClicked: activated()

    background: Rectangle {
        color: row.selected ? KorvaTheme.tt.selection
             : row.down ? Qt.rgba(KorvaTheme.tt.text.r, KorvaTheme.tt.text.g, KorvaTheme.tt.text.b, 0.08)
             : row.hovered ? Qt.rgba(KorvaTheme.tt.text.r, KorvaTheme.tt.text.g, KorvaTheme.tt.text.b, 0.04)
             : "transparent"
    }

    contentItem: RowLayout {
        spacing: 12
        EntryAvatar {
            size: 40
            letter: row.letter
            colorIndex: row.colorIndex
            type: row.entryType
        }
        ColumnLayout {
            Layout.fillWidth: true
            spacing: 2
            Label {
                Layout.fillWidth: true
                text: row.title
                elide: Text.ElideRight
                maximumLineCount: 1
                color: row.selected ? KorvaTheme.tt.onSelection : KorvaTheme.tt.text
                font.pixelSize: 15
                font.weight: Font.DemiBold
            }
            Label {
                objectName: "secondLine"
                Layout.fillWidth: true
                visible: row.secondLine.length > 0
                text: row.secondLine
                elide: Text.ElideRight
                maximumLineCount: 1
                color: KorvaTheme.tt.textMuted
                font.pixelSize: 13
            }
        }
        KorvaIcon {
            objectName: "timerMark"
            visible: row.hasTotp
            glyph: VaultIcons.timer
            size: 18
        }
        KorvaIcon {
            objectName: "favoriteMark"
            visible: row.favorite
            glyph: VaultIcons.star
            size: 18
            color: "#F2A900"
        }
        VaultIconButton {
            objectName: "copyPassword"
            visible: row.canCopyPassword
            glyph: VaultIcons.copy
            tip: "Parolayı kopyala"
            glyphSize: 18
            onClicked: row.copyRequested()
        }
    }
}
