// Spreadsheet imports over real HTTP against the real database: the request limits, the
// customer, supplier and product rows with their checks, the update mode and its right, the
// dry run, and failures that keep nothing.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "api/api_support.h"
#include "support/raw_socket.h"
#include "server/db/pool.h"

namespace korvani::test::imports_test {
namespace {

// The cases post JSON to the import endpoints of a running server, then compare both the answer
// and the rows left in the database, which they read directly through pool(). All of them share
// that one server and database, so each starts with reset() and seeds just what it needs. Most
// compare whole answers or whole tables as text, so an extra row, warning or column value fails
// too. The later cases run an import on a second thread and watch it through pg_stat_activity or
// app_config, because what they check is what other sessions meet while its transaction is open.
KORVANI_LIVE_SERVER();

// Every table an import touches, emptied, so each case starts from the rows it names.
void reset() {
  // CASCADE also empties tables that refer to the named ones. Warehouses, users and role
  // permissions are not named here, so what a case adds to them can still be there for the next
  // one; ensure_warehouse() and grant() are written to be run again for that reason.
  owner();
  pool().query("TRUNCATE customers, customer_groups, suppliers, supplier_groups, products, product_groups, units, "
               "product_units, inventory_movements, sale_orders, purchase_orders, audit_logs CASCADE");
  // Codes that a failed import reserved stay reserved; a fresh case numbers from the start.
  pool().query("DELETE FROM app_config WHERE key LIKE 'reserved\\_codes\\_%'");
}

// An empty `as` means the default token(); a case that checks rights passes another user's access
// token instead.
HttpResult post(const std::string& path, const std::string& body, const std::string& as = "") {
  return api("POST", path, body, as.empty() ? token() : as);
}

// Reads the first column of the first row as text. The two markers keep "no row" and "a NULL"
// apart from an empty string, so a failed comparison says which one was met. Further rows are
// ignored, so the query should yield one.
std::string scalar(const std::string& sql, const db::Params& params = {}) {
  auto rows = pool().query(sql, params);
  if (rows.empty()) return "<no row>";
  return rows[0].is_null(0) ? "<null>" : rows[0].str(0);
}

// The rows of a query as "a|b|c" lines, for comparisons that show the whole table.
std::string table(const std::string& sql) {
  std::string out;
  for (auto row : pool().query(sql)) {
    for (int c = 0; c < row.size(); ++c) out += (c ? "|" : "") + (row.is_null(c) ? std::string("∅") : row.str(c));
    out += "\n";
  }
  return out;
}

// The orders and stock movements of several cases need a warehouse to point at. The fixed id lets
// them name it, and ON CONFLICT DO NOTHING lets it stay from an earlier case.
void ensure_warehouse() {
  pool().query("INSERT INTO warehouses (id, code, name, created_at, updated_at) VALUES ('w_imp', 'KIMP', 'Kho', 0, 0) "
               "ON CONFLICT DO NOTHING");
}

// Sets where the series stand: with KH000041 and NKH001 stored, the next generated customer code
// is KH000042 and the next group code NKH002. The opening debt is wholly unpaid, with balance and
// remaining both 1000000, which the update case relies on to see whether either one moves.
void seed_old_customer() {
  pool().query("INSERT INTO customer_groups (id, code, name, created_at) VALUES ('g_le', 'NKH001', 'Khách lẻ', 0)");
  pool().query("INSERT INTO customers (id, code, name, opening_balance, opening_remaining, created_at, updated_at) "
               "VALUES ('c41', 'KH000041', 'Cũ', 1000000, 1000000, 0, 0)");
}

// Repeats one row text n times, with a comma before each but the first: n = 2 gives
// {"rows":[row,row]} and n = 0 gives an empty list. The row is inserted as it stands, so it must
// already be valid JSON.
std::string many_rows(std::size_t n, const std::string& row) {
  std::string out = "{\"rows\":[";
  for (std::size_t i = 0; i < n; ++i) out += (i ? "," : "") + row;
  return out + "]}";
}

TEST(ImportRequest, EmptyModesAndLimits) {
  reset();
  auto empty = post("/api/customers/import", R"({"rows":[]})");
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(empty.body,
            R"({"data":{"dry_run":false,"created":0,"updated":0,"skipped":0,"failed":0,"groups_created":[],)"
            R"("units_created":[],"rows":[]}})");

  struct Case {
    std::string path, body, error;
    int status;
  };
  // The first two bodies have no rows, so the refusal can come from nothing but the mode; "UPDATE"
  // also shows that the mode is matched with its case. The third holds 20001 rows, one past the
  // limit, and their blank names must not matter: the whole request is refused instead of being
  // answered row by row.
  const Case cases[] = {
      {"/api/customers/import", R"({"rows":[],"on_duplicate":"UPDATE"})",
       "on_duplicate không hợp lệ: 'UPDATE' (skip | update)", 400},
      {"/api/products/import", R"({"rows":[],"on_duplicate":"replace"})",
       "on_duplicate không hợp lệ: 'replace' (skip | update)", 400},
      {"/api/suppliers/import", many_rows(20001, R"({"name":""})"), "Tối đa 20000 dòng mỗi lần nhập", 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body.substr(0, 60));
    auto r = post(c.path, c.body);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(error_of(r), c.error);
  }
  // Spaces around the mode are dropped, and an empty text or null is accepted like a missing mode.
  // The values carry their own quotes because null has to go into the body without any.
  for (const char* mode : {R"(" update ")", R"("")", "null", R"("skip")"}) {
    auto r = post("/api/suppliers/import", std::string(R"({"rows":[],"on_duplicate":)") + mode + "}");
    EXPECT_EQ(r.status, 200) << mode << r.body;
  }
  // Bodies of the wrong shape get 422, unlike the 400 of a well-formed body with a bad value: the
  // rows are missing, the flag is a text, the row number is negative, or a key appears twice.
  EXPECT_EQ(post("/api/customers/import", R"({"on_duplicate":"skip"})").status, 422);
  EXPECT_EQ(post("/api/customers/import", R"({"rows":[],"dry_run":"yes"})").status, 422);
  EXPECT_EQ(post("/api/products/import", R"({"rows":[{"row_no":-1,"name":"A","unit":"cái"}]})").status, 422);
  EXPECT_EQ(post("/api/customers/import", R"({"rows":[],"rows":[]})").status, 422);

  // 20,000 rows of about 170 bytes: past the default body limit, within the import's own.
  const std::string note(150, 'n');
  // Exactly 20000 rows is still allowed. Each name is a single space, which counts as missing, so
  // every row fails and the table stays empty although the request itself succeeds with 200.
  auto full = post("/api/customers/import", many_rows(20000, R"({"name":" ","note":")" + note + "\"}"));
  ASSERT_EQ(full.status, 200) << full.body.substr(0, 300);
  auto data = data_of(full);
  EXPECT_EQ(num(data, "failed"), 20000);
  EXPECT_EQ(data.find("rows")->as_array().back().find("row")->as_i64(), 20001);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM customers"), "0");
  EXPECT_EQ(live().process().count_in_log("Nhập Excel khách hàng: 20000/20000"), 1);

  // A cell holding U+0000 cannot be stored: the reader refuses the body, the import never runs.
  auto nul = post("/api/customers/import", R"({"rows":[{"name":"a\u0000b"}]})");
  EXPECT_TRUE(nul.status == 400 || nul.status == 422) << nul.status << nul.body;

  // One row whose cell holds a million and a half empty texts: 4.5 MB of JSON that would build
  // 72 MB of values, refused as too large once its reading passes its bound.
  std::string texts = R"({"rows":[{"name":"A","unit":"cái","note":[)";
  // Each further element is the three bytes ,"" and so 1.5 million of them make about 4.5 MB. The
  // text is small enough to be sent and it is the values built from it that pass the bound, which
  // a check of the body's length alone would not notice.
  for (int i = 0; i < 1'500'000; ++i) texts += i ? R"(,"")" : R"("")";
  auto swollen = post("/api/products/import", texts + "]}]}");
  EXPECT_EQ(swollen.status, 413);
  EXPECT_EQ(swollen.body, "Failed to buffer the request body: length limit exceeded");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM products"), "0");

  // Sent as a browser does, reading the answer as soon as it comes: the server refuses it from
  // its head, and a client still sending once the server stopped lingering meets a reset.
  const std::string huge = many_rows(1, "{\"name\":\"" + std::string(21 * 1024 * 1024, 'x') + "\"}");
  RawConnection sender(live().port());
  // The Content-Length is the true size of the body, so the server can judge it before the body
  // has arrived. A raw connection is used because it can stop sending once an answer is there and
  // then read that answer.
  ASSERT_TRUE(sender.send_unless_answered("POST /api/products/import HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " +
                                              token() + "\r\nContent-Type: application/json\r\nContent-Length: " +
                                              std::to_string(huge.size()) + "\r\n\r\n" + huge,
                                          std::chrono::minutes(5)));
  const auto over = sender.responses(1, std::chrono::minutes(5));
  ASSERT_EQ(over.size(), 1u);
  EXPECT_EQ(over[0].status, 413);
}

// Sixteen dry runs of a sheet of 133,000 rows (17.5 MB) sent at once: each is refused in its own
// words, or answered busy when it found no room to be read in time, and the server grows by far
// less than the sheets would take read whole (each one alone took 85 MB, together 890 MB): past
// the row limit a sheet keeps no more rows, and only a few large bodies are read at once.
TEST(ImportRequest, LongSheetsSentAtOnceStayWithinMemory) {
  reset();
  const std::string row =
      R"({"name":"Sản phẩm thử nghiệm số 123456","unit":"cái","group":"Nhóm hàng A","default_price":"1.250.000 đ",)"
      R"("note":"gh"})";
  std::string sheet = "{\"dry_run\":true,\"rows\":[";
  // The rows are all valid and nearly seven times the limit, so the refusal has to come from their
  // number. The assertion on the size below keeps the test honest if the row text is ever
  // shortened: a smaller sheet would make the memory bound easy to meet.
  for (int i = 0; i < 133000; ++i) sheet += (i ? "," : "") + row;
  sheet += "]}";
  ASSERT_GT(sheet.size(), 17'500'000u);

  // The peak is cleared first, since a higher peak left by an earlier case would hide the growth
  // caused here. It is also read after the sheet is built and before any request is sent, so the
  // difference covers the sixteen requests.
  reset_peak_rss();
  const std::int64_t before = peak_rss();
  constexpr int kSheets = 16;
  // Sized up front so that each thread writes its own element and the vector never moves. With
  // that, no lock is needed, and the answers are read only after every thread has been joined.
  std::vector<HttpResult> answers(kSheets);
  std::vector<std::thread> senders;
  for (int i = 0; i < kSheets; ++i)
    senders.emplace_back([&, i] { answers[i] = post("/api/products/import", sheet); });
  for (auto& t : senders) t.join();
  const std::int64_t grown = peak_rss() - before;

  int refused = 0;
  for (const auto& r : answers) {
    // Busy is a proper answer here: the server may turn a sheet away instead of holding it, as
    // long as it says so in words and tells the client to try again after one second.
    if (r.status == 503) {
      EXPECT_EQ(r.body, "Máy chủ đang nhận quá nhiều dữ liệu, vui lòng thử lại sau giây lát");
      EXPECT_EQ(r.header("retry-after"), "1");
      continue;
    }
    EXPECT_EQ(r.status, 400) << answer_and_log_end(r);
    EXPECT_EQ(error_of(r), "Tối đa 20000 dòng mỗi lần nhập");
    ++refused;
  }
  // At least one sheet must have been read far enough to meet the row limit. If all sixteen were
  // answered busy, the memory bound below would hold without the reading of a long sheet having
  // been tried.
  EXPECT_GT(refused, 0);
  // Sixteen bodies of 17.5 MB are 280 MB even as plain bytes, so staying under 128 MiB is possible
  // only if they are not all held at once.
  EXPECT_LT(grown, 128ll * 1024 * 1024) << "the server grew by " << grown / (1024 * 1024) << " MiB";
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM products"), "0");
}

constexpr std::string_view kFiveCustomerRows =
    R"("rows":[
      {"code":"kh000041","name":"Cũ đổi tên"},
      {"name":"Khách B","group":"Nhóm VIP","credit_limit":"1.500.000 đ","opening_balance":"2,500,000"},
      {"code":"X1","name":""},
      {"code":"x1","name":"Trùng"},
      {"name":"Khách C","credit_days":30.5,"no_credit":"maybe"}])";

constexpr std::string_view kFiveCustomerRowsAnswer =
    R"("created":1,"updated":0,"skipped":1,"failed":3,"groups_created":["Nhóm VIP"],"units_created":[],"rows":[)"
    R"({"row":2,"code":"kh000041","name":"Cũ đổi tên","action":"skip","errors":[],"warnings":["Mã đã tồn tại — bỏ qua"]},)"
    R"({"row":3,"code":"KH000042","name":"Khách B","action":"create","errors":[],"warnings":["Tạo nhóm mới 'Nhóm VIP'",)"
    R"("Có nợ đầu kỳ nhưng chưa có ngày xác nhận — tuổi nợ xếp vào cột \"Chưa có ngày xác nhận\"","Mã tự sinh KH000042"]},)"
    R"({"row":4,"code":"X1","name":"","action":"error","errors":["Thiếu tên"],"warnings":[]},)"
    R"({"row":5,"code":"x1","name":"Trùng","action":"error","errors":["Mã 'x1' trùng với dòng 4 trong file"],"warnings":[]},)"
    R"({"row":6,"code":null,"name":"Khách C","action":"error","errors":["Số ngày nợ phải là số nguyên",)"
    R"("Cấm nợ: 'maybe' — ghi 'có' hoặc 'không'"],"warnings":[]}]}})";

TEST(CustomerImport, SkipModeRowByRowThenTheSameRunForReal) {
  reset();
  seed_old_customer();
  // Customers and groups are both captured, since the dry run reports a new group as well as a new
  // customer and neither may remain.
  const std::string before = table("SELECT code, name FROM customers ORDER BY code") +
                             table("SELECT code, name FROM customer_groups ORDER BY code");
  const std::string body_tail = std::string(R"(,"on_duplicate":"skip","create_missing_groups":true,)") +
                                std::string(kFiveCustomerRows) + "}";

  auto dry = post("/api/customers/import", R"({"dry_run":true)" + body_tail);
  EXPECT_EQ(dry.status, 200);
  EXPECT_EQ(dry.body, R"({"data":{"dry_run":true,)" + std::string(kFiveCustomerRowsAnswer));
  EXPECT_EQ(table("SELECT code, name FROM customers ORDER BY code") +
                table("SELECT code, name FROM customer_groups ORDER BY code"),
            before);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM audit_logs WHERE path = '/api/customers/import'"), "0");

  // The same rows again must give the same answer, down to the code KH000042. This holds only if
  // the dry run left neither its customer, nor its group, nor a hold on the code behind.
  auto real = post("/api/customers/import", R"({"dry_run":false)" + body_tail);
  EXPECT_EQ(real.status, 200);
  EXPECT_EQ(real.body, R"({"data":{"dry_run":false,)" + std::string(kFiveCustomerRowsAnswer));
  // Both ways of grouping digits are understood: "1.500.000 đ" is stored as 1500000 and
  // "2,500,000" as 2500000. The opening debt also fills opening_remaining. KH000041 keeps the name
  // Cũ because skip mode leaves a known customer untouched.
  EXPECT_EQ(table("SELECT c.code, c.name, g.code, c.credit_limit, c.opening_balance, c.opening_remaining, c.credit_days, "
                  "c.no_credit, c.is_active FROM customers c LEFT JOIN customer_groups g ON g.id = c.customer_group_id "
                  "ORDER BY c.code"),
            "KH000041|Cũ|∅|0|1000000|1000000|0|f|t\n"
            "KH000042|Khách B|NKH002|1500000|2500000|2500000|0|f|t\n");
  EXPECT_EQ(scalar("SELECT summary FROM audit_logs WHERE path = '/api/customers/import'"),
            "Nhập Excel — Khách hàng: thêm 1, cập nhật 0, bỏ qua 1, lỗi 3");
}

TEST(CustomerImport, RowChecksEmployeesAndCodes) {
  reset();
  seed_old_customer();
  create_user("thu.ngan", "sales");
  // Gives the user three different handles, so that the first three rows can name the same
  // employee by username, by full name and by code, each written in other letter case.
  pool().query("UPDATE local_users SET full_name = 'Lê Thu Ngân', code = 'NV0101' WHERE username = 'thu.ngan'");
  const auto user_id = scalar("SELECT id FROM local_users WHERE username = 'thu.ngan'");
  // Each row tries one or two rules, and failing rows stand between good ones to show that they
  // don't stop the import. The body is closed by a second raw string because the last code, 256
  // letters long, is built at run time.
  auto r = post("/api/customers/import", R"({"rows":[
      {"row_no":10,"name":"Một","sales_employee":"THU.NGAN","phone":912345678,"opening_balance_date":"05/03/2024"},
      {"name":"Hai","sales_employee":"lê thu ngân","phone":"912345678","credit_days":"15","no_credit":"x"},
      {"name":"Ba","sales_employee":"nv0101","opening_balance":"-500.000","opening_balance_date":45356},
      {"name":"Bốn","sales_employee":"Ai đó","group":"Nhóm lạ"},
      {"name":"Năm","credit_limit":-1,"credit_days":"abc"},
      {"name":"Sáu","opening_balance_date":"31/12/2999"},
      {"name":"Bảy","opening_balance_date":"2024-13-01"},
      {"name":"Tám","group":"nkh001"},
      {"code":"KH-ĐẶC-BIỆT","name":"Chín","group":"khách lẻ"},
      {"code":")" + std::string(256, 'K') + R"(","name":"Mười"}]})");
  ASSERT_EQ(r.status, 200) << r.body;
  auto rows = data_of(r).find("rows")->as_array();
  ASSERT_EQ(rows.size(), 10u);
  struct Expect {
    std::int64_t row;
    std::string code, action, messages;
  };
  // Flattens both lists into one text, errors first, with the first letter of the key as a mark: a
  // warning W becomes "w:W;". Comparing that text checks the wording, the order and the absence of
  // further messages at once.
  auto messages = [](const json::Value& row) {
    std::string out;
    for (auto key : {"errors", "warnings"})
      for (const auto& m : row.find(key)->as_array()) out += std::string(key).substr(0, 1) + ":" + m.as_string() + ";";
    return out;
  };
  // A row_no given in the sheet is reported as it stands; otherwise the row gets its position plus
  // 2. So 10 appears twice, once as given by the first row and once counted for the ninth, and
  // that is no error. Generated codes run from KH000042 to KH000046 with no gap, since the three
  // failing rows between them use none up.
  const Expect expected[] = {
      {10, "KH000042", "create", "w:Mã tự sinh KH000042;"},
      {3, "KH000043", "create", "w:Mã tự sinh KH000043;"},
      {4, "KH000044", "create", "w:Mã tự sinh KH000044;"},
      {5, "KH000045", "create", "w:Không có nhóm 'Nhóm lạ' — để trống;w:Không có nhân viên 'Ai đó' — để trống;w:Mã tự sinh KH000045;"},
      {6, "", "error", "e:Hạn mức nợ không được âm;e:Số ngày nợ: 'abc' không phải số;"},
      {7, "", "error", "e:Ngày xác nhận nợ đầu kỳ không được ở tương lai;"},
      {8, "", "error", "e:Ngày xác nhận nợ đầu kỳ: '2024-13-01' — ghi dạng dd/mm/yyyy;"},
      {9, "KH000046", "create", "w:Mã tự sinh KH000046;"},
      {10, "KH-ĐẶC-BIỆT", "create", ""},
      {11, std::string(256, 'K'), "error", "e:Mã quá dài: tối đa 255 ký tự;"},
  };
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(rows[i].find("row")->as_i64(), expected[i].row);
    // A failed row without a code has null there, which is mapped to the empty text of the
    // expected table.
    EXPECT_EQ(rows[i].find("code")->is_null() ? "" : str(rows[i], "code"), expected[i].code);
    EXPECT_EQ(str(rows[i], "action"), expected[i].action);
    EXPECT_EQ(messages(rows[i]), expected[i].messages);
  }
  // The comparison with the user's id gives t for a match and NULL, shown as ∅, where no employee
  // was stored. A phone typed as the number 912345678 gets its lost leading zero back, while the
  // same digits as text are kept as typed. The date 05/03/2024 and the spreadsheet day number
  // 45356 are the same day, and both become 1709571600, which is midnight of 5 March 2024 at
  // UTC+7. A negative opening balance is allowed, unlike a negative credit limit.
  EXPECT_EQ(table("SELECT c.code, c.phone, c.sales_employee_id = '" + user_id +
                  "', c.credit_days, c.no_credit, c.opening_balance, c.opening_balance_date, g.code "
                  "FROM customers c LEFT JOIN customer_groups g ON g.id = c.customer_group_id "
                  "WHERE c.code <> 'KH000041' ORDER BY c.code"),
            "KH-ĐẶC-BIỆT|∅|∅|0|f|0|∅|NKH001\n"
            "KH000042|0912345678|t|0|f|0|1709571600|∅\n"
            "KH000043|912345678|t|15|t|0|∅|∅\n"
            "KH000044|∅|t|0|f|-500000|1709571600|∅\n"
            "KH000045|∅|∅|0|f|0|∅|∅\n"
            "KH000046|∅|∅|0|f|0|∅|NKH001\n");
}

// Writes the permission whether or not the role already has a row for the feature, so a case can
// call it twice to change one right halfway through. Nothing puts the old rights back afterwards.
void grant(const std::string& role, const std::string& feature, bool can_add, bool can_edit) {
  pool().query("INSERT INTO role_permissions (role, feature, allowed, can_add, can_edit, can_delete, updated_at) "
               "VALUES ($1, $2, TRUE, $3, $4, FALSE, 0) ON CONFLICT (role, feature) DO UPDATE SET allowed = TRUE, "
               "can_add = EXCLUDED.can_add, can_edit = EXCLUDED.can_edit",
               {role, feature, can_add, can_edit});
}

TEST(CustomerImport, UpdateModeRightKeepsCodeAndGuardsTheOpeningDebt) {
  reset();
  seed_old_customer();
  grant("sales", "master.customers", true, false);
  // Static, so that repeating the case in one process reuses this session: reset() does not name
  // the users, and the username would be created a second time.
  static auto sales = sign_in(create_user("ban.hang.import", "sales"));
  // There are no rows to update, yet the request is refused: the right to edit is checked for the
  // mode itself. Skip mode passes with the right to add alone.
  auto refused = post("/api/customers/import", R"({"rows":[],"on_duplicate":"update"})", sales.access_token);
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(error_of(refused), "Vai trò 'sales' không có quyền sửa 'master.customers' — không thể nhập ở chế độ Cập nhật.");
  EXPECT_EQ(post("/api/customers/import", R"({"rows":[],"on_duplicate":"skip"})", sales.access_token).status, 200);
  // The access token stays the same while the stored permission changes, so the 200 that follows
  // shows the right is looked up for the request and not fixed at sign-in.
  grant("sales", "master.customers", true, true);
  EXPECT_EQ(post("/api/customers/import", R"({"rows":[],"on_duplicate":"update"})", sales.access_token).status, 200);

  // The code is matched after trimming and without regard to case, but the stored spelling
  // KH000041 is kept. The row has no opening_balance, and the stored 1000000 has to survive that:
  // a column left out is not an empty value.
  auto updated = post("/api/customers/import", R"({"on_duplicate":"update","rows":[
      {"code":" kh000041 ","name":"Cũ mới","phone":912345678,"credit_limit":"2.000.000","group":"Khách lẻ"}]})");
  ASSERT_EQ(updated.status, 200) << updated.body;
  EXPECT_EQ(num(data_of(updated), "updated"), 1);
  EXPECT_EQ(table("SELECT c.code, c.name, c.phone, c.credit_limit, g.code, c.opening_balance FROM customers c "
                  "LEFT JOIN customer_groups g ON g.id = c.customer_group_id"),
            "KH000041|Cũ mới|0912345678|2000000|NKH001|1000000\n");

  ensure_warehouse();
  // One sale order makes the customer one with transactions, and from then on the opening debt may
  // no longer change. The order refers to the warehouse, which is why that is ensured first.
  pool().query("INSERT INTO sale_orders (id, order_no, order_date, customer_id, warehouse_id, total, remaining, "
               "created_at, updated_at) VALUES ('so_imp', 'DH-IMP', 100, 'c41', 'w_imp', 10, 10, 0, 0)");
  auto frozen = post("/api/customers/import", R"({"on_duplicate":"update","rows":[
      {"code":"KH000041","name":"Đổi nợ","opening_balance":"2.000.000"},
      {"code":"KH000041","name":"Gần bằng","opening_balance":1000000.0005}]})");
  ASSERT_EQ(frozen.status, 200) << frozen.body;
  auto rows = data_of(frozen).find("rows")->as_array();
  EXPECT_EQ(str(rows[0], "action"), "error");
  EXPECT_EQ(rows[0].find("errors")->as_array().at(0).as_string(), "Không đổi được nợ đầu kỳ: đã phát sinh giao dịch");
  // The repeated code is refused as a duplicate of the file before the debt rule is reached.
  EXPECT_EQ(rows[1].find("errors")->as_array().at(0).as_string(), "Mã 'KH000041' trùng với dòng 2 trong file");
  // Sent alone so that it reaches the debt rule. The value differs from the stored 1000000 by
  // 0.0005, which is taken as no change: the row is updated, its name is saved, and the balance
  // stays exactly 1000000.
  auto close = post("/api/customers/import", R"({"on_duplicate":"update","rows":[
      {"code":"KH000041","name":"Gần bằng","opening_balance":1000000.0005}]})");
  EXPECT_EQ(str(data_of(close).find("rows")->as_array().at(0), "action"), "update");
  EXPECT_EQ(table("SELECT name, opening_balance, opening_remaining FROM customers"), "Gần bằng|1000000|1000000\n");
}

TEST(SupplierImport, SameRoadWithItsOwnCodesAndDocuments) {
  reset();
  pool().query("INSERT INTO suppliers (id, code, name, opening_balance, opening_remaining, created_at, updated_at) "
               "VALUES ('s7', 'NCC000007', 'Cũ', 0, 0, 0, 0)");
  // The first row also fills no_credit and sales_employee with values that would give a customer
  // an error and a warning. Suppliers take no notice of them, as the counts of zero errors and two
  // warnings below show. The second row names the new group in other case and must find it instead
  // of making another.
  auto r = post("/api/suppliers/import", R"({"create_missing_groups":true,"rows":[
      {"name":"Công ty A","no_credit":"maybe","sales_employee":"không ai","group":"NCC sỉ","opening_balance":"3.000.000",
       "opening_balance_date":"01/02/2024"},
      {"name":"Công ty B","group":"ncc SỈ"},
      {"code":"ncc000007","name":"Cũ"}]})");
  ASSERT_EQ(r.status, 200) << r.body;
  auto data = data_of(r);
  auto rows = data.find("rows")->as_array();
  EXPECT_EQ(str(rows[0], "code"), "NCC000008");
  EXPECT_EQ(rows[0].find("errors")->as_array().size(), 0u);
  EXPECT_EQ(rows[0].find("warnings")->as_array().size(), 2u);  // the new group and the generated code
  EXPECT_EQ(rows[1].find("warnings")->as_array().size(), 1u);  // the group made for the row before
  EXPECT_EQ(str(rows[2], "action"), "skip");
  EXPECT_EQ(json::write(*data.find("groups_created")), R"(["NCC sỉ"])");
  // The date is read day first: 01/02/2024 is 1 February, stored as its midnight at UTC+7. Both
  // new suppliers carry NNCC001, so one group was made, and codes go on from NCC000007 to 8 and 9.
  EXPECT_EQ(table("SELECT s.code, s.opening_balance, s.opening_balance_date, g.code FROM suppliers s "
                  "LEFT JOIN supplier_groups g ON g.id = s.supplier_group_id ORDER BY s.code"),
            "NCC000007|0|∅|∅\nNCC000008|3000000|1706720400|NNCC001\nNCC000009|0|∅|NNCC001\n");
  EXPECT_EQ(scalar("SELECT summary FROM audit_logs WHERE path = '/api/suppliers/import'"),
            "Nhập Excel — Nhà cung cấp: thêm 2, cập nhật 0, bỏ qua 1, lỗi 0");

  ensure_warehouse();
  // For a supplier it is a purchase order that freezes the opening debt; the stored balance is 0,
  // so the 5 sent next is a real change.
  pool().query("INSERT INTO purchase_orders (id, order_no, order_date, supplier_id, warehouse_id, total, remaining, "
               "created_at, updated_at) VALUES ('po_imp', 'PN-IMP', 100, 's7', 'w_imp', 10, 10, 0, 0)");
  auto frozen = post("/api/suppliers/import", R"({"on_duplicate":"update","rows":[
      {"code":"NCC000007","name":"Cũ","opening_balance":5}]})");
  EXPECT_EQ(data_of(frozen).find("rows")->as_array().at(0).find("errors")->as_array().at(0).as_string(),
            "Không đổi được nợ đầu kỳ: đã phát sinh giao dịch");
}

TEST(ProductImport, NewProductWithConversionUnitsAndTheCatalogue) {
  reset();
  pool().query("INSERT INTO units (id, name, created_at) VALUES ('u_chai', 'Chai', 0)");
  // A units cell lists entries split by semicolons, each as name=factor or name=factor=price.
  // "Thùng=24=1.200.000; Lốc=6" gives a Thùng of 24 sold at 1200000 and a Lốc of 6 with price 0.
  // The second row writes thùng and chai in lower case to check that both find the units already
  // known.
  auto r = post("/api/products/import", R"({"rows":[
      {"name":"Nước suối","unit":"Chai","default_price":"5.000","units":"Thùng=24=1.200.000; Lốc=6",
       "track_lot_serial":"x","min_stock":"1,5"},
      {"name":"Nước ngọt","unit":"chai","units":"thùng=12","group":"Đồ uống"}]})");
  ASSERT_EQ(r.status, 200) << r.body;
  auto data = data_of(r);
  // Unknown units are created without asking, while an unknown group is left blank with a warning
  // unless create_missing_groups is set. Thùng is listed once although both rows use it.
  EXPECT_EQ(json::write(*data.find("units_created")), R"(["Thùng","Lốc"])");
  EXPECT_EQ(json::write(*data.find("groups_created")), "[]");
  auto rows = data.find("rows")->as_array();
  EXPECT_EQ(str(rows[0], "code"), "HH000001");
  EXPECT_EQ(json::write(*rows[0].find("warnings")), R"(["Mã tự sinh HH000001"])");
  EXPECT_EQ(json::write(*rows[1].find("warnings")), R"(["Không có nhóm 'Đồ uống' — để trống","Mã tự sinh HH000002"])");
  // Units are stored in the catalogue's spelling, so the second product's chai becomes Chai. In
  // "1,5" the comma is a decimal mark and gives 1.5, whereas the dot in "5.000" groups thousands
  // and gives 5000.
  EXPECT_EQ(table("SELECT code, name, unit, default_price, cost_method, track_lot_serial, has_expiry, min_stock, "
                  "is_active FROM products ORDER BY code"),
            "HH000001|Nước suối|Chai|5000|average|t|f|1.5|t\n"
            "HH000002|Nước ngọt|Chai|0|average|f|f|0|t\n");
  // The import writes just the conversion units here; the base unit of a new product stands in
  // products.unit and has no row in product_units.
  EXPECT_EQ(table("SELECT p.code, u.unit_name, u.conversion_factor, u.unit_price, u.is_base FROM product_units u "
                  "JOIN products p ON p.id = u.product_id ORDER BY p.code, u.conversion_factor DESC"),
            "HH000001|Thùng|24|1200000|f\nHH000001|Lốc|6|0|f\nHH000002|Thùng|12|0|f\n");
  EXPECT_EQ(table("SELECT name FROM units ORDER BY name"), "Chai\nLốc\nThùng\n");
}

TEST(ProductImport, UnitsCellRefusals) {
  reset();
  struct Case {
    std::string units, error;
  };
  const Case cases[] = {
      {"Thùng=24;thùng=12", "Đơn vị quy đổi 'thùng' bị lặp"},
      {"Cái=1", "Đơn vị quy đổi 'Cái' trùng đơn vị cơ sở"},
      {"Thùng", "'Thùng' sai dạng — ghi Tên=hệ số hoặc Tên=hệ số=giá bán"},
      {"Thùng=24=5=6", "'Thùng=24=5=6' sai dạng — ghi Tên=hệ số hoặc Tên=hệ số=giá bán"},
      {"=24", "'=24' sai dạng — ghi Tên=hệ số hoặc Tên=hệ số=giá bán"},
      {"Thùng=0", "Hệ số quy đổi '0' của 'Thùng' phải là số > 0"},
      {"Lốc=6;Thùng=abc", "Hệ số quy đổi 'abc' của 'Thùng' phải là số > 0"},
      {"Thùng=24=-5", "Giá bán '-5' của 'Thùng' không hợp lệ"},
      // The forms' bound of a factor, with their text.
      {"Thùng=10000000000",
       "Hệ số quy đổi `Thùng` không hợp lệ: phải là số trong khoảng từ 0,000000001 đến 1.000.000.000"},
      {"Lốc=6;Thùng=0,0000000001",
       "Hệ số quy đổi `Thùng` không hợp lệ: phải là số trong khoảng từ 0,000000001 đến 1.000.000.000"},
      {"Thùng=1.000.000.000", ""},
      {"Thùng=24=", ""},
  };
  std::string body = R"({"dry_run":true,"rows":[)";
  // All cells can share one request because the rows have no code and so can't be duplicates of
  // each other. Each row's result is then found at the index of its case.
  for (std::size_t i = 0; i < std::size(cases); ++i)
    body += std::string(i ? "," : "") + R"({"name":"Hàng","unit":"cái","units":")" + cases[i].units + "\"}";
  body += "]}";
  auto r = post("/api/products/import", body);
  ASSERT_EQ(r.status, 200) << r.body;
  auto rows = data_of(r).find("rows")->as_array();
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].units);
    const auto& errors = rows[i].find("errors")->as_array();
    // Exactly one error is expected for a bad cell, so a cell that is refused for its form must
    // not also be reported for its factor.
    EXPECT_EQ(errors.size(), cases[i].error.empty() ? 0u : 1u);
    if (!errors.empty()) {
      EXPECT_EQ(errors[0].as_string(), cases[i].error);
    }
  }
  EXPECT_EQ(str(rows.back(), "action"), "create");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM products"), "0");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM units"), "0");
}

// Adds a product with two unit rows whose ids come from its own: the base unit with factor 1 and a
// Thùng of 24 priced at 1000000. The update case needs both, one to see the base unit renamed and
// one to see a stored factor defended.
void seed_product(const std::string& id, const std::string& code, const std::string& unit) {
  pool().query("INSERT INTO products (id, code, name, unit, created_at, updated_at) VALUES ($1, $2, 'Hàng', $3, 0, 0)",
               {id, code, unit});
  pool().query("INSERT INTO product_units (id, product_id, unit_name, conversion_factor, unit_price, is_base) VALUES "
               "($1 || '_b', $1, $2, 1, 0, TRUE), ($1 || '_t', $1, 'Thùng', 24, 1000000, FALSE)",
               {id, unit});
}

TEST(ProductImport, UpdatesKeepFactorsAndTheBaseUnitOfMovedStock) {
  reset();
  seed_product("p_free", "SP-TU-DO", "cái");
  seed_product("p_moved", "SP-DA-NHAP", "cái");
  ensure_warehouse();
  // One movement is the whole difference between the two products: after it, the base unit and the
  // lot tracking of p_moved are fixed, while p_free can still change its base unit.
  pool().query("INSERT INTO inventory_movements (id, product_id, warehouse_id, movement_type, quantity, created_at) "
               "VALUES ('m1', 'p_moved', 'w_imp', 'in', 5, 0)");
  auto r = post("/api/products/import", R"({"on_duplicate":"update","rows":[
      {"code":"sp-tu-do","name":"Giá mới","units":"Thùng=24=1.300.000"},
      {"code":"SP-TU-DO","name":"Hệ số mới","units":"Thùng=12"},
      {"code":"SP-DA-NHAP","name":"Đổi đơn vị","unit":"hộp"},
      {"code":"SP-DA-NHAP","name":"Đổi lô","track_lot_serial":true},
      {"code":"SP-DA-NHAP","name":"Cùng đơn vị","unit":"CÁI","has_expiry":"có"},
      {"code":"SP-TU-DO","name":"Lên thùng","unit":"thùng"}]})");
  ASSERT_EQ(r.status, 200) << r.body;
  auto rows = data_of(r).find("rows")->as_array();
  // Despite its name it joins all errors of the row, so a second one would show up in the
  // comparison.
  auto first_error = [&](std::size_t i) {
    const auto& errors = rows[i].find("errors")->as_array();
    std::string out;
    for (const auto& e : errors) out += e.as_string() + ";";
    return out;
  };
  EXPECT_EQ(str(rows[0], "action"), "update");
  // Later rows repeat a code of the file: each is refused as a duplicate, so send them one by one.
  EXPECT_EQ(first_error(1), "Mã 'SP-TU-DO' trùng với dòng 2 trong file;");

  struct Case {
    std::string row, errors;
  };
  // The cases run in order against the same two products, and each is its own request. "Lên thùng"
  // is refused although its row has no units cell, because the stored conversion unit Thùng would
  // then equal the base. "CÁI" differs from cái in case alone and so is no change of unit, which
  // lets the moved product accept it. The last case really changes the base unit, which is allowed
  // without movements.
  const Case cases[] = {
      {R"({"code":"SP-TU-DO","name":"Hệ số mới","units":"Thùng=12"})",
       "Đơn vị 'Thùng' đang có hệ số 24 — không đổi hệ số qua nhập Excel (sửa trong form hàng hoá);"},
      {R"({"code":"SP-DA-NHAP","name":"Đổi đơn vị","unit":"hộp"})",
       "Không đổi được đơn vị cơ sở: hàng đã phát sinh nhập/xuất kho;"},
      {R"({"code":"SP-DA-NHAP","name":"Đổi lô","track_lot_serial":true})",
       "Không đổi được 'Theo lô/serial': hàng đã phát sinh nhập/xuất kho;"},
      {R"({"code":"SP-TU-DO","name":"Lên thùng","unit":"thùng"})", "Đơn vị quy đổi 'Thùng' trùng đơn vị cơ sở;"},
      {R"({"code":"SP-DA-NHAP","name":"Cùng đơn vị","unit":"CÁI","has_expiry":"có"})", ""},
      {R"({"code":"SP-TU-DO","name":"Hộp mới","unit":"Hộp","units":"Vỉ=10"})", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.row);
    auto one = post("/api/products/import", R"({"on_duplicate":"update","rows":[)" + c.row + "]}");
    ASSERT_EQ(one.status, 200) << one.body;
    // Kept under a name so that the array walked below stays alive for the whole loop; a temporary
    // inside the loop's own header is sure to last that long only from C++23 on.
    const auto data = data_of(one);
    std::string errors;
    for (const auto& e : data.find("rows")->as_array().at(0).find("errors")->as_array()) errors += e.as_string() + ";";
    EXPECT_EQ(errors, c.errors);
  }
  // The refused rows changed nothing, and "CÁI" did not replace the stored spelling cái.
  EXPECT_EQ(table("SELECT code, name, unit, has_expiry FROM products ORDER BY code"),
            "SP-DA-NHAP|Cùng đơn vị|cái|t\nSP-TU-DO|Hộp mới|Hộp|f\n");
  // The price 1300000 comes from the first row of the batch above. Thùng is still there after a
  // row whose units cell listed Vỉ alone, so an update adds to the stored units and does not
  // remove those left out. The base row now carries the name Hộp.
  EXPECT_EQ(table("SELECT p.code, u.unit_name, u.conversion_factor, u.unit_price, u.is_base FROM product_units u "
                  "JOIN products p ON p.id = u.product_id ORDER BY p.code, u.conversion_factor DESC"),
            "SP-DA-NHAP|Thùng|24|1000000|f\nSP-DA-NHAP|cái|1|0|t\n"
            "SP-TU-DO|Thùng|24|1300000|f\nSP-TU-DO|Vỉ|10|0|f\nSP-TU-DO|Hộp|1|0|t\n");
}

TEST(ProductImport, DryRunListsNewUnitsAndGroupsAndKeepsNothing) {
  reset();
  const std::string body = R"({"create_missing_groups":true,"rows":[
      {"code":"ab1","name":"Một","unit":"Gói","group":"Bánh kẹo","units":"Hộp=10"},
      {"code":"AB1","name":"Hai","unit":"Gói"},
      {"name":"Ba","unit":"gói","group":"bánh KẸO"}]})";
  // substr(1) drops the opening brace so that the flag can be put in front of the same fields. The
  // real run below sends the body without the flag, which then counts as false.
  auto dry = post("/api/products/import", R"({"dry_run":true,)" + body.substr(1));
  ASSERT_EQ(dry.status, 200) << dry.body;
  auto data = data_of(dry);
  EXPECT_EQ(json::write(*data.find("units_created")), R"(["Gói","Hộp"])");
  EXPECT_EQ(json::write(*data.find("groups_created")), R"(["Bánh kẹo"])");
  auto rows = data.find("rows")->as_array();
  EXPECT_EQ(json::write(*rows[1].find("errors")), R"(["Mã 'AB1' trùng với dòng 2 trong file"])");
  EXPECT_EQ(str(rows[2], "code"), "HH000001");
  // Three counts joined as text, so "000" means that products, units and groups are all empty.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM products") + scalar("SELECT COUNT(*) FROM units") +
                scalar("SELECT COUNT(*) FROM product_groups"),
            "000");

  auto real = post("/api/products/import", body);
  ASSERT_EQ(real.status, 200);
  std::string dry_text = dry.body;
  // The text replaced is 14 characters long. Apart from that flag the two answers must be equal
  // byte for byte, which makes the dry run an exact forecast, generated code included.
  dry_text.replace(dry_text.find("\"dry_run\":true"), 14, "\"dry_run\":false");
  EXPECT_EQ(real.body, dry_text);
  EXPECT_EQ(table("SELECT p.code, g.code FROM products p LEFT JOIN product_groups g ON g.id = p.product_group_id "
                  "ORDER BY p.code"),
            "HH000001|NSP001\nab1|NSP001\n");
}

TEST(ImportFailure, AFailingStatementKeepsNothing) {
  reset();
  // The trigger lets every row in except the one named Hỏng. The two rows before it are good and
  // the first asks for a new group, so there is something that would remain if the import did not
  // undo all of its work together.
  pool().query("CREATE OR REPLACE FUNCTION import_test_refuse() RETURNS trigger AS $$ BEGIN "
               "RAISE EXCEPTION 'refused by test'; END $$ LANGUAGE plpgsql");
  pool().query("CREATE TRIGGER import_test_refuse BEFORE INSERT ON customers FOR EACH ROW "
               "WHEN (NEW.name = 'Hỏng') EXECUTE FUNCTION import_test_refuse()");
  auto r = post("/api/customers/import", R"({"create_missing_groups":true,"rows":[
      {"name":"Tốt","group":"Nhóm mới"},{"name":"Cũng tốt"},{"name":"Hỏng"}]})");
  // Dropped before anything is checked, so that the later cases insert customers without it. The
  // function may stay, since it is created with OR REPLACE.
  pool().query("DROP TRIGGER import_test_refuse ON customers");
  // An unexpected database error is answered with 500, unlike the taken code of the next case,
  // which has its own 409 and message.
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM customers") + scalar("SELECT COUNT(*) FROM customer_groups"), "00");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM audit_logs WHERE path = '/api/customers/import'"), "0");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM app_config WHERE starts_with(key, 'reserved_codes_')"), "0");
}

TEST(ImportFailure, ACodeTakenMeanwhileAnswersConflictAndKeepsNothing) {
  reset();
  pool().query("INSERT INTO customers (id, code, name, created_at, updated_at) VALUES ('c41', 'KH000041', 'Cũ', 0, 0)");
  // The other session is this thread's, beside the reads that watch the import wait.
  db::AllowSecondAcquisition on_purpose;
  auto other = pool().begin();
  // This row is not committed yet, so the import can't see it and numbers its own two rows
  // KH000042 and KH000043. The unique check of the second then has to wait for this transaction to
  // end. Committed any earlier, the code would be seen and simply passed over.
  other.exec("INSERT INTO customers (id, code, name, created_at, updated_at) VALUES ('c_race', 'KH000043', 'Nơi khác', 0, 0)");
  auto import = std::async(std::launch::async, [] {
    return post("/api/customers/import", R"({"rows":[{"name":"Trước"},{"name":"Đụng mã"}]})");
  });
  // The import waits on the other transaction's uncommitted code before that one commits.
  bool waiting = false;
  // Waits up to ten seconds, 200 times 50 ms. The filter asks for a session that is blocked on a
  // lock while inserting customers; the insert of the other session above has a similar text but
  // waits for nothing.
  for (int i = 0; i < 200 && !waiting; ++i) {
    waiting = scalar("SELECT COUNT(*) FROM pg_stat_activity WHERE wait_event_type = 'Lock' AND "
                     "query LIKE 'INSERT INTO customers%'") != "0";
    if (!waiting) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // EXPECT and not ASSERT, because the commit below must be reached. Returning here would destroy
  // the future first, which waits for the import, while the import waits for the transaction held
  // by `other`.
  EXPECT_TRUE(waiting);
  other.commit();
  auto r = import.get();
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(error_of(r), "Mã 'KH000043' vừa được tạo ở nơi khác — hãy nhập lại");
  EXPECT_EQ(table("SELECT code FROM customers ORDER BY code"), "KH000041\nKH000043\n");
  // The run the import held goes back: the series goes on where it stood.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM app_config WHERE starts_with(key, 'reserved_codes_')"), "0");
  auto made = post("/api/customers", R"({"name":"Sau lần nhập hỏng"})");
  ASSERT_EQ(made.status, 200) << made.body;
  // The series follows the highest stored code, KH000043. KH000042, which the failed import had
  // meant to use, is not handed out to fill the gap.
  EXPECT_EQ(str(data_of(made), "code"), "KH000044");
}

// An import numbers its new rows with codes reserved before its long transaction: a product
// created from the form meanwhile waits for no more than that reservation, and every code stays
// distinct, the import's own ones consecutive.
TEST(ProductImport, FormCreationsDoNotWaitForARunningImport) {
  reset();
  constexpr int kRows = 10000;
  std::string body = "{\"rows\":[";
  for (int i = 0; i < kRows; ++i)
    body += (i ? "," : "") + std::string(R"({"name":"Nhập )") + std::to_string(i) + R"(","unit":"cái"})";
  body += "]}";
  const auto started = std::chrono::steady_clock::now();
  std::atomic<bool> import_done{false};
  // The thread uses body and import_done by reference. Both are declared before the future, whose
  // destructor waits for the thread, so they outlive it even when an assertion leaves the test
  // early.
  auto import = std::async(std::launch::async, [&] {
    auto r = post("/api/products/import", body);
    import_done = true;
    return r;
  });
  // The reservation is committed just before the import's own transaction begins.
  bool reserved = false;
  // Polls for at most thirty seconds and gives up sooner once the import has answered, since the
  // reservation is gone by then and could no longer be seen.
  for (int i = 0; i < 1200 && !reserved && !import_done; ++i) {
    reserved = scalar("SELECT COUNT(*) FROM app_config WHERE starts_with(key, 'reserved_codes_products_')") != "0";
    if (!reserved) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  ASSERT_TRUE(reserved);
  int ended_while_importing = 0;
  std::chrono::milliseconds slowest{0};
  for (int i = 0; i < 20; ++i) {
    const auto start = std::chrono::steady_clock::now();
    auto r = post("/api/products", R"({"name":"Từ form )" + std::to_string(i) + R"(","unit":"cái"})");
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    EXPECT_EQ(r.status, 200) << r.body;
    slowest = std::max(slowest, took);
    // Answered while the import's rows are not yet committed: the creation did not wait for it.
    if (scalar("SELECT COUNT(*) FROM products WHERE name LIKE 'Nhập %'") == "0") ++ended_while_importing;
  }
  EXPECT_GT(ended_while_importing, 0);
  auto r = import.get();
  const auto import_took =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  ASSERT_EQ(r.status, 200) << r.body.substr(0, 300);
  // A creation that waited for the import takes most of the import's time.
  EXPECT_LT(slowest.count() * 3, import_took.count())
      << "slowest creation " << slowest.count() << " ms beside an import of " << import_took.count() << " ms";
  EXPECT_EQ(num(data_of(r), "created"), kRows);

  EXPECT_EQ(scalar("SELECT COUNT(*) - COUNT(DISTINCT lower(code)) FROM products"), "0");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM products"), std::to_string(kRows + 20));
  // Numbers without repeats are consecutive when highest minus lowest plus one equals their count:
  // 1 to 10000 gives 10000 - 1 + 1. substring from 3 skips the letters HH, and the cast to text
  // turns the result into the word true.
  EXPECT_EQ(scalar("SELECT (MAX(n) - MIN(n) + 1 = COUNT(*))::text FROM (SELECT substring(code from 3)::bigint AS n "
                   "FROM products WHERE name LIKE 'Nhập %') x"),
            "true");
  // The settled reservation leaves nothing behind: the next code follows the highest one stored.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM app_config WHERE key LIKE 'reserved\\_codes\\_%'"), "0");
  auto next = post("/api/products", R"({"name":"Sau cùng","unit":"cái"})");
  ASSERT_EQ(next.status, 200) << next.body;
  // The expected code is worked out from the other products, leaving out the one just made: with
  // 10020 as the highest number it would be HH010021.
  EXPECT_EQ(str(data_of(next), "code"),
            "HH" + scalar("SELECT lpad((MAX(substring(code from 3)::bigint) + 1)::text, 6, '0') FROM products WHERE "
                          "code <> $1",
                          {str(data_of(next), "code")}));
}

// A dry run writes its rows before it rolls them back: it numbers them as a real import does,
// from a run reserved ahead, so that records created from the form meanwhile take codes past
// them and wait neither for the series nor for the rows the dry run has not yet rolled back.
TEST(ImportDryRun, FormCreationsBesideItDoNotWaitForIt) {
  struct Case {
    std::string kind, prefix, row_fields;
  };
  // row_fields goes into both the imported rows and the form's body, because a product needs a
  // unit while the other two kinds do with a name.
  const Case cases[] = {
      {"suppliers", "NCC", ""}, {"customers", "KH", ""}, {"products", "HH", R"(,"unit":"cái")"}};
  constexpr int kRows = 20000;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    reset();
    std::string body = R"({"dry_run":true,"rows":[)";
    for (int i = 0; i < kRows; ++i)
      body += (i ? "," : "") + std::string(R"({"name":"Nhập )") + std::to_string(i) + "\"" + c.row_fields + "}";
    body += "]}";
    // The dry run's own transaction, open with rows it has written (the form's ones commit at once).
    const std::string table = c.kind == "products" ? "product" : c.kind;
    auto dry_run_writing = [&] {
      // The query column keeps a session's latest statement even when it is between two
      // statements, hence both states. A form creation that has committed is plain idle and does
      // not match, and the session asking is left out by its pid.
      return scalar("SELECT COUNT(*) FROM pg_stat_activity WHERE pid <> pg_backend_pid() AND "
                    "state IN ('active', 'idle in transaction') AND query LIKE $1",
                    {"INSERT INTO " + table + "%"}) != "0";
    };
    const auto started = std::chrono::steady_clock::now();
    std::atomic<bool> import_done{false};
    auto import = std::async(std::launch::async, [&] {
      auto r = post("/api/" + c.kind + "/import", body);
      import_done = true;
      return r;
    });
    bool writing = false;
    for (int i = 0; i < 2400 && !writing && !import_done; ++i) {
      writing = dry_run_writing();
      if (!writing) std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    ASSERT_TRUE(writing);
    bool first_answered_during_it = false;
    std::chrono::milliseconds slowest{0};
    for (int i = 0; i < 20; ++i) {
      const auto start = std::chrono::steady_clock::now();
      auto r = post("/api/" + c.kind, R"({"name":"Từ form )" + std::to_string(i) + "\"" + c.row_fields + "}");
      const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
      EXPECT_EQ(r.status, 200) << r.body;
      slowest = std::max(slowest, took);
      // A creation that waited for the dry run answers only once its rows are rolled back.
      if (i == 0) first_answered_during_it = dry_run_writing();
    }
    auto r = import.get();
    const auto dry_run_took =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    ASSERT_EQ(r.status, 200) << r.body.substr(0, 300);
    std::printf("%s: slowest of 20 form creations %lld ms beside a %d-row dry run of %lld ms\n", c.kind.c_str(),
                static_cast<long long>(slowest.count()), kRows, static_cast<long long>(dry_run_took.count()));
    EXPECT_TRUE(first_answered_during_it);
    // A creation that waited takes most of the dry run's time.
    EXPECT_LT(slowest.count() * 3, dry_run_took.count());
    const auto data = data_of(r);
    EXPECT_EQ(num(data, "created"), kRows);
    // The dry run numbers its rows from the start of the series, as a real import into an empty
    // table would.
    EXPECT_EQ(str(data.find("rows")->as_array()[0], "code"), c.prefix + "000001");
    // The dry run keeps nothing and gives its run back; the forms' records stay, all distinct.
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM " + c.kind + " WHERE name LIKE 'Nhập %'"), "0");
    EXPECT_EQ(scalar("SELECT COUNT(DISTINCT lower(code)) FROM " + c.kind + " WHERE name LIKE 'Từ form %'"), "20");
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM app_config WHERE starts_with(key, 'reserved_codes_')"), "0");
  }
}

// A run reserved by an import that a crash ended stays behind it; the next start removes it,
// says so in the log, and the series goes on from the codes stored.
TEST(ImportCodes, ARunLeftByACrashIsGoneAfterAStart) {
  reset();
  ASSERT_EQ(post("/api/suppliers", R"({"name":"Trước"})").status, 200);
  // Plants two runs by hand as if their imports had died, one for suppliers up to 5000 and one for
  // another series, so that the removal at start is seen to cover more than one kind.
  pool().query("INSERT INTO app_config (key, value, updated_at) VALUES "
               "('reserved_codes_suppliers_5000', '5000', 0), ('reserved_codes_product_groups_40', '40', 0)");
  auto before = post("/api/suppliers", R"({"name":"Giữa"})");
  ASSERT_EQ(before.status, 200) << before.body;
  // While the run is there, it is respected: the new supplier gets the number after 5000, although
  // the highest stored code is far lower.
  EXPECT_EQ(str(data_of(before), "code"), "NCC005001");
  // Without this delete the series would go on from NCC005001, and the last check could not tell a
  // removed run from one still held.
  pool().query("DELETE FROM suppliers WHERE name = 'Giữa'");
  live().restart();
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM app_config WHERE starts_with(key, 'reserved_codes_')"), "0");
  EXPECT_EQ(live().process().count_in_log("Bỏ 2 dải mã giữ chỗ của lần nhập không còn chạy: "), 1)
      << live().process().log();
  // The test servers run with NO_COLOR=1: their logs, piped to a file, carry no colour codes.
  EXPECT_EQ(live().process().log().find("\x1b["), std::string::npos);
  auto after = post("/api/suppliers", R"({"name":"Sau"})");
  ASSERT_EQ(after.status, 200) << after.body;
  // With the run gone and the supplier Giữa deleted, the one from the start of the case is the
  // highest left, so the next number is 2.
  EXPECT_EQ(str(data_of(after), "code"), "NCC000002");
}

}  // namespace
}  // namespace korvani::test::imports_test
