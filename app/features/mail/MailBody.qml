import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Korva.Theme
import Korva.Mail

// The sanitised HTML in a padded white box: through the web engine where it runs, otherwise as
// Qt rich text. Either way only https images the user allowed are fetched.
Rectangle {
    id: box

    required property string html
    required property bool allowImages

    radius: 12
    color: "#ffffff"
    border.width: KorvaTheme.dark ? 0 : 1
    border.color: KorvaTheme.tt.border
    implicitHeight: loader.item ? loader.item.implicitHeight : 80

    Loader {
        id: loader
        anchors.left: parent.left
        anchors.right: parent.right
        source: MailWebSupport.available ? "MailWebBody.qml" : ""
        sourceComponent: MailWebSupport.available ? undefined : richText
        // The web view's plugin could not be loaded (a broken installation): rich text instead.
        onStatusChanged: {
            if (status === Loader.Error)
                sourceComponent = richText
        }
        onLoaded: {
            item.html = Qt.binding(() => box.html)
            item.allowImages = Qt.binding(() => box.allowImages)
        }
    }

    Component {
        id: richText
        Item {
            property string html
            property bool allowImages
            implicitHeight: text.implicitHeight + 32
            TextEdit {
                id: text
                objectName: "richBody"
                x: 16
                y: 16
                width: parent.width - 32
                readOnly: true
                selectByMouse: true
                wrapMode: TextEdit.Wrap
                textFormat: TextEdit.RichText
                color: Qt.rgba(27 / 255, 27 / 255, 27 / 255, 1)
                font.pixelSize: 15
                text: MailWebSupport.richText(parent.html, parent.allowImages)
                onLinkActivated: link => MailWebSupport.openLink(link)
                HoverHandler {
                    cursorShape: text.hoveredLink.length > 0 ? Qt.PointingHandCursor : Qt.IBeamCursor
                }
            }
        }
    }
}
