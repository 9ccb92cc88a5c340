// Pieces the stock-document handlers share: warehouse resolution and existence, the stock keys
// a stored document touches, and the re-read that catches a document changed before its locks.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "server/stock/keys.h"

namespace korvani::db {
class Executor;
}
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

// A finite number, or null.
json::Value number_or_null(double d);
// The text, or null.
json::Value text_or_null(const std::optional<std::string>& s);

}  // namespace korvani::inventory
