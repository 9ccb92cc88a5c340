/*
 * Values sale and purchase returns, posts them to stock, and undoes them again on the stock rows
 * and the source order. A ReturnKind supplies the SQL names and texts, so one query body serves
 * both kinds. The posting functions write inventory_movements under the return's id, and the
 * reversal, the returnable quantities and the edit lock read those rows back. Reversal deletes the
 * movements, so whatever needs them has to read them first. Stored values are reliable for an edit
 * only once lock_return_for_edit holds the row in the same transaction.
 */
#include "server/returns/engine.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "server/db/pool.h"
#include "server/error.h"
#include "server/ids.h"
#include "server/master/lookups.h"
#include "server/master/units.h"
#include "server/stock/cost_mode.h"
#include "server/stock/guards.h"
#include "server/stock/ledger.h"
#include "server/text.h"

namespace korvani::returns {

// Initialised by position, and every field is a string_view, so two swapped entries still compile
// and surface only as wrong SQL or wrong messages. The names are concatenated into query text and
// must never come from input. The ref type has to equal the 'sale_return' literal in
// post_return_in, or returned quantities would not find the postings.
const ReturnKind kSaleReturn{"sale_returns",   "sale_return_items", "sale_return_id", "unit_price",
                             "sale_return",    "sale_orders",       "sale_order_items", "sale_order_id",
                             "TH",             "Không tìm thấy phiếu trả hàng", "Phiếu trả hàng", "Đơn bán gốc"};
// Its ref type must likewise equal the 'purchase_return' literal that post_return_out writes.
const ReturnKind kPurchaseReturn{"purchase_returns", "purchase_return_items", "purchase_return_id", "cost_price",
                                 "purchase_return",  "purchase_orders",       "purchase_order_items",
                                 "purchase_order_id", "TP", "Không tìm thấy phiếu trả hàng NCC",
                                 "Phiếu trả hàng NCC", "Đơn mua gốc"};

namespace {

// An empty lot becomes SQL NULL, so "no lot" is stored in one form. Nothing is trimmed here: a lot
// made of spaces passes through unchanged.
std::optional<std::string> lot_param(const std::optional<std::string>& lot) {
  if (!lot || lot->empty()) return std::nullopt;
  return lot;
}

// Quantities are added rather than assigned because trimming can merge rows: "A1" with 2 and "A1 "
// with 3 end up as one position holding 5.
stock::StockMap movements_of_type(db::Executor& ex, std::string_view ref_type, std::string_view ref_id,
                                  std::string_view type) {
  stock::StockMap out;
  for (auto row : ex.run("SELECT product_id, warehouse_id, lot_serial, quantity FROM inventory_movements WHERE "
                         "ref_type = $1 AND ref_id = $2 AND movement_type = $3",
                         {ref_type, ref_id, type}))
    out[{row.str(0), row.str(1), trimmed(row.str(2))}] += row.f64(3);
  return out;
}

}  // namespace

double unit_factor(db::Executor& ex, std::string_view product_id, const std::optional<std::string>& unit) {
  if (!unit) return 1;
  const auto name = trimmed(*unit);
  if (name.empty()) return 1;
  try {
    // Converting a quantity of 1 yields the factor itself: a box declared as 12 pieces gives 12.
    return master::to_base_quantity(ex, product_id, name, 1);
  } catch (...) {
    return 1;
  }
}

// For price 10.004 and candidates 10.00 and 10.01 the distances are 0.004 and 0.006, so the result
// is 10.00. The strict comparison with the best distance is what keeps the first of two equally
// near candidates.
double snap_price(std::span<const double> candidates, double price) {
  std::optional<double> best;
  double best_distance = 0;
  for (double c : candidates) {
    if (!std::isfinite(c)) continue;
    const double d = std::fabs(price - c);
    // Written as a negation so that a NaN distance is skipped as well; a NaN price therefore comes
    // back unchanged.
    if (!(d < 0.01)) continue;
    if (!best || d < best_distance) {
      best = c;
      best_distance = d;
    }
  }
  return best.value_or(price);
}

// Each line is rounded before it is summed, so the result can differ from rounding the total once.
// Quantity 3 at 33.5 is 100.5, rounded to 101; VAT of 10% is 10.1, rounded to 10; the line adds
// 101 net and 111 gross. A missing VAT rate counts as 0.
ReturnValue standalone_return_value(std::span<const ValueRow> lines) {
  ReturnValue out;
  for (const auto& line : lines) {
    const double vat = std::clamp(line.vat_pct.value_or(0), 0.0, 100.0);
    const double gross = std::round(line.quantity * line.price);
    const double tax = std::round(vat * gross / 100);
    out.net += gross;
    out.gross += gross + tax;
  }
  return out;
}

// Order matters: the discount is rounded and subtracted first, and VAT is taken on what is left.
// For 2 × 1005 at 5% discount and 10% VAT: 2010, discount 100.5 → 101, net 1909, VAT 190.9 → 191,
// gross 2100. Rates are used as given, without clamping, and the lines' own vat_pct is not read.
ReturnValue value_at_order_rates(std::span<const ValueRow> lines,
                                 const std::function<DiscountVat(const std::string&)>& rates) {
  ReturnValue out;
  for (const auto& line : lines) {
    const auto [discount, vat] = rates(line.product_id);
    const double gross = std::round(line.quantity * line.price);
    const double net = gross - std::round(gross * discount / 100);
    const double tax = std::round(vat * net / 100);
    out.net += net;
    out.gross += net + tax;
  }
  return out;
}

ReturnValue sale_return_cuts(db::Executor& ex, std::string_view sale_order_id, std::span<const ValueRow> lines) {
  return value_at_order_rates(lines, [&](const std::string& product_id) {
    // An aggregate without GROUP BY yields exactly one row even when nothing matches, so
    // row_rows[0] exists and a product absent from the order gets 0 and 0. The query runs once per
    // return line.
    const auto row_rows = ex.run("SELECT COALESCE(MAX(discount_pct), 0)::float8, COALESCE(MAX(vat_pct), 0)::float8 FROM "
                                 "sale_order_items WHERE sale_order_id = $1 AND product_id = $2",
                                 {sale_order_id, product_id});
    auto row = row_rows[0];
    return DiscountVat{row.f64(0), row.f64(1)};
  });
}

double net_part_of(double amount, const ReturnValue& cuts) {
  // With cuts of 2000 net and 2200 gross, an amount of 1100 is half the gross and gives 1000. The
  // cap at 1 holds the result to the lines' net when the amount exceeds their gross, and the
  // threshold avoids dividing by zero.
  return cuts.gross > 1e-9 ? std::min(amount / cuts.gross, 1.0) * cuts.net : cuts.net;
}

double implied_discount_pct(double base_sum, double after_sum) {
  if (std::fabs(base_sum) <= 1e-9) return 0;
  const double d = (1 - after_sum / base_sum) * 100;
  // A sum after discount that is above the base would give a negative discount, which becomes 0,
  // as does NaN. A base of 1000 and 900 after it give 10.
  if (!(d > 0)) return 0;
  return std::min(d, 100.0);
}

// Working from sums weights the discount by line value when the product is on several lines: 100
// undiscounted plus 300 reduced to 240 is 400 against 340, so 15%. The VAT amount is subtracted
// from line_total so that both sums exclude tax.
DiscountVat purchase_line_discount_vat(db::Executor& ex, std::string_view purchase_order_id,
                                       std::string_view product_id) {
  const auto row_rows = ex.run("SELECT COALESCE(SUM(quantity * unit_price), 0)::float8, COALESCE(SUM(line_total - vat_amount), "
                    "0)::float8, COALESCE(MAX(vat_pct), 0)::float8 FROM purchase_order_items WHERE purchase_order_id "
                    "= $1 AND product_id = $2",
                    {purchase_order_id, product_id});

  auto row = row_rows[0];
  return {implied_discount_pct(row.f64(0), row.f64(1)), row.f64(2)};
}

// Lots are left out on purpose of the comparison in lock_return_for_edit, which checks these pairs
// against the locked ones.
stock::PairSet movement_stock_keys(db::Executor& ex, std::string_view ref_type, std::string_view ref_id) {
  stock::PairSet out;
  for (auto row : ex.run("SELECT DISTINCT product_id, warehouse_id FROM inventory_movements WHERE ref_type = $1 AND "
                         "ref_id = $2",
                         {ref_type, ref_id}))
    out.insert({row.str(0), row.str(1)});
  return out;
}

stock::StockMap inbound_movements(db::Executor& ex, std::string_view ref_type, std::string_view ref_id) {
  return movements_of_type(ex, ref_type, ref_id, "in");
}
stock::StockMap outbound_movements(db::Executor& ex, std::string_view ref_type, std::string_view ref_id) {
  return movements_of_type(ex, ref_type, ref_id, "out");
}

void reverse_doc_movements(db::Tx& tx, std::string_view ref_type, std::string_view ref_id) {
  // Collected during the loop because the movements are gone by the time the positions are
  // recomputed.
  stock::KeySet keys;
  for (auto row : tx.exec("SELECT product_id, warehouse_id, lot_serial, movement_type, quantity, "
                          "COALESCE(unit_cost, 0)::float8 FROM inventory_movements WHERE ref_type = $1 AND ref_id = $2",
                          {ref_type, ref_id})) {
    const auto product = row.str(0), warehouse = row.str(1);
    const auto lot = row.opt_str(2);
    keys.insert({product, warehouse, lot.value_or("")});
    const double q = row.f64(4);
    // Putting issued goods back changes only the quantity and leaves avg_cost alone. Any type
    // other than 'out' is handled as inbound.
    if (row.view(3) == "out") {
      tx.exec("UPDATE inventory SET quantity = quantity + $1 WHERE product_id = $2 AND warehouse_id = $3 AND "
              "COALESCE(lot_serial, '') = COALESCE($4::text, '')",
              {q, product, warehouse, lot});
    } else {
      // Takes the receipt's value out of the average: 10 on hand at 110, less 5 received at 120,
      // leaves (1100 − 600) ÷ 5 = 100. Both assignments see the quantity from before the update.
      // When almost nothing or less than nothing remains, the old average stays, which avoids
      // dividing by zero.
      tx.exec("UPDATE inventory SET avg_cost = CASE WHEN quantity - $1 > 0.0000001 THEN (avg_cost * quantity - $5 * "
              "$1) / (quantity - $1) ELSE avg_cost END, quantity = quantity - $1 WHERE product_id = $2 AND "
              "warehouse_id = $3 AND COALESCE(lot_serial, '') = COALESCE($4::text, '')",
              {q, product, warehouse, lot, row.f64(5)});
    }
  }
  // Must follow the loop, which reads these rows, and precede the recompute, so that the positions
  // are rebuilt without them.
  tx.exec("DELETE FROM inventory_movements WHERE ref_type = $1 AND ref_id = $2", {ref_type, ref_id});
  stock::recompute_stock_cost_for_keys(tx, keys);
}

void post_return_in(db::Tx& tx, std::string_view product_id, std::string_view warehouse_id,
                    const std::optional<std::string>& lot, double quantity, double unit_cost,
                    std::string_view ref_id, std::int64_t now) {
  const auto l = lot_param(lot);
  // Creates the position or blends the cost into it: 10 at 100 plus 5 at 130 gives 1650 ÷ 15 =
  // 110. The conflict target needs a unique index on the same COALESCE expression; with the bare
  // column, NULL lots would not conflict and each return would add another row. If the resulting
  // quantity is not above zero, the old average is kept.
  tx.exec("INSERT INTO inventory (id, product_id, warehouse_id, lot_serial, quantity, avg_cost) VALUES ($1, $2, $3, "
          "$4, $5, $6) ON CONFLICT (product_id, warehouse_id, COALESCE(lot_serial, '')) DO UPDATE SET avg_cost = CASE "
          "WHEN inventory.quantity + $5 > 0 THEN (inventory.avg_cost * inventory.quantity + $6 * $5) / "
          "(inventory.quantity + $5) ELSE inventory.avg_cost END, quantity = inventory.quantity + $5",
          {new_ulid(), product_id, warehouse_id, l, quantity, unit_cost});
  tx.exec("INSERT INTO inventory_movements (id, product_id, warehouse_id, lot_serial, movement_type, quantity, "
          "unit_cost, ref_type, ref_id, created_at) VALUES ($1, $2, $3, $4, 'in', $5, $6, 'sale_return', $7, $8)",
          {new_ulid(), product_id, warehouse_id, l, quantity, unit_cost, ref_id, now});
}

void post_return_out(db::Tx& tx, std::string_view product_id, std::string_view warehouse_id,
                     const std::optional<std::string>& lot, double quantity, double unit_cost,
                     std::string_view ref_id, std::int64_t now) {
  const auto l = lot_param(lot);
  // The average cost is untouched; unit_cost is recorded only on the movement. The position must
  // already have an inventory row, since an UPDATE creates none. The quantity is passed as
  // positive, and the movement type carries the direction.
  tx.exec("UPDATE inventory SET quantity = quantity - $1 WHERE product_id = $2 AND warehouse_id = $3 AND "
          "COALESCE(lot_serial, '') = COALESCE($4::text, '')",
          {quantity, product_id, warehouse_id, l});
  tx.exec("INSERT INTO inventory_movements (id, product_id, warehouse_id, lot_serial, movement_type, quantity, "
          "unit_cost, ref_type, ref_id, created_at) VALUES ($1, $2, $3, $4, 'out', $5, $6, 'purchase_return', $7, $8)",
          {new_ulid(), product_id, warehouse_id, l, quantity, unit_cost, ref_id, now});
}

double stock_key_avg_cost(db::Executor& ex, std::string_view product_id, std::string_view warehouse_id,
                          const std::optional<std::string>& lot) {
  const auto l = lot_param(lot);
  // Company-wide costing applies only without a lot; a position with a lot goes on to its own row
  // below.
  if (!l && stock::is_company_cost_scope(ex))
    return std::max(stock::current_unit_cost(ex, product_id, warehouse_id, std::nullopt), 0.0);
  auto own = ex.run("SELECT COALESCE(avg_cost, 0)::float8 FROM inventory WHERE product_id = $1 AND warehouse_id = $2 "
                    "AND COALESCE(lot_serial, '') = COALESCE($3::text, '') LIMIT 1",
                    {product_id, warehouse_id, l});
  // A zero or negative own cost counts as unknown and falls through to the warehouse average.
  // There, 10 at 100, 30 at 120 and −5 at 90 give 4600 ÷ 40 = 115, the negative lot being left
  // out. With no lot above zero, the NULLIF makes the quotient NULL and the highest avg_cost is
  // used instead.
  if (!own.empty() && own[0].f64(0) > 0) return own[0].f64(0);
  // Only lots that hold goods weigh in: a lot driven below zero would otherwise blow the
  // average up (or turn it negative).
  auto avg = ex.run("SELECT COALESCE(SUM(quantity * avg_cost) FILTER (WHERE quantity > 0) / NULLIF(SUM(quantity) "
                    "FILTER (WHERE quantity > 0), 0), MAX(avg_cost), 0)::float8 FROM inventory WHERE product_id = $1 "
                    "AND warehouse_id = $2",
                    {product_id, warehouse_id});
  const double v = avg[0].f64(0);
  return std::isfinite(v) && v > 0 ? v : 0;
}

// Because purchases are searched first, an old purchase wins over a newer receipt of another type.
// Movements without a positive cost are passed over, and creation time and id settle equal
// effective dates.
double last_inbound_cost(db::Executor& ex, std::string_view product_id) {
  const std::string order = " ORDER BY " + stock::movement_effective_date_sql("m") +
                            " DESC, m.created_at DESC, m.id DESC LIMIT 1";
  for (std::string_view filter : {" AND m.ref_type = 'purchase'", ""}) {
    auto rows = ex.run(
        "SELECT m.unit_cost::float8 FROM inventory_movements m WHERE m.product_id = $1 AND "
        "m.movement_type = 'in' AND m.unit_cost > 0" +
            std::string(filter) + order,
        {product_id});
    if (!rows.empty()) return rows[0].f64(0);
  }
  return 0;
}

// The lot is not part of the key, so lines of one product with different lots draw on the same
// warehouse quantity.
std::string taken_key(std::string_view product_id, std::string_view warehouse_id) {
  return std::string(product_id) + "|" + std::string(warehouse_id);
}

// Needing 10 from A with 6 and B with 8, when 2 of A are already taken, yields 4 from A and 6 from
// B. Whatever does not fit is left in `remaining` for the caller to judge; `taken` is updated even
// then, so it should not be reused after a rejected attempt.
Allocation allocate_return_quantity(double need, std::span<const Piece> candidates, std::string_view product_id,
                                    std::map<std::string, double>& taken) {
  Allocation out;
  out.remaining = need;
  for (const auto& c : candidates) {
    if (!(out.remaining > kQuantityZero)) break;
    // A reference into the map, so the addition below is what later lines see. A key seen for the
    // first time starts at 0.
    auto& used = taken[taken_key(product_id, c.warehouse_id)];
    const double free = std::max(c.quantity - used, 0.0);
    if (free <= kQuantityZero) continue;
    const double take = std::min(out.remaining, free);
    used += take;
    out.pieces.push_back({c.warehouse_id, take});
    out.remaining -= take;
  }
  return out;
}

std::vector<Piece> returnable_by_warehouse(db::Executor& ex, const ReturnKind& kind, std::string_view order_id,
                                           std::string_view product_id, const std::optional<std::string>& lot) {
  std::optional<std::string> want;
  if (lot && !trimmed(*lot).empty()) want = trimmed(*lot);
  struct Entry {
    std::string warehouse_id;
    double quantity = 0;
    bool holds_lot = false;
  };
  std::vector<Entry> entries;
  // A line with a blank warehouse falls back to the warehouse of the order. The sort fixes the
  // order in which the candidates are later used up.
  auto lines = ex.run(
      "SELECT COALESCE(NULLIF(TRIM(i.warehouse_id), ''), o.warehouse_id), i.unit, i.quantity, "
      "COALESCE(i.lot_serial, '') FROM " +
          std::string(kind.order_items_table) + " i JOIN " + std::string(kind.order_table) + " o ON o.id = i." +
          std::string(kind.order_link_column) + " WHERE i." + std::string(kind.order_link_column) +
          " = $1 AND i.product_id = $2 ORDER BY i.sort_order, i.id",
      {order_id, product_id});
  for (auto row : lines) {
    const auto warehouse = row.str(0);
    // Lines may use different units, so each is converted before adding: 2 boxes of 12 plus 3
    // pieces make 27.
    const double base = master::to_base_quantity(ex, product_id, row.str(1), row.f64(2));
    auto it = std::find_if(entries.begin(), entries.end(), [&](const Entry& e) { return e.warehouse_id == warehouse; });
    if (it == entries.end()) {
      entries.push_back({warehouse, 0, false});
      it = entries.end() - 1;
    }
    it->quantity += base;
    if (want && trimmed(row.str(3)) == *want) it->holds_lot = true;
  }
  // Subtracts what all returns of this order have posted. A return that is being edited counts too
  // until its movements are reversed.
  for (auto row :
       ex.run("SELECT m.warehouse_id, COALESCE(SUM(m.quantity), 0)::float8 FROM inventory_movements m "
              "JOIN " +
                  std::string(kind.table) + " r ON r.id = m.ref_id WHERE m.ref_type = $1 AND r." +
                  std::string(kind.order_link_column) + " = $2 AND m.product_id = $3 GROUP BY m.warehouse_id",
              {kind.ref_type, order_id, product_id})) {
    const auto warehouse = row.str(0);
    // A return posted to a warehouse that is on none of the order's lines reduces nothing here,
    // though returned_base_quantity does count it.
    for (auto& e : entries)
      if (e.warehouse_id == warehouse) e.quantity -= row.f64(1);
  }
  // Stable, so line order survives within both groups. The lot only sets the preference: other
  // warehouses stay in the list, and quantities are not limited to that lot.
  std::stable_partition(entries.begin(), entries.end(), [](const Entry& e) { return e.holds_lot; });
  std::vector<Piece> out;
  // A warehouse that has had more returned than ordered offers 0 instead of a negative quantity.
  for (const auto& e : entries) out.push_back({e.warehouse_id, std::isnan(e.quantity) ? 0 : std::max(e.quantity, 0.0)});
  return out;
}

double returned_base_quantity(db::Executor& ex, const ReturnKind& kind, std::string_view order_id,
                              std::string_view product_id) {
  return ex
      .run("SELECT COALESCE(SUM(m.quantity), 0)::float8 FROM inventory_movements m JOIN " + std::string(kind.table) +
               " r ON r.id = m.ref_id WHERE m.ref_type = $1 AND r." + std::string(kind.order_link_column) +
               " = $2 AND m.product_id = $3",
           {kind.ref_type, order_id, product_id})[0]
      .f64(0);
}

StoredReturn read_stored_return(db::Executor& ex, const ReturnKind& kind, std::string_view id) {
  // Only the sale table is asked for revenue_cut; the typed NULL keeps column 6 in place for
  // purchase returns.
  const bool sale = kind.table == kSaleReturn.table;
  auto rows = ex.run("SELECT return_no, total, COALESCE(updated_at, 0), return_date, ky_tra, " +
                         std::string(kind.order_link_column) + ", " + (sale ? "revenue_cut" : "NULL::float8") +
                         " FROM " + std::string(kind.table) + " WHERE id = $1",
                     {id});
  if (rows.empty()) throw AppError::not_found(std::string(kind.not_found));
  auto row = rows[0];
  StoredReturn out;
  out.return_no = row.str(0);
  out.total = row.f64(1);
  out.updated_at = row.i64(2);
  out.return_date = row.i64(3);
  out.ky_tra = row.opt_bool(4).value_or(false);
  // An empty order id is treated like NULL, so a set order_id is never an empty string.
  if (auto order = row.opt_str(5); order && !order->empty()) out.order_id = order;
  out.revenue_cut = row.opt_f64(6);
  return out;
}

StoredReturn lock_return_for_edit(db::Tx& tx, const ReturnKind& kind, std::string_view id,
                                  std::optional<std::int64_t> expected_updated_at, const stock::PairSet& locked) {
  // Waits for a concurrent transaction holding the row and then keeps others from changing it
  // until this one ends. The values are read only afterwards; reading them earlier could return
  // what that other transaction has just replaced.
  if (tx.exec("SELECT 1 FROM " + std::string(kind.table) + " WHERE id = $1 FOR UPDATE", {id}).empty())
    throw AppError::not_found("Phiếu trả không còn (có thể vừa bị người khác xoá) — tải lại danh sách.");
  auto stored = read_stored_return(tx, kind, id);
  // Without an expected version this check is skipped, but the one on the stock pairs still runs.
  if (expected_updated_at && *expected_updated_at != stored.updated_at)
    throw AppError::conflict("Phiếu " + stored.return_no + " đã được người khác sửa — tải lại phiếu rồi sửa lại.");
  // `locked` may contain more pairs than the return uses. A pair missing from it means that
  // reversing the movements would touch stock the caller has not locked.
  for (const auto& pair : movement_stock_keys(tx, kind.ref_type, id))
    if (!locked.contains(pair))
      throw AppError::conflict("Phiếu " + stored.return_no + " vừa được người khác sửa — tải lại phiếu rồi sửa lại.");
  return stored;
}

void check_return_line_units(db::Executor& ex, const ReturnKind& kind, std::string_view id) {
  // Catches NULL, empty and blank units alike. All such lines are gathered into one message so
  // that the user sees them together.
  auto blank = ex.run("SELECT product_id, quantity FROM " + std::string(kind.items_table) + " WHERE " +
                          std::string(kind.link_column) + " = $1 AND NULLIF(TRIM(unit), '') IS NULL ORDER BY id",
                      {id});
  if (blank.empty()) return;
  auto no = ex.run("SELECT return_no FROM " + std::string(kind.table) + " WHERE id = $1", {id});
  std::string lines;
  for (auto row : blank) {
    const auto label = master::product_code_name_unit(ex, row.str(0));
    if (!lines.empty()) lines += ", ";
    lines += label.code + " – " + label.name + " (SL " + format_quantity(row.f64(1)) + ")";
  }
  throw AppError::bad_request("Phiếu " + (no.empty() ? std::string() : no[0].str(0)) +
                              " lập ở bản cũ: không xác định được đơn vị tính của dòng " + lines +
                              " (phiếu có nhiều dòng cùng mặt hàng nhưng khác đơn vị). Sửa phiếu này có thể làm "
                              "lệch tồn kho nên bị chặn — hãy xoá phiếu rồi lập lại với đúng đơn vị.");
}

void restore_purchase_order_total(db::Tx& tx, std::string_view order_id, double amount, std::int64_t now) {
  // SET expressions read the old row, which is why total + $1 is repeated instead of using the new
  // total. With total 900, paid 950 and 100 given back, remaining is 50 and the status 'partial'.
  // A remainder of up to 0.01 counts as paid.
  tx.exec("UPDATE purchase_orders SET total = total + $1, remaining = GREATEST(0, (total + $1) - paid), status = CASE "
          "WHEN GREATEST(0, (total + $1) - paid) <= 0.01 THEN 'paid' WHEN paid > 0 THEN 'partial' ELSE 'pending' END, "
          "updated_at = $2 WHERE id = $3",
          {amount, now, order_id});
}

void restore_sale_order(db::Tx& tx, std::string_view order_id, std::string_view return_id, double total,
                        std::optional<double> revenue_cut, std::int64_t now) {
  const double back = std::max(total, 0.0);
  double revenue_back = 0;
  // The fallback reads the return's lines, so it has to run before they are deleted: with no lines
  // the net part is 0 and the whole amount would go to VAT.
  if (revenue_cut) {
    revenue_back = *revenue_cut;
  } else {
    std::vector<ValueRow> rows;
    for (auto row : tx.exec("SELECT product_id, quantity, unit_price FROM sale_return_items WHERE sale_return_id = $1",
                            {return_id}))
      rows.push_back({row.str(0), row.f64(1), row.f64(2), std::nullopt});
    const auto cuts = sale_return_cuts(tx, order_id, rows);
    revenue_back = net_part_of(back, cuts);
  }
  // VAT receives the total less the revenue, so the two parts add up to what the total gains: 1100
  // with a revenue of 1000 puts 100 on vat_total.
  tx.exec("UPDATE sale_orders SET total = total + $1, revenue = revenue + $2, vat_total = vat_total + ($1 - $2), "
          "remaining = GREATEST(0, (total + $1) - paid), status = CASE WHEN GREATEST(0, (total + $1) - paid) <= 0.01 "
          "THEN 'paid' WHEN paid > 0 THEN 'partial' ELSE 'pending' END, updated_at = $3 WHERE id = $4",
          {back, revenue_back, now, order_id});
}

void refuse_removal_as_conflict(db::Executor& ex, std::string_view action, const stock::StockMap& before,
                                const stock::StockMap& removals) {
  try {
    stock::removed_inbound_refusal(ex, action, before, removals);
  } catch (const AppError& e) {
    // Only the kind changes, while the message is kept. Other errors are rethrown as they are, so
    // a failure of a different kind is not reported as a conflict.
    if (e.kind() == AppError::Kind::BadRequest) throw AppError::conflict(e.message());
    throw;
  }
}

}  // namespace korvani::returns
