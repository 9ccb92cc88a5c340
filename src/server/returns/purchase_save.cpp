// Purchase returns (TP): goods back to a supplier, against a purchase order or standalone. The
// stock is checked before the goods leave; against an order the price follows the order's
// (or may be lower, by setting), and the order's total and remaining amount drop by the
// return's value at the order's own discount and VAT.
#include <algorithm>
#include <cmath>

#include "server/app_state.h"
#include "server/db/pool.h"
#include "server/db/settings.h"
#include "server/error.h"
#include "server/ids.h"
#include "server/master/lookups.h"
#include "server/returns/save.h"
#include "server/rules/daily_lock.h"
#include "server/rules/numbering.h"
#include "server/rules/period_lock.h"
#include "server/stock/guards.h"
#include "server/stock/ledger.h"
#include "server/text.h"
#include "server/time.h"

namespace korvani::returns {

namespace {

// A sum without GROUP BY gives one row even when nothing matches, so reading row 0 works and a
// position without stock counts as 0. An empty lot matches rows whose lot is NULL.
double on_hand_at(db::Executor& ex, const std::string& product, const std::string& warehouse, const std::string& lot) {
  return ex
      .run("SELECT COALESCE(SUM(quantity), 0)::float8 FROM inventory WHERE product_id = $1 AND warehouse_id = $2 AND "
           "COALESCE(lot_serial, '') = $3",
           {product, warehouse, lot})[0]
      .f64(0);
}

[[noreturn]] void refuse_shortage(db::Executor& ex, const std::string& product, const std::string& warehouse,
                                  const std::string& lot, double available, double needed) {
  // Both amounts are printed with the product's own unit, so callers pass base quantities. The
  // needed amount covers the lines added up so far, not just the last one.
  const auto label = master::product_code_name_unit(ex, product);
  throw AppError::bad_request("Tồn kho không đủ để trả NCC: " + label.code + " – " + label.name +
                              (lot.empty() ? std::string() : " lô " + lot) + " ở kho " +
                              master::warehouse_name_or_deleted(ex, warehouse) + " chỉ còn " +
                              format_quantity(available) + " " + label.unit + ", phiếu cần " +
                              format_quantity(needed) +
                              " (cộng mọi dòng). Bật 'Cho phép tồn kho âm' trong Cài đặt nếu muốn.");
}

}  // namespace

// Creates a purchase return, or replaces one when edit is given. The order of steps matters: lock
// the stock, then the order, then the return; judge the dates; take the stock snapshot; undo the
// old version; check and allocate the new one; post it; and lower the order last. Everything from
// the first read of the stored return runs in one transaction that is committed only at the end.
json::Value save_purchase_return(const AppState& app, const std::string& user,
                                 const api::returns::CreatePurchaseReturnRequest& r,
                                 const std::optional<ReturnEdit>& edit) {
  auto& pool = *app.pool;
  std::vector<ReturnLine> lines;
  for (const auto& item : r.items)
    lines.push_back({item.product_id, item.quantity, item.cost_price, item.warehouse_id, item.lot_serial,
                     item.vat_pct, item.unit, {}, 0});
  // Runs on the pool before the transaction begins, so bad input is refused before any lock is
  // taken.
  intake_lines(pool, lines);
  std::optional<std::string> source;
  // A blank order id counts as no order, and the return is then treated as standalone.
  if (r.purchase_order_id && !trimmed(*r.purchase_order_id).empty()) source = trimmed(*r.purchase_order_id);
  const bool allow_negative = db::get_config_flag(pool, "allow_negative_stock", false);
  const auto now = unix_now();
  const std::string id = edit ? edit->id : new_ulid();
  const std::string& header_warehouse = r.warehouse_id;

  auto tx = pool.begin();
  if (edit) {
    // This early read only compares the source order, on which the choice of locks below depends.
    // Going from standalone to an order, or back, is refused too. The row is read again under its
    // lock further down.
    const auto before = read_stored_return(tx, kPurchaseReturn, id);
    if (before.order_id != source)
      throw AppError::bad_request("Không đổi được đơn mua gốc của phiếu trả — hãy xoá phiếu rồi lập phiếu mới.");
  }
  bool ky_tra = false, price_editable = true;
  std::string supplier;
  std::int64_t order_date = 0;
  if (source) {
    // Both settings matter only against an order, and both are on when nothing is configured. The
    // supplier is taken from the order as well, so a supplier in the request has no effect there.
    ky_tra = db::get_config_flag(tx, "tra_hang_ghi_ky_tra", true);
    price_editable = db::get_config_flag(tx, "tra_ncc_cho_sua_gia", true);
    auto order = tx.exec("SELECT supplier_id, order_date FROM purchase_orders WHERE id = $1", {*source});
    if (order.empty()) throw AppError::not_found("Không tìm thấy đơn mua gốc");
    supplier = order[0].str(0);
    order_date = order[0].i64(1);
  } else {
    supplier = trimmed(r.supplier_id.value_or(""));
    if (supplier.empty()) throw AppError::bad_request("Chọn nhà cung cấp khi trả hàng không theo đơn");
  }
  require_return_references(tx, header_warehouse, nullptr, source ? nullptr : &supplier, lines, source.has_value());

  // Without an order the goods leave the line's warehouse; lines of one position add up.
  stock::StockMap demand;
  // Two lines of 3 and 4 base units with the same product, warehouse and lot give one demand of 7,
  // so the stock check cannot pass them one by one. A missing lot is keyed as empty text.
  if (!source)
    for (const auto& line : lines)
      demand[{line.product_id, standalone_line_warehouse(line, header_warehouse), line.lot.value_or("")}] +=
          line.base_quantity;

  // Stock locks cover product and warehouse without the lot. For an order the list comes from the
  // order's warehouses; for a standalone return it comes from the demand.
  stock::PairSet pairs = source ? source_lock_pairs(tx, kPurchaseReturn, *source, lines, header_warehouse)
                                : stock::pairs_of_keys([&] {
                                    stock::KeySet keys;
                                    for (const auto& [key, q] : demand) keys.insert(key);
                                    return keys;
                                  }());
  // An edit also puts back what the old version took, possibly from warehouses the new version no
  // longer uses, so those positions need locks too.
  if (edit) pairs.merge(movement_stock_keys(tx, kPurchaseReturn.ref_type, id));
  stock::lock_stock_keys(tx, pairs);
  // The pairs were worked out before the order was locked, so this step locks it and stops with a
  // conflict if the order now needs a pair that is not held.
  if (source) lock_source_order(tx, kPurchaseReturn, *source, lines, header_warehouse, pairs);
  std::optional<StoredReturn> stored;
  if (edit) {
    stored = lock_return_for_edit(tx, kPurchaseReturn, id, edit->expected_updated_at, pairs);
    judge_stored_return(tx, kPurchaseReturn, user, id, *stored);
  }
  // The order's date is passed only when ky_tra is off, which requires the order's period to be
  // open besides the return's own.
  const std::int64_t return_date =
      judge_return_date(tx, kPurchaseReturn, user, id, r.return_date, stored,
                        source && !ky_tra ? std::optional<std::int64_t>(order_date) : std::nullopt, now);
  std::int64_t updated_at = now;

  // The stock of every position the save may touch, before anything changes.
  stock::StockMap old_out;
  std::optional<stock::InboundRemovalCheck> snapshot;
  // Taken before the old movements are reversed, because the check after posting compares against
  // the stock as it was before this save. When negative stock is allowed there is no snapshot, and
  // that final check is skipped.
  if (!allow_negative) {
    stock::StockMap keys;
    if (edit) keys = old_out = outbound_movements(tx, kPurchaseReturn.ref_type, id);
    // The warehouses are not chosen yet, so each line's lot is paired with every locked warehouse
    // of its product. A product locked in two warehouses adds two keys with quantity 0, and
    // try_emplace leaves the quantities of the old movements as they are.
    for (const auto& line : lines)
      for (const auto& pair : pairs)
        if (pair.product_id == line.product_id) keys.try_emplace({pair.product_id, pair.warehouse_id, line.lot.value_or("")}, 0);
    snapshot = stock::check_stock_after_inbound_removal(tx, keys);
  }
  if (stored) {
    check_return_line_units(tx, kPurchaseReturn, id);
    // The stamp moves forward even within the same second: with 100 stored and a clock at 100, the
    // new value is 101. An editor still holding 100 can then be told apart from one who has seen
    // this save.
    updated_at = std::max(now, stored->updated_at + 1);
    // From here the stock, the order's total and the lines look as if the return had never been
    // saved. The checks below rely on that, or the return would compete with its own old version
    // for stock and returnable quantity.
    reverse_doc_movements(tx, kPurchaseReturn.ref_type, id);
    if (source) restore_purchase_order_total(tx, *source, stored->total, now);
    tx.exec("DELETE FROM purchase_return_items WHERE purchase_return_id = $1", {id});
  }

  if (source) {
    const auto prices = check_returnable(tx, kPurchaseReturn, *source, lines);
    // The checks in this loop judge the prices as typed. Snapped prices are kept aside and written
    // back after it, before any amount is computed.
    std::vector<std::pair<std::size_t, double>> corrections;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      const auto& line = lines[i];
      const auto n = std::to_string(i + 1);
      const auto& p = prices.at(line.product_id);
      const double g = line.unit.factor;
      // The order's highest price per base unit, brought to the line's unit: 10000 with a factor
      // of 12 gives 120000. A typed 120000.4 passes under either setting thanks to the 0.5
      // tolerance, 119000 passes only when prices may be edited, and 121000 is refused in both
      // cases.
      const double order_price = g * p.top;
      const double snapped = snapped_price(p, line);
      if (snapped != line.price) corrections.emplace_back(i, snapped);
      if (price_editable && line.price > order_price + 0.5)
        throw AppError::bad_request("Dòng " + n + ": giá trả (" + format_vnd(line.price) +
                                    ") không được cao hơn giá mua gốc (" + format_vnd(order_price) + ")");
      if (!price_editable && std::fabs(line.price - order_price) > 0.5)
        throw AppError::bad_request("Dòng " + n + ": giá trả phải bằng giá mua gốc (" + format_vnd(order_price) +
                                    ") — muốn sửa giá hãy bật \"Trả NCC được sửa giá\" trong Cài đặt");
    }
    for (const auto& [i, price] : corrections) lines[i].price = price;
  } else if (!allow_negative) {
    // Standalone only; against an order the allocation below does the stock check. On an edit the
    // old goods are already back, so they count as on hand.
    for (const auto& [key, need] : demand) {
      const double on_hand = on_hand_at(tx, key.product_id, key.warehouse_id, key.lot_serial);
      if (on_hand + 1e-9 < need) refuse_shortage(tx, key.product_id, key.warehouse_id, key.lot_serial, on_hand, need);
    }
  }

  // Against an order the goods leave the warehouses that received them, as far as stock allows.
  std::vector<std::vector<Piece>> pieces(lines.size());
  // Running totals across lines, one per product and warehouse and one that also includes the lot,
  // so that a later line sees what earlier lines have used.
  std::map<std::string, double> taken_wh, taken_lot;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const auto& line = lines[i];
    const std::string lot = line.lot.value_or("");
    if (!source) {
      pieces[i].push_back({standalone_line_warehouse(line, header_warehouse), line.base_quantity});
      continue;
    }
    auto candidates = returnable_by_warehouse(tx, kPurchaseReturn, *source, line.product_id, line.lot);
    if (!allow_negative)
      for (auto& c : candidates) {
        const double on_hand = on_hand_at(tx, line.product_id, c.warehouse_id, lot);
        const double used_lot = taken_lot[taken_key(line.product_id, c.warehouse_id) + "|" + lot];
        const double used_wh = taken_wh[taken_key(line.product_id, c.warehouse_id)];
        // Caps a candidate at the lot's free stock, plus what this return already took from the
        // warehouse, because the split is given the same taken_wh. With 10 returnable, 6 of the
        // lot on hand, 2 of it used and 5 taken from the warehouse, the cap is 4 + 5 = 9; less the
        // 5 taken, that leaves the 4 still free.
        c.quantity = std::min(c.quantity, std::max(on_hand - used_lot, 0.0) + used_wh);
      }
    auto split = allocate_return_quantity(line.base_quantity, candidates, line.product_id, taken_wh);
    if (split.remaining > 1e-6) {
      // What the candidates could not cover goes to the first candidate, or to the header
      // warehouse if there is none. It is posted there only when negative stock is allowed;
      // otherwise the save stops and names that warehouse.
      const std::string w = candidates.empty() ? header_warehouse : candidates.front().warehouse_id;
      if (!allow_negative)
        refuse_shortage(tx, line.product_id, w, lot, on_hand_at(tx, line.product_id, w, lot),
                        taken_lot[taken_key(line.product_id, w) + "|" + lot] + line.base_quantity);
      add_to_piece(split.pieces, w, split.remaining);
    }
    // Counted after the split, so the next line of the same lot finds less free stock.
    for (const auto& piece : split.pieces)
      taken_lot[taken_key(line.product_id, piece.warehouse_id) + "|" + lot] += piece.quantity;
    pieces[i] = std::move(split.pieces);
  }

  // An edit keeps its number even if the date changes. A new number is drawn for the return date,
  // not for today.
  std::string return_no = stored ? stored->return_no : rules::next_document_number(tx, "TP", return_date);

  double total = 0;
  std::optional<double> credit_cost;
  if (source) {
    double sum = 0, credit = 0;
    const bool cost_includes_vat =
        tx.exec("SELECT COALESCE(cost_includes_vat, FALSE) FROM purchase_orders WHERE id = $1", {*source})[0].boolean(0);
    for (const auto& line : lines) {
      // The discount and VAT are those of the order, not of the return line. For 3 at 100000 with
      // 10% discount and 8% VAT, g is 300000, net is 270000 and the line adds 291600. Each step is
      // rounded to a whole amount.
      const auto dv = purchase_line_discount_vat(tx, *source, line.product_id);
      const double g = std::round(line.quantity * line.price);
      const double net = g - std::round(g * dv.discount_pct / 100);
      sum += net + std::round(dv.vat_pct * net / 100);
      // The credit at cost follows the way the order was costed. In the same example the unit cost
      // is 90000, or 97200 when cost includes VAT, and the line credits 270000 or 291600.
      double u = (1 - dv.discount_pct / 100) * line.price;
      if (cost_includes_vat) u *= 1 + dv.vat_pct / 100;
      credit += stock::round_cost(u) * line.quantity;
    }
    // Read after an edit has given its old value back, so the cap is the order's total without
    // this return. If the lines add up to 291600 and only 200000 is left, the return is worth
    // 200000.
    const double order_total =
        tx.exec("SELECT total FROM purchase_orders WHERE id = $1 FOR UPDATE", {*source})[0].f64(0);
    // A return never takes the order below 0.
    total = std::max(0.0, std::min(sum, std::max(order_total, 0.0)));
    credit_cost = credit;
  } else {
    // Without an order the lines' own VAT rates apply, and credit_cost stays empty.
    total = standalone_return_value(value_rows(lines)).gross;
  }
  // Each quantity and price is finite by itself, but their product or sum can still overflow to
  // infinity, which must not reach the tables.
  if (!std::isfinite(total) || (credit_cost && !std::isfinite(*credit_cost)))
    throw AppError::bad_request("Số tiền của phiếu trả quá lớn");

  if (stored) {
    // The number, the source order, the creator and the creation time are left out, so an edit
    // keeps them.
    tx.exec("UPDATE purchase_returns SET return_date = $1, supplier_id = $2, warehouse_id = $3, total = $4, note = $5, "
            "ky_tra = $6, credit_cost = $7, updated_at = $8 WHERE id = $9",
            {return_date, supplier, header_warehouse, total, r.note, ky_tra, credit_cost, updated_at, id});
  } else {
    // The last column reuses $10, so a new return starts with updated_at equal to created_at.
    tx.exec("INSERT INTO purchase_returns (id, return_no, return_date, purchase_order_id, supplier_id, warehouse_id, "
            "total, note, created_by, created_at, ky_tra, credit_cost, updated_at) VALUES ($1, $2, $3, $4, $5, $6, $7, "
            "$8, $9, $10, $11, $12, $10)",
            {id, return_no, return_date, source, supplier, header_warehouse, total, r.note, user, now, ky_tra,
             credit_cost});
  }

  stock::KeySet touched;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const auto& line = lines[i];
    // line_total is quantity times price before discount and VAT. Against an order the VAT rate is
    // stored as 0, since the order's own rate was used for the total.
    tx.exec("INSERT INTO purchase_return_items (id, purchase_return_id, product_id, quantity, cost_price, line_total, "
            "lot_serial, vat_pct, unit) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9)",
            {new_ulid(), id, line.product_id, line.quantity, line.price, std::round(line.quantity * line.price),
             line.lot, source ? 0.0 : line.vat_pct.value_or(0), stored_unit(line)});
    const double q = line.base_quantity;
    // Turns the price into one per base unit: 2 boxes at 120000 that make 24 pieces give 10000.
    // The guard avoids dividing by a quantity of almost 0.
    const double base_price = std::fabs(q) > 1e-12 ? line.price * line.quantity / q : line.price;
    for (const auto& piece : pieces[i]) {
      double cost = base_price;
      if (source) {
        // Against an order the goods leave at the average cost of their position, and at the
        // return price only if that average is not above 0. A standalone return goes out at its
        // own price.
        const double avg = stock_key_avg_cost(tx, line.product_id, piece.warehouse_id, line.lot);
        if (avg > 0) cost = avg;
      }
      post_return_out(tx, line.product_id, piece.warehouse_id, line.lot, piece.quantity, stock::round_cost(cost), id,
                      now);
      touched.insert({line.product_id, piece.warehouse_id, line.lot.value_or("")});
    }
  }
  // Runs once all pieces are posted, so each position is recomputed from its final movements, even
  // if several lines touched it.
  stock::recompute_stock_cost_for_keys(tx, touched);
  // Last look at the stock, after the old version is reversed and the new one posted. For a new
  // return old_out is empty.
  if (snapshot)
    refuse_removal_as_conflict(tx, stored ? "sửa phiếu trả hàng NCC" : "lập phiếu trả hàng NCC", snapshot->on_hand,
                               old_out);
  // The CASE reads remaining as it was before the update, so the return is subtracted once. With
  // 500000 paid and 300000 remaining, a return of 300000 gives 'paid' and one of 100000 gives
  // 'partial'. With nothing paid the status stays as it was.
  if (source)
    // An order counts as paid only when money was really paid on it: a fully returned order
    // with nothing paid must not turn 'paid' in the commission figures.
    tx.exec("UPDATE purchase_orders SET total = GREATEST(0, total - $1), remaining = GREATEST(0, remaining - $1), "
            "status = CASE WHEN paid > 0.01 AND GREATEST(0, remaining - $1) <= 0.01 THEN 'paid' WHEN paid > 0 THEN "
            "'partial' ELSE status END, updated_at = $2 WHERE id = $3",
            {total, now, *source});
  tx.commit();
  return json::Value::object({{"data", json::Value::object({{"id", id}, {"return_no", return_no}})}});
}

}  // namespace korvani::returns
