// Commissions over real HTTP against the real database: KPI tiers, commission rules and group
// rates with their overlap refusals, and the commission report's computation.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "api/stock_support.h"
#include "server/commissions/compute.h"
#include "server/commissions/tiers.h"
#include "server/db/settings.h"
#include "server/ids.h"
#include "server/time.h"

namespace korvani::test::commissions_test {
namespace {

KORVANI_LIVE_SERVER();

// Both bounds of a period are inclusive: J0..J1 is January with its last second, and J1 + 1 equals
// F0. The overlap cases rely on this, since a span starting at J1 clashes with January's and one
// starting at F0 does not.
constexpr std::int64_t J0 = 1735664400;  // 01/01/2025 00:00 at UTC+07:00
constexpr std::int64_t J1 = 1738342799;  // 31/01/2025 23:59:59
constexpr std::int64_t F0 = 1738342800;  // 01/02/2025 00:00
constexpr std::int64_t M0 = 1740762000;  // 01/03/2025 00:00
constexpr std::int64_t M1 = 1743440399;  // 31/03/2025 23:59:59
// The zone has a fixed offset, so adding whole days to a month's start lands on midnight there: M0
// + 10 * kDay is 11/03/2025 00:00.
constexpr std::int64_t kDay = 86400;

// Written straight into the table, with a password hash nobody can sign in with. Tests that need a
// session use create_user instead. The id is reused in the email, so two employees may share a
// full name.
std::string employee(const std::string& name, const std::string& role = "sales") {
  auto id = new_ulid();
  pool().query("INSERT INTO local_users (id, code, password_hash, full_name, role, email, created_at) "
               "VALUES ($1, $2, 'x', $3, $4, $1 || '@fixture', 1)",
               {id, unique_name("NVT"), name, role});
  return id;
}

// One customer for all orders, inserted on first use. Sharing it is harmless because the tests
// read the report by employee, not by customer.
const std::string& customer() {
  static const std::string id = [] {
    auto c = new_ulid();
    pool().query("INSERT INTO customers (id, code, name, created_at, updated_at) VALUES ($1, $2, 'Khách', 0, 0)",
                 {c, unique_name("KHT")});
    return c;
  }();
  return id;
}
const std::string& warehouse() {
  static const std::string id = make_warehouse("Kho hoa hồng");
  return id;
}

// The name begins with "Nhóm " and CreationListAndRefusals checks that prefix in the rule list, so
// keep it when changing this helper.
std::string product_group() {
  auto id = new_ulid();
  pool().query("INSERT INTO product_groups (id, code, name, created_at) VALUES ($1, $2, $3, 0)",
               {id, unique_name("NHT"), unique_name("Nhóm ")});
  return id;
}
std::string product(const std::optional<std::string>& group = std::nullopt) {
  auto id = make_product(unique_name("Hàng "), "cai");
  if (group) pool().query("UPDATE products SET product_group_id = $1 WHERE id = $2", {*group, id});
  return id;
}

// `revenue` and `vat` belong to the whole line, not to one unit. order() divides revenue by
// quantity to get the unit price, so quantity must not be 0: {item, 2, 1'000'000, 100'000} is
// stored with unit price 500,000 and line total 1,100,000.
struct Line {
  std::string product;
  double quantity = 1;
  double revenue = 0;  // before VAT
  double vat = 0;
  std::string unit = "cai";
};

// A sale order written as rows; `revenue` is the stored figure (already lowered by returns).
std::string order(const std::optional<std::string>& emp, std::int64_t date, const std::vector<Line>& lines,
                  bool paid, std::optional<double> revenue = std::nullopt) {
  auto id = new_ulid();
  double sum = 0, total = 0;
  // Two sums are kept apart: `sum` without VAT becomes the order's revenue, `total` with VAT is
  // what is paid or remains. An explicit `revenue` replaces only the first, so the lines and the
  // total still show the sale as it was before any return.
  for (const auto& l : lines) sum += l.revenue, total += l.revenue + l.vat;
  pool().query("INSERT INTO sale_orders (id, order_no, order_date, customer_id, warehouse_id, revenue, total, paid, "
               "remaining, status, employee_id, created_at, updated_at) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, "
               "'pending', $10, 0, 0)",
               {id, unique_name("BHT"), date, customer(), warehouse(), revenue.value_or(sum), total,
                paid ? total : 0.0, paid ? 0.0 : total, emp});
  for (const auto& l : lines)
    pool().query("INSERT INTO sale_order_items (id, sale_order_id, product_id, unit, quantity, unit_price, "
                 "vat_amount, line_total) VALUES ($1, $2, $3, $4, $5, $6, $7, $8)",
                 {new_ulid(), id, l.product, l.unit, l.quantity, l.revenue / l.quantity, l.vat, l.revenue + l.vat});
  return id;
}

// The commission that a sale save would have written for the order. order() bypasses that save, so
// an order has no product commission unless this is called for it.
void commission_row(const std::string& order_id, const std::string& product_id, double amount) {
  pool().query("INSERT INTO sale_commissions (id, sale_order_id, product_id, amount, created_at) "
               "VALUES ($1, $2, $3, $4, 0)",
               {new_ulid(), order_id, product_id, amount});
}

// Unlike Line, the price here is for one `unit`, and sale_return() multiplies it by the quantity
// to get the line's value.
struct ReturnLine {
  std::string product;
  double quantity = 1;
  double unit_price = 0;
  std::string unit = "cai";
};
// Writes only the return. It does not lower the order's stored revenue, so the caller passes
// order() the already lowered figure and the same difference here as `cut`: 1,000,000 of lines,
// 800,000 stored, cut 200,000. A missing cut is stored as NULL. With `ky_tra` set, the report is
// expected to book the return in its own period, otherwise in the order's.
void sale_return(const std::string& order_id, std::int64_t date, bool ky_tra, std::optional<double> cut,
                 const std::vector<ReturnLine>& lines) {
  auto id = new_ulid();
  pool().query("INSERT INTO sale_returns (id, return_no, return_date, sale_order_id, customer_id, warehouse_id, "
               "created_at, ky_tra, revenue_cut) VALUES ($1, $2, $3, $4, $5, $6, 0, $7, $8)",
               {id, unique_name("TLT"), date, order_id, customer(), warehouse(), ky_tra, cut});
  for (const auto& l : lines)
    pool().query("INSERT INTO sale_return_items (id, sale_return_id, product_id, quantity, unit_price, line_total, "
                 "unit) VALUES ($1, $2, $3, $4, $5, $6, $7)",
                 {new_ulid(), id, l.product, l.quantity, l.unit_price, l.quantity * l.unit_price, l.unit});
}

// The defaults are the baseline of the tests: product mode, unpaid orders counted, returns
// deducted, no monthly tiers, no fallback percentage. A test names only the fields it changes.
struct Settings {
  std::string mode = "product";
  bool paid_only = false;
  bool deduct_returns = true;
  bool monthly = false;
  bool single = false;
  std::string revenue_pct = "0";
};
// Writes all six settings on each call, including those the caller left at their defaults. The
// settings outlast a test, so a partial write would let one test's choice change the next one's
// figures.
void use(const Settings& s) {
  auto flag = [](bool b) { return std::string(b ? "true" : "false"); };
  db::store_setting(pool(), "commission_mode", s.mode, 0);
  db::store_setting(pool(), "commission_paid_only", flag(s.paid_only), 0);
  db::store_setting(pool(), "commission_deduct_returns", flag(s.deduct_returns), 0);
  db::store_setting(pool(), "commission_tier_monthly", flag(s.monthly), 0);
  db::store_setting(pool(), "commission_single_mode", flag(s.single), 0);
  db::store_setting(pool(), "commission_revenue_pct", s.revenue_pct, 0);
}

// Both ends of the range are sent as given and are inclusive. `as` is the token of the caller,
// which decides whose rows come back. The status is checked with EXPECT because ASSERT cannot be
// used in a function that returns a value.
json::Value report(std::int64_t from, std::int64_t to, const std::string& as = token()) {
  auto r = api("GET", "/api/reports/kpi-paid-only?from=" + std::to_string(from) + "&to=" + std::to_string(to), "",
               as);
  EXPECT_EQ(r.status, 200) << r.body;
  return parse_json(r.body);
}
// The row of one employee (null for orders without one); null when there is none.
json::Value row_of(const json::Value& answer, const std::optional<std::string>& emp) {
  for (const auto& row : answer.find("data")->as_array()) {
    auto id = row.find("employee_id");
    // Rows of orders without an employee carry a null id, so is_string() is tested before the text
    // is read.
    if (emp ? (id->is_string() && id->as_string() == *emp) : id->is_null()) return row;
  }
  return nullptr;
}

HttpResult post(const std::string& path, const std::string& body) { return api("POST", path, body, token()); }
// Takes the caller's token as well, so that the refusal of an account without the configuration
// right can be tested through the same path.
HttpResult put_rates(const std::string& body, const std::string& as = token()) {
  return api("PUT", "/api/product-commissions/group-rates", body, as);
}
// Without `to` the field is left out of the body, which means a tier with no end. The threshold
// must keep its fraction in the text, since the overlap cases turn on 100,000,000.4 against
// 100,000,000.5. The employee id is pasted in unescaped, so it may hold no quote or backslash.
std::string tier_body(const std::string& emp, double threshold, double pct, std::int64_t from,
                      std::optional<std::int64_t> to) {
  return R"({"employee_id":")" + emp + R"(","revenue_from":)" + num_text(threshold) + R"(,"pct":)" +
         num_text(pct) + R"(,"valid_from":)" + std::to_string(from) +
         (to ? R"(,"valid_to":)" + std::to_string(*to) : "") + "}";
}

// The refusal text is cut in two around the description of the tier already there: its percentage,
// start and end. That lets the cases check which tier was named, and that an open end reads "không
// thời hạn".
const std::string kTierClash = "Thời gian hiệu lực bị CHỒNG với bậc hoa hồng đang có của nhân viên này cùng ngưỡng "
                               "doanh thu (";
const std::string kTierAdvice = "). Hãy sửa ngày kết thúc của bậc cũ hoặc chọn khoảng thời gian khác.";

TEST(KpiTiers, CreationRefusesOverlapsWithinHalfADong) {
  const auto e = employee("Bậc A");
  const auto other = employee("Bậc B");
  // The cases run in order against one database, and later ones clash with tiers that earlier ones
  // created. Thresholds less than 0.5 apart count as the same: .4 is refused, while .5 is accepted
  // beside the first tier. A start at J1 still clashes, because the end day belongs to the tier;
  // F0 follows it without a gap.
  struct Case {
    std::string body;
    int status;
    std::string error;
  } cases[] = {
      {tier_body(e, 100'000'000, 2.5, J0, J1), 200, ""},
      {tier_body(e, 100'000'000.4, 3, J0 + 10, J0 + 20), 409, kTierClash + "2.5% từ 01/01/2025 đến 31/01/2025" + kTierAdvice},
      {tier_body(e, 100'000'000.5, 3, J0, J1), 200, ""},
      {tier_body(e, 100'000'000, 3, J1, std::nullopt), 409, kTierClash + "2.5% từ 01/01/2025 đến 31/01/2025" + kTierAdvice},
      {tier_body(e, 100'000'000, 5, F0, std::nullopt), 200, ""},
      {tier_body(e, 100'000'000, 4, F0 + 90 * kDay, F0 + 91 * kDay), 409, kTierClash + "5% từ 01/02/2025 đến không thời hạn" + kTierAdvice},
      {tier_body(other, 100'000'000, 1, J0, J1), 200, ""},
      {tier_body(e, 0, 0, J1, J1), 200, ""},
      {tier_body("  ", 1, 1, J0, J1), 400, "Phải chọn nhân viên"},
      {tier_body(e, -1, 1, J0, J1), 400, "Ngưỡng doanh thu không được âm"},
      {tier_body(e, 1, -1, J0, J1), 400, "Phần trăm hoa hồng không được âm"},
      {tier_body(e, 1, 1, J1, J0), 400, "Ngày kết thúc phải sau hoặc bằng ngày bắt đầu"},
      // The first failing check answers.
      {tier_body(" ", -1, -1, J1, J0), 400, "Phải chọn nhân viên"},
      {tier_body(e, -1, -1, J1, J0), 400, "Ngưỡng doanh thu không được âm"},
      {tier_body("khong-co-ai", 1, 1, J0, J1), 404, "Không tìm thấy nhân viên"},
  };
  for (const auto& c : cases) {
    auto r = post("/api/kpi-tiers", c.body);
    EXPECT_EQ(r.status, c.status) << c.body << " -> " << r.body;
    if (!c.error.empty()) {
      EXPECT_EQ(error_of(r), c.error) << c.body;
    }
  }
  // Four of the accepted cases are for this employee and the fifth is for the other one. A higher
  // count would mean that a refused request had left a row behind.
  EXPECT_EQ(pool().query("SELECT COUNT(*) FROM kpi_tiers WHERE employee_id = $1", {e})[0].i64(0), 4);

  // The list names the employee, newest start first; a tier goes by its id.
  auto list = api("GET", "/api/kpi-tiers", "", token());
  ASSERT_EQ(list.status, 200) << list.body;
  std::vector<std::int64_t> starts;
  std::string some_id;
  // Held in a local so that the parsed answer outlives the loop that reads from it.
  const auto tiers = data_of(list);
  for (const auto& t : tiers.as_array()) {
    starts.push_back(t.find("valid_from")->as_i64());
    // Of this employee's four tiers only the 5% one from F0 has no end, so this picks out exactly
    // one row, the one deleted below.
    if (str(t, "employee_id") == e && t.find("valid_to")->is_null()) {
      EXPECT_EQ(str(t, "employee_name"), "Bậc A");
      EXPECT_EQ(num(t, "pct"), 5);
      some_id = str(t, "id");
    }
  }
  // Sorted when read backwards means newest first, with equal starts allowed. The list holds the
  // tiers of other tests too, and the order must hold across them.
  EXPECT_TRUE(std::is_sorted(starts.rbegin(), starts.rend()));
  ASSERT_FALSE(some_id.empty());
  EXPECT_EQ(api("DELETE", "/api/kpi-tiers/" + some_id, "", token()).status, 200);
  auto again = api("DELETE", "/api/kpi-tiers/" + some_id, "", token());
  EXPECT_EQ(again.status, 404);
  EXPECT_EQ(error_of(again), "Không tìm thấy bậc hoa hồng");
}

// Calls the tier lookup directly in the test process, while the tiers themselves are created over
// HTTP. Two outcomes are easily confused: an employee with no tier valid on the date gets the
// fallback, but one who has a valid tier and has not reached its threshold gets nothing, even with
// a fallback set.
TEST(KpiTiers, TheTierThatApplies) {
  const auto ladder = employee("Thang bậc");
  const auto high = employee("Chỉ bậc cao");
  const auto none = employee("Không bậc");
  const auto ending = employee("Bậc hết hạn");
  ASSERT_EQ(post("/api/kpi-tiers", tier_body(ladder, 0, 1, J0, std::nullopt)).status, 200);
  ASSERT_EQ(post("/api/kpi-tiers", tier_body(ladder, 100'000'000, 2, J0, std::nullopt)).status, 200);
  ASSERT_EQ(post("/api/kpi-tiers", tier_body(high, 50'000'000, 4, J0, std::nullopt)).status, 200);
  ASSERT_EQ(post("/api/kpi-tiers", tier_body(ending, 0, 6, J0, J1)).status, 200);
  // An empty `expected` means no percentage applies. So the 50,000,000 tier with revenue of
  // 10,000,000 gives nothing rather than the fallback 3, and an employee without tiers gives
  // nothing when the fallback is 0. The last two cases show that the tier holds through J1 and is
  // gone one second later.
  struct Case {
    std::string employee;
    double revenue;
    std::int64_t date;
    double fallback;
    std::optional<double> expected;
  } cases[] = {
      {ladder, 99'999'999, J0 + kDay, 3, 1},
      {ladder, 100'000'000, J0 + kDay, 3, 2},
      {ladder, 100'000'000, J0 - 1, 3, 3},  // before any tier is valid the fallback applies
      {high, 10'000'000, J0 + kDay, 3, std::nullopt},
      {high, 50'000'000, J0 + kDay, 3, 4},
      {none, 10'000'000, J0 + kDay, 3, 3},
      {none, 10'000'000, J0 + kDay, 0, std::nullopt},
      {ending, 1, J1, 0, 6},
      {ending, 1, J1 + 1, 0, std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(commissions::kpi_tier_pct(pool(), c.employee, c.revenue, c.date, c.fallback), c.expected)
        << c.revenue << " at " << c.date;
  // The first instant is midnight at UTC+07:00 and the second is 05:13:20 of the same day. In UTC
  // both still fall on 14/11, so formatting without the offset would fail here.
  EXPECT_EQ(commissions::format_date_dmy(1699981200), "15/11/2023");
  EXPECT_EQ(commissions::format_date_dmy(1700000000), "15/11/2023");
  // December has to roll over into the next year. Months 13 and 0 must not be carried into a
  // neighbouring year: start 0 and end -1 are the bounds of an empty range.
  auto december = month_bounds(2025, 12);
  EXPECT_EQ(december.end + 1, 1767200400);  // 01/01/2026 00:00 at UTC+07:00
  EXPECT_EQ(month_bounds(2025, 13).start, 0);
  EXPECT_EQ(month_bounds(2025, 0).end, -1);
}

// A comma or a dot may mark the decimals and blanks around the number are ignored. Whatever is not
// wholly a plain number from 0 up counts as 0, so "2.5%" gives 0 and not 2.5. "inf", "nan" and
// "0x10" are listed because the C library's number parsing accepts them.
TEST(KpiTiers, SettingPercentageText) {
  const std::pair<std::string, double> cases[] = {
      {"2,5", 2.5}, {" 2.5 ", 2.5}, {"3", 3}, {"abc", 0}, {"-3", 0}, {"", 0}, {"2.5%", 0}, {"0", 0}, {"inf", 0},
      {"nan", 0}, {"0x10", 0}, {"1,2,3", 0}};
  for (const auto& [text, expected] : cases) EXPECT_EQ(commissions::parse_revenue_pct(text), expected) << text;
}

// `extra` is a raw piece of JSON naming the target and must end with a comma, because
// commission_type follows it directly. An empty `extra` makes a body with no target at all.
std::string rule_body(const std::string& extra, const std::string& type, double value, std::int64_t from,
                      std::optional<std::int64_t> to) {
  return "{" + extra + R"("commission_type":")" + type + R"(","value":)" + num_text(value) + R"(,"valid_from":)" +
         std::to_string(from) + (to ? R"(,"valid_to":)" + std::to_string(*to) : "") + "}";
}

TEST(CommissionRules, CreationListAndRefusals) {
  const auto p1 = product();
  const auto g1 = product_group();
  // Two ways to name a target: a bare product_id, which is taken as a product, and the pair
  // target_type and target_id, which can also name a group.
  const std::string on_p1 = R"("product_id":")" + p1 + R"(",)";
  const std::string on_g1 = R"("target_type":"group","target_id":")" + g1 + R"(",)";
  const std::string clash = "Thời gian hiệu lực bị CHỒNG với quy tắc hoa hồng đang có của ";
  const std::string advice = "). Hãy sửa ngày kết thúc của quy tắc cũ hoặc chọn khoảng thời gian khác.";
  // Order matters here too: the clashes are with rules created by earlier cases. A fixed amount
  // and a percentage on one target clash as well, and so does a rule of 0%. Type names are matched
  // by exact case, and a blank target_id is refused even when a product_id stands beside it.
  struct Case {
    std::string body;
    int status;
    std::string error;
  } cases[] = {
      {rule_body(on_p1, "fixed", 5000, J0, J1), 200, ""},
      {rule_body(on_p1, "pct", 3, J1, std::nullopt), 409, clash + "hàng này (5000đ/đơn vị cơ sở từ 01/01/2025 đến 31/01/2025" + advice},
      {rule_body(on_p1, "pct", 2.5, F0, std::nullopt), 200, ""},
      {rule_body(on_p1, "pct", 0, F0 + 400 * kDay, std::nullopt), 409, clash + "hàng này (2.5% từ 01/02/2025 đến không thời hạn" + advice},
      {rule_body(on_g1, "pct", 0, J0, std::nullopt), 200, ""},
      {rule_body(on_g1, "pct", 1, J1, J1), 409, clash + "nhóm hàng này (0% từ 01/01/2025 đến không thời hạn" + advice},
      {rule_body(on_p1, "PCT", 1, J0, J1), 400, "commission_type phải là 'pct' hoặc 'fixed'"},
      {rule_body(on_p1, "pct", -1, J0, J1), 400, "Giá trị hoa hồng không được âm"},
      {rule_body(on_p1, "pct", 1, J1, J0), 400, "Ngày kết thúc phải sau hoặc bằng ngày bắt đầu"},
      {rule_body(R"("target_type":"Group","target_id":"x",)", "pct", 1, J0, J1), 400, "target_type phải là 'product' hoặc 'group'"},
      {rule_body(R"("target_id":" ",)" + on_p1, "pct", 1, J0, J1), 400, "Phải chọn sản phẩm hoặc nhóm sản phẩm"},
      {rule_body("", "pct", 1, J0, J1), 400, "Phải chọn sản phẩm hoặc nhóm sản phẩm"},
      {rule_body(R"("product_id":"khong-co",)", "pct", 1, J0, J1), 404, "Không tìm thấy hàng hoá"},
      {rule_body(R"("target_type":"group","target_id":"khong-co",)", "pct", 1, J0, J1), 404, "Không tìm thấy nhóm sản phẩm"},
  };
  for (const auto& c : cases) {
    auto r = post("/api/product-commissions", c.body);
    EXPECT_EQ(r.status, c.status) << c.body << " -> " << r.body;
    if (!c.error.empty()) {
      EXPECT_EQ(error_of(r), c.error) << c.body;
    }
  }
  // A product rule and a group rule with the same id text never clash.
  pool().query("INSERT INTO product_groups (id, code, name, created_at) VALUES ($1, $2, 'Trùng mã', 0)",
               {p1, unique_name("NHT")});
  // The same id and the same dates as the first product rule above, so only the target's type
  // keeps the two apart.
  EXPECT_EQ(post("/api/product-commissions",
                 rule_body(R"("target_type":"group","target_id":")" + p1 + R"(",)", "pct", 1, J0, J1))
                .status,
            200);

  auto list = api("GET", "/api/product-commissions", "", token());
  ASSERT_EQ(list.status, 200) << list.body;
  int product_rules = 0, group_rules = 0;
  std::string rule_id;
  const auto rules = data_of(list);
  for (const auto& rule : rules.as_array()) {
    // The type has to be compared as well, because the group created above carries the product's
    // id. Two rules are left for the product: the fixed one of January and the 2.5% one from
    // February.
    if (str(rule, "target_id") == p1 && str(rule, "target_type") == "product") {
      ++product_rules;
      EXPECT_EQ(str(rule, "target_code"), code_of(p1));
      rule_id = str(rule, "id");
    }
    if (str(rule, "target_id") == g1) {
      ++group_rules;
      EXPECT_TRUE(rule.find("target_code")->is_null());
      EXPECT_EQ(str(rule, "target_name").rfind("Nhóm ", 0), 0u);
    }
  }
  EXPECT_EQ(product_rules, 2);
  EXPECT_EQ(group_rules, 1);
  // A group rule is found by target_id alone and leaves product_id NULL.
  EXPECT_EQ(pool().query("SELECT COUNT(*) FROM product_commissions WHERE target_id = $1 AND product_id IS NULL",
                         {g1})[0].i64(0),
            1);
  EXPECT_EQ(api("DELETE", "/api/product-commissions/" + rule_id, "", token()).status, 200);
  auto gone = api("DELETE", "/api/product-commissions/" + rule_id, "", token());
  EXPECT_EQ(gone.status, 404);
  EXPECT_EQ(error_of(gone), "Không tìm thấy quy tắc hoa hồng");
}

// A group without a rate still has its row, with a null pct; the null value returned at the end
// means that the group is not listed at all.
json::Value group_row(const std::string& group_id) {
  auto r = api("GET", "/api/product-commissions/group-rates", "", token());
  EXPECT_EQ(r.status, 200) << r.body;
  const auto groups = data_of(r);
  for (const auto& g : groups.as_array())
    if (str(g, "group_id") == group_id) return g;
  return nullptr;
}
std::string rate_item(const std::string& group, std::optional<std::string> pct) {
  return R"({"group_id":")" + group + "\"" + (pct ? ",\"pct\":" + *pct : "") + "}";
}
// The last character tells whether an item came before: after the opening bracket no comma is
// needed, after an item's closing brace one is.
std::string rates(std::initializer_list<std::string> items) {
  std::string out = R"({"rates":[)";
  for (const auto& i : items) out += (out.back() == '[' ? "" : ",") + i;
  return out + "]}";
}
double updated(const HttpResult& r) { return num(data_of(r), "updated"); }

// Follows one group through its first rate, a change, a second change on the same day and a
// clearing. Each step starts from the rows the previous one left, so the steps cannot be
// reordered, and the group must have no rate when the test begins.
TEST(GroupRates, DatedHistoryOfOneGroup) {
  const std::string g = "seed_pg_hh";
  auto r = put_rates(rates({rate_item(g, "5")}));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(updated(r), 1);
  EXPECT_EQ(num(group_row(g), "pct"), 5);
  // A group's first rate is valid from 0, so it also covers orders dated before it was entered.
  // The next save differs by far less than a real change and must count as none.
  EXPECT_EQ(num(group_row(g), "valid_from"), 0);
  EXPECT_EQ(updated(put_rates(rates({rate_item(g, "5.0000000001")}))), 0);

  // The valid 7 comes first in each of these requests, yet it must not be stored: one bad item
  // refuses the whole request. The checks after the loop confirm that the rate is still 5 and
  // still a single row.
  auto unknown = put_rates(rates({rate_item(g, "7"), rate_item("nope", "7")}));
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(error_of(unknown), "Không tìm thấy nhóm sản phẩm");
  for (const char* bad : {"100.5", "-1"}) {
    auto refused = put_rates(rates({rate_item(g, "7"), rate_item(g, bad)}));
    EXPECT_EQ(refused.status, 400) << bad;
    EXPECT_EQ(error_of(refused), "Phần trăm hoa hồng phải từ 0 đến 100");
  }
  EXPECT_EQ(num(group_row(g), "pct"), 5);
  EXPECT_EQ(pool().query("SELECT COUNT(*) FROM group_commission_rates WHERE product_group_id = $1", {g})[0].i64(0), 1);

  // A change takes effect at the start of the business day. The old row is closed one second
  // earlier, at today - 1, so no instant has two rates or none.
  const std::int64_t today = business_day_start(unix_now());
  EXPECT_EQ(updated(put_rates(rates({rate_item(g, "7")}))), 1);
  EXPECT_EQ(num(group_row(g), "pct"), 7);
  EXPECT_EQ(num(group_row(g), "valid_from"), today);
  EXPECT_EQ(pool().query("SELECT valid_to FROM group_commission_rates WHERE product_group_id = $1 AND valid_from = 0",
                         {g})[0].i64(0),
            today - 1);

  // An order of yesterday keeps 5, one of today takes 7.
  const auto seller = employee("Bán nhóm");
  const auto item = product(g);
  order(seller, today - 3600, {{item, 1, 1'000'000}}, true);
  order(seller, unix_now(), {{item, 1, 1'000'000}}, true);
  use({.mode = "group_pct"});
  // The two orders are 1,000,000 each, one at 23:00 yesterday and one now: 5% gives 50,000 and 7%
  // gives 70,000. The range runs a minute past now so that today's order is surely inside it.
  auto row = row_of(report(today - kDay, unix_now() + 60), seller);
  EXPECT_EQ(num(row, "total_commission"), 120'000);

  // A second change on the same day overwrites the row that starts today, so the history stays at
  // two rows.
  EXPECT_EQ(updated(put_rates(rates({rate_item(g, "8")}))), 1);
  EXPECT_EQ(pool().query("SELECT COUNT(*) FROM group_commission_rates WHERE product_group_id = $1", {g})[0].i64(0), 2);
  EXPECT_EQ(num(group_row(g), "pct"), 8);
  // Clearing removes the row that starts today and keeps the closed one, so earlier orders still
  // find their 5%. Saving 0 for a group without a rate then changes nothing.
  EXPECT_EQ(updated(put_rates(rates({rate_item(g, std::nullopt)}))), 1);
  EXPECT_TRUE(group_row(g).find("pct")->is_null());
  EXPECT_TRUE(group_row(g).find("valid_from")->is_null());
  EXPECT_EQ(pool().query("SELECT COUNT(*) FROM group_commission_rates WHERE product_group_id = $1", {g})[0].i64(0), 1);
  EXPECT_EQ(updated(put_rates(rates({rate_item(g, "0")}))), 0);
}

// The rate sent is one the other tests save successfully, so the 403 can only come from the
// account's rights. Reading the setup lists is guarded as well as writing them.
TEST(GroupRates, ConfigurationRightGuardsTheSetupScreens) {
  const auto clerk = sign_in(create_user("nv.hoahong", "sales")).access_token;
  auto save = put_rates(rates({rate_item("seed_pg_hh", "5")}), clerk);
  EXPECT_EQ(save.status, 403) << save.body;
  for (const char* path : {"/api/kpi-tiers", "/api/product-commissions/group-rates"})
    EXPECT_EQ(api("GET", path, "", clerk).status, 403) << path;
}

// The check for an overlap and the insert must act as one step on the server. If they did not, two
// requests arriving together could both find the span free and both be stored.
TEST(Commissions, SimultaneousCreationsForOneTarget) {
  const auto e = employee("Song song");
  const auto p = product();
  const auto g = product_group();
  for (int round = 0; round < 3; ++round) {
    // Rounds lie 1000 days apart while each span lasts ten seconds, so a round can only clash with
    // itself.
    const std::int64_t from = J0 + round * 1000 * kDay;
    std::vector<std::pair<std::string, std::string>> races = {
        {"/api/kpi-tiers", tier_body(e, 1000, 1, from, from + 10)},
        {"/api/product-commissions", rule_body(R"("product_id":")" + p + R"(",)", "pct", 1, from, from + 10)}};
    for (const auto& [path, body] : races) {
      // Each thread writes its own element and both are joined before the reads. The lower status
      // being 200 and the higher 409 means that exactly one request won and the other was refused
      // as an overlap, not failed in some other way.
      int statuses[2] = {0, 0};
      std::thread a([&] { statuses[0] = post(path, body).status; });
      std::thread b([&] { statuses[1] = post(path, body).status; });
      a.join();
      b.join();
      EXPECT_EQ(std::min(statuses[0], statuses[1]), 200) << path;
      EXPECT_EQ(std::max(statuses[0], statuses[1]), 409) << path;
    }
  }
  // Rate saves replace each other instead of clashing, so either may end up as the current one and
  // the statuses are not compared. What must hold is that a single row is left open.
  std::thread a([&] { put_rates(rates({rate_item(g, "5")})); });
  std::thread b([&] { put_rates(rates({rate_item(g, "6")})); });
  a.join();
  b.join();
  EXPECT_EQ(pool().query("SELECT COUNT(*) FROM group_commission_rates WHERE product_group_id = $1 AND valid_to IS NULL",
                         {g})[0].i64(0),
            1);
}

// A group at `pct` %, a tier of `tier_pct` % from 0 for the employee.
std::string rated_group(const std::string& pct) {
  // The first rate of a new group is valid from 0, which is why it applies to the orders of 2025
  // in the tests below.
  auto g = product_group();
  EXPECT_EQ(put_rates(rates({rate_item(g, pct)})).status, 200);
  return g;
}
// Valid from 0 and without an end, so the tier covers any date and any revenue from 0 up.
void tier_from_zero(const std::string& emp, double pct) {
  ASSERT_EQ(post("/api/kpi-tiers", tier_body(emp, 0, pct, 0, std::nullopt)).status, 200);
}

// VAT stays out of both parts: on 1,000,000 before VAT the group's 5% gives 50,000 and the tier's
// 1% gives 10,000, together a payout of 60,000. With the 100,000 of VAT included they would be
// 55,000 and 11,000.
TEST(Commissions, GroupModeWithTierOnAnUnpaidOrder) {
  const auto e = employee("Nhân viên E");
  const auto item = product(rated_group("5"));
  tier_from_zero(e, 1);
  order(e, M0 + 10 * kDay, {{item, 2, 1'000'000, 100'000}}, false);
  use({.mode = "group_pct", .paid_only = false});
  auto answer = report(M0, M1);
  EXPECT_EQ(answer.find("paid_only")->as_bool(), false);
  EXPECT_EQ(answer.find("from")->as_i64(), M0);
  auto row = row_of(answer, e);
  ASSERT_FALSE(row.is_null()) << json::write(answer);
  EXPECT_EQ(num(row, "paid_invoices"), 1);
  EXPECT_EQ(num(row, "total_revenue"), 1'000'000);
  EXPECT_EQ(num(row, "total_commission"), 50'000);
  EXPECT_EQ(num(row, "tier_pct"), 1);
  EXPECT_EQ(num(row, "tier_commission"), 10'000);
  EXPECT_EQ(num(row, "payout"), 60'000);
  EXPECT_EQ(str(row, "employee_name"), "Nhân viên E");
  EXPECT_EQ(str(row, "commission_mode"), "group_pct");
  EXPECT_TRUE(row.find("tier_months")->as_array().empty());

  // Paid-only: nothing until the order is paid.
  use({.mode = "group_pct", .paid_only = true});
  // This employee's only order is unpaid, so the row disappears altogether instead of showing
  // zeros. Once the order is marked as paid the same figures return.
  EXPECT_TRUE(row_of(report(M0, M1), e).is_null());
  pool().query("UPDATE sale_orders SET paid = total, remaining = 0 WHERE employee_id = $1", {e});
  EXPECT_EQ(num(row_of(report(M0, M1), e), "payout"), 60'000);
}

TEST(Commissions, PayoutByModeAndSingleMode) {
  const auto e = employee("Theo chế độ");
  const auto item = product(rated_group("5"));
  tier_from_zero(e, 1);
  commission_row(order(e, M0 + 5 * kDay, {{item, 1, 1'000'000}}, true), item, 30'000);
  // One order of 1,000,000 has three possible commissions: 30,000 from its stored row, 50,000 from
  // the group's 5% and 10,000 from the 1% tier. Single mode pays just the one its mode names;
  // otherwise the tier is added to the base, which in revenue_tier mode is the stored row. Blanks
  // around a mode are ignored, but "Group_pct" is not recognised and counts as product.
  struct Case {
    std::string mode;
    bool single;
    double base, tier, payout;
  } cases[] = {
      {"product", true, 30'000, 0, 30'000},       {"product", false, 30'000, 10'000, 40'000},
      {"group_pct", true, 50'000, 0, 50'000},     {"group_pct", false, 50'000, 10'000, 60'000},
      {"revenue_tier", true, 0, 10'000, 10'000},  {"revenue_tier", false, 30'000, 10'000, 40'000},
      {" group_pct ", true, 50'000, 0, 50'000},   {"Group_pct", true, 30'000, 0, 30'000},
  };
  for (const auto& c : cases) {
    use({.mode = c.mode, .single = c.single});
    auto row = row_of(report(M0, M1), e);
    EXPECT_EQ(num(row, "total_commission"), c.base) << c.mode << " " << c.single;
    EXPECT_EQ(num(row, "tier_commission"), c.tier) << c.mode << " " << c.single;
    EXPECT_EQ(num(row, "payout"), c.payout) << c.mode << " " << c.single;
  }
}

// The fallback percentage is for employees without a tier: 2.5% of 1,000,000 is 25,000. Orders
// with nobody assigned get their own row but no tier money. Other tests may add to that shared
// row, so its revenue is not checked.
TEST(Commissions, OrdersWithoutEmployeeAndTheFallbackPercentage) {
  const auto item = product();
  order(std::nullopt, M0 + kDay, {{item, 1, 700'000}}, true);
  const auto e = employee("Không có bậc");
  order(e, M0 + kDay, {{item, 1, 1'000'000}}, true);
  use({.revenue_pct = " 2,5 "});
  auto answer = report(M0, M1);
  auto unknown = row_of(answer, std::nullopt);
  ASSERT_FALSE(unknown.is_null());
  EXPECT_EQ(str(unknown, "employee_name"), "Không gán");
  EXPECT_EQ(num(unknown, "tier_pct"), 0);
  EXPECT_EQ(num(unknown, "tier_commission"), 0);
  auto row = row_of(answer, e);
  EXPECT_EQ(num(row, "tier_pct"), 2.5);
  EXPECT_EQ(num(row, "tier_commission"), 25'000);
  use({.revenue_pct = "2.5%"});
  EXPECT_EQ(num(row_of(report(M0, M1), e), "tier_pct"), 0);
}

std::string month_text(const json::Value& m) { return str(m, "month"); }

// With monthly tiers, the percentage is chosen on the revenue of the whole calendar month but paid
// only on the part inside the report's range. The orders of 10/03 and 25/04 lie outside the range
// and serve just to lift their months over the 2,000,000 threshold.
TEST(Commissions, MonthlyTiersOnWholeMonthRevenue) {
  const std::int64_t from = M0 + 14 * kDay;                          // 15/03
  const std::int64_t to = M1 + 1 + 19 * kDay + kDay - 1;               // 20/04 23:59:59
  const auto e = employee("Theo tháng");
  const auto item = product();
  tier_from_zero(e, 1);
  // Two million is reached in March; that tier starts on 16/03, the middle of the month.
  ASSERT_EQ(post("/api/kpi-tiers", tier_body(e, 2'000'000, 2, M0 + 15 * kDay, std::nullopt)).status, 200);
  order(e, M0 + 9 * kDay, {{item, 1, 1'500'000}}, true);       // 10/03, outside the range
  order(e, M0 + 15 * kDay, {{item, 1, 1'000'000}}, true);      // 16/03
  order(e, M1 + 1 + 4 * kDay, {{item, 1, 500'000}}, true);     // 05/04
  order(e, M1 + 1 + 24 * kDay, {{item, 1, 9'000'000}}, true);  // 25/04, outside the range
  use({.monthly = true});
  auto row = row_of(report(from, to), e);
  ASSERT_FALSE(row.is_null());
  EXPECT_EQ(num(row, "total_revenue"), 1'500'000);
  EXPECT_EQ(num(row, "paid_invoices"), 2);
  const auto& months = row.find("tier_months")->as_array();
  ASSERT_EQ(months.size(), 2u) << json::write(row);
  EXPECT_EQ(month_text(months[0]), "2025-03");
  // March reaches 1,500,000 + 1,000,000 = 2,500,000, so 2% applies to the 1,000,000 in range and
  // gives 20,000. The 2% tier starts on 16/03, so a lookup dated at the first of the month would
  // give 1% instead.
  EXPECT_EQ(num(months[0], "month_revenue"), 2'500'000);
  EXPECT_EQ(num(months[0], "revenue"), 1'000'000);
  EXPECT_EQ(num(months[0], "pct"), 2);
  EXPECT_EQ(num(months[0], "commission"), 20'000);
  EXPECT_EQ(month_text(months[1]), "2025-04");
  EXPECT_EQ(num(months[1], "month_revenue"), 9'500'000);
  // April's tier is chosen on the whole month, the order of 25/04 included.
  EXPECT_EQ(num(months[1], "pct"), 2);
  // 2% of the 500,000 in range. On that part alone April would stay below the threshold and get
  // 1%, which is 5,000.
  EXPECT_EQ(num(months[1], "commission"), 10'000);
  EXPECT_EQ(num(row, "tier_commission"), 30'000);
  EXPECT_EQ(num(row, "tier_pct"), 2);

  // Single mode pays only the product commission; the months still show their own tiers.
  use({.monthly = true, .single = true});
  auto single = row_of(report(from, to), e);
  EXPECT_EQ(num(single, "tier_commission"), 0);
  EXPECT_EQ(num(single, "tier_pct"), 0);
  EXPECT_EQ(num(single, "payout"), 0);
  ASSERT_EQ(single.find("tier_months")->as_array().size(), 2u);
  EXPECT_EQ(num(single.find("tier_months")->as_array()[0], "commission"), 20'000);
}

// A sale of 10 units in March has 2 of them returned in April. With ky_tra the report adds the cut
// back to March (800,000 + 200,000) and takes it off April; without it March carries the loss.
// Over both months the two ways must agree.
TEST(Commissions, ReturnsInTheirOwnPeriodOrInTheOrders) {
  const std::int64_t april = M1 + 1;
  for (bool ky_tra : {true, false}) {
    const auto e = employee(ky_tra ? "Trả kỳ trả" : "Trả kỳ bán");
    const auto item = product();
    // The stored revenue already carries the return's cut.
    const auto o = order(e, M0 + 9 * kDay, {{item, 10, 1'000'000}}, true, 800'000);
    // Stored as it was at the sale, for all ten units. The report takes off the returned share
    // itself: 2 of 10 units is 20,000, which leaves 80,000.
    commission_row(o, item, 100'000);
    sale_return(o, april + 4 * kDay, ky_tra, 200'000, {{item, 2, 100'000}});
    use({.monthly = true, .single = true});
    auto march = row_of(report(M0, M1), e);
    EXPECT_EQ(num(march, "total_revenue"), ky_tra ? 1'000'000 : 800'000) << ky_tra;
    EXPECT_EQ(num(march, "total_commission"), ky_tra ? 100'000 : 80'000) << ky_tra;
    auto both = row_of(report(M0, april + 29 * kDay), e);
    EXPECT_EQ(num(both, "total_revenue"), 800'000) << ky_tra;
    EXPECT_EQ(num(both, "total_commission"), 80'000) << ky_tra;
    const auto& months = both.find("tier_months")->as_array();
    // Only a return booked in its own period gives April an entry, and that entry is negative
    // because April has no sales to set against it.
    ASSERT_EQ(months.size(), ky_tra ? 2u : 1u) << json::write(both);
    EXPECT_EQ(num(months[0], "revenue"), ky_tra ? 1'000'000 : 800'000);
    if (ky_tra) {
      EXPECT_EQ(num(months[1], "revenue"), -200'000);
    }
  }
}

TEST(Commissions, ReturnedGoodsComeOffTheCommissions) {
  const auto e = employee("Hàng trả lại");
  const auto item = product(rated_group("10"));
  const auto feb = order(e, F0 + 3 * kDay, {{item, 3, 1'500'000}}, true);
  commission_row(feb, item, 150'000);
  commission_row(order(e, M0 + 3 * kDay, {{item, 2, 1'000'000}}, true), item, 100'000);
  // All of February's goods come back in March, booked in March, with no stored cut.
  sale_return(feb, M0 + 5 * kDay, true, std::nullopt, {{item, 3, 500'000}});
  // March earns 100,000 and loses the 150,000 of February's returned goods. In product mode the
  // result is held at 0, while in group mode, where 10% of 1,000,000 meets 10% of 1,500,000, it
  // goes down to -50,000. Without a stored cut the full value of the return counts.
  use({.mode = "product"});
  EXPECT_EQ(num(row_of(report(M0, M1), e), "total_commission"), 0);
  use({.mode = "group_pct"});
  EXPECT_EQ(num(row_of(report(M0, M1), e), "total_commission"), -50'000);

  // A cut of half the returned value takes half the group commission of those lines.
  const auto half = employee("Trả một nửa");
  const auto o = order(half, M0 + 3 * kDay, {{item, 2, 1'000'000}}, true, 750'000);
  // One unit worth 500,000 comes back, but revenue was cut by only 250,000, half of it. The group
  // commission lost is therefore 10% of 500,000 times one half, which is 25,000 and not 50,000.
  sale_return(o, M0 + 4 * kDay, false, 250'000, {{item, 1, 500'000}});
  EXPECT_EQ(num(row_of(report(M0, M1), half), "total_commission"), 100'000 - 25'000);
}

TEST(Commissions, ReturnedShareComparesBaseUnits) {
  const auto e = employee("Theo hộp");
  const auto item = product();
  add_unit(item, "hop", 12);
  const auto o = order(e, M0 + 2 * kDay, {{item, 2, 240'000, 0, "hop"}}, true);
  commission_row(o, item, 24'000);
  // Sold as 2 boxes of 12 and returned as 6 pieces: 6 of 24 is a quarter, so 24,000 falls to
  // 18,000. Comparing the bare quantities, 6 against 2, would make it look as if more came back
  // than was sold.
  sale_return(o, M0 + 3 * kDay, false, 60'000, {{item, 6, 10'000, "cai"}});
  use({});
  EXPECT_EQ(num(row_of(report(M0, M1), e), "total_commission"), 18'000);
}

TEST(Commissions, StaffSeeOnlyTheirOwnRow) {
  // Created with create_user and not employee(), because this account has to sign in and ask for
  // the report itself.
  auto me = sign_in(create_user("nv.xem.rieng", "sales"));
  const auto other = employee("Người khác");
  const auto item = product();
  order(me.id, M0 + kDay, {{item, 1, 100'000}}, true);
  order(other, M0 + kDay, {{item, 1, 100'000}}, true);
  use({});
  auto answer = report(M0, M1, me.access_token);
  const auto& rows = answer.find("data")->as_array();
  ASSERT_EQ(rows.size(), 1u) << json::write(answer);
  EXPECT_EQ(str(rows[0], "employee_id"), me.id);
  // The same range read with the default token shows several rows, so the single row above comes
  // from the account's limits and not from a lack of data.
  EXPECT_GT(report(M0, M1).find("data")->as_array().size(), 1u);
}

// The sale save and the commission computation read the mode through one reader: a mode stored
// with blanks around it (PUT /api/settings/system stores what it is sent) is the same mode for
// the rows written at the save and for the report that reads them.
TEST(CommissionMode, APaddedModeIsOneModeForTheSaleSaveAndTheReport) {
  const auto group = product_group();
  const auto p = product(group);
  // A 2% rule on the product and a 5% rate on its group, so the two modes give different sums on
  // the same sale: 20,000 and 50,000. Both are valid from 0 and so cover the order dates used
  // below.
  pool().query("INSERT INTO product_commissions (id, product_id, commission_type, value, valid_from, created_at, "
               "target_type, target_id) VALUES ($1, NULL, 'pct', 2, 0, 0, 'product', $2)",
               {new_ulid(), p});
  pool().query("INSERT INTO group_commission_rates (id, product_group_id, pct, valid_from, created_at) "
               "VALUES ($1, $2, 5, 0, 0)",
               {new_ulid(), group});
  // The test sells from a warehouse into which it has received none of the goods, and the save
  // goes through the real stock rules.
  set_setting("allow_negative_stock", "true");
  struct Case {
    std::string stored, mode;
    double rows;        // the sum of the rows written at the save
    double commission;  // total_commission in the report
  };
  // The save writes the product commission in group mode too, so its rows sum to 20,000 while the
  // report pays 50,000 from the group's rate. In revenue_tier mode no rows are written, and the
  // report has no base either. The last case has a blank on one side only.
  const Case cases[] = {
      {" group_pct ", "group_pct", 20'000, 50'000},
      {" revenue_tier ", "revenue_tier", 0, 0},
      {"\tproduct\n", "product", 20'000, 20'000},
      {" group_pct", "group_pct", 20'000, 50'000},
  };
  std::int64_t day = M0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    use({.mode = c.stored, .paid_only = false});
    const auto e = employee("Nhân viên " + c.mode);
    // Each case has a day and an employee of its own, so the one-day report holds just the order
    // that was saved under that mode.
    day += kDay;
    // Goes through the real sale save, unlike order(), because the rows written at the save are
    // half of what is compared.
    auto saved = post("/api/sales", R"({"customer_id":")" + customer() + R"(","warehouse_id":")" + warehouse() +
                                        R"(","employee_id":")" + e + R"(","order_date":)" + std::to_string(day) +
                                        R"(,"items":[{"product_id":")" + p +
                                        R"(","unit":"cai","quantity":1,"unit_price":1000000}]})");
    ASSERT_EQ(saved.status, 200) << saved.body;
    // SUM over no rows is NULL in SQL, which is what the revenue_tier case would give, so COALESCE
    // turns it into 0.
    const double rows = pool().query("SELECT COALESCE(SUM(amount), 0)::float8 FROM sale_commissions WHERE "
                                     "sale_order_id = $1",
                                     {str(data_of(saved), "id")})[0]
                            .f64(0);
    EXPECT_EQ(rows, c.rows);
    auto row = row_of(report(day, day + kDay - 1), e);
    ASSERT_FALSE(row.is_null());
    EXPECT_EQ(str(row, "commission_mode"), c.mode);
    EXPECT_EQ(num(row, "total_commission"), c.commission);
    // Only in product mode is the report's base the rows themselves, so only there must the two
    // figures be equal.
    if (c.mode == "product") {
      EXPECT_EQ(num(row, "total_commission"), rows);
    }
  }
  set_setting("allow_negative_stock", std::nullopt);
  use({});
}

}  // namespace
}  // namespace korvani::test::commissions_test
