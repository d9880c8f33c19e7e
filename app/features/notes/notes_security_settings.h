#pragma once

// Whether the notebook asks for a master password, the unlock key that replaces it when it does
// not, and how such a notebook is opened.

#include "app/features/notes/encrypted_notes_vault.h"

#include "bridge/method_channel.h"

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QString>

#include <memory>

#include <optional>
#include <stdexcept>

namespace korva::notes {

// The settings text is not a JSON object.
class NotesSettingsFormatError : public std::runtime_error {
public:
    NotesSettingsFormatError() : std::runtime_error("Invalid KorvaNot settings.") {}
};

struct KorvaNotesSecuritySettings {
    static constexpr const char *kFileName = "notes_security_settings.json";

    bool requirePassword = true;

    // {"requirePassword":true|false}
    QByteArray encode() const;
    // Only the JSON value false turns the password off. Throws NotesSettingsFormatError.
    static KorvaNotesSecuritySettings decode(const QByteArray &text);

    // "<dataDirectory>/notes_security_settings.json".
    static QString fileIn(const QString &dataDirectory);
    // A missing file or a format error reads as requirePassword = true; a file that exists but
    // cannot be read throws files::FileError.
    static KorvaNotesSecuritySettings load(const QString &dataDirectory);
    // Written whole and flushed, creating the data directory if needed. Throws files::FileError.
    void save(const QString &dataDirectory) const;

    bool operator==(const KorvaNotesSecuritySettings &) const = default;
};

// The application end of "tr.dorvi.korva/note_unlock"; host failures arrive as
// bridge::PlatformException, unchanged.
class KorvaNotesUnlockSecretStore {
public:
    static constexpr const char *kChannel = "tr.dorvi.korva/note_unlock";

    explicit KorvaNotesUnlockSecretStore(bridge::Messenger *messenger = bridge::defaultMessenger());

    // The stored key, or nullopt when none is stored.
    QCoro::Task<std::optional<QString>> read() const;
    // Replaces any stored key.
    QCoro::Task<> write(QString secret) const;
    // No error when nothing is stored.
    QCoro::Task<> remove() const;

private:
    bridge::MethodChannel _channel;
};

// 32 secure random bytes as Base64url without padding: 43 characters.
QString newAutomaticPassword();

inline const QString kAutomaticKeyMissingMessage = QStringLiteral(
    "KorvaNot otomatik anahtarı bu cihazın güvenli deposunda bulunamadı. Eski ana parolanı deneyebilir veya dosyayı "
    "yedekleyip boş bir kasa başlatabilirsin.");
inline const QString kAutomaticKeyMismatchMessage = QStringLiteral(
    "Bu cihazın otomatik anahtarı kasa dosyasıyla eşleşmiyor. Eski KorvaNot ana parolanı deneyebilir veya dosyayı "
    "yedekleyip boş bir kasa başlatabilirsin.");

struct AutomaticOpenResult {
    enum class Outcome {
        opened,   // the stored key unlocked the existing file
        created,  // there was no file: a new notebook was made with the (possibly new) stored key
        recovery, // the notebook cannot open by itself; `message` says why
    };
    Outcome outcome = Outcome::opened;
    QString message;
};

// Opens a notebook that asks for no password: reads the stored key, makes and stores one when
// neither key nor file exists, then unlocks or creates the vault with it. A missing key beside an
// existing file, or a key that does not open it, ends in recovery and writes nothing. Other
// failures are raised. Holds the vault and a copy of the store itself, so a caller that goes away
// while it runs leaves nothing dangling.
QCoro::Task<AutomaticOpenResult> openWithoutPassword(std::shared_ptr<EncryptedNotesVault> vault,
                                                     KorvaNotesUnlockSecretStore store);

} // namespace korva::notes
