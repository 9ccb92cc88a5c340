// The stocktake save: each counted line against the books, the difference booked in or out at
// the cost the line rule chooses. An edit rewrites the whole stocktake under its id and number.
#include <cmath>
#include <deque>
#include <limits>
#include <map>
#include <set>

#include "server/access/checks.h"
#include "server/app_state.h"
#include "server/db/pool.h"
#include "server/db/settings.h"
#include "server/error.h"
#include "server/ids.h"
#include "server/inventory/common.h"
#include "server/inventory/records.h"
#include "server/inventory/stocktakes.h"
#include "server/inventory/surplus_cost.h"
#include "server/rules/daily_lock.h"
#include "server/rules/numbering.h"
#include "server/rules/period_lock.h"
#include "server/stock/cost_mode.h"
#include "server/stock/future_guard.h"
#include "server/stock/ledger.h"
#include "server/stock/line_rules.h"
#include "server/text.h"
#include "server/time.h"

namespace korvani::inventory {
namespace {

namespace rec = api::inventory;
using json::Value;

constexpr std::string_view kChangedBeforeEdit = "Phiếu kiểm kê vừa được người khác sửa — tải lại rồi sửa lại.";
// A difference no larger than the spacing of doubles at 1.0 moves no stock.
constexpr double kNoDifference = std::numeric_limits<double>::epsilon();
constexpr double kEmpty = 1e-9;

// A taken-in line plus the caller's cost. The cost stays empty until the save fills it in, and an
// empty one sends a surplus to surplus_cost. lot_view borrows the text of this line's own lot, so
// the view must not outlive the line or a change to it.
struct Line : TakenLine {
  std::optional<double> unit_cost;  // honoured only for callers who may see costs
  std::optional<std::string_view> lot_view() const {
    return lot ? std::optional<std::string_view>(*lot) : std::nullopt;
  }
};

// Every check runs over all lines, in order, before the next check starts; nothing is written.
std::vector<Line> prepare_lines(db::Executor& ex, const rec::CreateAdjustmentRequest& r) {
  // The save later reads lines.front() for the header's warehouse, which needs at least one line.
  if (r.items.empty()) throw AppError::bad_request("Phiếu kiểm kê phải có ít nhất 1 dòng");
  // NaN compares false with everything, so "< 0" alone would let it through; hence the isfinite
  // test. Zero passes.
  for (const auto& item : r.items)
    if (!std::isfinite(item.actual_qty) || item.actual_qty < 0)
      throw AppError::bad_request("Số lượng thực đếm không được âm");
  // The intake entries hold addresses of fields inside r, so r must stay in place until
  // take_in_lines returns.
  std::vector<IntakeLine> intake;
  for (const auto& item : r.items)
    intake.push_back({&item.product_id, &item.lot_serial, &item.warehouse_id, &item.unit, item.actual_qty});
  auto taken = take_in_lines(ex, intake, r.warehouse_id,
                             {"Thiếu kho cho một dòng kiểm kê", "Sản phẩm trên phiếu kiểm kê không tồn tại", "kiểm kê"});
  // Only the TakenLine part is moved over, leaving unit_cost empty. The result must keep one entry
  // per request item in the same order, because the save pairs lines[i] with r.items[i].
  std::vector<Line> lines(taken.size());
  for (std::size_t i = 0; i < lines.size(); ++i) static_cast<TakenLine&>(lines[i]) = std::move(taken[i]);
  // Runs for every caller, before it is known whether the cost will be used.
  for (const auto& item : r.items)
    if (item.unit_cost && (!std::isfinite(*item.unit_cost) || *item.unit_cost < 0))
      throw AppError::bad_request("Đơn giá vốn phần kiểm kê thừa không được âm");
  return lines;
}

// The position just before the stocktake in ledger order, its own movements left out: earlier
// business times count, and at the very same second only documents whose id sorts before it.
stock::ReplayState stock_before_document(db::Executor& ex, const Line& line, std::int64_t date,
                                         const std::string& id) {
  // With date 1000 and id "B", a movement at 999 counts, one at 1000 from document "A" counts, and
  // one at 1000 from "C" does not. A movement without a ref_id compares as the empty string and so
  // counts at the same second. The lot test treats NULL and empty text as one stock.
  const std::string d = stock::movement_effective_date_sql("m");
  const auto dir = stock::movement_direction_sql("m");
  auto r = ex.run("SELECT " + d + ", " + dir.direction + ", " + dir.signed_quantity +
                      ", m.unit_cost FROM inventory_movements m WHERE m.product_id = $1 AND m.warehouse_id = $2 AND "
                      "COALESCE(m.lot_serial, '') = COALESCE($3, '') AND COALESCE(m.ref_id, '') <> $5 AND (" +
                      d + " < $4 OR (" + d + " = $4 AND COALESCE(m.ref_id, '') < $5)) ORDER BY " +
                      stock::movement_replay_order_sql("m"),
                  {line.product_id, line.warehouse_id, line.lot, date, id});
  std::vector<stock::LedgerRow> rows(r.size());
  for (std::size_t i = 0; i < r.size(); ++i)
    rows[i] = {r[i].i64(0), r[i].view(1) == "in", r[i].f64(2), r[i].f64(3)};
  auto anchors = stock::period_anchors(ex, line.product_id, line.warehouse_id, line.lot_view());
  // An anchor whose month ends at or after the stocktake would bring in a position from too late.
  // For date 1000 an anchor at 999 stays and one at 1000 goes.
  std::erase_if(anchors, [&](const stock::CostAnchor& a) { return a.month_end >= date; });
  auto s = stock::replay_anchored(rows, anchors);
  // Under company-wide costing, a line without a lot takes its average from the whole company
  // while the quantity stays the warehouse's own. The replay stops one second earlier, 999 for
  // date 1000; the smallest int64 is kept as it is, since subtracting from it would overflow. A
  // company average of zero or less leaves the warehouse's average.
  if (!line.lot && stock::is_company_cost_scope(ex)) {
    const auto until = date == std::numeric_limits<std::int64_t>::min() ? date : date - 1;
    const double company = stock::company_replay(ex, line.product_id, until).avg_cost;
    if (company > 0) s.avg_cost = company;
  }
  return s;
}

}  // namespace

// An edit calls this twice: once to know what to lock, and again under the locks to see whether
// the stored lines changed meanwhile.
stock::KeySet stocktake_keys(db::Executor& ex, const std::string& id) {
  return stored_document_keys(ex, {"stock_adjustments", "stock_adjustment_items", "adjust_id", "adjustment"}, id);
}

// Input checks and settings are read on the pool first; then one transaction takes the stock
// locks, writes the header, books the lines one by one, recomputes costs and commits. An edit also
// removes its old lines and movements before booking, under the same id and number. The order
// matters: the locks come before the figures they protect are read, and the recompute comes after
// the last movement.
Value save_stock_adjustment(const AppState& app, const std::string& user, const rec::CreateAdjustmentRequest& r,
                            const std::optional<StocktakeEdit>& edit) {
  auto& pool = *app.pool;
  auto lines = prepare_lines(pool, r);
  const std::string header_warehouse = r.warehouse_id && !is_unicode_blank(*r.warehouse_id)
                                           ? *r.warehouse_id
                                           : lines.front().warehouse_id;
  const auto now = unix_now();
  if (edit && pool.query("SELECT 1 FROM stock_adjustments WHERE id = $1", {edit->id}).empty())
    throw AppError::not_found(std::string(kStocktakeNotFound));
  const bool allow_negative = db::get_config_flag(pool, "allow_negative_stock", false);
  const bool last_purchase_first = db::get_config_flag(pool, "kiem_ke_thua_gia_nhap_gan_nhat", true);
  const bool show_cost = access::can_view_finance(pool, user);
  // Without the right to see costs the sent value is dropped without an error, and surplus_cost
  // decides.
  for (std::size_t i = 0; i < lines.size(); ++i)
    if (show_cost) lines[i].unit_cost = r.items[i].unit_cost;

  const std::string id = edit ? edit->id : new_ulid();
  auto tx = pool.begin();
  stock::KeySet old_keys = edit ? stocktake_keys(tx, id) : stock::KeySet{};
  // Locks are per product and warehouse, so lots of one product share a lock. Old and new pairs
  // are taken in one call: an edit that moves a line from warehouse A to B needs both.
  stock::PairSet locked = stock::pairs_of_keys(old_keys);
  for (const auto& line : lines) locked.insert({line.product_id, line.warehouse_id});
  stock::lock_stock_keys(tx, locked);

  std::int64_t date = r.adjust_date.value_or(now);
  std::string number;
  std::optional<stock::StockSnapshot> snapshot;
  // Edit only: the stored system quantities per key, first to first, when the date stays.
  std::map<stock::StockKey, std::deque<double>> kept;
  if (edit) {
    rules::check_doc_version(tx, "stock_adjustments", "adjust_no", id, edit->expected_updated_at, kStocktakeLabel);
    // The lines may have changed between the first read and the locks: the stored keys again.
    old_keys = stocktake_keys(tx, id);
    // A stored line that appeared after the first read may belong to a pair that is not locked, so
    // the edit stops here, before anything is deleted.
    require_keys_locked(old_keys, locked, kChangedBeforeEdit);
    const auto stored = tx.exec("SELECT adjust_no, COALESCE(updated_at, created_at), adjust_date FROM "
                                "stock_adjustments WHERE id = $1",
                                {id});
    const auto row = stored[0];
    number = row.str(0);
    const std::int64_t previous = row.i64(1);
    const std::int64_t stored_date = row.i64(2);
    // Both dates are checked, the stored one and the new one, since an edit changes the stock of
    // the day it leaves as well as of the day it enters.
    rules::check_period_lock(tx, stored_date);
    rules::check_daily_lock(tx, user, kStocktakeVoucherType, id, stored_date);
    date = r.adjust_date.value_or(stored_date);
    rules::check_period_lock(tx, date);
    rules::check_daily_lock(tx, user, kStocktakeVoucherType, id, date);
    // Always later than the previous stamp, unless that is already the largest int64, so two edits
    // within one second still get different versions: previous 500 and now 500 give 501.
    const std::int64_t stamp = std::max(previous == INT64_MAX ? previous : previous + 1, now);
    // Taken before the deletes, over old and new keys, so that check_future_stock can compare
    // against the stock as it was before the edit.
    stock::KeySet guard = old_keys;
    for (const auto& line : lines) guard.insert(line.key());
    snapshot = stock::take_stock_snapshot(tx, guard);
    // With the date unchanged, lines keep the system quantity they were first counted against.
    // This must be read before the lines are deleted below. Stored rows for one key queue up in id
    // order: with 10 then 7 stored, the first new line of that key gets 10 and the second 7.
    if (stored_date == date)
      for (auto s : tx.exec("SELECT i.product_id, COALESCE(NULLIF(TRIM(i.warehouse_id), ''), a.warehouse_id), "
                            "COALESCE(TRIM(i.lot_serial), ''), i.system_qty FROM stock_adjustment_items i JOIN "
                            "stock_adjustments a ON a.id = i.adjust_id WHERE i.adjust_id = $1 ORDER BY i.id",
                            {id}))
        kept[{s.str(0), s.str(1), s.str(2)}].push_back(s.f64(3));
    tx.exec("DELETE FROM inventory_movements WHERE ref_type = 'adjustment' AND ref_id = $1", {id});
    tx.exec("DELETE FROM stock_adjustment_items WHERE adjust_id = $1", {id});
    // Takes the old booking out of the costs before the new lines are weighed against the books.
    stock::recompute_stock_cost_for_keys(tx, old_keys);
    tx.exec("UPDATE stock_adjustments SET adjust_date = $2, warehouse_id = $3, note = $4, updated_at = $5 WHERE id = $1",
            {id, date, header_warehouse, r.note, stamp});
  } else {
    // The locks on the date are checked before a number is drawn, so a refused date does not ask
    // for one.
    rules::check_period_lock(tx, date);
    rules::check_daily_lock(tx, user, kStocktakeVoucherType, id, date);
    number = rules::next_document_number(tx, "KK", date);
    tx.exec("INSERT INTO stock_adjustments (id, adjust_no, adjust_date, warehouse_id, note, created_by, created_at) "
            "VALUES ($1,$2,$3,$4,$5,$6,$7)",
            {id, number, date, header_warehouse, r.note, user, now});
  }

  // Starting from the old keys makes sure that a stock whose line was dropped in the edit is
  // recomputed too.
  stock::KeySet touched = old_keys;
  std::map<stock::StockKey, double> earlier;  // edit only: differences already booked per key
  for (const auto& line : lines) {
    const auto key = line.key();
    stock::ReplayState books;
    if (edit) {
      books = stock_before_document(tx, line, date, id);
    } else {
      auto at = average_cost_at(tx, line.product_id, line.warehouse_id, line.lot_view(), date, now);
      books = {at.quantity, at.unit_cost};
    }
    double system = books.quantity;
    // A kept quantity wins over the replayed one and is used up once. Further lines of the same
    // key fall through to the books.
    if (auto it = kept.find(key); it != kept.end() && !it->second.empty()) {
      system = it->second.front();
      it->second.pop_front();
    } else if (edit) {
      // stock_before_document leaves this document's own movements out, so earlier lines of the
      // same key are added by hand. With 10 on the books, a first count of 7 gives -3; a second
      // count of 5 then starts from 7 and gives -2.
      system += earlier[key];
    }
    const double diff = line.base_quantity - system;
    if (edit) earlier[key] += diff;
    double unit_cost = books.avg_cost;
    if (diff > 0)
      unit_cost = line.unit_cost ? *line.unit_cost
                                 : surplus_cost(tx, line.product_id, line.warehouse_id, date, system, books.avg_cost,
                                                last_purchase_first)
                                       .unit_cost;
    // Written even when the count matches, so the document keeps every counted line. Only the
    // stock and movement writes below depend on a difference.
    tx.exec("INSERT INTO stock_adjustment_items (id, adjust_id, product_id, system_qty, actual_qty, diff_qty, "
            "unit_cost, lot_serial, warehouse_id, unit) VALUES ($1,$2,$3,$4,$5,$6,$7,$8,$9,$10)",
            {new_ulid(), id, line.product_id, system, line.base_quantity, diff, unit_cost, line.lot, line.warehouse_id,
             line.stored_unit});
    if (std::fabs(diff) <= kNoDifference) continue;
    auto changed = tx.exec("UPDATE inventory SET quantity = quantity + $4 WHERE product_id = $1 AND warehouse_id = $2 "
                           "AND COALESCE(lot_serial, '') = $3 RETURNING id",
                           {line.product_id, line.warehouse_id, key.lot_serial, diff});
    // No inventory row exists yet for this stock, so a surplus opens one with the difference as
    // its quantity and the chosen cost as its average.
    if (changed.empty() && diff > 0)
      tx.exec("INSERT INTO inventory (id, product_id, warehouse_id, lot_serial, quantity, avg_cost) VALUES "
              "($1,$2,$3,$4,$5,$6)",
              {new_ulid(), line.product_id, line.warehouse_id, line.lot, diff, unit_cost});
    // The quantity is stored without a sign and the type gives the direction: a difference of -3
    // becomes "out" with 3. created_at is the time of saving; the business date stays on the
    // stocktake's header.
    tx.exec("INSERT INTO inventory_movements (id, product_id, warehouse_id, lot_serial, movement_type, quantity, "
            "unit_cost, ref_type, ref_id, created_at) VALUES ($1,$2,$3,$4,$5,$6,$7,'adjustment',$8,$9)",
            {new_ulid(), line.product_id, line.warehouse_id, line.lot, diff > 0 ? "in" : "out", std::fabs(diff),
             unit_cost, id, now});
    touched.insert(key);
  }
  stock::recompute_stock_cost_for_keys(tx, touched);
  // The snapshot exists only for an edit, so a new stocktake skips this check. It runs before the
  // commit, so an error here leaves the stored stocktake as it was.
  if (snapshot) stock::check_future_stock(tx, *snapshot, "sửa phiếu kiểm kê", allow_negative);
  tx.commit();
  return Value::object({{"data", Value::object({{"id", id}, {"adjust_no", number}})}});
}

}  // namespace korvani::inventory
