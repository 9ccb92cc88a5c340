/*
 * Converts quantities and prices between a product's units and uses that to bring stored deposits
 * up to date. unit_factor_to_base is the shared step: the legacy allocation calls it inside its
 * own transaction, for the deposit item's unit and again for the sale lines it examines, so that
 * both sides can be compared. The hold backfill takes its length from the setting and may run
 * repeatedly, since it fills only empty hold ends. The allocation is guarded by a marker row in
 * app_config instead.
 */
#include "server/db/deposit_data.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <string>

#include "server/db/pool.h"
#include "server/text.h"

namespace korvani::db {
namespace {

constexpr double kQuantityEps = 1e-9;
constexpr double kFactorEps = 1e-12;
constexpr double kPriceLeeway = 0.5;

// A signed decimal whole number, the sign optional; nothing for any other text or an overflow.
std::optional<std::int64_t> parse_whole(std::string_view text) {
  // from_chars takes a '-' but no '+', so the plus is stripped here; "+-5" is refused, or it would
  // read as -5.
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    if (!text.empty() && text.front() == '-') return std::nullopt;
  }
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The end check refuses trailing text: "60.5" stops at the point and gives nothing.
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

}  // namespace

std::optional<double> unit_factor_to_base(Executor& db, std::string_view product_id, std::string_view unit) {
  const std::string wanted = trimmed(unit);
  if (wanted.empty()) return 1.0;
  auto product = db.run("SELECT unit FROM products WHERE id = $1", {product_id});
  if (!product.empty() && trimmed(product[0].view(0)) == wanted) return 1.0;
  auto rows = db.run("SELECT conversion_factor FROM product_units WHERE product_id = $1 AND unit_name = $2 LIMIT 1",
                     {product_id, wanted});
  if (rows.empty()) return std::nullopt;
  auto factor = rows[0].opt_f64(0);
  // Written as !(x > 0) so that NaN is refused too.
  if (!factor || !(*factor > 0) || !std::isfinite(*factor)) return std::nullopt;
  return *factor;
}

std::int64_t deposit_price_hold_days(Executor& db) noexcept {
  try {
    auto rows = db.run("SELECT value FROM app_config WHERE key = 'deposit_price_hold_days'");
    if (rows.empty() || rows[0].is_null(0)) return kDefaultPriceHoldDays;
    auto days = parse_whole(trimmed(rows[0].view(0)));
    if (!days || *days <= 0) return kDefaultPriceHoldDays;
    return *days > kMaxPriceHoldDays ? kMaxPriceHoldDays : *days;
  } catch (...) {
    return kDefaultPriceHoldDays;
  }
}

void fill_deposit_price_hold(Pool& pool) {
  const std::int64_t seconds = deposit_price_hold_days(pool) * 86400;
  // An end once set is kept, even when the setting changes later.
  pool.query(
      "UPDATE deposits SET price_hold_until = GREATEST(deposit_date, FLOOR(EXTRACT(EPOCH FROM NOW()))::BIGINT) + $1 "
      "WHERE price_hold_until IS NULL",
      {seconds});
}

void allocate_legacy_deposit_quantities(Pool& pool) {
  constexpr std::string_view kMarker = "mig_deposit_qty_v1";
  if (!pool.query("SELECT value FROM app_config WHERE key = $1", {kMarker}).empty()) return;
  auto tx = pool.begin();
  // The schema lock keeps two runs on one database (a restore's beside another) apart.
  tx.exec("SELECT pg_advisory_xact_lock(7432076)");
  // Asked again under the lock: another run may have finished while this one waited.
  if (!tx.exec("SELECT value FROM app_config WHERE key = $1", {kMarker}).empty()) return;
  // Reading the unit through to_jsonb gives NULL, not an error, on a table without that column.
  auto items = tx.exec(R"SQL(
SELECT di.id, di.product_id, di.unit_price, di.quantity, to_jsonb(di) ->> 'unit', d.entity_id, d.created_at,
       COALESCE((SELECT SUM(soi.deposit_base_qty) FROM sale_order_items soi WHERE soi.deposit_item_id = di.id), 0)
  FROM deposit_items di JOIN deposits d ON d.id = di.deposit_id
 WHERE d.direction = 'received'
 ORDER BY d.deposit_date, d.created_at, d.id, di.id)SQL");
  for (auto item : items) {
    const std::string item_id = item.str(0), product_id = item.str(1);
    const double item_price = item.f64(2);
    const std::string item_unit = trimmed(item.view(4));
    double item_factor = 1;
    if (!item_unit.empty()) {
      auto f = unit_factor_to_base(tx, product_id, item_unit);
      if (!f) continue;
      item_factor = *f;
    }
    // In base units: 5 boxes of 12 with 24 already drawn leave 36 open.
    double open = item.f64(3) * item_factor - item.f64(7);
    if (!(open > kQuantityEps)) continue;
    // Runs anew for each item, so lines linked to an earlier item no longer appear.
    auto lines = tx.exec(R"SQL(
SELECT soi.id, soi.quantity, COALESCE(soi.unit, ''), soi.unit_price
  FROM sale_order_items soi JOIN sale_orders so ON so.id = soi.sale_order_id
 WHERE so.customer_id = $1 AND soi.product_id = $2 AND soi.deposit_item_id IS NULL AND soi.quantity > 0
   AND so.created_at >= $3
 ORDER BY so.order_date, so.created_at, soi.id)SQL",
                         {item.str(5), product_id, item.i64(6)});
    for (auto line : lines) {
      if (!(open > kQuantityEps)) break;
      auto line_factor = unit_factor_to_base(tx, product_id, line.view(2));
      if (!line_factor) continue;
      double price = item_price;
      // A price of 120 per box of 12 becomes 10 for a line sold by the piece. An item without a
      // unit matches only lines whose factor is 1.
      if (!item_unit.empty())
        price = item_price / item_factor * *line_factor;
      else if (!(std::fabs(*line_factor - 1) < kFactorEps))
        continue;
      if (std::fabs(line.f64(3) - price) > kPriceLeeway) continue;
      // A line of 36 against 20 open takes 20 and stays linked to this item alone.
      const double take = std::min(*line_factor * line.f64(1), open);
      tx.exec("UPDATE sale_order_items SET deposit_item_id = $1, deposit_base_qty = $2 WHERE id = $3",
              {item_id, take, line.str(0)});
      open -= take;
    }
  }
  // Committed with the links, so a failure leaves neither and the next run starts over.
  tx.exec(
      "INSERT INTO app_config (key, value, updated_at) VALUES ($1, '1', EXTRACT(EPOCH FROM NOW())::BIGINT) "
      "ON CONFLICT (key) DO NOTHING",
      {kMarker});
  tx.commit();
}

}  // namespace korvani::db
