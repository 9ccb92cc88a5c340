/*
 * Produces identifiers and random text and converts bytes to and from hex. Randomness flows from
 * OpenSSL through random_bytes, which feeds both new_ulid and random_alphanumeric, so a failure
 * there surfaces as an exception from either. ULID generation also shares one mutex-guarded record
 * of the last id issued in the process, from which the next id is derived when the clock has not
 * moved on.
 */
#include "server/ids.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <climits>
#include <cstdint>
#include <mutex>
#include <stdexcept>
#include <utility>

#include <openssl/rand.h>

#include "server/text.h"

namespace korvani {

namespace {

constexpr char kCrockford[] = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
constexpr char kAlphanumeric[] =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
constexpr unsigned kAlphabetSize = sizeof(kAlphanumeric) - 1;               // 62
constexpr unsigned kAcceptBelow = (256 / kAlphabetSize) * kAlphabetSize;    // 248

__extension__ typedef unsigned __int128 u128;

constexpr uint64_t kTimeMask = (uint64_t{1} << 48) - 1;
constexpr u128 kRandomMask = (u128{1} << 80) - 1;

// Last ULID issued, split into its time and random parts. The mutex must be held from the
// comparison with last_ms until the new values are stored; otherwise two threads could derive the
// same id.
struct UlidState {
    std::mutex mutex;
    bool started = false;
    uint64_t last_ms = 0;
    u128 last_random = 0;
};

// The function-local static is built on first use, and C++ makes that initialisation thread-safe,
// so ids can be requested during static initialisation too.
UlidState& ulid_state() {
    static UlidState state;
    return state;
}

}  // namespace

void random_bytes(std::span<unsigned char> out) {
    // RAND_bytes takes an int length, so very large spans go in slices.
    while (!out.empty()) {
        const std::size_t chunk = std::min<std::size_t>(out.size(), INT_MAX);
        if (RAND_bytes(out.data(), static_cast<int>(chunk)) != 1) {
            throw std::runtime_error("RAND_bytes failed to produce random bytes");
        }
        out = out.subspan(chunk);
    }
}

std::string to_hex_lower(std::span<const unsigned char> bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (unsigned char b : bytes) {
        out.push_back(kDigits[b >> 4]);
        out.push_back(kDigits[b & 0x0F]);
    }
    return out;
}

std::optional<std::vector<unsigned char>> from_hex(std::string_view hex) {
    if (hex.empty() || hex.size() % 2 != 0) return std::nullopt;
    std::vector<unsigned char> out;
    out.reserve(hex.size() / 2);
    for (std::size_t i = 0; i < hex.size(); i += 2) {
      const int hi = hex_digit_value(hex[i]);
      const int lo = hex_digit_value(hex[i + 1]);
      // One bad digit discards the bytes decoded so far: "4g" gives nullopt, while "4F" gives (4
      // << 4) | 15 = 79.
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(static_cast<unsigned char>((hi << 4) | lo));
    }
    return out;
}

std::string new_ulid() {
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    const auto now_ms =
        static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now).count()) &
        kTimeMask;

    uint64_t ms = 0;
    u128 random = 0;
    {
        UlidState& st = ulid_state();
        std::lock_guard lock(st.mutex);
        // A clock stepping backwards is treated like the same millisecond, so
        // ids keep sorting in creation order.
        if (st.started && now_ms <= st.last_ms) {
            ms = st.last_ms;
            random = (st.last_random + 1) & kRandomMask;
            // 80 bits wrapped around: move into the next millisecond instead
            // of going backwards.
            if (random == 0) ms = (ms + 1) & kTimeMask;
        } else {
            // Fresh randomness is drawn before the state is touched: if random_bytes throws, the
            // lock is released and the last issued id still stands.
            std::array<unsigned char, 10> bytes{};
            random_bytes(bytes);
            ms = now_ms;
            for (unsigned char b : bytes) random = (random << 8) | b;
        }
        st.started = true;
        st.last_ms = ms;
        st.last_random = random;
    }

    // 128 bits into 26 five-bit digits; the top digit carries only 3 bits.
    u128 value = (u128{ms} << 80) | random;
    std::string out(26, '0');
    // Fills from the last character to the first, taking the lowest five bits each time. The
    // alphabet is in ascending ASCII order and the width is fixed, so comparing two ids as text
    // gives the same result as comparing their 128-bit values.
    for (std::size_t i = out.size(); i-- > 0;) {
        out[i] = kCrockford[static_cast<unsigned>(value & 31)];
        value >>= 5;
    }
    return out;
}

std::string id_or_new_ulid(std::optional<std::string> id) {
    if (id) return std::move(*id);
    return new_ulid();
}

std::string random_alphanumeric(std::size_t n) {
    std::string out;
    out.reserve(n);
    std::array<unsigned char, 64> pool{};
    while (out.size() < n) {
        // Rejected bytes leave gaps, so another pool of 64 is drawn until n characters exist; n =
        // 0 draws nothing.
        random_bytes(pool);
        for (unsigned char b : pool) {
            // Only 248 = 4 * 62 byte values map evenly onto the alphabet; the
            // other 8 would favour its first letters.
            if (b >= kAcceptBelow) continue;
            out.push_back(kAlphanumeric[b % kAlphabetSize]);
            if (out.size() == n) break;
        }
    }
    return out;
}

}  // namespace korvani
