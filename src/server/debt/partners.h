// A trading partner's current debt, and the check before one is made inactive.
#pragma once

#include <string_view>

namespace korvani::db {
class Executor;
class Pool;
}

namespace korvani::debt {

// What the customer owes (negative: money paid in advance); 0 for an unknown id.
double customer_current_debt(db::Executor& db, std::string_view customer_id);
// What is owed to the supplier (negative: paid in advance); 0 for an unknown id.
double supplier_current_debt(db::Executor& db, std::string_view supplier_id);

// With the setting block_deactivate_with_debt on (the default), a partner whose balance is
// one đồng or more either way may not stop trading: Conflict with the amount.
void check_customer_deactivation(db::Pool& db, std::string_view customer_id);
void check_supplier_deactivation(db::Pool& db, std::string_view supplier_id);

}  // namespace korvani::debt
