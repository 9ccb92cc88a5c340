// The audit log table's store: the yearly purge of old rows.
#pragma once

namespace korvani::db {
class Pool;
}

namespace korvani::audit {

// Deletes rows older than 365 days; logs what it did and never fails its caller.
void purge_old_audit_logs(db::Pool& pool) noexcept;

}  // namespace korvani::audit
