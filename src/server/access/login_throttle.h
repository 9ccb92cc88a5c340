// Counts failed logins in memory, per login name and address and per login name alone,
// and locks a key for five minutes once it reaches its limit within fifteen.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace korvani::access {

inline constexpr std::int64_t kFailureWindowSeconds = 900;
inline constexpr std::int64_t kLockSeconds = 300;
inline constexpr std::uint32_t kPairLimit = 5;
inline constexpr std::uint32_t kLoginLimit = 100;

void record_login_failure(std::string_view login, std::string_view address, std::int64_t now);
void clear_login_failures(std::string_view login, std::string_view address);
// Seconds left of the longer lock of the two keys, when one lasts at least one more second.
std::optional<std::int64_t> login_lock_remaining(std::string_view login, std::string_view address, std::int64_t now);
// Forgets every count (a restart does the same).
void reset_login_failures();

}  // namespace korvani::access
