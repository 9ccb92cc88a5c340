// Counts failed logins in memory, per login name and address and per login name alone,
// and locks a key for five minutes once it reaches its limit within fifteen.
//
// The desktop window (this machine's own peer 127.0.0.1, without the tunnel's mark) counts
// apart from everyone else: failures relayed through the tunnel or sent from the network never
// lock the name at the window, and failures at the window never lock it for the others. A
// stranger who knows the owner's name can keep it locked everywhere but at the window, and the
// owner still signs in there.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace korvani::http {
struct Request;
}

namespace korvani::access {

inline constexpr std::int64_t kFailureWindowSeconds = 900;
inline constexpr std::int64_t kLockSeconds = 300;
inline constexpr std::uint32_t kPairLimit = 5;
inline constexpr std::uint32_t kLoginLimit = 100;

// Where a login attempt comes from, for its counts.
enum class LoginSide { Window, Others };
// Window for a request from the peer 127.0.0.1 that the tunnel did not mark as relayed (the
// address the window reaches the server on); Others for every other one: relayed, from any
// other address (other loopback addresses included) or over no socket.
LoginSide login_side(const http::Request& req);

// The memory the counts of each side may hold, keys and entries together. Past it the side's
// oldest counts go first: a stranger who sends names or addresses by the thousand only wears
// out counts of the strangers' side, never those at the window, and never grows the program.
// A login name longer than kMaxKeptLoginName is kept as its digest, so that every entry costs
// about the same whatever was sent.
inline constexpr std::size_t kOthersFailureMemory = 16 * 1024 * 1024;
inline constexpr std::size_t kWindowFailureMemory = 1024 * 1024;
inline constexpr std::size_t kMaxKeptLoginName = 256;

void record_login_failure(std::string_view login, std::string_view address, LoginSide side, std::int64_t now);
void clear_login_failures(std::string_view login, std::string_view address, LoginSide side);
// Seconds left of the longer lock of the side's two keys, when one lasts at least one more second.
std::optional<std::int64_t> login_lock_remaining(std::string_view login, std::string_view address, LoginSide side,
                                                 std::int64_t now);
// Forgets every count (a restart does the same).
void reset_login_failures();
// The memory the counts of a side hold now.
std::size_t login_failure_memory(LoginSide side);

}  // namespace korvani::access
