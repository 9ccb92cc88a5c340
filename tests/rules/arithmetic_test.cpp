// The pure parts of the document rules: discounts, number forms, business days and the
// small readers of the daily-lock settings.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "server/rules/daily_lock.h"
#include "server/rules/discount.h"
#include "server/rules/numbering.h"
#include "server/time.h"

namespace korvani::rules::arithmetic_test {
namespace {

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

// A finite amount beats the percentage. It is rounded to a whole number, held between zero and the
// gross, and the percentage is then derived from it: 150.5 of 1000 becomes 151, hence 15.1. A NaN
// or infinite amount falls back to the percentage.
TEST(LineDiscount, ResolvesAmountOverPercentageAndClampsToTheGross) {
  struct Case {
    const char* name;
    std::optional<double> pct, amount;
    double gross;
    double want_pct, want_amount;
  };
  const double nan = std::nan("");
  // For a negative gross the allowed range runs from the gross up to zero, so +100 is held to 0
  // while -200 of -500 stays and gives 40. A percentage given alone is not clamped: 150 of 1000
  // yields 1500.
  const Case cases[] = {
      {"amount rounds and gives the percentage", 99, 150.4, 1000, 15, 150},
      {"amount half rounds away from zero", std::nullopt, 150.5, 1000, 15.1, 151},
      {"amount above gross", std::nullopt, 1200, 1000, 100, 1000},
      {"negative amount", 5, -50, 1000, 0, 0},
      {"zero gross keeps the percentage", 10, 30, 0, 10, 0},
      {"zero gross without percentage", std::nullopt, 30, 0, 0, 0},
      {"negative line, positive amount", std::nullopt, 100, -500, -0.0, 0},
      {"negative line, negative amount", std::nullopt, -200, -500, 40, -200},
      {"percentage alone", 12.5, std::nullopt, 999, 12.5, 125},
      {"amount that is not a number", 10, nan, 1000, 10, 100},
      {"infinite amount", 10, std::numeric_limits<double>::infinity(), 1000, 10, 100},
      {"nothing given", std::nullopt, std::nullopt, 1000, 0, 0},
      {"percentage used as it comes", 150, std::nullopt, 1000, 150, 1500},
      {"negative gross, half amount rounds away from zero", std::nullopt, -2.5, -10, 30, -3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto d = resolve_line_discount(c.pct, c.amount, c.gross);
    EXPECT_DOUBLE_EQ(d.amount, c.want_amount);
    EXPECT_DOUBLE_EQ(d.pct, c.want_pct);
  }
  auto third = resolve_line_discount(std::nullopt, 1, 3);
  EXPECT_DOUBLE_EQ(third.pct, 100.0 / 3.0);  // not rounded
}

// Padding sets a minimum width, not a limit: year 987 becomes 0987, while number 10000 simply
// takes five digits. Series prefixes are case-sensitive.
TEST(DocumentNumbers, ScopesAndNumbersArePadded) {
  EXPECT_EQ(document_scope("BH", 2025, 1), "BH-202501");
  EXPECT_EQ(document_scope("KK", 987, 12), "KK-098712");
  EXPECT_EQ(format_document_number("BH-202501", 7), "BH-202501-0007");
  EXPECT_EQ(format_document_number("BH-202501", 9999), "BH-202501-9999");
  EXPECT_EQ(format_document_number("BH-202501", 10000), "BH-202501-10000");
  EXPECT_EQ(format_document_number("BH-202501", kMax), "BH-202501-9223372036854775807");
  // Adding or removing a series changes this count.
  EXPECT_EQ(document_series().size(), 14u);
  ASSERT_TRUE(find_series("DCN"));
  EXPECT_EQ(find_series("DCN")->table, "debt_nettings");
  EXPECT_FALSE(find_series("bh"));
}

// Numbering follows the UTC month although business days follow UTC+07:00, so a document can carry
// the previous month's number. A missing date, or one outside the calendar's range, uses the
// current month.
TEST(DocumentNumbers, TheMonthIsTheUtcMonthOfTheDocumentDate) {
  // 1 February 2025 05:00 at UTC+07:00 is 31 January 22:00 UTC.
  auto m = number_month(1738360800);
  EXPECT_EQ(m.year, 2025);
  EXPECT_EQ(m.month, 1u);
  auto now = *utc_date(unix_now());
  for (std::optional<std::int64_t> date : {std::optional<std::int64_t>(), std::optional<std::int64_t>(kMax),
                                           std::optional<std::int64_t>(kMin)}) {
    auto fallback = number_month(date);
    EXPECT_EQ(fallback.year, now.year);
    EXPECT_EQ(fallback.month, now.month);
  }
}

// The form is the exact prefix, six digits and an all-digit number, joined by dashes. The number
// must fit a signed 32-bit integer, so 2147483647 is read and 2147483648 is not. The month itself
// is not range-checked, and number 0 is accepted.
TEST(DocumentNumbers, StandardFormIsRecognisedExactly) {
  struct Case {
    const char* number;
    const char* prefix;
    std::optional<std::int64_t> n;
    const char* scope;
  };
  const Case cases[] = {
      {"BH-202501-0100", "BH", 100, "BH-202501"},
      {"BH-202503-2147483647", "BH", 2147483647, "BH-202503"},
      {"BH-202503-2147483648", "BH", std::nullopt, ""},
      {"BH-202503-99999999999999999999999999", "BH", std::nullopt, ""},
      {"BH-202503-A1", "BH", std::nullopt, ""},
      {"BH-202503-", "BH", std::nullopt, ""},
      {"BH-202503-1-2", "BH", std::nullopt, ""},
      {"BH-2025-1", "BH", std::nullopt, ""},
      {"BH-20250a-1", "BH", std::nullopt, ""},
      {"bh-202501-1", "BH", std::nullopt, ""},
      {"MH-202501-0005", "BH", std::nullopt, ""},
      {"HD-0001", "BH", std::nullopt, ""},
      {"BH-999999-0", "BH", 0, "BH-999999"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.number);
    auto p = parse_doc_number(c.number, c.prefix);
    // Stops here on a mismatch, because the lines below dereference both optionals.
    ASSERT_EQ(p.has_value(), c.n.has_value());
    if (!p) continue;
    EXPECT_EQ(p->n, *c.n);
    EXPECT_EQ(p->scope, c.scope);
  }
}

// The day start comes from shifting by 25200 seconds, flooring to 86400 and shifting back. For
// -25201 the shifted value is -1, which floors to -86400, so the day starts at -111600; truncation
// would land on the following day.
TEST(BusinessTime, DaysStartAtMidnightAtUtcPlusSeven) {
  struct Case {
    std::int64_t t, day_start;
    const char* day;
  };
  const Case cases[] = {
      {1743444000, 1743440400, "01/04/2025"},  // 2025-03-31 18:00 UTC is 01:00 on 1 April
      {1743440399, 1743354000, "31/03/2025"},  // one second before that midnight
      {-25200, -25200, "01/01/1970"},
      {-25201, -111600, "31/12/1969"},  // floor division before 1970
      {0, -25200, "01/01/1970"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.t);
    EXPECT_EQ(business_day_start(c.t), c.day_start);
    EXPECT_EQ(format_day_month_year(*business_date(c.t)), c.day);
    // Follows from the day start, so it stays within 0..86399 even before 1970: -25201 + 111600 =
    // 86399.
    EXPECT_EQ(business_seconds_of_day(c.t), c.t - c.day_start);
  }
  // The extremes have no calendar date, so the result is empty rather than a wrapped date.
  EXPECT_FALSE(business_date(kMax));
  EXPECT_FALSE(utc_date(kMin));
  EXPECT_EQ(business_day_start(kMin), kMin);  // saturates, never wraps
  EXPECT_LE(business_day_start(kMax), kMax);
}

// The text is an hour below 24 and a minute below 60 around a single colon, each of one or two
// digits: 8:30 is 8 × 3600 + 30 × 60 = 30600. Anything else gives no value.
TEST(DailyLockSettings, LockTimesReadAsHourAndMinute) {
  struct Case {
    const char* text;
    std::optional<std::int64_t> seconds;
  };
  const Case cases[] = {{"17:00", 61200}, {"8:30", 30600}, {"08:05", 29100}, {"0:0", 0}, {"23:59", 86340},
                        {"24:00", {}},    {"12:60", {}},   {"abc", {}},     {"", {}},   {"17:00:00", {}},
                        {"17", {}},       {":30", {}},     {"123:00", {}},  {"17:0x", {}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_lock_time(c.text), c.seconds);
  }
  // Unreadable text locks at 17:00, which is 61200 seconds.
  EXPECT_EQ(lock_seconds_or_default("abc"), 61200);
}

// One leading sign is allowed, but no spaces or fractions. Values past either 64-bit end give
// nothing instead of being held to the limit.
TEST(DailyLockSettings, GraceMinutesReadAsSignedSixtyFourBitIntegers) {
  struct Case {
    const char* text;
    std::optional<std::int64_t> value;
  };
  const Case cases[] = {{"15", 15},
                        {"+7", 7},
                        {"-5", -5},
                        {"9223372036854775807", kMax},
                        {"-9223372036854775808", kMin},
                        {"9223372036854775808", {}},
                        {"-9223372036854775809", {}},
                        {"", {}},
                        {"-", {}},
                        {"+", {}},
                        {"abc", {}},
                        {"1.5", {}},
                        {" 5", {}},
                        {"--5", {}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_setting_i64(c.text), c.value);
  }
}

// The end is the start plus minutes × 60: 1000 + 900 = 1900. Both the product and the sum must
// fit, and negative minutes simply move the end back.
TEST(DailyLockSettings, UnlockEndsAreCheckedForOverflow) {
  EXPECT_EQ(unlock_until_after(1000, 15), 1900);
  EXPECT_EQ(unlock_until_after(1000, -5), 700);
  EXPECT_FALSE(unlock_until_after(1000, kMax));
  EXPECT_FALSE(unlock_until_after(1000, kMax / 60));  // the product fits, the sum does not
  EXPECT_FALSE(unlock_until_after(0, kMin));
  // Starting from 0, the largest whole number of minutes still fits.
  EXPECT_EQ(unlock_until_after(0, kMax / 60), kMax / 60 * 60);
}

// The lock minute itself already counts as after: 8:29:59 is before an 8:30 lock and 8:30:00 is
// not. The answer stays true until the day's last second. A switched-off lock gives false whatever
// its hour.
TEST(DailyLockSettings, AfterLockCountsWholeMinutesOfTheLocalDay) {
  const std::int64_t day = 1743440400;  // 00:00 on 1 April 2025 at UTC+07:00
  DailyLockSettings on{true, "17:00", 60};
  struct Case {
    DailyLockSettings settings;
    std::int64_t now;
    bool after;
  };
  const Case cases[] = {
      {on, day + 17 * 3600 - 1, false},
      {on, day + 17 * 3600, true},
      {on, day + 86399, true},
      {{true, "abc", 60}, day + 17 * 3600, true},
      {{true, "8:30", 60}, day + 8 * 3600 + 29 * 60 + 59, false},
      {{true, "8:30", 60}, day + 8 * 3600 + 30 * 60, true},
      {{false, "00:00", 60}, day + 3600, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.settings.lock_time + " at " + std::to_string(c.now - day));
    EXPECT_EQ(after_lock_at(c.settings, c.now), c.after);
  }
}

// The lookup takes voucher types, not table names. A type without a table gives an empty result,
// which the daily lock then treats as a stored voucher.
TEST(DailyLock, VoucherTypesNameTheirTables) {
  EXPECT_EQ(voucher_table("netting"), "debt_nettings");
  EXPECT_EQ(voucher_table("internal_transfer"), "internal_transfers");
  EXPECT_FALSE(voucher_table("opening_stock"));
  EXPECT_FALSE(voucher_table("sale_orders"));
}

}  // namespace
}  // namespace korvani::rules::arithmetic_test
