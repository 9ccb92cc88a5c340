// The pure parts of the master data: code numbers, unit-list rules, the stock quantity text,
// the price-history query and the image file names.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "server/error.h"
#include "server/json/master_records.h"
#include "server/master/codes.h"
#include "server/master/image_files.h"
#include "server/master/lookups.h"
#include "server/master/units.h"
#include "server/master/warehouse_stock.h"

namespace korvani::master::master_unit_test {
namespace {

using api::master::ProductUnitInput;

// Code numbers are counted as decimal text, so their length isn't bound by an integer type: the 23
// nines carry into a 24-digit number. Leading zeros are dropped, 000009 giving 10, and padded_code
// puts them back; its width is a minimum and never shortens a number.
TEST(CodeNumbers, IncrementAnyLengthAndPadWithoutCutting) {
  struct Case {
    std::string digits, next;
  };
  const Case cases[] = {
      {"", "1"},
      {"0", "1"},
      {"000009", "10"},
      {"1234567", "1234568"},
      {"2147483647", "2147483648"},
      {"8934567890123", "8934567890124"},
      {"99999999999999999999999", "100000000000000000000000"},
  };
  for (const auto& c : cases) EXPECT_EQ(increment_decimal(c.digits), c.next) << c.digits;
  EXPECT_EQ(padded_code("HH", "1", 6), "HH000001");
  EXPECT_EQ(padded_code("NSP", "1000", 3), "NSP1000");
  EXPECT_EQ(padded_code("HH", "1234568", 6), "HH1234568");
}

// Gives the message of the broken rule, or an empty string when the list is accepted, so one table
// can hold both outcomes. Only AppError is caught, and its kind must be BadRequest.
std::string refusal(const std::vector<ProductUnitInput>& units, std::string_view base) {
  try {
    validate_product_units(units, base);
  } catch (const AppError& e) {
    EXPECT_EQ(e.kind(), AppError::Kind::BadRequest);
    return e.message();
  }
  return "";
}

TEST(ProductUnitRules, FirstBrokenRuleIsNamedWithTheTrimmedName) {
  // Comparisons with NaN are false, so a factor check that only looked for values of zero or less
  // would let it through.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    std::vector<ProductUnitInput> units;
    std::string base, message;
  };
  // An entry with a blank name is ignored, even with factor 0. Names match after trimming and
  // without regard to case. A list without a base unit is accepted. The base factor may differ
  // from 1 by a rounding error: 1.0000000005 passes and 1.00001 does not. Rows that break two
  // rules fix the order: a repeated base unit is reported as a duplicate, and a second base with
  // another name as one base too many, not as a wrong name.
  const Case cases[] = {
      {{}, "cái", ""},
      {{{"   ", 0, 0, true}}, "cái", ""},
      {{{"Cái", 1, 0, true}, {"thùng", 24, 0, false}}, " cái ", ""},
      {{{"ĐÔI", 1.0000000005, 0, true}}, "đôi", ""},
      {{{"hộp", 12, 0, false}}, "cái", ""},
      {{{" thùng ", 0, 0, false}}, "cái", "Hệ số quy đổi của đơn vị 'thùng' phải là số lớn hơn 0"},
      {{{"thùng", -2, 0, false}}, "cái", "Hệ số quy đổi của đơn vị 'thùng' phải là số lớn hơn 0"},
      {{{"thùng", nan, 0, false}}, "cái", "Hệ số quy đổi của đơn vị 'thùng' phải là số lớn hơn 0"},
      {{{"thùng", inf, 0, false}}, "cái", "Hệ số quy đổi của đơn vị 'thùng' phải là số lớn hơn 0"},
      {{{"Thùng", 24, 0, false}, {"THÙNG ", 12, 0, false}},
       "cái",
       "Đơn vị 'THÙNG' bị khai báo trùng — mỗi đơn vị chỉ được khai báo một lần cho một hàng"},
      {{{"cái", 1, 0, true}, {"Cái", 1, 0, true}},
       "cái",
       "Đơn vị 'Cái' bị khai báo trùng — mỗi đơn vị chỉ được khai báo một lần cho một hàng"},
      {{{"cái", 1, 0, true}, {"hộp", 1, 0, true}}, "cái", "Mỗi hàng chỉ có MỘT đơn vị cơ sở"},
      {{{"hộp", 1, 0, true}}, " Cái ", "Đơn vị cơ sở phải là 'Cái' (đơn vị tính chính của hàng), không phải 'hộp'"},
      {{{"cái", 1.00001, 0, true}}, "cái", "Đơn vị cơ sở 'cái' phải có hệ số quy đổi = 1"},
      {{{"Cái", 2, 0, false}}, "cái", "Đơn vị quy đổi 'Cái' trùng tên đơn vị cơ sở của hàng"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(refusal(c.units, c.base), c.message);
  }
}

TEST(StockQuantityText, ThreeDecimalsGroupedWithTheSignKept) {
  struct Case {
    double q;
    std::string text;
  };
  // Rounding comes before the sign and the grouping: -0.0004 rounds to zero and loses its minus,
  // 2.9996 carries up to 3, and 1234567.0006 becomes 1.234.567,001. Trailing zeros are cut, so
  // 12.5 shows one decimal.
  const Case cases[] = {
      {12.5, "12,5"},   {1234.05, "1.234,05"}, {-0.25, "-0,25"}, {3, "3"},
      {0.0004, "0"},    {-0.0004, "0"},        {-3, "-3"},       {1234567.0006, "1.234.567,001"},
      {2.9996, "3"},    {0.001, "0,001"},
  };
  for (const auto& c : cases) EXPECT_EQ(stock_quantity_text(c.q), c.text) << c.q;
}

// Placeholders are numbered by the filters present: unit is $2 alone but $3 behind customer_id.
// Values must be bound in the order product, customer, unit, with absent ones left out.
TEST(LastSalePriceQuery, ParametersFollowTheGivenFilters) {
  const std::string head = "SELECT unit_price FROM price_history WHERE product_id = $1 AND txn_type = 'sale'";
  // created_at decides between sales with the same txn_date, so the newest record wins.
  const std::string tail = " ORDER BY txn_date DESC, created_at DESC LIMIT 1";
  EXPECT_EQ(last_sale_price_query(false, false), head + tail);
  EXPECT_EQ(last_sale_price_query(false, true), head + " AND unit = $2" + tail);
  EXPECT_EQ(last_sale_price_query(true, false), head + " AND customer_id = $2" + tail);
  EXPECT_EQ(last_sale_price_query(true, true), head + " AND customer_id = $2 AND unit = $3" + tail);
}

TEST(ImageNames, OnlyPlainFileNamesAndTheirTypes) {
  for (std::string_view ok : {"a.png", "01J.jpeg", "x", ".hidden", "tên ảnh.webp"}) EXPECT_TRUE(plain_file_name(ok)) << ok;
  using namespace std::string_view_literals;
  // The sv suffix keeps the zero byte inside the last name; as a plain C string it would end after
  // "a" and be accepted. Two dots in a row are refused anywhere, as in a..png, and so are both
  // kinds of slash.
  for (std::string_view bad : {""sv, "."sv, ".."sv, "a..png"sv, "../x.png"sv, "a/b.png"sv, "a\\b.png"sv, "a\0b"sv})
    EXPECT_FALSE(plain_file_name(bad)) << bad;

  // The type comes from the text after the last dot, whatever its case. A name that is only an
  // extension, such as .png, counts as having none and gets the general binary type, as does an
  // unknown extension.
  EXPECT_EQ(image_mime_type("a.png"), "image/png");
  EXPECT_EQ(image_mime_type("a.JPG"), "image/jpeg");
  EXPECT_EQ(image_mime_type("a.b.jpeg"), "image/jpeg");
  EXPECT_EQ(image_mime_type("noext"), "application/octet-stream");
  EXPECT_EQ(image_mime_type(".png"), "application/octet-stream");
  EXPECT_EQ(image_mime_type("a.qqq"), "application/octet-stream");

  // The extension is lowercased, and jpeg is kept as it is. An unlisted or missing extension falls
  // back to jpg, so an upload always gets one.
  EXPECT_EQ(upload_extension("Ảnh.PNG"), "png");
  EXPECT_EQ(upload_extension("x.JPEG"), "jpeg");
  EXPECT_EQ(upload_extension("x.bmp"), "jpg");
  EXPECT_EQ(upload_extension("upload"), "jpg");
  EXPECT_EQ(upload_extension("a.webp"), "webp");
}

}  // namespace
}  // namespace korvani::master::master_unit_test
