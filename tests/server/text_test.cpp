/*
 * Pins down the exact output of the server's text helpers: number and money formatting, trimming,
 * SQL fragments, JSON number reading, UTF-8 checks, file names and deactivation notices. Nearly
 * every test walks a table of inputs and expected results, with a trace naming the failing row.
 * The helpers share no state here, so the tests can run in any order. Several helpers look alike
 * but differ at the edges, such as in how they round, clamp or keep a minus sign, and the tables
 * record those differences.
 */
#include "server/text.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace korvani::text_test {
namespace {

using std::nullopt;
// The two ends of int64 serve both as inputs and as the values that out-of-range numbers clamp to.
constexpr int64_t kI64Max = std::numeric_limits<int64_t>::max();
constexpr int64_t kI64Min = std::numeric_limits<int64_t>::min();
const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// Quotes a present value so that an empty string and an absent one look different in a failure
// message.
std::string show(const std::optional<std::string>& s) { return s ? "\"" + *s + "\"" : "nullopt"; }

// Dots separate the groups, and the sign stays outside the grouping: -123456 gives -123.456, with
// no dot right after the minus. The smallest int64 is included because its magnitude does not fit
// in int64, so simply negating the input would overflow.
TEST(FormatThousands, GroupsDigitsInThreesFromTheRight) {
    struct Case {
        int64_t n;
        const char* want;
    };
    const Case cases[] = {
        {0, "0"},
        {7, "7"},
        {99, "99"},
        {999, "999"},
        {1000, "1.000"},
        {1234, "1.234"},
        {12345, "12.345"},
        {123456, "123.456"},
        {1234567, "1.234.567"},
        {1000000, "1.000.000"},
        {-1, "-1"},
        {-999, "-999"},
        {-1000, "-1.000"},
        {-1234, "-1.234"},
        {-123456, "-123.456"},
        {kI64Max, "9.223.372.036.854.775.807"},
        {kI64Min, "-9.223.372.036.854.775.808"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.n);
        EXPECT_EQ(format_thousands(c.n), c.want);
    }
}

// Truncation is toward zero, so 1.9 gives 1 and -1.9 gives -1. NaN gives 0, and infinities clamp
// like any other value out of range. The checks matter because converting an out-of-range double
// to an integer directly is undefined behaviour in C++.
TEST(SaturatingI64, ClampsOutOfRangeAndTruncatesTheRest) {
    struct Case {
        double v;
        int64_t want;
    };
    // At this size doubles are 1024 apart just below 2^63 and 2048 apart just above it, which is
    // why the neighbouring test values lie so far from the limit.
    const Case cases[] = {
        {kNaN, 0},
        {-kNaN, 0},
        {0.0, 0},
        {-0.0, 0},
        {1.9, 1},
        {-1.9, -1},
        {0.999999, 0},
        {-0.999999, 0},
        {1e15 + 0.5, 1000000000000000},
        // 2^63 itself does not fit and must clamp, the double just below it fits.
        {9223372036854775807.0, kI64Max},
        {9223372036854774784.0, 9223372036854774784},
        // -2^63 fits exactly, anything below clamps.
        {-9223372036854775808.0, kI64Min},
        {-9223372036854777856.0, kI64Min},
        {1e300, kI64Max},
        {-1e300, kI64Min},
        {kInf, kI64Max},
        {-kInf, kI64Min},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.v);
        EXPECT_EQ(saturating_i64(c.v), c.want);
    }
}

TEST(FormatVnd, RoundsHalfAwayFromZeroAndAppendsDongSign) {
    struct Case {
        // The expected texts spell the currency sign as its three UTF-8 bytes, E2 82 AB, after an
        // ordinary space.
        double amount;
        const char* want;
    };
    const Case cases[] = {
        {1234567.4, "1.234.567 \xE2\x82\xAB"},
        {1234567.5, "1.234.568 \xE2\x82\xAB"},
        {-1500.5, "-1.501 \xE2\x82\xAB"},
        {-1500.4, "-1.500 \xE2\x82\xAB"},
        {-0.4, "0 \xE2\x82\xAB"},
        {-0.5, "-1 \xE2\x82\xAB"},
        {0.5, "1 \xE2\x82\xAB"},
        {999.5, "1.000 \xE2\x82\xAB"},
        {0.0, "0 \xE2\x82\xAB"},
        {kNaN, "0 \xE2\x82\xAB"},
        {1e30, "9.223.372.036.854.775.807 \xE2\x82\xAB"},
        {-1e30, "-9.223.372.036.854.775.808 \xE2\x82\xAB"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.amount);
        EXPECT_EQ(format_vnd(c.amount), c.want);
    }
}

// Unlike format_vnd, this takes the sign from the amount before rounding, so -0.3 gives -0.
// Negative zero still gives 0, because it does not compare as less than zero. The magnitude is
// formatted apart from the sign, which lets it reach the uint64 limit on either side before it
// clamps.
TEST(FormatMoney, RoundsMagnitudeAndKeepsSignOfRawAmount) {
    struct Case {
        double amount;
        const char* want;
    };
    const Case cases[] = {
        {0.0, "0"},
        {-0.0, "0"},
        {-0.3, "-0"},
        {0.49, "0"},
        {999.5, "1.000"},
        {-1234.5, "-1.235"},
        {-1234.4, "-1.234"},
        {1234567.5, "1.234.568"},
        {kNaN, "0"},
        // Beyond int64 but still within uint64: no clamping yet.
        {1e19, "10.000.000.000.000.000.000"},
        {-1e19, "-10.000.000.000.000.000.000"},
        {1e30, "18.446.744.073.709.551.615"},
        {-1e30, "-18.446.744.073.709.551.615"},
        {kInf, "18.446.744.073.709.551.615"},
        {-kInf, "-18.446.744.073.709.551.615"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.amount);
        EXPECT_EQ(format_money(c.amount), c.want);
    }
}

TEST(FormatQuantity, WholeAndFractionalQuantities) {
    struct Case {
        double q;
        const char* want;
    };
    // Rounding to three decimals can carry into the whole part, and grouping has to follow the
    // carry: 999999.9999 becomes 1.000.000. A version that split off the whole part first and
    // rounded only the fraction would have to add that carry back.
    const Case cases[] = {
        {0.0, "0"},
        {1000.0, "1.000"},
        {-1000.0, "-1.000"},
        {1234.5, "1.234,5"},
        {2.125, "2,125"},
        {1234567.89, "1.234.567,89"},
        {-0.5, "-0,5"},
        {-1234.25, "-1.234,25"},
        {-1234567.891, "-1.234.567,891"},
        {1e15 + 0.5, "1.000.000.000.000.000,5"},
        // Float noise close to a whole number shows as that number.
        {3.0000000001, "3"},
        {-2.9999999999, "-3"},
        {0.1 + 0.2, "0,3"},
        // Three decimals at most; what rounds away to nothing leaves a bare whole.
        {0.0004, "0"},
        {-0.0004, "-0"},
        {2.0005000001, "2,001"},
        {0.9999, "1"},
        {-0.9999, "-1"},
        {999999.9999, "1.000.000"},
        // printf rounding of the binary value: an exact tie goes to even,
        // 2.0675 is stored just below its decimal spelling.
        {2.0625, "2,062"},
        {-0.0625, "-0,062"},
        {2.0675, "2,067"},
        {1.0015, "1,002"},
        {1e300, "9.223.372.036.854.775.807"},
        {-1e300, "-9.223.372.036.854.775.808"},
        {kNaN, "0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.q);
        EXPECT_EQ(format_quantity(c.q), c.want);
    }
}

TEST(FormatQuantity, InfinitiesDoNotBreakFormatting) {
    // No defined display for them; they only must not crash or print garbage.
    for (double q : {kInf, -kInf}) {
        SCOPED_TRACE(q);
        const std::string s = format_quantity(q);
        ASSERT_FALSE(s.empty());
        // Letters such as those of "inf" or "nan" would be found here, because only digits, the
        // minus sign and the two separators are accepted.
        EXPECT_EQ(s.find_first_not_of("-0123456789.,"), std::string::npos) << s;
    }
}

// Blankness is only tested, not removed: text with any content comes back with its surrounding
// spaces and newlines. An absent input and an all-blank one both give nullopt, so callers need a
// single check. The last row holds a no-break space and an ideographic space, which count as blank
// as well.
TEST(NonBlank, KeepsTextWithContentUntouched) {
    struct Case {
        std::optional<std::string_view> in;
        std::optional<std::string> want;
    };
    const Case cases[] = {
        {nullopt, nullopt},
        {"", nullopt},
        {" ", nullopt},
        {" \t\n\r\f\v", nullopt},
        {"x", "x"},
        {"  Kho A \n", "  Kho A \n"},
        {"\t.", "\t."},
        {"Đà Nẵng", "Đà Nẵng"},
        {"\xC2\xA0\xE3\x80\x80", nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in ? std::string(*c.in) : "nullopt");
        const auto got = non_blank(c.in);
        EXPECT_EQ(got, c.want) << show(got);
    }
}

// Only the ends are stripped, so the double space inside "a  b" survives. White space outside
// ASCII takes two or three bytes and has to be removed as a whole character; cutting single bytes
// could damage neighbouring letters such as the two-byte one inside the third-last groups of rows.
TEST(Trimmed, StripsWhiteSpaceAtBothEnds) {
    struct Case {
        std::string_view in;
        const char* want;
    };
    const Case cases[] = {
        {"", ""},
        {"   ", ""},
        {" \t\n\r\f\v", ""},
        {"abc", "abc"},
        {"  abc  ", "abc"},
        {"\t\na b\r\f\v", "a b"},
        {"a  b", "a  b"},
        {" x", "x"},
        {"x ", "x"},
        // No-break and ideographic spaces are white space too; a malformed byte is text.
        {"\xC2\xA0x\xC2\xA0", "x"},
        {"\xE3\x80\x80T\xC3\xAAn\xE2\x80\xAF", "T\xC3\xAAn"},
        {"\xFF x", "\xFF x"},
        {"\xC2\xA0\xC2\xA0", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.in));
        EXPECT_EQ(trimmed(c.in), c.want);
    }
}

// The sort key must equal an allow-list name exactly, including case and spaces, and only the
// mapped column reaches the SQL text. The direction is DESC for exactly "desc" and ASC for
// anything else, so "DESC" in capitals sorts ascending. An unknown key gives the whole default
// clause, and the requested direction is then ignored.
TEST(OrderBySql, UsesOnlyAllowListedColumns) {
    using Pair = std::pair<std::string_view, std::string_view>;
    // The name total is listed twice, and the expected results use so.total: the first entry wins.
    const Pair allow[] = {
        {"customer_name", "c.name"},
        {"order_no", "so.order_no"},
        {"total", "so.total"},
        {"total", "so.other_total"},
    };
    constexpr std::string_view kDefault = "ORDER BY so.order_date DESC, so.order_no DESC";
    struct Case {
        std::optional<std::string_view> sort;
        std::optional<std::string_view> dir;
        std::string_view want;
    };
    const Case cases[] = {
        {"total", "desc", "ORDER BY so.total DESC"},
        {"total", "asc", "ORDER BY so.total ASC"},
        {"total", nullopt, "ORDER BY so.total ASC"},
        {"total", "DESC", "ORDER BY so.total ASC"},
        {"total", " desc", "ORDER BY so.total ASC"},
        {"total", "descending", "ORDER BY so.total ASC"},
        {"customer_name", "desc", "ORDER BY c.name DESC"},
        {"order_no", "", "ORDER BY so.order_no ASC"},
        {"nope", "desc", kDefault},
        {"Total", "desc", kDefault},
        {"total ", "desc", kDefault},
        {"", "desc", kDefault},
        {"so.total; DROP TABLE x", "desc", kDefault},
        {nullopt, "desc", kDefault},
        {nullopt, nullopt, kDefault},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.sort.value_or("<none>")) + " / " +
                     std::string(c.dir.value_or("<none>")));
        EXPECT_EQ(order_by_sql(c.sort, c.dir, allow, kDefault), c.want);
    }
}

// With nothing to match, even a plausible key and direction give back the caller's default
// unchanged.
TEST(OrderBySql, EmptyAllowListAlwaysGivesDefault) {
    EXPECT_EQ(order_by_sql("total", "desc", {}, "ORDER BY id"), "ORDER BY id");
    EXPECT_EQ(order_by_sql("total", "desc", {}, ""), "");
}

// The fragment starts with " AND ", so it has to follow an existing condition in a WHERE clause.
// Asking for all rows overrides is_active, even when that is set to false. Without either, only
// active rows are selected.
TEST(ActiveFilterSql, DefaultsToActiveRowsUnlessAllRequested) {
    struct Case {
        bool all;
        std::optional<bool> is_active;
        const char* want;
    };
    const Case cases[] = {
        {true, nullopt, ""},
        {true, true, ""},
        {true, false, ""},
        {false, nullopt, " AND w.is_active = TRUE"},
        {false, true, " AND w.is_active = TRUE"},
        {false, false, " AND w.is_active = FALSE"},
    };
    for (const auto& c : cases) {
        // The optional flag is spelled out as a word, so that absent and false can be told apart
        // in the trace.
        SCOPED_TRACE(::testing::Message() << "all=" << c.all << " is_active="
                                          << (c.is_active ? (*c.is_active ? "true" : "false")
                                                          : "none"));
        EXPECT_EQ(active_filter_sql(c.all, c.is_active, "w.is_active"), c.want);
    }
}

// The second value is used only if the first is absent; a blank first value still wins and gives
// %%, which matches any non-null text. Trimming affects only the ends, so " a b " gives %a b%.
TEST(LikePattern, FirstPresentValueWinsAndIsTrimmed) {
    struct Case {
        std::optional<std::string_view> first;
        std::optional<std::string_view> second;
        const char* want;
    };
    const Case cases[] = {
        {nullopt, nullopt, "%%"},
        {" abc ", nullopt, "%abc%"},
        {nullopt, "\txyz\n", "%xyz%"},
        {"abc", "xyz", "%abc%"},
        // Present counts, even when empty or blank.
        {"", "x", "%%"},
        {"   ", "x", "%%"},
        {nullopt, "", "%%"},
        {" a b ", nullopt, "%a b%"},
        // Wildcards typed by the user pass through as wildcards.
        {"50%_off", nullopt, "%50%_off%"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.first.value_or("<none>")) + " / " +
                     std::string(c.second.value_or("<none>")));
        EXPECT_EQ(like_pattern(c.first, c.second), c.want);
    }
}

// The JSON library stores signed, unsigned and floating numbers separately, and each kind needs
// its own range handling. Unsigned values above the int64 maximum clamp instead of wrapping to
// negative, and floats follow the rules of saturating_i64: 12.9 gives 12 and NaN gives 0. Strings
// and booleans are not converted, not even "123".
TEST(JsonNumberToI64, ConvertsNumbersAndRejectsEverythingElse) {
    struct Case {
        const char* name;
        nlohmann::json v;
        std::optional<int64_t> want;
    };
    // The parsed rows go through the library's own choice of number kind: 18446744073709551615 is
    // read as unsigned, while 1e3 is read as floating point although its value is whole.
    const Case cases[] = {
        {"null", nullptr, nullopt},
        {"bool", true, nullopt},
        {"string", "123", nullopt},
        {"array", nlohmann::json::array({1}), nullopt},
        {"object", nlohmann::json::object({{"a", 1}}), nullopt},
        {"zero", 0, 0},
        {"negative", -42, -42},
        {"unsigned small", uint64_t{42}, 42},
        {"int64 max", kI64Max, kI64Max},
        {"int64 min", kI64Min, kI64Min},
        {"unsigned int64 max", static_cast<uint64_t>(kI64Max), kI64Max},
        {"unsigned above int64", static_cast<uint64_t>(kI64Max) + 1, kI64Max},
        {"uint64 max", std::numeric_limits<uint64_t>::max(), kI64Max},
        {"parsed uint64 max", nlohmann::json::parse("18446744073709551615"), kI64Max},
        {"parsed int64 min", nlohmann::json::parse("-9223372036854775808"), kI64Min},
        {"parsed exponent", nlohmann::json::parse("1e3"), 1000},
        {"float", 12.9, 12},
        {"negative float", -12.9, -12},
        {"float 2^63", 9223372036854775808.0, kI64Max},
        {"float -2^63", -9223372036854775808.0, kI64Min},
        {"huge float", 1e300, kI64Max},
        {"huge negative float", -1e300, kI64Min},
        {"nan", kNaN, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(json_number_to_i64(&c.v), c.want);
    }
    // The argument is a pointer, so a null pointer is accepted and gives the same answer as a JSON
    // null.
    EXPECT_EQ(json_number_to_i64(nullptr), nullopt);
}

// The key is looked for only at the top level of an object: an array holding such an object gives
// nullopt, as do bare numbers and null. A missing key and a value of the wrong type are not told
// apart, and neither throws. Numbers are truncated, so 12.9 gives 12.
TEST(ReadExpectedUpdatedAt, ReadsNumberFromObjectBodyOnly) {
    struct Case {
        const char* body;
        std::optional<int64_t> want;
    };
    const Case cases[] = {
        {R"({"expected_updated_at": 1700000000123})", 1700000000123},
        {R"({"expected_updated_at": 12.9, "name": "x"})", 12},
        {R"({"expected_updated_at": -3})", -3},
        {R"({"expected_updated_at": "123"})", nullopt},
        {R"({"expected_updated_at": null})", nullopt},
        {R"({"expected_updated_at": [1]})", nullopt},
        {R"({"updated_at": 5})", nullopt},
        {R"({})", nullopt},
        {R"([{"expected_updated_at": 1}])", nullopt},
        {R"(5)", nullopt},
        {R"(null)", nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        EXPECT_EQ(read_expected_updated_at(nlohmann::json::parse(c.body)), c.want);
    }
}

// The rows sit on both sides of each limit in the encoding: shortest forms, the surrogate range
// and the last code point. An overlong form such as C0 80 has well-placed continuation bytes, so
// checking the bit patterns alone would let it through.
TEST(IsValidUtf8, AcceptsWellFormedAndRejectsMalformed) {
    struct Case {
        std::string_view s;
        bool want;
    };
    const Case cases[] = {
        {"", true},
        {"plain ascii", true},
        {std::string_view("a\0b", 3), true},
        {"Đã ngừng", true},
        {"\xE2\x82\xAB", true},              // U+20AB
        {"\xF0\x9F\x98\x80", true},          // U+1F600
        {"\xC2\x80", true},                  // smallest two-byte
        {"\xED\x9F\xBF", true},              // U+D7FF, just below surrogates
        {"\xEE\x80\x80", true},              // U+E000, just above surrogates
        {"\xEF\xBF\xBF", true},              // U+FFFF
        {"\xF4\x8F\xBF\xBF", true},          // U+10FFFF, the last code point
        {"\x80", false},                     // stray continuation
        {"\xBF", false},
        {"\xC0\x80", false},                 // overlong NUL
        {"\xC1\xBF", false},                 // overlong
        {"\xE0\x80\x80", false},             // overlong three-byte
        {"\xE0\x9F\xBF", false},             // overlong three-byte
        {"\xF0\x8F\xBF\xBF", false},         // overlong four-byte
        {"\xED\xA0\x80", false},             // U+D800 surrogate
        {"\xED\xBF\xBF", false},             // U+DFFF surrogate
        {"\xF4\x90\x80\x80", false},         // U+110000
        {"\xF5\x80\x80\x80", false},
        {"\xFF", false},
        {"\xFE", false},
        {"\xC3", false},                     // truncated at end
        {"\xE2\x82", false},                 // truncated at end
        {"\xF0\x9F\x98", false},             // truncated at end
        {"\xC3\x28", false},                 // bad continuation
        {"\xE2\x28\xAB", false},
        {"\xE2\x82\x28", false},
        {"\xF0\x9F\x98\x28", false},
        {"ok\xC3", false},
    };
    for (const auto& c : cases) {
        // Printing through gtest quotes the text and escapes unprintable bytes, which keeps
        // malformed input readable in the trace.
        SCOPED_TRACE(::testing::PrintToString(std::string(c.s)));
        EXPECT_EQ(is_valid_utf8(c.s), c.want);
    }
}

// A trailing slash means there is no file name, so "a/b/" gives nullopt and not "b". The special
// names "." and ".." are refused as well, while names that merely start with a dot are kept. The
// result must be valid UTF-8, but the directories before it need not be.
TEST(FileNameString, LastComponentWhenUsable) {
    struct Case {
        std::string_view path;
        std::optional<std::string> want;
    };
    const Case cases[] = {
        {"a/b.png", "b.png"},
        {"b.png", "b.png"},
        {"/var/lib/korvani/uploads/2024/scan.pdf", "scan.pdf"},
        {"a//b", "b"},
        {".hidden", ".hidden"},
        {"dir/.env", ".env"},
        {"ảnh sản phẩm.jpg", "ảnh sản phẩm.jpg"},
        {"thư mục/ảnh.jpg", "ảnh.jpg"},
        {"", nullopt},
        {"/", nullopt},
        {"dir/", nullopt},
        {"a/b/", nullopt},
        {"..", nullopt},
        {"a/..", nullopt},
        {".", nullopt},
        {"a/.", nullopt},
        {"a/\xFF.png", nullopt},
        {"ok/\xC3\x28.png", nullopt},
        // Only the last component has to be valid.
        {"\xFF/b.png", "b.png"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(std::string(c.path)));
        const auto got = file_name_string(c.path);
        EXPECT_EQ(got, c.want) << show(got);
    }
}

TEST(DeactivatedNotices, WrapReasonOrStayAbsent) {
    struct Case {
        const char* name;
        // Both notice functions have the same signature, so a pointer lets one table cover them.
        std::optional<std::string> (*fn)(std::optional<std::string>);
        std::optional<std::string> in;
        std::optional<std::string> want;
    };
    // The reason is inserted word for word between the fixed opening and the dash, with its own
    // punctuation. An empty reason is still present, so the notice appears with two spaces in the
    // gap; only nullopt suppresses it.
    const Case cases[] = {
        {"warehouse none", warehouse_deactivated_notice, nullopt, nullopt},
        {"warehouse", warehouse_deactivated_notice, "Kho cũ đã đóng.",
         "Đã ngừng sử dụng. Kho cũ đã đóng. — hàng vẫn giữ nguyên trong tồn kho; kho chỉ ẩn khỏi "
         "ô chọn khi lập đơn/phiếu, bật lại là dùng tiếp."},
        {"warehouse empty", warehouse_deactivated_notice, "",
         "Đã ngừng sử dụng.  — hàng vẫn giữ nguyên trong tồn kho; kho chỉ ẩn khỏi ô chọn khi lập "
         "đơn/phiếu, bật lại là dùng tiếp."},
        {"account none", account_deactivated_notice, nullopt, nullopt},
        {"account", account_deactivated_notice, "Tài khoản Vietcombank",
         "Đã ngừng sử dụng. Tài khoản Vietcombank — số tiền vẫn giữ trong sổ quỹ; tài khoản chỉ ẩn "
         "khỏi ô chọn khi lập phiếu, bật lại là dùng tiếp."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto got = c.fn(c.in);
        EXPECT_EQ(got, c.want) << show(got);
    }
}

}  // namespace
}  // namespace korvani::text_test
