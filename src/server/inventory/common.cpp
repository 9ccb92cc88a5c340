/*
 * Supplies the steps that stock-document code has in common: validating entered lines, finding the
 * stock positions a stored document touches, paging lists and shaping values for JSON. Entered
 * lines pass through take_in_lines, which builds on resolve_warehouse and require_warehouses_exist
 * and writes nothing. Stored documents go through stored_document_keys, whose result
 * require_keys_locked compares with the pairs already locked. Nothing is kept between calls;
 * database access goes through the executor passed in, so the caller decides whether the reads
 * belong to a transaction.
 */
#include "server/inventory/common.h"

#include <algorithm>
#include <climits>
#include <cmath>

#include "server/db/pool.h"
#include "server/error.h"
#include "server/json/value.h"
#include "server/stock/line_rules.h"
#include "server/text.h"

namespace korvani::inventory {

std::string resolve_warehouse(const std::optional<std::string>& own, const std::optional<std::string>& header) {
  if (auto w = non_blank(own ? std::optional<std::string_view>(*own) : std::nullopt)) return *w;
  if (auto w = non_blank(header ? std::optional<std::string_view>(*header) : std::nullopt)) return *w;
  return {};
}

// Runs one query per distinct id. The set is sorted, so with several unknown ids the smallest one
// triggers the error, not the one entered first.
void require_warehouses_exist(db::Executor& ex, const std::set<std::string>& ids) {
  for (const auto& id : ids)
    if (ex.run("SELECT COUNT(*) FROM warehouses WHERE id = $1", {id})[0].i64(0) == 0)
      throw AppError::not_found("Không tìm thấy kho");
}

stock::KeySet movement_keys(db::Executor& ex, std::string_view ref_type, std::string_view ref_id) {
  stock::KeySet out;
  for (auto row : ex.run("SELECT DISTINCT product_id, warehouse_id, COALESCE(lot_serial, '') FROM inventory_movements "
                         "WHERE ref_type = $1 AND ref_id = $2",
                         {ref_type, ref_id}))
    out.insert({row.str(0), row.str(1), row.str(2)});
  return out;
}

// Lines and movements are both read because either may name a position the other lacks. UNION
// drops duplicates, and $1 serves both halves. Table and column names are joined into the text
// since SQL parameters can carry values but not identifiers.
stock::KeySet stored_document_keys(db::Executor& ex, const LinedDocument& doc, const std::string& id) {
  const std::string items(doc.items_table), parent(doc.parent_column), table(doc.table);
  stock::KeySet out;
  for (auto row : ex.run("SELECT i.product_id, COALESCE(NULLIF(TRIM(i.warehouse_id), ''), d.warehouse_id), "
                         "COALESCE(i.lot_serial, '') FROM " + items + " i JOIN " + table + " d ON d.id = i." + parent +
                             " WHERE i." + parent + " = $1 UNION SELECT product_id, warehouse_id, COALESCE(lot_serial, "
                             "'') FROM inventory_movements WHERE ref_type = $2 AND ref_id = $1",
                         {id, doc.ref_type}))
    out.insert({row.str(0), row.str(1), row.str(2)});
  return out;
}

// Locks are per product and warehouse, so the lot is ignored here: a key whose lot is new still
// passes when its pair is locked.
void require_keys_locked(const stock::KeySet& keys, const stock::PairSet& locked, std::string_view message) {
  for (const auto& k : keys)
    if (!locked.contains({k.product_id, k.warehouse_id})) throw AppError::conflict(std::string(message));
}

OffsetWindow offset_window(std::optional<std::int64_t> page, std::optional<std::int64_t> offset,
                           std::optional<std::int64_t> limit) {
  OffsetWindow w;
  w.limit = limit ? std::clamp<std::int64_t>(*limit, 0, 200) : 50;  // 0 or below: an empty page with the true total
  if (page) {
    // Pages count from 1: page 3 with limit 50 gives (3 - 1) * 50 = 100, and page 0 or below reads
    // as page 1. A product too large for 64 bits becomes INT64_MAX, which lands past the last row
    // instead of wrapping to a negative offset.
    if (__builtin_mul_overflow(std::max<std::int64_t>(*page, 1) - 1, w.limit, &w.offset)) w.offset = INT64_MAX;
  } else if (offset) {
    w.offset = std::max<std::int64_t>(*offset, 0);
  }
  return w;
}

OffsetPage read_offset_page(db::Executor& ex, const OffsetListSql& sql, const std::string& pattern,
                            std::optional<std::int64_t> from, std::optional<std::int64_t> to,
                            const OffsetWindow& window) {
  // Placeholder numbers follow params.size() after each append, so optional bounds leave no gaps.
  // With only `to` given, the pattern is $1, `to` $2, the limit $3 and the offset $4.
  db::Params params{pattern};
  std::string filter(sql.from);
  if (from) {
    params.emplace_back(*from);
    filter += " AND " + std::string(sql.date_column) + " >= $" + std::to_string(params.size());
  }
  if (to) {
    params.emplace_back(*to);
    filter += " AND " + std::string(sql.date_column) + " <= $" + std::to_string(params.size());
  }
  OffsetPage page;
  page.limit = window.limit;
  // Counted before the limit and offset are appended, so the parameters match the placeholders in
  // this text and the total covers all matching rows, not one page.
  page.total = ex.run("SELECT COUNT(*)" + filter, params)[0].i64(0);
  params.emplace_back(window.limit);
  const std::string limit_ref = "$" + std::to_string(params.size());
  params.emplace_back(window.offset);
  const std::string offset_ref = "$" + std::to_string(params.size());
  page.rows = ex.run(std::string(sql.select) + filter + std::string(sql.order) + " LIMIT " + limit_ref + " OFFSET " +
                         offset_ref,
                     params);
  return page;
}

// Returns one entry per input line, in the same order. The lines hold pointers to the caller's
// strings and optionals, which must be non-null and outlive the call.
std::vector<TakenLine> take_in_lines(db::Executor& ex, const std::vector<IntakeLine>& lines,
                                     const std::optional<std::string>& header_warehouse, const IntakeTexts& texts) {
  std::vector<TakenLine> out(lines.size());
  std::set<std::string> warehouses;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    out[i].warehouse_id = resolve_warehouse(*lines[i].warehouse_id, header_warehouse);
    if (out[i].warehouse_id.empty()) throw AppError::bad_request(std::string(texts.missing_warehouse));
    warehouses.insert(out[i].warehouse_id);
  }
  require_warehouses_exist(ex, warehouses);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    auto rows = ex.run("SELECT COALESCE(code,''), COALESCE(name,''), track_lot_serial FROM products WHERE id = $1",
                       {*lines[i].product_id});
    if (rows.empty()) throw AppError::bad_request(std::string(texts.unknown_product));
    out[i].product_id = *lines[i].product_id;
    out[i].lot = stock::normalize_lot(*lines[i].lot_serial);
    if (rows[0].boolean(2) && !out[i].lot)
      throw AppError::bad_request("Hàng " + rows[0].str(0) + " – " + rows[0].str(1) +
                                  " theo dõi theo lô/serial — bắt buộc chọn Lô/Serial khi " +
                                  std::string(texts.action));
  }
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const auto& entered = *lines[i].unit;
    out[i].unit = stock::resolve_line_unit(ex, out[i].product_id, entered);
    out[i].base_quantity = stock::line_base_quantity(lines[i].quantity, out[i].unit);
    // Stores the resolved unit's name instead of the raw text; a missing or blank unit leaves
    // stored_unit empty.
    if (entered && !trimmed(*entered).empty()) out[i].stored_unit = out[i].unit.unit;
  }
  for (const auto& line : out) stock::check_whole_base_quantity(ex, line.unit.base_unit, line.base_quantity);
  return out;
}

std::pair<json::Value, double> resolve_entered_unit(const std::optional<std::string>& base,
                                                    const std::optional<std::string>& entered,
                                                    std::optional<double> factor) {
  // A missing factor, such as for a unit the product no longer declares, falls through to the base
  // unit. The returned factor is therefore positive and finite, and callers can divide by it.
  if (entered && factor && std::isfinite(*factor) && *factor > 0 && !(base && *entered == *base))
    return {json::Value(*entered), *factor};
  return {text_or_null(base), 1.0};
}

// JSON has no notation for NaN or infinity, so those become null.
json::Value number_or_null(double d) { return std::isfinite(d) ? json::Value(d) : json::Value(); }

json::Value text_or_null(const std::optional<std::string>& s) { return s ? json::Value(*s) : json::Value(); }

}  // namespace korvani::inventory
