/*
 * Builds HTTP/2 bytes directly into strings. hpack_field writes its two lengths through hpack_int,
 * and its output can be joined into the payload that h2_frame puts behind a nine-byte header.
 */
#include "support/h2_frames.h"

namespace korvani::test {

void hpack_int(std::string& out, std::uint8_t first, int prefix, std::size_t value) {
  const std::size_t mask = (1u << prefix) - 1;
  if (value < mask) {
    out.push_back(static_cast<char>(first | value));
    return;
  }
  out.push_back(static_cast<char>(first | mask));
  // With a 7-bit prefix 300 becomes 127, 173, 1: 300 - 127 is 173, whose low seven bits (45) go
  // first with the continuation bit, then 1. A value equal to the mask still needs a closing 0
  // byte.
  for (value -= mask; value >= 0x80; value >>= 7) out.push_back(static_cast<char>((value & 0x7f) | 0x80));
  out.push_back(static_cast<char>(value));
}

std::string hpack_field(std::string_view name, std::string_view value, bool indexed) {
  std::string out(1, indexed ? '\x40' : '\x00');
  // A zero top bit marks the string as plain, not Huffman-coded.
  hpack_int(out, 0, 7, name.size());
  out += name;
  hpack_int(out, 0, 7, value.size());
  out += value;
  return out;
}

std::string h2_frame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream, std::string_view payload) {
  std::string f;
  // The length field has 24 bits, so the payload must stay below 16 MiB.
  f.push_back(static_cast<char>(payload.size() >> 16));
  f.push_back(static_cast<char>(payload.size() >> 8));
  f.push_back(static_cast<char>(payload.size()));
  f.push_back(static_cast<char>(type));
  f.push_back(static_cast<char>(flags));
  for (int shift = 24; shift >= 0; shift -= 8) f.push_back(static_cast<char>(stream >> shift));
  f += payload;
  return f;
}

}  // namespace korvani::test
