// Employee accounts over real HTTP against the real database: NV numbering, the login rules,
// the full and the limited list, edits, password resets and deletion versus deactivation.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <cctype>
#include <functional>
#include <map>
#include <thread>

#include "api/api_support.h"
#include "server/db/pool.h"
#include "server/handlers/employees.h"
#include "server/ids.h"
#include "support/pattern.h"

namespace korvani::test::employees_test {
namespace {

// Each test sets up accounts, sends requests with api() as a chosen caller, and compares the
// answer with the rows then read through pool(). The callers are long-lived: admin() and seller()
// are created at first use and kept, and owner() is signed in again after its password is set. The
// tests share one database, so fixture names and codes left by one stay visible to the next, and
// the numbering test has to come before any that adds codes. The deletion suite adds its own
// tables and a trigger to produce links to an account, including one that appears during the
// delete itself. The last test sends competing requests from two threads and checks what holds
// whichever wins.
KORVANI_LIVE_SERVER();

// Turns a field into text so that one string comparison covers each kind of value. A missing field
// and a JSON null give different markers, so a test can tell "not sent" from "sent as null".
// Numbers, booleans, arrays and objects come back as JSON text: true, 0.0, or a whole list.
std::string field_text(const json::Value& v, std::string_view key) {
  auto f = v.find(key);
  if (!f) return "<missing " + std::string(key) + ">";
  if (f->is_null()) return "<null>";
  return f->is_string() ? f->as_string() : json::write(*f);
}

std::int64_t user_count() { return pool().query("SELECT COUNT(*) FROM local_users")[0].i64(0); }
// Counts the rows, so 0 means the account's sessions were removed from the table and not merely
// marked.
std::int64_t session_count(const std::string& id) {
  return pool().query("SELECT COUNT(*) FROM local_sessions WHERE user_id = $1", {id})[0].i64(0);
}

// A user row made directly, with a code and no password anyone knows.
std::string stored_user(const std::string& full_name, const std::optional<std::string>& code = std::nullopt,
                        const std::string& role = "sales") {
  // The username stays unset and the address is built from the new id, so repeated calls cannot
  // clash on either. Without a code the column is NULL, which keeps the row out of the NV
  // numbering.
  auto id = new_ulid();
  pool().query("INSERT INTO local_users (id, code, password_hash, full_name, role, email, created_at) "
               "VALUES ($1, $2, 'x', $3, $4, $1 || '@fixture', 1)",
               {id, code, full_name, role});
  return id;
}

// The default caller is looked up anew at each call, not fixed once when the program starts.
HttpResult create(const std::string& body, const std::string& as = token()) {
  return api("POST", "/api/employees", body, as);
}

// The account is inserted by the first call. A test that compares user counts must therefore call
// this before it takes the first count.
TestUser& admin() {
  static TestUser a = sign_in(create_user("quan.tri", "admin"));
  return a;
}
// A sales user whose role may add employees but not see them: it reaches the write handlers.
TestUser& seller() {
  // The lambda runs once, at first use. The permission row belongs to the whole sales role, so
  // from then on it applies to the other sales users in the database too. When the row already
  // exists, just allowed and can_add are overwritten and the edit and delete flags keep their
  // values.
  static TestUser s = [] {
    pool().query("INSERT INTO role_permissions (role, feature, allowed, can_add, can_edit, can_delete, updated_at) "
                 "VALUES ('sales', 'master.employees', FALSE, TRUE, FALSE, FALSE, 0) ON CONFLICT (role, feature) "
                 "DO UPDATE SET allowed = FALSE, can_add = TRUE");
    return sign_in(create_user("ban.hang", "sales"));
  }();
  return s;
}

// Any status but 200 counts as refused. It complements session_count: that one looks at the table,
// this one at what a client still holding the old refresh token can do.
bool refresh_accepted(const TestUser& u) {
  return api("POST", "/api/auth/refresh", R"({"refresh_token":")" + u.refresh_token + R"("})").status == 200;
}

// Runs first, so that only the fixture codes below decide the numbers.
TEST(EmployeeCreate, NormalisesNumbersAndForcesThePasswordChange) {
  owner();
  stored_user("Chín", "NV0009");
  stored_user("Mười", "NV0010");
  // This code starts like a number but has a letter at the end, so it must not count. The highest
  // valid code is NV0010, which makes the next one NV0011; reading 12 out of NV12A would give
  // NV0013.
  stored_user("Sửa tay", "NV12A");
  // The outer blanks and the capitals in the username must go, while the full name is trimmed but
  // keeps its case.
  auto r = create(R"({"username":"  Sales.Team_1 ","password":"secret1","full_name":" Lan ","role":"sales"})");
  ASSERT_EQ(r.status, 200) << r.body;
  auto d = data_of(r);
  EXPECT_EQ(field_text(d, "username"), "sales.team_1");
  EXPECT_EQ(field_text(d, "full_name"), "Lan");
  // An address that was not sent is answered as null, not as an empty string.
  EXPECT_EQ(field_text(d, "email"), "<null>");
  // The target is a floating-point number, and JSON writes its zero as 0.0, hence the text
  // compared here.
  EXPECT_EQ(field_text(d, "kpi_target"), "0.0");
  EXPECT_EQ(field_text(d, "must_change_password"), "true");
  EXPECT_EQ(field_text(d, "is_active"), "true");
  EXPECT_EQ(field_text(d, "code"), "NV0011");
  auto stored = pool().query("SELECT code, full_name, role FROM local_users WHERE username = 'sales.team_1'");
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].str(0), "NV0011");

  // The new account is held at the password change until it picks its own.
  TestUser lan{field_text(d, "id"), "sales.team_1", "secret1", {}, {}};
  // Signing in works with the password the owner chose; it is the requests made with that session
  // that are held back.
  lan = sign_in(lan);
  // The list is refused although the role may read it, as the 200 further down shows. The reason
  // is a code at the top level of the body, which a client can test without reading the message.
  auto held = api("GET", "/api/employees", "", lan.access_token);
  EXPECT_EQ(held.status, 403);
  EXPECT_EQ(field_text(parse_json(held.body), "code"), "must_change_password");
  // The password change has to stay open to the held token, or the account could never get free.
  // Its answer carries a new access token, and the list is read with that one.
  auto changed = api("POST", "/api/auth/change-password", R"({"old_password":"secret1","new_password":"secret2"})",
                     lan.access_token);
  ASSERT_EQ(changed.status, 200) << changed.body;
  auto fresh = field_text(parse_json(changed.body), "access_token");
  EXPECT_EQ(api("GET", "/api/employees", "", fresh).status, 200);

  // Four digits are a minimum width, not a limit: after NV9999 comes NV10000. A comparison of
  // codes as text would put NV10000 below NV9999 and go wrong from here on.
  stored_user("Bốn số chín", "NV9999");
  // An account may have an address and no username. The address is trimmed and lower-cased in the
  // same way as a username.
  auto next = create(R"({"email":"Next@Shop.VN ","password":"secret1","full_name":"Sau","role":"sales"})");
  ASSERT_EQ(next.status, 200) << next.body;
  EXPECT_EQ(field_text(data_of(next), "code"), "NV10000");
  EXPECT_EQ(field_text(data_of(next), "email"), "next@shop.vn");
  EXPECT_EQ(field_text(data_of(next), "username"), "<null>");
}

TEST(EmployeeCreate, RefusalsWriteNothing) {
  // The first case needs this username to be taken. The numbering test normally leaves it behind;
  // creating it here lets this test run by itself as well.
  if (pool().query("SELECT 1 FROM local_users WHERE username = 'sales.team_1'").empty()) {
    ASSERT_EQ(create(R"({"username":"sales.team_1","password":"secret1","full_name":"Lan","role":"sales"})").status, 200);
  }
  // Called for its side effect. If the account were first created inside the loop, it would be
  // inserted between the two counts and the admin case would seem to have written a row.
  admin();
  stored_user("Có email");  // its address is <id>@fixture
  const auto taken_email = pool().query("SELECT email FROM local_users WHERE full_name = 'Có email'")[0].str(0);
  struct Case {
    std::string username, email, password, role;
    int status;
    std::string error;
    // Chooses the caller: the admin when true, otherwise the default one.
    bool as_admin = false;
  };
  const std::string bad_name = "Tên đăng nhập 3–32 ký tự, chỉ gồm chữ không dấu, số, dấu chấm hoặc gạch dưới";
  // The usernames "ab" (2 characters) and 33 times "a" lie just outside the allowed 3 to 32, and
  // "12345" is one short of the 6 a password needs. The capitals in the first row and the leading
  // blank in the second show that duplicates are looked for after normalising. The row with blank
  // logins also has a password that is too short, which fixes the order: the missing login is
  // reported first. "moi.mot" can be used again and again because no case creates it.
  const Case cases[] = {
      {"SALES.TEAM_1", "", "secret1", "sales", 409, "Tên đăng nhập đã tồn tại"},
      {"", " " + taken_email, "secret1", "sales", 409, "Email đã tồn tại"},
      {"ab", "", "secret1", "sales", 400, bad_name},
      {std::string(33, 'a'), "", "secret1", "sales", 400, bad_name},
      {"tiến", "", "secret1", "sales", 400, bad_name},
      {"nhan vien", "", "secret1", "sales", 400, bad_name},
      {"", "@x", "secret1", "sales", 400, "Email không hợp lệ"},
      {"", "x@", "secret1", "sales", 400, "Email không hợp lệ"},
      {"  ", " ", "abc", "sales", 400, "Vui lòng nhập tên đăng nhập hoặc email để nhân viên đăng nhập"},
      {"moi.mot", "", "12345", "sales", 400, "Mật khẩu phải có ít nhất 6 ký tự"},
      {"moi.mot", "", "secret1", "  ", 400, "Vui lòng chọn vai trò"},
      {"moi.mot", "", "secret1", "boss", 400, "Vai trò 'boss' không tồn tại"},
      {"moi.mot", "", "secret1", "admin", 403, "Chỉ chủ tài khoản mới được cấp vai trò Chủ/Admin", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.username + "|" + c.email + "|" + c.role);
    // Taken anew for each case, so a refusal that still inserted a row is pinned to the case that
    // did it.
    const auto before = user_count();
    auto body = json::Value::object({{"username", c.username},
                                     {"email", c.email},
                                     {"password", c.password},
                                     {"full_name", "Người mới"},
                                     {"role", c.role}});
    auto r = create(json::write(body), c.as_admin ? admin().access_token : token());
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(error_of(r), c.error);
    EXPECT_EQ(user_count(), before);
  }
  auto blank_name = create(R"({"username":"moi.hai","password":"secret1","full_name":"   ","role":"sales"})");
  EXPECT_EQ(error_of(blank_name), "Vui lòng nhập họ tên");
  // The owner may hand out both privileged roles.
  auto second_admin = create(R"({"username":"quan.tri.hai","password":"secret1","full_name":"QT2","role":"admin"})");
  EXPECT_EQ(second_admin.status, 200) << second_admin.body;
}

TEST(EmployeeList, FullAndLimitedFormsPagingAndSearch) {
  const auto tien = stored_user("Nguyễn Văn Tiến", "NV5000");
  // stored_user leaves the username unset, and the searches below need one that differs from the
  // full name: "van.tien" with a dot does not occur in the name.
  pool().query("UPDATE local_users SET username = 'van.tien' WHERE id = $1", {tien});

  // The search text is the percent-encoded UTF-8 form of "Tiến". Exactly one row may match, so
  // another fixture with that name would break this test and the search for "tien" below.
  auto limited = api("GET", "/api/employees?search=Ti%E1%BA%BFn", "", seller().access_token);
  ASSERT_EQ(limited.status, 200) << limited.body;
  auto lv = parse_json(limited.body);
  EXPECT_EQ(field_text(lv, "limited"), "true");
  ASSERT_EQ(lv.find("data")->size(), 1u);
  const auto& row = lv.find("data")->as_array()[0];
  // The whole key list is compared, not just a few names, so any field added to the limited row
  // fails here until someone decides that this caller may see it.
  std::vector<std::string> keys;
  for (const auto& m : row.as_object()) keys.push_back(m.first);
  EXPECT_EQ(keys, (std::vector<std::string>{"code", "full_name", "id", "is_active", "limited", "role"}));
  EXPECT_EQ(field_text(row, "code"), "NV5000");
  // A login name or an address is no search key in the limited form.
  auto by_login = api("GET", "/api/employees?search=van.tien", "", seller().access_token);
  EXPECT_EQ(field_text(parse_json(by_login.body), "total"), "0");
  auto by_mail = api("GET", "/api/employees?search=" + tien + "%40fixture", "", seller().access_token);
  EXPECT_EQ(field_text(parse_json(by_mail.body), "total"), "0");
  // The same search by the owner finds the row. This proves that the zero above comes from the
  // limited form and not from a badly encoded query. The full form leaves out the "limited" key
  // altogether instead of sending false.
  auto full_mail = api("GET", "/api/employees?search=" + tien + "%40fixture", "", token());
  EXPECT_EQ(field_text(parse_json(full_mail.body), "total"), "1");
  EXPECT_EQ(parse_json(full_mail.body).find("limited"), nullptr);

  auto other = api("GET", "/api/employees/" + tien, "", seller().access_token);
  EXPECT_EQ(other.status, 403);
  EXPECT_EQ(error_of(other), "Bạn không có quyền xem thông tin nhân viên khác. Liên hệ chủ cửa hàng nếu cần.");
  // The refusal above concerns other people's records. One's own is given in full, with the
  // username that the limited list leaves out.
  auto own = api("GET", "/api/employees/" + seller().id, "", seller().access_token);
  EXPECT_EQ(own.status, 200) << own.body;
  EXPECT_EQ(field_text(data_of(own), "username"), "ban.hang");
  EXPECT_EQ(api("GET", "/api/employees/nope", "", token()).status, 404);

  // The owner's account can be read by its id but is kept out of the list, so the search below
  // finds nothing even by its exact username.
  auto owner_row = api("GET", "/api/employees/" + owner().id, "", token());
  EXPECT_EQ(field_text(data_of(owner_row), "role"), "owner");
  auto listed_owner = api("GET", "/api/employees?search=chu.cua.hang", "", token());
  EXPECT_EQ(field_text(parse_json(listed_owner.body), "total"), "0");
  // The search ignores accents: plain "tien" finds "Tiến".
  auto accent = api("GET", "/api/employees?search=tien", "", token());
  EXPECT_EQ(field_text(parse_json(accent.body), "total"), "1");

  // 105 more rows exceed both the default page of 50 and the maximum of 100, so a limit that is
  // not applied shows up in the row count.
  for (int i = 0; i < 105; ++i) stored_user("Nhân viên số " + std::to_string(i));
  // The expected total is taken from the table with the list's own filter, active and not an
  // owner, because the number of accounts depends on which tests ran before.
  const auto active_total = pool().query("SELECT COUNT(*) FROM local_users WHERE is_active AND role <> 'owner'")[0].i64(0);
  struct Case {
    std::string query;
    std::size_t rows;
    std::string limit, page;
  };
  // Values out of range are clamped, not refused, and the answer states the values really used:
  // limit 500 becomes 100, -1 becomes 0 and gives no rows, page -3 becomes 1. The last page number
  // is the largest signed 64-bit integer; multiplied by 100 to get an offset it would overflow,
  // yet the answer must be an empty page with the number unchanged.
  const Case cases[] = {
      {"", 50, "50", "1"},
      {"?limit=500", 100, "100", "1"},
      {"?limit=-1", 0, "0", "1"},
      {"?page=-3&limit=10", 10, "10", "1"},
      {"?page=9223372036854775807&limit=100", 0, "100", "9223372036854775807"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    auto r = api("GET", "/api/employees" + c.query, "", token());
    ASSERT_EQ(r.status, 200) << r.body;
    auto v = parse_json(r.body);
    EXPECT_EQ(v.find("data")->size(), c.rows);
    EXPECT_EQ(field_text(v, "limit"), c.limit);
    EXPECT_EQ(field_text(v, "page"), c.page);
    // The total covers the whole filtered list, so it is the same for each case, even where the
    // page is empty.
    EXPECT_EQ(field_text(v, "total"), std::to_string(active_total));
  }
}

TEST(EmployeeEdit, RulesInOrderAndSessions) {
  auto target = sign_in(create_user("sua.doi", "sales", "matkhau1", false, "sua.doi@shop.vn"));
  // Starts from a value that is neither zero nor one the cases send, so the first edit makes a
  // visible difference.
  pool().query("UPDATE local_users SET kpi_target = 7 WHERE id = $1", {target.id});
  auto other_admin = create_user("quan.tri.ba", "admin");
  auto second_owner = create_user("chu.thu.hai", "owner");
  struct Case {
    std::string id, body;
    int status;
    std::string error;             // or, on success, "key=value" of the answer
    bool as_admin = false;
  };
  const std::string no_login = "Vui lòng nhập tên đăng nhập hoặc email để nhân viên đăng nhập";
  // The cases run in order against the same rows and build on each other. Clearing the address
  // succeeds because the username remains; clearing the username next is refused because the
  // address is now gone too. Swapping those two would swap their results. A blank role means
  // "leave as it is", while an unknown one is an error. The last case shows that the limits on
  // one's own account concern role and activity, not other fields such as the target.
  const Case cases[] = {
      {target.id, R"({"kpi_target":-5})", 200, "kpi_target=-5.0"},
      {target.id, R"({"role":"   "})", 200, "role=sales"},
      {target.id, R"({"email":""})", 200, "email=<null>"},
      {target.id, R"({"username":""})", 400, no_login},
      {target.id, R"({"full_name":"  "})", 400, "Vui lòng nhập họ tên"},
      {target.id, R"({"role":"boss"})", 400, "Vai trò 'boss' không tồn tại"},
      {target.id, R"({"username":"CHU.CUA.HANG"})", 409, "Tên đăng nhập đã tồn tại"},
      {target.id, R"({"password":"12345"})", 400, "Mật khẩu phải có ít nhất 6 ký tự"},
      {owner().id, R"({"role":"sales"})", 403, "Không thể tự đổi vai trò của chính mình"},
      {owner().id, R"({"is_active":false})", 403, "Không thể tự khoá tài khoản của chính mình"},
      {second_owner.id, R"({"is_active":false})", 403, "Không thể khoá/ngừng tài khoản chủ doanh nghiệp"},
      {other_admin.id, R"({"kpi_target":1})", 403, "Chỉ chủ tài khoản mới được sửa vai trò Chủ/Admin", true},
      {target.id, R"({"role":"admin"})", 403, "Chỉ chủ tài khoản mới được sửa vai trò Chủ/Admin", true},
      {"nope", R"({"kpi_target":1})", 404, "Không tìm thấy nhân viên"},
      {owner().id, R"({"kpi_target":99})", 200, "kpi_target=99.0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto r = api("PUT", "/api/employees/" + c.id, c.body, c.as_admin ? admin().access_token : token());
    EXPECT_EQ(r.status, c.status) << r.body;
    if (c.status != 200) {
      EXPECT_EQ(error_of(r), c.error);
      continue;
    }
    // A success holds the field and its expected text in one string: "kpi_target=-5.0" is split
    // into the name and "-5.0".
    const auto eq = c.error.find('=');
    EXPECT_EQ(field_text(data_of(r), c.error.substr(0, eq)), c.error.substr(eq + 1));
  }
  // Only what was sent changed; a refused edit left the row alone.
  auto kept_rows = pool().query("SELECT username, email, full_name, role, kpi_target FROM local_users WHERE id = $1",
                                {target.id});
  auto kept = kept_rows[0];
  EXPECT_EQ(kept.str(0), "sua.doi");
  EXPECT_TRUE(kept.is_null(1));
  EXPECT_EQ(kept.str(2), "Người dùng sua.doi");
  EXPECT_EQ(kept.str(3), "sales");
  EXPECT_EQ(kept.f64(4), -5);

  // A name change keeps the sessions; another's password ends them and forces a change.
  ASSERT_EQ(api("PUT", "/api/employees/" + target.id, R"({"full_name":"Tên mới"})", token()).status, 200);
  // The one session is from the sign-in at the top of the test.
  EXPECT_EQ(session_count(target.id), 1);
  auto set = api("PUT", "/api/employees/" + target.id, R"({"password":"matkhau2"})", token());
  ASSERT_EQ(set.status, 200) << set.body;
  EXPECT_EQ(field_text(data_of(set), "must_change_password"), "true");
  EXPECT_EQ(session_count(target.id), 0);
  EXPECT_FALSE(refresh_accepted(target));
  // The owner's own password needs no forced change.
  auto mine = api("PUT", "/api/employees/" + owner().id, R"({"password":"matkhau1"})", token());
  EXPECT_EQ(field_text(data_of(mine), "must_change_password"), "false");
  // owner() returns a reference, so this replaces the shared user's tokens. Later tests then work
  // with a session opened after the password was set.
  owner() = sign_in(owner());
}

TEST(EmployeeReset, GeneratedOrGivenPasswordsAndWhoMayReset) {
  auto target = sign_in(create_user("dat.lai", "sales"));
  // An empty body asks the server to make up a password, and the answer says so with generated set
  // to true.
  auto r = api("POST", "/api/employees/" + target.id + "/reset-password", "", token());
  ASSERT_EQ(r.status, 200) << r.body;
  auto d = data_of(r);
  EXPECT_EQ(field_text(d, "generated"), "true");
  EXPECT_EQ(field_text(d, "must_change_password"), "true");
  EXPECT_EQ(field_text(d, "message"), "Đã đặt lại mật khẩu — nhân viên phải đổi mật khẩu ở lần đăng nhập tới");
  // Eight characters from the digits 2 to 9 and the lower-case letters without i, l and o, which
  // are easily misread when a password is copied by hand.
  EXPECT_TRUE(test::matches(field_text(d, "new_password"), "^[2-9a-hjkmnp-z]{8}$")) << field_text(d, "new_password");
  EXPECT_EQ(session_count(target.id), 0);
  EXPECT_FALSE(refresh_accepted(target));
  EXPECT_TRUE(pool().query("SELECT must_change_password FROM local_users WHERE id = $1", {target.id})[0].boolean(0));
  // The answer is the only place the new password appears: not the audit trail, not the log.
  EXPECT_EQ(pool().query("SELECT COUNT(*) FROM audit_logs a WHERE a::text LIKE '%' || $1 || '%'",
                         {field_text(d, "new_password")})[0].i64(0), 0);
  EXPECT_EQ(live().process().count_in_log(field_text(d, "new_password")), 0);

  struct Case {
    std::string body;
    int status;
    std::string generated;
  };
  // A password made of blanks, a body that is not JSON and a value that is not a string all count
  // as "none given", so one is generated. A string with something in it is taken literally: five
  // characters are refused, and outer blanks become part of the password.
  const Case bodies[] = {
      {R"({"new_password":"  abcdef  "})", 200, "false"},
      {R"({"new_password":"   "})", 200, "true"},
      {"not json", 200, "true"},
      {R"({"new_password":7})", 200, "true"},
      {R"({"new_password":"abcde"})", 400, ""},
  };
  for (const auto& c : bodies) {
    SCOPED_TRACE(c.body);
    auto res = api("POST", "/api/employees/" + target.id + "/reset-password", c.body, token());
    EXPECT_EQ(res.status, c.status) << res.body;
    if (c.status == 200) {
      EXPECT_EQ(field_text(data_of(res), "generated"), c.generated);
    } else {
      EXPECT_EQ(error_of(res), "Mật khẩu phải có ít nhất 6 ký tự");
    }
    // Checked inside the loop because the next case replaces the password again.
    if (c.generated == "false") {
      TestUser spaced{target.id, "dat.lai", "  abcdef  ", {}, {}};
      EXPECT_FALSE(sign_in(spaced).access_token.empty());  // set with its blanks
    }
  }

  auto other_admin = create_user("quan.tri.bon", "admin");
  struct Refusal {
    std::string id;
    // Points at the shared test users, which outlive the test, so no tokens are copied into the
    // table.
    const TestUser* caller;
    std::string error;
  };
  // The caller's own account is checked first: the owner gets the "own account" message and the
  // admin gets the "owner's account" message for the same target. The last row is a caller with
  // neither role, refused even for an ordinary sales account.
  const Refusal refusals[] = {
      {owner().id, &owner(), "Không thể đặt lại mật khẩu tài khoản của chính mình"},
      {owner().id, &admin(), "Không thể đặt lại mật khẩu tài khoản chủ doanh nghiệp"},
      {other_admin.id, &admin(), "Chỉ chủ doanh nghiệp mới được đặt lại mật khẩu tài khoản Admin"},
      {target.id, &seller(), "Chỉ admin/owner có quyền reset mật khẩu"},
  };
  for (const auto& c : refusals) {
    SCOPED_TRACE(c.error);
    // The stored hash is compared before and after, so an answer of 403 that came after the write
    // would still fail.
    const auto before = pool().query("SELECT password_hash FROM local_users WHERE id = $1", {c.id})[0].str(0);
    auto res = api("POST", "/api/employees/" + c.id + "/reset-password", "", c.caller->access_token);
    EXPECT_EQ(res.status, 403) << res.body;
    EXPECT_EQ(error_of(res), c.error);
    EXPECT_EQ(pool().query("SELECT password_hash FROM local_users WHERE id = $1", {c.id})[0].str(0), before);
  }
  EXPECT_EQ(api("POST", "/api/employees/nope/reset-password", "", token()).status, 404);
  // The owner resets an administrator.
  EXPECT_EQ(api("POST", "/api/employees/" + other_admin.id + "/reset-password", "", token()).status, 200);
}

// Calls the generator directly: thousands of draws over HTTP would be slow and would add nothing
// to what is checked here.
TEST(EmployeeReset, TemporaryPasswordsUseTheWholeAlphabetEvenly) {
  const test::Pattern shape("^[2-9a-hjkmnp-z]{8}$");
  std::map<char, int> seen;
  int digits = 0;
  const int draws = 3000;
  for (int i = 0; i < draws; ++i) {
    auto p = handlers::generate_temp_password();
    // Checked before the character tests. Once the shape holds, all characters are plain ASCII and
    // can be passed to the C functions without a cast.
    ASSERT_TRUE(shape.matches(p)) << p;
    ASSERT_TRUE(std::any_of(p.begin(), p.end(), ::isdigit)) << p;
    ASSERT_TRUE(std::any_of(p.begin(), p.end(), ::isalpha)) << p;
    for (char c : p) {
      ++seen[c];
      digits += std::isdigit(static_cast<unsigned char>(c)) ? 1 : 0;
    }
  }
  // The pattern allows 8 digits and 23 letters, 31 in all. Over 24000 characters each one is
  // expected hundreds of times, so a missing one means that the generator cannot produce it.
  EXPECT_EQ(seen.size(), 31u);
  // About a third of the characters are digits (a little more, as all-letter draws are redrawn).
  const double share = static_cast<double>(digits) / (draws * 8);
  // The band expects digits to be favoured. An equal pick among the 31 characters would give 8/31,
  // or 0.26, and about 0.28 after redraws, which is too low. One third gives about 0.35 after
  // redraws, near the middle of the band.
  EXPECT_GT(share, 0.31);
  EXPECT_LT(share, 0.38);
}

// Sets up the kinds of link that decide between deleting and deactivating: foreign keys, plain
// columns known by their name alone, both in one row, and a link that appears during the delete.
class EmployeeDelete : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The statements below can be repeated over the same database: rows are skipped when present,
    // and tables and columns are created only if absent.
    owner();
    pool().query("INSERT INTO customers (id, code, name, created_at, updated_at) VALUES ('c_emp', 'KHNV', 'Khách', 0, 0) "
                 "ON CONFLICT DO NOTHING");
    pool().query("INSERT INTO warehouses (id, code, name, created_at, updated_at) VALUES ('w_emp', 'KNV', 'Kho', 0, 0) "
                 "ON CONFLICT DO NOTHING");
    pool().query("INSERT INTO products (id, code, name, created_at, updated_at) VALUES ('p_emp', 'HNV', 'Hàng', 0, 0) "
                 "ON CONFLICT DO NOTHING");
    // This column has no foreign key, so the link it makes can be found only by its name. The same
    // goes for created_by and actor_id in the next two tables.
    pool().query("ALTER TABLE price_history ADD COLUMN IF NOT EXISTS created_by TEXT");
    pool().query("CREATE TABLE IF NOT EXISTS fixture_notes (id TEXT PRIMARY KEY, created_by TEXT)");
    pool().query("CREATE TABLE IF NOT EXISTS fixture_marks (id TEXT PRIMARY KEY, actor_id TEXT)");
    // One column with a foreign key and one without, so that a single row can name the same
    // account in two ways.
    pool().query("CREATE TABLE IF NOT EXISTS fixture_tasks (id TEXT PRIMARY KEY, "
                 "manager_id TEXT REFERENCES local_users(id), approved_by TEXT)");
    // The foreign key is what makes the late reference matter: with a plain column, the row
    // written by the trigger would not stop the delete.
    pool().query("CREATE TABLE IF NOT EXISTS fixture_late (id TEXT PRIMARY KEY, who TEXT REFERENCES local_users(id))");
    // Names the account while it is being deleted: a reference the scan could not see.
    pool().query(R"(CREATE OR REPLACE FUNCTION fixture_late_reference() RETURNS trigger AS $$
      BEGIN
        IF OLD.full_name = 'Muộn' THEN INSERT INTO fixture_late VALUES (OLD.id || '-late', OLD.id); END IF;
        RETURN OLD;
      END $$ LANGUAGE plpgsql)");
    // The trigger acts only on the full name "Muộn", so other deletions pass through unhindered.
    // Its function has to return OLD, since returning NULL from a BEFORE DELETE trigger would
    // silently cancel the delete. Dropping it first lets the set-up run again.
    pool().query("DROP TRIGGER IF EXISTS fixture_late_reference ON local_users");
    pool().query("CREATE TRIGGER fixture_late_reference BEFORE DELETE ON local_users FOR EACH ROW "
                 "EXECUTE FUNCTION fixture_late_reference()");
    // The program works as the database's owner role: what it reads is that role's, as every
    // object of its schema is after a start.
    for (const char* table : {"fixture_notes", "fixture_marks", "fixture_tasks", "fixture_late"})
      pool().query(std::string("ALTER TABLE ") + table + " OWNER TO korvani_owner");
    pool().query("ALTER FUNCTION fixture_late_reference() OWNER TO korvani_owner");
  }
  // Needs the customer and the warehouse from the set-up. Only employee_id names the account, and
  // the date also serves as the creation time, so a higher date is the newer order by either
  // column. The order number is "BH-" followed by the id.
  static std::string order_for(const std::string& employee, std::int64_t date) {
    auto id = new_ulid();
    pool().query("INSERT INTO sale_orders (id, order_no, order_date, customer_id, warehouse_id, employee_id, "
                 "created_at, updated_at) VALUES ($1, 'BH-' || $1, $2, 'c_emp', 'w_emp', $3, $2, $2)",
                 {id, date, employee});
    return id;
  }
  static HttpResult remove(const std::string& id) { return api("DELETE", "/api/employees/" + id, "", token()); }
};

TEST_F(EmployeeDelete, UnreferencedAccountGoesWithItsTiersAndSessions) {
  // The sign-in gives the account a session, so the count of 0 below really shows that it was
  // removed.
  auto u = sign_in(create_user("xoa.han", "sales"));
  // A commission tier names the employee too, but it is part of the account's own settings. It
  // must go with the account instead of counting as a document that keeps it.
  pool().query("INSERT INTO kpi_tiers (id, employee_id, valid_from, revenue_from, pct, created_at) "
               "VALUES ($1, $2, 0, 1000, 1, 0)", {new_ulid(), u.id});
  auto r = remove(u.id);
  ASSERT_EQ(r.status, 200) << r.body;
  const std::string m = "Đã xoá hẳn nhân viên (chưa phát sinh chứng từ nào).";
  // The whole body is compared, including the order of the keys. The message stands both inside
  // data and at the top level.
  EXPECT_EQ(r.body, R"({"data":{"deactivated":false,"deleted":true,"id":")" + u.id + R"(","message":")" + m +
                        R"("},"message":")" + m + R"("})");
  EXPECT_EQ(pool().query("SELECT COUNT(*) FROM local_users WHERE id = $1", {u.id})[0].i64(0), 0);
  EXPECT_EQ(pool().query("SELECT COUNT(*) FROM kpi_tiers WHERE employee_id = $1", {u.id})[0].i64(0), 0);
  EXPECT_EQ(session_count(u.id), 0);
  // A deleted account is unknown the second time, unlike a deactivated one, which gives its answer
  // again.
  EXPECT_EQ(remove(u.id).status, 404);
}

TEST_F(EmployeeDelete, ReferencedAccountIsDeactivatedAndToldWhere) {
  auto u = sign_in(create_user("da.ban", "sales"));
  const auto order = order_for(u.id, 100);
  const std::string message =
      "Nhân viên đã có chứng từ (1 đơn bán) nên chỉ ngừng hoạt động (ẩn), không xoá hẳn được. Có thể bật lại ở bộ "
      "lọc \"Ngừng hoạt động\".";
  // The second round deletes an account that is already inactive and must give the same answer, so
  // repeating the request does no harm.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    auto r = remove(u.id);
    ASSERT_EQ(r.status, 200) << r.body;
    auto v = parse_json(r.body);
    auto d = data_of(r);
    EXPECT_EQ(field_text(d, "deactivated"), "true");
    EXPECT_EQ(field_text(d, "deleted"), "false");
    // Every user column of the table is named; the one row counts once.
    EXPECT_EQ(field_text(d, "links"),
              R"(["sale_orders.employee_id","sale_orders.created_by","sale_orders.updated_by",)"
              R"("sale_orders.warehouse_confirmed_by"])");
    EXPECT_EQ(field_text(d, "link_details"),
              R"([{"columns":["employee_id","created_by","updated_by","warehouse_confirmed_by"],"count":1,)"
              R"("label":"đơn bán","table":"sale_orders"}])");
    EXPECT_EQ(field_text(d, "links_summary"), "1 đơn bán");
    EXPECT_EQ(field_text(d, "message"), message);
    EXPECT_EQ(field_text(v, "message"), message);
    // The number follows from order_for. The references stand in both places in the answer, and
    // with a single order there are none left over for refs_more.
    const std::string refs = R"([{"doc_type":"sale","id":")" + order + R"(","no":"BH-)" + order + R"("}])";
    EXPECT_EQ(field_text(d, "refs"), refs);
    EXPECT_EQ(field_text(v, "refs"), refs);
    EXPECT_EQ(field_text(v, "refs_more"), "0");
    EXPECT_FALSE(pool().query("SELECT is_active FROM local_users WHERE id = $1", {u.id})[0].boolean(0));
    EXPECT_EQ(session_count(u.id), 0);
  }
}

TEST_F(EmployeeDelete, SummariesOfLinks) {
  struct Case {
    std::string name;
    // Writes the rows that refer to the account. It is a function because the id is known only
    // once the loop has created the account.
    std::function<void(const std::string&)> refer;
    std::string summary, first_detail;
  };
  const Case cases[] = {
      {"commissions and prices",
       [](const std::string& id) {
         // The order belongs to the owner. If it belonged to the account under test, the summary
         // would also count a sale order.
         const auto order = order_for(owner().id, 1);
         for (int i = 0; i < 5; ++i)
           pool().query("INSERT INTO sale_commissions (id, sale_order_id, employee_id, amount, created_at) "
                        "VALUES ($1, $2, $3, 1, 0)", {new_ulid(), order, id});
         for (int i = 0; i < 2; ++i)
           pool().query("INSERT INTO price_history (id, product_id, txn_type, unit, unit_price, txn_date, created_at, "
                        "created_by) VALUES ($1, 'p_emp', 'sale', 'cái', 1, 0, 0, $2)", {new_ulid(), id});
       },
       "5 dòng hoa hồng, 2 dòng lịch sử giá", R"("columns":["employee_id"],"count":5,"label":"dòng hoa hồng")"},
      {"unlabelled tables",
       [](const std::string& id) {
         // One note and two marks come from two tables without a label of their own. The summary
         // adds them up to 3, while the details keep a separate entry per table, hence the count
         // of 2 for the marks.
         pool().query("INSERT INTO fixture_notes VALUES ($1, $2)", {new_ulid(), id});
         pool().query("INSERT INTO fixture_marks VALUES ($1, $2), ($3, $2)", {new_ulid(), id, new_ulid()});
       },
       "3 bản ghi khác", R"("columns":["actor_id"],"count":2,"label":"bản ghi khác")"},
      {"one row in two columns",
       [](const std::string& id) {
         // The first row names the account in both columns, the second in approved_by alone. That
         // makes three matches but two rows, and rows are what is counted.
         pool().query("INSERT INTO fixture_tasks VALUES ($1, $2, $2), ($3, NULL, $2)", {new_ulid(), id, new_ulid()});
       },
       "2 bản ghi khác", R"("columns":["manager_id","approved_by"],"count":2,"label":"bản ghi khác")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto id = stored_user("Liên kết " + c.name);
    c.refer(id);
    auto r = remove(id);
    ASSERT_EQ(r.status, 200) << r.body;
    auto d = data_of(r);
    EXPECT_EQ(field_text(d, "links_summary"), c.summary);
    // Only one entry is looked for, as a piece of the JSON text, so the table name and the other
    // entries are not checked here.
    EXPECT_NE(field_text(d, "link_details").find(c.first_detail), std::string::npos) << field_text(d, "link_details");
    EXPECT_EQ(field_text(d, "message"), "Nhân viên đã có chứng từ (" + c.summary +
                                     ") nên chỉ ngừng hoạt động (ẩn), không xoá hẳn được. Có thể bật lại ở bộ lọc "
                                     "\"Ngừng hoạt động\".");
  }
}

TEST_F(EmployeeDelete, RefsAreCappedAndTheRestCounted) {
  const auto id = stored_user("Năm đơn");
  std::vector<std::string> orders;
  // The dates run from 1000 to 1004, so the last order added is the newest and must be listed
  // first.
  for (int i = 0; i < 5; ++i) orders.push_back(order_for(id, 1000 + i));
  auto r = remove(id);
  ASSERT_EQ(r.status, 200) << r.body;
  auto v = parse_json(r.body);
  // A reference into v, which has to stay alive for as long as refs is used.
  const auto& refs = v.find("refs")->as_array();
  ASSERT_EQ(refs.size(), 3u);
  EXPECT_EQ(field_text(refs[0], "id"), orders[4]);  // newest first
  // Three of the five orders are listed and the other two only counted; the summary below still
  // gives all 5.
  EXPECT_EQ(field_text(v, "refs_more"), "2");
  EXPECT_EQ(field_text(data_of(r), "links_summary"), "5 đơn bán");
}

TEST_F(EmployeeDelete, RefusalsAndALateReference) {
  struct Case {
    std::string id;
    const TestUser* caller;
    std::string error;
  };
  auto other_admin = create_user("quan.tri.nam", "admin");
  // The rule about one's own account comes first. The admin deleting itself gets that message and
  // not the one about admin accounts, and likewise the owner.
  const Case refusals[] = {
      {owner().id, &owner(), "Không thể xoá tài khoản của chính mình"},
      {admin().id, &admin(), "Không thể xoá tài khoản của chính mình"},
      {owner().id, &admin(), "Không thể xoá tài khoản chủ doanh nghiệp"},
      {other_admin.id, &admin(), "Chỉ chủ doanh nghiệp mới được xoá tài khoản Admin"},
  };
  for (const auto& c : refusals) {
    SCOPED_TRACE(c.error);
    auto r = api("DELETE", "/api/employees/" + c.id, "", c.caller->access_token);
    EXPECT_EQ(r.status, 403) << r.body;
    EXPECT_EQ(error_of(r), c.error);
    // Shows two things at once: the row still exists, and the refusal did not fall back to
    // deactivating it.
    EXPECT_TRUE(pool().query("SELECT is_active FROM local_users WHERE id = $1", {c.id})[0].boolean(0));
  }
  EXPECT_EQ(remove("nope").status, 404);
  EXPECT_EQ(remove(other_admin.id).status, 200);  // the owner deletes an admin

  const auto late = stored_user("Muộn");
  // No link exists when the server looks, so it tries to delete. The trigger then adds a row that
  // refers to the account, the foreign key stops the delete, and the answer must be a deactivation
  // and not an internal error. With no links to name, the message lacks the part in brackets.
  auto r = remove(late);
  ASSERT_EQ(r.status, 200) << r.body;
  auto d = data_of(r);
  EXPECT_EQ(field_text(d, "deactivated"), "true");
  EXPECT_EQ(field_text(d, "links"), "[]");
  EXPECT_EQ(field_text(d, "links_summary"), "");
  EXPECT_EQ(field_text(d, "message"),
            "Nhân viên đã có chứng từ nên chỉ ngừng hoạt động (ẩn), không xoá hẳn được. Có thể bật lại ở bộ lọc "
            "\"Ngừng hoạt động\".");
  // The trigger's row was undone together with the failed delete, while the deactivation made
  // afterwards stayed.
  EXPECT_EQ(pool().query("SELECT COUNT(*) FROM fixture_late")[0].i64(0), 0);
  EXPECT_FALSE(pool().query("SELECT is_active FROM local_users WHERE id = $1", {late})[0].boolean(0));
}

TEST(EmployeeConcurrency, CodesLoginNamesAndSessions) {
  // Which request comes first is up to the scheduler, so each race is run three times to give an
  // overlap more chances.
  for (int round = 0; round < 3; ++round) {
    HttpResult a, b;
    const auto n = std::to_string(round);
    std::thread ta([&] { a = create(R"({"username":"song.a)" + n + R"(","password":"secret1","full_name":"A","role":"sales"})"); });
    std::thread tb([&] { b = create(R"({"username":"song.b)" + n + R"(","password":"secret1","full_name":"B","role":"sales"})"); });
    ta.join();
    tb.join();
    ASSERT_EQ(a.status, 200) << a.body;
    ASSERT_EQ(b.status, 200) << b.body;
    // Both creations must succeed and get different codes; neither may fail because the other took
    // the number it was about to use.
    EXPECT_NE(field_text(data_of(a), "code"), field_text(data_of(b), "code"));
  }
  for (int round = 0; round < 3; ++round) {
    // The vector has its two places before the threads start, and each thread writes to its own,
    // so no lock is needed. The results are read after both joins.
    std::vector<HttpResult> results(2);
    const auto body = R"({"username":"trung.ten)" + std::to_string(round) +
                      R"(","password":"secret1","full_name":"Trùng","role":"sales"})";
    std::thread ta([&] { results[0] = create(body); });
    std::thread tb([&] { results[1] = create(body); });
    ta.join();
    tb.join();
    // A multiset, because either thread may win: one success and one conflict are required, in no
    // particular order.
    std::multiset<int> statuses{results[0].status, results[1].status};
    EXPECT_EQ(statuses, (std::multiset<int>{200, 409})) << results[0].body << results[1].body;
    for (const auto& r : results)
      if (r.status == 409) {
        // The loser of the race gets the same message as someone who sends a taken name later, not
        // a database error.
        EXPECT_EQ(error_of(r), "Tên đăng nhập đã tồn tại");
      }
  }
  // Locking and resetting both end the sessions and both must succeed in either order, so a reset
  // has to work on an account that was switched off a moment before. Whatever the order, no
  // session may survive and the old refresh token must be dead.
  for (int round = 0; round < 3; ++round) {
    auto u = sign_in(create_user("khoa.reset" + std::to_string(round), "sales"));
    HttpResult lock, reset;
    std::thread ta([&] { lock = api("PUT", "/api/employees/" + u.id, R"({"is_active":false})", token()); });
    std::thread tb([&] { reset = api("POST", "/api/employees/" + u.id + "/reset-password", "", token()); });
    ta.join();
    tb.join();
    EXPECT_EQ(lock.status, 200) << lock.body;
    EXPECT_EQ(reset.status, 200) << reset.body;
    EXPECT_EQ(session_count(u.id), 0);
    EXPECT_FALSE(refresh_accepted(u));
  }
}

}  // namespace
}  // namespace korvani::test::employees_test
