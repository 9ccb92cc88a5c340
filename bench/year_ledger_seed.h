// A year of stock ledger for the report benchmarks: 1000 products in 10 warehouses, each with 50
// purchases of 10 and 50 sales dated across 2024 against their creation order, every order with
// one movement in each warehouse (1,000,000 movements), and the psql command of the server.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "server/db/pool.h"
#include "support/server_process.h"

namespace korvani::bench {

inline constexpr int kLedgerProducts = 1000, kLedgerWarehouses = 10, kLedgerOrdersPerProduct = 50;
inline constexpr std::int64_t kLedgerYearStart = 1704042000;  // 2024-01-01 00:00 at UTC+07:00
inline constexpr std::int64_t kLedgerDay = 86400;

// The size of a seeded ledger: the year's by default; orders are dated over `days` days.
struct LedgerShape {
  int products = kLedgerProducts;
  int warehouses = kLedgerWarehouses;
  int orders_per_product = kLedgerOrdersPerProduct;
  int days = 360;
};

// `sold` is the quantity of each sale movement; with `sale_lines` every sale also has its lines.
inline void seed_year_ledger(db::Pool& pool, int sold, bool sale_lines, const LedgerShape& shape = {}) {
  pool.query("INSERT INTO customers (id, code, name, created_at, updated_at) VALUES ('bc', 'bc', 'c', 0, 0)");
  pool.query("INSERT INTO suppliers (id, code, name, created_at, updated_at) VALUES ('bs', 'bs', 's', 0, 0)");
  pool.query("INSERT INTO warehouses (id, code, name, created_at, updated_at) SELECT 'w' || g, 'w' || g, 'Kho ' || g, "
             "0, 0 FROM generate_series(0, $1 - 1) g",
             {shape.warehouses});
  pool.query("INSERT INTO products (id, code, name, unit, created_at, updated_at) SELECT 'p' || g, 'SP' || g, 'Hàng ' "
             "|| g, 'cái', 0, 0 FROM generate_series(0, $1 - 1) g",
             {shape.products});
  const std::string orders = "SELECT p, k, $1::BIGINT + ((p * 31 + k * 7919) % " + std::to_string(shape.days) +
                             ") * $2::BIGINT AS d FROM generate_series(0, $3 - 1) p, generate_series(0, $4 - 1) k";
  const db::Params params = {kLedgerYearStart, kLedgerDay, shape.products, shape.orders_per_product};
  const db::Params with_warehouses = {kLedgerYearStart, kLedgerDay, shape.products, shape.orders_per_product,
                                      shape.warehouses};
  pool.query("INSERT INTO purchase_orders (id, order_no, order_date, supplier_id, warehouse_id, created_at, updated_at) "
             "SELECT 'po' || p || '_' || k, 'MH' || p || '_' || k, d, 'bs', 'w0', 0, 0 FROM (" + orders + ") o",
             params);
  pool.query("INSERT INTO sale_orders (id, order_no, order_date, customer_id, warehouse_id, created_at, updated_at) "
             "SELECT 'so' || p || '_' || k, 'BH' || p || '_' || k, d + 3600, 'bc', 'w0', 0, 0 FROM (" + orders + ") o",
             params);
  if (sale_lines)
    pool.query("INSERT INTO sale_order_items (id, sale_order_id, product_id, unit, quantity, unit_price, line_total, "
               "cost_price, warehouse_id, sort_order) SELECT 'si' || p || '_' || k || '_' || w, 'so' || p || '_' || k, "
               "'p' || p, 'cái', 8, 300, 2400, 100, 'w' || w, w FROM (" + orders +
                   ") o, generate_series(0, $5 - 1) w",
               with_warehouses);
  pool.query("INSERT INTO inventory_movements (id, product_id, warehouse_id, lot_serial, movement_type, quantity, "
             "unit_cost, ref_type, ref_id, created_at) SELECT 'mi' || p || '_' || k || '_' || w, 'p' || p, 'w' || w, "
             "NULL, 'in', 10, 100 + (p + k) % 50, 'purchase', 'po' || p || '_' || k, 1800000000 - k FROM (" + orders +
                 ") o, generate_series(0, $5 - 1) w UNION ALL SELECT 'mo' || p || '_' || k || '_' || w, 'p' || p, "
                 "'w' || w, NULL, 'out', " + std::to_string(sold) + ", 100, 'sale', 'so' || p || '_' || k, "
                 "1800000000 - k FROM (" + orders + ") o, generate_series(0, $5 - 1) w",
             with_warehouses);
  pool.query("ANALYZE");
}

inline std::string first_line(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::string s;
  std::getline(in, s);
  return s;
}

// psql against the server's database, quiet, rows thrown away; the arguments follow.
inline std::string psql_command(test::LiveServer& server) {
  const auto dir = server.data_dir();
  return "PGPASSWORD='" + first_line(dir / "pg_password") + "' PGHOST=127.0.0.1 PGPORT=" + first_line(dir / "pg_port") +
         " PGUSER=postgres PGDATABASE=korvani psql -X -q -A -t -o /dev/null ";
}

}  // namespace korvani::bench
