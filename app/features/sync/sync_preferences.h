#pragma once

#include <QByteArray>
#include <QString>

#include <optional>
#include <stdexcept>

namespace korva::sync {

class KorvaSyncPreferencesFormatError : public std::runtime_error {
public:
    KorvaSyncPreferencesFormatError() : std::runtime_error("Korva sync preferences must be an object.") {}
};

// Which stores this device syncs; kept only on this device.
struct KorvaSyncPreferences {
    static constexpr const char *kFileName = "sync_preferences.json";

    bool mailAccounts = false;
    bool notes = false;
    bool vault = false;

    bool any() const { return mailAccounts || notes || vault; }
    KorvaSyncPreferences copyWith(std::optional<bool> mailAccounts, std::optional<bool> notes = std::nullopt,
                                  std::optional<bool> vault = std::nullopt) const;

    // {"mailAccounts":…,"notes":…,"vault":…}
    QByteArray encode() const;
    // Each flag is on only for the JSON value true. Throws KorvaSyncPreferencesFormatError.
    static KorvaSyncPreferences decode(const QByteArray &text);

    static QString fileIn(const QString &dataDirectory);
    // A missing, unreadable or malformed file reads as all off.
    static KorvaSyncPreferences load(const QString &dataDirectory);
    // Written whole and flushed, creating the directory. Throws files::FileError.
    void save(const QString &dataDirectory) const;

    bool operator==(const KorvaSyncPreferences &) const = default;
};

} // namespace korva::sync
