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
            const QString haystack = searchHaystack(textFormForSearch(message, "s"), textFormForSearch(message, "fn"),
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

QString searchHaystack(const QString &s, const QString &fn, const QString &fe, const QString &t)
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
