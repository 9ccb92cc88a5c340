// The stock cost repair tools and the COGS worksheet over real HTTP against the real database.
// The tools work on the whole ledger, so every case starts from an empty ledger of its own.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <thread>
#include <vector>

#include "api/stock_support.h"
#include "server/ids.h"
#include "server/stock/ledger.h"
#include "server/time.h"

namespace korvani::test::cost_tools_test {
namespace {

// Writes small ledgers straight into the tables, often with wrong costs, then runs the repair
// tools over HTTP and checks what they report and store. The preview only reports the replay, the
// apply writes the costs of movements and sale lines and the balances, and the rebuild writes
// balances alone; the worksheet shows the same averages row by row. All cases share one database
// and its settings, so each begins with empty_ledger(), directly or through a helper, and puts
// back the settings it changed. The main example replays to an average of 118.75.
KORVANI_LIVE_SERVER();

constexpr std::int64_t kD1 = 1772420400;  // 2 March, 10:00 at UTC+07:00
constexpr std::int64_t kD2 = 1772679600;  // 5 March
constexpr std::int64_t kD3 = 1775185200;  // 3 April
constexpr std::int64_t kD4 = 1775790000;  // 10 April
// The last second of 31 March at UTC+07:00, seven hours before the month ends in UTC. It falls
// between kD2 and kD3, so a March snapshot takes effect after the first sale and before the second
// purchase of the example.
constexpr std::int64_t kEndOfMarch = 1774976399;

void empty_ledger() {
  // CASCADE also empties the tables whose foreign keys point at these. Products and warehouses
  // stay, which is why most cases give theirs unique names.
  pool().query(
      "TRUNCATE inventory_movements, inventory, sale_orders, purchase_orders, sale_returns, stock_transfers, "
      "period_inventory_snapshot, period_locks CASCADE");
  // Removes a scope left by an earlier case, so a case that wants the company scope must set it
  // after this call.
  set_setting("cost_scope", std::nullopt);
  // The customer survives the truncation, so from the second call on the insert finds it there and
  // must do nothing.
  pool().query("INSERT INTO customers (id, code, name, created_at, updated_at) VALUES ('test_kh', 'test_kh', 'KH', "
               "0, 0) ON CONFLICT DO NOTHING");
}

std::string doc_number(const std::string& prefix) { return unique_name(prefix); }

// Writes the ledger row alone and leaves the stored balance as it is, so a test can make the two
// disagree. The cost is stored as given, even 0 or NaN; without a lot the column is NULL.
std::string movement(const std::string& product, const std::string& warehouse, const char* type, double qty,
                     double cost, const std::string& ref_type, const std::string& ref_id, std::int64_t created_at,
                     const std::optional<std::string>& lot = std::nullopt) {
  auto id = new_ulid();
  pool().query(
      "INSERT INTO inventory_movements (id, product_id, warehouse_id, lot_serial, movement_type, quantity, "
      "unit_cost, ref_type, ref_id, created_at) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10)",
      {id, product, warehouse, lot, type, qty, cost, ref_type, ref_id, created_at});
  return id;
}

// The same cost is held twice, on the order line and on the outbound movement; both ids are kept
// because a replay has to correct both. The order number is what the worksheet shows as ref_no.
struct Sale {
  std::string order_id, order_no, item_id, movement_id;
};
// A sale order of one line with its outbound movement costed `cost`.
Sale sale(const std::string& product, const std::string& warehouse, double qty, double cost, std::int64_t date,
          const std::optional<std::string>& lot = std::nullopt) {
  Sale s{new_ulid(), doc_number("HD"), new_ulid(), ""};
  pool().query("INSERT INTO sale_orders (id, order_no, order_date, customer_id, warehouse_id, created_at, "
               "updated_at) VALUES ($1, $2, $3, 'test_kh', $4, 0, 0)",
               {s.order_id, s.order_no, date, warehouse});
  // $4 is used both as the quantity and in the line total; the casts give it one numeric type in
  // both places.
  pool().query("INSERT INTO sale_order_items (id, sale_order_id, product_id, unit, quantity, unit_price, line_total, "
               "cost_price, lot_serial) VALUES ($1, $2, $3, '', $4::FLOAT8, 200, $4::FLOAT8 * 200, $5, $6)",
               {s.item_id, s.order_id, product, qty, cost, lot});
  s.movement_id = movement(product, warehouse, "out", qty, cost, "sale", s.order_id, date, lot);
  return s;
}

struct Purchase {
  std::string order_id, order_no, movement_id;
};
Purchase purchase(const std::string& product, const std::string& warehouse, double qty, double cost,
                  std::int64_t date) {
  auto rows = purchase_receipt(product, warehouse, qty, cost, date);
  Purchase p{rows.order_id, doc_number("PN"), ""};
  // The receipt gets a number known to the test, so that the worksheet's ref_no can be compared
  // with it.
  pool().query("UPDATE purchase_orders SET order_no = $2 WHERE id = $1", {p.order_id, p.order_no});
  // The receipt has one product line, so the first movement that refers to the order is the one
  // wanted.
  p.movement_id =
      pool().query("SELECT id FROM inventory_movements WHERE ref_id = $1", {p.order_id})[0].str(0);
  return p;
}

struct TransferLegs {
  std::string out_id, in_id;
};
// Both legs share the transfer's id and time, and the id is what ties the in-leg to its out-leg. A
// braced list is evaluated from left to right, so the out-leg is always written first.
TransferLegs transfer(const std::string& product, const std::string& from, const std::string& to, double qty,
                      double stored_cost, std::int64_t date) {
  auto id = new_ulid();
  pool().query("INSERT INTO stock_transfers (id, transfer_no, transfer_date, from_warehouse_id, to_warehouse_id, "
               "created_at) VALUES ($1, $2, $3, $4, $5, 0)",
               {id, doc_number("CK"), date, from, to});
  return {movement(product, from, "out", qty, stored_cost, "transfer", id, date),
          movement(product, to, "in", qty, stored_cost, "transfer", id, date)};
}

// Writes only the lock; the balances of the closed month are a separate step, made with
// snapshot().
void close_month(int year, int month) {
  pool().query("INSERT INTO period_locks (id, period_year, period_month, locked_at) VALUES ($1, $2, $3, 0)",
               {new_ulid(), year, month});
}
void snapshot(int year, int month, const std::string& product, const std::string& warehouse, double qty,
              double avg) {
  pool().query("INSERT INTO period_inventory_snapshot (id, period_year, period_month, product_id, warehouse_id, "
               "lot_serial, quantity, avg_cost, created_at) VALUES ($1, $2, $3, $4, $5, NULL, $6, $7, 0)",
               {new_ulid(), year, month, product, warehouse, qty, avg});
}
void put_inventory(const std::string& product, const std::string& warehouse, double qty, double avg) {
  pool().query("INSERT INTO inventory (id, product_id, warehouse_id, quantity, avg_cost) VALUES ($1, $2, $3, $4, $5)",
               {new_ulid(), product, warehouse, qty, avg});
}

double unit_cost_of(const std::string& movement_id) {
  return pool().query("SELECT unit_cost FROM inventory_movements WHERE id = $1", {movement_id})[0].f64(0);
}
double cost_price_of(const std::string& item_id) {
  return pool().query("SELECT cost_price FROM sale_order_items WHERE id = $1", {item_id})[0].f64(0);
}

// The ledger of the examples: P "Nước suối" in W1 "Kho 1": PO1 in 10 @ 100, SO1 out 4 costed 90,
// PO2 in 10 @ 130, SO2 out 6 costed 100; the stored balance (10, 50).
struct Example {
  std::string product, w1;
  Purchase po1, po2;
  Sale so1, so2;
};
Example example() {
  empty_ledger();
  Example e;
  e.product = make_product("Nước suối", "chai");
  pool().query("UPDATE products SET code = $2 WHERE id = $1", {e.product, unique_name("HH00000")});
  // A fixed name, not a unique one, because the worksheet test compares warehouse_name with it.
  e.w1 = make_warehouse("Kho 1");
  e.po1 = purchase(e.product, e.w1, 10, 100, kD1);
  e.so1 = sale(e.product, e.w1, 4, 90, kD2);
  e.po2 = purchase(e.product, e.w1, 10, 130, kD3);
  e.so2 = sale(e.product, e.w1, 6, 100, kD4);
  // The quantity is already right and only the average is wrong, by 118.75 - 50 = 68.75.
  put_inventory(e.product, e.w1, 10, 50);
  return e;
}

// Every cost and balance the tools can touch, for "nothing changed" checks.
std::vector<std::vector<std::optional<std::string>>> ledger_state() {
  // The letter keeps the three kinds of row apart, and the empty text fills the quantity column
  // for order lines, since the parts of a UNION need equal columns. Values are compared as text,
  // so a NaN equals itself.
  return Sql(live().data_dir())
      .rows("SELECT 'm', id, unit_cost::text, quantity::text FROM inventory_movements UNION ALL SELECT 'l', id, "
            "cost_price::text, '' FROM sale_order_items UNION ALL SELECT 'i', product_id || '/' || warehouse_id, "
            "avg_cost::text, quantity::text FROM inventory ORDER BY 1, 2");
}

HttpResult preview() { return api("GET", "/api/tools/cost-recalc-preview", "", token()); }
HttpResult apply() { return api("POST", "/api/tools/recalculate-cost", "", token()); }
HttpResult rebuild() { return api("POST", "/api/admin/recompute-inventory-cost", "", token()); }
// The query is appended as it stands, so the caller must percent-encode it. An empty `as` means
// the default token.
HttpResult worksheet(const std::string& query, const std::string& as = "") {
  return api("GET", "/api/reports/cogs-worksheet?" + query, "", as.empty() ? token() : as);
}

// A replay that finds nothing to recost.
void expect_nothing_left(const json::Value& d) {
  // The change list must be there even when it is empty, since it is read without a null check.
  EXPECT_EQ(num(d, "movements_updated"), 0);
  EXPECT_EQ(num(d, "updated_lines"), 0);
  EXPECT_EQ(num(d, "inventory_rows_updated"), 0);
  EXPECT_EQ(d.find("changes")->size(), 0u);
}

TEST(CostReplay, PreviewReportsTheReplayAndChangesNothing) {
  auto e = example();
  const auto before = ledger_state();
  auto r = preview();
  ASSERT_EQ(r.status, 200) << r.body;
  auto d = data_of(r);
  EXPECT_FALSE(d.find("applied")->as_bool());
  EXPECT_EQ(str(d, "method"), "weighted_average_replay");
  EXPECT_EQ(num(d, "inventory_rows_updated"), 1);
  // The two sales, 90 to 100 and 100 to 118.75. Purchases set the average and are not recosted.
  EXPECT_EQ(num(d, "movements_updated"), 2);
  EXPECT_EQ(num(d, "updated_lines"), 2);
  EXPECT_EQ(num(d, "total_lines"), 2);
  // The preview counts all sale lines in total_lines and has no ran_at; the apply answers the
  // other way round.
  EXPECT_EQ(d.find("ran_at"), nullptr);
  const auto& changes = d.find("changes")->as_array();
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(str(changes[0], "product_id"), e.product);
  EXPECT_EQ(str(changes[0], "product_code"), code_of(e.product));
  EXPECT_EQ(str(changes[0], "product_name"), "Nước suối");
  EXPECT_EQ(str(changes[0], "warehouse_id"), e.w1);
  EXPECT_EQ(str(changes[0], "lot_serial"), "");
  EXPECT_EQ(num(changes[0], "old_quantity"), 10);
  EXPECT_EQ(num(changes[0], "old_avg_cost"), 50);
  EXPECT_EQ(num(changes[0], "new_quantity"), 10);
  EXPECT_EQ(num(changes[0], "new_avg_cost"), 118.75);
  EXPECT_EQ(ledger_state(), before);
  auto again = preview();
  EXPECT_EQ(again.body, r.body) << "a preview leaves nothing behind";
}

TEST(CostReplay, ApplyRecostsOutflowsLinesAndBalancesOnce) {
  auto e = example();
  const auto start = unix_now();
  auto r = apply();
  ASSERT_EQ(r.status, 200) << r.body;
  auto d = data_of(r);
  EXPECT_TRUE(d.find("applied")->as_bool());
  EXPECT_EQ(d.find("total_lines"), nullptr);
  // Five seconds of slack for the time the request takes.
  EXPECT_NEAR(num(d, "ran_at"), static_cast<double>(start), 5);
  EXPECT_EQ(num(d, "movements_updated"), 2);
  EXPECT_EQ(num(d, "updated_lines"), 2);
  EXPECT_EQ(num(d, "inventory_rows_updated"), 1);
  EXPECT_DOUBLE_EQ(unit_cost_of(e.so1.movement_id), 100);
  EXPECT_DOUBLE_EQ(unit_cost_of(e.so2.movement_id), 118.75);
  // The order line takes the cost of its outbound movement, so the two must end equal.
  EXPECT_DOUBLE_EQ(cost_price_of(e.so1.item_id), 100);
  EXPECT_DOUBLE_EQ(cost_price_of(e.so2.item_id), 118.75);
  EXPECT_DOUBLE_EQ(unit_cost_of(e.po1.movement_id), 100) << "purchases keep their cost";
  auto p = position(e.product, e.w1);
  EXPECT_DOUBLE_EQ(p.quantity, 10);
  EXPECT_DOUBLE_EQ(p.avg_cost, 118.75);
  EXPECT_GE(live().process().count_in_log("Tính lại giá vốn: dựng lại 1 vị trí tồn kho"), 1);

  // A second run must find the costs it would write already there; the tool can be repeated
  // without drifting.
  expect_nothing_left(data_of(apply()));
}

TEST(CostReplay, EmptyLedgerCountsNothing) {
  empty_ledger();
  auto d = data_of(preview());
  expect_nothing_left(d);
  EXPECT_EQ(str(d, "method"), "weighted_average_replay");
}

TEST(CogsWorksheet, FollowsTheAverageMovementByMovement) {
  auto e = example();
  auto r = worksheet("product_id=" + e.product);
  ASSERT_EQ(r.status, 200) << r.body;
  auto d = data_of(r);
  EXPECT_EQ(str(d, "product_name"), "Nước suối");
  EXPECT_EQ(str(d, "product_code"), code_of(e.product));
  // 4 * 100 + 6 * 118.75 = 400 + 712.5. The stored costs of 90 and 100 would give 960, so the
  // worksheet works from the replay and not from what is booked.
  EXPECT_DOUBLE_EQ(num(d, "total_cogs"), 1112.5);
  const auto& rows = d.find("rows")->as_array();
  ASSERT_EQ(rows.size(), 4u);
  struct Want {
    std::string ref_no;
    double qty_in, qty_out, line_cogs, balance_qty, balance_avg;
    std::int64_t date;
  };
  // Each row carries the balance after its own movement: an inflow changes quantity and average, a
  // sale only the quantity.
  const std::vector<Want> want = {{e.po1.order_no, 10, 0, 0, 10, 100, kD1},
                                  {e.so1.order_no, 0, 4, 400, 6, 100, kD2},
                                  {e.po2.order_no, 10, 0, 0, 16, 118.75, kD3},
                                  {e.so2.order_no, 0, 6, 712.5, 10, 118.75, kD4}};
  for (std::size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(str(rows[i], "ref_no"), want[i].ref_no);
    EXPECT_EQ(str(rows[i], "warehouse_name"), "Kho 1");
    EXPECT_EQ(num(rows[i], "doc_date"), want[i].date);
    EXPECT_DOUBLE_EQ(num(rows[i], "qty_in"), want[i].qty_in);
    EXPECT_DOUBLE_EQ(num(rows[i], "qty_out"), want[i].qty_out);
    EXPECT_DOUBLE_EQ(num(rows[i], "line_cogs"), want[i].line_cogs);
    EXPECT_DOUBLE_EQ(num(rows[i], "balance_qty"), want[i].balance_qty);
    EXPECT_DOUBLE_EQ(num(rows[i], "balance_avg"), want[i].balance_avg);
  }
  EXPECT_EQ(str(rows[0], "ref_type"), "purchase");
  EXPECT_DOUBLE_EQ(num(rows[0], "unit_cost"), 100);
  // An inflow has a purchase cost and no cost of goods sold, an outflow the reverse; the field
  // that does not apply is null, not 0.
  EXPECT_TRUE(rows[0].find("cogs_unit")->is_null());
  EXPECT_DOUBLE_EQ(num(rows[1], "cogs_unit"), 100);
  EXPECT_TRUE(rows[1].find("unit_cost")->is_null());
  EXPECT_EQ(worksheet("product_id=" + e.product + "&warehouse_id=%20%20").body, r.body) << "blank is no filter";
}

TEST(CogsWorksheet, ClosedMonthSnapshotResetsTheAverage) {
  auto e = example();
  close_month(2026, 3);
  // March would end at 6 units averaging 100. The snapshot says 110 on purpose, so that the later
  // rows show which of the two was used.
  snapshot(2026, 3, e.product, e.w1, 6, 110);
  auto d = data_of(worksheet("product_id=" + e.product));
  const auto& rows = d.find("rows")->as_array();
  ASSERT_EQ(rows.size(), 5u);
  // The snapshot gets a row of its own between the March sale and the April purchase, dated at the
  // end of the month and without a document number.
  EXPECT_EQ(str(rows[2], "ref_type"), "period_lock");
  EXPECT_EQ(num(rows[2], "doc_date"), kEndOfMarch);
  EXPECT_TRUE(rows[2].find("ref_no")->is_null());
  EXPECT_DOUBLE_EQ(num(rows[2], "balance_avg"), 110);
  EXPECT_DOUBLE_EQ(num(rows[2], "balance_qty"), 6);
  // (6 * 110 + 10 * 130) / 16 = 1960 / 16 = 122.5, against 118.75 without the snapshot.
  EXPECT_DOUBLE_EQ(num(rows[3], "balance_avg"), 122.5);
  EXPECT_DOUBLE_EQ(num(rows[4], "cogs_unit"), 122.5);

  // The replay honours the same anchor and keeps the closed month's outflow as booked.
  ASSERT_EQ(apply().status, 200);
  EXPECT_DOUBLE_EQ(unit_cost_of(e.so1.movement_id), 90);
  EXPECT_DOUBLE_EQ(cost_price_of(e.so1.item_id), 90);
  EXPECT_DOUBLE_EQ(unit_cost_of(e.so2.movement_id), 122.5);
  EXPECT_DOUBLE_EQ(cost_price_of(e.so2.item_id), 122.5);
}

TEST(CogsWorksheet, ReversalsOpeningsAndCompanyTransfers) {
  empty_ledger();
  auto p = make_product(unique_name("Bia "), "lon");
  auto w1 = make_warehouse(unique_name("Kho A ")), w2 = make_warehouse(unique_name("Kho B "));
  movement(p, w1, "in", 10, 100, "opening", "", 5);
  auto s = sale(p, w1, 5, 100, kD1);
  // Stored as an inflow, but the worksheet shows it as a negative outflow: -5 units and -500, with
  // the balance back at 10.
  movement(p, w1, "in", 5, 100, "sale_reverse", s.order_id, kD1 + 10);
  auto d = data_of(worksheet("product_id=" + p));
  // A copy, not a reference: d is assigned again below, and a reference into the old value would
  // not survive that.
  auto rows = d.find("rows")->as_array();
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_TRUE(rows[0].find("doc_date")->is_null()) << "opening stock has no date";
  EXPECT_EQ(str(rows[2], "ref_type"), "sale_reverse");
  EXPECT_DOUBLE_EQ(num(rows[2], "qty_out"), -5);
  EXPECT_DOUBLE_EQ(num(rows[2], "line_cogs"), -500);
  EXPECT_DOUBLE_EQ(num(rows[2], "balance_qty"), 10);
  EXPECT_DOUBLE_EQ(num(d, "total_cogs"), 500) << "a reversal stays out of the total";

  // Company scope: the other warehouse's receipt moves the shared average without a row, and the
  // move into the filtered warehouse shows at that average without cost of goods sold.
  empty_ledger();
  set_setting("cost_scope", "company");
  purchase(p, w1, 10, 100, kD1);
  purchase(p, w2, 10, 200, kD2);
  transfer(p, w1, w2, 4, 0, kD3);
  d = data_of(worksheet("product_id=" + p + "&warehouse_id=" + w2));
  rows = d.find("rows")->as_array();
  ASSERT_EQ(rows.size(), 2u);
  // (10 * 100 + 10 * 200) / 20 = 150. The first purchase went to the other warehouse, so it has no
  // row here, yet it is half of this average.
  EXPECT_DOUBLE_EQ(num(rows[0], "balance_avg"), 150);
  EXPECT_EQ(str(rows[1], "ref_type"), "transfer");
  EXPECT_DOUBLE_EQ(num(rows[1], "qty_in"), 4);
  // The leg was stored with cost 0; the 150 is the average at the time of the move.
  EXPECT_DOUBLE_EQ(num(rows[1], "unit_cost"), 150);
  EXPECT_DOUBLE_EQ(num(rows[1], "line_cogs"), 0);
  // The balance is the company's 20 units, not the 14 that lie in this warehouse.
  EXPECT_DOUBLE_EQ(num(rows[1], "balance_qty"), 20);
  EXPECT_DOUBLE_EQ(num(d, "total_cogs"), 0);
  set_setting("cost_scope", std::nullopt);
}

TEST(CostTools, Refusals) {
  auto e = example();
  // Removes the grants the role may hold, so that the refusals below do not depend on its default
  // permissions.
  pool().query("DELETE FROM role_permissions WHERE role = 'sales' AND feature IN ('reports.finance', "
               "'admin.recalc_cost')");
  static const std::string seller = sign_in(create_user(unique_name("ban.hang"), "sales")).access_token;
  const auto before = ledger_state();

  auto r = api("POST", "/api/tools/recalculate-cost", "", seller);
  EXPECT_EQ(r.status, 403);
  // Only the beginning and the end are compared; the words between them are left open.
  EXPECT_TRUE(error_of(r).starts_with("Vai trò 'sales' không có quyền ")) << error_of(r);
  EXPECT_TRUE(error_of(r).ends_with(" 'admin.recalc_cost'. Liên hệ admin để được cấp.")) << error_of(r);
  for (const char* path : {"/api/admin/recompute-inventory-cost", "/api/admin/recompute-cost-vat-flag"})
    EXPECT_EQ(api("POST", path, "", seller).status, 403) << path;
  r = api("GET", "/api/tools/cost-recalc-preview", "", seller);
  EXPECT_EQ(r.status, 403);
  // The preview needs a permission too, but refuses in words of its own, without the feature key.
  EXPECT_EQ(error_of(r), "Bạn chưa được cấp quyền \"Tính lại giá vốn\". Liên hệ chủ cửa hàng để được cấp.");
  r = worksheet("product_id=" + e.product, seller);
  EXPECT_EQ(r.status, 403);
  EXPECT_NE(error_of(r).find("'reports.finance'"), std::string::npos) << error_of(r);
  // A refusal has to come before any work, so the four refused tool calls must leave every cost
  // and balance as it was.
  EXPECT_EQ(ledger_state(), before);

  struct Case {
    std::string query;
    int status;
    std::string error;
  };
  // A blank product counts as not given and is a bad request; an id that matches nothing is not
  // found. The product in the last case is real, so only the warehouse can fail.
  const std::vector<Case> cases = {
      {"product_id=%20", 400, "Cần chọn sản phẩm để lập bảng tính giá vốn"},
      {"product_id=nope", 404, "Không tìm thấy hàng hoá"},
      {"product_id=" + e.product + "&warehouse_id=nope", 404, "Không tìm thấy kho"},
  };
  for (const auto& c : cases) {
    auto w = worksheet(c.query);
    EXPECT_EQ(w.status, c.status) << c.query;
    EXPECT_EQ(error_of(w), c.error) << c.query;
  }
  EXPECT_EQ(worksheet("warehouse_id=" + e.w1).status, 400) << "the product is required";
}

// A ledger written before numbers were bounded: P's stocktake of 1e308 units at a cost of 1e308,
// an inflow costed NaN, a sale that took the NaN on, and the balance NaN; Q's count of 1e308
// units at 5 left its balance (1e308, 5).
struct PoisonedLedger {
  std::string p, q, w;
  std::string huge, nan_in, q_huge;
  Sale sold;
};
PoisonedLedger poisoned_ledger() {
  empty_ledger();
  PoisonedLedger l;
  l.p = make_product(unique_name("Hàng hỏng "), "cái");
  l.q = make_product(unique_name("Hàng tràn "), "cái");
  l.w = make_warehouse(unique_name("Kho hỏng "));
  purchase(l.p, l.w, 10, 100, kD1);
  // Quantity and cost are each finite, but their product is beyond what a double holds and becomes
  // infinite.
  l.huge = movement(l.p, l.w, "in", 1e308, 1e308, "adjustment", new_ulid(), kD2);
  l.nan_in = movement(l.p, l.w, "in", 5, std::nan(""), "adjustment", new_ulid(), kD2 + 60);
  l.sold = sale(l.p, l.w, 4, std::nan(""), kD3);
  put_inventory(l.p, l.w, std::nan(""), std::nan(""));
  purchase(l.q, l.w, 2, 50, kD1);
  // Here both numbers pass for ordinary doubles, and only their product, 5e308, overflows the
  // limit of about 1.8e308.
  l.q_huge = movement(l.q, l.w, "in", 1e308, 5, "adjustment", new_ulid(), kD2);
  put_inventory(l.q, l.w, 1e308, 5);
  return l;
}

// The position as the engine's own replay of its ledger gives it.
stock::ReplayState engine_replay(const std::string& product, const std::string& warehouse) {
  // Calls the server's replay code directly, for stock without a lot and with no anchors, so it
  // fits only ledgers that have no closed month.
  return stock::replay_anchored(stock::ledger_rows(pool(), product, warehouse, std::nullopt), {});
}

// Called before and after the repair: the reports must answer while the bad numbers are still
// stored. The dates reach one day beyond the first and last document times.
void expect_reports_answer(const PoisonedLedger& l) {
  auto on_hand = api("GET", "/api/inventory/on-hand?warehouse_id=" + l.w, "", token());
  EXPECT_EQ(on_hand.status, 200) << on_hand.body;
  auto pnl = api("GET", "/api/reports/pnl?from_date=" + std::to_string(kD1 - 86400) + "&to_date=" +
                             std::to_string(kD4 + 86400),
                 "", token());
  EXPECT_EQ(pnl.status, 200) << pnl.body;
}

TEST(CostTools, APoisonedLedgerIsReadAndHealedByEitherTool) {
  struct Case {
    const char* name;
    HttpResult (*run)();
    bool recosts;  // the replay writes movement and line costs back; the rebuild only balances
  };
  const Case cases[] = {{"weighted-average replay", apply, true}, {"rebuild of every balance", rebuild, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Built anew for each tool, since the first one has already repaired its ledger.
    auto l = poisoned_ledger();
    expect_reports_answer(l);

    auto r = c.run();
    ASSERT_EQ(r.status, 200) << r.body;
    for (const auto* product : {&l.p, &l.q}) {
      const auto stored = position(*product, l.w);
      ASSERT_TRUE(stored.exists);
      EXPECT_TRUE(std::isfinite(stored.quantity) && std::isfinite(stored.avg_cost))
          << stored.quantity << " @ " << stored.avg_cost;
      const auto replay = engine_replay(*product, l.w);
      // Exact equality, because the tool and this check should run the same arithmetic over the
      // same rows.
      EXPECT_EQ(stored.quantity, replay.quantity);
      EXPECT_EQ(stored.avg_cost, replay.avg_cost);
    }
    // The stocktake's units are kept; its value, and that of the NaN inflow, count as nothing.
    EXPECT_EQ(position(l.p, l.w).quantity, 1e308);
    // The first purchase is worth 2 * 50 = 100 and the count adds no value, so the average is 100
    // / 1e308, which is zero for any practical purpose.
    EXPECT_NEAR(position(l.q, l.w).avg_cost, 0, 1e-9);
    EXPECT_GE(live().process().count_in_log("Stock movement " + l.huge), 1);
    EXPECT_GE(live().process().count_in_log("Stock movement " + l.nan_in), 1);
    if (c.recosts) {
      // The cost of 5 on q_huge was a normal number, but it is set to 0 as well, because the value
      // it leads to is not finite.
      for (const auto& id : {l.huge, l.nan_in, l.q_huge}) EXPECT_EQ(unit_cost_of(id), 0) << id;
      EXPECT_TRUE(std::isfinite(unit_cost_of(l.sold.movement_id)));
      EXPECT_TRUE(std::isfinite(cost_price_of(l.sold.item_id)));
      // Checked only after the apply, which has replaced the costs that were not finite in the
      // movements themselves; the rebuild leaves those as they are.
      expect_replayed(l.p, l.w);
      expect_replayed(l.q, l.w);
      expect_nothing_left(data_of(apply()));
    }
    expect_reports_answer(l);
  }
  empty_ledger();
}

// A closed month's snapshot that was taken of a position that was not a number anchors nothing:
// the replay goes on from the running average instead of costing later sales at NaN.
TEST(CostTools, ASnapshotThatIsNotANumberIsNoAnchor) {
  empty_ledger();
  const auto p = make_product(unique_name("Hàng chụp hỏng "), "cái");
  const auto w = make_warehouse(unique_name("Kho chụp hỏng "));
  purchase(p, w, 10, 100, kD1);
  close_month(2026, 3);
  snapshot(2026, 3, p, w, 10, std::nan(""));
  // Dated after the closed month and stored at 0, so the 100 expected below has to be written by
  // the replay from the March purchase.
  const auto sold = sale(p, w, 4, 0, kD3);
  ASSERT_EQ(apply().status, 200);
  EXPECT_DOUBLE_EQ(unit_cost_of(sold.movement_id), 100);
  EXPECT_DOUBLE_EQ(cost_price_of(sold.item_id), 100);
  EXPECT_DOUBLE_EQ(position(p, w).avg_cost, 100);
  expect_replayed(p, w);
  empty_ledger();
}

TEST(InventoryRebuild, RebuildsBalancesAndRemovesOrphans) {
  auto e = example();
  auto other = make_product(unique_name("Mồ côi "), "cái");
  // A balance with no movement behind it: nothing in the ledger explains it, so the rebuild
  // deletes the row and does not count it in keys_scanned.
  put_inventory(other, e.w1, 3, 7);
  auto r = rebuild();
  ASSERT_EQ(r.status, 200) << r.body;
  auto d = data_of(r);
  EXPECT_EQ(str(d, "method"), "ledger_replay");
  EXPECT_EQ(num(d, "keys_scanned"), 1);
  EXPECT_EQ(num(d, "rows_changed"), 1);
  // |118.75 - 50|, from the one balance that changed; the removed orphan adds nothing.
  EXPECT_NEAR(num(d, "total_abs_cost_diff"), 68.75, 1e-9);
  EXPECT_EQ(num(d, "orphans_removed"), 1);
  const auto& details = d.find("details")->as_array();
  ASSERT_EQ(details.size(), 1u);
  EXPECT_EQ(num(details[0], "old_avg_cost"), 50);
  EXPECT_EQ(num(details[0], "new_avg_cost"), 118.75);
  EXPECT_FALSE(position(other, e.w1).exists);
  EXPECT_DOUBLE_EQ(position(e.product, e.w1).avg_cost, 118.75);
  EXPECT_DOUBLE_EQ(unit_cost_of(e.so1.movement_id), 90) << "the rebuild recosts no movement";
}

TEST(InventoryRebuild, VatFlagRouteRestampsEveryPurchaseThenRebuilds) {
  auto e = example();
  // A cost that no order has, so 100 and 130 can only return if they are worked out again from the
  // purchase orders.
  pool().query("UPDATE inventory_movements SET unit_cost = 1 WHERE ref_type = 'purchase'");
  auto r = api("POST", "/api/admin/recompute-cost-vat-flag", "", token());
  ASSERT_EQ(r.status, 200) << r.body;
  auto d = data_of(r);
  EXPECT_EQ(str(d, "method"), "reapply_per_order_vat_then_replay");
  EXPECT_EQ(num(d, "purchase_orders_in_scope"), 2);
  EXPECT_EQ(num(d, "purchase_movements_updated"), 2);
  EXPECT_FALSE(d.find("cost_includes_vat")->as_bool());
  EXPECT_EQ(num(d, "keys_scanned"), 1);
  EXPECT_DOUBLE_EQ(unit_cost_of(e.po1.movement_id), 100);
  EXPECT_DOUBLE_EQ(unit_cost_of(e.po2.movement_id), 130);
  EXPECT_DOUBLE_EQ(position(e.product, e.w1).avg_cost, 118.75);

  // The purchase-fee setting of today decides for every order; the VAT default changes no order.
  pool().query("UPDATE purchase_orders SET extra_fee_1 = 100 WHERE id = $1", {e.po1.order_id});
  set_setting("gia_von_gom_vat", "true");
  struct FeeCase {
    std::optional<std::string> setting;
    double po1_cost;
  };
  // The default comes last, so the fee setting is already cleared when the loop ends.
  for (const auto& c : std::vector<FeeCase>{{"false", 100}, {std::nullopt, 110}}) {
    set_setting("phi_mua_vao_gia_von", c.setting);
    d = data_of(api("POST", "/api/admin/recompute-cost-vat-flag", "", token()));
    EXPECT_TRUE(d.find("cost_includes_vat")->as_bool());
    EXPECT_DOUBLE_EQ(unit_cost_of(e.po1.movement_id), c.po1_cost) << c.setting.value_or("(default)");
    EXPECT_DOUBLE_EQ(unit_cost_of(e.po2.movement_id), 130);
  }
  set_setting("gia_von_gom_vat", std::nullopt);
}

TEST(InventoryRebuild, ChangeThresholdsAndTheDetailCap) {
  // An average 0.003 away counts only together with a quantity change.
  auto e = example();
  // No WHERE is needed, as the example leaves one balance. The quantity is off by 1 here, so the
  // average's 0.003 is reported with it.
  pool().query("UPDATE inventory SET quantity = 9, avg_cost = 118.753");
  auto d = data_of(rebuild());
  EXPECT_EQ(num(d, "rows_changed"), 1);
  EXPECT_NEAR(num(d, "total_abs_cost_diff"), 0.003, 1e-9);
  // The rebuild above has put the quantity back to 10, so now the average alone is off, too little
  // to be reported.
  pool().query("UPDATE inventory SET avg_cost = 118.753");
  d = data_of(rebuild());
  EXPECT_EQ(num(d, "rows_changed"), 0);
  EXPECT_EQ(num(d, "total_abs_cost_diff"), 0);
  EXPECT_DOUBLE_EQ(position(e.product, e.w1).avg_cost, 118.75) << "still rebuilt, just not reported";

  // 501 positions that had no balance: 500 listed in key order, all counted.
  empty_ledger();
  // The ids are padded to four digits so that text order is also number order and position 501 is
  // the one cut off. Products outlive empty_ledger(), hence the ON CONFLICT.
  pool().query("INSERT INTO products (id, code, name, unit, created_at, updated_at) SELECT 'cap' || lpad(g::text, 4, "
               "'0'), 'CAP' || g || '-' || $1, 'Hàng ' || g, 'cái', 0, 0 FROM generate_series(1, 501) g ON CONFLICT "
               "DO NOTHING",
               {unique_name("x")});
  pool().query("INSERT INTO inventory_movements (id, product_id, warehouse_id, movement_type, quantity, unit_cost, "
               "ref_type, created_at) SELECT 'capm' || g, 'cap' || lpad(g::text, 4, '0'), $1, 'in', 2, 10, "
               "'opening', 0 FROM generate_series(1, 501) g",
               {e.w1});
  auto replay = data_of(preview());
  EXPECT_EQ(num(replay, "inventory_rows_updated"), 501);
  ASSERT_EQ(replay.find("changes")->size(), 500u);
  EXPECT_EQ(str(replay.find("changes")->as_array()[0], "product_id"), "cap0001");
  EXPECT_EQ(str(replay.find("changes")->as_array()[499], "product_id"), "cap0500");
  // A position without a balance row is reported as changing from 0.
  EXPECT_EQ(num(replay.find("changes")->as_array()[0], "old_quantity"), 0);
  // The preview wrote nothing, so the rebuild meets the same 501 missing balances and must cut its
  // own list at 500 as well.
  d = data_of(rebuild());
  EXPECT_EQ(num(d, "rows_changed"), 501);
  ASSERT_EQ(d.find("details")->size(), 500u);
  EXPECT_EQ(str(d.find("details")->as_array()[499], "product_id"), "cap0500");
}

// Small ledgers, each with the movement whose replayed cost the rule decides.
struct RuleCase {
  const char* name;
  // Writes the documents into an empty ledger and gives back the id of the movement to check. It
  // may change the cost scope, which the loop resets afterwards.
  std::function<std::string(const std::string& p, const std::string& w1, const std::string& w2)> build;
  double want_cost;  // of the movement `build` gives, after the apply
  // Further checks on the answer and the balances; null where the cost says it all.
  std::function<void(const json::Value& result, const std::string& p, const std::string& w1,
                     const std::string& w2)>
      extra;
};

TEST(CostReplay, Rules) {
  const std::vector<RuleCase> cases = {
      {"a transfer's in-leg takes its out-leg's cost",
       [](auto& p, auto& w1, auto& w2) {
         purchase(p, w1, 10, 100, kD1);
         purchase(p, w1, 10, 200, kD1 + 1);
         // The out-leg is recosted to (10 * 100 + 10 * 200) / 20 = 150 and the in-leg has to
         // follow it, though both were stored at 0.
         return transfer(p, w1, w2, 5, 0, kD2).in_id;
       },
       150,
       [](auto&, auto& p, auto&, auto& w2) { EXPECT_DOUBLE_EQ(position(p, w2).avg_cost, 150); }},
      {"a sale return takes its order's outflow cost",
       [](auto& p, auto& w1, auto&) {
         purchase(p, w1, 10, 100, kD1);
         // The sale is stored at 80 but replays to 100. The return must take that corrected cost,
         // neither the old 80 nor its own 50.
         auto s = sale(p, w1, 4, 80, kD2);
         auto id = new_ulid();
         // The return's movement refers to the return, and only this row leads from there to the
         // order whose outflow sets the cost.
         pool().query("INSERT INTO sale_returns (id, return_no, return_date, sale_order_id, customer_id, "
                      "warehouse_id, created_at) VALUES ($1, $2, $3, $4, 'test_kh', $5, 0)",
                      {id, doc_number("TH"), kD3, s.order_id, w1});
         return movement(p, w1, "in", 2, 50, "sale_return", id, kD3);
       },
       100, nullptr},
      {"a reverse row is replayed with its stored cost, never restamped",
       [](auto& p, auto& w1, auto&) {
         purchase(p, w1, 10, 100, kD1);
         auto s = sale(p, w1, 4, 100, kD2);
         // The sale already has its right cost of 100, so a count other than 0 below would mean
         // that this row was restamped.
         return movement(p, w1, "in", 4, 70, "sale_reverse", s.order_id, kD2 + 60);
       },
       70,
       [](auto& r, auto& p, auto& w1, auto&) {
         EXPECT_EQ(num(r, "movements_updated"), 0);
         EXPECT_DOUBLE_EQ(position(p, w1).quantity, 10);
       }},
      {"an anchor passed with no stock is consumed, not applied later",
       [](auto& p, auto& w1, auto&) {
         close_month(2026, 3);
         // At the end of March everything is sold, so the snapshot holds 0 units, at an absurd
         // 999. If it were kept waiting for the next stock, the April sale would cost something
         // other than 130.
         snapshot(2026, 3, p, w1, 0, 999);
         purchase(p, w1, 10, 100, kD1);
         sale(p, w1, 10, 100, kD2);
         purchase(p, w1, 10, 130, kD3);
         return sale(p, w1, 5, 0, kD4).movement_id;
       },
       130, nullptr},
      {"a cost within 1e-6 is not written",
       [](auto& p, auto& w1, auto&) {
         purchase(p, w1, 10, 100, kD1);
         // 5e-7 above the average of 100. The loop compares within 1e-9, so a rewrite to exactly
         // 100 would be noticed.
         return sale(p, w1, 4, 100.0000005, kD2).movement_id;
       },
       100.0000005,
       [](auto& r, auto&, auto&, auto&) {
         EXPECT_EQ(num(r, "movements_updated"), 0);
         EXPECT_EQ(num(r, "updated_lines"), 0);
       }},
      {"company scope shares one average and a transfer leaves it unchanged",
       [](auto& p, auto& w1, auto& w2) {
         set_setting("cost_scope", "company");
         purchase(p, w1, 10, 100, kD1);
         purchase(p, w2, 10, 200, kD2);
         transfer(p, w1, w2, 4, 0, kD3);
         // The average stays 150 through the move, and W2 ends with 10 + 4 - 2 = 12 units.
         return sale(p, w2, 2, 0, kD4).movement_id;
       },
       150,
       [](auto&, auto& p, auto& w1, auto& w2) {
         EXPECT_DOUBLE_EQ(position(p, w1).quantity, 6);
         EXPECT_DOUBLE_EQ(position(p, w1).avg_cost, 150);
         EXPECT_DOUBLE_EQ(position(p, w2).quantity, 12);
         EXPECT_DOUBLE_EQ(position(p, w2).avg_cost, 150);
         auto legs = pool().query("SELECT unit_cost FROM inventory_movements WHERE ref_type = 'transfer'");
         for (auto leg : legs) EXPECT_DOUBLE_EQ(leg.f64(0), 150);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    empty_ledger();
    auto p = make_product(unique_name("Hàng "), "cái");
    auto w1 = make_warehouse(unique_name("Kho A ")), w2 = make_warehouse(unique_name("Kho B "));
    auto id = c.build(p, w1, w2);
    auto r = apply();
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_NEAR(unit_cost_of(id), c.want_cost, 1e-9);
    if (c.extra) c.extra(data_of(r), p, w1, w2);
    set_setting("cost_scope", std::nullopt);
  }
}

TEST(CostReplay, RunsAloneBesideDocumentsAndOtherRuns) {
  empty_ledger();
  auto p = make_product(unique_name("Đồng thời "), "cái");
  auto w = make_warehouse(unique_name("Kho C "));
  // Each round takes in 10 at a rising cost and sells 5 booked at 1, so every sale needs
  // recosting. 200 units remain, enough for the 5 written off below.
  for (int i = 0; i < 40; ++i) {
    purchase(p, w, 10, 100 + i, kD1 + i * 100);
    sale(p, w, 5, 1, kD1 + i * 100 + 50);
  }
  // The documents above are written as rows without their stock position: the write-offs
  // below need it before either run has made it.
  ASSERT_EQ(rebuild().status, 200);
  std::vector<std::thread> threads;
  // Sized before the threads start, so each run writes an element of its own and the vector never
  // moves.
  std::vector<int> statuses(2);
  for (int i = 0; i < 2; ++i) threads.emplace_back([&, i] { statuses[i] = apply().status; });
  std::thread writer([&] {
    for (int i = 0; i < 5; ++i) write_off(w, p, 1);
  });
  for (auto& t : threads) t.join();
  writer.join();
  EXPECT_EQ(statuses, (std::vector<int>{200, 200}));
  // The write-offs may land before, between or after the two runs; in any order the balances must
  // match the full ledger.
  expect_all_replayed();
  SCOPED_TRACE("two runs at once leave what one run leaves");
  expect_nothing_left(data_of(preview()));
}

}  // namespace
}  // namespace korvani::test::cost_tools_test
