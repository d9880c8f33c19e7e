#include "app/features/mail/mail_search_index.h"

#include "app/core/text_fold.h"

#include "app/core/files.h"
#include "app/core/large_buffer.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStringMatcher>
#include <QThreadPool>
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
            indexed.haystacks += searchHaystack(textFormForSearch(message, "s"), textFormForSearch(message, "fn"),
                                                textFormForSearch(message, "fe"), textFormForSearch(message, "t"));
            CachedMail mail;
            try {
                mail = CachedMail::fromJson(message, QString(), indexed.path);
                entry.uid = mail.uid;
                entry.date = mail.date;
            } catch (const std::exception &) {
                entry.readable = false;
            }
            indexed.mails.push_back(std::move(mail));
            indexed.endMessage(entry);
        }
    } catch (const std::exception &) {
        indexed.messages.clear();
        indexed.mails.clear();
        indexed.haystacks.clear();
        indexed.ends.clear();
    }
}

// Room behind a file's bytes for the fast reader's padding.
constexpr qsizetype kParserPadding = 64;

// Reads a folder file into the buffer, which keeps its memory from file to file: a cold search
// reads every file once, and fresh memory for each would be faulted in page by page.
bool readInto(const QString &path, QByteArray &buffer)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return false;
    const qint64 expected = file.size();
    if (buffer.capacity() < expected + kParserPadding)
        buffer = largeBuffer(0, expected + kParserPadding);
    buffer.resize(expected);
    qint64 filled = 0;
    while (filled < expected) {
        const qint64 got = file.read(buffer.data() + filled, expected - filled);
        if (got < 0)
            return false;
        if (got == 0)
            break;
        filled += got;
    }
    buffer.resize(filled);
    buffer += file.readAll(); // a file that grew meanwhile
    return file.error() == QFileDevice::NoError;
}

std::shared_ptr<const IndexedFile> indexFile(const QString &file, const FileIdentity &identity)
{
    thread_local QByteArray buffer;
    auto indexed = std::make_shared<IndexedFile>();
    if (readInto(file, buffer)) {
        if (auto fast = readFolderFileFast(buffer))
            *indexed = std::move(*fast);
        else
            *indexed = readFolderFileGeneral(buffer);
    }
    buffer.resize(0);
    indexed->identity = identity;
    return indexed;
}

// A file the fast reader indexed, opened again for its hits' bytes if it is still the file it read.
std::unique_ptr<QFile> reopen(const QString &path, const FileIdentity &identity)
{
    auto file = std::make_unique<QFile>(path);
    if (!file->open(QIODevice::ReadOnly))
        return nullptr;
#ifndef Q_OS_WIN
    struct stat st {};
    if (::fstat(file->handle(), &st) != 0 ||
        FileIdentity{static_cast<qint64>(st.st_size),
                     static_cast<qint64>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec,
                     static_cast<quint64>(st.st_ino)} != identity)
        return nullptr;
#else
    if (identityOf(path) != identity)
        return nullptr;
#endif
    return file;
}

std::optional<QByteArray> messageBytes(QFile *file, const IndexedMail &mail)
{
    if (!file || !file->seek(mail.begin))
        return std::nullopt;
    QByteArray bytes = file->read(mail.size);
    if (bytes.size() != mail.size)
        return std::nullopt;
    return bytes;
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
        // Parsing dominates a cold search; spread it over the cores. On a pool of its own: searches
        // themselves run on the global pool, and two of them waiting there for each other's parsing
        // would wait for ever once they held every thread.
        static QThreadPool parsing;
        QtConcurrent::blockingMap(&parsing, stale,
                                  [](Source *source) { source->indexed = indexFile(source->file, source->identity); });
        std::lock_guard lock(_mutex);
        for (Source *source : stale)
            _files[source->file] = source->indexed;
    }

    struct Hit {
        const Source *source;
        std::size_t index;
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
            if (!file.messages[index].readable)
                break;
            hits.push_back({&source, index});
        }
    }
    const auto order = [](const Hit &a, const Hit &b) {
        const IndexedMail &x = a.source->indexed->messages[a.index], &y = b.source->indexed->messages[b.index];
        return newerMailFirst(x.date, x.uid, y.date, y.uid);
    };
    const std::size_t keep = std::min<std::size_t>(hits.size(), kSearchLimit);
    std::partial_sort(hits.begin(), hits.begin() + static_cast<std::ptrdiff_t>(keep), hits.end(), order);
    QList<CachedMail> result;
    result.reserve(static_cast<qsizetype>(keep));
    // Only the hits shown become records, read again from their files; a file changed since it was
    // indexed gives none now (the next search indexes it again).
    std::map<const Source *, std::unique_ptr<QFile>> opened;
    for (std::size_t i = 0; i < keep; ++i) {
        const Source &source = *hits[i].source;
        const IndexedFile &file = *source.indexed;
        std::optional<CachedMail> mail;
        if (!file.mails.empty()) {
            mail = file.mailAt(hits[i].index);
        } else {
            auto it = opened.find(&source);
            if (it == opened.end())
                it = opened.emplace(&source, reopen(source.file, file.identity)).first;
            if (const auto bytes = messageBytes(it->second.get(), file.messages[hits[i].index]))
                mail = file.mailAt(hits[i].index, *bytes);
        }
        if (!mail)
            continue;
        mail->account = source.account;
        result.append(std::move(*mail));
    }
    return result;
}

} // namespace korva::mail
