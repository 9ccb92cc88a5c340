// Sale returns (TH): goods back from a customer, against a sale order or standalone. The goods
// come in at the cost they left with and, against an order, lower its total, revenue, VAT and
// remaining amount. An edit undoes the stored return in full and saves the request as new.
#include <algorithm>
#include <cmath>

#include "server/access/checks.h"
#include "server/app_state.h"
#include "server/db/pool.h"
#include "server/db/settings.h"
#include "server/error.h"
#include "server/ids.h"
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

std::string whole_text(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.0f", std::round(v));
  return buf;
}

// The order's own cost of the product: its lines in the piece's warehouse first, then all its lines.
double order_line_cost(db::Tx& tx, const std::string& order_id, const std::string& product_id,
                       const std::string& warehouse_id) {
  const auto row_rows = tx.exec("SELECT AVG(i.cost_price) FILTER (WHERE COALESCE(NULLIF(TRIM(i.warehouse_id), ''), "
                     "o.warehouse_id) = $3)::float8, AVG(i.cost_price)::float8 FROM sale_order_items i JOIN "
                     "sale_orders o ON o.id = i.sale_order_id WHERE i.sale_order_id = $1 AND i.product_id = $2 AND "
                     "i.cost_price > 0",
                     {order_id, product_id, warehouse_id});

  auto row = row_rows[0];
  if (auto v = row.opt_f64(0); v && *v > 0) return *v;
  if (auto v = row.opt_f64(1); v && *v > 0) return *v;
  return 0;
}

// A seller limited to own sales learns nothing of another seller's sale through a return: the
// sale named, and for an edit the stored return's sale, is refused as not there (as its
// returnable lines are) before any line is judged.
void require_readable_sales(db::Executor& ex, const std::string& user, const std::optional<std::string>& source,
                            const std::optional<ReturnEdit>& edit) {
  if (source) access::require_sale_order_readable(ex, user, *source);
  if (!edit) return;
  const auto stored = ex.run("SELECT sale_order_id FROM sale_returns WHERE id = $1", {edit->id});
  if (const auto row = stored.first(); row && !row->is_null(0))
    access::require_sale_order_readable(ex, user, row->str(0));
}

}  // namespace

json::Value save_sale_return(const AppState& app, const std::string& user,
                             const api::returns::CreateSaleReturnRequest& r, const std::optional<ReturnEdit>& edit) {
  auto& pool = *app.pool;
  std::optional<std::string> source;
  if (r.sale_order_id && !trimmed(*r.sale_order_id).empty()) source = trimmed(*r.sale_order_id);
  require_readable_sales(pool, user, source, edit);
  std::vector<ReturnLine> lines;
  for (const auto& item : r.items)
    lines.push_back({item.product_id, item.quantity, item.unit_price, item.warehouse_id, item.lot_serial, item.vat_pct,
                     item.unit, {}, 0});
  intake_lines(pool, lines);
  const bool allow_negative = db::get_config_flag(pool, "allow_negative_stock", false);
  const auto now = unix_now();
  const std::string id = edit ? edit->id : new_ulid();
  const std::string& header_warehouse = r.warehouse_id;

  auto tx = pool.begin();
  // What is stored before the locks: the source order never changes, so it is safe to compare here.
  std::optional<StoredReturn> before;
  if (edit) {
    before = read_stored_return(tx, kSaleReturn, id);
    if (before->order_id != source)
      throw AppError::bad_request(
          "Không đổi được đơn bán gốc của phiếu trả — hãy xoá phiếu rồi lập phiếu mới.");
  }
  bool ky_tra = false;
  std::string customer;
  std::int64_t order_date = 0;
  if (source) {
    ky_tra = db::get_config_flag(tx, "tra_hang_ghi_ky_tra", true);
    auto order = tx.exec("SELECT customer_id, order_date FROM sale_orders WHERE id = $1", {*source});
    if (order.empty()) throw AppError::not_found("Không tìm thấy đơn bán gốc");
    customer = order[0].str(0);
    order_date = order[0].i64(1);
  } else {
    customer = trimmed(r.customer_id.value_or(""));
    if (customer.empty()) throw AppError::bad_request("Chọn khách hàng khi trả hàng không theo đơn");
  }
  require_return_references(tx, header_warehouse, source ? nullptr : &customer, nullptr, lines, source.has_value());

  // Locks: stock pairs, then the order's row, then the return's row.
  stock::PairSet pairs;
  if (source) {
    pairs = source_lock_pairs(tx, kSaleReturn, *source, lines, header_warehouse);
  } else {
    for (const auto& line : lines) pairs.insert({line.product_id, standalone_line_warehouse(line, header_warehouse)});
  }
  if (edit) pairs.merge(movement_stock_keys(tx, kSaleReturn.ref_type, id));
  stock::lock_stock_keys(tx, pairs);
  if (source) {
    lock_source_order(tx, kSaleReturn, *source, lines, header_warehouse, pairs);
    // Again under the order's lock: an edit of the sale may have given it another seller.
    access::require_sale_order_readable(tx, user, *source);
  }
  std::int64_t updated_at = now;
  std::optional<StoredReturn> stored;
  if (edit) {
    stored = lock_return_for_edit(tx, kSaleReturn, id, edit->expected_updated_at, pairs);
    judge_stored_return(tx, kSaleReturn, user, id, *stored);
  }
  const std::int64_t return_date =
      judge_return_date(tx, kSaleReturn, user, id, r.return_date, stored,
                        source && !ky_tra ? std::optional<std::int64_t>(order_date) : std::nullopt, now);

  stock::StockMap removed;
  stock::InboundRemovalCheck snapshot;
  if (stored) {
    check_return_line_units(tx, kSaleReturn, id);
    updated_at = std::max(now, stored->updated_at + 1);
    removed = inbound_movements(tx, kSaleReturn.ref_type, id);
    snapshot = stock::check_stock_after_inbound_removal(tx, removed);
    reverse_doc_movements(tx, kSaleReturn.ref_type, id);
    if (source) restore_sale_order(tx, *source, id, stored->total, stored->revenue_cut, now);
    tx.exec("DELETE FROM sale_return_items WHERE sale_return_id = $1", {id});
  }

  // Against the order: what may still come back, and at which price.
  if (source) {
    const auto prices = check_returnable(tx, kSaleReturn, *source, lines);
    std::vector<std::pair<std::size_t, double>> corrections;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      const auto& line = lines[i];
      const auto& p = prices.at(line.product_id);
      const double lf = line.unit.factor;
      const double snapped = snapped_price(p, line);
      if (snapped != line.price) corrections.emplace_back(i, snapped);
      const double limit = lf * p.top;
      if (line.price > limit + 0.5) {
        const auto unit = trimmed(line.unit_sent.value_or(""));
        throw AppError::bad_request("Giá trả (" + whole_text(line.price) + ") không được vượt giá bán gốc (" +
                                    whole_text(limit) + (unit.empty() ? std::string() : "/" + unit) + ")");
      }
    }
    for (const auto& [i, price] : corrections) lines[i].price = price;
  }

  // Where the goods go: against an order, back to the warehouses that sold them.
  std::vector<std::vector<Piece>> pieces(lines.size());
  std::map<std::string, double> taken;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const auto& line = lines[i];
    if (!source) {
      pieces[i].push_back({standalone_line_warehouse(line, header_warehouse), line.base_quantity});
      continue;
    }
    const auto rows = returnable_by_warehouse(tx, kSaleReturn, *source, line.product_id, line.lot);
    auto split = allocate_return_quantity(line.base_quantity, rows, line.product_id, taken);
    if (split.remaining > kQuantityZero) {
      const std::string w = rows.empty() ? header_warehouse : rows.front().warehouse_id;
      add_to_piece(split.pieces, w, split.remaining);
    }
    pieces[i] = std::move(split.pieces);
  }

  std::string return_no = stored ? stored->return_no : rules::next_document_number(tx, "TH", return_date);

  double total = 0, revenue_cut = 0;
  if (source) {
    const auto cuts = sale_return_cuts(tx, *source, value_rows(lines));
    const double order_total =
        tx.exec("SELECT total FROM sale_orders WHERE id = $1 FOR UPDATE", {*source})[0].f64(0);
    const double cap = std::max(order_total, 0.0);
    const double taken_off = std::min(cuts.gross, cap);
    total = std::max(taken_off, 0.0);
    revenue_cut = cuts.gross > 1e-9 ? cuts.net * taken_off / cuts.gross : cuts.net;
  } else {
    const auto value = standalone_return_value(value_rows(lines));
    total = value.gross;
    revenue_cut = value.net;
  }
  if (!std::isfinite(total) || !std::isfinite(revenue_cut))
    throw AppError::bad_request("Số tiền của phiếu trả quá lớn");

  if (stored) {
    tx.exec("UPDATE sale_returns SET return_date = $1, customer_id = $2, warehouse_id = $3, total = $4, note = $5, "
            "ky_tra = $6, revenue_cut = $7, updated_at = $8 WHERE id = $9",
            {return_date, customer, header_warehouse, total, r.note, ky_tra, revenue_cut, updated_at, id});
  } else {
    tx.exec("INSERT INTO sale_returns (id, return_no, return_date, sale_order_id, customer_id, warehouse_id, total, "
            "note, created_by, created_at, ky_tra, revenue_cut, updated_at) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, "
            "$9, $10, $11, $12, $10)",
            {id, return_no, return_date, source, customer, header_warehouse, total, r.note, user, now, ky_tra,
             revenue_cut});
  }

  stock::KeySet touched;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const auto& line = lines[i];
    const double line_total = std::round(line.quantity * line.price);
    tx.exec("INSERT INTO sale_return_items (id, sale_return_id, product_id, quantity, unit_price, line_total, "
            "lot_serial, vat_pct, unit) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9)",
            {new_ulid(), id, line.product_id, line.quantity, line.price, line_total, line.lot,
             source ? 0.0 : line.vat_pct.value_or(0), stored_unit(line)});
    for (const auto& piece : pieces[i]) {
      double cost = source ? order_line_cost(tx, *source, line.product_id, piece.warehouse_id) : 0;
      if (!(cost > 0)) cost = stock_key_avg_cost(tx, line.product_id, piece.warehouse_id, line.lot);
      if (!(cost > 0)) cost = last_inbound_cost(tx, line.product_id);
      post_return_in(tx, line.product_id, piece.warehouse_id, line.lot, piece.quantity, stock::round_cost(cost), id,
                     now);
      touched.insert({line.product_id, piece.warehouse_id, line.lot.value_or("")});
    }
  }
  stock::recompute_stock_cost_for_keys(tx, touched);

  if (source)
    // An order turns 'paid' only when money was really received on it: a fully returned order
    // with nothing collected must not count as collected in the commission figures.
    tx.exec("UPDATE sale_orders SET total = GREATEST(0, total - $1), revenue = GREATEST(0, revenue - $2), vat_total = "
            "GREATEST(0, vat_total - ($1 - $2)), remaining = GREATEST(0, remaining - $1), status = CASE WHEN paid > "
            "0.01 AND GREATEST(0, remaining - $1) <= 0.01 THEN 'paid' WHEN paid > 0 THEN 'partial' ELSE status END, "
            "updated_at = $3 WHERE id = $4",
            {total, revenue_cut, now, *source});
  if (stored && !allow_negative) refuse_removal_as_conflict(tx, "sửa phiếu khách trả hàng", snapshot.on_hand, removed);
  tx.commit();
  return json::Value::object({{"data", json::Value::object({{"id", id}, {"return_no", return_no}})}});
}

}  // namespace korvani::returns
