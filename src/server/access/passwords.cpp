#include "server/access/passwords.h"

#include <argon2.h>
#include <malloc.h>
#include <sys/mman.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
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

// Argon2's block of kMemoryKiB is mapped for each hash and unmapped when it ends, so no
// memory stays behind. It is asked for in huge pages where the system offers them: the hash
// writes every byte of the block, and faulting in nineteen megabytes a page at a time cost
// several times the hash itself on virtual machines. The library wipes the block before it
// gives it back.
constexpr std::size_t kHugePage = std::size_t{2} << 20;

std::size_t block_span(std::size_t bytes) { return (bytes + kHugePage - 1) / kHugePage * kHugePage; }

int block_map(std::uint8_t** memory, std::size_t bytes) {
  const std::size_t span = block_span(bytes);
  const std::size_t len = span + kHugePage;  // room to start on a huge-page boundary
  void* p = mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return ARGON2_MEMORY_ALLOCATION_ERROR;
  const auto start = reinterpret_cast<std::uintptr_t>(p);
  const std::uintptr_t aligned = (start + kHugePage - 1) / kHugePage * kHugePage;
  if (aligned > start) munmap(p, aligned - start);
  const std::uintptr_t end = start + len;
  if (end > aligned + span) munmap(reinterpret_cast<void*>(aligned + span), end - (aligned + span));
  madvise(reinterpret_cast<void*>(aligned), span, MADV_HUGEPAGE);  // a hint: refused, small pages serve
  *memory = reinterpret_cast<std::uint8_t*>(aligned);
  return ARGON2_OK;
}

void block_unmap(std::uint8_t* memory, std::size_t bytes) { munmap(memory, block_span(bytes)); }

constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Base64 without padding, as PHC strings carry salts and hashes.
void append_b64(std::string& out, const unsigned char* data, std::size_t size) {
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < size; ++i) {
    acc = (acc << 8) | data[i];
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out += kB64[(acc >> bits) & 0x3F];
    }
  }
  if (bits > 0) out += kB64[(acc << (6 - bits)) & 0x3F];
}

int b64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Strict: no padding, no stray bits in the last character.
std::optional<std::vector<std::uint8_t>> decode_b64(std::string_view text) {
  std::vector<std::uint8_t> out;
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    const int v = b64_value(c);
    if (v < 0) return std::nullopt;
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>((acc >> bits) & 0xFF));
    }
  }
  if (bits > 4 || (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

// A decimal without sign or leading zero that fits 32 bits.
std::optional<std::uint32_t> decode_u32(std::string_view text) {
  if (text.empty() || text.size() > 10 || (text.size() > 1 && text.front() == '0')) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (v > UINT32_MAX) return std::nullopt;
  return static_cast<std::uint32_t>(v);
}

// The parts of a stored hash in the form this program writes,
// "$<id>$v=<n>$m=<n>,t=<n>,p=<n>$<salt>$<hash>".
struct Cost {
  std::uint32_t version = 0, memory_kib = 0, time_cost = 0, lanes = 0;
};
struct StoredHash {
  Cost cost;
  std::vector<std::uint8_t> salt, hash;
};

std::optional<StoredHash> parse_stored(std::string_view stored, std::string_view id) {
  std::vector<std::string_view> parts;
  std::string_view rest = stored.substr(1);
  while (true) {
    const auto d = rest.find('$');
    parts.push_back(rest.substr(0, d));
    if (d == std::string_view::npos) break;
    rest.remove_prefix(d + 1);
  }
  if (parts.size() != 5 || parts[0] != id) return std::nullopt;
  auto number_after = [](std::string_view field, std::string_view key) -> std::optional<std::uint32_t> {
    if (field.substr(0, key.size()) != key) return std::nullopt;
    return decode_u32(field.substr(key.size()));
  };
  StoredHash h;
  const auto version = number_after(parts[1], "v=");
  const std::string_view params = parts[2];
  const auto c1 = params.find(',');
  const auto c2 = c1 == std::string_view::npos ? c1 : params.find(',', c1 + 1);
  if (!version || c2 == std::string_view::npos) return std::nullopt;
  const auto m = number_after(params.substr(0, c1), "m=");
  const auto t = number_after(params.substr(c1 + 1, c2 - c1 - 1), "t=");
  const auto p = number_after(params.substr(c2 + 1), "p=");
  auto salt = decode_b64(parts[3]);
  auto hash = decode_b64(parts[4]);
  if (!m || !t || !p || !salt || !hash) return std::nullopt;
  h.cost = {*version, *m, *t, *p};
  h.salt = std::move(*salt);
  h.hash = std::move(*hash);
  return h;
}

// Each Argon2 run takes kMemoryKiB of memory: at most one per core runs at once, and no more
// than fit in kHashingBudgetKiB, the rest wait their turn, so a burst of logins costs time
// and never memory without bound.
class HashingSlots {
 public:
  HashingSlots() : slots_(slot_count()) {
    // Large blocks go back to the system when they are freed. Left to itself, the allocator
    // raises its mmap threshold after the first such block is freed and keeps every later one
    // in the arena of the thread that used it, so resident memory grows to one block per
    // connection thread. A fixed threshold keeps large blocks mapped on their own and unmapped
    // on release. (Argon2's own block is mapped by block_map below.)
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

// One Argon2 run's inputs, its block mapped by block_map. The password's length has been checked
// to fit 32 bits.
argon2_context context_for(std::string_view password, const std::uint8_t* salt, std::size_t salt_size,
                           std::uint8_t* out, std::size_t out_size, const Cost& cost) {
  argon2_context ctx{};
  ctx.out = out;
  ctx.outlen = static_cast<std::uint32_t>(out_size);
  ctx.pwd = reinterpret_cast<std::uint8_t*>(const_cast<char*>(password.data()));
  ctx.pwdlen = static_cast<std::uint32_t>(password.size());
  ctx.salt = const_cast<std::uint8_t*>(salt);
  ctx.saltlen = static_cast<std::uint32_t>(salt_size);
  ctx.t_cost = cost.time_cost;
  ctx.m_cost = cost.memory_kib;
  ctx.lanes = cost.lanes;
  ctx.threads = cost.lanes;
  ctx.version = cost.version;
  ctx.allocate_cbk = block_map;
  ctx.free_cbk = block_unmap;
  ctx.flags = ARGON2_DEFAULT_FLAGS;
  return ctx;
}

}  // namespace

std::string hash_password(std::string_view password) {
  std::array<unsigned char, kSaltBytes> salt{};
  random_bytes(salt);
  std::array<unsigned char, kHashBytes> hash{};
  if (password.size() > UINT32_MAX)
    throw Error::with_cause("Failed to hash password", argon2_error_message(ARGON2_PWD_TOO_LONG));
  argon2_context ctx = context_for(password, salt.data(), salt.size(), hash.data(), hash.size(),
                                   {ARGON2_VERSION_13, kMemoryKiB, kTimeCost, kLanes});
  int rc;
  {
    HashingTurn turn;
    rc = argon2_ctx(&ctx, Argon2_id);
  }
  if (rc != ARGON2_OK) throw Error::with_cause("Failed to hash password", argon2_error_message(rc));
  std::string encoded = "$argon2id$v=" + std::to_string(ARGON2_VERSION_13) + "$m=" + std::to_string(kMemoryKiB) +
                        ",t=" + std::to_string(kTimeCost) + ",p=" + std::to_string(kLanes) + "$";
  append_b64(encoded, salt.data(), salt.size());
  encoded += '$';
  append_b64(encoded, hash.data(), hash.size());
  return encoded;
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
  auto parsed = parse_stored(stored, id);
  if (!parsed || password.size() > UINT32_MAX) {
    // Any other spelling is judged by the library's own reader.
    std::string encoded(stored);
    HashingTurn turn;
    return argon2_verify(encoded.c_str(), password.data(), password.size(), type) == ARGON2_OK;
  }
  std::vector<std::uint8_t> out(parsed->hash.size());
  argon2_context ctx =
      context_for(password, parsed->salt.data(), parsed->salt.size(), out.data(), out.size(), parsed->cost);
  HashingTurn turn;
  return argon2_verify_ctx(&ctx, reinterpret_cast<const char*>(parsed->hash.data()), type) == ARGON2_OK;
}

void validate_password_length(std::string_view password) {
  std::size_t chars = 0;
  for (char c : password)
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++chars;
  if (chars < kMinPasswordLength)
    throw AppError::bad_request("Mật khẩu phải có ít nhất " + std::to_string(kMinPasswordLength) + " ký tự");
}

}  // namespace korvani::access
