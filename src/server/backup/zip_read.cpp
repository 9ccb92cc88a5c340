#include "server/backup/zip_read.h"

#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <memory>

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

// What the central directory says of one entry, for the entries the library cannot inflate.
struct DirectoryEntry {
  std::string name;
  std::uint16_t method = 0;
  std::uint32_t crc = 0;
  std::uint32_t packed_size = 0;
  std::uint32_t size = 0;
  std::uint32_t local_offset = 0;
};

// The central directory in the order of the entries' local headers, the order the library
// visits them in; empty when it cannot be found (the library then judges the archive).
std::vector<DirectoryEntry> central_directory(std::string_view b) {
  std::vector<DirectoryEntry> out;
  if (b.size() < 22) return out;
  std::size_t end = b.size() - 22, stop = b.size() > 22 + 0xFFFF ? b.size() - 22 - 0xFFFF : 0;
  while (le32(b, end) != 0x06054b50) {
    if (end == stop) return out;
    --end;
  }
  std::size_t count = le16(b, end + 10), at = le32(b, end + 16);
  for (std::size_t i = 0; i < count; ++i) {
    if (at + 46 > b.size() || le32(b, at) != 0x02014b50) return {};
    DirectoryEntry e;
    e.method = static_cast<std::uint16_t>(le16(b, at + 10));
    e.crc = le32(b, at + 16);
    e.packed_size = le32(b, at + 20);
    e.size = le32(b, at + 24);
    std::size_t name_len = le16(b, at + 28), extra = le16(b, at + 30), comment = le16(b, at + 32);
    e.local_offset = le32(b, at + 42);
    if (at + 46 + name_len > b.size()) return {};
    e.name = std::string(b.substr(at + 46, name_len));
    out.push_back(std::move(e));
    at += 46 + name_len + extra + comment;
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const DirectoryEntry& x, const DirectoryEntry& y) { return x.local_offset < y.local_offset; });
  return out;
}

// A Deflate64 entry, inflated by our own decoder and checked against its CRC-32.
std::string inflate_deflate64_entry(std::string_view b, const DirectoryEntry& e, std::uint64_t limit) {
  std::size_t at = e.local_offset;
  if (at + 30 > b.size() || le32(b, at) != 0x04034b50) throw CorruptArchive("local header");
  std::size_t data = at + 30 + le16(b, at + 26) + le16(b, at + 28);
  if (data > b.size() || b.size() - data < e.packed_size) throw CorruptArchive("entry data");
  std::string out;
  out.reserve(std::min<std::uint64_t>(e.size, limit));
  switch (inflate64(b.substr(data, e.packed_size), limit, out)) {
    case InflateStatus::ok: break;
    case InflateStatus::corrupt: throw CorruptArchive("deflate64 data");
    case InflateStatus::too_large: throw CorruptArchive("entry inflates past the bound");
  }
  if (out.size() != e.size || zip_crc32(out) != e.crc) throw CorruptArchive("ZIP bad CRC");
  return out;
}

}  // namespace

bool safe_entry_name(std::string_view name) {
  if (name.empty() || name.front() == '/' || name.front() == '\\') return false;
  return name.find("..") == std::string_view::npos && name.find(':') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

BackupArchiveContent read_backup_archive(std::string_view bytes, const ArchiveBounds& bounds) {
  std::unique_ptr<archive, ReaderDeleter> reader(archive_read_new());
  if (!reader) throw CorruptArchive("zip reader unavailable");
  archive* a = reader.get();
  // Only the central directory is trusted: an archive cut anywhere is refused whole, never read
  // as far as its local headers go.
  archive_read_support_format_zip_seekable(a);
  if (archive_read_open_memory(a, bytes.data(), bytes.size()) != ARCHIVE_OK) corrupt(a, "open");
  BackupArchiveContent content;
  const auto directory = central_directory(bytes);
  std::size_t index = 0, entries = 0;
  std::uint64_t total = 0;
  // Decompressed bytes are counted as they arrive, so a small hostile archive never gets to
  // inflate into all of memory.
  auto read_whole = [&](std::string& out) {
    const DirectoryEntry* own = index < directory.size() && directory[index].method == 9 ? &directory[index] : nullptr;
    if (own) {
      out = inflate_deflate64_entry(bytes, *own, std::min(bounds.entry_bytes, bounds.total_bytes - total));
      total += out.size();
      return;
    }
    std::uint64_t entry = 0;
    char buffer[64 * 1024];
    while (true) {
      la_ssize_t n = archive_read_data(a, buffer, sizeof buffer);
      if (n == 0) return;
      if (n < 0) corrupt(a, "read");
      entry += static_cast<std::uint64_t>(n);
      total += static_cast<std::uint64_t>(n);
      if (entry > bounds.entry_bytes || total > bounds.total_bytes)
        throw CorruptArchive("entry inflates past the bound");
      out.append(buffer, static_cast<std::size_t>(n));
    }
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
    if (index < directory.size() && directory[index].method == 9 && directory[index].name != name)
      throw CorruptArchive("central directory out of order");
    if (!safe_entry_name(name)) continue;
    if (name == "database.sql") {
      std::string dump;
      read_whole(dump);
      content.dump = std::move(dump);
      continue;
    }
    if (starts_with(name, "product_images/") || starts_with(name, "attachments/")) {
      const bool folder = name.back() == '/' || name.back() == '\\';
      const auto type = archive_entry_filetype(entry);
      if (folder || type == AE_IFLNK || (type != 0 && type != AE_IFREG)) continue;
      std::string data;
      read_whole(data);
      content.media.emplace_back(std::string(name), std::move(data));
    }
  }
  return content;
}

}  // namespace korvani::backup
