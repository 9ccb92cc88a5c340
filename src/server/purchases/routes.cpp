/*
 * Joins the purchase route lists into one vector, in the order create, read, update, delete, VAT,
 * copying each Route.
 */
#include "server/purchases/routes.h"

namespace korvani::purchases {

std::vector<Route> purchase_routes() {
  auto out = purchase_create_routes();
  auto reads = purchase_read_routes();
  out.insert(out.end(), reads.begin(), reads.end());
  for (auto more : {purchase_update_routes(), purchase_delete_routes(), purchase_vat_routes()})
    out.insert(out.end(), more.begin(), more.end());
  return out;
}

}  // namespace korvani::purchases
