// The rounding every report answer passes through last.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "server/json/json.h"
#include "server/reports/toolkit.h"

namespace korvani::reports::rounding_test {
namespace {

using json::Value;

// The key, whatever its case, picks the precision: 2.33333 stays 2.3333 under total_qty but
// becomes 2 under revenue. Halves go away from zero, so -1234.5 gives -1235, and infinity becomes
// 0.
TEST(Rounding, KeyDecidesFourDecimalsOrWhole) {
  const struct {
    const char* key;
    double in;
    double out;
  } cases[] = {
      {"unit_price", 1234.56789, 1234.5679}, {"amount", 1234.5, 1235.0},     {"amount", -1234.5, -1235.0},
      {"Unit_Price", 1234.56789, 1234.5679}, {"total_qty", 2.33333, 2.3333}, {"revenue", 2.33333, 2.0},
      {"vat_rate", 0.123456, 0.1235},        {"min_stock", 1.23456, 1.2346}, {"amount", std::numeric_limits<double>::infinity(), 0.0},
  };
  for (const auto& c : cases) {
    auto v = round_json_numbers(Value::object({{c.key, c.in}}));
    const Value* got = v.find(c.key);
    ASSERT_NE(got, nullptr);
    // A whole result must remain a real number, or it would be written without its decimal point.
    ASSERT_EQ(got->type(), Value::Type::real) << c.key;
    EXPECT_EQ(got->as_f64(), c.out) << c.key << " " << c.in;
  }
}

// -0.4 rounds to negative zero, which has to be written as 0.0. Integers keep their type under any
// of these keys.
TEST(Rounding, NoNegativeZeroAndIntegersUntouched) {
  auto v = round_json_numbers(Value::object({{"amount", -0.4}, {"price", 7}, {"order_date", 1735664400}}));
  EXPECT_EQ(json::write(v), R"({"amount":0.0,"order_date":1735664400,"price":7})");
}

// Elements of an array follow the array's key, while an object inside it goes by its own keys. A
// bare number has no key and rounds to a whole one.
TEST(Rounding, ArraysCarryTheirKey) {
  auto v = round_json_numbers(
      Value::object({{"avg_cost", Value(Value::Array{Value(1.23456), Value(2.5)})},
                     {"data", Value(Value::Array{Value(1.6), Value::object({{"closing_qty", 5e-10}})})}}));
  EXPECT_EQ(json::write(v), R"({"avg_cost":[1.2346,2.5],"data":[2.0,{"closing_qty":0.0}]})");
  EXPECT_EQ(json::write(round_json_numbers(Value(2.5))), "3.0");
}

}  // namespace
}  // namespace korvani::reports::rounding_test
