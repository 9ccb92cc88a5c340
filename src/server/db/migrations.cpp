#include "server/db/migrations.h"

#include "server/db/pool.h"
#include "server/error.h"

namespace korvani::db {
namespace {

// Sent as one simple-protocol text, so PostgreSQL applies all of it or none.
constexpr std::string_view kBaseSchema = R"SQL(
CREATE EXTENSION IF NOT EXISTS unaccent;
CREATE TABLE IF NOT EXISTS app_config (
  key TEXT PRIMARY KEY,
  value TEXT NOT NULL,
  updated_at BIGINT NOT NULL
);
)SQL";

}  // namespace

void run_migrations(Pool& pool) {
  try {
    pool.execute_script(kBaseSchema);
  } catch (...) {
    throw Error::with_current_cause("Schema migration failed");
  }
}

}  // namespace korvani::db
