/*
 * Keeps folder lists, message lists and bodies as JSON files, with one hashed subfolder per
 * account. The load and save methods are coroutines that hand file work to pool threads; a single
 * writer thread runs saves, clears and most loads in the order they were asked for. loadFolder
 * waits for that queue and then reads on a separate pool, while searches use the global pool and a
 * shared index that is told to forget changed folder files. FolderCache is the side in memory: it
 * keeps messages newest first and merges server results into them. Content that can't be decoded
 * loads as if nothing were cached.
 */
#include "app/features/mail/mail_cache.h"

#include "app/core/text_fold.h"

#include "app/core/crypto.h"
#include "app/core/files.h"
#include "app/core/worker.h"
#include "app/features/mail/mail_cache_json_reader.h"
#include "app/features/mail/mail_search_index.h"

#include <QDir>
#include <QHash>
#include <QThread>

#include <algorithm>
#include <stdexcept>
#include <vector>

namespace korva::mail {

using json::Json;

namespace {

// Indexed by the numeric value of FolderKind, so the order must follow the enum. The words are
// also what the folder list stores: renaming one makes entries already saved read as "other".
constexpr const char *kKindNames[] = {"inbox", "sent", "drafts", "trash", "junk", "archive", "other"};

// Points into the map, so the result is valid only while the map lives unchanged. A member that
// holds null is still found, and callers test for that themselves.
const Json *member(const Json &map, const char *key)
{
    const auto it = map.find(key);
    return it == map.end() ? nullptr : &*it;
}

// A text member: absent or null reads as empty, another type fails the read.
QString textOf(const Json &map, const char *key)
{
    const Json *value = member(map, key);
    if (!value || value->is_null())
        return {};
    if (!value->is_string())
        throw std::runtime_error(std::string("not a text: ") + key);
    return json::qstr(value->get_ref<const std::string &>());
}

// Unlike textOf, this keeps a missing text apart from an empty one, which matters for a body's
// HTML part and for names with a fallback.
std::optional<QString> optionalText(const Json &map, const char *key)
{
    const Json *value = member(map, key);
    if (!value || value->is_null())
        return std::nullopt;
    if (!value->is_string())
        throw std::runtime_error(std::string("not a text: ") + key);
    return json::qstr(value->get_ref<const std::string &>());
}

// Another type, such as 1.5 or "5", reads as absent instead of failing the whole read.
std::optional<qint64> integerIfAny(const Json &map, const char *key)
{
    const Json *value = member(map, key);
    if (value && value->is_number_integer())
        return value->get<qint64>();
    return std::nullopt;
}

// Both 1 and 1.0 count as set; true and "1" do not, since neither is a JSON number.
bool isOne(const Json &map, const char *key)
{
    const Json *value = member(map, key);
    return value && value->is_number() && *value == 1;
}

// Folder files are read on a pool of their own: the global one carries the searches, which wait
// there for their own parsing.
QThreadPool *folderReaders()
{
    static QThreadPool pool;
    // A local static is initialised once even when several threads arrive together, so the pool
    // gets its size a single time, before its first use. At least two readers run even on a single
    // core.
    static const bool sized = [] {
        pool.setMaxThreadCount(std::max(2, QThread::idealThreadCount()));
        return true;
    }();
    Q_UNUSED(sized);
    return &pool;
}

// Callers that use this for a file run it inside a try block and treat an empty result and an
// exception the same way.
std::optional<Json> parseFile(const QString &path)
{
    const auto bytes = files::readAll(path);
    if (!bytes)
        return std::nullopt;
    return json::parse(*bytes);
}

} // namespace

QString folderKindName(FolderKind kind)
{
    return QString::fromLatin1(kKindNames[static_cast<int>(kind)]);
}

FolderKind folderKindFromName(const QString &name)
{
    // The bound must equal the number of names in kKindNames. A word not found there gives
    // "other", so an unknown kind doesn't fail the folder list.
    for (int i = 0; i < 7; ++i)
        if (name == QLatin1String(kKindNames[i]))
            return static_cast<FolderKind>(i);
    return FolderKind::other;
}

// Only the path is required. A missing or null name falls back to the path, but an empty one is
// kept. What is thrown here makes loadFolders give up the whole list, not just this entry.
CachedFolder CachedFolder::fromJson(const Json &map)
{
    const Json *p = member(map, "p");
    if (!p || !p->is_string())
        throw std::runtime_error("folder without path");
    CachedFolder folder;
    folder.path = json::qstr(p->get<std::string>());
    folder.name = optionalText(map, "n").value_or(folder.path);
    const Json *k = member(map, "k");
    folder.kind =
        k && k->is_string() ? folderKindFromName(json::qstr(k->get_ref<const std::string &>())) : FolderKind::other;
    return folder;
}

Json CachedFolder::toJson() const
{
    Json object = Json::object();
    object["p"] = json::utf8(path);
    object["n"] = json::utf8(name);
    object["k"] = json::utf8(folderKindName(kind));
    return object;
}

QString CachedMail::key() const
{
    // The zero character keeps the parts apart: without it, path "b1" with UID 2 and path "b" with
    // UID 12 would both end in "b12".
    return account + QChar(0) + path + QChar(0) + QString::number(uid);
}

// An empty argument leaves its flag alone, while false clears it, so a caller can change one flag
// without knowing the others.
CachedMail CachedMail::copyWith(std::optional<bool> newSeen, std::optional<bool> newFlagged,
                                std::optional<bool> newAnswered) const
{
    CachedMail copy = *this;
    if (newSeen)
        copy.seen = *newSeen;
    if (newFlagged)
        copy.flagged = *newFlagged;
    if (newAnswered)
        copy.answered = *newAnswered;
    return copy;
}

std::optional<QDateTime> CachedMail::dateTime() const
{
    if (!date)
        return std::nullopt;
    return QDateTime::fromMSecsSinceEpoch(*date, Qt::UTC);
}

// The account and path come from the caller because the stored message doesn't repeat them. The
// UID is the one member that must be there; a missing date stays unset and missing flags read as
// false.
CachedMail CachedMail::fromJson(const Json &map, const QString &account, const QString &path)
{
    const Json *u = member(map, "u");
    if (!u || !u->is_number_integer())
        throw std::runtime_error("message without uid");
    CachedMail mail;
    mail.uid = u->get<qint64>();
    mail.account = account;
    mail.path = path;
    mail.subject = textOf(map, "s");
    mail.fromName = textOf(map, "fn");
    mail.fromEmail = textOf(map, "fe");
    mail.to = textOf(map, "t");
    mail.cc = textOf(map, "c");
    mail.date = integerIfAny(map, "d");
    mail.seen = isOne(map, "r");
    mail.flagged = isOne(map, "f");
    mail.answered = isOne(map, "a");
    mail.hasAttachments = isOne(map, "x");
    mail.messageId = textOf(map, "m");
    return mail;
}

Json CachedMail::toJson() const
{
    Json object = Json::object();
    object["u"] = uid;
    object["s"] = json::utf8(subject);
    object["fn"] = json::utf8(fromName);
    object["fe"] = json::utf8(fromEmail);
    object["t"] = json::utf8(to);
    // Empty texts and unset flags are left out to keep large folders small. That loses nothing,
    // because fromJson reads an absent member as empty or false.
    if (!cc.isEmpty())
        object["c"] = json::utf8(cc);
    object["d"] = date ? Json(*date) : Json(nullptr);
    if (seen)
        object["r"] = 1;
    if (flagged)
        object["f"] = 1;
    if (answered)
        object["a"] = 1;
    if (hasAttachments)
        object["x"] = 1;
    if (!messageId.isEmpty())
        object["m"] = json::utf8(messageId);
    return object;
}

// A later date comes first, undated messages follow all dated ones, and equal or missing dates are
// settled by the higher UID. With dates 200 and 100 the first wins whatever its UID; a message
// without a date and with UID 9 still comes after one dated 100 with UID 1.
bool newerMailFirst(std::optional<qint64> dateA, qint64 uidA, std::optional<qint64> dateB, qint64 uidB)
{
    if (dateA && dateB && *dateA != *dateB)
        return *dateA > *dateB;
    if (!dateA && dateB)
        return false;
    if (dateA && !dateB)
        return true;
    return uidA > uidB;
}

bool compareMailByDate(const CachedMail &a, const CachedMail &b)
{
    return newerMailFirst(a.date, a.uid, b.date, b.uid);
}

// Establishes the newest-first order that merge relies on when it cuts the list. Duplicate UIDs
// are not removed here and the size limit is not applied, so decodeFolder drops duplicates before
// calling this.
FolderCache::FolderCache(QString account_, QString path_, QList<CachedMail> messages_,
                         std::optional<qint64> uidValidity_, bool complete_, std::optional<QDateTime> syncedAt_)
    : account(std::move(account_)), path(std::move(path_)), uidValidity(uidValidity_), messages(std::move(messages_)),
      complete(complete_), syncedAt(std::move(syncedAt_))
{
    // Files and syncs hand their messages over in order already; a stable sort would still move
    // each one through a buffer of its own.
    if (!std::is_sorted(messages.cbegin(), messages.cend(), compareMailByDate))
        std::stable_sort(messages.begin(), messages.end(), compareMailByDate);
}

// The list is ordered by date, not by UID, so the highest one can be anywhere and the whole list
// is scanned. An empty folder gives 0.
qint64 FolderCache::maxUid() const
{
    qint64 result = 0;
    for (const auto &mail : messages)
        result = std::max(result, mail.uid);
    return result;
}

qint64 FolderCache::minUid() const
{
    if (messages.isEmpty())
        return 0;
    // Starts from a real UID, since starting from 0 would make 0 the answer for every folder.
    qint64 result = messages.first().uid;
    for (const auto &mail : messages)
        result = std::min(result, mail.uid);
    return result;
}

int FolderCache::unread() const
{
    return static_cast<int>(
        std::count_if(messages.begin(), messages.end(), [](const CachedMail &m) { return !m.seen; }));
}

// Incoming messages replace cached ones with the same UID, and deletedUids applies to the cached
// side alone. With 1, 2 and 3 cached, 2 deleted and a new 3 and 4 incoming, the result holds 1,
// the new 3 and 4.
void FolderCache::merge(QList<CachedMail> incoming, const QSet<qint64> &deletedUids)
{
    // Sorted and deduplicated as pointers; each message is then moved (or, when its list is
    // shared, copied) once into the result.
    QList<CachedMail> old = std::move(messages);
    messages = {};
    struct Entry {
        CachedMail *mine; // to move from, when its list is this call's alone
        const CachedMail *mail;
    };
    std::vector<Entry> entries;
    entries.reserve(static_cast<std::size_t>(old.size() + incoming.size()));
    const auto add = [&entries](QList<CachedMail> &list, const QSet<qint64> *deleted) {
        // Moving out of a list that shares its data would empty the messages of its other holders,
        // and data() would first copy them all. So a pointer to move from is taken just when this
        // list is the sole owner. The entries point into both lists, which must not change until
        // the result is built.
        CachedMail *first = list.isDetached() ? list.data() : nullptr;
        for (qsizetype i = 0; i < list.size(); ++i) {
            const CachedMail &mail = std::as_const(list)[i];
            if (!deleted || !deleted->contains(mail.uid))
                entries.push_back({first ? first + i : nullptr, &mail});
        }
    };
    // The cached list goes in first. The stable sort below then leaves an incoming message behind
    // the cached one with the same UID, which is what makes the incoming one win.
    add(old, &deletedUids);
    add(incoming, nullptr);
    // A UID listed twice: the later entry is the newer one.
    std::stable_sort(entries.begin(), entries.end(),
                     [](const Entry &a, const Entry &b) { return a.mail->uid < b.mail->uid; });
    // Closes the gaps in place. For the UIDs 3, 3 and 4 the first 3 is skipped because its
    // neighbour matches, and the second 3 and the 4 move to places 0 and 1. kept never passes i,
    // so no entry is overwritten before it was read.
    std::size_t kept = 0;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (i + 1 < entries.size() && entries[i + 1].mail->uid == entries[i].mail->uid)
            continue;
        entries[kept++] = entries[i];
    }
    entries.resize(kept);
    // UIDs are unique by now, so no two entries compare equal and a plain sort gives a fixed
    // order.
    std::sort(entries.begin(), entries.end(),
              [](const Entry &a, const Entry &b) { return compareMailByDate(*a.mail, *b.mail); });
    // The oldest messages are at the end and are the ones cut. The cache then no longer covers the
    // whole folder, so it stops calling itself complete.
    if (entries.size() > static_cast<std::size_t>(kFolderCacheLimit)) {
        entries.resize(kFolderCacheLimit);
        complete = false;
    }
    QList<CachedMail> merged;
    merged.reserve(static_cast<qsizetype>(entries.size()));
    for (const Entry &entry : entries) {
        if (entry.mine)
            merged.append(std::move(*entry.mine));
        else
            merged.append(*entry.mail);
    }
    messages = std::move(merged);
}

// A three-way merge: base is the earlier state the answer is compared with, answer is the server's
// result, and this object may have changed in between. Server changes are taken over where the
// local copy still equals base; where it differs, the local change stays.
void FolderCache::applyAnswer(const FolderCache &base, const FolderCache &answer)
{
    // UIDs mean nothing across different UIDVALIDITY values, so an answer under a new one can't be
    // compared message by message with base. An empty base offers nothing to compare with either.
    const bool full = base.uidValidity != answer.uidValidity || base.messages.isEmpty();
    // A full fetch. Anything cached meanwhile under the same UIDVALIDITY stays as it is.
    if (full && (uidValidity != answer.uidValidity || messages.isEmpty())) {
        *this = answer;
        return;
    }
    // For a full answer `before` stays empty: nothing then counts as deleted, and the answer just
    // adds the messages that are missing here. Both maps point into base and answer, so those
    // lists must stay unchanged during the merge.
    QHash<qint64, const CachedMail *> before, after;
    after.reserve(answer.messages.size());
    if (!full)
        for (const auto &mail : base.messages)
            before.insert(mail.uid, &mail);
    for (const auto &mail : answer.messages)
        after.insert(mail.uid, &mail);
    QHash<qint64, CachedMail> now;
    now.reserve(messages.size() + answer.messages.size());
    for (const auto &mail : std::as_const(messages))
        now.insert(mail.uid, mail);
    // Only messages that base knew can be found deleted. One that arrived here after base was
    // taken is missing from the answer too, but it stays.
    for (auto it = before.cbegin(); it != before.cend(); ++it)
        if (!after.contains(it.key()))
            now.remove(it.key()); // gone on the server
    for (auto it = after.cbegin(); it != after.cend(); ++it) {
        const CachedMail *old = before.value(it.key());
        const auto current = now.find(it.key());
        if (!old) {
            if (current == now.end())
                now.insert(it.key(), **it);
            continue; // brought in meanwhile by another load: that copy is as fresh
        }
        // If base and answer say unread but the message was read here meanwhile, the current copy
        // differs from base and stays read. If base and the current copy say unread and the answer
        // says read, the answer is taken.
        if (current == now.end() || *current != *old || **it == *old)
            continue; // removed or changed here meanwhile, or the server changed nothing
        *current = **it;
    }
    QList<CachedMail> merged;
    merged.reserve(now.size());
    for (auto it = now.cbegin(); it != now.cend(); ++it)
        merged.append(it.value());
    // A QHash yields its entries in no useful order, so newest-first has to be restored before the
    // list may be cut.
    std::sort(merged.begin(), merged.end(), compareMailByDate);
    // Takes over what the answer says about completeness; the limit below can still withdraw it.
    complete = answer.complete;
    if (merged.size() > kFolderCacheLimit) {
        merged.resize(kFolderCacheLimit);
        complete = false;
    }
    messages = std::move(merged);
    syncedAt = answer.syncedAt;
}

// Does nothing when the UID is not in the list, so a late flag change can't bring back a removed
// message. The message keeps its place without a new sort, so its date should be the one it had.
void FolderCache::update(const CachedMail &mail)
{
    for (auto &cached : messages) {
        if (cached.uid == mail.uid) {
            cached = mail;
            return;
        }
    }
}

void FolderCache::remove(qint64 uid)
{
    messages.removeIf([uid](const CachedMail &m) { return m.uid == uid; });
}

// The id is required and a missing name becomes "ek". An absent or null size stays unset, but a
// size of another type throws, and loadBody then returns no body at all.
CachedAttachment CachedAttachment::fromJson(const Json &map)
{
    const Json *id = member(map, "id");
    if (!id || !id->is_string())
        throw std::runtime_error("attachment without id");
    CachedAttachment attachment;
    attachment.id = json::qstr(id->get<std::string>());
    attachment.name = optionalText(map, "n").value_or(QStringLiteral("ek"));
    const Json *size = member(map, "s");
    if (size && !size->is_null()) {
        if (!size->is_number_integer())
            throw std::runtime_error("attachment size");
        attachment.size = size->get<qint64>();
    }
    attachment.mimeType = textOf(map, "m");
    return attachment;
}

Json CachedAttachment::toJson() const
{
    Json object = Json::object();
    object["id"] = json::utf8(id);
    object["n"] = json::utf8(name);
    if (size)
        object["s"] = *size;
    object["m"] = json::utf8(mimeType);
    return object;
}

CachedBody CachedBody::fromJson(const Json &map)
{
    CachedBody body;
    body.text = textOf(map, "t");
    body.html = optionalText(map, "h");
    if (const Json *list = member(map, "a"); list && !list->is_null()) {
        if (!list->is_array())
            throw std::runtime_error("attachments");
        // List elements that aren't objects are skipped, whereas an object without an id fails the
        // whole body.
        for (const auto &element : *list)
            if (element.is_object())
                body.attachments.append(CachedAttachment::fromJson(element));
    }
    return body;
}

Json CachedBody::toJson() const
{
    Json object = Json::object();
    object["t"] = json::utf8(text);
    // An HTML part that exists but is empty is still written, so it doesn't come back as a message
    // without HTML.
    if (html)
        object["h"] = json::utf8(*html);
    if (!attachments.isEmpty()) {
        Json list = Json::array();
        for (const auto &attachment : attachments)
            list.push_back(attachment.toJson());
        object["a"] = std::move(list);
    }
    return object;
}

// The first 16 hex digits of the SHA-1, which is 64 bits, make a file name whatever characters the
// text holds. Lower-casing first lets "A@x" and "a@x" share a folder. A change here would leave
// files already on disk unfound.
QString cacheHash(const QString &text)
{
    return QString::fromLatin1(crypto::sha1(text.toLower().toUtf8()).toHex().left(16));
}

// ---------------------------------------------------------------------------------------------

MailCacheStore::MailCacheStore(QString dataDirectory)
    : _root(QDir(QDir(dataDirectory).filePath(QStringLiteral("KorvaPost"))).filePath(QStringLiteral("cache"))),
      _index(std::make_shared<MailSearchIndex>())
{
    // One thread is what puts the jobs in order: a load queued after a save sees its result. The
    // negative timeout keeps that thread from ending when idle.
    _writer.setMaxThreadCount(1);
    _writer.setExpiryTimeout(-1);
}

MailCacheStore::~MailCacheStore()
{
    // Saves still in the queue reach the disk before the store goes away.
    _writer.waitForDone();
}

QString MailCacheStore::accountFolder(const QString &account) const
{
    return QDir(_root).filePath(cacheHash(account));
}

QString MailCacheStore::folderFile(const QString &account, const QString &path) const
{
    return QDir(accountFolder(account)).filePath(cacheHash(path) + QStringLiteral(".json"));
}

// The UIDVALIDITY is part of the name, so after the server renumbers a folder an old body is not
// taken for a new message. With value 17 and UID 42 the name ends in "-17-42.json"; an unknown
// value is written as 0.
QString MailCacheStore::bodyFile(const QString &account, const QString &path, std::optional<qint64> uidValidity,
                                 qint64 uid) const
{
    return QDir(accountFolder(account))
        .filePath(QStringLiteral("bodies/%1-%2-%3.json").arg(cacheHash(path)).arg(uidValidity.value_or(0)).arg(uid));
}

// The version in "v" must stay the one decodeFolder accepts. The account isn't written, so a
// reader has to supply it.
QByteArray MailCacheStore::encodeFolder(const FolderCache &cache)
{
    Json object = Json::object();
    object["v"] = 1;
    object["p"] = json::utf8(cache.path);
    object["uv"] = cache.uidValidity ? Json(*cache.uidValidity) : Json(nullptr);
    object["c"] = cache.complete;
    object["at"] = cache.syncedAt ? Json(cache.syncedAt->toMSecsSinceEpoch()) : Json(nullptr);
    Json list = Json::array();
    for (const auto &mail : cache.messages)
        list.push_back(mail.toJson());
    object["m"] = std::move(list);
    return json::dump(object);
}

std::optional<FolderCache> MailCacheStore::decodeFolder(const QByteArray &bytes, const QString &account,
                                                        const QString &path)
{
    // The fast reader gets the first try; when it returns nothing, the general parser below
    // decides whether the file is usable.
    if (auto fast = readFolderCacheFast(bytes, account, path))
        return fast;
    const auto root = json::parse(bytes);
    if (!root || !root->is_object())
        return std::nullopt;
    try {
        const Json *v = member(*root, "v");
        // A file of another version is treated as not cached instead of being guessed at.
        if (!v || !v->is_number() || *v != 1)
            return std::nullopt;
        std::optional<qint64> uidValidity;
        if (const Json *uv = member(*root, "uv"); uv && !uv->is_null()) {
            // A UIDVALIDITY of the wrong type refuses the whole file, because the UIDs can't be
            // relied on without it; absent or null just leaves it unset.
            if (!uv->is_number_integer())
                return std::nullopt;
            uidValidity = uv->get<qint64>();
        }
        const Json *c = member(*root, "c");
        // Anything but a JSON true counts as incomplete, the cautious reading.
        const bool complete = c && c->is_boolean() && c->get<bool>();
        std::optional<QDateTime> syncedAt;
        if (const auto at = integerIfAny(*root, "at"))
            syncedAt = QDateTime::fromMSecsSinceEpoch(*at);
        QList<CachedMail> messages;
        if (const Json *list = member(*root, "m"); list && !list->is_null()) {
            if (!list->is_array())
                return std::nullopt;
            messages.reserve(static_cast<qsizetype>(list->size()));
            QHash<qint64, qsizetype> at; // a UID listed twice keeps its later entry
            for (const auto &element : *list) {
                if (!element.is_object())
                    continue;
                // An object without a UID throws, and the catch below then gives up the whole
                // folder, while elements that aren't objects are passed over.
                CachedMail mail = CachedMail::fromJson(element, account, path);
                if (const auto it = at.constFind(mail.uid); it != at.constEnd()) {
                    // The later copy takes the earlier one's place, so positions already noted in
                    // `at` stay right. The constructor sorts the list afterwards.
                    messages[*it] = std::move(mail);
                } else {
                    at.insert(mail.uid, messages.size());
                    messages.append(std::move(mail));
                }
            }
        }
        return FolderCache(account, path, std::move(messages), uidValidity, complete, syncedAt);
    } catch (const std::exception &) {
        return std::nullopt;
    }
}

QCoro::Task<QList<CachedFolder>> MailCacheStore::loadFolders(QString account)
{
    const QString file = QDir(accountFolder(account)).filePath(QStringLiteral("folders.json"));
    auto job = [file]() {
        QList<CachedFolder> folders;
        try {
            const auto root = parseFile(file);
            if (!root || !root->is_array())
                return QList<CachedFolder>{};
            for (const auto &element : *root)
                if (element.is_object())
                    folders.append(CachedFolder::fromJson(element));
        } catch (const std::exception &) {
            // One bad entry empties the whole result, so a caller never gets half of a folder
            // list.
            return QList<CachedFolder>{};
        }
        return folders;
    };
    auto future = worker::runOnPool(&_writer, std::move(job));
    auto outcome = co_await future;
    co_return worker::take(outcome);
}

QCoro::Task<> MailCacheStore::saveFolders(QString account, QList<CachedFolder> folders)
{
    // Encoded before the first wait, so the file shows the list as it was when the save was asked
    // for.
    Json list = Json::array();
    for (const auto &folder : folders)
        list.push_back(folder.toJson());
    const QString file = QDir(accountFolder(account)).filePath(QStringLiteral("folders.json"));
    const QByteArray bytes = json::dump(list);
    auto job = [file, bytes]() { files::writeInPlace(file, bytes); };
    auto future = worker::runOnPool(&_writer, std::move(job));
    auto outcome = co_await future;
    worker::take(outcome);
}

QCoro::Task<std::optional<FolderCache>> MailCacheStore::loadFolder(QString account, QString path)
{
    const QString file = folderFile(account, path);
    auto job = [file, account, path]() -> std::optional<FolderCache> {
        const auto bytes = files::readAll(file);
        if (!bytes)
            return std::nullopt;
        return decodeFolder(*bytes, account, path);
    };
    // The read waits on the worker for the writes started before it, then runs beside the others:
    // a start reads its inboxes at once, and a write started later replaces the file whole, so a
    // read never sees part of one.
    auto queued = worker::runOnPool(&_writer, [] {});
    // The empty job above only marks a place in the writer's queue. Reading and decoding continue
    // on the reader pool, so a large folder doesn't hold up later writes.
    auto future = queued.then(folderReaders(), [job = std::move(job)](const worker::Outcome<void> &) mutable {
        return worker::capture(job);
    });
    auto outcome = co_await future;
    co_return worker::take(outcome);
}

QCoro::Task<> MailCacheStore::saveFolder(FolderCache cache)
{
    // Computed before the lambda takes over the cache, since the account and path are moved out
    // with it.
    const QString file = folderFile(cache.account, cache.path);
    // The copy taken here is the cache as it was when the save was asked for (its lists are shared
    // until the caller changes them); encoding a large folder takes long enough to stay off the
    // caller's thread.
    auto job = [file, cache = std::move(cache), index = _index]() {
        // The index forgets the file after the write. Done the other way round, a search in
        // between could take in the old content again and keep it. If the write throws, the index
        // is left as it was.
        files::writeAtomic(file, encodeFolder(cache));
        index->forget(file);
    };
    auto future = worker::runOnPool(&_writer, std::move(job));
    auto outcome = co_await future;
    worker::take(outcome);
}

QCoro::Task<std::optional<CachedBody>> MailCacheStore::loadBody(QString account, QString path,
                                                                std::optional<qint64> uidValidity, qint64 uid)
{
    const QString file = bodyFile(account, path, uidValidity, uid);
    auto job = [file]() -> std::optional<CachedBody> {
        try {
            const auto root = parseFile(file);
            if (!root || !root->is_object())
                return std::nullopt;
            return CachedBody::fromJson(*root);
        } catch (const std::exception &) {
            return std::nullopt;
        }
    };
    // Bodies are read on the writer thread because saveBody writes them in place there; sharing
    // that one thread keeps a read from meeting a half-written file.
    auto future = worker::runOnPool(&_writer, std::move(job));
    auto outcome = co_await future;
    co_return worker::take(outcome);
}

QCoro::Task<> MailCacheStore::saveBody(QString account, QString path, std::optional<qint64> uidValidity, qint64 uid,
                                       CachedBody body)
{
    const QString file = bodyFile(account, path, uidValidity, uid);
    const QByteArray bytes = json::dump(body.toJson());
    auto job = [file, bytes]() { files::writeInPlace(file, bytes); };
    auto future = worker::runOnPool(&_writer, std::move(job));
    auto outcome = co_await future;
    worker::take(outcome);
}

QCoro::Task<> MailCacheStore::clearAccount(QString account)
{
    const QString folder = accountFolder(account);
    // On the writer thread, saves queued earlier finish before the folder is deleted and can't
    // bring it back. A missing folder is no error, and the index drops its entries then too; a
    // failed removal throws before the index is told.
    auto job = [folder, index = _index]() {
        QDir dir(folder);
        if (dir.exists() && !dir.removeRecursively())
            throw files::FileError("cannot remove " + folder.toStdString());
        index->forgetFolder(folder);
    };
    auto future = worker::runOnPool(&_writer, std::move(job));
    auto outcome = co_await future;
    worker::take(outcome);
}

QCoro::Task<QList<CachedMail>> MailCacheStore::search(QString query, QStringList accounts)
{
    // Folded as every other search box folds, so "sozlesme" finds "Sözleşme" and "ISLAK" finds "ıslak".
    const QString needle = foldText(query.trimmed());
    // A blank query returns nothing without starting a job, instead of matching every message.
    if (needle.isEmpty())
        co_return QList<CachedMail>{};
    // The destructor waits for the writer and not for the global pool, so a search may outlive the
    // store. The job therefore holds its own share of the index and copies of the root, needle and
    // accounts, and never touches `this`.
    auto job = [index = _index, root = _root, needle, accounts]() { return index->search(root, needle, accounts); };
    auto future = worker::runOnPool(QThreadPool::globalInstance(), std::move(job));
    auto outcome = co_await future;
    co_return worker::take(outcome);
}

} // namespace korva::mail
