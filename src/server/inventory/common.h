// Pieces the stock-document handlers share: warehouse resolution and existence, the stock keys
// a stored document touches, and the re-read that catches a document changed before its locks.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "server/stock/keys.h"

namespace korvani::db {
class Executor;
class Tx;
}  // namespace korvani::db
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

// Conflict `message` when a key's (product, warehouse) pair is not among the locked pairs.
void require_keys_locked(const stock::KeySet& keys, const stock::PairSet& locked, std::string_view message);

// The page of the offset-shaped lists: `limit` clamped to 1…200 (50 when absent); the offset
// from `page` when given (saturating), else `offset` when positive, else 0.
struct OffsetWindow {
  std::int64_t limit = 50;
  std::int64_t offset = 0;
};
OffsetWindow offset_window(std::optional<std::int64_t> page, std::optional<std::int64_t> offset,
                           std::optional<std::int64_t> limit);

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
