/*
 * Parses a zip held in memory by finding the end record, walking the central directory it points
 * to, and following each central header to its local header and data. Sizes and CRC come from the
 * central header, while the extended timestamp comes from the local one. Content is inflated or
 * copied, then checked against the CRC before the entry is kept. Separate functions compute the
 * DOS date and time fields expected for a Unix time.
 */
#include "backup/zip_reader.h"

#include <zlib.h>

#include <ctime>
#include <stdexcept>

namespace korvani::test {
namespace {

// Reads little-endian, so bytes 34 12 (hex) give 0x1234. The bounds check here also covers u32,
// which is built from two of these reads.
std::uint32_t u16(std::string_view b, std::size_t at) {
  if (at + 2 > b.size()) throw std::runtime_error("zip: truncated");
  return static_cast<unsigned char>(b[at]) | (static_cast<unsigned char>(b[at + 1]) << 8);
}
std::uint32_t u32(std::string_view b, std::size_t at) { return u16(b, at) | (u16(b, at + 2) << 16); }

// Extra data is a run of blocks, each a 2-byte id, a 2-byte length and a payload. Bit 0 of the
// payload's first byte says a modification time follows, hence the minimum length of 5: one flag
// byte and four of time.
std::optional<std::uint32_t> extended_mtime(std::string_view extra) {
  for (std::size_t at = 0; at + 4 <= extra.size();) {
    auto id = u16(extra, at), len = u16(extra, at + 2);
    if (id == 0x5455 && len >= 5 && (static_cast<unsigned char>(extra[at + 4]) & 1)) return u32(extra, at + 5);
    at += 4 + len;
  }
  return std::nullopt;
}

bool has_zip64_extra(std::string_view extra) {
  for (std::size_t at = 0; at + 4 <= extra.size();) {
    auto id = u16(extra, at), len = u16(extra, at + 2);
    if (id == 0x0001) return true;
    at += 4 + len;
  }
  return false;
}

std::string inflate_raw(std::string_view in, std::size_t size) {
  std::string out(size, '\0');
  z_stream z{};
  // Negative window bits select raw deflate, because zip entries carry no zlib header or trailer.
  if (inflateInit2(&z, -MAX_WBITS) != Z_OK) throw std::runtime_error("zip: inflateInit2");
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  int rc = inflate(&z, Z_FINISH);
  inflateEnd(&z);
  // Both tests are needed: the stream must end, and it must have produced exactly the declared
  // size.
  if (rc != Z_STREAM_END || z.total_out != size) throw std::runtime_error("zip: bad deflate data");
  return out;
}

std::tm utc(std::int64_t t) {
  std::time_t tt = static_cast<std::time_t>(t);
  std::tm tm{};
  ::gmtime_r(&tt, &tm);
  return tm;
}

}  // namespace

std::vector<ZipEntry> read_zip(std::string_view b) {
  if (b.size() < 22) throw std::runtime_error("zip: too short");
  // 22 bytes is the end record without its trailing comment. The search starts at the last place
  // it can fit and steps back over a possible comment; stopping at 0 keeps the unsigned offset
  // from wrapping.
  std::size_t eocd = b.size() - 22;
  while (u32(b, eocd) != 0x06054b50) {
    if (eocd == 0) throw std::runtime_error("zip: no end record");
    --eocd;
  }
  std::size_t count = u16(b, eocd + 10);
  std::size_t at = u32(b, eocd + 16);
  std::vector<ZipEntry> entries;
  for (std::size_t i = 0; i < count; ++i) {
    if (u32(b, at) != 0x02014b50) throw std::runtime_error("zip: bad central header");
    ZipEntry e;
    e.method = static_cast<std::uint16_t>(u16(b, at + 10));
    e.dos_time = static_cast<std::uint16_t>(u16(b, at + 12));
    e.dos_date = static_cast<std::uint16_t>(u16(b, at + 14));
    std::uint32_t crc = u32(b, at + 16), compressed = u32(b, at + 20), size = u32(b, at + 24);
    std::size_t name_len = u16(b, at + 28), extra_len = u16(b, at + 30), comment_len = u16(b, at + 32);
    std::size_t local = u32(b, at + 42);
    e.name = std::string(b.substr(at + 46, name_len));
    e.zip64_marks = has_zip64_extra(b.substr(at + 46 + name_len, extra_len));
    if (u32(b, local) != 0x04034b50) throw std::runtime_error("zip: bad local header");
    // The local header has its own name and extra lengths, which may differ from the central ones,
    // so the data offset must use these.
    std::size_t lname = u16(b, local + 26), lextra = u16(b, local + 28);
    e.zip64_marks = e.zip64_marks || has_zip64_extra(b.substr(local + 30 + lname, lextra));
    e.unix_mtime = extended_mtime(b.substr(local + 30 + lname, lextra));
    auto raw = b.substr(local + 30 + lname + lextra, compressed);
    // substr shortens a range that runs past the end instead of failing, so a cut-off entry shows
    // up as a length mismatch.
    if (raw.size() != compressed) throw std::runtime_error("zip: truncated data");
    if (e.method == 8) e.data = inflate_raw(raw, size);
    else if (e.method == 0) e.data = std::string(raw);
    else throw std::runtime_error("zip: unexpected method");
    if (crc32(0, reinterpret_cast<const Bytef*>(e.data.data()), static_cast<uInt>(e.data.size())) != crc)
      throw std::runtime_error("zip: CRC mismatch in " + e.name);
    entries.push_back(std::move(e));
    at += 46 + name_len + extra_len + comment_len;
  }
  return entries;
}

std::uint16_t dos_date_of(std::int64_t t) {
  auto tm = utc(t);
  // tm_year counts from 1900 and the zip year from 1980, hence the 80. For 2024-03-05 this is
  // 44<<9 | 3<<5 | 5 = 22629.
  return static_cast<std::uint16_t>(((tm.tm_year - 80) << 9) | ((tm.tm_mon + 1) << 5) | tm.tm_mday);
}

std::uint16_t dos_time_of(std::int64_t t) {
  auto tm = utc(t);
  // Seconds are stored in steps of two, so odd ones round down: 13:45:31 gives 13<<11 | 45<<5 | 15
  // = 28079.
  return static_cast<std::uint16_t>((tm.tm_hour << 11) | (tm.tm_min << 5) | (tm.tm_sec / 2));
}

}  // namespace korvani::test
