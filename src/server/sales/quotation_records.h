// Request and query records of quotations (BG).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "server/json/json.h"

namespace korvani::api::quotations {

// Every key is optional. list_quotations heeds offset only when page is absent, compares from and
// to with quote_date with both ends included, and works out "open" and "expired" from valid_until
// as well as from the stored status.
struct QuotationListQuery {
  std::optional<std::string> q;
  std::optional<std::string> status;
  std::optional<std::int64_t> from;
  std::optional<std::int64_t> to;
  std::optional<std::int64_t> limit;
  std::optional<std::int64_t> offset;
  std::optional<std::int64_t> page;
  std::optional<std::string> search;
  static constexpr auto fields = json::fields(
      "QuotationListQuery", json::opt("q", &QuotationListQuery::q), json::opt("status", &QuotationListQuery::status),
      json::opt("from", &QuotationListQuery::from), json::opt("to", &QuotationListQuery::to),
      json::opt("limit", &QuotationListQuery::limit), json::opt("offset", &QuotationListQuery::offset),
      json::opt("page", &QuotationListQuery::page), json::opt("search", &QuotationListQuery::search));
};

// One line as the client sends it. Value ranges are checked by validate_quotation_lines, and the
// discount, VAT and line amounts that get stored are those compute_quotation_totals works out, not
// the ones sent here.
struct QuotationItemDto {
  std::string product_id;
  std::string unit;
  double quantity = 0;
  double unit_price = 0;
  std::optional<double> discount_pct;
  std::optional<double> discount_amount;
  std::optional<double> vat_pct;
  // When left out, the line's zero-based position is stored, so three lines without it get 0, 1
  // and 2.
  std::optional<std::int32_t> sort_order;
  static constexpr auto fields = json::fields(
      "QuotationItemDto", json::req("product_id", &QuotationItemDto::product_id).key_text(),
      json::req("unit", &QuotationItemDto::unit).key_text(),
      json::req("quantity", &QuotationItemDto::quantity).quantity(),
      json::req("unit_price", &QuotationItemDto::unit_price).money(),
      json::opt_def("discount_pct", &QuotationItemDto::discount_pct).percent(),
      json::opt_def("discount_amount", &QuotationItemDto::discount_amount).money(),
      json::opt_def("vat_pct", &QuotationItemDto::vat_pct).percent(),
      json::opt_def("sort_order", &QuotationItemDto::sort_order));
};

struct CreateQuotationRequest {
  // When left out, the time of the request is used. The date is also handed to the document
  // numbering.
  std::optional<std::int64_t> quote_date;
  std::optional<std::int64_t> valid_until;
  std::string customer_id;
  std::optional<std::string> employee_id;
  std::optional<std::string> warehouse_id;
  // An empty list is refused by validate_quotation_lines, here as on edit.
  std::vector<QuotationItemDto> items;
  std::optional<std::string> note;
  static constexpr auto fields = json::fields(
      "CreateQuotationRequest", json::opt("quote_date", &CreateQuotationRequest::quote_date),
      json::opt("valid_until", &CreateQuotationRequest::valid_until),
      json::req("customer_id", &CreateQuotationRequest::customer_id).key_text(),
      json::opt("employee_id", &CreateQuotationRequest::employee_id).key_text(),
      json::opt("warehouse_id", &CreateQuotationRequest::warehouse_id).key_text(),
      json::req("items", &CreateQuotationRequest::items), json::opt_def("note", &CreateQuotationRequest::note));
};

// valid_until, employee_id, warehouse_id and note tell a key left out (keep) from null (clear).
struct UpdateQuotationRequest {
  // Has no way to clear: an empty value reaches COALESCE in the UPDATE and the stored date stays.
  std::optional<std::int64_t> quote_date;
  json::Patch<std::int64_t> valid_until;
  std::optional<std::string> customer_id;
  json::Patch<std::string> employee_id;
  json::Patch<std::string> warehouse_id;
  // Absent keeps the stored lines and totals. A list replaces all lines, so it must be the
  // complete set and not just the changed ones.
  std::optional<std::vector<QuotationItemDto>> items;
  json::Patch<std::string> note;
  // The updated_at the client last read. A different stored value refuses the edit as a conflict;
  // when absent, the version test is skipped.
  std::optional<std::int64_t> expected_updated_at;
  static constexpr auto fields = json::fields(
      "UpdateQuotationRequest", json::opt_def("quote_date", &UpdateQuotationRequest::quote_date),
      json::def("valid_until", &UpdateQuotationRequest::valid_until),
      json::opt_def("customer_id", &UpdateQuotationRequest::customer_id).key_text(),
      json::def("employee_id", &UpdateQuotationRequest::employee_id).key_text(),
      json::def("warehouse_id", &UpdateQuotationRequest::warehouse_id).key_text(),
      json::opt_def("items", &UpdateQuotationRequest::items), json::def("note", &UpdateQuotationRequest::note),
      json::opt_def("expected_updated_at", &UpdateQuotationRequest::expected_updated_at));
};

}  // namespace korvani::api::quotations
