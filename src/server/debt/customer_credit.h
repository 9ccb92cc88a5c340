// A customer's credit (receipt money no order took, or money on an order paid beyond its
// total) paying the customer's open sale orders, oldest first, and taken back exactly before
// an order it pays is rewritten or deleted.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace korvani::db {
class Tx;
}

namespace korvani::debt {

// Moves the customer's credit onto its open sale orders when the setting
// auto_apply_customer_credit is on (blank or absent: on). The allocations it writes are marked
// auto_credit; each one raises the customer's opening_remaining by its amount (the money leaves
// the opening balance for an order). The open orders are locked FOR UPDATE before they are
// read, so a concurrent receipt or order cannot push `paid` above `total`. Returns the amount
// applied; a failing statement throws and the caller rolls back.
double apply_customer_credit(db::Tx& tx, std::string_view customer_id, std::int64_t now);

// Takes the order's marked allocations off it before the caller rewrites or deletes it: money
// from a line without an order goes back to the opening balance, money that came from another
// order goes back to that order as an ordinary allocation. Returns the amount removed.
double rehome_auto_credit_allocations(db::Tx& tx, std::string_view sale_order_id, std::int64_t now);

// Whether a stored receipt ("receipts") or payment (any other name) treats its fee as an
// expense: the negation of its fee_affects_debt. No row, NULL or a failed read: no answer.
std::optional<bool> voucher_fee_is_expense(db::Tx& tx, std::string_view table, std::string_view voucher_id) noexcept;

}  // namespace korvani::debt
