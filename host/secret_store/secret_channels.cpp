/*
 * Answers read, write and delete calls for mail passwords, the notes key and the sync device
 * record, each kept as a sealed file below the base folder. A handler picks the path, then _read
 * or _write does the work: _read loads and unseals, _write seals and replaces the file. A path
 * that cannot be built is passed on empty, and the file helpers turn it into a failed read, write
 * or delete, so the handlers need no check of their own.
 */
#include "host/secret_store/secret_channels.h"

#include "host/secret_store/secret_files.h"

namespace korva::secrets {

namespace fs = std::filesystem;

std::vector<fs::path> sealedSecretFiles(const fs::path &base)
{
    std::vector<fs::path> found;
    for (const fs::path &single : {base / "Korva" / "notes-unlock.bin", base / "Korva" / "sync-device.bin"})
        if (files::fileExists(single))
            found.push_back(single);
    // A missing folder sets ec and the loop body does not run; an error part-way ends that folder
    // but keeps what was found. Subfolders are not entered.
    for (const fs::path &folder : {base / "Korva" / "mail-secrets", base / "KorvaPost" / "credentials"}) {
        std::error_code ec;
        for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
            if (it->path().extension() == ".bin" && files::fileExists(it->path()))
                found.push_back(it->path());
    }
    return found;
}

// The sealer is kept by reference, so it has to outlive this object.
SecretChannels::SecretChannels(BaseFolderFn baseFolder, Sealer &sealer)
    : _baseFolder(std::move(baseFolder)), _sealer(sealer)
{
}

fs::path SecretChannels::mailSecretPath(const std::string &email, bool legacyFolder) const
{
    const auto base = _baseFolder();
    if (!base)
        return {};
    // The file is named by the hash of the exact address bytes, so a change of letter case alone
    // leads to another file.
    const std::string name = files::sha256Hex(email);
    if (name.empty())
        return {};
    const fs::path folder = legacyFolder ? fs::path("KorvaPost") / "credentials" : fs::path("Korva") / "mail-secrets";
    return *base / folder / (name + ".bin");
}

fs::path SecretChannels::notesKeyPath() const
{
    const auto base = _baseFolder();
    return base ? *base / "Korva" / "notes-unlock.bin" : fs::path();
}

fs::path SecretChannels::syncDevicePath() const
{
    const auto base = _baseFolder();
    return base ? *base / "Korva" / "sync-device.bin" : fs::path();
}

std::optional<std::string> SecretChannels::_read(const fs::path &path)
{
    std::string blob = files::readFile(path);
    if (blob.empty())
        return std::nullopt;
    auto plain = _sealer.unprotect(blob);
    files::wipe(blob);
    // A missing file, a blob that will not open and an empty secret all end as nullopt, which a
    // read answers with a null reply rather than an error.
    if (!plain || plain->empty())
        return std::nullopt;
    return plain;
}

// Takes the secret by value and wipes that copy before looking at the result, so a failed seal
// clears it too. An empty blob counts as failure, since _read would take the resulting file for a
// missing one.
bool SecretChannels::_write(const fs::path &path, std::string secret)
{
    auto blob = _sealer.protect(secret);
    files::wipe(secret);
    if (!blob || blob->empty())
        return false;
    const bool ok = files::atomicReplace(path, *blob);
    files::wipe(*blob);
    return ok;
}

ChannelReply SecretChannels::_readReply(const fs::path &path)
{
    auto secret = _read(path);
    return secret ? ChannelReply::string(std::move(*secret)) : ChannelReply::null();
}

ChannelReply SecretChannels::handleMail(const std::string &method, const ArgumentFn &argument)
{
    // The address is checked before the method name, so even an unknown method needs one.
    const auto email = argument("email");
    if (!email)
        return ChannelReply::error("invalid_email", "Hesap adresi geçersiz.");

    if (method == "read")
        return _readReply(mailSecretPath(*email, false));
    if (method == "write") {
        auto secret = argument("secret");
        if (!secret)
            return ChannelReply::error("invalid_secret", "Parola boş olamaz.");
        if (!_write(mailSecretPath(*email, false), std::move(*secret)))
            return ChannelReply::error("secure_storage", "Güvenli hesap deposuna yazılamadı.");
        return ChannelReply::null();
    }
    // True also when there was no file, false when the path is empty or removal fails; the notes
    // and sync channels report that failure as an error instead.
    if (method == "delete")
        return ChannelReply::boolean(files::removeFile(mailSecretPath(*email, false)));
    // A file already in the current folder wins and is not replaced by the old one. Otherwise the
    // old blob is unsealed and sealed again at the new path, and the old file stays where it is.
    // False means nothing was readable there or the write failed.
    if (method == "migrateLegacy") {
        const fs::path current = mailSecretPath(*email, false);
        if (files::fileExists(current))
            return ChannelReply::boolean(true);
        auto legacy = _read(mailSecretPath(*email, true));
        if (!legacy)
            return ChannelReply::boolean(false);
        return ChannelReply::boolean(_write(current, std::move(*legacy)));
    }
    return ChannelReply::notImplemented();
}

ChannelReply SecretChannels::handleNotes(const std::string &method, const ArgumentFn &argument)
{
    if (method == "read")
        return _readReply(notesKeyPath());
    if (method == "write") {
        auto secret = argument("secret");
        if (!secret)
            return ChannelReply::error("invalid_secret", "KorvaNot kilidi için anahtar oluşturulamadı.");
        if (!_write(notesKeyPath(), std::move(*secret)))
            return ChannelReply::error("secure_storage", "KorvaNot anahtarı güvenli kaydedilemedi.");
        return ChannelReply::null();
    }
    if (method == "delete") {
        if (!files::removeFile(notesKeyPath()))
            return ChannelReply::error("secure_storage", "KorvaNot anahtarı kaldırılamadı.");
        return ChannelReply::null();
    }
    return ChannelReply::notImplemented();
}

ChannelReply SecretChannels::handleSync(const std::string &method, const ArgumentFn &argument)
{
    if (method == "read")
        return _readReply(syncDevicePath());
    if (method == "write") {
        auto value = argument("value");
        if (!value)
            return ChannelReply::error("invalid_value", "Eşitleme cihaz bilgisi boş.");
        if (!_write(syncDevicePath(), std::move(*value)))
            return ChannelReply::error("secure_storage", "Eşitleme cihazı güvenli kaydedilemedi.");
        return ChannelReply::null();
    }
    if (method == "delete") {
        if (!files::removeFile(syncDevicePath()))
            return ChannelReply::error("secure_storage", "Eşitleme cihazı kaldırılamadı.");
        return ChannelReply::null();
    }
    return ChannelReply::notImplemented();
}

} // namespace korva::secrets
