// Stock ledger listings, purchase and price reports, and the alerts, over real HTTP against the
// real database: ordering, limits, document numbers, the replayed balances of negative stock,
// the rights that hide costs and purchase prices, and the thresholds measured from now.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "api/stock_support.h"
#include "server/ids.h"
#include "server/time.h"

namespace korvani::test::ledger_reports_test {
namespace {

// Builds stock, prices, orders and customers, partly through the API and partly as direct rows,
// then reads the report and alert endpoints and compares the JSON. Direct rows are used where a
// test needs exact timestamps, ids or states that ordinary requests would not give. answer()
// fetches and parses, rows_of() narrows the result to one product or customer, and column()
// flattens a field for comparing order. The database is shared, so most tests filter by ids they
// have just created, and settings or rows that would disturb others are put back.
KORVANI_LIVE_SERVER();

constexpr std::int64_t kDay = 86400;

// 10:00 at UTC+07:00 of a calendar day.
std::int64_t at(int y, unsigned m, unsigned d) {
  using namespace std::chrono;
  // sys_days counts whole days since 1970, and three hours past midnight UTC is 10:00 at
  // UTC+07:00. Both zones are on the same calendar date then, so the result does not depend on
  // which one a report uses.
  const auto days = sys_days(year{y} / month{m} / day{d}).time_since_epoch().count();
  return static_cast<std::int64_t>(days) * kDay + 3 * 3600;
}

// A one-line order over HTTP; gives the order's id and number.
struct Doc {
  std::string id;
  std::string no;
};
// Purchases and sales take the same body apart from the partner's key, so the path and party_key
// have to be chosen together, as buy() and sell() do. The price is fixed at 1000 because these
// callers look at quantities and numbers.
Doc order(const char* path, const char* party_key, const std::string& party_id, const std::string& product,
          const std::string& warehouse, double qty, std::int64_t date) {
  auto r = api("POST", path,
               "{\"" + std::string(party_key) + R"(":")" + party_id + R"(","warehouse_id":")" + warehouse +
                   R"(","order_date":)" + std::to_string(date) + R"(,"items":[{"product_id":")" + product +
                   R"(","unit":"","quantity":)" + num_text(qty) + R"(,"unit_price":1000}]})",
               token());
  EXPECT_EQ(r.status, 200) << r.body;
  auto d = data_of(r);
  return {str(d, "id"), str(d, "order_no")};
}
Doc buy(const std::string& product, const std::string& warehouse, double qty, std::int64_t date) {
  return order("/api/purchases", "supplier_id", report_supplier(), product, warehouse, qty, date);
}
Doc sell(const std::string& product, const std::string& warehouse, double qty, std::int64_t date) {
  return order("/api/sales", "customer_id", report_customer(), product, warehouse, qty, date);
}

// A movement written as a row; undated references date it by created_at.
std::string movement(const std::string& product, const std::string& warehouse, const char* type, double qty,
                     std::optional<std::string> ref_type, std::optional<std::string> ref_id, std::int64_t created,
                     std::optional<std::string> lot = std::nullopt, std::optional<std::string> id = std::nullopt) {
  // A fixed id is passed when a test checks how ties are broken by id; otherwise a new one is
  // made.
  const auto mid = id.value_or(new_ulid());
  // The statement writes the ledger row and no stock row, so a test that needs an expiry date must
  // insert the inventory row itself. Empty optionals are stored as NULL, which is how a movement
  // without a reference or a lot is made.
  pool().query("INSERT INTO inventory_movements (id, product_id, warehouse_id, lot_serial, movement_type, quantity, "
               "unit_cost, ref_type, ref_id, created_at) VALUES ($1, $2, $3, $4, $5, $6, 250, $7, $8, $9)",
               {mid, product, warehouse, lot, type, qty, ref_type, ref_id, created});
  return mid;
}

// A key that is present and null; a missing key fails.
bool null_at(const json::Value& v, std::string_view key) {
  const auto* m = v.find(key);
  return m != nullptr && m->is_null();
}
// An integer member, exactly; a missing or non-integer member gives none.
std::optional<std::int64_t> int_at(const json::Value& v, std::string_view key) {
  // Exact integers matter for 9223372036854775807: a double would round it up by one, and a
  // comparison could no longer tell the two apart.
  const auto* m = v.find(key);
  if (m == nullptr || !m->is_i64()) return std::nullopt;
  return m->as_i64();
}

// A wrong status is reported with its path but does not stop the test, and the body is parsed in
// either case.
json::Value answer(const std::string& path, const std::string& token_ = token()) {
  auto r = api("GET", path, "", token_);
  EXPECT_EQ(r.status, 200) << path << ": " << r.body;
  return parse_json(r.body);
}
// An empty key means no filter. The matching rows are copied into the result, so a temporary from
// answer() can be passed in directly. An answer without a data array gives an empty list instead
// of a crash, and the size check in the test then reports it.
std::vector<json::Value> rows_of(const json::Value& a, std::string_view key = "", const std::string& value = "") {
  std::vector<json::Value> out;
  if (!a.is_object()) return out;
  const auto* data = a.find("data");
  if (data == nullptr || !data->is_array()) return out;
  for (const auto& r : data->as_array())
    if (key.empty() || str(r, key) == value) out.push_back(r);
  return out;
}
// Null becomes a visible marker, so a comparison can tell it from an empty string. Negative stock
// answers "" for no lot where the ledger detail answers null.
std::vector<std::string> column(const std::vector<json::Value>& rows, std::string_view key) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(null_at(r, key) ? "<null>" : str(r, key));
  return out;
}

// ---------------------------------------------------------------- stock ledger detail

std::string detail_path(const std::string& product, const std::string& extra = "") {
  return "/api/reports/inventory-detail?product_id=" + product + extra;
}

// The eight rows are built so that each level of the sort order decides somewhere: date, then
// reference, then creation time, then id. The rows are inserted in an order unlike the expected
// one, so insertion order cannot pass by accident.
TEST(InventoryDetail, OrderNumbersLotsAndOpening) {
  auto p = make_product("Sổ kho", "cái");
  auto w = make_warehouse("Kho sổ");
  const auto d = at(2025, 3, 4);
  opening(p, w, 5, 100);
  // The lot is three spaces on purpose: the report must treat it as no lot and answer null.
  auto receipt = purchase_receipt(p, w, 2, 300, d, std::string("   "));
  // Same business date: two rows of the receipt created apart, two undated references, and
  // two rows without a reference.
  movement(p, w, "in", 1, std::string("purchase"), receipt.order_id, d + 50);
  movement(p, w, "out", 1, std::string("consignment_return"), std::string("zzz-consign"), d);
  movement(p, w, "out", 1, std::string("manual"), std::string("aaa-manual"), d);
  movement(p, w, "in", 1, std::nullopt, std::nullopt, d, std::nullopt, std::string("nr-1"));
  movement(p, w, "in", 1, std::nullopt, std::nullopt, d, std::nullopt, std::string("nr-2"));
  // A write-off reversal as stored, on a lot with an expiry.
  movement(p, w, "in", 2, std::string("disposal_reverse"), std::string("rev-1"), d + kDay, std::string("L1"));
  // The movement insert carries no expiry, so the 1767200000 expected below has to be found
  // through the stock row with the same product, warehouse and lot.
  pool().query("INSERT INTO inventory (id, product_id, warehouse_id, lot_serial, quantity, expires_at) VALUES ($1, "
               "$2, $3, 'L1', 2, 1767200000)",
               {new_ulid(), p, w});

  auto rows = rows_of(answer(detail_path(p)));
  ASSERT_EQ(rows.size(), 8u);
  EXPECT_EQ(str(rows[0], "reference_type"), "disposal_reverse");
  EXPECT_EQ(str(rows[0], "movement_type"), "in");
  EXPECT_EQ(num(rows[0], "quantity"), 2);
  EXPECT_EQ(str(rows[0], "lot_serial"), "L1");
  EXPECT_EQ(num(rows[0], "expires_at"), 1767200000);
  // The references run zzz-consign, aaa-manual, then the order id shared by the two purchase rows.
  // Rows without a reference come last, and nr-2 precedes nr-1 because ids also descend.
  EXPECT_EQ(column({rows.begin() + 1, rows.begin() + 7}, "reference_type"),
            (std::vector<std::string>{"consignment_return", "manual", "purchase", "purchase", "<null>", "<null>"}))
      << "by reference descending, no reference last";
  EXPECT_TRUE(null_at(rows[1], "reference_no")) << "a consignment return has no number";
  EXPECT_EQ(str(rows[2], "reference_id"), "aaa-manual");
  EXPECT_EQ(num(rows[3], "created_at"), d + 50) << "newer first within one document";
  EXPECT_EQ(str(rows[3], "reference_no"), receipt.order_id);
  EXPECT_TRUE(null_at(rows[4], "lot_serial")) << "a blank lot answers null";
  EXPECT_TRUE(null_at(rows[4], "expires_at"));
  // The original receipt: 2 units at 300 give 600, which tells it apart from the extra row of 1
  // unit at 250.
  EXPECT_EQ(num(rows[4], "total_value"), 600);
  EXPECT_EQ(str(rows[5], "id"), "nr-2");
  EXPECT_EQ(str(rows[6], "id"), "nr-1");
  EXPECT_EQ(str(rows[7], "reference_type"), "opening");
  EXPECT_EQ(num(rows[7], "doc_date"), 0);
  EXPECT_TRUE(null_at(rows[7], "reference_no"));

  // Zero and negative lower bounds keep the opening row, which is dated 0. A bound of 1 is enough
  // to drop it.
  for (const char* from : {"0", "-5"})
    EXPECT_EQ(rows_of(answer(detail_path(p, std::string("&from_date=") + from))).size(), 8u) << from;
  EXPECT_EQ(rows_of(answer(detail_path(p, "&from_date=1"))).size(), 7u) << "the opening is dated 0";
  // The upper bound is one second before the receipt's date, so just the opening is left.
  EXPECT_EQ(rows_of(answer(detail_path(p, "&warehouse_id=" + w + "&to_date=" + std::to_string(d - 1)))).size(), 1u);
  EXPECT_TRUE(rows_of(answer("/api/reports/inventory-detail?product_id=no-such-product")).empty());

  // Without the finance right only the cost figures go.
  auto hidden = rows_of(answer(detail_path(p), clerk_token()));
  ASSERT_EQ(hidden.size(), 8u);
  for (const auto& r : hidden) {
    EXPECT_TRUE(null_at(r, "unit_cost"));
    EXPECT_TRUE(null_at(r, "total_value"));
    EXPECT_FALSE(null_at(r, "quantity"));
  }
}

TEST(InventoryDetail, RowLimits) {
  auto p = make_product("Nhiều dòng", "cái");
  auto w = make_warehouse("Kho nhiều");
  // 2100 rows are more than the largest answer allowed, so the cap of 2000 is really reached. One
  // statement with generate_series avoids thousands of separate inserts.
  pool().query("INSERT INTO inventory_movements (id, product_id, warehouse_id, movement_type, quantity, unit_cost, "
               "ref_type, created_at) SELECT 'lim-' || g, $1, $2, 'in', 1, 1, 'manual', 1000 + g FROM "
               "generate_series(1, 2100) g",
               {p, w});
  struct Case {
    std::string query;
    std::size_t rows;
  };
  // Without a limit 500 rows come back, larger requests stop at 2000, and zero or negative limits
  // give no rows. The smallest 64-bit integer is included because it has no positive counterpart,
  // so code that negates it would overflow.
  for (const auto& c : std::vector<Case>{{"", 500}, {"&limit=5000", 2000}, {"&limit=0", 0}, {"&limit=-3", 0},
                                         {"&limit=-9223372036854775808", 0}, {"&limit=7", 7}}) {
    auto a = answer(detail_path(p, c.query));
    EXPECT_EQ(rows_of(a).size(), c.rows) << c.query;
    EXPECT_EQ(num(a, "from"), 0) << c.query;
    // With no dates sent, the answer reports an open range from 0 to the largest 64-bit integer.
    EXPECT_TRUE(int_at(a, "to") == std::numeric_limits<std::int64_t>::max()) << c.query;
  }
}

TEST(InventoryDetail, MovementsOfAVanishedWarehouseAreAbsent) {
  auto p = make_product("Kho mất", "cái");
  auto gone = make_warehouse("Kho sẽ mất");
  auto kept = make_warehouse("Kho còn");
  movement(p, gone, "in", 1, std::string("manual"), std::nullopt, 500);
  movement(p, kept, "in", 1, std::string("manual"), std::nullopt, 500);
  {
    // Old databases can hold such rows; the reference checks are bypassed to make one.
    auto tx = pool().begin();
    // In PostgreSQL the replica role skips the triggers that enforce foreign keys. SET LOCAL ends
    // with the transaction, so the pooled connection goes back with its normal checks.
    tx.exec("SET LOCAL session_replication_role = replica");
    tx.exec("DELETE FROM warehouses WHERE id = $1", {gone});
    tx.commit();
  }
  auto rows = rows_of(answer(detail_path(p)));
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(str(rows[0], "warehouse_name"), "Kho còn");
  auto negative = rows_of(answer("/api/reports/negative-stock-entries?limit=2000"), "product_id", p);
  EXPECT_TRUE(negative.empty());
  // The orphaned movement would stay in the shared ledger and be read by later reports, so both
  // rows are removed.
  pool().query("DELETE FROM inventory_movements WHERE product_id = $1", {p});
}

// ---------------------------------------------------------------- negative stock entries

std::vector<json::Value> negative_rows(const std::string& product, const std::string& extra = "",
                                       const std::string& t = token()) {
  // The endpoint is read over all products and filtered here. The high limit keeps this product's
  // rows from being pushed out by those of other tests.
  return rows_of(answer("/api/reports/negative-stock-entries?limit=2000" + extra, t), "product_id", product);
}

TEST(NegativeStock, SalesBelowZeroWithTheirNumbers) {
  // Selling more than is in stock needs this setting. It is cleared again before the first ASSERT,
  // so a fatal failure cannot leave it on for the tests that follow.
  set_setting("allow_negative_stock", std::string("true"));
  auto p = make_product("Bán âm", "cái");
  auto w = make_warehouse("Kho âm");
  buy(p, w, 3, at(2025, 1, 5));
  // The running balance is 3 - 5 = -2, then +3 = 1, then -5 = -4. The two sales end below zero and
  // are listed; the two purchases end at 3 and 1 and are not.
  auto first = sell(p, w, 5, at(2025, 1, 8));
  buy(p, w, 3, at(2025, 1, 10));
  auto second = sell(p, w, 5, at(2025, 1, 12));
  // A receipt that leaves a position still below zero is listed too.
  auto q = make_product("Nhập vẫn âm", "cái");
  sell(q, w, 5, at(2025, 1, 6));
  // The sale leaves -5 and this receipt lifts it to -2, so both rows are listed: the test is the
  // balance after the movement, not its direction.
  auto lifting = buy(q, w, 3, at(2025, 1, 7));
  set_setting("allow_negative_stock", std::nullopt);

  auto rows = negative_rows(p);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(str(rows[0], "ref_no"), second.no);
  EXPECT_EQ(num(rows[0], "balance_after"), -4);
  EXPECT_EQ(str(rows[1], "ref_no"), first.no);
  EXPECT_EQ(num(rows[1], "balance_after"), -2);
  EXPECT_EQ(str(rows[1], "ref_type"), "sale");
  EXPECT_EQ(str(rows[1], "ref_id"), first.id);
  EXPECT_EQ(str(rows[1], "lot_serial"), "");
  EXPECT_EQ(str(rows[1], "warehouse_name"), "Kho âm");
  for (const auto& r : rows) EXPECT_EQ(r.find("warehouse_id"), nullptr) << "no warehouse id is answered";
  EXPECT_EQ(num(rows[1], "quantity"), 5);

  // The lower bound is one hour before the second sale. It hides earlier rows but must not restart
  // the replay: starting from zero at that point would give -5 instead of -4.
  auto later = negative_rows(p, "&from_date=" + std::to_string(at(2025, 1, 12) - 3600));
  ASSERT_EQ(later.size(), 1u);
  EXPECT_EQ(num(later[0], "balance_after"), -4) << "the earlier sale still counts";

  auto lifted = negative_rows(q);
  ASSERT_EQ(lifted.size(), 2u);
  EXPECT_EQ(str(lifted[0], "ref_no"), lifting.no);
  EXPECT_EQ(str(lifted[0], "movement_type"), "in");
  EXPECT_EQ(num(lifted[0], "balance_after"), -2);

  // The clerk sees the same rows and quantities with the cost blanked.
  for (const auto& r : negative_rows(p, "", clerk_token())) {
    EXPECT_TRUE(null_at(r, "unit_cost"));
    EXPECT_EQ(num(r, "quantity"), 5);
  }
}

TEST(NegativeStock, ReplayOrderPositionsAndRounding) {
  auto w = make_warehouse("Kho thứ tự");
  // One document, one date: the stored "out" replays before the "in", whatever was created first.
  auto p = make_product("Cùng chứng từ", "cái");
  auto in_id = movement(p, w, "in", 3, std::string("manual"), std::string("doc-1"), 7000);
  auto out_id = movement(p, w, "out", 3, std::string("manual"), std::string("doc-1"), 7001);
  // An undated reference takes its date from created_at, so both rows now fall on 7000 and the tie
  // rule decides. Out first gives -3 then 0 and one listed row; in first would give 3 then 0 and
  // none.
  pool().query("UPDATE inventory_movements SET created_at = 7000 WHERE id = $1", {out_id});
  auto rows = negative_rows(p);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(str(rows[0], "id"), out_id);
  EXPECT_EQ(num(rows[0], "balance_after"), -3);
  (void)in_id;

  // Two lots and no lot are three positions.
  auto lots = make_product("Hai lô", "cái");
  // Added together the three movements leave 5 - 2 - 1 = 2 and nothing would be listed. Kept
  // apart, lot B ends at -2 and the rows without a lot at -1, while lot A stays at 5.
  movement(lots, w, "in", 5, std::string("manual"), std::nullopt, 100, std::string("A"));
  movement(lots, w, "out", 2, std::string("manual"), std::nullopt, 200, std::string("B"));
  movement(lots, w, "out", 1, std::string("manual"), std::nullopt, 300);
  auto by_lot = negative_rows(lots);
  EXPECT_EQ(column(by_lot, "lot_serial"), (std::vector<std::string>{"", "B"}));

  // Half a unit short answers -1.0; float noise of a position that nets out is zero.
  auto half = make_product("Nửa", "cái");
  movement(half, w, "out", 0.5, std::string("manual"), std::nullopt, 100);
  auto noise = make_product("Nhiễu", "cái");
  // In doubles 0.3 - 0.1 - 0.2 comes to about -2.8e-17, not 0. A plain test for less than zero
  // would list this position, so the report has to absorb such noise.
  movement(noise, w, "in", 0.3, std::string("manual"), std::nullopt, 100);
  movement(noise, w, "out", 0.1, std::string("manual"), std::nullopt, 200);
  movement(noise, w, "out", 0.2, std::string("manual"), std::nullopt, 300);
  auto raw = api("GET", "/api/reports/negative-stock-entries?limit=2000", "", token());
  ASSERT_EQ(raw.status, 200);
  auto halves = rows_of(parse_json(raw.body), "product_id", half);
  ASSERT_EQ(halves.size(), 1u);
  EXPECT_EQ(num(halves[0], "balance_after"), -1);
  // The raw text is searched because a parsed number no longer shows whether it was written as -1
  // or -1.0.
  EXPECT_NE(raw.body.find("\"balance_after\":-1.0"), std::string::npos);
  EXPECT_TRUE(negative_rows(noise).empty());

  struct Case {
    std::string query;
    std::size_t max_rows;
  };
  // These requests have no product filter. The rows made above ensure that a limit of 1 has
  // something to return.
  for (const auto& c : std::vector<Case>{{"?limit=0", 0}, {"?limit=-1", 0}, {"?limit=1", 1}}) {
    auto a = answer("/api/reports/negative-stock-entries" + c.query);
    EXPECT_EQ(rows_of(a).size(), c.max_rows) << c.query;
    EXPECT_EQ(num(a, "from"), 0);
  }
}

// ---------------------------------------------------------------- purchase detail

TEST(PurchaseDetail, FinanceOnlyLinesWithTheOrdersWarehouse) {
  auto p = make_product("Nhập chi tiết", "cái");
  auto w = make_warehouse("Kho đơn");
  auto other = make_warehouse("Kho dòng");
  // The receipt's order is in one warehouse and its line in another. The report is expected to
  // name the order's warehouse, and the amount is 4 * 125.5 = 502.
  auto rows = purchase_receipt(p, w, 4, 125.5, at(2025, 2, 2), std::nullopt, other);
  purchase_receipt(p, w, 1, 10, at(2025, 2, 3), std::string("LOT9"));

  // Here the right guards the whole report and its absence gives a 403, whereas the stock ledger
  // still answers and just blanks its costs.
  auto denied = api("GET", "/api/reports/purchase-detail", "", clerk_token());
  EXPECT_EQ(denied.status, 403);
  EXPECT_EQ(error_of(denied), "Vai trò 'sales' không có quyền xem 'reports.finance'. Liên hệ admin để được cấp.");

  auto all = rows_of(answer("/api/reports/purchase-detail?product_id=" + p));
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(str(all[0], "lot_serial"), "LOT9") << "newest order first";
  EXPECT_EQ(str(all[1], "order_no"), rows.order_id);
  EXPECT_EQ(str(all[1], "warehouse_name"), "Kho đơn");
  EXPECT_EQ(num(all[1], "unit_price"), 125.5);
  EXPECT_EQ(num(all[1], "line_total"), 502);
  EXPECT_TRUE(null_at(all[1], "lot_serial"));
  EXPECT_TRUE(null_at(all[1], "note"));
  EXPECT_EQ(str(all[1], "supplier_code"), "test_ncc");

  struct Case {
    std::string query;
    std::size_t rows;
  };
  // An empty supplier_id is taken as a filter that matches nothing, not as a filter left out. The
  // to_date case uses the first order's exact second, so the bound is inclusive.
  for (const auto& c : std::vector<Case>{{"&supplier_id=", 0},
                                         {"&supplier_id=test_ncc", 2},
                                         {"&supplier_id=no-such", 0},
                                         {"&to_date=" + std::to_string(at(2025, 2, 2)), 1},
                                         {"&limit=-2", 0},
                                         {"&limit=1", 1}}) {
    auto a = answer("/api/reports/purchase-detail?product_id=" + p + c.query);
    EXPECT_EQ(rows_of(a).size(), c.rows) << c.query;
  }
}

// ---------------------------------------------------------------- price history

struct PriceFixture {
  std::string product;  // code AB01
  // Ids of the four rows the report should list: one sale and one purchase that come from order
  // lines, and one of each recorded without an order.
  std::string sale_line, purchase_line, free_sale, free_purchase;
};

// The code doubles as the name and is fixed by the caller, because the price history tests search
// by it.
std::string product_with_code(const std::string& code) {
  auto id = new_ulid();
  pool().query("INSERT INTO products (id, code, name, unit, created_at, updated_at) VALUES ($1, $2, $2, 'cái', 0, 0)",
               {id, code});
  return id;
}
std::string sale_order_row(const std::string& no, std::int64_t date, const std::string& warehouse,
                           const std::string& cust = report_customer()) {
  auto id = new_ulid();
  pool().query("INSERT INTO sale_orders (id, order_no, order_date, customer_id, warehouse_id, created_at, updated_at) "
               "VALUES ($1, $2, $3, $4, $5, 0, 0)",
               {id, no, date, cust, warehouse});
  return id;
}
// The quantity is 1, so the same parameter fills both the unit price and the line total.
std::string sale_line_row(const std::string& order, const std::string& product, double price) {
  auto id = new_ulid();
  pool().query("INSERT INTO sale_order_items (id, sale_order_id, product_id, unit, quantity, unit_price, line_total) "
               "VALUES ($1, $2, $3, 'cái', 1, $4, $4)",
               {id, order, product, price});
  return id;
}
// A record linked to a sale order is expected to be left out of the report, since the order's own
// line already shows that price. Without a link it is listed under its own id.
std::string price_record(const std::string& product, const char* type, double price, std::int64_t date,
                         const std::optional<std::string>& cust = std::nullopt,
                         const std::optional<std::string>& sale_order = std::nullopt,
                         const std::optional<std::string>& id = std::nullopt) {
  auto rid = id.value_or(new_ulid());
  pool().query("INSERT INTO price_history (id, product_id, customer_id, txn_type, unit, unit_price, txn_date, "
               "sale_order_id, created_at) VALUES ($1, $2, $3, $4, 'cái', $5, $6, $7, 0)",
               {rid, product, cust, type, price, date, sale_order});
  return rid;
}

// The static is built on first use and once per process, so either price test can run first or
// alone without creating the product codes twice.
const PriceFixture& prices() {
  static const PriceFixture f = [] {
    PriceFixture out;
    auto w = make_warehouse("Kho giá");
    out.product = product_with_code("AB01");
    // This code and ab01 get no prices here. CodeMatchOrderingAndLimits counts on that: it checks
    // the match while AB01 alone has prices and then adds rows to the other two.
    product_with_code("XAB");
    product_with_code("ab01");
    auto so = sale_order_row("PH-SO-1", 5000, w);
    // The price has five decimals and the report is expected to round it to four, giving 12.3457.
    out.sale_line = sale_line_row(so, out.product, 12.34567);
    price_record(out.product, "sale", 99, 5000, std::nullopt, so);  // belongs to an order: not listed
    out.purchase_line = purchase_receipt(out.product, w, 1, 8, 4000).item_id;
    out.free_sale = price_record(out.product, "sale", 11, 3000, report_customer());
    out.free_purchase = price_record(out.product, "purchase", 7, 2000);
    return out;
  }();
  return f;
}

TEST(PriceHistory, KindsByRightAndPriceType) {
  const auto& f = prices();
  const std::set<std::string> both{f.sale_line, f.purchase_line, f.free_sale, f.free_purchase};
  const std::set<std::string> sales{f.sale_line, f.free_sale};
  const std::set<std::string> purchases{f.purchase_line, f.free_purchase};
  const std::set<std::string> none;
  struct Case {
    const char* query;  // after product_code=AB01
    std::set<std::string> finance, other;
  };
  // Blank values and the exact word "all" mean both kinds, but " all" is not trimmed and
  // "Purchase" is not folded to lower case, so a finance user gets nothing for them. Without the
  // finance right any value except the exact "purchase" gives sales, and "purchase" gives an empty
  // answer, not a refusal.
  const std::vector<Case> cases = {
      {"", both, sales},
      {"&price_type=all", both, sales},
      {"&price_type=%20all", none, sales},
      {"&price_type=", both, sales},
      {"&price_type=%20%20%20", both, sales},
      {"&price_type=sale", sales, sales},
      {"&price_type=purchase", purchases, none},
      {"&price_type=Purchase", none, sales},
  };
  for (const auto& c : cases) {
    for (bool finance : {true, false}) {
      SCOPED_TRACE(std::string(c.query) + (finance ? " finance" : " without finance"));
      const auto path = std::string("/api/reports/price-history?product_code=AB01") + c.query;
      auto r = api("GET", path, "", finance ? token() : clerk_token());
      ASSERT_EQ(r.status, 200) << r.body;
      std::set<std::string> ids;
      for (const auto& row : rows_of(parse_json(r.body))) ids.insert(str(row, "id"));
      EXPECT_EQ(ids, finance ? c.finance : c.other);
      if (!finance && std::string(c.query) == "&price_type=purchase") {
        EXPECT_EQ(r.body, R"({"data":[]})");
      }
    }
  }
  auto rows = rows_of(answer("/api/reports/price-history?product_code=AB01"));
  // The dates are 5000, 4000, 3000 and 2000, so newest first is order sale, receipt, free sale,
  // free purchase. The extra record of 99 tied to the order must not appear as a fifth row.
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(str(rows[0], "order_no"), "PH-SO-1");
  EXPECT_EQ(num(rows[0], "unit_price"), 12.3457);
  EXPECT_EQ(str(rows[0], "product_code"), "AB01");
  EXPECT_EQ(str(rows[1], "price_type"), "purchase");
  EXPECT_TRUE(null_at(rows[1], "customer_name"));
  EXPECT_EQ(str(rows[1], "supplier_name"), "NCC");
  EXPECT_EQ(str(rows[2], "customer_name"), "Đối tác báo cáo");
  EXPECT_TRUE(null_at(rows[2], "order_id"));
  EXPECT_TRUE(null_at(rows[2], "order_no"));
  EXPECT_EQ(num(rows[3], "recorded_at"), 2000);
}

TEST(PriceHistory, CodeMatchOrderingAndLimits) {
  prices();
  auto codes = column(rows_of(answer("/api/reports/price-history?product_code=AB&limit=500")), "product_code");
  EXPECT_EQ(std::set<std::string>(codes.begin(), codes.end()), (std::set<std::string>{"AB01"}))
      << "only AB01 has prices yet";

  // Records of one second: the larger number first, records without one after, then by id.
  auto x = pool().query("SELECT id FROM products WHERE code = 'XAB'")[0].str(0);
  auto w = make_warehouse("Kho cùng giây");
  sale_line_row(sale_order_row("PH-A", 9000, w), x, 1);
  sale_line_row(sale_order_row("PH-B", 9000, w), x, 2);
  // ph-2 is inserted before ph-1, so getting them back as ph-1, ph-2 shows a sort by ascending id,
  // not insertion order.
  price_record(x, "sale", 3, 9000, std::nullopt, std::nullopt, std::string("ph-2"));
  price_record(x, "sale", 4, 9000, std::nullopt, std::nullopt, std::string("ph-1"));
  auto same = rows_of(answer("/api/reports/price-history?product_code=XAB"));
  ASSERT_EQ(same.size(), 4u);
  EXPECT_EQ(column(same, "order_no"), (std::vector<std::string>{"PH-B", "PH-A", "<null>", "<null>"}));
  EXPECT_EQ(str(same[2], "id"), "ph-1");
  EXPECT_EQ(str(same[3], "id"), "ph-2");
  codes = column(rows_of(answer("/api/reports/price-history?product_code=AB&limit=500")), "product_code");
  // XAB is found by searching AB, so the code is matched anywhere and not just at its start.
  EXPECT_EQ(std::set<std::string>(codes.begin(), codes.end()), (std::set<std::string>{"AB01", "XAB"}));

  auto lower = pool().query("SELECT id FROM products WHERE code = 'ab01'")[0].str(0);
  // 510 records exceed the cap of 500. They are added last because they would change the sets of
  // codes checked above if the match ignored case.
  pool().query("INSERT INTO price_history (id, product_id, txn_type, unit, unit_price, txn_date, created_at) "
               "SELECT 'many-' || g, $1, 'sale', 'cái', g, 100 + g, 0 FROM generate_series(1, 510) g",
               {lower});
  struct Case {
    std::string query;
    std::size_t rows;
  };
  // The default is 200 rows and the cap 500, both lower than in the stock ledger detail.
  for (const auto& c : std::vector<Case>{{"", 200}, {"&limit=1000", 500}, {"&limit=0", 0}, {"&limit=-4", 0}}) {
    auto r = api("GET", "/api/reports/price-history?product_code=ab01" + c.query, "", token());
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(rows_of(parse_json(r.body)).size(), c.rows) << c.query;
    if (c.rows == 0) {
      EXPECT_EQ(r.body, R"({"data":[]})");
    }
  }
}

// ---------------------------------------------------------------- alerts

std::string alert_product(const std::string& name, double min_stock, bool active = true) {
  auto id = make_product(name, "hộp");
  // The minimum and the active flag are set by a second statement after make_product() has created
  // the row.
  pool().query("UPDATE products SET min_stock = $2, is_active = $3 WHERE id = $1", {id, min_stock, active});
  return id;
}
// Writes the stock row with no movement behind it. That is enough for the alert tests, which check
// stock figures and never look at the ledger.
void stock_row(const std::string& product, const std::string& warehouse, double qty,
               std::optional<std::int64_t> expires = std::nullopt, std::optional<std::string> lot = std::nullopt) {
  pool().query("INSERT INTO inventory (id, product_id, warehouse_id, lot_serial, quantity, expires_at) VALUES ($1, "
               "$2, $3, $4, $5, $6)",
               {new_ulid(), product, warehouse, lot, qty, expires});
}

TEST(Alerts, LowStock) {
  auto w1 = make_warehouse("Kho thấp 1");
  auto w2 = make_warehouse("Kho thấp 2");
  // Stock is summed over warehouses before it is compared: 4 + 3 = 7 against a minimum of 10 is 3
  // short. Comparing each warehouse alone would give shortages of 6 and 7.
  auto two = alert_product("Hai kho", 10);
  stock_row(two, w1, 4);
  stock_row(two, w2, 3);
  auto exact = alert_product("Đủ", 10);
  stock_row(exact, w1, 10);
  auto inactive = alert_product("Ngừng", 10, false);
  // A minimum of 0 means no alert is wanted, even with stock at -5.
  auto no_minimum = alert_product("Không mức", 0);
  stock_row(no_minimum, w1, -5);
  // There is no stock row at all, so the product must count as 0 in stock and 5 short instead of
  // dropping out of the report.
  auto empty = alert_product("Chưa có", 5);
  auto fraction = alert_product("Lẻ", 5);
  stock_row(fraction, w1, 2.333333);

  auto a = answer("/api/alerts/low-stock", clerk_token());
  for (const auto& id : {exact, inactive, no_minimum})
    EXPECT_TRUE(rows_of(a, "product_id", id).empty()) << id;
  struct Case {
    std::string id;
    double current, shortage;
  };
  // Figures are rounded to four decimals: 2.333333 gives 2.3333, and 5 - 2.333333 = 2.666667 gives
  // 2.6667.
  for (const auto& c : std::vector<Case>{{two, 7, 3}, {empty, 0, 5}, {fraction, 2.3333, 2.6667}}) {
    auto rows = rows_of(a, "product_id", c.id);
    ASSERT_EQ(rows.size(), 1u) << c.id;
    EXPECT_EQ(num(rows[0], "current_stock"), c.current);
    EXPECT_EQ(num(rows[0], "shortage"), c.shortage);
    EXPECT_EQ(str(rows[0], "unit"), "hộp");
  }
  // Largest shortage first.
  double last = std::numeric_limits<double>::infinity();
  for (const auto& r : rows_of(a)) {
    EXPECT_LE(num(r, "shortage"), last);
    last = num(r, "shortage");
  }
}

TEST(Alerts, ExpiringLots) {
  const auto now = unix_now();
  auto w = make_warehouse("Kho hạn");
  auto p = make_product("Có hạn", "lọ", true);
  struct Lot {
    const char* lot;
    double qty;
    std::optional<std::int64_t> expires;
  };
  // The offsets sit half a day or a full day away from each boundary, so the seconds that pass
  // while the test runs cannot move a lot across one. The lot with quantity 0 and the one without
  // a date are never expected.
  const std::vector<Lot> lots = {{"soon", 1, now + kDay * 3 / 2},     {"half-past", 1, now - kDay / 2},
                                 {"long-past", 1, now - kDay * 3 / 2}, {"six-days", 1, now + 6 * kDay},
                                 {"eight-days", 1, now + 8 * kDay},    {"empty", 0, now},
                                 {"no-expiry", 4, std::nullopt}};
  for (const auto& l : lots) stock_row(p, w, l.qty, l.expires, std::string(l.lot));

  auto lots_of = [&](const json::Value& a) { return column(rows_of(a, "product_id", p), "lot_serial"); };
  struct Case {
    std::string query;
    std::int64_t threshold;
    std::vector<std::string> lots;
  };
  const std::vector<std::string> within_a_week = {"long-past", "half-past", "soon", "six-days"};
  const std::vector<std::string> within_a_month = {"long-past", "half-past", "soon", "six-days", "eight-days"};
  // Values below 1 are raised to 1, and the lot 1.5 days ahead is outside that window while
  // expired lots stay listed. With the largest integer, days * 86400 would overflow; the window
  // must simply cover every dated lot.
  const std::vector<Case> cases = {{"", 30, within_a_month},
                                   {"?days=0", 1, {"long-past", "half-past"}},
                                   {"?days=-3", 1, {"long-past", "half-past"}},
                                   {"?days=7", 7, within_a_week},
                                   {"?days=9223372036854775807", std::numeric_limits<std::int64_t>::max(),
                                    within_a_month}};
  for (const auto& c : cases) {
    auto a = answer("/api/alerts/expiring-lots" + c.query, clerk_token());
    EXPECT_TRUE(int_at(a, "days_threshold") == c.threshold) << c.query;
    EXPECT_NEAR(num(a, "now"), static_cast<double>(now), 5) << c.query;
    EXPECT_EQ(lots_of(a), c.lots) << c.query;
  }
  auto rows = rows_of(answer("/api/alerts/expiring-lots"), "product_id", p);
  ASSERT_EQ(rows.size(), 5u);
  // Days left are cut toward zero: -1.5 gives -1, -0.5 gives 0 and 1.5 gives 1. Rounding down
  // would give -2 and -1 for the first two.
  EXPECT_EQ(num(rows[0], "days_left"), -1);
  EXPECT_EQ(num(rows[1], "days_left"), 0);
  EXPECT_EQ(num(rows[2], "days_left"), 1);
  EXPECT_EQ(str(rows[2], "warehouse_id"), w);
  EXPECT_EQ(str(rows[2], "warehouse_name"), "Kho hạn");
  EXPECT_EQ(api("GET", "/api/alerts/expiring-lots?days=abc", "", token()).status, 400);
  // No token is passed here, unlike the call above, so the request must fail on sign-in.
  EXPECT_EQ(api("GET", "/api/alerts/expiring-lots").status, 401);
}

std::string alert_customer(const std::string& name, bool active = true,
                           std::optional<std::string> phone = std::nullopt) {
  auto id = new_ulid();
  pool().query("INSERT INTO customers (id, code, name, phone, is_active, created_at, updated_at) VALUES ($1, $1, $2, "
               "$3, $4, 0, 0)",
               {id, name, phone, active});
  return id;
}
// sale_order_row() does not set a total, so it is written afterwards; the revenue figure in the
// alert is summed from it.
void customer_order(const std::string& cust, std::int64_t date, double total, const std::string& warehouse) {
  auto id = sale_order_row(new_ulid(), date, warehouse, cust);
  pool().query("UPDATE sale_orders SET total = $2 WHERE id = $1", {id, total});
}

TEST(Alerts, InactiveCustomers) {
  const auto now = unix_now();
  auto w = make_warehouse("Kho khách");
  auto silent = alert_customer("Lâu không mua");
  // The newest order decides the silence: 45 days and 10 minutes count as 45 whole days. The
  // second order, 50 days back, adds to the count and the revenue but not to the days.
  customer_order(silent, now - 45 * kDay - 600, 1.0, w);
  customer_order(silent, now - 50 * kDay, 1.5, w);
  auto recent = alert_customer("Vừa quá hạn", true, std::string("0901"));
  // One minute short of 30 days, so the default threshold leaves this customer out while 29 days
  // includes it. The minute is also the time the test has before the customer would cross the
  // line.
  customer_order(recent, now - 30 * kDay + 60, 5, w);
  auto never = alert_customer("Chưa mua");
  auto stopped = alert_customer("Ngừng", false);
  customer_order(stopped, now - 400 * kDay, 5, w);

  auto a = answer("/api/alerts/inactive-customers", clerk_token());
  EXPECT_TRUE(int_at(a, "threshold_days") == 30);
  for (const auto& id : {recent, never, stopped}) EXPECT_TRUE(rows_of(a, "customer_id", id).empty()) << id;
  auto rows = rows_of(a, "customer_id", silent);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(num(rows[0], "inactive_days"), 45);
  EXPECT_EQ(num(rows[0], "total_orders"), 2);
  // The totals 1.0 and 1.5 add up to 2.5 and must be answered as 3, a half rounded up and not to
  // the even 2.
  EXPECT_EQ(num(rows[0], "total_revenue"), 3);
  EXPECT_TRUE(null_at(rows[0], "phone"));
  EXPECT_TRUE(null_at(rows[0], "email"));
  EXPECT_EQ(str(rows[0], "customer_name"), "Lâu không mua");

  EXPECT_TRUE(rows_of(answer("/api/alerts/inactive-customers?days=60"), "customer_id", silent).empty());
  struct Case {
    std::string query;
    std::int64_t threshold;
    bool recent_listed;
  };
  // Thresholds below 1 are raised to 1. The largest integer would overflow when turned into
  // seconds, so it is expected to mean a date so far back that nobody is listed.
  for (const auto& c : std::vector<Case>{{"?days=0", 1, true},
                                         {"?days=-3", 1, true},
                                         {"?days=29", 29, true},
                                         {"?days=9223372036854775807", std::numeric_limits<std::int64_t>::max(), false}}) {
    auto r = answer("/api/alerts/inactive-customers" + c.query);
    EXPECT_TRUE(int_at(r, "threshold_days") == c.threshold) << c.query;
    EXPECT_EQ(rows_of(r, "customer_id", recent).size(), c.recent_listed ? 1u : 0u) << c.query;
  }
}

TEST(Alerts, InactiveCustomersKeepsTheTwoHundredOldest) {
  auto w = make_warehouse("Kho hai trăm");
  std::vector<std::string> ids;
  for (int i = 0; i < 201; ++i) {
    ids.push_back(alert_customer("Cũ " + std::to_string(i)));
    // The order dates run from 1000 to 1200, older than any other order date used here, so these
    // customers fill the front of the list. With 201 of them and a cap of 200, the newest one,
    // ids[200], must fall off.
    customer_order(ids.back(), 1000 + i, 1, w);
  }
  auto rows = rows_of(answer("/api/alerts/inactive-customers"));
  ASSERT_EQ(rows.size(), 200u);
  EXPECT_EQ(str(rows.front(), "customer_id"), ids.front());
  EXPECT_EQ(str(rows.back(), "customer_id"), ids[199]);
  // Left active, they would fill all 200 places and hide the customers InactiveCustomers looks for
  // if it ran afterwards.
  pool().query("UPDATE customers SET is_active = FALSE WHERE id = ANY($1)", {ids});
}

}  // namespace
}  // namespace korvani::test::ledger_reports_test
