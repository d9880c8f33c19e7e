import QtQuick
import QtQuick.Controls
import QtTest
import Korva.Theme

Item {
    id: root
    width: 800
    height: 600

    Component {
        id: controls
        Column {
            property alias filled: filled
            property alias outlined: outlined
            property alias card: card
            property alias field: field
            property alias row: row
            property alias dialog: dialog
            property alias snack: snack
            property alias lockup: lockup
            spacing: 8
            KorvaButton { id: filled; text: "Hesap ekle" }
            KorvaOutlinedButton { id: outlined; text: "Vazgeç" }
            KorvaCard { id: card; width: 200; height: 80 }
            KorvaTextField { id: field; width: 300; label: "E-posta"; hint: "ad@ornek.com" }
            KorvaListRow { id: row; width: 300; title: "Başlık"; subtitle: "Alt satır"; glyph: KorvaIcons.key; selected: true }
            KorvaDivider { width: 300 }
            BrandLockup { id: lockup; width: 60 }
            KorvaDialog { id: dialog; title: "Başlık"; standardButtons: Dialog.Ok }
            KorvaSnackBar { id: snack; timeout: 0 }
        }
    }

    TestCase {
        name: "ThemeControls"
        when: windowShown

        function test_controlsFollowTheTheme() {
            const c = createTemporaryObject(controls, root)
            verify(c)
            compare(c.filled.font.capitalization, Font.MixedCase)
            verify(c.filled.height >= 46)
            compare(c.filled.font.bold, true)
            verify(c.outlined.height >= 44)
            compare(c.card.background.radius, 16)
            compare(c.card.background.border.color, KorvaTheme.tt.border)
            compare(c.row.foregroundColor, KorvaTheme.tt.onSelection)
            compare(c.row.background.color, KorvaTheme.tt.selection)

            verify(!c.field.floated)
            c.field.forceActiveFocus()
            verify(c.field.floated)
            compare(c.field.background.radius, 12)
            compare(c.field.background.border.color, KorvaTheme.primary)
            keyClick(Qt.Key_A)
            compare(c.field.text, "a")

            c.dialog.open()
            tryCompare(c.dialog, "opened", true)
            compare(c.dialog.background.radius, 20)
            compare(c.dialog.standardButton(Dialog.Ok).text, "OK")
            c.dialog.close()

            let acted = 0
            c.snack.action.connect(() => ++acted)
            c.snack.show("Korva 1.0.18+19 güncellemesi hazır.", "Ayarları aç")
            tryCompare(c.snack, "opened", true)
            compare(c.snack.actionText, "Ayarları aç")

            // Squeezed, the lockup cuts the name instead of overflowing.
            verify(c.lockup.implicitWidth > 60)
        }

        function test_monoAndIcons() {
            compare(KorvaTheme.mono(14).pixelSize, 14)
            verify(KorvaTheme.iconFamily.length > 0)
            compare(KorvaTheme.versionLine, "Sürüm 1.0.17 (18)")
        }
    }
}
