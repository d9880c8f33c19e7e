/*
 * Keeps the choice of asking for a master password in a small JSON file, reaches the stored unlock
 * key over a method channel, and opens a notebook with that key when no password is asked.
 * Doubtful settings lean towards asking: malformed text gives the default, while an unreadable
 * file throws. openWithoutPassword ties the store and the vault together, and its order of steps
 * decides which failures leave a file behind.
 */
#include "app/features/notes/notes_security_settings.h"

#include "app/core/crypto.h"
#include "app/core/files.h"
#include "app/core/json.h"

#include <QDir>
#include <QVariantMap>

namespace korva::notes {

QByteArray KorvaNotesSecuritySettings::encode() const
{
    json::Json object = json::Json::object();
    object["requirePassword"] = requirePassword;
    return json::dump(object);
}

KorvaNotesSecuritySettings KorvaNotesSecuritySettings::decode(const QByteArray &text)
{
    const auto value = json::parse(text);
    if (!value || !value->is_object())
        throw NotesSettingsFormatError();
    // The type is tested before the value is read, so {"requirePassword":0} or a missing entry
    // leaves off false and the result is true.
    const auto it = value->find("requirePassword");
    const bool off = it != value->end() && it->is_boolean() && !it->get<bool>();
    return KorvaNotesSecuritySettings{!off};
}

QString KorvaNotesSecuritySettings::fileIn(const QString &dataDirectory)
{
    return QDir(dataDirectory).filePath(QString::fromLatin1(kFileName));
}

KorvaNotesSecuritySettings KorvaNotesSecuritySettings::load(const QString &dataDirectory)
{
    const QString path = fileIn(dataDirectory);
    if (!files::exists(path))
        return {};
    const auto bytes = files::readAll(path);
    if (!bytes)
        throw files::FileError("cannot read " + path.toStdString());
    try {
        return decode(*bytes);
    } catch (const NotesSettingsFormatError &) {
        return {};
    }
}

void KorvaNotesSecuritySettings::save(const QString &dataDirectory) const
{
    files::writeInPlace(fileIn(dataDirectory), encode());
}

KorvaNotesUnlockSecretStore::KorvaNotesUnlockSecretStore(bridge::Messenger *messenger)
    : _channel(messenger, QString::fromLatin1(kChannel))
{
}

QCoro::Task<std::optional<QString>> KorvaNotesUnlockSecretStore::read() const
{
    auto call = _channel.invokeMethod(QStringLiteral("read"));
    QVariant reply = co_await call;
    // A reply of another type, an invalid QVariant included, counts as no key. An empty string
    // does pass through here, and openWithoutPassword treats it as missing.
    if (reply.typeId() != QMetaType::QString)
        co_return std::nullopt;
    co_return reply.toString();
}

QCoro::Task<> KorvaNotesUnlockSecretStore::write(QString secret) const
{
    QVariantMap arguments{{QStringLiteral("secret"), std::move(secret)}};
    auto call = _channel.invokeMethod(QStringLiteral("write"), std::move(arguments));
    co_await call;
}

QCoro::Task<> KorvaNotesUnlockSecretStore::remove() const
{
    auto call = _channel.invokeMethod(QStringLiteral("delete"));
    co_await call;
}

QString newAutomaticPassword()
{
    return crypto::randomKeyText();
}

QCoro::Task<AutomaticOpenResult> openWithoutPassword(std::shared_ptr<EncryptedNotesVault> vault,
                                                     KorvaNotesUnlockSecretStore store)
{
    using Outcome = AutomaticOpenResult::Outcome;
    auto reading = store.read();
    std::optional<QString> stored = co_await reading;
    QString key = stored.value_or(QString());
    if (stored)
        crypto::cleanse(*stored);
    // Runs on each way out of the coroutine, exceptions included. It is declared after key, so it
    // is destroyed first and its reference still holds.
    struct Wipe {
        QString &key;
        ~Wipe() { crypto::cleanse(key); }
    } wipe{key};

    if (key.isEmpty()) {
        // A fresh key could not open a file that was encrypted with another one, so none is made
        // here.
        if (vault->exists())
            co_return AutomaticOpenResult{Outcome::recovery, kAutomaticKeyMissingMessage};
        key = newAutomaticPassword();
        // The key is stored before the vault exists. If this write throws, no file has been made
        // with a key that nobody kept; if create fails later, the next run finds the key and tries
        // again.
        auto writing = store.write(key);
        co_await writing;
    }
    if (vault->exists()) {
        bool wrongKey = false;
        try {
            auto unlocking = vault->unlock(key);
            co_await unlocking;
        } catch (const WrongMasterPassword &) {
            wrongKey = true;
        }
        if (wrongKey)
            co_return AutomaticOpenResult{Outcome::recovery, kAutomaticKeyMismatchMessage};
        co_return AutomaticOpenResult{Outcome::opened, {}};
    }
    auto creating = vault->create(key);
    co_await creating;
    co_return AutomaticOpenResult{Outcome::created, {}};
}

} // namespace korva::notes
