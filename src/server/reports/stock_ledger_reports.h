// The stock movements of a range with their document numbers, and the movements after which a
// position stood below zero.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "server/router.h"

namespace korvani::reports {

// The joins that find the human number of the document a movement row (aliased `alias`) came
// from, and the expression of that number (NULL when none of the documents has the ref_id).
std::string document_number_joins(std::string_view alias);
std::string document_number_sql();

// The statements of the two listings, with the row limit written in. The ledger detail binds
// $1 from, $2 to, then the product and the warehouse (each only when filtered, in that order);
// the negative-stock listing binds $1 from, $2 to and $3 the balance a position must fall below.
std::string inventory_detail_sql(bool by_product, bool by_warehouse, std::int64_t limit);
std::string negative_stock_entries_sql(std::int64_t limit);

std::vector<Route> stock_ledger_report_routes();

}  // namespace korvani::reports
