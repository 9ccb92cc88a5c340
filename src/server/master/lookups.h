// How documents name their products and warehouses, deleted ones included, and the query of
// the latest sale price of a product.
#pragma once

#include <string>
#include <string_view>

namespace korvani::db {
class Executor;
}

namespace korvani::master {

struct ProductLabel {
  std::string code;
  std::string name;
  std::string unit;
};

// No such product: empty code and unit, the name "(mặt hàng đã xoá)". A database failure
// is thrown: it is not a deleted product.
ProductLabel product_code_name_unit(db::Executor& db, std::string_view product_id);
// No such warehouse: "(kho đã xoá)"; a database failure is thrown.
std::string warehouse_name_or_deleted(db::Executor& db, std::string_view warehouse_id);

// Binds $1 the product, then $2 the customer when `with_customer`, then the unit when `with_unit`;
// reads at most one unit_price.
std::string last_sale_price_query(bool with_customer, bool with_unit);

}  // namespace korvani::master
