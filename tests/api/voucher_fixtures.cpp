/*
 * Puts accounts, partners, expense codes and orders straight into the tables for voucher tests,
 * and reads back the money fields that vouchers move. The makers return the new id, which the
 * readers then take; an order needs its customer or supplier made first. Orders share one
 * warehouse, created on first use. Nothing is removed afterwards, so whole-table figures such as
 * count are best compared before and after.
 */
#include "api/voucher_fixtures.h"

#include <cstdio>

#include "server/cash/accounts.h"
#include "server/db/pool.h"
#include "server/ids.h"

namespace korvani::test::vouchers {


// Seventeen significant digits are enough for any double to parse back to the same value, so an
// amount survives the trip through text: 0.1 becomes 0.10000000000000001, while 1500000 stays
// 1500000.
std::string money(double amount) {
  char text[64];
  std::snprintf(text, sizeof text, "%.17g", amount);
  return text;
}

std::string account(const std::string& name, const std::string& type, double opening, bool active) {
  auto id = new_ulid();
  pool().query("INSERT INTO accounts (id, code, name, type, opening_balance, is_active, created_at, updated_at) "
               "VALUES ($1, $1, $2, $3, $4, $5, 1, 1)",
               {id, name, type, opening, active});
  return id;
}

// The opening debt starts wholly unpaid: opening_balance and opening_remaining get the same
// amount.
std::string customer(const std::string& name, double opening_remaining) {
  auto id = new_ulid();
  pool().query("INSERT INTO customers (id, code, name, opening_balance, opening_remaining, created_at, updated_at) "
               "VALUES ($1, $1, $2, $3, $3, 0, 0)",
               {id, name, opening_remaining});
  return id;
}

std::string supplier(const std::string& name, double opening_remaining) {
  auto id = new_ulid();
  pool().query("INSERT INTO suppliers (id, code, name, opening_balance, opening_remaining, created_at, updated_at) "
               "VALUES ($1, $1, $2, $3, $3, 0, 0)",
               {id, name, opening_remaining});
  return id;
}

std::string expense_code(const std::string& name, bool active) {
  auto id = new_ulid();
  pool().query("INSERT INTO expense_codes (id, code, name, is_active, created_at) VALUES ($1, $1, $2, $3, 0)",
               {id, name, active});
  return id;
}

namespace {
// The fixed id with ON CONFLICT DO NOTHING lets this run again on a database that already has the
// row.
const std::string& warehouse() {
  static const std::string id = [] {
    pool().query("INSERT INTO warehouses (id, code, name, created_at, updated_at) VALUES ('w_vouchers', 'KVC', "
                 "'Kho phiếu', 0, 0) ON CONFLICT DO NOTHING");
    return std::string("w_vouchers");
  }();
  return id;
}
}  // namespace

// A header with no lines, wholly unpaid: remaining equals total and paid is 0. The number is built
// from the id, so it is unique.
std::string sale_order(const std::string& customer_id, double total, std::int64_t date) {
  auto id = new_ulid();
  pool().query("INSERT INTO sale_orders (id, order_no, order_date, customer_id, warehouse_id, total, paid, remaining, "
               "status, created_at, updated_at) VALUES ($1, 'BH-' || $1, $2, $3, $4, $5, 0, $5, 'pending', $2, $2)",
               {id, date, customer_id, warehouse(), total});
  return id;
}

std::string purchase_order(const std::string& supplier_id, double total, std::int64_t date) {
  auto id = new_ulid();
  pool().query("INSERT INTO purchase_orders (id, order_no, order_date, supplier_id, warehouse_id, total, paid, "
               "remaining, status, created_at, updated_at) VALUES ($1, 'MH-' || $1, $2, $3, $4, $5, 0, $5, 'pending', "
               "$2, $2)",
               {id, date, supplier_id, warehouse(), total});
  return id;
}

// The table name is joined into the SQL because a placeholder can stand only for a value; pass a
// fixed table name.
OrderMoney order_money(const std::string& table, const std::string& id) {
  auto r = pool().query("SELECT paid, remaining, status FROM " + table + " WHERE id = $1", {id});
  return {r[0].f64(0), r[0].f64(1), r[0].str(2)};
}

double opening_remaining(const std::string& table, const std::string& id) {
  return pool().query("SELECT opening_remaining FROM " + table + " WHERE id = $1", {id})[0].f64(0);
}

// Uses the server's own balance calculation, handing it the stored opening balance as the starting
// amount.
double balance(const std::string& account_id) {
  return cash::account_balance(
      pool(), account_id, pool().query("SELECT opening_balance FROM accounts WHERE id = $1", {account_id})[0].f64(0));
}

std::int64_t count(const std::string& table) { return pool().query("SELECT COUNT(*) FROM " + table)[0].i64(0); }

// Adds up the counters whose scope starts with the prefix and a dash. SUM over no rows is NULL, so
// COALESCE makes it 0 before the first number is drawn.
std::int64_t numbers_drawn(const std::string& prefix) {
  return pool().query("SELECT COALESCE(SUM(n), 0) FROM doc_counters WHERE scope LIKE $1 || '-%'", {prefix})[0].i64(0);
}

}  // namespace korvani::test::vouchers
