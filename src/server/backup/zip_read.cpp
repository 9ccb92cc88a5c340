#include "server/backup/zip_read.h"

#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstdint>
#include <memory>
#include <optional>

#include "server/backup/inflate64.h"

namespace korvani::backup {
namespace {

struct ReaderDeleter {
  void operator()(archive* a) const { archive_read_free(a); }
};

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

[[noreturn]] void corrupt(archive* a, std::string_view what) {
  const char* text = a ? archive_error_string(a) : nullptr;
  throw CorruptArchive(std::string(what) + (text ? std::string(": ") + text : std::string()));
}

std::uint32_t le16(std::string_view b, std::size_t at) {
  return static_cast<unsigned char>(b[at]) | (static_cast<unsigned>(static_cast<unsigned char>(b[at + 1])) << 8);
}
std::uint32_t le32(std::string_view b, std::size_t at) { return le16(b, at) | (le16(b, at + 2) << 16); }

std::uint64_t le64(std::string_view b, std::size_t at) {
  return static_cast<std::uint64_t>(le32(b, at)) | (static_cast<std::uint64_t>(le32(b, at + 4)) << 32);
}

// What the central directory says of one entry.
struct DirectoryEntry {
  std::string name;
  std::uint16_t method = 0;
  std::uint32_t crc = 0;
  std::uint64_t packed_size = 0;
  std::uint64_t size = 0;
  std::uint64_t local_offset = 0;
};

// Whether `n` bytes from `at` lie inside a buffer of `size` bytes; `at` comes from the archive
// (64 bits in zip64) and must not wrap the sum.
bool holds(std::uint64_t at, std::uint64_t n, std::size_t size) { return at <= size && size - at >= n; }

// The central directory in the order of the entries' local headers, the order the library
// visits them in; nothing when it cannot be read whole. Sizes and offsets too large for the
// classic fields are taken from the entry's zip64 field.
std::optional<std::vector<DirectoryEntry>> central_directory(std::string_view b) {
  if (b.size() < 22) return std::nullopt;
  std::size_t end = b.size() - 22, stop = b.size() > 22 + 0xFFFF ? b.size() - 22 - 0xFFFF : 0;
  while (le32(b, end) != 0x06054b50) {
    if (end == stop) return std::nullopt;
    --end;
  }
  std::uint64_t count = le16(b, end + 10), at = le32(b, end + 16);
  if ((count == 0xFFFF || at == 0xFFFFFFFFu) && end >= 20 && le32(b, end - 20) == 0x07064b50) {
    const std::uint64_t z = le64(b, end - 20 + 8);
    if (!holds(z, 56, b.size()) || le32(b, static_cast<std::size_t>(z)) != 0x06064b50) return std::nullopt;
    count = le64(b, static_cast<std::size_t>(z) + 32);
    at = le64(b, static_cast<std::size_t>(z) + 48);
  }
  // Each entry takes 46 bytes at least: a count beyond that is a lie, not a reason to allocate.
  if (count > b.size() / 46 + 1) return std::nullopt;
  std::vector<DirectoryEntry> out;
  out.reserve(static_cast<std::size_t>(count));
  for (std::uint64_t i = 0; i < count; ++i) {
    if (!holds(at, 46, b.size()) || le32(b, static_cast<std::size_t>(at)) != 0x02014b50) return std::nullopt;
    const auto p = static_cast<std::size_t>(at);
    DirectoryEntry e;
    e.method = static_cast<std::uint16_t>(le16(b, p + 10));
    e.crc = le32(b, p + 16);
    e.packed_size = le32(b, p + 20);
    e.size = le32(b, p + 24);
    std::size_t name_len = le16(b, p + 28), extra = le16(b, p + 30), comment = le16(b, p + 32);
    e.local_offset = le32(b, p + 42);
    if (p + 46 + name_len + extra > b.size()) return std::nullopt;
    e.name = std::string(b.substr(p + 46, name_len));
    // The zip64 field holds, in this order, only the values whose classic field is all ones.
    for (std::size_t x = p + 46 + name_len, x_end = x + extra; x + 4 <= x_end;) {
      const std::size_t id = le16(b, x), len = le16(b, x + 2);
      if (x + 4 + len > x_end) break;
      if (id == 0x0001) {
        std::size_t f = x + 4, f_end = f + len;
        auto take = [&](std::uint64_t& v) {
          if (v != 0xFFFFFFFFu || f + 8 > f_end) return;
          v = le64(b, f);
          f += 8;
        };
        take(e.size);
        take(e.packed_size);
        take(e.local_offset);
      }
      x += 4 + len;
    }
    out.push_back(std::move(e));
    at += 46 + name_len + extra + comment;
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const DirectoryEntry& x, const DirectoryEntry& y) { return x.local_offset < y.local_offset; });
  return out;
}

// A Deflate64 entry, inflated by our own decoder into the sink and checked against its CRC-32.
void inflate_deflate64_entry(std::string_view b, const DirectoryEntry& e, std::uint64_t limit, ArchiveEntrySink& sink) {
  const std::uint64_t at = e.local_offset;
  if (!holds(at, 30, b.size()) || le32(b, static_cast<std::size_t>(at)) != 0x04034b50) throw CorruptArchive("local header");
  const std::size_t p = static_cast<std::size_t>(at);
  std::size_t data = p + 30 + le16(b, p + 26) + le16(b, p + 28);
  if (data > b.size() || b.size() - data < e.packed_size) throw CorruptArchive("entry data");
  std::uint64_t size = 0;
  std::uint32_t crc = 0;
  const InflateSink out = [&](std::string_view piece) {
    size += piece.size();
    crc = zip_crc32_update(crc, piece);
    sink.write(piece);
  };
  switch (inflate64(b.substr(data, static_cast<std::size_t>(e.packed_size)), limit, out)) {
    case InflateStatus::ok: break;
    case InflateStatus::corrupt: throw CorruptArchive("deflate64 data");
    case InflateStatus::too_large: throw ArchiveTooLarge("entry inflates past the bound");
  }
  if (size != e.size || crc != e.crc) throw CorruptArchive("ZIP bad CRC");
}

// Whatever the sink is given, kept in memory.
class MemorySink : public ArchiveEntrySink {
 public:
  BackupArchiveContent content;
  void begin(std::string_view name, bool media) override {
    media_ = media;
    name_ = std::string(name);
    data_.clear();
  }
  void write(std::string_view piece) override { data_.append(piece); }
  void end() override {
    if (media_) content.media.emplace_back(std::move(name_), std::move(data_));
    else content.dump = std::move(data_);
    data_ = std::string();
  }

 private:
  bool media_ = false;
  std::string name_, data_;
};

}  // namespace

bool safe_entry_name(std::string_view name) {
  if (name.empty() || name.front() == '/' || name.front() == '\\') return false;
  return name.find("..") == std::string_view::npos && name.find(':') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

namespace {

// A file of a media folder that a restore would put back (a folder entry is none).
bool media_name(std::string_view name) {
  return safe_entry_name(name) && (starts_with(name, "product_images/") || starts_with(name, "attachments/")) &&
         name.back() != '/' && name.back() != '\\';
}

}  // namespace

void read_backup_archive(std::string_view bytes, ArchiveEntrySink& sink, const ArchiveBounds& bounds) {
  // Only the central directory is trusted: an archive cut anywhere is refused whole, never read
  // as far as its local headers go; its sizes are judged before a byte is inflated.
  const auto directory = central_directory(bytes);
  if (!directory) throw CorruptArchive("central directory");
  const std::uint64_t ratio_bound =
      std::max<std::uint64_t>(bounds.ratio_free_bytes, bytes.size() > UINT64_MAX / std::max<std::uint64_t>(bounds.ratio, 1)
                                                           ? UINT64_MAX
                                                           : bounds.ratio * bytes.size());
  const std::uint64_t total_bound = std::min(bounds.total_bytes, ratio_bound);
  std::uint64_t declared = 0;
  std::size_t media_listed = 0;
  for (const auto& e : *directory) {
    if (e.size > bounds.entry_bytes) throw ArchiveTooLarge("an entry declares more than the bound");
    declared += e.size;  // each below 2^32 here, so the sum cannot wrap within the count bound
    if (declared > total_bound) throw ArchiveTooLarge("the entries declare more than the bound");
    if (media_name(e.name) && ++media_listed > bounds.media_entries)
      throw TooManyMediaEntries("more than " + std::to_string(bounds.media_entries) + " media entries");
  }

  std::unique_ptr<archive, ReaderDeleter> reader(archive_read_new());
  if (!reader) throw CorruptArchive("zip reader unavailable");
  archive* a = reader.get();
  archive_read_support_format_zip_seekable(a);
  if (archive_read_open_memory(a, bytes.data(), bytes.size()) != ARCHIVE_OK) corrupt(a, "open");
  std::size_t index = 0, entries = 0, media_read = 0;
  std::uint64_t total = 0;
  // Inflated bytes are counted as they arrive: an entry that inflates past its declared size
  // (or the whole past the bound) is stopped there, whatever its directory said.
  auto stream = [&](archive_entry* entry, std::string_view name, bool media) {
    const DirectoryEntry* listed = index < directory->size() ? &(*directory)[index] : nullptr;
    std::uint64_t cap = std::min(bounds.entry_bytes, total_bound - total);
    if (archive_entry_size_is_set(entry) && archive_entry_size(entry) >= 0)
      cap = std::min<std::uint64_t>(cap, static_cast<std::uint64_t>(archive_entry_size(entry)));
    else if (listed && listed->name == name)
      cap = std::min(cap, listed->size);
    sink.begin(name, media);
    if (listed && listed->method == 9) {
      inflate_deflate64_entry(bytes, *listed, std::min(cap, listed->size), sink);
      total += listed->size;
      sink.end();
      return;
    }
    std::uint64_t got = 0;
    char buffer[64 * 1024];
    while (true) {
      la_ssize_t n = archive_read_data(a, buffer, sizeof buffer);
      if (n == 0) break;
      if (n < 0) corrupt(a, "read");
      got += static_cast<std::uint64_t>(n);
      if (got > cap) throw ArchiveTooLarge("entry inflates past the bound");
      sink.write(std::string_view(buffer, static_cast<std::size_t>(n)));
    }
    total += got;
    sink.end();
  };
  while (true) {
    archive_entry* entry = nullptr;
    int r = archive_read_next_header(a, &entry);
    if (r == ARCHIVE_EOF) break;
    if (r != ARCHIVE_OK) corrupt(a, "header");
    index = entries++;
    if (archive_entry_is_encrypted(entry)) throw CorruptArchive("encrypted entry");
    const char* raw = archive_entry_pathname(entry);
    std::string_view name = raw ? raw : "";
    if (index < directory->size() && (*directory)[index].method == 9 && (*directory)[index].name != name)
      throw CorruptArchive("central directory out of order");
    if (!safe_entry_name(name)) continue;
    if (name == "database.sql") {
      stream(entry, name, false);
      continue;
    }
    if (media_name(name)) {
      const auto type = archive_entry_filetype(entry);
      if (type == AE_IFLNK || (type != 0 && type != AE_IFREG)) continue;
      // The reader's entries are the directory's, but a count is only trusted where it is used.
      if (++media_read > bounds.media_entries)
        throw TooManyMediaEntries("more than " + std::to_string(bounds.media_entries) + " media entries");
      stream(entry, name, true);
    }
  }
}

std::size_t media_entry_bound() {
#ifndef KORVANI_TEST_HOOKS
  return kMaxArchiveMediaEntries;
#else
  // The test build lets a test lower the bound, to show both sides of it with a few files.
  static const std::size_t bound = [] {
    const char* text = std::getenv("KORVANI_TEST_MEDIA_ENTRIES");
    if (!text || !*text) return kMaxArchiveMediaEntries;
    char* end = nullptr;
    errno = 0;
    const unsigned long long value = std::strtoull(text, &end, 10);
    if (errno != 0 || *end != '\0' || value >= kMaxArchiveMediaEntries) return kMaxArchiveMediaEntries;
    return static_cast<std::size_t>(value);
  }();
  return bound;
#endif
}

BackupArchiveContent read_backup_archive(std::string_view bytes, const ArchiveBounds& bounds) {
  MemorySink sink;
  read_backup_archive(bytes, sink, bounds);
  return std::move(sink.content);
}

}  // namespace korvani::backup
