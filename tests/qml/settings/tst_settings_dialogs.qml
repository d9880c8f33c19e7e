import QtQuick
import QtQuick.Controls
import QtTest
import Korva.Theme
import Korva.Hub
import Korva.Settings

Item {
    id: root
    width: 1200
    height: 900

    KorvaHubScope.hub: testHub
    KorvaAppearanceScope.appearance: testAppearance

    Component {
        id: workspaceComponent
        KorvaSettingsWorkspace {
            anchors.fill: parent
        }
    }

    TestCase {
        name: "SettingsDialogs"
        when: windowShown

        function page() {
            const ws = createTemporaryObject(workspaceComponent, root)
            tryCompare(ws.settingsState, "loading", false)
            compare(ws.settingsState.loadError, "")
            return ws
        }

        function typeInto(field, text) {
            field.forceActiveFocus()
            field.selectAll()
            keySequence("Backspace")
            // Test keys exist only for ASCII; other letters go in as the input method would put them.
            for (let i = 0; i < text.length; ++i) {
                if (text.charCodeAt(i) < 128)
                    keyClick(text[i])
                else
                    field.insert(field.cursorPosition, text[i])
            }
        }

        function test_appearance() {
            const ws = page()
            const dark = findChild(ws, "appearanceKoyu")
            verify(dark)
            mouseClick(dark)
            compare(testAppearance.mode, KorvaAppearance.Dark)
            compare(testSetup.appearanceFile(), "{\"themeMode\":\"dark\"}")
            compare(findChild(ws, "appearanceEntry").subtitle, "Koyu")
            mouseClick(findChild(ws, "appearanceAçık"))
            compare(testSetup.appearanceFile(), "{\"themeMode\":\"light\"}")
            mouseClick(findChild(ws, "appearanceSistem"))
            compare(findChild(ws, "appearanceEntry").subtitle, "Sistem ayarını izle")
        }

        function test_groupDialog() {
            const ws = page()
            const edit = findChild(ws, "editGroup")
            verify(edit)
            mouseClick(edit)
            const dialog = ws.groupDialog
            tryCompare(dialog, "opened", true)
            const field = findChild(dialog.contentItem, "groupField")
            tryCompare(field, "activeFocus", true)
            typeInto(field, "  Kişisel ")
            mouseClick(findChild(dialog.footer, "saveGroup"))
            tryCompare(dialog, "visible", false)
            tryCompare(findChild(ws, "account_ayse@ornek.com"), "subtitle", "Kişisel")
            compare(findChild(ws, "noAccounts").visible, false)
        }

        // A refused address stays in its field with the reason; an accepted one is completed and kept.
        function test_serverAddress() {
            const ws = page()
            const field = findChild(ws, "serverAddress")
            const save = findChild(ws, "saveServerAddress")
            const entry = findChild(ws, "serverEntry")
            verify(field && save && entry)
            compare(field.text, "")
            typeInto(field, "http://sync.example")
            mouseClick(save)
            compare(findChild(ws, "syncMessage").text, "Eşitleme sunucusunun adresi https:// ile başlamalı.")
            compare(field.text, "http://sync.example")
            typeInto(field, "https://sync.example")
            keyClick(Qt.Key_Return)
            compare(findChild(ws, "syncMessage").text, "Eşitleme sunucusu bu cihaza kaydedildi.")
            compare(entry.subtitle, "https://sync.example/api/sync/v1")
            compare(field.text, "https://sync.example/api/sync/v1")
            compare(save.enabled, false)
            // Emptied: the build names none, so none is left.
            typeInto(field, "")
            mouseClick(save)
            compare(entry.subtitle, "Sunucu adresi girilmemiş. Eşitleme için kendi sunucunun adresini yaz.")
        }

        // Password-less mode off and on again through the two password dialogs, with their rules
        // (after the change-password test, which runs first and sets the password used here).
        function test_notesPasswordDialogs() {
            const ws = page()
            const state = ws.settingsState
            compare(state.requirePassword, true)
            const toggle = findChild(ws, "requirePasswordSwitch")
            mouseClick(toggle)
            const current = ws.currentPasswordDialog
            tryCompare(current, "opened", true)
            typeInto(findChild(current.contentItem, "currentPassword"), "yanlış parola!!")
            mouseClick(findChild(current.footer, "confirmCurrentPassword"))
            tryCompare(ws.snackBar, "text", "Mevcut KorvaNot parolası doğru değil.", 10000)
            compare(state.requirePassword, true)
            compare(toggle.checked, true)
            tryCompare(current, "visible", false)

            mouseClick(toggle)
            tryCompare(current, "opened", true)
            typeInto(findChild(current.contentItem, "currentPassword"), "üçüncü qml parolası")
            keyClick(Qt.Key_Return)
            tryCompare(state, "requirePassword", false, 10000)
            compare(ws.snackBar.text, "KorvaNot parola kilidi kapatıldı.")
            compare(toggle.checked, false)
            compare(findChild(ws, "changeNotesPassword").visible, false)
            tryCompare(current, "visible", false)

            mouseClick(toggle)
            const next = ws.newPasswordDialog
            tryCompare(next, "opened", true)
            typeInto(findChild(next.contentItem, "newPassword"), "kısa")
            typeInto(findChild(next.contentItem, "repeatPassword"), "kısa")
            mouseClick(findChild(next.footer, "confirmNewPassword"))
            compare(findChild(next.contentItem, "problem").text, "Parolalar eşleşmeli ve en az 12 karakter olmalı.")
            compare(next.opened, true)
            typeInto(findChild(next.contentItem, "newPassword"), "yeni qml parolası")
            typeInto(findChild(next.contentItem, "repeatPassword"), "yeni qml parolası")
            mouseClick(findChild(next.footer, "confirmNewPassword"))
            tryCompare(state, "requirePassword", true, 10000)
            compare(ws.snackBar.text, "KorvaNot parola kilidi açıldı.")
            verify(testSetup.notebookOpensWith("yeni qml parolası"))
        }

        function test_changePasswordDialog() {
            const ws = page()
            mouseClick(findChild(ws, "changeNotesPassword"))
            const dialog = ws.changePasswordDialog
            tryCompare(dialog, "opened", true)
            const change = findChild(dialog.footer, "changePassword")
            mouseClick(change)
            compare(ws.settingsState.changeError, "Mevcut parolanı gir.")
            compare(findChild(dialog.contentItem, "changeError").text, "Mevcut parolanı gir.")
            typeInto(findChild(dialog.contentItem, "currentPassword"), "qml not parolası 1")
            typeInto(findChild(dialog.contentItem, "newPassword"), "üçüncü qml parolası")
            typeInto(findChild(dialog.contentItem, "repeatPassword"), "üçüncü qml parolası")
            mouseClick(change)
            tryCompare(dialog, "opened", false, 10000)
            compare(ws.snackBar.text, "KorvaNot ana parolası değiştirildi.")
            verify(testSetup.notebookOpensWith("üçüncü qml parolası"))
        }

        // The passphrase counts code points as the cipher does: eleven emoji are too few.
        function test_passphraseDialog() {
            const ws = page()
            const dialog = ws.passphraseDialog
            dialog.show(true)
            tryCompare(dialog, "opened", true)
            compare(dialog.title, "Eski eşitleme parolası")
            const field = findChild(dialog.contentItem, "passphrase")
            field.text = "😀😀😀😀😀😀😀😀😀😀😀"
            mouseClick(findChild(dialog.footer, "confirmPassphrase"))
            compare(findChild(dialog.contentItem, "problem").text, "En az 12 karakter olmalı.")
            compare(dialog.opened, true)
            field.text = "😀😀😀😀😀😀😀😀😀😀😀😀"
            mouseClick(findChild(dialog.footer, "confirmPassphrase"))
            tryCompare(dialog, "opened", false)
        }

        // The answers come from the state's one list, in its order.
        function test_directionDialog() {
            const ws = page()
            const dialog = ws.directionDialog
            dialog.show("Sunucudaki şifreli sürüm: 3")
            tryCompare(dialog, "opened", true)
            const labels = []
            for (const key of ["cancel", "download", "upload", "merge"]) {
                const button = findChild(dialog.footer, "direction_" + key)
                verify(button, key)
                labels.push(button.text)
            }
            compare(labels, ["İptal", "Sunucudakini indir", "Bu cihazdakini gönder", "Birleştir"])
            mouseClick(findChild(dialog.footer, "direction_upload"))
            tryCompare(dialog, "opened", false)
        }

        // The other side's master password for a merge: nothing goes on without one.
        function test_mergePasswordDialog() {
            const ws = page()
            const dialog = ws.mergePasswordDialog
            dialog.show("Diğer cihazın KorvaNot parolası", "Sunucudaki KorvaNot kopyası bu cihazın ana parolasıyla açılmadı.")
            tryCompare(dialog, "opened", true)
            compare(dialog.title, "Diğer cihazın KorvaNot parolası")
            const go = findChild(dialog.footer, "confirmMergePassword")
            compare(go.enabled, false)
            const field = findChild(dialog.contentItem, "mergePassword")
            compare(field.echoMode, TextInput.Password)
            typeInto(field, "diger cihaz parolasi")
            compare(go.enabled, true)
            mouseClick(go)
            tryCompare(dialog, "opened", false)
            compare(field.text, "")
        }
    }
}
