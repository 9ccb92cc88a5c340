// The cost a purchase order books on its inbound movements, and the inference of whether its
// fees went into that cost, on orders written straight into the database.
#include <gtest/gtest.h>

#include <cmath>
#include <map>

#include "server/stock/inbound_cost.h"
#include "server/stock/ledger.h"
#include "stock_env.h"

namespace korvani::stock {
namespace {

using stock_test::pool;

TEST(InboundCost, RoundCost) {
  struct Case {
    double in, out;
  };
  const Case cases[] = {{10499.9999996, 10500}, {10499.12346, 10499.1235}, {-0.00004, 0}, {2.5, 2.5},
                        {-1.00005, -1.0001}, {NAN, 0},        {INFINITY, 0}, {33.33333333, 33.3333}};
  for (const auto& c : cases) {
    const double r = round_cost(c.in);
    EXPECT_DOUBLE_EQ(r, c.out) << c.in;
    EXPECT_FALSE(r == 0 && std::signbit(r)) << c.in;
  }
  EXPECT_DOUBLE_EQ(purchase_line_unit_cost(100, 3, 50, 0, false), 33.3333);
  EXPECT_DOUBLE_EQ(purchase_line_unit_cost(0, 0, 70, 10, true), 77);
}

struct Line {
  std::string product, unit;
  double quantity, unit_price, vat_pct, vat_amount, line_total;
  std::optional<std::string> warehouse = std::nullopt, lot = std::nullopt;
};

// An order with its lines and one inbound movement per line (base quantity, cost 0).
std::string order_with(const std::string& warehouse, double fees, bool with_vat, const std::vector<Line>& lines) {
  auto id = stock_test::make_purchase(1700000000, warehouse);
  pool().query("UPDATE purchase_orders SET extra_fee_1 = $2, cost_includes_vat = $3 WHERE id = $1",
               {id, fees, with_vat});
  int n = 0;
  std::vector<stock_test::Move> moves;
  for (const auto& l : lines) {
    pool().query(
        "INSERT INTO purchase_order_items (id, purchase_order_id, product_id, unit, quantity, unit_price, vat_pct, "
        "vat_amount, line_total, lot_serial, sort_order, warehouse_id) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, "
        "$10, $11, $12)",
        {id + "_" + std::to_string(n), id, l.product, l.unit, l.quantity, l.unit_price, l.vat_pct, l.vat_amount,
         l.line_total, l.lot, n, l.warehouse});
    auto factor = pool().query("SELECT conversion_factor FROM product_units WHERE product_id = $1 AND unit_name = $2",
                               {l.product, l.unit});
    const double base = l.quantity * (factor.empty() ? 1.0 : factor[0].f64(0));
    const auto wh = l.warehouse && l.warehouse->find_first_not_of(' ') != std::string::npos ? *l.warehouse : warehouse;
    moves.push_back({l.product, wh, l.lot, "in", base, 0, "purchase", id, 1700000000 + n, std::nullopt});
    ++n;
  }
  stock_test::add_moves(moves);
  return id;
}

std::map<std::string, double> costs(const std::string& order) {
  std::map<std::string, double> out;
  for (auto row : pool().query("SELECT product_id || '/' || warehouse_id || '/' || COALESCE(lot_serial, ''), unit_cost "
                               "FROM inventory_movements WHERE ref_type = 'purchase' AND ref_id = $1",
                               {order}))
    out[row.str(0)] = row.f64(1);
  return out;
}

KeySet restamp(const std::string& order, bool fee_in_cost) {
  auto tx = pool().begin();
  auto keys = restamp_purchase_inbound_costs(tx, order, fee_in_cost);
  tx.commit();
  return keys;
}

TEST(InboundCost, WorkedCaseUnderBothVatMethods) {
  const auto p = stock_test::make_product("TH", "Bia", "lon");
  pool().query("INSERT INTO product_units (id, product_id, unit_name, conversion_factor) VALUES ($1, $2, 'thùng', 12)",
               {stock_test::unique("pu"), p});
  const auto w = stock_test::make_warehouse();
  for (bool with_vat : {false, true}) {
    const auto id = order_with(w, 60000, with_vat, {{p, "thùng", 10, 120000, 10, 120000, 1320000}});
    EXPECT_EQ(restamp(id, true), (KeySet{{p, w, ""}}));
    EXPECT_DOUBLE_EQ(costs(id).at(p + "/" + w + "/"), with_vat ? 11500 : 10500);
    EXPECT_EQ(infer_fee_in_cost(pool(), id, with_vat), true);
    // Under the wrong VAT method the lines seem to hold 120,000 more (or less) than they do.
    EXPECT_EQ(infer_fee_in_cost(pool(), id, !with_vat), !with_vat ? false : true);
    restamp(id, false);
    EXPECT_DOUBLE_EQ(costs(id).at(p + "/" + w + "/"), with_vat ? 11000 : 10000);
    EXPECT_FALSE(infer_fee_in_cost(pool(), id, with_vat));
  }
}

TEST(InboundCost, SpreadingBasesAndPositions) {
  const auto p = stock_test::make_product("SP", "Bút", "cái");
  const auto q = stock_test::make_product("SP", "Vở", "cuốn");
  const auto w = stock_test::make_warehouse(), w2 = stock_test::make_warehouse();
  // Two lines of one position blend; a blank line warehouse is the order's; a lot of blanks is
  // a lot of its own; the fee follows pre-VAT value.
  auto id = order_with(w, 300, false,
                       {{p, "cái", 10, 100, 10, 100, 1100, std::nullopt, std::nullopt},
                        {p, "cái", 10, 200, 0, 0, 2000, std::string("  "), std::nullopt},
                        {q, "cuốn", 10, 100, 0, 0, 1000, w2, std::string(" ")}});
  EXPECT_EQ(restamp(id, true), (KeySet{{p, w, ""}, {q, w2, " "}}));
  auto c = costs(id);
  EXPECT_DOUBLE_EQ(c.at(p + "/" + w + "/"), (1000 + 2000 + 300 * 3000 / 4000.0) / 20);
  EXPECT_DOUBLE_EQ(c.at(q + "/" + w2 + "/ "), (1000 + 300 * 1000 / 4000.0) / 10);

  // Free goods share the fees by base quantity; a line of quantity 0 costs nothing and weighs nothing.
  id = order_with(w, 90, false, {{p, "cái", 10, 0, 0, 0, 0}, {q, "cuốn", 20, 0, 0, 0, 0}, {q, "cuốn", 0, 5, 0, 0, 0}});
  restamp(id, true);
  c = costs(id);
  EXPECT_DOUBLE_EQ(c.at(p + "/" + w + "/"), 3);
  EXPECT_DOUBLE_EQ(c.at(q + "/" + w + "/"), 3);
  // Negative fees count as none; an unknown order writes nothing.
  id = order_with(w, -50, false, {{p, "cái", 4, 10, 0, 0, 40}});
  restamp(id, true);
  EXPECT_DOUBLE_EQ(costs(id).at(p + "/" + w + "/"), 10);
  EXPECT_TRUE(restamp("khong-co", true).empty());
  EXPECT_FALSE(infer_fee_in_cost(pool(), "khong-co", false));
}

TEST(InboundCost, InferenceThresholds) {
  const auto p = stock_test::make_product("SP", "Keo", "cái");
  const auto w = stock_test::make_warehouse();
  struct Case {
    double fees, booked_extra;
    bool expected;
  };
  const Case cases[] = {{0.5, 100, false}, {0.51, 0.51, true}, {100, 50, false}, {100, 50.01, true}, {100, 0, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fees);
    auto id = order_with(w, c.fees, false, {{p, "cái", 10, 100, 0, 0, 1000}});
    pool().query("UPDATE inventory_movements SET unit_cost = (1000 + $2::float8) / 10.0 WHERE ref_id = $1", {id, c.booked_extra});
    EXPECT_EQ(infer_fee_in_cost(pool(), id, false), c.expected);
  }
  // Fees but no movements: false unless the lines' value is negative beyond half the fees.
  auto id = stock_test::make_purchase(1700000000, w);
  pool().query("UPDATE purchase_orders SET extra_fee_1 = 10 WHERE id = $1", {id});
  EXPECT_FALSE(infer_fee_in_cost(pool(), id, false));
}

}  // namespace
}  // namespace korvani::stock
