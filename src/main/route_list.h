// The API's route table as a Markdown document (korvani-server --routes): every route with the
// right the permission layer asks of a caller and its body limit, read from the table itself.
#pragma once

#include <string>
#include <vector>

#include "server/router.h"

namespace korvani {

// The document for `routes`, sorted by path, then GET, POST, PUT, DELETE.
std::string route_list_markdown(const std::vector<Route>& routes);

}  // namespace korvani
