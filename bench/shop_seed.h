// The few rows the document benchmarks sell and buy against, written straight to the database:
// one warehouse, one customer and one supplier without a credit limit in the way, and products
// with, where asked, a box of ten and an opening stock that no run sells out.
#pragma once

#include <string>

#include "server/db/pool.h"
#include "server/ids.h"

namespace korvani::bench {

inline const std::string kShopWarehouse = "bench_w", kShopCustomer = "bench_c", kShopSupplier = "bench_s";

inline std::string shop_product(int i) { return "bench_p" + std::to_string(i); }

inline void seed_shop_warehouse(db::Pool& pool) {
  pool.query("INSERT INTO warehouses (id, code, name, created_at, updated_at) VALUES ($1, $1, 'bench', 0, 0)",
             {kShopWarehouse});
}
inline void seed_shop_customer(db::Pool& pool) {
  pool.query("INSERT INTO customers (id, code, name, credit_limit, created_at, updated_at) VALUES ($1, $1, 'c', "
             "1e15, 0, 0)",
             {kShopCustomer});
}
inline void seed_shop_supplier(db::Pool& pool) {
  pool.query("INSERT INTO suppliers (id, code, name, credit_limit, created_at, updated_at) VALUES ($1, $1, 's', "
             "1e15, 0, 0)",
             {kShopSupplier});
}

struct ShopProducts {
  int count = 0;
  bool box_unit = false;       // a "hộp" of 10 beside the base unit "cái"
  bool opening_stock = false;  // 1e9 in the warehouse at 100, with its opening movement
};
inline void seed_shop_products(db::Pool& pool, const ShopProducts& products) {
  for (int i = 0; i < products.count; ++i) {
    pool.query("INSERT INTO products (id, code, name, unit, created_at, updated_at) VALUES ($1, $1, 'bench', 'cái', 0, "
               "0)",
               {shop_product(i)});
    if (products.box_unit)
      pool.query("INSERT INTO product_units (id, product_id, unit_name, conversion_factor) VALUES ($1, $2, 'hộp', 10)",
                 {new_ulid(), shop_product(i)});
    if (products.opening_stock) {
      pool.query("INSERT INTO inventory (id, product_id, warehouse_id, quantity, avg_cost) VALUES ($1, $2, $3, 1e9, "
                 "100)",
                 {new_ulid(), shop_product(i), kShopWarehouse});
      pool.query("INSERT INTO inventory_movements (id, product_id, warehouse_id, movement_type, quantity, unit_cost, "
                 "ref_type, ref_id, created_at) VALUES ($1, $2, $3, 'in', 1e9, 100, 'opening', 'bench', 0)",
                 {new_ulid(), shop_product(i), kShopWarehouse});
    }
  }
}

}  // namespace korvani::bench
