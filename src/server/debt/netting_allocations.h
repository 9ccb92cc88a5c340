// What a netting settles: the customer's open sale orders and the supplier's open purchase
// orders, oldest first, then each party's unpaid opening debt. Each piece is one row of
// netting_allocations, so that an edit or a delete gives back exactly what was taken.
#pragma once

#include <cstdint>
#include <string>

namespace korvani::db {
class Tx;
}

namespace korvani::debt {

// Each side starts again from the full amount; an amount of 0.01 or less settles nothing, and
// a remainder of 0.01 or less after the orders stays unallocated. The open orders are locked
// as they are read (oldest first), so a voucher settling the same order waits and each sees
// what the other left. Runs in the caller's transaction.
void apply_netting_allocations(db::Tx& tx, const std::string& netting_id, const std::string& customer_id,
                               const std::string& supplier_id, double amount, std::int64_t now);

// Gives back every piece of the netting and deletes its rows: orders by the release formula
// of the vouchers, opening debts by the amount. Orders or parties gone meanwhile are passed.
void undo_netting_allocations(db::Tx& tx, const std::string& netting_id, std::int64_t now);

}  // namespace korvani::debt
