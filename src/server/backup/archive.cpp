#include "server/backup/archive.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <system_error>
#include <vector>

#include "server/backup/dump.h"
#include "server/backup/folder.h"
#include "server/backup/zip_read.h"
#include "server/data_folder.h"
#include "server/error.h"
#include "server/files.h"
#include "server/text.h"

namespace fs = std::filesystem;

namespace korvani::backup {
namespace {

// The zip fields are 32 bits wide without the large-file marks.
constexpr std::uint64_t kZipEntryLimit = 0xFFFFFFFFull;
constexpr std::time_t kZipEpoch = 315532800;  // 1980-01-01 00:00:00 UTC
static_assert(kMaxArchiveMediaEntries == 1'000'000, "the refusal text names the bound");

struct ArchiveDeleter {
  void operator()(archive* a) const { archive_write_free(a); }
};
struct EntryDeleter {
  void operator()(archive_entry* e) const { archive_entry_free(e); }
};

la_ssize_t append_to_string(archive*, void* client, const void* buffer, std::size_t length) {
  static_cast<std::string*>(client)->append(static_cast<const char*>(buffer), length);
  return static_cast<la_ssize_t>(length);
}

[[noreturn]] void fail(archive* a, const std::string& what) {
  const char* text = archive_error_string(a);
  throw Error::with_cause(what, text ? text : "zip writer error");
}

// libarchive fills the zip's date fields from local time; shift the moment so that they show
// the UTC time, the time base the archive format promises.
std::time_t as_zip_fields_time(std::time_t now) {
  if (now < kZipEpoch) now = kZipEpoch;
  std::tm local{};
  ::localtime_r(&now, &local);
  return now - local.tm_gmtoff;
}

std::uint32_t get16(std::string_view b, std::size_t at) {
  return static_cast<unsigned char>(b[at]) | (static_cast<unsigned char>(b[at + 1]) << 8);
}
std::uint32_t get32(std::string_view b, std::size_t at) { return get16(b, at) | (get16(b, at + 2) << 16); }

// Puts the true moment into every extended-timestamp field ("UT") of the finished archive.
// libarchive fills both the zip's date fields and that field from one time; the date fields
// were given a shifted time so that they read as UTC, and the Unix field must not carry it.
void restore_unix_times(std::string& zip, std::uint32_t moment) {
  auto fix_extra = [&](std::size_t at, std::size_t length) {
    for (std::size_t end = at + length; at + 4 <= end;) {
      const auto id = get16(zip, at), size = get16(zip, at + 2);
      if (id == 0x5455 && size >= 5 && at + 9 <= end && (static_cast<unsigned char>(zip[at + 4]) & 1))
        for (int i = 0; i < 4; ++i) zip[at + 5 + i] = static_cast<char>((moment >> (8 * i)) & 0xFF);
      at += 4 + size;
    }
  };
  if (zip.size() < 22) return;
  std::size_t end_record = zip.size() - 22;
  while (get32(zip, end_record) != 0x06054b50) {
    if (end_record == 0) return;
    --end_record;
  }
  const std::size_t entries = get16(zip, end_record + 10);
  std::size_t at = get32(zip, end_record + 16);
  for (std::size_t i = 0; i < entries && at + 46 <= zip.size() && get32(zip, at) == 0x02014b50; ++i) {
    const std::size_t name = get16(zip, at + 28), extra = get16(zip, at + 30), comment = get16(zip, at + 32);
    fix_extra(at + 46 + name, extra);
    const std::size_t local = get32(zip, at + 42);
    if (local + 30 <= zip.size() && get32(zip, local) == 0x04034b50)
      fix_extra(local + 30 + get16(zip, local + 26), get16(zip, local + 28));
    at += 46 + name + extra + comment;
  }
}

Error too_large(const std::string& name) {
  return Error("Không nén được " + name + ": tệp từ 4 GiB trở lên cần ZIP64, định dạng sao lưu không dùng");
}

void start_entry(archive* a, const std::string& name, std::optional<std::uint64_t> size, std::time_t when) {
  std::unique_ptr<archive_entry, EntryDeleter> entry(archive_entry_new());
  archive_entry_set_pathname_utf8(entry.get(), name.c_str());
  archive_entry_set_filetype(entry.get(), AE_IFREG);
  archive_entry_set_perm(entry.get(), 0644);
  if (size) archive_entry_set_size(entry.get(), static_cast<la_int64_t>(*size));
  archive_entry_set_mtime(entry.get(), when, 0);
  if (archive_write_header(a, entry.get()) != ARCHIVE_OK) fail(a, "Không nén được " + name);
}

void write_data(archive* a, const std::string& name, std::string_view bytes) {
  // libarchive takes at most what fits a signed size per call.
  constexpr std::size_t kChunk = std::size_t(1) << 30;
  for (std::size_t at = 0; at < bytes.size(); at += kChunk) {
    auto part = bytes.substr(at, kChunk);
    if (archive_write_data(a, part.data(), part.size()) < 0) fail(a, "Không nén được " + name);
  }
}

void add_entry(archive* a, const std::string& name, std::string_view bytes, std::time_t when) {
  if (bytes.size() >= kZipEntryLimit) throw too_large(name);
  start_entry(a, name, bytes.size(), when);
  write_data(a, name, bytes);
  if (archive_write_finish_entry(a) != ARCHIVE_OK) fail(a, "Không nén được " + name);
}

// Each media file an archive of `data_dir` takes, in the order it takes them: the regular
// files directly inside each media folder (links followed), a half-written one left out, as a
// restore must never bring it back.
template <class F>
void for_each_media_file(const fs::path& data_dir, F&& take) {
  for (auto folder : kMediaFolders) {
    const auto dir = data_dir / std::string(folder);
    std::error_code ec;
    if (!fs::is_directory(dir, ec)) continue;
    auto it = fs::directory_iterator(dir, ec);
    if (ec) continue;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      std::error_code e2;
      if (!fs::is_regular_file(it->path(), e2)) continue;  // follows links
      auto name = it->path().filename().string();
      if (!is_valid_utf8(name) || unfinished_write(name)) continue;
      take(folder, name, it->path());
    }
  }
}

// Every media file the archive would take, counted to the end: for the refusal's text alone.
std::size_t all_media_files(const fs::path& data_dir) {
  std::size_t count = 0;
  for_each_media_file(data_dir, [&](std::string_view, const std::string&, const fs::path&) { ++count; });
  return count;
}

std::string read_whole_file(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw Error::with_cause("Không đọc được " + path.string(), std::strerror(errno));
  std::string bytes;
  bool ok = read_fd(fd, bytes);
  int err = errno;
  ::close(fd);
  if (!ok) throw Error::with_cause("Không đọc được " + path.string(), std::strerror(err));
  return bytes;
}

}  // namespace

struct BackupZipWriter::Impl {
  std::string out;
  std::unique_ptr<archive, ArchiveDeleter> zip{archive_write_new()};
  std::time_t when = 0;    // what the date fields are filled from
  std::time_t moment = 0;  // the true time of every entry
  DumpSecretFilter filter;
  std::uint64_t dump_size = 0;

  void write_kept(std::string_view kept) {
    dump_size += kept.size();
    if (dump_size >= kZipEntryLimit) throw too_large(std::string(kDumpEntryName));
    write_data(zip.get(), std::string(kDumpEntryName), kept);
  }
};

BackupZipWriter::BackupZipWriter(std::time_t now) : impl_(std::make_unique<Impl>()) {
  auto* a = impl_->zip.get();
  impl_->moment = std::max(now, kZipEpoch);
  impl_->when = as_zip_fields_time(now);
  if (!a) throw Error("zip writer unavailable");
  if (archive_write_set_format_zip(a) != ARCHIVE_OK ||
      archive_write_set_options(a, "zip:compression=deflate,zip:compression-level=6,zip:!zip64") != ARCHIVE_OK ||
      archive_write_set_bytes_per_block(a, 0) != ARCHIVE_OK ||
      archive_write_open2(a, &impl_->out, nullptr, append_to_string, nullptr, nullptr) != ARCHIVE_OK)
    fail(a, "Không tạo được file nén");
  // Its length is known only at its end: the zip records it after the data.
  start_entry(a, std::string(kDumpEntryName), std::nullopt, impl_->when);
}

BackupZipWriter::~BackupZipWriter() = default;

void BackupZipWriter::write_dump(std::string_view piece) {
  impl_->filter.feed(piece, [this](std::string_view kept) { impl_->write_kept(kept); });
}

std::uint64_t BackupZipWriter::dump_size() const { return impl_->dump_size; }

std::string BackupZipWriter::finish(const fs::path& data_dir) {
  auto* a = impl_->zip.get();
  impl_->filter.finish([this](std::string_view kept) { impl_->write_kept(kept); });
  if (archive_write_finish_entry(a) != ARCHIVE_OK) fail(a, "Không nén được " + std::string(kDumpEntryName));
  // The files may have grown in number since they were counted: the bound holds all the same.
  const std::size_t bound = media_entry_bound();
  std::size_t added = 0;
  for_each_media_file(data_dir, [&](std::string_view folder, const std::string& name, const fs::path& path) {
    if (++added > bound) throw TooManyMediaFiles(std::max(added, all_media_files(data_dir)), bound);
    add_entry(a, std::string(folder) + "/" + name, read_whole_file(path), impl_->when);
  });
  if (archive_write_close(a) != ARCHIVE_OK) fail(a, "Không tạo được file nén");
  restore_unix_times(impl_->out, static_cast<std::uint32_t>(impl_->moment));
  return std::move(impl_->out);
}

std::string too_many_media_files_text(std::size_t count, std::size_t bound) {
  return "Có quá nhiều ảnh/tệp đính kèm (" + format_thousands(static_cast<std::int64_t>(count)) + " tệp, tối đa " +
         format_thousands(static_cast<std::int64_t>(bound)) +
         " tệp) nên KHÔNG sao lưu được: bản sao lưu như vậy sẽ không khôi phục lại được. Hãy xoá bớt ảnh/tệp đính kèm "
         "không dùng rồi sao lưu lại.";
}

std::size_t count_media_files(const fs::path& data_dir) {
  const std::size_t bound = media_entry_bound();
  std::size_t count = 0;
  for_each_media_file(data_dir, [&](std::string_view, const std::string&, const fs::path&) {
    if (++count > bound) throw TooManyMediaFiles(std::max(count, all_media_files(data_dir)), bound);
  });
  return count;
}

BuiltArchive build_backup_archive(const std::function<void(const DumpSink&)>& dump, const fs::path& data_dir,
                                  std::string_view log_target, std::time_t now) {
  count_media_files(data_dir);
  BackupZipWriter writer(now);
  dump([&](std::string_view piece) { writer.write_dump(piece); });
  BuiltArchive built;
  built.dump_size = writer.dump_size();
  log_stage(log_target, "đã dump CSDL", built.dump_size);
  built.bytes = writer.finish(data_dir);
  log_stage(log_target, "đã nén", built.bytes.size());
  return built;
}

}  // namespace korvani::backup
