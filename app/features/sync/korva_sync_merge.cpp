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
    try {
        return function();
    } catch (const KorvaSyncClientException &) {
        throw;
    } catch (const korva::Error &error) {
        throw KorvaSyncClientException(error.message());
    }
}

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
    key.detach();
    auto open = [bytes = std::move(bytes), key = crypto::SecretBytes(std::move(key))]() -> std::optional<Items> {
        try {
            return Files::read(bytes, key.bytes());
        } catch (const typename Files::Wrong &) {
            return std::nullopt;
        }
    };
    auto job = worker::runOnPool(QThreadPool::globalInstance(), std::move(open));
    auto outcome = co_await job;
    co_return storeMessage([&] { return worker::take(outcome); });
}

template <typename Files> struct Opened {
    QList<typename Files::Item> items;
    crypto::SecretBytes key;
};

template <typename Files>
QCoro::Task<std::optional<Opened<Files>>> openWithPassword(QByteArray bytes, QByteArray salt, QString password)
{
    auto deriving = Files::derive(std::move(password), std::move(salt));
    crypto::SecretBytes key(co_await deriving);
    auto opening = openFile<Files>(std::move(bytes), key.bytes());
    std::optional<QList<typename Files::Item>> items = co_await opening;
    if (!items)
        co_return std::nullopt;
    co_return Opened<Files>{std::move(*items), std::move(key)};
}

struct MergeInputs {
    QByteArray local;
    QByteArray remote;
    std::optional<QByteArray> base;
    QString localPassword;            // this device's master password or unlock key
    std::optional<QString> remoteKey; // the other side's unlock key, when it travels
    bool localPasswordMayOpenRemote = true;
    KorvaMergeSecret other = KorvaMergeSecret::notesOther;
    KorvaSyncDeletions deletions;
    isotime::Micros now = 0;
};

struct MergedFile {
    QByteArray bytes;
    KorvaSyncDeletions deletions;
    int conflictCopies = 0;
};

struct WipeText {
    QString &text;
    ~WipeText() { crypto::cleanse(text); }
};

// Both files opened (this device's with its password, the other with the first of: the same key,
// its travelling unlock key, this device's password, the password the user gives for it), the base
// with whichever key fits, combined and sealed under this device's key and salt.
template <typename Files> QCoro::Task<MergedFile> mergeFiles(MergeInputs in, KorvaMergeSecretAsker ask)
{
    using Items = QList<typename Files::Item>;
    WipeText wipeLocal{in.localPassword};
    QString otherPassword;
    WipeText wipeOther{otherPassword};
    const QByteArray localSalt = storeMessage([&] { return Files::salt(in.local); });
    const QByteArray remoteSalt = storeMessage([&] { return Files::salt(in.remote); });

    auto openingLocal = openWithPassword<Files>(in.local, localSalt, in.localPassword);
    std::optional<Opened<Files>> local = co_await openingLocal;
    if (!local)
        fail(m::wrongMasterPassword);

    std::optional<Opened<Files>> remote;
    if (remoteSalt == localSalt) {
        auto opening = openFile<Files>(in.remote, local->key.bytes());
        std::optional<Items> items = co_await opening;
        if (items)
            remote = Opened<Files>{std::move(*items), crypto::SecretBytes(QByteArray(local->key.bytes()))};
    }
    if (!remote && in.remoteKey) {
        auto opening = openWithPassword<Files>(in.remote, remoteSalt, *in.remoteKey);
        remote = co_await opening;
    }
    if (!remote && in.localPasswordMayOpenRemote && remoteSalt != localSalt) {
        auto opening = openWithPassword<Files>(in.remote, remoteSalt, in.localPassword);
        remote = co_await opening;
    }
    if (!remote) {
        if (!ask)
            throw KorvaMergeCancelled();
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
    if (in.remoteKey)
        crypto::cleanse(*in.remoteKey);

    // A base that no key here opens (a password changed since) is no base: every difference then
    // counts as a change on both sides, which costs copies but loses nothing.
    std::optional<Items> base;
    if (in.base) {
        try {
            const QByteArray baseSalt = Files::salt(*in.base);
            if (baseSalt == localSalt || baseSalt == remoteSalt) {
                const QByteArray &key = baseSalt == localSalt ? local->key.bytes() : remote->key.bytes();
                auto opening = openFile<Files>(*in.base, key);
                base = co_await opening;
            }
            for (const QString *password : {&in.localPassword, &otherPassword}) {
                if (base || password->isEmpty())
                    continue;
                auto opening = openWithPassword<Files>(*in.base, baseSalt, *password);
                std::optional<Opened<Files>> opened = co_await opening;
                if (opened)
                    base = std::move(opened->items);
            }
        } catch (const std::exception &) {
            base.reset();
        }
    }

    QByteArray key = local->key.bytes();
    key.detach();
    auto combine = [base = std::move(base), mine = std::move(local->items), theirs = std::move(remote->items),
                    deletions = in.deletions, now = in.now, key = crypto::SecretBytes(std::move(key)),
                    salt = localSalt]() mutable {
        KorvaMergeResult<typename Files::Item> result = Files::combine(base, mine, theirs, deletions, now);
        MergedFile merged{Files::write(result.items, key.bytes(), salt), result.deletions, result.conflictCopies};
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

std::optional<QByteArray> readBase(const QString &path)
{
    if (!files::exists(path))
        return std::nullopt;
    return files::readAll(path);
}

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

// By address: the received accounts in their order, then this device's other accounts. The
// received password wins where both have one.
Json mergeMail(const Json &local, const Json &remote)
{
    const auto theirs = receivedAccounts(remote);
    const Json &theirPasswords = receivedCredentials(remote);
    const auto mine = receivedAccounts(local);
    const Json &myPasswords = receivedCredentials(local);
    QHash<QString, const Json *> myPasswordByKey;
    for (const auto &[json, account] : mine)
        if (const Json *password = member(myPasswords, json::utf8(account.email).c_str()))
            myPasswordByKey.insert(mail::accountKey(account.email), password);

    Json accounts = Json::array();
    Json credentials = Json::object();
    QSet<QString> keys;
    for (const auto &[json, account] : theirs) {
        const QString key = mail::accountKey(account.email);
        if (keys.contains(key))
            continue;
        keys.insert(key);
        accounts.push_back(json);
        const std::string address = json::utf8(account.email);
        if (const Json *password = member(theirPasswords, address.c_str()))
            credentials[address] = *password;
        else if (const Json *mineToo = myPasswordByKey.value(key))
            credentials[address] = *mineToo;
    }
    for (const auto &[json, account] : mine) {
        const QString key = mail::accountKey(account.email);
        if (keys.contains(key))
            continue;
        keys.insert(key);
        accounts.push_back(json);
        if (const Json *password = myPasswordByKey.value(key))
            credentials[json::utf8(account.email)] = *password;
    }
    Json merged = Json::object();
    merged["accounts"] = std::move(accounts);
    merged["credentials"] = std::move(credentials);
    return merged;
}

QString base64Text(const Json &scope)
{
    const Json *file = member(scope, "vaultFile");
    return file && file->is_string() ? json::qstr(file->get<std::string>()) : QString();
}

// True when the merged file is simply one side's: one side has none, both are the same, or one
// side is still the base.
bool takesOneSide(const Json &local, const Json &remote, const std::optional<QByteArray> &base)
{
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
void withDeletions(Json &scope, const KorvaSyncDeletions &records)
{
    scope.erase("deletions");
    if (!records.isEmpty())
        scope["deletions"] = deletionsJson(records);
}

} // namespace

QString KorvaSyncCoordinator::baseFile(bool notesFile) const
{
    return QDir(_dataFolder)
        .filePath(notesFile ? QStringLiteral("sync_base/notes.vault") : QStringLiteral("sync_base/vault.korva"));
}

void KorvaSyncCoordinator::saveBase(const Json &data, const KorvaSyncPreferences &preferences) const
{
    for (const bool notesScope : {true, false}) {
        if (!(notesScope ? preferences.notes : preferences.vault))
            continue;
        const QString path = baseFile(notesScope);
        const Json *scope = member(data, notesScope ? "notes" : "vault");
        const Json *file = scope ? member(*scope, "vaultFile") : nullptr;
        std::optional<QByteArray> bytes;
        if (file && file->is_string())
            bytes = crypto::base64Decode(QByteArray::fromStdString(file->get<std::string>()));
        if (bytes) {
            files::makeFolder(QFileInfo(path).absolutePath());
            files::writeAtomic(path, *bytes);
        } else if (files::exists(path) && !QFile::remove(path)) {
            throw files::FileError("cannot remove " + path.toStdString());
        }
    }
}

bool KorvaSyncCoordinator::mergesWithoutSecrets(const Json &local, const Json &remote,
                                                const KorvaSyncPreferences &preferences) const
{
    if (preferences.notes && member(local, "notes") && member(remote, "notes")) {
        const Json &mine = *member(local, "notes");
        const Json &theirs = *member(remote, "notes");
        const auto passwordLess = [](const Json &scope) {
            const Json *require = member(scope, "requirePassword");
            const Json *key = member(scope, "unlockSecret");
            return require && require->is_boolean() && !require->get<bool>() && key && key->is_string();
        };
        if (!takesOneSide(mine, theirs, readBase(baseFile(true))) && !(passwordLess(mine) && passwordLess(theirs)))
            return false;
    }
    if (preferences.vault && member(local, "vault") && member(remote, "vault") &&
        !takesOneSide(*member(local, "vault"), *member(remote, "vault"), readBase(baseFile(false))))
        return false;
    return true;
}

QCoro::Task<KorvaMergeOutcome> KorvaSyncCoordinator::merge(Json local, Json remote, KorvaSyncPreferences preferences,
                                                           KorvaMergeSecretAsker askSecret) const
{
    KorvaMergeOutcome outcome;
    outcome.data = Json::object();
    const isotime::Micros now = _clock();

    if (preferences.mailAccounts && member(local, "mailAccounts")) {
        const Json *theirs = member(remote, "mailAccounts");
        outcome.data["mailAccounts"] = theirs ? mergeMail(local["mailAccounts"], *theirs) : local["mailAccounts"];
    }

    if (preferences.notes && member(local, "notes")) {
        const Json &mine = local["notes"];
        Json result = mine;
        KorvaSyncDeletions records = readDeletions(remote, "notes");
        if (const Json *theirs = member(remote, "notes")) {
            checkNotes(*theirs);
            const auto theirFile = receivedFile(*theirs, m::badNotesFile, m::unreadableNotesFile);
            const auto myFile = receivedFile(mine, m::badNotesFile, m::unreadableNotesFile);
            const auto base = readBase(baseFile(true));
            if (!myFile || (theirFile && base && *base == *myFile)) {
                result = *theirs;
            } else if (theirFile && *theirFile != *myFile && !(base && *base == *theirFile)) {
                const Json *myRequire = member(mine, "requirePassword");
                const bool myPassword = !myRequire || !myRequire->is_boolean() || myRequire->get<bool>();
                const bool theirPassword = (*theirs)["requirePassword"].get<bool>();
                MergeInputs in;
                in.local = *myFile;
                in.remote = *theirFile;
                in.base = base;
                if (myPassword) {
                    if (!askSecret)
                        throw KorvaMergeCancelled();
                    auto asking = askSecret(KorvaMergeSecret::notesLocal);
                    std::optional<QString> password = co_await asking;
                    if (!password)
                        throw KorvaMergeCancelled();
                    in.localPassword = std::move(*password);
                } else {
                    const Json *key = member(mine, "unlockSecret");
                    if (!key || !key->is_string())
                        fail(m::missingUnlockKey);
                    in.localPassword = json::qstr(key->get<std::string>());
                }
                if (const Json *key = member(*theirs, "unlockSecret"); !theirPassword && key && key->is_string())
                    in.remoteKey = json::qstr(key->get<std::string>());
                in.localPasswordMayOpenRemote = myPassword && theirPassword;
                in.other = KorvaMergeSecret::notesOther;
                in.deletions = records;
                in.now = now;
                auto merging = mergeFiles<NotebookFiles>(std::move(in), askSecret);
                const MergedFile merged = co_await merging;
                result["vaultFile"] = crypto::base64Encode(merged.bytes).toStdString();
                records = merged.deletions;
                outcome.conflictCopies += merged.conflictCopies;
            }
        }
        withDeletions(result, records);
        outcome.data["notes"] = std::move(result);
    }

    if (preferences.vault && member(local, "vault")) {
        const Json &mine = local["vault"];
        Json result = mine;
        KorvaSyncDeletions records = readDeletions(remote, "vault");
        if (const Json *theirs = member(remote, "vault")) {
            checkVault(*theirs);
            const auto theirFile = receivedFile(*theirs, m::badVaultFile, m::unreadableVaultFile);
            const auto myFile = receivedFile(mine, m::badVaultFile, m::unreadableVaultFile);
            const auto base = readBase(baseFile(false));
            if (!myFile || (theirFile && base && *base == *myFile)) {
                result = *theirs;
            } else if (theirFile && *theirFile != *myFile && !(base && *base == *theirFile)) {
                MergeInputs in;
                in.local = *myFile;
                in.remote = *theirFile;
                in.base = base;
                if (!askSecret)
                    throw KorvaMergeCancelled();
                auto asking = askSecret(KorvaMergeSecret::vaultLocal);
                std::optional<QString> password = co_await asking;
                if (!password)
                    throw KorvaMergeCancelled();
                in.localPassword = std::move(*password);
                in.other = KorvaMergeSecret::vaultOther;
                in.deletions = records;
                in.now = now;
                auto merging = mergeFiles<VaultFiles>(std::move(in), askSecret);
                const MergedFile merged = co_await merging;
                result["vaultFile"] = crypto::base64Encode(merged.bytes).toStdString();
                records = merged.deletions;
                outcome.conflictCopies += merged.conflictCopies;
            }
        }
        withDeletions(result, records);
        outcome.data["vault"] = std::move(result);
    }
    co_return outcome;
}

} // namespace korva::sync
