// Money accounts over real HTTP against the real database: derived balances and their
// masking, codes, the edit's guards, deletion and the list of cash funds below zero.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "api/api_support.h"
#include "server/db/pool.h"
#include "server/ids.h"

namespace korvani::test::accounts_test {
namespace {

// Sends account requests through api() and compares the answers with rows the tests wrote by SQL,
// so an expected balance can be worked out by hand from the inserts. Requests carry token(), whose
// answers show money, or clerk_token(), whose reads come back with null figures. The tests share
// one database: rows are left behind, so lookups go by id and not by list length. Tests that write
// a setting through set_setting remove it at their end, because the server reads it for later
// requests too. The code series test needs a table without numbered TK codes.
KORVANI_LIVE_SERVER();

// Delete followed by insert works whether or not the key is already there. Passing nullopt leaves
// no row at all, which is a different case from a blank value: the cash guard test uses both.
void set_setting(const std::string& key, const std::optional<std::string>& value) {
  pool().query("DELETE FROM app_config WHERE key = $1", {key});
  if (value) pool().query("INSERT INTO app_config (key, value, updated_at) VALUES ($1, $2, 0)", {key, *value});
}

// A caller with every right on accounts but without the finance right.
const std::string& clerk_token() {
  // The static initialiser runs on the first call only, so the user is created and signed in once
  // and later calls return the same token. The grants stay in the database afterwards.
  static const std::string t = [] {
    // With the row removed, the role has no stored answer for this right. The masking checks below
    // depend on the server treating that as not granted.
    pool().query("DELETE FROM role_permissions WHERE role = 'sales' AND feature = 'reports.finance'");
    // The upsert gives the same result when the role already has a row for this feature, as the
    // conflict branch sets all four flags again.
    pool().query("INSERT INTO role_permissions(role, feature, allowed, can_add, can_edit, can_delete, updated_at) "
                 "VALUES ('sales', 'master.accounts', TRUE, TRUE, TRUE, TRUE, 0) ON CONFLICT (role, feature) DO "
                 "UPDATE SET allowed = TRUE, can_add = TRUE, can_edit = TRUE, can_delete = TRUE");
    // Sign-in comes after the grants, so the token belongs to a role that already has its final
    // rights.
    return sign_in(create_user("thu.ngan", "sales")).access_token;
  }();
  return t;
}

// An account straight in the table, so that each test controls its figures.
std::string account(const std::string& name, const std::string& type, double opening, bool active = true) {
  // The ULID serves as both id and code. ULIDs begin with a digit, so accounts made here never
  // enter the TK series and never clash on code.
  auto id = new_ulid();
  pool().query("INSERT INTO accounts (id, code, name, type, opening_balance, is_active, created_at, updated_at) "
               "VALUES ($1, $1, $2, $3, $4, $5, 1, 1)",
               {id, name, type, opening, active});
  return id;
}

// The type is 'other' and no party is set, so the row concerns the account alone. The date is a
// parameter because one test needs a receipt far in the future.
void receipt(const std::string& account_id, double amount, std::int64_t date = 1) {
  auto id = new_ulid();
  pool().query("INSERT INTO receipts (id, receipt_no, receipt_date, receipt_type, account_id, amount, created_at) "
               "VALUES ($1, $1, $2, 'other', $3, $4, 0)",
               {id, date, account_id, amount});
}

// Takes a positive amount, which lowers the balance: an account opened at 0 with a payment of 2
// stands at -2.
void payment(const std::string& account_id, double amount) {
  auto id = new_ulid();
  pool().query("INSERT INTO payments (id, payment_no, payment_date, account_id, amount, payment_type, created_at) "
               "VALUES ($1, $1, 0, $2, $3, 'other', 0)",
               {id, account_id, amount});
}

// One row holds both sides: the amount leaves `from` and reaches `to`, so no second insert is
// needed for the other account.
void transfer(const std::string& from, const std::string& to, double amount) {
  auto id = new_ulid();
  pool().query("INSERT INTO internal_transfers (id, transfer_no, transfer_date, from_account_id, to_account_id, "
               "amount, created_at) VALUES ($1, $1, 0, $2, $3, $4, 0)",
               {id, from, to, amount});
}

// A number under `key`, NaN when it is missing or not a number (so a check fails, not the binary).
const json::Value* find_by_id(const json::Value& list, const std::string& id) {
  // The result points into `list`, so the caller must keep the parsed list in a named variable
  // while using it. Each row needs a string id.
  for (const auto& row : list.as_array())
    if (row.find("id")->as_string() == id) return &row;
  return nullptr;
}

// Runs first: with only the seeded codes (TM, NH1) present the series starts at TK000001.
TEST(AccountCodes, AutomaticCodesCountOnlyTkWithDigits) {
  // Written explicitly so that the outcome doesn't hang on how the server treats a missing
  // setting.
  set_setting("allow_manual_master_codes", "false");
  // Uses EXPECT because googletest's ASSERT macros return without a value and can't be used in a
  // lambda that returns the code.
  auto create = [](const std::string& body) {
    auto r = api("POST", "/api/accounts", body, token());
    EXPECT_EQ(r.status, 200) << r.body;
    return data_of(r).find("code")->as_string();
  };
  EXPECT_EQ(create(R"({"name":"Quỹ đầu"})"), "TK000001");
  // TK000900 is the number that must win, giving 901 next. TK-1 and TKX aren't TK plus digits, and
  // the long run of nines must not become the maximum either. TK12 and tk77 lie below 900, so they
  // can't move the result.
  for (const char* code : {"TK000900", "TK12", "TK-1", "tk77", "TK9999999999999999999", "TKX"})
    pool().query("INSERT INTO accounts (id, code, name, created_at, updated_at) VALUES ($1, $2, 'c', 1, 1)",
                 {new_ulid(), std::string(code)});
  EXPECT_EQ(create(R"({"name":"Quỹ hai","code":"ABC"})"), "TK000901");  // typed code ignored
  // Six digits is a minimum width and not a limit: after 999999 the next code simply grows to
  // seven digits.
  pool().query("INSERT INTO accounts (id, code, name, created_at, updated_at) VALUES ($1, 'TK999999', 'c', 1, 1)",
               {new_ulid()});
  EXPECT_EQ(create(R"({"name":"Quỹ ba"})"), "TK1000000");

  set_setting("allow_manual_master_codes", "true");
  // In manual mode the typed code is kept with its outer spaces trimmed. QUY-A doesn't advance the
  // series, as the next automatic code shows.
  EXPECT_EQ(create(R"({"name":"Quỹ gõ tay","code":"  QUY-A "})"), "QUY-A");
  // A code of spaces counts as not typed, so the series continues from 1000000 to 1000001.
  EXPECT_EQ(create(R"({"name":"Quỹ trống","code":"   "})"), "TK1000001");
  // Uniqueness ignores letter case and outer spaces, so ' tk000001 ' collides with TK000001. The
  // message quotes the trimmed text as typed, not the stored code.
  auto dup = api("POST", "/api/accounts", R"({"name":"Trùng","code":" tk000001 "})", token());
  EXPECT_EQ(dup.status, 409);
  EXPECT_EQ(error_of(dup), "Mã tài khoản 'tk000001' đã tồn tại");
  auto blank = api("POST", "/api/accounts", R"({"name":" \u3000 "})", token());
  EXPECT_EQ(blank.status, 400);
  EXPECT_EQ(error_of(blank), "Vui lòng nhập tên tài khoản");
  set_setting("allow_manual_master_codes", std::nullopt);
}

TEST(Accounts, BalancesAreDerivedFromEveryDocumentAndHiddenWithoutTheFinanceRight) {
  // The clerk's opening balance is accepted at creation, while an edit by the same clerk ignores
  // that field.
  auto created = api("POST", "/api/accounts",
                     R"({"name":"  Két cửa hàng ","type":"Cash","bank_account":"VCB 123","opening_balance":1000})",
                     clerk_token());
  ASSERT_EQ(created.status, 200) << created.body;
  auto rec = data_of(created);
  // The creator sees its own figures even without the finance right.
  EXPECT_EQ(rec.find("name")->as_string(), "Két cửa hàng");
  // The type is stored as sent, capital letter included. The negative-cash test shows what follows
  // from that spelling.
  EXPECT_EQ(rec.find("type")->as_string(), "Cash");
  EXPECT_EQ(num(rec, "opening_balance"), 1000);
  EXPECT_EQ(num(rec, "current_balance"), 1000);
  EXPECT_TRUE(rec.find("is_active")->as_bool());
  const auto id = rec.find("id")->as_string();

  const auto other = account("Ngân hàng phụ", "bank", 0);
  receipt(id, 500, 4102444800);  // dated in 2100: counts today already
  payment(id, 200);
  transfer(other, id, 300);
  transfer(id, other, 100);

  auto detail = api("GET", "/api/accounts/" + id, "", token());
  ASSERT_EQ(detail.status, 200) << detail.body;
  // 1000 opening + 500 received - 200 paid + 300 transferred in - 100 transferred out = 1500.
  // Leaving out any one document, or giving it the wrong sign, changes the sum.
  EXPECT_EQ(num(data_of(detail), "current_balance"), 1500);
  // The search text has no diacritics and still has to find "Két cửa hàng".
  auto listed = api("GET", "/api/accounts?search=ket%20cua", "", token());
  ASSERT_EQ(listed.status, 200) << listed.body;
  auto listed_data = data_of(listed);
  auto row = find_by_id(listed_data, id);
  ASSERT_NE(row, nullptr) << listed.body;
  EXPECT_EQ(num(*row, "current_balance"), 1500) << listed.body;
  EXPECT_EQ(row->find("bank_account")->as_string(), "VCB 123");

  // The second path is wrapped in std::string because a braced list in a range-for needs elements
  // of one type.
  for (const auto& path : {"/api/accounts/" + id, std::string("/api/accounts?search=ket")}) {
    SCOPED_TRACE(path);
    auto r = api("GET", path, "", clerk_token());
    ASSERT_EQ(r.status, 200) << r.body;
    auto d = data_of(r);
    // The detail answer is a single object and the list answer an array, so both are reduced to
    // one account before the shared checks.
    const json::Value* a = d.is_array() ? find_by_id(d, id) : &d;
    ASSERT_NE(a, nullptr) << r.body;
    // The key must be present and hold null. Dropping the key would be a different answer for the
    // client.
    ASSERT_NE(a->find("opening_balance"), nullptr);
    EXPECT_TRUE(a->find("opening_balance")->is_null());
    EXPECT_TRUE(a->find("current_balance")->is_null());
    EXPECT_EQ(a->find("name")->as_string(), "Két cửa hàng");
  }
  auto missing = api("GET", "/api/accounts/khong-co", "", token());
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(error_of(missing), "Không tìm thấy tài khoản");
}

TEST(Accounts, ListFiltersAndSorts) {
  // Both names match the unaccented search "loc" and differ in is_active, so each case shows the
  // filter alone.
  const auto on = account("Lọc bật", "cash", 0);
  const auto off = account("Lọc tắt", "cash", 0, false);
  struct Case {
    std::string query;
    bool has_on, has_off;
  };
  // Without is_active the list holds active accounts; is_active=false turns that round; all=true
  // overrides is_active, so both rows return.
  const Case cases[] = {
      {"search=loc", true, false},
      {"search=loc&is_active=false", false, true},
      {"search=loc&all=true&is_active=false", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    auto r = api("GET", "/api/accounts?" + c.query, "", token());
    ASSERT_EQ(r.status, 200) << r.body;
    auto d = data_of(r);
    EXPECT_EQ(find_by_id(d, on) != nullptr, c.has_on);
    EXPECT_EQ(find_by_id(d, off) != nullptr, c.has_off);
  }
  // A key outside the allow-list sorts by code; a listed key sorts by its column.
  auto ids_of = [](const std::string& query) {
    std::vector<std::string> ids;
    auto list = data_of(api("GET", "/api/accounts?" + query, "", token()));
    for (const auto& a : list.as_array())
      ids.push_back(a.find("id")->as_string());
    return ids;
  };
  auto ids_by = [](const std::string& order) {
    std::vector<std::string> ids;
    for (auto row : pool().query("SELECT id FROM accounts " + order)) ids.push_back(row.str(0));
    return ids;
  };
  // The fallback ignores the direction as well: desc was asked for, yet the order is ascending by
  // code. Comparing with the database's own ORDER BY avoids copying its collation rules into the
  // test.
  EXPECT_EQ(ids_of("all=true&sort_by=current_balance&sort_dir=desc"), ids_by("ORDER BY code"));
  std::vector<double> openings;
  auto by_opening = data_of(api("GET", "/api/accounts?all=true&sort_by=opening_balance&sort_dir=desc", "", token()));
  for (const auto& a : by_opening.as_array())
    openings.push_back(num(a, "opening_balance"));
  // Reading a descending list backwards gives an ascending one, and equal neighbours are allowed.
  EXPECT_TRUE(std::is_sorted(openings.rbegin(), openings.rend()));
}

TEST(AccountDelete, EachOutcomeWithItsText) {
  // The fixtures sit on either side of half a dong: 0.49 counts as empty, while -0.5 counts as a
  // remaining balance.
  const auto unused_small = account("Dư lẻ", "cash", 0.49);
  const auto unused_opening = account("Có đầu kỳ", "cash", -0.5);
  const auto used_empty = account("Đã dùng hết", "cash", 0);
  receipt(used_empty, 100);
  payment(used_empty, 99.51);  // 0.49 left
  const auto used_full = account("Còn tiền", "bank", 0);
  receipt(used_full, 1000);

  struct Case {
    std::string id;
    int status;
    std::string body_or_error;
  };
  // The order matters, since cases act on what earlier ones left. The first delete removes
  // unused_small, so the second finds nothing; used_empty is only deactivated, so repeating it
  // gives the same answer. The -0.5 opening figure is shown rounded, as -1.
  const Case cases[] = {
      {unused_small, 200, R"({"deleted":true,"message":"Đã xoá hẳn tài khoản"})"},
      {unused_small, 404, "Không tìm thấy tài khoản"},
      {"khong-co", 404, "Không tìm thấy tài khoản"},
      {unused_opening, 409,
       "Không xoá được tài khoản 'Có đầu kỳ': còn số dư đầu kỳ -1 ₫. Nếu khai báo nhầm, hãy sửa số dư đầu kỳ về 0 rồi "
       "xoá; nếu tiền có thật, chuyển hết sang tài khoản khác rồi xoá (muốn tạm không dùng thì chuyển Ngừng sử dụng)."},
      {used_empty, 200,
       R"({"deactivated":true,"message":"Tài khoản đã phát sinh giao dịch nên không xoá hẳn được — đã chuyển sang Ngừng sử dụng (sổ quỹ được giữ nguyên)."})"},
      {used_empty, 200,
       R"({"deactivated":true,"message":"Tài khoản đã phát sinh giao dịch nên không xoá hẳn được — đã chuyển sang Ngừng sử dụng (sổ quỹ được giữ nguyên)."})"},
      {used_full, 409,
       "Không xoá được: Tài khoản 'Còn tiền' vẫn còn số dư 1.000 ₫. Hãy chuyển hết tiền sang tài khoản khác (Thu chi → "
       "Chuyển nội bộ) rồi xoá; muốn tạm không dùng thì tắt công tắc trạng thái (Ngừng sử dụng)."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    auto r = api("DELETE", "/api/accounts/" + c.id, "", token());
    EXPECT_EQ(r.status, c.status) << r.body;
    // A success is compared as the whole body, a refusal by its error text.
    EXPECT_EQ(c.status == 200 ? r.body : error_of(r), c.body_or_error);
  }
  auto state = [](const std::string& id) {
    auto rows = pool().query("SELECT is_active FROM accounts WHERE id = $1", {id});
    return rows.empty() ? std::string("gone") : rows[0].boolean(0) ? "active" : "inactive";
  };
  // A refused delete must leave the account active; only the used account with nothing left
  // changes state.
  EXPECT_EQ(state(unused_opening), "active");
  EXPECT_EQ(state(used_empty), "inactive");
  EXPECT_EQ(state(used_full), "active");
}

TEST(AccountEdit, OpeningBalanceMayChangeOnlyWhileNothingUsesTheAccount) {
  const auto fresh = account("Mới", "bank", 100);
  const auto used = account("Đã có phiếu", "bank", 100);
  // A deposit alone is enough to count as use, even without a receipt, payment or transfer on the
  // account.
  pool().query("INSERT INTO deposits (id, deposit_no, deposit_date, entity_id, account_id, created_at) "
               "VALUES ($1, $1, 0, 'kh', $2, 0)",
               {new_ulid(), used});
  auto put = [](const std::string& id, const std::string& body, const std::string& tok) {
    return api("PUT", "/api/accounts/" + id, body, tok);
  };
  auto r = put(fresh, R"({"opening_balance":250})", token());
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(num(data_of(r), "opening_balance"), 250);
  EXPECT_EQ(num(data_of(r), "current_balance"), 250);
  EXPECT_TRUE(parse_json(r.body).find("notice")->is_null());

  // The small change is accepted and also stored, which is why 100.0005 is read back further down.
  EXPECT_EQ(put(used, R"({"opening_balance":100.0005})", token()).status, 200);  // no change within 0.001
  // The refusal covers the whole request: the new name sent with the figure must not be saved, as
  // the next query checks.
  auto refused = put(used, R"({"opening_balance":101,"name":"Đổi tên"})", token());
  EXPECT_EQ(refused.status, 409);
  EXPECT_EQ(error_of(refused), "Không thể đổi số dư đầu kỳ: tài khoản đã phát sinh phiếu thu/chi/chuyển quỹ/cọc");
  EXPECT_EQ(pool().query("SELECT name FROM accounts WHERE id = $1", {used})[0].str(0), "Đã có phiếu");

  // Without the finance right the figure is ignored, not refused, and the answer hides money.
  auto clerk = put(used, R"({"opening_balance":999,"bank_account":"ACB 9"})", clerk_token());
  ASSERT_EQ(clerk.status, 200) << clerk.body;
  EXPECT_TRUE(data_of(clerk).find("opening_balance")->is_null());
  EXPECT_TRUE(data_of(clerk).find("current_balance")->is_null());
  // The clerk's 999 left no trace; what remains is the 100.0005 from the accepted edit above.
  EXPECT_EQ(pool().query("SELECT opening_balance FROM accounts WHERE id = $1", {used})[0].f64(0), 100.0005);
  // Leaving bank_account out keeps it.
  auto kept = put(used, R"({"name":"Tên mới"})", token());
  EXPECT_EQ(data_of(kept).find("bank_account")->as_string(), "ACB 9");
  auto missing = put("khong-co", "{}", token());
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(error_of(missing), "Không tìm thấy tài khoản");
}

TEST(AccountEdit, ANegativeAccountDoesNotBecomeACashFund) {
  struct Case {
    std::string name, stored_type;
    double balance;
    std::optional<std::string> block_setting;
    int status;
    std::string error;
  };
  // The floor is half a dong: -0.4 passes, -0.6 is refused and shown as -1. Only an explicit
  // "false" among these settings lifts the guard, and an account that is already cash may stay
  // cash however negative it is.
  const Case cases[] = {
      {"slightly negative passes", "bank", -0.4, std::nullopt, 200, ""},
      {"below the floor is refused", "bank", -0.6, std::nullopt, 400,
       "Không đổi sang tiền mặt được: tài khoản 'below the floor is refused' đang âm -1 ₫ — quỹ tiền mặt không được "
       "âm. Nạp/chuyển tiền vào cho đủ trước khi đổi loại."},
      {"a blank setting keeps the guard on", "ewallet", -5000, "  ", 400,
       "Không đổi sang tiền mặt được: tài khoản 'a blank setting keeps the guard on' đang âm -5.000 ₫ — quỹ tiền mặt "
       "không được âm. Nạp/chuyển tiền vào cho đủ trước khi đổi loại."},
      {"the guard switched off", "bank", -5000, "false", 200, ""},
      {"cash to cash is never judged", "cash", -5000, std::nullopt, 200, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    set_setting("block_negative_cash", c.block_setting);
    const auto id = account("tạm", c.stored_type, 0);
    // Opening at 0 and paying out the negated figure gives the wanted balance: for -0.6 a payment
    // of 0.6.
    payment(id, -c.balance);
    // The new name travels with the new type, and the refusal quotes it instead of the stored
    // 'tạm'. Case names are pasted into JSON, so they must not contain quotes or backslashes.
    auto r = api("PUT", "/api/accounts/" + id, R"({"type":"cash","name":")" + c.name + "\"}", token());
    EXPECT_EQ(r.status, c.status) << r.body;
    if (!c.error.empty()) {
      EXPECT_EQ(error_of(r), c.error);
    }
    EXPECT_EQ(pool().query("SELECT type FROM accounts WHERE id = $1", {id})[0].str(0),
              c.status == 200 ? "cash" : c.stored_type);
  }
  set_setting("block_negative_cash", std::nullopt);
}

TEST(AccountEdit, SwitchingOffTellsWhatStaysAndCodesFollowTheSetting) {
  // 0.3 is under half a dong, so switching this account off brings no notice, while the -2 on the
  // other one does.
  const auto small = account("Lẻ", "cash", 0.3);
  const auto owing = account("Âm", "bank", 0);
  payment(owing, 2);
  auto off = [](const std::string& id) { return api("PUT", "/api/accounts/" + id, R"({"is_active":false})", token()); };
  auto r1 = off(small);
  ASSERT_EQ(r1.status, 200) << r1.body;
  EXPECT_TRUE(parse_json(r1.body).find("notice")->is_null());
  EXPECT_FALSE(data_of(r1).find("is_active")->as_bool());
  auto r2 = off(owing);
  ASSERT_EQ(r2.status, 200) << r2.body;
  EXPECT_EQ(parse_json(r2.body).find("notice")->as_string(),
            "Đã ngừng sử dụng. Tài khoản 'Âm' vẫn còn số dư -2 ₫ — số tiền vẫn giữ trong sổ quỹ; tài khoản chỉ ẩn khỏi "
            "ô chọn khi lập phiếu, bật lại là dùng tiếp.");
  EXPECT_EQ(num(data_of(r2), "current_balance"), -2);
  EXPECT_FALSE(pool().query("SELECT is_active FROM accounts WHERE id = $1", {owing})[0].boolean(0));
  // Already off: no notice.
  EXPECT_TRUE(parse_json(off(owing).body).find("notice")->is_null());

  const auto a = account("Mã A", "cash", 0);
  // account() uses the id as code, so readable codes have to be set afterwards.
  pool().query("UPDATE accounts SET code = 'MA-A' WHERE id = $1", {a});
  const auto b = account("Mã B", "cash", 0);
  pool().query("UPDATE accounts SET code = 'MA-B' WHERE id = $1", {b});
  auto code_of = [](const std::string& id) {
    return pool().query("SELECT code FROM accounts WHERE id = $1", {id})[0].str(0);
  };
  set_setting("allow_manual_master_codes", "false");
  // With manual codes off, a typed code is dropped silently: the request succeeds and MA-B stays.
  EXPECT_EQ(api("PUT", "/api/accounts/" + b, R"({"code":"MA-C"})", token()).status, 200);
  EXPECT_EQ(code_of(b), "MA-B");
  set_setting("allow_manual_master_codes", "true");
  auto dup = api("PUT", "/api/accounts/" + b, R"({"code":" ma-a "})", token());
  EXPECT_EQ(dup.status, 409);
  EXPECT_EQ(error_of(dup), "Mã tài khoản 'ma-a' đã tồn tại");
  // On an edit a blank code means "keep the present one"; no new number is drawn.
  EXPECT_EQ(api("PUT", "/api/accounts/" + b, R"({"code":"   "})", token()).status, 200);
  EXPECT_EQ(code_of(b), "MA-B");
  // The duplicate check must leave out the account itself, otherwise changing only the case of its
  // own code would be refused.
  auto own = api("PUT", "/api/accounts/" + b, R"({"code":" ma-b "})", token());
  EXPECT_EQ(own.status, 200) << own.body;
  EXPECT_EQ(data_of(own).find("code")->as_string(), "ma-b");
  set_setting("allow_manual_master_codes", std::nullopt);
}

TEST(Accounts, NegativeCashListsOnlyActiveCashFundsBelowHalfADong) {
  // Each account but `below` fails one condition: exactly -0.5 is not under the floor, one is
  // inactive, one is a bank account, and 'Cash' with a capital is not the type 'cash'.
  const auto at_floor = account("Sàn", "cash", -0.5);
  const auto below = account("Dưới sàn", "cash", -0.51);
  const auto off = account("Tắt", "cash", -100, false);
  const auto bank = account("NH âm", "bank", -1000000);
  const auto capital = account("Hoa", "Cash", -100);
  auto r = api("GET", "/api/accounts/negative-cash", "", token());
  ASSERT_EQ(r.status, 200) << r.body;
  auto d = data_of(r);
  EXPECT_EQ(find_by_id(d, at_floor), nullptr);
  EXPECT_EQ(find_by_id(d, off), nullptr);
  EXPECT_EQ(find_by_id(d, bank), nullptr);
  EXPECT_EQ(find_by_id(d, capital), nullptr);
  auto row = find_by_id(d, below);
  ASSERT_NE(row, nullptr) << r.body;
  EXPECT_EQ(row->find("name")->as_string(), "Dưới sàn");
  // The balance is returned unrounded, unlike the figures in the messages.
  EXPECT_DOUBLE_EQ(num(*row, "balance"), -0.51);

  // Without the finance right the fund is still listed, and only its figure is hidden.
  auto masked = api("GET", "/api/accounts/negative-cash", "", clerk_token());
  ASSERT_EQ(masked.status, 200) << masked.body;
  auto masked_data = data_of(masked);
  auto mrow = find_by_id(masked_data, below);
  ASSERT_NE(mrow, nullptr);
  ASSERT_NE(mrow->find("balance"), nullptr);
  EXPECT_TRUE(mrow->find("balance")->is_null());
}

}  // namespace
}  // namespace korvani::test::accounts_test
