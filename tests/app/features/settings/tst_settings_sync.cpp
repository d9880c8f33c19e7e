// The settings page's sync sections against the real sync server on 127.0.0.1: create a profile, pair a
// second data folder by the QR value in the dialog (the desktop join), the polls on the injected clock,
// "Şimdi eşitle" with its questions and messages, a scope change, and forgetting the device.

#include "../sync/sync_test_support.h"

#include "app/features/notes/encrypted_notes_vault.h"
#include "app/features/settings/settings_workspace.h"
#include "app/features/sync/sync_preferences.h"
#include "app/features/vault/encrypted_vault.h"
#include "tests/support/manual_clock.h"

#include <QSignalSpy>
#include <QTest>

using namespace korva;
using namespace korva::settings;
using namespace korva::synctest;
using korva::testing::wait;
namespace sm = korva::sync::workflow_messages;

namespace {

// Shared by both computers' notebooks, so noteTitles() and addNote() can open the file on either
// one, even after a sync has replaced it with the other's.
const QString kNotesPassword = QStringLiteral("ortak not parolası");

// One computer: its base folder, secret channels, hub with a hand-moved clock, and the settings page.
struct Computer {
    // Declared first so that it is destroyed last: the hub and the page work in this folder until
    // they are gone. The host's constructor argument also reads its path, so it has to exist by
    // then.
    QTemporaryDir base;
    // The page holds a plain pointer to this, so it must stay declared before the page and outlive
    // it.
    bridge::Messenger messenger;
    std::shared_ptr<secrets::SecretStoreHost> host;
    // Shared with the hub. Tests call advance() to make the polls due instead of waiting for real
    // seconds.
    std::shared_ptr<korva::testing::ManualClock> clock = std::make_shared<korva::testing::ManualClock>();
    std::unique_ptr<hub::KorvaHub> hub;
    // reopen() replaces this object, which ends the connections made to the old page, including
    // those from answerDirection().
    std::unique_ptr<KorvaSettingsWorkspaceState> page;

    // `buildAddress`: the build's service address in place of the server's (its authority stays).
    Computer(const SyncServer &server, const QString &name, std::optional<QUrl> buildAddress = std::nullopt)
        : host(std::make_shared<secrets::SecretStoreHost>(
              [path = base.path()]() -> std::optional<std::filesystem::path> { return path.toStdString(); })),
          name(name)
    {
        // The secret channels have to answer before reopen() builds a page that uses the same
        // messenger.
        host->registerOn(messenger);
        QDir().mkpath(dataDirectory());
        hub::KorvaHub::Options options;
        // Copied, not moved, since tests go on advancing the member after the hub has its options.
        options.clock = clock;
        options.observeApplication = false;
        hub = std::make_unique<hub::KorvaHub>(std::move(options));
        // The first page is built the same way as a later one, so a restart in a test differs only
        // in what is already on disk.
        reopen(server, buildAddress);
    }

    // The page made again, as when the settings area opens after a restart.
    void reopen(const SyncServer &server, std::optional<QUrl> buildAddress = std::nullopt)
    {
        // The old page goes first, so two pages never work on the same folder and hub at once.
        page.reset();
        KorvaSettingsOptions o;
        o.dataDirectory = [d = dataDirectory()]() -> std::optional<QString> { return d; };
        // The server's own settings are the starting point; with a build address only baseUrl
        // changes, and everything else needed to reach the test server stays.
        o.syncService = server.settings();
        if (buildAddress)
            o.syncService->baseUrl = *buildAddress;
        o.messenger = &messenger;
        o.deviceName = name;
        // A join asks for its decision at this interval in real time. No test advances the joining
        // computer's clock, so a short interval is what keeps joins quick.
        o.joinPollInterval = std::chrono::milliseconds(20);
        page = std::make_unique<KorvaSettingsWorkspaceState>(std::move(o));
        page->setHub(hub.get());
        // Tests read hasDevice() and the address right after construction, so the page's startup
        // has to be over by then.
        wait(page->started());
    }

    // The other computer sees this in the pairing request. pair() expects "İkinci bilgisayar", so
    // a computer that joins through it must carry that name.
    QString name;

    QString dataDirectory() const { return base.filePath(QStringLiteral("Korva")); }
    QString notesFolder() const { return notes::EncryptedNotesVault::folderIn(dataDirectory()); }

    // Reads the file through a vault of its own, so the result is what a sync wrote to disk,
    // whatever an open notebook holds in memory. Without a notebook the list is empty. Sorting
    // makes the comparison independent of page order.
    QStringList noteTitles()
    {
        notes::EncryptedNotesVault vault(notesFolder());
        if (!vault.exists())
            return {};
        wait(vault.unlock(kNotesPassword));
        QStringList titles;
        for (const auto &note : vault.notes())
            titles << note.title();
        vault.lock();
        titles.sort();
        return titles;
    }

    // The first call on a computer creates the notebook, and later calls open it. The page is not
    // told, so the next sync has to find the change in the files.
    void addNote(const QString &title)
    {
        notes::EncryptedNotesVault vault(notesFolder());
        if (vault.exists())
            wait(vault.unlock(kNotesPassword));
        else
            wait(vault.create(kNotesPassword));
        wait(vault.createPage(std::nullopt, title));
        vault.lock();
    }

    // Answers the direction question with `key` whenever it is asked.
    QMetaObject::Connection answerDirection(const QString &key, int *asked)
    {
        // The page is also the connection's context, so the connection ends with it. Each handler
        // answers every question, so a test that wants another answer must disconnect the old one
        // first. `asked` has to stay alive while questions can still come.
        return QObject::connect(page.get(), &KorvaSettingsWorkspaceState::syncDirectionRequested, page.get(),
                                [this, key, asked](const QString &) {
                                    ++*asked;
                                    page->answerSyncDirection(key);
                                });
    }
};

} // namespace

// Each test builds its own computers and its own profile on the shared server, so encrypted
// revisions are counted from 1 again in each of them. The messages name the revision, which makes
// them a running check on which sync wrote to the service and which only read from it.
class TstSettingsSync : public QObject {
    Q_OBJECT

    QTemporaryDir _home;
    // Started once in initTestCase() and used by all the tests.
    SyncServer _server;

    // Pairs `joining` to `paired`'s profile: the QR value from the dialog, approved in the dialog.
    void pair(Computer &paired, Computer &joining, const QString &joinedMessage = sm::joined)
    {
        // Watches before the QR request is made, so the signal cannot be missed.
        QSignalSpy dialogs(paired.page.get(), &KorvaSettingsWorkspaceState::pairingDialogRequested);
        wait(paired.page->pairingQr());
        QCOMPARE(dialogs.size(), 1);
        KorvaPairingQrDialogState *dialog = paired.page->pairingDialog();
        QVERIFY(dialog);
        QVERIFY(dialog->qrValue().startsWith(QStringLiteral("korva-sync:v2:")));
        // Starting does a first refresh at once; the list is still empty because nobody has asked
        // to join yet.
        dialog->start();
        QVERIFY(dialog->refreshing());
        QTRY_VERIFY(!dialog->working());
        QCOMPARE(dialog->requests()->size(), 0);

        // Kept as a running future: the join ends only after the approval further down, so waiting
        // for it here would never return.
        auto join = joining.page->profileJoin(dialog->qrValue());
        QTRY_VERIFY(!joining.page->joinCode().isEmpty());
        QVERIFY(joining.page->joining());
        // The dialog's own 2-second refresh finds the request.
        paired.clock->advance(KorvaPairingQrDialogState::kRefresh);
        QTRY_COMPARE(dialog->requests()->size(), 1);
        // The refresh that found the request must be over before the decision is sent.
        QTRY_VERIFY(!dialog->working());
        // A copy, because deciding removes the request from the list while its id and code are
        // still in use.
        const auto request = dialog->requests()->at(0);
        QCOMPARE(request.deviceName, QStringLiteral("İkinci bilgisayar"));
        // Both screens must show the same code; comparing them is how the user knows which device
        // is being let in.
        QCOMPARE(request.approvalCode, joining.page->joinCode());
        wait(dialog->decideRequest(request.requestId, true));
        QCOMPARE(dialog->approvedName(), QStringLiteral("İkinci bilgisayar"));
        QCOMPARE(dialog->requests()->size(), 0);
        QCOMPARE(dialog->error(), QString());
        wait(std::move(join));
        QVERIFY(joining.page->hasDevice());
        // The text depends on the joining device's scopes. With none chosen it is sm::joined; with
        // scopes chosen beforehand the join goes on to a first download and ends with that
        // message.
        QCOMPARE(joining.page->syncMessage(), joinedMessage);
        QVERIFY(!joining.page->joining());
        dialog->close();
        QVERIFY(!dialog->refreshing());
    }

private slots:
    void initTestCase()
    {
        QVERIFY(_home.isValid());
        // Set before the server and any computer start, so nothing falls back to the real home
        // folder.
        qputenv("HOME", QFile::encodeName(_home.path()));
        QVERIFY(_server.start());
    }

    // The revisions run like this: the first computer's upload makes 1, the second's upload 2, the
    // first's merge 3 and the second's merge 4. Downloads, cancelled questions and syncs with
    // nothing to send make none.
    void profilePairingAndSync()
    {
        Computer first(_server, QStringLiteral("Birinci bilgisayar"));
        QVERIFY(!first.page->hasDevice());
        QCOMPARE(first.page->deviceTitle(), QStringLiteral("Bu cihaz eşitleme profiline bağlı değil"));
        wait(first.page->syncProfileCreation());
        QVERIFY(first.page->hasDevice());
        QCOMPARE(first.page->syncMessage(), sm::profileCreated);
        QCOMPARE(first.page->deviceTitle(), QStringLiteral("Cihaz profile bağlı"));
        QVERIFY(first.page->deviceSubtitle().endsWith(QStringLiteral("…")));
        QVERIFY(first.page->pairingPollRunning());

        // No scope: the service is not asked.
        wait(first.page->syncSelectedData());
        QCOMPARE(first.page->syncMessage(), sm::noScope);

        // An empty device and an empty service.
        first.page->setSyncScope(QStringLiteral("notes"), true);
        QCOMPARE(first.page->syncMessage(), sm::preferencesSaved);
        // Read back from disk, which shows that the choice is saved as it is made and not at the
        // next sync.
        QVERIFY(sync::KorvaSyncPreferences::load(first.dataDirectory()).notes);
        wait(first.page->syncSelectedData());
        // No revision is made here, which is why the upload after the first note is revision 1.
        QCOMPARE(first.page->syncMessage(), sm::nothingToSend);

        first.addNote(QStringLiteral("Birinci not"));
        wait(first.page->syncSelectedData());
        QCOMPARE(first.page->syncMessage(), QStringLiteral("İlk şifreli eşitleme tamamlandı · sürüm 1."));
        QVERIFY(first.page->lastSyncLabel().startsWith(QStringLiteral("Son başarılı eşitleme: ")));

        Computer second(_server, QStringLiteral("İkinci bilgisayar"));
        // The second computer has no scope yet, so joining downloads nothing and ends with the
        // default message.
        pair(first, second);

        // The new device asks nothing: its first sync takes the service's copy.
        int asked = 0;
        // Connected although no question is expected: an unwanted one would be counted and closed
        // instead of leaving wait() hanging.
        auto cancelling = second.answerDirection(QStringLiteral("cancel"), &asked);
        second.page->setSyncScope(QStringLiteral("notes"), true);
        wait(second.page->syncSelectedData());
        QCOMPARE(asked, 0);
        QCOMPARE(second.page->syncMessage(),
                 QStringLiteral("İlk eşitleme tamamlandı; sunucudaki seçili bölümler bu cihaza alındı · sürüm 1."));
        QCOMPARE(second.noteTitles(), QStringList{QStringLiteral("Birinci not")});

        // Both have data now: the direction is asked; no answer changes nothing.
        second.addNote(QStringLiteral("İkinci not"));
        // The service still stands at revision 1, which this device already has, so its own new
        // page is enough to raise the question.
        wait(second.page->syncSelectedData());
        QCOMPARE(asked, 1);
        // Cancelling ends the sync without a message and clears the busy state.
        QCOMPARE(second.page->syncMessage(), QString());
        QVERIFY(!second.page->syncBusy());

        int firstAsked = 0;
        // Handlers run in the order they were connected, so a cancel left in place would answer
        // before the upload.
        QObject::disconnect(cancelling);
        auto uploading = second.answerDirection(QStringLiteral("upload"), &asked);
        wait(second.page->syncSelectedData());
        QCOMPARE(second.page->syncMessage(), QStringLiteral("Bu cihazdaki seçili bölümler gönderildi · sürüm 2."));

        // The first computer has added nothing since revision 1; here it is the newer revision 2
        // that raises the question.
        auto downloading = first.answerDirection(QStringLiteral("download"), &firstAsked);
        wait(first.page->syncSelectedData());
        QCOMPARE(firstAsked, 1);
        QCOMPARE(first.page->syncMessage(), QStringLiteral("Sunucudaki seçili bölümler bu cihaza alındı · sürüm 2."));
        // The second computer had taken "Birinci not" before it uploaded, so its revision 2
        // carries both pages.
        QCOMPARE(first.noteTitles(), (QStringList{QStringLiteral("Birinci not"), QStringLiteral("İkinci not")}));

        // Both add a page and answer "Birleştir": both pages stay; the notebook password is asked
        // in the dialog only where both sides changed.
        QObject::disconnect(uploading);
        QObject::disconnect(downloading);
        first.answerDirection(QStringLiteral("merge"), &firstAsked);
        second.answerDirection(QStringLiteral("merge"), &asked);
        QStringList passwordTitles;
        // Records each title before answering, so the list shows which notebook or vault was asked
        // for, and how often.
        for (Computer *computer : {&first, &second})
            QObject::connect(computer->page.get(), &KorvaSettingsWorkspaceState::mergePasswordRequested,
                             computer->page.get(), [&passwordTitles, computer](const QString &title, const QString &) {
                                 passwordTitles << title;
                                 computer->page->answerMergePassword(kNotesPassword);
                             });
        first.addNote(QStringLiteral("Birincinin yenisi"));
        second.addNote(QStringLiteral("İkincinin yenisi"));
        // The first computer already holds revision 2, so only its own side has changed and the
        // merge needs no password.
        wait(first.page->syncSelectedData());
        QCOMPARE(first.page->syncMessage(),
                 QStringLiteral("Bu cihazdaki ve sunucudaki seçili bölümler birleştirildi · sürüm 3."));
        QVERIFY(passwordTitles.isEmpty());
        // The service now has revision 3 with the first computer's page, while this one stands at
        // 2 with a page of its own. Both sides changed, so the notebook must be decrypted and the
        // password is asked for once.
        wait(second.page->syncSelectedData());
        QCOMPARE(second.page->syncMessage(),
                 QStringLiteral("Bu cihazdaki ve sunucudaki seçili bölümler birleştirildi · sürüm 4."));
        QCOMPARE(passwordTitles, QStringList{QStringLiteral("KorvaNot ana parolası")});
        // Brings revision 4 back to the first computer, which has not seen "İkincinin yenisi" yet.
        wait(first.page->syncSelectedData());
        // In sort() order, by character code: the space sorts before "n", so "Birinci not"
        // precedes "Birincinin yenisi", and "İ" comes after every ASCII letter.
        const QStringList all{QStringLiteral("Birinci not"), QStringLiteral("Birincinin yenisi"),
                              QStringLiteral("İkinci not"), QStringLiteral("İkincinin yenisi")};
        QCOMPARE(first.noteTitles(), all);
        QCOMPARE(second.noteTitles(), all);

        // Forgetting removes only this device's record; the poll stops and the choices stay.
        wait(second.page->syncDeviceForget());
        QVERIFY(!second.page->hasDevice());
        QVERIFY(!second.page->pairingPollRunning());
        QCOMPARE(second.page->syncMessage(), sm::deviceForgotten);
        QVERIFY(sync::KorvaSyncPreferences::load(second.dataDirectory()).notes);
    }

    // A notebook open in the program merges with the key it holds: no password asked, and it stays
    // open showing the merged pages. The password vault, locked, is the only one asked for.
    void mergeWithTheOpenNotebook()
    {
        // Both sections are in scope here. The first computer writes revisions 1 to 3: the shared
        // start, its new page, then its new vault entry. The second still stands at 1 with changes
        // in both sections, so its merge makes 4.
        Computer first(_server, QStringLiteral("Birinci bilgisayar"));
        wait(first.page->syncProfileCreation());
        first.page->setSyncScope(QStringLiteral("notes"), true);
        first.page->setSyncScope(QStringLiteral("vault"), true);
        first.addNote(QStringLiteral("Ortak"));
        const QString vaultPassword = QStringLiteral("kasa parolası 2024!");
        const auto titled = [](const QString &title) {
            vault::KorvaVaultEntry entry;
            // A fresh id for each entry keeps "Banka", "Posta" and "Telefon" separate entries in
            // the merge.
            entry.id = vault::EncryptedKorvaVault::newId();
            entry.title = title;
            return entry;
        };
        {
            // The block ends the vault's life before the sync reads its folder. create() leaves it
            // unlocked, so save() can follow directly.
            vault::EncryptedKorvaVault kasa(QDir(first.dataDirectory()).filePath(QStringLiteral("KorvaKasa")));
            wait(kasa.create(vaultPassword));
            wait(kasa.save(titled(QStringLiteral("Banka"))));
        }
        wait(first.page->syncSelectedData());
        Computer second(_server, QStringLiteral("İkinci bilgisayar"));
        // Chosen before pairing, so the join itself downloads both sections. The second computer
        // then holds the same vault file, which is why vaultPassword opens it below.
        second.page->setSyncScope(QStringLiteral("notes"), true);
        second.page->setSyncScope(QStringLiteral("vault"), true);
        pair(first, second,
             QStringLiteral("İlk eşitleme tamamlandı; sunucudaki seçili bölümler bu cihaza alındı · sürüm 1."));

        first.addNote(QStringLiteral("Birincinin"));
        int asked = 0;
        first.answerDirection(QStringLiteral("merge"), &asked);
        // Sends the first computer's page as revision 2, behind the second computer's back.
        wait(first.page->syncSelectedData());
        for (const QString &title : {QStringLiteral("İkincinin"), QStringLiteral("İkincinin ikincisi")})
            second.addNote(title);
        {
            vault::EncryptedKorvaVault kasa(QDir(second.dataDirectory()).filePath(QStringLiteral("KorvaKasa")));
            wait(kasa.unlock(vaultPassword));
            // With "Posta" here and "Telefon" on the first computer, the vault has changed on both
            // sides, which is what makes its password necessary.
            wait(kasa.save(titled(QStringLiteral("Posta"))));
        }
        {
            vault::EncryptedKorvaVault kasa(QDir(first.dataDirectory()).filePath(QStringLiteral("KorvaKasa")));
            wait(kasa.unlock(vaultPassword));
            wait(kasa.save(titled(QStringLiteral("Telefon"))));
        }
        wait(first.page->syncSelectedData());

        // The hub hands out the vault that the program itself would show. Unlocking this instance,
        // not a separate one, is what lets the merge use its key.
        auto shared = second.hub->notesVaultFor(second.notesFolder());
        auto book = hub::storeOf<notes::EncryptedNotesVault>(shared);
        QVERIFY(book);
        wait(book->unlock(kNotesPassword));
        // Set up after the unlock has finished, so what it records comes from the merge.
        QSignalSpy hubChanged(second.hub.get(), &hub::KorvaHub::changed);
        second.answerDirection(QStringLiteral("merge"), &asked);
        QStringList titles;
        QObject::connect(second.page.get(), &KorvaSettingsWorkspaceState::mergePasswordRequested, second.page.get(),
                         [&](const QString &title, const QString &) {
                             titles << title;
                             // This password does not open the notebook, so a question about the
                             // notebook could not be answered by accident.
                             second.page->answerMergePassword(vaultPassword);
                         });
        wait(second.page->syncSelectedData());
        QCOMPARE(second.page->syncMessage(),
                 QStringLiteral("Bu cihazdaki ve sunucudaki seçili bölümler birleştirildi · sürüm 4."));
        QCOMPARE(titles, QStringList{QStringLiteral("KorvaKasa ana parolası")});
        QVERIFY(book->isUnlocked());
        QVERIFY(!hubChanged.isEmpty());
        QStringList open;
        // Read from the instance that stayed open, without unlocking it again: the merge must
        // refresh its pages in memory as well as the file.
        for (const auto &page : book->notes())
            open << page.title();
        open.sort();
        const QStringList all{QStringLiteral("Birincinin"), QStringLiteral("Ortak"), QStringLiteral("İkincinin"),
                              QStringLiteral("İkincinin ikincisi")};
        QCOMPARE(open, all);
        // Locked first, then read again from disk with the old password, which shows that the
        // merged file kept the notebook's password.
        book->lock();
        QCOMPARE(second.noteTitles(), all);
    }

    // The card's 3-second poll lists a request and the card's own buttons decide it.
    void cardPollAndDeny()
    {
        Computer first(_server, QStringLiteral("Birinci"));
        wait(first.page->syncProfileCreation());
        Computer second(_server, QStringLiteral("İkinci bilgisayar"));
        wait(first.page->pairingQr());
        // The dialog's start() is not called, so its own refresh does not run and only the card's
        // poll can list the request.
        KorvaPairingQrDialogState *dialog = first.page->pairingDialog();
        QVERIFY(dialog);
        auto join = second.page->profileJoin(dialog->qrValue());
        QTRY_VERIFY(!second.page->joinCode().isEmpty());
        // The join code shows that the request has reached the service, yet the list stays empty
        // until the clock moves.
        QCOMPARE(first.page->pendingRequests()->size(), 0);
        first.clock->advance(KorvaSettingsWorkspaceState::kPairingPoll);
        QTRY_COMPARE(first.page->pendingRequests()->size(), 1);
        const auto request = first.page->pendingRequests()->at(0);
        QCOMPARE(request.approvalCode, second.page->joinCode());
        wait(first.page->pairingDecision(request.requestId, false));
        QCOMPARE(first.page->pendingRequests()->size(), 0);
        // Nothing is told to the joining computer directly; its own polling finds the refusal and
        // ends the join without a device record.
        wait(std::move(join));
        QVERIFY(!second.page->hasDevice());
        QCOMPARE(second.page->syncMessage(), sm::joinDenied);
    }

    // Two devices with new data each reach the direction question; the one that answers second is
    // refused, loses nothing, and decides again on the newer copy.
    void conflictAndItsDecisions()
    {
        Computer first(_server, QStringLiteral("Birinci bilgisayar"));
        wait(first.page->syncProfileCreation());
        first.page->setSyncScope(QStringLiteral("notes"), true);
        first.addNote(QStringLiteral("A1"));
        wait(first.page->syncSelectedData());
        QCOMPARE(first.page->syncMessage(), QStringLiteral("İlk şifreli eşitleme tamamlandı · sürüm 1."));

        // Scopes chosen before joining: the join ends with the first download.
        Computer second(_server, QStringLiteral("İkinci bilgisayar"));
        // With the scope set first, pair() has to be given the first-download message instead of
        // its default.
        second.page->setSyncScope(QStringLiteral("notes"), true);
        pair(first, second,
             QStringLiteral("İlk eşitleme tamamlandı; sunucudaki seçili bölümler bu cihaza alındı · sürüm 1."));
        QCOMPARE(second.noteTitles(), QStringList{QStringLiteral("A1")});
        QVERIFY(second.page->lastSyncLabel().startsWith(QStringLiteral("Son başarılı eşitleme: ")));

        first.addNote(QStringLiteral("A2"));
        second.addNote(QStringLiteral("B2"));
        int secondAsked = 0;
        QString question;
        // This handler only records the question. Without an answer the sync stays open at that
        // point, which leaves room for the other computer to get ahead.
        QObject::connect(second.page.get(), &KorvaSettingsWorkspaceState::syncDirectionRequested, second.page.get(),
                         [&](const QString &text) {
                             ++secondAsked;
                             question = text;
                         });
        // Left running, since it cannot finish before the question is answered.
        auto waiting = second.page->syncSelectedData();
        QTRY_COMPARE(secondAsked, 1);
        // Both numbers are 1, because the service has not moved since this device joined.
        QVERIFY(question.startsWith(
            QStringLiteral("Sunucudaki şifreli sürüm: 1\nBu cihazın son başarılı sürümü: 1\n\nSeçili bölümlerde")));
        QVERIFY(second.page->syncBusy());

        // Meanwhile the first device sends its copy.
        int firstAsked = 0;
        auto firstUploads = first.answerDirection(QStringLiteral("upload"), &firstAsked);
        // Moves the service to revision 2 while the second computer's question still rests on 1.
        wait(first.page->syncSelectedData());
        QCOMPARE(firstAsked, 1);
        QCOMPARE(first.page->syncMessage(), QStringLiteral("Bu cihazdaki seçili bölümler gönderildi · sürüm 2."));

        // The late answer is refused by the service: nothing changes on this device.
        second.page->answerSyncDirection(QStringLiteral("upload"));
        wait(std::move(waiting));
        QCOMPARE(second.page->syncMessage(), sync::client_messages::conflict);
        QVERIFY(!second.page->syncBusy());
        QCOMPARE(second.noteTitles(), (QStringList{QStringLiteral("A1"), QStringLiteral("B2")}));
        // Read from the data folder through a separate coordinator. The refused upload must leave
        // the recorded revision at 1, or the next sync would take the unseen revision 2 as already
        // known.
        QCOMPARE(sync::KorvaSyncCoordinator(second.dataDirectory(), second.dataDirectory(), &second.messenger)
                     .lastRevision(),
                 1);

        // Asked again on the newer copy, the second device sends its own over it.
        second.page->answerSyncDirection(QStringLiteral("cancel")); // no question open: nothing happens
        int answered = 0;
        // The recording handler is still connected and runs first, so `question` holds the new
        // text before this one answers.
        second.answerDirection(QStringLiteral("upload"), &answered);
        wait(second.page->syncSelectedData());
        QCOMPARE(secondAsked, 2);
        QCOMPARE(answered, 1);
        // The numbers now differ, 2 against 1, so the user can see that another device has sent
        // something.
        QVERIFY(question.startsWith(QStringLiteral("Sunucudaki şifreli sürüm: 2\nBu cihazın son başarılı sürümü: 1")));
        QCOMPARE(second.page->syncMessage(), QStringLiteral("Bu cihazdaki seçili bölümler gönderildi · sürüm 3."));

        // And the first takes it when it answers download.
        QObject::disconnect(firstUploads);
        // Counts on in the same variable: one question before the upload and one now make 2.
        first.answerDirection(QStringLiteral("download"), &firstAsked);
        wait(first.page->syncSelectedData());
        QCOMPARE(firstAsked, 2);
        QCOMPARE(first.page->syncMessage(), QStringLiteral("Sunucudaki seçili bölümler bu cihaza alındı · sürüm 3."));
        // "A2" was only in revision 2. The second computer's upload replaced that copy whole, and
        // downloading replaces the first computer's pages, so "A2" is gone here too.
        QCOMPARE(first.noteTitles(), (QStringList{QStringLiteral("A1"), QStringLiteral("B2")}));
    }

    // Without a usable build address the user names the service on the page; it is kept for the
    // next start and cannot change under a paired device.
    void serviceAddressOnThePage()
    {
        // Port 1 of the local machine is not where the test server listens, so anything that
        // succeeds below must have used the address entered on the page.
        Computer computer(_server, QStringLiteral("Tek"), QUrl(QStringLiteral("https://127.0.0.1:1/api/sync/v1")));
        QCOMPARE(computer.page->syncServerAddress(), QStringLiteral("https://127.0.0.1:1/api/sync/v1"));
        computer.page->setSyncServerAddress(QStringLiteral("http://sync.example/api/sync/v1"));
        QCOMPARE(computer.page->syncMessage(), sync::client_messages::insecureAddress);
        // Encrypted this time, but the path is not the service's, so it is refused for a different
        // reason than the plain http address.
        computer.page->setSyncServerAddress(QStringLiteral("https://sync.example/baska"));
        QCOMPARE(computer.page->syncMessage(), sync::address_messages::invalid);
        // A refused address changes neither the one in use nor the disk.
        QCOMPARE(computer.page->syncServerAddress(), QStringLiteral("https://127.0.0.1:1/api/sync/v1"));
        QVERIFY(!QFile::exists(sync::KorvaSyncServiceAddress::fileIn(computer.dataDirectory())));

        const QString real = _server.url().toString();
        // Surrounding spaces and the final slash are removed: " X/ " is saved as X, which the
        // comparison with `real` checks.
        computer.page->setSyncServerAddress(QStringLiteral(" ") + real + QStringLiteral("/ "));
        QCOMPARE(computer.page->syncMessage(), sync::address_messages::saved);
        QCOMPARE(computer.page->syncServerAddress(), real);
        // Needs a service that answers, so it proves that the saved address is used and not just
        // displayed.
        wait(computer.page->syncProfileCreation());
        QCOMPARE(computer.page->syncMessage(), sm::profileCreated);
        // Well formed like an accepted one, so the pairing alone is the reason for the refusal.
        computer.page->setSyncServerAddress(QStringLiteral("https://sync.example/api/sync/v1"));
        QCOMPARE(computer.page->syncMessage(), sync::address_messages::paired);
        QCOMPARE(computer.page->syncServerAddress(), real);

        // The next start talks to the same service.
        computer.reopen(_server, QUrl(QStringLiteral("https://127.0.0.1:1/api/sync/v1")));
        QVERIFY(computer.page->hasDevice());
        // The saved address wins over the build address that reopen() was given again.
        QCOMPARE(computer.page->syncServerAddress(), real);
        QSignalSpy dialogs(computer.page.get(), &KorvaSettingsWorkspaceState::pairingDialogRequested);
        // Getting a QR value means talking to the service, so the dialog request shows that the
        // restarted page reaches it.
        wait(computer.page->pairingQr());
        QCOMPARE(dialogs.size(), 1);

        // Emptied while unpaired, the build's address applies again.
        wait(computer.page->syncDeviceForget());
        // Has to follow the forgetting, since a paired device refuses every change of address.
        computer.page->setSyncServerAddress(QString());
        QCOMPARE(computer.page->syncServerAddress(), QStringLiteral("https://127.0.0.1:1/api/sync/v1"));
        QVERIFY(!QFile::exists(sync::KorvaSyncServiceAddress::fileIn(computer.dataDirectory())));
    }

    void scopeThatCannotBeSaved()
    {
        Computer computer(_server, QStringLiteral("Tek"));
        const QString file = sync::KorvaSyncPreferences::fileIn(computer.dataDirectory());
        // Puts a folder where the preferences file belongs, with another folder inside so that it
        // is not empty and cannot simply be replaced by a file.
        QVERIFY(QDir().mkpath(file + QStringLiteral("/blocked")));
        computer.page->setSyncScope(QStringLiteral("vault"), true);
        // The choice stays off when it could not be written, so the page does not show a scope
        // that the next start would not have.
        QVERIFY(!computer.page->syncVault());
        QCOMPARE(computer.page->syncMessage(), sm::preferencesNotSaved);
    }

    void badQrValue()
    {
        Computer computer(_server, QStringLiteral("Tek"));
        // The prefix is the one pair() checks for and only the rest is broken, so the refusal
        // comes from the content. It ends the join at once, with no approval to wait for.
        wait(computer.page->profileJoin(QStringLiteral("korva-sync:v2:bozuk")));
        QVERIFY(!computer.page->hasDevice());
        QCOMPARE(computer.page->syncMessage(), sync::client_messages::badQrValue);
    }
};

// Runs on a core application without a GUI: the page and dialog are plain state objects that need
// only an event loop.
QTEST_GUILESS_MAIN(TstSettingsSync)
#include "tst_settings_sync.moc"
