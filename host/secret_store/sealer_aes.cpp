// Sealing off Windows: AES-256-GCM under a 32-byte key of the current user. The key lives in the
// desktop's Secret Service when one answers, otherwise in a 0600 key file under the base folder.
// Blob: version byte 2, 8-byte key id, 12-byte nonce, ciphertext, 16-byte tag. Version 1 blobs
// (written before key ids: version byte, nonce, ciphertext, tag) are still read.

#ifndef _WIN32

#include "host/secret_store/sealer.h"

#include "app/core/primitives.h"
#include "host/secret_store/secret_channels.h"
#include "host/secret_store/secret_files.h"

#include <libsecret/secret.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace korva::secrets {

namespace {

namespace fs = std::filesystem;
namespace prim = korva::primitives;

constexpr unsigned char kFirstBlobVersion = 1;
constexpr unsigned char kBlobVersion = 2;
constexpr std::size_t kKeySize = 32;
constexpr std::size_t kKeyIdSize = 8;
// Binds blobs to their purpose the way DPAPI's description does.
constexpr std::string_view kAad = "Korva secure value";

const SecretSchema *keySchema()
{
    static const SecretSchema schema = [] {
        SecretSchema s{};
        s.name = "tr.dorvi.korva.SealingKey";
        s.flags = SECRET_SCHEMA_NONE;
        s.attributes[0] = {"purpose", SECRET_SCHEMA_ATTRIBUTE_STRING};
        s.attributes[1] = {"id", SECRET_SCHEMA_ATTRIBUTE_STRING};
        return s;
    }();
    return &schema;
}

constexpr const char *kPurpose = "secret-sealing-key";

// libsecret, with GIO and GObject under it, is opened the first time the Secret Service is asked:
// linked, it was several milliseconds of every start, also of starts that never seal. Its functions
// are resolved at once when it opens. No library means no Secret Service.
struct SecretCalls {
    decltype(&::secret_service_get_sync) serviceGet;
    decltype(&::secret_password_search_sync) search;
    decltype(&::secret_retrievable_retrieve_secret_sync) retrieve;
    decltype(&::secret_value_get) valueGet;
    decltype(&::secret_value_unref) valueUnref;
    decltype(&::secret_password_store_sync) store;
    decltype(&::g_error_free) errorFree;
    decltype(&::g_object_unref) objectUnref;
    decltype(&::g_list_free_full) listFreeFull;
};

const SecretCalls *secretCalls()
{
    static const std::optional<SecretCalls> calls = []() -> std::optional<SecretCalls> {
        void *library = dlopen(KORVA_LIBSECRET_SONAME, RTLD_NOW | RTLD_LOCAL);
        if (!library)
            return std::nullopt;
        const auto resolve = [library](auto &slot, const char *name) {
            slot = reinterpret_cast<std::remove_reference_t<decltype(slot)>>(dlsym(library, name));
            return slot != nullptr;
        };
        SecretCalls c{};
        if (resolve(c.serviceGet, "secret_service_get_sync") && resolve(c.search, "secret_password_search_sync") &&
            resolve(c.retrieve, "secret_retrievable_retrieve_secret_sync") && resolve(c.valueGet, "secret_value_get") &&
            resolve(c.valueUnref, "secret_value_unref") && resolve(c.store, "secret_password_store_sync") &&
            resolve(c.errorFree, "g_error_free") && resolve(c.objectUnref, "g_object_unref") &&
            resolve(c.listFreeFull, "g_list_free_full"))
            return c;
        return std::nullopt;
    }();
    return calls ? &*calls : nullptr;
}

std::string hexEncode(std::string_view bytes)
{
    return prim::hexLower(bytes);
}

std::optional<std::string> hexDecode(std::string_view hex, std::size_t size)
{
    if (hex.size() != size * 2)
        return std::nullopt;
    std::string out;
    out.reserve(size);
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

struct Key {
    std::string bytes;
    std::string id;
    Key(std::string b) : bytes(std::move(b)), id(keyId(bytes)) {}
    Key(const Key &) = delete;
    Key &operator=(const Key &) = delete;
    Key(Key &&other) noexcept : bytes(std::move(other.bytes)), id(std::move(other.id)) { other.bytes.clear(); }
    ~Key() { prim::cleanse(bytes); }

    // Names the key in every blob, so a reader tells "another key" from "damaged". A hash of a
    // random 32-byte key gives nothing away about it.
    static std::string keyId(std::string_view key)
    {
        std::string input = "Korva sealing key id";
        input.push_back('\0');
        input.append(key);
        const auto digest = prim::sha256(input);
        prim::cleanse(input);
        return digest ? std::string(reinterpret_cast<const char *>(digest->data()), kKeyIdSize) : std::string();
    }
};

enum class Found { Key, Nothing, Failed };

class AesSealer : public Sealer {
public:
    explicit AesSealer(BaseFolderFn baseFolder) : _baseFolder(std::move(baseFolder)) {}

    std::optional<std::string> protect(std::string_view plaintext) override
    {
        auto key = _sealingKey();
        if (!key)
            return std::nullopt;
        std::string nonce;
        try {
            nonce = prim::randomBytes(prim::kGcmNonceSize);
        } catch (...) {
            return std::nullopt;
        }
        auto sealed = prim::aesGcmEncrypt(key->bytes, nonce, plaintext, kAad);
        if (!sealed)
            return std::nullopt;
        std::string blob;
        blob.reserve(1 + kKeyIdSize + nonce.size() + sealed->ciphertext.size() + sealed->tag.size());
        blob.push_back(static_cast<char>(kBlobVersion));
        blob += key->id;
        blob += nonce;
        blob += sealed->ciphertext;
        blob += sealed->tag;
        return blob;
    }

    std::optional<std::string> unprotect(std::string_view blob) override
    {
        std::optional<std::string> plain;
        _open(blob, &plain);
        return plain;
    }

    BlobState inspect(std::string_view blob) override
    {
        std::optional<std::string> plain;
        const BlobState state = _open(blob, &plain);
        if (plain)
            wipePlain(*plain);
        return state;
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

    std::string mechanism() override { return _backend() == Backend::SecretService ? "secret-service" : "key-file"; }

private:
    enum class Backend { KeyFile, SecretService };

    static const char *_forced()
    {
        const char *forced = std::getenv("KORVA_SECRET_BACKEND");
        return forced && *forced ? forced : nullptr;
    }
    static bool _forcedTo(const char *name) { return _forced() && std::strcmp(_forced(), name) == 0; }

    fs::path _keyFilePath() const
    {
        const auto base = _baseFolder();
        return base ? *base / "Korva" / "sealing.key" : fs::path();
    }

    // Written when the key lives in the Secret Service: its id, so that a keyring which is locked,
    // gone or answering with another key is never taken for "no key yet".
    fs::path _markerPath() const
    {
        const auto base = _baseFolder();
        return base ? *base / "Korva" / "sealing-key.keyring" : fs::path();
    }

    std::optional<std::string> _marker() const
    {
        const std::string hex = files::readFile(_markerPath());
        auto id = hexDecode(hex.substr(0, hex.find_first_of("\r\n")), kKeyIdSize);
        return id;
    }

    // An existing key file always wins, so secrets sealed on a headless start stay readable.
    Backend _backend()
    {
        if (_forcedTo("file"))
            return Backend::KeyFile;
        if (_forcedTo("secret-service"))
            return Backend::SecretService;
        if (files::fileExists(_keyFilePath()))
            return Backend::KeyFile;
        if (files::fileExists(_markerPath()))
            return Backend::SecretService;
        return _secretServiceAnswers() ? Backend::SecretService : Backend::KeyFile;
    }

    static bool _secretServiceAnswers()
    {
        // Without a session bus libsecret would try to autolaunch one; a headless start must not.
        const char *bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
        if (!bus || !*bus)
            return false;
        const SecretCalls *secret = secretCalls();
        if (!secret)
            return false;
        GError *error = nullptr;
        SecretService *service = secret->serviceGet(SECRET_SERVICE_NONE, nullptr, &error);
        if (error) {
            secret->errorFree(error);
            return false;
        }
        if (service)
            secret->objectUnref(service);
        return service != nullptr;
    }

    // Nothing sealed exists that a new key would orphan.
    bool _nothingSealed() const
    {
        const auto base = _baseFolder();
        return base && sealedSecretFiles(*base).empty() && !files::fileExists(_markerPath());
    }

    // The key to seal with. Once a key exists, in the key file or in the Secret Service, no other
    // one is made: a keyring that is locked, gone or failing makes sealing fail, and the caller
    // keeps what it had. A new key is made only when nothing sealed exists that it would orphan.
    std::optional<Key> _sealingKey()
    {
        if (!_forcedTo("secret-service")) {
            std::optional<Key> fileKey;
            switch (_keyFromFile(fileKey)) {
            case Found::Key:
                return fileKey;
            case Found::Failed:
                return std::nullopt;
            case Found::Nothing:
                break;
            }
        }
        const auto marker = _marker();
        const bool useService = !_forcedTo("file") && (marker || files::fileExists(_markerPath()) ||
                                                       _forcedTo("secret-service") || _secretServiceAnswers());
        std::vector<Key> keys;
        if (useService && _keysFromSecretService(keys) == Found::Failed) {
            // A keyring that only seemed to answer is no reason to fail while no key exists yet.
            if (files::fileExists(_markerPath()) || _forcedTo("secret-service") || !_nothingSealed())
                return std::nullopt;
        } else if (useService) {
            if (files::fileExists(_markerPath())) {
                for (Key &key : keys)
                    if (marker && key.id == *marker)
                        return std::move(key);
                return std::nullopt; // the key may come back with its keyring: never replace it
            }
            if (!keys.empty()) {
                // Kept by an earlier version, which wrote no marker.
                if (!_writeMarker(keys.front().id))
                    return std::nullopt;
                return std::move(keys.front());
            }
            if (!_nothingSealed())
                return std::nullopt;
            std::optional<Key> stored;
            switch (_newSecretServiceKey(stored)) {
            case Found::Key:
                return stored;
            case Found::Failed:
                return std::nullopt;
            case Found::Nothing:
                // A keyring that refuses to keep a first key: the key file serves instead.
                if (_forcedTo("secret-service"))
                    return std::nullopt;
                break;
            }
        } else if (!_nothingSealed()) {
            return std::nullopt;
        }
        return _createKeyFile(_keyFilePath());
    }

    // Which blob opens with which key: v2 names its key, v1 (from before key ids) is tried with
    // every key this machine has.
    BlobState _open(std::string_view blob, std::optional<std::string> *plain)
    {
        if (blob.empty())
            return BlobState::Damaged;
        const auto version = static_cast<unsigned char>(blob[0]);
        const std::size_t idSize = version == kBlobVersion ? kKeyIdSize : 0;
        if ((version != kBlobVersion && version != kFirstBlobVersion) ||
            blob.size() < 1 + idSize + prim::kGcmNonceSize + prim::kGcmTagSize)
            return BlobState::Damaged;
        const auto id = blob.substr(1, idSize);
        const auto nonce = blob.substr(1 + idSize, prim::kGcmNonceSize);
        const auto body = blob.substr(1 + idSize + prim::kGcmNonceSize,
                                      blob.size() - 1 - idSize - prim::kGcmNonceSize - prim::kGcmTagSize);
        const auto tag = blob.substr(blob.size() - prim::kGcmTagSize);

        bool keyFound = false;
        auto tryKey = [&](const Key &key) {
            if (idSize && key.id != id)
                return false;
            keyFound = true;
            *plain = prim::aesGcmDecrypt(key.bytes, nonce, body, tag, kAad);
            return plain->has_value();
        };
        if (!_forcedTo("secret-service")) {
            std::optional<Key> fileKey;
            if (_keyFromFile(fileKey) == Found::Key && tryKey(*fileKey))
                return BlobState::Opens;
        }
        if (!_forcedTo("file") &&
            (files::fileExists(_markerPath()) || _forcedTo("secret-service") || _secretServiceAnswers())) {
            std::vector<Key> keys;
            _keysFromSecretService(keys);
            for (const Key &key : keys)
                if (tryKey(key))
                    return BlobState::Opens;
        }
        if (!idSize)
            return BlobState::Unreadable;
        return keyFound ? BlobState::Damaged : BlobState::OtherKey;
    }

    Found _keyFromFile(std::optional<Key> &out) const
    {
        const fs::path path = _keyFilePath();
        if (path.empty())
            return Found::Failed;
        if (!files::fileExists(path)) {
            std::error_code ec;
            // Something else in its place (a folder, a dangling link) is never replaced.
            return fs::exists(fs::symlink_status(path, ec)) ? Found::Failed : Found::Nothing;
        }
        std::string key = files::readFile(path);
        if (key.size() != kKeySize) {
            // A key file of the wrong size is kept as it is: replacing it would orphan every blob.
            prim::cleanse(key);
            return Found::Failed;
        }
        out.emplace(std::move(key));
        return Found::Key;
    }

    // Every sealing key the Secret Service holds for us: an earlier version may have left more than
    // one. Failed on any error, a locked keyring included.
    static Found _keysFromSecretService(std::vector<Key> &out)
    {
        const char *bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
        const SecretCalls *secret = secretCalls();
        if (!bus || !*bus || !secret)
            return Found::Failed;
        GError *error = nullptr;
        GList *items =
            secret->search(keySchema(), static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK),
                           nullptr, &error, "purpose", kPurpose, nullptr);
        if (error) {
            secret->errorFree(error);
            secret->listFreeFull(items, secret->objectUnref);
            return Found::Failed;
        }
        Found result = Found::Nothing;
        for (GList *l = items; l; l = l->next) {
            auto *item = static_cast<SecretRetrievable *>(l->data);
            SecretValue *value = secret->retrieve(item, nullptr, &error);
            if (error) {
                secret->errorFree(error);
                error = nullptr;
                result = Found::Failed;
                continue;
            }
            if (!value) {
                result = Found::Failed; // still locked
                continue;
            }
            gsize length = 0;
            const gchar *text = secret->valueGet(value, &length);
            if (auto key = hexDecode(std::string_view(text, length), kKeySize)) {
                out.emplace_back(std::move(*key));
                if (result == Found::Nothing)
                    result = Found::Key;
                prim::cleanse(*key);
            }
            secret->valueUnref(value);
        }
        secret->listFreeFull(items, secret->objectUnref);
        if (result == Found::Failed)
            out.clear();
        return result;
    }

    // Nothing when the keyring kept nothing; Failed when it kept the key but its marker could not be
    // written (sealing must not go on then, or a later start would not know the key is there).
    Found _newSecretServiceKey(std::optional<Key> &out)
    {
        const SecretCalls *secret = secretCalls();
        if (!secret)
            return Found::Nothing;
        Key key(prim::randomBytes(kKeySize));
        std::string hex = hexEncode(key.bytes);
        const std::string id = hexEncode(key.id);
        GError *error = nullptr;
        // The id is an attribute too, so a second key is stored beside the first, never over it.
        const gboolean ok = secret->store(keySchema(), SECRET_COLLECTION_DEFAULT, "Korva sealing key", hex.c_str(),
                                          nullptr, &error, "purpose", kPurpose, "id", id.c_str(), nullptr);
        prim::cleanse(hex);
        if (error)
            secret->errorFree(error);
        if (!ok)
            return Found::Nothing;
        if (!_writeMarker(key.id))
            return Found::Failed;
        out.emplace(std::move(key));
        return Found::Key;
    }

    bool _writeMarker(const std::string &id) const
    {
        const fs::path path = _markerPath();
        return !path.empty() && files::atomicReplace(path, hexEncode(id) + "\n");
    }

    static std::optional<Key> _createKeyFile(const fs::path &path)
    {
        if (path.empty() || !files::makeFolders(path.parent_path()))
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
        const bool written =
            ::write(fd, key.data(), key.size()) == static_cast<ssize_t>(key.size()) && ::fsync(fd) == 0;
        ::close(fd);
        const bool linked = written && ::link(tmp.c_str(), path.c_str()) == 0;
        const int linkErrno = errno;
        ::unlink(tmp.c_str());
        if (linked)
            return Key(std::move(key));
        prim::cleanse(key);
        if (written && linkErrno == EEXIST) {
            std::string theirs = files::readFile(path);
            if (theirs.size() == kKeySize)
                return Key(std::move(theirs));
            prim::cleanse(theirs);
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
