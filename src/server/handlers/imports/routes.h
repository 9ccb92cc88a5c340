// Spreadsheet imports: POST /api/customers/import, /api/suppliers/import and /api/products/import.
#pragma once

#include <cstddef>
#include <vector>

#include "server/router.h"

namespace korvani::handlers {

// A sheet of 20,000 rows with long texts fits; anything larger is refused before it is read.
inline constexpr std::size_t kImportBodyLimit = 20 * 1024 * 1024;

std::vector<Route> partner_import_routes();
std::vector<Route> product_import_routes();
// Both of the above.
std::vector<Route> import_routes();

}  // namespace korvani::handlers
