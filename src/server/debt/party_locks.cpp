/*
 * Turns party ids into PostgreSQL advisory locks that belong to the transaction, so commit or
 * rollback releases them and there is no unlock call. The callers reach the two single-party
 * functions directly, through an order's stored party, or through lists that are put in order
 * first.
 */
#include "server/debt/party_locks.h"

#include <algorithm>

#include "server/db/pool.h"

namespace korvani::debt {
namespace {

// Lock classes of the two-key advisory locks, apart from every single-key advisory lock.
constexpr int kSupplierOrderLockClass = 7433;
constexpr int kCustomerOrderLockClass = 7434;

// Sorting must come before unique, which drops only neighbouring repeats: {"b", "", "a", "b"}
// becomes {"a", "b"}.
void sort_unique(std::vector<std::string>& ids) {
  std::erase_if(ids, [](const std::string& id) { return id.empty(); });
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
}

}  // namespace

void lock_customer_orders(db::Tx& tx, std::string_view customer_id) {
  // hashtext gives 32 bits, so two ids may share a lock; that costs waiting, not correctness. The
  // class keeps a customer and a supplier with equal hashes apart.
  tx.exec("SELECT pg_advisory_xact_lock($1::int, hashtext($2))", {kCustomerOrderLockClass, customer_id});
}

void lock_supplier_orders(db::Tx& tx, std::string_view supplier_id) {
  tx.exec("SELECT pg_advisory_xact_lock($1::int, hashtext($2))", {kSupplierOrderLockClass, supplier_id});
}

void lock_order_party(db::Tx& tx, bool sale, std::string_view order_id) {
  const auto found = tx.exec(sale ? "SELECT customer_id FROM sale_orders WHERE id = $1"
                                  : "SELECT supplier_id FROM purchase_orders WHERE id = $1",
                             {order_id});
  const auto row = found.first();
  if (!row) return;
  const auto party = row->opt_str(0);
  // An order stored without a party takes no lock either.
  if (!party) return;
  if (sale)
    lock_customer_orders(tx, *party);
  else
    lock_supplier_orders(tx, *party);
}

// The lists are taken by value because they are sorted here. With one fixed order, transactions
// naming (A, B) and (B, A) both ask for A first and cannot wait for each other in a circle.
void lock_debt_parties(db::Tx& tx, std::vector<std::string> customer_ids, std::vector<std::string> supplier_ids) {
  sort_unique(customer_ids);
  sort_unique(supplier_ids);
  for (const auto& id : customer_ids) lock_customer_orders(tx, id);
  for (const auto& id : supplier_ids) lock_supplier_orders(tx, id);
}

}  // namespace korvani::debt
