#pragma once

// What the mail screens show, computed without a window: the list's short dates, sizes, folder
// labels, the source a list shows with its title and messages, and the inputs of the compose and
// add-account dialogs with their Turkish refusals.

#include "app/features/mail/mail_account.h"
#include "app/features/mail/mail_cache.h"
#include "app/features/mail/mail_drafts.h"

#include <QDateTime>
#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

namespace korva::mail {

// Rows: "14:05", "Dün", "3 Oca", "03.01.2024" (local time, against `now`).
QString _shortDate(const std::optional<qint64> &millis, const QDateTime &now);
// Reader chips: "512 B", "2 KB", "1.5 MB".
QString _size(qint64 bytes);
// The reader's header: "dd.MM.yyyy HH:mm" in local time, empty without a date.
QString readerDate(const std::optional<qint64> &millis);
// The first user-perceived character of the name (else the address) upper-cased, "?" for none.
QString avatarLetter(const QString &name, const QString &email);

QString folderLabel(const CachedFolder &folder);
// The icon name by kind: inbox, send, edit_note, delete, report, archive, folder.
QString folderIconName(FolderKind kind);
// The account's folders for the sidebar: its list, or a lone "INBOX" while the list is unknown.
QList<CachedFolder> sidebarFolders(const QList<CachedFolder> &list);

// What the message list shows.
struct MailSource {
    QString account; // empty: none
    QString path;
    bool drafts = false;

    bool unified() const { return account.isEmpty() && path.isEmpty() && !drafts; }
    bool folder() const { return !account.isEmpty() && !drafts; }
    bool operator==(const MailSource &) const = default;

    static MailSource unifiedInbox() { return {}; }
    static MailSource draftList() { return {QString(), QString(), true}; }
    static MailSource folderOf(QString account, QString path) { return {std::move(account), std::move(path), false}; }
};

struct MailListInputs {
    MailSource source;
    const QList<KorvaMailAccount> *accounts = nullptr;
    const QHash<QString, QList<CachedFolder>> *folderLists = nullptr; // by lower-cased address
    const QHash<QString, FolderCache> *folderCaches = nullptr;        // by cacheKey
    const std::optional<QList<CachedMail>> *searchResults = nullptr;
};

QString inboxPathIn(const QList<CachedFolder> &folders);
QList<CachedMail> _visible(const MailListInputs &in);
// The lists `_visible` is made of, in order, as shallow copies: a screen that keeps them can tell an
// unchanged list (every part still shared with the one it keeps) without building it again.
QList<QList<CachedMail>> visibleParts(const MailListInputs &in);
// The messages of those parts, newest first (the parts are merged, not sorted again, when each is
// in order already).
QList<CachedMail> joinVisibleParts(const QList<QList<CachedMail>> &parts);
bool sameVisibleParts(const QList<QList<CachedMail>> &a, const QList<QList<CachedMail>> &b);
QString _sourceTitle(const MailListInputs &in);
bool _sourceSyncing(const MailListInputs &in, const QSet<QString> &syncing);
// The sum of unread over the inbox caches in memory.
int unifiedUnread(const MailListInputs &in);

// Reply-all's Cc: the message's To then Cc, without blanks, repeats, the sender and the user.
QString replyAllCc(const CachedMail &mail, const QString &sendingAddress);
QString forwardBody(const CachedMail &mail, const QString &text);
// The draft a reply or forward starts from (the quoted text is `text`).
MailDraft replyDraft(const CachedMail &mail, const QString &from, const QString &text, bool replyAll);
MailDraft forwardDraft(const CachedMail &mail, const QString &from, const QString &text);

// The compose editor's refusal of its fields, or nothing when they can be sent.
std::optional<QString> composeError(const QString &to, const QString &cc, const QString &bcc, const QString &subject,
                                    const QString &body);

struct AddAccountInput {
    QString email, password, imapHost, imapPort, smtpHost, smtpPort;
    QString imapSecurity = QStringLiteral("ssl"), smtpSecurity = QStringLiteral("ssl");
};

struct AddAccountCheck {
    std::optional<QString> error;
    bool openServers = false; // the refusal is about the server settings
    KorvaMailAccount account;
};

AddAccountCheck checkAddAccount(const AddAccountInput &input);
int parsePort(const QString &text, int fallback);

} // namespace korva::mail
