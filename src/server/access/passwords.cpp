#include "server/access/passwords.h"

#include <argon2.h>
#include <malloc.h>

#include <algorithm>
#include <array>
#include <semaphore>
#include <thread>
#include <vector>

#include "server/error.h"
#include "server/ids.h"

namespace korvani::access {
namespace {

constexpr std::uint32_t kTimeCost = 2;
constexpr std::uint32_t kMemoryKiB = 19456;
constexpr std::uint32_t kLanes = 1;
constexpr std::size_t kHashBytes = 32;
constexpr std::size_t kSaltBytes = 16;

bool is_b64_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

// The PHC string grammar: $id[$v=n][$params][$salt[$hash]]. Gives the id, or throws.
std::string_view phc_identifier(std::string_view s) {
  if (s.empty() || s.front() != '$') throw Error("password hash string invalid");
  std::vector<std::string_view> fields;
  std::string_view rest = s.substr(1);
  while (true) {
    auto d = rest.find('$');
    fields.push_back(rest.substr(0, d));
    if (d == std::string_view::npos) break;
    rest.remove_prefix(d + 1);
  }
  auto id = fields[0];
  if (id.empty() || id.size() > 32) throw Error("password hash string invalid");
  for (char c : id)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) throw Error("password hash string invalid");
  if (fields.size() > 5) throw Error("password hash string invalid");
  for (std::size_t i = 1; i < fields.size(); ++i) {
    auto f = fields[i];
    if (f.empty()) throw Error("password hash string invalid");
    bool params = f.find('=') != std::string_view::npos;
    if (!params) {
      for (char c : f)
        if (!is_b64_char(c)) throw Error("password hash string invalid");
    }
  }
  return id;
}

// Each Argon2 run takes kMemoryKiB of memory: at most one per core runs at once, and no more
// than fit in kHashingBudgetKiB, the rest wait their turn, so a burst of logins costs time
// and never memory without bound.
class HashingSlots {
 public:
  HashingSlots() : slots_(slot_count()) {
    // Argon2's block of kMemoryKiB must go back to the system when a hash ends. Left to
    // itself, the allocator raises its mmap threshold after the first such block is freed
    // and keeps every later one in the arena of the thread that hashed, so resident memory
    // grows to one block per connection thread. A fixed threshold keeps large blocks mapped
    // on their own and unmapped on release.
    mallopt(M_MMAP_THRESHOLD, kMapAbove);
  }
  void acquire() { slots_.acquire(); }
  void release() { slots_.release(); }

 private:
  static constexpr std::ptrdiff_t kMaxSlots = 256;
  static constexpr std::ptrdiff_t kHashingBudgetKiB = 60 * 1024;
  static std::ptrdiff_t slot_count() {
    const std::ptrdiff_t cores = std::max(1u, std::thread::hardware_concurrency());
    return std::clamp<std::ptrdiff_t>(std::min<std::ptrdiff_t>(cores, kHashingBudgetKiB / kMemoryKiB), 1, kMaxSlots);
  }
  static constexpr int kMapAbove = 1 << 20;
  std::counting_semaphore<kMaxSlots> slots_;
};

HashingSlots& hashing_slots() {
  static HashingSlots slots;
  return slots;
}

struct HashingTurn {
  HashingTurn() { hashing_slots().acquire(); }
  ~HashingTurn() { hashing_slots().release(); }
  HashingTurn(const HashingTurn&) = delete;
  HashingTurn& operator=(const HashingTurn&) = delete;
};

}  // namespace

std::string hash_password(std::string_view password) {
  std::array<unsigned char, kSaltBytes> salt{};
  random_bytes(salt);
  std::vector<char> encoded(argon2_encodedlen(kTimeCost, kMemoryKiB, kLanes, kSaltBytes, kHashBytes, Argon2_id));
  HashingTurn turn;
  int rc = argon2id_hash_encoded(kTimeCost, kMemoryKiB, kLanes, password.data(), password.size(), salt.data(),
                                 salt.size(), kHashBytes, encoded.data(), encoded.size());
  if (rc != ARGON2_OK) throw Error::with_cause("Failed to hash password", argon2_error_message(rc));
  return std::string(encoded.data());
}

bool verify_password(std::string_view password, std::string_view stored) {
  auto id = phc_identifier(stored);
  argon2_type type;
  if (id == "argon2id") {
    type = Argon2_id;
  } else if (id == "argon2i") {
    type = Argon2_i;
  } else if (id == "argon2d") {
    type = Argon2_d;
  } else {
    return false;
  }
  std::string encoded(stored);
  HashingTurn turn;
  return argon2_verify(encoded.c_str(), password.data(), password.size(), type) == ARGON2_OK;
}

void validate_password_length(std::string_view password) {
  std::size_t chars = 0;
  for (char c : password)
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++chars;
  if (chars < kMinPasswordLength)
    throw AppError::bad_request("Mật khẩu phải có ít nhất " + std::to_string(kMinPasswordLength) + " ký tự");
}

}  // namespace korvani::access
