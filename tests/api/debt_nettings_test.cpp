// Debt vouchers over real HTTP against the real database: the balances a netting may take,
// the netting rule and its refusals, what a netting settles and how an edit or a delete gives
// it back, adjustments and their validation, the list filters, and parallel nettings.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "api/voucher_fixtures.h"
#include "server/db/pool.h"
#include "server/debt/netting_allocations.h"
#include "server/debt/partners.h"
#include "server/ids.h"
#include "server/time.h"

namespace korvani::test::debt_nettings_test {
using vouchers::OrderMoney;
using vouchers::account;
using vouchers::count;
using vouchers::customer;
using vouchers::money;
using vouchers::numbers_drawn;
using vouchers::opening_remaining;
using vouchers::order_money;
using vouchers::purchase_order;
using vouchers::sale_order;
using vouchers::supplier;
namespace {

KORVANI_LIVE_SERVER();

constexpr std::int64_t kMar1 = 1740794400;      // 2025-03-01 09:00 +07:00
constexpr std::int64_t kMar2 = 1740880800;      // 2025-03-02
constexpr std::int64_t kMar6 = 1741230000;      // 2025-03-06
constexpr std::int64_t kApr10 = 1744250400;     // 2025-04-10
constexpr std::int64_t kJul2031 = 1941415200;   // 2031-07-10, a month the tests close
constexpr std::int64_t kJan5 = 1988503200;      // 2033-01-05
constexpr std::int64_t kJan6 = 1988589600;      // 2033-01-06
// The closed-month test locks and unlocks this month, so it stands apart from the other dates: no
// other test here passes a date in it.
constexpr std::int64_t kFeb2033 = 1991181600;   // 2033-02-05

const std::string kBase = "/api/debt-nettings";

// These four helpers call as the owner, so the daily lock does not hold them. A test of staff
// rights has to call api() itself with the staff member's token.
HttpResult post(const std::string& body) { return api("POST", kBase, body, token()); }
HttpResult put(const std::string& id, const std::string& body) { return api("PUT", kBase + "/" + id, body, token()); }
HttpResult remove(const std::string& id) { return api("DELETE", kBase + "/" + id, "", token()); }
// The path is joined straight to the base: "/" and an id reads one voucher, "/balances?..." the
// balances, and a bare "?..." the list.
HttpResult get(const std::string& path) { return api("GET", kBase + path, "", token()); }

// Builds the JSON by hand, so ids go in unescaped. Without a date the field is left out
// altogether, which is how the edits below send no date. The extra text is pasted in before the
// closing brace and so must begin with its own comma.
std::string netting_body(const std::string& customer, const std::string& supplier, double receivable, double payable,
                         std::optional<std::int64_t> date = std::nullopt, const std::string& extra = "") {
  std::string body = R"({"customer_id":")" + customer + R"(","supplier_id":")" + supplier +
                     R"(","receivable_amount":)" + money(receivable) + R"(,"payable_amount":)" + money(payable);
  if (date) body += R"(,"netting_date":)" + std::to_string(*date);
  return body + extra + "}";
}

// Uses EXPECT because ASSERT cannot be used in a function that returns a value. After a failed
// call the test therefore goes on with whatever data the answer holds.
json::Value ok_data(const HttpResult& r) {
  EXPECT_EQ(r.status, 200) << r.body;
  return data_of(r);
}

// Both debts come from the server's own debt functions, called in the test's process over the
// test's pool. They see only committed rows, so call them after the request has been answered.
double customer_debt(const std::string& id) { return debt::customer_current_debt(pool(), id); }
double supplier_debt(const std::string& id) { return debt::supplier_current_debt(pool(), id); }

// JSON numbers are read as doubles. A stamp in Unix seconds is far below the range where a double
// loses whole numbers, so the cast gives it back exactly.
std::int64_t stamp_of(const std::string& id) { return static_cast<std::int64_t>(num(ok_data(get("/" + id)), "updated_at")); }

// The customer C and supplier S of the worked example: C owes 1,000,000 (03-01) and
// 500,000 (03-02); S is owed 600,000.
struct Example {
  // Constructing an Example writes its rows through these initialisers. They run in order of
  // declaration, so both parties must stay above the orders that use their ids. The factories need
  // the vouchers:: prefix because inside the struct the plain names mean the members.
  std::string customer = vouchers::customer("Khách đối trừ");
  std::string supplier = vouchers::supplier("NCC đối trừ");
  std::string so1 = sale_order(customer, 1'000'000, kMar1);
  std::string so2 = sale_order(customer, 500'000, kMar2);
  std::string po1 = purchase_order(supplier, 600'000, kMar1);
};

TEST(NettingBalances, AreTheClampedDebtsAndTheirMinimum) {
  const Example ex;
  // The opening debt is -250,000, so the shop owes the customer. The receivable is clamped to 0
  // and not shown as negative, and the maximum becomes min(0, 600,000) = 0.
  const auto credit = customer("Khách trả trước", -250'000);
  struct Case {
    std::string name, query;
    double max_netting, payable, receivable;
  };
  const Case cases[] = {
      {"both parties", "?customer_id=" + ex.customer + "&supplier_id=" + ex.supplier, 600'000, 600'000, 1'500'000},
      {"no ids", "", 0, 0, 0},
      {"empty ids", "?customer_id=&supplier_id=", 0, 0, 0},
      {"a customer in credit", "?customer_id=" + credit + "&supplier_id=" + ex.supplier, 0, 600'000, 0},
      {"ids of no party", "?customer_id=khong-co&supplier_id=khong-co", 0, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto d = ok_data(get("/balances" + c.query));
    EXPECT_EQ(num(d, "max_netting"), c.max_netting);
    EXPECT_EQ(num(d, "payable"), c.payable);
    EXPECT_EQ(num(d, "receivable"), c.receivable);
  }
}

// What a refused voucher must leave untouched: its own row, its allocation rows and the number
// series. Counting the drawn numbers catches a refusal that comes only after a number has been
// used up.
struct Footprint {
  std::int64_t vouchers, allocations, numbers;
  friend bool operator==(const Footprint&, const Footprint&) = default;
};
Footprint footprint() { return {count("debt_nettings"), count("netting_allocations"), numbers_drawn("DTR")}; }

TEST(NettingCreate, TheRuleAndTheRefusalsInTheirOrder) {
  const Example ex;
  // A debt of 0.01 counts as no debt: the smaller side is min(0.01, 5,000,000) = 0.01, and the
  // answer is still that there is not enough to net, with the receivable printed as 0.
  const auto small = customer("Khách nợ 0,01", 0.01);
  const auto big = supplier("NCC nợ lớn", 5'000'000);
  const auto rich = customer("Khách nợ lớn", 9'000'000);
  // The lock is written straight into the table, with a conflict clause so that an existing row
  // does no harm. It stays after the test, so no voucher dated July 2031 can be made later in the
  // run.
  pool().query("INSERT INTO period_locks (id, period_year, period_month, locked_at) VALUES ('dtr_jul', 2031, 7, 1) "
               "ON CONFLICT DO NOTHING");
  struct Case {
    std::string name, body;
    int status;
    // Compared as a prefix, so a long message may be given by its opening words.
    std::string error;  // empty: accepted
    double netted = 0;
  };
  // A body with two mistakes shows which check comes first: amount 0 with a blank customer gets
  // the amount's message. An excess of 0.02 is refused although both figures print as 600.000,
  // while the lifecycle test below gets 0.005 through. Asking 500 and 300 nets min(500, 300) =
  // 300. The positional form is an array of date, customer, supplier, receivable, payable and
  // note.
  const Case cases[] = {
      {"asked above the maximum", netting_body(ex.customer, ex.supplier, 600'000.02, 600'000.02, kJan5), 400,
       "Số đối trừ 600.000 vượt mức tối đa 600.000 (phải thu KH 1.500.000, phải trả NCC 600.000). Vui lòng nhập "
       "tối đa 600.000."},
      {"nothing to net", netting_body(small, big, 100, 100, kJan5), 400,
       "Không đủ công nợ để đối trừ (phải thu KH 0, phải trả NCC 5.000.000)."},
      {"amount 0 before a blank customer", netting_body(" ", ex.supplier, 0, 100, kJan5), 400,
       "Số phải thu và phải trả phải lớn hơn 0"},
      {"a negative amount", netting_body(ex.customer, ex.supplier, 100, -1, kJan5), 400,
       "Số phải thu và phải trả phải lớn hơn 0"},
      {"blank supplier", netting_body(ex.customer, "  ", 100, 100, kJan5), 400,
       "Phải chọn cả khách hàng (bên phải thu) và nhà cung cấp (bên phải trả)"},
      {"unknown customer", netting_body("khong-co", ex.supplier, 100, 100, kJan5), 404, "Không tìm thấy khách hàng"},
      {"unknown supplier", netting_body(ex.customer, "khong-co", 100, 100, kJan5), 404,
       "Không tìm thấy nhà cung cấp"},
      {"closed month", netting_body(ex.customer, ex.supplier, 100, 100, kJul2031), 400,
       "Kỳ 07/2031 đã khoá sổ — không tạo/sửa/xoá được chứng từ có ngày trong kỳ này. Vào Hệ thống › Khoá sổ để mở "
       "khoá kỳ (chỉ admin/chủ cửa hàng)."},
      {"an amount beyond the money bound", netting_body(ex.customer, ex.supplier, 1e16, 100, kJan5), 400,
       "Số tiền `receivable_amount` không hợp lệ: phải là số trong khoảng"},
      {"the smaller amount is asked", netting_body(rich, big, 500, 300, kJan5), 200, "", 300},
      {"the positional form", R"([)" + std::to_string(kJan5) + R"(,")" + rich + R"(",")" + big +
                                  R"(",40,40,"mảng"])", 200, "", 40},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Taken anew for each case, because the accepted cases at the end of the table add rows and
    // draw numbers themselves.
    const auto before = footprint();
    auto r = post(c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    if (c.error.empty()) {
      EXPECT_EQ(num(data_of(r), "netted_amount"), c.netted);
      EXPECT_EQ(footprint().numbers, before.numbers + 1);
    } else {
      EXPECT_EQ(error_of(r).substr(0, c.error.size()), c.error);
      // The whole footprint must match, so a refusal leaves no voucher, no allocation and no gap
      // in the numbers.
      EXPECT_EQ(footprint(), before);
    }
  }
  // A reading fault carries the prefix; a date must be a whole number.
  auto fraction = post(R"({"netting_date":1.5,"customer_id":"a","supplier_id":"b","receivable_amount":1,)"
                       R"("payable_amount":1})");
  EXPECT_EQ(fraction.status, 400);
  EXPECT_TRUE(error_of(fraction).starts_with("Dữ liệu phiếu đối trừ không hợp lệ: ")) << fraction.body;
  auto missing = post(R"({"customer_id":"a"})");
  EXPECT_EQ(missing.status, 400);
  EXPECT_TRUE(error_of(missing).starts_with("Dữ liệu phiếu đối trừ không hợp lệ: ")) << missing.body;

  // The 500/300 voucher keeps both asked amounts.
  auto row = pool().query(
      "SELECT receivable_amount, payable_amount, netted_amount FROM debt_nettings WHERE customer_id = $1 "
      "AND netted_amount = 300",
      {rich});
  // The check on 300 picks this voucher out, since the positional case gave the same customer one
  // of 40. ASSERT is needed because the next lines read row 0.
  ASSERT_EQ(row.size(), 1u);
  EXPECT_EQ(row[0].f64(0), 500);
  EXPECT_EQ(row[0].f64(1), 300);
}

TEST(NettingLifecycle, SettlesOrdersEditsKeepTheNumberAndDeleteGivesAllBack) {
  const Example ex;
  // Kept from before the netting, so that the delete at the end can be compared with the real
  // starting state of the order.
  const auto before_so1 = order_money("sale_orders", ex.so1);
  auto created = ok_data(post(netting_body(ex.customer, ex.supplier, 600'000.005, 600'000.005, kMar6)));
  const auto id = str(created, "id");
  // The extra 0.005 lies within the tolerance, and what is netted is the maximum of 600,000, not
  // the amount asked.
  EXPECT_EQ(num(created, "netted_amount"), 600'000);
  // The number carries the voucher's month and counts from 1 within it. The expected 0001 holds
  // only while no other test nets in March 2025 before this one.
  EXPECT_EQ(str(created, "netting_no"), "DTR-202503-0001");

  // The oldest order is settled first. The customer's 600,000 all goes to the order of 1,000,000
  // from 1 March, leaving 400,000, so the order of 2 March gets nothing. The supplier's single
  // order of 600,000 is paid in full.
  EXPECT_EQ(order_money("sale_orders", ex.so1), (OrderMoney{600'000, 400'000, "partial"}));
  EXPECT_EQ(order_money("sale_orders", ex.so2), (OrderMoney{0, 500'000, "pending"}));
  EXPECT_EQ(order_money("purchase_orders", ex.po1), (OrderMoney{600'000, 0, "paid"}));
  EXPECT_EQ(customer_debt(ex.customer), 900'000);
  EXPECT_EQ(supplier_debt(ex.supplier), 0);

  auto detail = ok_data(get("/" + id));
  EXPECT_EQ(str(detail, "kind"), "netting");
  EXPECT_EQ(num(detail, "updated_at"), num(detail, "created_at"));
  // A netting leaves out the direction field, which belongs to adjustments. The names of the
  // parties come with the list rows and not with this detail.
  EXPECT_EQ(detail.find("direction"), nullptr);
  EXPECT_EQ(detail.find("customer_name"), nullptr);
  // Used twice: as the current stamp in the next edit, which must pass, and as an outdated one
  // after two edits, which must be refused.
  const auto first_stamp = static_cast<std::int64_t>(num(detail, "updated_at"));

  // Unchanged: its own netting leaves the balances first, so the same amount passes again.
  auto same = put(id, netting_body(ex.customer, ex.supplier, 600'000, 600'000, std::nullopt,
                                   R"(,"expected_updated_at":)" + std::to_string(first_stamp)));
  // If the voucher's own 600,000 still counted, the supplier's debt would be 0 and this edit would
  // be refused.
  EXPECT_EQ(num(ok_data(same), "netted_amount"), 600'000);
  EXPECT_EQ(order_money("sale_orders", ex.so1), (OrderMoney{600'000, 400'000, "partial"}));

  // 500,000 in April: re-applied, the March number kept.
  auto moved = ok_data(put(id, netting_body(ex.customer, ex.supplier, 500'000, 500'000, kApr10)));
  EXPECT_EQ(str(moved, "netting_no"), "DTR-202503-0001");
  EXPECT_EQ(num(moved, "netted_amount"), 500'000);
  // The old 600,000 is given back before the new 500,000 is applied, so the order shows 500,000
  // paid and not 1,100,000 or a difference.
  EXPECT_EQ(order_money("sale_orders", ex.so1), (OrderMoney{500'000, 500'000, "partial"}));
  EXPECT_EQ(order_money("purchase_orders", ex.po1), (OrderMoney{500'000, 100'000, "partial"}));
  EXPECT_EQ(pool().query("SELECT netting_date FROM debt_nettings WHERE id = $1", {id})[0].i64(0), kApr10);
  // One allocation for the sale side and one for the purchase side. It counts the whole table,
  // where other vouchers may have rows, so only a lower bound can be checked.
  EXPECT_EQ(count("netting_allocations") >= 2, true);

  auto stale = put(id, netting_body(ex.customer, ex.supplier, 500'000, 500'000, std::nullopt,
                                    R"(,"expected_updated_at":)" + std::to_string(first_stamp)));
  EXPECT_EQ(stale.status, 409);
  EXPECT_EQ(error_of(stale), "Phiếu DTR-202503-0001 đã được người khác sửa — tải lại phiếu rồi sửa lại.");

  // Two edits within one second still move the stamp apart.
  pool().query("UPDATE debt_nettings SET updated_at = $1 WHERE id = $2", {unix_now() + 1000, id});
  const auto raised = stamp_of(id);
  ok_data(put(id, netting_body(ex.customer, ex.supplier, 500'000, 500'000)));
  EXPECT_EQ(stamp_of(id), raised + 1);
  ok_data(put(id, netting_body(ex.customer, ex.supplier, 500'000, 500'000)));
  EXPECT_EQ(stamp_of(id), raised + 2);

  // The amounts would pass the netting rule, so the refusal can only come from the change of kind.
  auto to_adjustment = put(id, netting_body(ex.customer, ex.supplier, 1, 1, std::nullopt, R"(,"kind":"adjustment")"));
  EXPECT_EQ(to_adjustment.status, 400);
  EXPECT_EQ(error_of(to_adjustment),
            "Không đổi được loại phiếu (đối trừ ↔ điều chỉnh công nợ) — hãy xoá phiếu rồi lập phiếu mới.");

  auto gone = remove(id);
  EXPECT_EQ(gone.status, 200) << gone.body;
  // The message stands at the top level of the answer, not inside its data, so the body is parsed
  // directly.
  EXPECT_EQ(str(parse_json(gone.body), "message"), "Đã xoá phiếu đối trừ");
  EXPECT_EQ(order_money("sale_orders", ex.so1), before_so1);
  EXPECT_EQ(order_money("sale_orders", ex.so2), (OrderMoney{0, 500'000, "pending"}));
  EXPECT_EQ(order_money("purchase_orders", ex.po1), (OrderMoney{0, 600'000, "pending"}));
  EXPECT_EQ(pool().query("SELECT COUNT(*) FROM netting_allocations WHERE netting_id = $1", {id})[0].i64(0), 0);
  EXPECT_EQ(customer_debt(ex.customer), 1'500'000);

  // A second delete, an edit and a read of the deleted voucher give the same 404, so repeating a
  // delete does no more than that.
  for (auto again : {remove(id), put(id, netting_body(ex.customer, ex.supplier, 1, 1)), get("/" + id)}) {
    EXPECT_EQ(again.status, 404);
    EXPECT_EQ(error_of(again), "Không tìm thấy phiếu đối trừ");
  }
}

TEST(NettingLifecycle, AnEditThatFailsTheRuleLeavesTheVoucherAsItWas) {
  const Example ex;
  const auto id = str(ok_data(post(netting_body(ex.customer, ex.supplier, 300'000, 300'000, kJan5))), "id");
  // The maximum in the message is the full 600,000, although 300,000 of it is settled by this very
  // voucher: its own share is taken out before the rule is applied. The figures below show that
  // the refusal left that share settled on the orders.
  auto r = put(id, netting_body(ex.customer, ex.supplier, 700'000, 700'000));
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(error_of(r), "Số đối trừ 700.000 vượt mức tối đa 600.000 (phải thu KH 1.500.000, phải trả NCC 600.000). "
                         "Vui lòng nhập tối đa 600.000.");
  EXPECT_EQ(order_money("sale_orders", ex.so1), (OrderMoney{300'000, 700'000, "partial"}));
  EXPECT_EQ(order_money("purchase_orders", ex.po1), (OrderMoney{300'000, 300'000, "partial"}));
  EXPECT_EQ(pool().query("SELECT netted_amount FROM debt_nettings WHERE id = $1", {id})[0].f64(0), 300'000);
  // Moving the voucher to other parties gives the old ones everything back.
  const Example other;
  ok_data(put(id, netting_body(other.customer, other.supplier, 100'000, 100'000)));
  EXPECT_EQ(order_money("sale_orders", ex.so1), (OrderMoney{0, 1'000'000, "pending"}));
  EXPECT_EQ(order_money("purchase_orders", ex.po1), (OrderMoney{0, 600'000, "pending"}));
  EXPECT_EQ(order_money("sale_orders", other.so1), (OrderMoney{100'000, 900'000, "partial"}));
}

TEST(NettingLifecycle, AClosedStoredMonthRefusesEditAndDelete) {
  const Example ex;
  // The voucher has to be made while its month is still open, since the lock added next would
  // refuse it.
  const auto id = str(ok_data(post(netting_body(ex.customer, ex.supplier, 1000, 1000, kFeb2033))), "id");
  pool().query("INSERT INTO period_locks (id, period_year, period_month, locked_at) VALUES ('dtr_feb33', 2033, 2, 1) "
               "ON CONFLICT DO NOTHING");
  const std::string closed = "Kỳ 02/2033 đã khoá sổ";
  // The new date lies in January, which is open, so what refuses the edit is the month the voucher
  // is stored in. Otherwise a voucher could be moved out of a closed month.
  auto edit = put(id, netting_body(ex.customer, ex.supplier, 500, 500, kJan5));
  EXPECT_EQ(edit.status, 400);
  EXPECT_TRUE(error_of(edit).starts_with(closed)) << edit.body;
  auto gone = remove(id);
  EXPECT_EQ(gone.status, 400);
  EXPECT_TRUE(error_of(gone).starts_with(closed)) << gone.body;
  // Opens the month again so that the lock does not outlast this test.
  pool().query("DELETE FROM period_locks WHERE id = 'dtr_feb33'");
  // The 1,000 is still settled, so neither refusal gave back any allocation.
  EXPECT_EQ(order_money("sale_orders", ex.so1), (OrderMoney{1000, 999'000, "partial"}));
}

// With the daily lock on, a past business day is closed to staff for new and stored vouchers
// of both kinds; the owner is not held by it.
TEST(NettingLifecycle, PastDaysAreClosedToStaff) {
  const Example ex;
  // Three full days back is a past business day at whatever hour the test runs.
  const std::int64_t three_days_ago = unix_now() - 3 * 86400;
  // Stored before the setting is switched on, so that there is an old voucher to edit and delete.
  const auto stored = str(ok_data(post(netting_body(ex.customer, ex.supplier, 1000, 1000, three_days_ago))), "id");
  // An upsert, because the key may or may not have a row already.
  pool().query("INSERT INTO app_config (key, value, updated_at) VALUES ('ap_dung_khoa_theo_ngay', 'true', 0) "
               "ON CONFLICT (key) DO UPDATE SET value = 'true'");
  auto staff = sign_in(create_user("ke.toan.doi.tru", "accountant"));
  const std::string adjustment = R"({"kind":"adjustment","entity_type":"customer","entity_id":")" + ex.customer +
                                 R"(","direction":"increase","amount":5,"note":"x","netting_date":)" +
                                 std::to_string(three_days_ago) + "}";
  // The words are searched for anywhere in the message. They differ by cause: a new voucher is
  // told that the date is closed, a stored one that the voucher itself cannot be changed.
  struct Case {
    std::string name, method, path, body, words;
  };
  // The edit moves the voucher to today, which is open, so the refusal must come from its stored
  // date.
  const Case cases[] = {
      {"new netting", "POST", kBase, netting_body(ex.customer, ex.supplier, 10, 10, three_days_ago),
       "không tạo được chứng từ mới cho ngày này"},
      {"new adjustment", "POST", kBase, adjustment, "không tạo được chứng từ mới cho ngày này"},
      {"edit to today", "PUT", kBase + "/" + stored, netting_body(ex.customer, ex.supplier, 10, 10, unix_now()),
       "phiếu này không sửa/xoá được"},
      {"delete", "DELETE", kBase + "/" + stored, "", "phiếu này không sửa/xoá được"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = api(c.method, c.path, c.body, staff.access_token);
    EXPECT_EQ(r.status, 400) << r.body;
    EXPECT_NE(error_of(r).find(c.words), std::string::npos) << r.body;
  }
  EXPECT_EQ(order_money("sale_orders", ex.so1).paid, 1000);
  EXPECT_EQ(post(adjustment).status, 200);  // the owner
  // The setting is shared by the whole database, so it is put back. The same staff member can then
  // delete the voucher, which shows that the lock, and not a lack of rights, refused it before.
  pool().query("UPDATE app_config SET value = 'false' WHERE key = 'ap_dung_khoa_theo_ngay'");
  EXPECT_EQ(api("DELETE", kBase + "/" + stored, "", staff.access_token).status, 200);
}

// The allocation steps themselves, on orders made for each case.
struct Sides {
  std::string customer = vouchers::customer("Khách phân bổ");
  std::string supplier = vouchers::supplier("NCC phân bổ");
};

// Calls the allocation step directly, without the netting rule, so a case may allocate more than
// the parties owe. The commit is needed because the checks read through the pool, outside this
// transaction.
void apply(const Sides& s, const std::string& netting_id, double amount) {
  auto tx = pool().begin();
  debt::apply_netting_allocations(tx, netting_id, s.customer, s.supplier, amount, 7);
  tx.commit();
}

// Takes neither parties nor an amount: the undo works from the allocation rows stored under the
// voucher's id. A case can therefore insert such a row by hand and undo it.
void undo(const std::string& netting_id) {
  auto tx = pool().begin();
  debt::undo_netting_allocations(tx, netting_id, 8);
  tx.commit();
}

// A bare voucher for the allocations to belong to. Its amounts can be 0 because the step is given
// its amount as an argument, and a number made from the new id cannot clash with another.
std::string voucher_row(const Sides& s) {
  auto id = new_ulid();
  pool().query("INSERT INTO debt_nettings (id, netting_no, netting_date, entity_id, customer_id, supplier_id, "
               "receivable_amount, payable_amount, netted_amount, created_at) VALUES ($1, 'T-' || $1, 0, $2, $2, $3, "
               "0, 0, 0, 0)",
               {id, s.customer, s.supplier});
  return id;
}

// Sorted by type and then by falling amount, so the result can be compared with a fixed list:
// customer_opening comes before sale, and 100 before 80.
std::vector<std::pair<std::string, double>> pieces(const std::string& netting_id) {
  std::vector<std::pair<std::string, double>> out;
  for (auto row : pool().query("SELECT ref_type, amount FROM netting_allocations WHERE netting_id = $1 "
                               "ORDER BY ref_type, amount DESC",
                               {netting_id}))
    out.emplace_back(row.str(0), row.f64(1));
  return out;
}

TEST(NettingAllocations, SettleOldestFirstThenTheOpeningDebt) {
  using Pieces = std::vector<std::pair<std::string, double>>;
  struct Case {
    std::string name;
    double amount;
    OrderMoney a, b;
    double opening_change;
    Pieces customer_pieces;  // the 'purchase' side holds one order of 1,000 taking min(amount, 1000)
  };
  // A holds 100 and B 80. An amount of 150 pays A in full and 50 of B, leaving 30. With 200 both
  // are paid and the last 20 takes the opening debt from 0 to -20. An amount of 0.008 is too small
  // to settle anything, and the 0.01 left from 180.01 is too small to go to the opening debt.
  const Case cases[] = {
      {"150 over A and B", 150, {100, 0, "paid"}, {50, 30, "partial"}, 0, {{"sale", 100}, {"sale", 50}}},
      {"200 leaves 20 on the opening", 200, {100, 0, "paid"}, {80, 0, "paid"}, -20,
       {{"customer_opening", 20}, {"sale", 100}, {"sale", 80}}},
      {"0.008 settles nothing", 0.008, {0, 100, "pending"}, {0, 80, "pending"}, 0, {}},
      {"180.01 leaves 0.01 unallocated", 180.01, {100, 0, "paid"}, {80, 0, "paid"}, 0, {{"sale", 100}, {"sale", 80}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Sides s;
    // B is created before A but has the later order date, so paying A first shows that the order
    // date decides and not the order of creation.
    const auto b = sale_order(s.customer, 80, kJan6);
    const auto a = sale_order(s.customer, 100, kJan5);
    const auto po = purchase_order(s.supplier, 1000, kJan5);
    const auto id = voucher_row(s);
    apply(s, id, c.amount);
    EXPECT_EQ(order_money("sale_orders", a), c.a);
    EXPECT_EQ(order_money("sale_orders", b), c.b);
    EXPECT_NEAR(opening_remaining("customers", s.customer), c.opening_change, 1e-9);
    auto got = pieces(id);
    Pieces sale_side(got.begin(), got.end());
    // Drops the supplier's piece, so that only the customer's side is compared. The purchase order
    // is checked on its own below.
    std::erase_if(sale_side, [](const auto& p) { return p.first == "purchase"; });
    EXPECT_EQ(sale_side, c.customer_pieces);
    // The smallest amount settles nothing, so there is no payment on the purchase order to look
    // for.
    if (c.amount > 0.01) {
      EXPECT_EQ(order_money("purchase_orders", po).paid, c.amount);
    }
    // Every case ends with the undo, which must bring back both orders, the purchase order and the
    // opening debt, and leave no allocation rows.
    undo(id);
    EXPECT_EQ(order_money("sale_orders", a).remaining, 100);
    EXPECT_EQ(order_money("sale_orders", b).remaining, 80);
    EXPECT_EQ(order_money("purchase_orders", po), (OrderMoney{0, 1000, "pending"}));
    EXPECT_NEAR(opening_remaining("customers", s.customer), 0, 1e-9);
    EXPECT_TRUE(pieces(id).empty());
  }
}

TEST(NettingAllocations, EdgesOfChoiceAndOfTheUndo) {
  {
    SCOPED_TRACE("no open order: the opening debt goes below 0; an order at 0.01 is not chosen");
    const Sides s;
    const auto nearly = sale_order(s.customer, 100, kJan5);
    // Written straight into the table to get a remainder of exactly 0.01, the edge at which an
    // order no longer counts as open.
    pool().query("UPDATE sale_orders SET paid = 99.99, remaining = 0.01, status = 'paid' WHERE id = $1", {nearly});
    const auto id = voucher_row(s);
    apply(s, id, 100);
    // With no order to take it, the whole 100 goes to the opening debt on both sides, even though
    // that was already 0.
    EXPECT_NEAR(opening_remaining("customers", s.customer), -100, 1e-9);
    EXPECT_NEAR(opening_remaining("suppliers", s.supplier), -100, 1e-9);
    EXPECT_NEAR(order_money("sale_orders", nearly).remaining, 0.01, 1e-9);
    undo(id);
    EXPECT_NEAR(opening_remaining("customers", s.customer), 0, 1e-9);
    EXPECT_NEAR(opening_remaining("suppliers", s.supplier), 0, 1e-9);
  }
  {
    SCOPED_TRACE("equal order dates: the one created first is paid first");
    const Sides s;
    const auto later = sale_order(s.customer, 100, kJan5);
    const auto first = sale_order(s.customer, 100, kJan5);
    // Both orders may get the same creation time, so the second is moved back a minute. It is then
    // the older one although it was inserted last, and 100 is just enough to pay one of them.
    pool().query("UPDATE sale_orders SET created_at = created_at - 60 WHERE id = $1", {first});
    const auto id = voucher_row(s);
    apply(s, id, 100);
    EXPECT_EQ(order_money("sale_orders", first).status, "paid");
    EXPECT_EQ(order_money("sale_orders", later).status, "pending");
  }
  {
    SCOPED_TRACE("undo of 50 on paid 30: paid 0, remaining capped at the total");
    const Sides s;
    const auto so = sale_order(s.customer, 100, kJan5);
    pool().query("UPDATE sale_orders SET paid = 30, remaining = 70, status = 'partial' WHERE id = $1", {so});
    const auto id = voucher_row(s);
    // An allocation larger than what the order shows as paid. Plain arithmetic would give paid 30
    // - 50 = -20 and remaining 70 + 50 = 120. The undo stops at 0 and at the total of 100.
    pool().query("INSERT INTO netting_allocations (id, netting_id, ref_type, order_id, amount) "
                 "VALUES ($1, $2, 'sale', $3, 50)",
                 {new_ulid(), id, so});
    undo(id);
    EXPECT_EQ(order_money("sale_orders", so), (OrderMoney{0, 100, "pending"}));
  }
  {
    SCOPED_TRACE("an order a return settled stays settled");
    const Sides s;
    const auto so = sale_order(s.customer, 100, kJan5);
    const auto id = voucher_row(s);
    apply(s, id, 60);
    // A receipt paid the other 40, then a return took the order's total down to 40.
    pool().query("UPDATE sale_orders SET total = 40, paid = 100, remaining = 0, status = 'paid' WHERE id = $1", {so});
    // Taking 60 off the paid 100 leaves 40, which still covers the reduced total of 40. Adding the
    // 60 to the remaining amount instead would reopen an order that is settled.
    undo(id);
    EXPECT_EQ(order_money("sale_orders", so), (OrderMoney{40, 0, "paid"}));
  }
}

TEST(Adjustments, ValidationInItsOrder) {
  const auto cus = customer("Khách điều chỉnh");
  struct Case {
    std::string name, body;
    int status;
    std::string error;
  };
  // A piece of JSON with a valid party, shared by the cases that have to get past the first two
  // checks.
  const std::string party = R"("entity_type":"customer","entity_id":")" + cus + R"(")";
  // Each case passes the checks before the one it is about: kind of party, party, direction,
  // amount, reason, and last whether the party exists. A text amount counts as not above 0 and is
  // not a reading fault. The last case lowers the debt of a customer who owes nothing, so an
  // adjustment is not limited by the debt.
  const Case cases[] = {
      {"empty", R"({"kind":"adjustment"})", 400, "Chọn đối tượng điều chỉnh: khách hàng hoặc nhà cung cấp"},
      {"capital C", R"({"kind":"adjustment","entity_type":"Customer","entity_id":"x"})", 400,
       "Chọn đối tượng điều chỉnh: khách hàng hoặc nhà cung cấp"},
      {"no party", R"({"kind":"adjustment","entity_type":"customer","entity_id":"  "})", 400,
       "Chọn khách hàng / nhà cung cấp cần điều chỉnh nợ"},
      {"direction up", R"({"kind":"adjustment",)" + party + R"(,"direction":"up","amount":5,"note":"x"})", 400,
       "Chọn tăng nợ hoặc giảm nợ"},
      {"amount as text", R"({"kind":"adjustment",)" + party + R"(,"direction":"increase","amount":"500","note":"x"})",
       400, "Số tiền điều chỉnh phải lớn hơn 0"},
      {"amount 0", R"({"kind":"adjustment",)" + party + R"(,"direction":"increase","amount":0,"note":"x"})", 400,
       "Số tiền điều chỉnh phải lớn hơn 0"},
      {"amount missing", R"({"kind":"adjustment",)" + party + R"(,"direction":"decrease","note":"x"})", 400,
       "Số tiền điều chỉnh phải lớn hơn 0"},
      {"amount beyond the money bound",
       R"({"kind":"adjustment",)" + party + R"(,"direction":"increase","amount":1e300,"note":"x"})", 400,
       "Số tiền `amount` không hợp lệ: phải là số trong khoảng"},
      {"blank note", R"({"kind":"adjustment",)" + party + R"(,"direction":"increase","amount":5,"note":"  "})", 400,
       "Vui lòng nhập lý do điều chỉnh công nợ"},
      {"unknown customer",
       R"({"kind":"adjustment","entity_type":"customer","entity_id":"khong-co","direction":"increase","amount":5,)"
       R"("note":"x"})",
       404, "Không tìm thấy khách hàng"},
      {"unknown supplier",
       R"({"kind":"adjustment","entity_type":"supplier","entity_id":"khong-co","direction":"increase","amount":5,)"
       R"("note":"x"})",
       404, "Không tìm thấy nhà cung cấp"},
      {"half a dong passes",
       R"({"kind":"adjustment",)" + party + R"(,"direction":"decrease","amount":0.5,"note":"lẻ"})", 200, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto vouchers = count("debt_nettings");
    const auto numbers = numbers_drawn("DCN");
    auto r = post(c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    // The accepted case adds a voucher and may draw a number, so the checks for no change apply to
    // refusals only.
    if (c.error.empty()) continue;
    EXPECT_EQ(error_of(r).substr(0, c.error.size()), c.error);
    EXPECT_EQ(count("debt_nettings"), vouchers);
    EXPECT_EQ(numbers_drawn("DCN"), numbers);
  }
}

TEST(Adjustments, ChangeTheDebtAloneAndMoveBetweenParties) {
  const auto cus = customer("Khách tăng nợ");
  const auto sup = supplier("NCC giảm nợ", 1000);
  const auto so = sale_order(cus, 1000, kJan5);
  auto created = ok_data(post(R"({"kind":"adjustment","entity_type":" customer ","entity_id":")" + cus +
                              R"( ","direction":"increase","amount":500,"note":"  thiếu hoá đơn ",)"
                              R"("adjustment_date":1741230000.0,"netting_date":)" +
                              std::to_string(kJan5) + "}"));
  // The party type, its id and the note were sent with spaces around them, and the checks below
  // show them trimmed.
  const auto id = str(created, "id");
  EXPECT_EQ(str(created, "kind"), "adjustment");
  EXPECT_EQ(str(created, "direction"), "increase");
  EXPECT_EQ(num(created, "amount"), 500);
  // Month 203301 comes from netting_date. Had adjustment_date been taken, the number would carry
  // March 2025.
  EXPECT_TRUE(str(created, "netting_no").starts_with("DCN-203301-")) << str(created, "netting_no");
  EXPECT_EQ(customer_debt(cus), 1500);
  // An adjustment is not spread over orders: the debt rises from 1,000 to 1,500 while the order
  // stays as it was.
  EXPECT_EQ(order_money("sale_orders", so), (OrderMoney{0, 1000, "pending"}));

  auto detail = ok_data(get("/" + id));
  // The stored sign is the effect of a netting, which lowers debt. An increase of 500 is therefore
  // kept as -500 and a decrease as a positive amount, while adjust_amount holds the size without
  // the sign.
  EXPECT_EQ(num(detail, "netted_amount"), -500);
  EXPECT_EQ(num(detail, "adjust_amount"), 500);
  EXPECT_EQ(str(detail, "direction"), "increase");
  EXPECT_EQ(str(detail, "note"), "thiếu hoá đơn");
  EXPECT_EQ(num(detail, "netting_date"), kJan5);  // the fractional adjustment_date was passed over
  EXPECT_EQ(num(detail, "receivable_amount"), 500);
  EXPECT_EQ(num(detail, "payable_amount"), 0);
  EXPECT_TRUE(detail.find("supplier_id")->is_null());
  const auto stamp = static_cast<std::int64_t>(num(detail, "updated_at"));

  // No "kind": a stored adjustment stays one; the party moves, the date stays.
  auto moved = ok_data(put(id, R"({"entity_type":"supplier","entity_id":")" + sup +
                                   R"(","direction":"decrease","amount":200,"note":"trả bớt","expected_updated_at":)" +
                                   std::to_string(stamp) + "}"));
  EXPECT_EQ(str(moved, "netting_no"), str(created, "netting_no"));
  // The first party loses the increase, 1,500 - 500 = 1,000, and the new one gets the decrease,
  // 1,000 - 200 = 800. Were only one half done, one of these would be off.
  EXPECT_EQ(customer_debt(cus), 1000);
  EXPECT_EQ(supplier_debt(sup), 800);
  auto after = ok_data(get("/" + id));
  EXPECT_EQ(num(after, "netting_date"), kJan5);
  EXPECT_TRUE(after.find("customer_id")->is_null());
  EXPECT_EQ(str(after, "supplier_id"), sup);
  EXPECT_EQ(num(after, "payable_amount"), 200);
  EXPECT_EQ(num(after, "netted_amount"), 200);

  auto stale = put(id, R"({"entity_type":"supplier","entity_id":")" + sup +
                           R"(","direction":"decrease","amount":300,"note":"x","expected_updated_at":)" +
                           std::to_string(stamp) + "}");
  EXPECT_EQ(stale.status, 409);
  EXPECT_EQ(error_of(stale), "Phiếu " + str(created, "netting_no") + " đã được người khác sửa — tải lại phiếu rồi sửa lại.");

  // Leaving kind out keeps the stored kind, but sending null, a number or another word counts as a
  // change of kind. No stamp is sent, so the refusal cannot be the one for an outdated voucher.
  for (const std::string kind : {"null", R"("netting")", "1"}) {
    SCOPED_TRACE(kind);
    auto r = put(id, R"({"kind":)" + kind + R"(,"entity_type":"supplier","entity_id":")" + sup +
                         R"(","direction":"decrease","amount":300,"note":"x"})");
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(error_of(r),
              "Không đổi được loại phiếu (đối trừ ↔ điều chỉnh công nợ) — hãy xoá phiếu rồi lập phiếu mới.");
  }
  EXPECT_EQ(supplier_debt(sup), 800);

  ok_data(remove(id));
  EXPECT_EQ(supplier_debt(sup), 1000);
}

TEST(DebtVoucherList, FiltersSearchAndPaging) {
  const Example ex;
  ok_data(post(netting_body(ex.customer, ex.supplier, 1000, 1000, kJan5, R"(,"note":"đối trừ tháng một")")));
  ok_data(post(R"({"kind":"adjustment","entity_type":"supplier","entity_id":")" + ex.supplier +
               R"(","direction":"increase","amount":750,"note":"Phí vận chuyển bù"})"));
  // Counted after both vouchers are made. The cases without a party see the whole table, including
  // vouchers of earlier tests, so their totals cannot be fixed numbers.
  const auto all = count("debt_nettings");
  const auto adjustments =
      pool().query("SELECT COUNT(*) FROM debt_nettings WHERE netting_no LIKE 'DCN-%'")[0].i64(0);
  struct Case {
    std::string name, query;
    std::int64_t total;
    std::int64_t page, limit;
  };
  // A kind that is not spelled exactly is ignored, while an empty entity_id is a filter that
  // matches nothing. The search is trimmed and ignores case and accents, so " thang MOT " finds
  // "tháng một". Both date bounds are inclusive: with both at the netting's own second it is
  // found, and one second later it is not. A limit of 500 becomes 100, -5 becomes 0, and page 0
  // becomes 1.
  const Case cases[] = {
      {"kind adjustment", "?kind=adjustment", adjustments, 1, 20},
      {"kind netting", "?kind=netting", all - adjustments, 1, 20},
      {"Adjustment is no kind", "?kind=Adjustment", all, 1, 20},
      {"an empty entity id", "?entity_id=", 0, 1, 20},
      {"the supplier", "?entity_id=" + ex.supplier, 2, 1, 20},
      {"the customer", "?entity_id=" + ex.customer, 1, 1, 20},
      {"lower-case number search", "?entity_id=" + ex.supplier + "&search=dcn", 1, 1, 20},
      {"unaccented note search", "?entity_id=" + ex.supplier + "&search=%20thang%20MOT%20", 1, 1, 20},
      {"spaces search nothing", "?entity_id=" + ex.supplier + "&search=%20%20", 2, 1, 20},
      {"dates bound both ends", "?entity_id=" + ex.supplier + "&from_date=" + std::to_string(kJan5) +
                                    "&to_date=" + std::to_string(kJan5), 1, 1, 20},
      {"a start after the netting", "?entity_id=" + ex.supplier + "&kind=netting&from_date=" + std::to_string(kJan5 + 1),
       0, 1, 20},
      {"limit capped, page 0", "?limit=500&page=0", all, 1, 100},
      {"negative limit", "?limit=-5", all, 1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = get(c.query);
    ASSERT_EQ(r.status, 200) << r.body;
    auto body = parse_json(r.body);
    EXPECT_EQ(num(body, "total"), c.total);
    EXPECT_EQ(num(body, "page"), c.page);
    EXPECT_EQ(num(body, "limit"), c.limit);
    const auto& rows = body.find("data")->as_array();
    // Each case ends up on page 1, so the page holds the full total or, when there are more, as
    // many rows as the limit.
    EXPECT_EQ(static_cast<std::int64_t>(rows.size()), std::min(c.total, c.limit));
    if (c.query == "?kind=adjustment") {
      for (const auto& row : rows) EXPECT_TRUE(str(row, "netting_no").starts_with("DCN-"));
    }
  }
  // Row shapes: an adjustment carries its direction, a netting its two names.
  // Only the exact "desc" sorts downwards: DCN comes before DTR.
  auto rows = parse_json(get("?entity_id=" + ex.supplier + "&sort_by=netting_no&sort_dir=DESC").body);
  const auto& list = rows.find("data")->as_array();
  // Stops the test here if the count is wrong, since the next lines take rows 0 and 1.
  ASSERT_EQ(list.size(), 2u);
  const auto& adj = list[0];
  const auto& net = list[1];
  EXPECT_EQ(str(adj, "kind"), "adjustment");
  EXPECT_EQ(str(adj, "direction"), "increase");
  EXPECT_EQ(num(adj, "adjust_amount"), 750);
  EXPECT_EQ(num(adj, "netted_amount"), -750);
  // A missing party's name is sent as null, whereas a field that belongs to the other kind is left
  // out of the row, which is why the netting's fields are compared with nullptr.
  EXPECT_TRUE(adj.find("customer_name")->is_null());
  EXPECT_EQ(str(adj, "supplier_name"), "NCC đối trừ");
  EXPECT_EQ(str(net, "kind"), "netting");
  EXPECT_EQ(str(net, "customer_name"), "Khách đối trừ");
  EXPECT_EQ(net.find("direction"), nullptr);
  EXPECT_EQ(net.find("adjust_amount"), nullptr);
}

TEST(NettingConcurrency, ParallelNettingsOfOneCustomerNeverNetTwice) {
  // Each netting of 800,000 fits the debt of 1,000,000 alone, but both would need 1,600,000. The
  // suppliers differ, so the customer is the only party the two requests have in common.
  const auto cus = customer("Khách song song", 1'000'000);
  const auto s1 = supplier("NCC song song 1", 800'000);
  const auto s2 = supplier("NCC song song 2", 800'000);
  // Sized before the threads start. Each thread writes only its own element, so no lock is needed.
  std::vector<HttpResult> results(2);
  {
    std::vector<std::thread> threads;
    const std::string suppliers[] = {s1, s2};
    // The index is captured by value because the loop changes it while the threads run. The rest
    // is captured by reference and outlives them, as they are joined inside this block.
    for (int i = 0; i < 2; ++i)
      threads.emplace_back([&, i] { results[i] = post(netting_body(cus, suppliers[i], 800'000, 800'000, kJan5)); });
    for (auto& t : threads) t.join();
  }
  const int ok = (results[0].status == 200) + (results[1].status == 200);
  EXPECT_EQ(ok, 1) << results[0].body << results[1].body;
  const auto& refused = results[0].status == 200 ? results[1] : results[0];
  EXPECT_EQ(refused.status, 400);
  // The receivable of 200,000 is what the winner left, 1,000,000 - 800,000. The loser was thus
  // checked against the debt after the first netting and not against a figure read before it.
  EXPECT_EQ(error_of(refused), "Số đối trừ 800.000 vượt mức tối đa 200.000 (phải thu KH 200.000, phải trả NCC "
                               "800.000). Vui lòng nhập tối đa 200.000.");
  EXPECT_EQ(customer_debt(cus), 200'000);
}

TEST(NettingConcurrency, ANettingRacingAReceiptNeverOverpaysTheOrder) {
  const auto bank = account("NH đối trừ", "bank", 0);
  // The outcome depends on timing, so the race is run five times, each with new parties and a new
  // order.
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    const auto cus = customer("Khách đua");
    const auto sup = supplier("NCC đua", 1'000'000);
    // Each side asks for 80,000 on an order of 100,000. Applied without regard to each other they
    // would pay 160,000.
    const auto so = sale_order(cus, 100'000, kJan5);
    std::thread receipt([&] {
      api("POST", "/api/receipts",
          R"({"account_id":")" + bank + R"(","entity_id":")" + cus + R"(","receipt_type":"customer","amount":80000,)"
          R"("receipt_date":)" + std::to_string(kJan5) + "}",
          token());
    });
    auto netting = post(netting_body(cus, sup, 80'000, 80'000, kJan5));
    // The order and the sums may be read only after both requests have ended, and the thread uses
    // this round's locals by reference.
    receipt.join();
    const auto m = order_money("sale_orders", so);
    EXPECT_LE(m.paid, 100'000 + 0.01);
    EXPECT_GE(m.remaining, 0);
    const double netted = pool().query("SELECT COALESCE(SUM(amount), 0) FROM netting_allocations a JOIN debt_nettings "
                                       "n ON n.id = a.netting_id WHERE n.customer_id = $1 AND a.ref_type = 'sale'",
                                       {cus})[0]
                              .f64(0);
    const double received = pool().query("SELECT COALESCE(SUM(amount), 0) FROM receipt_allocations WHERE "
                                         "sale_order_id = $1",
                                         {so})[0]
                                .f64(0);
    // Holds whichever request comes first, since a refused netting has no allocation rows and adds
    // 0. If one side overwrote the other's payment, the order would show less paid than the two
    // tables add up to.
    EXPECT_NEAR(m.paid, netted + received, 0.01) << netting.body;
  }
}

}  // namespace
}  // namespace korvani::test::debt_nettings_test
