#include "server/access/login_throttle.h"

#include <mutex>
#include <string>
#include <unordered_map>

namespace korvani::access {
namespace {

constexpr std::size_t kPruneAbove = 10'000;

struct FailureEntry {
  std::int64_t window_start = 0;
  std::int64_t locked_until = 0;
  std::uint32_t count = 0;
};

struct Failures {
  std::mutex mutex;
  std::unordered_map<std::string, FailureEntry> entries;
};

Failures& failures() {
  static Failures f;
  return f;
}

std::string pair_key(std::string_view login, std::string_view address) {
  return "k:" + std::string(login) + "|" + std::string(address);
}
std::string login_key(std::string_view login) { return "u:" + std::string(login); }

}  // namespace

void record_login_failure(std::string_view login, std::string_view address, std::int64_t now) {
  auto& f = failures();
  std::lock_guard lock(f.mutex);
  if (f.entries.size() > kPruneAbove) {
    std::erase_if(f.entries, [&](const auto& kv) {
      return kv.second.locked_until <= now && now - kv.second.window_start >= kFailureWindowSeconds;
    });
  }
  const std::pair<std::string, std::uint32_t> keys[] = {{pair_key(login, address), kPairLimit},
                                                         {login_key(login), kLoginLimit}};
  for (const auto& [key, limit] : keys) {
    auto [it, fresh] = f.entries.try_emplace(key, FailureEntry{now, 0, 0});
    auto& e = it->second;
    if (now - e.window_start > kFailureWindowSeconds - 1) {
      e = {now, 0, 1};
    } else {
      ++e.count;
    }
    if (e.count >= limit) e = {now, now + kLockSeconds, 0};
  }
}

void clear_login_failures(std::string_view login, std::string_view address) {
  auto& f = failures();
  std::lock_guard lock(f.mutex);
  f.entries.erase(pair_key(login, address));
  f.entries.erase(login_key(login));
}

std::optional<std::int64_t> login_lock_remaining(std::string_view login, std::string_view address, std::int64_t now) {
  auto& f = failures();
  std::lock_guard lock(f.mutex);
  std::optional<std::int64_t> longest;
  for (const auto& key : {pair_key(login, address), login_key(login)}) {
    auto it = f.entries.find(key);
    if (it == f.entries.end()) continue;
    auto remaining = it->second.locked_until - now;
    if (remaining >= 1 && (!longest || remaining > *longest)) longest = remaining;
  }
  return longest;
}

void reset_login_failures() {
  auto& f = failures();
  std::lock_guard lock(f.mutex);
  f.entries.clear();
}

}  // namespace korvani::access
