/*
 * Two ways of preparing a sale test meet here. Customers, accounts and deposits go straight into
 * their tables through `pool()`, while stock comes in through the purchase route, so that the
 * server itself does the stock and cost bookkeeping. The row builders hand back a fresh id, which
 * the tests paste into JSON put together by plain concatenation from `item` and then `order`.
 * Nothing is escaped, so names, units and extra fields must already be valid JSON text.
 */
#include "api/sales_support.h"

#include "server/ids.h"

namespace korvani::test::selling {

// The opening amount fills both the balance and its unpaid remainder, so the customer starts out
// owing the whole of it.
std::string customer(const std::string& name, double credit_limit, double opening, bool no_credit, bool active) {
  auto id = new_ulid();
  pool().query("INSERT INTO customers (id, code, name, credit_limit, opening_balance, opening_remaining, no_credit, "
               "is_active, created_at, updated_at) VALUES ($1, $1, $2, $3, $4, $4, $5, $6, 0, 0)",
               {id, name, credit_limit, opening, no_credit, active});
  return id;
}

std::string account(const std::string& name, double opening) {
  auto id = new_ulid();
  pool().query("INSERT INTO accounts (id, code, name, type, opening_balance, is_active, created_at, updated_at) VALUES "
               "($1, $1, $2, 'cash', $3, TRUE, 1, 1)",
               {id, name, opening});
  return id;
}

// `extra` is pasted in before the closing brace, so it must start with its own comma, as in
// `,"vat_pct":10`.
std::string item(const std::string& product, const std::string& unit, double qty, double price,
                 const std::string& extra) {
  return R"({"product_id":")" + product + R"(","unit":")" + unit + R"(","quantity":)" + num_text(qty) +
         R"(,"unit_price":)" + num_text(price) + extra + "}";
}

std::string order(const std::string& cust, const std::string& warehouse, const std::string& items,
                  const std::string& extra) {
  const std::string date =
      extra.find("\"order_date\"") == std::string::npos ? R"(,"order_date":)" + std::to_string(kD1) : "";
  return R"({"customer_id":")" + cust + R"(","warehouse_id":")" + warehouse + R"(","items":[)" + items + "]" + extra +
         date + "}";
}

void buy(const std::string& product, const std::string& warehouse, double qty, double price,
         const std::string& lot, std::int64_t date) {
  // Created at the first purchase and then shared by the later ones in the same process.
  static const std::string supplier = [] {
    auto id = new_ulid();
    pool().query("INSERT INTO suppliers (id, code, name, created_at, updated_at) VALUES ($1, $1, 'NCC bán', 0, 0)", {id});
    return id;
  }();
  const std::string lot_field = lot.empty() ? "" : R"(,"lot_serial":")" + lot + "\"";
  auto r = api("POST", "/api/purchases",
               R"({"supplier_id":")" + supplier + R"(","warehouse_id":")" + warehouse + R"(","order_date":)" +
                   std::to_string(date) + R"(,"items":[{"product_id":")" + product + R"(","unit":"","quantity":)" +
                   num_text(qty) + R"(,"unit_price":)" + num_text(price) + lot_field + "}]}",
               token());
  // A fatal assertion leaves just this function; the calling test runs on, without the stock.
  ASSERT_EQ(r.status, 200) << r.body;
}

double customer_debt(const std::string& cust) {
  return num(data_of(api("GET", "/api/customers/" + cust, "", token())), "current_debt");
}

std::string deposit(const std::string& cust, double money, const std::vector<HeldItem>& items, std::int64_t date) {
  auto id = new_ulid();
  pool().query("INSERT INTO deposits (id, deposit_no, deposit_date, direction, entity_id, total_value, paid_amount, "
               "remaining, status, created_at, price_hold_until) VALUES ($1, $1, $2, 'received', $3, $4, $4, $4, "
               "'active', $2, $5)",
               {id, date, cust, money, kD1 + 30 * kDay});
  // An empty unit is stored as NULL, not as an empty string.
  for (const auto& i : items)
    pool().query("INSERT INTO deposit_items (id, deposit_id, product_id, quantity, unit_price, amount, unit) VALUES "
                 "($1, $2, $3, $4, $5, $6, $7)",
                 {new_ulid(), id, i.product, i.quantity, i.price, i.quantity * i.price,
                  i.unit.empty() ? std::optional<std::string>() : std::optional<std::string>(i.unit)});
  return id;
}

DepositState deposit_state(const std::string& id) {
  auto r = pool().query("SELECT remaining, status FROM deposits WHERE id = $1", {id});
  return {r[0].f64(0), r[0].str(1)};
}

}  // namespace korvani::test::selling
