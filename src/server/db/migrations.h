// Brings the application database to the current shape at every start; every step is idempotent.
#pragma once

namespace korvani::db {

class Pool;

// Throws korvani::Error naming the step that failed.
void run_migrations(Pool& pool);

}  // namespace korvani::db
