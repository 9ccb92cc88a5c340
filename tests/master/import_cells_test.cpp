// The lenient readers of spreadsheet cells, the units cell and the code generator of the imports.
#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>

#include "server/error.h"
#include "server/json/json.h"
#include "server/master/imports.h"
#include "server/time.h"

namespace korvani::master::imports::import_cells_test {
namespace {

// Builds a cell from JSON text, so a table row can hold any JSON type. A row that stands for typed
// text therefore needs its own quotes inside the literal: 12 is a number cell and "12" a text
// cell.
Cell cell(const std::string& json_text) { return json::parse(json_text); }

// 2024-03-05 00:00 at UTC+07:00.
const std::int64_t kMarch5 = days_from_civil(2024, 3, 5) * 86400 - 7 * 3600;

// Each reader answers with two optionals: the value, or the offending text to quote in a message.
// Both are empty for a blank or null cell, which is not an error.
TEST(AmountCell, VietnameseAndEnglishForms) {
  struct Case {
    std::string cell;
    std::optional<double> value;
    std::optional<std::string> offending;
  };
  // A single separator followed by exactly three digits groups thousands, so "1.250" is 1250, but
  // "1.5" is 1.5 and "12,5" is 12.5. When both separators occur, the later one is the decimal
  // mark: "1.000,5" is 1000.5 and "1,234.5" is 1234.5. A percent sign is dropped without dividing,
  // so "5%" gives 5. A text too large for a double, such as 1e999, is refused, as are inf and NaN.
  const Case cases[] = {
      {R"("1.234.567 đ")", 1234567, {}},
      {R"("1,234,567")", 1234567, {}},
      {R"("12,5")", 12.5, {}},
      {R"("1.250")", 1250, {}},
      {R"("1,250")", 1250, {}},
      {R"("1.5")", 1.5, {}},
      {R"("-1.234")", -1234, {}},
      {R"("5%")", 5, {}},
      {R"("2.500.000 VNĐ")", 2500000, {}},
      {R"("1 234 567")", 1234567, {}},
      {"\"1\u00a0234\u00a0567 \u20ab\"", 1234567, {}},
      {R"("1.000,5")", 1000.5, {}},
      {R"("1.234.567,5")", 1234567.5, {}},
      {R"("1,234.5")", 1234.5, {}},
      {R"("12.500.000")", 12500000, {}},
      {"12", 12, {}},
      {"-3.25", -3.25, {}},
      {R"("   ")", {}, {}},
      {"null", {}, {}},
      {R"(" abc ")", {}, "abc"},
      {R"("1e999")", {}, "1e999"},
      {R"("inf")", {}, "inf"},
      {R"("NaN")", {}, "NaN"},
      {R"("1.2.3,4,5")", {}, "1.2.3,4,5"},
      {"true", {}, "true"},
      {"[1]", {}, "[1]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cell);
    auto r = read_amount_cell(cell(c.cell));
    // Both halves are checked in each row, so a refusal that also returned a value would fail.
    EXPECT_EQ(r.value, c.value);
    EXPECT_EQ(r.offending, c.offending);
  }
}

TEST(AmountCell, FieldMessagesAndNegatives) {
  // One list is passed to every call: a field reader appends its message and returns nothing, so
  // an import can collect all the faults of a row.
  std::vector<std::string> errors;
  EXPECT_EQ(amount_field(cell(R"("-500.000")"), "Nợ đầu kỳ", true, errors), -500000);
  EXPECT_EQ(non_negative_amount_field(cell("-1"), "Hạn mức nợ", errors), std::nullopt);
  EXPECT_EQ(non_negative_amount_field(cell(R"("x1")"), "Hạn mức nợ", errors), std::nullopt);
  // Negative zero does not count as below zero and adds no message.
  EXPECT_EQ(non_negative_amount_field(cell("-0.0"), "Giá bán", errors), 0);
  EXPECT_EQ(non_negative_amount_field(cell("2e15"), "Giá bán", errors), std::nullopt);
  // Five calls but three messages, in the order of the calls: the first amount may be negative,
  // and the zero is accepted.
  const std::vector<std::string> expected = {"Hạn mức nợ không được âm", "Hạn mức nợ: 'x1' không phải số",
                                             "Giá bán vượt quá giới hạn 1.000.000.000.000.000"};
  EXPECT_EQ(errors, expected);
}

TEST(YesNoCell, WordsNumbersAndRefusals) {
  struct Case {
    std::string cell;
    std::optional<bool> value;
    std::optional<std::string> offending;
  };
  // Words are trimmed and compared without regard to case, accented capitals included. Of the
  // numbers only 1 and 0 count, and 1.0 equals 1; 2 and 0.5 are refused rather than taken as true.
  // A refused word is quoted trimmed but in its own case, as Maybe shows.
  const Case cases[] = {
      {R"("x")", true, {}},     {R"(" Có ")", true, {}}, {R"("✓")", true, {}},   {"1", true, {}},
      {"1.0", true, {}},        {"true", true, {}},       {R"("ĐÚNG")", true, {}}, {R"("YES")", true, {}},
      {R"("k")", false, {}},    {R"("No")", false, {}},   {"0", false, {}},       {"false", false, {}},
      {R"("KHÔNG")", false, {}}, {R"("")", {}, {}},       {"null", {}, {}},       {R"(" Maybe ")", {}, "Maybe"},
      {"2", {}, "2"},           {"0.5", {}, "0.5"},       {"{}", {}, "{}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cell);
    auto r = read_yes_no_cell(cell(c.cell));
    EXPECT_EQ(r.value, c.value);
    EXPECT_EQ(r.offending, c.offending);
  }
  std::vector<std::string> errors;
  EXPECT_EQ(yes_no_field(cell(R"("maybe")"), "Cấm nợ", errors), std::nullopt);
  EXPECT_EQ(errors, std::vector<std::string>{"Cấm nợ: 'maybe' — ghi 'có' hoặc 'không'"});
}

TEST(TextCell, NumbersAndFlagsAsText) {
  struct Case {
    std::string cell;
    std::optional<std::string> text;
  };
  // A whole number loses its fraction, so a phone number stored as 912345678.0 doesn't gain a
  // ".0". 1e20 is written out in digits although it exceeds a 64-bit integer. An object is written
  // compactly with its keys sorted.
  const Case cases[] = {
      {"912345678", "912345678"},
      {"912345678.0", "912345678"},
      {"-42", "-42"},
      {"12.5", "12.5"},
      {"0.1", "0.1"},
      {"1e20", "100000000000000000000"},
      {"true", "true"},
      {"false", "false"},
      {R"("  Cửa hàng A ")", "Cửa hàng A"},
      {R"(" ")", std::nullopt},
      {"null", std::nullopt},
      {R"({"b":1,"a":[2]})", R"({"a":[2],"b":1})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cell);
    EXPECT_EQ(read_text_cell(cell(c.cell)), c.text);
  }
  // A cell that is absent altogether reads the same as null or blank text.
  EXPECT_EQ(read_text_cell(std::nullopt), std::nullopt);
}

TEST(DateCell, DayFirstTextsIsoTextsAndSerials) {
  struct Case {
    std::string cell;
    std::optional<std::int64_t> date;
    std::optional<std::string> offending;
  };
  // Texts are read day first or year first, never month first, so 03/15/2024 is refused instead of
  // swapped. A time of day is dropped, both after a text date and as the .75 of a serial.
  // 29/02/2024 lies five days before 5 March, which checks the leap day; the same day in 2023 is
  // refused. Two-digit years, three-digit days and serials out of range are refused too.
  const Case cases[] = {
      {R"("05/03/2024")", kMarch5, {}},
      {R"("5-3-2024")", kMarch5, {}},
      {R"("05.03.2024")", kMarch5, {}},
      {R"("2024-03-05")", kMarch5, {}},
      {R"("2024/03/05")", kMarch5, {}},
      {R"(" 05/03/2024 08:30 ")", kMarch5, {}},
      {"45356", kMarch5, {}},
      {"45356.75", kMarch5, {}},
      {R"("29/02/2024")", kMarch5 - 5 * 86400, {}},
      {R"("")", {}, {}},
      {"null", {}, {}},
      {R"("03/15/2024")", {}, "03/15/2024"},
      {R"("31/02/2024")", {}, "31/02/2024"},
      {R"("29/02/2023")", {}, "29/02/2023"},
      {R"("05/03/24")", {}, "05/03/24"},
      {R"("05/03/1899")", {}, "05/03/1899"},
      {R"("005/03/2024")", {}, "005/03/2024"},
      {R"("hôm nay")", {}, "hôm nay"},
      {"0.5", {}, "0.5"},
      {"2958466", {}, "2958466"},
      {"true", {}, "true"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cell);
    auto r = read_date_cell(cell(c.cell));
    EXPECT_EQ(r.value, c.date);
    EXPECT_EQ(r.offending, c.offending);
  }
}

// The first group has one to three digits and every later one exactly three. A minus sign is
// allowed, and at least one separator is needed, so plain 1250 is not grouped.
TEST(GroupedNumbers, ThreeDigitGroupsBehindAShortFirstOne) {
  EXPECT_TRUE(is_grouped_number("1.234.567", '.'));
  EXPECT_TRUE(is_grouped_number("-1,250", ','));
  EXPECT_FALSE(is_grouped_number("1234.567", '.'));
  EXPECT_FALSE(is_grouped_number("1.25", '.'));
  EXPECT_FALSE(is_grouped_number("1250", '.'));
  EXPECT_FALSE(is_grouped_number(".250", '.'));
}

TEST(UnitsCell, EntriesAndTheFirstRefusal) {
  // Entries are separated by a semicolon or a line break, and each is name=factor=price with
  // optional spaces. The price may be left out, or left blank after its equals sign as in the last
  // entry.
  auto ok = parse_units_cell(std::string("Thùng=24=1.200.000; Lốc=6\nVỉ = 2 = "), std::string("Chai"));
  // The error is dereferenced only when the assertion fails, which is just when it holds a text.
  ASSERT_FALSE(ok.error) << *ok.error;
  ASSERT_EQ(ok.units.size(), 3u);
  EXPECT_EQ(ok.units[0].name, "Thùng");
  EXPECT_EQ(ok.units[0].factor, 24);
  // The price goes by the same grouping rule as an amount cell: 1.200.000 is 1200000, not 1.2.
  EXPECT_EQ(ok.units[0].price, 1200000);
  EXPECT_EQ(ok.units[1].name, "Lốc");
  EXPECT_EQ(ok.units[1].price, std::nullopt);
  EXPECT_EQ(ok.units[2].name, "Vỉ");
  EXPECT_EQ(ok.units[2].price, std::nullopt);
  EXPECT_TRUE(parse_units_cell(std::nullopt, std::string("Chai")).units.empty());
}

TEST(CodeGenerator, SkipsTakenCodesAndPadsWithoutCutting) {
  // The last argument is the first candidate, not the last code used. 42 is taken in lower case
  // and 43 in upper, so the first free code is 44. The next call gives 45, because a code handed
  // out is not given again.
  CodeGenerator codes("KH", 6, "KH000042");
  codes.take("kh000042");
  codes.take("KH000043");
  EXPECT_EQ(codes.next_free_code(), "KH000044");
  EXPECT_EQ(codes.next_free_code(), "KH000045");
  // The width is a minimum: 1000 keeps its four digits although the width is 3.
  CodeGenerator wide("NSP", 3, "NSP1000");
  EXPECT_EQ(wide.next_free_code(), "NSP1000");
  // A starting code that doesn't carry the prefix can't be counted on from, so numbering begins at
  // 1.
  CodeGenerator odd("HH", 6, "X12");
  EXPECT_EQ(odd.next_free_code(), "HH000001");
}

TEST(OnDuplicate, ModesAndRefusal) {
  // Skip is the default for both an absent and an empty option. Spaces are trimmed but case
  // matters, so UPDATE is refused below and quoted in the message without its spaces.
  EXPECT_EQ(parse_on_duplicate(std::nullopt), OnDuplicate::skip);
  EXPECT_EQ(parse_on_duplicate(std::string("")), OnDuplicate::skip);
  EXPECT_EQ(parse_on_duplicate(std::string(" skip")), OnDuplicate::skip);
  EXPECT_EQ(parse_on_duplicate(std::string(" update ")), OnDuplicate::update);
  try {
    parse_on_duplicate(std::string(" UPDATE "));
    // Reached only if nothing was thrown; without it, accepting the word would pass unnoticed.
    FAIL() << "accepted";
  } catch (const AppError& e) {
    EXPECT_STREQ(e.what(), "on_duplicate không hợp lệ: 'UPDATE' (skip | update)");
  }
}

}  // namespace
}  // namespace korvani::master::imports::import_cells_test
