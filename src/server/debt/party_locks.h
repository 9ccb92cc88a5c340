// The per-party locks that keep a party's debt still while a document measures and changes it:
// the customer lock of sale orders and the supplier lock of purchase orders.
#pragma once

#include <string>
#include <vector>

namespace korvani::db {
class Tx;
}

namespace korvani::debt {

// Takes the order locks of every customer and every supplier named, until the transaction
// ends: customers first, then suppliers, each in ascending id order with repeats and empty
// ids dropped, so that two documents naming the same parties always queue instead of
// deadlocking. Documents that change several parties' debts take their locks here, at once.
void lock_debt_parties(db::Tx& tx, std::vector<std::string> customer_ids, std::vector<std::string> supplier_ids);

}  // namespace korvani::debt
