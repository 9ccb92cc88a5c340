/*
 * Writes and prunes audit_logs rows outside the request layer. The two writers run on an executor
 * given by the caller and let errors through, whereas the purge works on the pool and swallows its
 * own. The override writer only completes the summary and hands over to the general one.
 */
#include "server/audit/audit_store.h"

#include <string>
#include <string_view>

#include "server/db/pool.h"
#include "server/error.h"
#include "server/ids.h"
#include "server/logging.h"
#include "server/time.h"

namespace korvani::audit {
namespace {

constexpr std::string_view kAudit = "korvani_desktop::server::audit";
// 31,536,000 seconds. The log message below spells out 365 days, so both must change together.
constexpr std::int64_t kKeepSeconds = 365 * 86'400;

}  // namespace

void purge_old_audit_logs(db::Pool& pool) noexcept {
  try {
    // The comparison is strict: a row exactly 365 days old stays until the next purge.
    auto removed = pool.query("DELETE FROM audit_logs WHERE at < $1", {unix_now() - kKeepSeconds}).affected_rows();
    if (removed > 0) log::info(kAudit, "audit: đã dọn " + std::to_string(removed) + " dòng nhật ký quá 365 ngày");
  } catch (...) {
    // Building the message can throw as well, and an exception leaving a noexcept function would
    // end the program.
    try {
      std::string text;
      for (const auto& link : error_chain(std::current_exception())) text += (text.empty() ? "" : ": ") + link.text;
      log::warn(kAudit, "audit: dọn nhật ký cũ lỗi: " + text);
    } catch (...) {
    }
  }
}

void write_audit_entry(db::Executor& db, std::string_view user_id, std::string_view method, std::string_view path,
                       std::string_view entity_type, std::string_view entity_id, std::string_view doc_no,
                       std::string_view summary, std::string_view action) {
  auto who = db.run("SELECT username, full_name FROM local_users WHERE id = $1", {user_id});
  std::optional<std::string> username, full_name;
  // An unknown user does not prevent the row; both names are then stored as NULL.
  if (!who.empty()) {
    username = who[0].opt_str(0);
    full_name = who[0].opt_str(1);
  }
  db.run(
      "INSERT INTO audit_logs (id, at, user_id, username, full_name, action, method, path, entity_type, entity_id, "
      "doc_no, summary, ip, status) VALUES ($1, $2, $3, $4, $5, $12, $6, $7, $8, $9, $10, $11, NULL, 200)",
      {new_ulid(), unix_now(), user_id, username, full_name, method, path, entity_type, entity_id, doc_no, summary,
       action});
}

void write_override_audit(db::Executor& db, std::string_view user_id, std::string_view method, std::string_view path,
                          std::string_view entity_type, std::string_view entity_id, std::string_view doc_no,
                          const std::optional<std::string>& override_text) {
  if (!override_text) return;
  write_audit_entry(db, user_id, method, path, entity_type, entity_id, doc_no,
                    *override_text + " — chứng từ " + std::string(doc_no));
}

}  // namespace korvani::audit
