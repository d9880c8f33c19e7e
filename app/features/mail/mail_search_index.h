#pragma once

// The mail cache's search: folder files read into compact records with one text to scan per file,
// kept while the file is unchanged. Two readers fill them: a fast one for files as the cache
// store writes them, and a general one for any other shape; both must say the same.

#include "app/features/mail/mail_cache.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QList>
#include <QString>
#include <QStringList>

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace korva::mail {

struct FileIdentity {
    qint64 size = -1;
    qint64 mtimeNs = 0;
    quint64 inode = 0;
    bool operator==(const FileIdentity &) const = default;
};

struct IndexedMail {
    bool readable = true; // false: the message would fail to read, which ends the file's hits
    qint64 uid = 0;
    std::optional<qint64> date;
    // Where the fast reader found the message in the file's bytes: it becomes a record only when it
    // is a hit. The general reader keeps the records themselves (IndexedFile::mails).
    qsizetype begin = 0;
    qsizetype size = 0;
};

// Every message's lower-cased "s fn fe t" lies in one text, each followed by U+0000, so one pass of
// a string matcher finds the hits of a file.
struct IndexedFile {
    FileIdentity identity;
    QString path; // "p" of the file
    std::vector<IndexedMail> messages;
    std::vector<CachedMail> mails; // one per message when the general reader read the file
    QString haystacks;
    std::vector<qsizetype> ends; // where each message's haystack ends (at its U+0000)

    // After the message's haystack was appended to `haystacks`.
    void endMessage(const IndexedMail &entry)
    {
        ends.push_back(haystacks.size());
        haystacks += QChar(0);
        messages.push_back(entry);
    }
    // A readable message as a record, its account left empty (the caller's spelling of the address
    // is used). `json` holds the message's own bytes (begin, size) when the fast reader read the
    // file; nothing when they do not read as they did. Defined with the cache's fast reader.
    std::optional<CachedMail> mailAt(std::size_t index, QByteArrayView json = {}) const;
};

// The order of compareMailByDate (newest first) on what the index keeps of two messages.
bool newerMailFirst(std::optional<qint64> dateA, qint64 uidA, std::optional<qint64> dateB, qint64 uidB);

// Straight from the parser into the records, no document in between; nothing when the file has a
// shape it does not know (then the general reader runs). Defined with the cache's fast reader.
std::optional<IndexedFile> readFolderFileFast(const QByteArray &bytes);
// From a parsed document, any shape.
IndexedFile readFolderFileGeneral(const QByteArray &bytes);

// The folded "s fn fe t" of a message, as searches match it.
QString searchHaystack(const QString &s, const QString &fn, const QString &fe, const QString &t);

class MailSearchIndex {
public:
    void forget(const QString &file);
    void forgetFolder(const QString &folder);

    // Hits of the lower-cased needle in the folder files of the accounts below `root`, newest
    // first, at most kSearchLimit. Safe to call from several threads.
    QList<CachedMail> search(const QString &root, const QString &needle, const QStringList &accounts);

private:
    std::mutex _mutex;
    std::map<QString, std::shared_ptr<const IndexedFile>> _files; // by file path
};

} // namespace korva::mail
