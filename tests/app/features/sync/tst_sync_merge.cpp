// The merge answer of "Şimdi eşitle" between two and three devices through the real sync server:
// both sides added, the same page and entry changed on both (newer wins, the other kept as a copy),
// a deletion against an edit, deletions not coming back (after a merge, a download, and on a
// device without a base), a conflict during the merge upload, a wrong password for the other
// side's file changing nothing, and mail accounts merged by address.

#include "sync_test_support.h"

#include "app/core/files.h"
#include "app/features/mail/mail_repository.h"
#include "app/features/notes/encrypted_notes_vault.h"
#include "app/features/sync/sync_merge.h"
#include "app/features/vault/encrypted_vault.h"

#include <QTest>

#include <algorithm>

using namespace korva;
using namespace korva::sync;
using namespace korva::synctest;
using korva::notes::EncryptedNotesVault;
using korva::notes::KorvaNote;
using korva::testing::wait;
using korva::vault::EncryptedKorvaVault;
using korva::vault::KorvaVaultEntry;

namespace {

const QString kNotesPassword = QStringLiteral("not parolası 2024!!");
const QString kVaultPassword = QStringLiteral("kasa parolası 2024!");
const QString kMerged = QStringLiteral("Bu cihazdaki ve sunucudaki seçili bölümler birleştirildi");

struct Asked {
    QList<KorvaMergeSecret> secrets;
    int directions = 0;
};

// Answers "Birleştir" and gives the passwords; `other` is the other side's notebook password.
KorvaSyncQuestions merging(Asked *asked = nullptr, QString notesPassword = kNotesPassword,
                           std::optional<QString> otherNotes = std::nullopt)
{
    KorvaSyncQuestions q;
    q.askDirection = [asked](KorvaSyncSnapshot, qint64) -> QCoro::Task<std::optional<KorvaSyncDirection>> {
        if (asked)
            ++asked->directions;
        co_return KorvaSyncDirection::merge;
    };
    q.askMergeSecret = [asked, notesPassword,
                        otherNotes](KorvaMergeSecret which) -> QCoro::Task<std::optional<QString>> {
        if (asked)
            asked->secrets.append(which);
        switch (which) {
        case KorvaMergeSecret::notesLocal:
            co_return notesPassword;
        case KorvaMergeSecret::notesOther:
            co_return otherNotes;
        case KorvaMergeSecret::vaultLocal:
            co_return kVaultPassword;
        case KorvaMergeSecret::vaultOther:
            co_return std::nullopt;
        }
        co_return std::nullopt;
    };
    return q;
}

KorvaSyncQuestions downloading()
{
    KorvaSyncQuestions q;
    q.askDirection = [](KorvaSyncSnapshot, qint64) -> QCoro::Task<std::optional<KorvaSyncDirection>> {
        co_return KorvaSyncDirection::download;
    };
    return q;
}

QString notesFolder(Device &d)
{
    return EncryptedNotesVault::folderIn(d.dataDirectory());
}

QList<KorvaNote> pages(Device &d, const QString &password = kNotesPassword)
{
    EncryptedNotesVault book(notesFolder(d));
    wait(book.unlock(password));
    return book.notes();
}

KorvaNote addPage(Device &d, const QString &title, const QString &text, std::optional<QString> parent = std::nullopt,
                  const QString &password = kNotesPassword)
{
    EncryptedNotesVault book(notesFolder(d));
    if (book.exists())
        wait(book.unlock(password));
    else
        wait(book.create(password));
    const KorvaNote page = wait(book.createPage(std::move(parent), title));
    return wait(book.savePage(page.copyWith({.blocks = notes::blocksFromText(text)})));
}

void editPage(Device &d, const QString &id, const QString &text)
{
    EncryptedNotesVault book(notesFolder(d));
    wait(book.unlock(kNotesPassword));
    for (const KorvaNote &page : book.notes())
        if (page.id() == id)
            wait(book.savePage(page.copyWith({.blocks = notes::blocksFromText(text)})));
}

void deletePage(Device &d, const QString &id)
{
    EncryptedNotesVault book(notesFolder(d));
    wait(book.unlock(kNotesPassword));
    wait(book.deletePage(id));
}

// "title: text" per page, sorted, so two devices compare as lists.
QStringList pageTexts(Device &d, const QString &password = kNotesPassword)
{
    QStringList list;
    for (const KorvaNote &page : pages(d, password))
        list << page.title() + QStringLiteral(": ") + notes::textFromBlocks(page.blocks());
    list.sort();
    return list;
}

KorvaVaultEntry saveEntry(Device &d, KorvaVaultEntry entry)
{
    if (entry.id.isEmpty())
        entry.id = EncryptedKorvaVault::newId();
    EncryptedKorvaVault vault(QDir(d.dataDirectory()).filePath("KorvaKasa"));
    if (vault.exists())
        wait(vault.unlock(kVaultPassword));
    else
        wait(vault.create(kVaultPassword));
    return wait(vault.save(std::move(entry)));
}

QStringList entryTexts(Device &d)
{
    EncryptedKorvaVault vault(QDir(d.dataDirectory()).filePath("KorvaKasa"));
    wait(vault.unlock(kVaultPassword));
    QStringList list;
    for (const KorvaVaultEntry &entry : vault.entries())
        list << entry.title + QStringLiteral(": ") + entry.password;
    list.sort();
    return list;
}

void addAccount(Device &d, const QString &email, const QString &password)
{
    mail::KorvaMailRepository repository(d.dataDirectory(), false);
    auto accounts = wait(repository.loadAccounts());
    mail::KorvaMailAccount account;
    account.email = email;
    account.host = QStringLiteral("imap.example.org");
    account.smtpHost = QStringLiteral("smtp.example.org");
    accounts.append(account);
    wait(repository.saveAccounts(accounts));
    wait(mail::KorvaMailSecrets(d.messenger()).write(email, password));
}

Json remoteMap(const SyncServer &server, Device &d)
{
    const auto snapshot = wait(KorvaSyncClient(server.settings()).getSnapshot(*d.workflow().device()));
    return wait(KorvaSyncPayloadCipher().openWithKey(*snapshot.ciphertext, *d.workflow().device()->syncKey));
}

KorvaNote note(const QString &id, const QString &title, const QString &text, isotime::Micros updatedAt,
               std::optional<QString> parent = std::nullopt, QString blockOf = {})
{
    notes::KorvaNoteInit init;
    init.id = id;
    init.title = title;
    init.createdAt = 1;
    init.updatedAt = updatedAt;
    init.parentId = std::move(parent);
    init.blocks = notes::NoteBlocks{
        notes::NoteBlock(notes::NoteBlockType::paragraph, text, false, (blockOf.isEmpty() ? id : blockOf) + "-b")};
    return KorvaNote(std::move(init));
}

QStringList texts(const KorvaMergeResult<KorvaNote> &result)
{
    QStringList list;
    for (const KorvaNote &page : result.items)
        list << page.title() + QStringLiteral(": ") + notes::textFromBlocks(page.blocks()) +
                    (page.parentId() ? QStringLiteral(" < ") + *page.parentId() : QString());
    list.sort();
    return list;
}

// The key of an open notebook, as the desktop program hands it to the merge.
std::function<KorvaOpenKeys()> keysOf(EncryptedNotesVault &book)
{
    return [&book] {
        KorvaOpenKeys keys;
        if (auto held = book.heldKey())
            keys.notes = KorvaOpenKey{held->first, held->second};
        return keys;
    };
}

// Writes `data` on the service as the next revision, as a device without merge uploads its copy.
void uploadAsOlderPeer(const SyncServer &server, Device &d, Json data)
{
    KorvaSyncClient client(server.settings());
    const auto &device = *d.workflow().device();
    const qint64 revision = wait(client.getSnapshot(device)).revision;
    for (auto &[scope, value] : data.items()) {
        (void)scope;
        if (value.is_object()) {
            value.erase("deletions");
            value.erase("removedAccounts");
        }
    }
    wait(client.putSnapshot(device, revision, wait(KorvaSyncPayloadCipher().sealWithKey(data, *device.syncKey))));
}

QStringList addresses(Device &d)
{
    QStringList list;
    for (const auto &account : wait(mail::KorvaMailRepository(d.dataDirectory(), false).loadAccounts()))
        list << account.email;
    return list;
}

void removeAccount(Device &d, const QString &email)
{
    mail::KorvaMailRepository repository(d.dataDirectory(), false);
    auto accounts = wait(repository.loadAccounts());
    accounts.removeIf([&](const mail::KorvaMailAccount &account) { return account.email == email; });
    wait(repository.saveAccounts(accounts));
    wait(mail::KorvaMailSecrets(d.messenger()).remove(email));
}

} // namespace

class TstSyncMerge : public QObject {
    Q_OBJECT

    QTemporaryDir _home;
    SyncServer _server;

    // A new profile on the first device, every other device paired to it; all sync every scope.
    void connect(const QList<Device *> &devices, KorvaSyncPreferences scopes = {true, true, true})
    {
        Device &first = *devices.first();
        QVERIFY(wait(first.workflow().createProfile()).ok);
        for (Device *joining : devices.mid(1)) {
            std::optional<KorvaPairingTicket> ticket;
            QVERIFY(wait(first.workflow().showPairing(&ticket)).ok);
            auto joinTask = joining->workflow().joinProfile(
                ticket->qrValue(), QStringLiteral("Diğer cihaz"), [](const QString &) {},
                std::chrono::milliseconds(20));
            for (int i = 0; i < 200 && first.workflow().pendingRequests().isEmpty(); ++i) {
                wait(first.workflow().loadPendingRequests());
                if (first.workflow().pendingRequests().isEmpty())
                    QTest::qWait(10);
            }
            QCOMPARE(first.workflow().pendingRequests().size(), 1);
            QVERIFY(wait(first.workflow().decidePairing(first.workflow().pendingRequests().first(), true)).ok);
            QVERIFY(wait(std::move(joinTask)).ok);
        }
        for (Device *device : devices)
            QVERIFY(device->workflow().savePreferences(scopes).ok);
    }

    static KorvaSyncOutcome sync(Device &d, KorvaSyncQuestions questions)
    {
        KorvaSyncOutcome outcome = wait(d.workflow().syncSelectedData(std::move(questions)));
        if (!outcome.detail.isEmpty())
            qWarning() << "sync failed:" << outcome.detail;
        return outcome;
    }

private slots:
    void initTestCase()
    {
        QVERIFY(_home.isValid());
        qputenv("LOCALAPPDATA", _home.path().toLocal8Bit());
        QVERIFY(_server.start());
    }

    // The rules where no server is needed to show them: without a base, the same text saved on
    // both sides is no conflict, and a copy already there is not made again; a deletion record
    // keeps away only what was not changed after it; a page whose parent is gone becomes a root.
    void rulesWithoutBase()
    {
        const QList<KorvaNote> mine{note("p", "Plan", "aynı", 10),
                                    note("k", "Kopya", "ben", 20),
                                    note("k2", "Kopya (çakışan kopya)", "sen", 20, std::nullopt, "k"),
                                    note("old", "Eski", "x", 5),
                                    note("new", "Yeni", "y", 50),
                                    note("child", "Alt", "z", 5, "gone")};
        const QList<KorvaNote> theirs{note("p", "Plan", "aynı", 30), note("k", "Kopya", "sen", 10)};
        const KorvaSyncDeletions deleted{{"old", 40}, {"new", 40}, {"gone", 40}};
        const auto merged = mergeNotePages(std::nullopt, mine, theirs, deleted, 100);
        QCOMPARE(texts(merged),
                 (QStringList{"Alt: z", "Kopya (çakışan kopya): sen", "Kopya: ben", "Plan: aynı", "Yeni: y"}));
        QCOMPARE(merged.conflictCopies, 0);
        QCOMPARE(merged.deletions.keys().size(), 2); // "old" and "gone" stay deleted; "new" lives again
        QVERIFY(!merged.deletions.contains("new"));

        // A record older than a year still keeps its page away, but travels no further.
        const isotime::Micros day = 24LL * 3600 * 1000 * 1000;
        const auto aged = mergeNotePages(std::nullopt, {}, {note("aged", "Eski", "x", day)},
                                         {{"aged", 2 * day}, {"recent", 100 * day}}, 400 * day);
        QVERIFY(aged.items.isEmpty());
        QCOMPARE(aged.deletions.keys(), QStringList{"recent"});
    }

    // Each device added its own page, entry and mail account; B never saw A's data. The copy on the
    // service was written by an upload, as a device without merge writes it: no deletion records.
    void bothSidesAdded()
    {
        Device a(_server), b(_server);
        connect({&a, &b});
        addPage(a, QStringLiteral("A sayfası"), QStringLiteral("A'nın notu"));
        saveEntry(a, {.title = QStringLiteral("A kaydı"), .password = QStringLiteral("a-gizli")});
        addAccount(a, QStringLiteral("Ortak@Example.org"), QStringLiteral("a-posta"));
        addAccount(a, QStringLiteral("a@example.org"), QStringLiteral("a-yalnız"));
        QCOMPARE(sync(a, merging()).message, QStringLiteral("İlk şifreli eşitleme tamamlandı · sürüm 1."));
        QVERIFY(!remoteMap(_server, a)["notes"].contains("deletions"));

        addPage(b, QStringLiteral("B sayfası"), QStringLiteral("B'nin notu"));
        saveEntry(b, {.title = QStringLiteral("B kaydı"), .password = QStringLiteral("b-gizli")});
        addAccount(b, QStringLiteral("ortak@example.org"), QStringLiteral("b-posta"));
        addAccount(b, QStringLiteral("b@example.org"), QStringLiteral("b-yalnız"));
        Asked asked;
        QCOMPARE(sync(b, merging(&asked)).message, kMerged + QStringLiteral(" · sürüm 2."));
        QCOMPARE(asked.directions, 1);
        QCOMPARE(asked.secrets, (QList<KorvaMergeSecret>{KorvaMergeSecret::notesLocal, KorvaMergeSecret::vaultLocal}));

        const QStringList bothPages{QStringLiteral("A sayfası: A'nın notu"), QStringLiteral("B sayfası: B'nin notu")};
        const QStringList bothEntries{QStringLiteral("A kaydı: a-gizli"), QStringLiteral("B kaydı: b-gizli")};
        QCOMPARE(pageTexts(b), bothPages);
        QCOMPARE(entryTexts(b), bothEntries);
        // Mail by address: A's record and password for the shared one, each side's own kept.
        const auto accounts = wait(mail::KorvaMailRepository(b.dataDirectory(), false).loadAccounts());
        QStringList addresses;
        for (const auto &account : accounts)
            addresses << account.email;
        QCOMPARE(addresses, (QStringList{"Ortak@Example.org", "a@example.org", "b@example.org"}));
        mail::KorvaMailSecrets secrets(b.messenger());
        QCOMPARE(wait(secrets.read(QStringLiteral("ortak@example.org"))), QStringLiteral("a-posta"));
        QCOMPARE(wait(secrets.read(QStringLiteral("a@example.org"))), QStringLiteral("a-yalnız"));
        QCOMPARE(wait(secrets.read(QStringLiteral("b@example.org"))), QStringLiteral("b-yalnız"));

        // A changed nothing since its upload: `now` merges without a question or a password.
        Asked quiet;
        KorvaSyncQuestions questions = merging(&quiet);
        questions.mergeWithoutAskingWhenPossible = true;
        QCOMPARE(sync(a, std::move(questions)).message, kMerged + QStringLiteral(" · sürüm 2."));
        QCOMPARE(quiet.directions, 0);
        QVERIFY(quiet.secrets.isEmpty());
        QCOMPARE(pageTexts(a), bothPages);
        QCOMPARE(entryTexts(a), bothEntries);
        QCOMPARE(wait(mail::KorvaMailRepository(a.dataDirectory(), false).loadAccounts()).size(), 3);
    }

    // The same page and entry changed on both devices since their last sync: the newer version
    // wins, the other stays as a marked copy; further syncs make no more copies.
    void sameItemChangedOnBothSides()
    {
        Device a(_server), b(_server);
        connect({&a, &b});
        const KorvaNote page = addPage(a, QStringLiteral("Plan"), QStringLiteral("ilk hali"));
        const KorvaNote renamed = addPage(a, QStringLiteral("Liste"), QStringLiteral("süt"));
        KorvaVaultEntry entry = saveEntry(a, {.title = QStringLiteral("Banka"), .password = QStringLiteral("eski")});
        QVERIFY(sync(a, merging()).ok);
        QVERIFY(sync(b, merging()).message.startsWith(QStringLiteral("İlk eşitleme tamamlandı")));

        editPage(a, page.id(), QStringLiteral("A'nın hali"));
        entry.password = QStringLiteral("a-parola");
        saveEntry(a, entry);
        QCOMPARE(sync(a, merging()).message, kMerged + QStringLiteral(" · sürüm 2."));

        editPage(b, page.id(), QStringLiteral("B'nin hali")); // the newer one
        entry.password = QStringLiteral("b-parola");
        saveEntry(b, entry);
        {
            // Only the title changed here, only the text there: both changes kept, no copy.
            EncryptedNotesVault book(notesFolder(b));
            wait(book.unlock(kNotesPassword));
            for (const KorvaNote &p : book.notes())
                if (p.id() == renamed.id())
                    wait(book.savePage(p.copyWith({.title = QStringLiteral("Alışveriş")})));
        }
        editPage(a, renamed.id(), QStringLiteral("süt, ekmek"));
        QVERIFY(sync(a, merging()).ok);

        const KorvaSyncOutcome merged = sync(b, merging());
        QCOMPARE(merged.message,
                 kMerged + QStringLiteral("; iki cihazda da değişen 2 kayıt “(çakışan kopya)” olarak ayrıca saklandı "
                                          "· sürüm 4."));
        const QStringList expectedPages{QStringLiteral("Alışveriş: süt, ekmek"),
                                        QStringLiteral("Plan (çakışan kopya): A'nın hali"),
                                        QStringLiteral("Plan: B'nin hali")};
        const QStringList expectedEntries{QStringLiteral("Banka (çakışan kopya): a-parola"),
                                          QStringLiteral("Banka: b-parola")};
        QCOMPARE(pageTexts(b), expectedPages);
        QCOMPARE(entryTexts(b), expectedEntries);

        for (int round = 0; round < 2; ++round)
            for (Device *d : {&a, &b}) {
                const KorvaSyncOutcome again = sync(*d, merging());
                QVERIFY2(again.ok, qPrintable(again.message));
            }
        for (Device *d : {&a, &b}) {
            QCOMPARE(pageTexts(*d), expectedPages);
            QCOMPARE(entryTexts(*d), expectedEntries);
        }
    }

    // A deletes pages and an entry; B edits one of those pages and adds a child under another.
    // Three devices: deletions do not come back after a merge, on a download (which reads no
    // deletion records), or on a device that lost its base; the edit beats the deletion; the child
    // of a deleted page becomes a root page.
    void deletionsTravel()
    {
        Device a(_server), b(_server), c(_server);
        connect({&a, &b, &c});
        addPage(a, QStringLiteral("Kalan"), QStringLiteral("kalır"));
        const KorvaNote gone = addPage(a, QStringLiteral("Silinen"), QStringLiteral("gider"));
        const KorvaNote edited = addPage(a, QStringLiteral("Düzenlenen"), QStringLiteral("eski metin"));
        const KorvaNote parent = addPage(a, QStringLiteral("Üst"), QStringLiteral("üst sayfa"));
        const KorvaVaultEntry doomed = saveEntry(a, {.title = QStringLiteral("Eski kayıt")});
        saveEntry(a, {.title = QStringLiteral("Kalan kayıt")});
        QVERIFY(sync(a, merging()).ok);
        QVERIFY(sync(b, merging()).ok);
        QVERIFY(sync(c, merging()).ok);
        const QByteArray oldNotebook = *files::readAll(c.coordinator().notesVaultFile());
        const QByteArray oldVault = *files::readAll(c.coordinator().passwordVaultFile());

        for (const QString &id : {gone.id(), edited.id(), parent.id()})
            deletePage(a, id);
        {
            EncryptedKorvaVault vault(QDir(a.dataDirectory()).filePath("KorvaKasa"));
            wait(vault.unlock(kVaultPassword));
            wait(vault.deleteEntry(doomed.id));
        }
        QVERIFY(sync(a, merging()).ok);

        editPage(b, edited.id(), QStringLiteral("B düzenledi"));
        const KorvaNote child = addPage(b, QStringLiteral("Alt"), QStringLiteral("alt sayfa"), parent.id());
        saveEntry(b, {.title = QStringLiteral("B kaydı")});
        QVERIFY(sync(b, merging()).ok);
        const QStringList expected{QStringLiteral("Alt: alt sayfa"), QStringLiteral("Düzenlenen: B düzenledi"),
                                   QStringLiteral("Kalan: kalır")};
        const QStringList expectedEntries{QStringLiteral("B kaydı: "), QStringLiteral("Kalan kayıt: ")};
        QCOMPARE(pageTexts(b), expected);
        QCOMPARE(entryTexts(b), expectedEntries);
        for (const KorvaNote &p : pages(b))
            if (p.id() == child.id())
                QVERIFY(!p.parentId());
        const Json travelled = remoteMap(_server, b);
        QVERIFY(travelled["notes"]["deletions"].contains(json::utf8(gone.id())));
        QVERIFY(!travelled["notes"]["deletions"].contains(json::utf8(edited.id())));
        QVERIFY(travelled["vault"]["deletions"].contains(json::utf8(doomed.id)));

        QVERIFY(sync(a, merging()).ok);
        QCOMPARE(sync(c, downloading()).message,
                 QStringLiteral("Sunucudaki seçili bölümler bu cihaza alındı · sürüm 3."));
        for (Device *d : {&a, &c}) {
            QCOMPARE(pageTexts(*d), expected);
            QCOMPARE(entryTexts(*d), expectedEntries);
        }

        // C gets its old files back and loses its base (as a device that never merged): the records
        // keep the deleted pages and entry away. Without a base C's old version of the edited page
        // counts as changed on both sides, so it stays as a marked copy.
        files::writeAtomic(c.coordinator().notesVaultFile(), oldNotebook);
        files::writeAtomic(c.coordinator().passwordVaultFile(), oldVault);
        QDir(QDir(c.dataDirectory()).filePath("sync_base")).removeRecursively();
        QVERIFY(sync(c, merging()).ok);
        QCOMPARE(
            pageTexts(c),
            (QStringList{QStringLiteral("Alt: alt sayfa"), QStringLiteral("Düzenlenen (çakışan kopya): eski metin"),
                         QStringLiteral("Düzenlenen: B düzenledi"), QStringLiteral("Kalan: kalır")}));
        QCOMPARE(entryTexts(c), expectedEntries);
    }

    // Another device writes while B merges: B's upload gets 409, B merges again with the newer
    // copy (without asking for the password again) and nothing of either is lost.
    void conflictDuringMergeUpload()
    {
        Device a(_server), b(_server), c(_server);
        connect({&a, &b, &c}, {false, true, false});
        addPage(a, QStringLiteral("Ortak"), QStringLiteral("ortak"));
        QVERIFY(sync(a, merging()).ok);
        QVERIFY(sync(b, merging()).ok);
        QVERIFY(sync(c, merging()).ok);
        addPage(a, QStringLiteral("A sayfası"), QStringLiteral("a"));
        QVERIFY(sync(a, merging()).ok);
        addPage(b, QStringLiteral("B sayfası"), QStringLiteral("b"));
        addPage(c, QStringLiteral("C sayfası"), QStringLiteral("c"));

        Asked asked;
        KorvaSyncQuestions questions = merging(&asked);
        auto give = questions.askMergeSecret;
        bool overtaken = false;
        questions.askMergeSecret = [&, give](KorvaMergeSecret which) -> QCoro::Task<std::optional<QString>> {
            if (!overtaken) {
                overtaken = true;
                auto other = c.workflow().syncSelectedData(merging());
                const KorvaSyncOutcome written = co_await other;
                if (!written.ok)
                    qWarning() << "C's merge failed:" << written.message;
            }
            auto asking = give(which);
            co_return co_await asking;
        };
        const KorvaSyncOutcome merged = sync(b, std::move(questions));
        QCOMPARE(merged.message, kMerged + QStringLiteral(" · sürüm 4."));
        QCOMPARE(asked.secrets, QList<KorvaMergeSecret>{KorvaMergeSecret::notesLocal});
        const QStringList all{QStringLiteral("A sayfası: a"), QStringLiteral("B sayfası: b"),
                              QStringLiteral("C sayfası: c"), QStringLiteral("Ortak: ortak")};
        QCOMPARE(pageTexts(b), all);
        QVERIFY(sync(a, merging()).ok);
        QVERIFY(sync(c, merging()).ok);
        QCOMPARE(pageTexts(a), all);
        QCOMPARE(pageTexts(c), all);
    }

    // What a merge that keeps one side's file as it is deleted is recorded too: at once when a key
    // is at hand (the notebook open here), else at the next merge that opens the files. This
    // device keeps its records, so an upload from a device without merge (its own old pages, no
    // records) brings nothing back, and is looked into before it is taken as it is.
    void deletionsOfOneSidedMerges()
    {
        Device a(_server), b(_server);
        connect({&a, &b}, {false, true, false});
        addPage(a, QStringLiteral("Kalan"), QStringLiteral("kalır"));
        const KorvaNote first = addPage(a, QStringLiteral("Birinci"), QStringLiteral("gider"));
        const KorvaNote second = addPage(a, QStringLiteral("İkinci"), QStringLiteral("o da gider"));
        QVERIFY(sync(a, merging()).ok);
        QVERIFY(sync(b, merging()).ok);
        const auto deletions = [&] {
            const Json data = remoteMap(_server, a);
            return data["notes"].contains("deletions") ? data["notes"]["deletions"] : Json::object();
        };

        // With the notebook open: no question, the deletion travels at once.
        deletePage(a, first.id());
        {
            EncryptedNotesVault book(notesFolder(a));
            wait(book.unlock(kNotesPassword));
            Asked asked;
            KorvaSyncQuestions questions = merging(&asked);
            questions.mergeWithoutAskingWhenPossible = true;
            questions.openKeys = keysOf(book);
            QCOMPARE(sync(a, std::move(questions)).message, kMerged + QStringLiteral(" · sürüm 2."));
            QVERIFY(asked.secrets.isEmpty());
            QVERIFY(book.isUnlocked());
        }
        QVERIFY(deletions().contains(json::utf8(first.id())));

        // Without a key: nothing is asked now.
        deletePage(a, second.id());
        Asked quiet;
        KorvaSyncQuestions questions = merging(&quiet);
        questions.mergeWithoutAskingWhenPossible = true;
        QVERIFY(sync(a, questions).ok);
        QVERIFY(quiet.secrets.isEmpty() && quiet.directions == 0);
        QVERIFY(!deletions().contains(json::utf8(second.id())));

        // B, without merge, uploads its pages: the deleted two among them, no records.
        addPage(b, QStringLiteral("B sayfası"), QStringLiteral("b"));
        uploadAsOlderPeer(_server, a, wait(b.coordinator().collect({false, true, false})));
        QVERIFY(sync(a, questions).ok);
        QCOMPARE(quiet.directions, 1);
        QCOMPARE(quiet.secrets, QList<KorvaMergeSecret>{KorvaMergeSecret::notesLocal});
        const QStringList expected{QStringLiteral("B sayfası: b"), QStringLiteral("Kalan: kalır")};
        QCOMPARE(pageTexts(a), expected);
        QVERIFY(deletions().contains(json::utf8(first.id())));
        QVERIFY(deletions().contains(json::utf8(second.id())));
        QVERIFY(sync(b, merging()).ok);
        QCOMPARE(pageTexts(b), expected);
        // Nothing of the records lies on disk in the clear.
        const QByteArray kept = *files::readAll(a.coordinator().recordsFile());
        QVERIFY(!kept.contains(first.id().toUtf8()));
    }

    // A vault save while the merge replaces the open vault's file: one already writing when the
    // merge comes to write, and one started while the merge writes and reopens. Neither is lost,
    // nor does either write over the merged file (which would later read as A's entry deleted).
    void saveDuringMerge_data()
    {
        QTest::addColumn<bool>("startedBeforeHold");
        QTest::newRow("already writing") << true;
        QTest::newRow("started meanwhile") << false;
    }

    void saveDuringMerge()
    {
        QFETCH(bool, startedBeforeHold);
        Device a(_server), b(_server);
        connect({&a, &b}, {false, false, true});
        saveEntry(a, {.title = QStringLiteral("A kaydı"), .password = QStringLiteral("a")});
        QVERIFY(sync(a, merging()).ok);
        saveEntry(b, {.title = QStringLiteral("B kaydı"), .password = QStringLiteral("b")});

        EncryptedKorvaVault open(QDir(b.dataDirectory()).filePath("KorvaKasa"));
        wait(open.unlock(kVaultPassword));
        std::optional<QCoro::Task<KorvaVaultEntry>> saving;
        const auto questions = [&](bool interfere) {
            KorvaSyncQuestions q = merging();
            q.mergeWithoutAskingWhenPossible = true;
            q.openKeys = [&open] {
                KorvaOpenKeys keys;
                if (auto held = open.heldKey())
                    keys.vault = KorvaOpenKey{held->first, held->second};
                return keys;
            };
            q.reopenOpenVaults = [&open]() -> QCoro::Task<> {
                auto reopening = open.reopen();
                co_await reopening;
            };
            q.holdOpenVaults = [&, interfere]() -> QCoro::Task<std::shared_ptr<void>> {
                const KorvaVaultEntry entry{.id = EncryptedKorvaVault::newId(),
                                            .title = QStringLiteral("Yeni kayıt"),
                                            .password = QStringLiteral("yeni")};
                if (interfere && startedBeforeHold)
                    saving.emplace(open.save(entry));
                auto holding = open.holdWrites();
                std::shared_ptr<void> hold = co_await holding;
                if (interfere && !startedBeforeHold)
                    saving.emplace(open.save(entry));
                co_return hold;
            };
            return q;
        };
        QVERIFY(sync(b, questions(true)).ok);
        QVERIFY(saving);
        QCOMPARE(wait(std::move(*saving)).title, QStringLiteral("Yeni kayıt"));
        QVERIFY(sync(b, questions(false)).ok);
        QVERIFY(sync(a, merging()).ok);

        const QStringList all{QStringLiteral("A kaydı: a"), QStringLiteral("B kaydı: b"),
                              QStringLiteral("Yeni kayıt: yeni")};
        QStringList inMemory;
        for (const KorvaVaultEntry &entry : open.entries())
            inMemory << entry.title + QStringLiteral(": ") + entry.password;
        inMemory.sort();
        QCOMPARE(inMemory, all);
        QCOMPARE(entryTexts(b), all);
        QCOMPARE(entryTexts(a), all);
    }

    // A removed mail account stays removed on the other device and against an older peer's upload;
    // added again, it stays.
    void mailAccountRemovals()
    {
        Device a(_server), b(_server);
        connect({&a, &b}, {true, false, false});
        addAccount(a, QStringLiteral("kalan@example.org"), QStringLiteral("k"));
        addAccount(a, QStringLiteral("Giden@example.org"), QStringLiteral("g"));
        KorvaSyncQuestions quiet = merging();
        quiet.mergeWithoutAskingWhenPossible = true;
        QVERIFY(sync(a, quiet).ok);
        QVERIFY(sync(b, quiet).ok);
        const Json olderCopy = remoteMap(_server, a);
        const QStringList both{QStringLiteral("kalan@example.org"), QStringLiteral("Giden@example.org")};
        QCOMPARE(addresses(b), both);

        removeAccount(a, QStringLiteral("Giden@example.org"));
        QVERIFY(sync(a, quiet).ok);
        QVERIFY(sync(b, quiet).ok);
        QCOMPARE(addresses(b), QStringList{QStringLiteral("kalan@example.org")});
        QCOMPARE(wait(mail::KorvaMailSecrets(b.messenger()).read(QStringLiteral("giden@example.org"))), std::nullopt);

        uploadAsOlderPeer(_server, a, olderCopy);
        QVERIFY(sync(b, quiet).ok);
        QVERIFY(sync(a, quiet).ok);
        QCOMPARE(addresses(a), QStringList{QStringLiteral("kalan@example.org")});
        QCOMPARE(addresses(b), QStringList{QStringLiteral("kalan@example.org")});

        addAccount(b, QStringLiteral("giden@example.org"), QStringLiteral("yeni"));
        QVERIFY(sync(b, quiet).ok);
        QVERIFY(sync(a, quiet).ok);
        QVERIFY(sync(b, quiet).ok);
        for (Device *d : {&a, &b}) {
            QCOMPARE(addresses(*d),
                     (QStringList{QStringLiteral("kalan@example.org"), QStringLiteral("giden@example.org")}));
            QCOMPARE(wait(mail::KorvaMailSecrets(d->messenger()).read(QStringLiteral("giden@example.org"))),
                     QStringLiteral("yeni"));
        }
    }

    // Other devices write before each of B's merge uploads: after three 409s B says so and its
    // stores, base and revision are as they were.
    void givesUpAfterRepeatedConflicts()
    {
        Device a(_server), b(_server);
        connect({&a, &b}, {false, true, false});
        addPage(a, QStringLiteral("Ortak"), QStringLiteral("ortak"));
        QVERIFY(sync(a, merging()).ok);
        QVERIFY(sync(b, merging()).ok);
        addPage(a, QStringLiteral("A sayfası"), QStringLiteral("a"));
        QVERIFY(sync(a, merging()).ok);
        addPage(b, QStringLiteral("B sayfası"), QStringLiteral("b"));
        const QByteArray notebook = *files::readAll(b.coordinator().notesVaultFile());
        const QByteArray base = *files::readAll(b.coordinator().baseFile(true));
        const qint64 revision = b.coordinator().lastRevision();

        int writes = 0;
        KorvaSyncQuestions questions = merging();
        // Called before each merge attempt: another device writes a new revision meanwhile.
        questions.openKeys = [&] {
            ++writes;
            uploadAsOlderPeer(_server, a, remoteMap(_server, a));
            return KorvaOpenKeys{};
        };
        const KorvaSyncOutcome outcome = sync(b, std::move(questions));
        QVERIFY(!outcome.ok);
        QCOMPARE(outcome.message, workflow_messages::mergeGaveUp.arg(kMergeAttempts));
        QCOMPARE(writes, kMergeAttempts);
        QCOMPARE(*files::readAll(b.coordinator().notesVaultFile()), notebook);
        QCOMPARE(*files::readAll(b.coordinator().baseFile(true)), base);
        QCOMPARE(b.coordinator().lastRevision(), revision);
    }

    // A password change re-seals the kept base under the new key.
    void passwordChangeResealsTheBase()
    {
        Device a(_server);
        connect({&a}, {false, true, false});
        addPage(a, QStringLiteral("Sayfa"), QStringLiteral("metin"));
        QVERIFY(sync(a, merging()).ok);
        const QString next = QStringLiteral("yepyeni not parolası");
        {
            EncryptedNotesVault book(notesFolder(a));
            wait(book.unlock(kNotesPassword));
            wait(book.changePassword(kNotesPassword, next));
        }
        const QByteArray base = *files::readAll(a.coordinator().baseFile(true));
        const QByteArray key = wait(notes::deriveNotebookKey(next, notes::notebookFileSalt(base)));
        QCOMPARE(notes::readNotebookFile(base, key).size(), 1);
        QCOMPARE(notes::notebookFileSalt(base),
                 notes::notebookFileSalt(*files::readAll(a.coordinator().notesVaultFile())));
    }

    // B's notebook has another master password than A's: the merge asks for A's once; a wrong one
    // (or none) changes nothing here or on the service, and the merged file opens with B's.
    void otherSidePassword()
    {
        Device a(_server), b(_server);
        connect({&a, &b}, {false, true, false});
        const QString mine = QStringLiteral("B'nin başka parolası!");
        addPage(a, QStringLiteral("A sayfası"), QStringLiteral("a"));
        QVERIFY(sync(a, merging()).ok);
        addPage(b, QStringLiteral("B sayfası"), QStringLiteral("b"), std::nullopt, mine);
        const QByteArray before = *files::readAll(b.coordinator().notesVaultFile());

        struct Case {
            QString local;
            std::optional<QString> other;
            QString message;
        };
        const QList<Case> refused{
            {QStringLiteral("yanlış parola 123"), kNotesPassword, QStringLiteral("Ana parola doğru değil.")},
            {mine, QStringLiteral("yanlış parola 123"), QStringLiteral("Ana parola doğru değil.")},
            {mine, std::nullopt, QString()}, // cancelled
        };
        for (const Case &row : refused) {
            const KorvaSyncOutcome outcome = sync(b, merging(nullptr, row.local, row.other));
            QVERIFY(!outcome.ok);
            QCOMPARE(outcome.message, row.message);
            QCOMPARE(*files::readAll(b.coordinator().notesVaultFile()), before);
            QCOMPARE(b.coordinator().lastRevision(), 0);
            QCOMPARE(wait(KorvaSyncClient(_server.settings()).getSnapshot(*a.workflow().device())).revision, 1);
        }

        Asked asked;
        QCOMPARE(sync(b, merging(&asked, mine, kNotesPassword)).message, kMerged + QStringLiteral(" · sürüm 2."));
        QCOMPARE(asked.secrets, (QList<KorvaMergeSecret>{KorvaMergeSecret::notesLocal, KorvaMergeSecret::notesOther}));
        QCOMPARE(pageTexts(b, mine), (QStringList{QStringLiteral("A sayfası: a"), QStringLiteral("B sayfası: b")}));
    }
};

QTEST_GUILESS_MAIN(TstSyncMerge)
#include "tst_sync_merge.moc"
