// Expense codes over real HTTP against the real database: automatic CP numbering, typed
// codes, the list, the edit, and deletion versus deactivation.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "api/api_support.h"
#include "server/db/pool.h"
#include "server/ids.h"

namespace korvani::test::expense_codes_test {
namespace {

// The tests create codes through the API, or insert them with stored_code where a special form is
// needed, and compare the answers with exact text or with the table. One setting in app_config
// decides whether a typed code is honoured; tests that depend on it set it and then remove it,
// since it applies to the whole database. Order matters at the start: the first test needs a
// database without CP codes, and the list test looks for the CP001 it leaves behind. The race at
// the end works with whatever codes exist by then.
KORVANI_LIVE_SERVER();

// Without a value the row is just removed, which is different from storing "false": the server
// then falls back to its default. Deleting first means the insert cannot meet an older row.
void set_manual_codes(const std::optional<std::string>& value) {
  pool().query("DELETE FROM app_config WHERE key = 'allow_manual_master_codes'");
  if (value)
    pool().query("INSERT INTO app_config (key, value, updated_at) VALUES ('allow_manual_master_codes', $1, 0)", {*value});
}

json::Value create(const std::string& body) {
  auto r = api("POST", "/api/expense-codes", body, token());
  // EXPECT and not ASSERT, because ASSERT can be used only in functions that return nothing.
  EXPECT_EQ(r.status, 200) << r.body;
  return data_of(r);
}

// Goes around the API, so codes can be stored that automatic numbering would not produce.
void stored_code(const std::string& code, const std::string& name = "c") {
  pool().query("INSERT INTO expense_codes (id, code, name, created_at) VALUES ($1, $2, $3, 1)", {new_ulid(), code, name});
}

// Runs first: no CP code exists yet in the seeded database.
TEST(ExpenseCodeCreate, AutomaticCodesCountOnlyCpWithDigitsAsNumbers) {
  // With manual codes off, the "ABC" sent below is ignored without an error and the first
  // automatic code is given.
  set_manual_codes("false");
  auto first = create(R"({"name":"  Công tác phí ","code":"ABC"})");
  EXPECT_EQ(str(first, "code"), "CP001");
  EXPECT_EQ(str(first, "name"), "Công tác phí");
  EXPECT_TRUE(first.find("is_active")->as_bool());
  // Only CP009 and CP12 count as numbers, so the next code is 12 + 1, written CP013. The others
  // have a sign, lower-case letters or no digits, and the last is too large for a signed 64-bit
  // integer; it must be passed over instead of overflowing or failing.
  for (const char* code : {"CP009", "CP12", "CP-1", "cp77", "CPX", "CP9999999999999999999"}) stored_code(code);
  EXPECT_EQ(str(create(R"({"name":"Hai"})"), "code"), "CP013");
  // Three digits are a minimum width: CP999 is followed by CP1000.
  stored_code("CP999");
  EXPECT_EQ(str(create(R"({"name":"Ba"})"), "code"), "CP1000");

  set_manual_codes("true");
  // A typed code is trimmed but otherwise kept, leading zero included. It counts as 500, below the
  // 1000 already reached, so the blank code in the next request is replaced by CP1001.
  EXPECT_EQ(str(create(R"({"name":"Gõ tay","code":" CP0500 "})"), "code"), "CP0500");
  EXPECT_EQ(str(create(R"({"name":"Sau gõ tay","code":"  "})"), "code"), "CP1001");
  struct Case {
    std::string body, error;
    int status;
  };
  // " cp001 " clashes with CP001 because case is ignored, and the message shows the code as typed,
  // without its blanks.
  const Case refused[] = {
      {R"({"name":" cp001 dup","code":" cp001 "})", "Mã chi phí 'cp001' đã tồn tại", 409},
      {R"({"name":"  "})", "Vui lòng nhập tên mã chi phí", 400},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.body);
    auto r = api("POST", "/api/expense-codes", c.body, token());
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(error_of(r), c.error);
  }
  set_manual_codes(std::nullopt);
}

TEST(ExpenseCodeList, UnaccentedSearchWithPatternCharactersAndCodeOrder) {
  stored_code("LX-ABC", "abc lọc");
  stored_code("LX-B", "Bảo trì xe");
  // Keeps the order of the answer, since the comparisons with by_code below depend on it.
  auto codes_of = [](const std::string& query) {
    auto r = api("GET", "/api/expense-codes?" + query, "", token());
    EXPECT_EQ(r.status, 200) << r.body;
    std::vector<std::string> codes;
    auto d = data_of(r);
    for (const auto& c : d.as_array()) codes.push_back(str(c, "code"));
    return codes;
  };
  auto has = [](const std::vector<std::string>& codes, const std::string& code) {
    return std::find(codes.begin(), codes.end(), code) != codes.end();
  };
  // Finds "Công tác phí" from the first test, without its accents.
  EXPECT_TRUE(has(codes_of("search=cong%20tac"), "CP001"));
  // The underscore keeps its LIKE meaning of any one character, so "a_c" matches "abc".
  EXPECT_TRUE(has(codes_of("search=a_c"), "LX-ABC"));
  EXPECT_TRUE(has(codes_of("search=bao%20tri"), "LX-B"));
  // %25 is an encoded percent sign, which matches every code. The sort parameters are sent to show
  // that they have no effect: the list still comes in code order.
  auto all = codes_of("search=%25&sort_by=created_at&sort_dir=desc");
  // The database does the ordering here too, so both sides follow the same collation.
  auto by_code = [] {
    std::vector<std::string> codes;
    for (auto row : pool().query("SELECT code FROM expense_codes ORDER BY code")) codes.push_back(row.str(0));
    return codes;
  }();
  EXPECT_EQ(all, by_code);
  EXPECT_EQ(codes_of(""), by_code);
}

TEST(ExpenseCodeEdit, NameFlagAndCodeFollowTheirRules) {
  auto id = str(create(R"({"name":"Sửa tôi"})"), "id");
  auto other = str(create(R"({"name":"Hàng xóm"})"), "id");
  // Fixed codes replace the automatic ones, so the expected texts do not depend on how far the
  // numbering has got.
  pool().query("UPDATE expense_codes SET code = 'SUA-1' WHERE id = $1", {id});
  pool().query("UPDATE expense_codes SET code = 'XOM-1' WHERE id = $1", {other});
  auto put = [&](const std::string& body) { return api("PUT", "/api/expense-codes/" + id, body, token()); };

  auto same = put("{}");
  ASSERT_EQ(same.status, 200) << same.body;
  // Position 0 means the body starts with this text; the creation time after it differs from run
  // to run.
  EXPECT_EQ(same.body.find(R"({"data":{"code":"SUA-1","created_at":)"), 0u) << same.body;

  set_manual_codes("false");
  // The code is ignored while manual codes are off, but the rest of the edit is applied. An empty
  // name is stored here, whereas creation refuses a blank one.
  auto ignored = put(R"({"code":"MOI","name":"","is_active":false})");
  ASSERT_EQ(ignored.status, 200) << ignored.body;
  EXPECT_EQ(str(data_of(ignored), "code"), "SUA-1");
  EXPECT_EQ(str(data_of(ignored), "name"), "");
  EXPECT_FALSE(data_of(ignored).find("is_active")->as_bool());

  set_manual_codes("true");
  auto dup = put(R"({"code":" xom-1 "})");
  EXPECT_EQ(dup.status, 409);
  EXPECT_EQ(error_of(dup), "Mã chi phí 'xom-1' đã tồn tại");
  // The row itself is left out of the search for duplicates, so changing only the case of its code
  // is allowed. A blank code in the next request leaves it alone.
  EXPECT_EQ(str(data_of(put(R"({"code":" sua-1 "})")), "code"), "sua-1");  // its own code in other case
  EXPECT_EQ(str(data_of(put(R"({"code":"  "})")), "code"), "sua-1");
  auto missing = api("PUT", "/api/expense-codes/khong-co", "{}", token());
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(error_of(missing), "Không tìm thấy mã chi phí");
  set_manual_codes(std::nullopt);
}

TEST(ExpenseCodeDelete, UsedCodesAreSwitchedOffUnusedOnesDeleted) {
  auto unused = str(create(R"({"name":"Chưa dùng"})"), "id");
  auto on_line = str(create(R"({"name":"Trên dòng phiếu"})"), "id");
  auto on_header = str(create(R"({"name":"Trên phiếu"})"), "id");
  pool().query("INSERT INTO accounts (id, code, name, created_at, updated_at) VALUES ('ec_acct', 'EC-ACCT', 'q', 1, 1) "
               "ON CONFLICT DO NOTHING");
  const auto pay = new_ulid();
  pool().query("INSERT INTO payments (id, payment_no, payment_date, account_id, amount, payment_type, created_at) "
               "VALUES ($1, $1, 0, 'ec_acct', 10, 'other', 0)",
               {pay});
  // Here the expense code is named by a line of the payment; the receipt below names it in its
  // header. Either use must keep the code from being deleted.
  pool().query("INSERT INTO payment_lines (id, voucher_id, line_no, line_kind, expense_code_id, amount, affects_debt) "
               "VALUES ($1, $2, 2, 'expense', $3, 10, FALSE)",
               {new_ulid(), pay, on_line});
  pool().query("INSERT INTO receipts (id, receipt_no, receipt_date, receipt_type, account_id, amount, expense_code_id, "
               "created_at) VALUES ($1, $1, 0, 'other', 'ec_acct', 10, $2, 0)",
               {new_ulid(), on_header});

  const std::string deactivated =
      R"({"deactivated":true,"message":"Mã chi phí đã được dùng ở phiếu thu/chi nên không xoá hẳn được — đã chuyển sang Ngừng sử dụng."})";
  struct Case {
    std::string id;
    int status;
    std::string body_or_error;
  };
  // The order matters. Repeating the request for a used code gives the same answer, whereas the
  // unused code is gone after its first deletion and then unknown.
  const Case cases[] = {
      {on_line, 200, deactivated},
      {on_line, 200, deactivated},
      {on_header, 200, deactivated},
      {unused, 200, R"({"deleted":true,"message":"Đã xoá hẳn mã chi phí"})"},
      {unused, 404, "Không tìm thấy mã chi phí"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    auto r = api("DELETE", "/api/expense-codes/" + c.id, "", token());
    EXPECT_EQ(r.status, c.status) << r.body;
    // A success is compared as the whole body, a failure only by its error text.
    EXPECT_EQ(c.status == 200 ? r.body : error_of(r), c.body_or_error);
  }
  for (const auto& id : {on_line, on_header})
    EXPECT_FALSE(pool().query("SELECT is_active FROM expense_codes WHERE id = $1", {id})[0].boolean(0));
}

}  // namespace
}  // namespace korvani::test::expense_codes_test

namespace korvani::test::expense_codes_test {
namespace {

// Creators that race for the same next code meet at the unique constraint: the loser gets
// the duplicate-code refusal with that code, never an internal error.
TEST(ExpenseCodeCreate, RacingCreatorsGetTheirCodeOrTheDuplicateRefusal) {
  // Read once before the threads start, so they share one token and do not call owner() at the
  // same time.
  const auto& t = owner().access_token;
  std::vector<HttpResult> results(12);
  std::vector<std::thread> threads;
  // i is captured by value because the loop goes on changing it; each thread writes to its own
  // place in a vector that no longer grows.
  for (std::size_t i = 0; i < results.size(); ++i)
    threads.emplace_back([&, i] { results[i] = api("POST", "/api/expense-codes", R"({"name":"Chi phí đua"})", t); });
  for (auto& th : threads) th.join();
  int created = 0;
  for (const auto& r : results) {
    if (r.status == 200) {
      ++created;
      continue;
    }
    EXPECT_EQ(r.status, 409) << r.body;
    auto text = error_of(r);
    // Only the start and the end of the message are compared, as the number in between depends on
    // the race.
    EXPECT_EQ(text.rfind("Mã chi phí 'CP", 0), 0u) << text;
    EXPECT_NE(text.find("' đã tồn tại"), std::string::npos) << text;
  }
  // How many succeed depends on timing, but the first to store a code cannot be refused, so at
  // least one must.
  EXPECT_GE(created, 1);
}

}  // namespace
}  // namespace korvani::test::expense_codes_test
