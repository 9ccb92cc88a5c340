// Costing settings and the unit cost of outbound lines.
#include <gtest/gtest.h>

#include "server/ids.h"
#include "server/stock/cost_mode.h"
#include "stock_env.h"

namespace korvani::stock {
namespace {

using stock_test::pool;

// Both settings are matched with surrounding spaces trimmed and letter case kept: " company " is
// Company, while "Company" and "Monthly" fall back to Warehouse and Moving, the values an empty
// text also gives.
TEST(CostMode, SettingsParse) {
  struct ScopeCase {
    const char* text;
    CostScope scope;
  };
  const ScopeCase scopes[] = {{" company ", CostScope::Company}, {"Company", CostScope::Warehouse},
                              {"", CostScope::Warehouse}, {"warehouse", CostScope::Warehouse}};
  for (const auto& c : scopes) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_cost_scope(c.text), c.scope);
  }
  struct MethodCase {
    const char* text;
    CostMethod method;
  };
  const MethodCase methods[] = {{"Monthly", CostMethod::Moving}, {" monthly", CostMethod::Monthly},
                                {"average", CostMethod::Moving}, {"specific", CostMethod::Specific},
                                {"", CostMethod::Moving}};
  for (const auto& c : methods) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_cost_method(c.text), c.method);
  }
}

// The setting is written between the calls, so a scope remembered from an earlier read would fail
// one of these checks.
TEST(CostMode, ScopeIsReadOnEveryCallAndAMissingRowIsWarehouse) {
  stock_test::set_config("cost_scope", std::nullopt);
  EXPECT_FALSE(is_company_cost_scope(pool()));
  stock_test::set_config("cost_scope", " company ");
  EXPECT_TRUE(is_company_cost_scope(pool()));
  {
    // Inside a transaction a failed read must not abort it.
    auto tx = pool().begin();
    EXPECT_TRUE(is_company_cost_scope(tx));
    // PostgreSQL refuses further statements once a transaction has failed, so getting the 7 back
    // proves tx is still usable after the scope read.
    EXPECT_EQ(tx.exec("SELECT 7")[0].i64(0), 7);
  }
  stock_test::set_config("cost_scope", "warehouse");
  EXPECT_FALSE(is_company_cost_scope(pool()));
}

struct Inv {
  std::string warehouse;  // "A" or "B"
  std::optional<std::string> lot;
  double quantity, avg_cost;
};

TEST(CostMode, OutboundUnitCost) {
  struct Case {
    const char* name;
    const char* scope;
    std::vector<Inv> rows;
    std::optional<std::string> lot;
    double expected;
  };
  // Means weigh each cost by quantity: (10 * 100 + 30 * 200) / 40 = 175. A lot whose cost is 0
  // gives way to the mean over the warehouse, lotted rows included: (10 * 100 + 10 * 0) / 20 = 50.
  // In company scope the 100 pieces of L1 at 999 stay out because unlotted stock exists.
  const Case cases[] = {
      {"only negative stock takes the highest cost", "warehouse", {{"A", {}, -3, 120}}, {}, 120},
      {"weighted mean of positive rows", "warehouse", {{"A", {}, 10, 100}, {"A", "L1", 30, 200}}, {}, 175},
      {"a negative row does not weigh",
       "warehouse",
       {{"A", {}, 10, 100}, {"A", "L1", 30, 200}, {"A", "L2", -5, 900}},
       {},
       175},
      {"the lot's own cost", "warehouse", {{"A", {}, 10, 100}, {"A", "L1", 5, 400}}, "L1", 400},
      {"a lot at cost 0 falls through to the warehouse",
       "warehouse",
       {{"A", {}, 10, 100}, {"A", "L1", 10, 0}},
       "L1",
       50},
      {"a blank lot is no lot", "warehouse", {{"A", {}, 10, 100}, {"A", "L1", 10, 300}}, "   ", 200},
      {"warehouse scope never looks at other warehouses", "warehouse", {{"B", {}, 10, 100}}, {}, 0},
      {"company scope: unlotted rows of every warehouse",
       "company",
       {{"A", {}, 10, 100}, {"B", {}, 30, 200}, {"B", "L1", 100, 999}},
       {},
       175},
      {"company scope without unlotted stock uses the lotted rows",
       "company",
       {{"A", "L1", 10, 100}, {"B", "L2", 10, 300}},
       {},
       200},
  };
  const auto wa = stock_test::make_warehouse(), wb = stock_test::make_warehouse();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    stock_test::set_config("cost_scope", c.scope);
    // A product of its own for each case keeps the rows of earlier cases out of the mean, so the
    // two warehouses can be shared.
    const auto product = stock_test::make_product();
    // The rows go straight into inventory with no movements behind them, so the expected costs
    // follow from these quantities and averages, not from a replay.
    for (const auto& r : c.rows)
      pool().query(
          "INSERT INTO inventory (id, product_id, warehouse_id, lot_serial, quantity, avg_cost) VALUES ($1, $2, $3, "
          "$4, $5, $6)",
          {new_ulid(), product, r.warehouse == "A" ? wa : wb, r.lot, r.quantity, r.avg_cost});
    auto tx = pool().begin();
    std::optional<std::string_view> lot;
    // The view points into the string held by cases, which outlives the call.
    if (c.lot) lot = *c.lot;
    EXPECT_DOUBLE_EQ(current_unit_cost(tx, product, wa, lot), c.expected);
  }
  stock_test::set_config("cost_scope", "warehouse");
}

}  // namespace
}  // namespace korvani::stock
