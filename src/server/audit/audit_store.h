// The audit log table's store: the yearly purge of old rows.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace korvani::db {
class Executor;
class Pool;
}

namespace korvani::audit {

// Deletes rows older than 365 days; logs what it did and never fails its caller.
void purge_old_audit_logs(db::Pool& pool) noexcept;

// One row of `action` ("other" unless told) written on the caller's executor, so that it
// commits or rolls back with the caller's own work. Database errors reach the caller.
void write_audit_entry(db::Executor& db, std::string_view user_id, std::string_view method, std::string_view path,
                       std::string_view entity_type, std::string_view entity_id, std::string_view doc_no,
                       std::string_view summary, std::string_view action = "other");

// The row that tells an owner saved a document past a credit limit, written in the document's
// own transaction after it is numbered; nothing when there is no override text.
void write_override_audit(db::Executor& db, std::string_view user_id, std::string_view method, std::string_view path,
                          std::string_view entity_type, std::string_view entity_id, std::string_view doc_no,
                          const std::optional<std::string>& override_text);

}  // namespace korvani::audit
