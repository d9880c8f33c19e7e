pragma ComponentBehavior: Bound
import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Korva.Theme
import Korva.Settings

// The pairing code and the requests that arrive while it is shown, to approve or deny here.
KorvaDialog {
    id: dialog

    property KorvaPairingQrDialogState pairing
    readonly property bool sideBySide: width >= 470

    function show(state) {
        pairing = state
        open()
        state.start()
    }

    title: "Telefonu eşleştir"
    width: Math.min(540, parent ? parent.width - 32 : 540)
    height: Math.min(implicitHeight, parent ? parent.height * 0.72 : implicitHeight)
    onClosed: {
        copied.visible = false
        if (pairing)
            pairing.close()
    }

    ScrollView {
        anchors.fill: parent
        contentWidth: availableWidth
        clip: true

        GridLayout {
            width: parent.width
            columns: dialog.sideBySide ? 2 : 1
            columnSpacing: 20
            rowSpacing: 16

            ColumnLayout {
                Layout.alignment: Qt.AlignTop | Qt.AlignHCenter
                Layout.maximumWidth: 220
                spacing: 8
                KorvaQrCode {
                    objectName: "pairingQr"
                    Layout.preferredWidth: 220
                    Layout.preferredHeight: 220
                    value: dialog.pairing ? dialog.pairing.qrValue : ""
                }
                Label {
                    Layout.preferredWidth: 220
                    text: "QR kısa süreli eşleme anahtarını taşır. PC onayından sonra ayrıca parola girmen gerekmez."
                    color: KorvaTheme.tt.textMuted
                    font.pixelSize: 13
                    wrapMode: Text.Wrap
                }
                // Beside the buttons it would push them out of a narrow dialog.
                Label {
                    id: copied
                    objectName: "copiedNote"
                    Layout.preferredWidth: 220
                    visible: false
                    text: "Kopyalandı; 30 saniye sonra panodan silinir."
                    color: KorvaTheme.primary
                    font.pixelSize: 13
                    wrapMode: Text.Wrap
                }
            }

            ColumnLayout {
                Layout.fillWidth: true
                Layout.alignment: Qt.AlignTop
                spacing: 10
                Label {
                    Layout.fillWidth: true
                    text: "İstek gelince QR penceresini kapatma. Kodu telefondakiyle karşılaştırıp burada onayla."
                    color: KorvaTheme.tt.text
                    font.pixelSize: 14
                    wrapMode: Text.Wrap
                }
                Label {
                    objectName: "waiting"
                    visible: dialog.pairing !== null && dialog.pairing.requests.count === 0
                             && dialog.pairing.approvedName.length === 0
                    text: "Telefon bekleniyor…"
                    color: KorvaTheme.tt.textMuted
                    font.pixelSize: 14
                }
                Repeater {
                    model: dialog.pairing ? dialog.pairing.requests : null
                    delegate: KorvaCard {
                        id: request
                        required property string requestId
                        required property string deviceName
                        required property string approvalCode
                        Layout.fillWidth: true
                        padding: 12
                        ColumnLayout {
                            width: parent.width
                            spacing: 6
                            Label {
                                text: request.deviceName
                                color: KorvaTheme.tt.text
                                font.pixelSize: 15
                                font.weight: Font.DemiBold
                            }
                            Label {
                                text: "Onay kodu: " + request.approvalCode
                                color: KorvaTheme.tt.textMuted
                                font.pixelSize: 14
                            }
                            RowLayout {
                                spacing: 8
                                KorvaOutlinedButton {
                                    objectName: "deny"
                                    text: "Reddet"
                                    enabled: !dialog.pairing.working
                                    onClicked: dialog.pairing.decide(request.requestId, false)
                                }
                                KorvaButton {
                                    objectName: "approve"
                                    text: "Onayla"
                                    enabled: !dialog.pairing.working
                                    onClicked: dialog.pairing.decide(request.requestId, true)
                                }
                            }
                        }
                    }
                }
                ColumnLayout {
                    objectName: "approved"
                    visible: dialog.pairing !== null && dialog.pairing.approvedName.length > 0
                    spacing: 2
                    Label {
                        text: dialog.pairing ? dialog.pairing.approvedName + " onaylandı" : ""
                        color: KorvaTheme.tt.success
                        font.pixelSize: 15
                        font.weight: Font.DemiBold
                    }
                    Label {
                        text: "Telefonda eşitleme adımına devam et."
                        color: KorvaTheme.tt.textMuted
                        font.pixelSize: 13
                    }
                }
                Label {
                    objectName: "pairingError"
                    Layout.fillWidth: true
                    visible: text.length > 0
                    text: dialog.pairing ? dialog.pairing.error : ""
                    color: KorvaTheme.tt.danger
                    font.pixelSize: 13
                    wrapMode: Text.Wrap
                }
            }
        }
    }

    footer: DialogButtons {
        KorvaOutlinedButton {
            objectName: "copyQrValue"
            text: "QR değerini kopyala"
            onClicked: {
                dialog.pairing.copyQrValue()
                copied.visible = true
            }
        }
        KorvaOutlinedButton {
            objectName: "closePairing"
            text: "Kapat"
            onClicked: dialog.close()
        }
    }
}
