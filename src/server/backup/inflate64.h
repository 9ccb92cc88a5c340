// A decoder of Deflate64 (zip method 9), which no system library here reads: deflate with a
// 64 KiB window, a length code that carries 16 extra bits and two more distance codes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace korvani::backup {

enum class InflateStatus { ok, corrupt, too_large };

// Decodes the raw stream into `out` (appended), stopping with too_large as soon as the output
// would pass `limit` bytes.
InflateStatus inflate64(std::string_view in, std::uint64_t limit, std::string& out);

// The CRC-32 of zip entries.
std::uint32_t zip_crc32(std::string_view bytes);

}  // namespace korvani::backup
