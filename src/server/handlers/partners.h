// Customers and suppliers: lists with their debts, details, the tax-code check, creation,
// update with the opening-debt rules, and deletion that falls back to deactivation.
#pragma once

#include <string>
#include <vector>

#include "server/router.h"

namespace korvani::db {
class Row;
}
namespace korvani::api::partners {
struct CustomerRecord;
struct SupplierRecord;
}  // namespace korvani::api::partners

namespace korvani::handlers {

std::vector<Route> customer_routes();
std::vector<Route> supplier_routes();

// The one SELECT of every customer (supplier) answer, current debt included; no WHERE clause:
// callers append one (" WHERE c.id = $1", " WHERE s.id = $1").
const std::string& customer_select_sql();
const std::string& supplier_select_sql();
// By column name. opening_balance, opening_remaining, opening_balance_date, no_credit,
// sales_employee_code and current_debt take their defaults when the query lacks them or
// holds NULL; any other column missing or NULL where not allowed is a fault (thrown).
api::partners::CustomerRecord read_customer_row(const db::Row& row);
api::partners::SupplierRecord read_supplier_row(const db::Row& row);

}  // namespace korvani::handlers
