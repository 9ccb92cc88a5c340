// A trading partner's current debt, and the check before one is made inactive.
#pragma once

#include <string>
#include <string_view>

namespace korvani::db {
class Executor;
class Pool;
class Tx;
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
// The same inside the caller's transaction.
void check_customer_deactivation(db::Tx& tx, std::string_view customer_id);
void check_supplier_deactivation(db::Tx& tx, std::string_view supplier_id);

// A partner that documents name stops trading instead of being deleted. After the check (its
// Conflict wrapped in "... không xoá hẳn được. {}"), sets is_active FALSE and answers
// {"deactivated","message","refs","refs_more"} with the documents that hold it; a failure while
// listing them only empties the list. NotFound "Không tìm thấy bản ghi" for an unknown id.
std::string deactivate_customer_with_refs(db::Tx& tx, std::string_view customer_id);
std::string deactivate_supplier_with_refs(db::Tx& tx, std::string_view supplier_id);

}  // namespace korvani::debt
