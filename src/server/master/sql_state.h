// Database refusals told apart by SQLSTATE, for the handlers that answer them in words.
#pragma once

namespace korvani::master {

// Call inside a catch block: the exception in flight is a unique (23505) or a foreign-key
// (23503) violation reported by PostgreSQL.
bool unique_violation_in_flight();
bool foreign_key_violation_in_flight();

}  // namespace korvani::master
