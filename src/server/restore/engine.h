// Replacing the shop's data and the media folders with the content of a backup file. The file's
// SQL never runs in the shop's database server: it is loaded into a throw-away server of its
// own, checked and brought up to date there, and only its rows come over, in one transaction of
// the program's own, after a safety dump of the current data. So a bad file never costs the
// current data, and nothing of a file but its rows ever reaches the shop.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "server/json/value.h"

namespace korvani {
struct AppState;
class AppError;
namespace db {
class Executor;
class Pool;
}
}  // namespace korvani

namespace korvani::restore {

inline constexpr std::string_view kRestoreLog = "korvani_desktop::server::handlers::admin_tools";

inline constexpr std::string_view kNotABackupText =
    "File không phải bản sao lưu Korvani hợp lệ (chọn file .zip tạo bởi Sao lưu / Xuất dữ liệu). Dữ liệu hiện tại "
    "được giữ nguyên.";
inline constexpr std::string_view kTruncatedText = "File sao lưu bị cắt cụt / chưa đầy đủ. Dữ liệu hiện tại được giữ nguyên.";
inline constexpr std::string_view kCorruptZipText = "File .zip bị hỏng, không đọc được. Dữ liệu hiện tại được giữ nguyên.";
inline constexpr std::string_view kNoDumpText =
    "File .zip không có dữ liệu sao lưu (thiếu database.sql). Dữ liệu hiện tại được giữ nguyên.";
inline constexpr std::string_view kArchiveTooLargeText =
    "File .zip giải nén ra quá lớn so với giới hạn cho phép nên KHÔNG khôi phục. Dữ liệu hiện tại được giữ nguyên.";
inline constexpr std::string_view kTooManyMediaText =
    "File .zip có quá nhiều ảnh/tệp đính kèm (tối đa 1.000.000 tệp) nên KHÔNG khôi phục. Dữ liệu hiện tại được "
    "giữ nguyên.";
inline constexpr std::string_view kBadDumpText = "File sao lưu bị lỗi nên KHÔNG khôi phục. Dữ liệu hiện tại được giữ nguyên.";
// A restore cut short by a database server that stopped under it (the shop's or the restore's
// own): nothing is wrong with the file, and the same restore may go through when tried again.
inline constexpr std::string_view kInterruptedText =
    "Khôi phục bị gián đoạn vì máy chủ cơ sở dữ liệu dừng giữa chừng (không phải do file sao lưu) nên KHÔNG khôi "
    "phục. Dữ liệu hiện tại được giữ nguyên. Hãy thử khôi phục lại.";
inline constexpr std::string_view kLoadTooLongText =
    "Nạp file sao lưu quá thời gian cho phép nên KHÔNG khôi phục. Dữ liệu hiện tại được giữ nguyên.";
inline constexpr std::string_view kRestoreRunningText =
    "Đang có một lần khôi phục khác chạy, vui lòng đợi nó xong rồi thử lại.";

// How long the load of a file's SQL may take, psql and its server together: past it both are
// ended and the restore refused.
inline constexpr std::chrono::minutes kLoadTimeLimit{30};

// The bytes as text, invalid UTF-8 replaced, as paths and names are shown.
std::string lossy_utf8(std::string_view bytes);

// A log line of the restore's progress: the stage it reached.
void log_stage(std::string_view what);

using ActorNames = std::pair<std::optional<std::string>, std::optional<std::string>>;

// Who asked for a restore, through which route and from which source, for its audit row.
struct RestoreCaller {
  std::string user_id;
  std::string path;
  std::string source;
  ActorNames names;
  // Set by the engine once the row is written in the rows' own transaction and that committed:
  // the row is then never lost, whatever follows, and never written a second time.
  bool audited = false;
};

// The whole restore. Throws AppError. The bytes are read where they lie and stay the caller's.
// With a caller, a restore whose rows go in writes its audit row in their transaction.
json::Value restore_from_zip(const AppState& app, std::string_view content, RestoreCaller* caller = nullptr);
// The same for bytes the restore takes over: they are released as soon as they are read.
json::Value restore_from_zip(const AppState& app, std::string&& content, RestoreCaller* caller = nullptr);

ActorNames load_actor_names(db::Pool& pool, const std::string& user_id);
// The audit row of a restore on `db` (the pool, or the rows' own transaction): `safety` is the
// safety dump's path of a restore that went through, `error` the failure of one that did not
// (one of the two). Throws the database's error.
void write_restore_audit(db::Executor& db, const RestoreCaller& caller, const std::string* safety,
                         const AppError* error);
// The audit row of a restore on the pool; `error` is null on success. Its own failure is only logged.
void audit_restore(db::Pool& pool, const RestoreCaller& caller, const json::Value* answer, const AppError* error);

}  // namespace korvani::restore
