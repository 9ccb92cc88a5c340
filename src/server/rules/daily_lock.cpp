/*
 * Refuses a change to a voucher once the business day it is dated on has passed its closing time.
 * The check runs inside the caller's transaction and lets the change through at the first reason
 * it finds: the lock is off, the user is an owner or admin, the closing instant is still ahead, or
 * an approved unlock is running. Otherwise it throws an AppError whose text depends on whether the
 * voucher already exists. The parsers around it return nothing on bad or overflowing text, so that
 * their callers can fall back on a default.
 */
#include "server/rules/daily_lock.h"

#include <array>
#include <limits>
#include <utility>

#include "server/access/catalogue.h"
#include "server/db/pool.h"
#include "server/db/settings.h"
#include "server/error.h"
#include "server/time.h"

namespace korvani::rules {
namespace {

// The only tables that reach the existence count.
constexpr std::array<std::pair<std::string_view, std::string_view>, 12> kVoucherTables = {{
    {"sale", "sale_orders"},
    {"purchase", "purchase_orders"},
    {"receipt", "receipts"},
    {"payment", "payments"},
    {"deposit", "deposits"},
    {"netting", "debt_nettings"},
    {"transfer", "stock_transfers"},
    {"disposal", "stock_disposals"},
    {"adjustment", "stock_adjustments"},
    {"sale_return", "sale_returns"},
    {"purchase_return", "purchase_returns"},
    {"internal_transfer", "internal_transfers"},
}};

constexpr std::string_view kSettingsSql =
    "SELECT key, value FROM app_config WHERE key IN "
    "('ap_dung_khoa_theo_ngay','gio_khoa_so_theo_ngay','thoi_gian_chinh_sua_khi_mo')";

// Moves i past the digits it takes and leaves it in place when there are none. max_len also bounds
// the value: with 2, as both callers pass, it cannot exceed 99.
std::optional<std::int64_t> digits_of(std::string_view s, std::size_t& i, std::size_t max_len) {
  std::size_t start = i;
  std::int64_t v = 0;
  while (i < s.size() && i - start < max_len && s[i] >= '0' && s[i] <= '9') v = v * 10 + (s[i++] - '0');
  if (i == start) return std::nullopt;
  return v;
}

// An existing voucher gets the text that points to an unlock request; a failed count, or a
// type without a table, counts as existing.
bool voucher_exists(db::Tx& tx, std::string_view voucher_type, std::string_view voucher_id) {
  // A table name cannot be a bound parameter, so it is joined into the SQL from the fixed list
  // only, while the id travels as $1.
  auto table = voucher_table(voucher_type);
  if (!table) return true;
  try {
    return tx.savepoint([&] {
      return tx.exec("SELECT COUNT(*) FROM " + std::string(*table) + " WHERE id = $1", {voucher_id})[0].i64(0) > 0;
    });
  } catch (...) {
    return true;
  }
}

}  // namespace

std::optional<std::string_view> voucher_table(std::string_view voucher_type) {
  for (const auto& [type, table] : kVoucherTables)
    if (type == voucher_type) return table;
  return std::nullopt;
}

// Gives seconds since midnight: "17:30" is 17 * 3600 + 30 * 60 = 63000, and "7:5" reads as 25500.
// "24:00", "17:30:00" and text with spaces give nothing.
std::optional<std::int64_t> parse_lock_time(std::string_view text) {
  std::size_t i = 0;
  auto h = digits_of(text, i, 2);
  if (!h || i >= text.size() || text[i] != ':') return std::nullopt;
  ++i;
  auto m = digits_of(text, i, 2);
  if (!m || i != text.size() || *h > 23 || *m > 59) return std::nullopt;
  return *h * 3600 + *m * 60;
}

// Unreadable text still locks, at 17:00 (61200), rather than switching the lock off.
std::int64_t lock_seconds_or_default(std::string_view text) { return parse_lock_time(text).value_or(17 * 3600); }

// Takes an optional sign and then digits to the very end; empty text, a lone sign, a space or a
// value outside 64 bits gives nothing.
std::optional<std::int64_t> parse_setting_i64(std::string_view text) {
  std::size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  if (i == text.size()) return std::nullopt;
  std::int64_t v = 0;
  for (; i < text.size(); ++i) {
    char c = text[i];
    if (c < '0' || c > '9') return std::nullopt;
    // Accumulated toward the sign so that the minimum value reads too.
    int d = c - '0';
    if (__builtin_mul_overflow(v, 10, &v)) return std::nullopt;
    if (negative ? __builtin_sub_overflow(v, d, &v) : __builtin_add_overflow(v, d, &v)) return std::nullopt;
  }
  return v;
}

std::optional<std::int64_t> unlock_until_after(std::int64_t now, std::int64_t minutes) {
  std::int64_t seconds = 0, until = 0;
  if (__builtin_mul_overflow(minutes, std::int64_t{60}, &seconds)) return std::nullopt;
  if (__builtin_add_overflow(now, seconds, &until)) return std::nullopt;
  return until;
}

// A key without a row keeps the struct's own default. The lock time stays raw text here and is
// parsed only when it is compared.
DailyLockSettings read_daily_lock_settings(db::Executor& db) {
  DailyLockSettings s;
  for (auto row : db.run(kSettingsSql)) {
    auto key = row.view(0);
    if (key == "ap_dung_khoa_theo_ngay")
      s.enabled = row.view(1) == "true";
    else if (key == "gio_khoa_so_theo_ngay")
      s.lock_time = row.str(1);
    else if (key == "thoi_gian_chinh_sua_khi_mo")
      s.grace_minutes = parse_setting_i64(row.view(1)).value_or(kDefaultGraceMinutes);
  }
  return s;
}

// Looks at the time of day alone, not at a voucher's date, so it turns false again after midnight.
bool after_lock_at(const DailyLockSettings& settings, std::int64_t now) {
  if (!settings.enabled) return false;
  // Drops the seconds: 17:00:45 is 61245, which becomes 61200 and already counts as locked at
  // 17:00.
  auto minutes_of_day = business_seconds_of_day(now) / 60 * 60;
  return minutes_of_day >= lock_seconds_or_default(settings.lock_time);
}

void check_daily_lock(db::Tx& tx, std::string_view user_id, std::string_view voucher_type,
                      std::string_view voucher_id, std::int64_t voucher_date) {
  check_daily_lock_at(tx, user_id, voucher_type, voucher_id, voucher_date, unix_now());
}

void check_daily_lock_at(db::Tx& tx, std::string_view user_id, std::string_view voucher_type,
                         std::string_view voucher_id, std::int64_t voucher_date, std::int64_t now) {
  if (!db::get_config_flag(tx, "ap_dung_khoa_theo_ngay", false)) return;
  auto role = tx.exec("SELECT role FROM local_users WHERE id = $1", {user_id});
  // A user id without a row earns no exemption and goes on through the checks.
  if (!role.empty() && access::is_owner_or_admin(role[0].view(0))) return;

  // The first read lets "1" and "TRUE" through; the lock itself holds only for "true".
  bool exactly_true = false;
  std::string lock_text(kDefaultLockTime);
  for (auto row : tx.exec("SELECT key, value FROM app_config WHERE key IN "
                          "('ap_dung_khoa_theo_ngay','gio_khoa_so_theo_ngay')")) {
    if (row.view(0) == "ap_dung_khoa_theo_ngay")
      exactly_true = row.view(1) == "true";
    else
      lock_text = row.str(1);
  }
  if (!exactly_true) return;

  // Counted from the voucher's day, not today: a voucher from yesterday has been locked since
  // yesterday's closing time, and one dated tomorrow is still open.
  const std::int64_t day_start = business_day_start(voucher_date);
  std::int64_t lock_instant = 0;
  if (__builtin_add_overflow(day_start, lock_seconds_or_default(lock_text), &lock_instant))
    lock_instant = std::numeric_limits<std::int64_t>::max();  // a day at the very end of time never locks
  if (now < lock_instant) return;

  // The approval must be this user's own request for this very voucher, and it has ended once now
  // equals unlock_until.
  auto unlock = tx.exec(
      "SELECT id, unlock_until FROM daily_unlock_requests WHERE requested_by = $1 AND voucher_type = $2 "
      "AND voucher_id = $3 AND status = 'approved' AND unlock_until IS NOT NULL AND unlock_until > $4 "
      "ORDER BY approved_at DESC LIMIT 1",
      {user_id, voucher_type, voucher_id, now});
  if (!unlock.empty()) {
    auto id = unlock[0].str(0);
    try {
      tx.savepoint([&] {
        // COALESCE keeps the time of first use when the same unlock serves several changes.
        tx.exec("UPDATE daily_unlock_requests SET used_at = COALESCE(used_at, $1) WHERE id = $2", {now, id});
      });
    } catch (...) {
      // The stamp is bookkeeping: its failure does not refuse the change.
    }
    return;
  }

  std::string day;
  // The limit is compared by subtraction because the sum itself could overflow. A day that cannot
  // be formatted stays blank in the message, and the refusal still goes out.
  if (day_start <= std::numeric_limits<std::int64_t>::max() - kBusinessOffsetSeconds)
    if (auto date = utc_date(day_start + kBusinessOffsetSeconds)) day = format_day_month_year(*date);
  // Existence picks only the wording; both branches refuse.
  if (voucher_exists(tx, voucher_type, voucher_id))
    throw AppError::bad_request("Ngày " + day + " đã khoá sổ lúc " + lock_text +
                                " — phiếu này không sửa/xoá được. Vào Hệ thống › Khoá ca / ngày → Yêu cầu mở khoá "
                                "cho phiếu này, đợi admin duyệt.");
  throw AppError::bad_request("Ngày " + day + " đã khoá sổ lúc " + lock_text +
                              " — không tạo được chứng từ mới cho ngày này. Liên hệ admin.");
}

}  // namespace korvani::rules
