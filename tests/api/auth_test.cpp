// Sign-in, sessions and the permission layer over real HTTP against the real database.
#include <chrono>
#include <gtest/gtest.h>

#include <map>
#include <thread>

#include "api/api_support.h"
#include "server/access/checks.h"
#include "server/access/tokens.h"
#include "server/error.h"
#include "server/json/json.h"
#include "server/db/pool.h"
#include "server/time.h"

namespace korvani::test::auth_test {
namespace {

// Drives a running server through api() and checks statuses, exact texts and the rows left behind,
// from first registration through login, sessions, rights and roles to the owner's override.
// Accounts come from create_user() and sign_in(), while SQL on live().pool() puts them into states
// such as switched off or holding a damaged hash. All tests share one server and database, so
// order matters: registration needs an empty user table, and rights changed by one test stay
// changed for the next. Usernames therefore differ between tests. The last test calls the access
// functions directly instead of using HTTP.
KORVANI_LIVE_SERVER();


// Takes the text between the first two dots of the token, decodes it and reads the role claim,
// without checking the signature. For "aa.bbbb.cc" the dots are at 2 and 7, so substr(3, 4) gives
// "bbbb". The token must have both dots and a role claim, so pass only tokens the server has just
// issued.
std::string claim_role(const std::string& token) {
  auto dot1 = token.find('.');
  auto dot2 = token.find('.', dot1 + 1);
  return parse_json(base64url_decode(token.substr(dot1 + 1, dot2 - dot1 - 1))).find("role")->as_string();
}

// Runs first, on the empty database of this binary.
TEST(Setup, TheFirstOwnerIsCreatedOnceEvenWhenTwoRegisterAtOnce) {
  // Holds only while no account exists, which is why no earlier test may create a user.
  auto status = api("GET", "/api/auth/status");
  EXPECT_EQ(status.body, R"({"needs_setup":true})");

  struct Case {
    std::string body, error;
  };
  // None of these bodies may create an account, or the race below would find setup already closed
  // and both of its requests would get 403. A name of blanks counts as empty, "12345" is one
  // character short of six, "ab" is one short of three, and "chủ" fails because of its accented
  // letter.
  const Case invalid[] = {
      {R"({"username":"  ","password":"matkhau1","full_name":"A"})", "Vui lòng nhập tên đăng nhập và họ tên"},
      {R"({"username":"lan","password":"matkhau1","full_name":"   "})", "Vui lòng nhập tên đăng nhập và họ tên"},
      {R"({"username":"lan","password":"12345","full_name":"Lan"})", "Mật khẩu phải có ít nhất 6 ký tự"},
      {R"({"username":"ab","password":"matkhau1","full_name":"Lan"})",
       "Username chỉ chứa chữ, số, dấu gạch dưới, dấu chấm (≥3 ký tự)"},
      {R"({"username":"chủ","password":"matkhau1","full_name":"Lan"})",
       "Username chỉ chứa chữ, số, dấu gạch dưới, dấu chấm (≥3 ký tự)"},
      {R"({"username":"a-b-c","password":"matkhau1","full_name":"Lan"})",
       "Username chỉ chứa chữ, số, dấu gạch dưới, dấu chấm (≥3 ký tự)"},
  };
  for (const auto& c : invalid) {
    SCOPED_TRACE(c.body);
    auto r = api("POST", "/api/auth/register", c.body);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(error_of(r), c.error);
  }

  // One body covers several clean-ups: the username is trimmed and lowercased, the full name is
  // trimmed, and an email of blanks is stored as null. The role it asks for is ignored, since the
  // answer below says "owner" and not "admin".
  const std::string body =
      R"({"username":"  Chu.Cua.Hang ","password":"matkhau1","full_name":" Chủ Cửa Hàng ","email":"   ","role":"admin"})";
  // Each thread writes its own result and only reads the shared body, and both are joined before
  // anything is compared, so the test itself has no data race.
  HttpResult first, second;
  std::thread a([&] { first = api("POST", "/api/auth/register", body); });
  std::thread b([&] { second = api("POST", "/api/auth/register", body); });
  a.join();
  b.join();
  std::vector<int> statuses = {first.status, second.status};
  // Either thread may win. Sorting a copy of the statuses turns {403, 200} into {200, 403}, so the
  // comparison does not depend on which one did.
  std::sort(statuses.begin(), statuses.end());
  EXPECT_EQ(statuses, (std::vector<int>{200, 403}));
  // The sort did not touch the results themselves, so the winner is still found by its own status.
  const auto& won = first.status == 200 ? first : second;
  const auto& lost = first.status == 200 ? second : first;
  EXPECT_EQ(error_of(lost), "Hệ thống đã khởi tạo. Liên hệ quản trị viên để được cấp tài khoản.");
  // The keys of this answer keep their declared order.
  EXPECT_EQ(won.body.find("{\"access_token\":"), 0u) << won.body;
  auto v = parse_json(won.body);
  const auto& user = *v.find("user");
  EXPECT_EQ(user.find("username")->as_string(), "chu.cua.hang");
  EXPECT_EQ(user.find("full_name")->as_string(), "Chủ Cửa Hàng");
  EXPECT_EQ(user.find("role")->as_string(), "owner");
  EXPECT_TRUE(user.find("email")->is_null());
  EXPECT_TRUE(user.find("is_active")->as_bool());
  // The field is absent from the registration answer, not false. The login answer does carry it.
  EXPECT_FALSE(user.find("must_change_password"));
  // Checked on the raw text because a parsed value would not show that id comes first in the user
  // object.
  EXPECT_NE(won.body.find(R"("user":{"id":")"), std::string::npos);

  EXPECT_EQ(api("GET", "/api/auth/status").body, R"({"needs_setup":false})");
  auto again = api("POST", "/api/auth/register", R"({"username":"khac","password":"matkhau1","full_name":"Khác"})");
  EXPECT_EQ(again.status, 403);
  // The fields are checked before the question whether setup is still open, so a bad body gets 400
  // even now, where the valid one just above got 403.
  EXPECT_EQ(api("POST", "/api/auth/register", R"({"username":"x","password":"1","full_name":"K"})").status, 400);
  // The count proves that the losing request of the race left no row behind, nor did any refused
  // body.
  EXPECT_EQ(live().pool()->query("SELECT COUNT(*) FROM local_users")[0].i64(0), 1);
  owner();
}

// Each built-in role against a sample of guarded routes, as its default rights say. Past the
// layer the handler answers (often a refusal of the empty body): anything but 401 and 403.
TEST(DefaultRights, EachBuiltInRoleReachesWhatItsRightsOpen) {
  // passes tells whether the permission layer lets the request through, not whether the request
  // succeeds.
  struct Case {
    std::string role, method, path;
    bool passes;
  };
  // These expectations rest on the default rights, so this test has to run before any that deletes
  // or grants rights for a built-in role. PermissionLayer below takes 'master.customers' away from
  // sales, which would turn the first row into a refusal.
  const Case cases[] = {
      {"sales", "POST", "/api/customers", true},          {"sales", "POST", "/api/sales", true},
      {"sales", "POST", "/api/purchases", false},         {"sales", "GET", "/api/reports/pnl", false},
      {"sales", "GET", "/api/reports/sales-detail", true}, {"sales", "POST", "/api/sales/x/confirm-warehouse", false},
      {"sales", "DELETE", "/api/deposits/x", true},       {"sales", "POST", "/api/receipts", false},
      {"warehouse", "POST", "/api/sales/x/confirm-warehouse", true}, {"warehouse", "POST", "/api/customers", false},
      {"warehouse", "PUT", "/api/stock-transfers/x", true}, {"warehouse", "GET", "/api/receipts", false},
      {"accountant", "GET", "/api/reports/pnl", true},     {"accountant", "POST", "/api/period-locks/lock", false},
      {"accountant", "POST", "/api/employees", false},     {"accountant", "POST", "/api/payments", true},
      {"chief_accountant", "POST", "/api/period-locks/lock", true},
      {"chief_accountant", "POST", "/api/tools/recalculate-cost", true},
      {"chief_accountant", "POST", "/api/sales/x/confirm-warehouse", false},
      {"deputy_manager", "POST", "/api/sales/x/confirm-warehouse", true},
      {"deputy_manager", "POST", "/api/employees", false}, {"deputy_manager", "PUT", "/api/settings", false},
      {"deputy_manager", "POST", "/api/tools/backup", false},
      {"admin", "POST", "/api/tools/backup", true},       {"admin", "PUT", "/api/settings", true},
  };
  std::map<std::string, TestUser> users;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.role + " " + c.method + " " + c.path);
    // One account per role, created when the role first turns up and reused for its other rows.
    // Creating it for each row would ask for the same username again.
    if (!users.count(c.role)) users[c.role] = sign_in(create_user("mau." + c.role, c.role));
    auto r = api(c.method, c.path, c.method == "GET" ? "" : "{}", users[c.role].access_token);
    if (c.passes) {
      EXPECT_NE(r.status, 401) << r.body;
      EXPECT_NE(r.status, 403) << r.body;
    } else {
      EXPECT_EQ(r.status, 403) << r.body;
      // rfind with position 0 tests for a prefix. The end of the sentence, which names the action
      // and the feature, is left open here, and the PermissionLayer test checks it in full.
      EXPECT_EQ(error_of(r).rfind("Vai trò '" + c.role + "' không có quyền ", 0), 0u) << r.body;
    }
  }
}

TEST(Login, FindsTheUserByNameOrEmailInAnyCase) {
  // The false leaves the forced password change off, which the login answer must report below. The
  // last argument sets the email, so the account can be found by either name.
  auto u = create_user("thu.ngan", "sales", "matkhau1", false, std::string("thu.ngan@shop.vn"));
  // The second spelling adds blanks and capitals to the username and the third varies the case of
  // the email. All three must reach the same account, and the email comes back as it was stored,
  // not as it was typed.
  for (const std::string login : {"thu.ngan", "  THU.Ngan ", "Thu.Ngan@Shop.VN"}) {
    SCOPED_TRACE(login);
    auto r = api("POST", "/api/auth/login", R"({"username":")" + login + R"(","password":"matkhau1"})");
    ASSERT_EQ(r.status, 200) << r.body;
    auto v = parse_json(r.body);
    auto user_text = json::write(*v.find("user"));
    EXPECT_EQ(user_text.find("{\"created_at\":"), 0u) << user_text;  // built as a value: keys in byte order
    EXPECT_FALSE(v.find("user")->find("must_change_password")->as_bool());
    EXPECT_EQ(v.find("user")->find("email")->as_string(), "thu.ngan@shop.vn");
  }
}

TEST(Login, RefusalsLookAlikeAndLockAfterFiveFailures) {
  auto u = create_user("kho.hang", "warehouse");
  auto inactive = create_user("nghi.viec", "sales");
  // Switched off by SQL after creation, so the password stays correct and the account's state is
  // the one reason left to refuse it.
  live().pool()->query("UPDATE local_users SET is_active = FALSE WHERE id = $1", {inactive.id});
  auto broken = create_user("khong.dang.nhap", "sales");
  // This text is no password hash. The login must treat it as a wrong password and answer 401
  // instead of failing with a server error.
  live().pool()->query("UPDATE local_users SET password_hash = '!locked!' WHERE id = $1", {broken.id});

  // Each client machine is a loopback address of its own; a forwarding header says nothing.
  int forwarded = 0;
  auto attempt = [&forwarded](const std::string& name, const std::string& password,
                              const std::string& from = "127.3.0.1") {
    return api("POST", "/api/auth/login", R"({"username":")" + name + R"(","password":")" + password + R"("})", "",
               {{"X-Forwarded-For", "198.51.100." + std::to_string(++forwarded)}}, from);
  };
  // An unknown name, a wrong password and an unusable hash must give the same status and text, so
  // the answer does not tell whether an account exists. Two of these attempts also count towards
  // the locks tested further down.
  auto unknown = attempt("khong.co.ai", "matkhau1");
  auto wrong = attempt("kho.hang", "sai-mat-khau");
  auto unreadable = attempt("khong.dang.nhap", "matkhau1");
  for (const auto* r : {&unknown, &wrong, &unreadable}) {
    EXPECT_EQ(r->status, 401);
    EXPECT_EQ(error_of(*r), "Sai tên đăng nhập hoặc mật khẩu");
  }
  // With the right password the answer does name the account's state.
  auto off = attempt("nghi.viec", "matkhau1");
  EXPECT_EQ(off.status, 401);
  EXPECT_EQ(error_of(off), "Tài khoản đã bị vô hiệu hoá");

  // With the wrong password sent above, these three bring kho.hang to four failures, one short of
  // the lock.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(attempt("kho.hang", "sai").status, 401);
  // The lock runs from the fifth failure: what the answer counts down from depends on how long
  // that failure and the next attempt took, which a loaded machine stretches past a second.
  const auto fifth_sent = std::chrono::steady_clock::now();
  EXPECT_EQ(attempt("kho.hang", "sai").status, 401);  // five with the one above
  // The password is correct here: a locked name is refused whatever password comes with it.
  auto locked = attempt("kho.hang", "matkhau1");
  // Rounded up to whole seconds. If both requests took 1.2 s, waited is 2 and the answer must lie
  // between 297 and 300, where 300 is the five minutes named in the text and the extra 1 allows
  // for rounding on the server's side.
  const auto waited = std::chrono::ceil<std::chrono::seconds>(std::chrono::steady_clock::now() - fifth_sent).count();
  EXPECT_EQ(locked.status, 429);
  auto v = parse_json(locked.body);
  const std::string text =
      "Đăng nhập sai quá nhiều lần. Tài khoản tạm khoá đăng nhập trong 5 phút, vui lòng thử lại sau.";
  EXPECT_EQ(v.find("code")->as_string(), "LOGIN_LOCKED");
  EXPECT_EQ(v.find("error")->as_string(), text);
  EXPECT_EQ(v.find("message")->as_string(), text);
  auto retry = v.find("retry_after")->as_i64();
  EXPECT_LE(retry, 300);
  EXPECT_GE(retry, 300 - waited - 1) << "the lock began at most " << waited << " s before its answer";
  EXPECT_EQ(locked.body.find("{\"code\":"), 0u);
  // The same name from another client address still gets in.
  EXPECT_EQ(attempt("kho.hang", "matkhau1", "127.3.0.4").status, 200);

  // The unreadable hash counted too: four more failures lock that name as well.
  for (int i = 0; i < 4; ++i) attempt("khong.dang.nhap", "x");
  EXPECT_EQ(attempt("khong.dang.nhap", "matkhau1").status, 429);
}

TEST(Sessions, RefreshRotatesLogoutEndsAndMeShowsTheUser) {
  // The account still has to change its password. Reading its own data, refreshing and logging out
  // must all work in that state, and this test uses each of them.
  auto u = sign_in(create_user("ke.toan", "accountant", "matkhau1", true));
  auto me = api("GET", "/api/auth/me", "", u.access_token);
  ASSERT_EQ(me.status, 200);
  auto mv = parse_json(me.body);
  EXPECT_TRUE(mv.find("must_change_password")->as_bool());
  EXPECT_TRUE(mv.find("email")->is_null());
  EXPECT_EQ(mv.find("username")->as_string(), "ke.toan");

  auto refreshed = api("POST", "/api/auth/refresh", R"({"refresh_token":")" + u.refresh_token + R"("})");
  ASSERT_EQ(refreshed.status, 200) << refreshed.body;
  auto rv = parse_json(refreshed.body);
  auto second_refresh = rv.find("refresh_token")->as_string();
  // A refresh token works once. Its second use is refused although it has not expired, because the
  // refresh above replaced it.
  auto reused = api("POST", "/api/auth/refresh", R"({"refresh_token":")" + u.refresh_token + R"("})");
  EXPECT_EQ(reused.status, 401);
  EXPECT_EQ(error_of(reused), "Phiên đăng nhập đã bị thu hồi hoặc hết hạn, vui lòng đăng nhập lại");
  // An access token is refused as a refresh token, and the text speaks of an expired session, not
  // of a revoked one.
  auto with_access = api("POST", "/api/auth/refresh", R"({"refresh_token":")" + u.access_token + R"("})");
  EXPECT_EQ(error_of(with_access), "Phiên đăng nhập đã hết hạn, vui lòng đăng nhập lại");

  // A refresh carries the role as stored now.
  live().pool()->query("UPDATE local_users SET role = 'chief_accountant' WHERE id = $1", {u.id});
  auto promoted = api("POST", "/api/auth/refresh", R"({"refresh_token":")" + second_refresh + R"("})");
  ASSERT_EQ(promoted.status, 200);
  auto pv = parse_json(promoted.body);
  // Read from the token itself, since the claim inside it is what is being tested here.
  EXPECT_EQ(claim_role(pv.find("access_token")->as_string()), "chief_accountant");
  auto third_refresh = pv.find("refresh_token")->as_string();

  // Logout with someone else's token ends nothing; without a body it ends every session.
  auto other = sign_in(create_user("nguoi.khac", "sales"));
  // The answer is the same success message as for a real logout, so the proof that nothing ended
  // is the next line, where the other user's token still refreshes.
  EXPECT_EQ(api("POST", "/api/auth/logout", R"({"refresh_token":")" + other.refresh_token + R"("})", u.access_token).body,
            R"({"message":"Đã đăng xuất"})");
  EXPECT_EQ(api("POST", "/api/auth/refresh", R"({"refresh_token":")" + other.refresh_token + R"("})").status, 200);
  // A second sign-in gives the account two live sessions, so the logout without a usable body has
  // more than one to end.
  auto u2 = sign_in(u);
  // A body that is not JSON, sent as plain text, must count as no body and not as an error.
  auto out = api("POST", "/api/auth/logout", "not json", u.access_token, {{"Content-Type", "text/plain"}});
  EXPECT_EQ(out.status, 200);
  // The first token belongs to the session refreshed twice above, the second to the new sign-in.
  // Both must be gone.
  for (const auto& t : {third_refresh, u2.refresh_token}) {
    EXPECT_EQ(error_of(api("POST", "/api/auth/refresh", R"({"refresh_token":")" + t + R"("})")),
              "Phiên đăng nhập đã bị thu hồi hoặc hết hạn, vui lòng đăng nhập lại");
  }

  // A session row left for an account switched off: refused as inactive.
  auto gone = sign_in(create_user("sap.nghi", "sales"));
  // Changing the account directly leaves its session row in place, so the refresh gets as far as
  // the account check. Otherwise the text would be that of a revoked session.
  live().pool()->query("UPDATE local_users SET is_active = FALSE WHERE id = $1", {gone.id});
  EXPECT_EQ(error_of(api("POST", "/api/auth/refresh", R"({"refresh_token":")" + gone.refresh_token + R"("})")),
            "Tài khoản đã bị vô hiệu hoá");
  // The access token has not expired either. The account's state alone refuses it.
  EXPECT_EQ(error_of(api("GET", "/api/auth/me", "", gone.access_token)), "Tài khoản đã bị vô hiệu hoá");
}

TEST(PermissionLayer, TokensAccountsAndRightsGuardTheApi) {
  auto sales = sign_in(create_user("ban.hang", "sales"));
  auto temp = sign_in(create_user("mat.khau.tam", "sales", "matkhau1", true));
  auto off = sign_in(create_user("da.nghi", "sales"));
  // The sign-in came first, since an account that is switched off could not get a token.
  live().pool()->query("UPDATE local_users SET is_active = FALSE WHERE id = $1", {off.id});
  // Removes the row entirely, so the refusal below comes from a missing right and not from one set
  // to false. The deletion outlasts this test until the grant near its end puts a row back.
  live().pool()->query("DELETE FROM role_permissions WHERE role = 'sales' AND feature = 'master.customers'");

  struct Case {
    std::string name, method, path, token;
    int status;
    std::string error;  // "" : not checked
  };
  // The rows tell the layer's refusals apart: no token, a bad token, an account switched off, a
  // missing right and a pending password change. The pending change blocks even the status route,
  // which needs no token, as soon as one is sent. The permissions route without a token answers in
  // different words, because there the handler refuses and not the layer.
  const Case cases[] = {
      {"no token on a guarded write", "POST", "/api/customers", "", 401, "Thiếu token đăng nhập"},
      {"bad token", "POST", "/api/customers", "abc.def.ghi", 401, "Token không hợp lệ hoặc đã hết hạn"},
      {"missing right", "POST", "/api/customers", sales.access_token, 403,
       "Vai trò 'sales' không có quyền thêm 'master.customers'. Liên hệ admin để được cấp."},
      // A path under the guarded prefix that no route serves: past the layer it is a 404.
      {"owner passes every right", "POST", "/api/customers-x", owner().access_token, 404, ""},
      {"inactive account", "POST", "/api/customers", off.access_token, 401, "Tài khoản đã bị vô hiệu hoá"},
      {"forced change on a path without feature", "GET", "/api/customers", temp.access_token, 403,
       "Bạn cần đổi mật khẩu tạm trước khi tiếp tục sử dụng."},
      {"forced change on auth status", "GET", "/api/auth/status", temp.access_token, 403,
       "Bạn cần đổi mật khẩu tạm trước khi tiếp tục sử dụng."},
      {"forced change allows me", "GET", "/api/auth/me", temp.access_token, 200, ""},
      {"no feature, no token: the handler decides", "GET", "/api/permissions", "", 401,
       "Chưa đăng nhập hoặc thiếu mã đăng nhập"},
      {"saving rights needs the right first", "PUT", "/api/permissions", sales.access_token, 403,
       "Vai trò 'sales' không có quyền sửa 'admin.permissions'. Liên hệ admin để được cấp."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = api(c.method, c.path, c.method == "GET" ? "" : "{}", c.token);
    EXPECT_EQ(r.status, c.status) << r.body;
    if (!c.error.empty()) {
      EXPECT_EQ(error_of(r), c.error);
    }
  }
  auto forced = api("GET", "/api/customers", "", temp.access_token);
  // Besides the text there is a fixed code, so a client can open its password form without
  // matching the Vietnamese sentence.
  EXPECT_EQ(parse_json(forced.body).find("code")->as_string(), "must_change_password");

  // Rights are read on every request: a grant applies at once.
  live().pool()->query(
      "INSERT INTO role_permissions(role, feature, allowed, can_add, can_edit, can_delete, updated_at) "
      "VALUES ('sales', 'master.customers', TRUE, TRUE, FALSE, FALSE, 0) ON CONFLICT (role, feature) DO UPDATE SET "
      "can_add = TRUE");
  // The token is the one refused with 403 above. Getting 404 from a path that no route serves
  // shows that the layer let it through without a new sign-in.
  EXPECT_EQ(api("POST", "/api/customers-x", "{}", sales.access_token).status, 404);
}

TEST(Permissions, TheMatrixAndItsSaving) {
  auto sales = sign_in(create_user("xem.quyen", "sales"));
  auto matrix = api("GET", "/api/permissions", "", sales.access_token);
  ASSERT_EQ(matrix.status, 200);
  // Copied, not referenced: the parsed document is a temporary that ends with this statement,
  // while features, entries and roles below refer into data.
  auto data = *parse_json(matrix.body).find("data");
  const auto& features = data.find("features")->as_array();
  // Adding a feature changes this count, and the count of features without a hint below if the new
  // one has none. At present 8 of the 30 carry a hint.
  ASSERT_EQ(features.size(), 30u);
  EXPECT_EQ(features[0].find("key")->as_string(), "master.customers");
  EXPECT_EQ(std::count_if(features.begin(), features.end(), [](const json::Value& f) { return f.find("hint")->is_null(); }),
            22);
  // can_view and allowed are two names for one right in the answer, so they must agree in each
  // entry.
  for (const auto& e : data.find("entries")->as_array()) EXPECT_EQ(*e.find("can_view"), *e.find("allowed"));
  const auto& roles = data.find("roles")->as_array();
  ASSERT_FALSE(roles.empty());
  EXPECT_TRUE(roles.front().find("is_system")->as_bool());

  auto save = [&](const std::string& body) { return api("PUT", "/api/permissions", body, owner().access_token); };
  // An empty list is a valid save that stores nothing. The refusal at the end of this test sends
  // the same body, so it cannot be blamed on the content.
  EXPECT_EQ(save(R"({"entries":[]})").body, R"({"data":{"saved":0}})");
  // Both entries name the same role and feature, one spelling the viewing right allowed and the
  // other can_view. saved counts entries, not rows, so it is 2 although one row results. Neither
  // r_test nor x.y is set up first, so saving does not require them to exist.
  auto saved = save(R"({"entries":[{"role":"r_test","feature":"x.y","allowed":true,"can_add":true},)"
                    R"({"role":"r_test","feature":"x.y","can_view":true}]})");
  EXPECT_EQ(saved.body, R"({"data":{"saved":2}})");
  auto row = live().pool()->query(
      "SELECT allowed, can_add, can_edit, can_delete FROM role_permissions WHERE role = 'r_test' AND feature = 'x.y'");
  ASSERT_EQ(row.size(), 1u);
  EXPECT_TRUE(row[0].boolean(0));
  EXPECT_FALSE(row[0].boolean(1));  // the later entry replaced all four rights

  // Without allowed or can_view an entry is refused, not read as "no". The error names can_view.
  auto missing = save(R"({"entries":[{"role":"r","feature":"f"}]})");
  EXPECT_EQ(missing.status, 422);
  EXPECT_NE(missing.body.find("missing field `can_view`"), std::string::npos) << missing.body;

  // A role holding the rights-screen right still cannot save rights.
  live().pool()->query(
      "INSERT INTO role_permissions(role, feature, allowed, can_add, can_edit, can_delete, updated_at) "
      "VALUES ('sales', 'admin.permissions', TRUE, TRUE, TRUE, TRUE, 0) ON CONFLICT (role, feature) DO UPDATE SET "
      "can_edit = TRUE");
  auto refused = api("PUT", "/api/permissions", R"({"entries":[]})", sales.access_token);
  EXPECT_EQ(refused.status, 403);
  // This is the handler's wording. The layer would have answered "Vai trò 'sales' không có quyền",
  // so the request did pass the layer thanks to the right granted above.
  EXPECT_EQ(error_of(refused), "Chỉ chủ doanh nghiệp/admin mới có quyền thao tác này");
  // Taken away again so that the sales accounts of later tests do not hold it.
  live().pool()->query("DELETE FROM role_permissions WHERE role = 'sales' AND feature = 'admin.permissions'");
}

TEST(Roles, CreateRelabelAndDeleteWithTheirRefusals) {
  const auto& t = owner().access_token;
  struct Case {
    std::string method, path, body;
    int status;
    std::string answer;  // the whole body, or the error text
  };
  // A new key is trimmed and lowercased before it is checked, so "  Kho_2 " becomes kho_2, while a
  // key in the path must match exactly and "Sales" is not found. When key and label are both
  // blank, the key's error is the one reported. A system role may be relabelled but not deleted.
  const Case cases[] = {
      {"POST", "/api/roles", R"({"key":"  Kho_2 ","label":" Kho phụ "})", 200,
       R"({"data":{"is_system":false,"key":"kho_2","label":"Kho phụ"}})"},
      {"POST", "/api/roles", R"({"key":"kế_toán","label":"x"})", 400, "Mã role chỉ chứa chữ thường, số, gạch dưới"},
      {"POST", "/api/roles", R"({"key":"ke-toan","label":"x"})", 400, "Mã role chỉ chứa chữ thường, số, gạch dưới"},
      {"POST", "/api/roles", R"({"key":"   ","label":"   "})", 400, "Mã role chỉ chứa chữ thường, số, gạch dưới"},
      {"POST", "/api/roles", R"({"key":"sales","label":"Bán"})", 409, "Role đã tồn tại"},
      {"POST", "/api/roles", R"({"key":"moi","label":"  "})", 400, "Tên role không được trống"},
      {"PUT", "/api/roles/owner", R"({"label":"Chủ"})", 200, R"({"data":{"is_system":true,"key":"owner","label":"Chủ"}})"},
      {"PUT", "/api/roles/Sales", R"({"label":"x"})", 404, "Không tìm thấy vai trò"},
      {"DELETE", "/api/roles/sales", "", 400, "Không thể xoá role hệ thống"},
      {"DELETE", "/api/roles/khong_co", "", 404, "Không tìm thấy vai trò"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path + " " + c.body);
    auto r = api(c.method, c.path, c.body, t);
    EXPECT_EQ(r.status, c.status) << r.body;
    // A success is compared as the whole body, which also fixes the order of its keys. A refusal
    // is compared by its error text.
    EXPECT_EQ(c.status == 200 ? r.body : error_of(r), c.answer);
  }
  EXPECT_EQ(live().pool()->query("SELECT COUNT(*) FROM roles WHERE key = 'moi'")[0].i64(0), 0);

  // A custom role held by two accounts (one inactive) stays; once free it goes with its rights.
  api("POST", "/api/roles", R"({"key":"tam_thoi","label":"Tạm"})", t);
  auto a = create_user("giu.role.1", "tam_thoi");
  auto b = create_user("giu.role.2", "tam_thoi");
  // The inactive account still counts as a holder: the refusal below says 2, not 1.
  live().pool()->query("UPDATE local_users SET is_active = FALSE WHERE id = $1", {b.id});
  // Gives the role a rights row, so the check after the deletion has something that must
  // disappear.
  api("PUT", "/api/permissions", R"({"entries":[{"role":"tam_thoi","feature":"ops.sales","can_view":true}]})", t);
  auto held = api("DELETE", "/api/roles/tam_thoi", "", t);
  EXPECT_EQ(held.status, 409);
  EXPECT_EQ(error_of(held), "Còn 2 user đang gán role này, không thể xoá");
  // Moves both holders, active or not, to another role, which is what frees this one for deletion.
  live().pool()->query("UPDATE local_users SET role = 'sales' WHERE role = 'tam_thoi'");
  EXPECT_EQ(api("DELETE", "/api/roles/tam_thoi", "", t).body, R"({"data":{"deleted":"tam_thoi"}})");
  EXPECT_EQ(live().pool()->query("SELECT COUNT(*) FROM role_permissions WHERE role = 'tam_thoi'")[0].i64(0), 0);

  auto sales = sign_in(create_user("khong.phai.chu", "sales"));
  auto refused = api("POST", "/api/roles", R"({"key":"x","label":"y"})", sales.access_token);
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(error_of(refused), "Chỉ chủ doanh nghiệp/admin mới có quyền thao tác này");
}

}  // namespace
}  // namespace korvani::test::auth_test

namespace korvani::test::auth_test {
namespace {

// A token signed with the server's own secret, for claims no sign-in hands out.
std::string signed_token(const std::string& sub, std::int64_t exp, const std::string& type = "access") {
  auto hex = live().pool()->query("SELECT value FROM app_config WHERE key = 'jwt_secret'")[0].str(0);
  std::vector<unsigned char> secret;
  // Turns the hex text into bytes two digits at a time, so "ff0a" becomes 255 and 10. The
  // condition i + 1 < size keeps the loop from reading half a pair.
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    secret.push_back(static_cast<unsigned char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  access::Claims c;
  c.sub = sub;
  c.email = "";
  c.role = "owner";
  // Ten seconds in the past, so a small difference between clocks does not make the token look
  // issued in the future.
  c.iat = unix_now() - 10;
  c.exp = exp;
  c.token_type = type;
  c.jti = "0123456789abcdef0123456789abcdef";
  return access::sign_claims(secret, c);
}

// The access layer checks the token and reads the account once per request and the handler
// takes that check from the request: a token or an account that went bad is still refused on
// the very next request, on a route the layer guards by a right and on one only its handler
// guards.
TEST(PermissionLayer, EveryRequestChecksItsTokenAndAccountAfresh) {
  auto u = sign_in(create_user("mot.lan.doc", "sales"));
  const std::string handler_guarded = "/api/products?limit=1";  // no right: the handler checks
  const std::string layer_guarded = "/api/customers";           // a write right: the layer checks
  auto read = [&](const std::string& token) { return api("GET", handler_guarded, "", token); };
  auto write = [&](const std::string& token) { return api("POST", layer_guarded, "{}", token); };

  EXPECT_EQ(read(u.access_token).status, 200);
  live().pool()->query("UPDATE local_users SET is_active = FALSE WHERE id = $1", {u.id});
  // Both requests are sent before the loop body runs. They go to the two guarded routes with a
  // token that worked a moment ago.
  for (const auto& r : {read(u.access_token), write(u.access_token)}) {
    EXPECT_EQ(r.status, 401) << r.body;
    EXPECT_EQ(error_of(r), "Tài khoản đã bị vô hiệu hoá");
  }
  // Switching the account off did not spoil the token: once the account is active again, the same
  // token reads as before.
  live().pool()->query("UPDATE local_users SET is_active = TRUE WHERE id = $1", {u.id});
  EXPECT_EQ(read(u.access_token).status, 200);

  const std::int64_t later = unix_now() + 600;
  // Replaces the last two characters, which belong to the signature, with "AA", or with "BB" if
  // they already are "AA". The token therefore always differs from the real one while its claims
  // stay intact.
  const auto tampered = u.access_token.substr(0, u.access_token.size() - 2) +
                        (u.access_token.substr(u.access_token.size() - 2) == "AA" ? "BB" : "AA");
  // Two texts per case, because handler and layer word the same refusal differently.
  struct Case {
    std::string name, token, read_error, write_error;
  };
  // Each token has one fault and is otherwise good. For an account that does not exist, the
  // handler says it is disabled while the layer says it does not exist.
  const Case cases[] = {
      {"expired", signed_token(u.id, unix_now() - 3600), "Phiên đăng nhập không hợp lệ hoặc đã hết hạn",
       "Token không hợp lệ hoặc đã hết hạn"},
      {"a refresh token", signed_token(u.id, later, "refresh"), "Phiên đăng nhập không hợp lệ hoặc đã hết hạn",
       "Token không hợp lệ hoặc đã hết hạn"},
      {"a forged signature", tampered, "Phiên đăng nhập không hợp lệ hoặc đã hết hạn",
       "Token không hợp lệ hoặc đã hết hạn"},
      {"an account that does not exist", signed_token("01NOSUCHUSER0000000000000", later),
       "Tài khoản đã bị vô hiệu hoá", "Tài khoản không tồn tại"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = read(c.token);
    EXPECT_EQ(r.status, 401) << r.body;
    EXPECT_EQ(error_of(r), c.read_error);
    auto w = write(c.token);
    EXPECT_EQ(w.status, 401) << w.body;
    EXPECT_EQ(error_of(w), c.write_error);
  }
  // A token signed for the same account a moment ago still reads.
  EXPECT_EQ(read(signed_token(u.id, later)).status, 200);
}

TEST(HandlerChecks, FinanceOwnSalesRightsAndTheOwnerOverride) {
  auto& db = *live().pool();
  auto plain = create_user("chi.ban.hang", "sales");
  auto finance = create_user("co.tai.chinh", "kiem_tai_chinh");
  auto all_sales = create_user("xem.het", "xem_het");
  // A plain insert: it fails if these rows already exist, so no other test may give rights to
  // these two roles.
  db.query("INSERT INTO role_permissions(role, feature, allowed, can_add, can_edit, can_delete, updated_at) VALUES "
           "('kiem_tai_chinh', 'reports.finance', TRUE, FALSE, FALSE, FALSE, 0), "
           "('xem_het', 'reports.all_sales', TRUE, FALSE, FALSE, FALSE, 0), "
           "('xem_het', 'ops.sales', FALSE, FALSE, TRUE, FALSE, 0)");
  // Either the finance right or the all-sales right lifts the limit to one's own sales, and the
  // owner has no such limit. It does not work the other way round: seeing all sales does not open
  // the finance figures.
  EXPECT_TRUE(access::sees_own_sales_only(db, plain.id));
  EXPECT_FALSE(access::sees_own_sales_only(db, finance.id));
  EXPECT_FALSE(access::sees_own_sales_only(db, all_sales.id));
  EXPECT_FALSE(access::sees_own_sales_only(db, owner().id));
  EXPECT_TRUE(access::can_view_finance(db, finance.id));
  EXPECT_FALSE(access::can_view_finance(db, all_sales.id));

  // A role that may edit but not view is refused reading with the verb of reading.
  EXPECT_EQ(access::require_feature_right(db, all_sales.id, "ops.sales", true), "xem_het");
  try {
    access::require_feature_right(db, all_sales.id, "ops.sales", false);
    // Without this the test would pass silently if the call did not throw.
    FAIL();
  } catch (const AppError& e) {
    EXPECT_EQ(e.message(), "Vai trò 'xem_het' không có quyền xem 'ops.sales'. Liên hệ admin để được cấp.");
  }

  // The field is set to null and its key stays, so the shape of the row does not change. avg_cost
  // is not added where it was missing, and the bare 7, which has no fields, is left alone.
  std::vector<json::Value> rows = {json::parse(R"({"id":1,"unit_cost":5})"), json::Value(7)};
  access::strip_cost_fields(rows, {"unit_cost", "avg_cost"});
  EXPECT_EQ(json::write(rows[0]), R"({"id":1,"unit_cost":null})");
  EXPECT_EQ(json::write(rows[1]), "7");

  // kind folds the three outcomes into one string: "ok" for a returned text, "bad" for a plain
  // refusal, and "confirm:" plus the code when the caller is asked to confirm.
  struct Case {
    std::string name, caller;
    bool allowed, confirmed;
    std::optional<std::string> reason;
    std::string kind, text;
  };
  const std::string msg = "Khách 'A' sẽ nợ 12.000.000 ₫, vượt hạn mức 10.000.000 ₫.";
  // The rows drop one condition at a time: overrides allowed, caller is the owner, confirmed, and
  // a reason that is not blank. The first two end in a refusal that gives the advice, while the
  // other two ask the owner again under different codes. The accepted reason is stored trimmed, so
  // "  khách quen " ends the text as "khách quen".
  const Case cases[] = {
      {"overrides off", owner().id, false, true, "lý do", "bad", msg + " Giảm đơn hoặc thu bớt nợ trước."},
      {"not the owner", plain.id, true, true, "lý do", "bad", msg + " Giảm đơn hoặc thu bớt nợ trước."},
      {"not confirmed", owner().id, true, false, std::nullopt, "confirm:credit_limit_exceeded",
       msg + " Bạn là chủ/quản trị — nhập lý do và bấm \"Vẫn lưu\" nếu vẫn muốn vượt hạn mức."},
      {"a reason of blanks", owner().id, true, true, std::string("   "), "confirm:credit_limit_reason_required",
       msg + " Vẫn lưu vượt hạn mức thì PHẢI nhập lý do (app ghi lại vào nhật ký)."},
      {"confirmed with a reason", owner().id, true, true, std::string("  khách quen "), "ok",
       "Chủ xác nhận vượt hạn mức nợ khách 'A' — " + msg + " Lý do: khách quen"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    access::OverrideRequest r{msg, "credit_limit_exceeded", "Giảm đơn hoặc thu bớt nợ trước.", "khách 'A'", c.reason,
                              c.allowed, c.confirmed};
    try {
      auto text = access::check_owner_override(db, c.caller, r);
      // Reached only when nothing was thrown, so it fails for a case that expected a refusal.
      EXPECT_EQ("ok", c.kind);
      EXPECT_EQ(text, c.text);
    } catch (const AppError& e) {
      EXPECT_EQ(e.kind() == AppError::Kind::NeedsConfirm ? "confirm:" + e.code() : std::string("bad"), c.kind);
      EXPECT_EQ(e.message(), c.text);
    }
  }
}

}  // namespace
}  // namespace korvani::test::auth_test
