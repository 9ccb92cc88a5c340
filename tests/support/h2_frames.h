// Test support: HTTP/2 frames and HPACK fields written by hand, for what a client library
// never sends (a head that trickles in, a field longer than a decoder takes, streams that
// send their head and nothing more).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace korvani::test {

constexpr std::uint8_t kH2Data = 0x0, kH2Headers = 0x1, kH2Rst = 0x3, kH2Settings = 0x4, kH2Ping = 0x6,
                       kH2Goaway = 0x7, kH2Continuation = 0x9;
constexpr std::uint8_t kH2EndStream = 0x1, kH2Ack = 0x1, kH2EndHeaders = 0x4;
constexpr std::string_view kH2Preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

// An HPACK integer with an N-bit prefix, its first byte's other bits `first`.
void hpack_int(std::string& out, std::uint8_t first, int prefix, std::size_t value);
// A field with a literal name, added to the decoder's table or not.
std::string hpack_field(std::string_view name, std::string_view value, bool indexed = false);
std::string h2_frame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream, std::string_view payload);

}  // namespace korvani::test
