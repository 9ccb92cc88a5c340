// The daily lock's five routes over real HTTP against the real database.
#include <gtest/gtest.h>

#include <cstdio>

#include "api/api_support.h"
#include "server/db/pool.h"
#include "server/time.h"

namespace korvani::test::daily_lock_test {
namespace {

KORVANI_LIVE_SERVER();

// An empty optional deletes the row, which is how a case reaches the server's built-in default; an
// empty string would instead be stored as a value. The upsert lets cases overwrite one another
// without clearing the key in between. These rows are shared by every test that reads the same
// key, so a test that sets one removes it at its end.
void set_setting(const std::string& key, std::optional<std::string> value) {
  if (!value) {
    pool().query("DELETE FROM app_config WHERE key = $1", {key});
    return;
  }
  pool().query("INSERT INTO app_config (key, value, updated_at) VALUES ($1, $2, 0) "
               "ON CONFLICT (key) DO UPDATE SET value = EXCLUDED.value",
               {key, *value});
}

// Files a request through the API as the given user and returns its id. Both strings are pasted
// into the JSON unescaped, so they must not contain quotes, backslashes or control characters.
std::string file_request(const TestUser& who, const std::string& voucher_id, const std::string& reason = "sửa giá") {
  auto r = api("POST", "/api/daily-lock/requests",
               R"({"target_date":1743440400,"voucher_type":"sale","voucher_id":")" + voucher_id + R"(","reason":")" +
                   reason + "\"}",
               who.access_token);
  // EXPECT rather than ASSERT, because a fatal gtest assertion can only be used in a function
  // returning void.
  EXPECT_EQ(r.status, 200) << r.body;
  return data_of(r).find("id")->as_string();
}

// Reads the stored status straight from the table, so a check does not depend on what the API
// reports. The id must exist, since the first row is taken without looking at the count.
std::string status_of(const std::string& id) {
  return pool().query("SELECT status FROM daily_unlock_requests WHERE id = $1", {id})[0].str(0);
}

TEST(DailyLockStatus, ReadsTheSettingsWithTheirDefaults) {
  auto staff = sign_in(create_user("nv_trangthai", "nhanvien"));
  // The three optional strings are the raw app_config values, where nothing means no row; the
  // fields after them are what the status route must answer.
  struct Case {
    const char* name;
    std::optional<std::string> flag, hour, grace;
    bool enabled;
    std::string lock_time;
    std::int64_t grace_minutes;
    std::optional<bool> after_lock;  // nothing: depends on the clock
  };
  // Only the exact text "true" switches the lock on; "TRUE" and "1" leave it off. While it is off,
  // after_lock_now is false even with a lock time of 00:00, which every moment of the day has
  // reached. The lock time comes back as stored, even "abc". Minutes accept a sign, so "+7" gives
  // 7 and "-5" stays -5, while text that does not parse gives 60, as does 9223372036854775808, one
  // more than a signed 64-bit integer holds.
  const Case cases[] = {
      {"nothing stored", std::nullopt, std::nullopt, std::nullopt, false, "17:00", 60, false},
      {"on, locked since midnight", "true", "00:00", "15", true, "00:00", 15, true},
      {"on only for exactly true", "TRUE", "00:00", "+7", false, "00:00", 7, false},
      {"unreadable minutes", "true", "abc", "abc", true, "abc", 60, std::nullopt},
      {"negative minutes", "1", "8:30", "-5", false, "8:30", -5, false},
      {"minutes beyond 64 bits", std::nullopt, std::nullopt, "9223372036854775808", false, "17:00", 60, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    set_setting("ap_dung_khoa_theo_ngay", c.flag);
    set_setting("gio_khoa_so_theo_ngay", c.hour);
    set_setting("thoi_gian_chinh_sua_khi_mo", c.grace);
    auto before = unix_now();
    auto r = api("GET", "/api/daily-lock/status", "", staff.access_token);
    auto after = unix_now();
    ASSERT_EQ(r.status, 200) << r.body;
    auto d = data_of(r);
    EXPECT_EQ(d.find("enabled")->as_bool(), c.enabled);
    EXPECT_EQ(d.find("lock_time")->as_string(), c.lock_time);
    EXPECT_EQ(d.find("grace_minutes")->as_i64(), c.grace_minutes);
    if (c.after_lock) {
      EXPECT_EQ(d.find("after_lock_now")->as_bool(), *c.after_lock);
    }
    // Formats a timestamp as the business day's HH:MM, cutting off the seconds: 61500 seconds into
    // the day gives 61500 / 3600 = 17 and 1025 % 60 = 5, so "17:05".
    auto clock = [](std::int64_t t) {
      auto s = business_seconds_of_day(t);
      char buf[8];
      std::snprintf(buf, sizeof buf, "%02d:%02d", static_cast<int>(s / 3600), static_cast<int>(s / 60 % 60));
      return std::string(buf);
    };
    auto shown = d.find("current_time")->as_string();
    // The minute may turn while the request is under way, so the time on either side of the call
    // is accepted.
    EXPECT_TRUE(shown == clock(before) || shown == clock(after)) << shown;
  }
  // Back to no stored rows, so that later tests start from the defaults.
  set_setting("ap_dung_khoa_theo_ngay", std::nullopt);
  set_setting("gio_khoa_so_theo_ngay", std::nullopt);
  set_setting("thoi_gian_chinh_sua_khi_mo", std::nullopt);
}

TEST(UnlockRequests, StaffSeeTheirOwnAndApproversSeeAll) {
  auto lan = sign_in(create_user("nv_lan", "nhanvien"));
  auto minh = sign_in(create_user("nv_minh", "nhanvien"));
  auto mine = file_request(lan, "don-1");
  auto theirs = file_request(minh, "don-2");
  // Only a target date is needed; the rest stays null.
  auto bare = api("POST", "/api/daily-lock/requests", R"({"target_date":5})", lan.access_token);
  ASSERT_EQ(bare.status, 200) << bare.body;
  auto bare_id = data_of(bare).find("id")->as_string();
  EXPECT_EQ(bare_id.size(), 26u);
  // Filed within one second: spread them so that the order is known.
  pool().query("UPDATE daily_unlock_requests SET created_at = created_at + 10 WHERE id = $1", {bare_id});
  // The other user's request is decided before either list is read, so the approver's list below
  // has a decided row to show.
  ASSERT_EQ(api("POST", "/api/daily-lock/requests/" + theirs + "/approve", "", owner().access_token).status, 200);

  auto own = api("GET", "/api/daily-lock/requests", "", lan.access_token);
  ASSERT_EQ(own.status, 200) << own.body;
  auto v = parse_json(own.body);
  EXPECT_FALSE(v.find("is_admin")->as_bool());
  EXPECT_FALSE(v.find("can_approve")->as_bool());
  const auto& rows = v.find("data")->as_array();
  // Two rows means that the other user's request is hidden from this one. It is an ASSERT because
  // the lines below index into the array.
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[1].find("id")->as_string(), mine);  // newest first
  EXPECT_EQ(rows[0].find("id")->as_string(), bare_id);
  EXPECT_TRUE(rows[0].find("voucher_type")->is_null());
  EXPECT_TRUE(rows[0].find("reason")->is_null());
  EXPECT_EQ(rows[1].find("requester_name")->as_string(), pool().query("SELECT full_name FROM local_users WHERE id = $1", {lan.id})[0].str(0));
  EXPECT_EQ(rows[1].find("target_date")->as_i64(), 1743440400);
  EXPECT_EQ(rows[1].find("voucher_id")->as_string(), "don-1");
  EXPECT_EQ(rows[1].find("reason")->as_string(), "sửa giá");
  EXPECT_EQ(rows[1].find("status")->as_string(), "pending");
  // The key must be absent altogether here, whereas the keys checked on the next line must be
  // present with a null value.
  EXPECT_FALSE(rows[1].find("approved_by"));
  for (auto key : {"approver_name", "approved_at", "unlock_until", "used_at"}) EXPECT_TRUE(rows[1].find(key)->is_null()) << key;

  // The approver's list names who decided, even for a staff member's own rows.
  auto all = parse_json(api("GET", "/api/daily-lock/requests", "", owner().access_token).body);
  EXPECT_TRUE(all.find("is_admin")->as_bool());
  EXPECT_TRUE(all.find("can_approve")->as_bool());
  // The approver's list can hold rows from other tests, so the request is looked up by id rather
  // than by position. The flag makes the test fail if the loop never meets it.
  bool seen = false;
  for (const auto& row : all.find("data")->as_array()) {
    if (row.find("id")->as_string() != theirs) continue;
    seen = true;
    EXPECT_FALSE(row.find("approver_name")->is_null());
    EXPECT_EQ(row.find("status")->as_string(), "approved");
  }
  EXPECT_TRUE(seen);

  auto refused = api("POST", "/api/daily-lock/requests", R"({"voucher_type":"sale","voucher_id":"x"})", lan.access_token);
  EXPECT_EQ(refused.status, 422);
  EXPECT_NE(refused.body.find("missing field `target_date`"), std::string::npos) << refused.body;
}

TEST(UnlockRequests, OnlyHoldersOfThePeriodLockRightDecide) {
  auto staff = sign_in(create_user("nv_quyen", "nhanvien"));
  auto accountant = sign_in(create_user("kt_quyen", "ketoan_khoa"));
  // Grants the right to the accountant's role, overriding any stored refusal. The staff user's
  // role is left as it is, so the two users differ in this right.
  pool().query(
      "INSERT INTO role_permissions (role, feature, allowed, updated_at) VALUES ('ketoan_khoa', 'admin.period_lock', "
      "TRUE, 0) ON CONFLICT (role, feature) DO UPDATE SET allowed = TRUE");
  // One request will be denied and the other approved, so that both final states can be tried
  // again further down.
  auto a = file_request(staff, "v-a"), b = file_request(staff, "v-b");

  auto no_approve = api("POST", "/api/daily-lock/requests/" + a + "/approve", "", staff.access_token);
  EXPECT_EQ(no_approve.status, 403);
  EXPECT_EQ(error_of(no_approve), "Bạn chưa được cấp quyền \"Khoá sổ\" nên không duyệt yêu cầu mở khoá được.");
  auto no_deny = api("POST", "/api/daily-lock/requests/" + a + "/deny", "", staff.access_token);
  EXPECT_EQ(no_deny.status, 403);
  EXPECT_EQ(error_of(no_deny), "Bạn chưa được cấp quyền \"Khoá sổ\" nên không từ chối yêu cầu mở khoá được.");
  // The two refused calls must not have changed the row.
  EXPECT_EQ(status_of(a), "pending");

  auto listed = parse_json(api("GET", "/api/daily-lock/requests", "", accountant.access_token).body);
  EXPECT_TRUE(listed.find("can_approve")->as_bool());

  auto denied = api("POST", "/api/daily-lock/requests/" + a + "/deny", "", accountant.access_token);
  ASSERT_EQ(denied.status, 200) << denied.body;
  EXPECT_EQ(denied.body, R"({"data":{"denied":true}})");
  // A denial records who decided and when in the same approved_by and approved_at columns as an
  // approval; only unlock_until stays null. The result has its own variable so that it outlives
  // the row taken from it.
  auto decided_rows =
      pool().query("SELECT status, approved_by, approved_at, unlock_until FROM daily_unlock_requests WHERE id = $1", {a});
  auto row = decided_rows[0];
  EXPECT_EQ(row.str(0), "denied");
  EXPECT_EQ(row.str(1), accountant.id);
  EXPECT_TRUE(row.opt_i64(2));
  EXPECT_FALSE(row.opt_i64(3));

  ASSERT_EQ(api("POST", "/api/daily-lock/requests/" + b + "/approve", "", accountant.access_token).status, 200);
  const std::string decided = "Yêu cầu mở khoá không tồn tại hoặc đã được xử lý";
  // The calls are made as the owner, who may decide, so the 400 comes from the request's state and
  // not from a missing right. An unknown id gets the same message as one already decided.
  for (const auto& [what, path] : std::vector<std::pair<std::string, std::string>>{
           {"approve a denied one", a + "/approve"},
           {"deny a denied one", a + "/deny"},
           {"approve an approved one", b + "/approve"},
           {"deny an approved one", b + "/deny"},
           {"approve a missing one", "nope/approve"},
           {"deny a missing one", "nope/deny"}}) {
    SCOPED_TRACE(what);
    auto r = api("POST", "/api/daily-lock/requests/" + path, "", owner().access_token);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(error_of(r), decided);
  }
  EXPECT_EQ(status_of(a), "denied");

  // No token is sent. Request b is already approved and would give a signed-in approver a 400, so
  // the 401 shows that the sign-in check comes first.
  for (const auto& [method, path] : std::vector<std::pair<std::string, std::string>>{
           {"GET", "/api/daily-lock/status"},
           {"GET", "/api/daily-lock/requests"},
           {"POST", "/api/daily-lock/requests"},
           {"POST", "/api/daily-lock/requests/" + b + "/approve"},
           {"POST", "/api/daily-lock/requests/" + b + "/deny"}}) {
    SCOPED_TRACE(method + " " + path);
    EXPECT_EQ(api(method, path, R"({"target_date":1})").status, 401);
  }
}

TEST(UnlockRequests, AnApprovalLastsTheSentOrStoredMinutesAndNeverOverflows) {
  auto staff = sign_in(create_user("nv_phut", "nhanvien"));
  struct Case {
    const char* name;
    std::optional<std::string> setting;
    std::string body;
    std::optional<std::int64_t> minutes;  // nothing: refused with 400 and left pending
  };
  // A positive whole number in the body wins over the setting; zero, negatives, fractions, text
  // and unusable bodies fall back to it, and a missing or unreadable setting falls back to 60. A
  // negative setting is used as it stands, so -5 ends the unlock 300 seconds before the approval.
  // Integers too large in the body are refused instead of falling back. The last setting times 60
  // is 9223372036854775800, only 7 below the signed 64-bit maximum, so it is adding the current
  // time that overflows.
  const Case cases[] = {
      {"body minutes", "30", R"({"grace_minutes":15})", 15},
      {"zero in the body", "30", R"({"grace_minutes":0})", 30},
      {"a fraction in the body", "30", R"({"grace_minutes":1.5})", 30},
      {"negative in the body", "30", R"({"grace_minutes":-4})", 30},
      {"text in the body", "30", R"({"grace_minutes":"15"})", 30},
      {"no body", "30", "", 30},
      {"not JSON", "30", "khong phai json", 30},
      {"not an object", "30", "[15]", 30},
      {"nothing stored", std::nullopt, "", 60},
      {"unreadable setting", "abc", "{}", 60},
      {"negative setting", "-5", "", -5},
      {"body too large for the clock", "30", R"({"grace_minutes":9223372036854775807})", std::nullopt},
      {"body beyond 64 bits", "30", R"({"grace_minutes":18446744073709551615})", std::nullopt},
      {"setting too large for the clock", "153722867280912930", "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    set_setting("thoi_gian_chinh_sua_khi_mo", c.setting);
    // Each case needs a fresh request, because one that is already approved cannot be approved
    // again.
    auto id = file_request(staff, "phut");
    auto before = unix_now();
    auto r = api("POST", "/api/daily-lock/requests/" + id + "/approve", c.body, owner().access_token,
                 {{"Content-Type", "application/json"}});
    auto after = unix_now();
    // Leaving the loop body here also keeps the oversized minutes out of the arithmetic below.
    if (!c.minutes) {
      EXPECT_EQ(r.status, 400) << r.body;
      EXPECT_EQ(status_of(id), "pending");
      continue;
    }
    ASSERT_EQ(r.status, 200) << r.body;
    auto until = data_of(r).find("unlock_until")->as_i64();
    EXPECT_TRUE(data_of(r).find("approved")->as_bool());
    // The server reads its clock somewhere between the two readings, so the end must fall between
    // them once the minutes are added; 15 minutes adds 900 seconds to each bound.
    EXPECT_GE(until, before + *c.minutes * 60);
    EXPECT_LE(until, after + *c.minutes * 60);
    auto stored = pool().query("SELECT status, unlock_until, approved_at FROM daily_unlock_requests WHERE id = $1", {id});
    auto row = stored[0];
    EXPECT_EQ(row.str(0), "approved");
    EXPECT_EQ(row.i64(1), until);
    // Exact equality, unlike the range above: approved_at and unlock_until must come from the same
    // clock reading.
    EXPECT_EQ(row.i64(2) + *c.minutes * 60, until);
  }
  set_setting("thoi_gian_chinh_sua_khi_mo", std::nullopt);
}

}  // namespace
}  // namespace korvani::test::daily_lock_test
