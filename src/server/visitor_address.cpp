#include "server/visitor_address.h"

#include <arpa/inet.h>

#include <array>
#include <cstring>

#include "server/text.h"

namespace korvani {
namespace {

// A header's text when it is made of visible ASCII and tabs, trimmed; nothing when it is
// missing, unusable or blank.
std::optional<std::string> usable_header(std::optional<std::string_view> value) {
  if (!value) return std::nullopt;
  for (char c : *value) {
    const auto u = static_cast<unsigned char>(c);
    if (!(u == '\t' || (u >= 32 && u <= 126))) return std::nullopt;
  }
  auto text = trimmed(*value);
  if (text.empty()) return std::nullopt;
  return text;
}

// A visitor's public address in its standard text form; nothing for a text that is no IP
// address, or one that no visitor reaching the relay from outside can have: loopback,
// unspecified, private, link-local or unique-local (IPv4-mapped IPv6 judged as its IPv4).
std::optional<std::string> public_visitor_address(std::string_view text) {
  const std::string value(text);
  std::array<unsigned char, 16> v6{};
  std::array<unsigned char, 4> v4{};
  bool is_v4 = ::inet_pton(AF_INET, value.c_str(), v4.data()) == 1;
  if (!is_v4) {
    if (::inet_pton(AF_INET6, value.c_str(), v6.data()) != 1) return std::nullopt;
    static constexpr std::array<unsigned char, 12> kMappedPrefix{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(v6.data(), kMappedPrefix.data(), kMappedPrefix.size()) == 0) {
      std::memcpy(v4.data(), v6.data() + 12, 4);
      is_v4 = true;
    }
  }
  char out[INET6_ADDRSTRLEN] = {};
  if (is_v4) {
    const unsigned a = v4[0], b = v4[1];
    if (a == 0 || a == 127 || a == 10 || (a == 172 && (b & 0xF0) == 16) || (a == 192 && b == 168) ||
        (a == 169 && b == 254))
      return std::nullopt;
    ::inet_ntop(AF_INET, v4.data(), out, sizeof out);
    return std::string(out);
  }
  static constexpr std::array<unsigned char, 16> kUnspecified{};
  std::array<unsigned char, 16> loopback{};
  loopback[15] = 1;
  if (v6 == kUnspecified || v6 == loopback) return std::nullopt;
  if (v6[0] == 0xfe && (v6[1] & 0xC0) == 0x80) return std::nullopt;  // fe80::/10
  if ((v6[0] & 0xFE) == 0xfc) return std::nullopt;                   // fc00::/7
  ::inet_ntop(AF_INET6, v6.data(), out, sizeof out);
  return std::string(out);
}

}  // namespace

std::optional<std::string> relayed_visitor_address(std::optional<std::string_view> cf_connecting_ip,
                                                   std::optional<std::string_view> last_forwarded_for) {
  // The relay may pass on a cf-connecting-ip that its visitor wrote: an address that cannot be
  // an outside visitor's is not believed, and the relay's own entry decides.
  if (auto cf = usable_header(cf_connecting_ip))
    if (auto address = public_visitor_address(*cf)) return address;
  if (!last_forwarded_for) return std::nullopt;
  // Only the relay's own entry is judged: a visitor's bytes before it must not void it.
  const auto comma = last_forwarded_for->rfind(',');
  return usable_header(comma == std::string_view::npos ? *last_forwarded_for : last_forwarded_for->substr(comma + 1));
}

}  // namespace korvani
