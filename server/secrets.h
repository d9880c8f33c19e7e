#pragma once

// Random identifiers, bearer secrets and their hashes. Only hashes of secrets ever reach the database.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace korva::syncserver {

// 32 bytes from the operating system's secure random source, Base64url without padding (43 characters).
std::string newSecret();
// A random version 4 UUID in its usual lower-case text form.
std::string newUuid();
// Six decimal digits, uniformly distributed.
std::string newApprovalCode();

// Lower-case hex of SHA-256 over the text's bytes: the only form in which a token is stored.
std::string secretHash(std::string_view secret);
// The device token that belongs to a join request, derived from its poll secret so that the server
// never has to keep the token itself and a repeated poll gets the same answer.
std::string deviceTokenForPollSecret(std::string_view pollSecret);

bool constantTimeEqual(std::string_view a, std::string_view b);

// True for the shape newSecret() produces; anything else is refused before any lookup.
bool looksLikeSecret(std::string_view text);

// Standard Base64 with "=" padding, checked without decoding; on success decodedSize is the byte count.
bool isStrictBase64(std::string_view text, std::size_t &decodedSize);

std::string base64url(const unsigned char *data, std::size_t size);

} // namespace korva::syncserver
