// The own password change and the machine's LAN address over real HTTP against the real database.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include "api/api_support.h"
#include "server/db/pool.h"

namespace korvani::test::own_account_test {
namespace {

// Changes passwords through the API and compares the stored hash, the session count and the token
// claims before and after; a second part checks who may read the machine's LAN address. Each test
// creates its own users, since a successful change ends sessions and would disturb others. Tokens
// are opened locally only to read their claims, while requests to the server show whether they are
// accepted.
KORVANI_LIVE_SERVER();

// The passwords are pasted into the JSON without escaping, so they must not contain quotes or
// backslashes.
HttpResult change(const TestUser& u, const std::string& old_password, const std::string& new_password) {
  return api("POST", "/api/auth/change-password",
             R"({"old_password":")" + old_password + R"(","new_password":")" + new_password + R"("})",
             u.access_token);
}

std::string claim(const std::string& token, const std::string& key) {
  auto dot1 = token.find('.');
  auto dot2 = token.find('.', dot1 + 1);
  auto v = parse_json(base64url_decode(token.substr(dot1 + 1, dot2 - dot1 - 1)));
  auto f = v.find(key);
  return f && f->is_string() ? f->as_string() : "<none>";
}

// A snapshot of what a password change may touch, taken before and after a request.
struct Account {
  std::string hash;
  std::int64_t sessions = 0;
  bool must_change = false;
};
// Reads the database directly, so the user row must exist. A NULL must_change_password counts as
// false.
Account account(const TestUser& u) {
  auto r = pool().query(
      "SELECT password_hash, (SELECT COUNT(*) FROM local_sessions WHERE user_id = u.id), must_change_password "
      "FROM local_users u WHERE id = $1",
      {u.id});
  return {r[0].str(0), r[0].i64(1), r[0].opt_bool(2).value_or(false)};
}

// The order shows where two faults meet: "sai-roi" with "12345" is wrong twice and must report the
// length. Five "ắ" take more than six bytes but are five characters, so they are too short.
TEST(ChangePassword, RefusalsComeInTheirOrderAndChangeNothing) {
  auto u = sign_in(create_user("thu.ngan", "sales", "matkhau1"));
  auto before = account(u);
  struct Case {
    const char* name;
    std::string old_password, new_password, error;
  };
  const Case cases[] = {
      {"short before the old one is looked at", "sai-roi", "12345", "Mật khẩu phải có ít nhất 6 ký tự"},
      {"five letters beyond ASCII are five", "matkhau1", "ắắắắắ", "Mật khẩu phải có ít nhất 6 ký tự"},
      {"wrong old password", "sai-roi", "matkhau2", "Mật khẩu hiện tại không đúng"},
      {"the same again", "matkhau1", "matkhau1", "Mật khẩu mới phải khác mật khẩu hiện tại"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = change(u, c.old_password, c.new_password);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(error_of(r), c.error);
    // Read again after each refusal: the hash must be the same and no session may have been ended
    // or added.
    auto now = account(u);
    EXPECT_EQ(now.hash, before.hash);
    EXPECT_EQ(now.sessions, before.sessions);
  }
  // A missing field is refused with 422, apart from the 400 of the rules above, and a request
  // without a token gets 401.
  EXPECT_EQ(api("POST", "/api/auth/change-password", R"({"old_password":"matkhau1"})", u.access_token).status, 422);
  EXPECT_EQ(api("POST", "/api/auth/change-password", R"({"old_password":"a","new_password":"bbbbbbbb"})").status, 401);
}

// The user starts with must_change_password set and signs in twice, which gives two sessions.
// Until the change, other routes answer 403.
TEST(ChangePassword, NewTokensForThisDeviceAndTheOtherSessionsEnd) {
  auto device_a = sign_in(create_user("ke.toan", "admin", "matkhau1", true));
  auto device_b = sign_in(device_a);
  EXPECT_EQ(api("GET", "/api/settings", "", device_a.access_token).status, 403) << "must change the password first";
  // Removed so that the "true" found at the end must have been written by this password change.
  pool().query("DELETE FROM app_config WHERE key = 'admin_pwd_locked'");

  // Six "ắ" are just long enough, the counterpart of the five refused above.
  auto r = change(device_a, "matkhau1", "ắắắắắắ");
  ASSERT_EQ(r.status, 200) << r.body;
  auto v = parse_json(r.body);
  EXPECT_EQ(v.size(), 3u);
  EXPECT_EQ(r.body.rfind(R"({"access_token":")", 0), 0u);
  EXPECT_LT(r.body.find("\"message\""), r.body.find("\"refresh_token\""));
  EXPECT_EQ(v.find("message")->as_string(), "Đã đổi mật khẩu");
  const auto access = v.find("access_token")->as_string();
  const auto refresh = v.find("refresh_token")->as_string();
  EXPECT_EQ(claim(access, "token_type"), "access");
  EXPECT_EQ(claim(refresh, "token_type"), "refresh");
  EXPECT_EQ(claim(access, "email"), "ke.toan") << "no e-mail: the user name";

  auto after = account(device_a);
  EXPECT_FALSE(after.must_change);
  // Both earlier sessions are gone and one new one exists, so the calling device has to continue
  // with the tokens from this answer.
  EXPECT_EQ(after.sessions, 1);
  // The other device can no longer refresh, while the new refresh token works.
  EXPECT_EQ(api("POST", "/api/auth/refresh", R"({"refresh_token":")" + device_b.refresh_token + "\"}").status, 401);
  EXPECT_EQ(api("POST", "/api/auth/refresh", R"({"refresh_token":")" + refresh + "\"}").status, 200);
  for (const char* path : {"/api/settings", "/api/warehouses", "/api/auth/me"})
    EXPECT_EQ(api("GET", path, "", access).status, 200) << path;
  EXPECT_EQ(pool().query("SELECT value FROM app_config WHERE key = 'admin_pwd_locked'")[0].str(0), "true");
  // The change must leave no entry for its path in the audit log.
  EXPECT_EQ(pool().query("SELECT COUNT(*) FROM audit_logs WHERE path LIKE '%change-password%'")[0].i64(0), 0);

  // Signing in again with the new password proves that the stored hash matches it.
  device_a.password = "ắắắắắắ";
  EXPECT_FALSE(sign_in(device_a).access_token.empty());
}

// The counterpart of the user without an e-mail above, whose claim fell back to the user name.
TEST(ChangePassword, TheEmailClaimIsTheRowsEmail) {
  auto u = sign_in(create_user("kho.1", "sales", "matkhau1", false, std::string("kho@cuahang.vn")));
  auto r = change(u, "matkhau1", "matkhau-moi");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(claim(parse_json(r.body).find("access_token")->as_string(), "email"), "kho@cuahang.vn");
}

TEST(LocalAddress, OnlyTheOwnerAndAdminsSeeIt) {
  for (auto* u : {&owner()}) {
    auto r = api("GET", "/api/system/local-ip", "", u->access_token);
    ASSERT_EQ(r.status, 200) << r.body;
    auto v = parse_json(r.body);
    ASSERT_EQ(v.size(), 1u);
    auto ip = v.find("local_ip")->as_string();
    in_addr parsed{};
    EXPECT_EQ(inet_pton(AF_INET, ip.c_str(), &parsed), 1) << ip;
    EXPECT_TRUE(ip == "127.0.0.1" || ip.rfind("127.", 0) != 0) << ip;
  }
  auto admin = sign_in(create_user("quan.tri", "admin"));
  EXPECT_EQ(api("GET", "/api/system/local-ip", "", admin.access_token).status, 200);
  auto sales = sign_in(create_user("ban.le", "sales"));
  auto r = api("GET", "/api/system/local-ip", "", sales.access_token);
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(error_of(r), "Chỉ chủ doanh nghiệp/admin được xem thông tin kết nối từ xa và mạng nội bộ");
  // The token was issued while the admin was active and must stop working once the row is switched
  // off. Which refusal comes back is left open.
  pool().query("UPDATE local_users SET is_active = FALSE WHERE id = $1", {admin.id});
  EXPECT_NE(api("GET", "/api/system/local-ip", "", admin.access_token).status, 200);
}

}  // namespace
}  // namespace korvani::test::own_account_test
