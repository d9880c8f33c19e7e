#include "app/core/crypto.h"

#include "app/core/large_buffer.h"
#include "app/core/primitives.h"

#include <QCoro/QCoroFuture>
#include <QtConcurrent/QtConcurrentRun>

#include <argon2.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <vector>

#ifndef Q_OS_WIN
#include <sys/mman.h>
#endif

namespace korva {

QByteArray largeBuffer(qsizetype size, qsizetype spare)
{
    QByteArray out;
    out.reserve(size + spare);
    primitives::adviseLargePages(out.data(), static_cast<std::size_t>(out.capacity()));
    if (size + spare >= qsizetype(2) << 20)
        primitives::prefault(out.data(), static_cast<std::size_t>(size + spare));
    out.resize(size);
    return out;
}

} // namespace korva

namespace korva::crypto {

namespace {

std::string_view view(const QByteArray &b)
{
    return {b.constData(), static_cast<std::size_t>(b.size())};
}

QByteArray digest(const EVP_MD *md, const QByteArray &data)
{
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (EVP_Digest(data.constData(), static_cast<std::size_t>(data.size()), out, &size, md, nullptr) != 1)
        throw std::runtime_error("digest failed");
    return QByteArray(reinterpret_cast<const char *>(out), static_cast<int>(size));
}

const EVP_MD *mdFor(Hash hash)
{
    switch (hash) {
    case Hash::Sha1:
        return EVP_sha1();
    case Hash::Sha256:
        return EVP_sha256();
    case Hash::Sha512:
        return EVP_sha512();
    }
    return EVP_sha256();
}

} // namespace

// Never detach first: that would copy the secret and wipe only the copy. So never cleanse bytes
// that someone still needs: every QByteArray sharing them is wiped too.
void cleanse(QByteArray &secret)
{
    // Static (raw) data is read-only and not ours; heap bytes are wiped where they are, for every
    // copy that shares them: each of those copies is the secret.
    if (!secret.isEmpty() && secret.data_ptr().d_ptr())
        OPENSSL_cleanse(const_cast<char *>(secret.constData()), static_cast<std::size_t>(secret.size()));
    secret.clear();
}

void cleanse(QString &secret)
{
    // A text shared with another holder (a field's contents, the caller's argument) stays theirs:
    // it is let go here and wiped by the last one.
    if (!secret.isEmpty() && !secret.data_ptr().isShared())
        OPENSSL_cleanse(secret.data(), static_cast<std::size_t>(secret.size()) * sizeof(QChar));
    secret.clear();
}

SecretBytes &SecretBytes::operator=(SecretBytes &&other) noexcept
{
    if (this != &other) {
        cleanse(_bytes);
        _bytes = std::move(other._bytes);
        other._bytes.clear();
    }
    return *this;
}

QByteArray randomBytes(int count)
{
    return QByteArray::fromStdString(primitives::randomBytes(static_cast<std::size_t>(count)));
}

QString randomKeyText()
{
    QByteArray key = randomBytes(kKeySize);
    const QString text = QString::fromLatin1(base64UrlEncodeNoPad(key));
    cleanse(key);
    return text;
}

Sealed aesGcmEncrypt(const QByteArray &key, const QByteArray &nonce, const QByteArray &plaintext, const QByteArray &aad)
{
    Sealed out{largeBuffer(plaintext.size()), {}};
    std::array<char, primitives::kGcmTagSize> tag{};
    if (!primitives::aesGcmEncryptInto(view(key), view(nonce), view(plaintext), view(aad), out.ciphertext.data(), tag))
        throw std::runtime_error("AES-GCM encryption failed");
    out.tag = QByteArray(tag.data(), static_cast<qsizetype>(tag.size()));
    return out;
}

// Spare capacity behind a decrypted plaintext: the padding the fast JSON readers need to read it
// in place (app/core/fast_json.cpp checks it).
constexpr qsizetype kPlaintextSlack = 64;

std::optional<QByteArray> aesGcmDecrypt(const QByteArray &key, const QByteArray &nonce, const QByteArray &ciphertext,
                                        const QByteArray &tag, const QByteArray &aad)
{
    // Straight into the result, with room behind it for a JSON parser's padding, so the plaintext is
    // never copied (nor left behind in a copy) on its way to the reader.
    QByteArray out = largeBuffer(ciphertext.size(), kPlaintextSlack);
    if (!primitives::aesGcmDecryptInto(view(key), view(nonce), view(ciphertext), view(tag), view(aad), out.data()))
        return std::nullopt;
    return out;
}

namespace {

#ifndef Q_OS_WIN
// Argon2's memory is many megabytes, touched once each pass. Fresh memory costs a page fault per
// page, which on a virtual machine took longer than the derivation itself (about 40 ms more for
// 19 MiB on a pool thread, whose malloc arena hands back fresh pages each time). One block is
// kept for the process and reused, so a vault locked by the idle timer reopens at the derivation's
// own pace; huge pages spare most faults the first time. The library wipes the blocks before it
// frees them, so what is kept holds nothing.
class ArgonMemory {
public:
    static ArgonMemory &instance()
    {
        static ArgonMemory *memory = new ArgonMemory; // outlives any derivation still running at exit
        return *memory;
    }

    uint8_t *take(size_t bytes)
    {
        std::lock_guard lock(_mutex);
        if (_kept.memory && !_keptInUse && _kept.size >= bytes) {
            _keptInUse = true;
            return _kept.memory;
        }
        Mapping fresh = Mapping::make(bytes);
        if (!fresh.memory)
            return nullptr;
        _others.push_back(fresh);
        return fresh.memory;
    }

    void give(uint8_t *memory)
    {
        std::lock_guard lock(_mutex);
        if (memory == _kept.memory) {
            _keptInUse = false;
            return;
        }
        const auto it =
            std::find_if(_others.begin(), _others.end(), [memory](const Mapping &m) { return m.memory == memory; });
        if (it == _others.end())
            return;
        const Mapping returned = *it;
        _others.erase(it);
        // Kept when nothing is, or when it is larger than what is kept and that is free.
        if (!_kept.memory || (!_keptInUse && returned.size > _kept.size)) {
            _kept.release();
            _kept = returned;
            _keptInUse = false;
        } else {
            Mapping(returned).release();
        }
    }

private:
    // Mapped rather than taken from malloc: fresh pages, 2 MiB aligned and advised before they are
    // first touched, so the kernel can back them with huge pages (Argon2's random reads across the
    // block also miss the TLB far less then).
    struct Mapping {
        uint8_t *memory = nullptr;
        size_t size = 0;
        void *base = nullptr;
        size_t mapped = 0;

        static Mapping make(size_t bytes)
        {
            constexpr size_t huge = size_t(2) << 20;
            const size_t rounded = (bytes + huge - 1) / huge * huge;
            const size_t mapped = rounded + huge;
            void *base = ::mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
            if (base == MAP_FAILED)
                return {};
            const auto start = reinterpret_cast<std::uintptr_t>(base);
            auto *aligned = reinterpret_cast<uint8_t *>((start + huge - 1) & ~std::uintptr_t(huge - 1));
            primitives::adviseLargePages(aligned, rounded);
            primitives::prefault(aligned, rounded);
            return {aligned, rounded, base, mapped};
        }
        void release()
        {
            if (base)
                ::munmap(base, mapped);
            *this = {};
        }
    };

    std::mutex _mutex;
    Mapping _kept;
    bool _keptInUse = false;
    std::vector<Mapping> _others; // handed out while the kept one was busy or too small
};

int allocateArgonMemory(uint8_t **memory, size_t bytes)
{
    *memory = ArgonMemory::instance().take(bytes);
    return *memory ? ARGON2_OK : ARGON2_MEMORY_ALLOCATION_ERROR;
}

void freeArgonMemory(uint8_t *memory, size_t)
{
    ArgonMemory::instance().give(memory);
}
#endif

} // namespace

QByteArray argon2id(const QByteArray &password, const QByteArray &salt, quint32 memoryKiB, quint32 iterations,
                    quint32 parallelism, int length)
{
    if (length <= 0)
        throw std::runtime_error("Argon2id: bad output length");
    QByteArray out(length, '\0');
    argon2_context ctx{};
    ctx.out = reinterpret_cast<uint8_t *>(out.data());
    ctx.outlen = static_cast<uint32_t>(length);
    ctx.pwd = reinterpret_cast<uint8_t *>(const_cast<char *>(password.constData()));
    ctx.pwdlen = static_cast<uint32_t>(password.size());
    ctx.salt = reinterpret_cast<uint8_t *>(const_cast<char *>(salt.constData()));
    ctx.saltlen = static_cast<uint32_t>(salt.size());
    ctx.t_cost = iterations;
    ctx.m_cost = memoryKiB;
    ctx.lanes = parallelism;
    ctx.threads = parallelism;
    ctx.version = ARGON2_VERSION_13;
    ctx.flags = ARGON2_DEFAULT_FLAGS;
#ifndef Q_OS_WIN
    ctx.allocate_cbk = allocateArgonMemory;
    ctx.free_cbk = freeArgonMemory;
#endif
    const int rc = argon2_ctx(&ctx, Argon2_id);
    // The derivation leaves pieces of its output in frames and registers it does not clear.
    primitives::scrubStack();
    primitives::forgetRegisters();
    if (rc != ARGON2_OK) {
        cleanse(out);
        throw std::runtime_error(std::string("Argon2id failed: ") + argon2_error_message(rc));
    }
    return out;
}

QCoro::Task<QByteArray> argon2idInBackground(QByteArray password, QByteArray salt, quint32 memoryKiB,
                                             quint32 iterations, quint32 parallelism, int length)
{
    // Detach so the worker owns buffers of its own, then wipe ours.
    auto pwd = std::make_shared<QByteArray>(password.constData(), password.size());
    cleanse(password);
    // The future is a named local: GCC 12 mishandles non-trivial temporaries inside co_await.
    // The worker hands failures back as text: QtConcurrent would wrap a std::exception into
    // QUnhandledException, and callers must see the derivation's own error.
    struct Outcome {
        QByteArray key;
        std::string error;
    };
    QFuture<Outcome> derivation = QtConcurrent::run([pwd, salt, memoryKiB, iterations, parallelism, length]() {
        Outcome outcome;
        try {
            outcome.key = argon2id(*pwd, salt, memoryKiB, iterations, parallelism, length);
        } catch (const std::exception &e) {
            outcome.error = e.what();
        }
        cleanse(*pwd);
        return outcome;
    });
    Outcome outcome = co_await derivation;
    if (!outcome.error.empty())
        throw std::runtime_error(outcome.error);
    QByteArray key = std::move(outcome.key);
    co_return key;
}

QByteArray sha1(const QByteArray &data)
{
    return digest(EVP_sha1(), data);
}

QByteArray sha256(const QByteArray &data)
{
    return digest(EVP_sha256(), data);
}

QByteArray sha512(const QByteArray &data)
{
    return digest(EVP_sha512(), data);
}

QByteArray hmac(Hash hash, const QByteArray &key, const QByteArray &data)
{
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (!HMAC(mdFor(hash), key.constData(), key.size(), reinterpret_cast<const unsigned char *>(data.constData()),
              static_cast<std::size_t>(data.size()), out, &size))
        throw std::runtime_error("HMAC failed");
    return QByteArray(reinterpret_cast<const char *>(out), static_cast<int>(size));
}

bool ed25519Verify(const QByteArray &publicKey, const QByteArray &message, const QByteArray &signature)
{
    if (publicKey.size() != 32 || signature.size() != 64)
        return false;
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                    reinterpret_cast<const unsigned char *>(publicKey.constData()), 32),
        &EVP_PKEY_free);
    if (!pkey)
        return false;
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1)
        return false;
    return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char *>(signature.constData()), 64,
                            reinterpret_cast<const unsigned char *>(message.constData()),
                            static_cast<std::size_t>(message.size())) == 1;
}

bool constantTimeEquals(const QByteArray &a, const QByteArray &b)
{
    return a.size() == b.size() && CRYPTO_memcmp(a.constData(), b.constData(), static_cast<std::size_t>(a.size())) == 0;
}

namespace {

std::optional<QByteArray> strictDecode(const QByteArray &text, bool url, bool paddingRequired)
{
    const QByteArray::Base64Options alphabet = url ? QByteArray::Base64UrlEncoding : QByteArray::Base64Encoding;
    // Validate by hand: Qt's decoder is lenient about stray characters.
    int pad = 0;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const char c = text[i];
        const bool common = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
        const bool special = url ? (c == '-' || c == '_') : (c == '+' || c == '/');
        if (c == '=') {
            ++pad;
            continue;
        }
        if (pad > 0 || !(common || special))
            return std::nullopt;
    }
    if (pad > 2)
        return std::nullopt;
    const qsizetype dataLen = text.size() - pad;
    if (paddingRequired || pad > 0) {
        if (text.size() % 4 != 0)
            return std::nullopt;
    }
    if (dataLen % 4 == 1)
        return std::nullopt;
    auto result = QByteArray::fromBase64Encoding(text, alphabet | QByteArray::AbortOnBase64DecodingErrors);
    if (!result)
        return std::nullopt;
    // Non-canonical trailing bits are rejected: re-encoding must give the same text.
    QByteArray again = result.decoded.toBase64(alphabet | QByteArray::OmitTrailingEquals);
    if (again != text.left(dataLen))
        return std::nullopt;
    return result.decoded;
}

} // namespace

std::optional<QByteArray> base64Decode(const QByteArray &text)
{
    return strictDecode(text, false, true);
}

std::optional<QByteArray> base64UrlDecode(const QByteArray &text)
{
    return strictDecode(text, true, false);
}

QByteArray base64Encode(const QByteArray &bytes)
{
    return bytes.toBase64();
}

QByteArray base64UrlEncodeNoPad(const QByteArray &bytes)
{
    return bytes.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
}

} // namespace korva::crypto
