#pragma once

// The sealed envelope the sync service stores: the chosen data map, encrypted on this device with
// AES-256-GCM. Format 2 uses the profile's sync key; format 1, still read for old copies, a key
// derived from a typed passphrase.

#include "app/core/errors.h"
#include "app/core/json.h"

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QString>

namespace korva::sync {

using json::Json;

class KorvaSyncException : public Error {
public:
    using Error::Error;
};

// The tag did not verify: wrong passphrase or key, or altered data.
class WrongSyncPassphrase : public WrongSecret {};

namespace cipher_messages {
inline const QString passphraseRule = QStringLiteral("Korva eşitleme parolası en az 12 karakter olmalı.");
inline const QString scope = QStringLiteral("KorvaNot, KorvaKasa ve KorvaPost hesapları eşitlenebilir.");
inline const QString payloadTooLarge = QStringLiteral("Korva eşitleme verisi çok büyük.");
inline const QString badSyncKey = QStringLiteral("Güvenli eşitleme anahtarı geçersiz.");
inline const QString envelopeTooLarge = QStringLiteral("Eşitleme dosyası çok büyük.");
inline const QString badEnvelope = QStringLiteral("Eşitleme dosyasının biçimi geçersiz.");
inline const QString unsupportedSecurity = QStringLiteral("Eşitleme dosyasının güvenlik biçimi desteklenmiyor.");
inline const QString unreadableContent = QStringLiteral("Eşitleme içeriği okunamıyor.");
inline const QString badContentType = QStringLiteral("Eşitleme içeriğinin biçimi geçersiz.");
} // namespace cipher_messages

class KorvaSyncPayloadCipher {
public:
    static constexpr qsizetype kMaxPlaintextBytes = 16777216;
    static constexpr qsizetype kMaxEnvelopeBytes = 25165824;
    static constexpr qsizetype kMaxBase64Chars = 50331648;
    static constexpr int kSaltSize = 16;
    static constexpr quint32 kMemoryKiB = 19456;
    static constexpr quint32 kIterations = 2;
    static constexpr quint32 kParallelism = 1;

    // Format 2: the data map under the profile's sync key.
    QCoro::Task<QString> sealWithKey(Json data, QString syncKey) const;
    QCoro::Task<Json> openWithKey(QString envelope, QString syncKey) const;
    // Format 1: the data map under a key derived from the passphrase (Argon2id off the UI thread).
    QCoro::Task<QString> seal(QString passphrase, Json data) const;
    QCoro::Task<Json> open(QString envelope, QString passphrase) const;

    // An old passphrase copy: a JSON object whose "formatVersion" is 1.
    static bool isPassphraseEnvelope(const QString &envelope);

    static void _validatePassphrase(const QString &passphrase);
    static void _validatePayloadScope(const Json &data);
    static QByteArray _decodeSyncKey(const QString &syncKey);
    static QByteArray _decodeBytes(const Json &envelope, const char *member);
    static QByteArray _plaintext(const Json &data);
    static Json _readPlaintext(const QByteArray &plaintext);
};

} // namespace korva::sync
