pragma ComponentBehavior: Bound
import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Korva.Theme
import Korva.Vault

// Generates a password with the chosen options. `chosen` carries the generator whose value the
// caller takes; closing any other way chooses nothing. Made for one use: the caller destroys it.
KorvaDialog {
    id: dialog

    property string useLabel: "Kopyala"
    readonly property alias generator: generator
    signal chosen(KorvaPasswordGeneratorState generator)

    title: "Parola üretici"
    closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside

    KorvaPasswordGeneratorState {
        id: generator
    }

    onClosed: generator.clear()

    contentItem: ColumnLayout {
        implicitWidth: 440
        spacing: 14

        Rectangle {
            Layout.fillWidth: true
            implicitHeight: valueRow.implicitHeight + 20
            radius: 12
            color: KorvaTheme.inputFill
            border.width: 1
            border.color: KorvaTheme.tt.border
            RowLayout {
                id: valueRow
                anchors.fill: parent
                anchors.leftMargin: 14
                anchors.rightMargin: 6
                // A text input shows the generator's own buffer (a text edit would copy it into a
                // document that outlives every wipe).
                TextInput {
                    objectName: "generatedValue"
                    Layout.fillWidth: true
                    text: generator.value
                    readOnly: true
                    selectByMouse: true
                    wrapMode: TextInput.WrapAnywhere
                    font: KorvaTheme.mono(16)
                    color: KorvaTheme.tt.text
                    selectionColor: KorvaTheme.primary
                    selectedTextColor: KorvaTheme.onPrimary
                }
                VaultIconButton {
                    objectName: "regenerateButton"
                    glyph: VaultIcons.refresh
                    tip: "Yeniden üret"
                    onClicked: generator.regenerate()
                }
            }
        }

        StrengthBar {
            Layout.fillWidth: true
            text: generator.value
        }

        RowLayout {
            Layout.fillWidth: true
            spacing: 8
            Label {
                text: "Uzunluk"
                color: KorvaTheme.tt.text
                font.pixelSize: 14
            }
            Slider {
                id: slider
                objectName: "lengthSlider"
                Layout.fillWidth: true
                from: 8
                to: 64
                stepSize: 1
                snapMode: Slider.SnapAlways
                value: generator.length
                onMoved: generator.setLengthFromSlider(value)
                ToolTip {
                    parent: slider.handle
                    visible: slider.pressed
                    text: Math.round(slider.value)
                }
            }
            Label {
                objectName: "lengthLabel"
                text: generator.length
                color: KorvaTheme.tt.text
                font.pixelSize: 14
                font.weight: Font.Bold
                Layout.minimumWidth: 22
                horizontalAlignment: Text.AlignRight
            }
        }

        Flow {
            Layout.fillWidth: true
            spacing: 8
            VaultChip {
                objectName: "chipUpper"
                text: "A-Z"
                checked: generator.upper
                onToggled: generator.upper = checked
            }
            VaultChip {
                objectName: "chipLower"
                text: "a-z"
                checked: generator.lower
                onToggled: generator.lower = checked
            }
            VaultChip {
                objectName: "chipDigits"
                text: "0-9"
                checked: generator.digits
                onToggled: generator.digits = checked
            }
            VaultChip {
                objectName: "chipSymbols"
                text: "!@#"
                checked: generator.symbols
                onToggled: generator.symbols = checked
            }
            VaultChip {
                objectName: "chipAmbiguous"
                text: "Benzer karakterleri çıkar"
                checked: generator.avoidAmbiguous
                onToggled: generator.avoidAmbiguous = checked
            }
        }
    }

    footer: DialogButtonBox {
        padding: 12
        rightPadding: 20
        bottomPadding: 20
        background: null
        font.capitalization: Font.MixedCase
        Button {
            objectName: "closeButton"
            text: "Kapat"
            flat: true
            font.capitalization: Font.MixedCase
            DialogButtonBox.buttonRole: DialogButtonBox.RejectRole
        }
        KorvaButton {
            objectName: "useButton"
            text: dialog.useLabel
            DialogButtonBox.buttonRole: DialogButtonBox.AcceptRole
        }
    }

    onAccepted: dialog.chosen(generator)
}
