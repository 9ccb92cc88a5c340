// Customers and their groups over real HTTP against the real database: codes, lists with
// debts and the own-customers rule, details with overdue figures, the opening-debt rules
// and deletion that falls back to deactivation.
#include <gtest/gtest.h>

#include <cstdint>

#include "api/api_support.h"
#include "server/db/pool.h"
#include "server/handlers/partners.h"
#include "server/ids.h"
#include "server/json/partner_records.h"
#include "server/time.h"

namespace korvani::test::customers_test {
namespace {

// Checks the customer and group routes by creating records over HTTP, bending them with direct SQL
// into states such as inactive, recoded or indebted, and reading the answers back through the
// routes or the tables. Debt here is built from the opening balance, order totals and receipts,
// and the same figure drives the list, the overdue amounts and the refusal to deactivate. The
// database and its app_config settings are shared, so tests clear or deactivate what could disturb
// them, give their rows searchable codes and set the settings they rely on before use.
KORVANI_LIVE_SERVER();

// An upsert, so it works whether or not the key is already stored. The change stays after the test
// ends, which is why tests set a value back when they are done.
void set_setting(const std::string& key, const std::string& value) {
  pool().query("INSERT INTO app_config (key, value, updated_at) VALUES ($1, $2, 0) "
               "ON CONFLICT (key) DO UPDATE SET value = EXCLUDED.value",
               {key, value});
}

// Checks for status 200 and a `data` member, then returns a copy, since the parsed document ends
// with this function. If `data` is missing, the failure is recorded and an empty array stands in
// for it instead of a null pointer being read.
json::Value ok_data(const HttpResult& r) {
  EXPECT_EQ(r.status, 200) << r.body;
  auto v = parse_json(r.body);
  auto* d = v.find("data");
  EXPECT_NE(d, nullptr) << r.body;
  return d ? *d : json::Value::array();
}
json::Value create(const std::string& body) { return ok_data(api("POST", "/api/customers", body, token())); }
// The name is pasted into the JSON as it is, so it must hold no quotes or backslashes.
std::string create_id(const std::string& name) { return str(create(R"({"name":")" + name + R"("})"), "id"); }

// Uses fixed ids with ON CONFLICT DO NOTHING, so the row helpers can call it every time without
// caring which test ran before.
void ensure_basics() {
  pool().query("INSERT INTO warehouses (id, code, name, created_at, updated_at) VALUES ('w_c', 'KC', 'Kho', 0, 0) "
               "ON CONFLICT DO NOTHING");
  pool().query("INSERT INTO accounts (id, code, name, type, created_at, updated_at) VALUES ('acc_c', 'TC', 'Quỹ', "
               "'cash', 0, 0) ON CONFLICT DO NOTHING");
}
// Total and remaining are separate on purpose: customer debt follows the total, overdue figures
// follow what remains. An order with total 2,500 and remaining 0 still adds 2,500 to the debt
// unless a receipt offsets it.
std::string order(const std::string& customer, double total, std::int64_t date, double remaining) {
  ensure_basics();
  auto id = new_ulid();
  pool().query("INSERT INTO sale_orders (id, order_no, order_date, customer_id, warehouse_id, total, remaining, "
               "created_at, updated_at) VALUES ($1, $1, $2, $3, 'w_c', $4, $5, 0, 0)",
               {id, date, customer, total, remaining});
  return id;
}
// Inserted directly with no allocation to an order. It lowers the customer's debt by the amount,
// below zero if nothing was owed, and counts as a document that freezes the opening balance.
void receipt(const std::string& customer, double amount) {
  ensure_basics();
  auto id = new_ulid();
  pool().query("INSERT INTO receipts (id, receipt_no, receipt_date, account_id, amount, entity_id, receipt_type, "
               "created_at) VALUES ($1, $1, 100, 'acc_c', $2, $3, 'customer', 0)",
               {id, amount, customer});
}

// ---- groups ----

TEST(CustomerGroups, GeneratedAndTypedCodesAndTheirRefusals) {
  // Customers are detached before the groups go, so no member still points to a deleted group. The
  // table has to be empty for the next generated code to be NKH001.
  pool().query("UPDATE customers SET customer_group_id = NULL");
  pool().query("DELETE FROM customer_groups");
  auto made = [](const std::string& body) { return ok_data(api("POST", "/api/customer-groups", body, token())); };
  auto first = made(R"({"name":"  Khách lẻ  "})");
  // The name was sent with spaces around it and must be stored without them; the code was not sent
  // at all and is generated.
  EXPECT_EQ(str(first, "code"), "NKH001");
  EXPECT_EQ(str(first, "name"), "Khách lẻ");
  EXPECT_GT(first.find("created_at")->as_i64(), 0);

  // NKH007 leaves a gap after 001, and `abc` does not fit the pattern. The next code is the
  // highest matching number plus one, 008, so gaps are not filled and odd codes are passed over.
  pool().query("INSERT INTO customer_groups (id, code, name, created_at) VALUES ('g7', 'NKH007', 'Bảy', 1), "
               "('gabc', 'abc', 'Chữ', 1)");
  // A code of spaces only counts as not given, so one is generated.
  EXPECT_EQ(str(made(R"({"name":"Sỉ","code":"   "})"), "code"), "NKH008");
  // A typed code loses its outer spaces but keeps its letter case.
  EXPECT_EQ(str(made(R"({"name":"VIP","code":"  vip "})"), "code"), "vip");
  pool().query("INSERT INTO customer_groups (id, code, name, created_at) VALUES ('g999', 'NKH999', 'Chín', 1)");
  // Three digits is the least width, not a limit: 999 is followed by 1000.
  EXPECT_EQ(str(made(R"({"name":"Nghìn"})"), "code"), "NKH1000");
  // A typed code of the pattern but far too long for any integer does not break the next code.
  pool().query("INSERT INTO customer_groups (id, code, name, created_at) VALUES ('glong', "
               "'NKH99999999999999999999999', 'Dài', 1)");
  // The stored run of nines plus one becomes a 1 followed by zeros, one digit longer. Reading the
  // number into a 64-bit integer would fail on it.
  EXPECT_EQ(str(made(R"({"name":"Sau dài"})"), "code"), "NKH100000000000000000000000");

  struct Refusal {
    std::string method, path, body, error;
    int status;
  };
  // Codes clash regardless of letter case: `nkh001` meets NKH001 and `ABC` meets abc. The message
  // repeats the code as typed, not as stored. An unknown group answers 404 with or without a code
  // in the body.
  const Refusal refused[] = {
      {"POST", "/api/customer-groups", R"({"name":"  "})", "Vui lòng nhập tên", 400},
      {"POST", "/api/customer-groups", R"({"name":"A","code":"nkh001"})", "Mã nhóm khách hàng 'nkh001' đã tồn tại", 400},
      {"PUT", "/api/customer-groups/g7", R"({"name":"A","code":"ABC"})", "Mã nhóm khách hàng 'ABC' đã tồn tại", 400},
      {"PUT", "/api/customer-groups/none", R"({"name":"A"})", "Không tìm thấy nhóm khách hàng", 404},
      {"PUT", "/api/customer-groups/none", R"({"name":"A","code":"Z9"})", "Không tìm thấy nhóm khách hàng", 404},
      {"DELETE", "/api/customer-groups/none", "", "Không tìm thấy nhóm khách hàng", 404},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.method + " " + c.path + " " + c.body);
    auto r = api(c.method, c.path, c.body, token());
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(error_of(r), c.error);
  }

  // Its own code in other letters is no conflict; an update without code keeps the code.
  auto renamed = api("PUT", "/api/customer-groups/g7", R"({"name":" Bảy mới ","code":"nkh007"})", token());
  // The whole body is compared, so the answer to an update carries only the id and the trimmed
  // name, not the code.
  EXPECT_EQ(renamed.body, R"({"data":{"id":"g7","name":"Bảy mới"}})");
  api("PUT", "/api/customer-groups/g7", R"({"name":"Bảy","code":" "})", token());
  // The blank code in the last update changed nothing, and the lower-case spelling from the update
  // before it was stored.
  EXPECT_EQ(pool().query("SELECT code, name FROM customer_groups WHERE id = 'g7'")[0].str(0), "nkh007");

  // A group with one inactive member cannot go; once the member moves it can.
  auto member = create_id("Thành viên");
  // The member is made inactive to show that the check counts every member, not just those a
  // default list would show.
  pool().query("UPDATE customers SET customer_group_id = 'g7', is_active = FALSE WHERE id = $1", {member});
  auto blocked = api("DELETE", "/api/customer-groups/g7", "", token());
  EXPECT_EQ(blocked.status, 409);
  EXPECT_EQ(error_of(blocked), "Không xoá được nhóm đang có khách hàng");
  // Moving the member to another group is enough to free this one; the customer need not be
  // deleted.
  pool().query("UPDATE customers SET customer_group_id = 'gabc' WHERE id = $1", {member});
  auto gone = api("DELETE", "/api/customer-groups/g7", "", token());
  EXPECT_EQ(gone.body, R"({"message":"Đã xoá"})");
}

// Walks the supplier groups through the same rules, with the prefix NNCC and supplier wording in
// the messages. Suppliers are detached first, so the numbering can start again at 001.
TEST(SupplierGroups, HaveTheirOwnPrefixAndWords) {
  pool().query("UPDATE suppliers SET supplier_group_id = NULL");
  pool().query("DELETE FROM supplier_groups");
  auto g = ok_data(api("POST", "/api/supplier-groups", R"({"name":"Nhập khẩu"})", token()));
  EXPECT_EQ(str(g, "code"), "NNCC001");
  auto dup = api("POST", "/api/supplier-groups", R"({"name":"X","code":"nncc001"})", token());
  EXPECT_EQ(error_of(dup), "Mã nhóm nhà cung cấp 'nncc001' đã tồn tại");
  const std::string id = str(g, "id");
  // On a database where this supplier already exists, the conflict branch still moves it into the
  // new group; doing nothing there would leave the group empty and the deletion below would
  // succeed.
  pool().query("INSERT INTO suppliers (id, code, name, supplier_group_id, created_at, updated_at) "
               "VALUES ('sg_member', 'SGM', 'NCC nhóm', $1, 0, 0) ON CONFLICT (id) DO UPDATE SET supplier_group_id = $1",
               {id});
  auto blocked = api("DELETE", "/api/supplier-groups/" + id, "", token());
  EXPECT_EQ(blocked.status, 409);
  EXPECT_EQ(error_of(blocked), "Không xoá được nhóm đang có nhà cung cấp");
  EXPECT_EQ(error_of(api("PUT", "/api/supplier-groups/none", R"({"name":"A"})", token())),
            "Không tìm thấy nhóm nhà cung cấp");
  // With its only member detached, the group that was just refused can be deleted.
  pool().query("UPDATE suppliers SET supplier_group_id = NULL WHERE id = 'sg_member'");
  EXPECT_EQ(api("DELETE", "/api/supplier-groups/" + id, "", token()).body, R"({"message":"Đã xoá"})");
}

// ---- creation ----

TEST(CustomerCreate, CodesNamesAndTheOpeningDate) {
  // Set explicitly because the first half depends on typed codes being ignored, and the setting
  // may hold another value from before.
  set_setting("allow_manual_master_codes", "false");
  // Three shapes of code: padded, unpadded and one with a trailing letter. KH12 counts as 12
  // although it is short, while KH9x does not match the pattern and is left out of the numbering.
  pool().query("INSERT INTO customers (id, code, name, created_at, updated_at) VALUES "
               "('k7', 'KH000007', 'Bảy', 0, 0), ('k12', 'KH12', 'Mười hai', 0, 0), ('kx', 'KH9x', 'Lạ', 0, 0) "
               "ON CONFLICT DO NOTHING");
  // Customers from other tests may still be in the table, so the highest number is read with the
  // same pattern instead of being assumed.
  const auto max_before = pool().query("SELECT MAX(CAST(SUBSTRING(code FROM 3) AS BIGINT)) FROM customers "
                                       "WHERE code ~ '^KH[0-9]+$'")[0].i64(0);
  auto c = create(R"({"name":"  Chị Ân  ","code":"TYPED1","customer_group_id":"  ","address":null,"group":"x"})");
  char expected[32];
  // Pads to six digits: if the highest number is 12, the expected code is KH000013.
  std::snprintf(expected, sizeof expected, "KH%06lld", static_cast<long long>(max_before + 1));
  EXPECT_EQ(str(c, "code"), expected);  // typed codes are ignored while the setting is off
  EXPECT_EQ(str(c, "name"), "Chị Ân");
  // A group id of blanks is stored as no group, and the unknown key `group` in the body is ignored
  // rather than refused.
  EXPECT_TRUE(c.find("customer_group_id")->is_null());
  EXPECT_TRUE(c.find("address")->is_null());
  EXPECT_TRUE(c.find("is_active")->as_bool());
  EXPECT_EQ(num(c, "current_debt"), 0);
  EXPECT_EQ(c.find("overdue_amount"), nullptr);  // only the detail carries overdue figures

  set_setting("allow_manual_master_codes", "true");
  auto typed = create(R"({"name":"Gõ mã","code":"  vip-01 ","opening_balance":500000})");
  EXPECT_EQ(str(typed, "code"), "vip-01");
  EXPECT_EQ(num(typed, "opening_balance"), 500000);
  // The part of the opening debt still unpaid starts equal to the opening balance, and with no
  // documents that is also the current debt.
  EXPECT_EQ(num(typed, "opening_remaining"), 500000);
  EXPECT_EQ(num(typed, "current_debt"), 500000);

  const auto now = unix_now();
  // First second of the next business day, so it is the earliest opening date that counts as
  // future. One second less is accepted further down.
  const auto tomorrow = business_day_start(now) + kSecondsPerDay;
  struct Refusal {
    std::string body, error;
    int status;
  };
  // VIP-01 clashes with the vip-01 created above despite the letter case. The answer is 409 here,
  // while the groups answer 400 for the same kind of clash.
  const Refusal refused[] = {
      {R"({"name":"   "})", "Vui lòng nhập tên", 400},
      {R"({"name":"B","code":"VIP-01"})", "Mã khách hàng 'VIP-01' đã tồn tại", 409},
      {R"({"name":"B","opening_balance_date":)" + std::to_string(tomorrow) + "}",
       "Ngày xác nhận công nợ đầu kỳ không được ở tương lai", 400},
      {R"({"name":"B","customer_group_id":"no-such-group"})", "Nhóm khách hàng hoặc nhân viên phụ trách không tồn tại",
       400},
      {R"({"name":"B","sales_employee_id":"no-such-user"})", "Nhóm khách hàng hoặc nhân viên phụ trách không tồn tại",
       400},
  };
  // Compared before and after the refusals to prove that none of them left a half-made customer
  // behind.
  const auto count = [] { return pool().query("SELECT COUNT(*) FROM customers")[0].i64(0); };
  const auto before = count();
  for (const auto& r : refused) {
    SCOPED_TRACE(r.body);
    auto res = api("POST", "/api/customers", r.body, token());
    EXPECT_EQ(res.status, r.status);
    EXPECT_EQ(error_of(res), r.error);
  }
  EXPECT_EQ(count(), before);
  // A missing name is an unreadable body and gives 422, while a name of blanks is read and then
  // refused with 400.
  EXPECT_EQ(api("POST", "/api/customers", "{}", token()).status, 422);
  EXPECT_EQ(api("POST", "/api/customers", R"({"name":"A","credit_days":30.5})", token()).status, 422);
  // 3,000,000,000 does not fit a signed 32-bit integer, whose largest value is 2,147,483,647; it
  // must be refused, not wrapped round.
  EXPECT_EQ(api("POST", "/api/customers", R"({"name":"A","credit_days":3000000000})", token()).status, 422);

  auto last_moment = create(R"({"name":"Hôm nay","opening_balance_date":)" + std::to_string(tomorrow - 1) + "}");
  EXPECT_EQ(last_moment.find("opening_balance_date")->as_i64(), tomorrow - 1);
  // A negative date is not an error: the customer is created with no opening date.
  EXPECT_TRUE(create(R"({"name":"Âm","opening_balance_date":-5})").find("opening_balance_date")->is_null());
  set_setting("allow_manual_master_codes", "false");
}

// ---- list ----

TEST(CustomerList, PagingFiltersSortAndSearch) {
  // Searches such as `an` cover the whole table, so customers from other tests are made inactive
  // to keep them out of the default list.
  pool().query("UPDATE customers SET is_active = FALSE");
  pool().query("INSERT INTO customer_groups (id, code, name, created_at) VALUES ('gl', 'GL', 'Nhóm list', 1) "
               "ON CONFLICT DO NOTHING");
  struct Seed {
    std::string id, code, name, phone;
    bool active;
    std::optional<std::string> group;
  };
  // The rows differ in what a case looks at: l2 has `an` only in its phone, l4 is the inactive
  // one, and l1 and l4 share the group.
  const Seed seeds[] = {
      {"l1", "LST-A", "Ông Ân", "0901", true, "gl"},
      {"l2", "LST-B", "Bà Bình", "0an2", true, std::nullopt},
      {"l3", "LST-C", "Cô Chi", "0903", true, std::nullopt},
      {"l4", "LST-D", "Dũng", "0904", false, "gl"},
  };
  for (const auto& s : seeds)
    pool().query("INSERT INTO customers (id, code, name, phone, is_active, customer_group_id, opening_balance, "
                 "created_at, updated_at) VALUES ($1, $2, $3, $4, $5, $6, 100, 0, 0)",
                 {s.id, s.code, s.name, s.phone, s.active, s.group});
  // Total 2,500 with nothing remaining, so the debt checked at the end shows which of the two
  // columns counts.
  order("l1", 2500, 100, 0);

  // Only the customers seeded here: every query searches their code unless it searches itself.
  auto codes = [](const std::string& query) {
    // Queries that bring their own search are sent as they are. For the others the LST- search is
    // put in front and the leading question mark of the query is cut off by substr(1).
    const bool searches = query.find("search=") != std::string::npos;
    const std::string path = searches      ? "/api/customers" + query
                             : query.empty() ? "/api/customers?search=LST-"
                                             : "/api/customers?search=LST-&" + query.substr(1);
    auto r = api("GET", path, "", token());
    EXPECT_EQ(r.status, 200) << r.body;
    auto v = parse_json(r.body);
    std::string out;
    for (const auto& row : v.find("data")->as_array()) out += (out.empty() ? "" : ",") + str(row, "code");
    // Page and limit come from the answer, not the request, so a case also shows how out-of-range
    // values were corrected.
    return out + " total=" + std::to_string(v.find("total")->as_i64()) + " page=" +
           std::to_string(v.find("page")->as_i64()) + " limit=" + std::to_string(v.find("limit")->as_i64());
  };
  struct Case {
    std::string query, expected;
  };
  // A limit is held between 1 and 5,000 and a page is at least 1, so limit=0 gives one row. The
  // largest 64-bit page times 5,000 would overflow as an offset, yet it must answer with an empty
  // page. Only lower-case `desc` reverses the order: `DESC` sorts names upwards. A blank group id
  // is no filter, but ` gl` is matched with its space and finds nothing. all=true overrides
  // is_active.
  const Case cases[] = {
      {"", "LST-A,LST-B,LST-C total=3 page=1 limit=20"},
      {"?all=true", "LST-A,LST-B,LST-C,LST-D total=4 page=1 limit=20"},
      {"?is_active=false", "LST-D total=1 page=1 limit=20"},
      {"?is_active=false&all=true", "LST-A,LST-B,LST-C,LST-D total=4 page=1 limit=20"},
      {"?limit=0", "LST-A total=3 page=1 limit=1"},
      {"?limit=100000&page=-3", "LST-A,LST-B,LST-C total=3 page=1 limit=5000"},
      {"?limit=2&page=2", "LST-C total=3 page=2 limit=2"},
      {"?limit=5000&page=9223372036854775807", " total=3 page=9223372036854775807 limit=5000"},
      {"?sort_by=name&sort_dir=desc", "LST-A,LST-C,LST-B total=3 page=1 limit=20"},
      {"?sort_by=name&sort_dir=DESC", "LST-B,LST-C,LST-A total=3 page=1 limit=20"},
      {"?sort_by=created_at&sort_dir=desc", "LST-A,LST-B,LST-C total=3 page=1 limit=20"},
      {"?sort_by=phone&sort_dir=desc", "LST-B,LST-C,LST-A total=3 page=1 limit=20"},
      {"?search=an", "LST-A,LST-B total=2 page=1 limit=20"},
      {"?search=lst-c", "LST-C total=1 page=1 limit=20"},
      {"?group_id=gl&all=true", "LST-A,LST-D total=2 page=1 limit=20"},
      {"?group_id=%20%20", "LST-A,LST-B,LST-C total=3 page=1 limit=20"},
      {"?group_id=%20gl", " total=0 page=1 limit=20"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    EXPECT_EQ(codes(c.query), c.expected);
  }
  const auto found = parse_json(api("GET", "/api/customers?search=LST-A", "", token()).body);
  const auto& rows = found.find("data")->as_array();
  // Guards the rows[0] reads below, which would be out of range on an empty result.
  ASSERT_EQ(rows.size(), 1u);
  // Opening 100 plus the order total 2,500; the order's remaining of 0 plays no part.
  EXPECT_EQ(num(rows[0], "current_debt"), 2600);
  EXPECT_EQ(str(rows[0], "customer_group_name"), "Nhóm list");
  EXPECT_EQ(api("GET", "/api/customers?page=x", "", token()).status, 400);
}

// Three customers are told apart by their sales employee: the signed-in user, a colleague and
// nobody. The user's list holds one, the administrator-style token lists all three.
TEST(CustomerList, StaffWithoutSalesReportsSeeOnlyTheirOwnCustomers) {
  auto staff = sign_in(create_user("ban.hang.kh", "sales"));
  auto other = create_user("ban.hang.khac", "sales");
  // Rows with these codes may be left from an earlier run; inactive ones drop out of the default
  // list and cannot change the counts.
  pool().query("UPDATE customers SET is_active = FALSE WHERE code LIKE 'OWN-%'");
  const std::string mine = create_id("Của tôi"), theirs = create_id("Của người khác"), nobody = create_id("Không ai");
  pool().query("UPDATE customers SET code = 'OWN-1', sales_employee_id = $2 WHERE id = $1", {mine, staff.id});
  pool().query("UPDATE customers SET code = 'OWN-2', sales_employee_id = $2 WHERE id = $1", {theirs, other.id});
  pool().query("UPDATE customers SET code = 'OWN-3' WHERE id = $1", {nobody});

  // Packs two figures into one number, rows times 100 plus the reported total. 101 means one row
  // and a total of one; if the rows were narrowed but the total were not, it would read 103.
  auto listed = [](const std::string& tok) {
    auto v = parse_json(api("GET", "/api/customers?search=OWN-", "", tok).body);
    return v.find("data")->as_array().size() * 100 + static_cast<std::size_t>(v.find("total")->as_i64());
  };
  EXPECT_EQ(listed(staff.access_token), 101u);
  EXPECT_EQ(listed(token()), 303u);
  // The detail is not narrowed.
  EXPECT_EQ(api("GET", "/api/customers/" + theirs, "", staff.access_token).status, 200);

  // A right to every salesperson's figures lifts the rule.
  pool().query("INSERT INTO role_permissions (role, feature, allowed, can_add, can_edit, can_delete, updated_at) "
               "VALUES ('sales', 'reports.all_sales', TRUE, FALSE, FALSE, FALSE, 0) "
               "ON CONFLICT (role, feature) DO UPDATE SET allowed = TRUE");
  // The same access token as before now sees all three, so the right is looked up again without a
  // new sign-in.
  EXPECT_EQ(listed(staff.access_token), 303u);
  // The right belongs to the role, not to this user, so leaving it on would lift the rule for
  // sales staff in other tests.
  pool().query("UPDATE role_permissions SET allowed = FALSE WHERE role = 'sales' AND feature = 'reports.all_sales'");
}

// ---- detail ----

TEST(CustomerDetail, OverdueFiguresAndNotFound) {
  // Order dates are counted back from one reading of the clock, so the ages within a row stay in
  // step with each other.
  const auto now = unix_now();
  const auto day = kSecondsPerDay;
  auto missing = api("GET", "/api/customers/no-such-id", "", token());
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(error_of(missing), "Không tìm thấy khách hàng");

  struct Case {
    std::string name;
    // 0 means the customer has no term of its own, and the 30-day default applies.
    std::int32_t credit_days;
    double opening;
    std::vector<std::pair<std::int64_t, double>> orders;  // (order date, total = remaining)
    double amount;
    std::int64_t count, days;
  };
  // Days late are the age minus the term, cut to whole days: 75.9 - 30 = 45.9 gives 45. In the
  // capped row 1,000,000 is late but the debt is 600,000 + 400,000 - 400,000 = 600,000, so that is
  // the amount, while both orders count and the oldest sets 50 - 30 = 20 days. With an opening of
  // -2,000,000 the debt is negative and nothing is overdue.
  const Case cases[] = {
      {"no orders", 0, 0, {}, 0, 0, 0},
      {"30-day default, 45.9 days late", 0, 0, {{now - 30 * day - 45 * day - day * 9 / 10, 700000}}, 700000, 1, 45},
      {"own 10-day term", 10, 0, {{now - 11 * day, 300000}, {now - 5 * day, 200000}}, 300000, 1, 1},
      {"capped by the debt", 0, -400000, {{now - 40 * day, 600000}, {now - 50 * day, 400000}}, 600000, 2, 20},
      {"customer holds credit", 0, -2000000, {{now - 40 * day, 600000}}, 0, 0, 0},
      {"remaining of 0.01 is settled", 0, 0, {{now - 40 * day, 0.01}}, 0, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto id = create_id("Quá hạn");
    // Term and opening are written directly, so each row can combine any values, including
    // negative openings, without passing the create route.
    pool().query("UPDATE customers SET credit_days = $2, opening_balance = $3 WHERE id = $1",
                 {id, c.credit_days, c.opening});
    for (const auto& [date, total] : c.orders) order(id, total, date, total);
    auto d = ok_data(api("GET", "/api/customers/" + id, "", token()));
    EXPECT_NEAR(num(d, "overdue_amount"), c.amount, 1e-6);
    EXPECT_EQ(d.find("overdue_orders")->as_i64(), c.count);
    EXPECT_EQ(d.find("overdue_days")->as_i64(), c.days);
    // The expected debt is the opening plus every order, late or not, with no cap. It keeps even
    // the 0.01 that the overdue figures treat as settled.
    double debt = c.opening;
    for (const auto& o : c.orders) debt += o.second;
    EXPECT_NEAR(num(d, "current_debt"), debt, 1e-6);
  }
}

// Twelve customers share a tax code, with creation times rising with their ids. Leaving out tax100
// leaves eleven, and the answer stops at ten, so tax111 is missing.
TEST(CustomerTaxCheck, OtherHoldersOldestFirst) {
  // The ids below are fixed, so rows from an earlier run must go first or the inserts would
  // collide.
  pool().query("DELETE FROM customers WHERE tax_code = 'MST-T'");
  for (int i = 0; i < 12; ++i)
    pool().query("INSERT INTO customers (id, code, name, tax_code, created_at, updated_at) VALUES ($1, $1, $1, "
                 "'MST-T', $2, 0)",
                 {"tax" + std::to_string(100 + i), 1000 + i});
  auto ids = [](const std::string& query) {
    std::string out;
    const auto rows = ok_data(api("GET", "/api/customer-tax-check" + query, "", token()));
    for (const auto& row : rows.as_array())
      out += str(row, "id") + ",";
    return out;
  };
  // Blank text finds nothing instead of matching customers without a tax code. The next check
  // shows that letter case counts, unlike with customer codes.
  EXPECT_EQ(ids("?tax_code=%20%20"), "");
  EXPECT_EQ(ids("?tax_code=mst-t"), "");
  EXPECT_EQ(ids("?tax_code=MST-T&exclude_id=tax100"),
            "tax101,tax102,tax103,tax104,tax105,tax106,tax107,tax108,tax109,tax110,");
  // A blank tax_code is an empty answer, but leaving the parameter out is a bad request.
  EXPECT_EQ(api("GET", "/api/customer-tax-check", "", token()).status, 400);
}

// ---- update ----

TEST(CustomerUpdate, MergesFieldsAndKeepsTheOpeningDebtHonest) {
  // With typed codes off, the `code` sent in an edit below must be ignored rather than refused.
  set_setting("allow_manual_master_codes", "false");
  pool().query("INSERT INTO customer_groups (id, code, name, created_at) VALUES ('gu', 'GU', 'Nhóm sửa', 1) "
               "ON CONFLICT DO NOTHING");
  const auto id = str(create(R"({"name":"Sửa","address":"Cũ","customer_group_id":"gu","opening_balance":1000,
                                 "opening_balance_date":1000})"),
                      "id");
  auto put = [&](const std::string& body) { return api("PUT", "/api/customers/" + id, body, token()); };

  // An empty object is a valid edit and keeps the stored values, the opening date included.
  auto same = ok_data(put("{}"));
  EXPECT_EQ(str(same, "address"), "Cũ");
  EXPECT_EQ(str(same, "customer_group_name"), "Nhóm sửa");
  EXPECT_EQ(same.find("opening_balance_date")->as_i64(), 1000);

  // Absence, null and empty text act differently by field: the empty name is stored, a null
  // address keeps the old one, and an empty group id clears the group.
  auto edited = ok_data(put(R"({"name":"","address":null,"customer_group_id":"","opening_balance":1000.0005,
                                "code":"NEW"})"));
  EXPECT_EQ(str(edited, "name"), "");
  EXPECT_EQ(str(edited, "address"), "Cũ");
  EXPECT_TRUE(edited.find("customer_group_id")->is_null());
  EXPECT_NEAR(num(edited, "opening_balance"), 1000.0005, 1e-9);
  // The balance moved by only 0.0005, too little to count as a change of debt, so the new figure
  // is stored but the remaining part stays at 1,000.
  EXPECT_EQ(num(edited, "opening_remaining"), 1000);
  EXPECT_NE(str(edited, "code"), "NEW");

  // With no documents yet, the remaining part follows the new balance to 2,500. A null date clears
  // the stored date, unlike a null address, which is kept.
  auto without_docs = ok_data(put(R"({"opening_balance":2500,"opening_balance_date":null})"));
  EXPECT_EQ(num(without_docs, "opening_balance"), 2500);
  EXPECT_EQ(num(without_docs, "opening_remaining"), 2500);
  EXPECT_TRUE(without_docs.find("opening_balance_date")->is_null());

  // From here on the customer has a document, so the opening balance can no longer change. The
  // debt becomes 2,500 - 500 = 2,000, the figure quoted in the deactivation refusal below.
  receipt(id, 500);
  auto frozen = put(R"({"opening_balance":3500})");
  EXPECT_EQ(frozen.status, 409);
  EXPECT_EQ(error_of(frozen), "Không thể đổi công nợ đầu kỳ: khách hàng đã phát sinh giao dịch (đơn/phiếu)");

  struct Refusal {
    std::string path_id, body, error;
    int status;
  };
  // The last three rows target the real customer, so each must fail for its own reason and leave
  // the record as it was; that it is still active is checked after the loop.
  const Refusal refused[] = {
      {"no-such-id", "{}", "Không tìm thấy khách hàng", 404},
      {id, R"({"customer_group_id":"nope"})", "Nhóm khách hàng hoặc nhân viên phụ trách không tồn tại", 400},
      {id, R"({"opening_balance_date":)" + std::to_string(unix_now() + 2 * kSecondsPerDay) + "}",
       "Ngày xác nhận công nợ đầu kỳ không được ở tương lai", 400},
      {id, R"({"is_active":false})",
       "Không thể chuyển sang Ngừng giao dịch: khách hàng còn nợ 2.000 ₫. Thu/chi hoặc điều chỉnh công nợ về 0 "
       "trước khi ngừng giao dịch.",
       409},
  };
  for (const auto& r : refused) {
    SCOPED_TRACE(r.body);
    auto res = api("PUT", "/api/customers/" + r.path_id, r.body, token());
    EXPECT_EQ(res.status, r.status);
    EXPECT_EQ(error_of(res), r.error);
  }
  EXPECT_TRUE(ok_data(api("GET", "/api/customers/" + id, "", token())).find("is_active")->as_bool());

  // Already inactive: sending false again runs no check. A future date already stored is kept.
  pool().query("UPDATE customers SET is_active = FALSE, opening_balance_date = $2 WHERE id = $1",
               {id, unix_now() + 5 * kSecondsPerDay});
  // The 2,000 debt is still there, so this passes only because the customer is not being switched
  // from active to inactive.
  auto again = ok_data(put(R"({"is_active":false,"note":"ghi chú"})"));
  EXPECT_FALSE(again.find("is_active")->as_bool());
  EXPECT_EQ(str(again, "note"), "ghi chú");
  // The future-date rule looks at a date sent in the request; this edit sent none, so the stored
  // one stays and does not block the note.
  EXPECT_GT(again.find("opening_balance_date")->as_i64(), unix_now());

  set_setting("allow_manual_master_codes", "true");
  const auto other = create_id("Khác");
  pool().query("UPDATE customers SET code = 'TAKEN-1' WHERE id = $1", {other});
  // Another customer holds TAKEN-1, and the comparison ignores letter case on update just as on
  // creation.
  auto taken = put(R"({"code":"taken-1"})");
  EXPECT_EQ(error_of(taken), "Mã khách hàng 'taken-1' đã tồn tại");
  EXPECT_EQ(str(ok_data(put(R"({"code":"  Mine-9 "})")), "code"), "Mine-9");
  // Only the case differs from the customer's own code, so it is no clash and the new spelling is
  // stored.
  EXPECT_EQ(str(ok_data(put(R"({"code":"MINE-9"})")), "code"), "MINE-9");
  set_setting("allow_manual_master_codes", "false");
}

// ---- deletion ----

TEST(CustomerDelete, DeletesOrDeactivatesWithTheDocumentsThatHoldIt) {
  // The refusals near the end depend on this setting, so it is set rather than assumed.
  set_setting("block_deactivate_with_debt", "true");
  const auto free = create_id("Không chứng từ");
  EXPECT_EQ(api("DELETE", "/api/customers/" + free, "", token()).body,
            R"({"deleted":true,"message":"Đã xoá hẳn khách hàng"})");
  // The row is really gone, so a second request finds no customer instead of repeating the success
  // answer.
  auto again = api("DELETE", "/api/customers/" + free, "", token());
  EXPECT_EQ(again.status, 404);
  EXPECT_EQ(error_of(again), "Không tìm thấy khách hàng");

  const std::string message =
      "Khách hàng đã phát sinh giao dịch nên không xoá hẳn được — đã chuyển sang Ngừng giao dịch (lịch sử chứng từ "
      "được giữ nguyên).";

  // Named only by a quotation: listed.
  const auto quoted = create_id("Báo giá");
  pool().query("INSERT INTO quotations (id, quote_no, quote_date, customer_id, created_at, updated_at) "
               "VALUES ('q_del', 'BG-DEL', 100, $1, 0, 0)",
               {quoted});
  auto q = parse_json(api("DELETE", "/api/customers/" + quoted, "", token()).body);
  EXPECT_EQ(str(q, "message"), message);
  EXPECT_TRUE(q.find("deactivated")->as_bool());
  // Stops here if the list is empty, since the next line reads its first entry.
  ASSERT_EQ(q.find("refs")->as_array().size(), 1u);
  EXPECT_EQ(json::write(q.find("refs")->as_array()[0]), R"({"doc_type":"quotation","id":"q_del","no":"BG-DEL"})");
  EXPECT_EQ(q.find("refs_more")->as_i64(), 0);
  // The flag is read from the table as well, because the answer alone would not prove that the
  // change was saved.
  EXPECT_FALSE(pool().query("SELECT is_active FROM customers WHERE id = $1", {quoted})[0].boolean(0));

  // Named only by price history: counted, never listed. Deactivating twice answers the same.
  const auto priced = create_id("Giá");
  pool().query("INSERT INTO products (id, code, name, created_at, updated_at) VALUES ('p_del', 'P-DEL', 'Hàng', 0, 0) "
               "ON CONFLICT DO NOTHING");
  pool().query("INSERT INTO price_history (id, product_id, customer_id, txn_type, unit, unit_price, txn_date, "
               "created_at) VALUES ($1, 'p_del', $2, 'sale', 'cái', 10, 1, 1)",
               {new_ulid(), priced});
  // The second pass meets a customer who is already inactive but still referenced, and must give
  // the same body, not an error.
  for (int i = 0; i < 2; ++i) {
    auto p = api("DELETE", "/api/customers/" + priced, "", token());
    EXPECT_EQ(p.body, R"({"deactivated":true,"message":")" + message + R"(","refs":[],"refs_more":0})");
  }

  // Fourteen orders, paid off: three listed, newest first, eleven more.
  const auto busy = create_id("Nhiều đơn");
  // Totals of 0 leave no debt, so the balance check does not stop the deactivation. Dates run from
  // 100 to 113, which gives the list an order to follow.
  for (int i = 0; i < 14; ++i) order(busy, 0, 100 + i, 0);
  auto b = parse_json(api("DELETE", "/api/customers/" + busy, "", token()).body);
  const auto& refs = b.find("refs")->as_array();
  ASSERT_EQ(refs.size(), 3u);
  EXPECT_EQ(str(refs[0], "doc_type"), "sale");
  // 14 orders less the 3 listed leaves 11.
  EXPECT_EQ(b.find("refs_more")->as_i64(), 11);

  // A referenced customer with a balance either way stays active.
  const auto owing = create_id("Còn nợ");
  const auto prepaid = create_id("Trả trước");
  order(owing, 1500, 100, 1500);
  receipt(prepaid, 250000);
  struct Case {
    std::string id, words;
  };
  // A debt of 1,500 and a prepayment of 250,000 both block. The prepayment is a debt of -250,000,
  // but the message words it as a credit and shows it without the minus sign.
  for (const auto& c : {Case{owing, "còn nợ 1.500"}, Case{prepaid, "còn số dư trả trước 250.000"}}) {
    SCOPED_TRACE(c.words);
    auto r = api("DELETE", "/api/customers/" + c.id, "", token());
    EXPECT_EQ(r.status, 409);
    EXPECT_EQ(error_of(r), "Khách hàng đã phát sinh giao dịch nên không xoá hẳn được. Không thể chuyển sang Ngừng "
                           "giao dịch: khách hàng " +
                               c.words + " ₫. Thu/chi hoặc điều chỉnh công nợ về 0 trước khi ngừng giao dịch.");
    // The refusal must leave the customer active; neither deletion nor deactivation may have taken
    // place.
    EXPECT_TRUE(pool().query("SELECT is_active FROM customers WHERE id = $1", {c.id})[0].boolean(0));
  }
  // With the check off the same customer is deactivated.
  set_setting("block_deactivate_with_debt", "false");
  // Nothing about the debt has changed since the 409, so the setting alone makes the difference.
  EXPECT_EQ(api("DELETE", "/api/customers/" + owing, "", token()).status, 200);
  EXPECT_FALSE(pool().query("SELECT is_active FROM customers WHERE id = $1", {owing})[0].boolean(0));
  set_setting("block_deactivate_with_debt", "true");
}

// Computed columns such as the current debt may be absent from a query; the row reader then falls
// back to 0 or to no value. Stored columns such as the name are required, and their absence
// throws.
TEST(CustomerRows, AQueryWithoutTheComputedColumnsStillGivesAFullRecord) {
  const auto id = create_id("Thiếu cột");
  // The two names are selected as typed NULLs, so they are present but empty, while the debt, the
  // employee code and the no_credit flag are not in the result at all.
  auto rows = pool().query("SELECT id, code, name, address, phone, email, tax_code, customer_group_id, "
                           "sales_employee_id, note, credit_limit, credit_days, created_at, updated_at, is_active, "
                           "NULL::text AS customer_group_name, NULL::text AS sales_employee_name "
                           "FROM customers WHERE id = $1",
                           {id});
  auto record = handlers::read_customer_row(rows[0]);
  EXPECT_EQ(record.current_debt, 0);
  EXPECT_FALSE(record.sales_employee_code);
  EXPECT_FALSE(record.no_credit);
  // Selects only id and code, so the reader must fail loudly instead of building a record with
  // silently blank fields.
  auto lacking = pool().query("SELECT id, code FROM customers WHERE id = $1", {id});
  EXPECT_ANY_THROW(handlers::read_customer_row(lacking[0]));
}

}  // namespace
}  // namespace korvani::test::customers_test
