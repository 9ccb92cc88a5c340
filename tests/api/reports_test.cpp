// Stock reports and month closing over real HTTP against the real database: the summary and
// value of a range in both cost scopes, the rights that hide costs, closing and reopening with
// their refusals, the monthly cost rewrite, the snapshot that anchors later replays, a closing
// that fails half way, and a closing racing documents. Positions are checked against a full
// replay of their ledger.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cmath>
#include <limits>
#include <map>
#include <optional>
#include <random>
#include <thread>
#include <vector>

#include "api/stock_support.h"
#include "reports/ledger_reference.h"
#include "server/error.h"
#include "server/ids.h"
#include "server/reports/month_close_fold.h"
#include "server/reports/toolkit.h"
#include "server/reports/stock_replay.h"
#include "server/stock/cost_mode.h"
#include "server/stock/inventory_rebuild.h"
#include "server/stock/keys.h"
#include "server/stock/ledger.h"
#include "server/time.h"

namespace korvani::test::reports_test {
namespace {

KORVANI_LIVE_SERVER();

// The epoch arithmetic is in seconds, so an hour is 3600. The same constant carries the seven-hour
// offset of the shop's calendar in the function at().
constexpr std::int64_t kHour = 3600;
// Stands for "no upper bound": replays up to this instant take in the whole ledger, and the value
// report names the same number as its "to" when the caller gives none.
constexpr std::int64_t kEndOfTime = std::numeric_limits<std::int64_t>::max();

// 00:00 at UTC+07:00 of a calendar day, plus hours.
std::int64_t at(int y, unsigned m, unsigned d, int hours = 10) {
  using namespace std::chrono;
  // Local midnight at UTC+7 falls seven hours before UTC midnight, hence the subtraction. For 1
  // January 2025 the day count is 20089, so with hours 0 the result is 1735689600 - 25200 =
  // 1735664400.
  const auto days = sys_days(year{y} / month{m} / day{d}).time_since_epoch().count();
  return static_cast<std::int64_t>(days) * 86400 - 7 * kHour + hours * kHour;
}
// The first second of a month and the last.
std::int64_t month_start(int y, unsigned m) { return at(y, m, 1, 0); }
// The last second is taken as one less than the start of the next month, which copes with month
// lengths and leap years. December has to step to January of the following year, because month 13
// is no calendar month.
std::int64_t month_last(int y, unsigned m) { return m == 12 ? month_start(y + 1, 1) - 1 : month_start(y, m + 1) - 1; }

// A one-line order: a purchase from the supplier or a sale to the customer.
HttpResult order(const char* path, const char* party_key, const std::string& party_id, const std::string& product,
                 const std::string& warehouse, double qty, double price, std::int64_t date, const std::string& lot) {
  // The body is joined as plain text without escaping, so ids and lots passed in must hold no
  // quotes or backslashes. An empty lot leaves the lot_serial key out altogether instead of
  // sending an empty string. The raw result is handed back, so callers can check refusals as well
  // as successes.
  return api("POST", path,
             "{\"" + std::string(party_key) + R"(":")" + party_id + R"(","warehouse_id":")" + warehouse +
                 R"(","order_date":)" + std::to_string(date) + R"(,"items":[{"product_id":")" + product +
                 R"(","unit":"","quantity":)" + num_text(qty) + R"(,"unit_price":)" + num_text(price) +
                 (lot.empty() ? "" : R"(,"lot_serial":")" + lot + "\"") + "}]}",
             token());
}
HttpResult purchase(const std::string& product, const std::string& warehouse, double qty, double price,
                    std::int64_t date, const std::string& lot = "") {
  // Dates are given by the caller and may lie in any month; the tests of closed months rely on
  // this to send a document into a month that must refuse it.
  return order("/api/purchases", "supplier_id", report_supplier(), product, warehouse, qty, price, date, lot);
}
HttpResult sale(const std::string& product, const std::string& warehouse, double qty, double price,
                std::int64_t date, const std::string& lot = "") {
  return order("/api/sales", "customer_id", report_customer(), product, warehouse, qty, price, date, lot);
}
void buy(const std::string& product, const std::string& warehouse, double qty, double price, std::int64_t date,
         const std::string& lot = "") {
  // For setup steps that must succeed. The fatal assertion ends only this helper, not the test
  // that called it, so a failed purchase shows up as its own failure and again in the figures
  // checked later.
  auto r = purchase(product, warehouse, qty, price, date, lot);
  ASSERT_EQ(r.status, 200) << r.body;
}
// Gives the order id.
std::string sell(const std::string& product, const std::string& warehouse, double qty, double price,
                 std::int64_t date, const std::string& lot = "") {
  auto r = sale(product, warehouse, qty, price, date, lot);
  // A fatal gtest assertion can only be used in a function returning void, so a function that
  // returns the id uses the non-fatal one.
  EXPECT_EQ(r.status, 200) << r.body;
  return str(data_of(r), "id");
}
void move_stock(const std::string& product, const std::string& from, const std::string& to, double qty,
                std::int64_t date) {
  // Both warehouses belong to the item and not to the transfer, and no price is sent: the cost of
  // the moved goods is the server's to decide, which the company scope test checks through
  // in_value.
  auto r = api("POST", "/api/stock-transfers",
               R"({"transfer_date":)" + std::to_string(date) + R"(,"items":[{"product_id":")" + product +
                   R"(","unit":"","quantity":)" + num_text(qty) + R"(,"from_warehouse_id":")" + from +
                   R"(","to_warehouse_id":")" + to + R"("}]})",
               token());
  ASSERT_EQ(r.status, 200) << r.body;
}

std::string period_body(int y, int m) {
  // Month and year go out as bare JSON numbers, without a leading zero. Malformed bodies are
  // written by hand in the tests that need them.
  return R"({"year":)" + std::to_string(y) + R"(,"month":)" + std::to_string(m) + "}";
}
HttpResult close_month(const std::string& body, const std::string& t = token()) {
  // Returns the raw result so that refusals can be examined; close_ok is the variant for months
  // that must close. The token can be replaced to try a user without the right.
  return api("POST", "/api/period-locks/lock", body, t);
}
HttpResult reopen_month(const std::string& body, const std::string& t = token()) {
  return api("POST", "/api/period-locks/unlock", body, t);
}
void close_ok(int y, int m) {
  // Used where the closing is a step on the way. Each test that closes a month also reopens it,
  // since a month left closed would refuse the documents other tests date in it.
  auto r = close_month(period_body(y, m));
  ASSERT_EQ(r.status, 200) << r.body;
}
void reopen_ok(int y, int m) {
  auto r = reopen_month(period_body(y, m));
  ASSERT_EQ(r.status, 200) << r.body;
}

// The settings a test changes, put back when it ends.
struct CostSettings {
  // Both settings are written straight away, so documents sent after this line are costed under
  // them. Keep the object alive for as long as the closings and replays that depend on it.
  CostSettings(const char* method, const char* scope) {
    set_setting("cost_method", std::string(method));
    set_setting("cost_scope", std::string(scope));
  }
  // Runs on an early return from a failed assertion too. It passes nullopt instead of values
  // remembered from before, so two of these objects must not overlap: the inner one would wipe the
  // settings of the outer.
  ~CostSettings() {
    set_setting("cost_method", std::nullopt);
    set_setting("cost_scope", std::nullopt);
  }
};

json::Value report(const std::string& path, const std::string& query, const std::string& t = token()) {
  // Meant for reports that must answer 200; tests of refusals call api directly. Only the data
  // part is returned, so a test that needs "from" and "to" has to parse the whole body itself.
  auto r = api("GET", path + "?" + query, "", t);
  EXPECT_EQ(r.status, 200) << r.body;
  return data_of(r);
}
// Report rows are looked up by warehouse because warehouse ids are generated and their order says
// nothing about the order of creation. A missing row fails the test without stopping it and gives
// an empty object.
json::Value row_of(const json::Value& rows, const std::string& warehouse) {
  for (const auto& r : rows.as_array())
    if (str(r, "warehouse_id") == warehouse) return r;
  ADD_FAILURE() << "no row for warehouse " << warehouse;
  return json::Value::object();
}
std::string range(std::int64_t from, std::int64_t to) {
  return "from_date=" + std::to_string(from) + "&to_date=" + std::to_string(to);
}

// Reads the first row only, which is enough because the helper sell writes orders of a single
// line. The cost lives twice, on the order line and on the stock movement, and a monthly closing
// has to rewrite both; the next helper reads the other copy.
double sale_line_cost(const std::string& order_id) {
  return pool().query("SELECT cost_price FROM sale_order_items WHERE sale_order_id = $1", {order_id})[0].f64(0);
}
double sale_issue_cost(const std::string& order_id) {
  return pool()
      .query("SELECT unit_cost FROM inventory_movements WHERE ref_type = 'sale' AND ref_id = $1", {order_id})[0]
      .f64(0);
}
std::vector<double> snapshot_costs(int y, int m, const std::string& product) {
  std::vector<double> out;
  // Ordered by warehouse id, so with several warehouses the position in the list does not tell
  // which warehouse was created first. The test with two warehouses expects equal costs for that
  // reason.
  for (auto row : pool().query("SELECT avg_cost FROM period_inventory_snapshot WHERE period_year = $1 AND "
                               "period_month = $2 AND product_id = $3 ORDER BY warehouse_id",
                               {y, m, product}))
    out.push_back(row.f64(0));
  return out;
}
std::int64_t count(const std::string& sql, const db::Params& params = {}) {
  // The query must give at least one row with an integer in its first column, which a COUNT
  // without grouping does even when nothing matches.
  return pool().query(sql, params)[0].i64(0);
}

// Every inventory row of the products against a full replay of the ledger with its anchors,
// and no replayed position without its row.
void expect_positions_replayed(const std::vector<std::string>& products) {
  // The cost scope, the ledger and the inventory rows are all read through one transaction. The
  // scope is taken from the settings in force now, so call this while the test's CostSettings
  // still stands.
  auto tx = pool().begin();
  const bool company = stock::is_company_cost_scope(tx);
  for (const auto& p : products) {
    SCOPED_TRACE("product " + p);
    reports::StockEventFilter filter;
    filter.product_id = p;
    auto positions = reports::stock_positions_at(load_stock_events(tx, filter, kEndOfTime), company);
    auto rows = tx.exec(
        "SELECT warehouse_id, COALESCE(lot_serial, ''), quantity, avg_cost FROM inventory WHERE product_id = $1", {p});
    // Together with the search below this makes the match run both ways: each replayed position
    // must find its row, and equal counts leave no room for an inventory row that the replay does
    // not know.
    EXPECT_EQ(rows.size(), positions.size());
    for (const auto& pos : positions) {
      bool found = false;
      for (auto row : rows) {
        if (row.str(0) != pos.warehouse_id || row.str(1) != pos.lot) continue;
        found = true;
        EXPECT_NEAR(row.f64(2), pos.quantity, 1e-6) << pos.warehouse_id << "/" << pos.lot;
        // The average is compared only where stock is above zero. For an empty or negative
        // position just the quantity is checked, with a tolerance that absorbs rounding in the
        // sums.
        if (pos.quantity > 1e-9) {
          EXPECT_NEAR(row.f64(3), pos.avg_cost, 1e-6) << pos.warehouse_id << "/" << pos.lot;
        }
      }
      EXPECT_TRUE(found) << "no inventory row for " << pos.warehouse_id << "/" << pos.lot;
    }
  }
}

// The inventory rows of the products as stored, against what the engine's own recomputation of
// every position writes (in a transaction rolled back afterwards).
void expect_engine_agrees(const std::vector<std::string>& products) {
  // Warehouse and lot are joined into one sortable key, with no lot written as an empty string, so
  // both result lists can be compared index by index.
  const std::string sql =
      "SELECT warehouse_id || '/' || COALESCE(lot_serial, ''), quantity, avg_cost FROM inventory WHERE product_id = "
      "ANY($1::text[]) ORDER BY 1";
  // Read before the recomputation and outside its transaction, so these are the figures the server
  // itself left behind and not the ones about to be written.
  auto stored = pool().query(sql, {db::Param(products)});
  auto tx = pool().begin();
  stock::KeySet keys;
  // Positions come from the movements of the whole database; only those of the given products are
  // kept, so rows left by other tests are not recomputed here.
  for (const auto& k : stock::positions_with_movements(tx))
    if (std::find(products.begin(), products.end(), k.product_id) != products.end()) keys.insert(k);
  stock::recompute_stock_cost_locked(tx, keys);
  // Must run through the same transaction, since nothing is committed: a query on another
  // connection would still see the old rows.
  auto engine = tx.exec(sql, {db::Param(products)});
  // Fatal, because the loop below indexes both lists by the size of the first.
  ASSERT_EQ(stored.size(), engine.size());
  for (std::size_t i = 0; i < stored.size(); ++i) {
    EXPECT_EQ(stored[i].str(0), engine[i].str(0));
    EXPECT_NEAR(stored[i].f64(1), engine[i].f64(1), 1e-9) << stored[i].str(0);
    // Stricter than the check against the replay: the tolerance is a thousand times smaller, and
    // averages are compared even where the quantity is zero or negative.
    EXPECT_NEAR(stored[i].f64(2), engine[i].f64(2), 1e-9) << stored[i].str(0);
  }
}

// ---- the toolkit ----

TEST(ReportToolkit, RowReadersReadAnyNumberByNameAndRefuseTheRest) {
  // One row with a column of each SQL type the readers may meet, plus NULLs. The last value is 2
  // to the power of 32, one step past what any 32-bit integer can hold, and serves the range check
  // at the end.
  auto r = pool().query(
      "SELECT 1.5::NUMERIC AS n, NULL::FLOAT8 AS z, 'abc'::TEXT AS t, 7::INT AS i, 3::BIGINT AS b, 2.0::FLOAT8 AS f, "
      "NULL::TEXT AS nt, 4294967296::BIGINT AS big");
  const auto row = r[0];
  EXPECT_EQ(reports::row_f64(row, "n"), 1.5);
  // The plain reader turns NULL into 0; the same column read through row_opt_i64 below gives an
  // empty optional. Code that has to tell zero from missing needs the optional reader.
  EXPECT_EQ(reports::row_f64(row, "z"), 0);
  EXPECT_EQ(reports::row_f64(row, "i"), 7);
  EXPECT_EQ(reports::row_i64(row, "b"), 3);
  // A floating-point column is accepted as an integer when its value is whole. 2.0 gives 2, while
  // 1.5 is refused further down and not cut to 1.
  EXPECT_EQ(reports::row_i64(row, "f"), 2);
  EXPECT_EQ(reports::row_i32(row, "i"), 7);
  EXPECT_EQ(reports::row_text(row, "t"), "abc");
  EXPECT_EQ(reports::row_text(row, "nt"), "");
  EXPECT_FALSE(reports::row_opt_text(row, "nt"));
  EXPECT_FALSE(reports::row_opt_i64(row, "z"));
  EXPECT_EQ(reports::row_opt_i64(row, "b"), 3);
  EXPECT_THROW(reports::row_f64(row, "t"), AppError);
  // A column name the query does not have is an error, for text as well as for numbers, so a
  // misspelt name cannot pass as a NULL.
  EXPECT_THROW(reports::row_f64(row, "khong_co"), AppError);
  EXPECT_THROW(reports::row_text(row, "khong_co"), AppError);
  EXPECT_THROW(reports::row_i64(row, "n"), AppError);  // 1.5 is no integer
  EXPECT_THROW(reports::row_i32(row, "big"), AppError);
}

// ---- the stock summary and value ----

TEST(InventoryReports, WarehouseScopeMonthFiguresAndHiddenCosts) {
  const auto p = make_product(unique_name("Bia "), "thùng");
  const auto w = make_warehouse(unique_name("Kho bia "));
  // Moving average by hand: 10 at 100, then 5 leave at 100 for 500, so 5 at 100 stay. Adding 10 at
  // 200 gives 2500 over 15 pieces, or 166.6667 each. What came in is worth 1000 + 2000 = 3000.
  buy(p, w, 10, 100, at(2025, 1, 5));
  sell(p, w, 5, 300, at(2025, 1, 8));
  buy(p, w, 10, 200, at(2025, 1, 10));
  // Pins the date helpers to literal seconds, so an error in their offset cannot hide by shifting
  // the documents and the report range alike.
  ASSERT_EQ(month_start(2025, 1), 1735664400);
  ASSERT_EQ(month_last(2025, 1), 1738342799);

  const auto january = "product_id=" + p + "&" + range(1735664400, 1738342799);
  auto rows = report("/api/reports/inventory", january);
  ASSERT_EQ(rows.size(), 1u);
  const auto& r = rows.as_array()[0];
  EXPECT_EQ(num(r, "opening_qty"), 0);
  EXPECT_EQ(num(r, "in_qty"), 20);
  EXPECT_EQ(num(r, "in_value"), 3000);
  EXPECT_EQ(num(r, "out_qty"), 5);
  EXPECT_EQ(num(r, "out_value"), 500);
  EXPECT_EQ(num(r, "closing_qty"), 15);
  EXPECT_EQ(num(r, "closing_value"), 2500);
  // Compared without tolerance, so the report has to send the average rounded to four decimals;
  // 2500 / 15 itself has endless digits.
  EXPECT_EQ(num(r, "avg_cost"), 166.6667);
  EXPECT_EQ(str(r, "warehouse_id"), w);
  EXPECT_EQ(str(r, "unit"), "thùng");
  EXPECT_EQ(str(r, "product_code"), code_of(p));

  // Without the finance right the quantities stay and the five cost keys are null.
  auto hidden = report("/api/reports/inventory", january, clerk_token());
  ASSERT_EQ(hidden.size(), 1u);
  const auto& h = hidden.as_array()[0];
  EXPECT_EQ(num(h, "closing_qty"), 15);
  for (const char* key : {"avg_cost", "opening_value", "in_value", "out_value", "closing_value"}) {
    // The key must be present with a null value. A missing key would be a different answer, and
    // reading through a null pointer on the next line would crash the test.
    ASSERT_NE(h.find(key), nullptr) << key;
    EXPECT_TRUE(h.find(key)->is_null()) << key;
  }
  // The value report is about nothing but money, so a user without the right is refused outright,
  // where the summary above only blanks its cost fields.
  EXPECT_EQ(api("GET", "/api/reports/inventory-value", "", clerk_token()).status, 403);

  // February: nothing moves, the row is listed with its stock.
  auto value = api("GET", "/api/reports/inventory-value?warehouse_id=" + w + "&" +
                              range(month_start(2025, 2), month_last(2025, 2)),
                   "", token());
  ASSERT_EQ(value.status, 200) << value.body;
  auto answer = parse_json(value.body);
  // The bounds stand beside the data in the answer, so they are read from the whole body and not
  // from the data list.
  EXPECT_EQ(answer.find("from")->as_i64(), month_start(2025, 2));
  auto feb = data_of(value);
  ASSERT_EQ(feb.size(), 1u);
  // January's closing stock of 15 has to come back as February's opening stock. The 2500 checked
  // below shows that the value is carried over along with the quantity.
  EXPECT_EQ(num(feb.as_array()[0], "opening_qty"), 15);
  EXPECT_EQ(num(feb.as_array()[0], "closing_qty"), 15);
  EXPECT_EQ(num(feb.as_array()[0], "in_qty"), 0);
  EXPECT_EQ(num(feb.as_array()[0], "closing_value"), 2500);

  // Without bounds the whole ledger counts and the answer names the bounds used.
  auto whole = parse_json(api("GET", "/api/reports/inventory-value?warehouse_id=" + w, "", token()).body);
  EXPECT_EQ(whole.find("from")->as_i64(), 0);
  EXPECT_EQ(whole.find("to")->as_i64(), kEndOfTime);

  // Unknown filters answer an empty list, never an error.
  EXPECT_EQ(report("/api/reports/inventory", "product_id=khong-co").size(), 0u);
  EXPECT_EQ(report("/api/reports/inventory", "warehouse_id=khong-co").size(), 0u);
  EXPECT_EQ(report("/api/reports/inventory-value", "warehouse_id=khong-co").size(), 0u);
  // A malformed date is refused, unlike an unknown id, which merely matches nothing.
  EXPECT_EQ(api("GET", "/api/reports/inventory?from_date=abc", "", token()).status, 400);
}

TEST(InventoryReports, ValueListsOnlyRowsWithStockOrMovement) {
  const auto w = make_warehouse(unique_name("Kho giá trị "));
  // Two products that both hold nothing at the end of May. The first was emptied in April and
  // stands still in May, the second takes in 5 and gives out 5 within May. Only the second has
  // something to report on, though its closing quantity is 0.
  const auto idle_empty = make_product(unique_name("Hết "), "cái");
  const auto in_and_out = make_product(unique_name("Quay vòng "), "cái");
  buy(idle_empty, w, 3, 50, at(2025, 4, 2));
  sell(idle_empty, w, 3, 60, at(2025, 4, 3));
  buy(in_and_out, w, 5, 70, at(2025, 5, 2));
  sell(in_and_out, w, 5, 80, at(2025, 5, 3));
  auto may = report("/api/reports/inventory-value", "warehouse_id=" + w + "&" + range(month_start(2025, 5),
                                                                                      month_last(2025, 5)));
  ASSERT_EQ(may.size(), 1u) << json::write(may);
  EXPECT_EQ(str(may.as_array()[0], "product_id"), in_and_out);
  EXPECT_EQ(num(may.as_array()[0], "closing_qty"), 0);
  // The summary lists both, whatever moved.
  EXPECT_EQ(report("/api/reports/inventory", "warehouse_id=" + w + "&" + range(month_start(2025, 5),
                                                                                month_last(2025, 5)))
                .size(),
            2u);
}

TEST(InventoryReports, CompanyScopeValuesEveryWarehouseAtOneAverage) {
  CostSettings settings("moving", "company");
  const auto p = make_product(unique_name("Gạo "), "bao");
  const auto w1 = make_warehouse(unique_name("Kho A "));
  const auto w2 = make_warehouse(unique_name("Kho B "));
  // Ten at 100 in the first warehouse, 4 of them moved at 100, then 10 at 200 into the second. The
  // company holds 20 pieces worth 3000, so both warehouses stand at 150: 6 for 900 and 14 for
  // 2100.
  buy(p, w1, 10, 100, at(2025, 3, 2));
  move_stock(p, w1, w2, 4, at(2025, 3, 3));
  buy(p, w2, 10, 200, at(2025, 3, 4));

  auto rows = report("/api/reports/inventory", "product_id=" + p);
  ASSERT_EQ(rows.size(), 2u);
  const auto a = row_of(rows, w1), b = row_of(rows, w2);
  EXPECT_EQ(num(a, "closing_qty"), 6);
  EXPECT_EQ(num(b, "closing_qty"), 14);
  EXPECT_EQ(num(a, "avg_cost"), 150);
  EXPECT_EQ(num(b, "avg_cost"), 150);
  // 4 x 100 + 10 x 200 = 2400. Valuing the transfer at the final 150 would give 2600 instead.
  EXPECT_EQ(num(b, "in_value"), 2400);  // the transfer arrives at the average of its moment
  EXPECT_EQ(num(a, "out_qty"), 4);
  EXPECT_EQ(num(a, "closing_value") + num(b, "closing_value"), 3000);

  // Filtering by warehouse must narrow the rows and not the ledger behind the average. The first
  // warehouse on its own movements would show 100, and the second 2400 / 14, about 171.43; both
  // must keep the company's 150.
  auto only = report("/api/reports/inventory", "product_id=" + p + "&warehouse_id=" + w1);
  ASSERT_EQ(only.size(), 1u);
  EXPECT_EQ(str(only.as_array()[0], "warehouse_id"), w1);
  EXPECT_EQ(num(only.as_array()[0], "avg_cost"), 150);
  auto value = report("/api/reports/inventory-value", "warehouse_id=" + w2);
  ASSERT_EQ(value.size(), 1u);
  EXPECT_EQ(num(value.as_array()[0], "avg_cost"), 150);
  expect_positions_replayed({p});
}

// ---- closing and reopening ----

TEST(PeriodLocks, RefusesBadMonthsAndWritesNothing) {
  const std::string bad = "Năm/tháng không hợp lệ";
  // Covers a month beyond either end, a year too early, missing, null, text and fractional values,
  // and a year that does not fit in 32 bits. All have to end in the same message, so none may slip
  // through by conversion.
  const struct {
    const char* body;
  } cases[] = {
      {R"({"year":2025,"month":13})"}, {R"({"year":1999,"month":12})"},         {R"({"year":2025})"},
      {R"({"year":"2025","month":1})"}, {R"({"year":2025.5,"month":1})"},        {R"({"year":4294967297,"month":1})"},
      {R"({"year":2025,"month":0})"},   {R"({"year":null,"month":1})"},          {R"({})"},
  };
  const auto locks = count("SELECT COUNT(*) FROM period_locks");
  for (const auto& c : cases) {
    auto r = close_month(c.body);
    EXPECT_EQ(r.status, 400) << c.body;
    EXPECT_EQ(error_of(r), bad) << c.body;
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM period_locks"), locks);
  // Valid JSON that is not an object is turned away with a different status from an object whose
  // fields are wrong.
  EXPECT_EQ(close_month(R"("2025-01")").status, 422);

  // A month that has not begun cannot be closed; the current one can.
  const auto today = business_date(unix_now());
  ASSERT_TRUE(today);
  // In December the next month is January of the next year, so the test works on whatever day it
  // runs.
  const int next_y = today->month == 12 ? today->year + 1 : today->year;
  const unsigned next_m = today->month == 12 ? 1 : today->month + 1;
  auto future = close_month(period_body(next_y, static_cast<int>(next_m)));
  EXPECT_EQ(future.status, 400);
  char text[80];
  std::snprintf(text, sizeof text, "Chưa thể khoá kỳ %02u/%d — kỳ này chưa bắt đầu.", next_m, next_y);
  EXPECT_EQ(error_of(future), text);
  // Reopened at once, because a closed current month would refuse documents dated today. The lock
  // count afterwards has to be back at its starting value.
  close_ok(today->year, static_cast<int>(today->month));
  reopen_ok(today->year, static_cast<int>(today->month));
  EXPECT_EQ(count("SELECT COUNT(*) FROM period_locks"), locks);

  // Without the right, the refusal comes first, whatever the body.
  for (const char* path : {"/api/period-locks/lock", "/api/period-locks/unlock"}) {
    // The body carries month 13, which would answer 400 if it were checked first. A 403 therefore
    // shows that the right is tested before the body, for closing and reopening alike.
    EXPECT_EQ(api("POST", path, R"({"year":2025,"month":13})", clerk_token()).status, 403) << path;
  }
  // Reopening a month that was never closed is no error.
  auto never = reopen_month(period_body(2011, 3));
  ASSERT_EQ(never.status, 200);
  EXPECT_TRUE(data_of(never).find("unlocked")->as_bool());
}

TEST(PeriodLocks, ClosedMonthRefusesDocumentsUntilReopened) {
  const auto p = make_product(unique_name("Nước "), "chai");
  const auto lotted = make_product(unique_name("Thuốc "), "hộp", true);
  const auto w = make_warehouse(unique_name("Kho nước "));
  const auto w_neg = make_warehouse(unique_name("Kho âm "));
  const auto gone = make_product(unique_name("Đã bán hết "), "cái");
  buy(p, w, 10, 100, at(2025, 6, 3));
  buy(lotted, w, 4, 90, at(2025, 6, 3), "L1");
  buy(gone, w, 2, 10, at(2025, 6, 3));
  sell(gone, w, 2, 20, at(2025, 6, 4));
  // Negative stock is allowed for this one sale, from a warehouse that received nothing, which
  // leaves it at -3. The setting is cleared before the closing.
  set_setting("allow_negative_stock", std::string("true"));
  sell(p, w_neg, 3, 150, at(2025, 6, 5));
  set_setting("allow_negative_stock", std::nullopt);
  // Taken after the setup and limited to the closing routes, so the difference at the end counts
  // this test's requests only.
  const auto audits = count("SELECT COUNT(*) FROM audit_logs WHERE path LIKE '/api/period-locks/%'");

  auto closed = close_month(period_body(2025, 6));
  ASSERT_EQ(closed.status, 200) << closed.body;
  const auto d = data_of(closed);
  EXPECT_TRUE(d.find("locked")->as_bool());
  EXPECT_EQ(d.find("year")->as_i64(), 2025);
  EXPECT_EQ(d.find("month")->as_i64(), 6);
  // Kept to prove later that a second closing reuses the lock row and does not insert a new one.
  const auto id = pool().query("SELECT id FROM period_locks WHERE period_year = 2025 AND period_month = 6")[0].str(0);

  // The snapshot: positions at or above 1e-9 either way, negatives kept, no lot as NULL.
  auto snap = [&](const std::string& product) {
    // Ordering by quantity puts the negative position first, which is why index 0 is the -3
    // warehouse and index 1 the one with 10.
    return pool().query("SELECT warehouse_id, lot_serial, quantity, avg_cost FROM period_inventory_snapshot WHERE "
                        "period_year = 2025 AND period_month = 6 AND product_id = $1 ORDER BY quantity",
                        {product});
  };
  auto plain = snap(p);
  ASSERT_EQ(plain.size(), 2u);
  EXPECT_EQ(plain[0].str(0), w_neg);
  EXPECT_EQ(plain[0].f64(2), -3);
  EXPECT_TRUE(plain[0].is_null(1));
  EXPECT_EQ(plain[1].f64(2), 10);
  EXPECT_EQ(plain[1].f64(3), 100);
  auto lot = snap(lotted);
  ASSERT_EQ(lot.size(), 1u);
  EXPECT_EQ(lot[0].str(1), "L1");
  // Bought 2 and sold 2, so the position is zero and gets no snapshot row, although it has
  // movements in the month.
  EXPECT_EQ(snap(gone).size(), 0u);

  // Documents of the month are refused; the month after is not.
  auto refused = sale(p, w, 1, 150, at(2025, 6, 20));
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(error_of(refused),
            "Kỳ 06/2025 đã khoá sổ — không tạo/sửa/xoá được chứng từ có ngày trong kỳ này. Vào Hệ thống › Khoá sổ "
            "để mở khoá kỳ (chỉ admin/chủ cửa hàng).");
  // 23:00 on 30 June is still June, and midnight one hour later is July. In UTC that midnight is
  // 17:00 on 30 June, so a month taken from the UTC date would wrongly refuse the purchase that
  // follows.
  EXPECT_EQ(purchase(p, w, 1, 100, at(2025, 6, 30, 23)).status, 400);
  buy(p, w, 1, 100, at(2025, 7, 1, 0));

  // Closing again keeps the row and replaces the snapshot.
  const auto old_ids = count("SELECT COUNT(*) FROM period_inventory_snapshot WHERE period_year = 2025 AND "
                             "period_month = 6 AND created_at IS NOT NULL");
  // One id out of the first snapshot. After the second closing the row count is the same, so only
  // the disappearance of this id shows that the rows were written anew.
  const auto first_snapshot_id =
      pool().query("SELECT MIN(id) FROM period_inventory_snapshot WHERE period_year = 2025 AND period_month = 6")[0].str(0);
  close_ok(2025, 6);
  EXPECT_EQ(pool().query("SELECT id FROM period_locks WHERE period_year = 2025 AND period_month = 6")[0].str(0), id);
  EXPECT_EQ(count("SELECT COUNT(*) FROM period_inventory_snapshot WHERE period_year = 2025 AND period_month = 6"),
            old_ids);
  EXPECT_EQ(count("SELECT COUNT(*) FROM period_inventory_snapshot WHERE id = $1", {first_snapshot_id}), 0);

  // The list shows the month with who closed it.
  auto list = report("/api/period-locks", "", clerk_token());
  bool listed = false;
  for (const auto& row : list.as_array())
    if (row.find("year")->as_i64() == 2025 && row.find("month")->as_i64() == 6) {
      listed = true;
      EXPECT_EQ(str(row, "locked_by"), owner().id);
      EXPECT_FALSE(row.find("locked_by_name")->is_null());
      EXPECT_TRUE(row.find("locked_at")->is_i64());
    }
  EXPECT_TRUE(listed);

  reopen_ok(2025, 6);
  // Reopening has to remove the snapshot along with the lock, since snapshot rows anchor the
  // replays of later months. The sale refused before on 20 June then goes through.
  EXPECT_EQ(count("SELECT COUNT(*) FROM period_locks WHERE period_year = 2025 AND period_month = 6"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM period_inventory_snapshot WHERE period_year = 2025 AND period_month = 6"), 0);
  sell(p, w, 1, 150, at(2025, 6, 20));
  // Two closings and one reopening, each in the audit trail.
  EXPECT_EQ(count("SELECT COUNT(*) FROM audit_logs WHERE path LIKE '/api/period-locks/%'"), audits + 3);
  expect_positions_replayed({p, lotted, gone});
}

TEST(PeriodLocks, ListHoldsThirtySixMonthsNewestFirst) {
  // Writes 48 months straight into the table, more than the list may show, without a snapshot and
  // without a user. Going over HTTP would close each month for real.
  for (int y = 2001; y <= 2004; ++y)
    for (int m = 1; m <= 12; ++m)
      pool().query("INSERT INTO period_locks (id, period_year, period_month, locked_at, locked_by) VALUES ($1, $2, $3, "
                   "0, NULL)",
                   {new_ulid(), y, m});
  auto list = report("/api/period-locks", "");
  ASSERT_EQ(list.size(), 36u);
  std::int64_t last = std::numeric_limits<std::int64_t>::max();
  for (const auto& row : list.as_array()) {
    // Year and month become one number that sorts by date, such as 200412 for December 2004.
    // Demanding a strict fall from row to row checks the order and rules out duplicates.
    const auto key = row.find("year")->as_i64() * 100 + row.find("month")->as_i64();
    EXPECT_LT(key, last);
    last = key;
  }
  // The oldest row listed is one of those inserted here without a user, so the list must keep
  // months whose closer is unknown.
  EXPECT_TRUE(list.as_array().back().find("locked_by")->is_null());
  // The inserted locks have to go, because they would fill the list and refuse documents in those
  // years for other tests.
  pool().query("DELETE FROM period_locks WHERE period_year BETWEEN 2001 AND 2004");
}

// One fixture under both methods: January bought at 100 and 200 around a sale of 5.
TEST(PeriodLocks, MovingAndMonthlyClosingOfOneMonth) {
  const auto p = make_product(unique_name("Đường "), "kg");
  const auto w = make_warehouse(unique_name("Kho đường "));
  buy(p, w, 10, 100, at(2025, 1, 5));
  const auto sold = sell(p, w, 5, 300, at(2025, 1, 8));
  buy(p, w, 10, 200, at(2025, 1, 10));
  const auto january = "product_id=" + p + "&" + range(month_start(2025, 1), month_last(2025, 1));

  {
    // Closing under the moving method leaves the sale at the average of its own moment, 100, and
    // stores the running average of 2500 / 15 in the snapshot.
    CostSettings settings("moving", "warehouse");
    close_ok(2025, 1);
    ASSERT_EQ(snapshot_costs(2025, 1, p).size(), 1u);
    EXPECT_NEAR(snapshot_costs(2025, 1, p)[0], 166.6667, 1e-4);
    EXPECT_EQ(sale_line_cost(sold), 100);
    EXPECT_EQ(sale_issue_cost(sold), 100);
    const auto r = report("/api/reports/inventory", january).as_array()[0];
    EXPECT_EQ(num(r, "closing_value"), 2500);
    EXPECT_EQ(num(r, "out_value"), 500);
    buy(p, w, 5, 300, at(2025, 2, 3));
    // 15 pieces worth 2500 and 5 at 300 make 4000 over 20, or 200. The snapshot equals the plain
    // moving average here, so the anchor changes nothing.
    EXPECT_NEAR(position(p, w).avg_cost, 200, 1e-9);
    // The second block closes the same month under another method and has to start from an open
    // one. The February purchase stays and is part of its figures.
    reopen_ok(2025, 1);
  }
  {
    CostSettings settings("monthly", "warehouse");
    close_ok(2025, 1);
    // The monthly average is taken over all receipts of the month: (1000 + 2000) / 20 = 150. The
    // sale is repriced to it, giving 5 x 150 = 750 out and 15 x 150 = 2250 left.
    EXPECT_EQ(snapshot_costs(2025, 1, p), std::vector<double>{150});
    EXPECT_EQ(sale_line_cost(sold), 150);
    EXPECT_EQ(sale_issue_cost(sold), 150);
    const auto r = report("/api/reports/inventory", january).as_array()[0];
    EXPECT_EQ(num(r, "closing_value"), 2250);
    EXPECT_EQ(num(r, "out_value"), 750);
    EXPECT_EQ(num(r, "avg_cost"), 150);
    // The month-end anchor carries into February: 15 at 150 and 5 at 300.
    EXPECT_NEAR(position(p, w).avg_cost, 187.5, 1e-9);
    expect_positions_replayed({p});
    expect_engine_agrees({p});
    reopen_ok(2025, 1);
    // Reopening keeps the repriced sale and replays the position without the anchor.
    EXPECT_EQ(sale_line_cost(sold), 150);
    EXPECT_EQ(sale_issue_cost(sold), 150);
    // A replay lets goods leave at the running average and not at the cost written on the
    // movement. Taking out the repriced 750 would give 3750 / 20 = 187.5 here, not 200.
    EXPECT_NEAR(position(p, w).avg_cost, 200, 1e-9);
    expect_positions_replayed({p});
  }
}

TEST(PeriodLocks, MonthlyCompanyClosingPricesEverySaleAtOneAverage) {
  CostSettings settings("moving", "company");
  const auto p = make_product(unique_name("Dầu "), "can");
  const auto w1 = make_warehouse(unique_name("Kho dầu 1 "));
  const auto w2 = make_warehouse(unique_name("Kho dầu 2 "));
  buy(p, w1, 10, 100, at(2025, 3, 2));
  const auto first = sell(p, w1, 2, 300, at(2025, 3, 3));
  buy(p, w2, 10, 200, at(2025, 3, 4));
  const auto second = sell(p, w2, 3, 300, at(2025, 3, 5));
  EXPECT_EQ(sale_line_cost(first), 100);
  // After the first sale 8 pieces at 100 remain; 10 more at 200 make 2800 over 18, or 155.5556.
  // The second sale takes this company-wide average, although its own warehouse only ever received
  // goods at 200.
  EXPECT_NEAR(sale_line_cost(second), 155.5556, 1e-4);

  // The sales were costed under the moving method; only the closing runs under the monthly one, so
  // it has to reprice both. All receipts of the month in both warehouses give 3000 / 20 = 150.
  set_setting("cost_method", std::string("monthly"));
  close_ok(2025, 3);
  EXPECT_EQ(sale_line_cost(first), 150);
  EXPECT_EQ(sale_line_cost(second), 150);
  EXPECT_EQ(sale_issue_cost(first), 150);
  EXPECT_EQ(sale_issue_cost(second), 150);
  EXPECT_EQ(snapshot_costs(2025, 3, p), (std::vector<double>{150, 150}));
  expect_positions_replayed({p});
  expect_engine_agrees({p});
  reopen_ok(2025, 3);
  EXPECT_EQ(sale_line_cost(first), 150);
  EXPECT_EQ(sale_line_cost(second), 150);
  expect_positions_replayed({p});
}

TEST(PeriodLocks, FailingSnapshotRollsEverythingBack) {
  CostSettings settings("monthly", "warehouse");
  const auto p = make_product(unique_name("Sữa "), "hộp");
  const auto w = make_warehouse(unique_name("Kho sữa "));
  // The same shape as the sugar test: the sale is costed at 100, and a successful monthly closing
  // would reprice it to 150. The cost checks after the failure can therefore tell whether a
  // reprice survived.
  buy(p, w, 10, 100, at(2025, 8, 2));
  const auto sold = sell(p, w, 4, 300, at(2025, 8, 3));
  buy(p, w, 10, 200, at(2025, 8, 4));
  // A snapshot row of an earlier closing that was reopened by hand.
  const auto stale = new_ulid();
  // A closing replaces the month's snapshot, so this row would normally be deleted. Finding it
  // again by its id afterwards shows that the deletion was rolled back too.
  pool().query("INSERT INTO period_inventory_snapshot (id, period_year, period_month, product_id, warehouse_id, "
               "quantity, avg_cost, created_at) VALUES ($1, 2025, 8, $2, $3, 1, 1, 0)",
               {stale, p, w});
  // The trigger refuses rows of this one product only. Its id is pasted into the function text
  // because the body of a database function cannot take the parameters of the statement that
  // creates it.
  pool().query("CREATE OR REPLACE FUNCTION refuse_snapshot() RETURNS trigger AS $$ BEGIN IF NEW.product_id = '" + p +
               "' THEN RAISE EXCEPTION 'snapshot refused'; END IF; RETURN NEW; END $$ LANGUAGE plpgsql");
  pool().query("CREATE TRIGGER refuse_snapshot BEFORE INSERT ON period_inventory_snapshot FOR EACH ROW EXECUTE "
               "FUNCTION refuse_snapshot()");
  auto r = close_month(period_body(2025, 8));
  // Removed before any check runs, so a failed expectation cannot leave the trigger behind for
  // later tests. The trigger must go before its function, which PostgreSQL will not drop while
  // something depends on it.
  pool().query("DROP TRIGGER refuse_snapshot ON period_inventory_snapshot");
  pool().query("DROP FUNCTION refuse_snapshot()");
  EXPECT_EQ(r.status, 500) << r.body;
  EXPECT_EQ(count("SELECT COUNT(*) FROM period_locks WHERE period_year = 2025 AND period_month = 8"), 0);
  EXPECT_EQ(sale_line_cost(sold), 100);
  EXPECT_EQ(sale_issue_cost(sold), 100);
  EXPECT_EQ(count("SELECT COUNT(*) FROM period_inventory_snapshot WHERE period_year = 2025 AND period_month = 8"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM period_inventory_snapshot WHERE id = $1", {stale}), 1);
  pool().query("DELETE FROM period_inventory_snapshot WHERE id = $1", {stale});
}

TEST(PeriodLocks, ClosingRacesDocumentsOfItsMonthAndTheNext) {
  const auto w = make_warehouse(unique_name("Kho đua "));
  std::vector<std::string> products;
  for (int i = 0; i < 3; ++i) {
    products.push_back(make_product(unique_name("Đua "), "cái"));
    // A hundred pieces each is ample: the threads sell 16 single pieces in total, so no sale can
    // fail for lack of stock and any refusal has to come from the closing.
    buy(products.back(), w, 100, 100 + i, at(2025, 9, 1));
  }
  // Threads only count; the checks run on the main thread after the join. The counters are atomic
  // because all six threads add to them.
  std::atomic<int> server_errors{0}, next_month_failures{0}, refused_in_month{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 4; ++i) {
        const auto& p = products[(t + i) % products.size()];
        // Half of the 24 documents are dated in October and half in September, and neighbouring
        // threads take opposite months at the same step. Threads 0 and 3 buy while the others
        // sell.
        const bool next_month = (t + i) % 2 == 0;
        const auto date = next_month ? at(2025, 10, 2 + i) : at(2025, 9, 10 + i);
        auto r = t % 3 == 0 ? purchase(p, w, 1, 150, date) : sale(p, w, 1, 300, date);
        if (r.status >= 500) ++server_errors;
        // October stays open throughout, so each of its documents must succeed, even one that has
        // to wait while the closing works on the same products.
        if (next_month && r.status != 200) ++next_month_failures;
        if (!next_month && r.status == 400) ++refused_in_month;
      }
    });
  // Gives some documents a head start, so the closing is likely to land in the middle of the
  // traffic. The checks hold wherever it lands.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  auto closed = close_month(period_body(2025, 9));
  for (auto& t : threads) t.join();
  EXPECT_EQ(closed.status, 200) << closed.body;
  EXPECT_EQ(server_errors.load(), 0);
  EXPECT_EQ(next_month_failures.load(), 0);
  // Whatever got into September before the closing is in its snapshot.
  for (const auto& p : products) {
    auto snap = pool().query("SELECT quantity FROM period_inventory_snapshot WHERE period_year = 2025 AND "
                             "period_month = 9 AND product_id = $1",
                             {p});
    // Sums the ledger up to the month's last second by the documents' own dates, incoming as plus
    // and outgoing as minus. A September document accepted after the snapshot was taken would make
    // the two differ.
    auto sept = pool().query(
        "SELECT COALESCE(SUM(CASE WHEN movement_type = 'in' THEN quantity ELSE -quantity END), 0)::FLOAT8 FROM "
        "inventory_movements m WHERE product_id = $1 AND " + stock::movement_effective_date_sql("m") + " <= $2",
        {p, month_last(2025, 9)});
    ASSERT_EQ(snap.size(), 1u);
    EXPECT_EQ(snap[0].f64(0), sept[0].f64(0));
  }
  expect_positions_replayed(products);
  reopen_ok(2025, 9);
}

// ---- the replay of reports against the engine's recomputation ----

TEST(StockReplay, AnchorFollowsEveryMovementOfItsSecond) {
  const auto p = make_product(unique_name("Neo "), "cái");
  const auto w = make_warehouse(unique_name("Kho neo "));
  buy(p, w, 10, 100, at(2024, 11, 5));
  close_ok(2024, 11);  // anchors 100 at the last second of November
  // Rows go straight into the tables because the server would refuse a document in a closed
  // November. The movement's created_at is 1, so it can only land in the right second if the
  // replay dates it by the adjustment.
  auto adjust = [&](std::int64_t date, double qty, double cost) {
    const auto id = new_ulid();
    pool().query("INSERT INTO stock_adjustments (id, adjust_no, adjust_date, warehouse_id, created_at) VALUES ($1, "
                 "$1, $2, $3, 0)",
                 {id, date, w});
    pool().query("INSERT INTO inventory_movements (id, product_id, warehouse_id, movement_type, quantity, unit_cost, "
                 "ref_type, ref_id, created_at) VALUES ($1, $2, $3, 'in', $4, $5, 'adjustment', $6, 1)",
                 {new_ulid(), p, w, qty, cost, id});
  };
  // Falls into the very second of the November anchor, while the next one falls one second later,
  // in December. Their order around the anchor is what this test is about.
  adjust(month_last(2024, 11), 10, 200);
  adjust(month_start(2024, 12), 10, 300);
  reports::StockEventFilter filter;
  filter.product_id = p;
  const auto events = load_stock_events(pool(), filter, kEndOfTime);
  ASSERT_EQ(events.size(), 4u);
  // Expected order: the purchase, the adjustment of the last second, the anchor, the December
  // adjustment. Events 1 and 2 carry the same time, so the kind decides which comes first.
  EXPECT_EQ(events[1].time, month_last(2024, 11));
  EXPECT_EQ(events[1].kind, reports::StockEventKind::movement);
  EXPECT_EQ(events[2].kind, reports::StockEventKind::anchor);
  EXPECT_EQ(events[2].time, month_last(2024, 11));
  EXPECT_EQ(events[3].kind, reports::StockEventKind::movement);
  // 20 at 150 re-anchored at 100, then 10 at 300.
  auto positions = reports::stock_positions_at(events, false);
  ASSERT_EQ(positions.size(), 1u);
  // The anchor sets 20 pieces to 100, and 10 at 300 bring the total to 5000 over 30. Were the
  // anchor applied before the adjustment of its own second, the result would be 6000 / 30 = 200.
  EXPECT_NEAR(positions[0].avg_cost, 5000.0 / 30, 1e-9);
  auto tx = pool().begin();
  // The engine's own recomputation must come to the same figure as the report replay. It runs in a
  // transaction that is rolled back, so the stored position is left as it was.
  EXPECT_NEAR(stock::recompute_stock_cost(tx, p, w, std::nullopt).avg_cost, 5000.0 / 30, 1e-9);
  tx.rollback();
  reopen_ok(2024, 11);
}

// Exact comparison with no tolerance. NaN is not equal to itself, so two NaN figures need their
// own clause to count as the same.
bool same_figure(double a, double b) { return a == b || (std::isnan(a) && std::isnan(b)); }

// The streamed stock positions and summary against those over the loaded event list: the same
// rows in the same order with the same figures to the last bit, over ranges before, across and after the
// closed months, for the whole ledger and for one product or warehouse.
void expect_stream_matches_loaded(const std::string& product, const std::string& warehouse) {
  struct Range {
    std::int64_t from, to;
  };
  // The callers have February and March 2024 closed. The first range ends before any anchor, the
  // second crosses both, the third begins on the evening before March's anchor, and the last ends
  // at 23:59:59 on 31 March, the second of the anchor itself.
  const Range ranges[] = {{at(2024, 1, 1), at(2024, 2, 10)},
                          {at(2024, 2, 15), at(2024, 4, 15)},
                          {at(2024, 3, 31, 20), kEndOfTime},
                          {std::numeric_limits<std::int64_t>::min(), at(2024, 3, 31, 23) + 3599}};
  auto tx = pool().begin();
  const bool company = stock::is_company_cost_scope(tx);
  // The whole ledger, one product, one warehouse. The warehouse filter matters most in company
  // scope, where the average depends on movements the filter leaves out of the rows.
  for (const auto& filter : {reports::StockEventFilter{}, reports::StockEventFilter{product, std::nullopt, false},
                             reports::StockEventFilter{std::nullopt, warehouse, false}}) {
    for (const auto& r : ranges) {
      SCOPED_TRACE(std::to_string(r.from) + ".." + std::to_string(r.to) + (filter.product_id ? " product" : "") +
                   (filter.warehouse_id ? " warehouse" : ""));
      // The reference side loads all events up to the end of the range and folds them in memory.
      // Both sides read through the same transaction, so no other write can come between them.
      const auto loaded =
          reports::stock_period_summary(load_stock_events(tx, filter, r.to), r.from, r.to, company);
      const auto positions = reports::stock_positions_at(load_stock_events(tx, filter, r.to), company, r.to);
      const auto streamed_positions = reports::stream_stock_positions_at(tx, filter, r.to, company);
      // Fatal, as the loop indexes both lists. Matching by index also makes the order of the rows
      // part of what is compared.
      ASSERT_EQ(streamed_positions.size(), positions.size());
      for (std::size_t i = 0; i < positions.size(); ++i) {
        const auto &a = streamed_positions[i], &b = positions[i];
        EXPECT_EQ(a.product_id + "/" + a.warehouse_id + "/" + a.lot, b.product_id + "/" + b.warehouse_id + "/" + b.lot);
        EXPECT_TRUE(same_figure(a.quantity, b.quantity) && same_figure(a.avg_cost, b.avg_cost))
            << a.product_id << "/" << a.warehouse_id << "/" << a.lot << ": " << a.quantity << " at " << a.avg_cost
            << " against " << b.quantity << " at " << b.avg_cost;
      }
      const auto streamed = reports::stream_stock_period_summary(tx, filter, r.from, r.to, company);
      ASSERT_EQ(streamed.size(), loaded.size());
      for (std::size_t i = 0; i < loaded.size(); ++i) {
        const auto &a = streamed[i], &b = loaded[i];
        EXPECT_EQ(a.product_id, b.product_id);
        EXPECT_EQ(a.warehouse_id, b.warehouse_id);
        // Walks the figures through member pointers, so each is compared the same way. A figure
        // added to the summary row has to be added here as well, or it goes unchecked.
        for (auto field : {&reports::StockSummaryRow::opening_qty, &reports::StockSummaryRow::opening_value,
                           &reports::StockSummaryRow::in_qty, &reports::StockSummaryRow::in_value,
                           &reports::StockSummaryRow::out_qty, &reports::StockSummaryRow::out_value,
                           &reports::StockSummaryRow::closing_qty, &reports::StockSummaryRow::closing_value})
          EXPECT_TRUE(same_figure(a.*field, b.*field)) << a.product_id << "/" << a.warehouse_id << ": " << a.*field
                                                       << " against " << b.*field;
      }
    }
  }
}

// The rebuild of every balance from the streamed ledger against the engine's rebuild of each
// position by itself: the same inventory rows to the last bit.
void expect_streamed_rebuild_matches_engine() {
  // Each run begins from the same stored rows, because the first is rolled back before the second
  // starts. Quantities and averages are compared as text, without tolerance and over the whole
  // table, including products of other tests.
  auto rebuilt = [](bool streamed) {
    auto tx = pool().begin();
    if (streamed)
      stock::recompute_inventory_from_movements(tx);
    else
      stock::recompute_stock_cost_locked(tx, stock::positions_with_movements(tx));
    std::string rows;
    for (auto row : tx.exec("SELECT product_id || '/' || warehouse_id || '/' || COALESCE(lot_serial, '') || ' ' || "
                            "quantity::TEXT || ' ' || avg_cost::TEXT FROM inventory ORDER BY product_id, warehouse_id, "
                            "COALESCE(lot_serial, '')"))
      rows += row.str(0) + "\n";
    tx.rollback();
    return rows;
  };
  EXPECT_EQ(rebuilt(true), rebuilt(false));
}

// Random ledgers written as rows over three warehouses and six products: opening stock,
// adjustments in and out (now and then reversed), transfers, lots and, when asked, purchase and
// sale orders with their movements.
class RandomLedger {
 public:
  // A fixed seed repeats the same choices on each run of the build, so a failure can be
  // reproduced. Names and ids are still new each time.
  explicit RandomLedger(unsigned seed) : rng_(seed) {
    for (int i = 0; i < 3; ++i) warehouses.push_back(make_warehouse(unique_name("Kho ngẫu nhiên ")));
    for (int i = 0; i < 6; ++i) products.push_back(make_product(unique_name("Ngẫu nhiên "), "cái"));
  }

  // Rows dated in months 1 to 4 of 2024, or all in `only_month`.
  void add_rows(int count_rows, int only_month, bool orders = false) {
    // The rows bypass the server: no closed month refuses them and no inventory row is updated.
    // Call recompute_all before comparing with stored stock.
    for (int i = 0; i < count_rows; ++i) {
      const auto& p = products[pick_p_(rng_)];
      const auto& w = warehouses[pick_w_(rng_)];
      // About one row in five carries a lot, out of three names, so lots repeat and build up
      // positions of their own beside the stock without a lot.
      const std::string lot = pick_kind_(rng_) < 2 ? "LOT" + std::to_string(pick_w_(rng_)) : "";
      const int m = only_month ? only_month : month_(rng_);
      // Days stop at 28, so the date exists in each month, February included.
      const auto date = at(2024, static_cast<unsigned>(m), static_cast<unsigned>(day_(rng_)), 9);
      const double q = qty_(rng_), c = cost_(rng_);
      // With orders on, four rows in ten become a purchase (10) or a sale (11). The others draw
      // again from 0 to 9: 0 is opening stock, 1 to 6 adjustments, and 7 to 9 fall through to the
      // default, a transfer.
      const int kind = orders && pick_kind_(rng_) < 4 ? 10 + pick_kind_(rng_) % 2 : pick_kind_(rng_);
      switch (kind) {
        case 0: movement(p, w, lot, "in", q, c, "opening", new_ulid()); break;
        case 1: case 2: case 3: case 4: case 5: case 6: {
          // A stock adjustment in or out, now and then reversed.
          const bool in = kind <= 3;
          auto id = new_ulid();
          pool().query("INSERT INTO stock_adjustments (id, adjust_no, adjust_date, warehouse_id, created_at) VALUES "
                       "($1, $1, $2, $3, 0)",
                       {id, date, w});
          movement(p, w, lot, in ? "in" : "out", q, c, "adjustment", id);
          // One adjustment in ten is undone by a movement the other way with the same document,
          // quantity and cost.
          if (pick_kind_(rng_) == 0) movement(p, w, lot, in ? "out" : "in", q, c, "adjustment_reverse", id);
          break;
        }
        case 10: {
          auto id = new_ulid();
          pool().query("INSERT INTO purchase_orders (id, order_no, order_date, supplier_id, warehouse_id, created_at, "
                       "updated_at) VALUES ($1, $1, $2, $3, $4, 0, 0)",
                       {id, date, report_supplier(), w});
          movement(p, w, lot, "in", q, c, "purchase", id);
          break;
        }
        case 11: {
          // A sale line without a warehouse of its own now and then: the order's counts.
          auto id = new_ulid();
          pool().query("INSERT INTO sale_orders (id, order_no, order_date, customer_id, warehouse_id, created_at, "
                       "updated_at) VALUES ($1, $1, $2, $3, $4, 0, 0)",
                       {id, date, report_customer(), w});
          // The line's cost equals the cost of its movement, as a real sale keeps both. About
          // three lines in ten store no warehouse, so a closing has to take it from the order to
          // find the position.
          pool().query("INSERT INTO sale_order_items (id, sale_order_id, product_id, unit, quantity, unit_price, "
                       "line_total, cost_price, warehouse_id, lot_serial, sort_order) VALUES ($1, $2, $3, 'cái', $4, "
                       "300, $4::FLOAT8 * 300, $5, $6, NULLIF($7, ''), 0)",
                       {new_ulid(), id, p, q, c, pick_kind_(rng_) < 3 ? std::optional<std::string>() : w, lot});
          movement(p, w, lot, "out", q, c, "sale", id);
          break;
        }
        default: {
          // The target is drawn on its own and may be the source again. Such a transfer is
          // dropped, so a call can write fewer documents than it was asked for.
          const auto& to = warehouses[(pick_w_(rng_) + 1) % 3];
          if (to == w) break;
          auto id = new_ulid();
          pool().query("INSERT INTO stock_transfers (id, transfer_no, transfer_date, from_warehouse_id, "
                       "to_warehouse_id, created_at) VALUES ($1, $1, $2, $3, $4, 0)",
                       {id, date, w, to});
          // Two movements share one document: the goods leave and arrive with the same date,
          // quantity, cost and lot.
          movement(p, w, lot, "out", q, c, "transfer", id);
          movement(p, to, lot, "in", q, c, "transfer", id);
          break;
        }
      }
    }
  }

  // The engine recomputes every position of the ledger's products.
  void recompute_all() {
    // Commits, unlike the checks, because the raw rows have left the inventory table behind the
    // ledger. Only positions of this ledger's own products are touched.
    auto tx = pool().begin();
    stock::KeySet keys;
    for (const auto& k : stock::positions_with_movements(tx))
      if (std::find(products.begin(), products.end(), k.product_id) != products.end()) keys.insert(k);
    stock::recompute_stock_cost_locked(tx, keys);
    tx.commit();
  }

  std::vector<std::string> warehouses;
  std::vector<std::string> products;

 private:
  void movement(const std::string& p, const std::string& w, const std::string& lot, const char* type, double q,
                double c, const std::string& ref_type, const std::string& ref_id) {
    // An empty lot is stored as NULL, the form the snapshot also uses for no lot. The counter
    // gives each movement a later created_at than the one before, so rows of one document date
    // have a definite order.
    pool().query("INSERT INTO inventory_movements (id, product_id, warehouse_id, lot_serial, movement_type, quantity, "
                 "unit_cost, ref_type, ref_id, created_at) VALUES ($1, $2, $3, NULLIF($4, ''), $5, $6, $7, $8, $9, $10)",
                 {new_ulid(), p, w, lot, type, q, c, ref_type, ref_id, ++created_});
  }

  std::mt19937 rng_;
  // Both ends of each range are included. The kind range doubles as a ten-sided die for the
  // one-in-ten and three-in-ten choices.
  std::uniform_int_distribution<int> pick_w_{0, 2}, pick_p_{0, 5}, pick_kind_{0, 9}, day_{1, 28}, month_{1, 4},
      qty_{1, 20}, cost_{50, 500};
  std::int64_t created_ = at(2024, 6, 1);
};

// Random ledgers, months closed over them, then rows added inside a closed month so its anchors
// matter: after the engine recomputes every position, each inventory row equals the reports'
// replay, in both cost scopes.
TEST(StockReplay, RandomLedgersMatchTheEngine) {
  // One ledger serves both scopes, so the second pass works on the rows of the first plus its own.
  // Months reopened at the end of a pass let the next one close them again.
  RandomLedger ledger(20250101);
  for (const char* scope : {"warehouse", "company"}) {
    SCOPED_TRACE(scope);
    CostSettings settings("moving", scope);
    ledger.add_rows(60, 0);
    // The closings below should start from stock that matches the ledger, which the raw rows alone
    // do not provide.
    ledger.recompute_all();
    close_ok(2024, 2);
    close_ok(2024, 3);
    ledger.add_rows(15, 2);  // inside a closed month: the anchor now differs from a plain replay
    ledger.add_rows(15, 4);
    // Needed once more, because the rows added since then reached only the ledger. The February
    // anchor still holds the average from before them, and the engine has to honour it just as the
    // replay does.
    ledger.recompute_all();
    expect_positions_replayed(ledger.products);
    // Has to run while both months are closed, since its ranges are laid around their anchors.
    expect_stream_matches_loaded(ledger.products[0], ledger.warehouses[1]);
    expect_streamed_rebuild_matches_engine();
    reopen_ok(2024, 2);
    reopen_ok(2024, 3);
  }
}

void expect_same_positions(const std::map<stock::StockKey, reports::StockPosition>& streamed,
                           const std::map<stock::StockKey, reports::StockPosition>& loaded) {
  // Fatal, because the loop tests only the first iterator for its end; with unequal sizes the
  // second could run past its own. Both maps are sorted by the same key, so walking them together
  // pairs equal positions.
  ASSERT_EQ(streamed.size(), loaded.size());
  for (auto a = streamed.begin(), b = loaded.begin(); a != streamed.end(); ++a, ++b) {
    const auto &x = a->second, &y = b->second;
    EXPECT_EQ(x.product_id + "/" + x.warehouse_id + "/" + x.lot, y.product_id + "/" + y.warehouse_id + "/" + y.lot);
    EXPECT_TRUE(same_figure(x.quantity, y.quantity) && same_figure(x.avg_cost, y.avg_cost))
        << x.product_id << "/" << x.warehouse_id << "/" << x.lot << ": " << x.quantity << " at " << x.avg_cost
        << " against " << y.quantity << " at " << y.avg_cost;
  }
}

// What a closing of the month would compute now, streamed and over the loaded ledger (the
// month's own snapshot set aside, as the closing sets it aside), compared to the last bit.
reports::MonthlyClosing expect_closing_streams_as_loaded(int month, bool company) {
  auto tx = pool().begin();
  // Needed when the month is already closed, as February is for the caller. Its own anchor would
  // otherwise feed into the very closing that is being computed.
  tx.exec("DELETE FROM period_inventory_snapshot WHERE period_year = 2024 AND period_month = $1", {month});
  // Read after the deletion and through the same transaction, and then shared by both
  // computations, so they can differ only in how they go through the ledger.
  const auto in = reports::read_monthly_inputs(tx, reports::closing_span(2024, month), company);
  const auto streamed = reports::stream_monthly_closing(tx, in);
  const auto loaded = fold_monthly_closing(load_stock_events(tx, {}, kEndOfTime), in);
  // Brings the deleted snapshot back, so the check leaves no trace and can be repeated for each
  // month.
  tx.rollback();
  EXPECT_EQ(streamed.averages, loaded.averages);
  expect_same_positions(streamed.snapshot, loaded.snapshot);
  expect_same_positions(streamed.rebuilt, loaded.rebuilt);
  return loaded;
}

// Month closing under the monthly method streams the ledger: its averages, its snapshot and the
// stock it rebuilds equal the fold over the loaded ledger to the last bit, for months before,
// between, at and after closed months, in both cost scopes, over a table of random ledgers; a
// closing over HTTP then stores exactly that snapshot, and the engine agrees with the stock it
// wrote.
TEST(PeriodLocks, MonthlyClosingStreamedEqualsTheLoadedFold) {
  for (unsigned seed : {20240601u, 7u, 424242u}) {
    RandomLedger ledger(seed);
    for (const char* scope : {"warehouse", "company"}) {
      SCOPED_TRACE(std::to_string(seed) + " " + scope);
      CostSettings settings("monthly", scope);
      const bool company = std::string(scope) == "company";
      // Orders are switched on because a monthly closing reprices sales, and without sale lines
      // there would be no averages to compare.
      ledger.add_rows(80, 0, true);
      ledger.recompute_all();
      close_ok(2024, 2);
      ledger.add_rows(20, 2, true);  // the closed month's anchors now matter
      ledger.recompute_all();
      std::size_t repriced = 0, rebuilt = 0;
      // February is closed at this point, so January lies before the closed month, February is the
      // closed month itself, and March and April follow its anchor.
      for (int month : {1, 2, 3, 4}) {
        SCOPED_TRACE("month " + std::to_string(month));
        const auto closing = expect_closing_streams_as_loaded(month, company);
        repriced += closing.averages.size();
        rebuilt += closing.rebuilt.size();
      }
      // The ledgers reprice sales and rebuild stock, so the comparison covers both.
      EXPECT_GT(repriced, 0u);
      EXPECT_GT(rebuilt, 0u);
      // Computed just before the real closing, with no writes in between, so the server works from
      // the same ledger and must store the same figures.
      const auto expected = expect_closing_streams_as_loaded(3, company);
      close_ok(2024, 3);
      std::map<stock::StockKey, reports::StockPosition> stored;
      // Reads the stored snapshot back into the shape of the computed one, with a NULL lot as an
      // empty string so the keys match. It takes the rows of all products, as the computation
      // does.
      for (auto row : pool().query("SELECT product_id, warehouse_id, COALESCE(lot_serial, ''), quantity, avg_cost FROM "
                                   "period_inventory_snapshot WHERE period_year = 2024 AND period_month = 3"))
        stored[{row.str(0), row.str(1), row.str(2)}] = {row.str(0), row.str(1), row.str(2), row.f64(3), row.f64(4)};
      // Compared without tolerance, so the figures must also survive being stored and read back
      // unchanged.
      expect_same_positions(stored, expected.snapshot);
      // The closing rewrote the inventory as well. A recomputation by the engine with the new
      // March anchor in place must find nothing to change.
      for (const auto& p : ledger.products) expect_engine_agrees({p});
      // The next scope uses the same ledger and closes these months again, so both must be open,
      // with their anchors gone, before it adds its rows.
      reopen_ok(2024, 2);
      reopen_ok(2024, 3);
    }
  }
}

}  // namespace
}  // namespace korvani::test::reports_test
