// Request and answer records of the spreadsheet imports of customers, suppliers and products.
// Cells stay raw JSON values: the import reads each leniently and reports what it cannot read.
// Field order is the order of the positional (array) form and of the answer; do not reorder.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "server/json/json.h"

namespace korvani::api::imports {

// The rows one import takes. Its request keeps one row more and reads the rest without keeping
// them: a sheet of any length costs the memory of that many rows, and the import's row check
// still sees that it is too long.
inline constexpr std::size_t kMaxImportRows = 20000;

using Cell = std::optional<json::Value>;

// One sheet row of a customer or supplier import.
struct PartnerRow {
  std::optional<std::int64_t> row_no;
  Cell code, name, phone, address, email, tax_code, group, sales_employee, credit_limit, credit_days,
      opening_balance, opening_balance_date, no_credit, note;
  static constexpr auto fields = json::fields(
      "PartnerRow", json::opt_def("row_no", &PartnerRow::row_no), json::opt_def("code", &PartnerRow::code),
      json::opt_def("name", &PartnerRow::name), json::opt_def("phone", &PartnerRow::phone),
      json::opt_def("address", &PartnerRow::address), json::opt_def("email", &PartnerRow::email),
      json::opt_def("tax_code", &PartnerRow::tax_code), json::opt_def("group", &PartnerRow::group),
      json::opt_def("sales_employee", &PartnerRow::sales_employee),
      json::opt_def("credit_limit", &PartnerRow::credit_limit), json::opt_def("credit_days", &PartnerRow::credit_days),
      json::opt_def("opening_balance", &PartnerRow::opening_balance),
      json::opt_def("opening_balance_date", &PartnerRow::opening_balance_date),
      json::opt_def("no_credit", &PartnerRow::no_credit), json::opt_def("note", &PartnerRow::note));
};

// One sheet row of a product import.
struct ProductRow {
  std::optional<std::int64_t> row_no;
  Cell code, name, unit, group, default_price, color, track_lot_serial, has_expiry, min_stock, units, note;
  static constexpr auto fields = json::fields(
      "ProductRow", json::opt_def("row_no", &ProductRow::row_no), json::opt_def("code", &ProductRow::code),
      json::opt_def("name", &ProductRow::name), json::opt_def("unit", &ProductRow::unit),
      json::opt_def("group", &ProductRow::group), json::opt_def("default_price", &ProductRow::default_price),
      json::opt_def("color", &ProductRow::color), json::opt_def("track_lot_serial", &ProductRow::track_lot_serial),
      json::opt_def("has_expiry", &ProductRow::has_expiry), json::opt_def("min_stock", &ProductRow::min_stock),
      json::opt_def("units", &ProductRow::units), json::opt_def("note", &ProductRow::note));
};

// The body of the three import routes, with the rows of its sheet.
template <class Row>
struct ImportRequest {
  std::vector<Row> rows;
  std::optional<std::string> on_duplicate;
  bool create_missing_groups = false;
  bool dry_run = false;
  static constexpr auto fields = json::fields(
      "ImportRequest", json::req("rows", &ImportRequest::rows).at_most(kMaxImportRows),
      json::opt_def("on_duplicate", &ImportRequest::on_duplicate),
      json::def("create_missing_groups", &ImportRequest::create_missing_groups),
      json::def("dry_run", &ImportRequest::dry_run));
};
using PartnerImportRequest = ImportRequest<PartnerRow>;
using ProductImportRequest = ImportRequest<ProductRow>;

// The outcome of one sheet row.
struct ImportRowResult {
  std::int64_t row = 0;
  std::optional<std::string> code;
  std::string name;
  std::string action = "error";
  std::vector<std::string> errors;
  std::vector<std::string> warnings;
  static constexpr auto fields = json::fields(
      "ImportRowResult", json::out("row", &ImportRowResult::row), json::out("code", &ImportRowResult::code),
      json::out("name", &ImportRowResult::name), json::out("action", &ImportRowResult::action),
      json::out("errors", &ImportRowResult::errors), json::out("warnings", &ImportRowResult::warnings));
};

struct ImportResult {
  bool dry_run = false;
  std::int64_t created = 0;
  std::int64_t updated = 0;
  std::int64_t skipped = 0;
  std::int64_t failed = 0;
  std::vector<std::string> groups_created;
  std::vector<std::string> units_created;
  std::vector<ImportRowResult> rows;
  static constexpr auto fields = json::fields(
      "ImportResult", json::out("dry_run", &ImportResult::dry_run), json::out("created", &ImportResult::created),
      json::out("updated", &ImportResult::updated), json::out("skipped", &ImportResult::skipped),
      json::out("failed", &ImportResult::failed), json::out("groups_created", &ImportResult::groups_created),
      json::out("units_created", &ImportResult::units_created), json::out("rows", &ImportResult::rows));
};

}  // namespace korvani::api::imports
