#include "app/features/mail/mail_cache.h"

#include "app/core/crypto.h"
#include "app/core/files.h"
#include "app/core/worker.h"

#include <QDir>
#include <QFileInfo>
#include <QHash>
#include <QStringMatcher>
#include <QtConcurrent/QtConcurrentMap>

#include <algorithm>
#include <limits>
#include <map>
#include <mutex>
#include <stdexcept>

#ifndef Q_OS_WIN
#include <sys/stat.h>
#endif

namespace korva::mail {

using json::Json;

namespace {

constexpr const char *kKindNames[] = {"inbox", "sent", "drafts", "trash", "junk", "archive", "other"};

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

std::optional<QString> optionalText(const Json &map, const char *key)
{
    const Json *value = member(map, key);
    if (!value || value->is_null())
        return std::nullopt;
    if (!value->is_string())
        throw std::runtime_error(std::string("not a text: ") + key);
    return json::qstr(value->get_ref<const std::string &>());
}

std::optional<qint64> integerIfAny(const Json &map, const char *key)
{
    const Json *value = member(map, key);
    if (value && value->is_number_integer())
        return value->get<qint64>();
    return std::nullopt;
}

bool isOne(const Json &map, const char *key)
{
    const Json *value = member(map, key);
    return value && value->is_number() && *value == 1;
}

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
    for (int i = 0; i < 7; ++i)
        if (name == QLatin1String(kKindNames[i]))
            return static_cast<FolderKind>(i);
    return FolderKind::other;
}

CachedFolder CachedFolder::fromJson(const Json &map)
{
    const Json *p = member(map, "p");
    if (!p || !p->is_string())
        throw std::runtime_error("folder without path");
    CachedFolder folder;
    folder.path = json::qstr(p->get<std::string>());
    folder.name = optionalText(map, "n").value_or(folder.path);
    folder.kind = folderKindFromName(textOf(map, "k"));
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
    return account + QChar(0) + path + QChar(0) + QString::number(uid);
}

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

bool compareMailByDate(const CachedMail &a, const CachedMail &b)
{
    if (a.date && b.date && *a.date != *b.date)
        return *a.date > *b.date;
    if (!a.date && b.date)
        return false;
    if (a.date && !b.date)
        return true;
    return a.uid > b.uid;
}

FolderCache::FolderCache(QString account_, QString path_, QList<CachedMail> messages_,
                         std::optional<qint64> uidValidity_, bool complete_, std::optional<QDateTime> syncedAt_)
    : account(std::move(account_)), path(std::move(path_)), uidValidity(uidValidity_), messages(std::move(messages_)),
      complete(complete_), syncedAt(std::move(syncedAt_))
{
    std::stable_sort(messages.begin(), messages.end(), compareMailByDate);
}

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

void FolderCache::merge(const QList<CachedMail> &incoming, const QSet<qint64> &deletedUids)
{
    // Insertion order of the map does not matter: the list is sorted afterwards.
    QHash<qint64, CachedMail> byUid;
    byUid.reserve(messages.size() + incoming.size());
    for (const auto &mail : std::as_const(messages))
        if (!byUid.contains(mail.uid))
            byUid.insert(mail.uid, mail);
    for (const qint64 uid : deletedUids)
        byUid.remove(uid);
    for (const auto &mail : incoming)
        byUid.insert(mail.uid, mail);
    QList<CachedMail> merged;
    merged.reserve(byUid.size());
    for (auto it = byUid.cbegin(); it != byUid.cend(); ++it)
        merged.append(it.value());
    std::sort(merged.begin(), merged.end(), compareMailByDate);
    if (merged.size() > kFolderCacheLimit) {
        merged.resize(kFolderCacheLimit);
        complete = false;
    }
    messages = std::move(merged);
}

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

QString cacheHash(const QString &text)
{
    return QString::fromLatin1(crypto::sha1(text.toLower().toUtf8()).toHex().left(16));
}

// ---------------------------------------------------------------------------------------------
// Search keeps every folder file it has read in memory, parsed, keyed by the file's identity
// (size, modification time, inode), and reads a file again only when that identity changed.

namespace {

struct FileIdentity {
    qint64 size = -1;
    qint64 mtimeNs = 0;
    quint64 inode = 0;
    bool operator==(const FileIdentity &) const = default;
};

std::optional<FileIdentity> identityOf(const QString &path)
{
#ifndef Q_OS_WIN
    struct stat st {};
    if (::stat(QFile::encodeName(path).constData(), &st) != 0 || !S_ISREG(st.st_mode))
        return std::nullopt;
    return FileIdentity{static_cast<qint64>(st.st_size),
                        static_cast<qint64>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec,
                        static_cast<quint64>(st.st_ino)};
#else
    const QFileInfo info(path);
    if (!info.isFile())
        return std::nullopt;
    return FileIdentity{info.size(), info.lastModified().toUTC().toMSecsSinceEpoch() * 1000000LL, 0};
#endif
}

struct IndexedMail {
    bool readable = true; // false: the message would fail to read, which ends the file's hits
    CachedMail mail;      // account left empty: the caller's spelling of the address is used
};

// Every message's lower-cased "s fn fe t" lies in one text, each followed by U+0000, so one pass of
// a string matcher finds the hits of a file.
struct IndexedFile {
    FileIdentity identity;
    QString path; // "p" of the file
    std::vector<IndexedMail> messages;
    QString haystacks;
    std::vector<qsizetype> ends; // where each message's haystack ends (at its U+0000)

    void add(IndexedMail entry, const QString &haystack)
    {
        haystacks += haystack;
        ends.push_back(haystacks.size());
        haystacks += QChar(0);
        messages.push_back(std::move(entry));
    }
};

QString textFormForSearch(const Json &map, const char *key)
{
    const Json *value = member(map, key);
    if (!value || value->is_null())
        return {};
    if (value->is_string())
        return json::qstr(value->get_ref<const std::string &>());
    return json::qstr(value->dump());
}

QString haystackOf(const QString &s, const QString &fn, const QString &fe, const QString &t)
{
    QString joined;
    joined.reserve(s.size() + fn.size() + fe.size() + t.size() + 3);
    joined += s;
    joined += QLatin1Char(' ');
    joined += fn;
    joined += QLatin1Char(' ');
    joined += fe;
    joined += QLatin1Char(' ');
    joined += t;
    return joined.toLower();
}

// The general reader: a parsed document, any shape.
void indexDocument(IndexedFile &indexed, const QByteArray &bytes)
{
    const auto root = json::parse(bytes);
    if (!root || !root->is_object())
        return;
    try {
        indexed.path = textOf(*root, "p");
        const Json *list = member(*root, "m");
        if (!list || !list->is_array())
            return;
        indexed.messages.reserve(list->size());
        for (const auto &message : *list) {
            if (!message.is_object())
                continue;
            IndexedMail entry;
            const QString haystack = haystackOf(textFormForSearch(message, "s"), textFormForSearch(message, "fn"),
                                                textFormForSearch(message, "fe"), textFormForSearch(message, "t"));
            try {
                entry.mail = CachedMail::fromJson(message, QString(), indexed.path);
            } catch (const std::exception &) {
                entry.readable = false;
            }
            indexed.add(std::move(entry), haystack);
        }
    } catch (const std::exception &) {
        indexed.messages.clear();
        indexed.haystacks.clear();
        indexed.ends.clear();
    }
}

// The fast reader for files as this store writes them: straight from the parser's events into
// records, no document in between. Anything unusual makes it give up, and the general reader runs.
class FolderFileSax : public nlohmann::json_sax<Json> {
public:
    explicit FolderFileSax(IndexedFile &indexed) : _indexed(indexed) {}

    bool null() override { return scalar(Kind::Null, {}, 0, 0.0); }
    bool boolean(bool value) override { return scalar(Kind::Bool, {}, value ? 1 : 0, 0.0); }
    bool number_integer(number_integer_t value) override { return scalar(Kind::Integer, {}, value, 0.0); }
    bool number_unsigned(number_unsigned_t value) override
    {
        if (value > static_cast<number_unsigned_t>(std::numeric_limits<qint64>::max()))
            return giveUp();
        return scalar(Kind::Integer, {}, static_cast<qint64>(value), 0.0);
    }
    bool number_float(number_float_t value, const string_t &) override { return scalar(Kind::Float, {}, 0, value); }
    bool string(string_t &value) override { return scalar(Kind::String, value, 0, 0.0); }
    bool binary(binary_t &) override { return giveUp(); }

    bool start_object(std::size_t) override
    {
        if (_depth == 0 || (_depth == 2 && _inMessages)) {
            ++_depth;
            if (_depth == 3)
                _message = {};
            return true;
        }
        return giveUp();
    }
    bool end_object() override
    {
        if (_depth == 3)
            finishMessage();
        --_depth;
        return true;
    }
    bool start_array(std::size_t) override
    {
        if (_depth == 1 && _key == "m" && !_seenMessages) {
            _inMessages = _seenMessages = true;
            ++_depth;
            return true;
        }
        return giveUp();
    }
    bool end_array() override
    {
        _inMessages = false;
        --_depth;
        return true;
    }
    bool key(string_t &value) override
    {
        _key = value;
        if (_depth == 3) {
            const int bit = fieldIndex(value);
            if (bit >= 0) {
                if (_message.seen & (1u << bit))
                    return giveUp(); // a repeated key: leave it to the general reader
                _message.seen |= 1u << bit;
            }
        }
        return true;
    }
    bool parse_error(std::size_t, const std::string &, const nlohmann::detail::exception &) override
    {
        _failed = true;
        return false;
    }

    bool gaveUp() const { return _gaveUp; }
    bool failed() const { return _failed; }
    bool complete() const { return _seenMessages; }

private:
    enum class Kind { Null, Bool, Integer, Float, String };

    struct Field {
        Kind kind = Kind::Null;
        bool present = false;
        QString text;
        qint64 integer = 0;
        double real = 0;
    };

    struct Message {
        Field u, s, fn, fe, t, c, d, m, r, f, a, x;
        unsigned seen = 0;
    };

    bool giveUp()
    {
        _gaveUp = true;
        return false;
    }

    bool scalar(Kind kind, const std::string &text, qint64 integer, double real)
    {
        if (_depth == 1) {
            if (_key == "p") {
                if (kind == Kind::String)
                    _indexed.path = QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
                else if (kind != Kind::Null)
                    return giveUp();
            } else if (_key == "m" && kind != Kind::Null) {
                return giveUp();
            }
            return true;
        }
        if (_depth == 2)
            return true; // a message that is not an object is skipped
        if (_depth != 3)
            return giveUp();
        Field *field = fieldFor(_key);
        if (!field)
            return true;
        field->present = true;
        field->kind = kind;
        field->integer = integer;
        field->real = real;
        if (kind == Kind::String)
            field->text = QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
        else if (kind == Kind::Integer)
            field->text = QString::number(integer);
        return true;
    }

    static constexpr std::pair<const char *, Field Message::*> kFields[] = {
        {"u", &Message::u}, {"s", &Message::s}, {"fn", &Message::fn}, {"fe", &Message::fe},
        {"t", &Message::t}, {"c", &Message::c}, {"d", &Message::d},   {"m", &Message::m},
        {"r", &Message::r}, {"f", &Message::f}, {"a", &Message::a},   {"x", &Message::x}};

    static int fieldIndex(const std::string &key)
    {
        for (int i = 0; i < 12; ++i)
            if (key == kFields[i].first)
                return i;
        return -1;
    }

    Field *fieldFor(const std::string &key)
    {
        const int index = fieldIndex(key);
        return index < 0 ? nullptr : &(_message.*kFields[index].second);
    }

    static bool textOk(const Field &field) { return field.kind == Kind::String || field.kind == Kind::Null; }
    static bool one(const Field &field)
    {
        return (field.kind == Kind::Integer && field.integer == 1) || (field.kind == Kind::Float && field.real == 1.0);
    }

    void finishMessage()
    {
        const Message &m = _message;
        // Text forms of other scalars (a number where a text belongs) are rare: the general reader
        // spells them exactly.
        for (const Field *field : {&m.s, &m.fn, &m.fe, &m.t})
            if (field->kind == Kind::Float || field->kind == Kind::Bool)
                _gaveUp = true;
        IndexedMail entry;
        entry.readable = m.u.kind == Kind::Integer && textOk(m.s) && textOk(m.fn) && textOk(m.fe) && textOk(m.t) &&
                         textOk(m.c) && textOk(m.m);
        if (entry.readable) {
            CachedMail &mail = entry.mail;
            mail.uid = m.u.integer;
            mail.path = _indexed.path;
            mail.subject = m.s.text;
            mail.fromName = m.fn.text;
            mail.fromEmail = m.fe.text;
            mail.to = m.t.text;
            mail.cc = m.c.text;
            if (m.d.kind == Kind::Integer)
                mail.date = m.d.integer;
            mail.seen = one(m.r);
            mail.flagged = one(m.f);
            mail.answered = one(m.a);
            mail.hasAttachments = one(m.x);
            mail.messageId = m.m.text;
        }
        _indexed.add(std::move(entry), haystackOf(m.s.text, m.fn.text, m.fe.text, m.t.text));
    }

    IndexedFile &_indexed;
    int _depth = 0;
    std::string _key;
    bool _inMessages = false;
    bool _seenMessages = false;
    bool _gaveUp = false;
    bool _failed = false;
    Message _message;
};

std::shared_ptr<const IndexedFile> indexFile(const QString &file, const FileIdentity &identity)
{
    auto indexed = std::make_shared<IndexedFile>();
    indexed->identity = identity;
    const auto bytes = files::readAll(file);
    if (!bytes)
        return indexed;
    {
        FolderFileSax sax(*indexed);
        const bool ok = Json::sax_parse(bytes->constBegin(), bytes->constEnd(), &sax);
        // The path of a file with messages of another era is still the path the messages carry.
        if (ok && !sax.gaveUp()) {
            for (auto &entry : indexed->messages)
                entry.mail.path = indexed->path;
            return indexed;
        }
        if (sax.failed() && !sax.gaveUp())
            return std::make_shared<IndexedFile>(IndexedFile{identity, {}, {}, {}, {}}); // not JSON
    }
    auto general = std::make_shared<IndexedFile>();
    general->identity = identity;
    indexDocument(*general, *bytes);
    return general;
}

} // namespace

class MailSearchIndex {
public:
    std::mutex mutex;
    std::map<QString, std::shared_ptr<const IndexedFile>> files; // by file path

    void forget(const QString &file)
    {
        std::lock_guard lock(mutex);
        files.erase(file);
    }

    void forgetFolder(const QString &folder)
    {
        std::lock_guard lock(mutex);
        const QString prefix = folder + QLatin1Char('/');
        for (auto it = files.begin(); it != files.end();)
            it = it->first.startsWith(prefix) ? files.erase(it) : std::next(it);
    }
};

namespace {

QList<CachedMail> runSearch(MailSearchIndex &index, const QString &root, const QString &needle,
                            const QStringList &accounts)
{
    struct Source {
        QString account;
        QString file;
        FileIdentity identity;
        std::shared_ptr<const IndexedFile> indexed;
    };
    std::vector<Source> sources;
    for (const QString &account : accounts) {
        const QString folder = QDir(root).filePath(cacheHash(account));
        const QDir dir(folder);
        if (!dir.exists())
            continue;
        const QStringList names =
            dir.entryList({QStringLiteral("*.json")}, QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot, QDir::Name);
        for (const QString &name : names) {
            const QString file = dir.filePath(name);
            if (const auto identity = identityOf(file))
                sources.push_back({account, file, *identity, nullptr});
        }
    }

    std::vector<Source *> stale;
    {
        std::lock_guard lock(index.mutex);
        for (auto &source : sources) {
            const auto it = index.files.find(source.file);
            if (it != index.files.end() && it->second->identity == source.identity)
                source.indexed = it->second;
            else
                stale.push_back(&source);
        }
    }
    if (!stale.empty()) {
        // Parsing dominates a cold search; spread it over the cores.
        QtConcurrent::blockingMap(stale,
                                  [](Source *source) { source->indexed = indexFile(source->file, source->identity); });
        std::lock_guard lock(index.mutex);
        for (Source *source : stale)
            index.files[source->file] = source->indexed;
    }

    struct Hit {
        const IndexedMail *entry;
        const QString *account;
    };
    std::vector<Hit> hits;
    const QStringMatcher matcher(needle);
    for (const auto &source : sources) {
        const IndexedFile &file = *source.indexed;
        qsizetype from = 0;
        std::size_t index = 0; // hits come in order, so the owning message only moves forward
        while (true) {
            const qsizetype at = matcher.indexIn(file.haystacks, from);
            if (at < 0)
                break;
            while (index < file.ends.size() && file.ends[index] <= at)
                ++index;
            if (index >= file.ends.size())
                break;
            from = file.ends[index] + 1;
            // A hit across a separator cannot come from a query typed by a user; it is no hit.
            if (at + needle.size() > file.ends[index])
                continue;
            const IndexedMail &entry = file.messages[index];
            if (!entry.readable)
                break;
            hits.push_back({&entry, &source.account});
        }
    }
    const auto order = [](const Hit &a, const Hit &b) { return compareMailByDate(a.entry->mail, b.entry->mail); };
    const std::size_t keep = std::min<std::size_t>(hits.size(), kSearchLimit);
    std::partial_sort(hits.begin(), hits.begin() + static_cast<std::ptrdiff_t>(keep), hits.end(), order);
    QList<CachedMail> result;
    result.reserve(static_cast<qsizetype>(keep));
    for (std::size_t i = 0; i < keep; ++i) {
        CachedMail mail = hits[i].entry->mail;
        mail.account = *hits[i].account;
        result.append(std::move(mail));
    }
    return result;
}

} // namespace

MailCacheStore::MailCacheStore(QString dataDirectory)
    : _root(QDir(QDir(dataDirectory).filePath(QStringLiteral("KorvaPost"))).filePath(QStringLiteral("cache"))),
      _index(std::make_shared<MailSearchIndex>())
{
    _writer.setMaxThreadCount(1);
    _writer.setExpiryTimeout(-1);
}

MailCacheStore::~MailCacheStore()
{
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

QString MailCacheStore::bodyFile(const QString &account, const QString &path, std::optional<qint64> uidValidity,
                                 qint64 uid) const
{
    return QDir(accountFolder(account))
        .filePath(QStringLiteral("bodies/%1-%2-%3.json").arg(cacheHash(path)).arg(uidValidity.value_or(0)).arg(uid));
}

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
    const auto root = json::parse(bytes);
    if (!root || !root->is_object())
        return std::nullopt;
    try {
        const Json *v = member(*root, "v");
        if (!v || !v->is_number() || *v != 1)
            return std::nullopt;
        std::optional<qint64> uidValidity;
        if (const Json *uv = member(*root, "uv"); uv && !uv->is_null()) {
            if (!uv->is_number_integer())
                return std::nullopt;
            uidValidity = uv->get<qint64>();
        }
        const Json *c = member(*root, "c");
        const bool complete = c && c->is_boolean() && c->get<bool>();
        std::optional<QDateTime> syncedAt;
        if (const auto at = integerIfAny(*root, "at"))
            syncedAt = QDateTime::fromMSecsSinceEpoch(*at);
        QList<CachedMail> messages;
        if (const Json *list = member(*root, "m"); list && !list->is_null()) {
            if (!list->is_array())
                return std::nullopt;
            messages.reserve(static_cast<qsizetype>(list->size()));
            for (const auto &element : *list)
                if (element.is_object())
                    messages.append(CachedMail::fromJson(element, account, path));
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
    auto future = worker::runOnPool(&_writer, std::move(job));
    auto outcome = co_await future;
    co_return worker::take(outcome);
}

QCoro::Task<> MailCacheStore::saveFolder(FolderCache cache)
{
    const QString file = folderFile(cache.account, cache.path);
    // Encoded now, so the file holds the cache as it was when the save was asked for.
    const QByteArray bytes = encodeFolder(cache);
    auto job = [file, bytes, index = _index]() {
        files::writeAtomic(file, bytes);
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
    const QString needle = query.trimmed().toLower();
    if (needle.isEmpty())
        co_return QList<CachedMail>{};
    auto job = [index = _index, root = _root, needle, accounts]() { return runSearch(*index, root, needle, accounts); };
    auto future = worker::runOnPool(QThreadPool::globalInstance(), std::move(job));
    auto outcome = co_await future;
    co_return worker::take(outcome);
}

} // namespace korva::mail
