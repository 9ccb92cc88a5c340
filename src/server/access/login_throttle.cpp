#include "server/access/login_throttle.h"

#include <array>
#include <iterator>
#include <list>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>

#include <openssl/sha.h>

#include "server/access/authenticate.h"
#include "server/http.h"
#include "server/ids.h"

namespace korvani::access {
namespace {

// Above this many keys of a side, its oldest counts that neither lock nor still count are
// dropped before the next failure is counted.
constexpr std::size_t kPruneAbove = 10'000;
// What one entry costs besides its key's text: the map's node and bucket, the list's node.
constexpr std::size_t kEntryOverhead = 128;

struct FailureEntry {
  std::int64_t window_start = 0;
  std::int64_t locked_until = 0;
  std::uint32_t count = 0;
  std::list<std::string>::iterator age;  // its place among the side's keys, oldest first
};

// The counts of one side, with the keys in the order they came, so that the oldest goes first
// when the side's memory is full.
struct SideCounts {
  explicit SideCounts(std::size_t limit) : memory_limit(limit) {}
  std::size_t memory_limit;
  std::size_t memory = 0;
  std::unordered_map<std::string, FailureEntry> entries;
  std::list<std::string> ages;

  static std::size_t cost(const std::string& key) { return 2 * key.size() + kEntryOverhead; }

  void erase(std::unordered_map<std::string, FailureEntry>::iterator it) {
    memory -= cost(it->first);
    ages.erase(it->second.age);
    entries.erase(it);
  }
  FailureEntry& find_or_add(const std::string& key, std::int64_t now) {
    if (auto it = entries.find(key); it != entries.end()) return it->second;
    while (!ages.empty() && memory + cost(key) > memory_limit) erase(entries.find(ages.front()));
    ages.push_back(key);
    memory += cost(key);
    auto& entry = entries[key];
    entry = {now, 0, 0, std::prev(ages.end())};
    return entry;
  }
  void clear() {
    entries.clear();
    ages.clear();
    memory = 0;
  }
};

struct Failures {
  std::mutex mutex;
  SideCounts window{kWindowFailureMemory};
  SideCounts others{kOthersFailureMemory};
  SideCounts& of(LoginSide side) { return side == LoginSide::Window ? window : others; }
};

Failures& failures() {
  static Failures f;
  return f;
}

// The login name as a key part: as typed when short, else its SHA-256 (no name of a user is
// that long in practice, and a long one must cost no more memory than a short one).
std::string name_part(std::string_view login) {
  if (login.size() <= kMaxKeptLoginName) return std::string(login);
  std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
  SHA256(reinterpret_cast<const unsigned char*>(login.data()), login.size(), digest.data());
  return "#" + to_hex_lower(digest);
}

std::string pair_key(std::string_view login, std::string_view address) {
  return "k:" + name_part(login) + "|" + std::string(address);
}
std::string login_key(std::string_view login) { return "u:" + name_part(login); }

}  // namespace

LoginSide login_side(const http::Request& req) {
  const auto origin = client_origin(req);
  return origin && !origin->relayed && origin->address == "127.0.0.1" ? LoginSide::Window : LoginSide::Others;
}

void record_login_failure(std::string_view login, std::string_view address, LoginSide side, std::int64_t now) {
  auto& f = failures();
  std::lock_guard lock(f.mutex);
  auto& counts = f.of(side);
  // The oldest keys first, as long as they have run out: each goes once, so a failure costs
  // no scan of the whole map however many keys it holds.
  while (counts.entries.size() > kPruneAbove) {
    auto oldest = counts.entries.find(counts.ages.front());
    const auto& e = oldest->second;
    if (e.locked_until > now || now - e.window_start < kFailureWindowSeconds) break;
    counts.erase(oldest);
  }
  const std::pair<std::string, std::uint32_t> keys[] = {{pair_key(login, address), kPairLimit},
                                                         {login_key(login), kLoginLimit}};
  for (const auto& [key, limit] : keys) {
    auto& e = counts.find_or_add(key, now);
    if (now - e.window_start > kFailureWindowSeconds - 1) {
      e.window_start = now;
      e.locked_until = 0;
      e.count = 1;
    } else {
      ++e.count;
    }
    if (e.count >= limit) {
      e.window_start = now;
      e.locked_until = now + kLockSeconds;
      e.count = 0;
    }
  }
}

void clear_login_failures(std::string_view login, std::string_view address, LoginSide side) {
  auto& f = failures();
  std::lock_guard lock(f.mutex);
  auto& counts = f.of(side);
  for (const auto& key : {pair_key(login, address), login_key(login)})
    if (auto it = counts.entries.find(key); it != counts.entries.end()) counts.erase(it);
}

std::optional<std::int64_t> login_lock_remaining(std::string_view login, std::string_view address, LoginSide side,
                                                 std::int64_t now) {
  auto& f = failures();
  std::lock_guard lock(f.mutex);
  const auto& counts = f.of(side);
  std::optional<std::int64_t> longest;
  for (const auto& key : {pair_key(login, address), login_key(login)}) {
    auto it = counts.entries.find(key);
    if (it == counts.entries.end()) continue;
    auto remaining = it->second.locked_until - now;
    if (remaining >= 1 && (!longest || remaining > *longest)) longest = remaining;
  }
  return longest;
}

void reset_login_failures() {
  auto& f = failures();
  std::lock_guard lock(f.mutex);
  f.window.clear();
  f.others.clear();
}

std::size_t login_failure_memory(LoginSide side) {
  auto& f = failures();
  std::lock_guard lock(f.mutex);
  return f.of(side).memory;
}

}  // namespace korvani::access
