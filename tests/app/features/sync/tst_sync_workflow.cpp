// "Şimdi eşitle" and pairing between simulated devices through the real sync server over HTTPS:
// first upload, pairing by QR value, first download without a question, the same vault and mail
// passwords on the second device, a conflict, a scope-limited upload, conversion of an old
// passphrase copy and a wrong key.

#include "sync_test_support.h"

#include "app/core/crypto.h"
#include "app/core/files.h"
#include "app/features/mail/mail_repository.h"
#include "app/features/notes/encrypted_notes_vault.h"
#include "app/features/notes/notes_security_settings.h"
#include "app/features/vault/encrypted_vault.h"

#include <QTest>

using namespace korva;
using namespace korva::sync;
using namespace korva::synctest;
using korva::testing::wait;
using korva::vault::EncryptedKorvaVault;
using korva::vault::KorvaVaultEntry;

namespace {

// Drives the sync workflow end to end: each test builds its own simulated devices and a fresh
// profile against one server shared by the whole class, so revision numbers start again at 1. A
// typical run creates a profile, fills the data folder, picks scopes, syncs with scripted answers
// in place of dialogs, and then checks the outcome message, the files on disk and the sealed copy
// on the service. A second device has to go through pair() before it can sync, and a restart shows
// that a record was stored and not just held in memory.
const QString kVaultPassword = QStringLiteral("kasa parolası 2024!");
const QString kNotesPassword = QStringLiteral("not parolası 2024!!");
const QString kMailPassword = QStringLiteral("posta-gizli-ŞİFRE");

// Scripts the user's side of a sync. An empty direction or passphrase stands for a cancelled
// question, so a sync that succeeds with empty answers shows that it did not depend on them. Pass
// `asked` to count how often the direction was requested.
KorvaSyncQuestions answering(std::optional<KorvaSyncDirection> direction, int *asked = nullptr,
                             std::optional<QString> passphrase = std::nullopt)
{
    KorvaSyncQuestions q;
    q.askDirection = [direction, asked](KorvaSyncSnapshot, qint64) -> QCoro::Task<std::optional<KorvaSyncDirection>> {
        // The counter is a raw pointer into the calling test, so the variable has to outlive the
        // sync that uses these questions.
        if (asked)
            ++*asked;
        co_return direction;
    };
    q.askPassphrase = [passphrase](bool) -> QCoro::Task<std::optional<QString>> { co_return passphrase; };
    return q;
}

// The flags are positional: mail, notes, vault. {false, true, false} therefore selects notes alone
// and {false, false, true} the vault alone.
void setScopes(Device &device, KorvaSyncPreferences preferences)
{
    QVERIFY(device.workflow().savePreferences(preferences).ok);
}

// A file that cannot be read yields a marker instead of an error. Two missing files therefore
// compare equal, which is why tests that care about absence ask QFile::exists as well.
QByteArray fileBytes(const QString &path)
{
    return files::readAll(path).value_or(QByteArray("<missing>"));
}

} // namespace

class TstSyncWorkflow : public QObject {
    Q_OBJECT

    QTemporaryDir _home;
    // Started once in initTestCase and kept for the whole class. Tests stay apart because each one
    // creates a new profile, not because the service is emptied between them.
    SyncServer _server;

    // Pairs `joining` to the profile of `paired` with the QR value, approving from `paired`.
    void pair(Device &paired, Device &joining)
    {
        std::optional<KorvaPairingTicket> ticket;
        const KorvaSyncOutcome shown = wait(paired.workflow().showPairing(&ticket));
        QVERIFY2(shown.ok, qPrintable(shown.message));
        QVERIFY(ticket);
        QString code;
        // The join has to run side by side with the approval, so its task is kept and not awaited
        // yet; it advances whenever a wait() below spins the event loop. The callback writes into
        // `code` by reference, so the task must finish before this function returns.
        auto joinTask = joining.workflow().joinProfile(
            ticket->qrValue(), QStringLiteral("İkinci bilgisayar"), [&](const QString &c) { code = c; },
            std::chrono::milliseconds(20));
        // The request shows up only after the joining side has reached the service, so the list is
        // polled: up to 200 rounds with a 10 ms pause, about two seconds plus the time of the
        // requests. If nothing arrives, the size check below fails instead of the test hanging.
        for (int i = 0; i < 200 && paired.workflow().pendingRequests().isEmpty(); ++i) {
            wait(paired.workflow().loadPendingRequests());
            if (paired.workflow().pendingRequests().isEmpty())
                QTest::qWait(10);
        }
        QCOMPARE(paired.workflow().pendingRequests().size(), 1);
        // A copy, not a reference: deciding the request empties the list it came from, as checked
        // below.
        const KorvaPairingRequest request = paired.workflow().pendingRequests().first();
        QCOMPARE(request.deviceName, QStringLiteral("İkinci bilgisayar"));
        // Both sides must show the same code, since comparing the two is how a person knows which
        // device is being approved.
        QCOMPARE(request.approvalCode, code);
        QVERIFY(wait(paired.workflow().decidePairing(request, true)).ok);
        QVERIFY(paired.workflow().pendingRequests().isEmpty());
        // The join can end only after the approval above; awaiting it any earlier would leave
        // nobody to give the approval.
        const KorvaSyncOutcome joined = wait(std::move(joinTask));
        QVERIFY2(joined.ok, qPrintable(joined.message));
        QCOMPARE(joining.workflow().device()->profileId, paired.workflow().device()->profileId);
        QCOMPARE(joining.workflow().device()->syncKey, paired.workflow().device()->syncKey);
        // The record survives a restart through the secret channel.
        joining.restart(_server);
        QCOMPARE(joining.workflow().device()->syncKey, paired.workflow().device()->syncKey);
    }

    // Notes (with a password), a vault entry and a mail account with its password on `device`.
    void fillWithData(Device &device)
    {
        notes::EncryptedNotesVault notesVault(notes::EncryptedNotesVault::folderIn(device.dataDirectory()));
        wait(notesVault.create(kNotesPassword));
        auto page = wait(notesVault.createPage(std::nullopt, QStringLiteral("Gizli plan")));
        EncryptedKorvaVault vault(QDir(device.dataDirectory()).filePath("KorvaKasa"));
        wait(vault.create(kVaultPassword));
        KorvaVaultEntry entry;
        entry.title = QStringLiteral("Banka");
        entry.password = QStringLiteral("çok-gizli-banka");
        wait(vault.save(entry));
        mail::KorvaMailAccount account;
        // Mixed case on purpose: the first test later reads the password back under the all
        // lower-case address.
        account.email = QStringLiteral("Ayse@Example.org");
        account.host = QStringLiteral("imap.example.org");
        account.smtpHost = QStringLiteral("smtp.example.org");
        wait(mail::KorvaMailRepository(device.dataDirectory(), false).saveAccounts({account}));
        // The password is stored apart from the account list, through the device's messenger, so a
        // sync of mail has to gather two sources.
        wait(mail::KorvaMailSecrets(device.messenger()).write(account.email, kMailPassword));
    }

private slots:
    void initTestCase()
    {
        QVERIFY(_home.isValid());
        // Set before any device exists, so that code looking up this variable lands in the
        // temporary folder and not in the real user's data.
        qputenv("LOCALAPPDATA", _home.path().toLocal8Bit());
        QVERIFY(_server.start());
    }

    void twoDevicesShareNotesVaultAndMail()
    {
        Device a(_server), b(_server);
        QCOMPARE(wait(a.workflow().createProfile()).message,
                 QStringLiteral("Profil oluşturuldu. Telefonu eşlemek için QR kodu göster."));
        QCOMPARE(a.workflow().device()->syncKey->size(), 43);
        fillWithData(a);
        setScopes(a, {true, true, true});

        // Nothing is on the service yet, so there is no direction to choose; the empty answer
        // would have cancelled the sync if it had been needed.
        const KorvaSyncOutcome first = wait(a.workflow().syncSelectedData(answering(std::nullopt)));
        QCOMPARE(first.message, QStringLiteral("İlk şifreli eşitleme tamamlandı · sürüm 1."));
        QCOMPARE(a.coordinator().lastRevision(), 1);
        // Only the fixed start of the label is compared, because the rest depends on the time of
        // the run.
        QVERIFY(a.workflow().lastSyncLabel()->startsWith(QStringLiteral("Son başarılı eşitleme: ")));

        // The service holds only the sealed envelope: no store content, password or title in the clear.
        const QByteArray db = fileBytes(_server.databaseFile()) + fileBytes(_server.databaseFile() + "-wal");
        for (const QByteArray &secret : {kMailPassword.toUtf8(), QByteArray("Ayse@Example.org"),
                                         QByteArray("imap.example.org"), QByteArray("vaultFile")})
            QVERIFY2(!db.contains(secret), secret.constData());
        const KorvaSyncSnapshot stored = wait(KorvaSyncClient(_server.settings()).getSnapshot(*a.workflow().device()));
        // Pins the exact start of the envelope, including the order of its first two members. kdf
        // names the profile key here, in contrast to the passphrase envelopes of the later tests.
        QVERIFY(stored.ciphertext->startsWith(QStringLiteral("{\"formatVersion\":2,\"kdf\":\"profile-key-v1\"")));
        QVERIFY(!stored.ciphertext->contains(QStringLiteral("example.org")));

        pair(a, b);
        setScopes(b, {true, true, true});
        // Stays 0 through the first download and is passed on to the retry further down, where it
        // must become exactly 1.
        int asked = 0;
        const KorvaSyncOutcome received = wait(b.workflow().syncSelectedData(answering(std::nullopt, &asked)));
        QCOMPARE(received.message,
                 QStringLiteral("İlk eşitleme tamamlandı; sunucudaki seçili bölümler bu cihaza alındı · sürüm 1."));
        QCOMPARE(asked, 0);
        QCOMPARE(b.coordinator().lastRevision(), 1);

        // Opens the received folder directly with the original password, without the workflow, so
        // the files themselves must be complete and usable.
        EncryptedKorvaVault vault(QDir(b.dataDirectory()).filePath("KorvaKasa"));
        wait(vault.unlock(kVaultPassword));
        QCOMPARE(vault.entries().size(), 1);
        QCOMPARE(vault.entries().first().password, QStringLiteral("çok-gizli-banka"));
        notes::EncryptedNotesVault notesVault(notes::EncryptedNotesVault::folderIn(b.dataDirectory()));
        wait(notesVault.unlock(kNotesPassword));
        QCOMPARE(notesVault.notes().first().title(), QStringLiteral("Gizli plan"));
        const auto accounts = wait(mail::KorvaMailRepository(b.dataDirectory(), false).loadAccounts());
        QCOMPARE(accounts.size(), 1);
        QCOMPARE(wait(mail::KorvaMailSecrets(b.messenger()).read(QStringLiteral("ayse@example.org"))), kMailPassword);

        // Both change something; B's upload is overtaken by A's while B is choosing the direction.
        KorvaVaultEntry extra;
        extra.title = QStringLiteral("B'nin kaydı");
        wait(vault.save(extra));
        KorvaSyncQuestions overtaken;
        // Runs A's whole upload inside B's question. B has already fetched revision 1, A then
        // moves the service to 2, and B's upload, still based on 1, has to be refused. The capture
        // lives in the closure, not in the coroutine frame, so the function object must stay alive
        // until the co_await resumes.
        overtaken.askDirection = [&a](KorvaSyncSnapshot, qint64) -> QCoro::Task<std::optional<KorvaSyncDirection>> {
            auto uploading = a.workflow().syncSelectedData(answering(KorvaSyncDirection::upload));
            const KorvaSyncOutcome upload = co_await uploading;
            if (!upload.ok)
                qWarning() << "A's upload failed:" << upload.message;
            co_return KorvaSyncDirection::upload;
        };
        const KorvaSyncOutcome conflict = wait(b.workflow().syncSelectedData(std::move(overtaken)));
        QCOMPARE(conflict.message, QStringLiteral("Başka bir cihazda değişiklik var. Önce güncel veriyi al."));
        // A refused upload must leave B at 1. If it moved to 2 here, B would lose the sign that it
        // has not yet seen A's change.
        QCOMPARE(b.coordinator().lastRevision(), 1);
        QCOMPARE(a.coordinator().lastRevision(), 2);

        // Syncing again, B sees the direction question and its upload goes through.
        const KorvaSyncOutcome retried =
            wait(b.workflow().syncSelectedData(answering(KorvaSyncDirection::upload, &asked)));
        // Revision 1 was the first upload, 2 was A's overtaking one, so this one is 3.
        QCOMPARE(retried.message, QStringLiteral("Bu cihazdaki seçili bölümler gönderildi · sürüm 3."));
        QCOMPARE(asked, 1);

        // A downloads: its vault file becomes B's, and the open vaults are dropped first.
        bool dropped = false;
        KorvaSyncQuestions download = answering(KorvaSyncDirection::download);
        // The flag is captured by reference; that holds because the sync is awaited before
        // `dropped` goes out of scope.
        download.forgetOpenVaults = [&] { dropped = true; };
        const KorvaSyncOutcome down = wait(a.workflow().syncSelectedData(std::move(download)));
        QCOMPARE(down.message, QStringLiteral("Sunucudaki seçili bölümler bu cihaza alındı · sürüm 3."));
        QVERIFY(dropped);
        QCOMPARE(fileBytes(a.coordinator().passwordVaultFile()), fileBytes(b.coordinator().passwordVaultFile()));
        // The received vault passes through a temporary file next to the real one, and a finished
        // download must not leave it behind.
        QVERIFY(!QFile::exists(a.coordinator().passwordVaultFile() + ".sync-tmp"));

        // A device that syncs only notes keeps the service's mail accounts and vault.
        const Json before = wait(KorvaSyncPayloadCipher().openWithKey(
            *wait(KorvaSyncClient(_server.settings()).getSnapshot(*a.workflow().device())).ciphertext,
            *a.workflow().device()->syncKey));
        // B now offers notes alone. Its upload must still carry the other two sections over from
        // the service's copy, otherwise the next full download elsewhere would lose them.
        setScopes(b, {false, true, false});
        const KorvaSyncOutcome notesOnly = wait(b.workflow().syncSelectedData(answering(KorvaSyncDirection::upload)));
        QCOMPARE(notesOnly.message, QStringLiteral("Bu cihazdaki seçili bölümler gönderildi · sürüm 4."));
        const Json after = wait(KorvaSyncPayloadCipher().openWithKey(
            *wait(KorvaSyncClient(_server.settings()).getSnapshot(*a.workflow().device())).ciphertext,
            *a.workflow().device()->syncKey));
        QVERIFY(after["mailAccounts"] == before["mailAccounts"]);
        QVERIFY(after["vault"] == before["vault"]);
        QVERIFY(after.contains("notes"));

        // A wrong key changes nothing: no file, no revision.
        const KorvaSyncDevice good = *b.workflow().device();
        // Swaps the key and keeps the profile, device id and token, so the service still answers
        // and the failure comes from opening the payload. The record is written behind the
        // workflow's back, which is why the restart has to follow.
        wait(KorvaSyncDeviceStore(b.messenger()).write(good.withSyncKey(crypto::randomKeyText())));
        b.restart(_server);
        setScopes(b, {true, true, true});
        const QByteArray vaultBefore = fileBytes(b.coordinator().passwordVaultFile());
        const QByteArray accountsBefore = fileBytes(b.dataDirectory() + "/KorvaPost/accounts.json");
        const KorvaSyncOutcome wrong = wait(b.workflow().syncSelectedData(answering(KorvaSyncDirection::download)));
        QCOMPARE(wrong.message, QStringLiteral("Eşitleme anahtarı veya eski parola uyuşmuyor; veri değiştirilmedi."));
        QCOMPARE(fileBytes(b.coordinator().passwordVaultFile()), vaultBefore);
        QCOMPARE(fileBytes(b.dataDirectory() + "/KorvaPost/accounts.json"), accountsBefore);
        // 4 is B's own notes-only upload; the failed download must not move it.
        QCOMPARE(b.coordinator().lastRevision(), 4);

        // Forgetting removes only the record.
        QCOMPARE(wait(b.workflow().forgetDevice()).message,
                 QStringLiteral("Bu cihazdaki eşitleme bağlantısı kaldırıldı."));
        // The restart makes the next checks read what is stored: the device record is gone, while
        // the last revision and the chosen scopes are still there.
        b.restart(_server);
        QVERIFY(!b.workflow().device());
        QCOMPARE(b.coordinator().lastRevision(), 4);
        QVERIFY(b.workflow().preferences().notes);
    }

    // Plants a passphrase envelope as revision 1 and lets a newly paired device download it. With
    // the right passphrase the data arrives and the service's copy is sealed again under the
    // profile key, which costs one more revision.
    void passphraseCopyIsConvertedAfterDownload()
    {
        Device a(_server), b(_server);
        QVERIFY(wait(a.workflow().createProfile()).ok);
        fillWithData(a);
        // An older device wrote the copy under a typed passphrase.
        const QString passphrase = QStringLiteral("eski ortak parola");
        setScopes(a, {false, false, true});
        const Json local = wait(a.coordinator().collect({false, false, true}));
        const QString legacy = wait(KorvaSyncPayloadCipher().seal(passphrase, local));
        const KorvaSyncClient client(_server.settings());
        // The second argument is the revision the upload builds on: 0 means the service holds
        // nothing yet, and the result is the new revision, 1.
        QCOMPARE(wait(client.putSnapshot(*a.workflow().device(), 0, legacy)), 1);

        pair(a, b);
        setScopes(b, {false, false, true});
        // A cancelled question stops without touching anything.
        const KorvaSyncOutcome cancelled = wait(b.workflow().syncSelectedData(answering(std::nullopt)));
        QVERIFY(cancelled.cancelled);
        QVERIFY(!QFile::exists(b.coordinator().passwordVaultFile()));
        // Unlike the cancelled case, a wrong passphrase is reported as a message, the same one as
        // for a wrong key. Neither may create the vault file.
        const KorvaSyncOutcome wrong = wait(b.workflow().syncSelectedData(
            answering(KorvaSyncDirection::download, nullptr, QStringLiteral("yanlış eski parola"))));
        QCOMPARE(wrong.message, QStringLiteral("Eşitleme anahtarı veya eski parola uyuşmuyor; veri değiştirilmedi."));
        QVERIFY(!QFile::exists(b.coordinator().passwordVaultFile()));

        // The message says 2 although revision 1 was downloaded, because the conversion upload has
        // already happened when the outcome is built.
        const KorvaSyncOutcome done =
            wait(b.workflow().syncSelectedData(answering(KorvaSyncDirection::download, nullptr, passphrase)));
        QCOMPARE(done.message,
                 QStringLiteral("İlk eşitleme tamamlandı; sunucudaki seçili bölümler bu cihaza alındı · sürüm 2."));
        QCOMPARE(fileBytes(b.coordinator().passwordVaultFile()), fileBytes(a.coordinator().passwordVaultFile()));
        const KorvaSyncSnapshot converted = wait(client.getSnapshot(*a.workflow().device()));
        QCOMPARE(converted.revision, 2);
        QVERIFY(!KorvaSyncPayloadCipher::isPassphraseEnvelope(*converted.ciphertext));
        // A's key opens the copy that B converted, and the content equals what was collected at
        // the start, so only the sealing has changed.
        QVERIFY(wait(KorvaSyncPayloadCipher().openWithKey(*converted.ciphertext, *a.workflow().device()->syncKey)) ==
                local);
    }

    void deviceWithoutKeyUsesPassphrase()
    {
        Device a(_server);
        QVERIFY(wait(a.workflow().createProfile()).ok);
        // Rebuilds the record without its sync key but with the same profile, id and token, which
        // gives a device that can talk to the service and cannot seal under a profile key.
        const KorvaSyncDevice keyless{a.workflow().device()->profileId, a.workflow().device()->deviceId,
                                      a.workflow().device()->deviceToken, std::nullopt};
        wait(KorvaSyncDeviceStore(a.messenger()).write(keyless));
        a.restart(_server);
        fillWithData(a);
        setScopes(a, {false, true, false});
        const QString passphrase = QStringLiteral("cihaz parolası uzun");
        QVERIFY(wait(a.workflow().syncSelectedData(answering(std::nullopt))).cancelled);
        // The direction stays empty, as this is a first upload; the passphrase alone turns the
        // cancelled attempt above into a finished one.
        const KorvaSyncOutcome up = wait(a.workflow().syncSelectedData(answering(std::nullopt, nullptr, passphrase)));
        QCOMPARE(up.message, QStringLiteral("İlk şifreli eşitleme tamamlandı · sürüm 1."));
        const auto snapshot = wait(KorvaSyncClient(_server.settings()).getSnapshot(keyless));
        QVERIFY(KorvaSyncPayloadCipher::isPassphraseEnvelope(*snapshot.ciphertext));
        QVERIFY(wait(KorvaSyncPayloadCipher().open(*snapshot.ciphertext, passphrase)).contains("notes"));

        // Showing the QR code gives an old record its key first.
        std::optional<KorvaPairingTicket> ticket;
        QVERIFY(wait(a.workflow().showPairing(&ticket)).ok);
        QVERIFY(a.workflow().device()->syncKey);
        QCOMPARE(ticket->syncKey, *a.workflow().device()->syncKey);
        // After the restart the key must still match the one in the ticket. A key that lived only
        // in memory would leave the QR code pointing to a key this device no longer has.
        a.restart(_server);
        QCOMPARE(a.workflow().device()->syncKey, ticket->syncKey);
    }

    // The screen that owns the workflow is destroyed on an area switch, also in the middle of a
    // sync: the step ends on its own and its outcome still reaches the awaiting code.
    void ownerGoesMidSync_data()
    {
        QTest::addColumn<bool>("whileAsking");
        QTest::newRow("while the service answers") << false;
        QTest::newRow("while the direction is asked") << true;
    }

    void ownerGoesMidSync()
    {
        QFETCH(bool, whileAsking);
        Device a(_server);
        QVERIFY(wait(a.workflow().createProfile()).ok);
        fillWithData(a);
        setScopes(a, {true, true, true});
        // Puts revision 1 on the service, so that the sync under test has a direction to ask about
        // in both rows.
        QVERIFY(wait(a.workflow().syncSelectedData(answering(std::nullopt))).ok);

        KorvaSyncQuestions questions = answering(KorvaSyncDirection::upload);
        if (whileAsking)
            questions.askDirection = [&a](KorvaSyncSnapshot, qint64) -> QCoro::Task<std::optional<KorvaSyncDirection>> {
                // Destroys the workflow while its own sync is waiting for this answer. Whatever
                // the sync uses after the question must not belong to the workflow object.
                a.closeWorkflow();
                co_return KorvaSyncDirection::upload;
            };
        // A QCoro task starts at once and runs to its first suspension, so in the other row the
        // workflow is closed while the request is already under way.
        auto syncing = a.workflow().syncSelectedData(std::move(questions));
        if (!whileAsking)
            a.closeWorkflow();
        const KorvaSyncOutcome outcome = wait(std::move(syncing));
        QCOMPARE(outcome.message, QStringLiteral("Bu cihazdaki seçili bölümler gönderildi · sürüm 2."));
        QCOMPARE(a.coordinator().lastRevision(), 2);
        a.restart(_server);
        QVERIFY(!a.workflow().busy());
        // Downloading revision 2 confirms that the upload was completed and recorded although its
        // owner had gone.
        QCOMPARE(wait(a.workflow().syncSelectedData(answering(KorvaSyncDirection::download))).message,
                 QStringLiteral("Sunucudaki seçili bölümler bu cihaza alındı · sürüm 2."));
    }

    void messagesBeforeAndWithoutData()
    {
        Device a(_server);
        QVERIFY(wait(a.workflow().createProfile()).ok);
        // All scopes off: said without contacting the service.
        KorvaSyncClientSettings nowhere;
        // A local address where no service is expected to answer; the messages below therefore
        // show whether a sync got as far as the network.
        nowhere.baseUrl = QUrl("https://127.0.0.1:1/api/sync/v1");
        KorvaSyncWorkflow unreachable(nowhere, a.dataDirectory(), a.messenger());
        // This workflow is built by hand on A's folder and messenger, so it must load A's record
        // itself before it can sync.
        wait(unreachable.loadDevice());
        QCOMPARE(wait(unreachable.syncSelectedData(answering(std::nullopt))).message,
                 QStringLiteral("Önce eşitlenecek KorvaPost, KorvaNot veya KorvaKasa kapsamını aç."));
        // Saved through A's workflow, yet `unreachable` must notice it: both share one data
        // folder, and the scopes have to be current at the time of the sync.
        setScopes(a, {true, true, true});
        QCOMPARE(wait(unreachable.syncSelectedData(answering(std::nullopt))).message,
                 QStringLiteral("Eşitleme sunucusuna bağlanılamadı. İnternet bağlantını kontrol et."));
        // Must come before fillWithData(a): it needs scopes switched on, a reachable service, and
        // no data on either side.
        QCOMPARE(wait(a.workflow().syncSelectedData(answering(std::nullopt))).message,
                 QStringLiteral(
                     "Bu cihazda seçtiğin bölümlerde aktarılacak veri yok. Önce verisi bulunan cihazdan eşitle."));

        // The service holds only a vault; a device choosing notes alone has nothing to receive.
        Device b(_server);
        // Pairing needs only a profile, so it works before the first upload.
        pair(a, b);
        fillWithData(a);
        setScopes(a, {false, false, true});
        QVERIFY(wait(a.workflow().syncSelectedData(answering(std::nullopt))).ok);
        setScopes(b, {false, true, false});
        QCOMPARE(wait(b.workflow().syncSelectedData(answering(KorvaSyncDirection::download))).message,
                 QStringLiteral("Sunucuda bu cihazda seçtiğin bölümlere ait veri yok. Kaynak cihazda aynı bölümü açıp "
                                "önce “Şimdi eşitle”yi çalıştır."));

        // Without a configured service nothing goes on the network.
        KorvaSyncWorkflow none(std::nullopt, a.dataDirectory(), a.messenger());
        QCOMPARE(wait(none.createProfile()).message,
                 QStringLiteral("Bu derlemede eşitleme sunucusu yapılandırılmamış."));
        KorvaSyncWorkflow noFolder(_server.settings(), std::nullopt, a.messenger());
        wait(noFolder.loadDevice());
        // With no data folder there is nowhere to keep the choice, and this is reported as
        // cancelled.
        QCOMPARE(noFolder.savePreferences({true, true, true}).cancelled, true);
    }
};

QTEST_GUILESS_MAIN(TstSyncWorkflow)
#include "tst_sync_workflow.moc"
