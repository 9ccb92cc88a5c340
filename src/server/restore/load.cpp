#include "server/restore/load.h"

#include <cstdlib>

#include "server/db/data_dir.h"
#include "server/db/roles.h"
#include "server/error.h"
#include "server/logging.h"
#include "server/process.h"
#include "server/restore/dump_check.h"
#include "server/restore/engine.h"
#include "server/restore/own_server.h"
#include "server/restore/room.h"

namespace fs = std::filesystem;

namespace korvani::restore {
namespace {

// Of psql's error output, the beginning and the end that are kept (the archive decides how much
// it writes there).
constexpr std::size_t kPsqlErrorKept = 4096;

}  // namespace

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

bool own_server_stopped(const ScratchServer& scratch, std::string_view error) {
  if (mentions_disk_full(error) || scratch.running()) return false;
  log::warn(kRestoreLog, "Khôi phục bị ngắt: máy chủ CSDL tạm đã dừng giữa chừng");
  return true;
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

}  // namespace korvani::restore
