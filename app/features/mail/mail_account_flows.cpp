/*
 * Adds and removes accounts as coroutines over the connector, the repository and the secret store.
 * Both work on a copy of the connector's account list and assign it back after the save has
 * succeeded, so a failed save leaves the list in memory as it was. The connector may go away
 * during a wait, and a QPointer taken at the start tells whether it is still there for that
 * assignment.
 */
#include "app/features/mail/mail_account_flows.h"

#include "app/core/crypto.h"

#include <QPointer>

namespace korva::mail {

QCoro::Task<std::shared_ptr<KorvaMailSession>> addAccount(KorvaMailConnector &connector,
                                                          const KorvaMailRepository &repository,
                                                          KorvaMailAccount account, QString password)
{
    // Never store what the next start would refuse to read back (and so drop, with its password).
    if (!wellFormedAddress(account.email)) {
        // The throw skips the cleanse further down, so this exit wipes its own copy of the
        // password.
        crypto::cleanse(password);
        throw MailFormatException(QStringLiteral("Geçersiz e-posta adresi: %1").arg(account.email));
    }
    for (const QString &host : {account.host, account.smtpHost})
        if (!wellFormedHost(host)) {
            crypto::cleanse(password);
            throw MailFormatException(QStringLiteral("Geçersiz sunucu adı: %1").arg(host));
        }
    QPointer<KorvaMailConnector> alive(&connector);
    auto session = std::make_shared<KorvaMailSession>(account, password);
    // A catch handler can't contain co_await, so the error is kept here until the session has been
    // closed.
    std::exception_ptr error;
    try {
        co_await session->connect();
        co_await connector.secrets().write(account.email, password);
        QList<KorvaMailAccount> updated = alive ? connector.accounts : QList<KorvaMailAccount>{};
        updated.append(account);
        co_await repository.saveAccounts(updated);
        if (alive)
            connector.accounts = updated;
    } catch (...) {
        error = std::current_exception();
    }
    crypto::cleanse(password);
    if (error || !alive) {
        co_await session->close();
        if (error)
            std::rethrow_exception(error);
        // The connector went away without any error: the caller gets a null session and must check
        // for it.
        co_return std::shared_ptr<KorvaMailSession>{};
    }
    connector.adoptSession(session);
    co_return session;
}

QCoro::Task<> removeAccount(KorvaMailConnector &connector, const KorvaMailRepository &repository, QString email,
                            std::function<void()> listSaved)
{
    QPointer<KorvaMailConnector> alive(&connector);
    const QString key = email.toLower();
    co_await connector.closeSession(email);
    if (!alive)
        co_return;
    // Copied after the session has closed, so accounts changed during that wait are not lost.
    QList<KorvaMailAccount> updated = connector.accounts;
    updated.removeIf([&](const KorvaMailAccount &a) { return a.email.toLower() == key; });
    co_await repository.saveAccounts(updated);
    if (!alive)
        co_return;
    connector.accounts = updated;
    if (listSaved)
        listSaved();
    try {
        co_await connector.secrets().remove(email);
    } catch (...) {
    }
    // A cache error is held back so that the folder caches in memory are still dropped. When it
    // reaches the caller, the account has already left the saved list.
    std::exception_ptr error;
    try {
        co_await connector.cache().clearAccount(email);
    } catch (...) {
        error = std::current_exception();
    }
    if (alive)
        connector.dropAccountCaches(email);
    if (error)
        std::rethrow_exception(error);
}

} // namespace korva::mail
