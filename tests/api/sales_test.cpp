// Sale orders over real HTTP against the real database: stock issued at the average cost,
// line pricing with VAT, fees, the payment at creation, the customer credit limit, the
// refusals in their order, the list and the detail. After every refusal nothing is stored and
// no number is used; after every save each touched position equals a replay of its ledger.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "api/sales_support.h"
#include "server/ids.h"
#include "server/time.h"

namespace korvani::test::sales_test {
using selling::account;
using selling::buy;
using selling::customer;
using selling::customer_debt;
using selling::deposit;
using selling::deposit_state;
using selling::item;
using selling::kD1;
using selling::kDay;
using selling::order;
namespace {

KORVANI_LIVE_SERVER();






// Sends the order as the default `token()` user unless a test passes another token, such as the
// clerk's.
HttpResult post(const std::string& body, const std::string& t = token()) { return api("POST", "/api/sales", body, t); }



// What a refused request must leave as it was: documents, stock, money and the number counters.
struct Footprint {
  // The numbers are totals over whole tables, not over one test's rows, so a comparison holds just
  // while nothing else writes between the two snapshots. `inventory` is a summed quantity cast to
  // a whole number; the counts beside it catch documents and movements.
  std::int64_t orders, lines, fees, movements, inventory, prices, receipts, audits, numbers;
  friend bool operator==(const Footprint&, const Footprint&) = default;
};
// The subqueries stand in the same order as the fields of `Footprint`, because the result is
// filled by position. A field added in one place must be added at the same position in the other.
Footprint footprint() {
  auto r = pool().query(
      "SELECT (SELECT COUNT(*) FROM sale_orders), (SELECT COUNT(*) FROM sale_order_items), (SELECT COUNT(*) FROM "
      "sale_order_fees), (SELECT COUNT(*) FROM inventory_movements), (SELECT COALESCE(SUM(quantity), 0)::bigint FROM "
      "inventory), (SELECT COUNT(*) FROM price_history), (SELECT COUNT(*) FROM receipts), (SELECT COUNT(*) FROM "
      "audit_logs WHERE entity_type = 'sale_orders'), (SELECT COALESCE(SUM(n), 0)::bigint FROM doc_counters WHERE "
      "scope LIKE 'BH-%' OR scope LIKE 'PT-%')");
  const auto row = r[0];
  return {row.i64(0), row.i64(1), row.i64(2), row.i64(3), row.i64(4), row.i64(5), row.i64(6), row.i64(7), row.i64(8)};
}

// A sales clerk: may sell, sees only own sales and no cost figures.
const TestUser& clerk() {
  // Set up once, on first use, and shared by the tests that need a clerk. The grant is an upsert
  // because the role may already have a row for this feature. Both report rights are removed
  // before signing in, since the tests rely on this user getting null costs and not finding orders
  // of others. The change applies to the role `sales` as a whole, not to this one user.
  static const TestUser u = [] {
    pool().query("INSERT INTO role_permissions(role, feature, allowed, can_add, can_edit, can_delete, updated_at) "
                 "VALUES ('sales', 'ops.sales', TRUE, TRUE, TRUE, TRUE, 0) ON CONFLICT (role, feature) DO UPDATE "
                 "SET allowed = TRUE, can_add = TRUE, can_edit = TRUE, can_delete = TRUE");
    pool().query("DELETE FROM role_permissions WHERE role = 'sales' AND feature IN ('reports.finance', "
                 "'reports.all_sales')");
    return sign_in(create_user("nv.ban", "sales"));
  }();
  return u;
}


// Ten bought at 100000 and ten at 200000 make 3000000 for 20 bottles, an average cost of 150000.
// The sale of 5 at 250000 gives a subtotal of 1250000, VAT at 10% adds 125000, and the total is
// 1375000. With no payment sent, that total is also what remains and what the customer owes.
TEST(Sales, WorkedExampleAtAverageCost) {
  const auto p = make_product("Rượu", "chai");
  const auto w = make_warehouse(unique_name("Kho rượu "));
  const auto c = customer(unique_name("Khách rượu "));
  buy(p, w, 10, 100000, "", kD1 - 2 * kDay);
  buy(p, w, 10, 200000);
  auto r = post(order(c, w, item(p, "chai", 5, 250000, R"(,"vat_pct":10)")));
  ASSERT_EQ(r.status, 200) << r.body;
  const auto created = data_of(r);
  EXPECT_EQ(num(created, "subtotal"), 1250000);
  EXPECT_EQ(num(created, "vat_total"), 125000);
  EXPECT_EQ(num(created, "total"), 1375000);
  EXPECT_EQ(num(created, "remaining"), 1375000);
  EXPECT_EQ(str(created, "status"), "pending");
  // The key must be there and hold null, as this order was sent without fees.
  EXPECT_TRUE(created.find("fees")->is_null());
  EXPECT_FALSE(created.find("multi_warehouse")->as_bool());
  // The middle part of the number is the year and month of the order date, here January 2030.
  EXPECT_EQ(str(created, "order_no").rfind("BH-203001-", 0), 0u) << str(created, "order_no");
  const auto& line = created.find("items")->as_array().at(0);
  EXPECT_EQ(num(line, "cost_price"), 150000);
  EXPECT_EQ(num(line, "line_total"), 1375000);
  // Selling 5 of 20 leaves 15, and the average cost stays at 150000: a sale takes goods out at the
  // average and does not move it.
  const auto at = position(p, w);
  EXPECT_EQ(at.quantity, 15);
  EXPECT_EQ(at.avg_cost, 150000);
  expect_replayed(p, w);
  EXPECT_EQ(customer_debt(c), 1375000);
  // The sale has just set a price for this customer, so the suggestion must be that price before
  // VAT, with this customer named as its source.
  auto price = data_of(api("GET", "/api/products/" + p + "/suggested-price?customer_id=" + c, "", token()));
  EXPECT_EQ(num(price, "price"), 250000);
  EXPECT_EQ(str(price, "source"), "this_customer");
  // The sold product can no longer be deleted outright: its deletion names the sale.
  auto removed = api("DELETE", "/api/products/" + p, "", token());
  ASSERT_EQ(removed.status, 200) << removed.body;
  // The answer may list several references, so the loop looks for one that has both the right type
  // and this order's number.
  bool named = false;
  const auto removal = parse_json(removed.body);
  for (const auto& ref : removal.find("refs")->as_array())
    named = named || (str(ref, "doc_type") == "sale" && str(ref, "no") == str(created, "order_no"));
  EXPECT_TRUE(named) << removed.body;
  // The order further down sells this product again, and an inactive product is refused, so the
  // row is made active first.
  pool().query("UPDATE products SET is_active = TRUE WHERE id = $1", {p});
  auto moved = pool().query("SELECT movement_type, quantity, unit_cost FROM inventory_movements WHERE ref_type = "
                            "'sale' AND ref_id = $1",
                            {str(created, "id")});
  ASSERT_EQ(moved.size(), 1u);
  EXPECT_EQ(moved[0].str(0), "out");
  // The quantity of an outgoing movement is positive; the direction is carried by `movement_type`
  // alone.
  EXPECT_EQ(moved[0].f64(1), 5);

  // An order dated early on 1 February at UTC+07:00 is still January in UTC: its number says so.
  auto early = post(order(c, w, item(p, "chai", 1, 250000), R"(,"order_date":)" + std::to_string(kD1 + 31 * kDay - 3600)));
  // The date is 31 days after 1 January less one hour, so 31 January 23:00 UTC, which is 1
  // February 06:00 at UTC+07:00. A number built from local time would start with BH-203002-.
  ASSERT_EQ(early.status, 200) << early.body;
  EXPECT_EQ(str(data_of(early), "order_no").rfind("BH-203001-", 0), 0u);
}

// The cases run from the shape of the body through line values, fees, customer, warehouse, unit
// and product to stock. Two of them carry a second fault to pin the order of the checks: "no
// lines" also has a negative fee, and "negative fee" also names an unknown customer, yet in both
// the earlier check must answer.
TEST(Sales, RefusalsInTheirOrderLeaveNothing) {
  const auto p = make_product("Nước", "chai");
  add_unit(p, "thùng", 12);
  const auto tracked = make_product("Máy ảnh", "cái", true);
  const auto inactive_product = make_product("Hàng ngừng", "cái");
  pool().query("UPDATE products SET is_active = FALSE WHERE id = $1", {inactive_product});
  // The rounding rule is stored by unit name and not by product, so a name used by nothing else
  // keeps it from touching the goods of other tests.
  const std::string whole = unique_name("Viên");
  const auto bricks = make_product("Gạch", whole);
  add_unit(bricks, "thùng", 12);
  pool().query("INSERT INTO units_must_round (id, unit_name, created_at) VALUES ($1, $2, 0)", {new_ulid(), whole});
  const std::string w_name = unique_name("Kho nước ");
  const auto w = make_warehouse(w_name);
  const std::string closed_name = unique_name("Kho đóng ");
  const auto closed_w = make_warehouse(closed_name);
  pool().query("UPDATE warehouses SET is_active = FALSE WHERE id = $1", {closed_w});
  const auto c = customer(unique_name("Khách nước "));
  const auto stopped = customer(unique_name("Khách dừng "), 0, 0, false, false);
  // Fifteen bottles are chosen for the shortage case: its lines of 10 and 6 would each fit alone,
  // but together they need 16. The second line writes the unit as `CHAI `, so the two add up just
  // if units are matched without regard to case and outer spaces.
  buy(p, w, 15, 10000);
  // There are enough bricks that stock cannot be the reason for refusal. The case asks for 0.1 of
  // a box of 12, which is 1.2 base units, and that is not a whole number.
  buy(bricks, w, 100, 1000);
  const std::string label = code_of(p) + " - Nước";
  struct Case {
    std::string name, body;
    int status;
    std::string error;
  };
  const Case cases[] = {
      {"missing items", R"({"customer_id":")" + c + R"("})", 400,
       "Dữ liệu đơn bán không hợp lệ: missing field `items`"},
      {"no lines", order(c, w, "", R"(,"extra_fee_1":-1)"), 400, "Đơn bán phải có ít nhất 1 dòng hàng"},
      {"line 2 quantity", order(c, w, item(p, "chai", 1, 1) + "," + item(p, "chai", 0, 1)), 400,
       "Dòng 2: số lượng phải lớn hơn 0 (khách trả hàng thì lập phiếu trả hàng)"},
      {"price", order(c, w, item(p, "chai", 1, -1)), 400,
       "Dòng 1: đơn giá không được âm (giảm giá thì dùng chiết khấu)"},
      {"vat", order(c, w, item(p, "chai", 1, 1, R"(,"vat_pct":101)")), 400, "Dòng 1: %VAT phải từ 0 đến 100"},
      {"discount pct", order(c, w, item(p, "chai", 1, 1, R"(,"discount_pct":-1)")), 400,
       "Dòng 1: %chiết khấu phải từ 0 đến 100"},
      {"discount amount", order(c, w, item(p, "chai", 1, 1, R"(,"discount_amount":-1)")), 400,
       "Dòng 1: tiền chiết khấu không được âm"},
      {"negative fee", order("khong-co", w, item(p, "chai", 1, 1), R"(,"fees":[{"label":"x","amount":-1}])"), 400,
       "Phí khác không được âm"},
      {"unknown customer", order("khong-co", w, item(p, "chai", 1, 1)), 404,
       "Khách hàng không tồn tại hoặc đã ngừng giao dịch"},
      {"inactive customer", order(stopped, w, item(p, "chai", 1, 1)), 404,
       "Khách hàng không tồn tại hoặc đã ngừng giao dịch"},
      {"no warehouse", order(c, " ", item(p, "chai", 1, 1)), 400, "Mỗi dòng hàng phải chọn kho"},
      {"inactive warehouse", order(c, closed_w, item(p, "chai", 1, 1)), 404,
       "Kho '" + closed_name + "' không tồn tại hoặc đã ngừng sử dụng"},
      {"unknown line warehouse",
       order(c, w, item(p, "chai", 1, 1) + "," + item(p, "chai", 1, 1, R"(,"warehouse_id":"x")")), 404,
       "Kho '(kho không còn tồn tại)' của dòng hàng không tồn tại hoặc đã ngừng sử dụng"},
      {"undeclared unit", order(c, w, item(p, "két", 1, 1)), 400,
       "Đơn vị 'két' không thuộc hàng '" + label + "'"},
      {"fractional whole unit", order(c, w, item(bricks, "thùng", 0.1, 1)), 400,
       "Số lượng quy về đơn vị cơ sở '" + whole + "' bị lẻ (1.2000) — đơn vị này bắt buộc làm tròn"},
      {"inactive product", order(c, w, item(inactive_product, "", 1, 1)), 404,
       "Hàng hoá '" + code_of(inactive_product) + " - Hàng ngừng' không tồn tại hoặc đã ngừng kinh doanh"},
      {"lot required", order(c, w, item(tracked, "cái", 1, 1)), 400,
       "Hàng '" + code_of(tracked) + " - Máy ảnh' theo dõi theo lô/serial — phải chọn lô/serial cho dòng này."},
      {"unknown salesperson", order(c, w, item(p, "chai", 1, 1), R"(,"employee_id":"khong-co")"), 400,
       "Nhân viên không tồn tại"},
      {"summed shortage", order(c, w, item(p, "chai", 10, 1) + "," + item(p, "CHAI ", 6, 1)), 400,
       "Tồn kho không đủ: '" + label + "' tại kho '" + w_name +
           "'. Hiện có 15.00, cần 16.00 chai. (Bật \"Cho phép xuất âm\" trong Cài đặt nếu muốn cho phép.)"},
  };
  // Taken after the purchases above, since these add stock and movements of their own.
  const auto before = footprint();
  // Inside the loop `c` is the case and hides the customer `c`; the bodies were already built with
  // the customer's id.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = post(c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(error_of(r), c.error);
  }
  // One comparison covers the whole table of cases. If it fails, the trace does not tell which
  // case left something behind.
  EXPECT_EQ(footprint(), before);
  // The next order takes the next number: the refusals used none.
  auto first = post(order(c, w, item(p, "chai", 1, 1)));
  auto second = post(order(c, w, item(p, " Thùng ", 1, 12)));
  ASSERT_EQ(first.status, 200) << first.body;
  ASSERT_EQ(second.status, 200) << second.body;
  const auto a = str(data_of(first), "order_no"), b = str(data_of(second), "order_no");
  // The digits after the last dash are the running number, and the two must be neighbours. This
  // needs both orders to fall in the same month and nothing else to sell between them.
  EXPECT_EQ(std::stoi(b.substr(b.rfind('-') + 1)), std::stoi(a.substr(a.rfind('-') + 1)) + 1);
  // The unit was sent as ` Thùng ` and comes back in its declared spelling.
  EXPECT_EQ(str(data_of(second).find("items")->as_array().at(0), "unit"), "thùng");
  // From 15 bottles, one single bottle and one box of 12 are gone, which leaves 2.
  EXPECT_EQ(position(p, w).quantity, 2);
  expect_replayed(p, w);
}

// A sale from an expired lot needs an explicit confirmation, while a lot still in date sells
// without one. The lots are bought in the normal way and get their expiry afterwards by an update,
// because `buy` sends no expiry date.
TEST(Sales, LotsExpiredAndWhole) {
  const auto p = make_product("Sữa", "hộp", true);
  const auto w = make_warehouse(unique_name("Kho sữa "));
  const auto c = customer(unique_name("Khách sữa "));
  buy(p, w, 10, 5000, "L1");
  buy(p, w, 10, 5000, "L2");
  // Expiry is set around the real clock, though the orders are dated 2030. As long as the clock is
  // well before that date, lot L2 has expired by the order date but not by today, so its plain
  // sale below shows that the check goes by the present time.
  const auto now = unix_now();
  pool().query("UPDATE inventory SET expires_at = $1 WHERE product_id = $2 AND lot_serial = 'L1'", {now - 3 * kDay, p});
  pool().query("UPDATE inventory SET expires_at = $1 WHERE product_id = $2 AND lot_serial = 'L2'", {now + 3 * kDay, p});
  const auto before = footprint();
  // Both lines name the same lot, one with spaces around it, so the message must not list it
  // twice. The confirmation is sent as the string "true" and not as a boolean, and must not count
  // as one.
  auto asked = post(order(c, w, item(p, "hộp", 1, 9000, R"(,"lot_serial":" L1 ")") + "," +
                                    item(p, "hộp", 1, 9000, R"(,"lot_serial":"L1")"),
                          R"(,"confirm_expired_lot":"true")"));
  EXPECT_EQ(asked.status, 409) << asked.body;
  EXPECT_EQ(str(parse_json(asked.body), "code"), "lot_expired");
  const auto err = error_of(asked);
  EXPECT_EQ(err.find("lô L1"), err.rfind("lô L1")) << err;  // listed once
  EXPECT_EQ(footprint(), before);
  auto fresh = post(order(c, w, item(p, "hộp", 1, 9000, R"(,"lot_serial":"L2")")));
  EXPECT_EQ(fresh.status, 200) << fresh.body;
  // With a real boolean the expired lot may be sold. Taking 2 from 10 leaves 8 in L1, and the lot
  // is stored without the spaces it was sent with.
  auto confirmed = post(order(c, w, item(p, "hộp", 2, 9000, R"(,"lot_serial":" L1 ")"), R"(,"confirm_expired_lot":true)"));
  ASSERT_EQ(confirmed.status, 200) << confirmed.body;
  EXPECT_EQ(str(data_of(confirmed).find("items")->as_array().at(0), "lot_serial"), "L1");
  EXPECT_EQ(position(p, w, "L1").quantity, 8);
  expect_replayed(p, w, "L1");
  expect_replayed(p, w, "L2");
}

// The orders are for one cabinet at 1000000 without VAT, so the total stays fixed and the paid
// amount, the account and the customer decide the outcome.
TEST(Sales, PaymentAtCreation) {
  const auto p = make_product("Tủ", "cái");
  const auto w = make_warehouse(unique_name("Kho tủ "));
  const auto c = customer(unique_name("Khách tủ "));
  const auto cash = account(unique_name("Quỹ bán "), 0);
  buy(p, w, 20, 500000);
  // An empty account leaves the field out of the body altogether, which is what the "no account"
  // case needs.
  auto body = [&](double paid, const std::string& acc, const std::string& cust) {
    return order(cust, w, item(p, "cái", 1, 1000000),
                 R"(,"paid":)" + num_text(paid) + (acc.empty() ? "" : R"(,"payment_account_id":")" + acc + R"(")"));
  };
  // The name is fixed rather than unique because the refusal text quotes it.
  const auto cash_only = customer("Khách tiền mặt", 0, 0, true);
  struct Refusal {
    std::string name, body;
    int status;
    std::string error;
  };
  // The three refusals are an excess of 100 over the total, money without an account to put it in,
  // and a part payment by a customer who may not owe anything.
  const Refusal refusals[] = {
      {"overpay", body(1000100, cash, c), 400,
       "Số tiền thanh toán (1000100) vượt quá công nợ còn lại của đơn (1000000). (Tổng đơn 1000000đ, cọc đã trừ 0đ.)"},
      {"no account", body(400000, "", c), 400,
       "Có nhập số tiền đã thanh toán thì phải chọn tài khoản (tiền mặt hay ngân hàng) — vui lòng chọn tài khoản."},
      {"cash only", body(400000, cash, cash_only), 400,
       "Khách 'Khách tiền mặt' chỉ bán tiền mặt (không cho nợ) — phải thu đủ."},
  };
  const auto before = footprint();
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.name);
    auto res = post(r.body);
    EXPECT_EQ(res.status, r.status) << res.body;
    EXPECT_EQ(error_of(res), r.error);
  }
  EXPECT_EQ(footprint(), before);

  // Paying 400000 of 1000000 leaves 600000, both on the order and as the customer's debt.
  auto partial = post(body(400000, cash, c));
  ASSERT_EQ(partial.status, 200) << partial.body;
  const auto saved = data_of(partial);
  EXPECT_EQ(str(saved, "status"), "partial");
  EXPECT_EQ(num(saved, "paid"), 400000);
  EXPECT_EQ(num(saved, "remaining"), 600000);
  EXPECT_EQ(customer_debt(c), 600000);
  // Receipts of other tests share this list, so a large page is asked for, and the entry is found
  // by its text with the order number in it.
  auto listed = api("GET", "/api/receipts?limit=1000", "", token());
  EXPECT_NE(listed.body.find("Thu tiền đơn bán " + str(saved, "order_no")), std::string::npos);
  auto rows = pool().query("SELECT r.receipt_no, r.amount, a.amount FROM receipts r JOIN receipt_allocations a ON "
                           "a.receipt_id = r.id WHERE a.sale_order_id = $1",
                           {str(saved, "id")});
  // The payment must have produced one receipt with one allocation to this order. Column 2 is the
  // allocated amount, not the amount of the receipt.
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].str(0).rfind("PT-", 0), 0u);
  EXPECT_EQ(rows[0].f64(2), 400000);

  // The payment is 0.005 above the total. Such a sliver must pass as full payment, even for the
  // cash-only customer, while the excess of 100 above was refused.
  auto full = post(body(1000000.005, cash, cash_only));
  ASSERT_EQ(full.status, 200) << full.body;
  EXPECT_EQ(str(data_of(full), "status"), "paid");
  expect_replayed(p, w);
}

TEST(Sales, CustomerCreditLimit) {
  const auto p = make_product("Thép", "cây");
  const auto w = make_warehouse(unique_name("Kho thép "));
  // The customer already owes 9000000 with a limit of 10000000. Ten bars at 150000 add 1500000, so
  // the expected debt is 10500000, which is 500000 too much. The short fixed name is quoted later
  // in the audit text.
  const auto c = customer("D", 10000000, 9000000);
  buy(p, w, 50, 100000);
  const auto body = order(c, w, item(p, "cây", 10, 150000));
  // The body confirms the breach and gives a reason; the reason goes in unescaped and must not
  // contain quotes.
  auto confirmed = [&](const std::string& reason) {
    return order(c, w, item(p, "cây", 10, 150000), R"(,"confirm_over_limit":true,"over_limit_reason":")" + reason + "\"");
  };
  const std::string breach = "Vượt hạn mức nợ. Tổng nợ dự kiến 10.500.000đ > hạn mức 10.000.000đ.";
  struct Case {
    std::string name, body, token;
    int status;
    std::string code, error;
  };
  // A clerk is refused outright with 400, although the body holds both the confirmation and a
  // reason. The owner gets 409 with a code telling what is still needed: first the confirmation,
  // then a reason, where two spaces count as none.
  const Case cases[] = {
      {"staff", confirmed("gấp"), clerk().access_token, 400, "", breach + " Giảm đơn hoặc thu bớt nợ trước."},
      {"owner asked", body, token(), 409, "credit_limit_exceeded",
       breach + " Bạn là chủ/quản trị — nhập lý do và bấm \"Vẫn lưu\" nếu vẫn muốn vượt hạn mức."},
      {"owner without reason", confirmed("  "), token(), 409, "credit_limit_reason_required",
       breach + " Vẫn lưu vượt hạn mức thì PHẢI nhập lý do (app ghi lại vào nhật ký)."},
  };
  const auto before = footprint();
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    auto r = post(k.body, k.token);
    EXPECT_EQ(r.status, k.status) << r.body;
    EXPECT_EQ(error_of(r), k.error);
    // The clerk's refusal has no expected code, so for that case the text alone is compared.
    if (!k.code.empty()) {
      EXPECT_EQ(str(parse_json(r.body), "code"), k.code);
    }
  }
  EXPECT_EQ(footprint(), before);
  // The reason is sent with spaces around it, and the audit text below must hold it trimmed.
  auto saved = post(confirmed(" Khách quen "));
  ASSERT_EQ(saved.status, 200) << saved.body;
  const auto id = str(data_of(saved), "id"), no = str(data_of(saved), "order_no");
  auto audit = pool().query("SELECT summary, doc_no FROM audit_logs WHERE entity_type = 'sale_orders' AND entity_id = $1",
                            {id});
  ASSERT_EQ(audit.size(), 1u);
  // The audit line repeats the breach text, the reason and the order number, so it can be tied to
  // the saved document.
  EXPECT_EQ(audit[0].str(0), "Chủ xác nhận vượt hạn mức nợ khách 'D' — " + breach + " Lý do: Khách quen — chứng từ " + no);
  EXPECT_EQ(customer_debt(c), 10500000);
  expect_replayed(p, w);
}

// The goods come to 2 × 20000 + 3 × 20000 = 100000. Fees of 5000, 30000 and 7000 bring the total
// to 142000. The second line names its own warehouse and overrides that of the order.
TEST(Sales, FeesAndWarehouses) {
  const auto p = make_product("Bia", "lon");
  const auto w1 = make_warehouse(unique_name("Kho bia A "));
  const auto w2 = make_warehouse(unique_name("Kho bia B "));
  const auto c = customer(unique_name("Khách bia "));
  buy(p, w1, 10, 10000);
  buy(p, w2, 10, 10000);
  // Names the fee label that counts as money collected for others. The body writes it in capitals
  // with outer spaces, so the match must ignore both.
  set_setting("bh_fee_collect_labels", "Phí ship");
  auto r = post(order(c, w1, item(p, "lon", 2, 20000) + "," + item(p, "lon", 3, 20000, R"(,"warehouse_id":")" + w2 + "\""),
                      R"(,"extra_fee_1":5000,"fees":[{"label":"  PHÍ SHIP ","amount":30000},{"label":"  ","amount":7000},{"label":"Bốc xếp","amount":0}])"));
  // Cleared before the first assertion, since a failing `ASSERT_EQ` would leave the test at once
  // and the setting would spill over into later tests.
  set_setting("bh_fee_collect_labels", std::nullopt);
  ASSERT_EQ(r.status, 200) << r.body;
  const auto created = data_of(r);
  EXPECT_EQ(num(created, "total"), 100000 + 5000 + 30000 + 7000);
  EXPECT_TRUE(created.find("multi_warehouse")->as_bool());
  EXPECT_EQ(str(created, "warehouse_name"), "Nhiều kho");
  // The order keeps the warehouse it was sent with, even though the name shown for it says there
  // are several.
  EXPECT_EQ(str(created, "warehouse_id"), w1);
  auto fees = pool().query("SELECT label, amount, in_pnl FROM sale_order_fees WHERE sale_order_id = $1 ORDER BY amount",
                           {str(created, "id")});
  // Three fees were sent, but the one with amount 0 is not stored. Sorting by amount puts the 7000
  // fee first; its blank label was replaced by the default one. The 30000 fee keeps its capitals
  // and loses the spaces.
  ASSERT_EQ(fees.size(), 2u);
  EXPECT_EQ(fees[0].str(0), "Phí khác");
  EXPECT_TRUE(fees[0].boolean(2));
  EXPECT_EQ(fees[1].str(0), "PHÍ SHIP");
  EXPECT_FALSE(fees[1].boolean(2));  // collected for others, out of profit and loss
  auto flags = pool().query("SELECT extra_fee_1_in_pnl FROM sale_orders WHERE id = $1", {str(created, "id")});
  EXPECT_FALSE(flags[0].boolean(0));  // slot 1 is "Phí ship" by default
  auto detail = data_of(api("GET", "/api/sales/" + str(created, "id"), "", token()));
  // The sum includes the numbered slot, 5000 + 30000 + 7000, while the `fees` list beside it holds
  // just the two labelled ones.
  EXPECT_EQ(num(detail, "other_fees"), 42000);
  EXPECT_EQ(detail.find("fees")->size(), 2u);
  EXPECT_EQ(position(p, w1).quantity, 8);
  EXPECT_EQ(position(p, w2).quantity, 7);
  expect_replayed(p, w1);
  expect_replayed(p, w2);
}

// Rules are tied to a product or a group through the target columns, and `product_id` stays NULL.
// Without `to` the rule has no end date.
std::string commission_rule(const std::string& target_type, const std::string& target, const std::string& type,
                            double value, std::int64_t from, std::optional<std::int64_t> to = std::nullopt) {
  auto id = new_ulid();
  pool().query("INSERT INTO product_commissions (id, product_id, commission_type, value, valid_from, valid_to, "
               "created_at, target_type, target_id) VALUES ($1, NULL, $2, $3, $4, $5, 0, $6, $7)",
               {id, type, value, from, to, target_type, target});
  return id;
}

// Adds up the commission rows of a saved order. An order without such rows gives 0, so a result of
// 0 does not tell whether a row exists.
double commission_of(const HttpResult& r) {
  return pool().query("SELECT COALESCE(SUM(amount), 0)::float8 FROM sale_commissions WHERE sale_order_id = $1",
                      {str(data_of(r), "id")})[0]
      .f64(0);
}

// One product has percentage rules of its own and a fixed rule through its group; the other has
// fixed rules and a larger unit. This lets the test tell apart the age of a rule, its period, its
// target and its basis.
TEST(Sales, CommissionsFollowTheNewestRule) {
  const auto w = make_warehouse(unique_name("Kho hoa hồng "));
  const auto c = customer(unique_name("Khách hoa hồng "));
  const auto group = new_ulid();
  pool().query("INSERT INTO product_groups (id, code, name, created_at) VALUES ($1, $1, 'Nhóm HH', 0)",
               {group});
  const auto pct = make_product("Loa", "cái");
  const auto fixed = make_product("Nước suối", "chai");
  add_unit(fixed, "thùng", 12);
  pool().query("UPDATE products SET product_group_id = $1 WHERE id = $2", {group, pct});
  buy(pct, w, 10, 100000);
  buy(fixed, w, 100, 1000);
  commission_rule("product", pct, "pct", 1, kD1 - 10 * kDay);
  commission_rule("product", pct, "pct", 2, kD1 - 5 * kDay);  // newer: wins
  commission_rule("group", group, "fixed", 700, kD1 - 5 * kDay);
  commission_rule("product", fixed, "fixed", 5000, kD1 - 5 * kDay);
  commission_rule("product", fixed, "fixed", 9000, kD1 - 9 * kDay, kD1 - kDay);  // ended before the order

  auto by_pct = post(order(c, w, item(pct, "cái", 2, 500000, R"(,"vat_pct":10)")));
  ASSERT_EQ(by_pct.status, 200) << by_pct.body;
  // Two speakers at 500000 make 1000000, and 2% of that is 20000. The older 1% rule would give
  // 10000, and counting the VAT would give 22000.
  EXPECT_DOUBLE_EQ(commission_of(by_pct), 20000);
  auto by_units = post(order(c, w, item(fixed, "thùng", 2, 100000)));
  ASSERT_EQ(by_units.status, 200) << by_units.body;
  // A fixed commission is paid per base unit: 2 boxes of 12 are 24 bottles, at 5000 each 120000.
  // The ended rule would give 216000.
  EXPECT_DOUBLE_EQ(commission_of(by_units), 120000);
  auto rows = pool().query("SELECT employee_id FROM sale_commissions WHERE sale_order_id = $1",
                           {str(data_of(by_units), "id")});
  ASSERT_EQ(rows.size(), 1u);
  // The order named no salesperson, yet the commission is recorded, with a null employee.
  EXPECT_FALSE(rows[0].opt_str(0).has_value());

  // By default the product's own rule won above. With the group put first, its fixed 700 applies
  // to 2 units and gives 1400.
  set_setting("commission_priority", "group");
  auto by_group = post(order(c, w, item(pct, "cái", 2, 500000)));
  set_setting("commission_priority", std::nullopt);
  EXPECT_DOUBLE_EQ(commission_of(by_group), 1400);
  // In this mode the sale itself must record no commission, although rules for the product are in
  // force.
  set_setting("commission_mode", "revenue_tier");
  auto tiered = post(order(c, w, item(pct, "cái", 1, 500000)));
  set_setting("commission_mode", std::nullopt);
  ASSERT_EQ(tiered.status, 200) << tiered.body;
  EXPECT_EQ(commission_of(tiered), 0);
}



TEST(Sales, DepositsHoldPricesAndPay) {
  const auto p = make_product("Xi", "bao");
  const auto w = make_warehouse(unique_name("Kho cọc "));
  const auto c = customer(unique_name("Khách cọc "));
  const auto cash = account(unique_name("Quỹ cọc "), 0);
  buy(p, w, 100, 50000);
  // Ten bags are held at 100000, with 300000 paid in. An order for 5 bags at 120000 is therefore
  // priced at 500000, and the deposit covers 300000 of it. The remaining 200000 must be paid at
  // once, which is why the first attempt, sent without payment, is refused.
  const auto held = deposit(c, 300000, {{p, "", 10, 100000}}, kD1 - 3 * kDay);
  const auto before = footprint();
  auto unpaid = post(order(c, w, item(p, "bao", 5, 120000)));
  EXPECT_EQ(unpaid.status, 400) << unpaid.body;
  EXPECT_EQ(error_of(unpaid), "Đơn dùng cọc — phải thanh toán đủ phần dư 200000đ ngay, không được ghi nợ. (Cọc đã "
                              "trừ 300000đ, đơn còn lại 200000đ.)");
  EXPECT_EQ(footprint(), before);
  // Deposits are not part of the footprint, so the untouched balance is checked separately.
  EXPECT_EQ(deposit_state(held).remaining, 300000);
  auto paid = post(order(c, w, item(p, "bao", 5, 120000), R"(,"paid":200000,"payment_account_id":")" + cash + "\""));
  ASSERT_EQ(paid.status, 200) << paid.body;
  const auto saved = data_of(paid);
  EXPECT_EQ(num(saved.find("items")->as_array().at(0), "unit_price"), 100000);
  EXPECT_EQ(num(saved, "deposit_applied"), 300000);
  // The paid amount counts the deposit as well as the cash: 300000 + 200000.
  EXPECT_EQ(num(saved, "paid"), 500000);
  EXPECT_EQ(str(saved, "status"), "paid");
  EXPECT_EQ(str(saved, "deposit_id"), held);
  // The deposit is finished once its money is used up, even though just 5 of the 10 held bags were
  // taken.
  EXPECT_EQ(deposit_state(held).status, "completed");
  auto prices = pool().query("SELECT COUNT(*) FROM price_history WHERE sale_order_id = $1", {str(saved, "id")});
  EXPECT_EQ(prices[0].i64(0), 0);  // a held price is no price the customer agreed to anew

  // Two deposits over one order: the older pays first and is used up, the younger keeps the rest.
  const auto c2 = customer(unique_name("Khách hai cọc "));
  const auto older = deposit(c2, 300000, {{p, "", 100, 1}}, kD1 - 5 * kDay);
  const auto younger = deposit(c2, 500000, {{p, "", 100, 1}}, kD1 - 4 * kDay);
  // The held items are swapped for rows with quantity and price 0, which still name the product
  // but hold no price. The order then keeps its own price of 100000 instead of the 1 given to
  // `deposit` above.
  pool().query("DELETE FROM deposit_items WHERE deposit_id IN ($1, $2)", {older, younger});
  pool().query("INSERT INTO deposit_items (id, deposit_id, product_id, quantity, unit_price, amount) VALUES ($1, $2, "
               "$3, 0, 0, 0), ($4, $5, $3, 0, 0, 0)",
               {new_ulid(), older, p, new_ulid(), younger});
  auto both = post(order(c2, w, item(p, "bao", 6, 100000)));
  ASSERT_EQ(both.status, 200) << both.body;
  // Six bags cost 600000. The older deposit gives its whole 300000 and the younger one the other
  // 300000 of its 500000, so 200000 stays there and nothing is left to pay in cash.
  EXPECT_EQ(num(data_of(both), "deposit_applied"), 600000);
  EXPECT_EQ(str(data_of(both), "status"), "paid");
  // When several deposits pay, the order itself points to the last one used; the full record is
  // one row per deposit in `sale_deposit_apps`.
  EXPECT_EQ(str(data_of(both), "deposit_id"), younger);
  EXPECT_EQ(deposit_state(older).status, "completed");
  EXPECT_EQ(deposit_state(younger).status, "active");
  EXPECT_EQ(deposit_state(younger).remaining, 200000);
  auto apps = pool().query("SELECT COUNT(*) FROM sale_deposit_apps WHERE sale_order_id = $1", {str(data_of(both), "id")});
  EXPECT_EQ(apps[0].i64(0), 2);
  expect_replayed(p, w);
}

// The deposit holds 10 boxes of 12 at 100000 a box, that is 120 pieces at about 8333.33. An order
// in pieces must get the held price converted to its unit, and an order for more than is held must
// be split into a held line and a line at the asked price.
TEST(Sales, HeldPricesSplitLinesByUnit) {
  const auto p = make_product("Cốc", "cái");
  add_unit(p, "hộp", 12);
  const auto w = make_warehouse(unique_name("Kho cốc "));
  const auto cash = account(unique_name("Quỹ cốc "), 0);
  buy(p, w, 1000, 5000);
  struct Case {
    std::string name, unit;
    double quantity, price;
    // The deposit base counts the units drawn from the deposit in the product's base unit, so 10
    // boxes appear as 120; 0 marks a line outside the deposit.
    std::vector<std::tuple<double, double, double>> pieces;  // quantity, price, deposit base
  };
  const Case cases[] = {
      {"pieces of a held box", "cái", 30, 10000, {{30, 100000.0 / 12, 30}}},
      {"more boxes than held", "hộp", 15, 110000, {{10, 100000, 120}, {5, 110000, 0}}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    // A new customer and deposit for each case keep one case from drawing on the deposit of
    // another.
    const auto c = customer(unique_name("Khách cốc "));
    deposit(c, 100000, {{p, "hộp", 10, 100000}}, kD1 - kDay);
    double total = 0;
    // Amounts are rounded line by line. The first case gives 30 × 8333.33… = 250000; the second
    // gives 10 × 100000 + 5 × 110000 = 1550000.
    for (const auto& [q, price, base] : k.pieces) total += std::round(q * price);
    // The deposit pays 100000 and the rest must be settled at once, so the cases send 150000 and
    // 1450000.
    auto r = post(order(c, w, item(p, k.unit, k.quantity, k.price),
                        R"(,"paid":)" + num_text(total - 100000) + R"(,"payment_account_id":")" + cash + "\""));
    ASSERT_EQ(r.status, 200) << r.body;
    auto rows = pool().query("SELECT quantity, unit_price, deposit_base_qty, deposit_item_id IS NOT NULL FROM "
                             "sale_order_items WHERE sale_order_id = $1 ORDER BY deposit_base_qty DESC",
                             {str(data_of(r), "id")});
    // Fatal on a mismatch, because the loop below indexes `rows` and `pieces` together. The
    // descending sort puts the held line first, as in the table of cases.
    ASSERT_EQ(rows.size(), k.pieces.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
      EXPECT_DOUBLE_EQ(rows[i].f64(0), std::get<0>(k.pieces[i]));
      // The price of a piece, 100000 / 12, has no exact decimal form, so it is compared with a
      // tolerance.
      EXPECT_NEAR(rows[i].f64(1), std::get<1>(k.pieces[i]), 1e-6);
      EXPECT_DOUBLE_EQ(rows[i].f64(2), std::get<2>(k.pieces[i]));
      EXPECT_EQ(rows[i].boolean(3), std::get<2>(k.pieces[i]) > 0);
    }
    EXPECT_EQ(str(data_of(r), "status"), "paid");
  }
  expect_replayed(p, w);
}

// Two orders for one customer, one by the clerk and one by the default user, show what each of
// them may see. The second has a line from another warehouse, which the warehouse filter must
// find.
TEST(Sales, ListDetailAndCustomerInfo) {
  const auto p = make_product("Gạo", "bao");
  const auto w = make_warehouse(unique_name("Kho gạo "));
  const auto other_w = make_warehouse(unique_name("Kho gạo phụ "));
  const auto c = customer(unique_name("Khách gạo "));
  buy(p, w, 100, 100000);
  buy(p, other_w, 100, 100000);
  const auto& staff = clerk();
  auto mine = post(order(c, w, item(p, "bao", 1, 150000), R"(,"employee_id":")" + staff.id + "\""), staff.access_token);
  ASSERT_EQ(mine.status, 200) << mine.body;
  // The cost is hidden from the clerk in the answer to the creation too, not just in the later
  // detail.
  EXPECT_TRUE(data_of(mine).find("items")->as_array().at(0).find("cost_price")->is_null());
  auto theirs = post(order(c, w, item(p, "bao", 1, 150000) + "," +
                                     item(p, "bao", 1, 150000, R"(,"warehouse_id":")" + other_w + "\"")));
  ASSERT_EQ(theirs.status, 200) << theirs.body;
  const auto mine_id = str(data_of(mine), "id"), theirs_id = str(data_of(theirs), "id");

  struct Paging {
    std::string query;
    double page, limit;
    std::size_t rows;
  };
  // A limit above 1000 is cut to 1000, page 0 becomes page 1, a negative limit becomes 0 and gives
  // no rows, and without parameters a page holds 20. The total stays 2 throughout, as it counts
  // the matches and not the rows returned.
  const Paging pagings[] = {{"limit=5000&page=0", 1, 1000, 2}, {"limit=-5", 1, 0, 0}, {"", 1, 20, 2}};
  for (const auto& k : pagings) {
    SCOPED_TRACE(k.query);
    auto list = parse_json(api("GET", "/api/sales?customer_id=" + c + "&" + k.query, "", token()).body);
    EXPECT_EQ(num(list, "page"), k.page);
    EXPECT_EQ(num(list, "limit"), k.limit);
    EXPECT_EQ(num(list, "total"), 2);
    EXPECT_EQ(list.find("data")->size(), k.rows);
  }
  // Numbers out of range are adjusted, but text that is no number is refused.
  auto bad = api("GET", "/api/sales?limit=abc", "", token());
  EXPECT_EQ(bad.status, 400);
  // The order as a whole names the first warehouse; just its second line uses this one, so the
  // filter has to look at the lines.
  auto by_line = parse_json(api("GET", "/api/sales?warehouse_id=" + other_w, "", token()).body);
  ASSERT_EQ(by_line.find("data")->size(), 1u);
  EXPECT_EQ(str(by_line.find("data")->as_array()[0], "id"), theirs_id);
  // List rows come without their lines; these are read through the detail route.
  EXPECT_TRUE(by_line.find("data")->as_array()[0].find("items")->is_null());
  auto own = parse_json(api("GET", "/api/sales?customer_id=" + c, "", staff.access_token).body);
  ASSERT_EQ(own.find("data")->size(), 1u);
  EXPECT_EQ(str(own.find("data")->as_array()[0], "id"), mine_id);

  auto detail = data_of(api("GET", "/api/sales/" + mine_id, "", staff.access_token));
  EXPECT_TRUE(detail.find("items")->as_array().at(0).find("cost_price")->is_null());
  // An order the clerk may not see gets the same answer as a missing one, so its existence is not
  // given away.
  auto hidden = api("GET", "/api/sales/" + theirs_id, "", staff.access_token);
  EXPECT_EQ(hidden.status, 404);
  EXPECT_EQ(error_of(hidden), "Đơn bán không tồn tại (có thể đã bị xoá)");
  auto full = data_of(api("GET", "/api/sales/" + theirs_id, "", token()));
  EXPECT_EQ(num(full.find("items")->as_array().at(0), "cost_price"), 100000);
  EXPECT_EQ(api("GET", "/api/sales/khong-co", "", token()).status, 404);

  auto info = data_of(api("GET", "/api/sales/customer-info/" + c, "", token()));
  // The customer has no credit days of its own, and the effective value then falls back to 30.
  EXPECT_EQ(num(info, "credit_days"), 0);
  EXPECT_EQ(num(info, "effective_credit_days"), 30);
  EXPECT_EQ(api("GET", "/api/sales/customer-info/khong-co", "", token()).status, 404);
}

// The answers of parallel orders: saved, refused with the text that starts with `refusal`, or
// anything else.
struct OrderTally {
  // `count` runs in several threads at once. The counters are therefore atomic, and the refusal
  // text is set once here and just read afterwards.
  explicit OrderTally(std::string refusal) : refusal(std::move(refusal)) {}
  void count(const HttpResult& r) {
    if (r.status == 200) {
      ++ok;
    } else if (r.status == 400 && error_of(r).find(refusal) == 0) {
      ++refused;
    } else {
      // Takes in server errors and refusals for another reason, so the tests can demand that there
      // were none.
      ++other;
    }
  }
  std::string refusal;
  std::atomic<int> ok{0}, refused{0}, other{0};
};

// Fifty orders of one pen compete for 20. If two orders could check the stock before either had
// taken its pen, more than 20 would be saved, so check and issue must act as one step. Twenty
// successes and 30 shortages account for all 50.
TEST(Sales, ParallelSalesNeverOversell) {
  const auto p = make_product("Bút", "cây");
  const auto w = make_warehouse(unique_name("Kho bút "));
  const auto c = customer(unique_name("Khách bút "));
  buy(p, w, 20, 3000);
  OrderTally tally("Tồn kho không đủ");
  writes_side_by_side(50, [&](int) { tally.count(post(order(c, w, item(p, "cây", 1, 5000)))); });
  EXPECT_EQ(tally.ok.load(), 20);
  EXPECT_EQ(tally.refused.load(), 30);
  EXPECT_EQ(tally.other.load(), 0);
  EXPECT_EQ(position(p, w).quantity, 0);
  expect_replayed(p, w);
}

// Nothing is bought, so the sale of 5 takes the position from 0 to -5. The setting is cleared
// right after the request, before an assertion can end the test.
TEST(Sales, NegativeStockWhenAllowed) {
  const auto p = make_product("Đèn", "cái");
  const auto w = make_warehouse(unique_name("Kho đèn "));
  const auto c = customer(unique_name("Khách đèn "));
  set_setting("allow_negative_stock", "true");
  auto r = post(order(c, w, item(p, "cái", 5, 1000)));
  set_setting("allow_negative_stock", std::nullopt);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(position(p, w).quantity, -5);
  expect_replayed(p, w);
}

// One order of 600000 takes the debt from 9000000 to 9600000, within the limit of 10000000; a
// second would make it 10200000. The limit must therefore be checked against the debt left by the
// order before. The 100 cans in stock keep a shortage from being the reason for refusal.
TEST(Sales, ParallelOrdersOfOneCustomerMeetTheLimitInTurn) {
  const auto p = make_product("Sơn", "thùng");
  const auto w = make_warehouse(unique_name("Kho sơn "));
  const auto c = customer(unique_name("Khách sơn "), 10000000, 9000000);
  buy(p, w, 100, 100000);
  OrderTally tally("Vượt hạn mức nợ.");
  writes_side_by_side(8, [&](int) {
    // The orders go out as the clerk because staff get a plain 400, which the tally counts as
    // refused. The owner would get 409, which would land in `other`.
    tally.count(post(order(c, w, item(p, "thùng", 1, 600000)), clerk().access_token));
  });
  EXPECT_EQ(tally.ok.load(), 1);
  EXPECT_EQ(tally.refused.load(), 7);
  EXPECT_EQ(tally.other.load(), 0);
  EXPECT_EQ(customer_debt(c), 9600000);
  expect_replayed(p, w);
}

}  // namespace
}  // namespace korvani::test::sales_test
