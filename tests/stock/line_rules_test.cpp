// What every stock document does to its lines at intake: lots, declared units, whole units.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "server/error.h"
#include "server/ids.h"
#include "server/stock/line_rules.h"
#include "stock_env.h"

namespace korvani::stock {
namespace {

using stock_test::pool;

// Blank and missing lots must end up as one value, nullopt, or the same stock would be split over
// two keys.
TEST(LineRules, LotsAreTrimmedAndBlankIsNone) {
  EXPECT_EQ(normalize_lot(std::nullopt), std::nullopt);
  EXPECT_EQ(normalize_lot(std::string("   ")), std::nullopt);
  EXPECT_EQ(normalize_lot(std::string("")), std::nullopt);
  EXPECT_EQ(normalize_lot(std::string(" L1\t")), "L1");
}

TEST(LineRules, PlainQuantityText) {
  struct Case {
    double q;
    const char* text;
  };
  // The text has a decimal comma, no grouping, at most three decimals and no trailing zeros.
  // -0.0004 rounds to zero and must lose its minus sign too.
  const Case cases[] = {{2.5, "2,5"}, {3.0, "3"}, {1234.5, "1234,5"}, {-0.25, "-0,25"}, {0.0004, "0"},
                        {-0.0004, "0"}, {2.0005, "2,001"}, {1e6, "1000000"}, {NAN, "0"}};
  for (const auto& c : cases) EXPECT_EQ(plain_quantity_text(c.q), c.text) << c.q;
}

// Turns an AppError into its message, so that accepted and refused cases can share one table of
// strings. Other exceptions pass through and fail the test.
std::string line_refusal(const std::function<void()>& f) {
  try {
    f();
  } catch (const AppError& e) {
    return e.message();
  }
  return "<accepted>";
}

TEST(LineRules, UnitsMustBeDeclared) {
  const auto p = stock_test::make_product("LR1", "Gạch", "Viên");
  const auto add = [&](const std::string& name, double factor) {
    pool().query("INSERT INTO product_units (id, product_id, unit_name, conversion_factor) VALUES ($1, $2, $3, $4)",
                 {new_ulid(), p, name, factor});
  };
  add("Hộp", 10);
  // A stored factor of 0 is expected back as 1, though the unit still counts as not being the
  // base.
  add("thùng", 0);
  struct Case {
    std::optional<std::string> sent;
    std::string unit;
    double factor;
    bool is_base;
  };
  // Matching ignores case and outer spaces, Vietnamese letters included, and the answer carries
  // the declared spelling: " viÊn " gives "Viên".
  const Case cases[] = {{std::nullopt, "Viên", 1, true}, {"  ", "Viên", 1, true},  {" viÊn ", "Viên", 1, true},
                        {" hộp ", "Hộp", 10, false},      {"THÙNG", "thùng", 1, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sent.value_or("<none>"));
    auto u = resolve_line_unit(pool(), p, c.sent);
    EXPECT_EQ(u.unit, c.unit);
    EXPECT_EQ(u.factor, c.factor);
    EXPECT_EQ(u.is_base, c.is_base);
    EXPECT_EQ(u.base_unit, "Viên");
  }
  EXPECT_EQ(line_refusal([&] { resolve_line_unit(pool(), p, std::string(" bao ")); }),
            "Đơn vị 'bao' không thuộc hàng 'LR1 - Gạch'");
  EXPECT_EQ(line_refusal([&] { resolve_line_unit(pool(), "khong-co", std::nullopt); }), "Không tìm thấy mặt hàng");
  const auto box = resolve_line_unit(pool(), p, std::string("hộp"));
  // 0.25 boxes of 10 are 2.5, which a double holds exactly, so plain equality is enough.
  EXPECT_EQ(line_base_quantity(0.25, box), 2.5);
  // 1e308 times 10 overflows a double to infinity, which must be refused and not stored.
  EXPECT_EQ(line_refusal([&] { line_base_quantity(1e308, box); }), "Số lượng quy về đơn vị cơ sở quá lớn");
}

TEST(LineRules, WholeBaseQuantities) {
  pool().query("INSERT INTO units_must_round (id, unit_name, created_at) VALUES ('lr_bar', 'thanh', 0) ON CONFLICT "
               "DO NOTHING");
  struct Case {
    std::string base;
    double quantity;
    std::string outcome;
  };
  // The first two rows bracket the tolerance: 4e-10 off a whole number passes, 2e-9 is refused.
  // The refusal then shows a plain 3, because the text keeps only three decimals.
  const Case cases[] = {
      {"thanh", 3.0000000004, "<accepted>"},
      {"thanh", 3.000000002, "Số lượng quy về đơn vị cơ sở 'thanh' bị lẻ (3) — đơn vị này bắt buộc làm tròn"},
      {"thanh", 2.5, "Số lượng quy về đơn vị cơ sở 'thanh' bị lẻ (2,5) — đơn vị này bắt buộc làm tròn"},
      {"Thanh", 2.5, "<accepted>"},  // the list compares exact text
      {"cái", 0.5, "<accepted>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base + " " + std::to_string(c.quantity));
    EXPECT_EQ(line_refusal([&] { check_whole_base_quantity(pool(), c.base, c.quantity); }), c.outcome);
  }
}

}  // namespace
}  // namespace korvani::stock
