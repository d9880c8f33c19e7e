/*
 * Carries mail work between the screen, the servers and the cache store. sessionFor hands out a
 * connected session, letting openSession log in and adoptSession record it when none is open;
 * syncFolder and loadOlder fetch with that session and pass the answer to _storeAnswer, which
 * updates memory and then the store. Sessions, folder lists and failures are keyed by the
 * lowercased address. The connector may be destroyed while a coroutine waits, so methods that use
 * members after a wait hold a QPointer and test it first.
 */
#include "app/features/mail/mail_flows.h"

#include "app/core/crypto.h"

#include <QCoro/QCoroFuture>
#include <QPointer>
#include <QPromise>

#include <algorithm>

namespace korva::mail {

// The NUL keeps address and path apart and lets dropAccountCaches match one account by prefix.
// Without it, an address ending in ".co" would also match the same address ending in ".com". The
// path keeps its letter case.
QString cacheKey(const QString &account, const QString &path)
{
    return account.toLower() + QChar(0) + path;
}

QString friendlyError(std::exception_ptr error)
{
    // This text also serves a null pointer and exception types not named below.
    QString message = QStringLiteral("İşlem tamamlanamadı. Bağlantıyı kontrol edip yeniden dene.");
    if (!error)
        return message;
    // An exception_ptr shows its type only when rethrown. MailLoginRefused derives from
    // MailServerError, so its handler must come first or a refused login would get the general
    // text.
    try {
        std::rethrow_exception(error);
    } catch (const MailConnectionError &) {
        return QStringLiteral("Sunucuya bağlanılamadı. İnternet bağlantını ve sunucu ayarlarını kontrol et.");
    } catch (const MailLoginRefused &) {
        return QStringLiteral("Giriş reddedildi. E-posta adresini ve parolayı kontrol et.");
    } catch (const MailFormatException &refused) {
        return refused.message(); // nothing was tried: the input itself is what to mend

    } catch (const MailServerError &server) {
        // The server's own words help where ours cannot ("550 No such user here").
        if (!server.reason().isEmpty())
            message += QStringLiteral(" Sunucunun yanıtı: ") + server.reason();
    } catch (...) {
    }
    return message;
}

KorvaMailConnector::KorvaMailConnector(std::shared_ptr<MailCacheStore> cache, KorvaMailSecrets secrets, QObject *parent)
    : QObject(parent), _cache(std::move(cache)), _secrets(secrets)
{
}

KorvaMailConnector::~KorvaMailConnector() = default; // sessions close themselves off the caller's thread

std::optional<KorvaMailAccount> KorvaMailConnector::accountFor(const QString &email) const
{
    for (const auto &account : accounts)
        if (account.email.toLower() == email.toLower())
            return account;
    return std::nullopt;
}

QString KorvaMailConnector::inboxPath(const QString &account) const
{
    // An unknown account yields an empty list here and falls through to INBOX, the name IMAP
    // reserves for the inbox.
    for (const auto &folder : folderLists.value(account.toLower()))
        if (folder.kind == FolderKind::inbox)
            return folder.path;
    return QStringLiteral("INBOX");
}

void KorvaMailConnector::attach(const QObject *screen, PasswordPrompt prompt, std::function<void(const QString &)> show)
{
    // The pointer serves to recognise the screen again in detach. A later attach replaces the
    // earlier screen's callbacks.
    _screen = screen;
    requestPassword = std::move(prompt);
    toast = std::move(show);
}

void KorvaMailConnector::detach(const QObject *screen)
{
    // A new screen may attach before the old one detaches; the late detach must not remove the new
    // screen's callbacks.
    if (_screen != screen)
        return;
    _screen = nullptr;
    requestPassword = nullptr;
    toast = nullptr;
}

QCoro::Task<> KorvaMailConnector::replaceAccounts(QList<KorvaMailAccount> fresh)
{
    // The settings an open session was made with; a change in one of them calls for a new login.
    // The address is compared exactly here but lowercased below, so a change of letter case alone
    // replaces the session and keeps the caches.
    const auto sameServers = [](const KorvaMailAccount &a, const KorvaMailAccount &b) {
        return a.email == b.email && a.host == b.host && a.smtpHost == b.smtpHost && a.imapPort == b.imapPort &&
               a.smtpPort == b.smtpPort && a.imapSecurity == b.imapSecurity && a.smtpSecurity == b.smtpSecurity;
    };
    QList<std::shared_ptr<KorvaMailSession>> stale;
    for (auto it = _sessions.begin(); it != _sessions.end();) {
        const auto kept = std::find_if(fresh.begin(), fresh.end(), [&](const KorvaMailAccount &account) {
            return account.email.toLower() == it.key();
        });
        if (kept == fresh.end() || !sameServers(*kept, it.value()->account())) {
            stale.append(it.value());
            it = _sessions.erase(it);
        } else {
            ++it;
        }
    }
    // Caches go only with accounts that are no longer listed. An account that merely changed
    // servers keeps them.
    for (const auto &old : accounts)
        if (std::none_of(fresh.begin(), fresh.end(),
                         [&](const KorvaMailAccount &a) { return a.email.toLower() == old.email.toLower(); }))
            dropAccountCaches(old.email);
    // All members are updated before the first wait, so code that runs during a close sees the new
    // accounts and none of the stale sessions.
    accounts = std::move(fresh);
    for (const auto &session : stale)
        co_await session->close();
}

void KorvaMailConnector::_toast(const QString &text)
{
    // Recorded even when no screen is attached to show it.
    lastError = text;
    if (toast)
        toast(text);
}

void KorvaMailConnector::dropSession(const QString &account)
{
    // Lets go of the session without waiting for a close, unlike closeSession. Other holders keep
    // it alive until they finish.
    _sessions.remove(account.toLower());
}

QCoro::Task<> KorvaMailConnector::closeAll()
{
    // The loop runs over a copy and the map is emptied first, so a sessionFor call during a close
    // cannot pick up a closing session or disturb the iteration.
    const auto sessions = _sessions;
    _sessions.clear();
    for (const auto &session : sessions)
        co_await session->close();
}

QCoro::Task<std::shared_ptr<KorvaMailSession>> KorvaMailConnector::sessionFor(QString account, bool askPassword)
{
    const QString key = account.toLower();
    // A recorded session that lost its connection falls through to a new login, and adoptSession
    // then replaces it.
    if (const auto open = _sessions.value(key); open && open->connected())
        co_return open;
    if (_pending.contains(key)) {
        // Callers in parallel share one login.
        auto future = _pending.value(key);
        // Waits on a local copy of the future, because the map entry is removed before the login
        // is announced as finished.
        co_await future;
        co_return future.result();
    }
    auto promise = std::make_shared<QPromise<std::shared_ptr<KorvaMailSession>>>();
    promise->start();
    // Registered before openSession first waits, so a second caller arriving in between finds it.
    _pending.insert(key, promise->future());
    QPointer<KorvaMailConnector> self(this);
    std::shared_ptr<KorvaMailSession> session;
    std::exception_ptr error;
    try {
        session = co_await openSession(account, askPassword);
    } catch (...) {
        error = std::current_exception();
    }
    // Removed after a failure as well; a leftover entry would give later callers the old result
    // instead of a new login.
    if (self)
        _pending.remove(key);
    // Finished before the rethrow so that waiting callers are released. After an error they
    // receive a null session, while the exception goes to the first caller alone.
    promise->addResult(session);
    promise->finish();
    if (error)
        std::rethrow_exception(error);
    co_return session;
}

// Logs in and returns a connected session, or null for an unknown account, a missing password, a
// destroyed connector or a failed login. A failed login is reported here by toast and does not
// reach the caller as an exception.
QCoro::Task<std::shared_ptr<KorvaMailSession>> KorvaMailConnector::openSession(QString email, bool askPassword)
{
    const auto account = accountFor(email);
    if (!account)
        co_return std::shared_ptr<KorvaMailSession>{};
    QPointer<KorvaMailConnector> self(this);
    std::optional<QString> password;
    // Failing to reach the stored passwords through the platform counts as having none, so the
    // prompt below can still supply one.
    try {
        password = co_await _secrets.read(account->email);
    } catch (const bridge::PlatformException &) {
    } catch (const bridge::MissingPluginException &) {
    }
    if (!self)
        co_return std::shared_ptr<KorvaMailSession>{};
    if ((!password || password->isEmpty()) && askPassword && requestPassword) {
        password = co_await requestPassword(account->email);
        if (!self)
            co_return std::shared_ptr<KorvaMailSession>{};
    }
    if (!password || password->isEmpty())
        co_return std::shared_ptr<KorvaMailSession>{};

    auto session = std::make_shared<KorvaMailSession>(*account, *password);
    std::exception_ptr error;
    try {
        co_await session->connect();
        // Written only after connect succeeded, so a mistyped password is not kept for the next
        // start.
        if (self)
            co_await _secrets.write(account->email, *password);
    } catch (...) {
        // co_await is not allowed inside a catch block, so the error is kept and the session is
        // closed further down.
        error = std::current_exception();
    }
    // Placed ahead of the returns below, so success and failure both pass through it.
    crypto::cleanse(*password);
    if (!self)
        co_return std::shared_ptr<KorvaMailSession>{};
    const QString key = account->email.toLower();
    if (error) {
        co_await session->close();
        if (!self)
            co_return std::shared_ptr<KorvaMailSession>{};
        // The mark stays until adoptSession records a working session or the account's caches are
        // dropped.
        failedAccounts.insert(key);
        _toast(friendlyError(error));
        emit changed();
        co_return std::shared_ptr<KorvaMailSession>{};
    }
    adoptSession(session);
    co_return session;
}

void KorvaMailConnector::adoptSession(std::shared_ptr<KorvaMailSession> session)
{
    const QString key = session->email().toLower();
    _sessions.insert(key, session);
    folderLists.insert(key, session->cachedFolders());
    // Saved without waiting: a failure here only costs the next start its folder list.
    [](std::shared_ptr<MailCacheStore> cache, QString address, QList<CachedFolder> folders) -> QCoro::Task<> {
        // The lambda takes parameters instead of captures: parameters are copied into the
        // coroutine frame, while captures would vanish with the temporary lambda at the first
        // wait.
        try {
            co_await cache->saveFolders(address, folders);
        } catch (...) {
        }
    }(_cache, session->email(), session->cachedFolders());
    failedAccounts.remove(key);
    emit changed();
}

QCoro::Task<> KorvaMailConnector::closeSession(QString account)
{
    // Taken out of the map before the wait, so sessionFor cannot hand out a session that is
    // closing.
    const auto session = _sessions.take(account.toLower());
    if (session)
        co_await session->close();
}

void KorvaMailConnector::dropAccountCaches(const QString &account)
{
    // Ends with the same NUL as cacheKey. Only the copies in memory are dropped here.
    const QString prefix = account.toLower() + QChar(0);
    folderCaches.removeIf([&](const auto &entry) { return entry.key().startsWith(prefix); });
    folderLists.remove(account.toLower());
    failedAccounts.remove(account.toLower());
    emit changed();
}

QCoro::Task<> KorvaMailConnector::syncFolder(QString account, QString path)
{
    const QString key = cacheKey(account, path);
    // One sync per folder at a time. A second call returns at once and does not wait for the
    // first.
    if (syncing.contains(key))
        co_return;
    syncing.insert(key);
    emit changed();
    QPointer<KorvaMailConnector> self(this);
    std::exception_ptr error;
    try {
        const auto session = co_await sessionFor(account);
        if (self && session) {
            if (const auto folder = session->folderByPath(path)) {
                std::optional<FolderCache> cache;
                // Memory comes first because it holds what the screen changed since loading; the
                // store is read only when the folder is not in memory.
                if (folderCaches.contains(key))
                    cache = folderCaches.value(key);
                else
                    cache = co_await _cache->loadFolder(account, path);
                FolderCache synced = co_await session->syncFolder(*folder, cache);
                if (self)
                    co_await _storeAnswer(key, cache.value_or(FolderCache()), std::move(synced));
            }
        }
    } catch (...) {
        error = std::current_exception();
    }
    if (!self)
        co_return;
    if (error) {
        // The next call then logs in afresh instead of reusing a session that just failed.
        dropSession(account);
        _toast(friendlyError(error));
    }
    // Reached after success and failure alike; a key left behind would block further syncs of this
    // folder.
    syncing.remove(key);
    emit changed();
}

QCoro::Task<> KorvaMailConnector::loadOlder(QString account, QString path)
{
    // One load at a time across all folders, unlike syncFolder, which blocks per folder.
    if (_loadingOlder)
        co_return;
    const QString key = cacheKey(account, path);
    // Older mail extends a folder already in memory, and a complete one is not extended.
    if (!folderCaches.contains(key) || folderCaches.value(key).complete)
        co_return;
    _loadingOlder = true;
    emit changed();
    QPointer<KorvaMailConnector> self(this);
    std::exception_ptr error;
    try {
        const auto session = co_await sessionFor(account);
        if (self && session) {
            if (const auto folder = session->folderByPath(path)) {
                // A copy, because the entry in memory can change during the wait and _storeAnswer
                // needs the state the request started from.
                const FolderCache base = folderCaches.value(key);
                FolderCache extended = co_await session->loadOlder(*folder, base);
                if (self)
                    co_await _storeAnswer(key, base, std::move(extended));
            }
        }
    } catch (...) {
        error = std::current_exception();
    }
    if (!self)
        co_return;
    // The session is kept here, unlike after a failed sync.
    if (error)
        _toast(friendlyError(error));
    _loadingOlder = false;
    emit changed();
}

QCoro::Task<> KorvaMailConnector::_storeAnswer(QString key, FolderCache base, FolderCache answer)
{
    // The screen keeps changing the cache in memory while the server works (a star, a delete):
    // the answer goes onto the cache as it is now, never over it.
    const auto it = folderCaches.find(key);
    // The folder may not be in memory, on a first sync or after its account's caches were dropped;
    // the answer is then taken whole.
    if (it == folderCaches.end())
        folderCaches.insert(key, std::move(answer));
    else
        it->applyAnswer(base, answer);
    // Saves the entry from the map, which holds the merged state; answer may have been moved from
    // by now.
    co_await _cache->saveFolder(folderCaches.value(key));
}

// Gives the caller a session together with the folder, or throws; a null session is not returned.
// quiet suppresses the password prompt, so an account without a stored password then ends in the
// exception, as does a path the session does not know.
QCoro::Task<std::pair<std::shared_ptr<KorvaMailSession>, MailFolderInfo>>
KorvaMailConnector::withServer(QString account, QString path, bool quiet)
{
    const auto session = co_await sessionFor(account, !quiet);
    if (session)
        if (const auto folder = session->folderByPath(path))
            co_return std::make_pair(session, *folder);
    throw MailStateException(QStringLiteral("Posta sunucusuna bağlanılamadı."));
}

} // namespace korva::mail
