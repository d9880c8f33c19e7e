/*
 * Builds the data map that a sync uploads from this device's stores and writes a received map back
 * into them. collect() reads the selected scopes, turning a whole vault file into Base64 text and
 * a missing one into null; apply() checks each received scope and hands it to the matching _apply
 * method. Passwords and unlock keys go through the platform channel of the messenger, files
 * through the two folders given at construction. A scope that is malformed ends in fail(), which
 * stops the scopes after it. A small state file, separate from the map, keeps the last revision
 * and the time of the last sync.
 */
#include "app/features/sync/korva_sync_coordinator.h"

#include "app/core/crypto.h"
#include "app/core/files.h"
#include "app/core/worker.h"
#include "app/features/mail/mail_repository.h"
#include "app/features/notes/encrypted_notes_vault.h"
#include "app/features/notes/notes_security_settings.h"
#include "app/features/sync/korva_sync_client.h"

#include <QDir>
#include <QSet>

namespace korva::sync {

namespace {

namespace m = coordinator_messages;

[[noreturn]] void fail(const QString &message)
{
    throw KorvaSyncClientException(message);
}

// Null means that there is no file; a file that exists but cannot be read throws instead. Without
// that difference a read failure would go into the map as "this device has no vault".
Json fileMember(const QString &path)
{
    if (!files::exists(path))
        return nullptr;
    const auto bytes = files::readAll(path);
    if (!bytes)
        throw files::FileError("cannot read " + path.toStdString());
    return crypto::base64Encode(*bytes).toStdString();
}

// A received whole file: through "<file>.sync-tmp" and a rename, so the old file stays whole until
// then. Decoding and writing a large file run on a worker, off the screen's thread.
QCoro::Task<> writeReceived(const Json &member, const QString &target, const QString &unreadable)
{
    // The text and the target are copied into the job before the coroutine first suspends. The
    // caller may pass a temporary path, as _applyNotes does with notesVaultFile(), which is gone
    // by the time the worker runs.
    auto write = [text = QByteArray::fromStdString(member.get<std::string>()), target]() {
        const auto bytes = crypto::base64Decode(text);
        // Text that is not Base64 returns false before the target is touched; the coroutine then
        // turns it into the scope's own message.
        if (!bytes)
            return false;
        files::writeAtomic(target, *bytes, QStringLiteral(".sync-tmp"));
        return true;
    };
    auto job = worker::runOnPool(QThreadPool::globalInstance(), std::move(write));
    auto outcome = co_await job;
    if (!worker::take(outcome))
        fail(unreadable);
}

// The pointer leads into `object`, so it holds only while that map lives and is not changed. A
// member that is present but null gives a pointer, not nullptr; isNullOrMissing treats both alike.
const Json *member(const Json &object, const char *key)
{
    const auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

bool isNullOrMissing(const Json &object, const char *key)
{
    const Json *value = member(object, key);
    return !value || value->is_null();
}

} // namespace

KorvaSyncCoordinator::KorvaSyncCoordinator(QString dataFolder, QString applicationFolder, bridge::Messenger *messenger,
                                           std::function<isotime::Micros()> clock)
    : _dataFolder(std::move(dataFolder)), _applicationFolder(std::move(applicationFolder)), _messenger(messenger),
      _clock(std::move(clock))
{
}

QString KorvaSyncCoordinator::notesVaultFile() const
{
    return QDir(notes::EncryptedNotesVault::folderIn(_applicationFolder))
        .filePath(QString::fromLatin1(notes::EncryptedNotesVault::kFileName));
}

QString KorvaSyncCoordinator::passwordVaultFile() const
{
    return QDir(_applicationFolder).filePath(QStringLiteral("KorvaKasa/vault.korva"));
}

QString KorvaSyncCoordinator::stateFile() const
{
    return QDir(_dataFolder).filePath(QString::fromLatin1(kStateFileName));
}

// Every scope that is on gets a member, even when its store is empty, so the receiver can tell
// "nothing stored" from "not synced".
QCoro::Task<Json> KorvaSyncCoordinator::collect(KorvaSyncPreferences preferences) const
{
    if (!preferences.any())
        fail(m::noScope);
    Json data = Json::object();

    if (preferences.mailAccounts) {
        const mail::KorvaMailRepository repository(_dataFolder, false);
        const mail::KorvaMailSecrets secrets(_messenger);
        auto loading = repository.loadAccounts();
        const QList<mail::KorvaMailAccount> accounts = co_await loading;
        Json list = Json::array();
        Json credentials = Json::object();
        for (const auto &account : accounts) {
            list.push_back(account.toJson());
            auto reading = secrets.read(account.email);
            std::optional<QString> password = co_await reading;
            // An account without a password stays in "accounts" but gets no entry in
            // "credentials". _applyMail on the other device reads that as "no password" and
            // removes the one stored there.
            if (password && !password->isEmpty())
                credentials[json::utf8(account.email)] = json::utf8(*password);
            if (password)
                crypto::cleanse(*password);
        }
        Json mail = Json::object();
        mail["accounts"] = std::move(list);
        mail["credentials"] = std::move(credentials);
        data["mailAccounts"] = std::move(mail);
    }

    if (preferences.notes) {
        const QString file = notesVaultFile();
        const bool exists = files::exists(file);
        const bool requirePassword = notes::KorvaNotesSecuritySettings::load(_applicationFolder).requirePassword;
        Json unlockSecret = nullptr;
        if (exists && !requirePassword) {
            const notes::KorvaNotesUnlockSecretStore store(_messenger);
            auto reading = store.read();
            std::optional<QString> key = co_await reading;
            // A notebook that opens without a password is of no use to another device without its
            // key, and _applyNotes refuses such a map. The collection stops here rather than
            // upload it.
            if (!key || key->isEmpty())
                fail(m::missingUnlockKey);
            unlockSecret = json::utf8(*key);
            crypto::cleanse(*key);
        }
        Json notes = Json::object();
        // The setting travels even without a notebook: "vaultFile" and "unlockSecret" are then
        // null and "requirePassword" still holds this device's choice.
        notes["vaultFile"] = exists ? fileMember(file) : Json(nullptr);
        notes["requirePassword"] = requirePassword;
        notes["unlockSecret"] = std::move(unlockSecret);
        data["notes"] = std::move(notes);
    }

    if (preferences.vault) {
        Json vault = Json::object();
        vault["vaultFile"] = fileMember(passwordVaultFile());
        data["vault"] = std::move(vault);
    }
    co_return data;
}

// Both parameters are taken by value and live in the coroutine's frame, so the references into
// `data` given to the _apply methods stay valid until each one has finished.
QCoro::Task<> KorvaSyncCoordinator::apply(Json data, KorvaSyncPreferences preferences) const
{
    if (!data.is_object())
        co_return;
    if (preferences.mailAccounts && data.contains("mailAccounts")) {
        auto applying = _applyMail(data["mailAccounts"]);
        co_await applying;
    }
    if (preferences.notes && data.contains("notes")) {
        auto applying = _applyNotes(data["notes"]);
        co_await applying;
    }
    if (preferences.vault && data.contains("vault")) {
        auto applying = _applyVault(data["vault"]);
        co_await applying;
    }
}

// Replaces the account list with the received one. The whole member is checked before any store is
// touched. With a and b here and b and c received, the password of a is removed, those of b and c
// are written or removed, and the list becomes b, c.
QCoro::Task<> KorvaSyncCoordinator::_applyMail(const Json &mail) const
{
    const Json *accountsMember = mail.is_object() ? member(mail, "accounts") : nullptr;
    if (!accountsMember || !accountsMember->is_array())
        fail(m::badMailAccounts);
    QList<mail::KorvaMailAccount> received;
    for (const Json &element : *accountsMember) {
        if (!element.is_object())
            continue;
        // The account list skips an entry it cannot read, but a received list replaces this
        // device's whole list and drops the passwords of accounts missing from it: one unreadable
        // account would silently take a local account and its stored password with it.
        try {
            received.append(mail::KorvaMailAccount::fromJson(element));
        } catch (const std::exception &) {
            fail(m::badMailAccounts);
        }
    }
    const Json *credentials = member(mail, "credentials");
    if (!credentials || !credentials->is_object())
        fail(m::badMailPasswords);
    for (const auto &[key, value] : credentials->items())
        if (key.empty() || !value.is_string())
            fail(m::badMailPasswords);

    const mail::KorvaMailRepository repository(_dataFolder, false);
    const mail::KorvaMailSecrets secrets(_messenger);
    auto loading = repository.loadAccounts();
    const QList<mail::KorvaMailAccount> local = co_await loading;
    // Accounts are compared by accountKey, not by the address as written, so another spelling that
    // gives the same key does not count as a dropped account.
    QSet<QString> receivedKeys;
    for (const auto &account : received)
        receivedKeys.insert(mail::accountKey(account.email));
    for (const auto &account : local) {
        if (receivedKeys.contains(mail::accountKey(account.email)))
            continue;
        auto removing = secrets.remove(account.email);
        co_await removing;
    }
    for (const auto &account : received) {
        // The password is looked up by the exact address, the form under which collect() stores it
        // in "credentials".
        const Json *password = member(*credentials, json::utf8(account.email).c_str());
        // An empty text is no password: the channel refuses to store one.
        if (password && !password->get_ref<const std::string &>().empty()) {
            auto writing = secrets.write(account.email, json::qstr(password->get<std::string>()));
            co_await writing;
        } else {
            auto removing = secrets.remove(account.email);
            co_await removing;
        }
    }
    // The list is saved after the channel calls: if one of them throws, the account list on disk
    // is still the old one.
    auto saving = repository.saveAccounts(received);
    co_await saving;
}

// A missing or null "vaultFile" leaves the notebook on this device as it is, while
// "requirePassword" is still applied. A member of any other type than text is refused.
QCoro::Task<> KorvaSyncCoordinator::_applyNotes(const Json &notesData) const
{
    const Json *require = notesData.is_object() ? member(notesData, "requirePassword") : nullptr;
    if (!require || !require->is_boolean())
        fail(m::badNotes);
    const bool requirePassword = require->get<bool>();
    const Json *file = member(notesData, "vaultFile");
    if (file && !file->is_null() && !file->is_string())
        fail(m::badNotesFile);
    const bool received = file && file->is_string();
    if (received) {
        auto writing = writeReceived(*file, notesVaultFile(), m::unreadableNotesFile);
        co_await writing;
    }

    const notes::KorvaNotesUnlockSecretStore store(_messenger);
    // Three cases: a received notebook that opens without a password stores its key, a notebook
    // that needs one removes any stored key, and without a received file and without the password
    // rule the stored key stays untouched.
    if (!requirePassword && received) {
        const Json *secret = member(notesData, "unlockSecret");
        if (!secret || !secret->is_string() || secret->get_ref<const std::string &>().empty())
            fail(m::noNotesUnlockKey);
        auto writing = store.write(json::qstr(secret->get<std::string>()));
        co_await writing;
    } else if (requirePassword) {
        auto removing = store.remove();
        co_await removing;
    }
    notes::KorvaNotesSecuritySettings{requirePassword}.save(_applicationFolder);
}

QCoro::Task<> KorvaSyncCoordinator::_applyVault(const Json &vault) const
{
    if (!vault.is_object())
        fail(m::badVault);
    // As with the notebook, null or missing means that the sender had no file, and this device
    // keeps its own.
    const Json *file = member(vault, "vaultFile");
    if (file && !file->is_null() && !file->is_string())
        fail(m::badVaultFile);
    if (file && file->is_string()) {
        auto writing = writeReceived(*file, passwordVaultFile(), m::unreadableVaultFile);
        co_await writing;
    }
}

// Malformed members count as data: a mail member without an account array, or a notes or vault
// member that is not an object, makes the answer false. Only an empty account list and null or
// missing files count as empty. The unlock settings are not looked at.
bool KorvaSyncCoordinator::isLocalDataEmpty(const Json &data)
{
    if (!data.is_object())
        return true;
    if (const Json *mail = member(data, "mailAccounts")) {
        const Json *accounts = mail->is_object() ? member(*mail, "accounts") : nullptr;
        if (!accounts || !accounts->is_array() || !accounts->empty())
            return false;
    }
    if (const Json *notes = member(data, "notes")) {
        if (!notes->is_object() || !isNullOrMissing(*notes, "vaultFile"))
            return false;
    }
    const Json *vault = member(data, "vault");
    if (!vault)
        return true;
    return vault->is_object() && isNullOrMissing(*vault, "vaultFile");
}

// Looks only at whether a selected member is present, not at what it holds: a "vault" member with
// a null file still counts.
bool KorvaSyncCoordinator::hasSelectedRemoteData(const Json &data, const KorvaSyncPreferences &preferences)
{
    if (!data.is_object())
        return false;
    return (preferences.mailAccounts && data.contains("mailAccounts")) ||
           (preferences.notes && data.contains("notes")) || (preferences.vault && data.contains("vault"));
}

// Returns 0 when the state file is missing, is not a JSON object or holds no integer revision, the
// same as for a device that has never synced.
qint64 KorvaSyncCoordinator::lastRevision() const
{
    const auto bytes = files::readAll(stateFile());
    if (!bytes)
        return 0;
    const auto parsed = json::parse(*bytes);
    if (!parsed || !parsed->is_object())
        return 0;
    const Json *revision = member(*parsed, "revision");
    if (!revision || !revision->is_number_integer())
        return 0;
    // A number above INT64_MAX, such as 9223372036854775808, does not fit qint64 and would come
    // out negative, so it is treated as no revision.
    if (revision->is_number_unsigned() && revision->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX))
        return 0;
    return revision->get<qint64>();
}

// Builds the state anew from the two members read by lastRevision() and lastSyncedAt(); any other
// member of the old file is not carried over.
void KorvaSyncCoordinator::saveRevision(qint64 revision) const
{
    Json state = Json::object();
    state["revision"] = revision;
    state["syncedAt"] = json::utf8(isotime::format(_clock()));
    files::writeInPlace(stateFile(), json::dump(state));
}

// A missing or unreadable state gives none, as does a null time. A time of another type throws,
// unlike in lastRevision(), where a wrong type just counts as 0.
std::optional<QString> KorvaSyncCoordinator::lastSyncedAt() const
{
    const auto bytes = files::readAll(stateFile());
    if (!bytes)
        return std::nullopt;
    const auto parsed = json::parse(*bytes);
    if (!parsed || !parsed->is_object())
        return std::nullopt;
    const Json *syncedAt = member(*parsed, "syncedAt");
    if (!syncedAt || syncedAt->is_null())
        return std::nullopt;
    if (!syncedAt->is_string())
        throw KorvaSyncStateTypeError();
    return json::qstr(syncedAt->get<std::string>());
}

} // namespace korva::sync
