#include "app/core/primitives.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <memory>
#include <stdexcept>

namespace korva::primitives {

namespace {

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

const unsigned char *bytes(std::string_view s)
{
    return reinterpret_cast<const unsigned char *>(s.data());
}

bool validGcmInputs(std::string_view key, std::string_view nonce)
{
    return key.size() == 32 && nonce.size() == kGcmNonceSize;
}

} // namespace

std::string randomBytes(std::size_t count)
{
    std::string out(count, '\0');
    if (count > 0 && RAND_bytes(reinterpret_cast<unsigned char *>(out.data()), static_cast<int>(count)) != 1)
        throw std::runtime_error("secure random source failed");
    return out;
}

std::optional<GcmSealed> aesGcmEncrypt(std::string_view key, std::string_view nonce, std::string_view plaintext,
                                       std::string_view aad)
{
    if (!validGcmInputs(key, nonce))
        return std::nullopt;
    CipherCtx ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
    if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()), nullptr) != 1 ||
        EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, bytes(key), bytes(nonce)) != 1)
        return std::nullopt;
    int len = 0;
    if (!aad.empty() && EVP_EncryptUpdate(ctx.get(), nullptr, &len, bytes(aad), static_cast<int>(aad.size())) != 1)
        return std::nullopt;
    GcmSealed out;
    out.ciphertext.resize(plaintext.size());
    auto *dst = reinterpret_cast<unsigned char *>(out.ciphertext.data());
    if (!plaintext.empty() &&
        EVP_EncryptUpdate(ctx.get(), dst, &len, bytes(plaintext), static_cast<int>(plaintext.size())) != 1)
        return std::nullopt;
    int finalLen = 0;
    if (EVP_EncryptFinal_ex(ctx.get(), dst + len, &finalLen) != 1)
        return std::nullopt;
    out.tag.resize(kGcmTagSize);
    if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kGcmTagSize), out.tag.data()) != 1)
        return std::nullopt;
    return out;
}

bool aesGcmDecryptInto(std::string_view key, std::string_view nonce, std::string_view ciphertext, std::string_view tag,
                       std::string_view aad, char *out)
{
    if (!validGcmInputs(key, nonce) || tag.size() != kGcmTagSize)
        return false;
    CipherCtx ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
    if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()), nullptr) != 1 ||
        EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, bytes(key), bytes(nonce)) != 1)
        return false;
    int len = 0;
    if (!aad.empty() && EVP_DecryptUpdate(ctx.get(), nullptr, &len, bytes(aad), static_cast<int>(aad.size())) != 1)
        return false;
    auto *dst = reinterpret_cast<unsigned char *>(out);
    const auto failed = [&] {
        if (!ciphertext.empty())
            OPENSSL_cleanse(out, ciphertext.size());
        return false;
    };
    if (!ciphertext.empty() &&
        EVP_DecryptUpdate(ctx.get(), dst, &len, bytes(ciphertext), static_cast<int>(ciphertext.size())) != 1)
        return failed();
    std::string tagCopy(tag);
    if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(tagCopy.size()), tagCopy.data()) != 1)
        return failed();
    int finalLen = 0;
    if (EVP_DecryptFinal_ex(ctx.get(), dst + len, &finalLen) != 1)
        return failed();
    return true;
}

std::optional<std::string> aesGcmDecrypt(std::string_view key, std::string_view nonce, std::string_view ciphertext,
                                         std::string_view tag, std::string_view aad)
{
    std::string out(ciphertext.size(), '\0');
    if (!aesGcmDecryptInto(key, nonce, ciphertext, tag, aad, out.data()))
        return std::nullopt;
    return out;
}

std::optional<std::array<std::uint8_t, 32>> sha256(std::string_view data)
{
    std::array<std::uint8_t, 32> digest{};
    unsigned int size = 0;
    if (EVP_Digest(data.data(), data.size(), digest.data(), &size, EVP_sha256(), nullptr) != 1 || size != 32)
        return std::nullopt;
    return digest;
}

std::string hexLower(std::string_view in)
{
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(in.size() * 2);
    for (unsigned char c : in) {
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 0x0f]);
    }
    return out;
}

void cleanse(std::string &secret)
{
    if (!secret.empty())
        OPENSSL_cleanse(secret.data(), secret.size());
    secret.clear();
}

} // namespace korva::primitives
