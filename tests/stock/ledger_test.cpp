// The ledger replay and the rebuild of inventory rows.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "server/ids.h"
#include "server/stock/ledger.h"
#include "stock_env.h"

namespace korvani::stock {
namespace {

using stock_test::add_moves;
using stock_test::inventory_row;
using stock_test::Move;
using stock_test::pool;

TEST(Ledger, MovingAverageOfAnInflow) {
  struct Case {
    const char* name;
    // Stock and average before, then the inflow's quantity and its total value, not its unit cost.
    double q, a, in_q, in_v;
    double quantity, avg;
  };
  // The weighted case is (15 * 150 + 1500) / 20 = 187.5, and the negative inflow gives (20 * 150 -
  // 2000) / 10 = 100. Stock below zero has no value to blend, so the inflow's own cost counts:
  // 1000 / 10 = 100, not 1000 / 5. The same holds when stock stays negative: 10 / 4 = 2.5.
  const Case cases[] = {
      {"onto empty stock", 0, 0, 10, 1000, 10, 100},
      {"onto negative stock the inflow takes its own cost", -5, 0, 10, 1000, 5, 100},
      {"weighted", 15, 150, 5, 1500, 20, 187.5},
      {"a negative inflow removes its value", 20, 150, -10, -2000, 10, 100},
      {"nothing left: the average rounded to 4 decimals", 10, 123.456789, -10, -2000, 0, 123.4568},
      {"nothing left: within 1e-6 of a whole number", 10, 99.9999995, -10, -1000, 0, 100},
      {"an inflow that leaves stock negative still takes its own cost", -10, 50, 4, 10, -6, 2.5},
      {"not finite gives 0", 10, NAN, -10, -1, 0, 0},
      {"an inflow whose value no double holds comes in at cost 0", 10, 100, 10, INFINITY, 20, 50},
      {"a stock worth more than a double holds still averages", 1e308, 100, 1, 100, 1e308, 100},
      {"a quantity no double holds leaves the stock as it was", 1e308, 5, 1e308, 0, 1e308, 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = moving_average_in(c.q, c.a, c.in_q, c.in_v);
    EXPECT_DOUBLE_EQ(s.quantity, c.quantity);
    EXPECT_DOUBLE_EQ(s.avg_cost, c.avg);
    // Negative zero compares equal to zero, so the check above would let it pass; the sign needs a
    // test of its own.
    EXPECT_FALSE(std::signbit(s.avg_cost) && s.avg_cost == 0);
  }
  // An ordinary outflow lowers the quantity and keeps the average; the value of 999 passed with it
  // has no effect.
  auto out = apply_cost_movement("out", 10, 100, 4, 999);
  EXPECT_DOUBLE_EQ(out.quantity, 6);
  EXPECT_DOUBLE_EQ(out.avg_cost, 100);
  // Taking out -1e308 would add to the stock and overflow a double, so quantity and average both
  // stay as they were.
  auto over = apply_cost_movement("out", 1e308, 100, -1e308, 0);
  EXPECT_EQ(over.quantity, 1e308);
  EXPECT_EQ(over.avg_cost, 100);
}

// What a ledger written before the request bounds may hold: the replay takes a cost of 0 for a
// movement beyond them and a quantity of 0 for one that is no number, and stays finite.
TEST(Ledger, MovementsBeyondTheBoundsCountAtCostZero) {
  struct Case {
    const char* name;
    double quantity, cost;
    double sound_quantity, sound_cost;
    bool repaired;
  };
  // The limits, 1e12 for a quantity and 1e15 for a cost, are themselves still allowed. A finite
  // quantity beyond its limit is kept and loses its cost, while NaN or infinity becomes quantity
  // 0. repaired tells whether a value was changed, so 1e308 already at cost 0 does not count as
  // repaired.
  const Case cases[] = {
      {"within the bounds", 5, 100, 5, 100, false},
      {"at the bounds", -1e12, 1e15, -1e12, 1e15, false},
      {"a cost that is no number", 5, NAN, 5, 0, true},
      {"a cost beyond the bound", 2, 1.0000001e15, 2, 0, true},
      {"a quantity beyond the bound", 1e308, 1e308, 1e308, 0, true},
      {"a quantity beyond the bound already at cost 0", 1e308, 0, 1e308, 0, false},
      {"a quantity that is no number", NAN, 5, 0, 0, true},
      {"an infinite quantity", -INFINITY, 0, 0, 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = sound_movement(c.quantity, c.cost, "m1");
    EXPECT_EQ(m.quantity, c.sound_quantity);
    EXPECT_EQ(m.unit_cost, c.sound_cost);
    EXPECT_EQ(m.repaired, c.repaired);
  }

  // A snapshot of a position that was no number resets nothing.
  const std::vector<LedgerRow> rows = {{1, true, 10, 100}, {2, true, 1e308, 0}, {4, false, 4, 0}};
  // The anchor at time 3 falls between the second and third rows and is skipped because its
  // average is NaN. The quantity stays exactly 1e308, since adding 10 and taking 4 is lost in a
  // double of that size, and the first row's value spread over it leaves an average close to zero.
  auto s = replay_anchored(rows, {{3, NAN}});
  EXPECT_EQ(s.quantity, 1e308);
  EXPECT_TRUE(std::isfinite(s.avg_cost));
  EXPECT_LT(s.avg_cost, 1e-300);
}

TEST(Ledger, MonthEnds) {
  struct Case {
    std::int64_t year, month, expected;
  };
  // Month 13 gives the same second as December. A negative month and years too far off to be dated
  // give INT64_MAX - 1 instead of overflowing.
  const Case cases[] = {
      {2025, 1, 1738342799},  // 31/01/2025 23:59:59 at UTC+07:00
      {2024, 12, 1735664399},
      {2024, 2, 1709225999},  // leap year
      {2024, 13, 1735664399},
      {9999999, 1, INT64_MAX - 1},
      {2024, -5, INT64_MAX - 1},
      {INT64_MAX, 12, INT64_MAX - 1},
      {262143, 12, INT64_MAX - 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.year) + "-" + std::to_string(c.month));
    EXPECT_EQ(month_end_ts(c.year, c.month), c.expected);
  }
  // The reference type is matched as a whole word: the reversal form counts as a transfer, but a
  // mere shared beginning such as "transfers" does not.
  EXPECT_TRUE(is_transfer_ref_type("transfer_reverse"));
  EXPECT_FALSE(is_transfer_ref_type("transfers"));
}

// A movement without product, warehouse or lot, which write adds. The direction is in type. With
// the two references left null it belongs to no document.
struct M {
  const char* type;
  double quantity;
  double unit_cost;
  std::int64_t created_at;
  const char* ref_type = nullptr;
  const char* ref_id = nullptr;
};

// Commits before returning, so that the rewritten inventory rows are visible to the checks, which
// read through the pool and not through this transaction.
ReplayState recompute(const std::string& product, const std::string& warehouse,
                      std::optional<std::string_view> lot = std::nullopt) {
  auto tx = pool().begin();
  auto s = recompute_stock_cost(tx, product, warehouse, lot);
  tx.commit();
  return s;
}

// Adds to the movements already there, so a second call for the same product extends its ledger.
// The references are copied into strings of their own.
void write(const std::string& product, const std::string& warehouse, const std::vector<M>& ms,
           std::optional<std::string> lot = std::nullopt) {
  std::vector<Move> moves;
  for (const auto& m : ms)
    moves.push_back({product, warehouse, lot, m.type, m.quantity, m.unit_cost,
                     m.ref_type ? std::optional<std::string>(m.ref_type) : std::nullopt,
                     m.ref_id ? std::optional<std::string>(m.ref_id) : std::nullopt, m.created_at});
  add_moves(moves);
}

TEST(Ledger, ReplaysInBusinessOrder) {
  const auto wh = stock_test::make_warehouse();
  const std::int64_t t = stock_test::vn_time(2030, 3, 10);
  // The documents are dated in 2030, while most movements below have a created_at of a few
  // seconds; a replay that sorted by created_at alone would give other results. The named strings
  // must also outlive cases, which keeps pointers into them.
  const auto doc = stock_test::make_purchase(t + 500, wh);
  const auto early_purchase = stock_test::make_purchase(t, wh);
  const auto later_sale = stock_test::make_sale(t + 1, wh);
  struct Case {
    const char* name;
    std::vector<M> moves;
    double quantity, avg;
  };
  // In the opening case, created_at order would sell the 300 batch first and end at 100; business
  // order opens with 10 at 100, blends to 20 at 200 and then sells 10. Within one document the
  // outflow goes first: it empties the 10 at 200, so the inflow sets 100. The last case takes in
  // 10 at 100 before the reversal removes 5 at 50: (1000 - 250) / 5 = 150.
  const Case cases[] = {
      {"in, in, out", {{"in", 10, 100, 1}, {"in", 10, 200, 2}, {"out", 5, 0, 3}}, 15, 150},
      {"then one more in", {{"in", 10, 100, 1}, {"in", 10, 200, 2}, {"out", 5, 0, 3}, {"in", 5, 300, 4}}, 20, 187.5},
      {"out on empty stock then in", {{"out", 5, 0, 1}, {"in", 10, 100, 2}}, 5, 100},
      {"out before in within one document whatever created_at",
       {{"in", 10, 200, 1}, {"in", 10, 100, 100, "purchase", doc.c_str()}, {"out", 10, 0, 200, "purchase", doc.c_str()}},
       10, 100},
      {"opening replays before dated movements",
       {{"in", 10, 300, 2, "purchase", early_purchase.c_str()},
        {"out", 10, 0, 3, "sale", later_sale.c_str()},
        {"in", 10, 100, t + 5000, "opening", "OS1"}},
       10, 200},
      {"a reversal written out removes its value", {{"in", 20, 150, 1}, {"out", 10, 200, 2, "purchase_reverse"}}, 10,
       100},
      {"a reversal written in raises stock, average kept", {{"in", 10, 100, 1}, {"in", 3, 999, 2, "sale_reverse"}}, 13,
       100},
      {"reversing everything rounds the average", {{"in", 10, 123.456789, 1}, {"out", 10, 7, 2, "purchase_reverse"}}, 0,
       123.4568},
      {"reversal rows replay after ordinary rows of the same document",
       {{"out", 5, 50, 5, "adjustment_reverse", "ADJ9"}, {"in", 10, 100, 5, "adjustment", "ADJ9"}}, 5, 150},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto product = stock_test::make_product();
    write(product, wh, c.moves);
    auto s = recompute(product, wh);
    EXPECT_DOUBLE_EQ(s.quantity, c.quantity);
    EXPECT_DOUBLE_EQ(s.avg_cost, c.avg);
    // The stored row must agree with the returned state; the fatal check below guards the
    // dereferences after it.
    auto row = inventory_row(product, wh);
    ASSERT_TRUE(row);
    EXPECT_DOUBLE_EQ(row->quantity, c.quantity);
    EXPECT_DOUBLE_EQ(row->avg_cost, c.avg);
    EXPECT_TRUE(row->lot_is_null);
  }
}

TEST(Ledger, RowsAreRewrittenInPlaceAndOrphansDeleted) {
  const auto wh = stock_test::make_warehouse();
  const auto product = stock_test::make_product();
  write(product, wh, {{"in", 10, 100, 1}});
  recompute(product, wh);
  // Remembers the row's id to show later that a second recomputation updates this row and does not
  // replace it.
  auto id = pool().query("SELECT id FROM inventory WHERE product_id = $1", {product})[0].str(0);
  write(product, wh, {{"in", 10, 300, 2}});
  auto s = recompute(product, wh);
  // Both batches are replayed from the start: (10 * 100 + 10 * 300) / 20 = 200.
  EXPECT_DOUBLE_EQ(s.avg_cost, 200);
  EXPECT_EQ(pool().query("SELECT id FROM inventory WHERE product_id = $1", {product})[0].str(0), id);

  // With no movement left, recomputing returns zeros and removes the inventory row, so no stale
  // stock stays behind.
  pool().query("DELETE FROM inventory_movements WHERE product_id = $1", {product});
  s = recompute(product, wh);
  EXPECT_EQ(s.quantity, 0);
  EXPECT_EQ(s.avg_cost, 0);
  EXPECT_FALSE(inventory_row(product, wh));
}

TEST(Ledger, LotsAreTheirOwnPositions) {
  const auto wh = stock_test::make_warehouse();
  const auto product = stock_test::make_product();
  write(product, wh, {{"in", 10, 100, 1}});
  write(product, wh, {{"in", 4, 500, 2}}, "L1");
  auto lotted = recompute(product, wh, "L1");
  EXPECT_DOUBLE_EQ(lotted.quantity, 4);
  EXPECT_DOUBLE_EQ(lotted.avg_cost, 500);
  // A lot of blanks means the unlotted position, so this finds the 10 pieces and not the 4 of L1,
  // whose row must stay untouched.
  auto blank = recompute(product, wh, "   ");
  EXPECT_DOUBLE_EQ(blank.quantity, 10);
  EXPECT_DOUBLE_EQ(inventory_row(product, wh, "L1")->avg_cost, 500);
  EXPECT_TRUE(inventory_row(product, wh)->lot_is_null);
}

TEST(Ledger, ClosedMonthsResetTheAverage) {
  const auto wh = stock_test::make_warehouse();
  const int y = 2031;
  // January, February and April are closed and March is left open, so that one case can offer a
  // snapshot of an open month.
  stock_test::close_month(y, 1);
  stock_test::close_month(y, 2);
  stock_test::close_month(y, 4);
  const auto jan = stock_test::vn_time(y, 1, 15), mar = stock_test::vn_time(y, 3, 15);
  const auto jan_end = month_end_ts(y, 1);
  struct Snap {
    int month;
    double avg;
  };
  struct Case {
    const char* name;
    std::vector<M> moves;
    std::vector<Snap> snaps;
    double quantity, avg;
  };
  // In the first case the average is 100, is reset to 140 at the end of January, and then blends
  // to (10 * 140 + 10 * 300) / 20 = 220. With stock at zero there is nothing to revalue, so the
  // next inflow alone sets 300. In the case with April and January the snapshots are listed out of
  // order, and the later month still wins.
  const Case cases[] = {
      {"a month end between two movements", {{"in", 10, 100, jan}, {"in", 10, 300, mar}}, {{1, 140}}, 20, 220},
      {"stock at zero at the month end ignores the snapshot",
       {{"in", 10, 100, jan}, {"out", 10, 0, jan + 1}, {"in", 10, 300, mar}},
       {{1, 140}},
       10, 300},
      {"a month end after the last movement sets the final average", {{"in", 10, 100, jan}}, {{1, 140}, {2, 150}}, 10,
       150},
      {"a snapshot of a month never closed is ignored", {{"in", 10, 100, jan}}, {{3, 999}}, 10, 100},
      {"the last month end wins after the ledger", {{"in", 10, 100, jan}}, {{4, 170}, {1, 140}}, 10, 170},
      {"a movement exactly at the month end replays before the reset",
       {{"in", 10, 100, jan_end}, {"in", 10, 300, mar}},
       {{1, 140}},
       20, 220},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto product = stock_test::make_product();
    write(product, wh, c.moves);
    // The snapshot's quantity is 1 while the replayed stock is 10 or 20: a reset replaces the
    // average and leaves the quantity alone.
    for (const auto& s : c.snaps) stock_test::add_snapshot(y, s.month, product, wh, std::nullopt, 1, s.avg);
    auto s = recompute(product, wh);
    EXPECT_DOUBLE_EQ(s.quantity, c.quantity);
    EXPECT_DOUBLE_EQ(s.avg_cost, c.avg);
  }

  // Reopening a month drops its snapshot from the next recomputation.
  const auto product = stock_test::make_product();
  write(product, wh, {{"in", 10, 100, jan}, {"in", 10, 300, mar}});
  stock_test::add_snapshot(y, 2, product, wh, std::nullopt, 1, 160);
  // February resets the average to 160, so (10 * 160 + 10 * 300) / 20 = 230. Once the month is
  // reopened the plain mean of 100 and 300 is back, although the test never deletes the snapshot.
  EXPECT_DOUBLE_EQ(recompute(product, wh).avg_cost, 230);
  stock_test::reopen_month(y, 2);
  EXPECT_DOUBLE_EQ(recompute(product, wh).avg_cost, 200);
  stock_test::close_month(y, 2);
}

TEST(Ledger, ARowAtTheLimitIsIncluded) {
  const auto wh = stock_test::make_warehouse();
  const auto product = stock_test::make_product();
  write(product, wh, {{"in", 1, 10, 100}, {"in", 2, 10, 200}, {"in", 4, 10, 300}});
  struct Case {
    std::optional<std::int64_t> until;
    std::size_t rows;
  };
  // The limit is compared with created_at here, and no limit returns the whole ledger. At 200 the
  // row stamped 200 still counts; at 199 it does not.
  const Case cases[] = {{std::nullopt, 3}, {200, 2}, {199, 1}, {0, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.until.value_or(-1));
    EXPECT_EQ(ledger_rows(pool(), product, wh, std::nullopt, c.until).size(), c.rows);
  }
}

// Googletest runs TearDown even after a fatal check has ended the test early, so the company scope
// does not leak into tests that expect warehouse scope.
class CompanyScope : public ::testing::Test {
 protected:
  void SetUp() override { stock_test::set_config("cost_scope", "company"); }
  void TearDown() override { stock_test::set_config("cost_scope", "warehouse"); }
};

TEST_F(CompanyScope, TransfersStayOutOfTheCompanyAverage) {
  const auto w1 = stock_test::make_warehouse(), w2 = stock_test::make_warehouse();
  const auto product = stock_test::make_product();
  const auto t = stock_test::vn_time(2030, 5, 1);
  const auto p1 = stock_test::make_purchase(t, w1), p2 = stock_test::make_purchase(t + 200, w2);
  const auto tr = stock_test::make_transfer(t + 100, w1, w2);
  // Purchases alone set the company average: (10 * 100 + 10 * 200) / 20 = 150. The transfer still
  // moves quantities, leaving 10 - 4 = 6 in w1 and 4 + 10 = 14 in w2. The batch in L1 at 900 is a
  // position of its own and enters neither figure.
  add_moves({{product, w1, {}, "in", 10, 100, "purchase", p1, 1},
             {product, w1, {}, "out", 4, 100, "transfer", tr, 2},
             {product, w2, {}, "in", 4, 100, "transfer", tr, 3},
             {product, w2, {}, "in", 10, 200, "purchase", p2, 4},
             {product, w1, "L1", "in", 5, 900, "purchase", p1, 5}});
  auto s1 = recompute(product, w1);
  EXPECT_DOUBLE_EQ(s1.quantity, 6);
  EXPECT_DOUBLE_EQ(s1.avg_cost, 150);
  auto s2 = recompute(product, w2);
  EXPECT_DOUBLE_EQ(s2.quantity, 14);
  EXPECT_DOUBLE_EQ(inventory_row(product, w1)->avg_cost, 150);
  EXPECT_DOUBLE_EQ(inventory_row(product, w2)->avg_cost, 150);
  EXPECT_DOUBLE_EQ(inventory_row(product, w1)->quantity, 6);

  // Company scope pools unlotted stock; a lot keeps its own average, and the unlotted
  // recomputation that follows must not overwrite it.
  auto lot = recompute(product, w1, "L1");
  EXPECT_DOUBLE_EQ(lot.avg_cost, 900);
  recompute(product, w2);
  EXPECT_DOUBLE_EQ(inventory_row(product, w1, "L1")->avg_cost, 900);

  // The company total is the sum of the warehouses, 6 + 14 = 20.
  auto replay = company_replay(pool(), product);
  EXPECT_DOUBLE_EQ(replay.total, 20);
  EXPECT_EQ(replay.by_warehouse, (std::map<std::string, double>{{w1, 6}, {w2, 14}}));

  // Every unlotted movement gone: the average drops to 0 wherever a row is left.
  pool().query("DELETE FROM inventory_movements WHERE product_id = $1 AND lot_serial IS NULL", {product});
  // Recomputing w1 deletes its own row, while the row of w2 stays and has its average set to 0,
  // because the average is shared by the whole company.
  auto gone = recompute(product, w1);
  EXPECT_EQ(gone.quantity, 0);
  EXPECT_FALSE(inventory_row(product, w1));
  EXPECT_EQ(inventory_row(product, w2)->avg_cost, 0);
  EXPECT_DOUBLE_EQ(inventory_row(product, w1, "L1")->avg_cost, 900);
}

TEST_F(CompanyScope, AnchorsWeighTheWarehousesSnapshots) {
  const int y = 2032;
  stock_test::close_month(y, 6);
  const auto w1 = stock_test::make_warehouse(), w2 = stock_test::make_warehouse();
  const auto product = stock_test::make_product();
  add_moves({{product, w1, {}, "in", 10, 100, {}, {}, stock_test::vn_time(y, 6, 10)},
             {product, w2, {}, "in", 10, 100, {}, {}, stock_test::vn_time(y, 6, 11)}});
  // The anchor is the mean of the positive unlotted snapshots, (10 * 100 + 30 * 200) / 40 = 175.
  // The row of -5 and the one of L1 have costs far enough off to show up at once if they were
  // weighed.
  stock_test::add_snapshot(y, 6, product, w1, std::nullopt, 10, 100);
  stock_test::add_snapshot(y, 6, product, w2, std::nullopt, 30, 200);
  stock_test::add_snapshot(y, 6, product, w2, std::nullopt, -5, 900);
  stock_test::add_snapshot(y, 6, product, w2, "L1", 100, 5000);
  auto anchors = company_anchors(pool(), product);
  ASSERT_EQ(anchors.size(), 1u);
  EXPECT_DOUBLE_EQ(anchors[0].avg_cost, 175);
  EXPECT_EQ(anchors[0].month_end, month_end_ts(y, 6));
  // The movements alone average 100; the June anchor comes after both and replaces that with 175.
  EXPECT_DOUBLE_EQ(recompute(product, w1).avg_cost, 175);
  // A limit before the month end drops the anchor.
  EXPECT_DOUBLE_EQ(company_replay(pool(), product, month_end_ts(y, 6) - 1).avg_cost, 100);
}

}  // namespace
}  // namespace korvani::stock
