#pragma once

#include "app/features/mail/mail_account.h"
#include "app/features/mail/mail_cache.h"
#include "app/features/mail/mail_errors.h"
#include "app/features/mail/mail_mime.h"

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QList>
#include <QString>
#include <QStringList>

#include <memory>
#include <optional>

namespace korva::mail {

// One folder as the server listed it.
struct MailFolderInfo {
    QByteArray rawName; // as sent on the wire (modified UTF-7), used to select it
    QString path;       // decoded
    QString name;       // decoded, last level
    QString delimiter;
    QStringList flags; // "\Noselect", "\Sent", ... as the server spelled them
    bool hasFlag(const QString &flag) const;
};

FolderKind folderKindOf(const MailFolderInfo &folder);

struct FetchedBody {
    CachedBody body;
};

struct MailSendRequest {
    QString to, cc, bcc, subject, body, inReplyTo, references;
};

// The name the client gives in EHLO: fixed, so no host or user domain leaks through it.
inline constexpr const char *kSmtpClientName = "korva.localdomain";
inline constexpr int kConnectTimeoutSeconds = 18;

class MailSessionEngine;

// One live connection to one account's servers. Its blocking protocol work runs on a worker thread
// of its own, one operation after another in the order they were started; the coroutines resume
// on the caller's thread. Dropping the session never waits for the network.
class KorvaMailSession {
public:
    KorvaMailSession(KorvaMailAccount account, QString password);
    ~KorvaMailSession();
    KorvaMailSession(const KorvaMailSession &) = delete;
    KorvaMailSession &operator=(const KorvaMailSession &) = delete;

    const QString &email() const { return _email; }
    const KorvaMailAccount &account() const { return _account; }
    bool connected() const { return _connected; }
    const QList<MailFolderInfo> &mailboxes() const { return _mailboxes; }

    QCoro::Task<QList<MailFolderInfo>> connect();
    QCoro::Task<> close();

    QList<CachedFolder> cachedFolders() const;
    std::optional<MailFolderInfo> folderByFlag(const QString &flag) const;
    std::optional<MailFolderInfo> folderByPath(const QString &path) const;

    QCoro::Task<FolderCache> syncFolder(MailFolderInfo folder, std::optional<FolderCache> cache);
    QCoro::Task<FolderCache> loadOlder(MailFolderInfo folder, FolderCache cache);
    // The body to show and the attachments' list. A message up to `wholeMessageLimit` bytes is
    // fetched whole; of a larger one only its structure and the text parts to show travel (a huge
    // text part only in part), so opening it never holds its attachments.
    QCoro::Task<FetchedBody> fetchBody(CachedMail message, MailFolderInfo folder);
    static constexpr qint64 kWholeMessageLimit = 2 * 1024 * 1024;
    void setWholeMessageLimit(qint64 bytes) { _wholeMessageLimit = bytes; }
    QCoro::Task<QByteArray> fetchAttachment(CachedMail message, MailFolderInfo folder, QString partId);
    // Decodes the part into a new file in `targetFolder` as it arrives, never holding it whole, and
    // returns the file's path. The file is named as saveAttachment names it; a failure leaves none.
    QCoro::Task<QString> saveAttachment(CachedMail message, MailFolderInfo folder, QString partId, QString targetFolder,
                                        QString name);
    QCoro::Task<> setFlags(CachedMail message, MailFolderInfo folder, std::optional<bool> seen,
                           std::optional<bool> flagged);
    QCoro::Task<> archive(CachedMail message, MailFolderInfo folder);
    // "delete": to the Trash folder when there is one besides this folder, else marked \Deleted.
    QCoro::Task<> remove(CachedMail message, MailFolderInfo folder);
    // True when sent and stored in Sent; false when sent but no copy could be stored.
    QCoro::Task<bool> send(MailSendRequest request);

    enum class SocketType { ssl, starttls, plain };
    static SocketType _socketType(const QString &security);

private:
    void _checkConnected() const;

    KorvaMailAccount _account;
    QString _email;
    bool _connected = false;
    qint64 _wholeMessageLimit = kWholeMessageLimit;
    QList<MailFolderInfo> _mailboxes;
    std::shared_ptr<MailSessionEngine> _engine;
};

} // namespace korva::mail
