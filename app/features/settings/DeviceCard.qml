pragma ComponentBehavior: Bound
import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Korva.Theme
import Korva.Settings

// This device's sync profile: create or join one, pair further devices, approve their requests,
// sync now and disconnect.
ColumnLayout {
    id: card

    required property KorvaSettingsWorkspaceState settingsState
    signal forgetRequested()
    signal joinRequested()

    spacing: 10

    SettingsEntry {
        Layout.topMargin: 4
        glyph: card.settingsState.hasDevice ? "\ue1b1" : "\ue1b2"
        title: card.settingsState.deviceTitle
        subtitle: card.settingsState.deviceSubtitle
    }

    Label {
        objectName: "syncMessage"
        Layout.fillWidth: true
        Layout.leftMargin: 16
        Layout.rightMargin: 16
        visible: card.settingsState.syncMessage.length > 0
        text: card.settingsState.syncMessage
        color: KorvaTheme.tt.danger
        font.pixelSize: 13
        wrapMode: Text.Wrap
    }

    Label {
        objectName: "joinCode"
        Layout.fillWidth: true
        Layout.leftMargin: 16
        Layout.rightMargin: 16
        visible: card.settingsState.joining
        text: card.settingsState.joinCode.length > 0
              ? "Onay kodu: " + card.settingsState.joinCode + " · Diğer cihazda aynı kodu görüp onayla."
              : "Eşleme isteği gönderiliyor…"
        color: KorvaTheme.tt.text
        font.pixelSize: 14
        font.weight: Font.DemiBold
        wrapMode: Text.Wrap
    }

    Repeater {
        model: card.settingsState.hasDevice ? card.settingsState.pendingRequests : null
        delegate: Rectangle {
            id: requestRow
            required property string requestId
            required property string deviceName
            required property string approvalCode
            Layout.fillWidth: true
            Layout.leftMargin: 16
            Layout.rightMargin: 16
            implicitHeight: requestLayout.implicitHeight + 20
            radius: 12
            color: KorvaTheme.tt.field
            RowLayout {
                id: requestLayout
                anchors.fill: parent
                anchors.margins: 10
                spacing: 8
                ColumnLayout {
                    Layout.fillWidth: true
                    spacing: 2
                    Label {
                        text: requestRow.deviceName
                        color: KorvaTheme.tt.text
                        font.pixelSize: 15
                        font.weight: Font.DemiBold
                    }
                    Label {
                        text: "Eşleme kodu: " + requestRow.approvalCode
                        color: KorvaTheme.tt.textMuted
                        font.pixelSize: 13
                    }
                }
                KorvaOutlinedButton {
                    text: "Reddet"
                    enabled: !card.settingsState.syncBusy
                    onClicked: card.settingsState.decidePairing(requestRow.requestId, false)
                }
                KorvaButton {
                    text: "Onayla"
                    enabled: !card.settingsState.syncBusy
                    onClicked: card.settingsState.decidePairing(requestRow.requestId, true)
                }
            }
        }
    }

    Flow {
        Layout.fillWidth: true
        Layout.leftMargin: 16
        Layout.rightMargin: 16
        spacing: 8
        KorvaButton {
            objectName: "createProfile"
            visible: !card.settingsState.hasDevice
            enabled: !card.settingsState.syncBusy
            text: "Eşitleme profili oluştur"
            onClicked: card.settingsState.createSyncProfile()
        }
        KorvaOutlinedButton {
            objectName: "joinProfile"
            visible: !card.settingsState.hasDevice
            enabled: !card.settingsState.syncBusy
            text: "Bu bilgisayarı mevcut profile bağla"
            onClicked: card.joinRequested()
        }
        KorvaButton {
            objectName: "pairPhone"
            visible: card.settingsState.hasDevice
            enabled: !card.settingsState.syncBusy
            text: "Telefonu eşleştir"
            onClicked: card.settingsState.showPairingQr()
        }
        KorvaOutlinedButton {
            id: syncButton
            objectName: "syncNow"
            visible: card.settingsState.hasDevice
            enabled: !card.settingsState.syncBusy
            text: "Şimdi eşitle"
            leftPadding: 16
            onClicked: card.settingsState.syncNow()
            contentItem: Row {
                spacing: 8
                Item {
                    width: 18
                    height: 18
                    anchors.verticalCenter: parent.verticalCenter
                    BusyIndicator {
                        anchors.centerIn: parent
                        visible: card.settingsState.syncBusy
                        running: visible
                        width: 22
                        height: 22
                    }
                    KorvaIcon {
                        visible: !card.settingsState.syncBusy
                        glyph: "\ue627"
                        size: 18
                        color: KorvaTheme.primary
                    }
                }
                Label {
                    text: syncButton.text
                    font: syncButton.font
                    color: syncButton.enabled ? KorvaTheme.primary : KorvaTheme.tt.textFaint
                    anchors.verticalCenter: parent.verticalCenter
                }
            }
        }
        KorvaOutlinedButton {
            objectName: "forgetDevice"
            visible: card.settingsState.hasDevice
            enabled: !card.settingsState.syncBusy
            text: "Bu cihazın bağlantısını kaldır"
            Material.foreground: KorvaTheme.tt.danger
            onClicked: card.forgetRequested()
        }
    }

    Label {
        Layout.fillWidth: true
        Layout.leftMargin: 16
        Layout.rightMargin: 16
        text: "QR kodu 3 dakika geçerlidir ve yeni cihazı bu cihazdan onaylarsın. Hesap kurtarma yoktur: bağlı tüm cihazları kaybedersen eşitlenen kopya açılamaz."
        color: KorvaTheme.tt.textMuted
        font.pixelSize: 13
        wrapMode: Text.Wrap
    }

    Label {
        objectName: "lastSync"
        Layout.fillWidth: true
        Layout.leftMargin: 16
        Layout.rightMargin: 16
        Layout.bottomMargin: 8
        visible: card.settingsState.lastSyncLabel.length > 0
        text: card.settingsState.lastSyncLabel
        color: KorvaTheme.tt.textMuted
        font.pixelSize: 13
    }
    Item {
        Layout.preferredHeight: 4
        visible: card.settingsState.lastSyncLabel.length === 0
    }

    KorvaDivider {
        Layout.fillWidth: true
    }

    // The service this device talks to; it changes only while no device is paired, since a
    // device's token belongs to the service that issued it.
    SettingsEntry {
        objectName: "serverEntry"
        glyph: "\ue875"
        title: "Eşitleme sunucusu"
        subtitle: card.settingsState.syncServerAddress.length > 0
                  ? card.settingsState.syncServerAddress
                  : "Sunucu adresi girilmemiş. Eşitleme için kendi sunucunun adresini yaz."
    }

    RowLayout {
        visible: !card.settingsState.hasDevice
        Layout.fillWidth: true
        Layout.leftMargin: 16
        Layout.rightMargin: 16
        Layout.bottomMargin: 12
        spacing: 8
        KorvaTextField {
            id: serverField
            objectName: "serverAddress"
            Layout.fillWidth: true
            label: "Sunucu adresi"
            hint: "https://sunucu.example/api/sync/v1"
            // Not bound: a refused address stays in the field to be corrected.
            Component.onCompleted: text = card.settingsState.syncServerAddress
            Connections {
                target: card.settingsState
                function onSyncServerChanged() { serverField.text = card.settingsState.syncServerAddress }
            }
            inputMethodHints: Qt.ImhUrlCharactersOnly | Qt.ImhNoAutoUppercase
            enabled: !card.settingsState.syncBusy
            onAccepted: if (saveServer.enabled) saveServer.clicked()
        }
        KorvaOutlinedButton {
            id: saveServer
            objectName: "saveServerAddress"
            text: "Kaydet"
            enabled: !card.settingsState.syncBusy && serverField.text.trim() !== card.settingsState.syncServerAddress
            onClicked: card.settingsState.setSyncServerAddress(serverField.text)
        }
    }
}
