#pragma once

// Identifiers and random tokens, all backed by OpenSSL's CSPRNG.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace korvani {

// Fills out with cryptographically secure random bytes; throws
// std::runtime_error when OpenSSL cannot provide them.
void random_bytes(std::span<unsigned char> out);

// Lower-case hex, two digits a byte.
std::string to_hex_lower(std::span<const unsigned char> bytes);

// Bytes from hex (either case); nullopt for empty, odd-length or non-hex text.
std::optional<std::vector<unsigned char>> from_hex(std::string_view hex);

// 26-character ULID (Crockford base32 of 48-bit Unix ms + 80 random bits).
// Values from one process sort in creation order.
std::string new_ulid();

// The id unchanged when given, else a fresh ULID.
std::string id_or_new_ulid(std::optional<std::string> id);

// n characters drawn uniformly from [a-zA-Z0-9].
std::string random_alphanumeric(std::size_t n);

}  // namespace korvani
