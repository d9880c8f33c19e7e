// The merge answer of "Şimdi eşitle": both data maps combined scope by scope, see sync_merge.h.

#include "app/core/crypto.h"
#include "app/core/files.h"
#include "app/core/worker.h"
#include "app/features/mail/mail_account.h"
#include "app/features/notes/encrypted_notes_vault.h"
#include "app/features/sync/korva_sync_client.h"
#include "app/features/sync/korva_sync_coordinator.h"
#include "app/features/sync/sync_merge.h"
#include "app/features/vault/encrypted_vault.h"

#include <QDir>
#include <QFile>
#include <QSet>
#include <QThreadPool>

namespace korva::sync {

namespace {

namespace m = coordinator_messages;

[[noreturn]] void fail(const QString &message)
{
    throw KorvaSyncClientException(message);
}

// These overloads of idOf and updatedAtOf let the templates below handle notebook pages, which
// have accessors, and vault entries, which have plain members, with the same code.
QString idOf(const notes::KorvaNote &page)
{
    return page.id();
}

QString idOf(const vault::KorvaVaultEntry &entry)
{
    return entry.id;
}

isotime::Micros updatedAtOf(const notes::KorvaNote &page)
{
    return page.updatedAt();
}

isotime::Micros updatedAtOf(const vault::KorvaVaultEntry &entry)
{
    return entry.updatedAt;
}

// Accepts any JSON value: for something that is not an object it returns nullptr, so calls can be
// chained on unchecked input. The pointer leads into `object` and must not outlive it.
const Json *member(const Json &object, const char *key)
{
    if (!object.is_object())
        return nullptr;
    const auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

// A store's own message (a damaged file) reaches the card unchanged.
template <typename F> auto storeMessage(F &&function) -> decltype(function())
{
    // The order of the handlers matters: KorvaSyncClientException is itself a korva::Error and has
    // to pass first, as it is. KorvaMergeCancelled is no korva::Error, so it goes through here
    // untouched and stays recognisable as a cancellation.
    try {
        return function();
    } catch (const KorvaSyncClientException &) {
        throw;
    } catch (const korva::Error &error) {
        throw KorvaSyncClientException(error.message());
    }
}

// One of the two policies that the templates take as `Files`: it names the item type, the
// exception for a wrong key, and how to read, write, combine and wipe. Both policies must offer
// the same members with the same signatures.
struct NotebookFiles {
    using Item = notes::KorvaNote;
    using Wrong = notes::WrongMasterPassword;
    static QByteArray salt(const QByteArray &bytes) { return notes::notebookFileSalt(bytes); }
    static QCoro::Task<QByteArray> derive(QString password, QByteArray salt)
    {
        return notes::deriveNotebookKey(std::move(password), std::move(salt));
    }
    static QList<Item> read(const QByteArray &bytes, const QByteArray &key)
    {
        return notes::readNotebookFile(bytes, key);
    }
    static QByteArray write(const QList<Item> &items, const QByteArray &key, const QByteArray &salt)
    {
        return notes::writeNotebookFile(items, key, salt);
    }
    static KorvaMergeResult<Item> combine(const std::optional<QList<Item>> &base, const QList<Item> &local,
                                          const QList<Item> &remote, const KorvaSyncDeletions &deletions,
                                          isotime::Micros now)
    {
        return mergeNotePages(base, local, remote, deletions, now);
    }
    static void wipe(QList<Item> &items)
    {
        for (Item &item : items)
            item.wipe();
        items.clear();
    }
};

// The vault counterpart of NotebookFiles. The merge logic itself does not differ between the two
// stores; what differs by scope, such as unlock keys, is decided in mergeScope.
struct VaultFiles {
    using Item = vault::KorvaVaultEntry;
    using Wrong = vault::WrongVaultPassword;
    static QByteArray salt(const QByteArray &bytes) { return vault::vaultFileSalt(bytes); }
    static QCoro::Task<QByteArray> derive(QString password, QByteArray salt)
    {
        return vault::deriveVaultKey(std::move(password), std::move(salt));
    }
    static QList<Item> read(const QByteArray &bytes, const QByteArray &key) { return vault::readVaultFile(bytes, key); }
    static QByteArray write(const QList<Item> &items, const QByteArray &key, const QByteArray &salt)
    {
        return vault::writeVaultFile(items, key, salt);
    }
    static KorvaMergeResult<Item> combine(const std::optional<QList<Item>> &base, const QList<Item> &local,
                                          const QList<Item> &remote, const KorvaSyncDeletions &deletions,
                                          isotime::Micros now)
    {
        return mergeVaultEntries(base, local, remote, deletions, now);
    }
    static void wipe(QList<Item> &items)
    {
        // Just these members are overwritten before the list is cleared, so a further secret
        // member of an entry needs its own line here.
        for (Item &item : items) {
            crypto::cleanse(item.password);
            crypto::cleanse(item.notes);
            crypto::cleanse(item.totp);
            for (auto &field : item.fields)
                crypto::cleanse(field.second);
        }
        items.clear();
    }
};

// The file under `key` on a worker; none when the key does not open it.
template <typename Files>
QCoro::Task<std::optional<QList<typename Files::Item>>> openFile(QByteArray bytes, QByteArray key)
{
    using Items = QList<typename Files::Item>;
    // Detaching gives this copy a buffer that no other QByteArray shares, so whatever SecretBytes
    // does with it cannot reach the caller's key.
    key.detach();
    auto open = [bytes = std::move(bytes), key = crypto::SecretBytes(std::move(key))]() -> std::optional<Items> {
        // Only the store's "wrong key" exception becomes none, which lets callers try the next
        // key. Anything else, such as a damaged file, is not a matter of keys and leaves the job
        // as an error.
        try {
            return Files::read(bytes, key.bytes());
        } catch (const typename Files::Wrong &) {
            return std::nullopt;
        }
    };
    auto job = worker::runOnPool(QThreadPool::globalInstance(), std::move(open));
    auto outcome = co_await job;
    // The result is taken inside storeMessage, so a store error raised by the job reaches the
    // caller as a KorvaSyncClientException with the same text.
    co_return storeMessage([&] { return worker::take(outcome); });
}

// The key is kept beside the items because it is needed again: this device's key seals the merged
// file, and both keys go into the ring that opens the base.
template <typename Files> struct Opened {
    QList<typename Files::Item> items;
    crypto::SecretBytes key;
};

template <typename Files>
QCoro::Task<std::optional<Opened<Files>>> openWithPassword(QByteArray bytes, QByteArray salt, QString password)
{
    // The key depends on the password and the salt, so the same password has to be derived again
    // for each file with another salt. A password that does not fit returns none, not an
    // exception.
    auto deriving = Files::derive(std::move(password), std::move(salt));
    crypto::SecretBytes key(co_await deriving);
    auto opening = openFile<Files>(std::move(bytes), key.bytes());
    std::optional<QList<typename Files::Item>> items = co_await opening;
    if (!items)
        co_return std::nullopt;
    co_return Opened<Files>{std::move(*items), std::move(key)};
}

// The keys at hand without asking: those of stores open here, the unlock keys that travel, and
// whatever key opened a file earlier in this merge.
struct KeyRing {
    QList<KorvaOpenKey> keys;
    QStringList passwords;

    ~KeyRing()
    {
        // Both lists are overwritten when the ring goes away, also when a merge ends in an
        // exception or a cancellation.
        for (KorvaOpenKey &key : keys)
            crypto::cleanse(key.key);
        for (QString &password : passwords)
            crypto::cleanse(password);
    }
    void addKey(const QByteArray &key, const QByteArray &salt)
    {
        // Copying through the raw data makes a separate buffer instead of a shared one, so the
        // ring wipes its own copy and leaves the caller's key usable.
        QByteArray copy(key.constData(), key.size());
        keys.append({std::move(copy), salt});
    }
};

template <typename Files> std::optional<QByteArray> saltOf(const QByteArray &bytes)
{
    // Bytes without a readable salt just mean that no key can fit. mergeFiles reads the salts of
    // the two sides directly instead, because there a damaged file must stop the merge.
    try {
        return Files::salt(bytes);
    } catch (const std::exception &) {
        return std::nullopt;
    }
}

// The file opened with the first key of the ring that fits; none when none does.
template <typename Files>
QCoro::Task<std::optional<QList<typename Files::Item>>> openWithRing(QByteArray bytes, const KeyRing &ring)
{
    const auto salt = saltOf<Files>(bytes);
    if (!salt)
        co_return std::nullopt;
    // Ready keys come first because they need no derivation. One made for another salt cannot open
    // this file and is skipped without a worker job.
    for (const KorvaOpenKey &key : ring.keys) {
        if (key.salt != *salt)
            continue;
        auto opening = openFile<Files>(bytes, key.key);
        auto items = co_await opening;
        if (items)
            co_return items;
    }
    // A password is not tied to a salt, so each one is derived against this file's salt until one
    // opens it.
    for (const QString &password : ring.passwords) {
        auto opening = openWithPassword<Files>(bytes, *salt, password);
        auto opened = co_await opening;
        if (opened)
            co_return std::move(opened->items);
    }
    co_return std::nullopt;
}

// Empties `items`: the decrypted contents are wiped as soon as the ids are out, so the list cannot
// be used after the call.
template <typename Files> QSet<QString> idsOf(QList<typename Files::Item> &items)
{
    QSet<QString> ids;
    for (const auto &item : items)
        ids.insert(idOf(item));
    Files::wipe(items);
    return ids;
}

// What the older file held that the newer one does not: deleted in between, at `when`.
template <typename Files>
QCoro::Task<std::optional<KorvaSyncDeletions>> deletedBetween(QByteArray older, QByteArray newer, const KeyRing &ring,
                                                              isotime::Micros when)
{
    auto openingOlder = openWithRing<Files>(std::move(older), ring);
    auto before = co_await openingOlder;
    // None means "cannot tell", because one of the files did not open; an empty list means that
    // nothing was deleted. mergeScope depends on the difference to decide whether the older file
    // has to wait for a key.
    if (!before)
        co_return std::nullopt;
    QSet<QString> gone = idsOf<Files>(*before);
    auto openingNewer = openWithRing<Files>(std::move(newer), ring);
    auto after = co_await openingNewer;
    if (!after)
        co_return std::nullopt;
    // With ids a, b, c in the older file and a, c, d in the newer one, b remains and is recorded
    // at `when`. The new d plays no part.
    gone.subtract(idsOf<Files>(*after));
    KorvaSyncDeletions deletions;
    for (const QString &id : gone)
        deletions.insert(id, when);
    co_return deletions;
}

// Everything one file merge needs, held by value so that it lives in the coroutine's frame across
// the password questions and worker jobs. `mine` and `other` say which question to put to the user
// for this scope.
struct MergeInputs {
    QByteArray local;
    QByteArray remote;
    std::optional<QByteArray> base;
    std::optional<QByteArray> prior; // an older base, see saveBase
    isotime::Micros priorSince = 0;
    std::optional<KorvaOpenKey> openKey; // of this device's store, when it is open here
    QString localPassword;               // this device's master password or unlock key
    std::optional<QString> remoteKey;    // the other side's unlock key, when it travels
    bool localPasswordMayOpenRemote = true;
    KorvaMergeSecret mine = KorvaMergeSecret::notesLocal;
    KorvaMergeSecret other = KorvaMergeSecret::notesOther;
    KorvaSyncDeletions deletions;
    isotime::Micros now = 0;
};

// `deletions` replaces the scope's records after the merge, and `priorTold` lets the caller stop
// keeping the prior base.
struct MergedFile {
    QByteArray bytes;
    KorvaSyncDeletions deletions;
    int conflictCopies = 0;
    bool priorTold = false; // the prior base was read: what it held and the base lacks is recorded
};

// Holds a reference, so it wipes whatever the text contains at the end, including an answer
// assigned later. The text must be declared before its WipeText, so that it still exists when the
// destructor runs.
struct WipeText {
    QString &text;
    ~WipeText() { crypto::cleanse(text); }
};

// Both files opened (this device's with the open key or its password, the other with the first
// of: the same key, its travelling unlock key, this device's password, the password the user gives
// for it), the base with whichever key fits, combined and sealed under this device's key and salt.
template <typename Files> QCoro::Task<MergedFile> mergeFiles(MergeInputs in, KorvaMergeSecretAsker ask)
{
    using Items = QList<typename Files::Item>;
    WipeText wipeLocal{in.localPassword};
    QString otherPassword;
    WipeText wipeOther{otherPassword};
    // Both salts are read before anything is asked, so a damaged file on either side fails before
    // the user types a password.
    const QByteArray localSalt = storeMessage([&] { return Files::salt(in.local); });
    const QByteArray remoteSalt = storeMessage([&] { return Files::salt(in.remote); });

    std::optional<Opened<Files>> local;
    // A key from the open store can fit only a file with the same salt. When it does not fit or
    // fails to open the file, the password path below takes over.
    if (in.openKey && in.openKey->salt == localSalt) {
        auto opening = openFile<Files>(in.local, in.openKey->key);
        std::optional<Items> items = co_await opening;
        if (items)
            local = Opened<Files>{std::move(*items),
                                  crypto::SecretBytes(QByteArray(in.openKey->key.constData(), in.openKey->key.size()))};
    }
    // The opened file has its own copy of the key by now, so this one can be wiped here.
    if (in.openKey)
        crypto::cleanse(in.openKey->key);
    // A question is needed only if neither the open key nor an unlock key is at hand. Without an
    // asker the merge counts as cancelled, as it does when the user gives no answer.
    if (!local && in.localPassword.isEmpty()) {
        if (!ask)
            throw KorvaMergeCancelled();
        auto asking = ask(in.mine);
        std::optional<QString> password = co_await asking;
        if (!password)
            throw KorvaMergeCancelled();
        in.localPassword = std::move(*password);
    }
    if (!local) {
        auto openingLocal = openWithPassword<Files>(in.local, localSalt, in.localPassword);
        local = co_await openingLocal;
        if (!local)
            fail(m::wrongMasterPassword);
    }

    std::optional<Opened<Files>> remote;
    // Equal salts suggest that both files were sealed under one key. Trying it costs no derivation
    // and usually spares the second question.
    if (remoteSalt == localSalt) {
        auto opening = openFile<Files>(in.remote, local->key.bytes());
        std::optional<Items> items = co_await opening;
        if (items)
            remote = Opened<Files>{std::move(*items), crypto::SecretBytes(QByteArray(local->key.bytes()))};
    }
    // An unlock key that does not fit leaves `remote` empty, and the steps below go on to the
    // passwords.
    if (!remote && in.remoteKey) {
        auto opening = openWithPassword<Files>(in.remote, remoteSalt, *in.remoteKey);
        remote = co_await opening;
    }
    // Opened with the key held here, the other side's file (another salt) may still open with this
    // device's password, which both devices should share: that is asked first.
    if (!remote && in.localPasswordMayOpenRemote && in.localPassword.isEmpty() && ask) {
        auto asking = ask(in.mine);
        std::optional<QString> password = co_await asking;
        if (!password)
            throw KorvaMergeCancelled();
        in.localPassword = std::move(*password);
    }
    // With equal salts this password would only derive the key that was already tried above, so it
    // is used only for another salt.
    if (!remote && in.localPasswordMayOpenRemote && !in.localPassword.isEmpty() && remoteSalt != localSalt) {
        auto opening = openWithPassword<Files>(in.remote, remoteSalt, in.localPassword);
        remote = co_await opening;
    }
    if (!remote) {
        if (!ask)
            throw KorvaMergeCancelled();
        // The last resort is the other side's own password. A wrong answer ends the merge with a
        // message; it is not asked again here.
        auto asking = ask(in.other);
        std::optional<QString> answer = co_await asking;
        if (!answer)
            throw KorvaMergeCancelled();
        otherPassword = std::move(*answer);
        auto opening = openWithPassword<Files>(in.remote, remoteSalt, otherPassword);
        remote = co_await opening;
        if (!remote)
            fail(m::wrongMasterPassword);
    }

    KeyRing ring;
    // The ring gathers every key and password that has opened a file so far, since the base and
    // the prior base may be sealed under either side's key.
    ring.addKey(local->key.bytes(), localSalt);
    ring.addKey(remote->key.bytes(), remoteSalt);
    for (const QString *password : {&in.localPassword, &otherPassword})
        if (!password->isEmpty())
            ring.passwords.append(*password);
    if (in.remoteKey) {
        ring.passwords.append(*in.remoteKey);
        crypto::cleanse(*in.remoteKey);
    }

    // A base that no key here opens (a password changed since) is no base: every difference then
    // counts as a change on both sides, which costs copies but loses nothing.
    std::optional<Items> base;
    if (in.base) {
        auto opening = openWithRing<Files>(*in.base, ring);
        base = co_await opening;
    }

    // What an older base held and neither the base nor either side holds any more was deleted in
    // between: recorded, so a peer that still has it does not bring it back.
    bool priorTold = false;
    KorvaSyncDeletions deletions = in.deletions;
    if (in.prior) {
        auto opening = openWithRing<Files>(*in.prior, ring);
        std::optional<Items> prior = co_await opening;
        if (prior) {
            QSet<QString> gone = idsOf<Files>(*prior);
            // With ids a, b, c in the prior base and a, b in the base, c is recorded. If the base
            // opened, an item that it holds but a side lacks is left to the combine step, which
            // gets the base. If it did not open, only what both sides lack counts as deleted.
            if (base) {
                for (const auto &item : *base)
                    gone.remove(idOf(item));
            } else {
                for (const auto &item : local->items)
                    gone.remove(idOf(item));
                for (const auto &item : remote->items)
                    gone.remove(idOf(item));
            }
            for (const QString &id : gone)
                if (!deletions.contains(id))
                    deletions.insert(id, in.priorSince);
            priorTold = true;
        }
    }

    QByteArray key = local->key.bytes();
    key.detach();
    // The lists are moved into the job and the lambda is mutable, so the job can wipe them itself.
    // `now` was fixed by the caller, so the whole merge works with one time.
    auto combine = [base = std::move(base), mine = std::move(local->items), theirs = std::move(remote->items),
                    deletions = std::move(deletions), now = in.now, key = crypto::SecretBytes(std::move(key)),
                    salt = localSalt, priorTold]() mutable {
        KorvaMergeResult<typename Files::Item> result = Files::combine(base, mine, theirs, deletions, now);
        // Sealed under this device's key and salt, so the merged file opens here with the same
        // password or unlock key as before. It has to be written before the lists are wiped below.
        MergedFile merged{Files::write(result.items, key.bytes(), salt), result.deletions, result.conflictCopies,
                          priorTold};
        Files::wipe(result.items);
        Files::wipe(mine);
        Files::wipe(theirs);
        if (base)
            Files::wipe(*base);
        return merged;
    };
    auto job = worker::runOnPool(QThreadPool::globalInstance(), std::move(combine));
    auto outcome = co_await job;
    co_return storeMessage([&] { return worker::take(outcome); });
}

// A store's "vaultFile" as bytes; none when it is null. Throws with the scope's messages.
std::optional<QByteArray> receivedFile(const Json &scope, const QString &badFile, const QString &unreadable)
{
    const Json *file = member(scope, "vaultFile");
    if (!file || file->is_null())
        return std::nullopt;
    if (!file->is_string())
        fail(badFile);
    auto bytes = crypto::base64Decode(QByteArray::fromStdString(file->get<std::string>()));
    if (!bytes)
        fail(unreadable);
    return bytes;
}

// Having no base is a normal state, as before the first sync. A base that cannot be read is also
// given as none.
std::optional<QByteArray> readBase(const QString &path)
{
    if (!files::exists(path))
        return std::nullopt;
    return files::readAll(path);
}

// mergeScope later reads "requirePassword" of the received member as a bool without looking again,
// so this check has to come first.
void checkNotes(const Json &notes)
{
    const Json *require = member(notes, "requirePassword");
    if (!require || !require->is_boolean())
        fail(m::badNotes);
}

void checkVault(const Json &vaultData)
{
    if (!vaultData.is_object())
        fail(m::badVault);
}

// The received accounts, each read as the account list reads one; an object that does not read
// fails the whole map (see _applyMail).
QList<std::pair<Json, mail::KorvaMailAccount>> receivedAccounts(const Json &mailData)
{
    const Json *accounts = member(mailData, "accounts");
    if (!accounts || !accounts->is_array())
        fail(m::badMailAccounts);
    // Each account is kept with the JSON it came from. The merged list takes that JSON, so members
    // that fromJson does not read travel on too.
    QList<std::pair<Json, mail::KorvaMailAccount>> list;
    for (const Json &element : *accounts) {
        if (!element.is_object())
            continue;
        try {
            list.append({element, mail::KorvaMailAccount::fromJson(element)});
        } catch (const std::exception &) {
            fail(m::badMailAccounts);
        }
    }
    return list;
}

// Returns a reference into `mailData`, which the caller has to keep alive. One entry with an empty
// address or a value that is not text fails the whole map.
const Json &receivedCredentials(const Json &mailData)
{
    const Json *credentials = member(mailData, "credentials");
    if (!credentials || !credentials->is_object())
        fail(m::badMailPasswords);
    for (const auto &[key, value] : credentials->items())
        if (key.empty() || !value.is_string())
            fail(m::badMailPasswords);
    return *credentials;
}

// The removal records in a mail member; none when the member has none (a peer that does not
// write them), an empty list when it writes them and has none.
std::optional<KorvaSyncDeletions> removedAccountsIn(const Json &mailData)
{
    const Json *removed = member(mailData, "removedAccounts");
    if (!removed || !removed->is_object())
        return std::nullopt;
    // readDeletions looks for a "deletions" member inside a named scope, while the mail records
    // are stored under "removedAccounts". The wrapper gives them the expected shape, so both kinds
    // are read by the same code.
    Json wrapped = Json::object();
    wrapped["mail"]["deletions"] = *removed;
    return readDeletions(wrapped, "mail");
}

struct MergedMail {
    Json data;
    KorvaSyncDeletions removed;
    QSet<QString> keys;
};

// By address: the received accounts in their order, then this device's other accounts. The
// received password wins where both have one. An account both held at the last sync and one side
// no longer has was removed there, and goes; one only the other side has that a removal record
// names is one an older peer brought back. Records travel with the received member when it has
// them (a device that added an account again dropped its record), else with this device's.
MergedMail mergeMail(const Json &local, const Json &remote, const KorvaSyncRecords &records, isotime::Micros now)
{
    const auto theirs = receivedAccounts(remote);
    const Json &theirPasswords = receivedCredentials(remote);
    const auto mine = receivedAccounts(local);
    const Json &myPasswords = receivedCredentials(local);
    // Keyed by accountKey, so this device's password is also found for an account whose address
    // the other side spells differently. The pointers lead into `local`, which outlives the map.
    QHash<QString, const Json *> myPasswordByKey;
    QSet<QString> myKeys, theirKeys;
    for (const auto &[json, account] : mine) {
        myKeys.insert(mail::accountKey(account.email));
        if (const Json *password = member(myPasswords, json::utf8(account.email).c_str()))
            myPasswordByKey.insert(mail::accountKey(account.email), password);
    }
    for (const auto &[json, account] : theirs)
        theirKeys.insert(mail::accountKey(account.email));
    KorvaSyncDeletions removed = removedAccountsIn(remote).value_or(records.removedAccounts);
    const auto &base = records.accountBase;
    // Gone on one side since the last sync.
    if (base)
        for (const QString &key : *base)
            if ((myKeys.contains(key) != theirKeys.contains(key)) && !removed.contains(key))
                removed.insert(key, now);
    // The order of the tests decides. An account on both sides stays whatever the records say; one
    // in the base but on a single side goes; one that is new here stays in spite of an old record.
    // For the rest, a removal record decides.
    const auto keep = [&](const QString &key) {
        if (myKeys.contains(key) && theirKeys.contains(key))
            return true;
        if (base && base->contains(key))
            return false;
        // New on this side since the last sync: added (again) here.
        if (base && myKeys.contains(key))
            return true;
        return !removed.contains(key);
    };

    Json accounts = Json::array();
    Json credentials = Json::object();
    QSet<QString> keys;
    for (const auto &[json, account] : theirs) {
        const QString key = mail::accountKey(account.email);
        // The first entry with a given key wins, so a list that names an account twice yields it
        // once.
        if (keys.contains(key) || !keep(key))
            continue;
        keys.insert(key);
        accounts.push_back(json);
        const std::string address = json::utf8(account.email);
        // If the received map has no password for the account, this device's own fills the gap,
        // stored under the received address because "credentials" is looked up by exact address.
        if (const Json *password = member(theirPasswords, address.c_str()))
            credentials[address] = *password;
        else if (const Json *mineToo = myPasswordByKey.value(key))
            credentials[address] = *mineToo;
    }
    // Accounts that the other side has too are already in `keys`, so this pass adds only those
    // that this device alone has.
    for (const auto &[json, account] : mine) {
        const QString key = mail::accountKey(account.email);
        if (keys.contains(key) || !keep(key))
            continue;
        keys.insert(key);
        accounts.push_back(json);
        if (const Json *password = myPasswordByKey.value(key))
            credentials[json::utf8(account.email)] = *password;
    }
    // An account that stays must not carry a removal record, or a later merge could drop it on the
    // strength of the old one.
    for (const QString &key : keys)
        removed.remove(key);
    MergedMail merged;
    merged.data = Json::object();
    merged.data["accounts"] = std::move(accounts);
    merged.data["credentials"] = std::move(credentials);
    // Written even when empty: a device that reads it knows this map's records are current.
    merged.data["removedAccounts"] = deletionsJson(removed);
    merged.removed = std::move(removed);
    merged.keys = std::move(keys);
    return merged;
}

// Reads more leniently than receivedAccounts: an entry without an address text is passed over, not
// refused. It serves the records, which need the keys alone.
QSet<QString> accountKeysOf(const Json &mailData)
{
    QSet<QString> keys;
    const Json *accounts = member(mailData, "accounts");
    if (!accounts || !accounts->is_array())
        return keys;
    for (const Json &element : *accounts) {
        const Json *email = element.is_object() ? member(element, "email") : nullptr;
        if (email && email->is_string())
            keys.insert(mail::accountKey(json::qstr(email->get<std::string>())));
    }
    return keys;
}

// An empty text stands for "no file" in the comparisons, which work on the Base64 text without
// decoding it.
QString base64Text(const Json &scope)
{
    const Json *file = member(scope, "vaultFile");
    return file && file->is_string() ? json::qstr(file->get<std::string>()) : QString();
}

// True when the merged file is simply one side's: one side has none, both are the same, or one
// side is still the base.
bool takesOneSide(const Json &local, const Json &remote, const std::optional<QByteArray> &base)
{
    // If the base equals this device's file and the received one differs, only the other side
    // changed and its file can be taken. When all three differ, the files have to be opened and
    // merged.
    const QString mine = base64Text(local);
    const QString theirs = base64Text(remote);
    if (mine.isEmpty() || theirs.isEmpty() || mine == theirs)
        return true;
    if (!base)
        return false;
    const QString common = QString::fromLatin1(crypto::base64Encode(*base));
    return common == mine || common == theirs;
}

// The records travel on in the scope's member, after the members that devices without merge read.
// The member is written even when empty: a member without it was written by a device without
// merge, whose file may hold again what was deleted.
void withDeletions(Json &scope, const KorvaSyncDeletions &records)
{
    scope.erase("deletions");
    scope["deletions"] = deletionsJson(records);
}

bool writtenWithoutMerge(const Json &scope)
{
    return !scope.is_object() || !scope.contains("deletions");
}

// Whether a file to be taken as it is holds something deleted after its last change.
template <typename Files> bool holdsDeleted(QList<typename Files::Item> &items, const KorvaSyncDeletions &records)
{
    bool found = false;
    for (const auto &item : items) {
        const auto deleted = records.constFind(idOf(item));
        // Equal times count as deleted: a record at 100 hits an item last changed at 100, but not
        // one changed at 101, which was edited after the deletion.
        if (deleted != records.constEnd() && *deleted >= updatedAtOf(item))
            found = true;
    }
    // The list is wiped whatever the answer is, so the caller cannot use the items afterwards.
    Files::wipe(items);
    return found;
}

// Gives none for a file that is null, not Base64 or without a readable salt. The prediction in
// mergesWithoutSecrets then assumes that no open key fits it.
template <typename Files> std::optional<QByteArray> saltOfMember(const Json &scope)
{
    const Json *file = member(scope, "vaultFile");
    if (!file || !file->is_string())
        return std::nullopt;
    const auto bytes = crypto::base64Decode(QByteArray::fromStdString(file->get<std::string>()));
    if (!bytes)
        return std::nullopt;
    return saltOf<Files>(*bytes);
}

std::optional<QString> unlockKeyOf(const Json &notesScope)
{
    // The key counts only beside "requirePassword": false. A key left in a member that does
    // require the password is ignored, as is an empty one.
    const Json *require = member(notesScope, "requirePassword");
    const Json *key = member(notesScope, "unlockSecret");
    if (require && require->is_boolean() && !require->get<bool>() && key && key->is_string() &&
        !key->get_ref<const std::string &>().empty())
        return json::qstr(key->get<std::string>());
    return std::nullopt;
}

// Passed through mergeScope by reference: it goes in with the joined records and the prior base's
// time and comes out with the values that merge() stores in the outcome.
struct ScopeWork {
    bool notes = true;
    KorvaSyncDeletions records; // received and this device's
    std::optional<isotime::Micros> priorSince;
    int conflictCopies = 0;
};

} // namespace

// Overwrites the key bytes before the members are reset, because resetting alone would free the
// memory with the key still in it.
void KorvaOpenKeys::wipe()
{
    for (auto *key : {&notes, &vault})
        if (*key)
            crypto::cleanse((*key)->key);
    notes.reset();
    vault.reset();
}

// The members have the names of the sync scopes, which lets fromJson read the deletions with the
// same readDeletions as a received map.
Json KorvaSyncRecords::toJson() const
{
    Json data = Json::object();
    Json notesMember = Json::object();
    notesMember["deletions"] = deletionsJson(notes);
    if (notesPriorSince)
        notesMember["priorSince"] = json::utf8(isotime::format(*notesPriorSince));
    Json vaultMember = Json::object();
    vaultMember["deletions"] = deletionsJson(vault);
    if (vaultPriorSince)
        vaultMember["priorSince"] = json::utf8(isotime::format(*vaultPriorSince));
    Json mailMember = Json::object();
    mailMember["removedAccounts"] = deletionsJson(removedAccounts);
    // No member at all means that there is no account base yet, while an empty array is a base
    // without accounts. mergeMail treats the two differently. The keys are sorted because a QSet
    // has no fixed order.
    if (accountBase) {
        QStringList keys(accountBase->begin(), accountBase->end());
        keys.sort();
        Json list = Json::array();
        for (const QString &key : keys)
            list.push_back(json::utf8(key));
        mailMember["accountBase"] = std::move(list);
    }
    data["mailAccounts"] = std::move(mailMember);
    data["notes"] = std::move(notesMember);
    data["vault"] = std::move(vaultMember);
    return data;
}

KorvaSyncRecords KorvaSyncRecords::fromJson(const Json &data)
{
    KorvaSyncRecords records;
    records.notes = readDeletions(data, "notes");
    records.vault = readDeletions(data, "vault");
    const Json *mailMember = member(data, "mailAccounts");
    if (mailMember && mailMember->is_object()) {
        records.removedAccounts = removedAccountsIn(*mailMember).value_or(KorvaSyncDeletions{});
        const Json *base = member(*mailMember, "accountBase");
        // A missing or malformed base stays unset, so accounts missing on one side are not taken
        // for removals at the next merge.
        if (base && base->is_array()) {
            QSet<QString> keys;
            for (const Json &key : *base)
                if (key.is_string())
                    keys.insert(json::qstr(key.get<std::string>()));
            records.accountBase = std::move(keys);
        }
    }
    // Each scope name is paired with the field that it fills. A scope without a "priorSince" text
    // leaves its field unset, which means that no prior base is waiting.
    for (const auto &[scope, since] :
         {std::pair{"notes", &records.notesPriorSince}, std::pair{"vault", &records.vaultPriorSince}}) {
        const Json *scopeMember = member(data, scope);
        const Json *value = scopeMember ? member(*scopeMember, "priorSince") : nullptr;
        if (value && value->is_string())
            *since = isotime::parse(json::qstr(value->get<std::string>()));
    }
    return records;
}

QString KorvaSyncCoordinator::baseFile(bool notesFile) const
{
    return QDir(_dataFolder)
        .filePath(notesFile ? QStringLiteral("sync_base/notes.vault") : QStringLiteral("sync_base/vault.korva"));
}

// Lies beside the base it came from, for example "sync_base/notes.vault.prior".
QString KorvaSyncCoordinator::priorBaseFile(bool notesFile) const
{
    return baseFile(notesFile) + QStringLiteral(".prior");
}

QString KorvaSyncCoordinator::recordsFile() const
{
    return QDir(_dataFolder).filePath(QStringLiteral("sync_base/records"));
}

QCoro::Task<KorvaSyncRecords> KorvaSyncCoordinator::loadRecords(std::function<QCoro::Task<Json>(QString)> open) const
{
    const auto bytes = files::readAll(recordsFile());
    if (!bytes)
        co_return KorvaSyncRecords{};
    // The try block covers both the opening and the reading, so an exception in either gives empty
    // records and the sync can go on.
    try {
        auto opening = open(QString::fromUtf8(*bytes));
        const Json data = co_await opening;
        co_return KorvaSyncRecords::fromJson(data);
    } catch (const std::exception &) {
        co_return KorvaSyncRecords{};
    }
}

QCoro::Task<> KorvaSyncCoordinator::saveRecords(KorvaSyncRecords records,
                                                std::function<QCoro::Task<QString>(Json)> seal) const
{
    // The records are sealed before the disk is touched, so a failure to seal leaves the previous
    // records file in place.
    auto sealing = seal(records.toJson());
    const QString envelope = co_await sealing;
    files::makeFolder(QFileInfo(recordsFile()).absolutePath());
    files::writeAtomic(recordsFile(), envelope.toUtf8());
}

KorvaSyncRecords KorvaSyncCoordinator::recordsOf(const Json &data, const KorvaSyncRecords &mine,
                                                 const KorvaSyncPreferences &preferences)
{
    // Starts from this device's records, so a scope that is off or missing from the map keeps what
    // it had.
    KorvaSyncRecords records = mine;
    const isotime::Micros now = isotime::nowMicros();
    if (preferences.notes && member(data, "notes"))
        records.notes = unite(records.notes, readDeletions(data, "notes"));
    if (preferences.vault && member(data, "vault"))
        records.vault = unite(records.vault, readDeletions(data, "vault"));
    if (preferences.mailAccounts && member(data, "mailAccounts")) {
        const Json &mailData = *member(data, "mailAccounts");
        if (const auto received = removedAccountsIn(mailData))
            records.removedAccounts = unite(records.removedAccounts, *received);
        const QSet<QString> keys = accountKeysOf(mailData);
        // Base a, b and a map with a, c: b is recorded as removed now, and a, c becomes the new
        // base. An existing record keeps its time.
        if (records.accountBase)
            for (const QString &key : *records.accountBase)
                if (!keys.contains(key) && !records.removedAccounts.contains(key))
                    records.removedAccounts.insert(key, now);
        // Runs after the joining above, so that a record for an account the map holds is dropped,
        // whichever side it came from.
        for (const QString &key : keys)
            records.removedAccounts.remove(key);
        records.accountBase = keys;
    }
    return records;
}

void KorvaSyncCoordinator::addRecords(Json &data, const KorvaSyncRecords &records)
{
    // Presence is tested first because operator[] on a map that can be changed would create a
    // missing member. Only members that are already there receive records.
    if (Json *notesMember = data.contains("notes") ? &data["notes"] : nullptr; notesMember && notesMember->is_object())
        withDeletions(*notesMember, unite(records.notes, readDeletions(data, "notes")));
    if (Json *vaultMember = data.contains("vault") ? &data["vault"] : nullptr; vaultMember && vaultMember->is_object())
        withDeletions(*vaultMember, unite(records.vault, readDeletions(data, "vault")));
    if (Json *mailMember = data.contains("mailAccounts") ? &data["mailAccounts"] : nullptr;
        mailMember && mailMember->is_object()) {
        // An account in the uploaded list is not named as removed in the same map, which would
        // contradict itself.
        KorvaSyncDeletions removed = records.removedAccounts;
        for (const QString &key : accountKeysOf(*mailMember))
            removed.remove(key);
        (*mailMember)["removedAccounts"] = deletionsJson(removed);
    }
}

void KorvaSyncCoordinator::saveBase(const Json &data, const KorvaSyncPreferences &preferences,
                                    const KorvaSyncRecords &records) const
{
    for (const bool notesScope : {true, false}) {
        if (!(notesScope ? preferences.notes : preferences.vault))
            continue;
        const QString path = baseFile(notesScope);
        const QString prior = priorBaseFile(notesScope);
        // A set time means that some deletions could not be told yet, so the older file still has
        // to be kept.
        const bool keepPrior = (notesScope ? records.notesPriorSince : records.vaultPriorSince).has_value();
        const Json *scope = member(data, notesScope ? "notes" : "vault");
        const Json *file = scope ? member(*scope, "vaultFile") : nullptr;
        std::optional<QByteArray> bytes;
        if (file && file->is_string())
            bytes = crypto::base64Decode(QByteArray::fromStdString(file->get<std::string>()));
        // The old base is copied before the new one is written over it. A prior that already waits
        // is not replaced, since it reaches further back. A base equal to the new file is not
        // copied, as nothing lies between the two.
        if (keepPrior && !files::exists(prior) && files::exists(path)) {
            if (const auto old = files::readAll(path); old && (!bytes || *old != *bytes))
                files::writeAtomic(prior, *old);
        } else if (!keepPrior && files::exists(prior) && !QFile::remove(prior)) {
            throw files::FileError("cannot remove " + prior.toStdString());
        }
        // Without a usable file in the map the base is removed too, otherwise the next merge would
        // compare with a file that the two sides no longer share.
        if (bytes) {
            files::makeFolder(QFileInfo(path).absolutePath());
            files::writeAtomic(path, *bytes);
        } else if (files::exists(path) && !QFile::remove(path)) {
            throw files::FileError("cannot remove " + path.toStdString());
        }
    }
}

// Follows the choices of mergeScope without decrypting anything: it compares file texts and salts.
// It can therefore predict that a key should fit, but not prove that it opens the file.
bool KorvaSyncCoordinator::mergesWithoutSecrets(const Json &local, const Json &remote,
                                                const KorvaSyncPreferences &preferences, const KorvaOpenKeys &keys,
                                                const KorvaSyncRecords &records) const
{
    // A file from a device without merge that would be taken as it is gets looked into when there
    // are deletion records, which needs its key.
    const auto looksInto = [&](const char *name, const KorvaSyncDeletions &mine, const std::optional<KorvaOpenKey> &key,
                               bool notesScope, const std::optional<QByteArray> &theirSalt) {
        // Expects the scope in both maps; the calls below come after that test. A file needs no
        // look if there are no deletion records or if its writer already adds them.
        const Json &theirs = *member(remote, name);
        if ((mine.isEmpty() && readDeletions(remote, name).isEmpty()) || !writtenWithoutMerge(theirs))
            return false;
        const auto base = readBase(baseFile(notesScope));
        const QString myText = base64Text(*member(local, name));
        // Only a received file that would replace an unchanged local one matters here, so this
        // device's file has to equal the base and the received one has to differ from it.
        if (!base || myText.isEmpty() || myText != QString::fromLatin1(crypto::base64Encode(*base)) ||
            base64Text(theirs) == myText)
            return false;
        // The look succeeds without a question if the open store's key has the salt of the
        // received file or, for notes, if an unlock key travels with it.
        const bool opens = (key && theirSalt && *theirSalt == key->salt) || (notesScope && unlockKeyOf(theirs));
        return !opens;
    };
    if (preferences.notes && member(local, "notes") && member(remote, "notes")) {
        const Json &mine = *member(local, "notes");
        const Json &theirs = *member(remote, "notes");
        const auto mySalt = saltOfMember<NotebookFiles>(mine);
        const auto theirSalt = saltOfMember<NotebookFiles>(theirs);
        // Each side needs its own way in. This device's file opens with its unlock key or the open
        // store's key, the other with its travelling unlock key or, if the salts match, that same
        // open key.
        const bool openHere = keys.notes && mySalt && *mySalt == keys.notes->salt;
        const bool theirsOpens = unlockKeyOf(theirs) || (openHere && theirSalt && *theirSalt == keys.notes->salt);
        if (!takesOneSide(mine, theirs, readBase(baseFile(true))) && !((unlockKeyOf(mine) || openHere) && theirsOpens))
            return false;
        if (looksInto("notes", records.notes, keys.notes, true, theirSalt))
            return false;
    }
    if (preferences.vault && member(local, "vault") && member(remote, "vault")) {
        const Json &mine = *member(local, "vault");
        const Json &theirs = *member(remote, "vault");
        const auto mySalt = saltOfMember<VaultFiles>(mine);
        const auto theirSalt = saltOfMember<VaultFiles>(theirs);
        // The vault has no travelling unlock key, so one open key has to match the salts of both
        // files.
        const bool openHere =
            keys.vault && mySalt && theirSalt && *mySalt == keys.vault->salt && *theirSalt == keys.vault->salt;
        if (!takesOneSide(mine, theirs, readBase(baseFile(false))) && !openHere)
            return false;
        if (looksInto("vault", records.vault, keys.vault, false, theirSalt))
            return false;
    }
    return true;
}

namespace {

// One store scope of the merge ("notes" or "vault").
template <typename Files>
QCoro::Task<Json> mergeScope(const KorvaSyncCoordinator &coordinator, const Json &mine, const Json *theirs,
                             ScopeWork &work, const KorvaMergeSecretAsker &askSecret,
                             std::optional<KorvaOpenKey> openKey, isotime::Micros now)
{
    const bool notesScope = work.notes;
    const QString &badFile = notesScope ? m::badNotesFile : m::badVaultFile;
    const QString &unreadable = notesScope ? m::unreadableNotesFile : m::unreadableVaultFile;
    // A local object, destroyed before the parameters, so the key it refers to is still there when
    // it is wiped on a return or an exception.
    struct WipeKey {
        std::optional<KorvaOpenKey> &key;
        ~WipeKey()
        {
            if (key)
                crypto::cleanse(key->key);
        }
    } wipeKey{openKey};
    // Starting from this device's member keeps its "requirePassword" and "unlockSecret" after a
    // merge. They have to match the merged file, which is sealed under this device's key.
    Json result = mine;
    if (!theirs)
        co_return result;
    if (notesScope)
        checkNotes(*theirs);
    else
        checkVault(*theirs);
    const auto theirFile = receivedFile(*theirs, badFile, unreadable);
    const auto myFile = receivedFile(mine, badFile, unreadable);
    const auto base = readBase(coordinator.baseFile(notesScope));
    const auto prior = work.priorSince ? readBase(coordinator.priorBaseFile(notesScope)) : std::nullopt;
    // A time without a prior file has nothing left to compare with, so the waiting state ends
    // here.
    if (work.priorSince && !prior)
        work.priorSince.reset();
    const std::optional<QString> myUnlockKey = notesScope ? unlockKeyOf(mine) : std::nullopt;
    const std::optional<QString> theirUnlockKey = notesScope ? unlockKeyOf(*theirs) : std::nullopt;

    KeyRing ring;
    if (openKey)
        ring.addKey(openKey->key, openKey->salt);
    for (const auto &key : {myUnlockKey, theirUnlockKey})
        if (key)
            ring.passwords.append(*key);

    // The received member is taken when this device has no file or has not changed its file since
    // the base. With base X, X here and Y there, the result is Y.
    bool takeTheirs = !myFile || (theirFile && base && *base == *myFile);
    // A file from a device without merge, taken as it is, could bring back what was deleted: it is
    // looked into first (with a key at hand, else through the full merge, which asks).
    if (takeTheirs && myFile && theirFile && !work.records.isEmpty() && writtenWithoutMerge(*theirs)) {
        auto opening = openWithRing<Files>(*theirFile, ring);
        auto items = co_await opening;
        // If no key at hand opens the file, its contents are unknown, so it is not taken as it is.
        // Both files then go through the full merge, which can ask for a password.
        takeTheirs = items && !holdsDeleted<Files>(*items, work.records);
    }
    // The mirror case: nothing received, the same file on both sides, or the other side still at
    // the base. With base X, Y here and X there, the result is Y.
    const bool keepMine =
        !takeTheirs && myFile && (!theirFile || *theirFile == *myFile || (base && *base == *theirFile));
    const bool mustMerge = !takeTheirs && !keepMine && myFile && theirFile;
    if (!mustMerge) {
        // Takes the whole member, not just the file, so that the password setting and the unlock
        // key fit the file they came with.
        if (takeTheirs)
            result = *theirs;
        const std::optional<QByteArray> &kept = takeTheirs ? theirFile : myFile;
        // One side's file as it is: what it no longer holds of the base (or of an older base still
        // waiting) was deleted on that side, told with whatever key is at hand without asking.
        const std::optional<QByteArray> &older = prior ? prior : base;
        if (kept && older && *older != *kept) {
            auto telling = deletedBetween<Files>(*older, *kept, ring, prior ? *work.priorSince : now);
            const std::optional<KorvaSyncDeletions> deleted = co_await telling;
            // Once the deletions are told, the older file is no longer needed. If no key fits and
            // no prior waits yet, the time is set now and saveBase keeps the present base. With a
            // prior already waiting, its earlier time stays.
            if (deleted) {
                work.records = unite(work.records, *deleted);
                work.priorSince.reset();
            } else if (!prior) {
                work.priorSince = now; // the base becomes the prior one (saveBase)
            }
        }
        co_return result;
    }

    MergeInputs in;
    in.local = *myFile;
    in.remote = *theirFile;
    in.base = base;
    in.prior = prior;
    in.priorSince = work.priorSince.value_or(now);
    in.openKey = openKey;
    bool myPassword = true;
    bool theirPassword = true;
    if (notesScope) {
        const Json *myRequire = member(mine, "requirePassword");
        // A missing or malformed setting in this device's own map counts as "password required",
        // which leads to a question rather than to a missing key error.
        myPassword = !myRequire || !myRequire->is_boolean() || myRequire->get<bool>();
        theirPassword = (*theirs)["requirePassword"].get<bool>();
        if (!myPassword) {
            // Without a password rule the user has no password to type, so a missing unlock key
            // cannot be made up for by asking.
            if (!myUnlockKey)
                fail(m::missingUnlockKey);
            in.localPassword = *myUnlockKey;
        }
        if (!theirPassword && theirUnlockKey)
            in.remoteKey = theirUnlockKey;
    }
    // This device's password is tried on the other file only when both sides use master passwords.
    // If either side opens by an unlock key, there is no shared password to expect.
    in.localPasswordMayOpenRemote = myPassword && theirPassword;
    in.mine = notesScope ? KorvaMergeSecret::notesLocal : KorvaMergeSecret::vaultLocal;
    in.other = notesScope ? KorvaMergeSecret::notesOther : KorvaMergeSecret::vaultOther;
    in.deletions = work.records;
    in.now = now;
    auto merging = mergeFiles<Files>(std::move(in), askSecret);
    const MergedFile merged = co_await merging;
    // Only the file is replaced in the result. The returned deletions stand in for the joined ones
    // that went into the merge.
    result["vaultFile"] = crypto::base64Encode(merged.bytes).toStdString();
    work.records = merged.deletions;
    if (merged.priorTold)
        work.priorSince.reset();
    work.conflictCopies += merged.conflictCopies;
    co_return result;
}

} // namespace

QCoro::Task<KorvaMergeOutcome> KorvaSyncCoordinator::merge(Json local, Json remote, KorvaSyncPreferences preferences,
                                                           KorvaMergeSecretAsker askSecret, KorvaSyncRecords records,
                                                           KorvaOpenKeys keys) const
{
    // The destructor wipes the keys however the coroutine ends: with a result, an error or a
    // cancellation.
    struct WipeKeys {
        KorvaOpenKeys &keys;
        ~WipeKeys() { keys.wipe(); }
    } wipeKeys{keys};
    KorvaMergeOutcome outcome;
    outcome.data = Json::object();
    // Starts as a copy, so the records of scopes that are off or missing here come back unchanged
    // and can be saved without loss.
    outcome.records = records;
    // Read once, so all deletions found in this merge, across all scopes, carry the same time.
    const isotime::Micros now = _clock();

    if (preferences.mailAccounts && member(local, "mailAccounts")) {
        const Json *theirs = member(remote, "mailAccounts");
        if (theirs) {
            MergedMail merged = mergeMail(local["mailAccounts"], *theirs, records, now);
            outcome.data["mailAccounts"] = std::move(merged.data);
            outcome.records.removedAccounts = std::move(merged.removed);
            outcome.records.accountBase = std::move(merged.keys);
        } else {
            Json mine = local["mailAccounts"];
            addRecords(mine, records); // (as for notes and vault below)
            outcome.data["mailAccounts"] = mine;
            outcome.records = recordsOf(outcome.data, outcome.records, preferences);
        }
    }

    // Notes come before the vault, so their password questions are asked first. A cancellation in
    // the vault scope also discards the finished notes result, as nothing has been written to a
    // store.
    for (const bool notesScope : {true, false}) {
        const char *name = notesScope ? "notes" : "vault";
        if (!(notesScope ? preferences.notes : preferences.vault) || !member(local, name))
            continue;
        ScopeWork work;
        work.notes = notesScope;
        // The received records are joined in before the files are compared, so a deletion made on
        // the other device counts here as well.
        work.records = unite(notesScope ? records.notes : records.vault, readDeletions(remote, name));
        work.priorSince = notesScope ? records.notesPriorSince : records.vaultPriorSince;
        const std::optional<KorvaOpenKey> openKey = notesScope ? keys.notes : keys.vault;
        Json result;
        if (notesScope) {
            auto merging =
                mergeScope<NotebookFiles>(*this, local[name], member(remote, name), work, askSecret, openKey, now);
            result = co_await merging;
        } else {
            auto merging =
                mergeScope<VaultFiles>(*this, local[name], member(remote, name), work, askSecret, openKey, now);
            result = co_await merging;
        }
        // Written for each store scope, also when one side's member was taken as it is, so the
        // next device can see that this map comes from a device that merges.
        withDeletions(result, work.records);
        outcome.data[name] = std::move(result);
        outcome.conflictCopies += work.conflictCopies;
        (notesScope ? outcome.records.notes : outcome.records.vault) = work.records;
        (notesScope ? outcome.records.notesPriorSince : outcome.records.vaultPriorSince) = work.priorSince;
    }
    co_return outcome;
}

} // namespace korva::sync
