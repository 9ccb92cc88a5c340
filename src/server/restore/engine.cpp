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
#include "server/error.h"
#include "server/files.h"
#include "server/ids.h"
#include "server/logging.h"
#include "server/process.h"
#include "server/restore/copy_guard.h"
#include "server/restore/dump_check.h"
#include "server/restore/judgement.h"
#include "server/restore/load.h"
#include "server/restore/media.h"
#include "server/restore/own_server.h"
#include "server/restore/room.h"
#include "server/restore/row_replacement.h"
#include "server/restore/staging.h"
#include "server/text.h"
#include "server/time.h"
#include "server/write_gate.h"

namespace fs = std::filesystem;

namespace korvani::restore {
namespace {

constexpr std::size_t kPsqlErrorChars = 2000;

static_assert(backup::kMaxArchiveMediaEntries == 1'000'000, "the refusal text names the bound");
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
    drop_stand_ins_of_older_copy(*copy, schema);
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

void log_stage(std::string_view what) { log::info(kRestoreLog, std::string("Khôi phục: ") + std::string(what)); }

std::string lossy_utf8(std::string_view bytes) {
  if (is_valid_utf8(bytes)) return std::string(bytes);
  std::string out;
  for (std::size_t i = 0; i < bytes.size();) append_utf8(out, next_code_point(bytes, i));
  return out;
}

json::Value restore_from_zip(const AppState& app, std::string_view content, RestoreCaller* caller) {
  return restore_bytes(app, content, {}, caller);
}

json::Value restore_from_zip(const AppState& app, std::string&& content, RestoreCaller* caller) {
  return restore_bytes(app, {}, std::move(content), caller);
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
