/*
 * Wraps OpenSSL's AES-256-GCM, SHA-256 and random generator, clears what secrets leave in memory
 * and registers, and tunes how Linux supplies large blocks. The cipher calls that return strings
 * size a buffer and hand it to the Into variants, which do the work and report failure as false.
 * The memory calls share one helper that trims a buffer to whole aligned units before advising the
 * kernel. Nothing is remembered between calls here except the allocator settings, which
 * keepLargeBlocks changes for the whole process.
 */
#include "app/core/primitives.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <stdexcept>

#if defined(__linux__)
#include <sys/mman.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif
#endif

namespace korva::primitives {

namespace {

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

const unsigned char *bytes(std::string_view s)
{
    return reinterpret_cast<const unsigned char *>(s.data());
}

// Checked before OpenSSL sees the pointers: it takes the key as a bare pointer and would read 32
// bytes from a shorter one.
bool validGcmInputs(std::string_view key, std::string_view nonce)
{
    return key.size() == 32 && nonce.size() == kGcmNonceSize;
}

// AES round keys stay in the vector registers after the cipher returns; the first two are the key.
struct ForgetRegistersOnExit {
    ~ForgetRegistersOnExit() { forgetRegisters(); }
};

#if defined(__x86_64__)
// ymm16-31 exist only with AVX-512, and glibc's own copy routines use them there.
[[gnu::noinline, gnu::target("avx512f")]] void zeroUpperVectorRegisters()
{
    // XOR of a register with itself gives zero. Only this function is built for AVX-512, so it
    // must be called only after the processor check in forgetRegisters; elsewhere the instruction
    // is illegal.
    asm volatile("vpxord %%zmm16, %%zmm16, %%zmm16\n\tvpxord %%zmm17, %%zmm17, %%zmm17\n\t"
                 "vpxord %%zmm18, %%zmm18, %%zmm18\n\tvpxord %%zmm19, %%zmm19, %%zmm19\n\t"
                 "vpxord %%zmm20, %%zmm20, %%zmm20\n\tvpxord %%zmm21, %%zmm21, %%zmm21\n\t"
                 "vpxord %%zmm22, %%zmm22, %%zmm22\n\tvpxord %%zmm23, %%zmm23, %%zmm23\n\t"
                 "vpxord %%zmm24, %%zmm24, %%zmm24\n\tvpxord %%zmm25, %%zmm25, %%zmm25\n\t"
                 "vpxord %%zmm26, %%zmm26, %%zmm26\n\tvpxord %%zmm27, %%zmm27, %%zmm27\n\t"
                 "vpxord %%zmm28, %%zmm28, %%zmm28\n\tvpxord %%zmm29, %%zmm29, %%zmm29\n\t"
                 "vpxord %%zmm30, %%zmm30, %%zmm30\n\tvpxord %%zmm31, %%zmm31, %%zmm31" ::
                     : "xmm16", "xmm17", "xmm18", "xmm19", "xmm20", "xmm21", "xmm22", "xmm23", "xmm24", "xmm25",
                       "xmm26", "xmm27", "xmm28", "xmm29", "xmm30", "xmm31");
}
#endif

} // namespace

// A count of zero gives an empty string without asking the generator.
std::string randomBytes(std::size_t count)
{
    std::string out(count, '\0');
    if (count > 0 && RAND_bytes(reinterpret_cast<unsigned char *>(out.data()), static_cast<int>(count)) != 1)
        throw std::runtime_error("secure random source failed");
    return out;
}

bool aesGcmEncryptInto(std::string_view key, std::string_view nonce, std::string_view plaintext, std::string_view aad,
                       char *out, std::array<char, kGcmTagSize> &tag)
{
    // Declared before the context so that it is destroyed after it: the registers are cleared
    // last, on early returns too.
    const ForgetRegistersOnExit forget;
    if (!validGcmInputs(key, nonce))
        return false;
    CipherCtx ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
    // Three steps in a fixed order: choose the cipher, set the nonce length, then load key and
    // nonce. The nonce is read at the length set by then, so the length cannot come later.
    if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()), nullptr) != 1 ||
        EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, bytes(key), bytes(nonce)) != 1)
        return false;
    int len = 0;
    // A null output pointer marks the input as additional data, which is authenticated but not
    // encrypted.
    if (!aad.empty() && EVP_EncryptUpdate(ctx.get(), nullptr, &len, bytes(aad), static_cast<int>(aad.size())) != 1)
        return false;
    auto *dst = reinterpret_cast<unsigned char *>(out);
    if (!plaintext.empty() &&
        EVP_EncryptUpdate(ctx.get(), dst, &len, bytes(plaintext), static_cast<int>(plaintext.size())) != 1)
        return false;
    int finalLen = 0;
    // GCM pads nothing, so this step writes no bytes to the output; it completes the tag, which
    // can be fetched only afterwards.
    if (EVP_EncryptFinal_ex(ctx.get(), dst + len, &finalLen) != 1)
        return false;
    return EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kGcmTagSize), tag.data()) == 1;
}

// The ciphertext is as long as the plaintext; an empty plaintext gives an empty ciphertext and
// still a tag.
std::optional<GcmSealed> aesGcmEncrypt(std::string_view key, std::string_view nonce, std::string_view plaintext,
                                       std::string_view aad)
{
    GcmSealed out;
    out.ciphertext.resize(plaintext.size());
    std::array<char, kGcmTagSize> tag{};
    if (!aesGcmEncryptInto(key, nonce, plaintext, aad, out.ciphertext.data(), tag))
        return std::nullopt;
    out.tag.assign(tag.data(), tag.size());
    return out;
}

// Plaintext reaches the output before the tag is checked, so the caller must not use it until this
// returns true. Wrong sizes or a failed setup return false with the output untouched; from the
// decryption step on, a failure wipes it.
bool aesGcmDecryptInto(std::string_view key, std::string_view nonce, std::string_view ciphertext, std::string_view tag,
                       std::string_view aad, char *out)
{
    const ForgetRegistersOnExit forget;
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
    // The control call takes a non-const pointer, so it gets a copy instead of the caller's view.
    std::string tagCopy(tag);
    if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(tagCopy.size()), tagCopy.data()) != 1)
        return failed();
    int finalLen = 0;
    // The tag is compared here; a changed ciphertext, additional data, nonce or key shows up as a
    // failure of this call.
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

#if defined(__linux__)
namespace {

// Gives the kernel advice about the whole `alignment`-sized units inside a buffer.
void adviseWithin(void *data, std::size_t size, std::uintptr_t alignment, int advice)
{
    // The alignment must be a power of two for the masks to work. With start 0x1003, size 0x3000
    // and alignment 0x1000, first rounds up to 0x2000 and last rounds down to 0x4000, so 0x2000
    // bytes are advised and the partial pages at both ends are left alone. A buffer without one
    // whole unit is skipped.
    const auto start = reinterpret_cast<std::uintptr_t>(data);
    const std::uintptr_t first = (start + alignment - 1) & ~(alignment - 1);
    const std::uintptr_t last = (start + size) & ~(alignment - 1);
    if (last > first)
        ::madvise(reinterpret_cast<void *>(first), last - first, advice);
}

} // namespace
#endif

void prefault(void *data, std::size_t size)
{
#if defined(__linux__)
#ifndef MADV_POPULATE_WRITE
// For system headers that lack the constant. A kernel that does not know the advice refuses it,
// and the ignored result leaves the pages to ordinary faults.
#define MADV_POPULATE_WRITE 23
#endif
    adviseWithin(data, size, 4096, MADV_POPULATE_WRITE);
#else
    (void)data;
    (void)size;
#endif
}

void keepLargeBlocks()
{
#if defined(__GLIBC__)
    // Set, they also end glibc's own raising of both after each freed mapping, which made a body's
    // cost depend on what the process had freed before. Above 8 MiB (the stores' file buffers) a
    // block is still mapped on its own and faulted in with one call.
    mallopt(M_MMAP_THRESHOLD, 8 << 20);
    mallopt(M_TRIM_THRESHOLD, 32 << 20);
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    // The heap's next megabytes in huge pages where the system grants them on request: otherwise a
    // program traps into the kernel for every fresh 4 KiB of it, some two thousand times before the
    // window's first frame. Two blocks just below the mapping threshold come from the heap's top,
    // one after the other, and go back to it (freed memory stays, see above).
    constexpr std::size_t block = (7 << 20) + (1 << 19);
    // Each block is 7.5 MiB, under the 8 MiB threshold set above, so both are taken from the heap
    // and not mapped on their own.
    void *first = std::malloc(block);
    void *second = first ? std::malloc(block) : nullptr;
    const auto from = reinterpret_cast<std::uintptr_t>(first), to = reinterpret_cast<std::uintptr_t>(second);
    // Addresses more than 64 bytes beyond one block's length apart mean something may lie between
    // the two, and then no advice is given. Side by side they span 15 MiB, which holds six or
    // seven whole 2 MiB units.
    if (first && second && to > from && to - from <= block + 64)
        adviseWithin(first, to + block - from, std::uintptr_t(2) << 20, MADV_HUGEPAGE);
    // The second block borders the heap's top, so it merges back first and the first block
    // follows. Together they stay under the 32 MiB trim threshold.
    std::free(second);
    std::free(first);
#endif
#endif
}

void adviseLargePages(void *data, std::size_t size)
{
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    constexpr std::uintptr_t huge = std::uintptr_t(2) << 20;
    // From 4 MiB up a buffer holds at least one whole 2 MiB unit wherever it starts; a smaller one
    // might hold none.
    if (size >= 2 * huge)
        adviseWithin(data, size, huge, MADV_HUGEPAGE);
#else
    (void)data;
    (void)size;
#endif
}

std::optional<std::array<std::uint8_t, 32>> sha256(std::string_view data)
{
    std::array<std::uint8_t, 32> digest{};
    unsigned int size = 0;
    if (EVP_Digest(data.data(), data.size(), digest.data(), &size, EVP_sha256(), nullptr) != 1 || size != 32)
        return std::nullopt;
    return digest;
}

// Each byte gives two digits, high half first: 0xA7 becomes "a7". The loop variable is unsigned
// because a negative char would shift to a negative index.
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

// The wipe comes before clear, which only sets the length to zero and leaves the characters in
// memory. It covers the current length, so call it before shortening the string.
void cleanse(std::string &secret)
{
    if (!secret.empty())
        OPENSSL_cleanse(secret.data(), secret.size());
    secret.clear();
}

// Does nothing on processors other than x86-64.
void forgetRegisters()
{
#if defined(__x86_64__)
    // All vector registers are the caller's to lose across a call; the clobbers keep the compiler
    // from counting on them here all the same.
    if (__builtin_cpu_supports("avx512f"))
        zeroUpperVectorRegisters();
    // vzeroall clears registers 0 to 15 at full width. Without AVX they are only 128 bits wide,
    // and the pxor branch clears them one by one.
    if (__builtin_cpu_supports("avx"))
        asm volatile("vzeroall" ::
                         : "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "xmm6", "xmm7", "xmm8", "xmm9", "xmm10",
                           "xmm11", "xmm12", "xmm13", "xmm14", "xmm15");
    else
        asm volatile("pxor %%xmm0, %%xmm0\n\tpxor %%xmm1, %%xmm1\n\tpxor %%xmm2, %%xmm2\n\tpxor %%xmm3, %%xmm3\n\t"
                     "pxor %%xmm4, %%xmm4\n\tpxor %%xmm5, %%xmm5\n\tpxor %%xmm6, %%xmm6\n\tpxor %%xmm7, %%xmm7\n\t"
                     "pxor %%xmm8, %%xmm8\n\tpxor %%xmm9, %%xmm9\n\tpxor %%xmm10, %%xmm10\n\t"
                     "pxor %%xmm11, %%xmm11\n\tpxor %%xmm12, %%xmm12\n\tpxor %%xmm13, %%xmm13\n\t"
                     "pxor %%xmm14, %%xmm14\n\tpxor %%xmm15, %%xmm15" ::
                         : "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "xmm6", "xmm7", "xmm8", "xmm9", "xmm10",
                           "xmm11", "xmm12", "xmm13", "xmm14", "xmm15");
#endif
}

// Kept out of line so that its frame lies where the frames of earlier calls were. Call it from the
// function that called the secret-handling routine, on a thread with more than 64 KiB of stack
// left.
[[gnu::noinline]] void scrubStack()
{
    volatile unsigned char area[64 * 1024];
    OPENSSL_cleanse(const_cast<unsigned char *>(area), sizeof area);
}

} // namespace korva::primitives
