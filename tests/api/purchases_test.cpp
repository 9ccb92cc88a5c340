// Purchase orders over real HTTP against the real database: stock at moving-average cost with
// VAT and fees, the payment at creation, the supplier credit limit, the refusals in their order,
// the list, the detail and the price suggestion. After every refusal nothing is stored and no
// number is used; after every save each touched position equals a replay of its ledger.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "api/purchase_support.h"
#include "api/stock_support.h"
#include "server/db/migrations.h"
#include "server/ids.h"
#include "server/stock/inbound_cost.h"

namespace korvani::test::purchases_test {
using purchasing::account;
using purchasing::item;
using purchasing::order;
using purchasing::supplier;
namespace {

KORVANI_LIVE_SERVER();

constexpr std::int64_t kDay = 86400;
constexpr std::int64_t kD1 = 1893456000;            // 2030-01-01
// This is 17:30 UTC on 28 February: 1740787200, midnight UTC on 1 March, less 6.5 hours.
constexpr std::int64_t kMarch1At0030 = 1740763800;  // 2025-03-01 00:30 +07:00, still February in UTC
constexpr std::int64_t kPast = 1700000000;          // 2023-11-14, a day long locked

// The default token is fetched anew on each call; the tests treat its holder as the owner, so
// cases about staff rights must pass staff_token() instead.
HttpResult post(const std::string& body, const std::string& t = token()) { return api("POST", "/api/purchases", body, t); }

// Reads the debt through the API, so the tests check the figure the server reports and not a
// stored column.
double supplier_debt(const std::string& sup) {
  return num(data_of(api("GET", "/api/suppliers/" + sup, "", token())), "current_debt");
}

// Takes the first row without an ORDER BY, so it suits only orders with a single movement; with no
// movement the index would have no row to read.
double movement_cost(const std::string& order_id) {
  return pool().query("SELECT unit_cost FROM inventory_movements WHERE ref_type = 'purchase' AND ref_id = $1",
                      {order_id})[0]
      .f64(0);
}

// What a refused request must leave as it was: documents, stock and the number counters.
struct Footprint {
  // footprint() fills these by position and they share one type, so a change of order here must be
  // made in its SELECT too, or counts would swap unnoticed.
  std::int64_t orders, lines, movements, inventory, payments, audits, numbers;
  friend bool operator==(const Footprint&, const Footprint&) = default;
};
// Counts whole tables, not the rows of one test, so two snapshots compare equal only if nothing
// else saves purchases, stock or payments between them. The counters are narrowed to the MH-
// scopes of orders and the PC- scopes of payments, which shows that a refusal did not use up a
// number.
Footprint footprint() {
  auto r = pool().query(
      "SELECT (SELECT COUNT(*) FROM purchase_orders), (SELECT COUNT(*) FROM purchase_order_items), (SELECT COUNT(*) "
      "FROM inventory_movements), (SELECT COALESCE(SUM(quantity), 0)::bigint FROM inventory), (SELECT COUNT(*) FROM "
      "payments), (SELECT COUNT(*) FROM audit_logs WHERE entity_type = 'purchase_orders'), (SELECT COALESCE(SUM(n), "
      "0)::bigint FROM doc_counters WHERE scope LIKE 'MH-%' OR scope LIKE 'PC-%')");
  return {r[0].i64(0), r[0].i64(1), r[0].i64(2), r[0].i64(3), r[0].i64(4), r[0].i64(5), r[0].i64(6)};
}

// A user of `role` who may list and add purchase orders.
const std::string& staff_token() {
  // The static runs once per process, so the fixed user name is created a single time however many
  // tests ask for it. The upsert replaces a permission row that may already exist for the role.
  static const std::string t = [] {
    pool().query("INSERT INTO role_permissions(role, feature, allowed, can_add, can_edit, can_delete, updated_at) "
                 "VALUES ('sales', 'ops.purchases', TRUE, TRUE, TRUE, TRUE, 0) ON CONFLICT (role, feature) DO UPDATE "
                 "SET allowed = TRUE, can_add = TRUE, can_edit = TRUE, can_delete = TRUE");
    return sign_in(create_user("nv.mua", "sales")).access_token;
  }();
  return t;
}

// Returns a copy, so the caller may pass a temporary list and keep the row. An id that is not on
// the page gives a null value, which callers must test before reading fields.
json::Value row_of(const json::Value& list, const std::string& id) {
  for (const auto& row : list.find("data")->as_array())
    if (str(row, "id") == id) return row;
  return {};
}

TEST(Purchases, TwoOrdersAverageDebtListAndDetail) {
  const auto p = make_product("Quạt", "cái");
  const auto w = make_warehouse(unique_name("Kho quạt "));
  const auto s = supplier(unique_name("NCC quạt "));
  auto first = post(order(s, w, item(p, "cái", 10, 100000), R"(,"order_date":)" + std::to_string(kD1)));
  ASSERT_EQ(first.status, 200) << first.body;
  // The unit is sent in capitals with blanks around it; the saved line must carry the declared
  // name "cái", as checked below.
  auto later = post(order(s, w, item(p, " CÁI ", 10, 200000), R"(,"order_date":)" + std::to_string(kD1 + kDay)));
  ASSERT_EQ(later.status, 200) << later.body;
  const auto created = data_of(later);
  // The answer to a creation leaves out these two flags, while list rows and the detail carry
  // them.
  EXPECT_EQ(created.find("multi_warehouse"), nullptr);
  EXPECT_EQ(created.find("cost_includes_vat"), nullptr);
  ASSERT_TRUE(created.find("items") && created.find("items")->is_array());
  EXPECT_EQ(str(created.find("items")->as_array()[0], "unit"), "cái");
  EXPECT_EQ(str(created, "status"), "pending");
  EXPECT_EQ(num(created, "remaining"), 2000000);
  // `rfind(prefix, 0) == 0` is a starts-with test. The running number after the month is left open
  // because it depends on what was saved before.
  EXPECT_EQ(str(created, "order_no").rfind("MH-203001-", 0), 0u) << str(created, "order_no");

  const auto at = position(p, w);
  EXPECT_EQ(at.quantity, 20);
  // (10 × 100,000 + 10 × 200,000) / 20 = 150,000. The unpaid orders add the same 3,000,000 to the
  // supplier's debt.
  EXPECT_EQ(at.avg_cost, 150000);
  expect_replayed(p, w);
  EXPECT_EQ(supplier_debt(s), 3000000);

  auto list = parse_json(api("GET", "/api/purchases?supplier_id=" + s, "", token()).body);
  ASSERT_EQ(list.find("data")->size(), 2u);
  // Without a sort the order dated a day later comes first. List rows have a null `items`; lines
  // come only with the detail.
  const auto& top = list.find("data")->as_array()[0];
  EXPECT_EQ(str(top, "id"), str(created, "id"));
  EXPECT_TRUE(top.find("items")->is_null());
  EXPECT_FALSE(top.find("multi_warehouse")->as_bool());
  EXPECT_FALSE(top.find("cost_includes_vat")->as_bool());
  EXPECT_EQ(num(list, "total"), 2);
  EXPECT_EQ(num(list, "page"), 1);
  EXPECT_EQ(num(list, "limit"), 20);

  struct Paging {
    std::string query;
    double page, limit;
    std::size_t rows;
  };
  // The echoed values are the ones applied: a limit over 1000 is cut to 1000, a negative one
  // becomes 0 and yields no rows, and page 0 becomes page 1. The largest 64-bit page times 1000
  // would overflow a plain offset, yet it must answer 200 with an empty page. `total` stays 2
  // throughout, since it ignores paging.
  const Paging pagings[] = {
      {"limit=5000", 1, 1000, 2}, {"limit=-5", 1, 0, 0}, {"limit=0", 1, 0, 0},
      {"page=0&limit=1", 1, 1, 1}, {"page=9223372036854775807&limit=1000", 9223372036854775807.0, 1000, 0},
  };
  for (const auto& c : pagings) {
    SCOPED_TRACE(c.query);
    auto r = api("GET", "/api/purchases?supplier_id=" + s + "&" + c.query, "", token());
    ASSERT_EQ(r.status, 200) << r.body;
    auto v = parse_json(r.body);
    EXPECT_EQ(num(v, "page"), c.page);
    EXPECT_EQ(num(v, "limit"), c.limit);
    EXPECT_EQ(num(v, "total"), 2);
    EXPECT_EQ(v.find("data")->size(), c.rows);
  }
  // Filters are bound values: a quote is compared as it stands and matches nothing.
  for (const std::string q : {"status=x'%20OR%20'1'='1", "warehouse_id=%27", "status="}) {
    // The empty `status=` is a filter too: it is compared as empty text and matches nothing,
    // instead of counting as no filter.
    auto r = api("GET", "/api/purchases?" + q, "", token());
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(num(parse_json(r.body), "total"), 0) << q;
  }
  // The search ignores accents and letter case on both sides.
  EXPECT_EQ(num(parse_json(api("GET", "/api/purchases?supplier_id=" + s + "&search=QUAT", "", token()).body), "total"), 2);
  EXPECT_EQ(num(parse_json(api("GET", "/api/purchases?supplier_id=" + s + "&search=zzz", "", token()).body), "total"), 0);
  // Upper-case `DESC` does not give a descending list: the order of kD1 is expected ahead of the
  // one a day later.
  auto asc = parse_json(api("GET", "/api/purchases?supplier_id=" + s + "&sort_by=order_date&sort_dir=DESC", "", token()).body);
  EXPECT_EQ(str(asc.find("data")->as_array()[0], "id"), str(data_of(first), "id"));

  auto detail = api("GET", "/api/purchases/" + str(created, "id"), "", token());
  ASSERT_EQ(detail.status, 200) << detail.body;
  auto d = data_of(detail);
  EXPECT_EQ(d.find("items")->size(), 1u);
  EXPECT_FALSE(d.find("multi_warehouse")->as_bool());
  auto missing = api("GET", "/api/purchases/khong-co", "", token());
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(error_of(missing), "Không tìm thấy đơn mua");
}

TEST(Purchases, WorkedExampleUnderBothVatMethods) {
  struct Case {
    std::optional<std::string> setting;
    double base_cost;
    bool with_vat;
  };
  // 10 thùng × 125,000 = 1,250,000; less 2% (25,000) is 1,225,000; 8% VAT adds 98,000, for a total
  // of 1,323,000. The stock is 10 × 12 = 120 chai, so one costs 1,225,000 / 120 = 10,208.3333
  // without VAT, held to four decimals, or 1,323,000 / 120 = 11,025 with it. An unset setting
  // means without VAT.
  const Case cases[] = {{std::nullopt, 10208.3333, false}, {"true", 11025, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.setting.value_or("unset"));
    const auto p = make_product("Nước suối", "chai");
    add_unit(p, "thùng", 12);
    const auto w = make_warehouse(unique_name("Kho nước "));
    set_setting("gia_von_gom_vat", c.setting);
    auto r = post(order(supplier(unique_name("NCC nước ")), w,
                        item(p, "thùng", 10, 125000, R"(,"discount_pct":2,"vat_pct":8)")));
    // Settings outlive the request, so this one is cleared before the ASSERT: a failed ASSERT
    // leaves the test at once and would pass the changed setting on to the tests after it.
    set_setting("gia_von_gom_vat", std::nullopt);
    ASSERT_EQ(r.status, 200) << r.body;
    const auto id = str(data_of(r), "id");
    EXPECT_EQ(num(data_of(r), "total"), 1323000);
    EXPECT_EQ(num(data_of(r), "subtotal"), 1225000);
    EXPECT_EQ(num(data_of(r), "vat_total"), 98000);
    // The setting is already cleared when the detail is read, so `cost_includes_vat` must come
    // from what was saved with the order, not from the current setting.
    auto d = data_of(api("GET", "/api/purchases/" + id, "", token()));
    const auto& line = d.find("items")->as_array()[0];
    EXPECT_EQ(num(line, "discount_amount"), 25000);
    EXPECT_EQ(num(line, "discount_pct"), 2);
    EXPECT_EQ(d.find("cost_includes_vat")->as_bool(), c.with_vat);
    EXPECT_DOUBLE_EQ(movement_cost(id), c.base_cost);
    EXPECT_EQ(position(p, w).quantity, 120);
    EXPECT_NEAR(position(p, w).avg_cost, c.base_cost, 1e-9);
    expect_replayed(p, w);
  }
}

TEST(Purchases, FeesIntoCostFollowTheSetting) {
  struct Case {
    std::optional<std::string> setting;
    double cost;
    bool fee_in_cost;
  };
  // The goods are worth 1,200,000 for 120 lon, or 10,000 each; the 60,000 fee adds 500 each when
  // it goes into cost, which is the default. The 120,000 VAT stays out of cost in both cases, and
  // the total of 1,380,000 includes VAT and fee either way.
  const Case cases[] = {{std::nullopt, 10500, true}, {"false", 10000, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.setting.value_or("unset"));
    const auto p = make_product("Bia", "lon");
    add_unit(p, "thùng", 12);
    const auto w = make_warehouse(unique_name("Kho bia "));
    set_setting("phi_mua_vao_gia_von", c.setting);
    auto r = post(order(supplier(unique_name("NCC bia ")), w, item(p, "thùng", 10, 120000, R"(,"vat_pct":10)"),
                        R"(,"extra_fee_1":60000)"));
    set_setting("phi_mua_vao_gia_von", std::nullopt);
    ASSERT_EQ(r.status, 200) << r.body;
    const auto id = str(data_of(r), "id");
    EXPECT_EQ(num(data_of(r), "total"), 1380000);
    EXPECT_EQ(num(data_of(r), "extra_fee_1"), 60000);
    EXPECT_EQ(movement_cost(id), c.cost);
    EXPECT_EQ(position(p, w).avg_cost, c.cost);
    // The choice is stored on the order, so a later change of the setting does not alter how this
    // order was costed.
    EXPECT_EQ(pool().query("SELECT fee_in_cost FROM purchase_orders WHERE id = $1", {id})[0].boolean(0), c.fee_in_cost);
    expect_replayed(p, w);
  }

  // Two lines of one position at different prices share one blended cost with the fee spread in;
  // a line in another warehouse makes the order multi-warehouse.
  const auto p = make_product("Gạo", "kg");
  const auto w = make_warehouse(unique_name("Kho gạo ")), w2 = make_warehouse(unique_name("Kho gạo "));
  auto r = post(order(supplier(unique_name("NCC gạo ")), w,
                      item(p, "kg", 10, 10000) + "," + item(p, "kg", 30, 20000) + "," +
                          item(p, "kg", 10, 10000, R"(,"warehouse_id":")" + w2 + R"(")"),
                      R"(,"extra_fee_2":80000)"));
  ASSERT_EQ(r.status, 200) << r.body;
  const auto id = str(data_of(r), "id");
  // Net 800,000 in all: the position of w takes 80,000 × 700/800 on its 40 kg worth 700,000.
  EXPECT_EQ(position(p, w).avg_cost, (700000 + 70000) / 40.0);
  // The line in w2 is worth 100,000 of the 800,000, so it takes 10,000 of the fee: 110,000 / 10 kg
  // = 11,000.
  EXPECT_EQ(position(p, w2).avg_cost, 11000);
  for (const auto& wh : {w, w2}) expect_replayed(p, wh);
  // The filter names w2 while the order's own warehouse is w, so the row is found only if the
  // filter also looks at the warehouses of the lines.
  auto row = row_of(parse_json(api("GET", "/api/purchases?warehouse_id=" + w2, "", token()).body), id);
  ASSERT_FALSE(row.is_null());
  EXPECT_TRUE(row.find("multi_warehouse")->as_bool());
  // A multi-warehouse order shows this fixed text in place of a warehouse name, but `warehouse_id`
  // remains that of the order header.
  EXPECT_EQ(str(row, "warehouse_name"), "Nhiều kho");
  EXPECT_EQ(str(row, "warehouse_id"), w);
}

TEST(Purchases, PaymentAtCreation) {
  const auto p = make_product("Máy bơm", "cái");
  const auto w = make_warehouse(unique_name("Kho bơm "));
  const auto s = supplier(unique_name("NCC bơm "));
  // Covers the three payments of about 1,000,000 made below; with less, the later cases would be
  // refused for lack of money and not test the status.
  const auto cash = account(unique_name("Quỹ mua "), "cash", 5000000);
  const auto empty_box = account(unique_name("Quỹ trống "), "cash", 0);
  // Each body is an order for 1,000,000. An empty `acc` leaves the account field out altogether,
  // which is how the case without an account is made.
  auto body = [&](double paid, const std::string& acc) {
    return order(s, w, item(p, "cái", 1, 1000000),
                 R"(,"paid":)" + num_text(paid) + (acc.empty() ? "" : R"(,"payment_account_id":")" + acc + R"(")"));
  };
  struct Refusal {
    std::string name, body;
    int status;
    std::string error;
  };
  const Refusal refusals[] = {
      {"above the total", body(1000001, cash), 400, "Số tiền thanh toán (1.000.001 ₫) vượt quá tổng đơn (1.000.000 ₫)"},
      {"no account", body(500000, ""), 400,
       "Có nhập số tiền đã thanh toán thì phải chọn tài khoản (tiền mặt hay ngân hàng) — vui lòng chọn tài khoản."},
      {"unknown account", body(500000, "khong-co"), 404, "Tài khoản quỹ không tồn tại hoặc đã ngừng dùng"},
  };
  const auto before = footprint();
  for (const auto& c : refusals) {
    SCOPED_TRACE(c.name);
    auto r = post(c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(error_of(r), c.error);
  }
  // Paying 500,000 out of an account that holds 0 would leave −500,000. Only that part of the
  // message is compared, and the footprint check after it covers this refusal along with the ones
  // in the loop.
  auto empty = post(body(500000, empty_box));
  EXPECT_EQ(empty.status, 400);
  EXPECT_NE(error_of(empty).find("âm -500.000 ₫"), std::string::npos) << empty.body;
  EXPECT_EQ(footprint(), before);

  auto full = post(body(1000000, cash));
  ASSERT_EQ(full.status, 200) << full.body;
  const auto paid_order = data_of(full);
  EXPECT_EQ(str(paid_order, "status"), "paid");
  EXPECT_EQ(num(paid_order, "remaining"), 0);
  // Full payment must write exactly one voucher, tied to the order and to the supplier; order and
  // voucher then cancel out in the supplier's debt, which is 0 below.
  auto vouchers = pool().query("SELECT payment_no, description, amount, payment_type, entity_id, account_id FROM "
                               "payments WHERE purchase_order_id = $1",
                               {str(paid_order, "id")});
  ASSERT_EQ(vouchers.size(), 1u);
  EXPECT_EQ(vouchers[0].str(1), "Chi tiền đơn mua " + str(paid_order, "order_no"));
  EXPECT_EQ(vouchers[0].f64(2), 1000000);
  EXPECT_EQ(vouchers[0].str(3), "supplier");
  EXPECT_EQ(vouchers[0].str(4), s);
  EXPECT_EQ(supplier_debt(s), 0);
  // The voucher number is looked up in the raw body, to show that the payment also appears in the
  // general payment list. The high limit keeps it from falling on a later page.
  auto listed = api("GET", "/api/payments?limit=1000", "", token());
  EXPECT_NE(listed.body.find(vouchers[0].str(0)), std::string::npos);

  struct Edge {
    double paid;
    std::string status;
    double remaining;
  };
  // Half a hundredth short is still "partial", while the same amount above the total is accepted
  // as "paid" with −0.005 remaining, so the overpayment check has a small tolerance; one whole
  // đồng over was refused above. A negative payment counts as none: the order stays "pending" with
  // all 1,000,000 owed.
  for (const auto& c : {Edge{1000000 - 0.005, "partial", 0.005}, Edge{1000000 + 0.005, "paid", -0.005},
                        Edge{-5, "pending", 1000000}, Edge{0, "pending", 1000000}}) {
    SCOPED_TRACE(c.paid);
    auto r = post(body(c.paid, cash));
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(str(data_of(r), "status"), c.status);
    EXPECT_NEAR(num(data_of(r), "remaining"), c.remaining, 1e-9);
  }
  expect_replayed(p, w);
}

TEST(Purchases, SupplierCreditLimit) {
  const auto p = make_product("Xi măng", "bao");
  const auto w = make_warehouse(unique_name("Kho xi "));
  const std::string name = unique_name("NCC xi ");
  // The limit is 50,000,000 and the opening debt 45,000,000, so an unpaid order of 8,000,000 leads
  // to 53,000,000, which is 3,000,000 too much.
  const auto s = supplier(name, 50000000, 45000000);
  const auto body = order(s, w, item(p, "bao", 1, 8000000));
  auto confirmed = [&](const std::string& reason) {
    return order(s, w, item(p, "bao", 1, 8000000), R"(,"confirm_over_limit":true,"over_limit_reason":")" + reason + "\"");
  };
  const std::string breach = "Vượt hạn mức nợ NCC. Tổng nợ dự kiến 53.000.000 ₫ > hạn mức 50.000.000 ₫.";
  struct Case {
    std::string name, body, token;
    int status;
    std::string code, error;
  };
  // One breach has three answers. Staff get a final 400 without a code; the owner gets a 409 whose
  // code tells the client to ask for confirmation; a confirmation whose reason is only blanks gets
  // a 409 with another code, as if no reason had been given.
  const Case cases[] = {
      {"staff", body, staff_token(), 400, "", breach + " Trả bớt nợ hoặc giảm đơn trước."},
      {"owner asked", body, token(), 409, "supplier_credit_limit_exceeded",
       breach + " Bạn là chủ/quản trị — nhập lý do và bấm \"Vẫn lưu\" nếu vẫn muốn vượt hạn mức."},
      {"owner without reason", confirmed("   "), token(), 409, "credit_limit_reason_required",
       breach + " Vẫn lưu vượt hạn mức thì PHẢI nhập lý do (app ghi lại vào nhật ký)."},
  };
  const auto before = footprint();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = post(c.body, c.token);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(error_of(r), c.error);
    // An empty code marks a case where none is compared, which here is the staff refusal.
    if (!c.code.empty()) {
      EXPECT_EQ(str(parse_json(r.body), "code"), c.code);
    }
  }
  // With the override switched off even the owner gets the plain refusal.
  set_setting("credit_limit_owner_override", "false");
  // The request carries both the confirmation and a proper reason, so the switched-off setting is
  // the only thing that can refuse it.
  auto no_override = post(confirmed("Hàng gấp"));
  set_setting("credit_limit_owner_override", std::nullopt);
  EXPECT_EQ(no_override.status, 400) << no_override.body;
  EXPECT_EQ(error_of(no_override), breach + " Trả bớt nợ hoặc giảm đơn trước.");
  EXPECT_EQ(footprint(), before);

  // The reason is sent with blanks around it and must stand trimmed in the audit summary below.
  auto saved = post(confirmed(" Hàng gấp "));
  ASSERT_EQ(saved.status, 200) << saved.body;
  const auto id = str(data_of(saved), "id"), no = str(data_of(saved), "order_no");
  auto audit = pool().query("SELECT summary, doc_no, user_id FROM audit_logs WHERE entity_type = 'purchase_orders' AND "
                            "entity_id = $1",
                            {id});
  // Exactly one audit row is expected, holding the user's reason, the full breach text and the
  // order number, so that the override can be traced to its document.
  ASSERT_EQ(audit.size(), 1u);
  EXPECT_EQ(audit[0].str(0), "Chủ xác nhận vượt hạn mức nợ NCC '" + name + "' — " + breach + " Lý do: Hàng gấp — chứng từ " + no);
  EXPECT_EQ(audit[0].str(1), no);
  EXPECT_EQ(supplier_debt(s), 53000000);

  // Above its limit already, a supplier still takes an order paid in full: the debt does not rise.
  const auto bank = account(unique_name("Ngân hàng "), "bank", 100000000);
  // Sent as staff without any confirmation, so it passes only because payment and order balance
  // out. The debt is already 53,000,000 against a limit of 50,000,000 at this point.
  auto paid = post(order(s, w, item(p, "bao", 1, 8000000), R"(,"paid":8000000,"payment_account_id":")" + bank + "\""),
                   staff_token());
  EXPECT_EQ(paid.status, 200) << paid.body;
  expect_replayed(p, w);
}

TEST(Purchases, RefusalsInTheirOrder) {
  const auto p = make_product("Ốc vít", "con");
  add_unit(p, "hộp", 100);
  const auto tracked = make_product("Điện thoại", "chiếc", true);
  const auto inactive_product = make_product("Hàng cũ", "cái");
  pool().query("UPDATE products SET is_active = FALSE WHERE id = $1", {inactive_product});
  // A unique unit name, because the rounding row added below is never removed and would otherwise
  // bind products of other tests that use the same unit.
  const std::string whole = unique_name("Viên");
  const auto bricks = make_product("Gạch", whole);
  // One thùng comes to 2.5 base units, so ordering a single one breaks the whole-number rule on
  // the base unit.
  add_unit(bricks, "thùng", 2.5);
  pool().query("INSERT INTO units_must_round (id, unit_name, created_at) VALUES ($1, $2, 0)", {new_ulid(), whole});
  const auto w = make_warehouse(unique_name("Kho ốc "));
  const auto closed_w = make_warehouse(unique_name("Kho đóng "));
  pool().query("UPDATE warehouses SET is_active = FALSE WHERE id = $1", {closed_w});
  const auto s = supplier(unique_name("NCC ốc "));
  const auto stopped = supplier(unique_name("NCC dừng "), 0, 0, false);
  const std::string lot_text =
      "Mặt hàng " + code_of(tracked) + " – Điện thoại theo dõi lô — bắt buộc nhập Lô/Serial khi nhập kho.";
  // An empty `error` means that only the status is compared.
  struct Case {
    std::string name, body;
    int status;
    std::string error;
  };
  const Case cases[] = {
      {"no lines", order(s, w, "", R"(,"paid":5,"extra_fee_1":-1)"), 400, "Đơn mua phải có ít nhất một dòng hàng"},
      {"line 2 quantity", order(s, w, item(p, "con", 1, 1) + "," + item(p, "con", 0, 1)), 400,
       "Dòng 2: số lượng phải lớn hơn 0 (trả hàng cho NCC thì lập phiếu trả hàng NCC)"},
      {"price before quantity", order(s, w, item(p, "con", 1, -1) + "," + item(p, "con", -1, 1)), 400,
       "Dòng 1: đơn giá không được âm (giảm giá thì dùng chiết khấu)"},
      {"vat", order(s, w, item(p, "con", 1, 1, R"(,"vat_pct":100.5)")), 400, "Dòng 1: %VAT phải từ 0 đến 100"},
      {"discount pct", order(s, w, item(p, "con", 1, 1, R"(,"discount_pct":-1)")), 400,
       "Dòng 1: %chiết khấu phải từ 0 đến 100"},
      {"discount amount", order(s, w, item(p, "con", 1, 1, R"(,"discount_amount":-1)")), 400,
       "Dòng 1: tiền chiết khấu không được âm"},
      {"negative fee", order("khong-co", w, item(p, "con", 1, 1), R"(,"extra_fee_3":-0.5)"), 400,
       "Phí khác không được âm"},
      {"unknown supplier", order("khong-co", w, item(p, "con", 1, 1)), 404, "Không tìm thấy nhà cung cấp"},
      {"inactive supplier", order(stopped, w, item(p, "con", 1, 1)), 400, "Nhà cung cấp đã ngừng giao dịch"},
      {"no warehouse", order(s, " ", item(p, "con", 1, 1)), 400, "Mỗi dòng hàng phải chọn kho"},
      {"inactive warehouse", order(s, closed_w, item(p, "con", 1, 1)), 404,
       "Kho nhập không tồn tại hoặc đã ngừng sử dụng"},
      {"unknown line warehouse", order(s, w, item(p, "con", 1, 1) + "," + item(p, "con", 1, 1, R"(,"warehouse_id":"x")")),
       404, "Kho nhập không tồn tại hoặc đã ngừng sử dụng"},
      {"fractional whole unit", order(s, w, item(bricks, "thùng", 1, 1)), 400,
       "Số lượng quy về đơn vị cơ sở '" + whole + "' bị lẻ (2,5) — đơn vị này bắt buộc làm tròn"},
      {"undeclared unit", order(s, w, item(p, "thùng", 1, 1)), 400,
       "Đơn vị 'thùng' không thuộc hàng '" + code_of(p) + " - Ốc vít'"},
      {"unknown product", order(s, w, item(p, "con", 1, 1) + "," + item("khong-co", "cái", 1, 1)), 404,
       "Dòng 2: mặt hàng không tồn tại hoặc đã ngừng kinh doanh"},
      {"inactive product", order(s, w, item(inactive_product, "cái", 1, 1)), 404,
       "Dòng 1: mặt hàng không tồn tại hoặc đã ngừng kinh doanh"},
      {"blank lot of a tracked product", order(s, w, item(tracked, "chiếc", 1, 1, R"(,"lot_serial":"   ")")), 400,
       lot_text},
      {"amounts beyond the bounds", order(s, w, item(p, "con", 1e200, 1e200)), 400,
       "Số lượng `items[0].quantity` không hợp lệ: phải là số trong khoảng từ -1.000.000.000.000 đến "
       "1.000.000.000.000"},
      {"missing field", R"({"supplier_id":")" + s + R"(","items":[{"product_id":"x","unit":"u","quantity":1}]})", 422,
       ""},
  };
  // One snapshot spans the whole loop, so a difference at the end says that some case stored
  // something, not which one.
  const auto before = footprint();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = post(c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    if (!c.error.empty()) {
      EXPECT_EQ(error_of(r), c.error);
    }
  }
  EXPECT_EQ(footprint(), before);

  // Every lot is required under specific costing; a lot sent with blanks around is stored trimmed.
  set_setting("cost_method", "specific");
  // This product is not lot-tracked, so the refusal comes from the costing method alone.
  auto unlotted = post(order(s, w, item(p, "con", 1, 1)));
  // 2 hộp × 100 = 200 con, and 5,000 / 100 = 50 for each. The unit name is sent with blanks and
  // must be matched all the same.
  auto lotted = post(order(s, w, item(p, " hộp ", 2, 5000, R"(,"lot_serial":"  L1  ","sort_order":99999999999)")));
  set_setting("cost_method", std::nullopt);
  EXPECT_EQ(unlotted.status, 400);
  EXPECT_EQ(error_of(unlotted), "Mặt hàng " + code_of(p) +
                                    " – Ốc vít chưa nhập Lô/Serial — cách tính giá vốn đang chọn (theo từng lô hàng) "
                                    "bắt buộc nhập Lô/Serial khi nhập kho.");
  ASSERT_EQ(lotted.status, 200) << lotted.body;
  const auto lotted_order = data_of(lotted);
  const auto& line = lotted_order.find("items")->as_array()[0];
  EXPECT_EQ(str(line, "lot_serial"), "L1");
  EXPECT_EQ(str(line, "unit"), "hộp");
  EXPECT_EQ(num(line, "sort_order"), 2147483647);  // held to the stored 32-bit range
  // Stock bought with a lot forms its own position, so the lot has to be named here and in the
  // replay; it is the trimmed "L1".
  EXPECT_EQ(position(p, w, "L1").quantity, 200);
  EXPECT_EQ(position(p, w, "L1").avg_cost, 50);
  expect_replayed(p, w, "L1");
  // Stored with blanks around, the method is still the one the cost engine reads.
  set_setting("cost_method", " specific ");
  auto padded = post(order(s, w, item(p, "con", 1, 1)));
  set_setting("cost_method", std::nullopt);
  EXPECT_EQ(padded.status, 400);
  EXPECT_EQ(error_of(padded), error_of(unlotted));

  // A closed month is refused; an order at 00:30 on the 1st (+07:00) is numbered in the previous
  // month, and so is its payment.
  pool().query("INSERT INTO period_locks (id, period_year, period_month, locked_at) VALUES ('po_lock', 2030, 1, 1) ON "
               "CONFLICT DO NOTHING");
  const auto locked_before = footprint();
  auto locked = post(order(s, w, item(p, "con", 1, 1), R"(,"order_date":)" + std::to_string(kD1)));
  // The lock is deleted before any check, since other tests date their orders in January 2030 and
  // would be refused while it stands.
  pool().query("DELETE FROM period_locks WHERE id = 'po_lock'");
  EXPECT_EQ(locked.status, 400);
  EXPECT_EQ(error_of(locked).rfind("Kỳ 01/2030 đã khoá sổ", 0), 0u) << locked.body;
  EXPECT_EQ(footprint(), locked_before);
  // A day already locked refuses new orders of staff; the owner passes.
  set_setting("ap_dung_khoa_theo_ngay", "true");
  set_setting("gio_khoa_so_theo_ngay", "00:00");
  // The refusal is compared with this snapshot before the owner's order is sent, because that one
  // is saved and changes the counts.
  const auto day_before = footprint();
  auto day_locked = post(order(s, w, item(p, "con", 1, 1), R"(,"order_date":)" + std::to_string(kPast)),
                         staff_token());
  EXPECT_EQ(footprint(), day_before);
  auto owner_passes = post(order(s, w, item(p, "con", 1, 1), R"(,"order_date":)" + std::to_string(kPast)));
  // Both settings are cleared before the assertions, so that a failure cannot leave the day lock
  // on for later tests.
  set_setting("ap_dung_khoa_theo_ngay", std::nullopt);
  set_setting("gio_khoa_so_theo_ngay", std::nullopt);
  EXPECT_EQ(day_locked.status, 400) << day_locked.body;
  EXPECT_NE(error_of(day_locked).find("— không tạo được chứng từ mới cho ngày này. Liên hệ admin."), std::string::npos)
      << day_locked.body;
  EXPECT_EQ(owner_passes.status, 200) << owner_passes.body;
  const auto acc = account(unique_name("Quỹ ốc "), "cash", 1000);
  auto early = post(order(s, w, item(p, "con", 1, 100),
                          R"(,"order_date":)" + std::to_string(kMarch1At0030) + R"(,"paid":100,"payment_account_id":")" +
                              acc + "\""));
  ASSERT_EQ(early.status, 200) << early.body;
  EXPECT_EQ(str(data_of(early), "order_no").rfind("MH-202502-", 0), 0u) << early.body;
  // The payment's number follows the order date and not the day the test runs: both documents get
  // 202502.
  auto pc = pool().query("SELECT payment_no FROM payments WHERE purchase_order_id = $1", {str(data_of(early), "id")});
  ASSERT_EQ(pc.size(), 1u);
  EXPECT_EQ(pc[0].str(0).rfind("PC-202502-", 0), 0u) << pc[0].str(0);
  expect_replayed(p, w);
}

TEST(Purchases, SuggestPrice) {
  const auto p = make_product("Nước ngọt", "chai");
  add_unit(p, "thùng", 24);
  const auto w = make_warehouse(unique_name("Kho ngọt "));
  const auto a = supplier(unique_name("NCC A ")), b = supplier(unique_name("NCC B "));
  // The older purchase is in thùng of 24 from supplier A, the newer in chai from supplier B, so
  // each answer below shows which purchase was picked and how it was converted.
  auto old_a = post(order(a, w, item(p, "thùng", 2, 240000), R"(,"order_date":)" + std::to_string(kD1)));
  auto new_b = post(order(b, w, item(p, "chai", 1, 12345.5), R"(,"order_date":)" + std::to_string(kD1 + kDay)));
  ASSERT_EQ(old_a.status, 200) << old_a.body;
  ASSERT_EQ(new_b.status, 200) << new_b.body;
  // Uses EXPECT because ASSERT macros return without a value and so do not compile in a lambda
  // that returns one.
  auto ask = [&](const std::string& query) {
    auto r = api("GET", "/api/purchases/suggest-price?product_id=" + p + query, "", token());
    EXPECT_EQ(r.status, 200) << r.body;
    return data_of(r);
  };
  // A's own price is preferred although B's is newer, and it is converted to the unit asked for:
  // 240,000 / 24 = 10,000. The source fields keep the price and unit as they were bought.
  auto same = ask("&supplier_id=" + a + "&unit=chai");
  EXPECT_EQ(num(same, "price"), 10000);
  EXPECT_EQ(str(same, "unit"), "chai");
  EXPECT_EQ(num(same, "source_price"), 240000);
  EXPECT_EQ(str(same, "source_unit"), "thùng");
  EXPECT_TRUE(same.find("same_supplier")->as_bool());
  EXPECT_EQ(str(same, "source_supplier_id"), a);
  EXPECT_EQ(num(same, "date"), kD1);
  EXPECT_EQ(str(same, "order_no"), str(data_of(old_a), "order_no"));

  // With neither supplier nor unit given, the newest purchase answers in its own unit, and its
  // price is passed on unrounded.
  auto latest = ask("");
  EXPECT_EQ(num(latest, "price"), 12345.5);
  EXPECT_FALSE(latest.find("same_supplier")->as_bool());
  EXPECT_EQ(str(latest, "source_supplier_id"), b);
  // The encoded text is " thùng " with blanks, which are trimmed: 12,345.5 × 24 = 296,292.
  EXPECT_EQ(num(ask("&unit=%20th%C3%B9ng%20"), "price"), 296292);
  // Because the unit differs from the source unit the price goes through conversion, which rounds
  // to whole amounts: 12,345.5 becomes 12,346.
  EXPECT_EQ(num(ask("&unit=Chai"), "price"), 12346);  // another case is another unit, factor 1
  // A's only purchase is excluded, so the answer falls back to B even though A was asked for.
  EXPECT_EQ(str(ask("&supplier_id=" + a + "&exclude_order_id=" + str(data_of(old_a), "id")), "source_supplier_id"), b);
  // A blank id to exclude must not empty the answer.
  EXPECT_TRUE(ask("&exclude_order_id=%20").is_object());

  const auto never = make_product("Chưa mua", "cái");
  // A product never bought is not an error: the answer is 200 with null data. Leaving out
  // `product_id`, checked last, is a 400.
  auto none = api("GET", "/api/purchases/suggest-price?product_id=" + never, "", token());
  EXPECT_EQ(none.status, 200);
  EXPECT_EQ(none.body, R"({"data":null})");
  EXPECT_EQ(api("GET", "/api/purchases/suggest-price?supplier_id=" + a, "", token()).status, 400);
}

TEST(Purchases, FeeInCostBackfillInfersOldOrders) {
  const auto p = make_product("Sơn", "lon");
  const auto w = make_warehouse(unique_name("Kho sơn "));
  const auto s = supplier(unique_name("NCC sơn "));
  // The setting holds only while the order is posted, so each order gets its own choice and the
  // next one starts from the default.
  auto make = [&](std::optional<std::string> setting, const std::string& fees) {
    set_setting("phi_mua_vao_gia_von", setting);
    auto r = post(order(s, w, item(p, "lon", 10, 50000), fees));
    set_setting("phi_mua_vao_gia_von", std::nullopt);
    EXPECT_EQ(r.status, 200) << r.body;
    return str(data_of(r), "id");
  };
  // The goods are 10 × 50,000 in each order. With the 20,000 fee included a unit costs 52,000,
  // without it 50,000; this difference in the movements is what lets the choice be inferred later.
  // The third fee is only 0.3.
  const auto with_fees = make(std::nullopt, R"(,"extra_fee_1":20000)");
  const auto fees_left_out = make("false", R"(,"extra_fee_1":20000)");
  const auto small_fee = make("false", R"(,"extra_fee_1":0.3)");
  const std::vector<std::string> ids{with_fees, fees_left_out, small_fee};
  // Clears the stored choice, so the three rows look like orders that have no recorded value yet.
  pool().query("UPDATE purchase_orders SET fee_in_cost = NULL WHERE id = ANY($1)", {ids});

  // Reads optional values because NULL, meaning not yet known, must be told apart from false.
  auto values = [&] {
    std::vector<std::optional<bool>> out;
    for (const auto& id : ids)
      out.push_back(pool().query("SELECT fee_in_cost FROM purchase_orders WHERE id = $1", {id})[0].opt_bool(0));
    return out;
  };
  // Without the inference the orders that need it wait for a run that has it.
  db::run_migrations(pool());
  // The order with the 0.3 fee is filled with true even without the inference, although it was
  // saved under "false": so small a fee does not need it.
  EXPECT_EQ(values(), (std::vector<std::optional<bool>>{std::nullopt, std::nullopt, true}));
  db::MigrationRules rules;
  // The migrations take the inference as a function from the caller, so a run without it still
  // works and merely leaves the undecided rows NULL.
  rules.infer_fee_in_cost = stock::infer_fee_in_cost;
  db::run_migrations(pool(), rules);
  const std::vector<std::optional<bool>> expected{true, false, true};
  EXPECT_EQ(values(), expected);
  // The next start finds nothing to fill and changes nothing.
  pool().query("UPDATE inventory_movements SET unit_cost = 0 WHERE ref_id = $1", {with_fees});
  db::run_migrations(pool(), rules);
  EXPECT_EQ(values(), expected);
}

TEST(Purchases, ConcurrentOrdersKeepTheLedgerAndTheLimit) {
  const auto p = make_product("Dây điện", "m");
  const auto w = make_warehouse(unique_name("Kho dây "));
  const auto s = supplier(unique_name("NCC dây "));
  constexpr int kThreads = 6, kEach = 3;
  // The workers only count successes, and the main thread asserts after the join, hence the
  // atomic.
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        // Quantity, price and fee vary between orders, so a lost update would show in the quantity
        // or the average cost.
        auto r = post(order(s, w, item(p, "m", 10 + t, 1000 * (t + 1) + i), R"(,"extra_fee_1":)" + std::to_string(100 * i)));
        if (r.status == 200) ++ok;
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(ok.load(), kThreads * kEach);
  // Thread t orders 10 + t three times: 3 × (60 + 15) = 225 in all.
  EXPECT_EQ(position(p, w).quantity, kEach * (10 * kThreads + kThreads * (kThreads - 1) / 2));
  expect_replayed(p, w);

  // Two unpaid orders that together pass the limit: one of them must be asked to confirm.
  for (int round = 0; round < 3; ++round) {
    // A new supplier in each round starts from no debt. One order of 6,000,000 fits the limit of
    // 10,000,000, but two make 12,000,000, so the check and the save must not interleave.
    // Repeating the round gives the race more chances to show.
    const auto limited = supplier(unique_name("NCC hạn mức "), 10000000);
    std::atomic<int> saved{0}, asked{0};
    std::vector<std::thread> pair;
    for (int i = 0; i < 2; ++i)
      pair.emplace_back([&] {
        auto r = post(order(limited, w, item(p, "m", 1, 6000000)));
        if (r.status == 200) ++saved;
        // The code is checked as well as the status, so a 409 for another cause is not counted,
        // and any other failure makes the sums below fall short.
        if (r.status == 409 && r.body.find("supplier_credit_limit_exceeded") != std::string::npos) ++asked;
      });
    for (auto& th : pair) th.join();
    EXPECT_EQ(saved.load(), 1);
    EXPECT_EQ(asked.load(), 1);
  }
  // The accepted orders of the three rounds went into the same position, so the ledger is replayed
  // once more at the end.
  expect_replayed(p, w);
}

}  // namespace
}  // namespace korvani::test::purchases_test
