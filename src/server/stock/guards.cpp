/*
 * Detects outflows that a change leaves without stock and turns them into refusals that name the
 * position and the documents involved. Two views are tested: the ledger replayed in order, which
 * finds a dip in the past even when today's total is fine, and the sum of the inventory rows.
 * Figures read before the change are passed back in after it, so that deficits which were already
 * there can be told apart from new ones.
 */
#include "server/stock/guards.h"

#include "server/master/warehouse_stock.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "server/db/pool.h"
#include "server/error.h"
#include "server/stock/blockers.h"
#include "server/stock/db_step.h"
#include "server/stock/ledger.h"
#include "server/text.h"
#include "server/time.h"

namespace korvani::stock {
namespace {

// Slack for floating-point residue, so that a balance a hair under zero does not count as
// negative.
constexpr double kBelowZero = 0.000001;

// Built on first use and then reused. load_stock_ledger reads the columns by position, so their
// order here must match it. The sort order matters too, since the running balances depend on it.
const std::string& stock_ledger_sql() {
  static const std::string sql =
      "SELECT CASE WHEN m.movement_type = 'in' THEN m.quantity ELSE -m.quantity END::FLOAT8, (" +
      movement_effective_date_sql("m") +
      ")::BIGINT, COALESCE(m.ref_type, ''), COALESCE(m.ref_id, '') FROM inventory_movements m WHERE m.product_id = "
      "$1 AND m.warehouse_id = $2 AND COALESCE(m.lot_serial, '') = $3 ORDER BY " +
      movement_replay_order_sql("m");
  return sql;
}

std::vector<double> deltas_of(const std::vector<LedgerEntry>& ledger) {
  std::vector<double> out;
  out.reserve(ledger.size());
  for (const auto& e : ledger) out.push_back(e.delta);
  return out;
}

std::string lot_part(const StockKey& k) { return k.lot_serial.empty() ? "" : " (lô " + k.lot_serial + ")"; }

std::string day_text(std::int64_t t) {
  // A time of zero or less is no real date and is shown as the opening of the period.
  if (t <= 0) return "đầu kỳ";
  auto d = business_date(t);
  return d ? format_day_month_year(*d) : std::string();
}

}  // namespace

// An aggregate without GROUP BY returns one row even when nothing matches, so taking row 0 is
// valid and an unknown position counts as 0.
double position_on_hand(db::Executor& ex, const StockKey& key) {
  return detail::db_step([&] {
    return ex
        .run("SELECT COALESCE(SUM(quantity),0)::FLOAT8 FROM inventory WHERE product_id = $1 AND warehouse_id = $2 AND "
             "COALESCE(lot_serial,'') = $3",
             {key.product_id, key.warehouse_id, key.lot_serial})[0]
        .f64(0);
  });
}

std::vector<LedgerEntry> load_stock_ledger(db::Executor& ex, const StockKey& key) {
  return detail::db_step([&] {
    auto r = ex.run(stock_ledger_sql(), {key.product_id, key.warehouse_id, key.lot_serial});
    std::vector<LedgerEntry> out;
    out.reserve(r.size());
    for (auto row : r) out.push_back({row.f64(0), row.i64(1), row.str(2), row.str(3)});
    return out;
  });
}

// Runs the balance from zero and reports nothing unless it falls below the start. For deltas 5,
// -8, 4, -2 and start 0 the balances are 5, -3, 1, -1: the first crossing is index 1, the points
// are (1, 3) and (3, 1), and the deficit is 3.
std::optional<NegativePoints> find_negative_points(std::span<const double> deltas, double start) {
  if (deltas.empty()) return std::nullopt;
  // A positive start counts as zero; a negative one lowers the bar, so an old deficit is accepted
  // down to its former depth.
  const double threshold = std::min(start, 0.0) - kBelowZero;
  double balance = 0, lowest = 0;
  std::optional<std::size_t> first;
  std::vector<std::pair<std::size_t, double>> points;
  for (std::size_t i = 0; i < deltas.size(); ++i) {
    const double d = deltas[i];
    const double b = balance + d;
    if (!first && b < threshold) first = i;
    if (d < 0 && b < -kBelowZero) {
      // An outflow is short by the part that stock did not cover, at most its own size: taking 8
      // from 5 leaves 3 uncovered, while taking 2 at a balance of -4 is short by the full 2.
      const double shortfall = std::max(0.0, std::min(-d, -b));
      if (shortfall > kBelowZero) points.emplace_back(i, shortfall);
    }
    lowest = std::min(lowest, b);
    balance = b;
  }
  if (!first) return std::nullopt;
  NegativePoints out;
  out.first_crossing = *first;
  // Shortfalls before the first crossing belong to a deficit the start already allows, so they are
  // left out.
  for (const auto& p : points)
    if (p.first >= *first) out.points.push_back(p);
  out.deficit = -lowest;
  return out;
}


// Keys are tested in map order and the first failing one throws, so the refusal describes a single
// position. The ledger is read afresh and must already contain the change.
void check_negative_after_edit(db::Executor& ex, std::string_view action, const StockMap& starts) {
  for (const auto& [key, start] : starts) {
    auto ledger = load_stock_ledger(ex, key);
    auto deltas = deltas_of(ledger);
    auto found = find_negative_points(deltas, start);
    if (!found) continue;

    auto product = product_code_name_unit(ex, key.product_id);
    auto warehouse = warehouse_name_or_deleted(ex, key.warehouse_id);
    struct Group {
      std::string ref_type, ref_id;
      double sum = 0;
    };
    // Groups keep the order in which documents first appear in the ledger, so the message names
    // the earliest ones first.
    std::vector<Group> groups;
    for (const auto& [index, shortfall] : found->points) {
      const auto& e = ledger[index];
      auto it = std::find_if(groups.begin(), groups.end(),
                             [&](const Group& g) { return g.ref_type == e.ref_type && g.ref_id == e.ref_id; });
      if (it == groups.end())
        groups.push_back({e.ref_type, e.ref_id, shortfall});
      else
        it->sum += shortfall;
    }
    std::vector<DocRef> refs;
    std::string named;
    // The text names at most ten documents; the remainder is given as a count below.
    for (std::size_t i = 0; i < groups.size() && i < 10; ++i) {
      const auto& g = groups[i];
      if (i) named += ", ";
      const std::string qty = master::stock_quantity_text(g.sum) + " " + product.unit;
      if (auto meta = movement_ref_meta(g.ref_type)) {
        auto no = lookup_doc_no(ex, meta->table, meta->number_column, g.ref_id).value_or(g.ref_id);
        named += std::string(meta->label) + " [" + no + "] (" + qty + ")";
        refs.push_back(make_doc_ref(g.ref_type, g.ref_id, no));
      } else {
        // An entry of an uncatalogued type is mentioned in the text but adds no reference, as
        // there is no document number to look up.
        named += "bút toán " + g.ref_type + " (" + qty + ")";
      }
    }
    if (groups.size() > 10) named += " và " + std::to_string(groups.size() - 10) + " chứng từ khác";
    // The list can be empty when the crossing was made by an outflow too small to count as a
    // shortfall.
    const std::string do_part = groups.empty() ? "" : " do " + named;
    throw AppError::blocked("Không thể " + std::string(action) + ": sau thay đổi, kho " + warehouse + " sẽ âm " +
                                master::stock_quantity_text(found->deficit) + " " + product.unit + " " + product.code +
                                " – " + product.name + lot_part(key) + " từ ngày " +
                                day_text(ledger[found->first_crossing].time) + do_part +
                                ". Hãy xử lý các chứng từ xuất này trước.",
                            std::move(refs));
  }
}

// Just the keys of the removals are used. The minimum starts from zero, so it is never positive
// even for a ledger that stays above it.
InboundRemovalCheck check_stock_after_inbound_removal(db::Executor& ex, const StockMap& removals) {
  InboundRemovalCheck out;
  for (const auto& [key, removed] : removals) {
    out.on_hand[key] = position_on_hand(ex, key);
    double balance = 0, lowest = 0;
    for (const auto& e : load_stock_ledger(ex, key)) {
      balance += e.delta;
      lowest = std::min(lowest, balance);
    }
    out.minimum[key] = lowest;
  }
  return out;
}

void removed_inbound_refusal(db::Executor& ex, std::string_view action, const StockMap& on_hand_before,
                             const StockMap& removals) {
  // The ledger test goes first because its refusal names the documents to deal with; the on-hand
  // test below catches what the replay lets through.
  check_negative_after_edit(ex, action, on_hand_before);
  for (const auto& [key, before] : on_hand_before) {
    const double now = position_on_hand(ex, key);
    if (!(now < -kBelowZero && now < before - kBelowZero)) continue;
    auto it = removals.find(key);
    const double x = it == removals.end() ? 0.0 : it->second;
    // The part of the removed quantity that remaining stock could not give back: removing 10 with
    // 4 on hand before the change means 6 of 10 were issued. The outer limits keep the figure
    // between zero and the removed quantity.
    const double issued = std::min(std::max(x, 0.0), std::max(0.0, x - std::max(before, 0.0)));
    auto product = product_code_name_unit(ex, key.product_id);
    auto warehouse = warehouse_name_or_deleted(ex, key.warehouse_id);
    throw AppError::bad_request("Đã xuất " + format_quantity(issued) + "/" + format_quantity(x) + " " + product.unit +
                                " " + product.code + " – " + product.name + lot_part(key) + " từ kho " + warehouse +
                                " (tồn còn " + format_quantity(std::max(before, 0.0)) + "), không thể " +
                                std::string(action) + ": tồn sẽ âm " + format_quantity(-now) +
                                ". Hãy xử lý chứng từ xuất (bán/chuyển kho/xuất huỷ) trước.");
  }
}

}  // namespace korvani::stock
