/*
 * Turns the money of a receipt or payment into business lines, stores them, and reads them back
 * for allocation and display. A line is built from request input or from a bare voucher header,
 * and both paths derive its debt flag and stored kind by the same rules. Saving gives the lines
 * their ids, and allocation rows are later matched to lines through those ids. All SQL takes its
 * table and column names from the constant set chosen by the voucher kind, so one body of code
 * serves both kinds.
 */
#include "server/cash/voucher_lines.h"

#include <algorithm>
#include <cmath>
#include <exception>

#include "server/cash/codes.h"
#include "server/db/pool.h"
#include "server/error.h"
#include "server/ids.h"
#include "server/json/json.h"
#include "server/json/voucher_records.h"
#include "server/text.h"

namespace korvani::cash {
namespace {

// The values are positional and must follow the field order of VoucherNames. Most of them are
// concatenated into SQL as identifiers, which parameters cannot carry, so they must stay constants
// and never come from a request.
constexpr VoucherNames kReceiptNames{"receipts",     "receipt_no",   "receipt_date",        "receipt_type",
                                     "PT",           "receipt_lines", "sale_order_id",      "sale_orders",
                                     "customer_id",  "receipt_allocations", "receipt_id",   "customer",
                                     "mã thu",       "income"};
constexpr VoucherNames kPaymentNames{"payments",      "payment_no",    "payment_date",        "payment_type",
                                     "PC",            "payment_lines", "purchase_order_id",   "purchase_orders",
                                     "supplier_id",   "payment_allocations", "payment_id",    "supplier",
                                     "mã chi phí",    "expense"};

// The position is the one the user sees, so callers pass the index plus one.
std::string line_prefix(std::size_t position) { return "Dòng " + std::to_string(position) + ": "; }

// Changes only the bytes a to z. The bytes of accented UTF-8 letters lie outside that range and
// pass through untouched, which is enough for finding the plain ASCII tags.
std::string upper_ascii(std::string_view text) {
  std::string out(text);
  for (auto& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

// Turns an empty list into no list, so a VoucherLine has a single way to say that it names no
// orders.
std::optional<std::vector<std::string>> non_empty_list(const std::optional<std::vector<std::string>>& list) {
  if (!list || list->empty()) return std::nullopt;
  return list;
}

// A stored order list: a JSON array of texts, or none for anything else.
std::optional<std::vector<std::string>> parse_order_list(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  json::Value v;
  try {
    v = json::parse(*text);
  } catch (const std::exception&) {
    // Text that does not parse counts as no list, so a malformed stored value does not stop the
    // voucher from loading.
    return std::nullopt;
  }
  if (!v.is_array()) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& item : v.as_array()) {
    // One item that is not text drops the whole list. A shortened list would look like a
    // deliberate choice of fewer orders.
    if (!item.is_string()) return std::nullopt;
    out.push_back(item.as_string());
  }
  return out;
}

// Used both for the stored text and for the detail answer. An empty list that is present stays an
// empty array here; only a missing one gives the default value.
json::Value order_list_value(const std::optional<std::vector<std::string>>& list) {
  if (!list) return {};
  json::Value a = json::Value::array();
  for (const auto& id : *list) a.push_back(id);
  return a;
}

// JSON has no notation for NaN or infinity, so such an amount is written as the default value
// instead of a number.
json::Value money_value(double amount) { return std::isfinite(amount) ? json::Value(amount) : json::Value(); }

json::Value text_value(const std::optional<std::string>& text) { return text ? json::Value(*text) : json::Value(); }

}  // namespace

const VoucherNames& voucher_names(VoucherKind kind) {
  return kind == VoucherKind::receipt ? kReceiptNames : kPaymentNames;
}

// The search is for a substring, so a tag followed directly by other letters still counts. A
// description with both tags, such as "#giamno #tangno", gives increase whatever their order.
std::optional<DebtTag> debt_tag_of(const std::optional<std::string>& description) {
  if (!description) return std::nullopt;
  auto up = upper_ascii(*description);
  if (up.find("#TANGNO") != std::string::npos) return DebtTag::increase;
  if (up.find("#GIAMNO") != std::string::npos) return DebtTag::decrease;
  return std::nullopt;
}

bool party_type_of(std::string_view type) { return type == "customer" || type == "supplier"; }

// For a party voucher the debt flag decides, for other vouchers the code does. A customer receipt
// with a code that leaves debt alone is "income", and the same line with the flag set is "debt".
// An "other" receipt without a code is "other", and with a code it is "income" even when the flag
// is set.
std::string legacy_line_kind(VoucherKind kind, std::string_view type, const std::optional<std::string>& code,
                             bool affects_debt) {
  const bool blank = !trimmed_text(code);
  const std::string non_debt(voucher_names(kind).non_debt_kind);
  if (party_type_of(type)) return blank || affects_debt ? "debt" : non_debt;
  return blank ? "other" : non_debt;
}

VoucherLine legacy_voucher_line(VoucherKind kind, std::string_view type, const std::optional<std::string>& code,
                                const std::optional<std::string>& order_id, double amount,
                                const std::optional<std::vector<std::string>>& allocate_to_orders,
                                bool fee_affects_debt, bool has_debt_tag) {
  VoucherLine line;
  // A line without a code has this flag set even on a voucher with no party, where its kind is
  // still "other". The flag and the kind "debt" are therefore not interchangeable.
  line.affects_debt = !trimmed_text(code) || fee_affects_debt || has_debt_tag;
  line.line_kind = legacy_line_kind(kind, type, code, line.affects_debt);
  // Orders are kept only on lines that change debt; on other lines they are dropped without an
  // error.
  if (line.affects_debt) {
    line.order_id = trimmed_text(order_id);
    line.allocate_to_orders = non_empty_list(allocate_to_orders);
  }
  // The code is stored as passed, although blankness was judged on the trimmed text, so this
  // function expects a code that is already trimmed and checked.
  line.expense_code_id = code;
  line.amount = amount;
  return line;
}

std::vector<VoucherLine> build_voucher_lines(db::Executor& db, VoucherKind kind, std::string_view type,
                                             const std::vector<api::cash::VoucherLineInput>& input,
                                             bool fee_affects_debt, bool has_debt_tag) {
  const auto& names = voucher_names(kind);
  if (input.empty()) throw AppError::bad_request("Phiếu phải có ít nhất một dòng nghiệp vụ.");
  // The tag sits in the description and so applies to the voucher as a whole; it cannot say which
  // of several lines it means.
  if (input.size() > 1 && has_debt_tag)
    throw AppError::bad_request("Phiếu có thẻ #TANGNO/#GIAMNO chỉ được có một dòng.");
  const bool party = party_type_of(type);
  std::vector<VoucherLine> out;
  out.reserve(input.size());
  for (std::size_t i = 0; i < input.size(); ++i) {
    const auto& in = input[i];
    const auto prefix = line_prefix(i + 1);
    // Written as a negated comparison so that NaN is refused too; infinity is greater than 0 and
    // needs the finite test.
    if (!std::isfinite(in.amount) || !(in.amount > 0)) throw AppError::bad_request(prefix + "số tiền phải lớn hơn 0.");
    auto code = trimmed_text(in.expense_code_id);
    std::string requested = in.line_kind ? to_lower_unicode(trimmed(*in.line_kind)) : std::string();
    // A blank or missing kind is inferred. On a customer receipt, a line with a code becomes
    // "income" and one without becomes "debt"; on an "other" receipt, a line without a code
    // becomes "other".
    if (requested.empty()) requested = code ? std::string(names.non_debt_kind) : party ? "debt" : "other";
    if (requested == "debt") {
      if (!party)
        throw AppError::bad_request(prefix +
                                    "nghiệp vụ trả nợ / thu nợ cần phiếu có đối tượng (khách hàng / nhà cung cấp).");
      // A debt line keeps its code only where expense-coded party money counts as debt.
      if (!fee_affects_debt && !has_debt_tag) code.reset();
    } else if (requested == "other") {
      // A party line without a code would be stored as debt by legacy_line_kind, against the kind
      // asked for, so it is refused here.
      if (party && !code)
        throw AppError::bad_request(prefix + "dòng thu/chi khác của phiếu có đối tượng phải chọn " +
                                    std::string(names.code_label) + " (không mã là trả/thu nợ).");
    } else if (requested == "expense" || requested == "income") {
      // Both words are accepted for both voucher kinds, because the stored kind is derived again
      // below: "expense" on a receipt is saved as "income".
      if (!code) throw AppError::bad_request(prefix + "chọn " + std::string(names.code_label) + ".");
    } else {
      throw AppError::bad_request(prefix + "loại nghiệp vụ không hợp lệ.");
    }
    // Needed besides the checks above, since an "other" line without a code passes them when the
    // voucher has no party.
    if (kind == VoucherKind::payment && type == "expense" && !code)
      throw AppError::bad_request(prefix + "phiếu chi loại Chi phí bắt buộc chọn mã chi phí.");
    // Runs after a debt line may have dropped its code, so a code that will not be stored is not
    // looked up.
    if (code && db.run("SELECT 1 FROM expense_codes WHERE id = $1", {*code}).empty())
      throw AppError::bad_request(prefix + std::string(names.code_label) + " không tồn tại — chọn lại trong danh mục.");

    VoucherLine line;
    // The same rule as in legacy_voucher_line, applied to the code that is left. On a customer
    // receipt with a code, no tag and no fee flag, a "debt" line has lost its code and changes
    // debt, while an "income" line keeps the code and does not.
    line.affects_debt = !code || has_debt_tag || fee_affects_debt;
    if (line.affects_debt) {
      // Only the order field belonging to the voucher kind is read; the other one is ignored even
      // when it is filled.
      line.order_id = trimmed_text(kind == VoucherKind::payment ? in.purchase_order_id : in.sale_order_id);
      line.allocate_to_orders = non_empty_list(in.allocate_to_orders);
    }
    // The stored kind comes from the final code and flag, not from the request. A party line sent
    // as "income" becomes "debt" when fees affect debt.
    line.line_kind = legacy_line_kind(kind, type, code, line.affects_debt);
    line.expense_code_id = std::move(code);
    line.note = trimmed_text(in.note);
    line.amount = in.amount;
    out.push_back(std::move(line));
  }
  return out;
}

// Only the single order of each line is looked up, in the order table of the voucher kind. Orders
// in allocate_to_orders are not checked here.
void check_line_orders_exist(db::Executor& db, VoucherKind kind, const std::vector<VoucherLine>& lines) {
  const auto& names = voucher_names(kind);
  const std::string sql = "SELECT 1 FROM " + std::string(names.order_table) + " WHERE id = $1";
  for (const auto& line : lines) {
    if (!line.order_id) continue;
    if (db.run(sql, {*line.order_id}).empty())
      throw AppError::not_found(kind == VoucherKind::receipt ? "Đơn bán gắn với phiếu thu không tồn tại"
                                                             : "Đơn mua gắn với phiếu chi không tồn tại");
  }
}

void save_voucher_lines(db::Tx& tx, VoucherKind kind, std::string_view voucher_id,
                        const std::optional<std::string>& party_id, std::vector<VoucherLine>& lines) {
  const auto& names = voucher_names(kind);
  // The old lines go first, so the same call serves a new voucher and a rewritten one. Both steps
  // run in the caller's transaction and take effect together.
  tx.exec("DELETE FROM " + std::string(names.lines) + " WHERE voucher_id = $1", {voucher_id});
  const std::string insert = "INSERT INTO " + std::string(names.lines) +
                             " (id, voucher_id, line_no, line_kind, expense_code_id, entity_id, amount, " +
                             std::string(names.order_column) +
                             ", allocate_to_orders, note, affects_debt, mirror) "
                             "VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, FALSE)";
  // Numbers start at 1 and follow the vector, so the order of the vector is the order in which the
  // lines load again.
  int line_no = 0;
  for (auto& line : lines) {
    // The id is written back into the caller's vector, where later steps such as allocation can
    // use it.
    line.id = new_ulid();
    std::optional<std::string> list;
    if (line.allocate_to_orders) list = json::write(order_list_value(line.allocate_to_orders));
    tx.exec(insert, {line.id, voucher_id, ++line_no, line.line_kind, line.expense_code_id,
                     line.affects_debt ? party_id : std::nullopt, line.amount, line.order_id, list, line.note,
                     line.affects_debt});
  }
}

std::vector<VoucherLine> load_voucher_lines(db::Executor& db, VoucherKind kind, std::string_view voucher_id) {
  const auto& names = voucher_names(kind);
  // The row indexes below follow this column list, so change both together. The sort matters
  // beyond display: load_line_allocations picks its fallback by position.
  auto rows = db.run("SELECT id, line_kind, expense_code_id, amount, " + std::string(names.order_column) +
                         ", allocate_to_orders, note, affects_debt FROM " + std::string(names.lines) +
                         " WHERE voucher_id = $1 ORDER BY line_no",
                     {voucher_id});
  std::vector<VoucherLine> out;
  for (auto row : rows) {
    VoucherLine line;
    line.id = row.str(0);
    line.line_kind = row.str(1);
    line.expense_code_id = row.opt_str(2);
    line.amount = row.f64(3);
    line.order_id = row.opt_str(4);
    // Unreadable and empty stored lists both come back as none, which keeps the rule that a line
    // never holds an empty list.
    line.allocate_to_orders = non_empty_list(parse_order_list(row.opt_str(5)));
    line.note = row.opt_str(6);
    line.affects_debt = row.boolean(7);
    out.push_back(std::move(line));
  }
  return out;
}

std::vector<LineAllocation> load_line_allocations(db::Executor& db, VoucherKind kind, std::string_view voucher_id,
                                                  const std::vector<VoucherLine>& lines) {
  const auto& names = voucher_names(kind);
  // Stays empty when the voucher has no lines, and its allocations then carry an empty line id.
  std::string fallback;
  auto debt_line = std::find_if(lines.begin(), lines.end(), [](const VoucherLine& l) { return l.affects_debt; });
  if (debt_line != lines.end())
    fallback = debt_line->id;
  else if (!lines.empty())
    fallback = lines.front().id;
  auto rows = db.run("SELECT line_id, " + std::string(names.order_column) + ", amount FROM " +
                         std::string(names.allocations) + " WHERE " + std::string(names.allocation_voucher) + " = $1",
                     {voucher_id});
  std::vector<LineAllocation> out;
  for (auto row : rows) {
    LineAllocation a;
    auto line_id = row.opt_str(0);
    // An id that is set but matches no given line is treated like a missing one, so the amount is
    // still counted under some line.
    const bool known = line_id && std::any_of(lines.begin(), lines.end(),
                                              [&](const VoucherLine& l) { return l.id == *line_id; });
    a.line_id = known ? *line_id : fallback;
    a.order_id = row.str(1);
    a.amount = row.f64(2);
    out.push_back(std::move(a));
  }
  return out;
}

json::Value line_allocations_json(const std::vector<AllocationRow>& rows, std::string_view line_id,
                                  const std::optional<std::string>& fallback_line_id) {
  json::Value out = json::Value::array();
  for (const auto& row : rows) {
    // A row that names a line belongs to that line alone; the fallback serves only rows whose line
    // id is null.
    const bool own = row.line_id ? *row.line_id == line_id : (fallback_line_id && *fallback_line_id == line_id);
    if (!own) continue;
    out.push_back(json::Value::object(
        {{"order_id", row.order_id}, {"order_no", text_value(row.order_no)}, {"amount", money_value(row.amount)}}));
  }
  return out;
}

json::Value load_voucher_lines_detail(db::Executor& db, VoucherKind kind, std::string_view voucher_id) {
  const auto& names = voucher_names(kind);
  // Left joins keep a line in the answer when its code or order is missing; the fields taken from
  // them are then empty.
  auto lines =
      db.run("SELECT l.id, l.line_no, l.line_kind, l.expense_code_id, ec.code, ec.name, l.amount, l." +
                 std::string(names.order_column) + ", o.order_no, l.allocate_to_orders, l.note, l.affects_debt FROM " +
                 std::string(names.lines) + " l LEFT JOIN expense_codes ec ON ec.id = l.expense_code_id LEFT JOIN " +
                 std::string(names.order_table) + " o ON o.id = l." + std::string(names.order_column) +
                 " WHERE l.voucher_id = $1 ORDER BY l.line_no",
             {voucher_id});
  // The inner join lists only allocations whose order exists. The ids at the end of the sort make
  // the order of equal dates repeatable.
  auto allocation_rows =
      db.run("SELECT a.line_id, a." + std::string(names.order_column) + ", o.order_no, a.amount FROM " +
                 std::string(names.allocations) + " a JOIN " + std::string(names.order_table) + " o ON o.id = a." +
                 std::string(names.order_column) + " WHERE a." + std::string(names.allocation_voucher) +
                 " = $1 ORDER BY o.order_date, o.created_at, o.id, a.id",
             {voucher_id});
  std::vector<AllocationRow> allocations;
  for (auto row : allocation_rows) allocations.push_back({row.opt_str(0), row.str(1), row.opt_str(2), row.f64(3)});

  // The same choice as in load_line_allocations: the first line that changes debt, else the first
  // line.
  std::optional<std::string> fallback;
  for (auto row : lines) {
    if (row.boolean(11)) {
      fallback = row.str(0);
      break;
    }
  }
  if (!fallback && !lines.empty()) fallback = lines[0].str(0);

  json::Value out = json::Value::array();
  for (auto row : lines) {
    const auto id = row.str(0);
    const auto order_id = row.opt_str(7);
    // The order id is given twice, under a name shared by both kinds and under the column name of
    // this kind.
    out.push_back(json::Value::object({
        {"id", id},
        {"line_no", row.i64(1)},
        {"line_kind", row.str(2)},
        {"expense_code_id", text_value(row.opt_str(3))},
        {"expense_code", text_value(row.opt_str(4))},
        {"expense_code_name", text_value(row.opt_str(5))},
        {"amount", money_value(row.f64(6))},
        {"order_id", text_value(order_id)},
        {std::string(names.order_column), text_value(order_id)},
        {"order_no", text_value(row.opt_str(8))},
        {"allocate_to_orders", order_list_value(parse_order_list(row.opt_str(9)))},
        {"note", text_value(row.opt_str(10))},
        {"affects_debt", row.boolean(11)},
        {"allocations", line_allocations_json(allocations, id, fallback)},
    }));
  }
  return out;
}

// Returns indexes and leaves the lines in place, so their numbering is not disturbed. For a free,
// a listed and a named line, in that sequence, the result is 2, 1, 0.
std::vector<std::size_t> order_lines_for_allocation(const std::vector<VoucherLine>& lines) {
  std::vector<std::size_t> order(lines.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  auto rank = [&](std::size_t i) {
    if (lines[i].order_id) return 0;
    if (lines[i].allocate_to_orders && !lines[i].allocate_to_orders->empty()) return 1;
    return 2;
  };
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return rank(a) < rank(b); });
  return order;
}

double voucher_total(const std::vector<VoucherLine>& lines) {
  double total = 0;
  for (const auto& line : lines) total += line.amount;
  // Finite amounts can still add up to infinity, for example two of 1e308, so the sum needs its
  // own check. No lines at all give 0.
  if (!std::isfinite(total)) throw AppError::bad_request("Tổng số tiền của phiếu quá lớn.");
  return total;
}

std::optional<double> unassigned_debt_total(const std::vector<VoucherLine>& lines) {
  const bool free_line =
      std::any_of(lines.begin(), lines.end(), [](const VoucherLine& l) { return l.affects_debt && !l.order_id; });
  // One debt line without an order is enough to count them all. With 300 on a named order and 200
  // free the result is 500; with only the 300 it is nothing, which differs from a total of 0.
  if (!free_line) return std::nullopt;
  double total = 0;
  for (const auto& l : lines)
    if (l.affects_debt) total += l.amount;
  return total;
}

}  // namespace korvani::cash
