// Deposits over real HTTP against the real database: creation with its held prices, number and
// voucher, refusals in their order, refunds and cancellations, the delete with its blockers and
// cash guard, the detail's drawn quantities, the sale preview and the races between them.
// Sale lines and applications are rows written straight into the database.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <limits>
#include <thread>

#include "api/voucher_fixtures.h"
#include "server/db/pool.h"
#include "server/debt/partners.h"
#include "server/ids.h"
#include "server/time.h"

namespace korvani::test::deposits_test {
using vouchers::account;
using vouchers::balance;
using vouchers::count;
using vouchers::customer;
using vouchers::money;
using vouchers::numbers_drawn;
using vouchers::opening_remaining;
using vouchers::supplier;
namespace {

KORVANI_LIVE_SERVER();

// The instant is 18:00 UTC on 31 January, so it separates the two calendars: a number built from
// the UTC month reads 202501, one built from the +07:00 month would read 202502.
constexpr std::int64_t kFeb1At1 = 1738346400;    // 2025-02-01 01:00 +07:00, still January in UTC
constexpr std::int64_t kJan5 = 1893776400;       // 2030-01-05 +07:00
// Falls in the month that the refusal test closes with the period lock 'dep_may'. That lock is not
// removed afterwards, so deposits of other tests must stay out of May 2032.
constexpr std::int64_t kClosedMay = 1967734800;  // 2032-05-10
constexpr std::int64_t kDay = 86400;

// The code is 'SP' followed by the id, which keeps it unique and lets a test rebuild it as "SP" +
// id when an error message quotes the product.
std::string product(const std::string& name, const std::string& unit) {
  auto id = new_ulid();
  pool().query(
      "INSERT INTO products (id, code, name, unit, created_at, updated_at) VALUES ($1, 'SP' || $1, $2, $3, 0, 0)",
      {id, name, unit});
  return id;
}

// The factor is how many of the product's own units make one of this unit: with 12, a drawn
// quantity of 18 base units equals 1.5 of it.
void add_unit(const std::string& product_id, const std::string& unit, double factor) {
  pool().query("INSERT INTO product_units (id, product_id, unit_name, conversion_factor) VALUES ($1, $2, $3, $4)",
               {new_ulid(), product_id, unit, factor});
}

// A missing value deletes the row, which is a different case from a stored empty or zero one.
// Settings live in the shared database, so a test that changes one has to put it back for the
// tests after it.
void set_setting(const std::string& key, const std::optional<std::string>& value) {
  if (!value) {
    pool().query("DELETE FROM app_config WHERE key = $1", {key});
    return;
  }
  pool().query(
      "INSERT INTO app_config (key, value, updated_at) VALUES ($1, $2, 0) ON CONFLICT (key) DO UPDATE SET "
      "value = EXCLUDED.value",
      {key, *value});
}

HttpResult post(const std::string& body) { return api("POST", "/api/deposits", body, token()); }
HttpResult refund(const std::string& id, const std::string& body = "{}") {
  return api("POST", "/api/deposits/" + id + "/refund", body, token());
}
HttpResult cancel(const std::string& id, const std::string& body = "{}") {
  return api("POST", "/api/deposits/" + id + "/cancel", body, token());
}
HttpResult remove(const std::string& id, const std::string& query = "") {
  return api("DELETE", "/api/deposits/" + id + query, "", token());
}
json::Value detail(const std::string& id) { return data_of(api("GET", "/api/deposits/" + id, "", token())); }

// Wraps without escaping, so the text passed in must hold no quote or backslash of its own.
std::string q(const std::string& s) { return "\"" + s + "\""; }

// A body of one line of `quantity` × `price` of the product.
std::string body(const std::string& entity, const std::string& product_id, const std::string& extra = "",
                 double quantity = 1, double price = 100'000, const std::string& unit = "") {
  // The unit key is left out entirely when no unit is given, which lets a test see the server fall
  // back to the product's own unit.
  std::string item = R"({"product_id":)" + q(product_id) + R"(,"quantity":)" + money(quantity) + R"(,"unit_price":)" +
                     money(price) + (unit.empty() ? "" : R"(,"unit":)" + q(unit)) + "}";
  // The extra text is pasted in raw after the items, so it must be empty or start with a comma.
  // The closing brace is the last character, and the supplier test relies on that when it cuts it
  // off to add one more key.
  return R"({"entity_id":)" + q(entity) + R"(,"items":[)" + item + "]" + extra + "}";
}

struct Created {
  std::string id, number;
  std::int64_t hold = 0;
};
// The status check is an EXPECT because a gtest ASSERT cannot be used in a function that returns a
// value. After a failed request the code goes on to read the reply, so look at the first failure
// reported.
Created create(const std::string& text) {
  auto r = post(text);
  EXPECT_EQ(r.status, 200) << r.body;
  auto d = data_of(r);
  return {str(d, "id"), str(d, "deposit_no"), static_cast<std::int64_t>(num(d, "price_hold_until"))};
}

// Gives a fragment with a leading comma, meant for the extra argument of body() and free to be
// joined with further fragments.
std::string paid(const std::string& account, double amount) {
  return R"(,"account_id":)" + q(account) + R"(,"paid_amount":)" + money(amount);
}

// Reads the integer column itself rather than the number in the JSON reply, so a hold at the very
// top of the 64-bit range can be compared exactly.
std::int64_t stored_hold(const std::string& id) {
  return pool().query("SELECT price_hold_until FROM deposits WHERE id = $1", {id})[0].i64(0);
}

// A snapshot taken before and after a refused request. It counts drawn document numbers as well as
// rows, so a refusal that leaves no row but uses up a number still shows. The row counts span
// whole tables, so nothing else may write between the two snapshots.
struct Footprint {
  std::int64_t deposits, items, receipts, payments, coc, pt, pc;
  friend bool operator==(const Footprint&, const Footprint&) = default;
};
Footprint footprint() {
  return {count("deposits"),    count("deposit_items"), count("receipts"),  count("payments"),
          numbers_drawn("COC"), numbers_drawn("PT"),    numbers_drawn("PC")};
}

struct DepositRow {
  double remaining = 0, used = 0;
  std::string status;
};
DepositRow deposit_row(const std::string& id) {
  auto r = pool().query("SELECT remaining, used_amount, status FROM deposits WHERE id = $1", {id});
  // A deleted deposit comes back as the status "<gone>" instead of failing on a missing row, so
  // that one string comparison tells deletion from each stored status.
  if (r.empty()) return {0, 0, "<gone>"};
  return {r[0].f64(0), r[0].f64(1), r[0].str(2)};
}

// A sale order of the customer that drew `base_qty` from the deposit item, as sale creation writes it.
std::string drawing_order(const std::string& customer_id, const std::string& product_id, const std::string& item_id,
                          double base_qty) {
  // The warehouse has a fixed id and is shared: the first call inserts it and later calls fall
  // through on the conflict.
  pool().query(
      "INSERT INTO warehouses (id, code, name, created_at, updated_at) VALUES ('w_dep', 'KCOC', 'Kho cọc', "
      "0, 0) ON CONFLICT DO NOTHING");
  auto so = new_ulid();
  // The order number is "BH-" plus the order id, so a test can predict the text that a refusal or
  // the detail shows for this order. The order's own money is zero, and the deposit's remaining
  // and used amounts are not touched here.
  pool().query(
      "INSERT INTO sale_orders (id, order_no, order_date, customer_id, warehouse_id, total, paid, remaining, "
      "status, created_at, updated_at) VALUES ($1, 'BH-' || $1, $2, $3, 'w_dep', 0, 0, 0, 'paid', $2, $2)",
      {so, kJan5, customer_id});
  // One parameter fills quantity, line total and drawn base quantity, which works because the unit
  // price is 1. The link to the deposit line and its base quantity are what the drawn quantities
  // are worked out from.
  pool().query(
      "INSERT INTO sale_order_items (id, sale_order_id, product_id, unit, quantity, unit_price, line_total, "
      "deposit_item_id, deposit_base_qty) VALUES ($1, $2, $3, 'cai', $4, 1, $4, $5, $4)",
      {new_ulid(), so, product_id, base_qty, item_id});
  return so;
}

// Takes the lowest id, which is enough because the deposits passed here have a single line.
std::string item_of(const std::string& deposit_id) {
  return pool().query("SELECT id FROM deposit_items WHERE deposit_id = $1 ORDER BY id LIMIT 1", {deposit_id})[0].str(0);
}

// ---- creation ----

TEST(DepositCreate, AReceivedDepositIsNumberedHeldAndBookedAsAReceipt) {
  const auto cash = account("Quỹ cọc", "cash", 0);
  const auto cus = customer("Khách cọc");
  const auto p = product("Gạch", "vien");
  // Removing the setting first makes the expected hold the built-in default, whatever an earlier
  // test stored.
  set_setting("deposit_price_hold_days", std::nullopt);
  const auto d = create(body(cus, p, paid(cash, 300'000) + R"(,"deposit_date":)" + std::to_string(kFeb1At1), 3));
  // The month in the number is the UTC one, although the deposit is dated 1 February in +07:00.
  EXPECT_EQ(d.number.rfind("COC-202501-", 0), 0u) << d.number;
  // 5,184,000 seconds are 60 days of 86,400, the hold that applies when neither the body nor the
  // settings name one.
  EXPECT_EQ(d.hold, kFeb1At1 + 5'184'000);
  // The pattern has no wildcard after the id, so it also checks that the marker ends the
  // description.
  auto receipt = pool().query(
      "SELECT receipt_type, amount, description, account_id, entity_id, receipt_date, "
      "refund_deposit_id FROM receipts WHERE description LIKE '%#DEP:' || $1",
      {d.id});
  ASSERT_EQ(receipt.size(), 1u);
  EXPECT_EQ(receipt[0].str(0), "deposit");
  EXPECT_EQ(receipt[0].f64(1), 300'000);
  EXPECT_EQ(receipt[0].str(2), "Nhận cọc " + d.number + " #DEP:" + d.id);
  EXPECT_EQ(receipt[0].str(3), cash);
  EXPECT_EQ(receipt[0].str(4), cus);
  EXPECT_EQ(receipt[0].i64(5), kFeb1At1);
  // This column links a voucher to the deposit it refunds. The receipt that brings the deposit in
  // must leave it null, or it would read as a refund.
  EXPECT_TRUE(receipt[0].is_null(6));
  EXPECT_NEAR(balance(cash), 300'000, 1e-6);
  // Deposit money is held for the customer and must not lower or raise what the customer owes.
  EXPECT_NEAR(debt::customer_current_debt(pool(), cus), 0, 1e-9);

  auto row = detail(d.id);
  EXPECT_EQ(str(row, "status"), "active");
  EXPECT_EQ(num(row, "paid_amount"), 300'000);
  EXPECT_EQ(num(row, "remaining"), 300'000);
  // The value of the goods, 3 × 100,000, which here happens to equal the money paid; the two are
  // separate figures.
  EXPECT_EQ(num(row, "total_value"), 300'000);
  EXPECT_EQ(str(row, "entity_name"), "Khách cọc");
  EXPECT_EQ(str(row, "account_name"), "Quỹ cọc");
  EXPECT_EQ(str(row, "created_by"), owner().id);
  const auto& items = row.find("items")->as_array();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(str(items[0], "unit"), "vien");  // no unit sent: the product's own
  EXPECT_EQ(str(items[0], "product_name"), "Gạch");
  EXPECT_EQ(num(items[0], "remaining_qty"), 3);
}

TEST(DepositCreate, TheHoldFollowsTheSettingOrTheBody) {
  const auto cus = customer("Khách giữ giá");
  const auto p = product("Xi măng", "bao");
  struct Case {
    std::string name;
    std::optional<std::string> setting;
    std::string extra;
    std::int64_t hold_days;  // from the deposit date
  };
  // A setting that is missing, zero, negative or not a number gives 60 days, and one that is too
  // large is cut to 3650. Days sent in the body skip that cap and win over the setting; 3.9 is cut
  // to 3 whole days, so the hold ends 259,200 seconds after the deposit date.
  const Case cases[] = {
      {"setting missing", std::nullopt, "", 60},
      {"setting 0", "0", "", 60},
      {"setting -5", "-5", "", 60},
      {"setting text", "sáu mươi", "", 60},
      {"setting 99999", "99999", "", 3650},
      {"setting 7 with blanks", " 7 ", "", 7},
      {"explicit 4000 days, uncapped", "10", R"(,"price_hold_days":4000)", 4000},
      {"explicit days win over the setting", "10", R"(,"price_hold_days":3.9)", 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    set_setting("deposit_price_hold_days", c.setting);
    auto d = create(body(cus, p, R"(,"deposit_date":)" + std::to_string(kJan5) + c.extra));
    EXPECT_EQ(d.hold, kJan5 + c.hold_days * kDay);
  }
  // Puts the setting back to missing so the value of the last case does not leak into later tests.
  set_setting("deposit_price_hold_days", std::nullopt);
  // An explicit end wins over a number of days: one day would give 1893862800, but the answer is
  // the given instant with its fraction cut off.
  auto until = create(
      body(cus, p,
           R"(,"deposit_date":)" + std::to_string(kJan5) + R"(,"price_hold_until":1893800000.9,"price_hold_days":1)"));
  EXPECT_EQ(until.hold, 1893800000);
  // Days beyond any calendar never wrap around into the past.
  auto huge = create(body(cus, p, R"(,"deposit_date":)" + std::to_string(kJan5) + R"(,"price_hold_days":9e18)"));
  // 9e18 days overflow as soon as they are turned into seconds, and the hold stops at the largest
  // 64-bit value instead.
  EXPECT_EQ(stored_hold(huge.id), std::numeric_limits<std::int64_t>::max());
  // This count is chosen to pass the multiplication: times 86,400 it gives 9223372036854720000,
  // which is 55,807 below the largest 64-bit value. Adding the deposit date then goes over, so the
  // addition needs its own limit.
  auto also_huge =
      create(body(cus, p, R"(,"deposit_date":)" + std::to_string(kJan5) + R"(,"price_hold_days":106751991167300)"));
  EXPECT_EQ(stored_hold(also_huge.id), std::numeric_limits<std::int64_t>::max());
}

TEST(DepositCreate, RefusalsComeInTheirOrderAndLeaveNothing) {
  const auto cash = account("Quỹ từ chối", "cash", 0);
  const auto off = account("Quỹ đóng", "cash", 0, false);
  const auto cus = customer("Khách từ chối");
  const auto sup = supplier("NCC từ chối");
  const auto p = product("Sơn", "lon");
  // The insert tolerates a lock that is already there, so the test does not depend on who closed
  // the month first.
  pool().query(
      "INSERT INTO period_locks (id, period_year, period_month, locked_at) VALUES ('dep_may', 2032, 5, 1) "
      "ON CONFLICT DO NOTHING");
  // Rebuilds the code that product() stored, because the refusal of a foreign unit quotes the
  // product by code and name.
  const std::string code = "SP" + p;
  struct Case {
    std::string name, body;
    int status;
    std::string error;
  };
  // Several bodies break more than one rule, and the expected text shows which check speaks first.
  // The body without a party also has no lines, yet the missing field is reported; the one with a
  // text quantity names an unknown party and product, yet the format is reported. An account of
  // blanks counts as none, and the unit " thung " is quoted trimmed.
  const Case cases[] = {
      {"no party", R"({"items":[]})", 400, "Dữ liệu phiếu cọc không hợp lệ: missing field `entity_id`"},
      {"quantity as text", R"({"entity_id":"x","items":[{"product_id":"p","quantity":"1","unit_price":1}]})", 400, ""},
      {"no lines", R"({"entity_id":)" + q(cus) + R"(,"items":[]})", 400, "Phiếu cọc phải có ít nhất 1 dòng hàng"},
      {"quantity 0", body(cus, p, "", 0), 400, "Số lượng cọc phải > 0 và đơn giá không được âm"},
      {"negative price", body(cus, p, "", 1, -1), 400, "Số lượng cọc phải > 0 và đơn giá không được âm"},
      {"negative money", body(cus, p, R"(,"paid_amount":-1)"), 400, "Tiền cọc không được âm"},
      {"money without account", body(cus, p, R"(,"paid_amount":5,"account_id":"  ")"), 400,
       "Có tiền cọc thì phải chọn tài khoản nhận/chi tiền (tiền mặt hoặc ngân hàng) để ghi vào sổ quỹ"},
      {"inactive account", body(cus, p, paid(off, 5)), 400,
       "Tài khoản nhận tiền cọc không tồn tại hoặc đã ngừng sử dụng"},
      {"unknown account without money", body(cus, p, R"(,"account_id":"khong-co")"), 400,
       "Tài khoản nhận tiền cọc không tồn tại hoặc đã ngừng sử dụng"},
      {"closed month", body(cus, p, R"(,"deposit_date":)" + std::to_string(kClosedMay)), 400,
       "Kỳ 05/2032 đã khoá sổ — không tạo/sửa/xoá được chứng từ có ngày trong kỳ này. Vào Hệ thống › Khoá sổ để mở "
       "khoá kỳ (chỉ admin/chủ cửa hàng)."},
      {"unknown direction", body(cus, p, R"(,"direction":"nhan")"), 400, "Hướng cọc không hợp lệ"},
      {"unknown customer", body("khong-co", p), 404, "Khách hàng không tồn tại"},
      {"a customer is no supplier", body(cus, p, R"(,"direction":"paid")"), 404, "Không tìm thấy nhà cung cấp"},
      {"no hold", body(cus, p, R"(,"price_hold_days":0)"), 400, "Hạn giữ giá phải sau ngày đặt cọc"},
      {"hold before the date", body(cus, p, R"(,"deposit_date":100,"price_hold_until":99)"), 400,
       "Hạn giữ giá phải sau ngày đặt cọc"},
      {"unknown product", body(cus, "khong-co"), 404, "Hàng hoá của dòng cọc không tồn tại"},
      {"a unit the product lacks", body(cus, p, "", 1, 1, " thung "), 400,
       "Đơn vị 'thung' không thuộc hàng '" + code + " - Sơn'"},
      {"a supplier deposit beyond the cash", body(sup, p, paid(cash, 1000) + R"(,"direction":"paid")"), 400,
       "Quỹ tiền mặt 'Quỹ từ chối' chỉ còn 0 ₫ — thao tác này làm quỹ giảm 1.000 ₫"},
  };
  // One snapshot serves the whole loop: since each refusal must leave nothing, the counts may not
  // move from case to case.
  const auto before = footprint();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = post(c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    // An empty expected error stands for a malformed body, where the fixed opening is checked and
    // the parser's own detail is left free. The cash refusal is also compared by its opening, and
    // the others must match in full.
    if (c.error.empty())
      EXPECT_EQ(error_of(r).rfind("Dữ liệu phiếu cọc không hợp lệ: ", 0), 0u) << r.body;
    else if (c.error.starts_with("Quỹ tiền mặt"))
      EXPECT_EQ(error_of(r).rfind(c.error, 0), 0u) << r.body;
    else
      EXPECT_EQ(error_of(r), c.error);
    EXPECT_EQ(footprint(), before);
  }
}

TEST(DepositCreate, ASupplierDepositPaysUnderTheCashGuard) {
  const auto cash = account("Quỹ đặt cọc", "cash", 1'000'000);
  const auto bank = account("NH đặt cọc", "bank", 0);
  const auto sup = supplier("NCC cọc");
  const auto p = product("Thép", "cay");
  // The cash box holds 1,000,000, so paying 400,000 passes the guard and leaves 600,000.
  const auto d = create(body(sup, p, paid(cash, 400'000) + R"(,"direction":"paid")"));
  auto pay = pool().query(
      "SELECT payment_type, amount, description FROM payments WHERE description LIKE '%#DEP:' || $1", {d.id});
  ASSERT_EQ(pay.size(), 1u);
  EXPECT_EQ(pay[0].str(0), "deposit");
  EXPECT_EQ(pay[0].str(2), "Đặt cọc " + d.number + " #DEP:" + d.id);
  EXPECT_NEAR(balance(cash), 600'000, 1e-6);
  EXPECT_EQ(str(detail(d.id), "entity_name"), "NCC cọc");

  // The bank account stands at 0, so 50,000 would take it to -50,000. A bank account may go below
  // zero once the user agrees, while a cash box may not.
  const auto over_bank = body(sup, p, paid(bank, 50'000) + R"(,"direction":"paid")");
  const auto before = footprint();
  // The first attempt answers 409 with a code the client can turn into a question, and it must
  // neither write a row nor use up a number before the answer comes.
  auto asked = post(over_bank);
  EXPECT_EQ(asked.status, 409) << asked.body;
  EXPECT_EQ(str(parse_json(asked.body), "code"), "negative_balance");
  EXPECT_EQ(footprint(), before);
  // Drops the closing brace of the same body, adds the confirmation and closes it again, so the
  // two requests differ in nothing else.
  auto confirmed = post(over_bank.substr(0, over_bank.size() - 1) + R"(,"confirm_negative_balance":true})");
  EXPECT_EQ(confirmed.status, 200) << confirmed.body;
  EXPECT_NEAR(balance(bank), -50'000, 1e-6);

  // Money at or below 0.01 is kept on the deposit but writes no voucher.
  const auto tiny = create(body(sup, p, paid(cash, 0.005) + R"(,"direction":"paid")"));
  // The small amount stays on the deposit in full, so the deposit and the cash book differ by it
  // on purpose.
  EXPECT_NEAR(deposit_row(tiny.id).remaining, 0.005, 1e-12);
  EXPECT_EQ(pool().query("SELECT COUNT(*) FROM payments WHERE description LIKE '%#DEP:' || $1", {tiny.id})[0].i64(0),
            0);
}

TEST(DepositCreate, LinesKeepTheirDeclaredUnits) {
  const auto cus = customer("Khách đơn vị");
  const auto p = product("Bia", "lon");
  add_unit(p, "Thùng", 24);
  // The first line's unit differs from the declared "Thùng" in case and has a trailing blank; the
  // second line's unit is a single blank, which counts as not sent.
  const auto d = create(R"({"entity_id":)" + q(cus) + R"(,"items":[{"product_id":)" + q(p) +
                        R"(,"quantity":2,"unit_price":300000,"unit":"thùng "},{"product_id":)" + q(p) +
                        R"(,"quantity":5,"unit_price":13000,"unit":" "}]})");
  // Sorting by amount fixes which line comes first without relying on how line ids were handed
  // out.
  auto units =
      pool().query("SELECT unit, amount FROM deposit_items WHERE deposit_id = $1 ORDER BY amount DESC", {d.id});
  ASSERT_EQ(units.size(), 2u);
  // The stored unit takes the declared spelling, not the one that was typed.
  EXPECT_EQ(units[0].str(0), "Thùng");
  // The price is per sent unit, so the amount is 2 × 300,000; the factor 24 plays no part in the
  // money.
  EXPECT_EQ(units[0].f64(1), 600'000);
  EXPECT_EQ(units[1].str(0), "lon");
  // 600,000 for the cases plus 5 × 13,000 for the single cans.
  EXPECT_EQ(num(detail(d.id), "total_value"), 665'000);
}

// ---- refund and cancellation ----

TEST(DepositRefund, PartThenTheRestThenNothing) {
  const auto cash = account("Quỹ hoàn", "cash", 0);
  const auto cus = customer("Khách hoàn");
  const auto p = product("Ngói", "vien");
  const auto d = create(body(cus, p, paid(cash, 100'000)));
  // No account is named, so the money leaves the account the deposit came in on, which goes from
  // 100,000 to 60,000.
  auto r = refund(d.id, R"({"amount":40000})");
  ASSERT_EQ(r.status, 200) << r.body;
  auto a = data_of(r);
  EXPECT_EQ(num(a, "refund_amount"), 40'000);
  EXPECT_EQ(num(a, "new_remaining"), 60'000);
  EXPECT_EQ(str(a, "status"), "active");
  EXPECT_NEAR(balance(cash), 60'000, 1e-6);
  // Kept by value because detail() returns a temporary that is gone after this statement; a
  // reference into it would dangle.
  auto refunds = detail(d.id).find("refunds")->as_array();
  ASSERT_EQ(refunds.size(), 1u);
  EXPECT_EQ(str(refunds[0], "doc_no").rfind("PC-", 0), 0u);
  EXPECT_EQ(num(refunds[0], "amount"), 40'000);
  // A refund is found by its link column, not by a marker in the text, so the description is free
  // to hold the user's note or, as here, the default wording.
  auto pc =
      pool().query("SELECT payment_type, description, entity_id FROM payments WHERE refund_deposit_id = $1", {d.id});
  ASSERT_EQ(pc.size(), 1u);
  EXPECT_EQ(pc[0].str(0), "customer");
  EXPECT_EQ(pc[0].str(1), "Hoàn cọc");
  EXPECT_EQ(pc[0].str(2), cus);
  // The refund is booked as an ordinary customer payment, so this checks that its link to the
  // deposit keeps it out of the customer's debt.
  EXPECT_NEAR(debt::customer_current_debt(pool(), cus), 0, 1e-9);

  struct Case {
    std::string name, body;
    int status;
    std::string error;
  };
  // All are judged against the 60,000 left after the first refund. A text amount is refused even
  // though its digits would fit, and 60,020 is refused while the 60,000.005 further down is
  // accepted.
  const Case refused[] = {
      {"amount as text", R"({"amount":"60000"})", 400, "Số tiền hoàn cọc không hợp lệ"},
      {"amount 0", R"({"amount":0})", 400, "Số tiền hoàn cọc phải lớn hơn 0"},
      {"beyond what is left", R"({"amount":60020})", 400,
       "Vượt số cọc còn lại (60.000đ) — chỉ hoàn được tối đa 60.000đ."},
      {"unknown account", R"({"amount":100,"account_id":"khong-co"})", 400,
       "Tài khoản nhận tiền cọc không tồn tại hoặc đã ngừng sử dụng"},
      {"a debt tag in the note never moves a debt", R"({"amount":70000,"note":"#GIAMNO"})", 400,
       "Vượt số cọc còn lại (60.000đ) — chỉ hoàn được tối đa 60.000đ."},
  };
  const auto before = footprint();
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    auto x = refund(d.id, c.body);
    EXPECT_EQ(x.status, c.status) << x.body;
    EXPECT_EQ(error_of(x), c.error);
    // A refused refund must not write a payment or draw a PC number, or the cash book would show a
    // gap.
    EXPECT_EQ(footprint(), before);
  }
  // Half a hundredth over the remaining is taken as rounding: the refund is cut to exactly 60,000,
  // nothing is left and the status turns to refunded.
  auto rest = refund(d.id, R"({"amount":60000.005,"note":"#GIAMNO trả khách"})");
  ASSERT_EQ(rest.status, 200) << rest.body;
  EXPECT_EQ(num(data_of(rest), "refund_amount"), 60'000);
  EXPECT_EQ(num(data_of(rest), "new_remaining"), 0);
  EXPECT_EQ(str(data_of(rest), "status"), "refunded");
  EXPECT_NEAR(balance(cash), 0, 1e-6);
  // The tag in the accepted note must stay plain text. Both the opening debt and the current debt
  // are checked, since a payment that acted on the tag would move one of them.
  EXPECT_NEAR(opening_remaining("customers", cus), 0, 1e-9);
  EXPECT_NEAR(debt::customer_current_debt(pool(), cus), 0, 1e-9);
  // The status is judged before the amount here: the answer is that the deposit was already
  // refunded, not that no money is left.
  auto again = refund(d.id);
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(error_of(again), "Cọc " + d.number + " đã hoàn trước đó");
  // Two successful refunds, two entries; none of the refused attempts added one.
  EXPECT_EQ(detail(d.id).find("refunds")->as_array().size(), 2u);
}

TEST(DepositRefund, CancellationReturnsWhatIsLeftOnce) {
  const auto cash = account("Quỹ huỷ", "cash", 0);
  const auto bank = account("NH huỷ", "bank", 500'000);
  const auto cus = customer("Khách huỷ");
  const auto sup = supplier("NCC huỷ");
  const auto p = product("Cát", "khoi");
  const auto d = create(body(cus, p, paid(cash, 250'000)));
  auto r = cancel(d.id, R"({"account_id":"  ","note":17})");  // blank account: the deposit's own; a number is no note
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(num(data_of(r), "refund_amount"), 250'000);
  EXPECT_EQ(str(data_of(r), "status"), "cancelled");
  auto pc = pool().query("SELECT description, account_id FROM payments WHERE refund_deposit_id = $1", {d.id});
  ASSERT_EQ(pc.size(), 1u);
  // The numeric note was ignored rather than refused, so the default wording for a cancellation is
  // used, with the deposit's number in it.
  EXPECT_EQ(pc[0].str(0), "Hoàn cọc khi huỷ hợp đồng " + d.number);
  EXPECT_EQ(pc[0].str(1), cash);
  auto twice = cancel(d.id);
  EXPECT_EQ(twice.status, 409);
  EXPECT_EQ(error_of(twice), "Cọc " + d.number + " đã huỷ trước đó");
  // A refund after a cancellation gives the same answer as a second cancellation, because both
  // look at the stored status.
  EXPECT_EQ(error_of(refund(d.id)), "Cọc " + d.number + " đã huỷ trước đó");

  // Used up by orders: nothing to refund, but it can be cancelled without a voucher.
  const auto used = create(body(cus, p, paid(cash, 10'000)));
  // Writes the end state that full use by orders leaves, without creating the orders. Remaining
  // and used amount are set together so that they still add up to the 10,000 paid.
  pool().query("UPDATE deposits SET remaining = 0, used_amount = 10000, status = 'completed' WHERE id = $1", {used.id});
  EXPECT_EQ(error_of(refund(used.id)), "Cọc " + used.number + " không còn tiền để hoàn");
  // Cancelling differs from refunding here: with nothing left it still closes the deposit and
  // reports a refund of 0.
  auto closed = cancel(used.id);
  ASSERT_EQ(closed.status, 200) << closed.body;
  EXPECT_EQ(num(data_of(closed), "refund_amount"), 0);
  EXPECT_EQ(str(data_of(closed), "status"), "cancelled");

  // A supplier gives the money back: a receipt of the supplier, an empty note kept empty.
  const auto s = create(body(sup, p, paid(bank, 300'000) + R"(,"direction":"paid")"));
  // A note that is present but empty is stored as sent; the default wording comes in when the note
  // is absent or is not text.
  auto back = refund(s.id, R"({"note":""})");
  ASSERT_EQ(back.status, 200) << back.body;
  auto pt = pool().query("SELECT receipt_type, description, amount FROM receipts WHERE refund_deposit_id = $1", {s.id});
  ASSERT_EQ(pt.size(), 1u);
  EXPECT_EQ(pt[0].str(0), "supplier");
  EXPECT_EQ(pt[0].str(1), "");
  // The bank paid out 300,000 and got it back, so it stands at its opening 500,000 again.
  EXPECT_NEAR(balance(bank), 500'000, 1e-6);

  auto gone = refund("khong-co");
  EXPECT_EQ(gone.status, 404);
  EXPECT_EQ(error_of(gone), "Phiếu cọc không tồn tại (có thể đã bị xoá)");
}

// The deposit's own account, taken out of use since, is refused as an account named in the
// body would be; another active account in the body still serves.
TEST(DepositRefund, TheDepositsOwnAccountMustStillBeActive) {
  const auto cash = account("Quỹ ngừng", "cash", 0);
  const auto other = account("NH khác", "bank", 100'000);
  const auto cus = customer("Khách quỹ ngừng");
  const auto p = product("Gạch ngừng", "vien");
  const auto d = create(body(cus, p, paid(cash, 90'000)));
  // Switched off directly in the database after the deposit was taken, so the account was valid
  // when the money came in.
  pool().query("UPDATE accounts SET is_active = FALSE WHERE id = $1", {cash});
  const auto before = footprint();
  struct Case {
    std::string name;
    bool cancel;
    std::string body;
  };
  // A blank account must behave like an absent one: both fall back to the deposit's own account
  // and meet the same check, on refund and on cancellation.
  for (const auto& c : {Case{"refund", false, "{}"}, Case{"refund, blank account", false, R"({"account_id":" "})"},
                        Case{"cancel", true, "{}"}}) {
    SCOPED_TRACE(c.name);
    auto r = c.cancel ? cancel(d.id, c.body) : refund(d.id, c.body);
    EXPECT_EQ(r.status, 400) << r.body;
    EXPECT_EQ(error_of(r), "Tài khoản nhận tiền cọc không tồn tại hoặc đã ngừng sử dụng");
    EXPECT_EQ(footprint(), before);
    // The refusal must come before the status changes, or the deposit would be closed with its
    // money still in the books.
    EXPECT_EQ(str(detail(d.id), "status"), "active");
  }
  // Naming an active account gets round the closed one: 30,000 leaves the other account, which
  // goes from 100,000 to 70,000.
  auto elsewhere = refund(d.id, R"({"amount":30000,"account_id":")" + other + R"("})");
  ASSERT_EQ(elsewhere.status, 200) << elsewhere.body;
  EXPECT_NEAR(balance(other), 70'000, 1e-6);
}

// ---- deletion ----

TEST(DepositDelete, BlockersComeInTheirOrder) {
  const auto cash = account("Quỹ xoá", "cash", 0);
  const auto cus = customer("Khách xoá");
  const auto p = product("Đá", "khoi");

  const auto completed = create(body(cus, p, paid(cash, 10'000)));
  // Changes the status alone, so the refusal below can come from nothing but the status or the
  // application added next.
  pool().query("UPDATE deposits SET status = 'completed' WHERE id = $1", {completed.id});
  // Applied too: the completed refusal comes first.
  auto first = drawing_order(cus, p, item_of(completed.id), 1);
  pool().query("INSERT INTO sale_deposit_apps (id, sale_order_id, deposit_id, amount) VALUES ($1, $2, $3, 10000)",
               {new_ulid(), first, completed.id});
  auto r = remove(completed.id);
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(error_of(r), "Cọc " + completed.number + " đã dùng hết vào đơn bán — không xoá được.");

  const auto applied = create(body(cus, p, paid(cash, 20'000)));
  std::vector<std::string> orders;
  // Twelve orders are two more than a refusal lists. They draw no quantity from a deposit line, so
  // the block rests on the applied money alone.
  for (int i = 0; i < 12; ++i) {
    orders.push_back(drawing_order(cus, p, "", 0));
    pool().query("INSERT INTO sale_deposit_apps (id, sale_order_id, deposit_id, amount) VALUES ($1, $2, $3, 1)",
                 {new_ulid(), orders.back(), applied.id});
  }
  r = remove(applied.id);
  EXPECT_EQ(r.status, 409);
  auto body_json = parse_json(r.body);
  EXPECT_EQ(str(body_json, "code"), "blocked_by_docs");
  // The reference list stops at ten, and the message counts the other two in words.
  EXPECT_EQ(body_json.find("refs")->as_array().size(), 10u);
  EXPECT_EQ(str(body_json.find("refs")->as_array()[0], "doc_type"), "sale");
  EXPECT_NE(error_of(r).find(" và 2 chứng từ khác — không xoá được. Xoá hoặc sửa các đơn dùng cọc này trước rồi mới "
                             "xoá cọc."),
            std::string::npos)
      << error_of(r);
  // Which order is named first is not fixed by the test, so the comparison ends at the order
  // prefix.
  EXPECT_EQ(error_of(r).rfind("Cọc " + applied.number + " đã được áp vào đơn [BH-", 0), 0u);

  // Held prices used by a sale line block as well, even with no money applied.
  const auto held = create(body(cus, p, paid(cash, 30'000)));
  // No application row is written, so only the link from the sale line to the deposit line can
  // block. With a single order the message has no "and others" part.
  const auto line_order = drawing_order(cus, p, item_of(held.id), 2);
  r = remove(held.id);
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(error_of(r), "Cọc " + held.number + " đã được áp vào đơn [BH-" + line_order +
                             "] — không xoá được. Xoá hoặc sửa các đơn dùng cọc này trước rồi mới xoá cọc.");
  EXPECT_EQ(str(parse_json(r.body).find("refs")->as_array()[0], "id"), line_order);

  // 300,000 is still left and the deposit is still active, yet it blocks: deleting it would remove
  // the 800,000 receipt and leave the 500,000 refund without its source.
  const auto refunded = create(body(cus, p, paid(cash, 800'000)));
  ASSERT_EQ(refund(refunded.id, R"({"amount":500000})").status, 200);
  r = remove(refunded.id);
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(error_of(r), "Cọc " + refunded.number +
                             " đã hoàn 500.000đ cho khách/NCC — không xoá được (xoá sẽ làm lệch quỹ). Xoá phiếu hoàn "
                             "cọc trước nếu thật sự muốn huỷ cọc.");
  // Removes the refund voucher and then sets the status by hand. The status blocks by itself, and
  // the 0đ in the message shows that the amount is summed from the vouchers.
  pool().query("DELETE FROM payments WHERE refund_deposit_id = $1", {refunded.id});
  pool().query("UPDATE deposits SET status = 'refunded' WHERE id = $1", {refunded.id});
  EXPECT_EQ(error_of(remove(refunded.id)), "Cọc " + refunded.number +
                                               " đã hoàn 0đ cho khách/NCC — không xoá được (xoá sẽ làm lệch quỹ). Xoá "
                                               "phiếu hoàn cọc trước nếu thật sự muốn huỷ cọc.");
  // Each refused deletion must leave the deposit row in place.
  for (const auto& id : {completed.id, applied.id, held.id, refunded.id}) EXPECT_NE(deposit_row(id).status, "<gone>");
}

TEST(DepositDelete, TheCashBookLosesTheReceiptUnderTheCashGuard) {
  const auto cash = account("Quỹ TM xoá", "cash", 0);
  const auto bank = account("NH xoá", "bank", 0);
  const auto cus = customer("Khách xoá quỹ");
  const auto sup = supplier("NCC xoá quỹ");
  const auto p = product("Kính", "tam");
  // Writes a payment straight into the table, past the cash guard and without any link to a
  // deposit, to lower an account after its deposit came in.
  auto spend = [](const std::string& account_id, double amount) {
    pool().query(
        "INSERT INTO payments (id, payment_no, payment_date, payment_type, account_id, amount, created_at) "
        "VALUES ($1, 'PCX-' || $1, 1, 'other', $2, $3, 1)",
        {new_ulid(), account_id, amount});
  };
  const auto on_cash = create(body(cus, p, paid(cash, 300'000)));
  spend(cash, 250'000);
  // Deleting takes the 300,000 receipt out of a box that holds 50,000, which would leave -250,000.
  // For cash the confirmation changes nothing, so both requests get the same 400.
  for (const auto* query : {"", "?confirm_negative_balance=true"}) {
    auto r = remove(on_cash.id, query);
    EXPECT_EQ(r.status, 400) << r.body;
    EXPECT_EQ(error_of(r).rfind("Quỹ tiền mặt 'Quỹ TM xoá' chỉ còn 50.000 ₫", 0), 0u) << r.body;
  }
  EXPECT_EQ(deposit_row(on_cash.id).status, "active");

  const auto on_bank = create(body(cus, p, paid(bank, 300'000)));
  spend(bank, 250'000);
  // The same numbers on a bank account give a question instead of a refusal, and the next request
  // answers it.
  auto asked = remove(on_bank.id);
  EXPECT_EQ(asked.status, 409) << asked.body;
  EXPECT_EQ(str(parse_json(asked.body), "code"), "negative_balance");
  // Taken after the question, so the differences below belong to the confirmed deletion: one
  // deposit, its one line and its one receipt.
  const auto before = footprint();
  auto r = remove(on_bank.id, "?confirm_negative_balance=true");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, R"({"message":"Đã xoá"})");
  EXPECT_EQ(footprint().deposits, before.deposits - 1);
  EXPECT_EQ(footprint().items, before.items - 1);
  EXPECT_EQ(footprint().receipts, before.receipts - 1);
  // Only the 250,000 spent is left in the account once the receipt is gone.
  EXPECT_NEAR(balance(bank), -250'000, 1e-6);
  auto twice = remove(on_bank.id);
  EXPECT_EQ(twice.status, 404);
  EXPECT_EQ(error_of(twice), "Phiếu cọc không tồn tại (có thể đã bị xoá)");
  EXPECT_EQ(api("GET", "/api/deposits/" + on_bank.id, "", token()).status, 404);

  // A paid deposit's payment goes with it and gives the money back, unasked.
  const auto to_supplier = create(body(sup, p, paid(cash, 40'000) + R"(,"direction":"paid")"));
  // The box holds 50,000 less the 40,000 just paid to the supplier. Removing the payment raises
  // the balance, so the guard has nothing to ask.
  const double cash_before = balance(cash);
  ASSERT_EQ(remove(to_supplier.id).status, 200);
  EXPECT_NEAR(balance(cash), cash_before + 40'000, 1e-6);

  // A cancelled deposit that had nothing to give back deletes.
  const auto empty = create(body(cus, p));
  // Cancelling a deposit without money writes no refund voucher, and the cancelled status does not
  // block a deletion the way a refunded one does.
  ASSERT_EQ(cancel(empty.id).status, 200);
  EXPECT_EQ(remove(empty.id).status, 200);
}

TEST(DepositDelete, OnlyItsOwnVouchersGo) {
  const auto cash = account("Quỹ mốc", "cash", 0);
  const auto cus = customer("Khách mốc");
  // The two longer ids begin with the first one, so a search for "#DEP:seed_dep_1" that did not
  // check where the id ends would take their receipts too.
  for (const auto* id : {"seed_dep_1", "seed_dep_10", "seed_dep_1x"}) {
    // Inserted directly because the test needs chosen ids. The hold is set one second after the
    // deposit date to keep it later than the date.
    pool().query(
        "INSERT INTO deposits (id, deposit_no, deposit_date, direction, entity_id, account_id, paid_amount, "
        "remaining, status, created_at, price_hold_until) VALUES ($1, 'COC-' || $1, $2, 'received', $3, $4, "
        "1000, 1000, 'active', $2, $2::bigint + 1)",
        {id, kJan5, cus, cash});
    pool().query(
        "INSERT INTO receipts (id, receipt_no, receipt_date, receipt_type, entity_id, account_id, amount, "
        "description, created_at) VALUES ($1, 'PT-' || $1, $2, 'deposit', $3, $4, 1000, "
        "'Nhận cọc COC-' || $1 || ' #DEP:' || $1, $2)",
        {id, kJan5, cus, cash});
  }
  // The same marker inside a longer text still counts, ended by a blank.
  pool().query("UPDATE receipts SET description = description || ' (ghi chú)' WHERE id = 'seed_dep_1'");
  // The marker now stands in the middle of the text, so deletion has to accept a blank after the
  // id as well as the end of the text.
  ASSERT_EQ(remove("seed_dep_1").status, 200);
  auto left = pool().query("SELECT id FROM receipts WHERE id LIKE 'seed_dep_%' ORDER BY id");
  ASSERT_EQ(left.size(), 2u);
  EXPECT_EQ(left[0].str(0), "seed_dep_10");
  EXPECT_EQ(left[1].str(0), "seed_dep_1x");
  // Three receipts of 1000 less the one deleted.
  EXPECT_NEAR(balance(cash), 2000, 1e-6);
}

TEST(DepositDelete, ClosedMonthsAndLockedDaysHoldTheirDeposits) {
  const auto cash = account("Quỹ khoá", "cash", 0);
  const auto cus = customer("Khách khoá");
  const auto p = product("Vữa", "bao");
  constexpr std::int64_t kJune = 1970326800;  // 2032-06-09 +07:00
  // Created while June is still open; the lock has to come after it, or the creation itself would
  // be refused.
  const auto june = create(body(cus, p, paid(cash, 1000) + R"(,"deposit_date":)" + std::to_string(kJune)));
  pool().query("INSERT INTO period_locks (id, period_year, period_month, locked_at) VALUES ('dep_june', 2032, 6, 1)");
  auto r = remove(june.id);
  EXPECT_EQ(r.status, 400) << r.body;
  EXPECT_EQ(error_of(r).rfind("Kỳ 06/2032 đã khoá sổ", 0), 0u) << r.body;
  // Opens June again so that the refund below meets just the lock of the current month, and so
  // that the deposit can be deleted at the end.
  pool().query("DELETE FROM period_locks WHERE id = 'dep_june'");

  // Refunds are dated now: a closed current month refuses them.
  const auto now = business_date(unix_now());
  // The month comes from the business date, not from UTC, so the lock hits the right month around
  // midnight at a month's end.
  pool().query("INSERT INTO period_locks (id, period_year, period_month, locked_at) VALUES ('dep_now', $1, $2, 1) "
               "ON CONFLICT DO NOTHING",
               {now->year, static_cast<int>(now->month)});
  const auto before = footprint();
  auto refused = refund(june.id);
  EXPECT_EQ(refused.status, 400) << refused.body;
  // Looks for part of the text because the month named in the message depends on the day the test
  // runs.
  EXPECT_NE(error_of(refused).find("đã khoá sổ"), std::string::npos) << refused.body;
  EXPECT_EQ(footprint(), before);
  // Refunds are dated now, so leaving this lock behind would make the refunds of later tests fail.
  pool().query("DELETE FROM period_locks WHERE id = 'dep_now'");

  // With the daily lock on, a past day is closed to staff for new and stored deposits alike.
  const std::int64_t past = unix_now() - 3 * kDay;
  // Made by the owner before the daily lock is switched on, so that a stored deposit with a past
  // date exists for the staff member to try to delete.
  const auto stored = create(body(cus, p, paid(cash, 1000) + R"(,"deposit_date":)" + std::to_string(past)));
  set_setting("ap_dung_khoa_theo_ngay", "true");
  auto staff = sign_in(create_user("ke.toan.coc", "accountant"));
  const auto locked_before = footprint();
  auto refused_new = api("POST", "/api/deposits",
                         body(cus, p, paid(cash, 1000) + R"(,"deposit_date":)" + std::to_string(past)),
                         staff.access_token);
  EXPECT_EQ(refused_new.status, 400) << refused_new.body;
  // Creating and changing are refused with different wording, and each text is checked apart to
  // show which rule answered.
  EXPECT_NE(error_of(refused_new).find("không tạo được chứng từ mới cho ngày này"), std::string::npos);
  auto refused_delete = api("DELETE", "/api/deposits/" + stored.id, "", staff.access_token);
  EXPECT_EQ(refused_delete.status, 400) << refused_delete.body;
  EXPECT_NE(error_of(refused_delete).find("phiếu này không sửa/xoá được"), std::string::npos);
  EXPECT_EQ(footprint(), locked_before);
  // With the setting off the same user deletes the same deposit, which shows that the day lock had
  // refused and not a missing permission. It also frees later tests from the lock.
  set_setting("ap_dung_khoa_theo_ngay", "false");
  EXPECT_EQ(api("DELETE", "/api/deposits/" + stored.id, "", staff.access_token).status, 200);
  EXPECT_EQ(remove(june.id).status, 200);
}

// ---- reading ----

TEST(DepositDetail, DrawnBaseQuantitiesComeBackInTheLineUnit) {
  const auto cus = customer("Khách thùng");
  const auto p = product("Nước", "chai");
  add_unit(p, "thung", 12);
  const auto d = create(body(cus, p, "", 2, 120'000, "thung"));
  const auto item = item_of(d.id);
  // The line holds 2 × 12 = 24 base units. 18 drawn are 18 / 12 = 1.5 of the line's unit, which
  // leaves 0.5.
  const auto order = drawing_order(cus, p, item, 18);
  pool().query("INSERT INTO sale_deposit_apps (id, sale_order_id, deposit_id, amount) VALUES ($1, $2, $3, 5000)",
               {new_ulid(), order, d.id});
  auto row = detail(d.id);
  auto items = row.find("items")->as_array();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(str(items[0], "unit"), "thung");
  EXPECT_EQ(num(items[0], "used_qty"), 1.5);
  EXPECT_EQ(num(items[0], "remaining_qty"), 0.5);
  auto orders = row.find("orders")->as_array();
  ASSERT_EQ(orders.size(), 1u);
  EXPECT_EQ(str(orders[0], "id"), order);
  EXPECT_EQ(str(orders[0], "order_no"), "BH-" + order);
  EXPECT_EQ(num(orders[0], "order_date"), kJan5);
  // The amount beside an order is the deposit money applied to it, taken from the application row
  // and not from the goods drawn.
  EXPECT_EQ(num(orders[0], "amount"), 5000);
  EXPECT_TRUE(row.find("refunds")->as_array().empty());

  // 30 base units are 2.5 of a line of 2. The used quantity is shown as it is, while the remaining
  // one stops at 0 instead of going to -0.5.
  pool().query("UPDATE sale_order_items SET deposit_base_qty = 30 WHERE sale_order_id = $1", {order});
  items = detail(d.id).find("items")->as_array();
  EXPECT_EQ(num(items[0], "used_qty"), 2.5);
  EXPECT_EQ(num(items[0], "remaining_qty"), 0);
}

TEST(DepositList, PagesFiltersAndRows) {
  const auto cus = customer("Khách danh sách");
  const auto sup = supplier("NCC danh sách");
  const auto p = product("Ống", "cay");
  // The dates lie one second apart, so newest first has exactly one right order.
  for (int i = 0; i < 3; ++i) create(body(cus, p, R"(,"deposit_date":)" + std::to_string(kJan5 + i)));
  create(body(sup, p, R"(,"direction":"paid")"));
  auto page = [&](const std::string& query) {
    auto r = api("GET", "/api/deposits?" + query, "", token());
    EXPECT_EQ(r.status, 200) << r.body;
    return parse_json(r.body);
  };
  // Every count below is filtered by party, because the table also holds the deposits of other
  // tests.
  auto mine = page("entity_id=" + cus);
  EXPECT_EQ(num(mine, "total"), 3);
  const auto& rows = mine.find("data")->as_array();
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(num(rows[0], "deposit_date"), kJan5 + 2);  // newest first
  // The list leaves the lines null to tell "not loaded" from "none"; the detail is where they are
  // filled.
  EXPECT_TRUE(rows[0].find("items")->is_null());
  EXPECT_EQ(num(mine, "page"), 1);
  EXPECT_EQ(num(mine, "limit"), 20);
  struct Case {
    std::string query;
    std::int64_t page, limit;
    std::size_t rows;
  };
  // A page below 1 becomes 1, a limit above 100 becomes 100 and a negative limit becomes 0, which
  // gives no rows but still the total. On the largest page the row offset would no longer fit 64
  // bits if simply multiplied out, and the answer must be an empty page rather than an error.
  const Case cases[] = {
      {"page=0&limit=2", 1, 2, 2},
      {"page=2&limit=2", 2, 2, 1},
      {"page=-4&limit=500", 1, 100, 3},
      {"limit=0", 1, 0, 0},
      {"limit=-3", 1, 0, 0},
      {"page=9223372036854775807&limit=100", INT64_MAX, 100, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    auto v = page(c.query + "&entity_id=" + cus);
    EXPECT_EQ(num(v, "total"), 3);
    // Read as an integer, since a double cannot hold the largest 64-bit value exactly.
    EXPECT_EQ(v.find("page")->as_i64(), c.page);
    EXPECT_EQ(num(v, "limit"), c.limit);
    EXPECT_EQ(v.find("data")->as_array().size(), c.rows);
  }
  auto paid_rows = page("direction=paid&entity_id=" + sup);
  ASSERT_EQ(paid_rows.find("data")->as_array().size(), 1u);
  EXPECT_EQ(str(paid_rows.find("data")->as_array()[0], "entity_name"), "NCC danh sách");
  EXPECT_EQ(num(page("status=refunded&entity_id=" + cus), "total"), 0);
  // A page number out of range is corrected, but one that is not a number is refused.
  EXPECT_EQ(api("GET", "/api/deposits?page=x", "", token()).status, 400);
}

TEST(DepositPreview, MoneyAndHeldPricesOfTheCustomer) {
  const auto cus = customer("Khách xem trước");
  const auto p = product("Dầu", "chai");
  add_unit(p, "thung", 12);
  const auto cash = account("Quỹ xem trước", "cash", 0);
  // The amounts 0.01 here and 0.011 in the third deposit sit on either side of the limit below
  // which remaining money counts as nothing.
  const auto older = create(body(cus, p, paid(cash, 0.01) + R"(,"deposit_date":)" + std::to_string(kJan5)));
  const auto open = create(
      body(cus, p, paid(cash, 200'000) + R"(,"deposit_date":)" + std::to_string(kJan5 + 10), 2, 100'000, "thung"));
  const auto ended = create(body(cus, p,
                                 paid(cash, 0.011) + R"(,"deposit_date":)" + std::to_string(kJan5 + 20) +
                                     R"(,"price_hold_until":)" + std::to_string(kJan5 + 100)));
  // Draws 10 of the 24 base units in the second deposit's line and leaves its money alone.
  drawing_order(cus, p, item_of(open.id), 10);
  auto preview = [&](std::int64_t date) {
    auto r = api("GET", "/api/sales/deposit-preview/" + cus + "?order_date=" + std::to_string(date), "", token());
    EXPECT_EQ(r.status, 200) << r.body;
    return data_of(r).find("deposits")->as_array();
  };
  // Asks for the very second at which the third deposit's hold ends. That moment still counts as
  // held, so its price slot is offered.
  auto at_hold = preview(kJan5 + 100);
  ASSERT_EQ(at_hold.size(), 2u);  // 0.01 left is nothing
  EXPECT_EQ(str(at_hold[0], "id"), open.id);
  EXPECT_EQ(str(at_hold[1], "id"), ended.id);
  EXPECT_TRUE(at_hold[1].find("price_hold_active")->as_bool());
  EXPECT_EQ(at_hold[1].find("price_slots")->as_array().size(), 1u);
  const auto& slots = at_hold[0].find("price_slots")->as_array();
  ASSERT_EQ(slots.size(), 1u);
  EXPECT_EQ(str(slots[0], "unit"), "thung");
  // 2 × 12 less the 10 drawn. The quantity is in base units while the price below stays per
  // "thung", so a caller has to convert before multiplying the two.
  EXPECT_EQ(num(slots[0], "remaining_base_qty"), 14);
  EXPECT_EQ(num(slots[0], "unit_price"), 100'000);
  EXPECT_EQ(num(at_hold[0], "remaining"), 200'000);

  // One second later the prices are gone, but the money is not: the deposit stays in the list with
  // its remaining amount, its products and its end of hold, and has no price slots.
  auto after = preview(kJan5 + 101);
  ASSERT_EQ(after.size(), 2u);
  EXPECT_FALSE(after[1].find("price_hold_active")->as_bool());
  EXPECT_TRUE(after[1].find("price_slots")->as_array().empty());
  EXPECT_NEAR(num(after[1], "remaining"), 0.011, 1e-12);
  ASSERT_EQ(after[1].find("product_ids")->as_array().size(), 1u);
  EXPECT_EQ(after[1].find("product_ids")->as_array()[0].as_string(), p);
  EXPECT_EQ(num(after[1], "price_hold_until"), kJan5 + 100);

  auto none = api("GET", "/api/sales/deposit-preview/khong-co", "", token());
  // An unknown customer gives an empty list rather than a 404, and the exact body fixes the shape.
  EXPECT_EQ(none.body, R"({"data":{"deposits":[]}})");
  (void)older;
}

// ---- races ----

// Holds the deposit row until both requests wait on it, so that both judged the same remaining.
template <class F>
std::pair<HttpResult, HttpResult> raced(const std::string& deposit_id, F first, F second) {
  // The holder is this thread's session, beside the reads that watch the requests wait.
  db::AllowSecondAcquisition on_purpose;
  // The open transaction locks the row, so both requests run up to their own lock on it and stop
  // there.
  auto hold = pool().begin();
  hold.exec("SELECT id FROM deposits WHERE id = $1 FOR UPDATE", {deposit_id});
  // Each thread writes its own result, and they are read after both joins, so no further locking
  // is needed.
  HttpResult a, b;
  std::thread ta([&] { a = first(); });
  std::thread tb([&] { b = second(); });
  // Waits up to 200 × 25 ms, five seconds, for two ungranted locks. If they do not show up the
  // race goes on anyway, so a slow run weakens the overlap but does not hang.
  for (int i = 0; i < 200; ++i) {
    if (pool().query("SELECT COUNT(*) FROM pg_locks WHERE NOT granted")[0].i64(0) >= 2) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  // Lets both requests go without having changed the row. It must come before the joins: the
  // threads cannot finish while the lock is held, and the test would wait forever.
  hold.rollback();
  ta.join();
  tb.join();
  return {a, b};
}

TEST(DepositRace, TwoRefundsOfTheWholeRemainingPayOnce) {
  const auto cash = account("Quỹ đua", "cash", 0);
  const auto cus = customer("Khách đua");
  const auto p = product("Keo", "tuyp");
  const auto d = create(body(cus, p, paid(cash, 90'000)));
  auto call = [&] { return refund(d.id); };
  // Both arguments share one template type, so the calls are wrapped in the same std::function
  // type.
  auto [a, b] = raced(d.id, std::function<HttpResult()>(call), std::function<HttpResult()>(call));
  // Either request may get the row first, so winner and loser are told apart by status and not by
  // starting order.
  const auto& won = a.status == 200 ? a : b;
  const auto& lost = a.status == 200 ? b : a;
  EXPECT_EQ(won.status, 200) << won.body;
  EXPECT_EQ(lost.status, 409) << lost.body;
  // The loser had read 90,000 as still there before it waited. The message says the deposit
  // changed meanwhile, unlike the "already refunded" text a later request would get.
  EXPECT_EQ(error_of(lost), "Cọc vừa thay đổi, tải lại rồi thử lại");
  EXPECT_EQ(pool().query("SELECT COUNT(*) FROM payments WHERE refund_deposit_id = $1", {d.id})[0].i64(0), 1);
  EXPECT_NEAR(balance(cash), 0, 1e-6);
  EXPECT_EQ(deposit_row(d.id).status, "refunded");
}

TEST(DepositRace, ARefundRacingADeleteLeavesOneStory) {
  const auto cash = account("Quỹ đua xoá", "cash", 0);
  const auto cus = customer("Khách đua xoá");
  const auto p = product("Đinh", "kg");
  // The rounds swap the starting order: the refund starts first in rounds 0 and 2, the deletion in
  // round 1.
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    const auto d = create(body(cus, p, paid(cash, 70'000)));
    std::function<HttpResult()> back = [&] { return refund(d.id); };
    std::function<HttpResult()> drop = [&] { return remove(d.id); };
    auto [r, x] = round % 2 ? raced(d.id, drop, back) : raced(d.id, back, drop);
    // Undoes the swap, so that the names fit the request whichever one started first.
    const auto& refunded = round % 2 ? x : r;
    const auto& deleted = round % 2 ? r : x;
    // Comparing the two successes for inequality demands that exactly one went through; both or
    // neither fails.
    EXPECT_NE(refunded.status == 200, deleted.status == 200) << refunded.body << deleted.body;
    const auto receipts =
        pool().query("SELECT COUNT(*) FROM receipts WHERE description LIKE '%#DEP:' || $1", {d.id})[0].i64(0);
    const auto refunds = pool().query("SELECT COUNT(*) FROM payments WHERE refund_deposit_id = $1", {d.id})[0].i64(0);
    // A deletion that won takes its receipt along and leaves no refund behind; otherwise the
    // deposit stays as refunded with one voucher in each direction.
    if (deleted.status == 200) {
      EXPECT_EQ(deposit_row(d.id).status, "<gone>");
      EXPECT_EQ(receipts, 0);
      EXPECT_EQ(refunds, 0);
    } else {
      EXPECT_EQ(deposit_row(d.id).status, "refunded");
      EXPECT_EQ(receipts, 1);
      EXPECT_EQ(refunds, 1);
    }
    // Zero in both outcomes: either the 70,000 receipt is gone, or it stands against a refund of
    // 70,000.
    EXPECT_NEAR(balance(cash), 0, 1e-6);
  }
}

}  // namespace
}  // namespace korvani::test::deposits_test
