// How a purchase order is read back: the one SELECT of an order with its names, fees, number of
// line warehouses and VAT method; the record and its lines; and the two answer forms, the plain
// one of creation and edits and the list-and-detail one.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "server/purchases/records.h"

namespace korvani::db {
class Executor;
class Row;
}  // namespace korvani::db
namespace korvani::json {
class Value;
}

namespace korvani::purchases {

// Columns by position (the row reader relies on them): the order, supplier name and code,
// warehouse name, the three fees, wh_count and cost_includes_vat. Callers append their WHERE,
// ORDER BY and LIMIT.
extern const std::string_view kPurchaseOrderSelect;

api::purchases::PurchaseOrderRecord read_purchase_order_row(const db::Row& row);
// The order's lines by sort order, each with its discount derived from the stored amounts.
std::vector<api::purchases::PurchaseOrderItemRecord> read_purchase_items(db::Executor& ex, std::string_view order_id);

// {"data": plain form with items} of an order that exists.
std::string plain_order_answer(db::Executor& ex, std::string_view order_id);
// The plain form with multi_warehouse and cost_includes_vat from the row ("Nhiều kho" as the
// warehouse name of an order whose lines use two or more warehouses).
json::Value purchase_order_to_json(const db::Row& row, const api::purchases::PurchaseOrderRecord& record);

}  // namespace korvani::purchases
