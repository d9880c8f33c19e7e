#pragma once

// The application's cryptographic helpers (QByteArray in, QByteArray out).

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QString>

#include <optional>

namespace korva::crypto {

inline constexpr int kKeySize = 32;
inline constexpr int kNonceSize = 12;
inline constexpr int kTagSize = 16;

// Wipes a buffer that held a key or password; the buffer is left empty.
void cleanse(QByteArray &secret);
void cleanse(QString &secret);

// Holds a key and wipes it when it goes away.
class SecretBytes {
public:
    SecretBytes() = default;
    explicit SecretBytes(QByteArray bytes) : _bytes(std::move(bytes)) {}
    SecretBytes(const SecretBytes &) = delete;
    SecretBytes &operator=(const SecretBytes &) = delete;
    SecretBytes(SecretBytes &&other) noexcept : _bytes(std::move(other._bytes)) { other._bytes.clear(); }
    SecretBytes &operator=(SecretBytes &&other) noexcept;
    ~SecretBytes() { cleanse(_bytes); }

    const QByteArray &bytes() const { return _bytes; }
    bool isEmpty() const { return _bytes.isEmpty(); }
    void clear() { cleanse(_bytes); }

private:
    QByteArray _bytes;
};

// Secure random bytes; throws std::runtime_error when the source fails.
QByteArray randomBytes(int count);
// 32 random bytes as Base64url without padding (43 characters).
QString randomKeyText();

struct Sealed {
    QByteArray ciphertext;
    QByteArray tag;
};

// AES-256-GCM, no associated data unless given. Encryption throws std::runtime_error on failure;
// decryption returns nullopt when the key, nonce or tag is wrong.
Sealed aesGcmEncrypt(const QByteArray &key, const QByteArray &nonce, const QByteArray &plaintext,
                     const QByteArray &aad = {});
std::optional<QByteArray> aesGcmDecrypt(const QByteArray &key, const QByteArray &nonce, const QByteArray &ciphertext,
                                        const QByteArray &tag, const QByteArray &aad = {});

// Argon2id v1.3. memoryKiB/iterations/parallelism as RFC 9106 names them. Throws std::runtime_error.
QByteArray argon2id(const QByteArray &password, const QByteArray &salt, quint32 memoryKiB, quint32 iterations,
                    quint32 parallelism, int length);

// The same on the background worker: the worker gets its own copies of password and salt, and
// the copy of the password is wiped when the derivation ends.
QCoro::Task<QByteArray> argon2idInBackground(QByteArray password, QByteArray salt, quint32 memoryKiB,
                                             quint32 iterations, quint32 parallelism, int length);

QByteArray sha1(const QByteArray &data);
QByteArray sha256(const QByteArray &data);
QByteArray sha512(const QByteArray &data);

enum class Hash { Sha1, Sha256, Sha512 };
QByteArray hmac(Hash hash, const QByteArray &key, const QByteArray &data);

// Ed25519 signature check over a raw 32-byte public key.
bool ed25519Verify(const QByteArray &publicKey, const QByteArray &message, const QByteArray &signature);

// Constant-time comparison for equal-length secrets.
bool constantTimeEquals(const QByteArray &a, const QByteArray &b);

// Strict decoders: nullopt on any character outside the alphabet or misplaced padding.
std::optional<QByteArray> base64Decode(const QByteArray &text);
std::optional<QByteArray> base64UrlDecode(const QByteArray &text); // padding optional
QByteArray base64Encode(const QByteArray &bytes);                   // standard, padded
QByteArray base64UrlEncodeNoPad(const QByteArray &bytes);

} // namespace korva::crypto
