// Customer and supplier imports: each sheet row is matched to a stored partner by code, then
// created, updated or skipped, with its group, sales employee, credit terms and opening debt.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <unordered_map>

#include "server/access/authenticate.h"
#include "server/app_state.h"
#include "server/db/pool.h"
#include "server/debt/opening_balance.h"
#include "server/error.h"
#include "server/handlers/imports/routes.h"
#include "server/ids.h"
#include "server/json/import_records.h"
#include "server/master/imports.h"
#include "server/text.h"
#include "server/time.h"

namespace korvani::handlers {
namespace {

namespace import_rec = api::imports;
// Named one by one: a using-directive would reach the files built with this one in a unity batch.
using master::imports::amount_field;
using master::imports::Cell;
using master::imports::check_row_limit;
using master::imports::CodeGenerator;
using master::imports::distinct_group_cells;
using master::imports::duplicate_code_error;
using master::imports::FileCode;
using master::imports::finish_import;
using master::imports::FirstRows;
using master::imports::GroupChoice;
using master::imports::GroupResolver;
using master::imports::key_of;
using master::imports::key_text_too_long;
using master::imports::log_import_progress;
using master::imports::non_negative_amount_field;
using master::imports::OnDuplicate;
using master::imports::parse_on_duplicate;
using master::imports::read_date_cell;
using master::imports::read_file_codes;
using master::imports::read_text_cell;
using master::imports::record_import_row;
using master::imports::require_import_update_right;
using master::imports::reserve_import_codes;
using master::imports::rethrow_row_write_failure;
using master::imports::settle_group;
using master::imports::start_row_result;
using master::imports::yes_no_field;

// Opening balances closer than this are the same balance.
constexpr double kOpeningEps = 0.001;

// What differs between the two imports. import_partners runs one loop for both and branches on
// suppliers only where the columns differ, so the statements here and the parameter lists there
// have to change together.
struct PartnerKind {
  bool suppliers;
  std::string_view feature;
  std::string_view prefix;
  master::CodeSeries series;
  master::GroupTable groups;
  // Read by position: id, code, opening balance.
  std::string_view existing_sql;
  // Counts the documents of one partner; any at all blocks a change of its opening balance.
  std::int64_t (*documents)(db::Executor&, std::string_view);
  std::string_view insert_sql;
  // Optional columns are wrapped in COALESCE, so an empty cell binds as NULL and keeps the stored
  // value. An import can therefore fill or replace a field but not clear it.
  std::string_view update_sql;
  std::string_view progress_label;
};

// The insert uses $12 for both opening_balance and opening_remaining, so a new partner still owes
// its whole opening debt. The update uses $11 for both in the same way, and NULL there leaves both
// alone.
const PartnerKind kCustomers{
    false,
    "master.customers",
    "KH",
    master::CodeSeries::customers,
    master::GroupTable::customer_groups,
    "SELECT id, code, opening_balance FROM customers",
    debt::customer_document_count,
    "INSERT INTO customers (id, code, name, address, phone, email, tax_code, customer_group_id, sales_employee_id, "
    "credit_limit, credit_days, opening_balance, opening_remaining, no_credit, note, opening_balance_date, is_active, "
    "created_at, updated_at) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $12, $13, $14, $15, TRUE, "
    "$16, $16)",
    "UPDATE customers SET name = $2, address = COALESCE($3, address), phone = COALESCE($4, phone), "
    "email = COALESCE($5, email), tax_code = COALESCE($6, tax_code), "
    "customer_group_id = COALESCE($7, customer_group_id), sales_employee_id = COALESCE($8, sales_employee_id), "
    "credit_limit = COALESCE($9, credit_limit), credit_days = COALESCE($10, credit_days), "
    "opening_balance = COALESCE($11, opening_balance), opening_remaining = COALESCE($11, opening_remaining), "
    "no_credit = COALESCE($12, no_credit), note = COALESCE($13, note), "
    "opening_balance_date = COALESCE($14, opening_balance_date), updated_at = $15 WHERE id = $1",
    "Nhập Excel khách hàng",
};

// Suppliers have no sales employee and no credit ban, so the numbering differs from the customers'
// after the group: the opening balance is $11 in the insert and $10 in the update.
const PartnerKind kSuppliers{
    true,
    "master.suppliers",
    "NCC",
    master::CodeSeries::suppliers,
    master::GroupTable::supplier_groups,
    "SELECT id, code, opening_balance FROM suppliers",
    debt::supplier_document_count,
    "INSERT INTO suppliers (id, code, name, address, phone, email, tax_code, supplier_group_id, credit_limit, "
    "credit_days, opening_balance, opening_remaining, note, opening_balance_date, is_active, created_at, updated_at) "
    "VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $11, $12, $13, TRUE, $14, $14)",
    "UPDATE suppliers SET name = $2, address = COALESCE($3, address), phone = COALESCE($4, phone), "
    "email = COALESCE($5, email), tax_code = COALESCE($6, tax_code), "
    "supplier_group_id = COALESCE($7, supplier_group_id), credit_limit = COALESCE($8, credit_limit), "
    "credit_days = COALESCE($9, credit_days), opening_balance = COALESCE($10, opening_balance), "
    "opening_remaining = COALESCE($10, opening_remaining), note = COALESCE($11, note), "
    "opening_balance_date = COALESCE($12, opening_balance_date), updated_at = $13 WHERE id = $1",
    "Nhập Excel nhà cung cấp",
};

// What the loop needs of a stored partner: the id to update and the balance to compare with the
// sheet's.
struct StoredPartner {
  std::string id;
  double opening_balance = 0;
};

// The values of one row that survived its checks.
struct PartnerValues {
  // Empty optionals mean that the row gave no usable value. An update then keeps the stored one,
  // while an insert puts 0 or false for the limit, days, opening balance and credit ban.
  std::string name;
  std::optional<std::string> address, phone, email, tax_code, note;
  std::optional<std::string> group_id, employee_id;
  std::optional<double> credit_limit, opening_balance;
  std::optional<std::int64_t> credit_days, opening_date;
  std::optional<bool> no_credit;
};

// A phone typed as a number loses its leading zero in the sheet: nine digits get it back.
std::optional<std::string> phone_of(const Cell& cell) {
  // The number 912345678 becomes "0912345678". The same digits typed as text stay as they are, and
  // so does a number of another length.
  auto text = read_text_cell(cell);
  if (text && cell && cell->is_number() && text->size() == 9 &&
      text->find_first_not_of("0123456789") == std::string::npos)
    return "0" + *text;
  return text;
}

// Maps a key to a user id so that the sheet may name an employee by full name, username or code.
std::unordered_map<std::string, std::string> load_employees(db::Tx& tx) {
  std::unordered_map<std::string, std::string> out;
  for (auto row : tx.exec("SELECT id, code, username, full_name FROM local_users")) {
    // Columns run from full name to username to code, and insert_or_assign lets the last write
    // win: where a user's keys coincide with another's within the walk, the later entry holds the
    // key.
    for (int col : {3, 2, 1}) {
      if (row.is_null(col)) continue;
      auto key = key_of(row.view(col));
      if (!key.empty()) out.insert_or_assign(std::move(key), row.str(0));
    }
  }
  return out;
}

// Works in three stages: check the request and reserve codes, load the stored partners, then judge
// and write row by row in one transaction. A faulty row collects its messages and is not written,
// while the loop goes on, so the user sees the problems of the whole sheet at once.
std::string import_partners(const http::Request& req, const AppState& app, const PartnerKind& kind) {
  const auto caller = access::authenticate_request(req, app);
  auto body = json::read_body<import_rec::PartnerImportRequest>(req);
  const OnDuplicate mode = parse_on_duplicate(body.on_duplicate);
  check_row_limit(body.rows.size());
  // Creating needs no extra right here; overwriting stored partners does, and it is checked before
  // any codes are reserved.
  if (mode == OnDuplicate::update) require_import_update_right(*app.pool, caller.sub, kind.feature);

  const std::vector<FileCode> file_codes = read_file_codes(body.rows);
  // Reservation goes through the pool before the import's own transaction opens. Group codes are
  // asked for only if missing groups may be created; otherwise the count is 0.
  auto reserved =
      reserve_import_codes(*app.pool, kind.series, kind.groups, file_codes,
                           body.create_missing_groups ? distinct_group_cells(body.rows) : 0);

  auto tx = app.pool->begin();
  // Starts from the reserved range. The stored codes are handed to take() below before the first
  // next_free_code(), so the generator knows them when it picks.
  CodeGenerator codes(std::string(kind.prefix), 6, reserved.rows.first_code);
  std::unordered_map<std::string, StoredPartner> existing;
  for (auto row : tx.exec(kind.existing_sql)) {
    codes.take(row.view(1));
    // Keyed by the lower-cased code, so "kh01" in the sheet finds a stored "KH01". The loop below
    // does not add to this map, which keeps pointers into it valid.
    existing.insert_or_assign(to_lower_unicode(row.view(1)), StoredPartner{row.str(0), row.opt_f64(2).value_or(0)});
  }
  const FirstRows first_rows = first_row_by_code(file_codes, codes);
  GroupResolver groups(tx, kind.groups, reserved.groups.first_code);
  std::unordered_map<std::string, std::string> employees;
  if (!kind.suppliers) employees = load_employees(tx);
  const std::int64_t now = unix_now();

  import_rec::ImportResult result;
  result.dry_run = body.dry_run;
  result.rows.reserve(body.rows.size());
  for (std::size_t i = 0; i < body.rows.size(); ++i) {
    const import_rec::PartnerRow& row = body.rows[i];
    // file_codes runs parallel to body.rows, so the same index must be used for both.
    import_rec::ImportRowResult out = start_row_result(file_codes[i], row.name);
    const std::optional<std::string> code = file_codes[i].code;
    PartnerValues v;
    v.name = out.name;
    auto& errors = out.errors;

    if (v.name.empty()) errors.emplace_back("Thiếu tên");
    if (auto dup = duplicate_code_error(first_rows, code, i)) errors.push_back(std::move(*dup));
    if (code && key_text_too_long(*code)) errors.emplace_back("Mã quá dài: tối đa 255 ký tự");
    v.credit_limit = non_negative_amount_field(row.credit_limit, "Hạn mức nợ", errors);
    // Whole numbers only: 30 passes and 30.5 is refused. The cap at the largest 32-bit integer,
    // 2147483647, also keeps the cast from double in range, so 3000000000 is stored as 2147483647.
    if (auto days = non_negative_amount_field(row.credit_days, "Số ngày nợ", errors)) {
      if (*days != std::trunc(*days))
        errors.emplace_back("Số ngày nợ phải là số nguyên");
      else
        v.credit_days = static_cast<std::int64_t>(std::min(*days, double(std::numeric_limits<std::int32_t>::max())));
    }
    v.opening_balance = amount_field(row.opening_balance, "Nợ đầu kỳ", true, errors);
    // Three outcomes: an unreadable cell is an error that quotes it, a readable date is validated
    // against now, and an empty cell leaves opening_date unset.
    const auto date = read_date_cell(row.opening_balance_date);
    if (date.offending) {
      errors.push_back("Ngày xác nhận nợ đầu kỳ: '" + *date.offending + "' — ghi dạng dd/mm/yyyy");
    } else if (date.value) {
      // Only AppError is turned into a row message; any other exception ends the import.
      try {
        v.opening_date = debt::validate_opening_balance_date(date.value, now);
      } catch (const AppError&) {
        errors.emplace_back("Ngày xác nhận nợ đầu kỳ không được ở tương lai");
      }
    }
    if (!kind.suppliers) v.no_credit = yes_no_field(row.no_credit, "Cấm nợ", errors);

    // Only chooses the group and may add warnings. settle_group, which takes the transaction, runs
    // later in the branches that write, so a refused or skipped row does not reach it.
    const GroupChoice group = choose_group(groups, row.group, body.create_missing_groups, out.warnings);
    if (!kind.suppliers) {
      if (auto employee = read_text_cell(row.sales_employee)) {
        auto found = employees.find(key_of(*employee));
        // An unknown employee is a warning, not an error: the partner is still written, without
        // one if new, or with the stored one kept on an update.
        if (found != employees.end())
          v.employee_id = found->second;
        else
          out.warnings.push_back("Không có nhân viên '" + *employee + "' — để trống");
      }
    }

    const StoredPartner* stored = nullptr;
    if (code) {
      auto it = existing.find(to_lower_unicode(*code));
      if (it != existing.end()) stored = &it->second;
    }
    // Errors are judged first, so a faulty row is reported as such even in skip mode.
    if (errors.empty() && stored && mode == OnDuplicate::skip) {
      out.warnings.emplace_back("Mã đã tồn tại — bỏ qua");
      out.action = "skip";
    } else if (errors.empty() && stored) {
      std::optional<double> new_opening;
      // A sheet that repeats the stored balance is no change: 500.0005 against 500 differs by less
      // than 0.001, so new_opening stays empty and opening_remaining is not reset. Only a real
      // change pays for the document count.
      if (v.opening_balance && std::fabs(*v.opening_balance - stored->opening_balance) > kOpeningEps) {
        if (kind.documents(tx, stored->id) > 0)
          errors.emplace_back("Không đổi được nợ đầu kỳ: đã phát sinh giao dịch");
        else
          new_opening = v.opening_balance;
      }
      // Tested again because the balance check above may have added an error.
      if (errors.empty()) {
        v.group_id = settle_group(tx, groups, group, now);
        v.address = read_text_cell(row.address);
        v.phone = phone_of(row.phone);
        v.email = read_text_cell(row.email);
        v.tax_code = read_text_cell(row.tax_code);
        v.note = read_text_cell(row.note);
        // The order of values follows the $ numbers of update_sql: customers have the employee
        // after the group and no_credit after the opening balance.
        if (kind.suppliers)
          tx.exec(kind.update_sql, {stored->id, v.name, v.address, v.phone, v.email, v.tax_code, v.group_id,
                                    v.credit_limit, v.credit_days, new_opening, v.note, v.opening_date, now});
        else
          tx.exec(kind.update_sql, {stored->id, v.name, v.address, v.phone, v.email, v.tax_code, v.group_id,
                                    v.employee_id, v.credit_limit, v.credit_days, new_opening, v.no_credit, v.note,
                                    v.opening_date, now});
        out.action = "update";
      }
    } else if (errors.empty()) {
      v.group_id = settle_group(tx, groups, group, now);
      const bool generated = !code;
      const std::string new_code = code ? *code : codes.next_free_code();
      const std::string id = new_ulid();
      const double opening = v.opening_balance.value_or(0);
      // The date is not required, but a debt without one cannot be aged, hence the warning. A
      // balance within 0.001 of zero does not count as debt.
      if (std::fabs(opening) > kOpeningEps && !v.opening_date)
        out.warnings.emplace_back(
            "Có nợ đầu kỳ nhưng chưa có ngày xác nhận — tuổi nợ xếp vào cột \"Chưa có ngày xác nhận\"");
      v.address = read_text_cell(row.address);
      v.phone = phone_of(row.phone);
      v.email = read_text_cell(row.email);
      v.tax_code = read_text_cell(row.tax_code);
      v.note = read_text_cell(row.note);
      try {
        if (kind.suppliers)
          tx.exec(kind.insert_sql, {id, new_code, v.name, v.address, v.phone, v.email, v.tax_code, v.group_id,
                                    v.credit_limit.value_or(0), v.credit_days.value_or(0), opening, v.note,
                                    v.opening_date, now});
        else
          tx.exec(kind.insert_sql, {id, new_code, v.name, v.address, v.phone, v.email, v.tax_code, v.group_id,
                                    v.employee_id, v.credit_limit.value_or(0), v.credit_days.value_or(0), opening,
                                    v.no_credit.value_or(false), v.note, v.opening_date, now});
      } catch (...) {
        // The code after this block marks the row as created, so this call has to leave by
        // throwing. One failed insert thus ends the import, as PostgreSQL accepts no further
        // statements in that transaction.
        rethrow_row_write_failure(new_code);
      }
      if (generated) out.warnings.push_back("Mã tự sinh " + new_code);
      // Puts the generated code into the row's result, so the user can see which code the partner
      // got.
      out.code = new_code;
      out.action = "create";
    }
    record_import_row(result, std::move(out));
    log_import_progress(kind.progress_label, i + 1, body.rows.size());
  }
  // Receives the transaction still open, along with the result that carries dry_run; the loop
  // itself writes the same way in a dry run.
  return finish_import(tx, result, groups, reserved);
}

http::Response import_customers(const http::Request& req, const AppState& app) {
  return http::Response::json(200, import_partners(req, app, kCustomers));
}

http::Response import_suppliers(const http::Request& req, const AppState& app) {
  return http::Response::json(200, import_partners(req, app, kSuppliers));
}

}  // namespace

// Both routes pass kImportBodyLimit, since a request holds a whole sheet.
std::vector<Route> partner_import_routes() {
  return {
      {"POST", "/api/customers/import", import_customers, kImportBodyLimit},
      {"POST", "/api/suppliers/import", import_suppliers, kImportBodyLimit},
  };
}

}  // namespace korvani::handlers
