/*
 * Joins the route lists of sales and quotations into one vector, create routes first, without
 * checking for duplicates.
 */
#include "server/sales/routes.h"

namespace korvani::sales {

std::vector<Route> sale_routes() {
  auto out = sale_create_routes();
  for (auto more : {sale_read_routes(), sale_update_routes(), sale_delete_routes(), sale_confirm_routes(),
                    quotation_routes(), quotation_convert_routes()})
    out.insert(out.end(), more.begin(), more.end());
  return out;
}

}  // namespace korvani::sales
