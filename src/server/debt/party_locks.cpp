#include "server/debt/party_locks.h"

#include <algorithm>

#include "server/purchases/credit.h"
#include "server/sales/credit.h"

namespace korvani::debt {
namespace {

void sort_unique(std::vector<std::string>& ids) {
  std::erase_if(ids, [](const std::string& id) { return id.empty(); });
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
}

}  // namespace

void lock_debt_parties(db::Tx& tx, std::vector<std::string> customer_ids, std::vector<std::string> supplier_ids) {
  sort_unique(customer_ids);
  sort_unique(supplier_ids);
  for (const auto& id : customer_ids) sales::lock_customer_orders(tx, id);
  for (const auto& id : supplier_ids) purchases::lock_supplier_credit(tx, id);
}

}  // namespace korvani::debt
