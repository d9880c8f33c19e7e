/*
 * Turns the three sync switches into a small JSON file and back. Saving encodes the struct and
 * overwrites the file in the data directory; loading reads it and decodes it strictly, but turns a
 * missing file or a format error into all switches off. A damaged file can therefore stop syncing
 * but cannot switch a store on.
 */
#include "app/features/sync/sync_preferences.h"

#include "app/core/files.h"
#include "app/core/json.h"

#include <QDir>

namespace korva::sync {

// An empty optional keeps the current value, so copyWith(true) changes mailAccounts alone.
KorvaSyncPreferences KorvaSyncPreferences::copyWith(std::optional<bool> mail, std::optional<bool> notesOn,
                                                    std::optional<bool> vaultOn) const
{
    return {mail.value_or(mailAccounts), notesOn.value_or(notes), vaultOn.value_or(vault)};
}

QByteArray KorvaSyncPreferences::encode() const
{
    json::Json object = json::Json::object();
    object["mailAccounts"] = mailAccounts;
    object["notes"] = notes;
    object["vault"] = vault;
    return json::dump(object);
}

KorvaSyncPreferences KorvaSyncPreferences::decode(const QByteArray &text)
{
    const auto parsed = json::parse(text);
    if (!parsed || !parsed->is_object())
        throw KorvaSyncPreferencesFormatError();
    // A missing key, 1 or "true" all give false; is_boolean() runs first so that get<bool>() is
    // not tried on another type.
    const auto flag = [&](const char *key) {
        const auto it = parsed->find(key);
        return it != parsed->end() && it->is_boolean() && it->get<bool>();
    };
    return {flag("mailAccounts"), flag("notes"), flag("vault")};
}

QString KorvaSyncPreferences::fileIn(const QString &dataDirectory)
{
    return QDir(dataDirectory).filePath(QString::fromLatin1(kFileName));
}

KorvaSyncPreferences KorvaSyncPreferences::load(const QString &dataDirectory)
{
    const auto bytes = files::readAll(fileIn(dataDirectory));
    if (!bytes)
        return {};
    try {
        return decode(*bytes);
    } catch (const KorvaSyncPreferencesFormatError &) {
        return {};
    }
}

void KorvaSyncPreferences::save(const QString &dataDirectory) const
{
    files::writeInPlace(fileIn(dataDirectory), encode());
}

} // namespace korva::sync
