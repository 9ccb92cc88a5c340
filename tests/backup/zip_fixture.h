// Zip archives made entry by entry for the restore tests, by tests/backup/zip_fixtures.py
// (python3, with the zstd program for Zstandard entries).
#pragma once

#include <string>
#include <vector>

namespace korvani::test {

struct FixtureEntry {
  std::string name;
  std::string data;
  int method = 8;  // 0 stored, 8 deflate, 9 deflate64, 12 bzip2, 14 lzma, 93 zstd, 95 xz
  bool link = false;
  bool encrypted = false;
  bool bad_crc = false;
};

// The archive's bytes; throws std::runtime_error when the generator fails.
std::string make_zip(const std::vector<FixtureEntry>& entries);

}  // namespace korvani::test
