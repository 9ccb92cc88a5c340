// How a sale order is read back: the one SELECT of an order with its names, fees and number of
// line warehouses; the record, its lines and fees; and the JSON form of every answer.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "server/access/checks.h"
#include "server/sales/records.h"

namespace korvani::db {
class Executor;
class Row;
}  // namespace korvani::db
namespace korvani::json {
class Value;
}

namespace korvani::sales {

// NotFound text of an order that is no longer there.
inline constexpr std::string_view kSaleGone = access::kSaleOrderGone;

// Columns by position (the row reader relies on them); callers append WHERE, ORDER BY, LIMIT.
extern const std::string_view kSaleOrderSelect;

api::sales::SaleOrderRecord read_sale_order_row(const db::Row& row);
std::vector<api::sales::SaleOrderItemRow> fetch_sale_order_items(db::Executor& ex, std::string_view order_id);
// The record with multi_warehouse ("Nhiều kho" as the warehouse name of an order whose lines
// use two or more warehouses).
json::Value sale_order_to_json(const db::Row& row, const api::sales::SaleOrderRecord& record);

// The order with its lines (fees null), as creation answers; cost keys nulled without finance.
json::Value created_order_json(db::Executor& ex, std::string_view order_id, bool finance);
// {"data": created_order_json}, the answer of a create and of an edit.
std::string saved_order_answer(db::Executor& ex, std::string_view order_id, bool finance);

}  // namespace korvani::sales
