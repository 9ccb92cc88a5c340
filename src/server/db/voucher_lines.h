// The database side of voucher lines: the line tables of receipts and payments, the triggers
// that keep one mirror line for a voucher written without lines, and the fill of old vouchers.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace korvani::db {

class Pool;

// SQL condition over the voucher row `alias`: the voucher's money changes the party's debt.
std::string voucher_affects_debt_sql(std::string_view alias);
// SQL expression over the voucher row `alias`: the kind of its single line.
std::string voucher_line_kind_sql(bool is_payment, std::string_view alias, std::string_view type_column);

// The line tables, the allocations' line column and the triggers, receipts then payments; safe
// to run at every start.
std::string voucher_lines_ddl();

// A trigger the schema's own run makes: its name, its table in public, when it fires (the words
// of CREATE TRIGGER between the name and ON) and the function in public it calls.
struct SchemaTrigger {
  std::string_view name, table, timing, function;
};
// The triggers of voucher_lines_ddl; no other trigger or function belongs to the schema.
std::vector<SchemaTrigger> voucher_line_triggers();
// The trigger functions of voucher_lines_ddl alone, CREATE OR REPLACE, names unqualified.
std::string voucher_line_functions_ddl();

// Gives every voucher without lines its mirror line and every allocation without a line its
// voucher's first line. Statement by statement; throws korvani::Error.
void backfill_voucher_lines(Pool& pool);

}  // namespace korvani::db
