// Internal transfers over real HTTP against the real database: creation with its refusals
// in order, numbering, list and detail, edit and deletion under the locks and the guard.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <thread>

#include "api/api_support.h"
#include "server/cash/accounts.h"
#include "server/db/pool.h"
#include "server/ids.h"
#include "server/time.h"

namespace korvani::test::internal_transfers_test {
namespace {

// Sends requests to the internal transfer endpoints and compares the answers with rows and
// balances read from the database. account() and payment() set up starting balances directly in
// SQL, body() builds the request JSON, post() and api() send it, and balance() works out what an
// account holds afterwards. No test removes the accounts it made, so each one works on new
// accounts, and totals over the whole transfer table are compared with a count taken in the same
// test. The locked month and the daily lock setting are not tied to one account, so the order of
// steps around them matters.
KORVANI_LIVE_SERVER();

// The two zones disagree on the month at this instant: it is 17:00 on 28 February in UTC. That
// makes it a probe for which calendar the transfer number is built from.
constexpr std::int64_t kMarch1At7 = 1930064400;   // 2031-03-01 00:00 +07:00, still February in UTC
constexpr std::int64_t kApril2031 = 1933520400;   // 2031-04-10
constexpr std::int64_t kMay2031 = 1936112400;     // 2031-05-10, a closed month below

// The new id also serves as the account code, so two tests may use the same display name without
// sharing a code. The name matters because the refusal messages quote it.
std::string account(const std::string& name, const std::string& type, double opening, bool active = true) {
  auto id = new_ulid();
  pool().query("INSERT INTO accounts (id, code, name, type, opening_balance, is_active, created_at, updated_at) "
               "VALUES ($1, $1, $2, $3, $4, $5, 1, 1)",
               {id, name, type, opening, active});
  return id;
}

// The opening balance is read first and handed to the server's own calculation, so a test compares
// against the same rule the guard uses. An unknown id gives no row to index, so call it with ids
// from account().
double balance(const std::string& id) {
  return cash::account_balance(pool(), id,
                               pool().query("SELECT opening_balance FROM accounts WHERE id = $1", {id})[0].f64(0));
}

// Spends from an account by inserting the row directly, which runs none of the API's balance
// checks. Tests use it to leave a receiving account with less than a transfer brought in, for
// example 300 received and 250 spent leaves 50.
void payment(const std::string& account_id, double amount) {
  pool().query("INSERT INTO payments (id, payment_no, payment_date, account_id, amount, payment_type, created_at) "
               "VALUES ($1, $1, 0, $2, $3, 'other', 0)",
               {new_ulid(), account_id, amount});
}

// The extra text is pasted in after the amount, so it must start with a comma, as in
// ,"transfer_date":1000. Ids are not escaped and must hold no quotes or backslashes.
std::string body(const std::string& from, const std::string& to, double amount, const std::string& extra = "") {
  std::string out = R"({"from_account_id":")" + from + R"(","to_account_id":")" + to + R"(","amount":)";
  char num[64];
  // Seventeen significant digits are enough for any double to come back unchanged, so the amount
  // the server parses is the one the test passed.
  std::snprintf(num, sizeof num, "%.17g", amount);
  return out + num + extra + "}";
}

// Sends with the default token; the daily lock test treats that user as the owner. Requests by
// another user have to call api() with their own token.
HttpResult post(const std::string& b) { return api("POST", "/api/internal-transfers", b, token()); }

// EXPECT is used because the fatal ASSERT macros cannot be used in a function that returns a
// value. After a failed creation the caller therefore goes on with whatever id could be read.
std::string created_id(const std::string& b) {
  auto r = post(b);
  EXPECT_EQ(r.status, 200) << r.body;
  return str(data_of(r), "id");
}

// The order is proved by requests that break two rules at once: the status and text show which
// check ran first. Accounts "a" and "b" are never created, so a 400 for a zero amount means the
// amount was judged before the accounts were looked up.
TEST(TransferCreate, RefusalsComeInTheirOrder) {
  const auto cash_fund = account("Két", "cash", 100);
  const auto off = account("Két cũ", "cash", 1000, false);
  const auto bank = account("Đích", "bank", 0);
  struct Case {
    std::string name, body;
    int status;
    std::string error;
  };
  // An empty error text means that just the fixed prefix is compared, because the rest is the
  // parser's own wording. In the last case the fund holds 100 and 150 would leave, so the message
  // must name 100, 150 and -50.
  const Case cases[] = {
      {"no amount", R"({"from_account_id":"a","to_account_id":"b"})", 400,
       "Dữ liệu phiếu chuyển tiền không hợp lệ: missing field `amount`"},
      {"a fractional date", R"({"from_account_id":"a","to_account_id":"b","amount":1,"transfer_date":1.5})", 400, ""},
      {"a key twice", R"({"from_account_id":"a","from_account_id":"a","to_account_id":"b","amount":1})", 400,
       "Dữ liệu phiếu chuyển tiền không hợp lệ: duplicate field `from_account_id`"},
      {"zero", body("a", "b", 0), 400, "Số tiền chuyển phải lớn hơn 0"},
      {"negative", body("a", "b", -5), 400, "Số tiền chuyển phải lớn hơn 0"},
      {"same side, before any read", body("khong-co", "khong-co", 5), 400,
       "Tài khoản chuyển đi và tài khoản nhận phải khác nhau"},
      {"inactive source before missing destination", body(off, "khong-co", 5), 404,
       "Tài khoản chuyển đi không tồn tại hoặc đã ngừng sử dụng"},
      {"missing destination", body(cash_fund, "khong-co", 5), 404, "Tài khoản nhận không tồn tại hoặc đã ngừng sử dụng"},
      {"a cash fund may not go below zero", body(cash_fund, bank, 150), 400,
       "Quỹ tiền mặt 'Két' chỉ còn 100 ₫ — thao tác này làm quỹ giảm 150 ₫ và âm -50 ₫. Không được chi vượt quỹ tiền "
       "mặt."},
  };
  // The count before and after the loop shows that no refused request left a row behind. It is a
  // difference, not a fixed number, because other tests add transfers too.
  const auto before = pool().query("SELECT COUNT(*) FROM internal_transfers")[0].i64(0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = post(c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    if (!c.error.empty()) {
      EXPECT_EQ(error_of(r), c.error);
    } else {
      EXPECT_EQ(error_of(r).rfind("Dữ liệu phiếu chuyển tiền không hợp lệ: ", 0), 0u) << r.body;
    }
  }
  EXPECT_EQ(pool().query("SELECT COUNT(*) FROM internal_transfers")[0].i64(0), before);
}

TEST(TransferCreate, NumberingDateAndTheGuardOnTheSourceOnly) {
  const auto cash_fund = account("Két chính", "cash", 1000);
  const auto bank = account("Ngân hàng A", "bank", 0);
  // No transfer_date is sent, so the server has to fill in the current time. Reading the clock
  // before the request and again at the check brackets the stored value without needing an exact
  // second.
  const auto t0 = unix_now();
  auto r = post(body(cash_fund, bank, 0.01, R"(,"description":"  lẻ ")"));
  ASSERT_EQ(r.status, 200) << r.body;
  auto id = str(data_of(r), "id");
  auto detail = data_of(api("GET", "/api/internal-transfers/" + id, "", token()));
  EXPECT_GE(detail.find("transfer_date")->as_i64(), t0);
  EXPECT_LE(detail.find("transfer_date")->as_i64(), unix_now());
  // The description is kept exactly as sent, with its outer spaces; trimming it on the way in
  // would fail here.
  EXPECT_EQ(str(detail, "description"), "  lẻ ");
  EXPECT_EQ(str(detail, "created_by"), owner().id);
  EXPECT_EQ(str(detail, "from_account_name"), "Két chính");
  EXPECT_EQ(str(detail, "to_account_name"), "Ngân hàng A");

  // The date is 1 March at UTC+07:00 but the expected prefix says 203102, so the month in the
  // number follows UTC.
  auto feb = post(body(cash_fund, bank, 10, ",\"transfer_date\":" + std::to_string(kMarch1At7)));
  ASSERT_EQ(feb.status, 200) << feb.body;
  EXPECT_EQ(str(data_of(feb), "transfer_no").rfind("CKN-203102-", 0), 0u) << feb.body;

  // Out of a bank account: a question first, then it passes; the destination is never judged.
  auto asked = post(body(bank, cash_fund, 500));
  // The bank account holds 0.01 + 10 = 10.01, so sending 500 would leave it at -489.99. Unlike a
  // cash fund, it is refused with a 409 that the same request can pass by adding the confirmation
  // flag.
  EXPECT_EQ(asked.status, 409);
  EXPECT_EQ(str(parse_json(asked.body), "code"), "negative_balance");
  EXPECT_EQ(post(body(bank, cash_fund, 500, R"(,"confirm_negative_balance":true)")).status, 200);
  // Both balances count the 500 once, which also shows that the unconfirmed attempt stored
  // nothing. The tolerance is there because 0.01 and 10.01 have no exact binary form.
  EXPECT_NEAR(balance(bank), 10.01 - 500, 1e-6);
  EXPECT_NEAR(balance(cash_fund), 1000 - 10.01 + 500, 1e-6);
}

TEST(TransferList, EitherSideSearchPagingAndNamesOfSwitchedOffAccounts) {
  const auto a = account("Quỹ Lọc Một", "cash", 10000);
  const auto b = account("Ngân hàng Đông Á", "bank", 0);
  const auto c = account("Quỹ Lọc Ba", "cash", 10000);
  const auto ab = created_id(body(a, b, 100, R"(,"transfer_date":1000)"));
  const auto ca = created_id(body(c, a, 200, R"(,"transfer_date":2000)"));
  // The account is switched off after its transfer exists, since creation refuses an inactive
  // account. The listing, the search and the detail must still find the transfer and show the
  // account's name.
  pool().query("UPDATE accounts SET is_active = FALSE WHERE id = $1", {b});

  auto ids = [](const std::string& query) {
    auto r = api("GET", "/api/internal-transfers?" + query, "", token());
    EXPECT_EQ(r.status, 200) << r.body;
    std::vector<std::string> out;
    auto d = data_of(r);
    for (const auto& t : d.as_array()) out.push_back(str(t, "id"));
    return out;
  };
  using V = std::vector<std::string>;
  // Account a is the source of one transfer and the destination of the other, so getting both back
  // shows that the filter looks at either side.
  EXPECT_EQ(ids("account_id=" + a), (V{ca, ab}));  // newest first
  EXPECT_EQ(ids("account_id=" + a + "&sort_by=amount"), (V{ab, ca}));
  EXPECT_EQ(ids("account_id=" + a + "&from_date=1500"), (V{ca}));
  // The upper bound is inclusive: the transfer dated exactly 1000 is still listed.
  EXPECT_EQ(ids("account_id=" + a + "&to_date=1000"), (V{ab}));
  EXPECT_EQ(ids("search=%20dong%20a%20"), (V{ab}));  // the destination's name, unaccented and trimmed
  EXPECT_EQ(ids("account_id=%27" + a), V{});       // a quote is an ordinary character

  auto detail = data_of(api("GET", "/api/internal-transfers/" + ab, "", token()));
  EXPECT_EQ(str(detail, "to_account_name"), "Ngân hàng Đông Á");
  auto missing = api("GET", "/api/internal-transfers/khong-co", "", token());
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(error_of(missing), "Không tìm thấy phiếu chuyển tiền nội bộ");

  // Together with the two transfers above there are now at least five, so the second page of two
  // is full whatever other tests have run.
  for (int i = 0; i < 3; ++i) created_id(body(c, a, 1));
  const auto total = pool().query("SELECT COUNT(*) FROM internal_transfers")[0].i64(0);
  struct Case {
    std::string query;
    std::int64_t page, limit, rows;
  };
  // Limits are cut to the range 0 to 100 and page 0 becomes 1, and the answer reports the
  // corrected values. The last case would overflow a 64-bit (page - 1) * limit; it must still
  // answer 200 with no rows and the full total.
  const Case cases[] = {
      {"", 1, 20, std::min<std::int64_t>(total, 20)},
      {"limit=150&page=0", 1, 100, std::min<std::int64_t>(total, 100)},
      {"limit=0", 1, 0, 0},
      {"limit=-3", 1, 0, 0},
      {"limit=2&page=2", 2, 2, 2},
      {"limit=100&page=9223372036854775807", 9223372036854775807, 100, 0},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.query);
    auto r = api("GET", "/api/internal-transfers?" + k.query, "", token());
    ASSERT_EQ(r.status, 200) << r.body;
    auto v = parse_json(r.body);
    EXPECT_EQ(v.find("total")->as_i64(), total);
    EXPECT_EQ(v.find("page")->as_i64(), k.page);
    EXPECT_EQ(v.find("limit")->as_i64(), k.limit);
    EXPECT_EQ(static_cast<std::int64_t>(v.find("data")->as_array().size()), k.rows);
  }
}

TEST(TransferEdit, RefusalsLocksAndTheGuardOnTheLosingSide) {
  // The insert tolerates an existing lock, so the test can run again on the same database. The
  // lock covers the whole month for every account, hence no other test here may use dates in May
  // 2031.
  pool().query("INSERT INTO period_locks (id, period_year, period_month, locked_at) VALUES ('it_may', 2031, 5, 1) "
               "ON CONFLICT DO NOTHING");
  const auto src = account("Nguồn", "cash", 1000);
  const auto dst = account("Đích tiền mặt", "cash", 0);
  const auto other = account("Đích khác", "bank", 0);
  const auto id = created_id(body(src, dst, 300, ",\"transfer_date\":" + std::to_string(kApril2031) +
                                                    R"(,"description":"ghi chú")"));
  // The starting figures for the cases below are now 1000 - 300 = 700 in the source and 300 - 250
  // = 50 in the destination.
  payment(dst, 250);  // the destination has spent most of what it got
  auto put = [&](const std::string& tid, const std::string& b) {
    return api("PUT", "/api/internal-transfers/" + tid, b, token());
  };
  const std::string may_closed =
      "Kỳ 05/2031 đã khoá sổ — không tạo/sửa/xoá được chứng từ có ngày trong kỳ này. Vào Hệ thống › Khoá sổ để mở "
      "khoá kỳ (chỉ admin/chủ cửa hàng).";
  struct Case {
    std::string name, tid, body;
    int status;
    std::string error;
  };
  // Each case is refused and changes nothing, so they all start from 700 and 50. The guard judges
  // the difference from the stored transfer: lowering 300 to 200 takes 100 from the destination
  // (50 - 100 = -50), while raising it to 1400 takes 1100 more from the source (700 - 1100 =
  // -400). The unknown id "khong-co" shows which checks come before the read.
  const Case cases[] = {
      {"amount checked before the read", "khong-co", body(src, dst, 0), 400, "Số tiền chuyển phải lớn hơn 0"},
      {"sides checked before the read", "khong-co", body(src, src, 5), 400,
       "Tài khoản chuyển đi và tài khoản nhận phải khác nhau"},
      {"no such transfer", "khong-co", body(src, dst, 5), 404, "Không tìm thấy phiếu chuyển tiền nội bộ"},
      {"the new date in a closed month", id, body(src, dst, 300, ",\"transfer_date\":" + std::to_string(kMay2031)),
       400, may_closed},
      {"lowering the amount takes it back from the cash destination", id, body(src, dst, 200), 400,
       "Quỹ tiền mặt 'Đích tiền mặt' chỉ còn 50 ₫ — thao tác này làm quỹ giảm 100 ₫ và âm -50 ₫. Không được chi vượt "
       "quỹ tiền mặt."},
      {"moving to another destination judges the old one only", id, body(src, other, 300), 400,
       "Quỹ tiền mặt 'Đích tiền mặt' chỉ còn 50 ₫ — thao tác này làm quỹ giảm 300 ₫ và âm -250 ₫. Không được chi vượt "
       "quỹ tiền mặt."},
      {"raising the amount judges the source", id, body(src, dst, 1400), 400,
       "Quỹ tiền mặt 'Nguồn' chỉ còn 700 ₫ — thao tác này làm quỹ giảm 1.100 ₫ và âm -400 ₫. Không được chi vượt quỹ "
       "tiền mặt."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = put(c.tid, c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(error_of(r), c.error);
  }
  // Raising 300 to 1000 takes exactly the 700 left in the source. Reaching zero is allowed; going
  // below it is not.
  auto ok = put(id, body(src, dst, 1000));
  ASSERT_EQ(ok.status, 200) << ok.body;
  auto d = data_of(ok);
  EXPECT_EQ(str(d, "id"), id);
  auto stored = pool().query("SELECT amount, transfer_date, description FROM internal_transfers WHERE id = $1", {id});
  EXPECT_EQ(stored[0].f64(0), 1000);
  EXPECT_EQ(stored[0].i64(1), kApril2031);  // no date sent: the stored one stays
  EXPECT_TRUE(stored[0].is_null(2));        // no description sent: cleared
  EXPECT_EQ(str(d, "transfer_no"),
            pool().query("SELECT transfer_no FROM internal_transfers WHERE id = $1", {id})[0].str(0));

  // A transfer stored in the closed month cannot be moved out of it.
  const auto in_may = new_ulid();
  // The row is inserted directly because the API would refuse a date in the locked month.
  pool().query("INSERT INTO internal_transfers (id, transfer_no, transfer_date, from_account_id, to_account_id, amount, "
               "created_at) VALUES ($1, $1, $2, $3, $4, 1, 0)",
               {in_may, kMay2031, src, other});
  // The new date lies in open April, so the refusal can come from the stored date alone. An edit
  // has to check both dates, and a deletion the stored one.
  auto moved = put(in_may, body(src, other, 1, ",\"transfer_date\":" + std::to_string(kApril2031)));
  EXPECT_EQ(moved.status, 400);
  EXPECT_EQ(error_of(moved), may_closed);
  auto del = api("DELETE", "/api/internal-transfers/" + in_may, "", token());
  EXPECT_EQ(del.status, 400);
  EXPECT_EQ(error_of(del), may_closed);
}

TEST(TransferDelete, TheReceivingAccountGivesTheMoneyBack) {
  const auto src = account("Gửi", "cash", 1000);
  const auto cash_dst = account("Nhận tiền mặt", "cash", 0);
  const auto bank_dst = account("Nhận ngân hàng", "bank", 0);
  const auto to_cash = created_id(body(src, cash_dst, 400));
  const auto to_bank = created_id(body(src, bank_dst, 400));
  // Each destination received 400 and spent 300, so both hold 100 and undoing either transfer
  // would take them to -300. The account type alone decides how that is answered.
  payment(cash_dst, 300);
  payment(bank_dst, 300);
  auto del = [](const std::string& id, const std::string& query = "") {
    return api("DELETE", "/api/internal-transfers/" + id + query, "", token());
  };
  auto refused = del(to_cash);
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(error_of(refused),
            "Quỹ tiền mặt 'Nhận tiền mặt' chỉ còn 100 ₫ — thao tác này làm quỹ giảm 400 ₫ và âm -300 ₫. Không được chi "
            "vượt quỹ tiền mặt.");
  // Confirmation does not help for a cash fund; the flag is an answer to the bank account's
  // question.
  EXPECT_EQ(del(to_cash, "?confirm_negative_balance=true").status, 400);
  auto asked = del(to_bank);
  EXPECT_EQ(asked.status, 409);
  EXPECT_EQ(str(parse_json(asked.body), "code"), "negative_balance");
  auto done = del(to_bank, "?confirm_negative_balance=true");
  EXPECT_EQ(done.status, 200);
  EXPECT_EQ(done.body, R"({"message":"Đã xoá phiếu chuyển tiền nội bộ"})");
  auto again = del(to_bank);
  EXPECT_EQ(again.status, 404);
  EXPECT_EQ(error_of(again), "Không tìm thấy phiếu chuyển tiền nội bộ");
  // The source started at 1000 and sent 400 twice, leaving 200. The one deletion that went through
  // returned 400, so 600 shows that the refused ones moved nothing.
  EXPECT_NEAR(balance(src), 600, 1e-9);
}

TEST(TransferCreate, ConcurrentTransfersNeverDriveACashFundBelowZero) {
  const auto fund = account("Két đua", "cash", 1000);
  const auto bank = account("Ngân hàng đua", "bank", 0);
  std::atomic<int> passed{0}, refused{0}, other{0};
  // The sixteen requests ask for 2000 in total from a fund of 1000, so exactly 1000 / 125 = 8 can
  // pass. If two requests could read the same balance before either had stored its transfer, more
  // than eight would pass and the fund would go negative.
  writes_side_by_side(16, [&](int) {
    auto r = post(body(fund, bank, 125));
    (r.status == 200 ? passed : r.status == 400 ? refused : other)++;
  });
  EXPECT_EQ(passed, 8);
  EXPECT_EQ(refused, 8);
  EXPECT_EQ(other, 0);
  EXPECT_NEAR(balance(fund), 0, 1e-9);
}

}  // namespace
}  // namespace korvani::test::internal_transfers_test

namespace korvani::test::internal_transfers_test {
namespace {

// With the daily lock on, a past business day is closed to staff for new and stored transfers;
// the owner is not held by it.
TEST(TransferDailyLock, PastDaysAreClosedToStaff) {
  // The large opening balance keeps the cash guard out of the way, so a 400 here comes from the
  // daily lock.
  const auto from = account("Quỹ khoá ngày", "cash", 1000000);
  const auto to = account("Ngân hàng khoá ngày", "bank", 0);
  const std::int64_t three_days_ago = unix_now() - 3 * 86400;
  const std::string dated = ",\"transfer_date\":" + std::to_string(three_days_ago);
  const auto stored = created_id(body(from, to, 1000, dated));  // before the lock is switched on

  // This is a setting for the whole shop, so it is switched on after the stored transfer exists
  // and off again before the test ends. The checks in between are EXPECTs, so a failed one still
  // lets the test reach the reset.
  pool().query("INSERT INTO app_config (key, value, updated_at) VALUES ('ap_dung_khoa_theo_ngay', 'true', 0) "
               "ON CONFLICT (key) DO UPDATE SET value = 'true'");
  auto staff = sign_in(create_user("ke.toan.khoa.ngay", "accountant"));
  auto refused_new = api("POST", "/api/internal-transfers", body(from, to, 500, dated), staff.access_token);
  EXPECT_EQ(refused_new.status, 400) << refused_new.body;
  EXPECT_NE(error_of(refused_new).find("không tạo được chứng từ mới cho ngày này"), std::string::npos)
      << refused_new.body;
  auto refused_delete = api("DELETE", "/api/internal-transfers/" + stored, "", staff.access_token);
  EXPECT_EQ(refused_delete.status, 400) << refused_delete.body;
  EXPECT_NE(error_of(refused_delete).find("phiếu này không sửa/xoá được"), std::string::npos) << refused_delete.body;

  EXPECT_EQ(post(body(from, to, 500, dated)).status, 200);  // the owner
  pool().query("UPDATE app_config SET value = 'false' WHERE key = 'ap_dung_khoa_theo_ngay'");
  // The same user and the same transfer were refused a moment ago. Success now shows that the lock
  // was the reason, not a right the accountant lacks.
  EXPECT_EQ(api("DELETE", "/api/internal-transfers/" + stored, "", staff.access_token).status, 200);
}

}  // namespace
}  // namespace korvani::test::internal_transfers_test
