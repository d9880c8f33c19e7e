/*
 * Reads, writes, deletes and migrates mail passwords by calling the host over a method channel;
 * nothing is stored here. Each call names the account by channelAddress of its email, so all four
 * must use the same form to reach the same entry. Errors thrown by a call pass to the awaiting
 * caller, and openMailAccounts relies on this to tell a missing host from a failure for one
 * account.
 */
#include "app/features/mail/mail_secrets.h"

#include "app/core/crypto.h"

#include <QVariantMap>

namespace korva::mail {

// A null messenger selects the default one.
KorvaMailSecrets::KorvaMailSecrets(bridge::Messenger *messenger)
    : _messenger(messenger ? messenger : bridge::defaultMessenger())
{
}

QCoro::Task<std::optional<QString>> KorvaMailSecrets::read(QString email) const
{
    const bridge::MethodChannel channel(_messenger, QString::fromLatin1(kMailSecretsChannel));
    QVariantMap arguments;
    arguments.insert(QStringLiteral("email"), channelAddress(email));
    const QVariant reply = co_await channel.invokeMethod(QStringLiteral("read"), std::move(arguments));
    // Checked by type because toString would also turn a number such as 12 into the text "12".
    if (reply.typeId() != QMetaType::QString)
        co_return std::nullopt;
    QString secret = reply.toString();
    // An empty password reads as none, so callers have a single case to handle.
    if (secret.isEmpty())
        co_return std::nullopt;
    co_return secret;
}

QCoro::Task<> KorvaMailSecrets::write(QString email, QString secret) const
{
    const bridge::MethodChannel channel(_messenger, QString::fromLatin1(kMailSecretsChannel));
    QVariantMap arguments;
    arguments.insert(QStringLiteral("email"), channelAddress(email));
    arguments.insert(QStringLiteral("secret"), secret);
    crypto::cleanse(secret);
    co_await channel.invokeMethod(QStringLiteral("write"), std::move(arguments));
}

QCoro::Task<> KorvaMailSecrets::remove(QString email) const
{
    const bridge::MethodChannel channel(_messenger, QString::fromLatin1(kMailSecretsChannel));
    QVariantMap arguments;
    arguments.insert(QStringLiteral("email"), channelAddress(email));
    co_await channel.invokeMethod(QStringLiteral("delete"), std::move(arguments));
}

QCoro::Task<bool> KorvaMailSecrets::migrateLegacy(QString email) const
{
    const bridge::MethodChannel channel(_messenger, QString::fromLatin1(kMailSecretsChannel));
    QVariantMap arguments;
    arguments.insert(QStringLiteral("email"), channelAddress(email));
    const QVariant reply = co_await channel.invokeMethod(QStringLiteral("migrateLegacy"), std::move(arguments));
    // Only a real bool counts: toBool alone would also accept a 1 or a non-empty text.
    co_return reply.typeId() == QMetaType::Bool &&reply.toBool();
}

} // namespace korva::mail
