/*
 * Seals the sync data map into a JSON envelope with AES-256-GCM and opens it again. Format 2 uses
 * the profile's sync key directly, while the passphrase form derives its key from the passphrase
 * and a random salt. Both encrypt the same versioned plaintext, and the scope check runs before
 * sealing and again after opening. Malformed or oversized input ends in fail(), but a decryption
 * that does not authenticate throws WrongSyncPassphrase, so a caller can tell the two apart.
 */
#include "app/features/sync/sync_payload_cipher.h"

#include "app/core/crypto.h"
#include "app/core/sealed_envelope.h"

namespace korva::sync {

namespace {

namespace m = cipher_messages;

constexpr const char *kAesGcm = "aes-256-gcm";
constexpr const char *kProfileKdf = "profile-key-v1";
// Sealing and opening both derive with these values, so changing one makes passphrase envelopes
// sealed earlier impossible to open.
constexpr envelope::Kdf kKdf{KorvaSyncPayloadCipher::kMemoryKiB, KorvaSyncPayloadCipher::kIterations,
                             KorvaSyncPayloadCipher::kParallelism, KorvaSyncPayloadCipher::kSaltSize};

[[noreturn]] void fail(const QString &message)
{
    throw KorvaSyncException(message);
}

// Compares as JSON numbers: 2 and 2.0 both match 2, the string "2" does not.
bool hasNumber(const Json &object, const char *key, qint64 value)
{
    const auto it = object.find(key);
    return it != object.end() && it->is_number() && *it == Json(value);
}

bool hasText(const Json &object, const char *key, const char *value)
{
    const auto it = object.find(key);
    return it != object.end() && it->is_string() && it->get_ref<const std::string &>() == value;
}

QByteArray envelopeBytes(const QString &envelope)
{
    // A UTF-16 text has at least as many UTF-8 bytes as code units, so the conversion of an
    // oversized text is skipped without changing the verdict.
    if (envelope.size() > KorvaSyncPayloadCipher::kMaxEnvelopeBytes)
        fail(m::envelopeTooLarge);
    QByteArray bytes = envelope.toUtf8();
    // Needed after the check on code units: a "ş" is one code unit but two UTF-8 bytes, so a text
    // within the first limit can still exceed this one.
    if (bytes.size() > KorvaSyncPayloadCipher::kMaxEnvelopeBytes)
        fail(m::envelopeTooLarge);
    return bytes;
}

Json parseObject(const QByteArray &bytes)
{
    auto parsed = json::parse(bytes);
    if (!parsed || !parsed->is_object())
        fail(m::badEnvelope);
    return std::move(*parsed);
}

QString b64(const QByteArray &bytes)
{
    return QString::fromLatin1(crypto::base64Encode(bytes));
}

// Handed to the envelope reader as its error callback, so that what it rejects surfaces as the
// same exception type as the checks here.
[[noreturn]] void raiseSync(const QString &message)
{
    fail(message);
}

const envelope::ReadRules &passphraseRules()
{
    static const envelope::ReadRules rules{
        kKdf, {m::badEnvelope, m::unsupportedSecurity, m::badEnvelope}, raiseSync, true};
    return rules;
}

// GCM cannot tell a wrong key from altered data: either way the tag does not match, and both are
// reported as a wrong passphrase, also when the key was a sync key.
QByteArray decrypt(const QByteArray &key, const QByteArray &nonce, const QByteArray &ciphertext, const QByteArray &tag)
{
    auto plain = crypto::aesGcmDecrypt(key, nonce, ciphertext, tag);
    if (!plain)
        throw WrongSyncPassphrase();
    return std::move(*plain);
}

} // namespace

void KorvaSyncPayloadCipher::_validatePassphrase(const QString &passphrase)
{
    // Counted in UTF-16 code units, like the other devices count it.
    if (!envelope::meetsRule(passphrase, {envelope::Counting::Utf16Units}))
        fail(m::passphraseRule);
}

// At least one scope, and no unknown one. A new scope must be added here too, or sealing and
// opening both refuse the whole map. What a scope contains is not looked at.
void KorvaSyncPayloadCipher::_validatePayloadScope(const Json &data)
{
    if (!data.is_object() || data.empty())
        fail(m::scope);
    for (const auto &[key, value] : data.items()) {
        (void)value;
        if (key != "notes" && key != "vault" && key != "mailAccounts")
            fail(m::scope);
    }
}

QByteArray KorvaSyncPayloadCipher::_decodeSyncKey(const QString &syncKey)
{
    QByteArray text = syncKey.toLatin1();
    // toLatin1() replaces characters it cannot represent, so the text is converted back and
    // compared to refuse a key that was changed on the way.
    if (QString::fromLatin1(text) != syncKey)
        fail(m::badSyncKey);
    // Accepts the URL-safe alphabet without padding as well as plain base64: a 32-byte key written
    // as 43 characters gets one "=" to reach 44.
    text.replace('-', '+').replace('_', '/');
    while (text.size() % 4 != 0)
        text.append('=');
    auto key = crypto::base64Decode(text);
    crypto::cleanse(text);
    // A decoded key of the wrong length is still wiped, and before fail(), which does not return.
    if (!key || key->size() != crypto::kKeySize) {
        if (key)
            crypto::cleanse(*key);
        fail(m::badSyncKey);
    }
    return std::move(*key);
}

QByteArray KorvaSyncPayloadCipher::_decodeBytes(const Json &envelope, const char *member)
{
    const auto it = envelope.find(member);
    if (it == envelope.end() || !it->is_string())
        fail(m::badEnvelope);
    const std::string &text = it->get_ref<const std::string &>();
    // Checked before decoding, so an oversized member costs no decoding work.
    if (text.size() > static_cast<std::size_t>(kMaxBase64Chars))
        fail(m::badEnvelope);
    auto bytes = crypto::base64Decode(QByteArray::fromStdString(text));
    if (!bytes)
        fail(m::badEnvelope);
    return std::move(*bytes);
}

// The limit applies to the serialized bytes, wrapper included. The caller owns the returned clear
// text and has to wipe it after use.
QByteArray KorvaSyncPayloadCipher::_plaintext(const Json &data)
{
    Json plain = Json::object();
    plain["schemaVersion"] = 1;
    plain["data"] = data;
    QByteArray bytes = json::dump(plain);
    if (bytes.size() > kMaxPlaintextBytes) {
        crypto::cleanse(bytes);
        fail(m::payloadTooLarge);
    }
    return bytes;
}

Json KorvaSyncPayloadCipher::_readPlaintext(const QByteArray &plaintext)
{
    // The JSON parser refuses malformed UTF-8 itself, inside strings and out.
    auto parsed = json::parse(plaintext);
    if (!parsed)
        fail(m::unreadableContent);
    // Valid JSON that is not an object gets its own message; a wrong schema version or missing
    // data counts as unreadable.
    if (!parsed->is_object())
        fail(m::badContentType);
    if (!hasNumber(*parsed, "schemaVersion", 1))
        fail(m::unreadableContent);
    const auto data = parsed->find("data");
    if (data == parsed->end() || !data->is_object())
        fail(m::unreadableContent);
    Json copy = *data;
    _validatePayloadScope(copy);
    return copy;
}

// Looks at the format number only, so true does not promise that the envelope opens. Oversized or
// unparsable text gives false instead of an exception.
bool KorvaSyncPayloadCipher::isPassphraseEnvelope(const QString &envelope)
{
    if (envelope.size() > kMaxEnvelopeBytes)
        return false;
    const auto parsed = json::parse(envelope.toUtf8());
    return parsed && parsed->is_object() && hasNumber(*parsed, "formatVersion", 1);
}

QCoro::Task<QString> KorvaSyncPayloadCipher::sealWithKey(Json data, QString syncKey) const
{
    _validatePayloadScope(data);
    crypto::SecretBytes key(_decodeSyncKey(syncKey));
    QByteArray plain = _plaintext(data);
    // The same sync key seals again and again, and GCM loses its protection if a nonce repeats
    // under one key, so each call draws a new one.
    const QByteArray nonce = crypto::randomBytes(crypto::kNonceSize);
    const crypto::Sealed sealed = crypto::aesGcmEncrypt(key.bytes(), nonce, plain);
    crypto::cleanse(plain);

    Json envelope = Json::object();
    envelope["formatVersion"] = 2;
    envelope["kdf"] = kProfileKdf;
    envelope["cipher"] = kAesGcm;
    envelope["nonce"] = json::utf8(b64(nonce));
    envelope["ciphertext"] = json::utf8(b64(sealed.ciphertext));
    envelope["mac"] = json::utf8(b64(sealed.tag));
    co_return QString::fromUtf8(json::dump(envelope));
}

QCoro::Task<Json> KorvaSyncPayloadCipher::openWithKey(QString envelope, QString syncKey) const
{
    const QByteArray bytes = envelopeBytes(envelope);
    crypto::SecretBytes key(_decodeSyncKey(syncKey));
    const Json object = parseObject(bytes);
    if (!hasNumber(object, "formatVersion", 2) || !hasText(object, "kdf", kProfileKdf) ||
        !hasText(object, "cipher", kAesGcm))
        fail(m::badEnvelope);
    const QByteArray nonce = _decodeBytes(object, "nonce");
    const QByteArray ciphertext = _decodeBytes(object, "ciphertext");
    const QByteArray tag = _decodeBytes(object, "mac");
    // Wrong lengths are refused here as a malformed envelope; otherwise they would reach the
    // decryption with a valid key.
    if (nonce.size() != crypto::kNonceSize || tag.size() != crypto::kTagSize)
        fail(m::badEnvelope);
    QByteArray plain = decrypt(key.bytes(), nonce, ciphertext, tag);
    // _readPlaintext throws on a wrong schema or scope even after a successful decryption, so the
    // clear text is wiped on both paths.
    try {
        Json data = _readPlaintext(plain);
        crypto::cleanse(plain);
        co_return data;
    } catch (...) {
        crypto::cleanse(plain);
        throw;
    }
}

QCoro::Task<QString> KorvaSyncPayloadCipher::seal(QString passphrase, Json data) const
{
    _validatePassphrase(passphrase);
    _validatePayloadScope(data);
    QByteArray plain = _plaintext(data);
    const QByteArray salt = crypto::randomBytes(kSaltSize);
    const QByteArray nonce = crypto::randomBytes(crypto::kNonceSize);
    // The passphrase is moved away here, so its rule has to be checked before this point.
    auto deriving = envelope::deriveKey(kKdf, std::move(passphrase), salt);
    crypto::SecretBytes key(co_await deriving);
    const crypto::Sealed sealed = crypto::aesGcmEncrypt(key.bytes(), nonce, plain);
    crypto::cleanse(plain);
    co_return QString::fromLatin1(envelope::write(kKdf, salt, nonce, sealed));
}

QCoro::Task<Json> KorvaSyncPayloadCipher::open(QString envelope, QString passphrase) const
{
    // Refuses a passphrase that breaks the rule before the envelope is parsed or the key derived.
    _validatePassphrase(passphrase);
    const QByteArray bytes = envelopeBytes(envelope);
    const korva::envelope::Parts parts = korva::envelope::read(bytes, passphraseRules());
    const QByteArray ciphertext = korva::envelope::ciphertext(parts, passphraseRules());

    // Only the salt is taken from the envelope; the cost parameters are the program's own, so a
    // received text cannot set how much work the derivation takes.
    auto deriving = korva::envelope::deriveKey(kKdf, std::move(passphrase), parts.salt);
    crypto::SecretBytes key(co_await deriving);
    const QByteArray &nonce = parts.nonce;
    const QByteArray &tag = parts.tag;
    QByteArray plain = decrypt(key.bytes(), nonce, ciphertext, tag);
    try {
        Json data = _readPlaintext(plain);
        crypto::cleanse(plain);
        co_return data;
    } catch (...) {
        crypto::cleanse(plain);
        throw;
    }
}

} // namespace korva::sync
