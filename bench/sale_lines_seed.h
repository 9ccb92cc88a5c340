// The database of the backup and restore benchmarks: 50,000 sale orders of 20 lines each
// (1,000,000 lines) over 500 products, one customer and one warehouse.
#pragma once

#include "server/db/pool.h"

namespace korvani::bench {

// restore_bench.cpp builds its extra orders with kSeedLinesPerOrder too, so a new value changes
// the size of both sets of rows.
inline constexpr int kSeedOrders = 50000, kSeedLinesPerOrder = 20;

// Customer, warehouse and products go in first because the orders and lines name their fixed ids.
inline void seed_sale_lines(db::Pool& pool) {
  pool.query("INSERT INTO warehouses (id, code, name, created_at, updated_at) VALUES ('bw', 'bw', 'Kho', 0, 0)");
  pool.query("INSERT INTO customers (id, code, name, created_at, updated_at) VALUES ('bc', 'bc', 'Khách', 0, 0)");
  pool.query(
      "INSERT INTO products (id, code, name, unit, created_at, updated_at) SELECT 'bp' || g, 'SP' || g, "
      "'Sản phẩm ' || g, 'cái', 0, 0 FROM generate_series(1, 500) g");
  pool.query(
      "INSERT INTO sale_orders (id, order_no, order_date, customer_id, warehouse_id, subtotal, total, created_at, "
      "updated_at) SELECT 'bo' || g, 'BH-' || g, 1700000000 + g * 60, 'bc', 'bw', 1000000, 1000000, 0, 0 FROM "
      "generate_series(1, $1) g",
      {kSeedOrders});
  // Integer division gives each order 20 lines in a row. For g = 45: order bo3, product bp46,
  // quantity 1, price 12545, lot LO45, sort_order 5. Where g is not a multiple of 3 the CASE has
  // no ELSE and the lot is NULL.
  pool.query(
      "INSERT INTO sale_order_items (id, sale_order_id, product_id, unit, quantity, unit_price, line_total, "
      "cost_price, lot_serial, sort_order, warehouse_id) SELECT 'bl' || g, 'bo' || (1 + g / $2), 'bp' || (1 + g % "
      "500), 'cái', 1 + g % 9, 12500 + g % 1000, (1 + g % 9) * (12500 + g % 1000), 9800.5, CASE WHEN g % 3 = 0 THEN "
      "'LO' || (g % 97) END, g % $2, 'bw' FROM generate_series(0, $1 - 1) g",
      {kSeedOrders * kSeedLinesPerOrder, kSeedLinesPerOrder});
}

}  // namespace korvani::bench
