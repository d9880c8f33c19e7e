/*
 * Creates the server's random secrets, identifiers and approval codes, and derives, hashes,
 * compares and checks secrets in text form. Random values draw on one OpenSSL source through
 * fillRandom, which throws on failure. newSecret and deviceTokenForPollSecret both encode 32 bytes
 * with base64url, so both results have the shape looksLikeSecret accepts. The functions share no
 * state of their own.
 */
#include "secrets.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <array>
#include <stdexcept>

namespace korva::syncserver {

namespace {

void fillRandom(unsigned char *data, std::size_t size)
{
    // RAND_bytes reports success only with 1. Carrying on after a failure would hand out the zeros
    // the callers' buffers start with as a secret.
    if (RAND_bytes(data, static_cast<int>(size)) != 1)
        throw std::runtime_error("secure random source failed");
}

std::string hex(const unsigned char *data, std::size_t size)
{
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(size * 2);
    for (std::size_t i = 0; i < size; ++i) {
        out.push_back(digits[data[i] >> 4]);
        out.push_back(digits[data[i] & 0x0f]);
    }
    return out;
}

bool isBase64UrlChar(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

} // namespace

std::string base64url(const unsigned char *data, std::size_t size)
{
    // EVP_EncodeBlock writes four characters per started group of three bytes plus a terminating
    // zero. For 32 bytes that is 45 characters of room, 44 written, and 43 left once the one '='
    // is stripped.
    std::string out(4 * ((size + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char *>(out.data()), data, static_cast<int>(size));
    out.resize(static_cast<std::size_t>(n));
    while (!out.empty() && out.back() == '=')
        out.pop_back();
    for (char &c : out) {
        if (c == '+')
            c = '-';
        else if (c == '/')
            c = '_';
    }
    return out;
}

std::string newSecret()
{
    std::array<unsigned char, 32> bytes{};
    fillRandom(bytes.data(), bytes.size());
    std::string text = base64url(bytes.data(), bytes.size());
    // Wipes the raw bytes with a call the compiler may not drop as a dead store; the returned text
    // still carries the secret.
    OPENSSL_cleanse(bytes.data(), bytes.size());
    return text;
}

std::string newUuid()
{
    std::array<unsigned char, 16> b{};
    fillRandom(b.data(), b.size());
    // The high half of byte 6 becomes version 4 and the top two bits of byte 8 the variant 10:
    // 0xab turns into 0x4b, 0xff into 0xbf. The other 122 bits stay random.
    b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
    b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
    const std::string h = hex(b.data(), b.size());
    return h.substr(0, 8) + '-' + h.substr(8, 4) + '-' + h.substr(12, 4) + '-' + h.substr(16, 4) + '-' + h.substr(20);
}

std::string newApprovalCode()
{
    // Rejection sampling keeps every code equally likely.
    constexpr std::uint32_t limit = 4294000000u; // largest multiple of 10^6 below 2^32
    std::uint32_t value = 0;
    do {
        fillRandom(reinterpret_cast<unsigned char *>(&value), sizeof value);
    } while (value >= limit);
    std::string code = std::to_string(value % 1000000u);
    // Pads with zeros on the left: 42 becomes "000042". The remainder has at most six digits, so
    // the count cannot go negative.
    return std::string(6 - code.size(), '0') + code;
}

// Hashes the text as given, not the bytes it encodes. There is no salt, so equal secrets give
// equal hashes and a row can be found by its hash.
std::string secretHash(std::string_view secret)
{
    std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
    SHA256(reinterpret_cast<const unsigned char *>(secret.data()), secret.size(), digest.data());
    return hex(digest.data(), digest.size());
}

std::string deviceTokenForPollSecret(std::string_view pollSecret)
{
    // The poll secret is the key and this label the message. Changing the label changes every
    // derived token, and hashes stored for earlier ones would stop matching.
    static constexpr std::string_view label = "korva-sync device token v1";
    std::array<unsigned char, EVP_MAX_MD_SIZE> mac{};
    unsigned int length = 0;
    if (!HMAC(EVP_sha256(), pollSecret.data(), static_cast<int>(pollSecret.size()),
              reinterpret_cast<const unsigned char *>(label.data()), label.size(), mac.data(), &length))
        throw std::runtime_error("HMAC failed");
    std::string token = base64url(mac.data(), length);
    OPENSSL_cleanse(mac.data(), mac.size());
    return token;
}

bool constantTimeEqual(std::string_view a, std::string_view b)
{
    // Differing lengths return early, so only the content is compared in constant time, not the
    // length.
    if (a.size() != b.size())
        return false;
    return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

bool looksLikeSecret(std::string_view text)
{
    if (text.size() != 43)
        return false;
    for (char c : text) {
        if (!isBase64UrlChar(c))
            return false;
    }
    return true;
}

// Padding counts at most two '=', and any other '=' fails the alphabet check. "QUI=" gives 4 / 4 *
// 3 - 1 = 2 bytes; empty text is accepted as 0 bytes. On failure decodedSize is left untouched.
bool isStrictBase64(std::string_view text, std::size_t &decodedSize)
{
    if (text.size() % 4 != 0)
        return false;
    std::size_t padding = 0;
    if (!text.empty() && text.back() == '=')
        padding = text.size() >= 2 && text[text.size() - 2] == '=' ? 2 : 1;
    const std::size_t body = text.size() - padding;
    for (std::size_t i = 0; i < body; ++i) {
        const char c = text[i];
        const bool ok =
            (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
        if (!ok)
            return false;
    }
    decodedSize = text.size() / 4 * 3 - padding;
    return true;
}

} // namespace korva::syncserver
