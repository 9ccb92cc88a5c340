/*
 * Rebuilds an order's commission rows from its present lines: the old rows are deleted, then each
 * line's product and group rules are looked up at the order date, one is chosen and its amount is
 * stored. All of it runs in the caller's transaction, after the order and its lines have been
 * written there.
 */
#include "server/sales/commissions.h"

#include <cmath>
#include <optional>
#include <string>

#include "server/db/pool.h"
#include "server/db/settings.h"
#include "server/ids.h"
#include "server/master/units.h"

namespace korvani::sales {
namespace {

constexpr double kCommissionEps = 0.0001;

struct Rule {
  std::string type;
  double value = 0;
};

// Both ends of the validity are inclusive and a null valid_to leaves it open. Of several rules
// valid on the date, the one that began last wins.
std::optional<Rule> newest_rule(db::Tx& tx, std::string_view target_type, std::string_view target_id,
                                std::int64_t date) {
  auto rows = tx.exec("SELECT commission_type, value FROM product_commissions WHERE target_type = $1 AND target_id = "
                      "$2 AND valid_from <= $3 AND (valid_to IS NULL OR valid_to >= $3) ORDER BY valid_from DESC LIMIT 1",
                      {target_type, target_id, date});
  if (rows.empty()) return std::nullopt;
  return Rule{rows[0].str(0), rows[0].f64(1)};
}

}  // namespace

void rebuild_sale_commissions(db::Tx& tx, std::string_view order_id, std::int64_t now) {
  // Deleting before the mode is read clears rows left from another mode, even when none are
  // written afterwards.
  tx.exec("DELETE FROM sale_commissions WHERE sale_order_id = $1", {order_id});
  // The mode as the commission computation reads it, so that rows written under a mode are
  // reported under the same one.
  if (db::commission_mode(tx) == "revenue_tier") return;
  const bool group_first = db::get_config_text(tx, "commission_priority", "product") == "group";
  auto lines = tx.exec("SELECT i.id, i.product_id, i.quantity, i.unit, i.line_total - i.vat_amount, "
                       "p.product_group_id, so.employee_id, so.order_date FROM sale_order_items i JOIN sale_orders so "
                       "ON so.id = i.sale_order_id LEFT JOIN products p ON p.id = i.product_id WHERE i.sale_order_id "
                       "= $1 ORDER BY i.sort_order, i.id",
                       {order_id});
  for (auto line : lines) {
    const auto product_id = line.str(1);
    const auto date = line.i64(7);
    auto by_product = newest_rule(tx, "product", product_id, date);
    std::optional<Rule> by_group;
    if (auto group = line.opt_str(5); group && !group->empty()) by_group = newest_rule(tx, "group", *group, date);
    // The setting only decides which rule is preferred; the other still applies when the preferred
    // one is absent.
    const auto& rule = group_first ? (by_group ? by_group : by_product) : (by_product ? by_product : by_group);
    if (!rule) continue;
    // A "pct" rule works on the line without VAT: 1,100,000 including 100,000 VAT at 2 gives
    // 20,000. Any other type pays its value per base unit, so 500 on 24 base units gives 12,000.
    const double amount = rule->type == "pct"
                              ? line.f64(4) * rule->value / 100
                              : rule->value * master::to_base_quantity(tx, product_id, line.str(3), line.f64(2));
    // Written as a negated comparison so that a NaN amount is skipped too. Negative amounts beyond
    // the threshold are stored.
    if (!(std::fabs(amount) > kCommissionEps)) continue;
    tx.exec("INSERT INTO sale_commissions (id, sale_order_id, sale_order_item_id, employee_id, product_id, amount, "
            "created_at) VALUES ($1, $2, $3, $4, $5, $6, $7)",
            {new_ulid(), order_id, line.str(0), line.opt_str(6), product_id, amount, now});
  }
}

}  // namespace korvani::sales
