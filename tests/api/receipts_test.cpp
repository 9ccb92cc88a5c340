// Receipt vouchers over real HTTP against the real database: the refusals of a new receipt in
// their order, numbering and the month lock, allocation to sale orders and its exact undo over
// voucher shapes, the negative-cash guard of a delete, header-only vouchers, lists and races.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

#include "api/voucher_fixtures.h"
#include "server/cash/vouchers.h"
#include "server/db/pool.h"
#include "server/ids.h"
#include "server/time.h"

namespace korvani::test::receipts_test {
using vouchers::OrderMoney;
using vouchers::account;
using vouchers::balance;
using vouchers::count;
using vouchers::customer;
using vouchers::expense_code;
using vouchers::money;
using vouchers::numbers_drawn;
using vouchers::opening_remaining;
using vouchers::order_money;
using vouchers::sale_order;
using vouchers::supplier;
namespace {

KORVANI_LIVE_SERVER();

// Midnight in +07:00 is 17:00 UTC on 4 January, which is the same month either way, so receipts on
// this date are numbered under 203001.
constexpr std::int64_t kJan5 = 1893776400;  // 2030-01-05 +07:00
constexpr std::int64_t kJan6 = 1893862800;
// In UTC this is 31 January 2025, 18:00. The two clocks disagree on the month, which the numbering
// test needs.
constexpr std::int64_t kFeb1At1 = 1738346400;    // 2025-02-01 01:00 +07:00, still January in UTC
// Midnight in +07:00, 9 May in UTC, so the month is May by both clocks and the refusal does not
// hinge on which one the lock uses.
constexpr std::int64_t kClosedMay = 1967734800;  // 2032-05-10

HttpResult post(const std::string& body) { return api("POST", "/api/receipts", body, token()); }

// A refusal is reported with the server's answer, but the test is not stopped here.
std::string created_id(const std::string& body) {
  auto r = post(body);
  EXPECT_EQ(r.status, 200) << r.body;
  return str(data_of(r), "id");
}

// The query is appended as it stands, so a caller must include the leading question mark.
HttpResult remove(const std::string& id, const std::string& query = "") {
  return api("DELETE", "/api/receipts/" + id + query, "", token());
}

// Totals over whole tables, so a row or an amount left behind for any customer shows up. The
// amounts in these tests are whole numbers far below the limit of a double's exact integers, which
// is why plain equality serves for the sums.
struct Footprint {
  std::int64_t receipts, lines, allocations, numbers;
  double paid, opening;
  friend bool operator==(const Footprint&, const Footprint&) = default;
};
// The drawn PT numbers are included so that a refused receipt which used one up would be noticed.
// The values come from separate queries, so nothing else may be writing between them.
Footprint footprint() {
  return {count("receipts"), count("receipt_lines"), count("receipt_allocations"), numbers_drawn("PT"),
          pool().query("SELECT COALESCE(SUM(paid), 0) FROM sale_orders")[0].f64(0),
          pool().query("SELECT COALESCE(SUM(opening_remaining), 0) FROM customers")[0].f64(0)};
}

// Some bodies are wrong in two ways to pin down which check answers: the debt tag is sent with an
// account that does not exist, and the expected error is the one about the tag. Each body is
// otherwise as complete as its case needs, so that it gets as far as the check under test.
TEST(ReceiptCreate, RefusalsComeInTheirOrderAndLeaveNothing) {
  const auto bank = account("NH thu", "bank", 0);
  const auto off = account("NH đóng", "bank", 0, false);
  const auto cus = customer("Khách A");
  const auto other = customer("Khách B");
  const auto so = sale_order(cus, 300'000, kJan5);
  // The same amount and date as the other order, so that the owner of the order is what sets the
  // two apart.
  const auto foreign_so = sale_order(other, 300'000, kJan5);
  pool().query("INSERT INTO period_locks (id, period_year, period_month, locked_at) VALUES ('rec_may', 2032, 5, 1) "
               "ON CONFLICT DO NOTHING");
  // The account fragment has no leading comma and the party fragment has one, so a body must name
  // the account first: "{" + acc + party + "}".
  const std::string acc = R"("account_id":")" + bank + R"(")";
  const std::string party = R"(,"entity_id":")" + cus + R"(")";
  struct Case {
    std::string name, body;
    int status;
    std::string error;  // empty: the reader's own text, checked by its words
  };
  // An empty "lines" is judged like a missing one, by the header amount. "kind" and "line_kind"
  // fill one field, so sending both is a duplicate, and " Income " is recognised despite its
  // spaces and capital. Line numbers in the errors count from 1: the bad code in the second line
  // is reported as "Dòng 2". The order's limit is tested one đồng over, 300,001 against 300,000.
  const Case cases[] = {
      {"no account", R"({"amount":5})", 422, "missing field `account_id`"},
      {"kind and line_kind", "{" + acc + R"(,"lines":[{"kind":"debt","line_kind":"debt","amount":1}]})", 422,
       "duplicate field `line_kind`"},
      {"no lines, amount 0", "{" + acc + party + "}", 400, "Số tiền phải lớn hơn 0"},
      {"empty lines, negative amount", "{" + acc + party + R"(,"amount":-3,"lines":[]})", 400,
       "Số tiền phải lớn hơn 0"},
      {"a debt tag, before the account", R"({"account_id":"khong-co","amount":5,"description":"#TangNo"})", 400,
       "Thẻ #TANGNO / #GIAMNO chỉ dùng để chỉnh số nợ (không có tiền thật) — hãy lập \"Phiếu điều chỉnh công nợ\" ở "
       "Thu chi → Đối trừ / điều chỉnh công nợ (quỹ không đổi)."},
      {"inactive account", R"({"account_id":")" + off + R"(","amount":5})", 404,
       "Tài khoản quỹ không tồn tại hoặc đã ngừng dùng"},
      {"unknown header code", "{" + acc + party + R"(,"amount":5,"expense_code_id":"khong-co"})", 400,
       "Mã thu/chi không tồn tại — chọn lại mã trong danh mục."},
      {"closed month", "{" + acc + party + R"(,"amount":5,"receipt_date":)" + std::to_string(kClosedMay) + "}", 400,
       "Kỳ 05/2032 đã khoá sổ — không tạo/sửa/xoá được chứng từ có ngày trong kỳ này. Vào Hệ thống › Khoá sổ để mở "
       "khoá kỳ (chỉ admin/chủ cửa hàng)."},
      {"expense type with lines", "{" + acc + R"(,"receipt_type":"expense","lines":[{"amount":5}]})", 400,
       "Loại phiếu thu không hợp lệ"},
      {"deposit type without lines", "{" + acc + party + R"(,"receipt_type":"deposit","amount":5})", 400,
       "Loại phiếu thu không hợp lệ"},
      {"unknown line code", "{" + acc + party + R"(,"lines":[{"amount":5},{"expense_code_id":"x","amount":5}]})", 400,
       "Dòng 2: mã thu không tồn tại — chọn lại trong danh mục."},
      {"income without code", "{" + acc + party + R"(,"lines":[{"kind":" Income ","amount":5}]})", 400,
       "Dòng 1: chọn mã thu."},
      {"other without code on a party voucher", "{" + acc + party + R"(,"lines":[{"kind":"other","amount":5}]})", 400,
       "Dòng 1: dòng thu/chi khác của phiếu có đối tượng phải chọn mã thu (không mã là trả/thu nợ)."},
      {"debt on an other receipt", "{" + acc + R"(,"receipt_type":"other","lines":[{"kind":"debt","amount":5}]})", 400,
       "Dòng 1: nghiệp vụ trả nợ / thu nợ cần phiếu có đối tượng (khách hàng / nhà cung cấp)."},
      {"customer receipt without a party", "{" + acc + R"(,"amount":5})", 404, "Không tìm thấy khách hàng"},
      {"unknown supplier", "{" + acc + R"(,"receipt_type":"supplier","entity_id":"x","amount":5})", 404,
       "Không tìm thấy nhà cung cấp"},
      {"named order over its remaining", "{" + acc + party + R"(,"amount":300001,"sale_order_id":")" + so + R"("})",
       400, "Số tiền vượt công nợ còn lại của đơn (còn phải thu 300.000 ₫, thu 300.001 ₫)"},
      {"another customer's order", "{" + acc + party + R"(,"amount":5,"sale_order_id":")" + foreign_so + R"("})", 400,
       "Đơn bán được gắn không thuộc khách hàng của phiếu thu — chọn đúng khách của đơn."},
      {"unknown order", "{" + acc + party + R"(,"lines":[{"amount":5,"sale_order_id":"khong-co"}]})", 404,
       "Đơn bán gắn với phiếu thu không tồn tại"},
  };
  // Taken after the accounts, customers and orders are set up, so that just the refused requests
  // lie between it and each comparison.
  const auto before = footprint();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = post(c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    // A 422 is checked by a piece of the raw answer, because the reader adds its own words around
    // it; the other errors must match in full.
    if (c.status == 422)
      EXPECT_NE(r.body.find(c.error), std::string::npos) << r.body;
    else
      EXPECT_EQ(error_of(r), c.error);
    // Compared after each case and not once at the end, so the first case that leaves something is
    // named in the trace.
    EXPECT_EQ(footprint(), before);
  }
}

// One timestamp is posted under two different locks. With January locked the receipt is accepted,
// so the lock goes by the local February; its number still carries 202501, so the numbering goes
// by UTC. With February locked as well, the same body is refused.
TEST(ReceiptCreate, NumberedByTheUtcMonthWhileTheLockJudgesTheLocalMonth) {
  const auto bank = account("NH số", "bank", 0);
  const auto cus = customer("Khách số");
  const std::string body = R"({"account_id":")" + bank + R"(","entity_id":")" + cus +
                           R"(","amount":5,"receipt_date":)" + std::to_string(kFeb1At1) + "}";
  pool().query("INSERT INTO period_locks (id, period_year, period_month, locked_at) VALUES ('rec_jan25', 2025, 1, 1)");
  auto r = post(body);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(str(data_of(r), "receipt_no").rfind("PT-202501-", 0), 0u) << r.body;
  pool().query("INSERT INTO period_locks (id, period_year, period_month, locked_at) VALUES ('rec_feb25', 2025, 2, 1)");
  EXPECT_EQ(error_of(post(body)).rfind("Kỳ 02/2025 đã khoá sổ", 0), 0u);
  // Removes both locks by id, so later tests can still write to these two months.
  pool().query("DELETE FROM period_locks WHERE id IN ('rec_jan25', 'rec_feb25')");
}

// Follows one receipt through creation, the detail view and deletion. The 400,000 first settles
// the older order's 300,000, and the remaining 100,000 goes to the newer one and leaves it 100,000
// short. After the delete both orders and the account must stand where they began.
TEST(ReceiptCreate, OldestOrdersFirstAndTheDeleteGivesEverythingBack) {
  const auto bank = account("NH phân bổ", "bank", 0);
  const auto cus = customer("Khách phân bổ");
  // The newer order is created first, so an allocation that followed the order of creation instead
  // of the order date would fail.
  const auto newer = sale_order(cus, 200'000, kJan6);
  const auto older = sale_order(cus, 300'000, kJan5);
  // The body carries no receipt_date, so the stored one must be at or after this moment.
  const auto t0 = unix_now();
  const auto id = created_id(R"({"account_id":")" + bank + R"(","entity_id":")" + cus +
                             R"(","amount":400000,"payee":"Chị Lan","lines":[]})");
  // OrderMoney reads as paid, remaining and status: of 300,000 all is paid and 0 is left.
  EXPECT_EQ(order_money("sale_orders", older), (OrderMoney{300'000, 0, "paid"}));
  EXPECT_EQ(order_money("sale_orders", newer), (OrderMoney{100'000, 100'000, "partial"}));
  EXPECT_NEAR(opening_remaining("customers", cus), 0, 1e-9);
  EXPECT_NEAR(balance(bank), 400'000, 1e-6);

  auto d = data_of(api("GET", "/api/receipts/" + id, "", token()));
  EXPECT_EQ(str(d, "receipt_type"), "customer");
  EXPECT_EQ(str(d, "entity_name"), "Khách phân bổ");
  EXPECT_EQ(str(d, "payee"), "Chị Lan");
  EXPECT_EQ(str(d, "created_by"), owner().id);
  EXPECT_GE(num(d, "receipt_date"), t0);
  // The request named no orders, yet the detail lists the two that the money went to.
  EXPECT_EQ(d.find("allocate_to_orders")->as_array().size(), 2u);
  const auto& lines = d.find("lines")->as_array();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(str(lines[0], "line_kind"), "debt");
  // The "-L1" ending belongs to the line shown for a voucher without stored lines. This receipt
  // was sent with an empty "lines" and must still have a stored line with an id of its own.
  EXPECT_FALSE(lines[0].find("id")->as_string().ends_with("-L1"));
  const auto& allocations = lines[0].find("allocations")->as_array();
  ASSERT_EQ(allocations.size(), 2u);
  EXPECT_EQ(str(allocations[0], "order_id"), older);
  EXPECT_EQ(str(allocations[0], "order_no"), "BH-" + older);
  EXPECT_EQ(num(allocations[0], "amount"), 300'000);
  EXPECT_EQ(str(allocations[1], "order_id"), newer);
  EXPECT_EQ(num(allocations[1], "amount"), 100'000);

  auto r = remove(id);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(str(parse_json(r.body), "message"), "Đã xoá phiếu thu");
  EXPECT_EQ(order_money("sale_orders", older), (OrderMoney{0, 300'000, "pending"}));
  EXPECT_EQ(order_money("sale_orders", newer), (OrderMoney{0, 200'000, "pending"}));
  EXPECT_NEAR(balance(bank), 0, 1e-6);
  // The lines are looked up directly in the table, because the API can no longer show them once
  // the voucher is gone.
  EXPECT_EQ(pool().query("SELECT COUNT(*) FROM receipt_lines WHERE voucher_id = $1", {id})[0].i64(0), 0);
  auto twice = remove(id);
  EXPECT_EQ(twice.status, 404);
  EXPECT_EQ(error_of(twice), "Không tìm thấy phiếu thu");
}

// Every figure a receipt can move, to compare before its creation and after its delete.
struct Figures {
  // Compared exactly and without a tolerance: a delete has to bring back the same values, not
  // nearly the same.
  OrderMoney older, newer;
  double opening = 0, balance = 0;
  friend bool operator==(const Figures&, const Figures&) = default;
};

// Each shape spreads the money in a different way, and the delete has to undo what was really
// booked rather than work out a fresh allocation. The check is the same for each: read the
// figures, create, see them change, delete, and read them again.
TEST(ReceiptDelete, AllocateThenDeleteRestoresEveryFigure) {
  const auto code = expense_code("Thu khác");
  // body returns JSON members without the outer braces; the loop puts the account and the customer
  // in front and closes the object.
  struct Shape {
    std::string name;
    std::function<std::string(const std::string& cus, const std::string& older, const std::string& newer)> body;
  };
  // The customer owes 300,000 on the older order, 500,000 on the newer and 1,000 of opening
  // balance. The listed order gets 600,000, which is 100,000 more than it can take; the free
  // receipt brings 1,000,000 against 800,000 of orders. The mixed lines add up to 460,000, of
  // which 10,000 is income and pays no debt.
  const Shape shapes[] = {
      {"named order", [](auto&, auto&, auto& newer) { return R"("amount":100000,"sale_order_id":")" + newer + "\""; }},
      {"listed order", [](auto&, auto&, auto& newer) {
         return R"("amount":600000,"allocate_to_orders":[")" + newer + "\"]";
       }},
      {"free money beyond the orders", [](auto&, auto&, auto&) { return std::string(R"("amount":1000000)"); }},
      {"opening balance with an order named",
       [](auto&, auto& older, auto&) {
         return R"("amount":250000,"is_opening_balance":true,"sale_order_id":")" + older + "\"";
       }},
      {"mixed lines",
       [&](auto&, auto& older, auto& newer) {
         return R"("lines":[{"amount":50000},{"amount":300000,"sale_order_id":")" + older +
                R"("},{"amount":100000,"allocate_to_orders":[")" + newer + R"("]},{"kind":"income","expense_code_id":")" +
                code + R"(","amount":10000}])";
       }},
      {"other receipt, no order touched",
       [](auto&, auto&, auto&) { return std::string(R"("amount":70000,"receipt_type":"other")"); }},
  };
  for (const auto& shape : shapes) {
    SCOPED_TRACE(shape.name);
    // A fresh account, customer and pair of orders for each shape, so that a shape which fails to
    // undo its money cannot spoil the next one.
    const auto bank = account("NH vòng", "bank", 0);
    const auto cus = customer("Khách vòng", 1'000);
    const auto older = sale_order(cus, 300'000, kJan5);
    const auto newer = sale_order(cus, 500'000, kJan6);
    auto figures = [&] {
      return Figures{order_money("sale_orders", older), order_money("sale_orders", newer),
                     opening_remaining("customers", cus), balance(bank)};
    };
    const auto before = figures();
    const auto id = created_id(R"({"account_id":")" + bank + R"(","entity_id":")" + cus + "\"," +
                               shape.body(cus, older, newer) + "}");
    // Without this a receipt that moved nothing would pass the comparison after the delete. For
    // the "other" receipt the account balance is the figure that changes.
    EXPECT_NE(figures(), before);
    auto r = remove(id);
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(figures(), before);
  }

  // A stored receipt tagged #TANGNO raised the opening debt instead of paying; its delete lowers it again.
  const auto bank = account("NH thẻ", "bank", 0);
  const auto cus = customer("Khách thẻ", 1'000);
  // Written straight into the table, because the create route refuses this tag. The one ULID
  // serves as both id and receipt number.
  const auto tagged = new_ulid();
  pool().query("INSERT INTO receipts (id, receipt_no, receipt_date, receipt_type, entity_id, account_id, amount, "
               "description, created_at) VALUES ($1, $1, 0, 'customer', $2, $3, 200000, 'chỉnh #tangno', 0)",
               {tagged, cus, bank});
  // Brings the opening debt to 201,000, as the tagged receipt would have done. The delete must
  // take 200,000 off again; undone like a payment it would end at 401,000. The tag is in small
  // letters here, so it must be recognised whatever its case.
  pool().query("UPDATE customers SET opening_remaining = opening_remaining + 200000 WHERE id = $1", {cus});
  EXPECT_EQ(remove(tagged).status, 200);
  EXPECT_NEAR(opening_remaining("customers", cus), 1'000, 1e-9);
}

// An order whose total a return lowered to what the other receipts still pay stays settled.
TEST(ReceiptDelete, AfterAReturnASettledOrderStaysPaid) {
  const auto bank = account("NH trả hàng", "bank", 0);
  const auto cus = customer("Khách trả hàng");
  const auto so = sale_order(cus, 500'000, kJan5);
  // Ends inside the order id's string; the quote that opens the next piece closes it.
  const std::string head = R"({"account_id":")" + bank + R"(","entity_id":")" + cus + R"(","sale_order_id":")" + so;
  created_id(head + R"(","amount":300000})");
  const auto second = created_id(head + R"(","amount":200000})");
  pool().query("UPDATE sale_orders SET total = 300000 WHERE id = $1", {so});  // goods worth 200,000 came back
  // The order now totals 300,000 and the first receipt covers just that. Measured against the
  // former 500,000, the delete would leave 200,000 owing and the status partial.
  EXPECT_EQ(remove(second).status, 200);
  EXPECT_EQ(order_money("sale_orders", so), (OrderMoney{300'000, 0, "paid"}));
}

// Both accounts take in 100,000 and pay out 80,000, which leaves 20,000, so taking the receipt
// back would bring either one to -80,000. A cash fund refuses that outright, while a bank account
// asks first and accepts a confirmed request.
TEST(ReceiptDelete, TakingTheMoneyBackOutMeetsTheCashGuard) {
  const auto fund = account("Két thu", "cash", 0);
  const auto bank = account("NH thu lại", "bank", 0);
  const auto cus = customer("Khách âm");
  for (const auto& acc : {fund, bank}) {
    const auto id = created_id(R"({"account_id":")" + acc + R"(","entity_id":")" + cus + R"(","amount":100000})");
    // The payment is inserted directly and no balance is set by hand; the 20,000 in the message
    // below shows that the row is counted all the same.
    pool().query("INSERT INTO payments (id, payment_no, payment_date, payment_type, account_id, amount, created_at) "
                 "VALUES ($1, $1, 0, 'other', $2, 80000, 0)",
                 {new_ulid(), acc});
    if (acc == fund) {
      // The confirmation is sent at once, to show that it does not help with a cash fund.
      auto r = remove(id, "?confirm_negative_balance=true");
      EXPECT_EQ(r.status, 400) << r.body;
      EXPECT_EQ(error_of(r), "Quỹ tiền mặt 'Két thu' chỉ còn 20.000 ₫ — thao tác này làm quỹ giảm 100.000 ₫ và âm "
                             "-80.000 ₫. Không được chi vượt quỹ tiền mặt.");
    } else {
      auto asked = remove(id);
      EXPECT_EQ(asked.status, 409) << asked.body;
      EXPECT_EQ(str(parse_json(asked.body), "code"), "negative_balance");
      // The same id can still be deleted, which also shows that the 409 before it had removed
      // nothing.
      EXPECT_EQ(remove(id, "?confirm_negative_balance=true").status, 200);
      EXPECT_NEAR(balance(bank), -80'000, 1e-6);
    }
  }
  // The refused delete left the fund with its receipt and its payment: 100,000 less 80,000.
  EXPECT_NEAR(balance(fund), 20'000, 1e-6);
}

// A voucher written for an order has a header but no stored lines, and the detail view presents it
// as if it had one. That line takes its id from the voucher with "-L1" added, and its order and
// amount from the header, so a reader of the API needs no special case.
TEST(ReceiptDetail, AHeaderOnlyVoucherShowsItsMirrorLine) {
  const auto bank = account("NH đơn bán", "bank", 0);
  const auto cus = customer("Khách đơn bán");
  const auto so = sale_order(cus, 500'000, kJan5);
  // Declared outside the block so that it outlives the transaction. The commit has to come before
  // the request, since the server reads over its own connection and would not see an uncommitted
  // row.
  cash::StoredVoucher stored;
  {
    auto tx = pool().begin();
    stored = cash::write_order_voucher(tx, cash::VoucherKind::receipt,
                                       {kJan5, cus, bank, 200'000, "Thu tiền đơn bán", so, std::nullopt, kJan5});
    tx.commit();
  }
  EXPECT_EQ(stored.number.rfind("PT-203001-", 0), 0u) << stored.number;
  auto d = data_of(api("GET", "/api/receipts/" + stored.id, "", token()));
  EXPECT_EQ(num(d, "line_count"), 1);
  EXPECT_EQ(str(d, "sale_order_id"), so);
  const auto& line = d.find("lines")->as_array().at(0);
  EXPECT_EQ(str(line, "id"), stored.id + "-L1");
  EXPECT_EQ(num(line, "line_no"), 1);
  EXPECT_EQ(str(line, "line_kind"), "debt");
  EXPECT_EQ(str(line, "order_id"), so);
  EXPECT_EQ(str(line, "sale_order_id"), so);
  // The whole header amount appears as one allocation to the named order.
  EXPECT_EQ(num(line.find("allocations")->as_array().at(0), "amount"), 200'000);
  auto missing = api("GET", "/api/receipts/khong-co", "", token());
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(error_of(missing), "Không tìm thấy phiếu thu");
}

// Two receipts share an account and a customer and differ in type and amount. Most queries filter
// by that new account, so receipts left by other tests do not disturb the totals.
TEST(ReceiptList, PagingFiltersAndAccentlessSearch) {
  const auto bank = account("NH danh sách", "bank", 0);
  const auto cus = customer("Ánh Dương");
  created_id(R"({"account_id":")" + bank + R"(","entity_id":")" + cus + R"(","amount":5})");
  created_id(R"({"account_id":")" + bank + R"(","receipt_type":"other","entity_id":")" + cus + R"(","amount":7})");
  auto list = [&](const std::string& q) { return parse_json(api("GET", "/api/receipts?" + q, "", token()).body); };
  // The plain letters find "Ánh Dương". The total is 1 and not 2 because the "other" receipt shows
  // no entity name, although it was sent with the same customer id.
  EXPECT_EQ(num(list("search=anh%20duong&account_id=" + bank), "total"), 1);
  // Out-of-range paging is adjusted and not refused: the limit comes down to 100 and page 0
  // becomes page 1, and the answer reports the values in use.
  auto big = list("limit=500&page=0&account_id=" + bank);
  EXPECT_EQ(num(big, "limit"), 100);
  EXPECT_EQ(num(big, "page"), 1);
  EXPECT_EQ(num(big, "total"), 2);
  // Newest first by date, then number: the "other" receipt came second.
  const auto& rows = big.find("data")->as_array();
  EXPECT_EQ(str(rows[0], "receipt_type"), "other");
  EXPECT_TRUE(rows[0].find("entity_name")->is_null());
  // A negative limit is not raised to a default: it gives no rows, while the total still counts
  // both receipts.
  auto negative = list("limit=-1&account_id=" + bank);
  EXPECT_EQ(negative.find("data")->as_array().size(), 0u);
  EXPECT_EQ(num(negative, "total"), 2);
  // An empty filter value is still a filter and matches nothing; treated as absent it would return
  // the receipts of all accounts.
  EXPECT_EQ(num(list("account_id="), "total"), 0);
  EXPECT_EQ(num(list("receipt_type=other&account_id=" + bank), "total"), 1);
  EXPECT_EQ(num(list("entity_id=" + cus + "&to_date=0"), "total"), 0);
}

// First two free receipts of 200,000 meet on an order of 300,000. Both succeed, the order takes
// 300,000 and the other 100,000 goes to the customer's opening balance as credit, hence -100,000.
// An update lost between the two would show in either figure.
TEST(ReceiptConcurrency, TwoReceiptsOnOneOrderNeverPayAboveItsTotal) {
  // Whether the two requests really overlap is up to the scheduler; three rounds with new
  // customers and orders give them more chances.
  for (int round = 0; round < 3; ++round) {
    const auto cus = customer("Khách tranh");
    const auto so = sale_order(cus, 300'000, kJan5);
    // A separate account for each thread, so that the requests contend for the order and the
    // customer and not for an account.
    const std::string accounts[] = {account("NH 1", "bank", 0), account("NH 2", "bank", 0)};
    std::vector<std::thread> threads;
    std::atomic<int> ok{0};
    for (const auto& acc : accounts)
      threads.emplace_back([&, acc] {
        if (post(R"({"account_id":")" + acc + R"(","entity_id":")" + cus + R"(","amount":200000})").status == 200)
          ++ok;
      });
    for (auto& t : threads) t.join();
    EXPECT_EQ(ok.load(), 2);
    EXPECT_EQ(order_money("sale_orders", so), (OrderMoney{300'000, 0, "paid"}));
    EXPECT_NEAR(opening_remaining("customers", cus), -100'000, 1e-6);

    // Both naming the order: the second sees what the first left and is refused.
    const auto named = sale_order(cus, 300'000, kJan6);
    // The threads have been joined, which must come first: destroying one that is still joinable
    // ends the program.
    threads.clear();
    ok = 0;
    for (const auto& acc : accounts)
      threads.emplace_back([&, acc] {
        if (post(R"({"account_id":")" + acc + R"(","entity_id":")" + cus + R"(","amount":200000,"sale_order_id":")" +
                 named + R"("})")
                .status == 200)
          ++ok;
      });
    for (auto& t : threads) t.join();
    // Whichever request comes first pays 200,000 and leaves 100,000, less than the other asks for,
    // so that one is refused. The test does not care which of the two wins.
    EXPECT_EQ(ok.load(), 1);
    EXPECT_EQ(order_money("sale_orders", named), (OrderMoney{200'000, 100'000, "partial"}));
  }
}

// With the daily lock on, a past business day is closed to staff for new and stored receipts;
// the owner is not held by it. Nothing of the refused requests is stored.
TEST(ReceiptDailyLock, PastDaysAreClosedToStaff) {
  const auto bank = account("NH khoá ngày", "bank", 0);
  const auto cus = customer("Khách khoá ngày");
  // Three days back, so the date is a past business day at whatever hour the test runs.
  const std::string body = R"({"account_id":")" + bank + R"(","entity_id":")" + cus +
                           R"(","amount":1000,"receipt_date":)" + std::to_string(unix_now() - 3 * 86400) + "}";
  // Stored before the lock is switched on, so that there is an old receipt for staff to try to
  // delete.
  const auto stored = created_id(body);
  pool().query("INSERT INTO app_config (key, value, updated_at) VALUES ('ap_dung_khoa_theo_ngay', 'true', 0) "
               "ON CONFLICT (key) DO UPDATE SET value = 'true'");
  auto staff = sign_in(create_user("ke.toan.phieu.thu", "accountant"));
  // Taken after the stored receipt exists and before the two refused requests; the owner's receipt
  // comes later and is not part of the comparison.
  const auto before = footprint();
  auto refused_new = api("POST", "/api/receipts", body, staff.access_token);
  EXPECT_EQ(refused_new.status, 400) << refused_new.body;
  EXPECT_NE(error_of(refused_new).find("không tạo được chứng từ mới cho ngày này"), std::string::npos);
  auto refused_delete = api("DELETE", "/api/receipts/" + stored, "", staff.access_token);
  EXPECT_EQ(refused_delete.status, 400) << refused_delete.body;
  EXPECT_NE(error_of(refused_delete).find("phiếu này không sửa/xoá được"), std::string::npos);
  EXPECT_EQ(footprint(), before);
  EXPECT_EQ(post(body).status, 200);  // the owner
  // With the setting off, the same staff account deletes the same receipt. That shows the refusal
  // came from the lock and not from missing rights, and it leaves the setting off for later tests.
  pool().query("UPDATE app_config SET value = 'false' WHERE key = 'ap_dung_khoa_theo_ngay'");
  EXPECT_EQ(api("DELETE", "/api/receipts/" + stored, "", staff.access_token).status, 200);
}

}  // namespace
}  // namespace korvani::test::receipts_test
