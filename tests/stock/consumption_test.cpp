// How much of a document's inbound stock went out, and the answer object.
#include <gtest/gtest.h>

#include "server/json/json.h"
#include "server/stock/consumption.h"
#include "stock_env.h"

namespace korvani::stock {
namespace {

using stock_test::add_moves;
using stock_test::pool;

// Consumption is what the outflows would lack if the document's own inbound stock were taken away.
// With 5 in stock, 10 purchased and 12 sold, removing the purchase leaves 5 - 12 = -7, so 7 of the
// purchase is consumed. The shares per sale add up to that figure.
TEST(Consumption, OutflowsLeftUncoveredWithoutTheDocument) {
  const auto wh = stock_test::make_warehouse();
  const auto t = stock_test::vn_time(2026, 2, 1);
  struct Case {
    const char* name;
    double before;        // stock before the purchase (opening)
    // With 2 already out before the purchase, the ledger starts at -2. Without the purchase the
    // later sale of 3 takes it to -5, and only the 3 beyond the existing shortage count.
    double floor_outflow;  // an earlier outflow pushing the full ledger negative
    std::vector<std::vector<double>> sales;  // per sale, its movements
    double consumed;
    std::vector<double> per_sale;
  };
  const Case cases[] = {
      {"two later sales", 0, 0, {{4}, {3}}, 7, {4, 3}},
      {"stock before the purchase covers part", 5, 0, {{12}}, 7, {7}},
      {"a sale in two movements is listed once", 0, 0, {{2, 3}}, 5, {5}},
      {"the ledger already at -2 counts only deeper outflows", 0, 2, {{3}}, 3, {3}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new product for each case keeps the ledgers apart, although all cases share one warehouse.
    const auto product = stock_test::make_product();
    const auto purchase = stock_test::make_purchase(t, wh);
    std::vector<stock_test::Move> moves;
    if (c.before > 0) moves.push_back({product, wh, {}, "in", c.before, 1, "opening", "OS", 1});
    if (c.floor_outflow > 0) {
      auto early = stock_test::make_sale(t - 86400, wh);
      moves.push_back({product, wh, {}, "out", c.floor_outflow, 0, "sale", early, 1});
    }
    moves.push_back({product, wh, {}, "in", 10, 100, "purchase", purchase, 1});
    std::vector<std::string> sales;
    for (std::size_t i = 0; i < c.sales.size(); ++i) {
      // Each sale is dated one step of 86400 after the previous one, so the consumers are expected
      // in the order the sales were made.
      sales.push_back(stock_test::make_sale(t + 86400 * (1 + static_cast<int>(i)), wh));
      // Movements of one sale carry the same document id, so 2 and 3 are reported as a single
      // consumer of 5.
      for (double q : c.sales[i]) moves.push_back({product, wh, {}, "out", q, 0, "sale", sales.back(), 1});
    }
    add_moves(moves);
    auto keys = find_inbound_consumers(pool(), "purchase", purchase);
    ASSERT_EQ(keys.size(), 1u);
    EXPECT_DOUBLE_EQ(keys[0].inbound_base, 10);
    EXPECT_DOUBLE_EQ(keys[0].consumed_base, c.consumed);
    EXPECT_EQ(keys[0].base_unit, "cái");
    ASSERT_EQ(keys[0].consumers.size(), c.per_sale.size());
    for (std::size_t i = 0; i < c.per_sale.size(); ++i) {
      EXPECT_EQ(keys[0].consumers[i].id, sales[i]);
      EXPECT_EQ(keys[0].consumers[i].label, "đơn bán");
      EXPECT_EQ(keys[0].consumers[i].doc_type, "sale");
      EXPECT_DOUBLE_EQ(keys[0].consumers[i].qty, c.per_sale[i]);
      EXPECT_EQ(keys[0].consumers[i].date, t + 86400 * (1 + static_cast<int>(i)));
    }
  }
  EXPECT_TRUE(find_inbound_consumers(pool(), "purchase", "no-such-document").empty());
}

TEST(Consumption, LineUnitRoundsUpWithoutNoise) {
  struct Case {
    double consumed, factor, shown;
  };
  const Case cases[] = {{5, 12, 0.417}, {0.1 + 0.2, 1, 0.3}, {7, 0, 7}, {0.0001, 1, 0.001}, {2, 1, 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.consumed);
    EXPECT_DOUBLE_EQ(consumed_in_line_unit(c.consumed, c.factor), c.shown);
  }
}

TEST(Consumption, AnswerObject) {
  KeyConsumption k;
  k.key = {"P1", "W1", ""};
  k.inbound_base = 10;
  k.consumed_base = 7;
  k.base_unit = "cái";
  k.consumers = {{"sale", "S1", "BH-1", 100, 7, "đơn bán"}};
  // The 7 consumed are handed out to the lines of the same key in order: I1 takes its full 6 and
  // I2 the remaining 1. I3 has another product, so it gets 0.
  auto v = build_lot_consumption({k}, {{"I1", {"P1", "W1", ""}, 6, 1}, {"I2", {"P1", "W1", ""}, 4, 1},
                                       {"I3", {"P2", "W1", ""}, 5, 12}});
  const std::string text = json::write(v);
  // The whole text is compared, so key order and number format count too: names are sorted and
  // whole quantities keep their ".0". Each entry in refs repeats a consumer together with the
  // product, unit and warehouse of its key.
  EXPECT_EQ(text,
            R"({"consumed":true,"keys":[{"base_unit":"cái","consumed_base":7.0,"consumers":[{"date":100,"doc_type":"sale","id":"S1","label":"đơn bán","no":"BH-1","qty":7.0}],"inbound_base":10.0,"lot_serial":"","product_id":"P1","warehouse_id":"W1"}],)"
            R"("lines":[{"consumed":6.0,"consumed_base":6.0,"item_id":"I1","lot_serial":"","product_id":"P1","warehouse_id":"W1"},)"
            R"({"consumed":1.0,"consumed_base":1.0,"item_id":"I2","lot_serial":"","product_id":"P1","warehouse_id":"W1"},)"
            R"({"consumed":0.0,"consumed_base":0.0,"item_id":"I3","lot_serial":"","product_id":"P2","warehouse_id":"W1"}],)"
            R"("refs":[{"date":100,"doc_type":"sale","id":"S1","label":"đơn bán","no":"BH-1","product_id":"P1","qty":7.0,"unit":"cái","warehouse_id":"W1"}]})");

  // Without any consumed key the lines are still listed, with zeros, so a reader of the answer
  // finds every item it asked about.
  const std::string empty = json::write(build_lot_consumption({}, {{"I1", {"P1", "W1", ""}, 6, 1}}));
  EXPECT_EQ(empty,
            R"({"consumed":false,"keys":[],"lines":[{"consumed":0.0,"consumed_base":0.0,"item_id":"I1","lot_serial":"","product_id":"P1","warehouse_id":"W1"}],"refs":[]})");
}

}  // namespace
}  // namespace korvani::stock
