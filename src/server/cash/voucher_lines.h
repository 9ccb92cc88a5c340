// The business lines of receipts and payments: what each part of a voucher's money is for
// (a party's debt, an expense or an income under a code, something else), how request lines
// become stored lines, and how the stored lines and their allocations are read back.
// Receipts and payments share every rule; the voucher kind chooses the tables.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/json/value.h"

namespace korvani::db {
class Executor;
class Tx;
}  // namespace korvani::db

namespace korvani::api::cash {
struct VoucherLineInput;
}

namespace korvani::cash {

enum class VoucherKind { receipt, payment };

// The names that a voucher kind gives to the shared rules.
struct VoucherNames {
  std::string_view vouchers;           // receipts / payments
  std::string_view number_column;      // receipt_no / payment_no
  std::string_view date_column;        // receipt_date / payment_date
  std::string_view type_column;        // receipt_type / payment_type
  std::string_view number_prefix;      // PT / PC
  std::string_view lines;              // receipt_lines / payment_lines
  std::string_view order_column;       // sale_order_id / purchase_order_id
  std::string_view order_table;        // sale_orders / purchase_orders
  std::string_view order_party;        // customer_id / supplier_id
  std::string_view allocations;        // receipt_allocations / payment_allocations
  std::string_view allocation_voucher; // receipt_id / payment_id
  std::string_view allocating_type;    // customer / supplier: the type whose debt lines settle orders
  std::string_view code_label;         // "mã thu" / "mã chi phí"
  std::string_view non_debt_kind;      // income / expense
};
const VoucherNames& voucher_names(VoucherKind kind);

struct VoucherLine {
  std::string id;  // empty until saved
  std::string line_kind;
  std::optional<std::string> expense_code_id;
  std::optional<std::string> order_id;
  std::optional<std::vector<std::string>> allocate_to_orders;  // never an empty list
  std::optional<std::string> note;
  double amount = 0;
  bool affects_debt = false;
};

enum class DebtTag { increase, decrease };
// "#TANGNO" (tested first) or "#GIAMNO" anywhere in the description, in any letter case.
std::optional<DebtTag> debt_tag_of(const std::optional<std::string>& description);

// Exactly "customer" or "supplier".
bool party_type_of(std::string_view type);

// The stored kind of a line: "debt", "expense", "income" or "other".
std::string legacy_line_kind(VoucherKind kind, std::string_view type, const std::optional<std::string>& code,
                             bool affects_debt);
// The single line of a voucher sent without lines, made from its header.
VoucherLine legacy_voucher_line(VoucherKind kind, std::string_view type, const std::optional<std::string>& code,
                                const std::optional<std::string>& order_id, double amount,
                                const std::optional<std::vector<std::string>>& allocate_to_orders,
                                bool fee_affects_debt, bool has_debt_tag);

// Checks and normalises request lines; reads expense codes, writes nothing. BadRequest
// "Dòng {n}: …" for the first refused line.
std::vector<VoucherLine> build_voucher_lines(db::Executor& db, VoucherKind kind, std::string_view type,
                                             const std::vector<api::cash::VoucherLineInput>& input,
                                             bool fee_affects_debt, bool has_debt_tag);

// Every order that a debt line names must exist before the lines reference it.
// NotFound "Đơn bán gắn với phiếu thu không tồn tại" / "Đơn mua gắn với phiếu chi không tồn tại".
void check_line_orders_exist(db::Executor& db, VoucherKind kind, const std::vector<VoucherLine>& lines);

// Replaces every line of the voucher (its mirror line too) and gives each line its new id.
// The party is written on the lines that change debt only.
void save_voucher_lines(db::Tx& tx, VoucherKind kind, std::string_view voucher_id,
                        const std::optional<std::string>& party_id, std::vector<VoucherLine>& lines);
std::vector<VoucherLine> load_voucher_lines(db::Executor& db, VoucherKind kind, std::string_view voucher_id);

struct LineAllocation {
  std::string line_id;
  std::string order_id;
  double amount = 0;
};
// A row without a line, or naming no line of the voucher, counts for the first debt line,
// else the first line.
std::vector<LineAllocation> load_line_allocations(db::Executor& db, VoucherKind kind, std::string_view voucher_id,
                                                  const std::vector<VoucherLine>& lines);

// The lines as the detail shows them, by line_no, each with its allocations in order date order.
json::Value load_voucher_lines_detail(db::Executor& db, VoucherKind kind, std::string_view voucher_id);

// Named-order lines first, then listed-order lines, then free lines; stable.
std::vector<std::size_t> order_lines_for_allocation(const std::vector<VoucherLine>& lines);

struct AllocationRow {
  std::optional<std::string> line_id;
  std::string order_id;
  std::optional<std::string> order_no;
  double amount = 0;
};
// The rows of one line as {"order_id","order_no","amount"}; rows without a line belong to the
// fallback line.
json::Value line_allocations_json(const std::vector<AllocationRow>& rows, std::string_view line_id,
                                  const std::optional<std::string>& fallback_line_id);

// The voucher's amount: its lines added in order. BadRequest when the sum leaves the numbers.
double voucher_total(const std::vector<VoucherLine>& lines);

// When some debt line names no order: the sum over every debt line; otherwise nothing.
std::optional<double> unassigned_debt_total(const std::vector<VoucherLine>& lines);

}  // namespace korvani::cash
