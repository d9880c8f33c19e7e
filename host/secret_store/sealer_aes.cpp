// Sealing off Windows: AES-256-GCM under a 32-byte key of the current user. The key lives in the
// desktop's Secret Service when one answers, otherwise in a 0600 key file under the base folder.
// Blob: version byte, 12-byte nonce, ciphertext, 16-byte tag.

#ifndef _WIN32

#include "host/secret_store/sealer.h"

#include "app/core/primitives.h"
#include "host/secret_store/secret_files.h"

#include <libsecret/secret.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace korva::secrets {

namespace {

namespace fs = std::filesystem;
namespace prim = korva::primitives;

constexpr unsigned char kBlobVersion = 1;
constexpr std::size_t kKeySize = 32;
// Binds blobs to their purpose the way DPAPI's description does.
constexpr std::string_view kAad = "Korva secure value";

const SecretSchema *keySchema()
{
    static const SecretSchema schema = [] {
        SecretSchema s{};
        s.name = "tr.dorvi.korva.SealingKey";
        s.flags = SECRET_SCHEMA_NONE;
        s.attributes[0] = {"purpose", SECRET_SCHEMA_ATTRIBUTE_STRING};
        return s;
    }();
    return &schema;
}

constexpr const char *kPurpose = "secret-sealing-key";

std::string hexEncode(std::string_view bytes)
{
    return prim::hexLower(bytes);
}

std::optional<std::string> hexDecode(std::string_view hex)
{
    if (hex.size() != kKeySize * 2)
        return std::nullopt;
    std::string out;
    out.reserve(kKeySize);
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9')
            return c - '0';
        if (c >= 'a' && c <= 'f')
            return c - 'a' + 10;
        return -1;
    };
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        const int hi = nibble(hex[i]), lo = nibble(hex[i + 1]);
        if (hi < 0 || lo < 0)
            return std::nullopt;
        out.push_back(static_cast<char>(hi << 4 | lo));
    }
    return out;
}

class AesSealer : public Sealer {
public:
    explicit AesSealer(BaseFolderFn baseFolder) : _baseFolder(std::move(baseFolder)) {}

    std::optional<std::string> protect(std::string_view plaintext) override
    {
        auto key = _key(true);
        if (!key)
            return std::nullopt;
        std::string nonce;
        try {
            nonce = prim::randomBytes(prim::kGcmNonceSize);
        } catch (...) {
            prim::cleanse(*key);
            return std::nullopt;
        }
        auto sealed = prim::aesGcmEncrypt(*key, nonce, plaintext, kAad);
        prim::cleanse(*key);
        if (!sealed)
            return std::nullopt;
        std::string blob;
        blob.reserve(1 + nonce.size() + sealed->ciphertext.size() + sealed->tag.size());
        blob.push_back(static_cast<char>(kBlobVersion));
        blob += nonce;
        blob += sealed->ciphertext;
        blob += sealed->tag;
        return blob;
    }

    std::optional<std::string> unprotect(std::string_view blob) override
    {
        if (blob.size() < 1 + prim::kGcmNonceSize + prim::kGcmTagSize ||
            static_cast<unsigned char>(blob[0]) != kBlobVersion)
            return std::nullopt;
        auto key = _key(false);
        if (!key)
            return std::nullopt;
        const auto nonce = blob.substr(1, prim::kGcmNonceSize);
        const auto body = blob.substr(1 + prim::kGcmNonceSize, blob.size() - 1 - prim::kGcmNonceSize - prim::kGcmTagSize);
        const auto tag = blob.substr(blob.size() - prim::kGcmTagSize);
        auto plain = prim::aesGcmDecrypt(*key, nonce, body, tag, kAad);
        prim::cleanse(*key);
        return plain;
    }

    std::string describe() override
    {
        switch (_backend()) {
        case Backend::KeyFile:
            return "AES-256-GCM, anahtar dosyası " + _keyFilePath().string();
        case Backend::SecretService:
            return "AES-256-GCM, anahtar Secret Service (libsecret) içinde";
        }
        return {};
    }

private:
    enum class Backend { KeyFile, SecretService };

    fs::path _keyFilePath() const
    {
        const auto base = _baseFolder();
        return base ? *base / "Korva" / "sealing.key" : fs::path();
    }

    // An existing key file always wins, so secrets sealed on a headless start stay readable.
    Backend _backend()
    {
        const char *forced = std::getenv("KORVA_SECRET_BACKEND");
        if (forced && std::strcmp(forced, "file") == 0)
            return Backend::KeyFile;
        if (forced && std::strcmp(forced, "secret-service") == 0)
            return Backend::SecretService;
        if (files::fileExists(_keyFilePath()))
            return Backend::KeyFile;
        return _secretServiceAnswers() ? Backend::SecretService : Backend::KeyFile;
    }

    static bool _secretServiceAnswers()
    {
        // Without a session bus libsecret would try to autolaunch one; a headless start must not.
        const char *bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
        if (!bus || !*bus)
            return false;
        GError *error = nullptr;
        SecretService *service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error);
        if (error) {
            g_error_free(error);
            return false;
        }
        if (service)
            g_object_unref(service);
        return service != nullptr;
    }

    std::optional<std::string> _key(bool create)
    {
        if (_backend() == Backend::SecretService) {
            if (auto key = _keyFromSecretService(create))
                return key;
            if (std::getenv("KORVA_SECRET_BACKEND"))
                return std::nullopt;
        }
        return _keyFromFile(create);
    }

    std::optional<std::string> _keyFromSecretService(bool create)
    {
        GError *error = nullptr;
        gchar *stored = secret_password_lookup_sync(keySchema(), nullptr, &error, "purpose", kPurpose, nullptr);
        if (error) {
            g_error_free(error);
            return std::nullopt;
        }
        if (stored) {
            auto key = hexDecode(stored);
            secret_password_free(stored);
            return key;
        }
        if (!create)
            return std::nullopt;
        std::string key = prim::randomBytes(kKeySize);
        std::string hex = hexEncode(key);
        const gboolean ok = secret_password_store_sync(keySchema(), SECRET_COLLECTION_DEFAULT, "Korva sealing key",
                                                       hex.c_str(), nullptr, &error, "purpose", kPurpose, nullptr);
        prim::cleanse(hex);
        if (error)
            g_error_free(error);
        if (!ok) {
            prim::cleanse(key);
            return std::nullopt;
        }
        return key;
    }

    std::optional<std::string> _keyFromFile(bool create)
    {
        const fs::path path = _keyFilePath();
        if (path.empty())
            return std::nullopt;
        std::string key = files::readFile(path);
        if (key.size() == kKeySize)
            return key;
        if (!key.empty() || !create) {
            // A key file of the wrong size is kept as it is: replacing it would orphan every blob.
            prim::cleanse(key);
            return std::nullopt;
        }
        return _createKeyFile(path);
    }

    static std::optional<std::string> _createKeyFile(const fs::path &path)
    {
        std::error_code ec;
        fs::create_directories(path.parent_path(), ec);
        if (ec)
            return std::nullopt;
        std::string key = prim::randomBytes(kKeySize);
        // Written under a private name, then linked in place: a second process that races us
        // either wins the link (and we read its key) or loses it; nobody sees a half-written key.
        fs::path tmp = path;
        tmp += ".new." + std::to_string(::getpid());
        const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0) {
            prim::cleanse(key);
            return std::nullopt;
        }
        const bool written = ::write(fd, key.data(), key.size()) == static_cast<ssize_t>(key.size()) && ::fsync(fd) == 0;
        ::close(fd);
        const bool linked = written && ::link(tmp.c_str(), path.c_str()) == 0;
        const int linkErrno = errno;
        ::unlink(tmp.c_str());
        if (linked)
            return key;
        prim::cleanse(key);
        if (written && linkErrno == EEXIST) {
            std::string theirs = files::readFile(path);
            if (theirs.size() == kKeySize)
                return theirs;
        }
        return std::nullopt;
    }

    BaseFolderFn _baseFolder;
};

} // namespace

std::unique_ptr<Sealer> makePlatformSealer(BaseFolderFn baseFolder)
{
    return std::make_unique<AesSealer>(std::move(baseFolder));
}

} // namespace korva::secrets

#endif
