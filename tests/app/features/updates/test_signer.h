/*
 * Makes a fresh Ed25519 key pair for each TestSigner and signs update manifests with it.
 * validManifest() supplies an unsigned JSON object; sign() passes it through signedObject(), which
 * signs the bytes chosen by KorvaUpdateManifest::signedMessage() and attaches the signature, and
 * then turns the result into text. A verifier has to be given publicKey() of the same signer,
 * since another instance holds another key. kReleaseHost equals one of the host names for which
 * TestPki makes a certificate.
 */
#pragma once

// A throwaway release key for tests: signs manifests the way the publisher's tool does.

#include "app/core/crypto.h"
#include "app/core/json.h"
#include "app/features/updates/korva_update_service.h"

#include <QString>

#include <openssl/evp.h>

#include <memory>
#include <stdexcept>

namespace korva::updates::test {

inline const QString kReleaseHost = QStringLiteral("releases.korva.test");
inline const QString kKeyId = QStringLiteral("test-release-key");

class TestSigner {
public:
    TestSigner()
    {
        std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr),
                                                                        &EVP_PKEY_CTX_free);
        EVP_PKEY *raw = nullptr;
        if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 || EVP_PKEY_keygen(ctx.get(), &raw) != 1)
            throw std::runtime_error("keygen failed");
        // _key takes ownership here; raw is still usable below because it points at the key that
        // _key now holds.
        _key.reset(raw);
        // An Ed25519 public key is 32 raw bytes; length goes in as the capacity of the buffer and
        // comes back as the count written.
        QByteArray pub(32, Qt::Uninitialized);
        std::size_t length = 32;
        EVP_PKEY_get_raw_public_key(raw, reinterpret_cast<unsigned char *>(pub.data()), &length);
        _publicKey = pub;
    }

    const QByteArray &publicKey() const { return _publicKey; }

    QByteArray signBytes(const QByteArray &message) const
    {
        std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
        QByteArray signature(64, Qt::Uninitialized);
        std::size_t length = 64;
        // The digest argument is null because Ed25519 does its own hashing; OpenSSL therefore
        // wants the whole message in the single EVP_DigestSign call and has no update step for
        // this key type.
        EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, _key.get());
        EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char *>(signature.data()), &length,
                       reinterpret_cast<const unsigned char *>(message.constData()),
                       static_cast<std::size_t>(message.size()));
        return signature;
    }

    // The manifest with its "signature" member, as compact text.
    json::Json signedObject(json::Json manifest, const QString &keyId = kKeyId) const
    {
        // An old signature must not become part of the signed bytes, so signing an already signed
        // manifest replaces the block instead of covering it.
        manifest.erase("signature");
        const QByteArray signature = signBytes(KorvaUpdateManifest::signedMessage(manifest));
        manifest["signature"] = {{"algorithm", "Ed25519"},
                                 {"key_id", keyId.toStdString()},
                                 {"value", crypto::base64Encode(signature).toStdString()}};
        return manifest;
    }
    QString sign(const json::Json &manifest, const QString &keyId = kKeyId) const
    {
        return QString::fromUtf8(json::dump(signedObject(manifest, keyId)));
    }

private:
    struct Free {
        void operator()(EVP_PKEY *key) const { EVP_PKEY_free(key); }
    };
    std::unique_ptr<EVP_PKEY, Free> _key;
    QByteArray _publicKey;
};

// A manifest that passes every rule for `platform`, before signing.
inline json::Json validManifest(const QString &platform = QStringLiteral("linux"),
                                const QString &version = QStringLiteral("1.0.18"), qint64 build = 19)
{
    const QString file = platform == QStringLiteral("windows")   ? QStringLiteral("Korva-Setup-1.0.18.exe")
                         : platform == QStringLiteral("android") ? QStringLiteral("korva-1.0.18.apk")
                                                                 : QStringLiteral("Korva-1.0.18-x86_64.AppImage");
    json::Json m = json::Json::object();
    m["schema"] = 1;
    m["product"] = "korva";
    m["platform"] = platform.toStdString();
    m["version"] = version.toStdString();
    m["build"] = build;
    m["size"] = 1234;
    // This has only the form of a SHA-256 digest: 64 lowercase hex digits.
    m["sha256"] = std::string(64, 'a');
    m["mandatory"] = false;
    m["published_at"] = "2026-12-01T09:30:00.000Z";
    m["download_url"] = ("https://" + kReleaseHost + "/releases/korva/" + platform + "/" + file).toStdString();
    m["notes_url"] = ("https://" + kReleaseHost + "/changelog/korva/" + version).toStdString();
    return m;
}

} // namespace korva::updates::test
