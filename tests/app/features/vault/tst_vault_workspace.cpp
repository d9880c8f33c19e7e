/*
 * Drives the vault screen, its editor and its password generator as the interface would, without
 * showing a window. A Fixture supplies a hub with a hand-driven clock and a temporary vault
 * folder; screen() attaches a workspace state to them, and most tests then submit a master
 * password, wait for the unlock and add entries through saveThrough(). Submitting, saving and
 * deleting finish later, so tests wait on busy() or a signal before they look at results. Locks,
 * one-time codes and clipboard clearing depend on the manual clock and move only when a test
 * advances it.
 */
#include "app/features/hub/korva_hub.h"
#include "app/features/vault/password_generator.h"
#include "app/features/vault/secret_clipboard.h"
#include "app/features/vault/vault_editor.h"
#include "app/features/vault/vault_workspace.h"
#include "tests/support/manual_clock.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QMimeData>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

using namespace korva;
using namespace korva::vault;
using namespace std::chrono_literals;
using State = KorvaVaultWorkspaceState;

namespace {

// 24 characters, well over the minimum of 12, with a letter outside ASCII so that such text goes
// through key derivation too.
const QString kPassword = QStringLiteral("uzun ve doğru ana parola");
// RFC 6238's SHA-1 test key ("12345678901234567890") in Base32.
const QString kTotpKey = QStringLiteral("GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ");

// Reads the application's one clipboard, which all tests in this program share; a test must copy
// something itself before it relies on the content.
QString clipboardText()
{
    return QGuiApplication::clipboard()->text();
}

// A page's hub with time in the test's hand, and the vault folder in a temporary directory.
struct Fixture {
    // Members are destroyed in reverse order, so the hub goes first, while its clock and folder
    // still exist.
    QTemporaryDir dir;
    std::shared_ptr<testing::ManualClock> clock = std::make_shared<testing::ManualClock>();
    std::unique_ptr<hub::KorvaHub> hub;

    Fixture()
    {
        hub::KorvaHub::Options options;
        options.clock = clock;
        // The hub does not watch the test program's own application state. The lifecycle test
        // passes the states in by hand, so the desktop's focus changes cannot lock a vault in the
        // middle of a test.
        options.observeApplication = false;
        hub = std::make_unique<hub::KorvaHub>(std::move(options));
    }

    // A subfolder that does not exist at first, so a new fixture starts without a vault file.
    QString vaultDir() const { return dir.filePath(QStringLiteral("KorvaKasa")); }

    // Folder and hub are set before load(), so that it looks in the temporary folder. The state
    // holds a plain pointer to the hub and must be destroyed before the fixture; tests declare it
    // after the fixture for that reason. A second call gives another screen on the same hub, with
    // whatever lock state the hub is in.
    std::unique_ptr<State> screen()
    {
        auto state = std::make_unique<State>();
        state->setDirectoryOverride(vaultDir());
        state->setHub(hub.get());
        state->load();
        return state;
    }
};

// Returns false both when the work takes over ten seconds and when it ends on another page, for
// example after a wrong password. The long limit leaves room for key derivation on a slow machine.
bool waitUnlocked(State &state)
{
    return QTest::qWaitFor([&] { return !state.busy(); }, 10000) && state.page() == State::Page::Unlocked;
}

// Saves the editor's entry through the screen, as the editor dialog does.
bool saveThrough(State &state, const std::function<void(KorvaVaultEditorState &)> &fill, const QString &id = {})
{
    // An empty id asks for a new entry, any other id for an existing one. The caller owns the
    // editor, hence the unique_ptr.
    std::unique_ptr<KorvaVaultEditorState> editor(state.createEditor(id));
    if (!editor)
        return false;
    fill(*editor);
    // save() only validates and builds the result inside the editor; saveEditor() below is what
    // brings it into the vault.
    if (!editor->save())
        return false;
    // Must be read before the save starts, or the wait below would have nothing to compare with.
    const int before = state.entryCount();
    state.saveEditor(editor.get());
    // The entry is handed over: the editor, which the script engine may keep for a while, holds no copy.
    if (editor->result())
        return false;
    // A new entry is done when the count has changed. Editing leaves the count as it was, so with
    // an id the end of the work has to be enough.
    return QTest::qWaitFor([&] { return !state.busy() && (state.entryCount() != before || !id.isEmpty()); }, 5000);
}

} // namespace

class TestVaultWorkspace : public QObject {
    Q_OBJECT

private slots:
    void createUnlockAndTheirErrors()
    {
        Fixture f;
        // The folder holds no vault file, which puts the locked page into create mode with a
        // second password field.
        auto state = f.screen();
        QCOMPARE(state->page(), State::Page::Locked);
        QVERIFY(state->createMode());

        // Different fields: nothing is created.
        state->submit(kPassword, kPassword + "x");
        QTRY_VERIFY(!state->busy());
        QCOMPARE(state->error(), QString("Parola alanları aynı değil."));
        QVERIFY(!QFile::exists(f.vaultDir() + "/vault.korva"));

        // Eleven characters, one below the minimum. The two fields are equal, so it is the length
        // rule that answers.
        state->submit("12345678901", "12345678901");
        QTRY_VERIFY(!state->busy());
        QCOMPARE(state->error(), QString("Ana parola en az 12 karakter olmalı."));

        // Attached after the two refused attempts and expected to count successes only: it stays
        // at 1 through the wrong password further down.
        QSignalSpy submitted(state.get(), &State::submitted);
        // Switched on so that the check after the unlock can show that success hides the password
        // again.
        state->setRevealed(true);
        state->submit(kPassword, kPassword);
        QVERIFY(waitUnlocked(*state));
        QCOMPARE(submitted.count(), 1);
        QVERIFY(!state->createMode());
        QVERIFY(!state->revealed());
        QVERIFY(state->error().isEmpty());
        // The idle lock runs on the hub's timer.
        QVERIFY(f.hub->idleTimerRunning());

        state->lock();
        QCOMPARE(state->page(), State::Page::Locked);
        // The second field matters only while creating; for an unlock it can stay empty.
        state->submit("yanlış ama yeterince uzun", "");
        QTRY_VERIFY(!state->busy());
        QCOMPARE(state->error(), QString("Ana parola doğru değil."));
        QCOMPARE(submitted.count(), 1);

        state->submit(kPassword, "");
        QVERIFY(waitUnlocked(*state));
    }

    // A lock while the key is derived wins without an error line; the fields are not cleared.
    void aLockDuringSubmitWinsQuietly()
    {
        Fixture f;
        auto state = f.screen();
        QSignalSpy submitted(state.get(), &State::submitted);
        state->submit(kPassword, kPassword);
        // Comes straight after submit(), before the event loop has run, so the submit cannot have
        // reported its result yet.
        state->lock();
        QTRY_VERIFY(!state->busy());
        QCOMPARE(state->page(), State::Page::Locked);
        QVERIFY(state->error().isEmpty());
        QCOMPARE(submitted.count(), 0);
        QVERIFY(!state->createMode()); // the overtaken create wrote its file

        // The same race once more, now against unlocking the existing file instead of creating it.
        state->submit(kPassword, "");
        state->lock();
        QTRY_VERIFY(!state->busy());
        QCOMPARE(state->page(), State::Page::Locked);
        QVERIFY(state->error().isEmpty());
        QCOMPARE(submitted.count(), 0);

        // Also proves that the file written by the overtaken create is complete and opens with
        // this password.
        state->submit(kPassword, "");
        QVERIFY(waitUnlocked(*state));
        QCOMPARE(submitted.count(), 1);
    }

    void idleAndLifecycleLocks()
    {
        Fixture f;
        auto state = f.screen();
        state->submit(kPassword, kPassword);
        QVERIFY(waitUnlocked(*state));
        QVERIFY(saveThrough(*state, [](KorvaVaultEditorState &e) { e.set_title("Posta"); }));
        // Gives the lock something to clear: selection, list and detail must all be empty
        // afterwards.
        state->setSelectedId(state->visibleIds().first());

        // The idle limit lies between 299 and 301 seconds. touch() starts the count again: 598
        // seconds have passed after the second advance and the vault is still open, and the last
        // two seconds bring the idle time to 301.
        f.clock->advance(299s);
        QCOMPARE(state->page(), State::Page::Unlocked);
        state->touch();
        f.clock->advance(299s);
        QCOMPARE(state->page(), State::Page::Unlocked);
        f.clock->advance(2s);
        QCOMPARE(state->page(), State::Page::Locked);
        QVERIFY(state->selectedId().isEmpty());
        QCOMPARE(state->visibleCount(), 0);
        QVERIFY(!state->detail()->present());

        state->submit(kPassword, "");
        QVERIFY(waitUnlocked(*state));
        // Losing the focus is not enough to lock, but being hidden is.
        state->applicationStateChanged(Qt::ApplicationInactive);
        QCOMPARE(state->page(), State::Page::Unlocked);
        state->applicationStateChanged(Qt::ApplicationHidden);
        QCOMPARE(state->page(), State::Page::Locked);
    }

    void listFiltersChipsAndDetail()
    {
        Fixture f;
        auto state = f.screen();
        state->submit(kPassword, kPassword);
        QVERIFY(waitUnlocked(*state));
        QVERIFY(saveThrough(*state, [](KorvaVaultEditorState &e) {
            e.set_title("Forum");
            // The same short password as in the next entry, so both count as weak and as reused.
            // The card has no password and stays out of both groups.
            e.set_password("12345");
            e.set_website("www.forum.example.org/giris");
            e.set_folder("Hobi");
        }));
        QVERIFY(saveThrough(*state, [](KorvaVaultEditorState &e) {
            e.set_title("Eski forum");
            e.set_username("ayse");
            e.set_password("12345");
        }));
        QVERIFY(saveThrough(*state, [](KorvaVaultEditorState &e) {
            // The type numbers are 0 for a login, 1 for a card and 2 for an identity.
            e.setType(1);
            e.set_title("Maaş kartı");
            e.set_cardNumber("4111 1111 1111 4242");
            e.set_cardCvv("123");
            e.setFavorite(true);
        }));
        QCOMPARE(state->entryCount(), 3);

        // Reads the chips afresh at each call, so it can be used again after the deletion.
        const auto chipLabels = [&] {
            QStringList labels;
            for (const auto &chip : state->chips()->records())
                labels << chip.label;
            return labels;
        };
        // Every type has a chip, even with no entry, while a folder chip comes from an entry that
        // names the folder. Only the two security chips carry a count in their label.
        QCOMPARE(chipLabels(), (QStringList{"Tümü", "Favoriler", "Giriş", "Kart", "Kimlik", "Güvenli not", "Hobi",
                                            "Zayıf (2)", "Tekrarlanan (2)"}));
        QStringList paneLabels;
        QList<int> paneCounts;
        for (const auto &item : state->filters()->records()) {
            paneLabels << item.label;
            paneCounts << item.count;
        }
        QCOMPARE(paneLabels,
                 (QStringList{"Tüm kayıtlar", "Favoriler", "TÜRLER", "Giriş", "Kart", "Kimlik", "Güvenli not",
                              "KLASÖRLER", "Hobi", "GÜVENLİK", "Zayıf parolalar", "Tekrarlanan"}));
        // Belongs to the labels above, position by position. The three headings in capitals are
        // rows as well and carry 0, as do the two types without entries.
        QCOMPARE(paneCounts, (QList<int>{3, 1, 0, 2, 1, 0, 0, 0, 1, 0, 2, 2}));

        // Second lines: the user name, the host without "www." and path, the masked number.
        QStringList lines;
        for (const auto &row : state->entries()->records())
            lines << row.secondLine;
        // The card comes first and Forum last; the lookup at index 2 further down depends on this
        // order. Forum has no user name, so its line falls back to the website's host.
        QCOMPARE(lines, (QStringList{"•••• 4242", "ayse", "forum.example.org"}));

        state->setFilterKey("weak");
        QCOMPARE(state->visibleCount(), 2);
        // Search text is trimmed and compared without regard to case, and it narrows the chosen
        // filter instead of replacing it: of the two weak entries one is left.
        state->setSearchText("  EsKi ");
        QCOMPARE(state->visibleCount(), 1);
        state->setSearchText("yok böyle");
        QCOMPARE(state->visibleCount(), 0);
        QVERIFY(state->filtered());
        state->setSearchText("");
        // A folder's filter key is the prefix followed by the folder's name.
        state->setFilterKey("folder:Hobi");
        QCOMPARE(state->visibleCount(), 1);
        // Back to the whole list, since a filter that hides the selected entry would also empty
        // the detail.
        state->setFilterKey("all");

        // The wide detail shows the selection only while the list shows it.
        const QString forum = state->entries()->records().at(2).id;
        state->setSelectedId(forum);
        KorvaVaultDetail *detail = state->detail();
        QVERIFY(detail->present());
        QVERIFY(detail->weak());
        QVERIFY(detail->reused());
        QCOMPARE(detail->subtitle(), QString("Giriş · Hobi"));
        auto *rows = detail->rows();
        QCOMPARE(rows->size(), 2); // password, website (no user name, no code)
        const QModelIndex password = rows->index(0);
        QCOMPARE(rows->data(password, VaultFieldRowModel::LabelRole).toString(), QString("Parola"));
        // Eight dots stand for a password of five characters, so the mask does not give away the
        // length.
        QCOMPARE(rows->data(password, VaultFieldRowModel::ShownRole).toString(), QString(8, QChar(0x2022)));
        QCOMPARE(rows->data(password, VaultFieldRowModel::BadgeLabelRole).toString().isEmpty(), false);
        detail->toggleReveal("password");
        QCOMPARE(rows->data(rows->index(0), VaultFieldRowModel::ShownRole).toString(), QString("12345"));
        // A refresh that keeps the entry keeps what was revealed.
        state->setSearchText("forum");
        QVERIFY(detail->present());
        QCOMPARE(rows->data(rows->index(0), VaultFieldRowModel::RevealedRole).toBool(), true);
        // Finds only the card. The selection itself is kept, which is why clearing the search
        // brings the detail back without another setSelectedId().
        state->setSearchText("maaş");
        QVERIFY(!detail->present());
        state->setSearchText("");
        QVERIFY(detail->present());

        // Favourite, then delete.
        const int revision = detail->revision();
        state->toggleFavorite(forum);
        QTRY_VERIFY(detail->favorite());
        QVERIFY(detail->revision() > revision);
        QCOMPARE(rows->data(rows->index(0), VaultFieldRowModel::RevealedRole).toBool(), false);
        QCOMPARE(state->deleteQuestion(forum), QString("“Forum” kalıcı olarak silinecek. Bu işlem geri alınamaz."));
        // Deleting finishes later, so the test waits for this signal before it reads the count and
        // the selection.
        QSignalSpy deleted(state.get(), &State::deleted);
        state->deleteEntry(forum);
        QTRY_COMPARE(deleted.count(), 1);
        QCOMPARE(state->entryCount(), 2);
        QVERIFY(state->selectedId().isEmpty());
        QVERIFY(!detail->present());
        // The weak and reused chips go with the last pair.
        QVERIFY(!chipLabels().contains("Tekrarlanan (2)"));
    }

    void compactPageFollowsTheVault()
    {
        Fixture f;
        auto state = f.screen();
        state->submit(kPassword, kPassword);
        QVERIFY(waitUnlocked(*state));
        QVERIFY(saveThrough(*state, [](KorvaVaultEditorState &e) { e.set_title("Posta"); }));
        const QString id = state->visibleIds().first();
        // The compact page has its own entry id, separate from the list's selection.
        state->setPageEntryId(id);
        QVERIFY(state->pageDetail()->present());
        // The page looks in the whole vault, not in the filtered list.
        state->setSearchText("başka");
        QVERIFY(state->pageDetail()->present());
        // Locks through the hub and not through the screen, to show that the screen follows a lock
        // that it did not start.
        f.hub->lockVault();
        QVERIFY(!state->pageDetail()->present());
    }

    void totpRing()
    {
        Fixture f;
        // 50 seconds into the epoch is 20 seconds into the window from 30 to 59, so ten seconds
        // are left and the code is the one for T = 59.
        f.clock->setNow(QDateTime::fromSecsSinceEpoch(50, Qt::UTC));
        auto state = f.screen();
        state->submit(kPassword, kPassword);
        QVERIFY(waitUnlocked(*state));
        QVERIFY(saveThrough(*state, [](KorvaVaultEditorState &e) {
            e.set_title("Kod");
            e.set_totp(kTotpKey);
        }));
        state->setSelectedId(state->visibleIds().at(0));
        KorvaVaultDetail *detail = state->detail();
        // The code row ticks only while active, so it has to be switched on before the clock
        // moves.
        detail->setActive(true);
        QVERIFY(detail->totpValid());
        // RFC 6238 at T = 59 s is 94287082; six digits of it are 287082.
        QCOMPARE(detail->totpSecondsLeft(), 10);
        QVERIFY(!detail->totpUrgent());
        // Shown in two groups of three; the copied text below has six characters, so the space
        // stays out of the clipboard.
        QCOMPARE(detail->totpCode(), QString("287 082"));
        f.clock->advance(5s);
        QCOMPARE(detail->totpSecondsLeft(), 5);
        // Ten seconds left is not yet urgent and five is.
        QVERIFY(detail->totpUrgent());
        // The clock reaches 60, where a new window opens: full time, no urgency and another code.
        f.clock->advance(5s);
        QCOMPARE(detail->totpSecondsLeft(), 30);
        QVERIFY(!detail->totpUrgent());
        QVERIFY(detail->totpCode() != QString("287 082"));

        detail->copyTotp();
        QCOMPARE(clipboardText().size(), 6);
        // A row that is not shown does not tick.
        detail->setActive(false);
        // Counts the timers still running on the manual clock. A third would mean that the hidden
        // code row goes on ticking.
        QCOMPARE(f.clock->running(), 2); // the clipboard clearing and the idle lock
    }

    void clipboardClearing()
    {
        Fixture f;
        auto state = f.screen();
        state->submit(kPassword, kPassword);
        // The waits below add up to 121 seconds, well under the idle limit, so up to the explicit
        // lock at the end it is the clipboard timer that acts.
        QVERIFY(waitUnlocked(*state));
        QVERIFY(saveThrough(*state, [](KorvaVaultEditorState &e) {
            e.set_title("Posta");
            e.set_username("ayse@example.com");
            e.set_password("gizli-parola-1");
        }));
        const QString id = state->visibleIds().first();
        QSignalSpy snack(state.get(), &State::snack);

        // Unchanged for 30 s: emptied. The copy carries the clipboard managers' hint.
        state->copyPassword(id);
        QCOMPARE(clipboardText(), QString("gizli-parola-1"));
        QCOMPARE(QGuiApplication::clipboard()->mimeData()->data("x-kde-passwordManagerHint"), QByteArray("secret"));
        QCOMPARE(snack.last().at(0).toString(), QString("Parola kopyalandı · pano 30 saniye sonra temizlenir"));
        QCOMPARE(snack.last().at(1).toInt(), 2000);
        // One second short of the limit the text is still there, and the next second removes it.
        f.clock->advance(29s);
        QCOMPARE(clipboardText(), QString("gizli-parola-1"));
        f.clock->advance(1s);
        QCOMPARE(clipboardText(), QString());

        // Something else copied meanwhile stays.
        state->copyPassword(id);
        // The timer goes on running, but when it fires the clipboard no longer holds the secret
        // and is left alone.
        QGuiApplication::clipboard()->setText("başka bir şey");
        f.clock->advance(30s);
        QCOMPARE(clipboardText(), QString("başka bir şey"));

        // A user name is an ordinary copy: no hint, no clearing.
        state->setSelectedId(id);
        state->detail()->copy("username");
        QCOMPARE(snack.last().at(0).toString(), QString("Kullanıcı adı kopyalandı"));
        QVERIFY(!QGuiApplication::clipboard()->mimeData()->hasFormat("x-kde-passwordManagerHint"));
        // Longer than the 30 seconds after which a secret would have gone.
        f.clock->advance(31s);
        QCOMPARE(clipboardText(), QString("ayse@example.com"));

        // The clearing outlives the screen.
        state->copyPassword(id);
        // Destroys the screen while the clearing is pending; the timer therefore cannot belong to
        // the screen.
        state.reset();
        f.clock->advance(30s);
        QCOMPARE(clipboardText(), QString());

        // A lock from anywhere empties a clipboard that still holds the secret.
        state = f.screen();
        // No password is submitted: the hub kept the vault open when the first screen went away,
        // and the new one takes that over.
        QVERIFY(waitUnlocked(*state));
        state->copyPassword(id);
        f.hub->lockVault();
        QCOMPARE(clipboardText(), QString());
    }

    // An empty error column means that save() must succeed.
    void editorRules_data()
    {
        QTest::addColumn<int>("type");
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("totp");
        QTest::addColumn<QString>("error");
        QTest::newRow("blank title") << 0 << "   "
                                     << ""
                                     << "Kayda bir ad ver.";
        QTest::newRow("bad code on a login")
            << 0 << "Site"
            << "bu bir anahtar değil"
            << "2FA anahtarı geçersiz. Sitenin verdiği anahtarı veya otpauth:// bağlantısını yapıştır.";
        // A card has no one-time code, so text left in that field is neither checked nor saved.
        QTest::newRow("bad code ignored on a card") << 1 << "Kart"
                                                    << "bu bir anahtar değil"
                                                    << "";
        QTest::newRow("good key") << 0 << "Site" << kTotpKey << "";
        QTest::newRow("otpauth address") << 0 << "Site"
                                         << "otpauth://totp/x?secret=" + kTotpKey << "";
    }

    void editorRules()
    {
        QFETCH(int, type);
        QFETCH(QString, title);
        QFETCH(QString, totp);
        QFETCH(QString, error);
        // Without an entry the editor starts a new one; the second argument is the list of known
        // folders, empty here.
        KorvaVaultEditorState editor(std::nullopt, {});
        editor.setType(type);
        editor.set_title(title);
        editor.set_totp(totp);
        QCOMPARE(editor.save(), error.isEmpty());
        QCOMPARE(editor.error(), error);
        if (error.isEmpty()) {
            // A login keeps the key exactly as typed, so a whole otpauth address stays an address
            // and is not cut down to its secret.
            QCOMPARE(editor.result()->totp, type == 0 ? totp : QString());
            // A new entry gets its id during save().
            QVERIFY(!editor.result()->id.isEmpty());
        }
    }

    void editorBuildsEntriesByType()
    {
        // A new entry switched from login to card keeps only the card's values, all four keys in order.
        KorvaVaultEditorState card(std::nullopt, {});
        card.set_title("Kart");
        // Typed before the switch of type, so that the login values are really there to be
        // dropped.
        card.set_username("ayse");
        card.set_password("parola");
        card.setType(1);
        card.set_cardNumber("4111");
        card.set_cardCvv("123");
        QVERIFY(card.save());
        // Refers to the result inside the editor, so the editor must stay alive, and keep its
        // result, while the reference is used.
        const KorvaVaultEntry &built = *card.result();
        QCOMPARE(built.type, KorvaVaultType::card);
        QVERIFY(built.username.isEmpty() && built.password.isEmpty());
        QCOMPARE(
            built.fields,
            (KorvaVaultFields{{"cardholder", ""}, {"cardNumber", "4111"}, {"cardExpiry", ""}, {"cardCvv", "123"}}));

        // An existing identity keeps its type, id and creation time; the extra values of a login go.
        KorvaVaultEntry identity;
        identity.id = "kimlik-1";
        identity.type = KorvaVaultType::identity;
        identity.title = "Kimliğim";
        identity.createdAt = 1'700'000'000'000'000;
        // Only two of the identity's values are given.
        identity.fields = {{"fullName", "Ayşe Yılmaz"}, {"email", "ayse@example.com"}};
        KorvaVaultEditorState edit(identity, {"Ev"});
        QVERIFY(!edit.isNew());
        QCOMPARE(edit.heading(), QString("Kaydı düzenle"));
        // The type can be chosen only for a new entry; here the call changes nothing and the type
        // stays 2.
        edit.setType(0);
        QCOMPARE(edit.type(), 2);
        QCOMPARE(edit.fullName(), QString("Ayşe Yılmaz"));
        QVERIFY(edit.save());
        QCOMPARE(edit.result()->id, QString("kimlik-1"));
        QCOMPARE(edit.result()->createdAt, identity.createdAt);
        // The two given values have grown to the full set of five, in the way a card is saved with
        // all its keys, filled or not.
        QCOMPARE(edit.result()->fields.size(), 5);

        // The generator's password fills the field and shows it.
        KorvaPasswordGeneratorState generator;
        KorvaVaultEditorState login(std::nullopt, {});
        login.usePassword(&generator);
        QCOMPARE(login.password(), generator.value());
        QVERIFY(login.revealed());
    }

    void folderSuggestionRules()
    {
        const QStringList folders{"Banka", "İş", "Ev işleri", "EV"};
        // Case is ignored in matching, so EV is offered for "ev". Only a folder typed exactly,
        // capitals included, is left out, as there is nothing left to complete; the next line
        // shows this.
        QCOMPARE(folderSuggestions(folders, "ev"), (QStringList{"Ev işleri", "EV"}));
        QCOMPARE(folderSuggestions(folders, "EV"), (QStringList{"Ev işleri"}));
        // An empty field offers every folder in its given order.
        QCOMPARE(folderSuggestions(folders, ""), folders);
        KorvaVaultEditorState editor(std::nullopt, folders);
        editor.set_folder("ban");
        QCOMPARE(editor.suggestionModel()->items(), QStringList{"Banka"});
        // Now an exact match, so the list closes.
        editor.set_folder("Banka");
        QCOMPARE(editor.suggestionModel()->count(), 0);
    }

    void generatorOptions()
    {
        KorvaPasswordGeneratorState generator;
        QCOMPARE(generator.value().size(), 20);
        QString previous = generator.value();
        // The slider delivers fractions, which are rounded to the nearest whole length, here 64.
        // Setting a length draws a new password at once, as do the switches below.
        generator.setLengthFromSlider(63.6);
        QCOMPARE(generator.length(), 64);
        QCOMPARE(generator.value().size(), 64);
        QVERIFY(generator.value() != previous);
        // Switches off everything but the digits, so each character of the next value must be one.
        generator.setUpper(false);
        generator.setLower(false);
        generator.setSymbols(false);
        const QString digits = generator.value();
        QVERIFY(std::all_of(digits.begin(), digits.end(), [](QChar c) { return c.isDigit(); }));
        // With the last pool gone the generator uses small letters, its fallback when nothing is
        // chosen.
        generator.setDigits(false);
        const QString small = generator.value();
        QVERIFY(std::all_of(small.begin(), small.end(), [](QChar c) { return c >= 'a' && c <= 'z'; }));
        // Below the range, so the length is raised to the minimum of 8, and regenerate() keeps it.
        generator.setLengthFromSlider(3);
        QCOMPARE(generator.length(), 8);
        previous = generator.value();
        generator.regenerate();
        QCOMPARE(generator.value().size(), 8);

        const QColor danger("#B3261E"), success("#1E7A46");
        // Scores 0 and 1 take the danger colour passed in and 5 the success colour. The two in
        // between have fixed colours of their own that do not depend on the arguments.
        QCOMPARE(strengthColor(0, danger, success), danger);
        QCOMPARE(strengthColor(1, danger, success), danger);
        QCOMPARE(strengthColor(2, danger, success), QColor("#D9822B"));
        QCOMPARE(strengthColor(3, danger, success), QColor("#C9A227"));
        QCOMPARE(strengthColor(5, danger, success), success);
    }
};

// The clipboard needs a GUI application, so the main function without one would not do here.
QTEST_MAIN(TestVaultWorkspace)
#include "tst_vault_workspace.moc"
