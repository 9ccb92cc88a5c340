// Brings the application database to the current shape at every start; every step is idempotent
// and the few once-only changes are guarded by marker rows in app_config.
#pragma once

#include "server/db/settings.h"

namespace korvani::db {

class Pool;

// Throws korvani::Error whose message names the step that failed, with the database error as
// its cause; the steps before it stay applied.
// `switch_scope` carries out a change of the costing scope that the settings snapshot brings.
void run_migrations(Pool& pool, const CostScopeSwitch& switch_scope = {});

}  // namespace korvani::db
