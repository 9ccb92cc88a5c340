// Stocktakes (KK) inside the inventory module: the save shared by create and edit, the stored
// keys of one stocktake, and the on-hand view of a warehouse that fills the stocktake form.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "server/json/value.h"
#include "server/stock/keys.h"

namespace korvani {
struct AppState;
}
namespace korvani::db {
class Executor;
class Pool;
}  // namespace korvani::db
namespace korvani::api::inventory {
struct CreateAdjustmentRequest;
}

namespace korvani::inventory {

inline constexpr std::string_view kStocktakeNotFound = "Không tìm thấy phiếu kiểm kê";
inline constexpr std::string_view kStocktakeLabel = "Phiếu kiểm kê";
inline constexpr std::string_view kStocktakeVoucherType = "adjustment";

struct StocktakeEdit {
  std::string id;
  std::optional<std::int64_t> expected_updated_at;
};

// {"data": {"id", "adjust_no"}}; no cost figure, so every caller gets the same answer.
json::Value save_stock_adjustment(const AppState& app, const std::string& user,
                                  const api::inventory::CreateAdjustmentRequest& r,
                                  const std::optional<StocktakeEdit>& edit);

// The positions a stored stocktake touches: its lines (their own warehouse, else the
// document's) and its movements, a NULL lot as "".
stock::KeySet stocktake_keys(db::Executor& ex, const std::string& id);

// What the warehouse held at the end of the day of `as_of` (now when absent), per product and
// lot, from a replay of its movements; {"data": rows, "as_of": the cut-off}.
json::Value stocktake_on_hand(db::Pool& pool, const std::string& warehouse_id, std::optional<std::int64_t> as_of,
                              bool show_cost);

}  // namespace korvani::inventory
