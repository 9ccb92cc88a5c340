// A backup's entries as they inflate, each to a staging file: the dump judged and written for
// psql in a restricted section of its own, each media file to a file of its own; and the files
// of one attempt, removed on every way out.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "server/backup/zip_read.h"
#include "server/error.h"
#include "server/files.h"
#include "server/restore/dump_check.h"

namespace korvani::restore {

namespace fs = std::filesystem;

// A folder of our own, 0700; an existing link in its place is refused.
void ensure_private_dir(const fs::path& dir);

// A file of our own written piece by piece through a buffer; closed (or removed by the
// caller's clean-up) at the end.
class StagedWriter {
 public:
  StagedWriter() = default;
  StagedWriter(const StagedWriter&) = delete;
  StagedWriter& operator=(const StagedWriter&) = delete;
  ~StagedWriter() {
    if (fd_ >= 0) ::close(fd_);
  }
  void open(const fs::path& path) {
    close();
    path_ = path;
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd_ < 0) throw Error::with_cause("Không ghi được " + path.string(), std::strerror(errno));
    ::fchmod(fd_, 0600);
  }
  void write(std::string_view bytes) {
    if (buffer_.size() + bytes.size() > kBuffer) flush();
    if (bytes.size() >= kBuffer) {
      write_all(bytes);
      return;
    }
    buffer_.append(bytes);
  }
  // `sync`: on the disk before this returns, for a file that must outlive a crash.
  void close(bool sync = false) {
    if (fd_ < 0) return;
    flush();
    const int fd = fd_;
    fd_ = -1;
    const bool synced = !sync || ::fsync(fd) == 0;
    if (::close(fd) != 0 || !synced) throw Error::with_cause("Không ghi được " + path_.string(), std::strerror(errno));
  }

 private:
  static constexpr std::size_t kBuffer = 1 << 20;
  void flush() {
    write_all(buffer_);
    buffer_.clear();
  }
  void write_all(std::string_view bytes) {
    if (!write_fd(fd_, bytes)) throw Error::with_cause("Không ghi được " + path_.string(), std::strerror(errno));
  }
  int fd_ = -1;
  fs::path path_;
  std::string buffer_;
};

// The dump as psql is given it, made as it streams in: the dump's own \restrict and \unrestrict
// lines dropped (outside COPY data) and the whole inside a restricted section under our key.
// `Out` takes the text piece by piece (a staging file).
template <class Out>
class RestrictedDump {
 public:
  RestrictedDump(Out& out, std::string_view key) : out_(out), key_(key) { out_.write("\\restrict " + key_ + "\n"); }
  void write(std::string_view piece) {
    for (std::size_t at = 0; at < piece.size();) {
      if (!deciding_) {
        // The rest of a line already judged: straight through to its end.
        auto lf = piece.find('\n', at);
        auto end = lf == std::string_view::npos ? piece.size() : lf + 1;
        out_.write(piece.substr(at, end - at));
        ends_in_newline_ = piece[end - 1] == '\n';
        if (lf != std::string_view::npos) deciding_ = true;
        at = end;
        continue;
      }
      // A line that cannot be a meta-command, a COPY head or the end of COPY data is judged by
      // its first byte: the rows of COPY data, nearly all of a dump, go straight through.
      if (line_.empty() && piece[at] != '\\' && (in_copy_ || piece[at] != 'C')) {
        deciding_ = false;
        continue;
      }
      const char c = piece[at++];
      line_ += c;
      if (c == '\n') {
        decide(true);
      } else if (line_.size() >= kPrefix && line_[0] != '\\' && !may_be_index_line()) {
        decide(false);
      } else if (line_.size() >= kLongestMeta) {
        decide(false);
      }
    }
  }
  void finish() {
    if (deciding_ && !line_.empty()) decide(true);
    if (!ends_in_newline_) out_.write("\n");
    out_.write("\\unrestrict " + key_ + "\n");
  }

 private:
  // Enough to tell a COPY line and the end of COPY data from others; a backslash line is held
  // to its end (up to a length no meta-command line of pg_dump reaches).
  static constexpr std::size_t kPrefix = 8;
  static constexpr std::size_t kLongestMeta = 4096;
  // A plain index is of no use to the copy: nothing run there reads enough rows to want it,
  // and its sort is load time spent for nothing. So it is made over no row (`WHERE false`, one scan
  // of the table and no sort): its name stands for the migration run's `IF NOT EXISTS`, the
  // statements that name it still apply, and the shop builds its own indexes from its own
  // catalog. Unique indexes, keys and partial indexes stay as the file makes them. The text
  // added is only `WHERE false` before the statement's end, so it changes no meaning beyond
  // the index the line makes.
  static constexpr std::string_view kPlainIndex = "CREATE INDEX ";
  bool may_be_index_line() const {
    const auto n = std::min(line_.size(), kPlainIndex.size());
    return std::string_view(line_).substr(0, n) == kPlainIndex.substr(0, n);
  }
  static bool is_whole_plain_index(std::string_view bare) {
    if (!bare.starts_with(kPlainIndex) || !bare.ends_with(");")) return false;
    std::string lower(bare);
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return lower.find("where") == std::string::npos;
  }
  void decide(bool whole) {
    std::string_view line = line_;
    std::string_view bare = line;
    while (!bare.empty() && (bare.back() == '\n' || bare.back() == '\r')) bare.remove_suffix(1);
    bool keep = true;
    if (in_copy_) {
      if (whole && bare == "\\.") in_copy_ = false;
    } else if (bare.starts_with("COPY ")) {
      in_copy_ = true;
    } else if (whole && is_restrict_line(bare)) {
      keep = false;
    }
    if (keep && whole && !in_copy_ && is_whole_plain_index(bare)) {
      out_.write(bare.substr(0, bare.size() - 1));
      out_.write(" WHERE false;");
      out_.write(line.substr(bare.size()));
      ends_in_newline_ = line.back() == '\n';
    } else if (keep) {
      out_.write(line);
      ends_in_newline_ = line.back() == '\n';
    }
    deciding_ = whole;
    line_.clear();
  }
  Out& out_;
  std::string key_, line_;
  bool in_copy_ = false, deciding_ = true, ends_in_newline_ = true;
};

// The restricted dump written to a staging file.
class RestrictedDumpWriter {
 public:
  void open(const fs::path& path, std::string_view key) {
    out_.open(path);
    dump_.emplace(out_, key);
  }
  void write(std::string_view piece) { dump_->write(piece); }
  void close() {
    dump_->finish();
    dump_.reset();
    out_.close();
  }

 private:
  StagedWriter out_;
  std::optional<RestrictedDump<StagedWriter>> dump_;
};

// The entries of an archive as they inflate: the dump judged and written for psql, each media
// file to a staging file of its own.
class StagingSink : public backup::ArchiveEntrySink {
 public:
  StagingSink(fs::path dump_file, fs::path media_dir, std::string key)
      : dump_file_(std::move(dump_file)), media_dir_(std::move(media_dir)), key_(std::move(key)) {}

  void begin(std::string_view name, bool media) override {
    media_ = media;
    if (media) {
      if (staged.empty()) ensure_private_dir(media_dir_);
      auto path = media_dir_ / std::to_string(staged.size());
      media_out_.open(path);
      staged.push_back({std::string(name), path});
      return;
    }
    // A later database.sql replaces an earlier one.
    check = std::make_unique<DumpCheck>();
    dump_out_.open(dump_file_, key_);
    dump_bytes = 0;
    has_dump = false;
  }
  void write(std::string_view piece) override {
    if (media_) {
      media_out_.write(piece);
      return;
    }
    check->feed(piece);
    dump_out_.write(piece);
    dump_bytes += piece.size();
  }
  void end() override {
    if (media_) {
      media_out_.close();
      return;
    }
    dump_out_.close();
    has_dump = true;
  }

  struct Staged {
    std::string name;
    fs::path path;
  };
  std::vector<Staged> staged;
  std::unique_ptr<DumpCheck> check;
  bool has_dump = false;
  std::uint64_t dump_bytes = 0;

 private:
  fs::path dump_file_, media_dir_;
  std::string key_;
  bool media_ = false;
  StagedWriter media_out_;
  RestrictedDumpWriter dump_out_;
};

using StagedFile = StagingSink::Staged;

// The files of one attempt under restore-tmp, removed on every way out; the folder itself goes
// too when this attempt made it and nothing else is in it. What psql reads lies in a folder of
// its own, which is handed to the database server's account for the load.
class AttemptFiles {
 public:
  AttemptFiles(fs::path tmp, bool made_tmp, const std::string& id)
      : tmp_(std::move(tmp)), made_tmp_(made_tmp), load(tmp_ / ("load_" + id)), dump(load / kDumpName),
        media(tmp_ / ("media_" + id)) {}
  AttemptFiles(const AttemptFiles&) = delete;
  AttemptFiles& operator=(const AttemptFiles&) = delete;
  ~AttemptFiles() {
    remove_working();
    remove_media();
    if (made_tmp_) {
      std::error_code ec;
      fs::remove(tmp_, ec);  // only when empty
    }
  }
  void remove_working() const {
    std::error_code ec;
    fs::remove_all(load, ec);
  }
  void remove_media() const {
    if (keep_media_) return;
    std::error_code ec;
    fs::remove_all(media, ec);
  }
  // Rows that may have committed name the staged media: they stay for the next start's placement.
  void keep_media() { keep_media_ = true; }
  // A restore that went through keeps the folder, as every later one does.
  void keep_folder() { made_tmp_ = false; }

  static constexpr const char* kDumpName = "restore.sql";
  // The load folder's name once it moved into the throw-away server's folder.
  static constexpr const char* kLoadName = "load";

 private:
  fs::path tmp_;
  bool made_tmp_;
  bool keep_media_ = false;

 public:
  const fs::path load, dump, media;
};

}  // namespace korvani::restore
