// Profit, sales and staff reports over real HTTP against the real database. Documents are
// written as rows, each test in a year of its own so that ranges keep the tests apart.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <limits>
#include <thread>
#include <vector>

#include "api/stock_support.h"
#include "server/ids.h"
#include "server/reports/staff_reports.h"

namespace korvani::test::sales_reports_test {
namespace {

KORVANI_LIVE_SERVER();
// The upper bound that stands for "no end": the listings echo it as "to" when no to_date is sent,
// and business_month_range returns it for months outside the calendar.
constexpr std::int64_t kEndOfTime = std::numeric_limits<std::int64_t>::max();

// Seconds since the epoch for an hour of shop time, which runs at UTC+07:00. The default of 10:00
// keeps a row well inside its day, while period bounds pass 0 for midnight.
std::int64_t at(int y, unsigned m, unsigned d, int hours = 10) { return shop_time(y, m, d, hours); }
// Query string covering whole months m1 to m2, both ends inclusive. The end is one second before
// the month after m2 begins, so range_of(2025, 1, 1) stops at 31 January 23:59:59. December has to
// step to January of the next year because there is no month 13 to ask for.
std::string range_of(int y, unsigned m1, unsigned m2) {
  const auto end = m2 == 12 ? at(y + 1, 1, 1, 0) - 1 : at(y, m2 + 1, 1, 0) - 1;
  return "from_date=" + std::to_string(at(y, m1, 1, 0)) + "&to_date=" + std::to_string(end);
}
std::string year_of(int y) { return range_of(y, 1, 12); }

// Inserts a customer and returns its id. An empty code is replaced by a unique one; tests that
// look for the code in an answer read it back from the table.
std::string customer_row(const std::string& name, const std::string& code = "") {
  auto id = new_ulid();
  pool().query("INSERT INTO customers (id, code, name, created_at, updated_at) VALUES ($1, $2, $3, 0, 0)",
               {id, code.empty() ? unique_name("KHR") : code, name});
  return id;
}
// Created on the first call and then shared by the tests of this file. Filtering by this customer
// therefore does not separate one test's rows from another's; the year does that.
const std::string& cust() {
  static const std::string id = customer_row("Khách báo cáo");
  return id;
}
const std::string& store() {
  static const std::string id = make_warehouse("Kho báo cáo");
  return id;
}

// Tests fill this by position, as in {date, revenue, employee, customer, vat, paid, remaining}, so
// moving a field would silently change what they insert. A negative subtotal means "same as
// revenue".
struct OrderRow {
  std::int64_t date = 0;
  double revenue = 0;
  std::optional<std::string> employee{};
  std::string customer = cust();
  double vat = 0, paid = 0, remaining = 0, subtotal = -1, discount = 0;
  std::string status = "pending";
};
// The total is derived as revenue plus VAT, while paid and remaining are stored exactly as given
// and need not add up to it. This lets a test store odd amounts such as a remaining of -0.3.
std::string order_row(const OrderRow& o) {
  auto id = new_ulid();
  const double subtotal = o.subtotal < 0 ? o.revenue : o.subtotal;
  pool().query(
      "INSERT INTO sale_orders (id, order_no, order_date, customer_id, employee_id, warehouse_id, subtotal, "
      "discount_total, revenue, vat_total, total, paid, remaining, status, created_at, updated_at) VALUES ($1, $2, "
      "$3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13, $14, 0, 0)",
      {id, unique_name("DHR"), o.date, o.customer, o.employee, store(), subtotal, o.discount, o.revenue, o.vat,
       o.revenue + o.vat, o.paid, o.remaining, o.status});
  return id;
}
// Writes one order line. The cost price is per base unit, so the reports multiply it by the factor
// of the line's unit. unit_price is stored as 0, which means expected amounts have to come from
// line_total. The sort value fixes the place of the line within its order.
void item_row(const std::string& order, const std::string& product, const std::string& unit, double qty,
              double cost_price, double line_total, double vat_amount = 0, int sort = 0) {
  pool().query(
      "INSERT INTO sale_order_items (id, sale_order_id, product_id, unit, quantity, unit_price, line_total, "
      "vat_amount, cost_price, sort_order) VALUES ($1, $2, $3, $4, $5, 0, $6, $7, $8, $9)",
      {new_ulid(), order, product, unit, qty, line_total, vat_amount, cost_price, sort});
}
// With ky_tra true the return counts in the period of its own date and cut is the revenue it takes
// away there. With false it stays in the period of its order. The order's stored revenue must
// already be net of the cut, since nothing here updates the order.
std::string return_row(const std::optional<std::string>& order, std::int64_t date, bool ky_tra,
                       std::optional<double> cut, double total) {
  auto id = new_ulid();
  pool().query(
      "INSERT INTO sale_returns (id, return_no, return_date, sale_order_id, customer_id, warehouse_id, total, "
      "created_at, ky_tra, revenue_cut) VALUES ($1, $2, $3, $4, $5, $6, $7, 0, $8, $9)",
      {id, unique_name("TH"), date, order, cust(), store(), total, ky_tra, cut});
  return id;
}
// The quantity is passed as a positive number and the type carries the direction. The date goes
// into created_at, which places stocktakes and write-offs in a period. ref_id ties the movement to
// its document, for example a sale return that leads back to an order.
void movement(const std::string& product, const char* type, double qty, double cost, const char* ref_type,
              const std::string& ref_id, std::int64_t date) {
  pool().query(
      "INSERT INTO inventory_movements (id, product_id, warehouse_id, movement_type, quantity, unit_cost, ref_type, "
      "ref_id, created_at) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9)",
      {new_ulid(), product, store(), type, qty, cost, ref_type, ref_id, date});
}
const std::string& goods() {
  static const std::string id = make_product("Hàng báo cáo", "cai");
  return id;
}

// A staff account limited to its own sales: reading reports without finance or all-sales rights.
struct Staff {
  std::string id, token;
};
// Makes a signed-in sales user with the given display name and monthly target. The role is
// adjusted once, through the static, and the change applies to all sales accounts in the database,
// not just the one created here. A right that already has a row is switched on by the upsert.
Staff staff(const std::string& name, double kpi_target = 0) {
  static const bool rights = [] {
    // These two rights are removed because the tests rely on a seller seeing neither costs nor the
    // sales of colleagues.
    pool().query("DELETE FROM role_permissions WHERE role = 'sales' AND feature IN ('reports.finance', "
                 "'reports.all_sales')");
    pool().query("INSERT INTO role_permissions(role, feature, allowed, can_add, can_edit, can_delete, updated_at) "
                 "VALUES ('sales', 'reports.read', TRUE, FALSE, FALSE, FALSE, 0) ON CONFLICT (role, feature) DO "
                 "UPDATE SET allowed = TRUE");
    return true;
  }();
  (void)rights;
  auto u = sign_in(create_user(unique_name("nv.bc"), "sales"));
  pool().query("UPDATE local_users SET full_name = $2, kpi_target = $3 WHERE id = $1", {u.id, name, kpi_target});
  return {u.id, u.access_token};
}

// Fetches a report and parses it. The status is checked with EXPECT because ASSERT cannot be used
// in a function that returns a value, so after a failure the caller still goes on with whatever
// body came back. A negative status adds the last 3000 characters of the server's log to the
// message.
json::Value get_ok(const std::string& path, const std::string& t = owner().access_token) {
  auto r = api("GET", path, "", t);
  EXPECT_EQ(r.status, 200) << path << " " << r.body << (r.status < 0 ? live().process().log().substr(live().process().log().size() > 3000 ? live().process().log().size() - 3000 : 0) : "");
  return parse_json(r.body);
}
// A key that is present with the value null.
bool null_at(const json::Value& v, std::string_view key) {
  // A missing key gives false as well, so a hidden figure has to be sent as null and not merely
  // left out.
  const auto* p = v.find(key);
  return p && p->is_null();
}
// Returns the first row whose text under key equals value, or nullptr. The pointer leads into the
// parsed answer, so the caller must keep that answer in a variable for as long as the row is used.
const json::Value* row_where(const json::Value& rows, std::string_view key, const std::string& value) {
  for (const auto& r : rows.as_array())
    if (str(r, key) == value) return &r;
  return nullptr;
}

// One sale of 1,000,000 on 10 Jan 2025 with a return booked in its own period (5 Feb) cutting
// 200,000, and another order of January whose return (not own-period) stays in January.
TEST(PeriodSplit, OwnPeriodReturnsMoveToTheirDateEverywhere) {
  auto seller = staff("Người bán tách kỳ");
  auto a = order_row({at(2025, 1, 10), 800000, seller.id});  // stored revenue net of the cut
  return_row(a, at(2025, 2, 5), true, 200000, 200000);
  // The line below is worth 350,000 and the return 50,000, which leaves the 300,000 stored here.
  // As this return is not own-period, its cut is never added back to January.
  auto b = order_row({at(2025, 1, 20), 300000, seller.id});
  auto other = return_row(b, at(2025, 3, 3), false, 50000, 50000);
  // The returned goods, 1 x 20,000, reach order b through the return's id. Although dated March,
  // they lower the January cost.
  movement(goods(), "in", 1, 20000, "sale_return", other, at(2025, 3, 3));
  item_row(b, goods(), "cai", 2, 60000, 350000);

  struct Case {
    const char* report;
    std::string range;
    const char* key;
    double expected;
  };
  // January gross is 800,000 + 200,000 added back for a, plus 300,000 for b, giving 1,300,000.
  // February has no sale, only the cut, so revenue is -200,000 and both margins are 0 instead of a
  // quotient of negative figures. March stays at 0 because b's return belongs to January.
  const Case cases[] = {
      {"pnl", range_of(2025, 1, 1), "gross_revenue", 1300000},
      {"pnl", range_of(2025, 1, 1), "revenue", 1300000},
      {"pnl", range_of(2025, 1, 1), "cogs", 120000 - 20000},  // the other return's goods in its order's month
      {"pnl", range_of(2025, 2, 2), "sales_returns", 200000},
      {"pnl", range_of(2025, 2, 2), "revenue", -200000},
      {"pnl", range_of(2025, 2, 2), "gross_margin_pct", 0},
      {"pnl", range_of(2025, 2, 2), "net_margin_pct", 0},
      {"pnl", range_of(2025, 3, 3), "revenue", 0},
      {"pnl", range_of(2025, 3, 3), "cogs", 0},
  };
  for (const auto& c : cases) {
    auto v = get_ok(std::string("/api/reports/") + c.report + "?" + c.range);
    EXPECT_EQ(num(v["data"], c.key), c.expected) << c.report << " " << c.range << " " << c.key;
  }
  // The listing by order adds the own-period cut back too: a shows 800,000 + 200,000. For b the
  // cost is 2 x 60,000 less the 20,000 that came back.
  auto by_order = get_ok("/api/reports/pnl-by-order?" + range_of(2025, 1, 1));
  const auto* ra = row_where(by_order["data"], "order_id", a);
  ASSERT_NE(ra, nullptr);
  EXPECT_EQ(num(*ra, "revenue"), 1000000);
  const auto* rb = row_where(by_order["data"], "order_id", b);
  ASSERT_NE(rb, nullptr);
  EXPECT_EQ(num(*rb, "revenue"), 300000);
  EXPECT_EQ(num(*rb, "cogs"), 100000);

  // The staff figures split the same way.
  for (const char* report : {"sales-ranking", "revenue-by-employee"}) {
    auto jan = get_ok(std::string("/api/reports/") + report + "?" + range_of(2025, 1, 1));
    const auto* r = row_where(jan["data"], "employee_id", seller.id);
    ASSERT_NE(r, nullptr) << report;
    EXPECT_EQ(num(*r, "total_revenue"), 1300000) << report;
    auto feb = get_ok(std::string("/api/reports/") + report + "?" + range_of(2025, 2, 2));
    r = row_where(feb["data"], "employee_id", seller.id);
    // This report keeps a row for staff without orders, so February shows the cut with an order
    // count of 0. The ranking lists only people who sold in the range.
    if (std::string(report) == "revenue-by-employee") {
      ASSERT_NE(r, nullptr);
      EXPECT_EQ(num(*r, "total_revenue"), -200000);
      EXPECT_EQ(num(*r, "order_count"), 0);
    } else {
      EXPECT_EQ(r, nullptr) << "no order in February, no ranking row";
    }
  }
  // The monthly target report takes the cut in the month of the return as well, so the achieved
  // figure can be below zero.
  auto kpi = get_ok("/api/reports/kpi?year=2025&month=2");
  const auto* k = row_where(kpi["data"], "employee_id", seller.id);
  ASSERT_NE(k, nullptr);
  EXPECT_EQ(num(*k, "actual"), -200000);
}

// Each check works in a month of its own within 2031, so one product can serve them all without
// the figures of one check reaching the next.
TEST(Pnl, CostsStocktakesWriteOffsPurchaseReturnsAndFees) {
  const int y = 2031;
  auto product = make_product("Hàng lãi lỗ", "cai");
  add_unit(product, "thung", 12);
  auto o = order_row({at(y, 3, 1), 1500});
  // Cost is 5 x 100 = 500 against revenue of 1500, leaving 1000. The margin, 1000 / 1500, is
  // compared exactly and so must arrive rounded to four decimals.
  item_row(o, product, "cai", 5, 100, 1500);
  auto v = get_ok("/api/reports/pnl?" + range_of(y, 3, 3));
  EXPECT_EQ(num(v["data"], "cogs"), 500);
  EXPECT_EQ(num(v["data"], "gross_margin_pct"), 66.6667);
  EXPECT_EQ(num(v["data"], "net_profit"), 1000);

  // A line in a declared unit costs by its factor; one in an undeclared unit by 1.
  auto o2 = order_row({at(y, 4, 1), 0});
  // The case of 12 costs 1 x 12 x 10 = 120. The undeclared unit below costs 3 x 1 x 10 = 30, which
  // makes 150 together.
  item_row(o2, product, "thung", 1, 10, 0);
  item_row(o2, product, "hop", 3, 10, 0);
  v = get_ok("/api/reports/pnl?" + range_of(y, 4, 4));
  EXPECT_EQ(num(v["data"], "cogs"), 150);

  // Stocktake: surplus 300, shortage 500.
  movement(product, "in", 3, 100, "adjustment", new_ulid(), at(y, 5, 2));
  movement(product, "out", 5, 100, "adjustment", new_ulid(), at(y, 5, 3));
  v = get_ok("/api/reports/pnl?" + range_of(y, 5, 5));
  // The two differences are netted before they are put on a side: 3 x 100 in less 5 x 100 out is
  // -200. That appears wholly as a shortage of 200, and the surplus is 0 even though some goods
  // were found.
  EXPECT_EQ(num(v["data"], "count_diff_value"), -200);
  EXPECT_EQ(num(v["data"], "count_surplus_value"), 0);
  EXPECT_EQ(num(v["data"], "count_shortage_value"), 200);

  // A write-off reversed in the same month nets to nothing.
  movement(product, "out", 2, 100, "disposal", new_ulid(), at(y, 6, 2));
  movement(product, "in", 2, 100, "disposal_reverse", new_ulid(), at(y, 6, 3));
  v = get_ok("/api/reports/pnl?" + range_of(y, 6, 6));
  EXPECT_EQ(num(v["data"], "disposal_value"), 0);

  // Purchase returns credited below and above their stock value.
  auto supplier = new_ulid();
  pool().query("INSERT INTO suppliers (id, code, name, created_at, updated_at) VALUES ($1, $1, 'NCC lãi lỗ', 0, 0)",
               {supplier});
  struct PrCase {
    unsigned month;
    double credit;
    double loss, gain, net;
  };
  // The goods leave stock at 5 x 100 = 500. A credit of 400 is a loss of 100 and a credit of 600 a
  // gain of 100; the other side stays 0, and net profit moves by the same amount because these
  // months have no sales.
  for (const PrCase c : {PrCase{7, 400, 100, 0, -100}, PrCase{8, 600, 0, 100, 100}}) {
    auto pr = new_ulid();
    pool().query("INSERT INTO purchase_returns (id, return_no, return_date, supplier_id, warehouse_id, total, "
                 "created_at, credit_cost) VALUES ($1, $1, $2, $3, $4, $5, 0, $5)",
                 {pr, at(y, c.month, 2), supplier, store(), c.credit});
    movement(product, "out", 5, 100, "purchase_return", pr, at(y, c.month, 2));
    v = get_ok("/api/reports/pnl?" + range_of(y, c.month, c.month));
    EXPECT_EQ(num(v["data"], "purchase_return_loss"), c.loss) << c.month;
    EXPECT_EQ(num(v["data"], "purchase_return_gain"), c.gain) << c.month;
    EXPECT_EQ(num(v["data"], "net_profit"), c.net) << c.month;
  }

  // Fees counted in profit: 0.004 is dust, 0.006 adds the line after the income rows, a fee
  // whose flag is off never counts.
  struct FeeCase {
    unsigned month;
    double fee;
    bool in_pnl;
    bool line;
  };
  // The order itself has no revenue, so a line under other income can come only from the fee. The
  // amounts 0.004 and 0.006 lie on either side of the threshold, and 5000 shows that the flag
  // outweighs the size.
  for (const FeeCase c : {FeeCase{9, 0.004, true, false}, FeeCase{10, 0.006, true, true},
                          FeeCase{11, 5000, false, false}}) {
    auto fo = order_row({at(y, c.month, 5), 0});
    pool().query("INSERT INTO sale_order_fees (id, sale_order_id, label, amount, created_at, in_pnl) VALUES ($1, $2, "
                 "' Phí giao ', $3, 0, $4)",
                 {new_ulid(), fo, c.fee, c.in_pnl});
    auto r = get_ok("/api/reports/pnl?" + range_of(y, c.month, c.month));
    const auto& other = r["data"]["other_revenue"].as_array();
    ASSERT_EQ(other.size(), c.line ? 1u : 0u) << c.month;
    if (c.line) {
      // The line carries a fixed name for fees on sales orders, not the label stored with the fee.
      EXPECT_EQ(str(other[0], "name"), "Phí thu trên đơn bán");
    }
  }
  // The extra fee columns count by their own flags.
  auto eo = order_row({at(y, 12, 5), 0});
  // The flag of the second fee is left at its column default and its 900 is not counted, so the
  // total is 700 and not 1600.
  pool().query("UPDATE sale_orders SET extra_fee_1 = 700, extra_fee_1_in_pnl = TRUE, extra_fee_2 = 900 WHERE id = $1",
               {eo});
  v = get_ok("/api/reports/pnl?" + range_of(y, 12, 12));
  EXPECT_EQ(num(v["data"], "total_other_revenue"), 700);
  EXPECT_EQ(num(v["data"], "net_profit"), 700);
}

// A period without documents must still answer with the full set of figures at zero and two empty
// lists, not with nulls or missing keys.
TEST(Pnl, EmptyPeriodAndRights) {
  auto r = api("GET", "/api/reports/pnl?" + year_of(1990), "", owner().access_token);
  ASSERT_EQ(r.status, 200) << r.body;
  auto d = data_of(r);
  for (const char* key : {"cogs", "count_diff_value", "count_shortage_value", "count_surplus_value", "disposal_value",
                          "gross_margin_pct", "gross_profit", "gross_revenue", "net_margin_pct", "net_profit",
                          "purchase_return_gain", "purchase_return_loss", "revenue", "sales_returns",
                          "total_expenses", "total_other_revenue"})
    EXPECT_EQ(num(d, key), 0) << key;
  EXPECT_EQ(d["expenses"].size(), 0u);
  EXPECT_EQ(d["other_revenue"].size(), 0u);
  // Looks at the raw text, where a null would not match. The opening quote in the pattern keeps
  // gross_revenue from matching in its place.
  EXPECT_NE(r.body.find("\"revenue\":0"), std::string::npos) << r.body;

  auto seller = staff("Không xem lãi lỗ");
  // The seller may read reports but lacks the finance right, and the refusal has to name that
  // right. No range is sent, since the answer does not depend on one.
  for (const char* path : {"/api/reports/pnl", "/api/reports/pnl-by-order"}) {
    auto refused = api("GET", path, "", seller.token);
    EXPECT_EQ(refused.status, 403) << path;
    EXPECT_NE(error_of(refused).find("reports.finance"), std::string::npos) << refused.body;
  }
  // A date that cannot be read is refused, not treated as if it had been left out.
  EXPECT_EQ(api("GET", "/api/reports/pnl?from_date=abc", "", owner().access_token).status, 400);
}

TEST(Limits, ListingsCapAndNegativeLimitIsEmpty) {
  const int y = 2032;
  const auto product = goods();
  // 1001 orders in January (501 with a line) and 1500 in February, each with a line.
  pool().query("INSERT INTO sale_orders (id, order_no, order_date, customer_id, warehouse_id, revenue, created_at, "
               "updated_at) SELECT 'lim-' || g, 'LIM-' || g, $1::BIGINT + g, $2, $3, 10, 0, 0 FROM "
               "generate_series(0, 1000) g UNION ALL SELECT 'lim-f' || g, 'LIM-F' || g, $4::BIGINT + g, $2, $3, 1, 0, "
               "0 FROM generate_series(0, 1499) g",
               {at(y, 1, 1), cust(), store(), at(y, 2, 1)});
  // One line per chosen order: the 1500 of February and those of January with an offset of 0 to
  // 500, which makes 501 + 1500 = 2001, one more than the largest sales-detail answer. 'lim-%'
  // also matches the February ids, hence the NOT LIKE.
  pool().query("INSERT INTO sale_order_items (id, sale_order_id, product_id, unit, quantity, unit_price, line_total, "
               "cost_price) SELECT 'li-' || so.id, so.id, $1, 'cai', 1, 1, so.revenue, 1 FROM sale_orders so WHERE "
               "so.id LIKE 'lim-f%' OR (so.id LIKE 'lim-%' AND so.order_date - $2::BIGINT < 501 AND so.id NOT LIKE "
               "'lim-f%')",
               {product, at(y, 1, 1)});
  struct Case {
    const char* path;
    std::string limit;
    std::size_t rows;
  };
  // Without a limit the listings give 200 and 500 rows, and a request for 5000 is cut to 1000 and
  // 2000. Zero and negative limits both give an empty list; a negative one must not be read as "no
  // limit" or fail.
  const Case cases[] = {
      {"pnl-by-order", "", 200},     {"pnl-by-order", "&limit=5000", 1000}, {"pnl-by-order", "&limit=3", 3},
      {"pnl-by-order", "&limit=0", 0}, {"pnl-by-order", "&limit=-1", 0},    {"sales-detail", "", 500},
      {"sales-detail", "&limit=5000", 2000}, {"sales-detail", "&limit=-1", 0},
  };
  for (const auto& c : cases) {
    auto v = get_ok(std::string("/api/reports/") + c.path + "?" + year_of(y) + c.limit);
    EXPECT_EQ(v["data"].size(), c.rows) << c.path << c.limit;
    EXPECT_EQ(v["from"].as_i64(), at(y, 1, 1, 0)) << c.path;
  }
  // Without dates the range runs from 0 to the end of time. The limit of 0 keeps the answer small,
  // as only the echoed bounds matter here.
  auto all = get_ok("/api/reports/pnl-by-order?limit=0");
  EXPECT_EQ(all["to"].as_i64(), kEndOfTime);
  EXPECT_EQ(all["from"].as_i64(), 0);
}

TEST(SalesDetail, ProfitByUnitFactorOwnSalesAndHiddenCosts) {
  const int y = 2033;
  auto seller = staff("Người bán chi tiết");
  auto other_seller = staff("Người bán khác");
  auto product = make_product("Hàng chi tiết", "cai");
  add_unit(product, "thung", 12);
  auto mine = order_row({at(y, 1, 5), 28000, seller.id});
  // Profit is 30,000 less 2,000 VAT less 2 x 12 x 1,000 of cost, which gives 4,000. Its sort value
  // of 1 puts it after the next line, although it is inserted first.
  item_row(mine, product, "thung", 2, 1000, 30000, 2000, 1);
  // The unit is not declared for this product, so its factor is 1 and the profit is 900 - 500 =
  // 400.
  item_row(mine, product, "hop", 1, 500, 900, 0, 0);
  auto theirs = order_row({at(y, 1, 6), 100, other_seller.id});
  item_row(theirs, product, "cai", 1, 10, 100);

  auto v = get_ok("/api/reports/sales-detail?" + year_of(y));
  const auto& rows = v["data"].as_array();
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(str(rows[0], "order_id"), theirs);  // newest order first, lines by sort order
  EXPECT_EQ(str(rows[1], "unit"), "hop");
  EXPECT_EQ(num(rows[1], "gross_profit"), 400);
  EXPECT_EQ(str(rows[2], "unit"), "thung");
  EXPECT_EQ(num(rows[2], "gross_profit"), 4000);
  EXPECT_EQ(str(rows[2], "employee_name"), "Người bán chi tiết");

  struct Case {
    std::string query;
    const std::string* token;
    std::size_t rows;
  };
  const std::string& owner_token = owner().access_token;
  // A seller sees their own two lines, and asking for a colleague gives nothing instead of
  // widening the view. An empty customer_id still counts as a filter and matches no one; it is not
  // the same as leaving the parameter out.
  const Case cases[] = {
      {"", &seller.token, 2},
      {"&employee_id=" + other_seller.id, &seller.token, 0},
      {"&employee_id=" + other_seller.id, &owner_token, 1},
      {"&customer_id=", &owner_token, 0},
      {"&product_id=" + new_ulid(), &owner_token, 0},
      {"&customer_id=" + cust(), &owner_token, 3},
  };
  for (const auto& c : cases) {
    auto r = get_ok("/api/reports/sales-detail?" + year_of(y) + c.query, *c.token);
    EXPECT_EQ(r["data"].size(), c.rows) << c.query;
  }
  // Without the finance right the cost and the profit are blanked, while the amount of the line
  // stays a number.
  auto own = get_ok("/api/reports/sales-detail?" + year_of(y), seller.token);
  for (const auto& r : own["data"].as_array()) {
    EXPECT_TRUE(null_at(r, "cost_price"));
    EXPECT_TRUE(null_at(r, "gross_profit"));
    EXPECT_TRUE(r.find("line_total")->is_number());
  }
}

TEST(Staff, RankingRevenueByEmployeeAndOwnSales) {
  const int y = 2034;
  auto first = staff("Hạng nhất"), second = staff("Hạng nhì"), third = staff("Hạng ba");
  auto gone = staff("Đã nghỉ");
  auto idle = staff("Chưa bán");
  // Inserted out of rank order, so the ranking has to come from the revenue. The person who left
  // has the largest sum and would take first place if inactive accounts were counted.
  const std::pair<const Staff*, double> sales[] = {{&second, 3000000}, {&first, 5000000}, {&third, 1000000},
                                                   {&gone, 9000000}};
  for (auto [who, revenue] : sales) {
    // Half of the revenue is stored as paid, so the best seller shows 2,500,000. The line's cost
    // is a quarter of the revenue, which makes the margin 75 for everyone.
    auto o = order_row({at(y, 2, 2), revenue, who->id, cust(), 0, revenue / 2});
    item_row(o, goods(), "cai", 1, revenue / 4, revenue);
  }
  pool().query("UPDATE local_users SET is_active = FALSE WHERE id = $1", {gone.id});

  auto v = get_ok("/api/reports/sales-ranking?" + year_of(y));
  const auto& rows = v["data"].as_array();
  ASSERT_EQ(rows.size(), 3u) << v["data"].size();
  const Staff* order[] = {&first, &second, &third};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(str(rows[i], "employee_id"), order[i]->id);
    EXPECT_EQ(num(rows[i], "rank"), i + 1);
    EXPECT_EQ(num(rows[i], "gross_margin"), 75);
  }
  EXPECT_EQ(num(rows[0], "total_paid"), 2500000);

  // The rank is worked out among all sellers before the list is cut down to the caller: the third
  // seller sees one row with rank 3, not rank 1. Figures built on cost are null, but revenue
  // remains.
  auto mine = get_ok("/api/reports/sales-ranking?" + year_of(y), third.token);
  ASSERT_EQ(mine["data"].size(), 1u);
  const auto& row = mine["data"].as_array()[0];
  EXPECT_EQ(num(row, "rank"), 3);
  EXPECT_TRUE(null_at(row, "total_cogs"));
  EXPECT_TRUE(null_at(row, "gross_profit"));
  EXPECT_TRUE(null_at(row, "gross_margin"));
  EXPECT_EQ(num(row, "total_revenue"), 1000000);

  // Unlike the ranking, this report starts from the active accounts. Someone without a sale gets a
  // row of zeros and the owner is listed too, while the deactivated seller is missing despite
  // having sales in the year.
  auto everyone = get_ok("/api/reports/revenue-by-employee?" + year_of(y));
  EXPECT_EQ(row_where(everyone["data"], "employee_id", gone.id), nullptr);
  const auto* none = row_where(everyone["data"], "employee_id", idle.id);
  ASSERT_NE(none, nullptr);
  EXPECT_EQ(num(*none, "order_count"), 0);
  EXPECT_EQ(num(*none, "total_revenue"), 0);
  EXPECT_NE(row_where(everyone["data"], "employee_id", owner().id), nullptr);

  // The seller without sales is included to show that a limited view still returns the caller's
  // own zero row.
  for (const Staff* who : {&third, &idle}) {
    auto own = get_ok("/api/reports/revenue-by-employee?" + year_of(y), who->token);
    ASSERT_EQ(own["data"].size(), 1u);
    EXPECT_EQ(str(own["data"].as_array()[0], "employee_id"), who->id);
  }
}

TEST(Kpi, TargetsAgainstMonthAndWho) {
  auto seller = staff("Chỉ tiêu", 2000000);
  // These two orders are one second apart across the month boundary, so a month cut at UTC
  // midnight or with a wrong end would put one of them on the wrong side.
  order_row({at(2036, 1, 1, 0) - 1, 1500000, seller.id});  // 23:59:59 +07:00 on 31 Dec
  order_row({at(2036, 1, 1, 0), 999, seller.id});               // the next month
  auto admin = create_user(unique_name("quan.tri"), "admin");

  auto v = get_ok("/api/reports/kpi?year=2035&month=12");
  EXPECT_EQ(v["year"].as_i64(), 2035);
  EXPECT_EQ(v["month"].as_i64(), 12);
  const auto* r = row_where(v["data"], "employee_id", seller.id);
  ASSERT_NE(r, nullptr);
  // Completion is 1,500,000 / 2,000,000 = 75 percent, and the gap is actual less target, so
  // falling short is negative. The owner has no row here, but an administrator does.
  EXPECT_EQ(num(*r, "target"), 2000000);
  EXPECT_EQ(num(*r, "actual"), 1500000);
  EXPECT_EQ(num(*r, "completion_pct"), 75);
  EXPECT_EQ(num(*r, "gap"), -500000);
  EXPECT_EQ(row_where(v["data"], "employee_id", owner().id), nullptr);
  EXPECT_NE(row_where(v["data"], "employee_id", admin.id), nullptr);

  // Month 13 is not refused; it widens the range to all time, so both orders count: 1,500,000 +
  // 999.
  auto all_time = get_ok("/api/reports/kpi?year=2035&month=13");
  r = row_where(all_time["data"], "employee_id", seller.id);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(num(*r, "actual"), 1500999);

  auto own = get_ok("/api/reports/kpi?year=2035&month=12", seller.token);
  ASSERT_EQ(own["data"].size(), 1u);
  EXPECT_EQ(str(own["data"].as_array()[0], "employee_id"), seller.id);
  // This number does not fit a 32-bit integer, and it is refused instead of being widened like
  // month 13.
  EXPECT_EQ(api("GET", "/api/reports/kpi?month=99999999999", "", owner().access_token).status, 400);
}

TEST(KpiMonth, BusinessMonthsAndWideningRanges) {
  // 23:30 UTC on 31 January is already 1 February at UTC+07:00.
  const auto m = reports::business_month_of(at(2025, 2, 1, 6) + 1800);
  EXPECT_EQ(m.year, 2025);
  EXPECT_EQ(m.month, 2);
  struct Case {
    int year, month;
    std::int64_t start, end;
  };
  // Both ends are inclusive, so a month ends one second before the next begins, also across the
  // year's end. Month 0 runs from 0 to just before January of that year. Other months outside 1 to
  // 12, and a year as far off as 40000, give the whole of time.
  const Case cases[] = {
      {2025, 12, at(2025, 12, 1, 0), at(2026, 1, 1, 0) - 1},
      {2025, 2, at(2025, 2, 1, 0), at(2025, 3, 1, 0) - 1},
      {2025, 0, 0, at(2025, 1, 1, 0) - 1},
      {2025, 13, 0, kEndOfTime},
      {2025, -1, 0, kEndOfTime},
      {40000, 5, 0, kEndOfTime},
  };
  for (const auto& c : cases) {
    const auto r = reports::business_month_range(c.year, c.month);
    EXPECT_EQ(r.start, c.start) << c.year << "-" << c.month;
    EXPECT_EQ(r.end, c.end) << c.year << "-" << c.month;
  }
}

// Covers groups whose figures are unusual: one with returns but no sales in the year, a product
// without a group, and a product pointing at a group that does not exist.
TEST(ProductGroups, ReturnsOnlyDanglingGroupsAndShares) {
  const int y = 2037;
  auto group = new_ulid();
  pool().query("INSERT INTO product_groups (id, name, created_at) VALUES ($1, 'Nhóm chỉ trả', 0)", {group});
  auto returned = make_product("Hàng nhóm trả", "cai");
  pool().query("UPDATE products SET product_group_id = $2 WHERE id = $1", {returned, group});
  auto loose = make_product("Hàng không nhóm", "cai");
  auto dangling = make_product("Hàng nhóm mất", "cai");
  {
    auto tx = pool().begin();  // a group id that names no group, as an old database may hold
    // In replica mode PostgreSQL does not fire the foreign key triggers, so the update below can
    // store an unknown group id. SET LOCAL ends with the transaction, so the pooled connection
    // goes back to normal checking after the commit.
    tx.exec("SET LOCAL session_replication_role = replica");
    tx.exec("UPDATE products SET product_group_id = 'nhom-da-xoa' WHERE id = $1", {dangling});
    tx.commit();
  }

  // The sale lies in the year before and the own-period return in this one, so the group enters
  // the report through the return alone.
  auto old = order_row({at(y - 1, 6, 1), 0});
  item_row(old, returned, "cai", 1, 100, 500);
  auto ret = return_row(old, at(y, 3, 1), true, 500, 500);
  pool().query("INSERT INTO sale_return_items (id, sale_return_id, product_id, quantity, unit_price, line_total) "
               "VALUES ($1, $2, $3, 1, 500, 500)",
               {new_ulid(), ret, returned});
  auto o = order_row({at(y, 3, 2), 0});
  item_row(o, loose, "cai", 2, 10, 300);
  item_row(o, dangling, "cai", 1, 10, 100);

  auto v = get_ok("/api/reports/revenue-by-product-group?" + year_of(y));
  // The total is 300 + 100 - 500 = -100. As it is not positive, the shares are 0 in all rows
  // instead of percentages with a reversed sign.
  EXPECT_EQ(num(v, "total_revenue"), -100);
  const auto& rows = v["data"].as_array();
  ASSERT_EQ(rows.size(), 3u) << v["data"].size();
  int none_rows = 0;
  for (const auto& r : rows) {
    EXPECT_EQ(num(r, "revenue_pct"), 0);
    if (str(r, "group_id") == "_none") {
      ++none_rows;
      EXPECT_EQ(str(r, "group_name"), "Không phân nhóm");
    }
  }
  // The product without a group and the one with the unknown group are both shown as "_none", but
  // as two separate rows.
  EXPECT_EQ(none_rows, 2);
  const auto* g = row_where(v["data"], "group_id", group);
  ASSERT_NE(g, nullptr);
  EXPECT_EQ(num(*g, "order_count"), 0);
  EXPECT_EQ(num(*g, "total_revenue"), -500);

  auto seller = staff("Không xem giá vốn nhóm");
  auto hidden = get_ok("/api/reports/revenue-by-product-group?" + year_of(y), seller.token);
  for (const auto& r : hidden["data"].as_array()) {
    EXPECT_TRUE(null_at(r, "total_cogs"));
    EXPECT_TRUE(null_at(r, "gross_profit"));
  }
}

// Checks the export down to its bytes: header, row order, escaping and rounding. The order is by
// employee name, newest first within a name, with orders that have no employee at the end.
TEST(Csv, GoldenBytesOrderAndEscaping) {
  const int y = 2038;
  const std::int64_t from = at(y, 1, 1, 0), to = at(y + 1, 1, 1, 0) - 1;
  // The name holds both a quote and a comma, so the field has to be quoted and its inner quotes
  // doubled. The other customer's name below starts like a spreadsheet formula and must come out
  // with an apostrophe in front.
  auto quoted = customer_row("Công ty \"A\", Ltd", unique_name("KHCSV"));
  auto code = pool().query("SELECT code FROM customers WHERE id = $1", {quoted})[0].str(0);
  auto b = staff("Bảo"), a = staff("An");
  auto plain = customer_row("=CMD()", unique_name("KHF"));
  // Revenue 2.5, paid 3.5 and remaining -0.3 are written as 2, 4 and -0, as the second line of the
  // export shows. This order is saved before the newer one of the same seller, yet has to follow
  // it.
  order_row({at(y, 3, 1), 2.5, a.id, plain, 0, 3.5, -0.3});
  order_row({at(y, 3, 2), 10, a.id, plain});
  order_row({at(y, 3, 3), 20, b.id, plain});
  order_row({at(y, 1, 31, 17), 1000000, std::nullopt, quoted, 0, 0, 1000000});

  auto r = api("GET", "/api/reports/sales-by-employee.csv?from_date=" + std::to_string(from) +
                          "&to_date=" + std::to_string(to),
               "", owner().access_token);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.header("content-type").value_or(""), "text/csv; charset=utf-8");
  const auto disposition = r.header("content-disposition").value_or("");
  // The name ends in a time stamp that changes with each request, so the fixed start is compared
  // and then the total length, with a sample stamp of the same width.
  EXPECT_EQ(disposition.rfind("attachment; filename=\"sales_by_employee_", 0), 0u) << disposition;
  EXPECT_EQ(disposition.size(), std::string("attachment; filename=\"sales_by_employee_20250301_093005.csv\"").size());

  const std::string header =
      "\xEF\xBB\xBFSố ĐH,Ngày,Mã KH,Tên KH,NV Sales,Tiền hàng,Chiết khấu,Doanh thu,VAT,Tổng,Đã thu,Còn lại,Trạng thái\n";
  // Three bytes of UTF-8 byte order mark and 122 bytes of text. Counting bytes catches a change in
  // how the accented letters of the literal are encoded, which would look the same on screen.
  ASSERT_EQ(header.size(), 3u + 122u);
  ASSERT_EQ(r.body.rfind(header, 0), 0u);
  std::vector<std::string> lines;
  // Cutting at line feeds works because no field in these rows contains one. The last row has to
  // end with a line feed as well, or the search fails.
  for (std::size_t p = header.size(); p < r.body.size();) {
    auto nl = r.body.find('\n', p);
    ASSERT_NE(nl, std::string::npos);
    lines.push_back(r.body.substr(p, nl - p));
    p = nl + 1;
  }
  ASSERT_EQ(lines.size(), 4u) << r.body;
  EXPECT_NE(lines[0].find(",02/03/" + std::to_string(y) + ","), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find(",'=CMD(),An,10,0,10,0,10,0,0,pending"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find(",An,2,0,2,0,2,4,-0,pending"), std::string::npos) << lines[1];
  EXPECT_NE(lines[2].find(",Bảo,20,"), std::string::npos) << lines[2];
  EXPECT_NE(lines[3].find(",31/01/" + std::to_string(y) + "," + code +
                          ",\"Công ty \"\"A\"\", Ltd\",,1000000,0,1000000,0,1000000,0,1000000,pending"),
            std::string::npos)
      << lines[3];

  auto own = api("GET", "/api/reports/sales-by-employee.csv?from_date=" + std::to_string(from) +
                            "&to_date=" + std::to_string(to),
                 "", b.token);
  ASSERT_EQ(own.status, 200);
  // The header and the caller's single order: the export is limited to own sales like the reports.
  EXPECT_EQ(std::count(own.body.begin(), own.body.end(), '\n'), 2) << own.body;

  auto empty = api("GET", "/api/reports/sales-by-employee.csv?" + year_of(1991), "", owner().access_token);
  EXPECT_EQ(empty.body, header);
}

TEST(CsvFields, EscapingAndAmounts) {
  // A leading =, +, -, @, tab or carriage return gets an apostrophe. Commas, quotes, line feeds
  // and carriage returns cause quoting, with inner quotes doubled. When both apply, the apostrophe
  // stands inside the quotes, as in the last two cases; a tab alone does not need quoting.
  const std::pair<const char*, const char*> texts[] = {
      {"", ""},           {"abc", "abc"},          {"a,b", "\"a,b\""},     {"a\"b", "\"a\"\"b\""},
      {"a\nb", "\"a\nb\""}, {"a\rb", "\"a\rb\""},    {"=1+1", "'=1+1"},      {"+1", "'+1"},
      {"-1", "'-1"},       {"@x", "'@x"},           {"\tx", "'\tx"},        {"\rx", "\"'\rx\""},
      {"=a,b", "\"'=a,b\""},
  };
  for (auto [in, out] : texts) EXPECT_EQ(reports::csv_text(in), out) << in;
  // Halves go to the even neighbour, so 2.5 gives 2 and 3.5 gives 4. A small negative keeps its
  // sign as -0. The value 1e20 exceeds a 64-bit integer and must still be written out in plain
  // digits.
  const std::pair<double, const char*> amounts[] = {{2.5, "2"}, {3.5, "4"}, {0.49, "0"}, {-0.3, "-0"},
                                                    {1000000, "1000000"}, {-1234.6, "-1235"}, {1e20, "100000000000000000000"}};
  for (auto [in, out] : amounts) EXPECT_EQ(reports::csv_amount(in), out) << in;
}

// Sales saved while the statement is asked for: revenue and cost always come from one state.
TEST(Concurrency, PnlNeverMixesTwoStates) {
  const int y = 2039;
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (int i = 0; i < 150; ++i) {
      // The order and its line are committed together, so each visible state has 300 of revenue
      // for 100 of cost. A report that read the two sums from different states would break this
      // ratio.
      auto tx = pool().begin();
      auto id = new_ulid();
      tx.exec("INSERT INTO sale_orders (id, order_no, order_date, customer_id, warehouse_id, revenue, created_at, "
              "updated_at) VALUES ($1, $1, $2, $3, $4, 300, 0, 0)",
              {id, at(y, 1, 1), cust(), store()});
      tx.exec("INSERT INTO sale_order_items (id, sale_order_id, product_id, unit, quantity, unit_price, line_total, "
              "cost_price) VALUES ($1, $2, $3, 'cai', 1, 300, 300, 100)",
              {new_ulid(), id, goods()});
      tx.commit();
    }
    done = true;
  });
  int answers = 0;
  // Keeps asking until the writer has finished, and at least five times, so that a fast writer
  // does not leave the check without answers.
  while (!done || answers < 5) {
    auto v = get_ok("/api/reports/pnl?" + year_of(y));
    // Holds for any number of committed sales, also none, so the test need not know how far the
    // writer has come.
    EXPECT_EQ(num(v["data"], "cogs") * 3, num(v["data"], "revenue"));
    ++answers;
  }
  // The thread uses y and done by reference and must end before they go out of scope. The loop
  // above uses EXPECT, since an ASSERT that returned early would destroy a thread not yet joined
  // and end the process.
  writer.join();
}

}  // namespace
}  // namespace korvani::test::sales_reports_test
