/*
 * Keeps the mark in a function-local static, so even simultaneous first calls share one value.
 */
#include "server/relay_mark.h"

#include <array>

#include <openssl/crypto.h>

#include "server/ids.h"

namespace korvani {

const std::string& relay_mark() {
  static const std::string mark = [] {
    std::array<unsigned char, 32> bytes{};
    random_bytes(bytes);
    return to_hex_lower(bytes);
  }();
  return mark;
}

bool is_relay_mark(std::string_view value) {
  const std::string& mark = relay_mark();
  // Sizes are compared first because CRYPTO_memcmp reads the same length from both.
  return value.size() == mark.size() && CRYPTO_memcmp(value.data(), mark.data(), mark.size()) == 0;
}

}  // namespace korvani
