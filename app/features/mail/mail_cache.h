#pragma once

#include "app/core/json.h"

#include <QCoro/QCoroTask>
#include <QDateTime>
#include <QList>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QThreadPool>

#include <memory>
#include <optional>

namespace korva::mail {

enum class FolderKind { inbox, sent, drafts, trash, junk, archive, other };

QString folderKindName(FolderKind kind);
FolderKind folderKindFromName(const QString &name); // unknown → other

struct CachedFolder {
    QString path;
    QString name;
    FolderKind kind = FolderKind::other;

    static CachedFolder fromJson(const json::Json &map); // throws std::exception on a bad "p"
    json::Json toJson() const;
    bool operator==(const CachedFolder &) const = default;
};

struct CachedMail {
    qint64 uid = 0;
    QString account;
    QString path;
    QString subject;
    QString fromName;
    QString fromEmail;
    QString to;
    QString cc;
    std::optional<qint64> date; // milliseconds since 1970-01-01 UTC
    bool seen = false;
    bool flagged = false;
    bool answered = false;
    bool hasAttachments = false;
    QString messageId;

    QString key() const;
    CachedMail copyWith(std::optional<bool> seen = {}, std::optional<bool> flagged = {},
                        std::optional<bool> answered = {}) const;
    std::optional<QDateTime> dateTime() const; // UTC

    // Throws std::exception when "u" is not an integer or a text field is not a text.
    static CachedMail fromJson(const json::Json &map, const QString &account, const QString &path);
    json::Json toJson() const;
    bool operator==(const CachedMail &) const = default;
};

// Newest first; undated after dated; then larger UID first. Returns true when a sorts before b.
bool compareMailByDate(const CachedMail &a, const CachedMail &b);

inline constexpr int kFolderCacheLimit = 5000;

class FolderCache {
public:
    FolderCache() = default;
    FolderCache(QString account, QString path, QList<CachedMail> messages, std::optional<qint64> uidValidity,
                bool complete = false, std::optional<QDateTime> syncedAt = {});

    QString account;
    QString path;
    std::optional<qint64> uidValidity;
    QList<CachedMail> messages;
    bool complete = false;
    std::optional<QDateTime> syncedAt;

    qint64 maxUid() const;
    qint64 minUid() const;
    int unread() const;

    // Messages given as the only owner of their list are moved in, not copied.
    void merge(QList<CachedMail> incoming, const QSet<qint64> &deletedUids = {});
    void update(const CachedMail &mail);
    void remove(qint64 uid);

    // Brings in what the server answered to a sync or an older-messages load that started from
    // `base`, onto this cache as it is now: messages that changed or went away here since `base`
    // keep their local state, the rest take the server's. A new UIDVALIDITY replaces everything.
    void applyAnswer(const FolderCache &base, const FolderCache &answer);
};

struct CachedAttachment {
    QString id;
    QString name = QStringLiteral("ek");
    std::optional<qint64> size;
    QString mimeType;

    static CachedAttachment fromJson(const json::Json &map);
    json::Json toJson() const;
    bool operator==(const CachedAttachment &) const = default;
};

struct CachedBody {
    QString text;
    std::optional<QString> html;
    QList<CachedAttachment> attachments;

    static CachedBody fromJson(const json::Json &map);
    json::Json toJson() const;
    bool operator==(const CachedBody &) const = default;
};

// First 16 hex digits of SHA-1 over the lower-cased text: the cache's file and folder names.
QString cacheHash(const QString &text);

class MailSearchIndex;

// The on-disk mail cache below "<data>/KorvaPost/cache". Reads swallow their errors; writes
// throw files::FileError. Writes run on one worker of their own, in the order they were started,
// so two saves of one folder file never interleave and the later one always wins.
class MailCacheStore {
public:
    explicit MailCacheStore(QString dataDirectory);
    ~MailCacheStore();
    MailCacheStore(const MailCacheStore &) = delete;
    MailCacheStore &operator=(const MailCacheStore &) = delete;

    const QString &root() const { return _root; }
    QString accountFolder(const QString &account) const;
    QString folderFile(const QString &account, const QString &path) const;
    QString bodyFile(const QString &account, const QString &path, std::optional<qint64> uidValidity, qint64 uid) const;

    QCoro::Task<QList<CachedFolder>> loadFolders(QString account);
    QCoro::Task<> saveFolders(QString account, QList<CachedFolder> folders);
    QCoro::Task<std::optional<FolderCache>> loadFolder(QString account, QString path);
    QCoro::Task<> saveFolder(FolderCache cache);
    QCoro::Task<std::optional<CachedBody>> loadBody(QString account, QString path, std::optional<qint64> uidValidity,
                                                    qint64 uid);
    QCoro::Task<> saveBody(QString account, QString path, std::optional<qint64> uidValidity, qint64 uid,
                           CachedBody body);
    QCoro::Task<> clearAccount(QString account);

    // Subject, sender name and address, recipients; never bodies. Newest 300.
    QCoro::Task<QList<CachedMail>> search(QString query, QStringList accounts);

    // The folder file's bytes, exactly as saveFolder writes them.
    static QByteArray encodeFolder(const FolderCache &cache);
    static std::optional<FolderCache> decodeFolder(const QByteArray &bytes, const QString &account,
                                                   const QString &path);

private:
    QString _root;
    QThreadPool _writer;
    std::shared_ptr<MailSearchIndex> _index;
};

inline constexpr int kSearchLimit = 300;

} // namespace korva::mail
