// The stock summary and stock value reports of a date range, and the product and warehouse
// names every stock report shows.
#pragma once

#include <string>
#include <unordered_map>
#include <vector>

#include "server/router.h"

namespace korvani::db {
class Executor;
}

namespace korvani::reports {

struct ProductNames {
  std::string code;
  std::string name;
  std::string unit;
};
struct NameMaps {
  std::unordered_map<std::string, ProductNames> products;
  std::unordered_map<std::string, std::string> warehouses;
};
// Every product and warehouse, inactive ones included.
NameMaps load_product_warehouse_names(db::Executor& ex);

std::vector<Route> inventory_report_routes();

}  // namespace korvani::reports
