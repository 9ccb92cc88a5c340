// The daily lock: after the lock hour a business day's vouchers are closed to everyone but
// the owner and the administrators, unless an approved unlock request opens one voucher.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace korvani::db {
class Executor;
class Tx;
}  // namespace korvani::db

namespace korvani::rules {

inline constexpr std::string_view kDefaultLockTime = "17:00";
inline constexpr std::int64_t kDefaultGraceMinutes = 60;

// The table of a voucher type, used only to tell an existing voucher from a new one.
std::optional<std::string_view> voucher_table(std::string_view voucher_type);

// "HH:MM" (one or two digits each, hour 0-23, minute 0-59) as seconds after midnight.
std::optional<std::int64_t> parse_lock_time(std::string_view text);
// The lock time of day, 17:00 when the text does not read.
std::int64_t lock_seconds_or_default(std::string_view text);

// A 64-bit signed decimal with an optional leading sign; nothing on any other text or overflow.
std::optional<std::int64_t> parse_setting_i64(std::string_view text);

// now + minutes × 60, or nothing when that leaves the 64-bit range.
std::optional<std::int64_t> unlock_until_after(std::int64_t now, std::int64_t minutes);

// The three daily-lock settings as the status route and the checks read them.
struct DailyLockSettings {
  bool enabled = false;  // stored text exactly "true"
  std::string lock_time = std::string(kDefaultLockTime);
  std::int64_t grace_minutes = kDefaultGraceMinutes;
};
DailyLockSettings read_daily_lock_settings(db::Executor& db);

// Whether the local time of day at `now`, in whole minutes, has reached the lock time.
bool after_lock_at(const DailyLockSettings& settings, std::int64_t now);

// Nothing, or BadRequest with the existing-voucher or new-voucher text. Runs in the caller's
// transaction; an unlock that lets the change through gets its `used_at` stamped once.
void check_daily_lock(db::Tx& tx, std::string_view user_id, std::string_view voucher_type,
                      std::string_view voucher_id, std::int64_t voucher_date);
// The same at a given time (the check at `unix_now()` is the one above).
void check_daily_lock_at(db::Tx& tx, std::string_view user_id, std::string_view voucher_type,
                         std::string_view voucher_id, std::int64_t voucher_date, std::int64_t now);

}  // namespace korvani::rules
