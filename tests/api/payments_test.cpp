// Payment vouchers over real HTTP against the real database: the refusals of a new payment in
// their order, lines and the header amount, the supplier overpay question, allocation to
// purchase orders and its undo on delete, the list and concurrent deletes.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "api/voucher_fixtures.h"
#include "server/db/pool.h"
#include "server/ids.h"

namespace korvani::test::payments_test {
using vouchers::OrderMoney;
using vouchers::account;
using vouchers::balance;
using vouchers::count;
using vouchers::customer;
using vouchers::expense_code;
using vouchers::numbers_drawn;
using vouchers::opening_remaining;
using vouchers::order_money;
using vouchers::purchase_order;
using vouchers::supplier;
namespace {

// Sends payment vouchers through the live HTTP API and then checks the answer and the rows left in
// the database. Most tests seed a fund, parties, orders and expense codes through the fixtures,
// post a JSON body, and compare fund balances, order money and the supplier's opening balance with
// hand-computed figures. Vouchers that the create route would not accept are inserted directly by
// SQL, so that their deletion can be tried. The tests write to common tables such as the
// configuration and the period locks, so list checks are narrowed to their own fund or code, and
// changed settings are put back.
KORVANI_LIVE_SERVER();

// Midnight at +07:00, so the UTC date is still the 4th. kJan6 is exactly 86,400 seconds later,
// which makes an order dated with it the newer of two when free money is spread over orders.
constexpr std::int64_t kJan5 = 1893776400;  // 2030-01-05 +07:00
constexpr std::int64_t kJan6 = 1893862800;
// Midnight of 10 May 2032 at +07:00. It must stay inside the month written to period_locks by the
// tests (2032, 5), and away from the dates of the other vouchers and orders, or those would be
// refused as well.
constexpr std::int64_t kClosedMay = 1967734800;  // 2032-05-10, a month closed below

HttpResult post(const std::string& body) { return api("POST", "/api/payments", body, token()); }

// Uses EXPECT rather than ASSERT because the function returns a value. A refused post is therefore
// recorded with its body, and the calling test carries on with whatever id could be read.
std::string created_id(const std::string& body) {
  auto r = post(body);
  EXPECT_EQ(r.status, 200) << r.body;
  return str(data_of(r), "id");
}

// Everything a refused payment could have touched.
struct Footprint {
  // The number counter is part of the comparison, so a refusal that saved no voucher but used up a
  // PC number would still show. The doubles are compared exactly by the defaulted operator, which
  // works because a refusal must leave the sums untouched, not merely close.
  std::int64_t payments, lines, allocations, numbers;
  double paid, opening;
  friend bool operator==(const Footprint&, const Footprint&) = default;
};
// COALESCE turns the NULL that SUM gives over an empty table into 0, so the reading also works
// before any order or supplier exists. The sums run over whole tables, which catches money written
// to the wrong order or supplier too.
Footprint footprint() {
  return {count("payments"), count("payment_lines"), count("payment_allocations"), numbers_drawn("PC"),
          pool().query("SELECT COALESCE(SUM(paid), 0) FROM purchase_orders")[0].f64(0),
          pool().query("SELECT COALESCE(SUM(opening_remaining), 0) FROM suppliers")[0].f64(0)};
}

TEST(PaymentCreate, RefusalsComeInTheirOrderAndLeaveNothing) {
  const auto fund = account("Két chi", "cash", 1'000'000);
  const auto off = account("Két đóng", "cash", 1'000'000, false);
  const auto bank = account("NH chi", "bank", 0);
  const auto sup = supplier("NCC A");
  const auto other_sup = supplier("NCC B");
  // Both orders are for 300,000, so sup owes exactly that much. A payment of 500,000 exceeds the
  // debt by 200,000, the figure the overpay text must quote, while foreign_po belongs to the other
  // supplier and must not be payable from sup's voucher.
  const auto po = purchase_order(sup, 300'000, kJan5);
  const auto foreign_po = purchase_order(other_sup, 300'000, kJan5);
  const auto code = expense_code("Điện nước");
  // The delete test inserts the same lock row under the same id. Ignoring the conflict lets either
  // test run first, or alone.
  pool().query("INSERT INTO period_locks (id, period_year, period_month, locked_at) VALUES ('pay_may', 2032, 5, 1) "
               "ON CONFLICT DO NOTHING");
  // Both fragments are JSON members without braces, and party starts with its own comma. The
  // bodies below can then be joined from acc, party and a tail, but acc has to come first.
  const std::string acc = R"("account_id":")" + fund + R"(")";
  const std::string party = R"(,"entity_id":")" + sup + R"(")";
  struct Case {
    std::string name, body;
    int status;
    std::string error;
  };
  // Several bodies break more than one rule, and the expected text shows which check wins. The
  // debt tag row also names an unknown account, yet expects the 400 about the tag and not the 404.
  // Rows with an empty error are checked more loosely in the loop. The order row sets
  // confirm_overpay so that it gets past the overpay question and reaches the check of the order's
  // remaining amount, where 300,000.02 is 0.02 too much.
  const Case cases[] = {
      {"no account", R"({"amount":5})", 400, "Dữ liệu phiếu chi không hợp lệ: missing field `account_id`"},
      {"kind and line_kind in one line", "{" + acc + R"(,"lines":[{"kind":"debt","line_kind":"debt","amount":1}]})",
       400, "Dữ liệu phiếu chi không hợp lệ: duplicate field `line_kind`"},
      {"a key twice", "{" + acc + "," + acc + R"(,"amount":1})", 400,
       "Dữ liệu phiếu chi không hợp lệ: duplicate field `account_id`"},
      {"amount null", "{" + acc + R"(,"amount":null})", 400, ""},
      {"no lines, no amount", "{" + acc + party + "}", 400, "Số tiền phải lớn hơn 0"},
      {"empty lines, amount 0", "{" + acc + party + R"(,"amount":0,"lines":[]})", 400, "Số tiền phải lớn hơn 0"},
      {"a debt tag, before the account", R"({"account_id":"khong-co","amount":5,"description":"trả #giamno"})", 400,
       "Thẻ #TANGNO / #GIAMNO chỉ dùng để chỉnh số nợ (không có tiền thật) — hãy lập \"Phiếu điều chỉnh công nợ\" ở "
       "Thu chi → Đối trừ / điều chỉnh công nợ (quỹ không đổi)."},
      {"unknown account", R"({"account_id":"khong-co","amount":5})", 404,
       "Tài khoản quỹ không tồn tại hoặc đã ngừng dùng"},
      {"inactive account", R"({"account_id":")" + off + R"(","amount":5})", 404,
       "Tài khoản quỹ không tồn tại hoặc đã ngừng dùng"},
      {"Supplier with lines", "{" + acc + party + R"(,"payment_type":"Supplier","lines":[{"amount":5}]})", 400,
       "Loại phiếu chi không hợp lệ"},
      {"Supplier without lines", "{" + acc + party + R"(,"payment_type":"Supplier","amount":5})", 400,
       "Loại phiếu chi không hợp lệ"},
      {"unknown header code", "{" + acc + party + R"(,"amount":5,"expense_code_id":" khong-co "})", 400,
       "Mã chi phí không tồn tại — chọn lại mã chi phí trong danh mục."},
      {"expense payment without code", "{" + acc + R"(,"payment_type":"expense","amount":5,"expense_code_id":"  "})",
       400, "Phiếu chi loại Chi phí bắt buộc chọn mã chi phí."},
      {"second line amount", "{" + acc + party + R"(,"lines":[{"amount":5},{"amount":0}]})", 400,
       "Dòng 2: số tiền phải lớn hơn 0."},
      {"negative line", "{" + acc + party + R"(,"lines":[{"amount":-1}]})", 400, "Dòng 1: số tiền phải lớn hơn 0."},
      {"debt without party", "{" + acc + R"(,"payment_type":"other","lines":[{"kind":"DEBT ","amount":5}]})", 400,
       "Dòng 1: nghiệp vụ trả nợ / thu nợ cần phiếu có đối tượng (khách hàng / nhà cung cấp)."},
      {"other without code on a party voucher", "{" + acc + party + R"(,"lines":[{"kind":"other","amount":5}]})", 400,
       "Dòng 1: dòng thu/chi khác của phiếu có đối tượng phải chọn mã chi phí (không mã là trả/thu nợ)."},
      {"expense without code", "{" + acc + party + R"(,"lines":[{"amount":5},{"line_kind":"expense","amount":5}]})",
       400, "Dòng 2: chọn mã chi phí."},
      {"unknown kind", "{" + acc + party + R"(,"lines":[{"line_kind":"debt-x","amount":5}]})", 400,
       "Dòng 1: loại nghiệp vụ không hợp lệ."},
      {"expense payment line without code",
       "{" + acc + R"(,"payment_type":"expense","lines":[{"kind":"other","amount":5}]})", 400,
       "Dòng 1: phiếu chi loại Chi phí bắt buộc chọn mã chi phí."},
      {"unknown line code", "{" + acc + party + R"(,"lines":[{"kind":"expense","expense_code_id":"khong-co","amount":5}]})",
       400, "Dòng 1: mã chi phí không tồn tại — chọn lại trong danh mục."},
      {"supplier payment without a party", "{" + acc + R"(,"amount":5})", 404, "Không tìm thấy nhà cung cấp"},
      {"unknown customer", "{" + acc + R"(,"payment_type":"customer","entity_id":"khong-co","amount":5})", 404,
       "Không tìm thấy khách hàng"},
      {"closed month", "{" + acc + party + R"(,"amount":5,"payment_date":)" + std::to_string(kClosedMay) + "}", 400,
       "Kỳ 05/2032 đã khoá sổ — không tạo/sửa/xoá được chứng từ có ngày trong kỳ này. Vào Hệ thống › Khoá sổ để mở "
       "khoá kỳ (chỉ admin/chủ cửa hàng)."},
      {"overpay, the text true does not confirm", "{" + acc + party + R"(,"amount":500000,"confirm_overpay":"true"})",
       409, "Cần xác nhận: Đang nợ NCC 300.000 ₫, chi 500.000 ₫ — số chi vượt nợ 200.000 ₫. Ghi phần vượt là tiền trả "
            "trước cho NCC?"},
      {"cash fund overdrawn", R"({"account_id":")" + fund + R"(","payment_type":"other","amount":1000001})", 400,
       "Quỹ tiền mặt 'Két chi' chỉ còn 1.000.000 ₫ — thao tác này làm quỹ giảm 1.000.001 ₫ và âm -1 ₫. Không được chi "
       "vượt quỹ tiền mặt."},
      {"bank overdrawn", R"({"account_id":")" + bank + R"(","payment_type":"other","amount":5})", 409, ""},
      {"named order over its remaining",
       "{" + acc + party + R"(,"confirm_overpay":true,"lines":[{"amount":1},{"amount":300000.02,"purchase_order_id":")" +
           po + R"("}]})", 400,
       "Dòng 2: Số tiền vượt công nợ còn lại của đơn (còn phải trả 300.000 ₫, chi 300.000 ₫)"},
      {"another supplier's order", "{" + acc + party + R"(,"amount":5,"purchase_order_id":")" + foreign_po + R"("})",
       400, "Đơn mua được gắn không thuộc nhà cung cấp của phiếu chi — chọn đúng NCC của đơn."},
      {"unknown order", "{" + acc + party + R"(,"amount":5,"purchase_order_id":"khong-co"})", 404,
       "Đơn mua gắn với phiếu chi không tồn tại"},
  };
  // Read once, after the seeding and before the first post. As no case may change anything, the
  // same reading serves the whole table; if one case did leave something behind, the cases after
  // it would fail here too, so look at the first failing name.
  const auto before = footprint();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = post(c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    if (!c.error.empty()) {
      EXPECT_EQ(error_of(r), c.error);
    } else if (c.status == 409) {
      // A 409 without a fixed text is only required to carry a non-empty code, the field that
      // tells a client which question it is being asked.
      EXPECT_FALSE(str(parse_json(r.body), "code").empty()) << r.body;
    } else {
      // rfind with position 0 can match only at the start, so this is a prefix test. It pins the
      // part of the message that belongs to the route and leaves the parser's own wording after it
      // open.
      EXPECT_EQ(error_of(r).rfind("Dữ liệu phiếu chi không hợp lệ: ", 0), 0u) << r.body;
    }
    EXPECT_EQ(footprint(), before);
  }
}

TEST(PaymentCreate, HeaderAmountIsTheSumOfItsLines) {
  const auto fund = account("Két lines", "cash", 1'000'000);
  const auto code = expense_code("Văn phòng phẩm");
  // The header says 999 but the lines add up to 30,000 + 20,000 = 50,000, and the lines win. The
  // second line gives no kind and has spaces around its code; it must still come back as an
  // expense line with the bare code.
  const auto id = created_id(R"({"account_id":")" + fund + R"(","payment_type":"expense","amount":999,"lines":[)"
                             R"({"kind":"expense","expense_code_id":")" + code + R"(","amount":30000,"note":" bút "},)"
                             R"({"expense_code_id":" )" + code + R"( ","amount":20000}]})");
  auto d = data_of(api("GET", "/api/payments/" + id, "", token()));
  EXPECT_EQ(num(d, "amount"), 50'000);
  EXPECT_EQ(num(d, "line_count"), 2);
  // The header keeps no code of its own when the codes sit on the lines, yet the answer still
  // shows a name, which here can only come from the lines.
  EXPECT_TRUE(d.find("expense_code_id")->is_null());
  EXPECT_EQ(str(d, "expense_code_name"), "Văn phòng phẩm");
  EXPECT_EQ(str(d, "payment_no").rfind("PC-", 0), 0u);
  const auto& lines = d.find("lines")->as_array();
  ASSERT_EQ(lines.size(), 2u);
  for (const auto& l : lines) {
    EXPECT_EQ(str(l, "line_kind"), "expense");
    EXPECT_EQ(str(l, "expense_code_id"), code);
    EXPECT_FALSE(l.find("affects_debt")->as_bool());
  }
  EXPECT_EQ(str(lines[0], "note"), "bút");
  EXPECT_NEAR(balance(fund), 950'000, 1e-6);
  // An expense line writes no party.
  EXPECT_TRUE(pool().query("SELECT entity_id FROM payment_lines WHERE voucher_id = $1", {id})[0].is_null(0));
}

TEST(PaymentCreate, SupplierOverpayAsksThenPrepaysAndTheDeleteUndoesIt) {
  const auto bank = account("NH trả NCC", "bank", 5'000'000);
  const auto sup = supplier("NCC trả trước");
  const auto po = purchase_order(sup, 800'000, kJan5);
  // Left without its closing brace, so that the same payment can be sent as it is, with the text
  // "true", or with a real true appended.
  const std::string body =
      R"({"account_id":")" + bank + R"(","entity_id":")" + sup + R"(","amount":1000000,"description":"trả hết")";
  auto asked = post(body + "}");
  ASSERT_EQ(asked.status, 409) << asked.body;
  EXPECT_EQ(str(parse_json(asked.body), "code"), "supplier_overpay");
  EXPECT_EQ(error_of(asked), "Cần xác nhận: Đang nợ NCC 800.000 ₫, chi 1.000.000 ₫ — số chi vượt nợ 200.000 ₫. Ghi "
                             "phần vượt là tiền trả trước cho NCC?");
  // Only the JSON literal true confirms. The string gets the same question again, and nothing is
  // booked.
  EXPECT_EQ(post(body + R"(,"confirm_overpay":"true"})").status, 409);
  const auto id = created_id(body + R"(,"confirm_overpay":true})");
  // Of the 1,000,000 paid, 800,000 settles the order in full. The other 200,000 is kept as a
  // prepayment, which shows as a negative opening_remaining on the supplier.
  EXPECT_EQ(order_money("purchase_orders", po), (OrderMoney{800'000, 0, "paid"}));
  EXPECT_NEAR(opening_remaining("suppliers", sup), -200'000, 1e-6);
  EXPECT_NEAR(balance(bank), 4'000'000, 1e-6);
  auto d = data_of(api("GET", "/api/payments/" + id, "", token()));
  EXPECT_EQ(str(d, "entity_name"), "NCC trả trước");
  ASSERT_EQ(d.find("allocate_to_orders")->as_array().size(), 1u);
  const auto& line = d.find("lines")->as_array().at(0);
  EXPECT_EQ(str(line, "line_kind"), "debt");
  EXPECT_EQ(pool().query("SELECT entity_id FROM payment_lines WHERE voucher_id = $1", {id})[0].str(0), sup);
  // The allocation records what the order took, 800,000, and not the line's 1,000,000. The undo on
  // delete needs this split to give the order and the opening balance their own shares back.
  EXPECT_EQ(num(line.find("allocations")->as_array().at(0), "amount"), 800'000);

  // With the question switched off, nothing is asked.
  pool().query("INSERT INTO app_config (key, value, updated_at) VALUES ('confirm_supplier_overpay', 'false', 0) "
               "ON CONFLICT (key) DO UPDATE SET value = 'false'");
  // The order is already paid, so the whole second payment goes to the prepayment: -200,000 -
  // 1,000,000 = -1,200,000. The setting row is removed right afterwards so that other tests are
  // asked the question again.
  const auto again = created_id(body + "}");
  pool().query("DELETE FROM app_config WHERE key = 'confirm_supplier_overpay'");
  EXPECT_NEAR(opening_remaining("suppliers", sup), -1'200'000, 1e-6);

  // Both payments must be deleted before the figures are compared with the start: the order owing
  // 800,000 and pending again, the opening balance at 0 and the bank back at 5,000,000.
  EXPECT_EQ(api("DELETE", "/api/payments/" + again, "", token()).status, 200);
  auto removed = api("DELETE", "/api/payments/" + id, "", token());
  EXPECT_EQ(removed.status, 200) << removed.body;
  EXPECT_EQ(str(parse_json(removed.body), "message"), "Đã xoá phiếu chi");
  EXPECT_EQ(order_money("purchase_orders", po), (OrderMoney{0, 800'000, "pending"}));
  EXPECT_NEAR(opening_remaining("suppliers", sup), 0, 1e-6);
  EXPECT_NEAR(balance(bank), 5'000'000, 1e-6);
  EXPECT_EQ(pool().query("SELECT COUNT(*) FROM payment_lines WHERE voucher_id = $1", {id})[0].i64(0), 0);
  auto twice = api("DELETE", "/api/payments/" + id, "", token());
  EXPECT_EQ(twice.status, 404);
  EXPECT_EQ(error_of(twice), "Không tìm thấy phiếu chi");
}

TEST(PaymentCreate, NamedOrderTakesUpToACentOverItsRemaining) {
  const auto fund = account("Két đơn", "cash", 10'000'000);
  const auto sup = supplier("NCC đơn");
  const auto po = purchase_order(sup, 300'000, kJan5);
  const auto later = purchase_order(sup, 100'000, kJan6);
  // A named line is settled before the free line, which then finds only the later order.
  created_id(R"({"account_id":")" + fund + R"(","entity_id":")" + sup + R"(","lines":[{"amount":50000},)"
             R"({"amount":300000.005,"purchase_order_id":")" + po + R"("}]})");
  EXPECT_EQ(order_money("purchase_orders", po).status, "paid");
  // Compared exactly with 0: the extra 0.005 is tolerated but must not leave the order with a
  // small negative remainder.
  EXPECT_EQ(order_money("purchase_orders", po).remaining, 0);
  EXPECT_EQ(order_money("purchase_orders", later), (OrderMoney{50'000, 50'000, "partial"}));
}

TEST(PaymentDelete, DepositVouchersAndClosedMonthsAreRefusedAndConcurrentDeletesGiveOne404) {
  const auto fund = account("Két xoá", "cash", 1'000'000);
  const auto sup = supplier("NCC xoá");
  const std::string deposit = new_ulid();
  // Written by SQL with the id doubling as payment_no, which keeps the number unique. The date 0
  // lies in 1970, outside the locked month, so the refusal cannot be the closed-month one.
  pool().query("INSERT INTO payments (id, payment_no, payment_date, payment_type, entity_id, account_id, amount, "
               "created_at) VALUES ($1, $1, 0, 'deposit', $2, $3, 10, 0)",
               {deposit, sup, fund});
  const std::string refund = new_ulid();
  // An ordinary supplier type, marked only by refund_deposit_id. It must get the same refusal as
  // the deposit voucher, so a check of payment_type alone would not be enough.
  pool().query("INSERT INTO payments (id, payment_no, payment_date, payment_type, entity_id, account_id, amount, "
               "refund_deposit_id, created_at) VALUES ($1, $1, 0, 'supplier', $2, $3, 10, 'coc1', 0)",
               {refund, sup, fund});
  for (const auto& id : {deposit, refund}) {
    auto r = api("DELETE", "/api/payments/" + id, "", token());
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(error_of(r), "Phiếu này sinh tự động từ phiếu đặt cọc — không xoá ở đây được. Vào màn Đặt cọc (hoàn, "
                           "huỷ hoặc xoá phiếu cọc).");
  }
  EXPECT_EQ(pool().query("SELECT COUNT(*) FROM payments WHERE id IN ($1, $2)", {deposit, refund})[0].i64(0), 2);

  pool().query("INSERT INTO period_locks (id, period_year, period_month, locked_at) VALUES ('pay_may', 2032, 5, 1) "
               "ON CONFLICT DO NOTHING");
  const std::string closed = new_ulid();
  // Inserted directly because the API refuses to create a voucher dated in a closed month, as the
  // refusal table shows.
  pool().query("INSERT INTO payments (id, payment_no, payment_date, payment_type, entity_id, account_id, amount, "
               "created_at) VALUES ($1, $1, $4, 'supplier', $2, $3, 10, 0)",
               {closed, sup, fund, kClosedMay});
  EXPECT_EQ(api("DELETE", "/api/payments/" + closed, "", token()).status, 400);

  // The supplier owes nothing, so the payment needs confirm_overpay and puts the opening balance
  // at -1,000. One undo brings it to 0; if both deletes undid it, the last check would find
  // +1,000.
  const auto id = created_id(R"({"account_id":")" + fund + R"(","entity_id":")" + sup + R"(","amount":1000,"confirm_overpay":true})");
  // Atomic because both threads may count at the same moment. Any status other than 200 or 404
  // raises neither counter, so it shows as a wrong count after the join.
  std::atomic<int> ok{0}, gone{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i)
    threads.emplace_back([&] {
      auto r = api("DELETE", "/api/payments/" + id, "", token());
      if (r.status == 200) ++ok;
      if (r.status == 404) ++gone;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 1);
  EXPECT_EQ(gone.load(), 1);
  EXPECT_NEAR(opening_remaining("suppliers", sup), 0, 1e-6);
}

TEST(PaymentList, PagingFiltersAndCodesOfLines) {
  const auto fund = account("Két danh sách chi", "cash", 10'000'000);
  const auto code = expense_code("Thuê kho");
  const auto sup = supplier("Ánh Dương");
  // Two lines of 10 and 5 give a voucher of 15, the largest of the three in this fund (15, 7 and
  // 3), which the sort by amount relies on. Its code sits on a line, while the third voucher has
  // the same code on its header.
  const auto coded = created_id(R"({"account_id":")" + fund + R"(","entity_id":")" + sup + R"(","confirm_overpay":true,"lines":[)"
                                R"({"amount":10},{"kind":"expense","expense_code_id":")" + code + R"(","amount":5}]})");
  created_id(R"({"account_id":")" + fund + R"(","payment_type":"other","amount":7,"description":"Thanh toán 'lẻ'"})");
  const auto header_coded = created_id(R"({"account_id":")" + fund + R"(","payment_type":"expense","expense_code_id":")" +
                                       code + R"(","amount":3})");
  auto list = [&](const std::string& q) { return parse_json(api("GET", "/api/payments?" + q, "", token()).body); };

  // The filter has to find a code in both places, on the header and on a line, and return a
  // voucher once even though it has two lines.
  auto by_code = list("expense_code_id=" + code);
  ASSERT_EQ(by_code.find("data")->as_array().size(), 2u);
  EXPECT_EQ(str(by_code.find("data")->as_array()[0], "id"), header_coded);  // newest number first
  EXPECT_EQ(str(by_code.find("data")->as_array()[0], "expense_code_name"), "Thuê kho");
  EXPECT_EQ(str(by_code.find("data")->as_array()[1], "id"), coded);
  EXPECT_EQ(num(by_code.find("data")->as_array()[1], "line_count"), 2);

  // The limit is cut from 500 to 100 and page 0 becomes 1; the answer reports the values really
  // used, not those asked for.
  auto big = list("limit=500&page=0&account_id=" + fund);
  EXPECT_EQ(num(big, "limit"), 100);
  EXPECT_EQ(num(big, "page"), 1);
  EXPECT_EQ(num(big, "total"), 3);
  // A negative limit is not raised to 1: it gives an empty page, while the total still counts all
  // three vouchers.
  auto negative = list("limit=-5&account_id=" + fund);
  EXPECT_EQ(negative.find("data")->as_array().size(), 0u);
  EXPECT_EQ(num(negative, "total"), 3);
  // The offset for this page, (page - 1) * 100, does not fit in 64 bits. The expected result is a
  // plain empty page with the right total, not an error or a wrapped offset that shows rows.
  auto far = list("page=9223372036854775807&limit=100&account_id=" + fund);
  EXPECT_EQ(far.find("data")->as_array().size(), 0u);
  EXPECT_EQ(num(far, "total"), 3);
  // A filter that is present but blank still filters and so matches nothing, whereas the blank
  // search below is treated as no search.
  EXPECT_EQ(num(list("account_id="), "total"), 0);
  // Typed without accents or capitals, the text must match the supplier's name. The next search
  // matches a description and carries a quote, which has to reach the query as plain data.
  EXPECT_EQ(num(list("search=anh%20duong&account_id=" + fund), "total"), 1);
  EXPECT_EQ(num(list("search=thanh%20toan%20%27le&account_id=" + fund), "total"), 1);
  EXPECT_EQ(num(list("search=%20%20&account_id=" + fund), "total"), 3);
  auto by_amount = list("sort_by=amount&sort_dir=desc&account_id=" + fund);
  EXPECT_EQ(num(by_amount.find("data")->as_array()[0], "amount"), 15);
}

}  // namespace
}  // namespace korvani::test::payments_test
