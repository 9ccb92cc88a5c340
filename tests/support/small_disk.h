// A small disk of a test's own: a tmpfs mounted at a folder (as root only), with a filler file
// that takes its room, so that a test shows what the program does when the disk is full.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

namespace korvani::test {

// A tmpfs of `bytes` mounted at `at`, with one filler file that takes its room. A database
// server left in its "data" folder is stopped before it is unmounted.
class SmallDisk {
 public:
  SmallDisk(std::filesystem::path at, std::size_t bytes);
  ~SmallDisk();
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;

  bool mounted() const { return mounted_; }
  const std::string& error() const { return error_; }
  std::filesystem::path data() const { return at_ / "data"; }
  std::filesystem::path filler() const { return at_ / "filler"; }

  std::uint64_t free_bytes() const;
  // Writes the filler until no byte more fits, then gives `keep` bytes of it back.
  void fill(std::size_t keep = 0);
  void free_all();

 private:
  std::filesystem::path at_;
  bool mounted_ = false;
  std::string error_;
};

}  // namespace korvani::test
