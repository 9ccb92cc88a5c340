// Debt ageing: every party's current debt split into the open items that explain it (opening
// debt, open orders, debt vouchers not tied to an order), each given a due date from the party's
// credit days and counted into one of six age buckets.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "server/router.h"

namespace korvani::db {
class Tx;
}

namespace korvani::debt {

// One open item while a party is aged.
struct AgingItem {
  std::string id;      // the order id; empty for anything that is not an order
  std::string number;  // order number or label
  std::int64_t date = 0;
  double amount = 0;
  bool undated = false;  // an opening debt without a confirmation date
};

// One counted item as the answer lists it.
struct AgingInvoice {
  std::string order_id;
  std::string order_no;
  std::int64_t order_date = 0;
  std::int64_t due_date = 0;
  std::optional<std::int64_t> overdue_days;  // none for undated items
  double remaining = 0;
  std::string bucket;
};

struct AgingRow {
  std::string party_id;
  std::string code;
  std::string name;
  std::int32_t credit_days = 0;
  double in_term = 0, d_0_30 = 0, d_30_60 = 0, d_60_90 = 0, d_90_plus = 0, undated = 0;
  double total = 0;
  std::vector<AgingInvoice> invoices;
};

// Counts one item of `amount` into the row: nothing at 0.01 or less; an undated opening debt
// into "undated"; an item without a date into "d_90_plus"; else by the seconds past its due
// date (its date plus the credit days, 30 days when those are not positive).
void add_ageing_item(AgingRow& row, std::int64_t now, const AgingItem& item, double amount);

// The three statements of one side. The party statement gives id, code, name, credit_days,
// opening_remaining, opening_balance, opening_balance_date, created_at and net_debt; the orders
// statement party_id, order_id, order_no, order_date, remaining in age order; the other-debt
// statement party_id, doc_no, doc_date, amount, newest first.
struct AgingStatements {
  std::string parties;
  std::vector<std::string> party_params;
  std::string orders;
  std::string other_debt;
};

// The aged rows of every party with a debt above 0.01, largest d_90_plus first. Runs three
// statements (two when undated debt is not dated by its documents) on the caller's snapshot,
// whatever the number of parties.
std::vector<AgingRow> ageing_report(db::Tx& tx, const AgingStatements& statements, std::int64_t now);

// The statements of each side; `own_seller` limits customers to those of one sales employee.
AgingStatements customer_ageing_statements(const std::optional<std::string>& own_seller);
AgingStatements supplier_ageing_statements();

std::vector<Route> ageing_routes();

}  // namespace korvani::debt
