#include "app/features/mail/mail_search_index.h"

#include "app/core/text_fold.h"

#include "app/core/files.h"

#include <QDir>
#include <QFileInfo>
#include <QStringMatcher>
#include <QtConcurrent/QtConcurrentMap>

#include <algorithm>
#include <limits>
#include <stdexcept>

#ifndef Q_OS_WIN
#include <sys/stat.h>
#endif

namespace korva::mail {

using json::Json;

// Search keeps every folder file it has read in memory, parsed, keyed by the file's identity
// (size, modification time, inode), and reads a file again only when that identity changed.

namespace {

const Json *member(const Json &map, const char *key)
{
    const auto it = map.find(key);
    return it == map.end() ? nullptr : &*it;
}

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
    return foldText(joined);
}

// The general reader: a parsed document, any shape.
void indexDocument(IndexedFile &indexed, const QByteArray &bytes)
{
    const auto root = json::parse(bytes);
    if (!root || !root->is_object())
        return;
    try {
        if (const Json *p = member(*root, "p"); p && !p->is_null()) {
            if (!p->is_string())
                throw std::runtime_error("not a text: p");
            indexed.path = json::qstr(p->get_ref<const std::string &>());
        }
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
    if (const auto bytes = files::readAll(file)) {
        if (auto fast = readFolderFileFast(*bytes))
            *indexed = std::move(*fast);
        else
            *indexed = readFolderFileGeneral(*bytes);
    }
    indexed->identity = identity;
    return indexed;
}

} // namespace

std::optional<IndexedFile> readFolderFileFast(const QByteArray &bytes)
{
    IndexedFile indexed;
    FolderFileSax sax(indexed);
    const bool ok = Json::sax_parse(bytes.constBegin(), bytes.constEnd(), &sax);
    if (sax.gaveUp())
        return std::nullopt;
    if (!ok)
        return IndexedFile{}; // not JSON: nothing to find, as the general reader says too
    // The path of a file with messages of another era is still the path the messages carry.
    for (auto &entry : indexed.messages)
        entry.mail.path = indexed.path;
    return indexed;
}

IndexedFile readFolderFileGeneral(const QByteArray &bytes)
{
    IndexedFile indexed;
    indexDocument(indexed, bytes);
    return indexed;
}

void MailSearchIndex::forget(const QString &file)
{
    std::lock_guard lock(_mutex);
    _files.erase(file);
}

void MailSearchIndex::forgetFolder(const QString &folder)
{
    std::lock_guard lock(_mutex);
    const QString prefix = folder + QLatin1Char('/');
    for (auto it = _files.begin(); it != _files.end();)
        it = it->first.startsWith(prefix) ? _files.erase(it) : std::next(it);
}

QList<CachedMail> MailSearchIndex::search(const QString &root, const QString &needle, const QStringList &accounts)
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
        std::lock_guard lock(_mutex);
        for (auto &source : sources) {
            const auto it = _files.find(source.file);
            if (it != _files.end() && it->second->identity == source.identity)
                source.indexed = it->second;
            else
                stale.push_back(&source);
        }
    }
    if (!stale.empty()) {
        // Parsing dominates a cold search; spread it over the cores.
        QtConcurrent::blockingMap(stale,
                                  [](Source *source) { source->indexed = indexFile(source->file, source->identity); });
        std::lock_guard lock(_mutex);
        for (Source *source : stale)
            _files[source->file] = source->indexed;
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

} // namespace korva::mail
