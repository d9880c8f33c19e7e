#pragma once

// What the publisher of a release does: make the signing key, describe an installer in a
// manifest, sign the manifest, and check it the way the updater will.

#include <QByteArray>
#include <QString>

#include <stdexcept>

namespace korva::release {

class ReleaseToolError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Creates a new Ed25519 key and writes it as PKCS#8 PEM to a new file readable by its owner
// only; an existing file is never replaced. Returns the raw 32-byte public key.
QByteArray generateKey(const QString &privateKeyPath);

// The raw public key of a private key file.
QByteArray publicKeyOf(const QString &privateKeyPath);

// The key id used when none is given: "ed25519-" and the first 16 hex digits of the SHA-256 of
// the raw public key, so that it follows from the key itself.
QString defaultKeyId(const QByteArray &publicKey);

// The manifest with a fresh "signature" member (any old one is replaced), indented for people.
// Throws ReleaseToolError when the text is not a JSON object or comes out too large to publish.
QByteArray signManifest(const QByteArray &manifestText, const QString &privateKeyPath, const QString &keyId);

struct ManifestFields {
    QString platform;    // "windows", "android" or "linux"
    QString version;     // "1.0.18"
    qint64 build = 0;    // 19
    QString host;        // release host
    QString downloadUrl; // default https://HOST/releases/korva/PLATFORM/<installer file name>
    QString notesUrl;    // default https://HOST/changelog/korva/VERSION
    QString publishedAt; // default now
    bool mandatory = false;
};

// An unsigned manifest describing the installer file: its size and SHA-256 read from the file,
// every field and address checked against the updater's rules.
QByteArray makeManifest(const QString &installerPath, const ManifestFields &fields);

// Strict UTF-8 text of a manifest file.
QString readManifestText(const QString &path);

struct PublishedRelease {
    QString manifestPath;  // FOLDER/update/korva/PLATFORM/stable.json
    QString installerPath; // FOLDER and the path of the manifest's download_url
};

// Lays out the folder a release host serves as it is: the signed manifest unchanged where the
// updater asks for it, and the installer where the manifest says it is. Refuses an unsigned
// manifest and an installer whose size or SHA-256 differs from what the manifest promises.
PublishedRelease publishRelease(const QString &manifestPath, const QString &installerPath, const QString &folder);

} // namespace korva::release
