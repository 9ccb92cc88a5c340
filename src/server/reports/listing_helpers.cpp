/*
 * Moves a nullable text column into JSON, with a default Value standing for null.
 */
#include "server/reports/listing_helpers.h"

#include "server/reports/toolkit.h"

namespace korvani::reports {

json::Value opt_text_value(const db::Row& row, std::string_view column) {
  auto v = row_opt_text(row, column);
  return v ? json::Value(std::move(*v)) : json::Value();
}

}  // namespace korvani::reports
