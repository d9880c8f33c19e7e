#pragma once

// Qt-free cryptographic primitives over OpenSSL, shared by the host's secret store and the
// Qt helpers in crypto.h. Byte strings are std::string.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace korva::primitives {

inline constexpr std::size_t kGcmNonceSize = 12;
inline constexpr std::size_t kGcmTagSize = 16;

// Bytes from the operating system's secure source; throws std::runtime_error if it fails.
std::string randomBytes(std::size_t count);

struct GcmSealed {
    std::string ciphertext;
    std::string tag;
};

// AES-256-GCM with a 12-byte nonce and 16-byte tag. Nullopt on any failure (wrong sizes, OpenSSL).
std::optional<GcmSealed> aesGcmEncrypt(std::string_view key, std::string_view nonce, std::string_view plaintext,
                                       std::string_view aad = {});
// Nullopt also when the tag does not verify.
std::optional<std::string> aesGcmDecrypt(std::string_view key, std::string_view nonce, std::string_view ciphertext,
                                         std::string_view tag, std::string_view aad = {});
// The same into `out`, which holds ciphertext.size() bytes; false (and `out` wiped) when the tag
// does not verify.
bool aesGcmDecryptInto(std::string_view key, std::string_view nonce, std::string_view ciphertext, std::string_view tag,
                       std::string_view aad, char *out);

std::optional<std::array<std::uint8_t, 32>> sha256(std::string_view data);
std::string hexLower(std::string_view bytes);

// The same into `out`, which holds plaintext.size() bytes; the 16-byte tag goes to `tag`.
bool aesGcmEncryptInto(std::string_view key, std::string_view nonce, std::string_view plaintext, std::string_view aad,
                       char *out, std::array<char, kGcmTagSize> &tag);

// Asks the kernel to back a large, not yet touched buffer with huge pages. Unlocking or saving a
// big store fills several buffers of many megabytes each; faulting them in 4 KiB at a time costs
// more than the cipher (a fault is expensive under virtualisation). No effect on small buffers.
void adviseLargePages(void *data, std::size_t size);

// Faults in a large buffer's pages in one call instead of one trap per page (on a virtual machine a
// trap costs several microseconds: 17 MB in 4 KiB pages took tens of milliseconds). Where the
// system cannot, the pages come on first touch as before.
void prefault(void *data, std::size_t size);

// Keeps blocks of up to 8 MiB in the heap and up to 32 MiB of freed memory in the process for
// reuse, where the allocator would map a block above 128 KiB afresh and give it back on free: such
// a buffer then costs a page trap per 4 KiB on every use (decoding a megabyte of mail took 12 ms of
// processor time instead of 1.3). The heap's next 15 MiB are asked for in huge pages. Called once
// at the start of each program, before its threads.
void keepLargeBlocks();

// Wipes a buffer that held a key or password.
void cleanse(std::string &secret);

// Zeroes the CPU's vector registers. Ciphers and hashes leave key bytes there, and the next lazily
// bound call or signal saves all of them side by side into the thread's stack, where they outlive
// every wipe of the buffers themselves.
void forgetRegisters();
// Overwrites 64 KiB of stack below the caller: what a called routine left in its frames.
void scrubStack();

} // namespace korva::primitives
