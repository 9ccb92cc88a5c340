#include "server/relay_mark.h"

#include <array>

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
  if (value.size() != mark.size()) return false;
  unsigned char differs = 0;
  for (std::size_t i = 0; i < mark.size(); ++i)
    differs |= static_cast<unsigned char>(value[i] ^ mark[i]);
  return differs == 0;
}

}  // namespace korvani
