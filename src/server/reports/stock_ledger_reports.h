// The stock movements of a range with their document numbers, and the movements after which a
// position stood below zero.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "server/router.h"

namespace korvani::reports {

// The joins that find the human number of the document a movement row (aliased `alias`) came
// from, and the expression of that number (NULL when none of the documents has the ref_id).
std::string document_number_joins(std::string_view alias);
std::string document_number_sql();

std::vector<Route> stock_ledger_report_routes();

}  // namespace korvani::reports
