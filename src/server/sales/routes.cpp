#include "server/sales/routes.h"

namespace korvani::sales {

std::vector<Route> sale_routes() {
  auto out = sale_create_routes();
  auto reads = sale_read_routes();
  out.insert(out.end(), reads.begin(), reads.end());
  return out;
}

}  // namespace korvani::sales
