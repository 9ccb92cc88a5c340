// The VAT repair tool over real HTTP against the real database: orders with returns whose
// stored figures drifted, the recomputation from lines, fees and returns, the rewrite with its
// audit row and debt change, access, closed months, and applies racing receipts and each other.
#include <gtest/gtest.h>

#include <cmath>
#include <thread>

#include "api/sales_support.h"
#include "server/db/pool.h"
#include "server/handlers/admin_tools/vat_repair.h"
#include "server/ids.h"

namespace korvani::test::vat_repair_test {
using selling::account;
using selling::customer;
using selling::customer_debt;
using selling::item;
using selling::kD1;
using selling::kDay;
using selling::order;
namespace {

KORVANI_LIVE_SERVER();

// The month of this date is locked by no test here, so an order dated kJan2030 stays repairable;
// the closed-month test uses kMar2031 instead.
constexpr std::int64_t kJan2030 = kD1;
// Well inside March 2031, away from both ends of the month, so the lock row for year 2031, month 3
// covers it in any time zone.
constexpr std::int64_t kMar2031 = 1931230800;  // 2031-03-15 UTC
constexpr const char* kPreview = "/api/tools/vat-repair/preview";
constexpr const char* kApply = "/api/tools/vat-repair/apply";

std::string supplier(const std::string& name) {
  auto id = new_ulid();
  // The id doubles as the code ($1 twice), which keeps codes distinct even when two tests use the
  // same supplier name.
  pool().query("INSERT INTO suppliers (id, code, name, created_at, updated_at) VALUES ($1, $1, $2, 0, 0)", {id, name});
  return id;
}
// Created on the first call and then shared by the tests here. Being a function-local static, it
// runs no query while the program is still loading.
const std::string& warehouse() {
  static const std::string id = make_warehouse(unique_name("Kho sửa VAT "));
  return id;
}

// A sale order written straight into the tables: one line per (quantity, price, vat%) with
// its stored figures as given, for drift the API would never produce.
struct SaleFixture {
  // The customer is kept because a return row and a receipt must name the same one as the order.
  std::string id, no, customer;
};
// Writes the figures exactly as given, with no check that they agree with each other, and adds no
// lines; callers follow up with sale_line and stored_return. Each call makes its own customer, so
// one order's debt never mixes with another's.
SaleFixture stored_sale(std::int64_t date, double revenue, double vat, double total, double paid, double remaining,
                        const std::string& status = "pending") {
  SaleFixture f{new_ulid(), unique_name("BHV-"), customer("Khách sửa VAT")};
  pool().query(
      "INSERT INTO sale_orders (id, order_no, order_date, customer_id, warehouse_id, revenue, vat_total, total, paid, "
      "remaining, status, created_at, updated_at) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, 0, 0)",
      {f.id, f.no, date, f.customer, warehouse(), revenue, vat, total, paid, remaining, status});
  return f;
}
// Unlike the order's header, a line's figures are always consistent: VAT is taken on the net after
// discount, and both discount and VAT are rounded to whole units. For 4 × 50,000 at 10 % off and 8
// % VAT: net 180,000, tax 14,400, line_total 194,400.
void sale_line(const std::string& order, const std::string& product, double qty, double price, double vat_pct,
               double discount_pct = 0) {
  const double gross = qty * price, net = gross - std::round(gross * discount_pct / 100);
  const double tax = std::round(net * vat_pct / 100);
  pool().query(
      "INSERT INTO sale_order_items (id, sale_order_id, product_id, unit, quantity, unit_price, discount_pct, vat_pct, "
      "vat_amount, line_total) VALUES ($1, $2, $3, '', $4, $5, $6, $7, $8, $9)",
      {new_ulid(), order, product, qty, price, discount_pct, vat_pct, tax, net + tax});
}
// The return's total is passed separately from its line's quantity and price, so a case can make
// the two disagree. The order's own row is left alone: its stored figures still ignore the return,
// and that gap is the drift the tool has to find.
void stored_return(const SaleFixture& order, double total, const std::string& product, double qty, double price) {
  const auto id = new_ulid();
  pool().query(
      "INSERT INTO sale_returns (id, return_no, return_date, customer_id, warehouse_id, sale_order_id, total, "
      "created_at) VALUES ($1, $2, $3, $4, $5, $6, $7, 0)",
      {id, unique_name("THV-"), kJan2030, order.customer, warehouse(), order.id, total});
  // The line holds only quantity × price, with no discount or VAT of its own; those rates have to
  // come from the order's matching line.
  pool().query(
      "INSERT INTO sale_return_items (id, sale_return_id, product_id, quantity, unit_price, line_total) VALUES ($1, $2, "
      "$3, $4, $5, $6)",
      {new_ulid(), id, product, qty, price, qty * price});
}

HttpResult preview(const std::string& tok = token()) { return api("GET", kPreview, "", tok); }
HttpResult post_apply(const std::string& body, const std::string& tok = token()) {
  return api("POST", kApply, body, tok, {{"Content-Type", "application/json"}});
}

// The preview row of one order, null when it is not listed.
json::Value row_of(const std::string& order_id) {
  auto r = preview();
  EXPECT_EQ(r.status, 200) << r.body;
  // Held in a named variable so the document outlives the loop; a temporary inside the range
  // expression could be gone before the first row is read.
  const auto rows = data_of(r);
  for (const auto& row : rows.as_array())
    if (str(row, "id") == order_id) return row;
  return {};
}
// A missing key gives an empty list, the same as a key holding an empty array.
std::vector<std::string> texts(const json::Value& data, std::string_view key) {
  std::vector<std::string> out;
  if (const auto* list = data.find(key))
    for (const auto& v : list->as_array()) out.push_back(v.as_string());
  return out;
}
std::string ids_body(const std::vector<std::string>& sale, const std::vector<std::string>& purchase) {
  // The string's size tells whether an element is already there: at 1 it holds only the bracket,
  // so no comma is written. Ids a and b give ["a","b"], and an empty vector gives []. Ids are not
  // escaped, so they must hold no quotes or backslashes.
  auto list = [](const std::vector<std::string>& ids) {
    std::string s = "[";
    for (const auto& id : ids) s += (s.size() > 1 ? ",\"" : "\"") + id + "\"";
    return s + "]";
  };
  return R"({"sale_order_ids":)" + list(sale) + R"(,"purchase_order_ids":)" + list(purchase) + "}";
}

struct Figures {
  double revenue, vat, total, remaining;
  std::string status;
};
// Reads the table directly rather than through the API, so a test sees what was really saved. The
// id must exist, as the first row is taken without a check.
Figures sale_figures(const std::string& id) {
  const auto rows = pool().query("SELECT revenue, vat_total, total, remaining, status FROM sale_orders WHERE id = $1", {id});
  const auto r = rows[0];
  return {r.f64(0), r.f64(1), r.f64(2), r.f64(3), r.str(4)};
}
// One product for every test, given its opening entry in the same warehouse() the orders use, so
// the sale booked through the API can draw on it.
const std::string& vat_product() {
  static const std::string id = [] {
    auto p = make_product(unique_name("Hàng VAT "), "cái");
    opening(p, warehouse(), 1000, 100000);
    return p;
  }();
  return id;
}

// The whole path: a sale and a return booked through the API agree with the tool; a drift
// made in SQL is shown, repaired once with its audit row and debt change, and then gone.
TEST(VatRepair, DriftIsShownRepairedOnceAndAudited) {
  const auto cust = customer("Khách trả hàng");
  auto sold = api("POST", "/api/sales",
                  R"({"customer_id":")" + cust + R"(","warehouse_id":")" + warehouse() + R"(","order_date":)" +
                      std::to_string(kJan2030) + R"(,"items":[{"product_id":")" + vat_product() +
                      R"(","unit":"","quantity":5,"unit_price":200000,"vat_pct":10}]})",
                  token());
  ASSERT_EQ(sold.status, 200) << sold.body;
  const auto so = str(data_of(sold), "id");
  auto ret = api("POST", "/api/sale-returns",
                 R"({"warehouse_id":")" + warehouse() + R"(","return_date":)" + std::to_string(kJan2030 + kDay) +
                     R"(,"sale_order_id":")" + so + R"(","items":[{"product_id":")" + vat_product() +
                     R"(","quantity":1,"unit_price":200000}]})",
                 token());
  ASSERT_EQ(ret.status, 200) << ret.body;
  // 5 × 200,000 at 10 % is 1,000,000 plus 100,000 VAT; returning one takes off 200,000 and 20,000,
  // leaving 800,000, 80,000 and 880,000. These are ASSERTs because the drift written below is
  // measured from them.
  auto booked = sale_figures(so);
  ASSERT_EQ(booked.revenue, 800000);
  ASSERT_EQ(booked.vat, 80000);
  ASSERT_EQ(booked.total, 880000);
  EXPECT_TRUE(row_of(so).is_null()) << "the returns engine and the tool agree";

  // Puts 20,000 too much on the VAT and carries it into total and remaining, while revenue stays
  // right. The tool should therefore report a debt_delta of 880,000 − 900,000 = -20,000.
  pool().query("UPDATE sale_orders SET vat_total = 100000, total = 900000, remaining = 900000 WHERE id = $1", {so});
  // Read after the drift is written, so the later difference of 20,000 is the repair's effect
  // alone.
  const double debt_before = customer_debt(cust);
  const auto no = pool().query("SELECT order_no FROM sale_orders WHERE id = $1", {so})[0].str(0);
  auto row = row_of(so);
  ASSERT_TRUE(row.is_object());
  EXPECT_EQ(str(row, "kind"), "sale");
  EXPECT_EQ(str(row, "doc_no"), no);
  EXPECT_EQ(str(row, "partner_name"), "Khách trả hàng");
  for (auto [key, value] : std::initializer_list<std::pair<const char*, double>>{
           {"revenue_stored", 800000}, {"revenue_correct", 800000}, {"vat_stored", 100000}, {"vat_correct", 80000},
           {"total_stored", 900000}, {"total_correct", 880000}, {"remaining_stored", 900000},
           {"remaining_correct", 880000}, {"paid", 0}, {"return_count", 1}, {"debt_delta", -20000},
           {"order_date", static_cast<double>(kJan2030)}})
    EXPECT_EQ(num(row, key), value) << key;
  EXPECT_EQ(str(row, "status_stored"), "pending");
  EXPECT_EQ(str(row, "status_correct"), "pending");
  // Checks presence and type first, because find gives a null pointer for a missing key and the
  // next line dereferences it.
  ASSERT_TRUE(row.find("locked") && row.find("locked")->is_bool());
  EXPECT_FALSE(row.find("locked")->as_bool());

  // The order is listed twice and must still be repaired and counted once; the unknown id is
  // reported back without failing the request.
  auto r = post_apply(ids_body({so, so, "nope"}, {}));
  ASSERT_EQ(r.status, 200) << r.body;
  auto data = data_of(r);
  EXPECT_EQ(num(data, "fixed_count"), 1);
  EXPECT_EQ(texts(data, "not_found"), std::vector<std::string>{"nope"});
  EXPECT_TRUE(texts(data, "skipped_locked").empty());
  EXPECT_TRUE(texts(data, "unchanged").empty());
  ASSERT_EQ(data.find("fixed")->as_array().size(), 1u);
  EXPECT_EQ(num(data.find("fixed")->as_array()[0], "vat_correct"), 80000);
  auto fixed = sale_figures(so);
  EXPECT_EQ(fixed.vat, 80000);
  EXPECT_EQ(fixed.total, 880000);
  EXPECT_EQ(fixed.remaining, 880000);
  EXPECT_EQ(fixed.status, "pending");
  EXPECT_DOUBLE_EQ(customer_debt(cust), debt_before - 20000);

  // The path filter picks out the repair's own audit row, apart from anything logged when the sale
  // and the return were booked.
  auto audit = pool().query(
      "SELECT action, entity_type, doc_no, summary, user_id FROM audit_logs WHERE entity_id = $1 AND action = 'update' "
      "AND path = $2",
      {so, kApply});
  ASSERT_EQ(audit.size(), 1u);
  EXPECT_EQ(audit[0].str(1), "Đơn bán");
  EXPECT_EQ(audit[0].str(2), no);
  // Names only the figures that changed, so the revenue, equal before and after, does not appear.
  EXPECT_EQ(audit[0].str(3), "Sửa VAT đơn có phiếu trả — Đơn bán " + no +
                                 ": VAT 100.000đ → 80.000đ; tổng 900.000đ → 880.000đ; còn nợ 900.000đ → 880.000đ");
  EXPECT_EQ(audit[0].str(4), owner().id);

  EXPECT_TRUE(row_of(so).is_null());
  // A second apply finds the figures already right, writes nothing and lists the order under
  // "unchanged". That list carries order numbers, while "not_found" carries the ids as they were
  // sent.
  auto again = post_apply(ids_body({so}, {}));
  ASSERT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(num(data_of(again), "fixed_count"), 0);
  EXPECT_EQ(texts(data_of(again), "unchanged"), std::vector<std::string>{no});

  // The same id in both lists: a sale repaired once, no purchase of that id.
  pool().query("UPDATE sale_orders SET vat_total = 90000 WHERE id = $1", {so});
  auto both = post_apply(ids_body({so}, {so}));
  ASSERT_EQ(both.status, 200) << both.body;
  EXPECT_EQ(num(data_of(both), "fixed_count"), 1);
  EXPECT_EQ(texts(data_of(both), "not_found"), std::vector<std::string>{so});
  EXPECT_EQ(sale_figures(so).vat, 80000);
}

// Each return's total splits into a net and a VAT part by its lines' value at the order's rates.
TEST(VatRepair, ReturnTotalsSplitByTheirLinesValue) {
  struct Case {
    std::string name;
    double return_total, return_price;  // one return of 1 item at return_price (order: 5 × 200,000 at 10 %)
    double stored_revenue, stored_vat;
    // When false, no row is expected, so the two expected figures below are not compared.
    bool listed;
    double revenue, vat;
  };
  // The net part is the lines' net value times the ratio of the return's total to their gross
  // value, at most 1; the rest is VAT. One item at 200,000 is worth 220,000 gross, so a total of
  // 220,000 splits into 200,000 and 20,000. A total of 250,000 caps the ratio: net stays 200,000,
  // VAT becomes 50,000, and the order keeps 100,000 − 50,000 = 50,000. With lines worth 0 there is
  // no net part, so all 30,000 comes off the VAT.
  const Case cases[] = {
      {"gross value", 220000, 200000, 1000000, 100000, true, 800000, 80000},
      {"total above the lines' value: ratio capped at 1", 250000, 200000, 1000000, 100000, true, 800000, 50000},
      {"lines worth nothing: the whole total is VAT", 30000, 0, 1000000, 100000, true, 1000000, 70000},
      {"more returned than sold never goes below 0", 5000000, 1500000, 1000000, 100000, true, 0, 0},
      {"exactly 0.5 apart needs no repair", 220000, 200000, 800000.5, 80000, false, 800000, 80000},
      {"0.51 apart does", 220000, 200000, 800000.51, 80000, true, 800000, 80000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Built from its parts, so in the last two cases the total is off by the same 0.5 or 0.51 as
    // the revenue, and both sit on the same side of the tolerance.
    const double total = c.stored_revenue + c.stored_vat;
    auto order = stored_sale(kJan2030, c.stored_revenue, c.stored_vat, total, 0, total);
    sale_line(order.id, vat_product(), 5, 200000, 10);
    stored_return(order, c.return_total, vat_product(), 1, c.return_price);
    auto row = row_of(order.id);
    ASSERT_EQ(row.is_object(), c.listed);
    if (c.listed) {
      EXPECT_DOUBLE_EQ(num(row, "revenue_correct"), c.revenue);
      EXPECT_DOUBLE_EQ(num(row, "vat_correct"), c.vat);
      EXPECT_DOUBLE_EQ(num(row, "total_correct"), c.revenue + c.vat);
      EXPECT_DOUBLE_EQ(num(row, "remaining_correct"), c.revenue + c.vat);
    }
  }
}

TEST(VatRepair, ReturnsAreValuedAtTheOrdersDiscountAndVatWithFeesKept) {
  // 4 × 50,000 less 10 % at 8 %: the return of 2 is worth net 90,000 and gross 97,200.
  auto order = stored_sale(kJan2030, 0, 0, 0, 50000, 0, "paid");
  sale_line(order.id, vat_product(), 4, 50000, 8, 10);
  // Fees live in two places, the order's extra_fee columns and rows in sale_order_fees, and both
  // must count: 1,000 + 500 + 2,000 = 3,500. The return does not reduce them.
  pool().query("UPDATE sale_orders SET extra_fee_1 = 1000, extra_fee_3 = 500 WHERE id = $1", {order.id});
  pool().query("INSERT INTO sale_order_fees (id, sale_order_id, label, amount, created_at) VALUES ($1, $2, 'Ship', 2000, 0)",
               {new_ulid(), order.id});
  stored_return(order, 97200, vat_product(), 2, 50000);
  auto row = row_of(order.id);
  ASSERT_TRUE(row.is_object());
  // The order is worth 180,000 net and 14,400 VAT; the return takes half of each. With 3,500 in
  // fees the total is 100,700, and with 50,000 paid 50,700 remains, hence "partial".
  EXPECT_DOUBLE_EQ(num(row, "revenue_correct"), 90000);
  EXPECT_DOUBLE_EQ(num(row, "vat_correct"), 7200);
  EXPECT_DOUBLE_EQ(num(row, "total_correct"), 90000 + 7200 + 1500 + 2000);
  EXPECT_DOUBLE_EQ(num(row, "remaining_correct"), 100700 - 50000);
  EXPECT_EQ(str(row, "status_correct"), "partial");
}

// Calls the status rule directly, without HTTP or tables, to pin its edges at 0.01.
TEST(VatRepair, RepairedStatusFollowsPaidAndRemaining) {
  struct Case {
    std::string stored;
    double paid, remaining;
    std::string expected;
  };
  // Amounts up to 0.01 count as nothing. With money paid, the status is "paid" when no more than
  // that remains, otherwise "partial"; with nothing paid and something remaining it is "pending".
  // When neither is above 0.01 the stored status is kept, as in {"partial", 0, 0}.
  const Case cases[] = {
      {"pending", 100, 0.01, "paid"},     {"pending", 100, 0.02, "partial"}, {"paid", 0.02, 5, "partial"},
      {"paid", 0.01, 0.01, "paid"},       {"partial", 0, 0, "partial"},      {"paid", 0, 0.02, "pending"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(handlers::repaired_status(c.stored, c.paid, c.remaining), c.expected)
        << c.stored << " " << c.paid << " " << c.remaining;
}

TEST(VatRepair, PurchaseTotalsTakeReturnsOffAndListFirst) {
  const auto sup = supplier("NCC sửa VAT");
  const auto po = new_ulid(), no = unique_name("MHV-");
  const std::int64_t date = kJan2030 + 20 * kDay;
  // Consistent before its returns: 500,000 + 50,000 + a 5,000 fee = 555,000, less 100,000 paid =
  // 455,000. Only the returns added next make it drift.
  pool().query(
      "INSERT INTO purchase_orders (id, order_no, order_date, supplier_id, warehouse_id, subtotal, vat_total, total, "
      "paid, remaining, status, extra_fee_2, created_at, updated_at) VALUES ($1, $2, $3, $4, $5, 500000, 50000, "
      "555000, 100000, 455000, 'partial', 5000, 0, 0)",
      {po, no, date, sup, warehouse()});
  // Two returns, to prove they are summed: 155,000 off leaves a total of 400,000 and 300,000
  // remaining.
  for (double t : {100000.0, 55000.0})
    pool().query(
        "INSERT INTO purchase_returns (id, return_no, return_date, supplier_id, warehouse_id, purchase_order_id, "
        "total, created_at) VALUES ($1, $2, $3, $4, $5, $6, $7, 0)",
        {new_ulid(), unique_name("TMV-"), date, sup, warehouse(), po, t});
  // A sale with drift dated a day earlier still lists after the purchase.
  auto sale = stored_sale(date - kDay, 900000, 100000, 1000000, 0, 1000000);
  sale_line(sale.id, vat_product(), 5, 200000, 10);
  stored_return(sale, 220000, vat_product(), 1, 200000);

  auto r = preview();
  ASSERT_EQ(r.status, 200);
  // Starts at -1 for "not listed". The two ASSERT_GE checks need this, because a missing purchase
  // at -1 would otherwise pass as standing before the sale.
  int purchase_at = -1, sale_at = -1, i = 0;
  json::Value prow;
  const auto rows = data_of(r);
  for (const auto& row : rows.as_array()) {
    // The comma joins both assignments under the one if, so the row is kept together with its
    // position.
    if (str(row, "id") == po) purchase_at = i, prow = row;
    if (str(row, "id") == sale.id) sale_at = i;
    ++i;
  }
  ASSERT_GE(purchase_at, 0);
  ASSERT_GE(sale_at, 0);
  EXPECT_LT(purchase_at, sale_at);
  EXPECT_EQ(str(prow, "kind"), "purchase");
  EXPECT_EQ(num(prow, "total_correct"), 400000);
  EXPECT_EQ(num(prow, "remaining_correct"), 300000);
  // Unlike a sale, a purchase keeps its subtotal and VAT as stored; returns lower only its total
  // and what remains.
  EXPECT_EQ(num(prow, "revenue_correct"), 500000);
  EXPECT_EQ(num(prow, "vat_correct"), 50000);
  EXPECT_EQ(num(prow, "return_count"), 2);

  auto a = post_apply(ids_body({}, {po}));
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(num(data_of(a), "fixed_count"), 1);
  const auto stored_rows = pool().query(
      "SELECT subtotal, vat_total, total, remaining, status FROM purchase_orders WHERE id = $1", {po});
  const auto stored = stored_rows[0];
  EXPECT_EQ(stored.f64(0), 500000);
  EXPECT_EQ(stored.f64(1), 50000);
  EXPECT_EQ(stored.f64(2), 400000);
  EXPECT_EQ(stored.f64(3), 300000);
  EXPECT_EQ(stored.str(4), "partial");
  // The summary holds no VAT part, as the VAT did not change; compare the sale's text in the first
  // test.
  auto summary = pool().query("SELECT summary, entity_type FROM audit_logs WHERE entity_id = $1 AND path = $2", {po, kApply});
  ASSERT_EQ(summary.size(), 1u);
  EXPECT_EQ(summary[0].str(1), "Đơn mua");
  EXPECT_EQ(summary[0].str(0), "Sửa VAT đơn có phiếu trả — Đơn mua " + no +
                                   ": tổng 555.000đ → 400.000đ; còn nợ 455.000đ → 300.000đ");
}

TEST(VatRepair, OnlyOwnersAndAdminsAndNothingEmpty) {
  // An order with real drift, so an apply that got past the role check would change it and fail
  // the last line of this test.
  auto order = stored_sale(kJan2030, 1000000, 100000, 1100000, 0, 1100000);
  sale_line(order.id, vat_product(), 5, 200000, 10);
  stored_return(order, 220000, vat_product(), 1, 200000);
  const auto refusal = "Chỉ admin/chủ cửa hàng có quyền dùng công cụ này";
  for (const char* role : {"sales", "accountant"}) {
    SCOPED_TRACE(role);
    auto user = sign_in(create_user(unique_name(std::string("vat.") + role + "."), role));
    auto p = preview(user.access_token);
    EXPECT_EQ(p.status, 403) << p.body;
    EXPECT_EQ(error_of(p), refusal);
    // Refused before the body is read: even an unreadable one.
    for (const std::string& body : std::initializer_list<std::string>{ids_body({order.id}, {}), std::string("{\"sale_order_ids\":5}")}) {
      auto a = post_apply(body, user.access_token);
      EXPECT_EQ(a.status, 403) << a.body;
      EXPECT_EQ(error_of(a), refusal);
    }
  }
  auto admin = sign_in(create_user(unique_name("vat.admin."), "admin"));
  EXPECT_EQ(preview(admin.access_token).status, 200);
  // The token was issued while the account was active and is sent again unchanged, so the refusal
  // must come from the account's present state.
  pool().query("UPDATE local_users SET is_active = FALSE WHERE id = $1", {admin.id});
  EXPECT_NE(preview(admin.access_token).status, 200);

  // The body may be an object with the two lists or an array holding them by position. Missing
  // keys, missing positions and empty lists all count as nothing chosen and get the same message.
  for (const std::string& body : std::initializer_list<std::string>{"{}", "[]", "[[],[]]", R"({"sale_order_ids":[],"purchase_order_ids":[]})"}) {
    auto a = post_apply(body);
    EXPECT_EQ(a.status, 400) << body << a.body;
    EXPECT_EQ(error_of(a), "Chưa chọn đơn nào để sửa") << body;
  }
  // Three lists, null in place of a list and a number in place of an id are malformed rather than
  // empty. Only the failure is checked, not which status it has.
  for (const std::string& body : std::initializer_list<std::string>{"[[],[],[]]", R"({"sale_order_ids":null})", R"({"sale_order_ids":[1]})"})
    EXPECT_NE(post_apply(body).status, 200) << body;
  EXPECT_EQ(sale_figures(order.id).vat, 100000) << "nothing changed";
}

TEST(VatRepair, ClosedMonthsAreShownLockedAndSkipped) {
  auto order = stored_sale(kMar2031, 1000000, 100000, 1100000, 0, 1100000);
  sale_line(order.id, vat_product(), 5, 200000, 10);
  stored_return(order, 220000, vat_product(), 1, 200000);
  // Closes the month of the order's date. The fixed id lets the test remove exactly this row
  // further down.
  pool().query("INSERT INTO period_locks (id, period_year, period_month, locked_at) VALUES ('vat_mar', 2031, 3, 1)");
  auto row = row_of(order.id);
  ASSERT_TRUE(row.is_object());
  EXPECT_TRUE(row.find("locked")->as_bool());
  auto a = post_apply(ids_body({order.id}, {}));
  ASSERT_EQ(a.status, 200) << a.body;
  // A locked order does not fail the apply; it is named by its order number and left as it was,
  // with no audit row.
  EXPECT_EQ(texts(data_of(a), "skipped_locked"), std::vector<std::string>{order.no});
  EXPECT_EQ(num(data_of(a), "fixed_count"), 0);
  EXPECT_EQ(sale_figures(order.id).vat, 100000);
  EXPECT_TRUE(pool().query("SELECT 1 FROM audit_logs WHERE entity_id = $1 AND path = $2", {order.id, kApply}).empty());
  pool().query("DELETE FROM period_locks WHERE id = 'vat_mar'");
  // The same request now repairs the order, which shows the lock was the sole reason for the skip.
  auto reopened = post_apply(ids_body({order.id}, {}));
  EXPECT_EQ(num(data_of(reopened), "fixed_count"), 1);
}

// A read that fails fails the request: the preview lists nothing as "no repair needed", and an
// apply whose second order cannot be read keeps nothing of its first.
TEST(VatRepair, AFailingReadFailsTheWholeRequest) {
  auto order = stored_sale(kJan2030, 1000000, 100000, 1100000, 0, 1100000);
  sale_line(order.id, vat_product(), 5, 200000, 10);
  stored_return(order, 220000, vat_product(), 1, 200000);
  const auto sup = supplier("NCC đọc lỗi");
  const auto po = new_ulid();
  // Has no returns and needs no repair: it is here only so that the apply has a purchase to read
  // after the sale.
  pool().query("INSERT INTO purchase_orders (id, order_no, order_date, supplier_id, warehouse_id, subtotal, total, "
               "remaining, created_at, updated_at) VALUES ($1, $2, $3, $4, $5, 100, 100, 100, 0, 0)",
               {po, unique_name("MHL-"), kJan2030, sup, warehouse()});
  // Breaks the read of purchase returns while leaving the sale's tables intact, so the failure
  // comes from the second order alone.
  pool().query("ALTER TABLE purchase_returns RENAME COLUMN total TO total_gone");
  auto p = preview();
  auto a = post_apply(ids_body({order.id}, {po}));
  // The name is put back before anything is checked, so a failed check cannot leave the column
  // renamed for later tests.
  pool().query("ALTER TABLE purchase_returns RENAME COLUMN total_gone TO total");
  EXPECT_EQ(p.status, 500) << p.body;
  EXPECT_EQ(a.status, 500) << a.body;
  EXPECT_EQ(sale_figures(order.id).vat, 100000);
  EXPECT_TRUE(pool().query("SELECT 1 FROM audit_logs WHERE entity_id = $1 AND action = 'update'", {order.id}).empty());
  // With the column back the same body succeeds and counts 1: the sale is repaired and the
  // purchase was right already.
  EXPECT_EQ(num(data_of(post_apply(ids_body({order.id}, {po}))), "fixed_count"), 1);
}

// An apply and a receipt on one order, in either order, leave remaining = total − paid.
TEST(VatRepair, ApplyRacingAReceiptKeepsRemainingRight) {
  const auto bank = account("Quỹ sửa VAT", 0);
  // The threads are not steered into a given order, so several rounds on fresh orders give
  // different interleavings a chance.
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    auto order = stored_sale(kJan2030, 1000000, 100000, 1100000, 0, 1100000);
    sale_line(order.id, vat_product(), 5, 200000, 10);
    stored_return(order, 220000, vat_product(), 1, 200000);
    // Each thread writes only its own result, and both are read after the joins, so no lock is
    // needed. The checks stay on the main thread, where an ASSERT can end the test.
    HttpResult paid, fixed;
    std::thread receipt([&] {
      paid = api("POST", "/api/receipts",
                 R"({"account_id":")" + bank + R"(","entity_id":")" + order.customer +
                     R"(","amount":300000,"sale_order_id":")" + order.id + R"("})",
                 token());
    });
    std::thread repair([&] { fixed = post_apply(ids_body({order.id}, {})); });
    receipt.join();
    repair.join();
    ASSERT_EQ(paid.status, 200) << paid.body;
    ASSERT_EQ(fixed.status, 200) << fixed.body;
    // The receipt moves paid and remaining but does not cure the VAT drift, so the repair has work
    // to do whichever comes first.
    EXPECT_EQ(num(data_of(fixed), "fixed_count"), 1);
    const auto rows = pool().query("SELECT total, paid, remaining, status FROM sale_orders WHERE id = $1", {order.id});
    const auto f = rows[0];
    // Both orders end alike. Receipt first: the repair computes 880,000 − 300,000. Repair first:
    // the receipt takes 300,000 off 880,000. A lost update would show as a different remaining or
    // paid.
    EXPECT_EQ(f.f64(0), 880000);
    EXPECT_EQ(f.f64(1), 300000);
    EXPECT_EQ(f.f64(2), 580000);
    EXPECT_EQ(f.str(3), "partial");
  }
}

// Two applies over crossed lists each repair an order once, or one answers the retry text.
TEST(VatRepair, CrossedAppliesRepairOnceOrAskForRetry) {
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    std::vector<std::string> ids;
    for (int i = 0; i < 6; ++i) {
      auto order = stored_sale(kJan2030, 1000000, 100000, 1100000, 0, 1100000);
      sale_line(order.id, vat_product(), 5, 200000, 10);
      stored_return(order, 220000, vat_product(), 1, 200000);
      ids.push_back(order.id);
    }
    // The reversed list makes the two requests want the same six orders from opposite ends; if
    // each locked them in list order, they could end up waiting for each other.
    std::vector<std::string> reversed(ids.rbegin(), ids.rend());
    HttpResult a, b;
    std::thread ta([&] { a = post_apply(ids_body(ids, {})); });
    std::thread tb([&] { b = post_apply(ids_body(reversed, {})); });
    ta.join();
    tb.join();
    double fixed = 0;
    bool any_ok = false;
    for (const auto* r : {&a, &b}) {
      // A 409 is an accepted outcome, but it must have saved nothing; the totals below would show
      // otherwise.
      if (r->status == 409) {
        EXPECT_EQ(error_of(*r), "Có thao tác khác đang lưu cùng lúc, vui lòng thử lại");
        continue;
      }
      ASSERT_EQ(r->status, 200) << r->body;
      any_ok = true;
      fixed += num(data_of(*r), "fixed_count");
    }
    // When both succeed their counts add up to 6, not 12, as an order repaired by one is unchanged
    // for the other. When one gets 409 the other must have done all six, and when both do, nothing
    // may have changed.
    EXPECT_EQ(fixed, any_ok ? 6 : 0);
    for (const auto& id : ids) {
      auto f = sale_figures(id);
      EXPECT_EQ(f.vat, any_ok ? 80000 : 100000) << id;
      EXPECT_EQ(f.total, any_ok ? 880000 : 1100000) << id;
      auto audits = pool().query("SELECT COUNT(*) FROM audit_logs WHERE entity_id = $1 AND path = $2 AND action = "
                                 "'update'",
                                 {id, kApply})[0].i64(0);
      // One audit row per repaired order also proves that no order was repaired twice, which equal
      // figures alone could not show.
      EXPECT_EQ(audits, any_ok ? 1 : 0) << id;
    }
  }
}

}  // namespace
}  // namespace korvani::test::vat_repair_test
