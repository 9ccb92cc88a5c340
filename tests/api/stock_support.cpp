/*
 * Sets up and checks stock data for the API tests. Master rows and purchase receipts go straight
 * into the database, while openings and write-offs are sent over HTTP as token(), so the server
 * does its own costing for them. Tests then read a position back and compare it with a replay of
 * its movements computed here. Tokens, the two report parties and the name counter are statics
 * that last for the whole test program, so state carries over from test to test.
 */
#include "api/stock_support.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <tuple>
#include <vector>

#include "server/ids.h"

namespace korvani::test {


// The static runs its lambda on the first call, even under threads, so the rights are written and
// the fixed login name is created once per program.
const std::string& clerk_token() {
  static const std::string t = [] {
    pool().query("DELETE FROM role_permissions WHERE role = 'sales' AND feature = 'reports.finance'");
    // The upsert also turns rights back on where a row for the role already exists with them off.
    for (const char* feature : {"master.opening_stocks", "ops.disposals", "ops.transfers", "master.products",
                                "ops.adjustments", "ops.purchases"})
      pool().query("INSERT INTO role_permissions(role, feature, allowed, can_add, can_edit, can_delete, updated_at) "
                   "VALUES ('sales', $1, TRUE, TRUE, TRUE, TRUE, 0) ON CONFLICT (role, feature) DO UPDATE SET "
                   "allowed = TRUE, can_add = TRUE, can_edit = TRUE, can_delete = TRUE",
                   {feature});
    return sign_in(create_user("thu.kho", "sales")).access_token;
  }();
  return t;
}

// The counter is shared by all prefixes, so numbers skip: a first product may get SP1 and the next
// warehouse K2. The increment is atomic, so threads get different numbers.
std::string unique_name(const std::string& prefix) {
  static std::atomic<int> n{0};
  return prefix + std::to_string(++n);
}

std::string make_product(const std::string& name, const std::string& unit, bool track_lot) {
  auto id = new_ulid();
  pool().query("INSERT INTO products (id, code, name, unit, track_lot_serial, created_at, updated_at) VALUES ($1, $2, "
               "$3, $4, $5, 0, 0)",
               {id, unique_name("SP"), name, unit, track_lot});
  return id;
}

// The factor is the number of base units in one such unit: with 12, half a "bao" is 6 kg.
void add_unit(const std::string& product_id, const std::string& unit_name, double factor) {
  pool().query("INSERT INTO product_units (id, product_id, unit_name, conversion_factor) VALUES ($1, $2, $3, $4)",
               {new_ulid(), product_id, unit_name, factor});
}

std::string make_warehouse(const std::string& name) {
  auto id = new_ulid();
  pool().query("INSERT INTO warehouses (id, code, name, created_at, updated_at) VALUES ($1, $2, $3, 0, 0)",
               {id, unique_name("K"), name});
  return id;
}

std::string code_of(const std::string& product_id) {
  return pool().query("SELECT code FROM products WHERE id = $1", {product_id})[0].str(0);
}

// Midnight UTC less 7 hours is midnight at the shop. For 2025-01-01 and 8 hours: 20089 * 86400 -
// 25200 + 28800 = 1735693200.
std::int64_t shop_time(int y, unsigned m, unsigned d, int hours) {
  using namespace std::chrono;
  const auto days = sys_days(year{y} / month{m} / day{d}).time_since_epoch().count();
  // The cast comes before the multiplication because 24856 days or more, times 86400, no longer
  // fit in 32 bits.
  return static_cast<std::int64_t>(days) * 86400 - 7 * 3600 + hours * 3600;
}

// Seventeen significant digits bring the same double back after parsing; 0.1 is sent as
// 0.10000000000000001.
std::string num_text(double d) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.17g", d);
  return buf;
}

namespace {
// The table name is joined into the text because SQL cannot bind an identifier, so pass literals.
// The new id doubles as the code.
std::string party(const char* table) {
  auto id = new_ulid();
  pool().query("INSERT INTO " + std::string(table) +
                   " (id, code, name, created_at, updated_at) VALUES ($1, $1, 'Đối tác báo cáo', 0, 0)",
               {id});
  return id;
}
}  // namespace

const std::string& report_supplier() {
  static const std::string id = party("suppliers");
  return id;
}
const std::string& report_customer() {
  static const std::string id = party("customers");
  return id;
}

// `extra` is raw JSON placed before the closing brace and must begin with a comma, such as
// ,"lot_serial":"L1".
std::string opening(const std::string& product, const std::string& warehouse, double quantity, double cost,
                    const std::string& extra) {
  auto r = api("POST", "/api/opening-stocks",
               R"({"product_id":")" + product + R"(","warehouse_id":")" + warehouse + R"(","quantity":)" +
                   num_text(quantity) + R"(,"unit_cost":)" + num_text(cost) + extra + "}",
               token());
  // EXPECT rather than ASSERT, since a fatal assertion can't be used in a function that returns a
  // value.
  EXPECT_EQ(r.status, 200) << r.body;
  return str(data_of(r), "id");
}

// The warehouse comes before the product here. Both are strings, so swapped arguments still
// compile.
std::string write_off(const std::string& warehouse, const std::string& product, double qty,
                      const std::string& extra) {
  auto r = api("POST", "/api/stock-disposals",
               R"({"warehouse_id":")" + warehouse + R"(","items":[{"product_id":")" + product + R"(","quantity":)" +
                   num_text(qty) + "}]" + extra + "}",
               token());
  EXPECT_EQ(r.status, 200) << r.body;
  return str(data_of(r), "id");
}

// The ledger gains a movement that the inventory row lacks, so expect_replayed on this position
// fails right after the call.
PurchaseRows purchase_receipt(const std::string& product, const std::string& warehouse, double qty, double cost,
                              std::int64_t date, const std::optional<std::string>& lot,
                              const std::optional<std::string>& line_warehouse) {
  pool().query("INSERT INTO suppliers (id, code, name, created_at, updated_at) VALUES ('test_ncc', 'test_ncc', 'NCC', "
               "0, 0) ON CONFLICT DO NOTHING");
  PurchaseRows rows{new_ulid(), new_ulid()};
  pool().query("INSERT INTO purchase_orders (id, order_no, order_date, supplier_id, warehouse_id, created_at, "
               "updated_at) VALUES ($1, $1, $2, 'test_ncc', $3, 0, 0)",
               {rows.order_id, date, warehouse});
  // $4 and $5 serve as columns and inside the product, and the casts give them one type in both
  // places.
  pool().query("INSERT INTO purchase_order_items (id, purchase_order_id, product_id, unit, quantity, unit_price, "
               "line_total, lot_serial, warehouse_id) VALUES ($1, $2, $3, '', $4::FLOAT8, $5::FLOAT8, $4::FLOAT8 * $5::FLOAT8, $6, $7)",
               {rows.item_id, rows.order_id, product, qty, cost, lot, line_warehouse});
  // The movement uses `warehouse` even when the line names another one, and its creation time
  // equals the order date.
  pool().query("INSERT INTO inventory_movements (id, product_id, warehouse_id, lot_serial, movement_type, quantity, "
               "unit_cost, ref_type, ref_id, created_at) VALUES ($1, $2, $3, $4, 'in', $5, $6, 'purchase', $7, $8)",
               {new_ulid(), product, warehouse, lot, qty, cost, rows.order_id, date});
  return rows;
}

// An empty lot matches rows with a null or an empty lot. `exists` tells a missing row from one
// that holds zero.
Position position(const std::string& product, const std::string& warehouse, const std::string& lot) {
  auto rows = pool().query("SELECT quantity, avg_cost FROM inventory WHERE product_id = $1 AND warehouse_id = $2 AND "
                           "COALESCE(lot_serial, '') = $3",
                           {product, warehouse, lot});
  if (rows.empty()) return {};
  return {rows[0].f64(0), rows[0].f64(1), true};
}

void expect_replayed(const std::string& product, const std::string& warehouse, const std::string& lot) {
  SCOPED_TRACE("position " + product + "/" + warehouse + "/" + lot);
  // An opening gets date 0 and so sorts first. An unlisted type or a missing document yields NULL,
  // which becomes the creation time below.
  auto rows = pool().query(
      "SELECT CASE WHEN m.ref_type = 'opening' THEN 0 WHEN m.ref_type = 'disposal' THEN (SELECT disposal_date FROM "
      "stock_disposals WHERE id = m.ref_id) WHEN m.ref_type = 'transfer' THEN (SELECT transfer_date FROM "
      "stock_transfers WHERE id = m.ref_id) WHEN m.ref_type = 'adjustment' THEN (SELECT adjust_date FROM "
      "stock_adjustments WHERE id = m.ref_id) WHEN m.ref_type = 'purchase' THEN (SELECT order_date FROM "
      "purchase_orders WHERE id = m.ref_id) WHEN m.ref_type = 'sale' THEN (SELECT order_date FROM sale_orders "
      "WHERE id = m.ref_id) WHEN m.ref_type = 'sale_return' THEN (SELECT return_date FROM sale_returns WHERE id = "
      "m.ref_id) WHEN m.ref_type = 'purchase_return' THEN (SELECT return_date FROM purchase_returns WHERE id = "
      "m.ref_id) END, m.created_at, COALESCE(m.ref_id, ''), m.movement_type, m.id, "
      "m.quantity, m.unit_cost FROM inventory_movements m WHERE m.product_id = $1 AND m.warehouse_id = $2 AND "
      "COALESCE(m.lot_serial, '') = $3",
      {product, warehouse, lot});
  struct Move {
    std::int64_t date;
    std::string ref;
    bool in;
    std::int64_t created;
    std::string id;
    double qty, cost;
  };
  std::vector<Move> moves;
  for (auto row : rows)
    moves.push_back({row.opt_i64(0).value_or(row.i64(1)), row.str(2), row.str(3) == "in", row.i64(1), row.str(4),
                     row.f64(5), row.f64(6)});
  // False sorts before true, so within one document the outs come before the ins.
  std::sort(moves.begin(), moves.end(), [](const Move& a, const Move& b) {
    return std::tie(a.date, a.ref, a.in, a.created, a.id) < std::tie(b.date, b.ref, b.in, b.created, b.id);
  });
  double qty = 0, avg = 0;
  for (const auto& m : moves) {
    if (!m.in) {
      qty -= m.qty;
      continue;
    }
    // At or below zero the incoming cost replaces the average; otherwise the two are weighted. 8 @
    // 100 plus 2 @ 160 gives 1120 / 10 = 112. Outs leave the average alone.
    if (qty <= 1e-9 && m.qty > 0)
      avg = m.cost;
    else if (qty + m.qty > 0)
      avg = (qty * avg + m.qty * m.cost) / (qty + m.qty);
    qty += m.qty;
  }
  auto stored = position(product, warehouse, lot);
  // Without movements the row may be absent or may remain with zero quantity.
  if (moves.empty()) {
    EXPECT_FALSE(stored.exists && std::fabs(stored.quantity) > 1e-9);
    return;
  }
  ASSERT_TRUE(stored.exists);
  EXPECT_NEAR(stored.quantity, qty, 1e-7);
  EXPECT_NEAR(stored.avg_cost, avg, 1e-3);
}

// Positions come from the ledger, so an inventory row without movements is not visited.
void expect_all_replayed() {
  for (auto row : pool().query("SELECT DISTINCT product_id, warehouse_id, COALESCE(lot_serial, '') FROM "
                               "inventory_movements"))
    expect_replayed(row.str(0), row.str(1), row.str(2));
}

// Passing nullopt removes the key, which is how tests undo a setting.
void set_setting(const std::string& key, const std::optional<std::string>& value) {
  pool().query("DELETE FROM app_config WHERE key = $1", {key});
  if (value) pool().query("INSERT INTO app_config (key, value, updated_at) VALUES ($1, $2, 0)", {key, *value});
}

}  // namespace korvani::test
