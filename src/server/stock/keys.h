// Stock positions, the pairs that documents lock, and the advisory locks themselves.
#pragma once

#include <compare>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace korvani::db {
class Executor;
class Result;
class Tx;
}  // namespace korvani::db

namespace korvani::stock {

// The unit of locking: every lot of a product in one warehouse shares it.
struct StockPair {
  std::string product_id;
  std::string warehouse_id;
  friend auto operator<=>(const StockPair&, const StockPair&) = default;
};

// A stock position; no lot is the empty text. Ordered byte by byte, product, warehouse, lot.
struct StockKey {
  std::string product_id;
  std::string warehouse_id;
  std::string lot_serial;
  friend auto operator<=>(const StockKey&, const StockKey&) = default;
};

// std::string compares bytes as unsigned char, which is the lock order every document uses.
using PairSet = std::set<StockPair>;
using KeySet = std::set<StockKey>;

// A document line as read by its handler.
struct LineRow {
  std::string product_id;
  std::optional<std::string> warehouse_id;
  std::optional<std::string> lot_serial;
};

// The line's own warehouse unless it is absent or blank, then the document's.
std::string line_warehouse(const std::optional<std::string>& line_warehouse_id, std::string_view doc_warehouse_id);
// No lot, or a blank one, is the empty text; otherwise the lot trimmed.
std::string line_lot(const std::optional<std::string>& lot_serial);

PairSet collect_stock_keys(std::span<const LineRow> lines, std::string_view doc_warehouse_id);
// Rows with a `product_id` column and optionally `warehouse_id` (and `lot_serial`).
PairSet collect_stock_pairs_set(const db::Result& rows, std::string_view doc_warehouse_id);
KeySet collect_stock_keys_rows(const db::Result& rows, std::string_view doc_warehouse_id);
PairSet pairs_of_keys(const KeySet& keys);

template <class Map>
PairSet sorted_stock_keys(const Map& by_pair) {
  PairSet out;
  for (const auto& entry : by_pair) out.insert(entry.first);
  return out;
}

// True as soon as one row's pair is not among `locked`.
bool has_row_outside_keys(const db::Result& rows, std::string_view doc_warehouse_id, const PairSet& locked);
// Conflict when the re-read lines left the locked pairs: they changed between the first read and the locks.
// `message` is the calling document's own refusal text.
void require_rows_inside_keys(const db::Result& rows, std::string_view doc_warehouse_id, const PairSet& locked,
                              std::string_view message);

// The key of the whole ledger: every document holds it shared before its own keys, a bulk
// recompute holds it alone. One lock slot excludes every document during a bulk pass, whatever
// key form (warehouse or company scope) each document takes while the scope is being changed.
inline constexpr std::string_view kWholeLedgerKey = "inv*";

// The lock key texts in lock order: "inv|P|W" per pair, or "invp|P" per distinct product.
std::vector<std::string> stock_lock_key_texts(const PairSet& pairs, bool company_scope);

// The whole-ledger key shared, then transaction advisory locks on the pairs (per product in
// company scope), in byte order. An empty set runs nothing. Failures are internal errors; the
// locks end with the transaction.
void lock_stock_keys(db::Tx& tx, const PairSet& pairs);

}  // namespace korvani::stock
