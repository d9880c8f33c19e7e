import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Korva.Theme
import Korva.Settings

// The sync key of a profile from an older version, or the old passphrase of a copy to convert.
KorvaDialog {
    id: dialog

    required property KorvaSettingsWorkspaceState settingsState
    property bool legacy: false
    property bool answered: false

    function show(isLegacy) {
        legacy = isLegacy
        answered = false
        field.text = ""
        problem.text = ""
        open()
    }

    title: legacy ? "Eski eşitleme parolası" : "Eşitleme anahtarı"
    width: Math.min(480, parent ? parent.width - 32 : 480)
    closePolicy: Popup.CloseOnEscape
    onOpened: field.forceActiveFocus()
    onClosed: if (!answered) settingsState.cancelSyncPassphrase()

    ColumnLayout {
        width: parent.width
        spacing: 12
        Label {
            Layout.fillWidth: true
            text: dialog.legacy
                  ? "Bu profildeki eski şifreli kopyayı açmak için daha önce kullandığın parolayı gir. Doğruysa kopya yeni güvenli anahtara dönüştürülür."
                  : "Bu profilin güvenli anahtarı eşleştirme QR koduyla aktarılır. Eski sürüm profillerde aynı anahtarı eşleşen cihazlarda elle girmen gerekir."
            color: KorvaTheme.tt.text
            font.pixelSize: 14
            wrapMode: Text.Wrap
        }
        KorvaTextField {
            id: field
            objectName: "passphrase"
            Layout.fillWidth: true
            label: dialog.title
            echoMode: TextInput.Password
            onAccepted: go.clicked()
        }
        Label {
            id: problem
            objectName: "problem"
            Layout.fillWidth: true
            visible: text.length > 0
            color: KorvaTheme.tt.danger
            font.pixelSize: 13
        }
    }

    footer: DialogButtons {
        KorvaOutlinedButton {
            text: "İptal"
            onClicked: dialog.close()
        }
        KorvaButton {
            id: go
            objectName: "confirmPassphrase"
            text: "Devam"
            onClicked: {
                const why = dialog.settingsState.passphraseProblem(field.text)
                if (why.length > 0) {
                    problem.text = why
                    return
                }
                dialog.answered = true
                const passphrase = field.text
                field.text = ""
                dialog.close()
                dialog.settingsState.answerSyncPassphrase(passphrase)
            }
        }
    }
}
