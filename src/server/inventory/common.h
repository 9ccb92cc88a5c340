// Pieces the stock-document handlers share: warehouse resolution and existence, the stock keys
// a stored document touches, and the re-read that catches a document changed before its locks.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "server/db/pool.h"
#include "server/stock/keys.h"
#include "server/stock/line_rules.h"

namespace korvani::json {
class Value;
}

namespace korvani::inventory {

// The line's own warehouse when it is not blank (kept as sent), else the header's, else "".
std::string resolve_warehouse(const std::optional<std::string>& own, const std::optional<std::string>& header);

// NotFound "Không tìm thấy kho" for the first id that names no warehouse.
void require_warehouses_exist(db::Executor& ex, const std::set<std::string>& ids);

// The positions of a document's movements (a NULL lot as "").
stock::KeySet movement_keys(db::Executor& ex, std::string_view ref_type, std::string_view ref_id);

// A stored document with lines that carry their own warehouse: the names are constants of the
// caller, never request text.
struct LinedDocument {
  std::string_view table;          // "stock_disposals"
  std::string_view items_table;    // "stock_disposal_items"
  std::string_view parent_column;  // "disposal_id"
  std::string_view ref_type;       // "disposal"
};
// The positions a stored document touches: its lines (their own warehouse unless blank, else the
// document's) and its movements, a NULL lot as "".
stock::KeySet stored_document_keys(db::Executor& ex, const LinedDocument& doc, const std::string& id);

// Conflict `message` when a key's (product, warehouse) pair is not among the locked pairs.
void require_keys_locked(const stock::KeySet& keys, const stock::PairSet& locked, std::string_view message);

// The page of the offset-shaped lists: `limit` clamped to 0…200 (50 when absent; 0 or below is
// an empty page with the true total); the offset from `page` when given (saturating), else
// `offset` when positive, else 0.
struct OffsetWindow {
  std::int64_t limit = 50;
  std::int64_t offset = 0;
};
OffsetWindow offset_window(std::optional<std::int64_t> page, std::optional<std::int64_t> offset,
                           std::optional<std::int64_t> limit);

// One page of an offset-shaped document list: `from` holds the search pattern as $1, the
// bounds apply to `date_column` inclusively, and `select` is followed by `from` and `order`.
struct OffsetListSql {
  std::string_view select;
  std::string_view from;
  std::string_view date_column;
  std::string_view order;
};
struct OffsetPage {
  std::int64_t total = 0;
  std::int64_t limit = 0;
  db::Result rows;
};
OffsetPage read_offset_page(db::Executor& ex, const OffsetListSql& sql, const std::string& pattern,
                            std::optional<std::int64_t> from, std::optional<std::int64_t> to,
                            const OffsetWindow& window);

// A stock document's lines as taken in: the warehouse (its own, else the header's), the
// product that must exist, the normalised lot, required for lot-tracked products, and the
// quantity converted from the entered unit, which the product must declare.
struct IntakeLine {
  const std::string* product_id;
  const std::optional<std::string>* lot_serial;
  const std::optional<std::string>* warehouse_id;
  const std::optional<std::string>* unit;
  double quantity = 0;  // in `unit`
};
struct IntakeTexts {
  std::string_view missing_warehouse;  // BadRequest for a line without any warehouse
  std::string_view unknown_product;    // BadRequest for a product id without a product
  std::string_view action;             // "xuất huỷ", "kiểm kê": the lot-required text ends with it
};
struct TakenLine {
  std::string product_id;
  std::string warehouse_id;
  std::optional<std::string> lot;  // normalised
  stock::LineUnit unit;
  double base_quantity = 0;
  std::optional<std::string> stored_unit;  // NULL when no unit was sent
  stock::StockKey key() const { return {product_id, warehouse_id, lot.value_or("")}; }
};
// Each check over all lines before the next: warehouses present, then existing (NotFound
// "Không tìm thấy kho"), then products and lots, then units, then whole base quantities.
std::vector<TakenLine> take_in_lines(db::Executor& ex, const std::vector<IntakeLine>& lines,
                                     const std::optional<std::string>& header_warehouse, const IntakeTexts& texts);

// Opening stocks freeze once the month of the first real movement is closed; then the period
// and daily locks of each date given. Defined with the opening stocks.
void check_opening_stock_lock(db::Tx& tx, const std::string& user, const std::string& id,
                              std::optional<std::int64_t> first, std::optional<std::int64_t> second);

// How a stored line shows: in the unit it was entered in while that unit still converts (a
// positive, finite factor, and not the base unit itself), else in the base unit with factor 1.
std::pair<json::Value, double> resolve_entered_unit(const std::optional<std::string>& base,
                                                    const std::optional<std::string>& entered,
                                                    std::optional<double> factor);

// A finite number, or null.
json::Value number_or_null(double d);
// The text, or null.
json::Value text_or_null(const std::optional<std::string>& s);

}  // namespace korvani::inventory
