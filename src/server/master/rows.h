// The product and warehouse base queries and their row readers, shared by every answer that
// shows a product, its units or a warehouse.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "server/json/master_records.h"

namespace korvani::db {
class Executor;
class Row;
}  // namespace korvani::db

namespace korvani::master {

// No WHERE clause of their own: callers append one (" WHERE p.id = $1", " WHERE w.id = $1").
inline constexpr std::string_view kProductSelectSql =
    "SELECT p.id, p.code, p.name, p.unit, p.default_price, p.color, p.product_group_id, p.cost_method, p.note, "
    "p.track_lot_serial, p.has_expiry, p.min_stock, p.image_filename, p.is_active, p.created_at, p.updated_at, "
    "pg.name as product_group_name FROM products p LEFT JOIN product_groups pg ON p.product_group_id = pg.id";
inline constexpr std::string_view kWarehouseSelectSql =
    "SELECT w.id, w.code, w.name, w.address, w.manager_id, w.is_active, w.created_at, w.updated_at, "
    "u.full_name as manager_name FROM warehouses w LEFT JOIN local_users u ON w.manager_id = u.id";

// By column name. has_expiry, min_stock and image_filename fall back to false, 0 and none
// when the query lacks them; any other missing column is a fault of the query.
api::master::ProductRecord read_product_row(const db::Row& row);
api::master::WarehouseRecord read_warehouse_row(const db::Row& row);
// Columns id, product_id, unit_name, conversion_factor, unit_price, is_base by name.
api::master::ProductUnitRecord read_product_unit_row(const db::Row& row);

// One product or warehouse by id, read with the base query; nothing when there is no row.
std::optional<api::master::ProductRecord> find_product(db::Executor& db, std::string_view id);
std::optional<api::master::WarehouseRecord> find_warehouse(db::Executor& db, std::string_view id);
// The product's units in ascending conversion factor.
std::vector<api::master::ProductUnitRecord> product_units_of(db::Executor& db, std::string_view product_id);

}  // namespace korvani::master
