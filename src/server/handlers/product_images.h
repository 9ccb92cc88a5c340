// Product pictures: upload as a multipart form, and download by file name.
#pragma once

#include <vector>

#include "server/router.h"

namespace korvani::handlers {

std::vector<Route> product_image_routes();

}  // namespace korvani::handlers
