#include "server/handlers/admin_tools/restore_engine.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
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
#include "server/ids.h"
#include "server/logging.h"
#include "server/process.h"
#include "server/stock/inbound_cost.h"
#include "server/stock/scope_switch.h"
#include "server/text.h"
#include "server/time.h"

namespace fs = std::filesystem;

namespace korvani::handlers {
namespace {

constexpr std::string_view kRequiredTables[] = {"local_users",     "app_config", "products", "customers",
                                                "sale_orders",     "purchase_orders", "inventory"};
constexpr std::string_view kHeadMarker = "-- PostgreSQL database dump";
constexpr std::string_view kEndMarker = "-- PostgreSQL database dump complete";
constexpr std::size_t kMarkerWindow = 4096;
constexpr std::size_t kPsqlErrorChars = 2000;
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

// Each line of a dump with its line end removed; `f` answers false to stop.
template <class F>
void for_each_line(std::string_view text, F&& f) {
  std::size_t at = 0;
  while (at < text.size()) {
    auto lf = text.find('\n', at);
    auto line = text.substr(at, lf == std::string_view::npos ? std::string_view::npos : lf - at);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!f(line)) return;
    if (lf == std::string_view::npos) return;
    at = lf + 1;
  }
}

bool is_restrict_line(std::string_view line) {
  return line.starts_with("\\restrict ") || line == "\\restrict" || line.starts_with("\\unrestrict ") ||
         line == "\\unrestrict";
}

bool all_of(std::string_view s, bool (*ok)(char)) {
  if (s.empty()) return false;
  for (char c : s)
    if (!ok(c)) return false;
  return true;
}
bool table_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.' || c == '"'; }
bool column_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '"' || c == ',' || c == ' ';
}

// "COPY <table> (<columns>) FROM stdin;" and nothing else: the form pg_dump writes, which
// reads from the file itself and never from a program or a server file.
bool plain_copy_from_stdin(std::string_view line) {
  constexpr std::string_view kTail = ") FROM stdin;";
  if (!line.starts_with("COPY ") || !line.ends_with(kTail)) return false;
  auto body = line.substr(5, line.size() - 5 - kTail.size());
  auto open = body.find(" (");
  if (open == std::string_view::npos) return false;
  return all_of(body.substr(0, open), table_char) && all_of(body.substr(open + 2), column_char);
}

// A dump may carry psql meta-commands, which run programs and read files: only the restricted
// sections that pg_dump itself writes are allowed, and COPY only in its plain form.
bool runs_no_command(std::string_view dump) {
  bool in_copy = false, ok = true;
  for_each_line(dump, [&](std::string_view line) {
    if (in_copy) {
      if (line == "\\.") in_copy = false;
      return true;
    }
    if (line.starts_with("COPY ")) {
      if (!plain_copy_from_stdin(line)) return ok = false;
      in_copy = true;
      return true;
    }
    if (!line.empty() && line.front() == '\\' && !is_restrict_line(line)) return ok = false;
    return true;
  });
  return ok;
}

void write_private_exact(const fs::path& path, std::string_view bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) throw Error::with_cause("Không ghi được " + path.string(), std::strerror(errno));
  ::fchmod(fd, 0600);
  const char* p = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      auto cause = std::string(std::strerror(errno));
      ::close(fd);
      throw Error::with_cause("Không ghi được " + path.string(), cause);
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0)
    throw Error::with_cause("Không ghi được " + path.string(), std::strerror(errno));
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

std::string post_text(const std::optional<std::string>& secret) {
  std::string post = restore_check_sql();
  post += "DELETE FROM public.local_sessions;\n";
  if (secret)
    post += "INSERT INTO public.app_config (key, value, updated_at) VALUES ('jwt_secret', '" + *secret +
            "', EXTRACT(EPOCH FROM NOW())::BIGINT) ON CONFLICT (key) DO UPDATE SET value = EXCLUDED.value, "
            "updated_at = EXCLUDED.updated_at;\n";
  return post;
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

// ---- media -------------------------------------------------------------------------------

struct StagedFile {
  std::string name;
  fs::path staged;
};

std::vector<StagedFile> stage_media(const std::vector<std::pair<std::string, std::string>>& media,
                                    const fs::path& stage_dir) {
  std::vector<StagedFile> staged;
  if (media.empty()) return staged;
  ensure_private_dir(stage_dir);
  for (std::size_t i = 0; i < media.size(); ++i) {
    auto path = stage_dir / std::to_string(i);
    write_private_exact(path, media[i].second);
    staged.push_back({media[i].first, path});
  }
  return staged;
}

// Moves the staged files into place; stops at the first failure (false). Each name is the
// media folder, a slash and a path inside it; a way through a link is skipped, so no file is
// ever written outside the data directory's media folders.
bool place_media(const fs::path& data_dir, const std::vector<StagedFile>& staged) {
  try {
    for (const auto& f : staged) {
      const auto slash = f.name.find('/');
      const bool placed = slash != std::string::npos &&
                          DataFolder(data_dir, f.name.substr(0, slash)).place(f.name.substr(slash + 1), f.staged);
      if (!placed) log::warn(kRestoreLog, "Khôi phục: bỏ qua " + f.name + " (đường dẫn qua liên kết)");
    }
    return true;
  } catch (...) {
    return false;
  }
}

db::MigrationRules restore_migration_rules() {
  db::MigrationRules rules;
  rules.infer_fee_in_cost = stock::infer_fee_in_cost;
  // The switch takes the whole ledger and rebuilds every balance in one transaction.
  rules.switch_cost_scope = [](db::Pool& pool, std::string_view text, std::int64_t now) {
    stock::switch_cost_scope(pool, text, now);
  };
  return rules;
}

}  // namespace

std::string lossy_utf8(std::string_view bytes) {
  if (is_valid_utf8(bytes)) return std::string(bytes);
  std::string out;
  for (std::size_t i = 0; i < bytes.size();) append_utf8(out, next_code_point(bytes, i));
  return out;
}

std::optional<std::string> validate_dump_file(std::string_view bytes) {
  if (bytes.size() <= 199) return std::string(kNotABackupText);
  // A dump that is valid UTF-8 already, as a real one is, is read where it lies: no copy of
  // what may be hundreds of MB.
  std::string lossy;
  if (!is_valid_utf8(bytes)) lossy = lossy_utf8(bytes);
  const std::string_view t = lossy.empty() ? bytes : std::string_view(lossy);
  if (t.substr(0, kMarkerWindow).find(kHeadMarker) == std::string_view::npos) return std::string(kNotABackupText);
  auto tail = t.size() > kMarkerWindow ? t.substr(t.size() - kMarkerWindow) : t;
  if (tail.find(kEndMarker) == std::string_view::npos) return std::string(kTruncatedText);
  for (auto table : kRequiredTables)
    if (t.find("CREATE TABLE public." + std::string(table) + " (") == std::string_view::npos)
      return std::string(kNotABackupText);
  if (!runs_no_command(t)) return std::string(kNotABackupText);
  return std::nullopt;
}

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
  out += "\\restrict ";
  out += key;
  out += '\n';
  bool in_copy = false;
  std::size_t at = 0;
  while (at < sql.size()) {
    auto lf = sql.find('\n', at);
    auto end = lf == std::string_view::npos ? sql.size() : lf + 1;
    auto raw = sql.substr(at, end - at);
    auto line = raw;
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    bool keep = true;
    if (in_copy) {
      if (line == "\\.") in_copy = false;
    } else if (line.starts_with("COPY ")) {
      in_copy = true;
    } else if (is_restrict_line(line)) {
      keep = false;
    }
    if (keep) out.append(raw);
    at = end;
  }
  if (!out.empty() && out.back() != '\n') out += '\n';
  out += "\\unrestrict ";
  out += key;
  out += '\n';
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
  for (const auto& f : files) {
    argv.push_back("-f");
    argv.push_back(f.string());
  }
  ProcessOptions run;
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

// The restore of the bytes in `owned` when it holds them, else of those `borrowed` points at,
// which stay the caller's: an upload is restored from where the request holds it, never from a
// copy of its hundreds of MB.
json::Value restore_bytes(const AppState& app, std::string_view borrowed, std::string owned) {
  std::lock_guard serial(restore_lock());
  db::Pool& pool = *app.pool;
  const std::string_view content = owned.empty() ? borrowed : std::string_view(owned);

  // 1-2: the dump and the media, wholly in memory.
  std::string dump_text;  // the dump taken out of an archive, or the owned bytes themselves
  std::string_view dump;
  std::vector<std::pair<std::string, std::string>> media;
  if (content.size() > 3 && content.starts_with("PK")) {
    backup::BackupArchiveContent archive;
    try {
      archive = backup::read_backup_archive(content);
    } catch (const backup::CorruptArchive& e) {
      log::warn(kRestoreLog, std::string("Khôi phục: không đọc được file .zip: ") + e.what());
      throw AppError::bad_request(std::string(kCorruptZipText));
    }
    if (!archive.dump) throw AppError::bad_request(std::string(kNoDumpText));
    dump_text = std::move(*archive.dump);
    dump = dump_text;
    media = std::move(archive.media);
  } else if (!owned.empty()) {
    dump_text = std::move(owned);
    dump = dump_text;
  } else {
    dump = content;
  }
  owned = std::string();
  log_stage("đã đọc tệp (" + std::to_string(dump.size()) + " bytes, " + std::to_string(media.size()) +
            " tệp ảnh/đính kèm)");

  // 3: the dump's shape.
  if (auto refusal = validate_dump_file(dump)) throw AppError::bad_request(*refusal);
  log_stage("bản sao lưu hợp lệ");

  // 4: the token secret that the restored database keeps.
  std::optional<std::string> secret;
  try {
    secret = kept_token_secret(pool);
  } catch (...) {
    throw AppError::internal_from_current();
  }

  // 5: the safety dump, written and read back before anything changes.
  auto current = backup::dump_database(app, {});
  fs::path data_dir, folder, safety;
  try {
    data_dir = db::data_dir();
    folder = backup::ensure_backups_folder(data_dir);
    safety = free_safety_name(folder, backup::file_timestamp());
    write_private_exact(safety, current);
  } catch (const AppError&) {
    throw;
  } catch (...) {
    throw AppError::internal_from_current();
  }
  {
    auto back = read_text_file(safety);
    if (!back || validate_dump_file(*back)) throw AppError::internal(Error(std::string(kSafetyDumpFailed)));
  }
  current = std::string();
  const std::string safety_text = lossy_utf8(safety.string());
  log_stage("đã tạo bản sao lưu an toàn " + safety_text);

  // 6: working files, and the media staged beside them.
  const fs::path tmp = folder / "restore-tmp";
  const std::string id = new_ulid();
  const std::string key = random_alphanumeric(48);
  const fs::path pre = tmp / ("pre_" + id + ".sql"), dump_file = tmp / ("restore_" + id + ".sql"),
                 post = tmp / ("post_" + id + ".sql"), stage = tmp / ("media_" + id);
  const std::string post_sql = post_text(secret);
  auto remove_working = [&] {
    remove_quietly(pre);
    remove_quietly(dump_file);
    remove_quietly(post);
  };
  std::vector<StagedFile> staged;
  auto remove_stage = [&] {
    std::error_code ec;
    fs::remove_all(stage, ec);
  };
  try {
    ensure_private_dir(tmp);
  } catch (...) {
    throw AppError::internal_from_current();
  }
  try {
    write_private_exact(pre, restricted_script(kSchemaReset, key));
    write_private_exact(dump_file, restricted_script(dump, key));
    write_private_exact(post, restricted_script(post_sql, key));
    dump = {};
    dump_text = std::string();
    staged = stage_media(media, stage);
    media.clear();
  } catch (...) {
    remove_working();
    remove_stage();
    throw AppError::internal_from_current();
  }

  // 7: the replacement, one transaction.
  std::optional<std::string> failure;
  try {
    failure = run_psql(pool, {pre, dump_file, post});
  } catch (...) {
    remove_working();
    remove_stage();
    throw;
  }
  remove_working();

  if (!failure) {
    log_stage("đã thay dữ liệu");
    // Connections that planned statements against the dropped tables are not used again.
    pool.renew();
    if (!place_media(data_dir, staged)) log::warn(kRestoreLog, "Khôi phục: chép ảnh/tệp đính kèm lỗi (dữ liệu đã khôi phục)");
    else log_stage("đã chép " + std::to_string(staged.size()) + " tệp ảnh/đính kèm");
    remove_stage();
    try {
      db::run_migrations(pool, restore_migration_rules());
      log_stage("đã chạy migration");
    } catch (...) {
      log::warn(kRestoreLog, "Khôi phục: chạy migration sau khôi phục lỗi: " + backup::error_text(std::current_exception()));
    }
    auto data = json::Value::object({
        {"auto_backup_before_restore", safety_text},
        {"note", "Nên đăng nhập lại để tải dữ liệu mới."},
        {"restored", true},
    });
    return json::Value::object({{"data", std::move(data)}});
  }

  // 9: nothing was replaced, unless the server lost the database on the way.
  remove_stage();
  log::warn(kRestoreLog, "Khôi phục thất bại, giao dịch đã huỷ: " + *failure);
  bool intact = true;
  try {
    pool.query("SELECT 1 FROM local_users LIMIT 1");
  } catch (...) {
    intact = false;
  }
  if (!intact) {
    log::error(kRestoreLog, "CSDL hỏng sau khôi phục lỗi — nạp lại bản trước khôi phục " + safety_text);
    const fs::path pre2 = tmp / ("pre2_" + id + ".sql"), reload = tmp / ("reload_" + id + ".sql"),
                   post2 = tmp / ("post2_" + id + ".sql");
    std::optional<std::string> reload_failure;
    try {
      auto saved = read_text_file(safety);
      if (!saved) throw Error("Không đọc được " + safety.string());
      write_private_exact(pre2, restricted_script(kSchemaReset, key));
      write_private_exact(reload, restricted_script(*saved, key));
      write_private_exact(post2, restricted_script(post_sql, key));
      reload_failure = run_psql(pool, {pre2, reload, post2});
    } catch (...) {
      reload_failure = backup::error_text(std::current_exception());
    }
    remove_quietly(pre2);
    remove_quietly(reload);
    remove_quietly(post2);
    pool.renew();
    if (reload_failure) {
      log::error(kRestoreLog, "Khôi phục: nạp lại bản trước khôi phục lỗi, dữ liệu nằm trong " + safety_text + ": " +
                                  *reload_failure);
      throw AppError::internal(Error("Nạp lại bản trước khôi phục lỗi: " + safety_text));
    }
  }
  throw AppError::bad_request(std::string(kBadDumpText));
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
