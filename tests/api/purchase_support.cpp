/*
 * Inserts supplier and account rows directly through the pool, past the API and its checks, and
 * builds request JSON by joining text.
 */
#include "api/purchase_support.h"

#include "api/stock_support.h"
#include "server/ids.h"

namespace korvani::test::purchasing {

// The new ULID is both id and code, so codes do not clash, and `opening` fills the balance and its
// remaining part alike.
std::string supplier(const std::string& name, double credit_limit, double opening, bool active) {
  auto id = new_ulid();
  pool().query("INSERT INTO suppliers (id, code, name, credit_limit, opening_balance, opening_remaining, is_active, "
               "created_at, updated_at) VALUES ($1, $1, $2, $3, $4, $4, $5, 0, 0)",
               {id, name, credit_limit, opening, active});
  return id;
}

std::string account(const std::string& name, const std::string& type, double opening) {
  auto id = new_ulid();
  pool().query("INSERT INTO accounts (id, code, name, type, opening_balance, is_active, created_at, updated_at) VALUES "
               "($1, $1, $2, $3, $4, TRUE, 1, 1)",
               {id, name, type, opening});
  return id;
}

// `extra` lands just before the closing brace, so it must start with a comma; the names are not
// escaped, so they must hold no quote.
std::string item(const std::string& product, const std::string& unit, double qty, double price,
                 const std::string& extra) {
  return R"({"product_id":")" + product + R"(","unit":")" + unit + R"(","quantity":)" + num_text(qty) +
         R"(,"unit_price":)" + num_text(price) + extra + "}";
}

std::string order(const std::string& sup, const std::string& warehouse, const std::string& items,
                  const std::string& extra) {
  return R"({"supplier_id":")" + sup + R"(","warehouse_id":")" + warehouse + R"(","items":[)" + items + "]" + extra +
         "}";
}

}  // namespace korvani::test::purchasing
