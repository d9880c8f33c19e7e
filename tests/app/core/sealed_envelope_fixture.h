#pragma once

// The password-sealed envelope built by hand with the primitives (libargon2, OpenSSL), not with the
// envelope code under test, so every member can be spoiled on purpose. The notebook, the password
// vault and the passphrase copies of sync all read and write this one format.
// tests/app/core/fixtures/sealed_envelope.py is the independent implementation in another language.

#include "app/core/crypto.h"
#include "app/core/json.h"

#include <QByteArray>
#include <QString>

namespace korva::test {

struct EnvelopeParts {
    QByteArray salt;
    QByteArray nonce;
    QByteArray ciphertext;
    QByteArray tag;
};

inline QByteArray envelopeKey(const QString &password, const QByteArray &salt)
{
    return crypto::argon2id(password.toUtf8(), salt, 19456, 2, 1, 32);
}

// The envelope as an ordered JSON object, members in the written order; the nonce is random.
inline json::Json sealedEnvelope(const QByteArray &plaintext, const QString &password, QByteArray salt = {})
{
    if (salt.isNull())
        salt = QByteArray::fromHex("000102030405060708090a0b0c0d0e0f");
    const QByteArray nonce = crypto::randomBytes(12);
    // The derivation is the slow part; tables that seal many cases under one password reuse it.
    static QByteArray lastKey, lastSalt;
    static QString lastPassword;
    if (lastPassword != password || lastSalt != salt || lastKey.isEmpty()) {
        lastKey = envelopeKey(password, salt);
        lastPassword = password;
        lastSalt = salt;
    }
    const crypto::Sealed sealed = crypto::aesGcmEncrypt(lastKey, nonce, plaintext);
    json::Json e = json::Json::object();
    e["formatVersion"] = 1;
    e["kdf"] = "argon2id";
    e["memoryKiB"] = 19456;
    e["iterations"] = 2;
    e["parallelism"] = 1;
    e["cipher"] = "aes-256-gcm";
    e["salt"] = salt.toBase64().toStdString();
    e["nonce"] = nonce.toBase64().toStdString();
    e["ciphertext"] = sealed.ciphertext.toBase64().toStdString();
    e["mac"] = sealed.tag.toBase64().toStdString();
    return e;
}

// The same with members replaced (a discarded value removes the member), as compact bytes.
inline QByteArray sealedEnvelopeText(const QByteArray &plaintext, const QString &password,
                                     const json::Json &overrides = json::Json::object())
{
    json::Json e = sealedEnvelope(plaintext, password);
    for (auto it = overrides.begin(); it != overrides.end(); ++it) {
        if (it->is_discarded())
            e.erase(it.key());
        else
            e[it.key()] = *it;
    }
    return json::dump(e);
}

inline EnvelopeParts envelopeParts(const json::Json &envelope)
{
    auto field = [&](const char *name) {
        return QByteArray::fromBase64(QByteArray::fromStdString(envelope.value(name, std::string())));
    };
    return {field("salt"), field("nonce"), field("ciphertext"), field("mac")};
}

// The plaintext of envelope bytes under the password; nullopt when it does not open.
inline std::optional<QByteArray> openEnvelope(const QByteArray &bytes, const QString &password)
{
    const auto envelope = json::parse(bytes);
    if (!envelope || !envelope->is_object())
        return std::nullopt;
    const EnvelopeParts parts = envelopeParts(*envelope);
    return crypto::aesGcmDecrypt(envelopeKey(password, parts.salt), parts.nonce, parts.ciphertext, parts.tag);
}

} // namespace korva::test
