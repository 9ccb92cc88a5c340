/*
 * Searches the error chain of the exception being handled for one SQLSTATE, so a violation wrapped
 * in another error is still recognised.
 */
#include "server/master/sql_state.h"

#include <exception>
#include <string_view>

#include "server/error.h"

namespace korvani::master {
namespace {

bool sqlstate_in_flight(std::string_view code) {
  // Outside a catch block std::current_exception() is null and carries no violation to find.
  for (const auto& link : error_chain(std::current_exception()))
    if (link.sqlstate && *link.sqlstate == code) return true;
  return false;
}

}  // namespace

bool unique_violation_in_flight() { return sqlstate_in_flight("23505"); }
bool foreign_key_violation_in_flight() { return sqlstate_in_flight("23503"); }

}  // namespace korvani::master
