#include "server/audit/audit_store.h"

#include <string>
#include <string_view>

#include "server/db/pool.h"
#include "server/error.h"
#include "server/logging.h"
#include "server/time.h"

namespace korvani::audit {
namespace {

constexpr std::string_view kAudit = "korvani_desktop::server::audit";
constexpr std::int64_t kKeepSeconds = 365 * 86'400;

}  // namespace

void purge_old_audit_logs(db::Pool& pool) noexcept {
  try {
    auto removed = pool.query("DELETE FROM audit_logs WHERE at < $1", {unix_now() - kKeepSeconds}).affected_rows();
    if (removed > 0) log::info(kAudit, "audit: đã dọn " + std::to_string(removed) + " dòng nhật ký quá 365 ngày");
  } catch (...) {
    try {
      std::string text;
      for (const auto& link : error_chain(std::current_exception())) text += (text.empty() ? "" : ": ") + link.text;
      log::warn(kAudit, "audit: dọn nhật ký cũ lỗi: " + text);
    } catch (...) {
    }
  }
}

}  // namespace korvani::audit
