// A small zip reader of the tests' own, written from the format, so that what the program's
// zip writer produces is checked by a reader that is not the same library.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvani::test {

struct ZipEntry {
  std::string name;
  std::string data;        // inflated, CRC-32 checked
  std::uint16_t method = 0;
  std::uint16_t dos_time = 0;
  std::uint16_t dos_date = 0;
  bool zip64_marks = false;  // a ZIP64 extra field in the central or local header
  std::optional<std::uint32_t> unix_mtime;  // the extended-timestamp field of the local header
};

// Every entry in central-directory order; throws std::runtime_error on a malformed archive.
std::vector<ZipEntry> read_zip(std::string_view bytes);

// The zip date and time fields of a Unix time read in UTC.
std::uint16_t dos_date_of(std::int64_t unix_seconds);
std::uint16_t dos_time_of(std::int64_t unix_seconds);

}  // namespace korvani::test
