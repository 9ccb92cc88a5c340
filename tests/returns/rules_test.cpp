// The arithmetic of returns without the database: price snapping, standalone values, the
// warehouse split, and the search that settles the units of older return lines.
#include <gtest/gtest.h>

#include <vector>

#include "server/db/return_units.h"
#include "server/returns/engine.h"

namespace korvani::returns::rules_test {
namespace {

// A candidate replaces the price only if it lies within 0.01, and a later candidate must be
// strictly nearer to displace an earlier one. Without a match the price comes back unchanged. NaN
// never matches, because comparisons with it are false.
TEST(ReturnRules, SnapPriceTakesTheNearestCandidateWithinOneCent) {
  struct Case {
    std::vector<double> candidates;
    double price, expected;
  };
  // The offset 0.0078125 is 1/128, which a double holds exactly, so the first case is a true tie
  // and not a rounding accident.
  const Case cases[] = {
      {{100000.0078125, 99999.9921875}, 100000, 100000.0078125},  // equal distance: the first wins
      {{100000}, 100000.02, 100000.02},                           // none within 0.01
      {{100000}, 100000.004, 100000},
      {{99999.995, 100000.001}, 100000, 100000.001},  // a later, strictly nearer one wins
      {{std::numeric_limits<double>::quiet_NaN(), 5}, 5.001, 5},
      {{}, 7, 7},
  };
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(snap_price(c.candidates, c.price), c.expected) << c.price;
}

// Rounding happens per line, before the sum: 5 × 10000 gives 50000 and 1 × 999.5 gives 1000, so
// net is 51000. Only the first line carries VAT, 4000, which makes the gross 55000.
TEST(ReturnRules, StandaloneValueRoundsEachLine) {
  struct Case {
    std::vector<ValueRow> lines;
    double net, gross;
  };
  const Case cases[] = {
      {{{"p", 3, 33333.5, 10.0}}, 100001, 110001},
      {{{"p", 3, 33333.33, 10.0}}, 100000, 110000},
      {{{"p", 5, 10000, 8.0}, {"q", 1, 999.5, std::nullopt}}, 51000, 55000},
      {{{"p", 1, 1000, 150.0}}, 1000, 2000},  // VAT held at 100
  };
  for (const auto& c : cases) {
    const auto v = standalone_return_value(c.lines);
    EXPECT_DOUBLE_EQ(v.net, c.net);
    EXPECT_DOUBLE_EQ(v.gross, c.gross);
  }
}

// The percentage is the missing part of the first amount: 900 of 1000 gives 10. A zero base gives
// 0 instead of a division by zero; 1100 would give -10 and -5 would give 100.5, so both are held
// to 0..100.
TEST(ReturnRules, ImpliedDiscountStaysWithinBounds) {
  EXPECT_DOUBLE_EQ(implied_discount_pct(1000, 900), 10);
  EXPECT_DOUBLE_EQ(implied_discount_pct(0, 900), 0);
  EXPECT_DOUBLE_EQ(implied_discount_pct(1000, 1100), 0);
  EXPECT_DOUBLE_EQ(implied_discount_pct(1000, -5), 100);
}

// The map remembers what earlier lines took, so the candidates keep their full quantities between
// calls. The first line takes 3 from A and 3 from B; the second finds 5 - 3 = 2 left in B and
// reports 2 as remaining.
TEST(ReturnRules, AllocationSharesRoomAcrossLines) {
  std::map<std::string, double> taken;
  const std::vector<Piece> candidates = {{"A", 3}, {"B", 5}};
  auto first = allocate_return_quantity(6, candidates, "p", taken);
  ASSERT_EQ(first.pieces.size(), 2u);
  EXPECT_EQ(first.pieces[0].warehouse_id, "A");
  EXPECT_DOUBLE_EQ(first.pieces[0].quantity, 3);
  EXPECT_DOUBLE_EQ(first.pieces[1].quantity, 3);
  EXPECT_DOUBLE_EQ(first.remaining, 0);
  auto second = allocate_return_quantity(4, candidates, "p", taken);
  ASSERT_EQ(second.pieces.size(), 1u);
  EXPECT_EQ(second.pieces[0].warehouse_id, "B");
  EXPECT_DOUBLE_EQ(second.pieces[0].quantity, 2);
  EXPECT_DOUBLE_EQ(second.remaining, 2);
  // Another product does not share the room.
  EXPECT_DOUBLE_EQ(allocate_return_quantity(3, candidates, "q", taken).remaining, 0);
}

// The answer holds one index into the factors per blank line, not the factor itself. Known
// quantities plus each line's quantity times its factor must add up to the movements: 12 + 2 × 12
// = 36.
TEST(ReturnRules, UnitSearchWritesOnlyASingleAnswer) {
  using db::BlankLine;
  struct Case {
    const char* name;
    std::vector<double> factors, known, movements;
    std::vector<BlankLine> blank;
    std::optional<std::vector<std::size_t>> expected;
  };
  // With factors 1 to 3 and quantities 1 and 2, a sum of 5 fits both 1 + 4 and 3 + 2, so nothing
  // is settled. Separate movements of 3 and 2 leave only the second.
  const Case cases[] = {
      {"one line, only the case fits", {1, 12}, {}, {24}, {{2, 5}}, std::vector<std::size_t>{1}},
      {"swappable equal lines: the first answer", {1, 2}, {}, {3}, {{1, 5}, {1, 5}}, std::vector<std::size_t>{1, 0}},
      {"two answers fit the sum", {1, 2, 3}, {}, {5}, {{1, 5}, {2, 5}}, std::nullopt},
      {"movements one by one decide", {1, 2, 3}, {}, {3, 2}, {{1, 5}, {2, 5}}, std::vector<std::size_t>{2, 0}},
      {"a known line counts", {1, 12}, {12}, {36}, {{2, 5}}, std::vector<std::size_t>{1}},
      {"no movement", {1, 12}, {}, {}, {{2, 5}}, std::nullopt},
      {"nothing fits", {1, 12}, {}, {7}, {{2, 5}}, std::nullopt},
      {"seven lines", {1}, {}, {7}, std::vector<BlankLine>(7, {1, 1}), std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(db::settle_unit_group(c.factors, c.known, c.blank, c.movements), c.expected) << c.name;
}

TEST(ReturnRules, UnitSearchStopsAtItsBudget) {
  // 11^6 = 1,771,561 assignments: beyond the budget, skipped and reported.
  std::vector<double> factors(11);
  for (std::size_t i = 0; i < factors.size(); ++i) factors[i] = static_cast<double>(i + 1);
  const std::vector<db::BlankLine> blank(6, {1, 1});
  bool over = false;
  // An empty result also means that nothing fits, so the flag is what tells an abandoned search
  // apart.
  EXPECT_EQ(db::settle_unit_group(factors, {}, blank, std::vector<double>{6}, &over), std::nullopt);
  EXPECT_TRUE(over);
  // 10^6 is within it.
  factors.pop_back();
  EXPECT_EQ(db::settle_unit_group(factors, {}, blank, std::vector<double>{6}, &over),
            (std::vector<std::size_t>{0, 0, 0, 0, 0, 0}));
  // The flag was true from the call before, so the search must clear it itself.
  EXPECT_FALSE(over);
}

}  // namespace
}  // namespace korvani::returns::rules_test
