#include "server/inventory/common.h"

#include <algorithm>
#include <climits>
#include <cmath>

#include "server/db/pool.h"
#include "server/error.h"
#include "server/json/value.h"
#include "server/text.h"

namespace korvani::inventory {

std::string resolve_warehouse(const std::optional<std::string>& own, const std::optional<std::string>& header) {
  if (auto w = non_blank(own ? std::optional<std::string_view>(*own) : std::nullopt)) return *w;
  if (auto w = non_blank(header ? std::optional<std::string_view>(*header) : std::nullopt)) return *w;
  return {};
}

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

void require_keys_locked(const stock::KeySet& keys, const stock::PairSet& locked, std::string_view message) {
  for (const auto& k : keys)
    if (!locked.contains({k.product_id, k.warehouse_id})) throw AppError::conflict(std::string(message));
}

OffsetWindow offset_window(std::optional<std::int64_t> page, std::optional<std::int64_t> offset,
                           std::optional<std::int64_t> limit) {
  OffsetWindow w;
  w.limit = limit ? std::clamp<std::int64_t>(*limit, 1, 200) : 50;
  if (page) {
    if (__builtin_mul_overflow(std::max<std::int64_t>(*page, 1) - 1, w.limit, &w.offset)) w.offset = INT64_MAX;
  } else if (offset) {
    w.offset = std::max<std::int64_t>(*offset, 0);
  }
  return w;
}

std::pair<json::Value, double> resolve_entered_unit(const std::optional<std::string>& base,
                                                    const std::optional<std::string>& entered,
                                                    std::optional<double> factor) {
  if (entered && factor && std::isfinite(*factor) && *factor > 0 && !(base && *entered == *base))
    return {json::Value(*entered), *factor};
  return {text_or_null(base), 1.0};
}

json::Value number_or_null(double d) { return std::isfinite(d) ? json::Value(d) : json::Value(); }

json::Value text_or_null(const std::optional<std::string>& s) { return s ? json::Value(*s) : json::Value(); }

}  // namespace korvani::inventory
