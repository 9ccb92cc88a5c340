// Brings the application database to the current shape at every start; every step is idempotent
// and the few once-only changes are guarded by marker rows in app_config.
#pragma once

namespace korvani::db {

class Pool;

// Throws korvani::Error whose message names the step that failed, with the database error as
// its cause; the steps before it stay applied.
void run_migrations(Pool& pool);

}  // namespace korvani::db
