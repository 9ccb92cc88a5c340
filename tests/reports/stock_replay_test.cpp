// The in-memory half of stock reports: the replay step, positions in both cost scopes and the
// period summary, on event streams written out by hand in the loader's order.
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "server/reports/stock_replay.h"

namespace korvani::reports::stock_replay_test {
namespace {

constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

StockEvent move(const std::string& warehouse, bool in, double qty, double cost, std::int64_t time, std::int64_t seq,
                bool transfer = false, const std::string& lot = "") {
  StockEvent e;
  e.product_id = "P";
  e.warehouse_id = warehouse;
  e.lot = lot;
  e.is_in = in;
  e.quantity = qty;
  e.unit_cost = cost;
  e.time = time;
  e.seq = seq;
  e.is_transfer = transfer;
  return e;
}
StockEvent anchor(const std::string& warehouse, double cost, std::int64_t time) {
  StockEvent e;
  e.kind = StockEventKind::anchor;
  e.product_id = "P";
  e.warehouse_id = warehouse;
  e.anchor_cost = cost;
  e.time = time;
  return e;
}
const StockSummaryRow& row_of(const std::vector<StockSummaryRow>& rows, const std::string& warehouse) {
  for (const auto& r : rows)
    if (r.warehouse_id == warehouse) return r;
  static const StockSummaryRow none{"?", "?"};
  ADD_FAILURE() << "no row for " << warehouse;
  return none;
}

TEST(StockReplayStep, AnchorsOnlyOverPositiveStockAndReversals) {
  const struct {
    const char* name;
    stock::ReplayState before;
    StockEvent event;
    stock::ReplayState after;
  } cases[] = {
      {"anchor at zero stock", {0, 0}, anchor("W", 500, 1), {0, 0}},
      {"anchor at negative stock", {-2, 80}, anchor("W", 500, 1), {-2, 80}},
      {"anchor at positive stock", {3, 80}, anchor("W", 500, 1), {3, 500}},
      {"issue reversal raises quantity, keeps cost", {5, 100}, move("W", false, -5, 999, 1, 1), {10, 100}},
      {"receipt reversal takes its value out", {10, 150}, move("W", true, -5, 200, 1, 1), {5, 100}},
      {"receipt into nothing takes its cost", {0, 0}, move("W", true, 4, 250, 1, 1), {4, 250}},
  };
  for (const auto& c : cases) {
    auto s = c.before;
    apply_stock_event(s, c.event);
    EXPECT_DOUBLE_EQ(s.quantity, c.after.quantity) << c.name;
    EXPECT_DOUBLE_EQ(s.avg_cost, c.after.avg_cost) << c.name;
  }
}

TEST(StockReplayCompany, MovementAtTheAnchorSecondReplaysFirst) {
  // Listed anchor first on purpose: the company order puts movements of that second before it.
  const std::vector<StockEvent> events = {move("W", true, 10, 100, 10, 1), anchor("W", 150, 20),
                                          move("W", true, 10, 200, 20, 2)};
  auto positions = stock_positions_at(events, true);
  ASSERT_EQ(positions.size(), 1u);
  EXPECT_DOUBLE_EQ(positions[0].quantity, 20);
  EXPECT_DOUBLE_EQ(positions[0].avg_cost, 150);  // replayed after the anchor it would be 175
}

TEST(StockReplayCompany, TransfersMoveQuantityAtTheCompanyAverage) {
  const std::vector<StockEvent> events = {
      move("A", true, 10, 100, 10, 1), move("A", false, 4, 100, 20, 2, true), move("B", true, 10, 200, 30, 4),
      move("B", true, 4, 999, 20, 3, true)};  // a transfer's own cost never enters the average
  auto positions = stock_positions_at(events, true);
  ASSERT_EQ(positions.size(), 2u);
  for (const auto& p : positions) EXPECT_DOUBLE_EQ(p.avg_cost, 150) << p.warehouse_id;

  auto rows = stock_period_summary(events, 20, 100, true);
  const auto& a = row_of(rows, "A");
  const auto& b = row_of(rows, "B");
  EXPECT_DOUBLE_EQ(a.opening_qty, 10);
  EXPECT_DOUBLE_EQ(a.opening_value, 1000);
  EXPECT_DOUBLE_EQ(a.out_qty, 4);
  EXPECT_DOUBLE_EQ(a.closing_value, 900);
  EXPECT_DOUBLE_EQ(b.in_qty, 14);
  EXPECT_DOUBLE_EQ(b.in_value, 400 + 2000);
  EXPECT_DOUBLE_EQ(b.closing_value, 2100);
  EXPECT_DOUBLE_EQ(a.out_value + b.out_value, 400);  // the transfer out balances the transfer in
}

TEST(StockReplayCompany, AnchorRunWeightsPositiveWarehouses) {
  const std::vector<StockEvent> events = {
      move("A", true, 10, 100, 10, 1), move("B", false, 2, 0, 11, 2), anchor("A", 120, 50), anchor("B", 900, 50)};
  auto positions = stock_positions_at(events, true);
  ASSERT_EQ(positions.size(), 2u);
  for (const auto& p : positions) EXPECT_DOUBLE_EQ(p.avg_cost, 120) << p.warehouse_id;  // B weighs 0
}

TEST(StockSummary, RangeEdgesAndTinyClosing) {
  const std::vector<StockEvent> events = {move("W", true, 1, 100, 10, 1), move("W", false, 1 - 5e-10, 0, 20, 2),
                                          move("W", true, 3, 50, 30, 3)};
  auto rows = summarize_by_key(events, kMin, 20);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].closing_qty, 0);
  EXPECT_EQ(rows[0].closing_value, 0);
  EXPECT_DOUBLE_EQ(rows[0].out_value, 100);  // balances against the closing shown as 0
  EXPECT_DOUBLE_EQ(rows[0].in_qty, 1);       // the event after the range is ignored entirely

  // Events exactly at both ends count, the opening comes before the first of them.
  auto edges = summarize_by_key(events, 20, 30);
  EXPECT_DOUBLE_EQ(edges[0].opening_qty, 1);
  EXPECT_DOUBLE_EQ(edges[0].opening_value, 100);
  EXPECT_DOUBLE_EQ(edges[0].out_qty, 1 - 5e-10);
  EXPECT_DOUBLE_EQ(edges[0].in_qty, 3);

  // A range with no event of the key shows the position at its end.
  auto idle = summarize_by_key(events, 40, 50);
  EXPECT_DOUBLE_EQ(idle[0].opening_qty, idle[0].closing_qty);
  EXPECT_NEAR(idle[0].closing_value, 150, 1e-6);
  EXPECT_EQ(idle[0].in_qty, 0);
}

TEST(StockSummary, AnchorRevaluesIntoOutValueAndLotsAddUp) {
  const std::vector<StockEvent> events = {move("W", true, 10, 100, 10, 1), anchor("W", 130, 20),
                                          move("W", true, 5, 40, 10, 2, false, "L1")};
  // The lotted key follows the unlotted one in the loader's order.
  std::vector<StockEvent> ordered = {events[0], events[1], events[2]};
  auto rows = summarize_by_key(ordered, 15, 100);
  ASSERT_EQ(rows.size(), 1u);  // both lots of W in one row
  EXPECT_DOUBLE_EQ(rows[0].opening_value, 1000 + 200);
  EXPECT_DOUBLE_EQ(rows[0].closing_value, 1300 + 200);
  EXPECT_DOUBLE_EQ(rows[0].out_value, -300);  // the revaluation, with no quantity out
  EXPECT_EQ(rows[0].out_qty, 0);
}

TEST(StockSummary, CompanyScopeAddsLottedAndUnlottedStockOfOnePlace) {
  // Loader order: the unlotted key of A, then its lot, then B.
  const std::vector<StockEvent> events = {move("A", true, 10, 100, 10, 1), move("A", true, 2, 70, 12, 3, false, "L1"),
                                          move("B", true, 10, 200, 11, 2)};
  auto rows = stock_period_summary(events, 0, 100, true);
  ASSERT_EQ(rows.size(), 2u);
  const auto& a = row_of(rows, "A");
  EXPECT_DOUBLE_EQ(a.closing_qty, 12);
  EXPECT_DOUBLE_EQ(a.closing_value, 10 * 150 + 2 * 70);  // unlotted at the company average, the lot at its own
  EXPECT_DOUBLE_EQ(a.in_value, 1000 + 140);
  EXPECT_DOUBLE_EQ(row_of(rows, "B").closing_value, 1500);
}

TEST(StockSummary, EventsAfterTheRangeGiveARowOnlyInTheWarehouseScope) {
  const std::vector<StockEvent> events = {move("W", true, 10, 100, 500, 1)};
  EXPECT_EQ(stock_period_summary(events, 0, 100, false).size(), 1u);
  EXPECT_EQ(stock_period_summary(events, 0, 100, true).size(), 0u);
}

}  // namespace
}  // namespace korvani::reports::stock_replay_test
