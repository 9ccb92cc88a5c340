/*
 * Runs the base queries for products, warehouses and product units and turns their rows into API
 * records. The find functions append a WHERE clause to a shared SELECT and pass the first row to
 * the matching reader. Readers look columns up by name, so a query may reorder its columns but
 * must keep their names and aliases.
 */
#include "server/master/rows.h"

#include "server/db/pool.h"

namespace korvani::master {
namespace {

// A later-added column: absent from the row, or not readable, gives nothing.
template <class F>
auto tolerant(const db::Row& row, std::string_view name, F read) -> decltype(read(0)) {
  // Finding the column and reading it are guarded separately, and either failure gives an empty
  // value. The decltype(read(0)) in the signature calls nothing; it only takes the reader's return
  // type, which must therefore be constructible from {}.
  int col = -1;
  try {
    col = row.column(name);
  } catch (...) {
    return {};
  }
  try {
    return read(col);
  } catch (...) {
    return {};
  }
}

}  // namespace

api::master::ProductRecord read_product_row(const db::Row& row) {
  api::master::ProductRecord p;
  p.id = row.str(row.column("id"));
  p.code = row.str(row.column("code"));
  p.name = row.str(row.column("name"));
  p.unit = row.str(row.column("unit"));
  // A NULL price becomes 0, so the record cannot tell an unset price from a real 0.
  p.default_price = row.opt_f64(row.column("default_price")).value_or(0);
  p.color = row.opt_str(row.column("color"));
  p.product_group_id = row.opt_str(row.column("product_group_id"));
  p.cost_method = row.str(row.column("cost_method"));
  p.note = row.opt_str(row.column("note"));
  p.track_lot_serial = row.boolean(row.column("track_lot_serial"));
  // The value_or covers a stored NULL as well as a column that is missing or unreadable.
  p.has_expiry = tolerant(row, "has_expiry", [&](int c) { return row.opt_bool(c); }).value_or(false);
  p.min_stock = tolerant(row, "min_stock", [&](int c) { return row.opt_f64(c); }).value_or(0);
  p.image_filename = tolerant(row, "image_filename", [&](int c) { return row.opt_str(c); });
  p.is_active = row.boolean(row.column("is_active"));
  p.created_at = row.i64(row.column("created_at"));
  p.updated_at = row.i64(row.column("updated_at"));
  // Comes from a LEFT JOIN, so it is NULL for a product without a group and has to be read as
  // optional.
  p.product_group_name = row.opt_str(row.column("product_group_name"));
  return p;
}

api::master::WarehouseRecord read_warehouse_row(const db::Row& row) {
  api::master::WarehouseRecord w;
  w.id = row.str(row.column("id"));
  w.code = row.str(row.column("code"));
  w.name = row.str(row.column("name"));
  w.address = row.opt_str(row.column("address"));
  w.manager_id = row.opt_str(row.column("manager_id"));
  w.is_active = row.boolean(row.column("is_active"));
  w.created_at = row.i64(row.column("created_at"));
  w.updated_at = row.i64(row.column("updated_at"));
  // Optional for the same reason: a warehouse without a matching manager still yields a row.
  w.manager_name = row.opt_str(row.column("manager_name"));
  return w;
}

api::master::ProductUnitRecord read_product_unit_row(const db::Row& row) {
  api::master::ProductUnitRecord u;
  u.id = row.str(row.column("id"));
  u.product_id = row.str(row.column("product_id"));
  u.unit_name = row.str(row.column("unit_name"));
  u.conversion_factor = row.f64(row.column("conversion_factor"));
  u.unit_price = row.f64(row.column("unit_price"));
  u.is_base = row.boolean(row.column("is_base"));
  return u;
}

std::optional<api::master::ProductRecord> find_product(db::Executor& db, std::string_view id) {
  // The base query ends right after its join, so the added clause needs its leading space and the
  // alias p.
  auto rows = db.run(std::string(kProductSelectSql) + " WHERE p.id = $1", {id});
  if (rows.empty()) return std::nullopt;
  return read_product_row(rows[0]);
}

std::optional<api::master::WarehouseRecord> find_warehouse(db::Executor& db, std::string_view id) {
  auto rows = db.run(std::string(kWarehouseSelectSql) + " WHERE w.id = $1", {id});
  if (rows.empty()) return std::nullopt;
  return read_warehouse_row(rows[0]);
}

std::vector<api::master::ProductUnitRecord> product_units_of(db::Executor& db, std::string_view product_id) {
  // Factors 24, 1 and 12 come back as 1, 12, 24; units with equal factors have no fixed order. An
  // unknown product gives an empty list, the same as a product without units.
  auto rows = db.run(
      "SELECT id, product_id, unit_name, conversion_factor, unit_price, is_base FROM product_units "
      "WHERE product_id = $1 ORDER BY conversion_factor",
      {product_id});
  std::vector<api::master::ProductUnitRecord> out;
  for (auto row : rows) out.push_back(read_product_unit_row(row));
  return out;
}

}  // namespace korvani::master
