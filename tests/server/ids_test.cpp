/*
 * Tests the hex conversion, random bytes, ULIDs and alphanumeric text that server/ids.h provides.
 * Generated ULIDs go through decode_ulid, which splits them into a time and a random part, so
 * assertions can be made on the numbers as well as on the text. The ULID tests run in one process
 * and share the generator's state: an id's time can depend on ids made by an earlier test, which
 * is why upper bounds on it are loose. Fixed inputs sit in case tables, while the randomness
 * checks rely on sample sizes large enough to make a chance failure rare.
 */
#include "server/ids.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace korvani::ids_test {
namespace {

using std::nullopt;
using Bytes = std::vector<unsigned char>;

// The digits stand in ascending ASCII order, so comparing two ids of equal length as text gives
// the same result as comparing their values.
constexpr std::string_view kCrockford = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
constexpr std::string_view kAlphanumeric =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";

__extension__ typedef unsigned __int128 u128;

// Independent decoder, so the tests check the encoding rather than echo it.
struct DecodedUlid {
    uint64_t ms;
    u128 random;
};

// Yields nullopt for a wrong length, for a character outside the alphabet (lower case included)
// and for a value too large for 128 bits.
std::optional<DecodedUlid> decode_ulid(std::string_view s) {
    if (s.size() != 26) return nullopt;
    u128 v = 0;
    for (char c : s) {
        const auto pos = kCrockford.find(c);
        if (pos == std::string_view::npos) return nullopt;
        v = (v << 5) | pos;
    }
    // 26 digits hold 130 bits; a real ULID leaves the top two clear.
    if (kCrockford.find(s[0]) > 7) return nullopt;
    // The upper 48 bits are the time and the lower 80 the random part, so ten characters carry
    // time and sixteen carry randomness. For example, nine zeros, a '1' and sixteen zeros decode
    // to ms = 1, random = 0.
    return DecodedUlid{static_cast<uint64_t>(v >> 80), v & ((u128{1} << 80) - 1)};
}

// Uses the system clock because a ULID's time counts from the Unix epoch; a steady clock has an
// arbitrary start and could not be compared with it.
uint64_t now_ms() {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::system_clock::now().time_since_epoch())
                                     .count());
}

TEST(ToHexLower, TwoLowerCaseDigitsPerByte) {
    struct Case {
        Bytes in;
        const char* want;
    };
    const Case cases[] = {
        {{}, ""},
        {{0x00}, "00"},
        {{0x0f}, "0f"},
        {{0xf0}, "f0"},
        {{0xff}, "ff"},
        {{0xde, 0xad, 0xbe, 0xef}, "deadbeef"},
        {{0x00, 0x01, 0xab, 0x10, 0x9c}, "0001ab109c"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.want);
        EXPECT_EQ(to_hex_lower(c.in), c.want);
    }
}

TEST(FromHex, ParsesEitherCaseAndRejectsMalformedText) {
    struct Case {
        std::string_view in;
        std::optional<Bytes> want;
    };
    // Several bad inputs have an even length on purpose, so a length check alone cannot reject
    // them: "-1", "+1" and "0x00" are forms that a general number parser might take. The last case
    // needs its explicit length of 2, or the string_view would end before the NUL.
    const Case cases[] = {
        {"00", Bytes{0x00}},
        {"ff", Bytes{0xff}},
        {"FF", Bytes{0xff}},
        {"aB", Bytes{0xab}},
        {"deadBEEF", Bytes{0xde, 0xad, 0xbe, 0xef}},
        {"0a0B9f", Bytes{0x0a, 0x0b, 0x9f}},
        {"", nullopt},
        {"0", nullopt},
        {"abc", nullopt},
        {"0g", nullopt},
        {"g0", nullopt},
        {"zz", nullopt},
        {" 0", nullopt},
        {"00 ", nullopt},
        {"0x00", nullopt},
        {"-1", nullopt},
        {"+1", nullopt},
        {"0:", nullopt},   // ':' follows '9' in ASCII
        {"@0", nullopt},   // '@' precedes 'A'
        {"`0", nullopt},   // '`' precedes 'a'
        {"ab\xC3\xA9", nullopt},
        {std::string_view("0\0", 2), nullopt},
    };
    for (const auto& c : cases) {
        // PrintToString escapes unprintable bytes, so the NUL and non-ASCII cases stay readable in
        // a failure message.
        SCOPED_TRACE(::testing::PrintToString(std::string(c.in)));
        EXPECT_EQ(from_hex(c.in), c.want);
    }
}

TEST(FromHex, RoundTripsEveryByteValue) {
    Bytes all(256);
    for (int i = 0; i < 256; ++i) all[i] = static_cast<unsigned char>(i);
    const std::string hex = to_hex_lower(all);
    ASSERT_EQ(hex.size(), 512u);
    EXPECT_EQ(from_hex(hex), all);
    std::string upper = hex;
    // The lambda takes unsigned char because toupper is undefined for negative values other than
    // EOF. Digits pass through unchanged; only a to f are altered.
    std::transform(upper.begin(), upper.end(), upper.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    EXPECT_EQ(from_hex(upper), all);
}

TEST(RandomBytes, FillsTheWholeBufferWithFreshBytes) {
    random_bytes({});  // an empty buffer is fine

    // Both arrays start zeroed, so a call that wrote nothing would leave them equal and fail the
    // comparison.
    std::array<unsigned char, 32> a{}, b{};
    random_bytes(a);
    random_bytes(b);
    EXPECT_NE(a, b);

    // A partial fill would leave the zeroed tail; over 4 KiB every byte value
    // should show up in the second half too.
    std::vector<unsigned char> big(8192, 0);
    random_bytes(big);
    // With 4096 uniform bytes each value is expected 16 times, so one missing by chance happens in
    // roughly 3 runs out of 100,000.
    std::set<unsigned char> seen(big.begin() + 4096, big.end());
    EXPECT_EQ(seen.size(), 256u);
}

TEST(NewUlid, EncodesCurrentTimeInCrockfordBase32) {
    const uint64_t before = now_ms();
    const std::string id = new_ulid();
    const uint64_t after = now_ms();

    ASSERT_EQ(id.size(), 26u);
    const auto decoded = decode_ulid(id);
    ASSERT_TRUE(decoded) << id;
    // The time part may be pushed ahead by ids generated earlier in this
    // process, but never by more than a few ms in a test run.
    EXPECT_GE(decoded->ms, before);
    EXPECT_LE(decoded->ms, after + 1000);
}

TEST(NewUlid, SameMillisecondIncrementsRandomPartAndTextsSort) {
    constexpr int kCount = 20000;
    std::vector<std::string> ids;
    ids.reserve(kCount);
    // All ids are made before any is decoded, since decoding in between would spread them over
    // more milliseconds and leave fewer pairs to compare.
    for (int i = 0; i < kCount; ++i) ids.push_back(new_ulid());

    int same_ms_pairs = 0;
    std::optional<DecodedUlid> prev;
    for (int i = 0; i < kCount; ++i) {
        SCOPED_TRACE(i);
        const auto cur = decode_ulid(ids[i]);
        ASSERT_TRUE(cur) << ids[i];
        if (prev) {
            ASSERT_LT(ids[i - 1], ids[i]);
            ASSERT_GE(cur->ms, prev->ms);
            if (cur->ms == prev->ms) {
                ++same_ms_pairs;
                ASSERT_TRUE(cur->random == prev->random + 1) << ids[i - 1] << " -> " << ids[i];
            }
        }
        prev = cur;
    }
    // 20000 ids take only a few milliseconds, so most land in a shared one.
    EXPECT_GT(same_ms_pairs, kCount / 4);
}

TEST(NewUlid, RandomPartDiffersBetweenMilliseconds) {
    const auto a = decode_ulid(new_ulid());
    // Without the pause both ids could fall in one millisecond, where the random parts are
    // expected to differ by exactly 1.
    std::this_thread::sleep_for(std::chrono::milliseconds(3));
    const auto b = decode_ulid(new_ulid());
    ASSERT_TRUE(a && b);
    ASSERT_GT(b->ms, a->ms);
    // A fresh draw, not a counter carried across milliseconds.
    EXPECT_FALSE(b->random == a->random + 1);
}

TEST(NewUlid, ConcurrentCallersGetUniqueOrderedIds) {
    constexpr int kThreads = 8;
    constexpr int kPerThread = 5000;
    // Sized before the threads start, so each thread writes only to its own element and the outer
    // vector needs no lock.
    std::vector<std::vector<std::string>> per_thread(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // The index is captured by value because the loop goes on changing t while the thread
        // runs.
        threads.emplace_back([&, t] {
            per_thread[t].reserve(kPerThread);
            for (int i = 0; i < kPerThread; ++i) per_thread[t].push_back(new_ulid());
        });
    }
    for (auto& th : threads) th.join();

    std::set<std::string> all;
    for (const auto& ids : per_thread) {
        // is_sorted accepts equal neighbours, so adjacent_find is needed as well to show strictly
        // rising order within a thread. Duplicates across threads show up below as a set smaller
        // than 40000.
        EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()));
        EXPECT_EQ(std::adjacent_find(ids.begin(), ids.end()), ids.end());
        all.insert(ids.begin(), ids.end());
    }
    EXPECT_EQ(all.size(), static_cast<size_t>(kThreads * kPerThread));
}

TEST(IdOrNewUlid, KeepsGivenIdOtherwiseGeneratesOne) {
    struct Case {
        std::optional<std::string> in;
        std::optional<std::string> want;  // nullopt: expect a fresh ULID
    };
    // The first id contains 'U', which decode_ulid rejects, so a given id has to come back without
    // validation. The empty string counts as given, unlike nullopt.
    const Case cases[] = {
        {"01HZX3J9K2Q4W5E6R7T8Y9U0AB", "01HZX3J9K2Q4W5E6R7T8Y9U0AB"},
        {"client-chosen id", "client-chosen id"},
        {"", ""},
        {nullopt, nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in.value_or("<none>"));
        const std::string got = id_or_new_ulid(c.in);
        if (c.want) {
            EXPECT_EQ(got, *c.want);
        } else {
            EXPECT_TRUE(decode_ulid(got)) << got;
        }
    }
}

TEST(RandomAlphanumeric, LengthAndAlphabet) {
    for (size_t n : {size_t{0}, size_t{1}, size_t{16}, size_t{63}, size_t{64}, size_t{65},
                     size_t{1000}}) {
        SCOPED_TRACE(n);
        const std::string s = random_alphanumeric(n);
        ASSERT_EQ(s.size(), n);
        EXPECT_EQ(s.find_first_not_of(kAlphanumeric), std::string::npos) << s;
    }
    EXPECT_NE(random_alphanumeric(32), random_alphanumeric(32));
}

TEST(RandomAlphanumeric, EveryCharacterEquallyLikely) {
    // With plain "byte % 62" the first eight letters would come up 25% more
    // often (5/256 against 4/256); 10000 expected hits each has a standard
    // deviation near 100, so the ±600 band separates the two cleanly.
    constexpr size_t kPerChar = 10000;
    const std::string s = random_alphanumeric(kPerChar * kAlphanumeric.size());
    std::map<char, size_t> counts;
    for (char c : s) ++counts[c];
    // A stray character cannot hide behind a missing one: the count would still be 62, but the
    // missing letter would then read 0 below.
    ASSERT_EQ(counts.size(), kAlphanumeric.size());
    for (char c : kAlphanumeric) {
        SCOPED_TRACE(c);
        // Over 620000 characters, the biased method would give the first eight letters about 12109
        // hits each, far outside 9400 to 10600, and the others about 9688, which is inside. The
        // eight are what would expose it.
        EXPECT_NEAR(static_cast<double>(counts[c]), static_cast<double>(kPerChar), 600.0);
    }
}

}  // namespace
}  // namespace korvani::ids_test
