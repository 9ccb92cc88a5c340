// Brings the application database to the current shape at every start; every step is idempotent
// and the few once-only changes are guarded by marker rows in app_config.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include "server/db/settings.h"

namespace korvani::db {

class Executor;
class Pool;

// Rules of the subsystems above the database that steps of the run apply to old rows, handed
// down by start-up so that the database depends on none of them.
struct MigrationRules {
  // Whether a purchase order's extra fees already sit inside its booked stock cost, given the
  // VAT method its movements were costed under. Without it, orders whose fees need the
  // inference keep fee_in_cost NULL until a run that has it.
  std::function<bool(Executor&, std::string_view order_id, bool cost_includes_vat)> infer_fee_in_cost;
  // Carries out a change of the costing scope that the settings snapshot brings, with the
  // stock rebuilt; without it the snapshot's scope is stored as plain text.
  CostScopeSwitch switch_cost_scope;
  // The login password hash, for the demo administrator; without it a demo start with an
  // administrator password fails with "Hash password failed".
  std::function<std::string(std::string_view password)> hash_password;
  // Whether the run seeds the demo data (a demo start) or clears what is left of it (a release
  // start). Off for the copy of a backup, whose rows are judged and kept as the file holds them.
  bool demo_step = true;
};

// Throws korvani::Error whose message names the step that failed, with the database error as
// its cause; the steps before it stay applied.
void run_migrations(Pool& pool, const MigrationRules& rules = {});

// The fill of purchase_orders.fee_in_cost where it is NULL: the fee inference for orders with
// fees above 0.5, the setting phi_mua_vao_gia_von (true without a row) for the others. Written
// order by order, only while the value is still NULL.
void backfill_fee_in_cost(Pool& pool, const MigrationRules& rules);

}  // namespace korvani::db
