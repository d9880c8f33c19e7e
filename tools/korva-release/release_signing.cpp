/*
 * Creates Ed25519 keys, builds and signs update manifests, and lays a release out in the folder a
 * host serves. A manifest passes through three steps: makeManifest describes an installer,
 * signManifest adds the signature block, and publishRelease copies both files into place. The
 * first two run their result through the updater's own checking code before returning it. Failures
 * leave as ReleaseToolError, and OpenSSL objects are held by smart pointers, so an exception frees
 * them.
 */
#include "tools/korva-release/release_signing.h"

#include "app/core/crypto.h"
#include "app/core/files.h"
#include "app/core/iso_time.h"
#include "app/core/json.h"
#include "app/features/updates/korva_update_service.h"
#include "app/features/updates/sha256_stream.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QStringDecoder>

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <memory>

#include <fcntl.h>
#include <sys/stat.h>
#ifdef Q_OS_WIN
#include <io.h>
#else
#include <unistd.h>
#endif

namespace korva::release {

using json::Json;
using updates::KorvaUpdateException;
using updates::KorvaUpdateManifest;
using updates::KorvaUpdateService;

namespace {

using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using Bio = std::unique_ptr<BIO, decltype(&BIO_free)>;

Key newKey()
{
    EVP_PKEY *raw = nullptr;
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr),
                                                                    &EVP_PKEY_CTX_free);
    // raw stays null until the key has been generated, so nothing is left to free when this
    // throws.
    if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 || EVP_PKEY_keygen(ctx.get(), &raw) != 1)
        throw ReleaseToolError("cannot generate an Ed25519 key");
    return Key(raw, &EVP_PKEY_free);
}

// Returns the bare 32 bytes, without any PEM or DER wrapping, which is the form the verifying code
// and the key id work on.
QByteArray rawPublicKey(EVP_PKEY *key)
{
    QByteArray bytes(32, Qt::Uninitialized);
    // Goes in as the buffer size and comes back as the number of bytes written, hence the second
    // check below.
    std::size_t length = 32;
    if (EVP_PKEY_get_raw_public_key(key, reinterpret_cast<unsigned char *>(bytes.data()), &length) != 1 || length != 32)
        throw ReleaseToolError("cannot read the public key");
    return bytes;
}

QByteArray sign(EVP_PKEY *key, const QByteArray &message)
{
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    QByteArray signature(64, Qt::Uninitialized);
    std::size_t length = 64;
    // Ed25519 hashes the message itself, so the digest argument has to be null, and OpenSSL offers
    // it only as a single call over the whole message.
    if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key) != 1 ||
        EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char *>(signature.data()), &length,
                       reinterpret_cast<const unsigned char *>(message.constData()),
                       static_cast<std::size_t>(message.size())) != 1 ||
        length != 64)
        throw ReleaseToolError("cannot sign the manifest");
    return signature;
}

// Reads a PEM private key and refuses other key types, such as RSA, which OpenSSL would load just
// as well.
Key loadKey(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw ReleaseToolError("cannot read the private key file " + path.toStdString());
    QByteArray pem = file.readAll();
    file.close();
    // The BIO reads straight from pem's memory without a copy, so pem must stay unchanged until
    // the key is parsed and the BIO is released.
    Bio bio(BIO_new_mem_buf(pem.constData(), static_cast<int>(pem.size())), &BIO_free);
    EVP_PKEY *raw = bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr;
    bio.reset();
    // Wipes the key text before the check below can throw, so the failure path is covered too.
    crypto::cleanse(pem);
    Key key(raw, &EVP_PKEY_free);
    if (!key || EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_ED25519)
        throw ReleaseToolError("not an Ed25519 private key: " + path.toStdString());
    return key;
}

Json parseObject(const QByteArray &text)
{
    QStringDecoder decoder(QStringDecoder::Utf8, QStringConverter::Flag::Stateless);
    decoder.decode(text);
    if (decoder.hasError())
        throw ReleaseToolError("the manifest is not valid UTF-8");
    auto parsed = json::parse(text);
    // An array or a bare number is valid JSON but has no members to sign or check, so it is
    // refused here.
    if (!parsed || !parsed->is_object())
        throw ReleaseToolError("the manifest is not a JSON object");
    return std::move(*parsed);
}

// Takes the manifest by value: the caller's copy stays without a signature, which makeManifest
// relies on.
QByteArray signParsed(Json manifest, EVP_PKEY *key, const QString &keyId)
{
    // Dropped before the message is formed, so signing an already signed manifest replaces the old
    // block.
    manifest.erase("signature");
    const QByteArray signature = sign(key, KorvaUpdateManifest::signedMessage(manifest));
    Json block = Json::object();
    block["algorithm"] = "Ed25519";
    block["key_id"] = json::utf8(keyId);
    block["value"] = crypto::base64Encode(signature).toStdString();
    manifest["signature"] = std::move(block);
    QByteArray text = json::dumpIndented(manifest, 2) + '\n';
    // Counts UTF-16 units and not bytes: an "é" takes two bytes in the file but counts as one
    // here.
    if (QString::fromUtf8(text).size() > KorvaUpdateService::kMaxManifestBytes)
        throw ReleaseToolError("the signed manifest is longer than the updater accepts (65536 characters)");
    return text;
}

// Size and lower-case hex SHA-256 of a file, read in pieces.
std::pair<qint64, QString> digestFile(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw ReleaseToolError("cannot read " + path.toStdString());
    updates::Sha256Stream digest;
    qint64 size = 0;
    for (;;) {
        // Pieces of 1 MiB keep large installers out of memory. A file of 2.5 MiB gives two full
        // pieces, a half one and then an empty one that ends the loop.
        const QByteArray chunk = file.read(1 << 20);
        if (chunk.isEmpty())
            break;
        size += chunk.size();
        digest.add(chunk);
    }
    // An empty piece also comes back after a read error. Without this check the digest of half a
    // file would pass as the whole.
    if (file.error() != QFileDevice::NoError)
        throw ReleaseToolError("cannot read " + path.toStdString());
    return {size, QString::fromLatin1(digest.finish().toHex())};
}

} // namespace

// Writes a new private key to a file that must not exist yet and returns the public key. The file
// is complete and closed before the function returns.
QByteArray generateKey(const QString &privateKeyPath)
{
    const Key key = newKey();
    Bio bio(BIO_new(BIO_s_secmem()), &BIO_free);
    if (!bio || PEM_write_bio_PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1)
        throw ReleaseToolError("cannot encode the private key");
    char *pem = nullptr;
    // pem points into the BIO's own buffer, so the BIO has to live until the last byte is written.
    const long pemLength = BIO_get_mem_data(bio.get(), &pem);

    const QByteArray nativePath = QFile::encodeName(privateKeyPath);
#ifdef Q_OS_WIN
    // Binary mode keeps Windows from turning each line feed into two characters.
    const int fd = ::_open(nativePath.constData(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY, _S_IREAD | _S_IWRITE);
#else
    // O_EXCL makes the call fail if the path exists, so an older key is not overwritten.
    const int fd = ::open(nativePath.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
#endif
    if (fd < 0)
        throw ReleaseToolError("cannot create " + privateKeyPath.toStdString() + " (it must not exist yet)");
    bool ok = true;
#ifndef Q_OS_WIN
    // The mode above is filtered by the umask; the key must end up 0600 whatever it is.
    ok = ::fchmod(fd, 0600) == 0;
#endif
    // A write may take fewer bytes than offered: of 119 bytes it may take 100, and the next round
    // offers the other 19. Zero or an error ends the loop with ok false.
    for (long written = 0; ok && written < pemLength;) {
#ifdef Q_OS_WIN
        const auto n = ::_write(fd, pem + written, static_cast<unsigned>(pemLength - written));
#else
        const auto n = ::write(fd, pem + written, static_cast<std::size_t>(pemLength - written));
#endif
        ok = n > 0;
        written += ok ? n : 0;
    }
#ifdef Q_OS_WIN
    ok = ::_close(fd) == 0 && ok;
#else
    // The call stands before "&& ok", so the file is synced and closed even when an earlier step
    // failed.
    ok = ::fsync(fd) == 0 && ok;
    ok = ::close(fd) == 0 && ok;
#endif
    if (!ok) {
        // The file was created by this call, so it can be removed. Left behind, it would make the
        // next attempt fail because the path exists.
        QFile::remove(privateKeyPath);
        throw ReleaseToolError("cannot write " + privateKeyPath.toStdString());
    }
    return rawPublicKey(key.get());
}

QByteArray publicKeyOf(const QString &privateKeyPath)
{
    return rawPublicKey(loadKey(privateKeyPath).get());
}

// Takes the first 16 hex digits, or 8 bytes, of the key's SHA-256, so the same key gives the same
// id on any machine.
QString defaultKeyId(const QByteArray &publicKey)
{
    return QStringLiteral("ed25519-") + QString::fromLatin1(crypto::sha256(publicKey).toHex().left(16));
}

// Signs with the given key id or, if it is empty, with the one derived from the key. The returned
// text is the exact text that was checked.
QByteArray signManifest(const QByteArray &manifestText, const QString &privateKeyPath, const QString &keyId)
{
    const Key key = loadKey(privateKeyPath);
    const QString id = keyId.isEmpty() ? defaultKeyId(rawPublicKey(key.get())) : keyId;
    const QByteArray signedText = signParsed(parseObject(manifestText), key.get(), id);

    // Read back as the updater will, so that nothing is published that fails its signature step.
    const Json again = parseObject(signedText);
    // The public key comes from the private key just used, so this proves that the text survived
    // being written and parsed, not that the updater knows this key.
    const auto value = crypto::base64Decode(QByteArray::fromStdString(again["signature"]["value"].get<std::string>()));
    if (!value || !crypto::ed25519Verify(rawPublicKey(key.get()), KorvaUpdateManifest::signedMessage(again), *value))
        throw ReleaseToolError("the signature does not verify after writing");
    return signedText;
}

// Describes an installer as an unsigned manifest. Optional fields left empty get defaults built
// from host, platform, version and file name.
QByteArray makeManifest(const QString &installerPath, const ManifestFields &fields)
{
    const auto platform = updates::platformFromName(fields.platform);
    if (!platform)
        throw ReleaseToolError("unknown platform '" + fields.platform.toStdString() + "' (windows, android, linux)");
    if (fields.host.isEmpty())
        throw ReleaseToolError("the release host is required");

    const auto [size, sha256] = digestFile(installerPath);

    const QString host = fields.host.toLower();
    // For platform linux and a file korva.bin the path becomes /releases/korva/linux/korva.bin.
    // publishRelease later derives the folder layout from this same path.
    const QString downloadUrl = fields.downloadUrl.isEmpty()
                                    ? QStringLiteral("https://%1/releases/korva/%2/%3")
                                          .arg(host, fields.platform, QFileInfo(installerPath).fileName())
                                    : fields.downloadUrl;
    const QString notesUrl = fields.notesUrl.isEmpty()
                                 ? QStringLiteral("https://%1/changelog/korva/%2").arg(host, fields.version)
                                 : fields.notesUrl;
    // A time given by the caller goes in unchanged; the trial check below is what judges it.
    const QString publishedAt =
        fields.publishedAt.isEmpty() ? isotime::format(isotime::nowMicros()) : fields.publishedAt;

    Json manifest = Json::object();
    manifest["schema"] = 1;
    manifest["product"] = "korva";
    manifest["platform"] = json::utf8(fields.platform);
    manifest["version"] = json::utf8(fields.version);
    manifest["build"] = fields.build;
    manifest["size"] = size;
    manifest["sha256"] = sha256.toStdString();
    manifest["mandatory"] = fields.mandatory;
    manifest["published_at"] = json::utf8(publishedAt);
    manifest["download_url"] = json::utf8(downloadUrl);
    manifest["notes_url"] = json::utf8(notesUrl);

    // Every rule the updater applies, applied here with a throwaway key: a manifest this command
    // writes is one the updater accepts once it carries the real signature.
    const Key throwaway = newKey();
    // The signed copy exists just for this check and is dropped. What goes back below is the
    // manifest without a signature block.
    try {
        KorvaUpdateManifest::verifyJson(
            QString::fromUtf8(signParsed(manifest, throwaway.get(), QStringLiteral("check"))), fields.platform,
            rawPublicKey(throwaway.get()), QStringLiteral("check"), host);
    } catch (const KorvaUpdateException &e) {
        throw ReleaseToolError("the updater would refuse this manifest: " + e.message().toStdString());
    }
    return json::dumpIndented(manifest, 2) + '\n';
}

QString readManifestText(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw ReleaseToolError("cannot read " + path.toStdString());
    const QByteArray bytes = file.readAll();
    // ConvertInitialBom keeps a byte order mark as a character instead of removing it, so the
    // verifier sees the text as the file has it.
    QStringDecoder decoder(QStringDecoder::Utf8,
                           QStringConverter::Flag::Stateless | QStringConverter::Flag::ConvertInitialBom);
    const QString text = decoder.decode(bytes);
    if (decoder.hasError())
        throw ReleaseToolError("the manifest is not valid UTF-8");
    return text;
}

// Checks the manifest against the installer before touching the folder, then places the installer
// and last the manifest. The file locations follow from download_url and the platform name.
PublishedRelease publishRelease(const QString &manifestPath, const QString &installerPath, const QString &folder)
{
    // Published byte for byte: the signature covers what the updater receives.
    const auto bytes = files::readAll(manifestPath);
    if (!bytes)
        throw ReleaseToolError("cannot read " + manifestPath.toStdString());
    const Json manifest = parseObject(*bytes);
    // Stands in for missing members. Being null, it fails the type checks below, where at() on a
    // missing key would throw a JSON error instead.
    const Json none;
    const auto member = [&](const char *key) -> const Json & {
        return manifest.contains(key) ? manifest.at(key) : none;
    };
    const Json *signature = &member("signature");
    // Looks only for the presence of a signature block. No public key is given here, so checking
    // the signature itself is left to the verify command.
    if (!signature->is_object())
        throw ReleaseToolError("the manifest is not signed (korva-release sign first)");
    const QString platformText = json::stringMember(manifest, "platform").value_or(QString());
    const auto platform = updates::platformFromName(platformText);
    if (!platform)
        throw ReleaseToolError("the manifest names no known platform");
    const QString download = json::stringMember(manifest, "download_url").value_or(QString());
    QUrl url;
    try {
        // No host is passed to this command, so the address is checked against its own host name.
        url = KorvaUpdateService::_allowedUrl(member("download_url"), *platform, QUrl(download).host());
    } catch (const KorvaUpdateException &e) {
        throw ReleaseToolError("the manifest's download_url: " + e.message().toStdString());
    }

    const auto [size, sha256] = digestFile(installerPath);
    const Json &promisedSize = member("size");
    const QString promisedSha = json::stringMember(manifest, "sha256").value_or(QString());
    // The type is tested first because get() throws on a value that is not a number. The hash is
    // compared in lower case, as digestFile writes it.
    if (!promisedSize.is_number_integer() || promisedSize.get<qint64>() != size || promisedSha.toLower() != sha256)
        throw ReleaseToolError(installerPath.toStdString() +
                               " is not the installer this manifest describes (its size or "
                               "SHA-256 differs)");

    // The server maps the address path onto the folder, so no segment may climb out of it.
    QStringList segments;
    // Split while still encoded and decoded afterwards, so that an encoded slash shows up inside a
    // segment: "a%2Fb" becomes "a/b" and is refused instead of passing as two folders.
    for (const QString &segment : url.path(QUrl::FullyEncoded).split(QLatin1Char('/'), Qt::SkipEmptyParts)) {
        const QString name = QUrl::fromPercentEncoding(segment.toLatin1());
        if (name == QStringLiteral(".") || name == QStringLiteral("..") || name.contains(QLatin1Char('/')) ||
            name.contains(QLatin1Char('\\')))
            throw ReleaseToolError("the manifest's download_url has a path that cannot be a file name");
        segments << name;
    }
    PublishedRelease result;
    // A path /releases/korva/linux/korva.bin ends up as releases/korva/linux/korva.bin below the
    // folder.
    result.installerPath = QDir(folder).filePath(segments.join(QLatin1Char('/')));
    result.manifestPath = QDir(folder).filePath(QStringLiteral("update/korva/%1/stable.json").arg(platformText));
    if (!QDir().mkpath(QFileInfo(result.installerPath).path()) || !QDir().mkpath(QFileInfo(result.manifestPath).path()))
        throw ReleaseToolError("cannot create the folders below " + folder.toStdString());

    // Installer first: a manifest must never be served before the file it points at.
    const QString partial = result.installerPath + QStringLiteral(".tmp");
    // QFile::copy does not overwrite, so a partial file left by an interrupted run would make it
    // fail.
    QFile::remove(partial);
    if (!QFile::copy(installerPath, partial)) {
        QFile::remove(partial);
        throw ReleaseToolError("cannot copy the installer to " + partial.toStdString());
    }
    // QFile::rename does not replace an existing file either, so an earlier installer of the same
    // name has to go first. By now the new copy is complete beside it.
    QFile::remove(result.installerPath);
    if (!QFile::rename(partial, result.installerPath)) {
        QFile::remove(partial);
        throw ReleaseToolError("cannot write " + result.installerPath.toStdString());
    }
    // Writes the bytes as they were read, not the parsed object, whose spacing could come out
    // differently.
    files::writeAtomic(result.manifestPath, *bytes);
    return result;
}

} // namespace korva::release
