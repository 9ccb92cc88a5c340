/*
 * Works out what a purchase order's lines cost the stock and stamps that cost on the order's
 * inbound movements. Restamping values each line, pools the lines by stock position, adds each
 * line's share of the fees and divides by the pooled base quantity, so that movements of one
 * position carry one cost. The inference runs the other way: it compares the value already booked
 * with the value of the lines alone. Both read the lines through kLines and address its columns by
 * index, so a change to that column order must be carried into both.
 */
#include "server/stock/inbound_cost.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <vector>

#include "server/db/pool.h"
#include "server/master/units.h"
#include "server/stock/db_step.h"
#include "server/stock/ledger.h"
#include "server/text.h"

namespace korvani::stock {
namespace {

// Totals at or below this are taken as zero when fees are spread, so that no share comes from
// dividing by a rounding residue.
constexpr double kSpreadFloor = 1e-9;
constexpr double kQuantityFloor = 1e-12;

// Lines as the cost rules read them; a VAT column that does not read counts as 0.
constexpr std::string_view kLines =
    "SELECT product_id, unit, quantity, unit_price, COALESCE(vat_pct, 0)::float8, COALESCE(vat_amount, 0)::float8, "
    "COALESCE(line_total, 0)::float8, warehouse_id, COALESCE(lot_serial, '') FROM purchase_order_items WHERE "
    "purchase_order_id = $1 ORDER BY sort_order";

// The line total has VAT inside, so the net is total less VAT: 110 with 10 of VAT gives 100.
double net_of(const db::Row& line) { return line.f64(6) - line.f64(5); }

}  // namespace

double purchase_line_unit_cost(double net, double quantity, double unit_price, double vat_pct,
                               bool cost_includes_vat) {
  // A net of 100 over 4 units is 25 each, and with 10 percent VAT inside the cost 27.5. A quantity
  // of 0 cannot divide, so the price stands in.
  double base = quantity != 0 ? net / quantity : unit_price;
  if (cost_includes_vat) base *= 1 + vat_pct / 100;
  return round_cost(base);
}

KeySet restamp_purchase_inbound_costs(db::Tx& tx, std::string_view order_id, bool fee_in_cost) {
  return detail::db_step("restamp_purchase_inbound_costs", [&] {
    KeySet touched;
    auto order = tx.exec(
        "SELECT COALESCE(extra_fee_1, 0) + COALESCE(extra_fee_2, 0) + COALESCE(extra_fee_3, 0), "
        "COALESCE(cost_includes_vat, FALSE), warehouse_id FROM purchase_orders WHERE id = $1",
        {order_id});
    if (order.empty()) return touched;
    // Fees that sum below zero count as none, so they never lower a cost.
    const double fees = fee_in_cost ? std::max(order[0].f64(0), 0.0) : 0.0;
    const bool with_vat = order[0].boolean(1);
    const std::string order_warehouse = order[0].str(2);

    struct Kept {
      StockKey key;
      double value, base_quantity, net;
    };
    // The lines are held back because a line's fee share needs the totals of all lines, known only
    // after the loop.
    std::vector<Kept> kept;
    double total_net = 0, total_quantity = 0;
    for (auto line : tx.exec(kLines, {order_id})) {
      const double quantity = line.f64(2);
      const double net = net_of(line);
      const double unit_cost = purchase_line_unit_cost(net, quantity, line.f64(3), line.f64(4), with_vat);
      // Value is figured in the line's own unit and divided later by base quantity: 2 boxes at
      // 120, where a box converts to 12 base units, are worth 240 over 24, or 10 each.
      const double base = master::to_base_quantity(tx, line.view(0), line.view(1), quantity);
      auto warehouse = line.opt_str(7).value_or("");
      if (trimmed(warehouse).empty()) warehouse = order_warehouse;
      else warehouse = trimmed(warehouse);
      // A negative net is cut to 0 as a fee weight only; the line's value keeps its sign.
      kept.push_back({{line.str(0), warehouse, line.str(8)}, quantity * unit_cost, base, std::max(net, 0.0)});
      total_net += std::max(net, 0.0);
      total_quantity += std::max(base, 0.0);
    }
    std::map<StockKey, std::pair<double, double>> positions;  // money, base quantity
    for (const auto& k : kept) {
      double share = 0;
      // Fees of 30 over nets of 100 and 200 give shares of 10 and 20. When neither total exceeds
      // the floor, there is nothing to weigh by and the shares stay 0.
      if (fees > 0) {
        if (total_net > kSpreadFloor) share = fees * k.net / total_net;
        else if (total_quantity > kSpreadFloor) share = fees * std::max(k.base_quantity, 0.0) / total_quantity;
      }
      // Lines with the same product, warehouse and lot merge here: 110 over 10 units and 70 over 5
      // become 180 over 15, a cost of 12.
      auto& p = positions[k.key];
      p.first += share + k.value;
      p.second += k.base_quantity;
    }
    for (const auto& [key, sums] : positions) {
      const auto& [money, quantity] = sums;
      // Any positive quantity divides; a negative one must be further from zero than the floor,
      // otherwise the cost is 0.
      const double cost =
          round_cost(quantity > 0 || std::abs(quantity) > kQuantityFloor ? money / quantity : 0.0);
      tx.exec("UPDATE inventory_movements SET unit_cost = $1 WHERE ref_type = 'purchase' AND ref_id = $2 AND "
              "product_id = $3 AND warehouse_id = $4 AND COALESCE(lot_serial, '') = $5",
              {cost, order_id, key.product_id, key.warehouse_id, key.lot_serial});
      touched.insert(key);
    }
    return touched;
  });
}

bool infer_fee_in_cost(db::Executor& ex, std::string_view order_id, bool cost_includes_vat) {
  return detail::db_step("infer_fee_in_cost", [&] {
    auto order = ex.run(
        "SELECT COALESCE(extra_fee_1, 0) + COALESCE(extra_fee_2, 0) + COALESCE(extra_fee_3, 0) FROM purchase_orders "
        "WHERE id = $1",
        {order_id});
    const double fees = order.empty() ? 0.0 : order[0].f64(0);
    // With fees this small, the rounding of costs could look like booked fees.
    if (fees <= 0.5) return false;
    double lines_value = 0;
    for (auto line : ex.run(kLines, {order_id}))
      lines_value += line.f64(2) * purchase_line_unit_cost(net_of(line), line.f64(2), line.f64(3), line.f64(4),
                                                           cost_includes_vat);
    const double booked = ex.run("SELECT COALESCE(SUM(quantity * unit_cost), 0)::float8 FROM inventory_movements "
                                 "WHERE ref_type = 'purchase' AND ref_id = $1",
                                 {order_id})[0]
                              .f64(0);
    // With lines worth 300 and fees of 30, a booked value of 330 exceeds them by 30, more than 15,
    // so the answer is true; 304 stays below the mark and is put down to rounding.
    return booked - lines_value > fees * 0.5;
  });
}

}  // namespace korvani::stock
