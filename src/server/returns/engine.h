// What sale returns and purchase returns share: the line arithmetic, the value a return takes
// off its source order, the stock side (postings, reversal, costs, warehouse split), what an
// order still has to give back, and the guards of edits.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "server/stock/keys.h"

namespace korvani::stock {
using StockMap = std::map<StockKey, double>;
}

namespace korvani::db {
class Executor;
class Tx;
}  // namespace korvani::db

namespace korvani::returns {

// The tables and texts of one return kind; every SQL name here is a constant.
struct ReturnKind {
  std::string_view table;             // sale_returns
  std::string_view items_table;       // sale_return_items
  std::string_view link_column;       // sale_return_id
  std::string_view price_column;      // unit_price
  std::string_view ref_type;          // sale_return
  std::string_view order_table;       // sale_orders
  std::string_view order_items_table; // sale_order_items
  std::string_view order_link_column; // sale_order_id (on the order's lines and on the return)
  std::string_view prefix;            // TH
  std::string_view not_found;         // "Không tìm thấy phiếu trả hàng"
  std::string_view return_label;      // "Phiếu trả hàng"
  std::string_view order_label;       // "Đơn bán gốc"
};
extern const ReturnKind kSaleReturn;
extern const ReturnKind kPurchaseReturn;

// Margin of the "more than still returnable" test, in base units.
inline constexpr double kReturnMargin = 0.001;
inline constexpr double kQuantityZero = 1e-9;

struct ReturnValue {
  double net = 0;    // without VAT
  double gross = 0;  // with VAT
};
// A line as the value computations take it: quantity in its unit, price per that unit.
struct ValueRow {
  std::string product_id;
  double quantity = 0;
  double price = 0;
  std::optional<double> vat_pct;  // standalone lines only
};

// Base quantity of one unit: 1 for no unit or a blank one, else the factor of the trimmed name
// (1 for a name the product does not declare, and on a failed read).
double unit_factor(db::Executor& ex, std::string_view product_id, const std::optional<std::string>& unit);
// The nearest finite candidate within 0.01 of the price (the first on equal distance), else the price.
double snap_price(std::span<const double> candidates, double price);
// Lines without a source order: gross = round(q × price), tax = round(vat × gross ÷ 100), vat in [0, 100].
ReturnValue standalone_return_value(std::span<const ValueRow> lines);
// The value a sale return takes off its order, line by line at the order's largest discount and
// VAT of the line's product: the one computation that saves, deletes and repair tools share.
// A failing query is thrown.
ReturnValue sale_return_cuts(db::Executor& ex, std::string_view sale_order_id, std::span<const ValueRow> lines);

// The part of `amount` taken from a return's lines that is net of VAT: in the proportion of the
// lines' net to gross value, never more than their net value; all of the net value when the
// lines are worth nothing.
double net_part_of(double amount, const ReturnValue& cuts);

struct DiscountVat {
  double discount_pct = 0;
  double vat_pct = 0;
};
// The arithmetic of sale_return_cuts at rates the caller already holds: `rates(product)` gives
// the order's largest discount and VAT of that product (both 0 when the order has none).
// Gross, discount and VAT of each line are rounded to whole đồng, halves away from zero.
ReturnValue value_at_order_rates(std::span<const ValueRow> lines,
                                 const std::function<DiscountVat(const std::string&)>& rates);
// The discount implied by the order's line amounts of the product, within [0, 100], and its largest VAT.
DiscountVat purchase_line_discount_vat(db::Executor& ex, std::string_view purchase_order_id,
                                       std::string_view product_id);
// The same rule from the two sums: 0 when the base is 0, else (1 − after ÷ base) × 100 within [0, 100].
double implied_discount_pct(double base_sum, double after_sum);

// The (product, warehouse) pairs of a document's current movements.
stock::PairSet movement_stock_keys(db::Executor& ex, std::string_view ref_type, std::string_view ref_id);
// The document's 'in' movements summed per position (lot trimmed).
stock::StockMap inbound_movements(db::Executor& ex, std::string_view ref_type, std::string_view ref_id);
// The document's 'out' movements summed per position (lot trimmed).
stock::StockMap outbound_movements(db::Executor& ex, std::string_view ref_type, std::string_view ref_id);
// Undoes every movement of the document on its inventory rows, deletes them and rebuilds the positions.
void reverse_doc_movements(db::Tx& tx, std::string_view ref_type, std::string_view ref_id);

// Goods into stock (sale return) and out of it (purchase return); `lot` is the normalised lot.
void post_return_in(db::Tx& tx, std::string_view product_id, std::string_view warehouse_id,
                    const std::optional<std::string>& lot, double quantity, double unit_cost,
                    std::string_view ref_id, std::int64_t now);
void post_return_out(db::Tx& tx, std::string_view product_id, std::string_view warehouse_id,
                     const std::optional<std::string>& lot, double quantity, double unit_cost,
                     std::string_view ref_id, std::int64_t now);

// The current cost of a position for goods coming back; never negative.
double stock_key_avg_cost(db::Executor& ex, std::string_view product_id, std::string_view warehouse_id,
                          const std::optional<std::string>& lot);
// Unit cost of the product's latest inbound movement (purchases first), 0 when none.
double last_inbound_cost(db::Executor& ex, std::string_view product_id);

struct Piece {
  std::string warehouse_id;
  double quantity = 0;
};
struct Allocation {
  std::vector<Piece> pieces;
  double remaining = 0;
};
// Splits `need` over the candidates in their order; `taken` ("product|warehouse" → quantity)
// carries what earlier lines of the same request took.
Allocation allocate_return_quantity(double need, std::span<const Piece> candidates, std::string_view product_id,
                                    std::map<std::string, double>& taken);
std::string taken_key(std::string_view product_id, std::string_view warehouse_id);
// Per warehouse of the order's lines of the product (in line order, those holding the lot
// first), what is still returnable in base units.
std::vector<Piece> returnable_by_warehouse(db::Executor& ex, const ReturnKind& kind, std::string_view order_id,
                                           std::string_view product_id, const std::optional<std::string>& lot);
// Base quantity of the product already returned against the order (any warehouse or lot).
double returned_base_quantity(db::Executor& ex, const ReturnKind& kind, std::string_view order_id,
                              std::string_view product_id);

// The stored return as the edit lock and the delete read it under the row lock.
struct StoredReturn {
  std::string return_no;
  double total = 0;
  std::int64_t updated_at = 0;
  std::int64_t return_date = 0;
  bool ky_tra = false;
  std::optional<std::string> order_id;
  std::optional<double> revenue_cut;  // sale returns only
};
// Locks the return's row; NotFound when gone, Conflict on a stale version or when its movements
// left the locked pairs.
StoredReturn lock_return_for_edit(db::Tx& tx, const ReturnKind& kind, std::string_view id,
                                  std::optional<std::int64_t> expected_updated_at, const stock::PairSet& locked);
// The stored return read under a lock already held.
StoredReturn read_stored_return(db::Executor& ex, const ReturnKind& kind, std::string_view id);
// BadRequest when lines of the return still have no unit.
void check_return_line_units(db::Executor& ex, const ReturnKind& kind, std::string_view id);

// Gives a stored return's effect back to its order.
void restore_purchase_order_total(db::Tx& tx, std::string_view order_id, double amount, std::int64_t now);
// `revenue_cut` is the stored one when known; else it is computed from the return's lines.
void restore_sale_order(db::Tx& tx, std::string_view order_id, std::string_view return_id, double total,
                        std::optional<double> revenue_cut, std::int64_t now);

// A refusal of the inbound-removal guard as the Conflict the return documents answer.
void refuse_removal_as_conflict(db::Executor& ex, std::string_view action, const stock::StockMap& before,
                                const stock::StockMap& removals);

}  // namespace korvani::returns
