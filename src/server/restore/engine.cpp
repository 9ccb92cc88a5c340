#include "server/restore/engine.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <map>
#include <set>
#include <thread>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <system_error>

#include "server/app_state.h"
#include "server/backup/dump.h"
#include "server/backup/folder.h"
#include "server/backup/zip_read.h"
#include "server/data_folder.h"
#include "server/db/commit_outcome.h"
#include "server/db/data_dir.h"
#include "server/db/embedded_server.h"
#include "server/db/migrations.h"
#include "server/db/pool.h"
#include "server/db/roles.h"
#include "server/restore/row_transfer.h"
#include "server/restore/own_server.h"
#include "server/error.h"
#include "server/files.h"
#include "server/restore/copy_guard.h"
#include "server/restore/dump_check.h"
#include "server/ids.h"
#include "server/logging.h"
#include "server/process.h"
#include "server/text.h"
#include "server/time.h"
#include "server/write_gate.h"

namespace fs = std::filesystem;

namespace korvani::restore {
namespace {

constexpr std::size_t kPsqlErrorChars = 2000;
// Of psql's error output, the beginning and the end that are kept (the archive decides how much
// it writes there).
constexpr std::size_t kPsqlErrorKept = 4096;
static_assert(backup::kMaxArchiveMediaEntries == 1'000'000, "the refusal text names the bound");
// The memory of each index build of a restore, the copy's and the shop's. Small on purpose: an
// index of millions of lines is built faster from many sorted runs that fit the processor's
// caches, merged, than in one sort of hundreds of MB (measured on one core: 3 indexes of 3.4
// million lines in about 5 s with 8 MB, 10 s with 256 MB, 13 s with 1 GB). It also leaves too
// little for parallel workers, which on a shared core only add their merge.
constexpr std::string_view kIndexBuildMemory = "8MB";
// The room a load may take on the data directory's disk: before it, the dump's size this many
// times (its rows, their indexes and the load's WAL take about twice the text) with the empty
// cluster's own and the reserve beside; while it runs, the load ends when less than the
// reserve is left, which the shop's own server keeps for its WAL and checkpoints.
constexpr std::uint64_t kLoadRoomFactor = 3;
constexpr std::uint64_t kLoadRoomReserve = 64ull << 20;
constexpr std::uint64_t kEmptyClusterRoom = 64ull << 20;
// The row copy stops this much before the reserve: what it already sent, and what the shop's
// server writes of it after the watch looked (its bulk writes' ring of buffers), still land.
constexpr std::uint64_t kRowsInFlight = 16ull << 20;
constexpr std::uint64_t kWatchedRoom = kLoadRoomReserve + kRowsInFlight;
// How much of the safety dump is written between two looks at the free room.
constexpr std::uint64_t kRoomWatchedEvery = 1ull << 20;
// The program's own connections to the copy: its names looked up as at every start (temporary
// objects never first), row security off (a policy makes a read fail instead of running), no
// statement without an end, and every setting that the meaning of the program's statements
// hangs on fixed at the session's start, whatever default a role or database was given.
constexpr std::string_view kCopyOptions =
    "-c search_path=public,pg_temp -c row_security=off -c statement_timeout=10min -c maintenance_work_mem=8MB "
    "-c work_mem=4MB -c hash_mem_multiplier=2 -c default_transaction_read_only=off "
    "-c default_transaction_isolation=read\\ committed -c default_transaction_deferrable=off "
    "-c standard_conforming_strings=on -c backslash_quote=safe_encoding -c escape_string_warning=off "
    "-c transform_null_equals=off -c array_nulls=on -c check_function_bodies=on -c lock_timeout=0 "
    "-c idle_in_transaction_session_timeout=0 -c default_table_access_method=heap -c default_tablespace= "
    "-c temp_tablespaces= -c DateStyle=ISO,YMD -c IntervalStyle=postgres -c TimeZone=UTC -c extra_float_digits=3 "
    "-c bytea_output=hex -c xmloption=content -c client_min_messages=warning";
// How long a restore waits for the database server to serve again after it went away.
constexpr std::chrono::seconds kServerBackWithin{120};
constexpr std::string_view kSafetyDumpFailed =
    "Không tạo được bản sao lưu an toàn trước khi khôi phục — đã dừng, dữ liệu hiện tại giữ nguyên.";
// One restore at a time: two would race for the schema and the media folders.
std::mutex& restore_lock() {
  static std::mutex m;
  return m;
}


std::string first_chars(std::string_view text, std::size_t chars) {
  std::string out;
  std::size_t n = 0;
  for (std::size_t i = 0; i < text.size() && n < chars; ++n) append_utf8(out, next_code_point(text, i));
  return out;
}

void remove_quietly(const fs::path& p) {
  std::error_code ec;
  fs::remove(p, ec);
}

// A folder of our own, 0700; an existing link in its place is refused.
void ensure_private_dir(const fs::path& dir) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) == 0) {
    if (!S_ISDIR(st.st_mode)) throw Error("Không phải thư mục: " + dir.string());
    ::chmod(dir.c_str(), 0700);
    return;
  }
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    throw Error::with_cause("Không tạo được thư mục " + dir.string(), std::strerror(errno));
}

std::optional<std::string> kept_token_secret(db::Pool& pool) {
  auto rows = pool.query("SELECT value FROM app_config WHERE key = 'jwt_secret'");
  if (rows.empty()) return std::nullopt;
  auto value = rows[0].str(0);
  if (value.empty()) return std::nullopt;
  for (char c : value)
    if (!std::isxdigit(static_cast<unsigned char>(c))) return std::nullopt;
  return value;
}

fs::path free_safety_name(const fs::path& folder, const std::string& stamp) {
  auto taken = [](const fs::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0;
  };
  auto path = folder / ("auto_before_restore_" + stamp + ".sql");
  for (unsigned n = 1; taken(path); ++n) path = folder / ("auto_before_restore_" + stamp + "_" + std::to_string(n) + ".sql");
  return path;
}

void log_stage(std::string_view what) { log::info(kRestoreLog, std::string("Khôi phục: ") + std::string(what)); }

// ---- staging -----------------------------------------------------------------------------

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
      } else if (line_.size() >= kPrefix && line_[0] != '\\') {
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
    if (keep) {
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

// Moves the staged files into place, each on its own; gives the names not placed. Each name is
// the media folder, a slash and a path inside it; a way through a link is not taken, so no file
// is ever written outside the data directory's media folders. A staged file already gone was
// moved by an earlier placement of the same restore that a kill cut short: placed when a file
// stands at its name.
std::vector<std::string> place_media(const fs::path& data_dir, const std::vector<StagedFile>& staged) {
  std::vector<std::string> not_placed;
  for (const auto& f : staged) {
    const auto slash = f.name.find('/');
    bool placed = false;
    try {
      if (slash != std::string::npos) {
        const DataFolder media(data_dir, f.name.substr(0, slash));
        struct stat st {};
        if (::lstat(f.path.c_str(), &st) == 0) placed = media.place(f.name.substr(slash + 1), f.path);
        else placed = ::lstat((media.path() / f.name.substr(slash + 1)).c_str(), &st) == 0;
      }
    } catch (...) {
      log::warn(kRestoreLog, "Khôi phục: không chép được " + f.name + ": " + backup::error_text(std::current_exception()));
    }
    if (!placed) not_placed.push_back(f.name);
  }
  return not_placed;
}

// How many names a log line of media not placed shows; the count says the rest.
constexpr std::size_t kNamesLogged = 20;

void log_not_placed(const std::vector<std::string>& not_placed) {
  if (not_placed.empty()) return;
  std::string names;
  for (std::size_t i = 0; i < not_placed.size() && i < kNamesLogged; ++i) names += (i ? ", " : "") + lossy_utf8(not_placed[i]);
  if (not_placed.size() > kNamesLogged) names += ", …";
  log::warn(kRestoreLog, "Khôi phục: thiếu " + std::to_string(not_placed.size()) +
                             " tệp ảnh/đính kèm mà dữ liệu đã khôi phục có thể nhắc tới (không chép được): " + names);
}

// The key of app_config that names the restore whose staged media wait to be placed. Written in
// the rows' own transaction, so that it is there exactly when the rows committed: a start that
// finds it finishes the placement that a kill cut short.
constexpr std::string_view kPendingMediaKey = "restore_media_pending";

// The staged media's names, in the order of their staged files (0, 1, …), each ended by a NUL
// (no entry name holds one), on the disk with the files before the rows commit.
void write_staged_media_list(const fs::path& media_dir, const std::vector<StagedFile>& staged) {
  std::string text;
  for (const auto& f : staged) {
    text += f.name;
    text += '\0';
  }
  // The staged files first: their contents must outlive a power cut once the rows name them.
  if (int fd = ::open(media_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); fd >= 0) {
    ::syncfs(fd);
    ::close(fd);
  }
  StagedWriter out;
  out.open(media_dir / std::string(backup::kStagedMediaList));
  out.write(text);
  out.close(true);
  if (int fd = ::open(media_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
}

std::optional<std::vector<StagedFile>> read_staged_media_list(const fs::path& media_dir) {
  auto text = read_text_file(media_dir / std::string(backup::kStagedMediaList));
  if (!text) return std::nullopt;
  std::vector<StagedFile> staged;
  for (std::size_t at = 0; at < text->size();) {
    auto end = text->find('\0', at);
    if (end == std::string::npos) break;  // a list cut short names no more
    staged.push_back({text->substr(at, end - at), media_dir / std::to_string(staged.size())});
    at = end + 1;
  }
  return staged;
}

// Whether the file reads back whole as a complete dump (its objects not judged).
bool file_is_complete_dump(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  DumpCheck check;
  std::string buffer(1 << 20, '\0');
  bool ok = true;
  while (true) {
    ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ok = false;
    if (n <= 0) break;
    check.feed(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
  }
  ::close(fd);
  return ok && !check.finish();
}

}  // namespace

std::string lossy_utf8(std::string_view bytes) {
  if (is_valid_utf8(bytes)) return std::string(bytes);
  std::string out;
  for (std::size_t i = 0; i < bytes.size();) append_utf8(out, next_code_point(bytes, i));
  return out;
}

std::optional<std::string> validate_dump_file(std::string_view bytes) { return DumpCheck::check(bytes); }

std::string restore_check_sql() {
  std::string missing;
  for (auto table : kRequiredTables) {
    if (!missing.empty()) missing += " OR ";
    missing += "to_regclass('public." + std::string(table) + "') IS NULL";
  }
  return "DO $$ BEGIN\n"
         "  IF " + missing + " THEN RAISE EXCEPTION 'KORVANI_RESTORE_MISSING_TABLES'; END IF;\n"
         "  IF NOT EXISTS (SELECT 1 FROM public.local_users) THEN RAISE EXCEPTION 'KORVANI_RESTORE_NO_USERS'; END IF;\n"
         "END $$;\n";
}

PsqlOutcome run_psql(const ScratchServer& target, const std::vector<std::string>& files,
                     const std::function<bool()>& watch) {
  fs::path program;
  try {
    program = db::pg_tool_path("psql");
  } catch (...) {
    throw AppError::internal(Error::with_current_cause("psql not found"));
  }
  // The files and the server's socket lie in the server's folder, the server account's own:
  // psql, which runs as that account, reaches both through the folder handed to it.
  const std::string folder = target.folder().string();
  try {
    if (!chown_for_dropped_root(folder)) throw Error("Không giao được thư mục nạp cho tài khoản CSDL");
  } catch (...) {
    throw AppError::internal(Error::with_current_cause("Không chuẩn bị được psql"));
  }
  const std::string seen = folder_seen_by_child(folder);
  std::vector<std::string> argv = {program.string(), "-X", "-q", "-h", seen, "-p", std::to_string(kScratchSocketPort),
                                   "-U", target.name(), "-d", target.name(),
                                   "--single-transaction", "-v", "ON_ERROR_STOP=1"};
  for (const auto& f : files) {
    argv.push_back("-f");
    argv.push_back(seen + "/" + f);
  }
  ProcessOptions run;
  run.separate_error = true;
  run.discard_output = true;
  run.kept_bytes = kPsqlErrorKept;
  run.drop_root = true;
  run.pass_folder = folder;
  run.watch = watch;
  target.bound(run);
  run.extra_env = {{"PGPASSWORD", target.password()},
                   {"PGOPTIONS", std::string(db::kSearchPathOption) + " -c client_min_messages=warning -c maintenance_work_mem=" +
                                     std::string(kIndexBuildMemory)}};
  ProcessResult result;
  try {
    result = run_process(argv, run);
  } catch (...) {
    throw AppError::internal(Error::with_current_cause("psql exec"));
  }
  if (result.exit_code == 0 && !result.stopped) return {};
  return {lossy_utf8(result.error_output), result.stopped};
}

namespace {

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

// A file under its unfinished name, removed on every way out that did not finish it.
struct UnfinishedFile {
  explicit UnfinishedFile(fs::path p) : path(std::move(p)) {}
  UnfinishedFile(const UnfinishedFile&) = delete;
  UnfinishedFile& operator=(const UnfinishedFile&) = delete;
  ~UnfinishedFile() {
    if (!path.empty()) remove_quietly(path);
  }
  fs::path path;
};

// The safety dump of an attempt: removed when the attempt changed nothing, kept otherwise.
class SafetyDump {
 public:
  SafetyDump() = default;
  SafetyDump(const SafetyDump&) = delete;
  SafetyDump& operator=(const SafetyDump&) = delete;
  ~SafetyDump() { drop_unless_kept(); }
  void keep() { kept_ = true; }
  // Removes the dump now unless it is kept, so that a pruning after it counts only kept ones;
  // a kept one keeps its path, so that the pruning never takes it.
  void drop_unless_kept() {
    if (path.empty() || kept_) return;
    remove_quietly(path);
    path.clear();
  }
  fs::path path;

 private:
  bool kept_ = false;
};

// A step of the restore that found the disk full blames no archive: the answer says the disk
// is full.
constexpr std::string_view kStoppedForRoom = "Khôi phục dừng vì ổ đĩa đầy";
void refuse_if_disk_full(const std::exception_ptr& e) {
  if (is_disk_full(e)) throw AppError::internal(Error::with_cause(std::string(kStoppedForRoom), e));
}

// Bytes as whole MB for the user: the room needed rounded up, the room free rounded down, so
// that a refusal never shows the need as met.
std::string mb_up(std::uint64_t bytes) { return std::to_string(bytes / (1u << 20) + (bytes % (1u << 20) != 0)); }
std::string mb_down(std::uint64_t bytes) { return std::to_string(bytes / (1u << 20)); }

// The answer of a restore that its room check refused before a step: how much the step needs
// and how much is free. Answered as every full disk is (507).
AppError room_refusal(std::uint64_t needed, std::uint64_t free_bytes, const std::string& why) {
  log::warn(kRestoreLog, "Khôi phục dừng: " + why + " (còn " + std::to_string(free_bytes) + " bytes trống, cần " +
                             std::to_string(needed) + ")");
  return AppError::out_of_room("Ổ đĩa đầy: khôi phục cần " + mb_up(needed) + " MB trống nhưng ổ đĩa chỉ còn " +
                                   mb_down(free_bytes) +
                                   " MB. Hãy giải phóng dung lượng ổ đĩa rồi thử lại. Dữ liệu hiện tại được giữ nguyên.",
                               Error(std::string(kStoppedForRoom)));
}

// The answer of a restore whose watch stopped a step as the free room fell below `kept`.
AppError stopped_for_room(std::uint64_t free_bytes, std::uint64_t kept, const std::string& why) {
  log::warn(kRestoreLog, "Khôi phục dừng: " + why + " (còn " + std::to_string(free_bytes) + " bytes trống)");
  return AppError::out_of_room("Ổ đĩa đầy: khôi phục đã dừng khi ổ đĩa chỉ còn " + mb_down(free_bytes) +
                                   " MB trống (cần giữ ít nhất " + mb_up(kept) +
                                   " MB cho CSDL). Hãy giải phóng dung lượng ổ đĩa rồi thử lại. Dữ liệu hiện tại được "
                                   "giữ nguyên.",
                               Error(std::string(kStoppedForRoom)));
}

// The refusal that an error of the load or of the checks names: the disk full, the objects the
// catalog check found, or the general one.
std::string psql_refusal(std::string_view error) {
  // A load that ran out of room, in any of the forms PostgreSQL reports it, blames no archive:
  // the answer says the disk is full.
  if (mentions_disk_full(error))
    throw AppError::internal(Error::with_cause(std::string(kStoppedForRoom), std::string(error)));
  auto at = error.find(kForeignObjectsMark);
  if (at == std::string_view::npos) return std::string(kBadDumpText);
  auto list = error.substr(at + kForeignObjectsMark.size());
  list = list.substr(0, list.find('\n'));
  std::vector<std::string> found;
  while (!list.empty()) {
    auto comma = list.find(", ");
    found.emplace_back(list.substr(0, comma));
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 2);
  }
  return foreign_objects_text(found);
}

// Whether a failure of the load or of the program's steps in the copy is the copy's server
// having stopped under them (its postmaster ended), rather than the file: a full disk is the
// disk's.
bool own_server_stopped(const ScratchServer& scratch, std::string_view error) {
  if (mentions_disk_full(error) || scratch.running()) return false;
  log::warn(kRestoreLog, "Khôi phục bị ngắt: máy chủ CSDL tạm đã dừng giữa chừng");
  return true;
}

// The server is back when the pool answers again (the supervisor brings it back after a crash);
// false when it was not back within the bound.
bool wait_for_database(db::Pool& pool) {
  const auto deadline = std::chrono::steady_clock::now() + kServerBackWithin;
  bool logged = false;
  while (true) {
    try {
      pool.query("SELECT 1");
      if (logged) log_stage("CSDL đã chạy lại");
      return true;
    } catch (...) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      if (!logged) log::warn(kRestoreLog, "Khôi phục: CSDL không trả lời, đang chờ CSDL chạy lại");
      logged = true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
}

// When the database server that serves the pool started; nothing when it does not answer.
std::optional<std::string> server_start_time(db::Pool& pool) {
  try {
    return pool.query("SELECT pg_catalog.pg_postmaster_start_time()::pg_catalog.text")[0].str(0);
  } catch (...) {
    return std::nullopt;
  }
}

// Whether the database server went away since it answered `started`: it is not back within the
// wait, or it is a server started since.
bool server_went_away(db::Pool& pool, const std::optional<std::string>& started) {
  if (!wait_for_database(pool)) return true;
  return !started || server_start_time(pool) != started;
}

// The session settings both sides of the row copy share, whatever the copy's database or role
// set as their defaults: every value leaves one side in the text the other reads back exactly.
constexpr std::string_view kCopyFormat =
    "SET LOCAL DateStyle = 'ISO, YMD'; SET LOCAL IntervalStyle = 'postgres'; SET LOCAL extra_float_digits = 3; "
    "SET LOCAL bytea_output = 'hex'; SET LOCAL TimeZone = 'UTC'; SET LOCAL client_encoding = 'UTF8';";

std::string relation_kind_text(std::string_view relkind) {
  if (relkind == "v") return "view";
  if (relkind == "m") return "materialized view";
  if (relkind == "f") return "bảng ngoài (foreign table)";
  if (relkind == "S") return "sequence";
  if (relkind == "c") return "kiểu dữ liệu";
  if (relkind == "i" || relkind == "I") return "chỉ mục (index)";
  if (relkind == "p") return "bảng phân vùng (partitioned table)";
  if (relkind == "r") return "bảng";
  return "đối tượng khác";
}

std::string not_a_table_text(const std::string& name, std::string_view found) {
  return "Bản sao lưu có \"" + name + "\" là " + relation_kind_text(found) +
         ", không phải bảng dữ liệu của Korvani nên KHÔNG khôi phục. Dữ liệu hiện tại được giữ nguyên.";
}
std::string row_security_text(const std::string& name) {
  return "Bản sao lưu có chính sách bảo mật dòng (row security) trên \"" + name +
         "\" nên KHÔNG khôi phục. Dữ liệu hiện tại được giữ nguyên.";
}
std::string missing_text(const std::string& name) {
  return "Bản sao lưu thiếu \"" + name + "\" của Korvani nên KHÔNG khôi phục. Dữ liệu hiện tại được giữ nguyên.";
}

// Where the transaction that writes the rows stands when it ends: not yet writing (nothing of
// the shop touched), writing (rolled back, unless its connection was lost), its commit sent
// without an answer, or committed.
enum class Commit { not_sent, writing, sent, done };

// The rows of a catalog query of the shop's own, each a list of texts.
std::vector<std::vector<std::string>> text_rows(db::Tx& tx, std::string_view sql) {
  std::vector<std::vector<std::string>> out;
  for (auto row : tx.exec(sql)) {
    auto& r = out.emplace_back();
    for (int i = 0; i < row.size(); ++i) r.push_back(row.str(i));
  }
  return out;
}

struct ShopTable {
  std::int64_t oid = 0;
  std::string name;
  std::vector<std::string> columns;
  bool partitioned = false;
};

// The program's tables in the shop's database, parents before the tables that refer to them.
std::vector<ShopTable> shop_tables(db::Tx& tx) {
  std::vector<ShopTable> tables;
  std::map<std::int64_t, std::size_t> at;
  for (auto row : tx.exec(
           "SELECT c.oid::bigint, c.relname::text, c.relkind = 'p' FROM pg_catalog.pg_class c "
           "WHERE c.relnamespace = 'public'::pg_catalog.regnamespace AND c.relkind IN ('r', 'p') AND NOT c.relispartition "
           "AND NOT EXISTS (SELECT 1 FROM pg_catalog.pg_depend d WHERE d.classid = 'pg_catalog.pg_class'::pg_catalog.regclass "
           "AND d.objid = c.oid AND d.deptype = 'e') ORDER BY c.relname")) {
    at[row.i64(0)] = tables.size();
    tables.push_back({row.i64(0), row.str(1), {}, row.boolean(2)});
  }
  for (auto row : tx.exec(
           "SELECT a.attrelid::bigint, a.attname::text FROM pg_catalog.pg_attribute a JOIN pg_catalog.pg_class c "
           "ON c.oid = a.attrelid WHERE c.relnamespace = 'public'::pg_catalog.regnamespace AND c.relkind IN ('r', 'p') "
           "AND a.attnum > 0 AND NOT a.attisdropped AND a.attgenerated = '' ORDER BY a.attrelid, a.attnum")) {
    auto it = at.find(row.i64(0));
    if (it != at.end()) tables[it->second].columns.push_back(row.str(1));
  }
  std::vector<std::set<std::size_t>> parents(tables.size());
  for (auto row : tx.exec("SELECT conrelid::bigint, confrelid::bigint FROM pg_catalog.pg_constraint "
                          "WHERE contype = 'f' AND conrelid <> confrelid")) {
    auto child = at.find(row.i64(0)), parent = at.find(row.i64(1));
    if (child != at.end() && parent != at.end()) parents[child->second].insert(parent->second);
  }
  // Parents first; a cycle (none in the program's schema) keeps its name order.
  std::vector<ShopTable> ordered;
  std::vector<bool> placed(tables.size(), false);
  for (bool progress = true; ordered.size() < tables.size();) {
    progress = false;
    for (std::size_t i = 0; i < tables.size(); ++i) {
      if (placed[i]) continue;
      bool ready = true;
      for (auto p : parents[i]) ready = ready && placed[p];
      if (!ready) continue;
      placed[i] = true;
      ordered.push_back(tables[i]);
      progress = true;
    }
    if (!progress)
      for (std::size_t i = 0; i < tables.size(); ++i)
        if (!placed[i]) {
          placed[i] = true;
          ordered.push_back(tables[i]);
          break;
        }
  }
  return ordered;
}

// The rows of the copy put in place of the shop's, in one transaction on the shop's own pool:
// every table of the program emptied and filled from the copy's table of that name, each of
// its sequences set, the sessions cleared and the kept token secret written back. Nothing but
// rows and sequence values is read from the copy, and every statement the shop runs is the
// program's own text, with the shop's own names. Gives a refusal for a copy that holds no
// table where the program has one; throws on a database failure. `commit` tells whether the
// transaction may have committed. `last` writes its own rows last in the transaction, after
// every table is filled, so that they commit with the rows and nothing replaces them.
std::optional<std::string> replace_rows(db::Pool& shop, db::Pool& copy, const std::optional<std::string>& secret,
                                        Commit& commit, db::CommitMark& mark, const std::function<bool()>& room_left,
                                        const std::function<void(db::Tx&)>& last) {
  auto check_room = [&] {
    if (!room_left()) throw Error("too little room left on the disk for the rows", std::string("53100"));
  };
  auto src = copy.begin();
  // Only the catalog's own names: nothing the copy made can stand in for them.
  src.exec_script(std::string(kCopyFormat) + " SET LOCAL search_path = pg_catalog;");
  std::map<std::string, std::string> copy_kinds;
  for (auto row : src.exec("SELECT c.relname::text, c.relkind::text FROM pg_catalog.pg_class c JOIN pg_catalog.pg_namespace n "
                           "ON n.oid OPERATOR(pg_catalog.=) c.relnamespace WHERE n.nspname OPERATOR(pg_catalog.=) 'public'::pg_catalog.name"))
    copy_kinds[row.str(0)] = row.str(1);
  // Each column of the copy's tables with its type when that is one of the server's own (else
  // empty): where every column has the same built-in type on both sides, the rows go over in
  // binary.
  std::map<std::string, std::map<std::string, std::string>> copy_columns;
  for (auto row : src.exec("SELECT c.relname::text, a.attname::text, CASE WHEN a.atttypid OPERATOR(pg_catalog.<) "
                           "16384::pg_catalog.oid THEN pg_catalog.format_type(a.atttypid, a.atttypmod) ELSE '' END "
                           "FROM pg_catalog.pg_attribute a "
                           "JOIN pg_catalog.pg_class c ON c.oid OPERATOR(pg_catalog.=) a.attrelid "
                           "JOIN pg_catalog.pg_namespace n ON n.oid OPERATOR(pg_catalog.=) c.relnamespace "
                           "WHERE n.nspname OPERATOR(pg_catalog.=) 'public'::pg_catalog.name "
                           "AND a.attnum OPERATOR(pg_catalog.>) 0::pg_catalog.int2 AND NOT a.attisdropped"))
    copy_columns[row.str(0)][row.str(1)] = row.str(2);

  auto tx = shop.begin();
  tx.exec_script(std::string(kCopyFormat) + " SET LOCAL maintenance_work_mem = '" + std::string(kIndexBuildMemory) + "';");
  const auto tables = shop_tables(tx);
  std::map<std::string, std::map<std::string, std::string>> shop_types;
  for (auto row : tx.exec("SELECT c.relname::text, a.attname::text, pg_catalog.format_type(a.atttypid, a.atttypmod) "
                          "FROM pg_catalog.pg_attribute a JOIN pg_catalog.pg_class c ON c.oid = a.attrelid "
                          "WHERE c.relnamespace = 'public'::pg_catalog.regnamespace AND c.relkind = 'r' "
                          "AND a.attnum > 0 AND NOT a.attisdropped AND a.atttypid < 16384"))
    shop_types[row.str(0)][row.str(1)] = row.str(2);
  std::vector<std::string> sequences;
  for (auto row : tx.exec("SELECT c.relname::text FROM pg_catalog.pg_class c WHERE c.relkind = 'S' "
                          "AND c.relnamespace = 'public'::pg_catalog.regnamespace ORDER BY c.relname"))
    sequences.push_back(row.str(0));
  // Every table of the copy that the program fills must be a table, before anything is emptied.
  for (const auto& t : tables) {
    if (t.name == "local_sessions") continue;
    auto kind = copy_kinds.find(t.name);
    if (kind == copy_kinds.end()) return missing_text(t.name);
    if (kind->second != "r") return not_a_table_text(t.name, kind->second);
  }
  for (const auto& name : sequences) {
    auto kind = copy_kinds.find(name);
    if (kind == copy_kinds.end()) return missing_text(name);
    if (kind->second != "S") return not_a_table_text(name, kind->second);
  }

  // The program's own triggers would add rows of their own (a voucher's mirrored line) and change
  // the copied ones (an allocation's line): the rows arrive as the archive holds them, so they are
  // off while the rows go in, and on again before the commit. Each: table, name, how it is enabled.
  const auto triggers = text_rows(
      tx, "SELECT c.relname::text, t.tgname::text, t.tgenabled::text FROM pg_catalog.pg_trigger t "
          "JOIN pg_catalog.pg_class c ON c.oid = t.tgrelid WHERE NOT t.tgisinternal AND t.tgenabled <> 'D' "
          "AND c.relnamespace = 'public'::pg_catalog.regnamespace ORDER BY 1, 2");
  auto table_sql = [](const std::string& name) { return "public." + quoted_identifier(name); };

  commit = Commit::writing;
  for (const auto& t : triggers)
    tx.exec_script("ALTER TABLE " + table_sql(t[0]) + " DISABLE TRIGGER " + quoted_identifier(t[1]));
  std::string truncate;
  for (const auto& t : tables) truncate += (truncate.empty() ? "TRUNCATE TABLE " : ", ") + table_sql(t.name);
  if (!truncate.empty()) tx.exec_script(truncate);
  // The foreign keys are checked once over whole tables rather than row by row as the rows go
  // in: each is taken off for the fill and made again, as the shop's own catalog defines it,
  // before the commit, and making it checks every row.
  // Each: table, name, definition.
  const auto keys = text_rows(tx, "SELECT c.relname::text, k.conname::text, pg_catalog.pg_get_constraintdef(k.oid) "
                                  "FROM pg_catalog.pg_constraint k JOIN pg_catalog.pg_class c ON c.oid = k.conrelid "
                                  "WHERE k.contype = 'f' AND c.relnamespace = 'public'::pg_catalog.regnamespace "
                                  "ORDER BY 1, 2");
  for (const auto& k : keys)
    tx.exec_script("ALTER TABLE " + table_sql(k[0]) + " DROP CONSTRAINT " + quoted_identifier(k[1]));
  // So are the indexes (and the keys and unique constraints they carry): built once over the
  // filled table, as a dump's load builds them, instead of grown row by row.
  // Each: table, index, its definition, the constraint it carries (or empty), that one's definition.
  const auto indexes = text_rows(
      tx, "SELECT c.relname::text, i.relname::text, pg_catalog.pg_get_indexdef(x.indexrelid), "
          "COALESCE(k.conname::text, ''), COALESCE(pg_catalog.pg_get_constraintdef(k.oid), '') "
          "FROM pg_catalog.pg_index x JOIN pg_catalog.pg_class i ON i.oid = x.indexrelid "
          "JOIN pg_catalog.pg_class c ON c.oid = x.indrelid "
          "LEFT JOIN pg_catalog.pg_constraint k ON k.conindid = x.indexrelid AND k.conrelid = x.indrelid "
          "AND k.contype IN ('p', 'u', 'x') "
          "WHERE c.relnamespace = 'public'::pg_catalog.regnamespace AND c.relkind = 'r' ORDER BY 1, 2");
  for (const auto& i : indexes) {
    if (!i[3].empty())
      tx.exec_script("ALTER TABLE " + table_sql(i[0]) + " DROP CONSTRAINT " + quoted_identifier(i[3]));
    else
      tx.exec_script("DROP INDEX " + table_sql(i[1]));
  }

  std::uint64_t bytes = 0;
  for (const auto& t : tables) {
    if (t.name == "local_sessions") continue;
    const auto& theirs = copy_columns[t.name];
    const auto& ours = shop_types[t.name];
    std::string columns;
    bool binary = true;
    for (const auto& c : t.columns) {
      auto it = theirs.find(c);
      if (it == theirs.end()) continue;
      columns += (columns.empty() ? "" : ", ") + quoted_identifier(c);
      auto own = ours.find(c);
      binary = binary && !it->second.empty() && own != ours.end() && own->second == it->second;
    }
    if (columns.empty()) continue;
    check_room();
    try {
      // Every table was emptied in this transaction: its rows go in frozen.
      bytes += RowTransfer::copy_table(src, tx, table_sql(t.name), columns,
                                           {.binary = binary, .freeze = !t.partitioned, .keep_going = room_left});
    } catch (const Error& e) {
      // The copy is read with row security off: a policy that would filter its rows makes the
      // read fail rather than run.
      if (e.has_sqlstate("42501") && e.message().find("row-level security") != std::string::npos)
        return row_security_text(t.name);
      throw;
    }
  }
  log_stage("đã chép dòng (" + std::to_string(bytes) + " bytes), đang dựng chỉ mục");
  for (const auto& name : sequences) {
    auto row = src.exec("SELECT last_value::pg_catalog.text, is_called FROM " + table_sql(name))[0];
    tx.exec("SELECT pg_catalog.setval($1::pg_catalog.regclass, $2::bigint, $3::boolean)",
            {table_sql(name), row.str(0), row.boolean(1)});
  }
  for (const auto& i : indexes) {
    check_room();
    if (!i[3].empty())
      tx.exec_script("ALTER TABLE " + table_sql(i[0]) + " ADD CONSTRAINT " + quoted_identifier(i[3]) + " " + i[4]);
    else
      tx.exec_script(i[2]);
  }
  log_stage("đã dựng " + std::to_string(indexes.size()) + " chỉ mục, đang kiểm tra khoá ngoại");
  for (const auto& k : keys) {
    check_room();
    tx.exec_script("ALTER TABLE " + table_sql(k[0]) + " ADD CONSTRAINT " + quoted_identifier(k[1]) + " " + k[2]);
  }
  log_stage("đã kiểm tra " + std::to_string(keys.size()) + " khoá ngoại");
  if (secret) {
    tx.exec("INSERT INTO app_config (key, value, updated_at) VALUES ('jwt_secret', $1, EXTRACT(EPOCH FROM NOW())::BIGINT) "
            "ON CONFLICT (key) DO UPDATE SET value = EXCLUDED.value, updated_at = EXCLUDED.updated_at",
            {*secret});
  }
  for (const auto& t : triggers) {
    const char* how = t[2] == "A" ? " ENABLE ALWAYS TRIGGER " : t[2] == "R" ? " ENABLE REPLICA TRIGGER " : " ENABLE TRIGGER ";
    tx.exec_script("ALTER TABLE " + table_sql(t[0]) + how + quoted_identifier(t[1]));
  }
  if (last) last(tx);
  // Named as its server knows it, should the commit get no answer.
  tx.exec("SELECT pg_catalog.pg_current_xact_id()");
  mark = *db::commit_mark(tx);
  src.rollback();
  commit = Commit::sent;
  log_stage("đang ghi giao dịch");
  tx.commit();
  commit = Commit::done;
  log_stage("đã chép " + std::to_string(tables.size()) + " bảng (" + std::to_string(bytes) + " bytes)");
  return std::nullopt;
}

// The shop's program tables and sequences, by name: what the copy must hold as such.
struct ShopSchema {
  std::vector<std::string> tables, sequences;
};

ShopSchema shop_schema(db::Pool& pool) {
  ShopSchema out;
  auto tx = pool.begin();
  for (const auto& t : shop_tables(tx)) out.tables.push_back(t.name);
  for (auto row : tx.exec("SELECT c.relname::text FROM pg_catalog.pg_class c WHERE c.relkind = 'S' "
                          "AND c.relnamespace = 'public'::pg_catalog.regnamespace ORDER BY c.relname"))
    out.sequences.push_back(row.str(0));
  tx.rollback();
  return out;
}

// The judgement of the copy as the file left it, before anything of the program runs there:
// no object the program's schema does not have (and the program's own trigger functions
// written over the file's), every program table that the copy has a real table and every
// sequence a sequence, the required tables there and a user. Each runs on the program's own
// connection with the catalog's names; a failed check throws with its mark.
std::optional<std::string> judge_copy(db::Pool& copy, const ShopSchema& schema) {
  copy.execute_script(foreign_objects_check_sql());
  auto tx = copy.begin();
  tx.exec_script("SET LOCAL search_path = pg_catalog;");
  std::map<std::string, std::string> kinds;
  for (auto row : tx.exec("SELECT c.relname::text, c.relkind::text FROM pg_catalog.pg_class c JOIN pg_catalog.pg_namespace n "
                          "ON n.oid OPERATOR(pg_catalog.=) c.relnamespace WHERE n.nspname OPERATOR(pg_catalog.=) 'public'::pg_catalog.name"))
    kinds[row.str(0)] = row.str(1);
  for (const auto& name : schema.tables)
    if (auto k = kinds.find(name); k != kinds.end() && k->second != "r") return not_a_table_text(name, k->second);
  for (const auto& name : schema.sequences)
    if (auto k = kinds.find(name); k != kinds.end() && k->second != "S") return not_a_table_text(name, k->second);
  tx.exec_script(restore_check_sql());
  // The users that will come over are the table's own rows: a table that inherits from it
  // holds none of them.
  if (!tx.exec("SELECT EXISTS (SELECT 1 FROM ONLY public.local_users)")[0].boolean(0)) {
    log::warn(kRestoreLog, "Khôi phục thất bại: bảng local_users của bản sao lưu không có người dùng");
    return std::string(kBadDumpText);
  }
  tx.rollback();
  return std::nullopt;
}

std::optional<std::uint64_t> free_disk_bytes(const fs::path& folder) {
  struct statvfs room {};
  if (::statvfs(folder.c_str(), &room) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(room.f_bavail) * room.f_frsize;
}

std::uint64_t rows_room_needed(db::Pool& copy) {
  auto tx = copy.begin();
  tx.exec_script("SET LOCAL search_path = pg_catalog;");
  const auto copied = tx.exec("SELECT COALESCE(pg_catalog.sum(pg_catalog.pg_total_relation_size(c.oid)), 0)::pg_catalog.int8 "
                              "FROM pg_catalog.pg_class c JOIN pg_catalog.pg_namespace n "
                              "ON n.oid OPERATOR(pg_catalog.=) c.relnamespace "
                              "WHERE n.nspname OPERATOR(pg_catalog.=) 'public'::pg_catalog.name "
                              "AND c.relkind OPERATOR(pg_catalog.=) 'r'::pg_catalog.\"char\"")[0]
                          .i64(0);
  tx.rollback();
  return static_cast<std::uint64_t>(std::max<std::int64_t>(copied, 0)) + kLoadRoomReserve;
}

std::uint64_t load_room_needed(std::uint64_t dump_bytes) {
  return kLoadRoomFactor * dump_bytes + kLoadRoomReserve + kEmptyClusterRoom;
}

// The placement of a committed restore's media is done: its mark goes. Should this fail, the
// next start finds the mark and nothing left to place, and removes it.
void clear_pending_media(db::Pool& pool) {
  try {
    pool.query("DELETE FROM app_config WHERE key = $1", {std::string(kPendingMediaKey)});
  } catch (...) {
    log::warn(kRestoreLog, "Khôi phục: không xoá được dấu chép ảnh/tệp đính kèm: " +
                               backup::error_text(std::current_exception()));
  }
}

// The test build holds a restore right after its rows committed while the data directory has a
// file of this name, so that a test kills the program exactly there.
void hold_after_commit_for_tests([[maybe_unused]] const fs::path& data_dir) {
#ifdef KORVANI_TEST_HOOKS
  const auto hold = data_dir / "test-hold-after-commit";
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(10);
  struct stat st {};
  while (::lstat(hold.c_str(), &st) == 0 && std::chrono::steady_clock::now() < give_up)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
#endif
}

// The test build lets a test turn the room check before the row copy off, to see the row copy's
// own watch stop it.
bool rows_room_check_off_for_tests() {
#ifdef KORVANI_TEST_HOOKS
  const char* text = std::getenv("KORVANI_TEST_RESTORE_NO_ROOM_CHECK");
  return text && std::string_view(text) == "1";
#else
  return false;
#endif
}

std::chrono::seconds load_time_limit() {
#ifdef KORVANI_TEST_HOOKS
  // The test build lets a test lower the bound, to see a load go past it.
  if (const char* text = std::getenv("KORVANI_TEST_RESTORE_LOAD_SECONDS")) {
    char* end = nullptr;
    const long seconds = std::strtol(text, &end, 10);
    if (end != text && *end == '\0' && seconds > 0) return std::chrono::seconds(seconds);
  }
#endif
  return kLoadTimeLimit;
}

// Whether a restore's own server runs in a memory group of its own where the machine allows one:
// the test build can have it run under its processes' own bounds alone, as on a machine that
// does not.
bool restore_memory_group() {
#ifdef KORVANI_TEST_HOOKS
  if (const char* text = std::getenv("KORVANI_TEST_RESTORE_NO_MEMORY_GROUP"); text && std::string_view(text) == "1")
    return false;
#endif
  return true;
}

// The owner role as the start checks it; when something set it otherwise, the start's own
// preparation puts it back.
// The owner role as the start leaves it, judged over a new connection with its own password;
// prepared again by the start's own step when the restore's steps left it otherwise.
void check_owner_role(db::Pool& pool) {
  try {
    if (db::ensure_owner_role_in_place()) pool.renew();
  } catch (...) {
    log::error(kRestoreLog, "Khôi phục: chuẩn bị lại vai trò chủ CSDL lỗi: " + backup::error_text(std::current_exception()));
  }
}

// The restore of the bytes in `owned` when it holds them, else of those `borrowed` points at,
// which stay the caller's: an upload is restored from where the request holds it, never from a
// copy of its hundreds of MB.
json::Value restore_bytes(const AppState& app, std::string_view borrowed, std::string owned, RestoreCaller* caller) {
  // A second restore is answered at once: it would only wait for the first to end.
  std::unique_lock serial(restore_lock(), std::try_to_lock);
  if (!serial.owns_lock()) throw AppError::conflict(std::string(kRestoreRunningText));
  db::Pool& pool = *app.pool;
  const std::string_view content = owned.empty() ? borrowed : std::string_view(owned);
  log_stage("bắt đầu (" + std::to_string(content.size()) + " bytes)");

  fs::path data_dir, folder, tmp;
  bool made_tmp = false;
  try {
    data_dir = db::data_dir();
    folder = backup::ensure_backups_folder(data_dir);
    tmp = folder / "restore-tmp";
    struct stat st {};
    made_tmp = ::lstat(tmp.c_str(), &st) != 0;
    ensure_private_dir(tmp);
  } catch (...) {
    throw AppError::internal_from_current();
  }
  const std::string id = new_ulid();
  const std::string key = random_alphanumeric(48);
  AttemptFiles files(tmp, made_tmp, id);
  try {
    ensure_private_dir(files.load);
  } catch (...) {
    throw AppError::internal_from_current();
  }

  // 1-3: the dump, judged as it is written for psql, and the media, each to a staging file.
  std::vector<StagedFile> staged;
  std::uint64_t dump_bytes = 0;
  // What the dump's statements define beyond the program's schema: named in the refusal of a
  // load that fails (the copy's role may not make an event trigger, say), judged on the copy
  // when it loads.
  std::vector<std::string> named_objects;
  if (content.size() > 3 && content.starts_with("PK")) {
    StagingSink sink(files.dump, files.media, key);
    try {
      backup::read_backup_archive(content, sink);
    } catch (const backup::TooManyMediaEntries& e) {
      log::warn(kRestoreLog, std::string("Khôi phục: file .zip có quá nhiều tệp ảnh/đính kèm: ") + e.what());
      throw AppError::bad_request(std::string(kTooManyMediaText));
    } catch (const backup::ArchiveTooLarge& e) {
      log::warn(kRestoreLog, std::string("Khôi phục: file .zip vượt giới hạn giải nén: ") + e.what());
      throw AppError::bad_request(std::string(kArchiveTooLargeText));
    } catch (const backup::CorruptArchive& e) {
      log::warn(kRestoreLog, std::string("Khôi phục: không đọc được file .zip: ") + e.what());
      throw AppError::bad_request(std::string(kCorruptZipText));
    } catch (const AppError&) {
      throw;
    } catch (...) {
      throw AppError::internal_from_current();
    }
    if (!sink.has_dump) throw AppError::bad_request(std::string(kNoDumpText));
    if (auto refusal = sink.check->finish()) throw AppError::bad_request(*refusal);
    named_objects = sink.check->foreign_objects();
    staged = std::move(sink.staged);
    dump_bytes = sink.dump_bytes;
  } else {
    if (auto refusal = DumpCheck::check(content, &named_objects)) throw AppError::bad_request(*refusal);
    try {
      RestrictedDumpWriter out;
      out.open(files.dump, key);
      out.write(content);
      out.close();
    } catch (...) {
      throw AppError::internal_from_current();
    }
    dump_bytes = content.size();
  }
  owned = std::string();
  log_stage("bản sao lưu hợp lệ (" + std::to_string(dump_bytes) + " bytes, " + std::to_string(staged.size()) +
            " tệp ảnh/đính kèm)");

  // 4: the token secret that the restored database keeps.
  std::optional<std::string> secret;
  ShopSchema schema;
  ShopExpressions expressions;
  try {
    secret = kept_token_secret(pool);
    schema = shop_schema(pool);
    expressions = shop_expressions(pool);
  } catch (...) {
    throw AppError::internal_from_current();
  }

  // The room the load may take: asked before it, and watched while it runs.
  if (auto free_bytes = free_disk_bytes(data_dir); free_bytes && *free_bytes < load_room_needed(dump_bytes))
    throw room_refusal(load_room_needed(dump_bytes), *free_bytes,
                       "ổ đĩa không đủ chỗ để nạp bản sao lưu " + std::to_string(dump_bytes) + " bytes");

  // The file's SQL runs in a server of its own, under a role that can reach nothing else; it is
  // judged there on the program's own connections once psql has ended, and only then brought up
  // to date by the migration run of every start.
  std::unique_ptr<ScratchServer> scratch;
  std::shared_ptr<db::Pool> copy;
  auto refuse = [&](std::string refusal) -> AppError {
    if (copy) copy->close();
    copy.reset();
    if (scratch) scratch->stop();
    backup::prune_safety_dumps(folder);
    return AppError::bad_request(std::move(refusal));
  };
  try {
    scratch = std::make_unique<ScratchServer>(data_dir, id, restore_memory_group());
    fs::rename(files.load, scratch->folder() / AttemptFiles::kLoadName);
  } catch (...) {
    refuse_if_disk_full(std::current_exception());
    throw AppError::internal_from_current();
  }
  const auto started = std::chrono::steady_clock::now();
  const auto time_limit = load_time_limit();
  bool out_of_time = false;
  std::optional<std::uint64_t> out_of_room;  // the free room the watch found below the reserve
  auto watch = [&] {
    if (std::chrono::steady_clock::now() - started > time_limit) return !(out_of_time = true);
    auto free_bytes = free_disk_bytes(data_dir);
    if (free_bytes && *free_bytes < kLoadRoomReserve) {
      out_of_room = free_bytes;
      return false;
    }
    return true;
  };
  const auto loaded = run_psql(*scratch, {std::string(AttemptFiles::kLoadName) + "/" + AttemptFiles::kDumpName}, watch);
  std::error_code removed;
  fs::remove_all(scratch->folder() / AttemptFiles::kLoadName, removed);
  if (out_of_room) {
    scratch->stop();
    throw stopped_for_room(*out_of_room, kLoadRoomReserve, "ổ đĩa gần đầy trong lúc nạp bản sao lưu");
  }
  if (out_of_time) {
    log::warn(kRestoreLog, "Khôi phục thất bại: nạp bản sao lưu quá " + std::to_string(time_limit.count()) + " giây");
    throw refuse(std::string(kLoadTooLongText));
  }
  if (loaded.failure) {
    log::warn(kRestoreLog, "Khôi phục thất bại, giao dịch đã huỷ: " + first_chars(*loaded.failure, kPsqlErrorChars));
    if (own_server_stopped(*scratch, *loaded.failure)) throw refuse(std::string(kInterruptedText));
    if (!named_objects.empty() && !mentions_disk_full(*loaded.failure)) throw refuse(foreign_objects_text(named_objects));
    std::string refusal;
    try {
      refusal = psql_refusal(*loaded.failure);
    } catch (...) {
      scratch->stop();
      throw;
    }
    throw refuse(std::move(refusal));
  }
  log_stage("đã nạp bản sao lưu vào CSDL tạm " + scratch->name());
  // The load's bound goes on over the program's own steps in the copy.
  CopyDeadline deadline(*scratch, started + time_limit);
  auto past_deadline = [&] {
    log::warn(kRestoreLog, "Khôi phục thất bại: nạp và kiểm tra bản sao lưu quá " + std::to_string(time_limit.count()) +
                               " giây");
    return refuse(std::string(kLoadTooLongText));
  };
  try {
    // What the file set for its role and database, and what it did to the schema's extension,
    // are undone by the copy's superuser before the program's first session there.
    take_back_copy(*scratch);
    copy = db::Pool::open({.url = scratch->url(kCopyOptions), .max_connections = 2, .min_connections = 1});
    // The checks first, on the copy as the file left it but for what was taken back: nothing of
    // the file may run in the migration run, and each of them names what it finds; the file's
    // expressions that the program's statements would evaluate go.
    if (auto refusal = judge_copy(*copy, schema)) throw refuse(std::move(*refusal));
    if (auto refusal = clear_file_expressions(*copy, expressions)) throw refuse(std::move(*refusal));
    log_stage("đã kiểm tra CSDL tạm");
    db::MigrationRules rules = app.migration_rules ? *app.migration_rules : db::MigrationRules{};
    rules.demo_step = false;
    db::run_migrations(*copy, rules);
    deadline.finish();
  } catch (const AppError&) {
    throw;
  } catch (...) {
    deadline.finish();
    if (deadline.passed()) throw past_deadline();
    const auto text = backup::error_text(std::current_exception());
    log::warn(kRestoreLog, "Khôi phục thất bại, giao dịch đã huỷ: " + text);
    if (own_server_stopped(*scratch, text)) throw refuse(std::string(kInterruptedText));
    std::string refusal;
    try {
      refusal = psql_refusal(text);
    } catch (...) {
      if (copy) copy->close();
      copy.reset();
      scratch->stop();
      throw;
    }
    throw refuse(std::move(refusal));
  }
  if (deadline.passed()) throw past_deadline();
  log_stage("CSDL tạm đã cập nhật và kiểm tra xong");

  // The room the rows take in the shop, judged on the copy as its migration run left it, before
  // the safety dump: the copy's tables with their indexes (the shop builds the same over them)
  // and the reserve. The shop's current rows stay on the disk until the commit, and so does the
  // copy's server. The safety dump and the row copy are watched as they write.
  {
    std::uint64_t needed = 0;
    std::optional<std::uint64_t> free_bytes;
    try {
      needed = rows_room_needed(*copy);
      free_bytes = free_disk_bytes(data_dir);
    } catch (...) {
      copy->close();
      copy.reset();
      scratch->stop();
      throw AppError::internal_from_current();
    }
    if (free_bytes && *free_bytes < needed && !rows_room_check_off_for_tests()) {
      copy->close();
      copy.reset();
      scratch->stop();
      throw room_refusal(needed, *free_bytes, "ổ đĩa không đủ chỗ cho dữ liệu của bản sao lưu");
    }
  }

  // Watched under the safety dump, and between tables, pieces of rows and index builds of the
  // row copy: each stops before the free room falls below the reserve that the shop's own
  // server keeps.
  std::optional<std::uint64_t> out_of_room_at;
  const std::function<bool()> room_left = [&] {
    auto free_bytes = free_disk_bytes(data_dir);
    if (free_bytes && *free_bytes < kWatchedRoom) {
      out_of_room_at = free_bytes;
      return false;
    }
    return true;
  };

  // From the safety dump on, no write of the shop runs beside the restore: the writes already
  // running end first, and new ones are refused until the restore answers.
  WriteGate::Closure writes_held(write_gate());

  // 5: the safety dump, written and read back before anything changes.
  // Streamed to its file and read back in pieces: never the whole dump in memory.
  // Written under its unfinished name, which nothing lists or counts, and named a backup only
  // once it is whole and on the disk: a restore cut short leaves nothing that looks like one.
  SafetyDump safety;
  {
    const fs::path path = free_safety_name(folder, backup::file_timestamp());
    UnfinishedFile unfinished(backup::unfinished_path(path));
    StagedWriter out;
    try {
      out.open(unfinished.path);
    } catch (...) {
      throw AppError::internal_from_current();
    }
    const auto server_started = server_start_time(pool);
    try {
      std::uint64_t unwatched = 0;
      backup::stream_database_dump(app, {}, [&](std::string_view piece) {
        unwatched += piece.size();
        if (unwatched >= kRoomWatchedEvery) {
          unwatched = 0;
          if (!room_left()) throw Error("too little room left on the disk for the safety dump", std::string("53100"));
        }
        out.write(piece);
      });
    } catch (...) {
      if (out_of_room_at)
        throw stopped_for_room(*out_of_room_at, kWatchedRoom, "ổ đĩa gần đầy trong lúc tạo bản sao lưu an toàn");
      // A database server that went away under the dump is waited for, and answered as under
      // the load and the row copy.
      const auto e = std::current_exception();
      if (!is_disk_full(e) && server_went_away(pool, server_started)) {
        log::warn(kRestoreLog, "Khôi phục: CSDL mất kết nối khi tạo bản sao lưu an toàn: " + backup::error_text(e));
        throw refuse(std::string(kInterruptedText));
      }
      throw;
    }
    try {
      out.close(true);
    } catch (...) {
      throw AppError::internal_from_current();
    }
    // Whatever the current database holds, its copy is kept: only its completeness is asked.
    if (!file_is_complete_dump(unfinished.path)) throw AppError::internal(Error(std::string(kSafetyDumpFailed)));
    try {
      backup::finish_backup_file(unfinished.path, path);
    } catch (...) {
      throw AppError::internal_from_current();
    }
    unfinished.path.clear();
    safety.path = path;
  }
  const std::string safety_text = lossy_utf8(safety.path.string());
  log_stage("đã tạo bản sao lưu an toàn " + safety_text);

  // The staged media's list, on the disk before the rows that name them may commit.
  if (!staged.empty()) {
    try {
      write_staged_media_list(files.media, staged);
    } catch (...) {
      refuse_if_disk_full(std::current_exception());
      throw AppError::internal_from_current();
    }
  }

  // 7: the rows, one transaction. Whether anything changed is that transaction's outcome alone.
  Commit commit = Commit::not_sent;
  db::CommitMark mark;
  std::optional<std::string> refusal;
  std::exception_ptr failure;
  bool audited_with_rows = false;
  const auto shop_started = server_start_time(pool);
  try {
    // The restore's audit row goes in with the rows: once they committed it is there. Its own
    // failure costs the rows nothing: the route writes it afterwards instead.
    refusal = replace_rows(pool, *copy, secret, commit, mark, room_left, [&](db::Tx& tx) {
      // Whatever the archive's rows say of staged media, only this restore's own may stand.
      if (staged.empty())
        tx.exec("DELETE FROM app_config WHERE key = $1", {std::string(kPendingMediaKey)});
      else
        tx.exec("INSERT INTO app_config (key, value, updated_at) VALUES ($1, $2, EXTRACT(EPOCH FROM NOW())::BIGINT) "
                "ON CONFLICT (key) DO UPDATE SET value = EXCLUDED.value, updated_at = EXCLUDED.updated_at",
                {std::string(kPendingMediaKey), id});
      if (!caller) return;
      try {
        tx.savepoint([&] { write_restore_audit(tx, *caller, &safety_text, nullptr); });
        audited_with_rows = true;
      } catch (...) {
        log::warn(kRestoreLog, "Ghi nhật ký khôi phục lỗi: " + backup::error_text(std::current_exception()));
      }
    });
  } catch (...) {
    failure = std::current_exception();
  }
  copy->close();
  copy.reset();
  // A failure of the row copy that a database server's stop explains blames no file.
  bool server_stopped = false;
  if (failure) {
    log::warn(kRestoreLog, "Khôi phục thất bại, giao dịch đã huỷ: " + backup::error_text(failure));
    const bool back = wait_for_database(pool);
    server_stopped = !is_disk_full(failure) &&
                     (!back || !shop_started || server_start_time(pool) != shop_started || !scratch->running());
    if (commit == Commit::sent) {
      // The commit got no answer: the server tells its outcome once it is back.
      safety.keep();
      files.keep_folder();
      files.keep_media();
      const auto outcome = back ? db::transaction_committed(pool, mark) : std::nullopt;
      if (outcome && *outcome) {
        commit = Commit::done;
        failure = nullptr;
      } else if (!outcome) {
        log::error(kRestoreLog, "Khôi phục: không biết giao dịch thay dữ liệu đã ghi hay chưa; bản trước khôi phục: " +
                                    safety_text);
        scratch->stop();
        throw AppError::internal(Error("Kết quả giao dịch khôi phục không rõ: " + safety_text));
      }
    } else {
      // Rolled back; its safety dump is kept all the same once the rows began to change.
      if (commit == Commit::writing) safety.keep();
      if (!back) log::error(kRestoreLog, "Khôi phục: CSDL vẫn chưa chạy lại");
    }
  }
  scratch->stop();
  if (commit != Commit::done) {
    files.remove_media();  // kept only where the outcome is unknown: the next start decides
    safety.drop_unless_kept();
    backup::prune_safety_dumps(folder, safety.path);
    if (out_of_room_at) throw stopped_for_room(*out_of_room_at, kWatchedRoom, "ổ đĩa gần đầy trong lúc chép dòng");
    refuse_if_disk_full(failure);
    if (server_stopped) {
      log::warn(kRestoreLog, "Khôi phục bị ngắt: máy chủ CSDL đã dừng trong lúc chép dòng");
      throw AppError::bad_request(std::string(kInterruptedText));
    }
    throw AppError::bad_request(refusal ? *refusal : std::string(kBadDumpText));
  }
  if (caller) caller->audited = audited_with_rows;

  // 8: the later steps on the restored rows.
  safety.keep();
  files.keep_folder();
  log_stage("đã thay dữ liệu");
  hold_after_commit_for_tests(data_dir);
  const auto not_placed = place_media(data_dir, staged);
  log_not_placed(not_placed);
  log_stage("đã chép " + std::to_string(staged.size() - not_placed.size()) + " tệp ảnh/đính kèm");
  files.remove_media();
  clear_pending_media(pool);
  try {
    db::run_migrations(pool, app.migration_rules ? *app.migration_rules : db::MigrationRules{});
    log_stage("đã chạy migration");
  } catch (...) {
    log::warn(kRestoreLog, "Khôi phục: chạy migration sau khôi phục lỗi: " + backup::error_text(std::current_exception()));
  }
  check_owner_role(pool);
  backup::prune_safety_dumps(folder, safety.path);
  auto data = json::Value::object({
      {"auto_backup_before_restore", safety_text},
      {"note", "Nên đăng nhập lại để tải dữ liệu mới."},
      {"restored", true},
  });
  return json::Value::object({{"data", std::move(data)}});
}

}  // namespace

json::Value restore_from_zip(const AppState& app, std::string_view content, RestoreCaller* caller) {
  return restore_bytes(app, content, {}, caller);
}

json::Value restore_from_zip(const AppState& app, std::string&& content, RestoreCaller* caller) {
  return restore_bytes(app, {}, std::move(content), caller);
}

void finish_restore_media(db::Pool& pool, const fs::path& data_dir) {
  std::optional<std::string> pending;
  try {
    auto rows = pool.query("SELECT value FROM app_config WHERE key = $1", {std::string(kPendingMediaKey)});
    if (!rows.empty()) pending = rows[0].str(0);
  } catch (...) {
    log::warn(kRestoreLog, "Khôi phục: không đọc được dấu chép ảnh/tệp đính kèm: " +
                               backup::error_text(std::current_exception()));
    return;  // the staged media stay for a later start
  }
  const fs::path tmp = data_dir / "backups" / "restore-tmp";
  bool found = false;
  std::vector<fs::path> left;
  std::error_code ec;
  for (auto it = fs::directory_iterator(tmp, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
    left.push_back(it->path());
  for (const auto& path : left) {
    if (pending && path.filename().string() == "media_" + *pending) {
      if (auto staged = read_staged_media_list(path)) {
        found = true;
        log::warn(kRestoreLog, "Khôi phục trước bị ngắt sau khi đã thay dữ liệu: đang chép " +
                                   std::to_string(staged->size()) + " tệp ảnh/đính kèm");
        const auto not_placed = place_media(data_dir, *staged);
        log_not_placed(not_placed);
        log_stage("đã chép " + std::to_string(staged->size() - not_placed.size()) + " tệp ảnh/đính kèm");
      }
    }
    // Staged by a restore whose rows never committed, or placed now.
    std::error_code removed;
    fs::remove_all(path, removed);
  }
  if (pending && !found)
    log::warn(kRestoreLog, "Khôi phục: không còn tệp ảnh/đính kèm nào chờ chép cho lần khôi phục " + lossy_utf8(*pending) +
                               " (có thể đã chép xong)");
  if (pending) clear_pending_media(pool);
}

ActorNames load_actor_names(db::Pool& pool, const std::string& user_id) {
  try {
    auto rows = pool.query("SELECT username, full_name FROM local_users WHERE id = $1", {user_id});
    if (rows.empty()) return {};
    return {rows[0].opt_str(0), rows[0].opt_str(1)};
  } catch (...) {
    return {};
  }
}

void write_restore_audit(db::Executor& db, const RestoreCaller& caller, const std::string* safety,
                         const AppError* error) {
  const auto& names = caller.names;
  const std::string actor = names.second ? *names.second : names.first ? *names.first : caller.user_id;
  std::string summary;
  if (!error) {
    summary = "KHÔI PHỤC DỮ LIỆU từ " + caller.source + " — người thực hiện: " + actor +
              ". Bản sao lưu tự động trước khôi phục: " + (safety ? *safety : std::string("?"));
  } else {
    summary = "KHÔI PHỤC DỮ LIỆU THẤT BẠI từ " + caller.source + " — người thực hiện: " + actor +
              ". Lỗi: " + error->debug() + ". Dữ liệu giữ nguyên.";
  }
  db.run(
      "INSERT INTO audit_logs (id, at, user_id, username, full_name, action, method, path,\n"
      "                                 entity_type, entity_id, doc_no, summary, ip, status)\n"
      "         VALUES ($1,$2,$3,$4,$5,'other','POST',$6,'Khôi phục dữ liệu',NULL,NULL,$7,NULL,$8)",
      {new_ulid(), unix_now(), caller.user_id, names.first, names.second, caller.path, summary, error ? 400 : 200});
}

void audit_restore(db::Pool& pool, const RestoreCaller& caller, const json::Value* answer, const AppError* error) {
  std::optional<std::string> safety;
  if (!error && answer)
    if (auto d = answer->find("data"))
      if (auto p = d->find("auto_backup_before_restore"); p && p->is_string()) safety = p->as_string();
  try {
    write_restore_audit(pool, caller, safety ? &*safety : nullptr, error);
  } catch (...) {
    log::warn(kRestoreLog, "Ghi nhật ký khôi phục lỗi: " + backup::error_text(std::current_exception()));
  }
}

}  // namespace korvani::restore
