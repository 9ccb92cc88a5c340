// The database side of voucher lines: the line tables of receipts and payments, the triggers
// that keep one mirror line for a voucher written without lines, and the fill of old vouchers.
#pragma once

#include <string>
#include <string_view>

namespace korvani::db {

class Pool;

// SQL condition over the voucher row `alias`: the voucher's money changes the party's debt.
std::string voucher_affects_debt_sql(std::string_view alias);
// SQL expression over the voucher row `alias`: the kind of its single line.
std::string voucher_line_kind_sql(bool is_payment, std::string_view alias, std::string_view type_column);

// The line tables, the allocations' line column and the triggers, receipts then payments; safe
// to run at every start.
std::string voucher_lines_ddl();

// Gives every voucher without lines its mirror line and every allocation without a line its
// voucher's first line. Statement by statement; throws korvani::Error.
void backfill_voucher_lines(Pool& pool);

}  // namespace korvani::db
