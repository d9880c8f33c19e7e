#pragma once

// The mail cache's search: folder files read into compact records with one text to scan per file,
// kept while the file is unchanged. Two readers fill them: a fast one for files as the cache
// store writes them, and a general one for any other shape; both must say the same.

#include "app/features/mail/mail_cache.h"

#include <QByteArray>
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
    CachedMail mail;      // account left empty: the caller's spelling of the address is used
    bool operator==(const IndexedMail &) const = default;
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
