// A decoder of Deflate64 (zip method 9), which no system library here reads: deflate with a
// 64 KiB window, a length code that carries 16 extra bits and two more distance codes.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace korvani::backup {

enum class InflateStatus { ok, corrupt, too_large };

// Decodes the raw stream into `out` (appended), stopping with too_large as soon as the output
// would pass `limit` bytes.
InflateStatus inflate64(std::string_view in, std::uint64_t limit, std::string& out);
// The same with the output handed to `sink` piece by piece as it is made.
using InflateSink = std::function<void(std::string_view)>;
InflateStatus inflate64(std::string_view in, std::uint64_t limit, const InflateSink& sink);

// The CRC-32 of zip entries.
std::uint32_t zip_crc32(std::string_view bytes);
// The CRC-32 of what `crc_so_far` covered followed by `bytes` (0 for nothing yet).
std::uint32_t zip_crc32_update(std::uint32_t crc_so_far, std::string_view bytes);

}  // namespace korvani::backup
