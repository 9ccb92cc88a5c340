// A party's debt statement: the movements of its balance over a range, in date order, with a
// running balance between an opening and a closing row. Sales and purchases share the
// machinery; a side selects the tables, texts and types. The lines and returns of all the
// orders of a statement are read with one statement per kind, never one per order.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "server/json/value.h"

namespace korvani::db {
class Executor;
}

namespace korvani::debt {

enum class StatementSide { sale, purchase };

// One movement of the party's balance. A positive amount raises what the customer owes the
// business, or what the business owes the supplier.
struct StatementEntry {
  std::string sort_key;  // the row's voucher_no; last key of the ordering
  std::int64_t date = 0;
  std::uint8_t rank = 0;  // order of the kinds on one date
  double amount = 0;
  json::Value row;
  std::vector<json::Value> detail_rows;
};

// The entry row: date, type, voucher_no, label and amount (null when not finite).
json::Value statement_entry_row(std::int64_t date, std::string_view type, std::string voucher_no, std::string label,
                                double amount);
StatementEntry statement_entry(std::int64_t date, std::uint8_t rank, std::string_view type, std::string voucher_no,
                               std::string label, double amount);

struct StatementRows {
  json::Value::Array rows;
  double closing = 0;
};
// Sorts the entries stably by (date, rank, sort key byte by byte) and lays them out between the
// opening and the closing row, each entry row followed by its detail rows.
StatementRows build_statement_rows(std::vector<StatementEntry> entries, std::int64_t from, std::int64_t to,
                                   double opening);

// A return as it is listed: its header and the number of its source order.
struct ReturnHead {
  std::string id;
  std::string return_no;
  std::string order_no;
  std::int64_t return_date = 0;
  double total = 0;
};
// The entries of many returns, in their order; their lines are read in one statement.
std::vector<StatementEntry> build_return_entries(db::Executor& ex, StatementSide side,
                                                 const std::vector<ReturnHead>& returns);

struct StatementOrder {
  std::string id;
  std::string order_no;
  double total = 0;
};
struct OrderReturns {
  double header_amount = 0;  // the order's total plus every return of it, whatever its date
  std::vector<StatementEntry> entries;
};
// For each order, in the orders' order: its header amount and the returns listed under it (every
// return not booked in its own period, and those booked in it when dated in the range). One
// statement reads the returns of all the orders, one the lines of the listed returns.
std::vector<OrderReturns> order_return_entries(db::Executor& ex, StatementSide side,
                                               const std::vector<StatementOrder>& orders, std::int64_t from,
                                               std::int64_t to);

// The returns booked in their own period and dated in the range whose order lies outside it.
std::vector<StatementEntry> period_returns_of_outside_orders(db::Executor& ex, StatementSide side,
                                                             std::string_view party_id, std::int64_t from,
                                                             std::int64_t to);

}  // namespace korvani::debt
