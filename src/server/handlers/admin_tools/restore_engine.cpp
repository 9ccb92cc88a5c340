#include "server/handlers/admin_tools/restore_engine.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <system_error>

#include "server/app_state.h"
#include "server/backup/dump.h"
#include "server/backup/folder.h"
#include "server/backup/zip_read.h"
#include "server/data_folder.h"
#include "server/db/data_dir.h"
#include "server/db/migrations.h"
#include "server/db/pool.h"
#include "server/db/roles.h"
#include "server/error.h"
#include "server/files.h"
#include "server/handlers/admin_tools/dump_check.h"
#include "server/ids.h"
#include "server/logging.h"
#include "server/process.h"
#include "server/text.h"
#include "server/time.h"
#include "server/write_gate.h"

namespace fs = std::filesystem;

namespace korvani::handlers {
namespace {

constexpr std::size_t kPsqlErrorChars = 2000;
static_assert(backup::kMaxArchiveMediaEntries == 50'000, "the refusal text names the bound");
constexpr std::string_view kSafetyDumpFailed =
    "Không tạo được bản sao lưu an toàn trước khi khôi phục — đã dừng, dữ liệu hiện tại giữ nguyên.";
// The owner role may create in schema public but nowhere else, so the schema stays and what
// is in it goes: every table, view, sequence, routine and type of its own (the extension's
// objects stay with the extension, which the dump names again with IF NOT EXISTS). CASCADE
// takes along what hangs on them: indexes, triggers, rules, policies, defaults.
constexpr std::string_view kSchemaReset =
    "DO $$ DECLARE o record; BEGIN\n"
    "  FOR o IN SELECT 'DROP ' || CASE c.relkind WHEN 'v' THEN 'VIEW' WHEN 'm' THEN 'MATERIALIZED VIEW'\n"
    "             WHEN 'f' THEN 'FOREIGN TABLE' WHEN 'S' THEN 'SEQUENCE' ELSE 'TABLE' END\n"
    "             || ' IF EXISTS public.' || pg_catalog.quote_ident(c.relname) || ' CASCADE' AS stmt\n"
    "           FROM pg_catalog.pg_class c\n"
    "          WHERE c.relnamespace = 'public'::pg_catalog.regnamespace\n"
    "            AND c.relkind IN ('r', 'p', 'v', 'm', 'f', 'S')\n"
    "            AND NOT EXISTS (SELECT 1 FROM pg_catalog.pg_depend d WHERE d.classid = 'pg_catalog.pg_class'::pg_catalog.regclass\n"
    "                            AND d.objid = c.oid AND d.deptype = 'e')\n"
    "          ORDER BY c.relkind = 'S'\n"
    "  LOOP\n"
    "    EXECUTE o.stmt;\n"
    "  END LOOP;\n"
    "  FOR o IN SELECT p.oid, p.prokind FROM pg_catalog.pg_proc p\n"
    "          WHERE p.pronamespace = 'public'::pg_catalog.regnamespace\n"
    "            AND NOT EXISTS (SELECT 1 FROM pg_catalog.pg_depend d WHERE d.classid = 'pg_catalog.pg_proc'::pg_catalog.regclass\n"
    "                            AND d.objid = p.oid AND d.deptype = 'e')\n"
    "  LOOP\n"
    "    IF EXISTS (SELECT 1 FROM pg_catalog.pg_proc WHERE oid = o.oid) THEN\n"
    "      EXECUTE 'DROP ' || CASE o.prokind WHEN 'a' THEN 'AGGREGATE' WHEN 'p' THEN 'PROCEDURE' ELSE 'FUNCTION' END\n"
    "              || ' ' || o.oid::pg_catalog.regprocedure::text || ' CASCADE';\n"
    "    END IF;\n"
    "  END LOOP;\n"
    "  FOR o IN SELECT t.oid, t.typtype FROM pg_catalog.pg_type t LEFT JOIN pg_catalog.pg_class c ON c.oid = t.typrelid\n"
    "          WHERE t.typnamespace = 'public'::pg_catalog.regnamespace\n"
    "            AND (t.typtype IN ('d', 'e', 'r') OR (t.typtype = 'c' AND c.relkind = 'c'))\n"
    "            AND NOT EXISTS (SELECT 1 FROM pg_catalog.pg_depend d WHERE d.classid = 'pg_catalog.pg_type'::pg_catalog.regclass\n"
    "                            AND d.objid = t.oid AND d.deptype = 'e')\n"
    "  LOOP\n"
    "    IF EXISTS (SELECT 1 FROM pg_catalog.pg_type WHERE oid = o.oid) THEN\n"
    "      EXECUTE 'DROP ' || CASE o.typtype WHEN 'd' THEN 'DOMAIN' ELSE 'TYPE' END || ' '\n"
    "              || o.oid::pg_catalog.regtype::text || ' CASCADE';\n"
    "    END IF;\n"
    "  END LOOP;\n"
    "END $$;\n";

// The settings table as the schema makes it, and nothing more: the secret is written into it
// after the load, and a constraint, a default or a further column the dump gave it would make
// that write fail with the row, secret and all, in the server's log.
constexpr std::string_view kAppConfigShape =
    "DO $korvani_shape$ BEGIN\n"
    "  IF (SELECT string_agg(a.attname || ' ' || pg_catalog.format_type(a.atttypid, a.atttypmod) ||\n"
    "             CASE WHEN a.attnotnull THEN ' not null' ELSE '' END, ', ' ORDER BY a.attnum)\n"
    "        FROM pg_catalog.pg_attribute a WHERE a.attrelid = 'public.app_config'::regclass AND a.attnum > 0\n"
    "         AND NOT a.attisdropped) IS DISTINCT FROM 'key text not null, value text not null, updated_at bigint not null'\n"
    "     OR EXISTS (SELECT 1 FROM pg_catalog.pg_constraint WHERE conrelid = 'public.app_config'::regclass AND contype <> 'p')\n"
    "     OR EXISTS (SELECT 1 FROM pg_catalog.pg_index WHERE indrelid = 'public.app_config'::regclass AND NOT indisprimary)\n"
    "     OR EXISTS (SELECT 1 FROM pg_catalog.pg_attrdef WHERE adrelid = 'public.app_config'::regclass)\n"
    "  THEN RAISE EXCEPTION 'KORVANI_RESTORE_APP_CONFIG_SHAPE'; END IF;\n"
    "END $korvani_shape$;\n";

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

// Everything but the token secret, which never stands in a statement's text: psql would put
// it there, and a failing statement is written to the server's log whole.
// A reload of the safety dump puts back what the database held, whatever it was, so it skips
// the judgement of objects and shape.
std::string post_text(bool judge_objects = true) {
  std::string post = restore_check_sql();
  if (judge_objects) {
    post += foreign_objects_check_sql();
    post += kAppConfigShape;
  }
  post += "DELETE FROM public.local_sessions;\n";
  return post;
}

std::string schema_reset_text() { return drop_other_schemas_sql() + std::string(kSchemaReset); }

// The kept secret, written once the load is committed, as a bound parameter.
void write_token_secret(db::Pool& pool, const std::string& secret) {
  pool.query(
      "INSERT INTO app_config (key, value, updated_at) VALUES ('jwt_secret', $1, EXTRACT(EPOCH FROM NOW())::BIGINT) "
      "ON CONFLICT (key) DO UPDATE SET value = EXCLUDED.value, updated_at = EXCLUDED.updated_at",
      {secret});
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

// A whole file of our own, on the disk before this returns.
void write_private_exact(const fs::path& path, std::string_view bytes) {
  StagedWriter out;
  out.open(path);
  out.write(bytes);
  out.close(true);
}

// The dump as psql is given it, made as it streams in: the dump's own \restrict and \unrestrict
// lines dropped (outside COPY data) and the whole inside a restricted section under our key.
// `Out` takes the text piece by piece: a staging file, or a string.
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

struct StringOut {
  std::string& text;
  void write(std::string_view piece) { text.append(piece); }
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

// Moves the staged files into place; stops at the first failure (false). Each name is the
// media folder, a slash and a path inside it; a way through a link is skipped, so no file is
// ever written outside the data directory's media folders.
bool place_media(const fs::path& data_dir, const std::vector<StagedFile>& staged) {
  try {
    for (const auto& f : staged) {
      const auto slash = f.name.find('/');
      const bool placed = slash != std::string::npos &&
                          DataFolder(data_dir, f.name.substr(0, slash)).place(f.name.substr(slash + 1), f.path);
      if (!placed) log::warn(kRestoreLog, "Khôi phục: bỏ qua " + f.name + " (đường dẫn qua liên kết)");
    }
    return true;
  } catch (...) {
    return false;
  }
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
  return ok && !check.finish(false);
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

std::string restricted_script(std::string_view sql, std::string_view key) {
  std::string out;
  out.reserve(sql.size() + 2 * key.size() + 32);
  StringOut sink{out};
  RestrictedDump<StringOut> dump(sink, key);
  dump.write(sql);
  dump.finish();
  return out;
}

std::optional<std::string> run_psql(db::Pool& pool, const std::vector<fs::path>& files) {
  fs::path program;
  try {
    program = db::pg_tool_path("psql");
  } catch (...) {
    throw AppError::internal(Error::with_current_cause("psql not found"));
  }
  backup::ConnectionParams params;
  try {
    params = backup::pg_connection_params(pool);
  } catch (...) {
    throw AppError::internal(Error::with_current_cause("Không chuẩn bị được psql"));
  }
  std::vector<std::string> argv = {program.string(), "-X", "-q", "-h", "127.0.0.1", "-p", params.port,
                                   "-U", params.user, "-d", params.database,
                                   "--single-transaction", "-v", "ON_ERROR_STOP=1"};
  ProcessOptions run;
  // psql never runs as root: as the database server's account it reaches no file of root's.
  // It is handed a folder of its own beside the files, which hold links to them (made its
  // own), and reads them through that folder; the working folder itself stays closed to it.
  run.drop_root = true;
  const fs::path folder = files.empty() ? fs::path() : files.front().parent_path();
  fs::path handed;
  struct RemoveHanded {
    const fs::path& path;
    ~RemoveHanded() {
      std::error_code ec;
      if (!path.empty()) fs::remove_all(path, ec);
    }
  } remove_handed{handed};
  if (drops_root() && !folder.empty()) {
    handed = folder / ("psql_" + random_alphanumeric(16));
    if (::mkdir(handed.c_str(), 0700) != 0 || !chown_for_dropped_root(handed.string()))
      throw AppError::internal(Error::with_cause("psql: cannot make " + handed.string(), std::strerror(errno)));
    for (const auto& f : files)
      if (f.parent_path() != folder || !chown_for_dropped_root(f.string()) ||
          ::link(f.c_str(), (handed / f.filename()).c_str()) != 0)
        throw AppError::internal(Error("psql: cannot hand over " + f.string()));
    run.pass_folder = handed.string();
  }
  const fs::path seen = handed.empty() ? fs::path() : fs::path(folder_seen_by_child(handed.string()));
  for (const auto& f : files) {
    argv.push_back("-f");
    argv.push_back(handed.empty() ? f.string() : (seen / f.filename()).string());
  }
  run.separate_error = true;
  // Without the notices (the schema drop lists every object it takes along) the error that
  // ended the run stays within the kept part of standard error.
  run.extra_env = {{"PGPASSWORD", params.password},
                   {"PGOPTIONS", std::string(db::kSearchPathOption) + " -c client_min_messages=warning"}};
  ProcessResult result;
  try {
    result = run_process(argv, run);
  } catch (...) {
    throw AppError::internal(Error::with_current_cause("psql exec"));
  }
  if (result.exit_code == 0) return std::nullopt;
  return first_chars(lossy_utf8(result.error_output), kPsqlErrorChars);
}

namespace {

// The files of one attempt under restore-tmp, removed on every way out unless kept; the folder
// itself goes too when this attempt made it and nothing else is in it.
class AttemptFiles {
 public:
  AttemptFiles(fs::path tmp, bool made_tmp, const std::string& id)
      : tmp_(std::move(tmp)), made_tmp_(made_tmp),
        pre(tmp_ / ("pre_" + id + ".sql")), dump(tmp_ / ("restore_" + id + ".sql")), post(tmp_ / ("post_" + id + ".sql")),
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
    remove_quietly(pre);
    remove_quietly(dump);
    remove_quietly(post);
  }
  void remove_media() const {
    std::error_code ec;
    fs::remove_all(media, ec);
  }
  // A restore that went through keeps the folder, as every later one does.
  void keep_folder() { made_tmp_ = false; }

 private:
  fs::path tmp_;
  bool made_tmp_;

 public:
  const fs::path pre, dump, post, media;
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
  // Removes the dump now unless it is kept, so that a pruning after it counts only kept ones.
  void drop_unless_kept() {
    if (!path.empty() && !kept_) remove_quietly(path);
    path.clear();
  }
  fs::path path;

 private:
  bool kept_ = false;
};

// The refusal that psql's error names: the objects the catalog check found, or the general one.
std::string psql_refusal(std::string_view error) {
  // A load that ran out of room (PostgreSQL's "could not extend file …: No space left on
  // device", or its code 53100) blames no archive: the answer says the disk is full.
  if (mentions_disk_full(error) || error.find("53100") != std::string_view::npos)
    throw AppError::internal(Error::with_cause("Khôi phục dừng vì ổ đĩa đầy", std::string(error)));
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

// The restore of the bytes in `owned` when it holds them, else of those `borrowed` points at,
// which stay the caller's: an upload is restored from where the request holds it, never from a
// copy of its hundreds of MB.
json::Value restore_bytes(const AppState& app, std::string_view borrowed, std::string owned) {
  std::lock_guard serial(restore_lock());
  db::Pool& pool = *app.pool;
  const std::string_view content = owned.empty() ? borrowed : std::string_view(owned);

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

  // 1-3: the dump, judged as it is written for psql, and the media, each to a staging file.
  std::vector<StagedFile> staged;
  std::uint64_t dump_bytes = 0;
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
    staged = std::move(sink.staged);
    dump_bytes = sink.dump_bytes;
  } else {
    if (auto refusal = DumpCheck::check(content)) throw AppError::bad_request(*refusal);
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
  try {
    secret = kept_token_secret(pool);
  } catch (...) {
    throw AppError::internal_from_current();
  }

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
    backup::stream_database_dump(app, {}, [&](std::string_view piece) { out.write(piece); });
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

  // 6: the reset and the closing checks beside the dump.
  try {
    write_private_exact(files.pre, restricted_script(schema_reset_text(), key));
    write_private_exact(files.post, restricted_script(post_text(), key));
  } catch (...) {
    throw AppError::internal_from_current();
  }

  // 7: the replacement, one transaction.
  std::optional<std::string> failure = run_psql(pool, {files.pre, files.dump, files.post});
  files.remove_working();

  if (!failure) {
    safety.keep();
    files.keep_folder();
    log_stage("đã thay dữ liệu");
    // Connections that planned statements against the dropped tables are not used again.
    pool.renew();
    if (secret) {
      try {
        write_token_secret(pool, *secret);
      } catch (...) {
        log::warn(kRestoreLog, "Khôi phục: ghi lại khoá ký phiên lỗi: " + backup::error_text(std::current_exception()));
      }
    }
    if (!place_media(data_dir, staged)) log::warn(kRestoreLog, "Khôi phục: chép ảnh/tệp đính kèm lỗi (dữ liệu đã khôi phục)");
    else log_stage("đã chép " + std::to_string(staged.size()) + " tệp ảnh/đính kèm");
    files.remove_media();
    try {
      db::run_migrations(pool, app.migration_rules ? *app.migration_rules : db::MigrationRules{});
      log_stage("đã chạy migration");
    } catch (...) {
      log::warn(kRestoreLog, "Khôi phục: chạy migration sau khôi phục lỗi: " + backup::error_text(std::current_exception()));
    }
    backup::prune_safety_dumps(folder, safety.path);
    auto data = json::Value::object({
        {"auto_backup_before_restore", safety_text},
        {"note", "Nên đăng nhập lại để tải dữ liệu mới."},
        {"restored", true},
    });
    return json::Value::object({{"data", std::move(data)}});
  }

  // 9: nothing was replaced, unless the server lost the database on the way.
  files.remove_media();
  log::warn(kRestoreLog, "Khôi phục thất bại, giao dịch đã huỷ: " + *failure);
  bool intact = true;
  try {
    pool.query("SELECT 1 FROM local_users LIMIT 1");
  } catch (...) {
    intact = false;
  }
  if (!intact) {
    safety.keep();
    files.keep_folder();
    log::error(kRestoreLog, "CSDL hỏng sau khôi phục lỗi — nạp lại bản trước khôi phục " + safety_text);
    const fs::path pre2 = tmp / ("pre2_" + id + ".sql"), reload = tmp / ("reload_" + id + ".sql"),
                   post2 = tmp / ("post2_" + id + ".sql");
    std::optional<std::string> reload_failure;
    try {
      auto saved = read_text_file(safety.path);
      if (!saved) throw Error("Không đọc được " + safety.path.string());
      write_private_exact(pre2, restricted_script(schema_reset_text(), key));
      write_private_exact(reload, restricted_script(*saved, key));
      write_private_exact(post2, restricted_script(post_text(false), key));
      reload_failure = run_psql(pool, {pre2, reload, post2});
    } catch (...) {
      reload_failure = backup::error_text(std::current_exception());
    }
    remove_quietly(pre2);
    remove_quietly(reload);
    remove_quietly(post2);
    pool.renew();
    if (!reload_failure && secret) {
      try {
        write_token_secret(pool, *secret);
      } catch (...) {
        log::warn(kRestoreLog, "Khôi phục: ghi lại khoá ký phiên lỗi: " + backup::error_text(std::current_exception()));
      }
    }
    if (reload_failure) {
      log::error(kRestoreLog, "Khôi phục: nạp lại bản trước khôi phục lỗi, dữ liệu nằm trong " + safety_text + ": " +
                                  *reload_failure);
      throw AppError::internal(Error("Nạp lại bản trước khôi phục lỗi: " + safety_text));
    }
  }
  safety.drop_unless_kept();
  backup::prune_safety_dumps(folder);
  throw AppError::bad_request(psql_refusal(*failure));
}

}  // namespace

json::Value restore_from_zip(const AppState& app, std::string_view content) { return restore_bytes(app, content, {}); }

json::Value restore_from_zip(const AppState& app, std::string&& content) {
  return restore_bytes(app, {}, std::move(content));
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

void audit_restore(db::Pool& pool, const std::string& user_id, std::string_view path, std::string_view source,
                   const ActorNames& names, const json::Value* answer, const AppError* error) {
  const std::string actor = names.second ? *names.second : names.first ? *names.first : user_id;
  std::string summary;
  if (!error) {
    std::string safety = "?";
    if (answer)
      if (auto d = answer->find("data"))
        if (auto p = d->find("auto_backup_before_restore"); p && p->is_string()) safety = p->as_string();
    summary = "KHÔI PHỤC DỮ LIỆU từ " + std::string(source) + " — người thực hiện: " + actor +
              ". Bản sao lưu tự động trước khôi phục: " + safety;
  } else {
    summary = "KHÔI PHỤC DỮ LIỆU THẤT BẠI từ " + std::string(source) + " — người thực hiện: " + actor +
              ". Lỗi: " + error->debug() + ". Dữ liệu giữ nguyên.";
  }
  try {
    pool.query(
        "INSERT INTO audit_logs (id, at, user_id, username, full_name, action, method, path,\n"
        "                                 entity_type, entity_id, doc_no, summary, ip, status)\n"
        "         VALUES ($1,$2,$3,$4,$5,'other','POST',$6,'Khôi phục dữ liệu',NULL,NULL,$7,NULL,$8)",
        {new_ulid(), unix_now(), user_id, names.first, names.second, std::string(path), summary, error ? 400 : 200});
  } catch (...) {
    log::warn(kRestoreLog, "Ghi nhật ký khôi phục lỗi: " + backup::error_text(std::current_exception()));
  }
}

}  // namespace korvani::handlers
