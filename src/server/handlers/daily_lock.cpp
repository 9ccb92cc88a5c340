/*
 * Runs the unlock requests that go with the daily lock. A signed-in user files a request, which
 * starts as pending; a holder of the period-lock right then approves it, which sets a time until
 * which the unlock lasts, or denies it. Both decisions change only a pending row, so a request is
 * decided once. The status route reports the lock settings with the server's business time, and
 * the list route shows more to those who may decide.
 */
#include "server/handlers/daily_lock.h"

#include <cstdio>

#include "server/access/authenticate.h"
#include "server/access/checks.h"
#include "server/app_state.h"
#include "server/db/pool.h"
#include "server/error.h"
#include "server/ids.h"
#include "server/json/json.h"
#include "server/json/records.h"
#include "server/rules/daily_lock.h"
#include "server/time.h"

namespace korvani::handlers {
namespace {

using json::Value;

// Approving and denying require this right; in the list it only widens what the caller sees.
constexpr std::string_view kPeriodLockRight = "admin.period_lock";
// One text covers an unknown id and a request already decided, because the update that finds no
// row cannot tell them apart.
constexpr std::string_view kAlreadyDecided = "Yêu cầu mở khoá không tồn tại hoặc đã được xử lý";

http::Response lock_ok(const Value& data) {
  return http::Response::json(200, json::write(Value::object({{"data", data}})));
}

Value opt_text(const db::Row& row, int col) {
  auto v = row.opt_str(col);
  return v ? Value(std::move(*v)) : Value();
}
Value opt_int(const db::Row& row, int col) {
  auto v = row.opt_i64(col);
  return v ? Value(*v) : Value();
}

http::Response daily_lock_status(const http::Request& req, const AppState& app) {
  // The caller's identity is not used further: being signed in is enough to read the status.
  access::authenticate_request(req, app);
  auto settings = rules::read_daily_lock_settings(*app.pool);
  // Read once, so that after_lock_now and current_time describe the same moment.
  auto now = unix_now();
  auto seconds = business_seconds_of_day(now);
  char clock[8];
  // The seconds are dropped, not rounded: 52745 gives 52745 / 3600 = 14 hours and 879 % 60 = 39
  // minutes, shown as "14:39".
  std::snprintf(clock, sizeof clock, "%02d:%02d", static_cast<int>(seconds / 3600), static_cast<int>(seconds / 60 % 60));
  return lock_ok(Value::object({{"enabled", settings.enabled},
                                {"lock_time", settings.lock_time},
                                {"grace_minutes", settings.grace_minutes},
                                {"after_lock_now", rules::after_lock_at(settings, now)},
                                {"current_time", std::string(clock)}}));
}

http::Response list_unlock_requests(const http::Request& req, const AppState& app) {
  auto caller = access::authenticate_request(req, app);
  // Lacking the right is no error here; it selects the narrower query and is reported to the
  // client.
  bool may_approve = access::has_feature_permission(*app.pool, caller.sub, kPeriodLockRight);
  // The approver is joined with LEFT JOIN because a pending request has none, and an inner join
  // would drop exactly the requests that wait for a decision.
  constexpr std::string_view kAll =
      "SELECT r.id, r.requested_by, u1.full_name AS requester_name, r.target_date, r.reason, r.voucher_type, "
      "r.voucher_id, r.status, r.approved_by, u2.full_name AS approver_name, r.approved_at, r.unlock_until, "
      "r.used_at, r.created_at FROM daily_unlock_requests r JOIN local_users u1 ON r.requested_by = u1.id "
      "LEFT JOIN local_users u2 ON r.approved_by = u2.id ORDER BY r.created_at DESC LIMIT 200";
  // The columns must match kAll in number and order, since one loop reads both results by
  // position. The NULL approver_name holds place 9, so callers without the right do not see who
  // decided.
  constexpr std::string_view kOwn =
      "SELECT r.id, r.requested_by, u1.full_name AS requester_name, r.target_date, r.reason, r.voucher_type, "
      "r.voucher_id, r.status, r.approved_by, NULL AS approver_name, r.approved_at, r.unlock_until, "
      "r.used_at, r.created_at FROM daily_unlock_requests r JOIN local_users u1 ON r.requested_by = u1.id "
      "WHERE r.requested_by = $1 ORDER BY r.created_at DESC LIMIT 50";
  // kOwn is bound to the caller's id from the token, so no request parameter can select another
  // user's rows.
  auto rows = may_approve ? app.pool->query(kAll) : app.pool->query(kOwn, {caller.sub});
  Value list = Value::array();
  for (auto row : rows) {
    // Column 8, the approver's id, is selected but not sent; only the name in column 9 goes out.
    list.push_back(Value::object({{"id", row.str(0)},
                                  {"requested_by", row.str(1)},
                                  {"requester_name", row.str(2)},
                                  {"target_date", row.i64(3)},
                                  {"reason", opt_text(row, 4)},
                                  {"voucher_type", opt_text(row, 5)},
                                  {"voucher_id", opt_text(row, 6)},
                                  {"status", row.str(7)},
                                  {"approver_name", opt_text(row, 9)},
                                  {"approved_at", opt_int(row, 10)},
                                  {"unlock_until", opt_int(row, 11)},
                                  {"used_at", opt_int(row, 12)},
                                  {"created_at", row.i64(13)}}));
  }
  // Both flags carry the same value, so is_admin here means holding the period-lock right, not
  // having a certain role.
  return http::Response::json(
      200, json::write(Value::object(
               {{"data", std::move(list)}, {"is_admin", may_approve}, {"can_approve", may_approve}})));
}

http::Response create_unlock_request(const http::Request& req, const AppState& app) {
  auto caller = access::authenticate_request(req, app);
  auto body = json::read_body<api::UnlockRequestBody>(req);
  auto id = new_ulid();
  // The requester comes from the token and the status is fixed in the statement, so the body can
  // set neither. The fields for the decision stay unset until someone approves or denies.
  app.pool->query(
      "INSERT INTO daily_unlock_requests (id, requested_by, target_date, voucher_type, voucher_id, reason, status, "
      "created_at) VALUES ($1,$2,$3,$4,$5,$6,'pending',$7)",
      {id, caller.sub, body.target_date, body.voucher_type, body.voucher_id, body.reason, unix_now()});
  return lock_ok(Value::object({{"id", id}}));
}

// The minutes that an approval lasts: the body's positive integer `grace_minutes` when it
// sends one, else the stored setting (60 when missing or unreadable, used as stored when 0
// or below). The body is optional and anything unreadable in it is ignored.
std::int64_t approval_minutes(const http::Request& req, const AppState& app) {
  // With a stored setting of 45, a body of {"grace_minutes": 10} gives 10, while -5, 0 or an empty
  // body gives 45.
  std::int64_t minutes = rules::kDefaultGraceMinutes;
  auto r = app.pool->query("SELECT value FROM app_config WHERE key = 'thoi_gian_chinh_sua_khi_mo'");
  if (!r.empty()) minutes = rules::parse_setting_i64(r[0].view(0)).value_or(rules::kDefaultGraceMinutes);
  Value body;
  // A missing body fails to parse as well, so this path also serves a plain approval without a
  // body.
  try {
    body = json::parse(req.body);
  } catch (...) {
    return minutes;
  }
  const Value* sent = body.find("grace_minutes");
  if (!sent) return minutes;
  // This is the one unusable value that is refused instead of ignored: the sender clearly asked
  // for a long unlock, and falling back would grant a quite different one.
  if (sent->type() == Value::Type::uint && !sent->is_i64())
    throw AppError::bad_request("Thời gian mở khoá quá lớn");  // a positive integer beyond 64 bits
  if (sent->is_i64() && sent->as_i64() > 0) return sent->as_i64();
  return minutes;
}

http::Response approve_unlock_request(const http::Request& req, const AppState& app) {
  auto caller = access::authenticate_request(req, app);
  // Checked before the body and the setting are read, so a caller without the right gets the same
  // refusal whatever was sent.
  access::require_feature_permission(*app.pool, caller.sub, kPeriodLockRight,
                                     "Bạn chưa được cấp quyền \"Khoá sổ\" nên không duyệt yêu cầu mở khoá được.");
  auto minutes = approval_minutes(req, app);
  auto now = unix_now();
  // The end time is worked out before the update, so a duration that yields none leaves the
  // request pending.
  auto until = rules::unlock_until_after(now, minutes);
  if (!until) throw AppError::bad_request("Thời gian mở khoá quá lớn");
  // Test and change are one statement. If two people decide at the same moment, the second update
  // waits for the first, no longer finds the row pending and changes nothing.
  auto r = app.pool->query(
      "UPDATE daily_unlock_requests SET status='approved', approved_by=$1, approved_at=$2, unlock_until=$3 "
      "WHERE id=$4 AND status='pending'",
      {caller.sub, now, *until, req.param("id")});
  if (r.affected_rows() == 0) throw AppError::bad_request(std::string(kAlreadyDecided));
  return lock_ok(Value::object({{"approved", true}, {"unlock_until", *until}}));
}

http::Response deny_unlock_request(const http::Request& req, const AppState& app) {
  auto caller = access::authenticate_request(req, app);
  access::require_feature_permission(*app.pool, caller.sub, kPeriodLockRight,
                                     "Bạn chưa được cấp quyền \"Khoá sổ\" nên không từ chối yêu cầu mở khoá được.");
  // A denial uses the same two columns as an approval, so approved_by and approved_at then hold
  // who denied it and when. The status tells the two apart, and unlock_until is not written.
  auto r = app.pool->query(
      "UPDATE daily_unlock_requests SET status='denied', approved_by=$1, approved_at=$2 WHERE id=$3 AND "
      "status='pending'",
      {caller.sub, unix_now(), req.param("id")});
  if (r.affected_rows() == 0) throw AppError::bad_request(std::string(kAlreadyDecided));
  return lock_ok(Value::object({{"denied", true}}));
}

}  // namespace

std::vector<Route> daily_lock_routes() {
  return {
      {"GET", "/api/daily-lock/status", daily_lock_status},
      {"GET", "/api/daily-lock/requests", list_unlock_requests},
      // Any signed-in account passes these at the head: their few fields take a small body.
      {"POST", "/api/daily-lock/requests", create_unlock_request, kSmallBodyLimit},
      {"POST", "/api/daily-lock/requests/:id/approve", approve_unlock_request, kSmallBodyLimit},
      {"POST", "/api/daily-lock/requests/:id/deny", deny_unlock_request, kSmallBodyLimit},
  };
}

}  // namespace korvani::handlers
