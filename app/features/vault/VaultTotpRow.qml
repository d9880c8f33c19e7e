import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import QtQuick.Shapes
import Korva.Theme
import Korva.Vault

// The current one-time code with a ring of the seconds left; red from five seconds on.
Item {
    id: row

    property KorvaVaultDetail detail
    readonly property color tint: detail.totpUrgent ? KorvaTheme.tt.danger : KorvaTheme.tt.accent

    objectName: "totpRow"
    implicitHeight: layout.implicitHeight + 24

    Label {
        objectName: "totpInvalid"
        visible: !row.detail.totpValid
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.verticalCenter: parent.verticalCenter
        anchors.margins: 16
        wrapMode: Text.Wrap
        text: "2FA anahtarı okunamadı. Kaydı düzenleyip anahtarı kontrol et."
        color: KorvaTheme.tt.danger
        font.pixelSize: 14
    }

    RowLayout {
        id: layout
        visible: row.detail.totpValid
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.verticalCenter: parent.verticalCenter
        anchors.leftMargin: 16
        anchors.rightMargin: 8
        spacing: 12
        ColumnLayout {
            Layout.fillWidth: true
            spacing: 4
            Label {
                text: "Doğrulama kodu (2FA)"
                color: KorvaTheme.tt.textMuted
                font.pixelSize: 12
                font.weight: Font.Bold
            }
            Label {
                objectName: "totpCode"
                // Lets the column take the row's free width, so the copy button lines up with the
                // other rows' buttons.
                Layout.fillWidth: true
                text: row.detail.totpCode
                color: row.tint
                font.pixelSize: 26
                font.weight: Font.Bold
                font.letterSpacing: 1.5
            }
        }
        Item {
            id: ring
            objectName: "totpRing"
            implicitWidth: 34
            implicitHeight: 34
            readonly property real fraction: row.detail.totpSecondsLeft / Math.max(1, row.detail.totpPeriod)
            Shape {
                anchors.fill: parent
                ShapePath {
                    strokeColor: KorvaTheme.tt.border
                    strokeWidth: 3
                    fillColor: "transparent"
                    PathAngleArc { centerX: 17; centerY: 17; radiusX: 15; radiusY: 15; startAngle: 0; sweepAngle: 360 }
                }
                ShapePath {
                    strokeColor: row.tint
                    strokeWidth: 3
                    fillColor: "transparent"
                    capStyle: ShapePath.RoundCap
                    PathAngleArc {
                        centerX: 17; centerY: 17; radiusX: 15; radiusY: 15
                        startAngle: -90
                        sweepAngle: 360 * ring.fraction
                    }
                }
            }
            Label {
                objectName: "totpSeconds"
                anchors.centerIn: parent
                text: row.detail.totpSecondsLeft
                color: row.tint
                font.pixelSize: 11
                font.weight: Font.Bold
            }
        }
        VaultIconButton {
            objectName: "copyTotp"
            glyph: VaultIcons.copy
            tip: "Kodu kopyala"
            onClicked: row.detail.copyTotp()
        }
    }
}
