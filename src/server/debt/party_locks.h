// The per-party locks that keep a party's debt and open orders still while a document measures
// and changes them: the order lock of a customer (its sale orders) and of a supplier (its
// purchase orders). Every save that locks a party's order rows takes that party's order lock
// first, after the stock keys and before the money accounts and every row lock, so that two
// writes on one party's orders queue instead of deadlocking.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace korvani::db {
class Tx;
}

namespace korvani::debt {

// Serialises the orders of one customer until the transaction ends: two orders can neither
// both pass the credit limit unseen nor draw the same held deposit, and no two writes lock
// that customer's open orders in crossing orders.
void lock_customer_orders(db::Tx& tx, std::string_view customer_id);

// The same for one supplier and its purchase orders.
void lock_supplier_orders(db::Tx& tx, std::string_view supplier_id);

// The order lock of the party of one order as stored: the customer of a sale order (`sale`),
// else the supplier of a purchase order; nothing when there is no such order. A save that
// locks one order's row takes this first.
void lock_order_party(db::Tx& tx, bool sale, std::string_view order_id);

// Takes the order locks of every customer and every supplier named, until the transaction
// ends: customers first, then suppliers, each in ascending id order with repeats and empty
// ids dropped. Documents that change several parties' debts take their locks here, at once.
void lock_debt_parties(db::Tx& tx, std::vector<std::string> customer_ids, std::vector<std::string> supplier_ids);

}  // namespace korvani::debt
