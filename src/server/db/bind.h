// Building a statement whose filters are chosen at run time: each value goes into the
// parameters and its placeholder into the text, so no outside value is ever spliced in.
#pragma once

#include <string>
#include <utility>

#include "server/db/pool.h"

namespace korvani::db {

// Adds the value to the statement's parameters and gives its placeholder ("$3").
inline std::string bind_param(Params& params, Param value) {
  params.push_back(std::move(value));
  return "$" + std::to_string(params.size());
}

}  // namespace korvani::db
