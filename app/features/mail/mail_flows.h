#pragma once

// The headless part of the mail area: one session per account with shared logins, folder
// synchronisation into the cache, older messages, failed-account marks and the user messages.
// The mail screen and korva-cli both drive it.

#include "app/features/mail/mail_account.h"
#include "app/features/mail/mail_cache.h"
#include "app/features/mail/mail_secrets.h"
#include "app/features/mail/mail_session.h"

#include <QCoro/QCoroTask>
#include <QFuture>
#include <QHash>
#include <QObject>
#include <QSet>

#include <exception>
#include <functional>
#include <memory>
#include <optional>

namespace korva::mail {

QString cacheKey(const QString &account, const QString &path);

// The mail area's three texts for a failure: connection, login refused, anything else. Where a
// store's own message may show, it is the fallback of korva::errorText.
QString friendlyError(std::exception_ptr error);

class KorvaMailConnector : public QObject {
    Q_OBJECT
public:
    using PasswordPrompt = std::function<QCoro::Task<std::optional<QString>>(QString email)>;
    using SessionFactory = std::function<std::shared_ptr<KorvaMailSession>(const KorvaMailAccount &, QString)>;

    KorvaMailConnector(std::shared_ptr<MailCacheStore> cache, KorvaMailSecrets secrets, QObject *parent = nullptr);
    ~KorvaMailConnector() override;

    QList<KorvaMailAccount> accounts;
    PasswordPrompt requestPassword; // empty: nobody to ask
    std::function<void(const QString &)> toast;

    // The screen that answers password prompts and shows toasts now. The connector outlives
    // screens (it is held by the hub), so a screen going away detaches only itself: a newer screen
    // may already be attached.
    void attach(const QObject *screen, PasswordPrompt prompt, std::function<void(const QString &)> show);
    void detach(const QObject *screen);
    // Takes the account list read anew from its file: sessions of accounts that are gone or whose
    // servers changed are closed (the next use logs in with the new settings).
    QCoro::Task<> replaceAccounts(QList<KorvaMailAccount> fresh);

    QHash<QString, QList<CachedFolder>> folderLists; // by lower-cased address
    QHash<QString, FolderCache> folderCaches;        // by cacheKey
    QSet<QString> syncing;
    QSet<QString> failedAccounts;

    MailCacheStore &cache() const { return *_cache; }
    std::shared_ptr<MailCacheStore> cacheStore() const { return _cache; }
    const KorvaMailSecrets &secrets() const { return _secrets; }

    std::optional<KorvaMailAccount> accountFor(const QString &email) const;
    QString inboxPath(const QString &account) const;

    QCoro::Task<std::shared_ptr<KorvaMailSession>> sessionFor(QString account, bool askPassword = true);
    QCoro::Task<std::shared_ptr<KorvaMailSession>> openSession(QString account, bool askPassword);
    // Errors end as a toast (and drop the session); the key leaves the syncing set in any case.
    QCoro::Task<> syncFolder(QString account, QString path);
    QCoro::Task<> loadOlder(QString account, QString path);
    // The session and folder of a message, or the state error "Posta sunucusuna bağlanılamadı.".
    QCoro::Task<std::pair<std::shared_ptr<KorvaMailSession>, MailFolderInfo>> withServer(QString account, QString path,
                                                                                         bool quiet = false);
    void dropSession(const QString &account);
    QCoro::Task<> closeAll();
    // Takes over a session that logged in elsewhere (the add-account test login): registered,
    // its folder list kept and saved, the account's failure mark cleared.
    void adoptSession(std::shared_ptr<KorvaMailSession> session);
    // Ends one account's session, if it has one (waited for).
    QCoro::Task<> closeSession(QString account);
    // Forgets every folder cache, the folder list and the marks of one account.
    void dropAccountCaches(const QString &account);
    bool loadingOlder() const { return _loadingOlder; }

    // The last error syncFolder or loadOlder turned into a toast (for callers without a screen).
    std::optional<QString> lastError;

signals:
    void changed();

private:
    void _toast(const QString &text);
    QCoro::Task<> _storeAnswer(QString key, FolderCache base, FolderCache answer);

    std::shared_ptr<MailCacheStore> _cache;
    KorvaMailSecrets _secrets;
    QHash<QString, std::shared_ptr<KorvaMailSession>> _sessions;
    QHash<QString, QFuture<std::shared_ptr<KorvaMailSession>>> _pending;
    bool _loadingOlder = false;
    const QObject *_screen = nullptr;
};

} // namespace korva::mail
