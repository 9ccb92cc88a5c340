// The demo dataset of a demonstration start, its administrator, and the removal of the demo
// rows when a later start runs without demo mode.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace korvani::db {

class Pool;

// An error and its causes on one line, joined by ": ", as the run's WARN lines show them.
std::string error_chain_text(const std::exception_ptr& e);

// Writes the twelve demo steps in their order, each one script that takes effect whole or not at
// all; a failing step is logged ("Demo seed non-fatal [label]: …") and the next one runs.
// Business dates lie whole days before or after `now`.
void seed_demo_data(Pool& pool, std::int64_t now) noexcept;

// Sets every demo on-hand row to the sum of the movements of its position.
std::string_view demo_inventory_sync_sql();

// Creates the owner account "admin" from KORVANI_DEMO_ADMIN_PASSWORD when that variable is set
// and not blank and no user of that name exists; an existing "admin" is never touched. Throws
// korvani::Error ("Hash password failed: …", "Failed to check admin user", "Failed to seed
// admin user").
void ensure_admin_user(Pool& pool, const std::function<std::string(std::string_view)>& hash_password);

// Deletes the demo rows of an earlier demo start in one transaction, lines before headers, with
// foreign keys and triggers in force: a demo row that a user's row still names stays, and the
// kept rows are counted in a WARN. The starter rows stay. Never throws; failures are logged.
void clean_demo_data(Pool& pool) noexcept;

}  // namespace korvani::db
