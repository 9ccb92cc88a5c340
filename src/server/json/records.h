// Request and query records of the server core, access control and the document rules.
// Field order is the order of the positional (array) form; do not reorder.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "server/json/json.h"

namespace korvani::api {

// ---- sign-in and accounts ----

struct LoginRequest {
  std::string username;  // user name or e-mail address
  std::string password;
  static constexpr auto fields = json::fields("LoginRequest", json::req("username", &LoginRequest::username).key_text(),
                                              json::req("password", &LoginRequest::password));
};

// Also the optional body of POST /api/auth/logout.
struct RefreshRequest {
  std::string refresh_token;
  static constexpr auto fields =
      json::fields("RefreshRequest", json::req("refresh_token", &RefreshRequest::refresh_token));
};

struct RegisterRequest {
  std::string username;
  std::string password;
  std::string full_name;
  std::optional<std::string> email;
  std::optional<std::string> role;
  static constexpr auto fields = json::fields(
      "RegisterRequest", json::req("username", &RegisterRequest::username).key_text(),
      json::req("password", &RegisterRequest::password), json::req("full_name", &RegisterRequest::full_name),
      json::opt("email", &RegisterRequest::email).key_text(), json::opt("role", &RegisterRequest::role).key_text());
};

struct ChangePasswordRequest {
  std::string old_password;
  std::string new_password;
  static constexpr auto fields =
      json::fields("ChangePasswordRequest", json::req("old_password", &ChangePasswordRequest::old_password),
                   json::req("new_password", &ChangePasswordRequest::new_password));
};

// Optional body of POST /api/employees/:id/reset-password.
struct ResetPasswordBody {
  std::optional<std::string> new_password;
  static constexpr auto fields =
      json::fields("ResetPasswordBody", json::opt("new_password", &ResetPasswordBody::new_password));
};

struct CreateEmployeeBody {
  std::optional<std::string> username;
  std::optional<std::string> email;
  std::string password;
  std::string full_name;
  std::optional<std::string> role;
  std::optional<double> kpi_target;
  static constexpr auto fields = json::fields(
      "CreateEmployeeBody", json::opt("username", &CreateEmployeeBody::username).key_text(),
      json::opt("email", &CreateEmployeeBody::email).key_text(), json::req("password", &CreateEmployeeBody::password),
      json::req("full_name", &CreateEmployeeBody::full_name), json::opt("role", &CreateEmployeeBody::role).key_text(),
      json::opt("kpi_target", &CreateEmployeeBody::kpi_target).money());
};

struct UpdateEmployeeBody {
  std::optional<std::string> full_name;
  std::optional<std::string> email;
  std::optional<std::string> username;
  std::optional<std::string> role;
  std::optional<bool> is_active;
  std::optional<double> kpi_target;
  std::optional<std::string> password;
  static constexpr auto fields = json::fields(
      "UpdateEmployeeBody", json::opt("full_name", &UpdateEmployeeBody::full_name),
      json::opt("email", &UpdateEmployeeBody::email).key_text(), json::opt("username", &UpdateEmployeeBody::username).key_text(),
      json::opt("role", &UpdateEmployeeBody::role).key_text(), json::opt("is_active", &UpdateEmployeeBody::is_active),
      json::opt("kpi_target", &UpdateEmployeeBody::kpi_target).money(),
      json::opt("password", &UpdateEmployeeBody::password));
};

// Query of the employee list.
struct EmployeeListQuery {
  std::optional<std::int64_t> page;
  std::optional<std::int64_t> limit;
  std::optional<std::string> search;
  std::optional<bool> is_active;
  std::optional<bool> all;
  std::optional<std::string> sort_by;
  std::optional<std::string> sort_dir;
  static constexpr auto fields = json::fields(
      "EmployeeListQuery", json::opt("page", &EmployeeListQuery::page), json::opt("limit", &EmployeeListQuery::limit),
      json::opt("search", &EmployeeListQuery::search), json::opt("is_active", &EmployeeListQuery::is_active),
      json::opt("all", &EmployeeListQuery::all), json::opt("sort_by", &EmployeeListQuery::sort_by),
      json::opt("sort_dir", &EmployeeListQuery::sort_dir));
};

// An employee account as the employee routes answer it; the password hash never leaves.
struct EmployeeRecord {
  std::string id;
  std::optional<std::string> code;
  std::optional<std::string> username;
  std::optional<std::string> email;
  std::string full_name;
  std::string role;
  bool is_active = true;
  double kpi_target = 0;
  std::int64_t created_at = 0;
  bool must_change_password = false;
  static constexpr auto fields = json::fields(
      "EmployeeRecord", json::out("id", &EmployeeRecord::id), json::out("code", &EmployeeRecord::code),
      json::out("username", &EmployeeRecord::username), json::out("email", &EmployeeRecord::email),
      json::out("full_name", &EmployeeRecord::full_name), json::out("role", &EmployeeRecord::role),
      json::out("is_active", &EmployeeRecord::is_active), json::out("kpi_target", &EmployeeRecord::kpi_target),
      json::out("created_at", &EmployeeRecord::created_at),
      json::out("must_change_password", &EmployeeRecord::must_change_password));
};

// ---- roles and rights ----

struct CreateRoleBody {
  std::string key;
  std::string label;
  static constexpr auto fields = json::fields("CreateRoleBody", json::req("key", &CreateRoleBody::key).key_text(),
                                              json::req("label", &CreateRoleBody::label));
};

struct UpdateRoleBody {
  std::string label;
  static constexpr auto fields = json::fields("UpdateRoleBody", json::req("label", &UpdateRoleBody::label));
};

// One right of one role on one feature; older clients send can_view as "allowed".
struct PermissionEntry {
  std::string role;
  std::string feature;
  bool can_view = false;
  bool can_add = false;
  bool can_edit = false;
  bool can_delete = false;
  static constexpr auto fields = json::fields(
      "PermissionEntry", json::req("role", &PermissionEntry::role).key_text(), json::req("feature", &PermissionEntry::feature).key_text(),
      json::req("can_view", &PermissionEntry::can_view).alias("allowed"),
      json::def("can_add", &PermissionEntry::can_add), json::def("can_edit", &PermissionEntry::can_edit),
      json::def("can_delete", &PermissionEntry::can_delete));
};

struct UpdatePermissionsBody {
  std::vector<PermissionEntry> entries;
  static constexpr auto fields =
      json::fields("UpdatePermissionsBody", json::req("entries", &UpdatePermissionsBody::entries));
};

// ---- company settings ----

// Every field optional: {} is a valid body that saves nothing.
struct UpdateSettingsRequest {
  std::optional<std::string> company_name;
  std::optional<std::string> company_address;
  std::optional<std::string> company_phone;
  std::optional<std::string> company_email;
  std::optional<std::string> company_tax_id;
  std::optional<std::string> allow_negative_stock;
  static constexpr auto fields = json::fields(
      "UpdateSettingsRequest", json::opt("company_name", &UpdateSettingsRequest::company_name),
      json::opt("company_address", &UpdateSettingsRequest::company_address),
      json::opt("company_phone", &UpdateSettingsRequest::company_phone),
      json::opt("company_email", &UpdateSettingsRequest::company_email),
      json::opt("company_tax_id", &UpdateSettingsRequest::company_tax_id),
      json::opt("allow_negative_stock", &UpdateSettingsRequest::allow_negative_stock));
};

// ---- the shared active toggle ----

struct ToggleActiveRequest {
  std::string entity;
  std::string id;
  bool is_active = false;
  static constexpr auto fields =
      json::fields("ToggleActiveRequest", json::req("entity", &ToggleActiveRequest::entity),
                   json::req("id", &ToggleActiveRequest::id), json::req("is_active", &ToggleActiveRequest::is_active));
};

// ---- daily lock and document numbers ----

struct UnlockRequestBody {
  std::int64_t target_date = 0;
  std::optional<std::string> voucher_type;
  std::optional<std::string> voucher_id;
  std::optional<std::string> reason;
  static constexpr auto fields = json::fields(
      "UnlockRequestBody", json::req("target_date", &UnlockRequestBody::target_date),
      json::opt("voucher_type", &UnlockRequestBody::voucher_type),
      json::opt("voucher_id", &UnlockRequestBody::voucher_id), json::opt("reason", &UnlockRequestBody::reason));
};

struct RenameDocBody {
  std::string doc_type;
  std::string id;
  std::string new_no;
  static constexpr auto fields =
      json::fields("RenameDocBody", json::req("doc_type", &RenameDocBody::doc_type),
                   json::req("id", &RenameDocBody::id), json::req("new_no", &RenameDocBody::new_no).key_text());
};

// ---- commissions and KPI tiers ----

namespace product_commissions {
struct UpsertRequest {
  std::optional<std::string> target_type;  // "product" (the handler's choice when none) or "group"
  std::optional<std::string> target_id;
  std::optional<std::string> product_id;
  std::string commission_type;  // "pct" or "fixed"
  double value = 0;
  std::int64_t valid_from = 0;
  std::optional<std::int64_t> valid_to;
  static constexpr auto fields = json::fields(
      "UpsertRequest", json::opt("target_type", &UpsertRequest::target_type),
      json::opt("target_id", &UpsertRequest::target_id), json::opt("product_id", &UpsertRequest::product_id),
      json::req("commission_type", &UpsertRequest::commission_type), json::req("value", &UpsertRequest::value).money(),
      json::req("valid_from", &UpsertRequest::valid_from), json::opt("valid_to", &UpsertRequest::valid_to));
};
}  // namespace product_commissions

struct RateInput {
  std::string group_id;
  std::optional<double> pct;
  static constexpr auto fields =
      json::fields("RateInput", json::req("group_id", &RateInput::group_id), json::opt("pct", &RateInput::pct).percent());
};

struct SaveRequest {
  std::vector<RateInput> rates;
  static constexpr auto fields = json::fields("SaveRequest", json::req("rates", &SaveRequest::rates));
};

namespace kpi_tiers {
struct UpsertRequest {
  std::string employee_id;
  std::int64_t valid_from = 0;
  std::optional<std::int64_t> valid_to;
  double revenue_from = 0;
  double pct = 0;
  static constexpr auto fields = json::fields(
      "UpsertRequest", json::req("employee_id", &UpsertRequest::employee_id),
      json::req("valid_from", &UpsertRequest::valid_from), json::opt("valid_to", &UpsertRequest::valid_to),
      json::req("revenue_from", &UpsertRequest::revenue_from).money(), json::req("pct", &UpsertRequest::pct).percent());
};
}  // namespace kpi_tiers

// ---- list queries ----

struct AuditLogQuery {
  std::optional<std::int64_t> from;
  std::optional<std::int64_t> to;
  std::optional<std::string> user_id;
  std::optional<std::string> entity_type;
  std::optional<std::string> action;
  std::optional<std::string> search;
  std::optional<std::int64_t> page;
  std::optional<std::int64_t> limit;
  static constexpr auto fields = json::fields(
      "AuditLogQuery", json::opt("from", &AuditLogQuery::from), json::opt("to", &AuditLogQuery::to),
      json::opt("user_id", &AuditLogQuery::user_id), json::opt("entity_type", &AuditLogQuery::entity_type),
      json::opt("action", &AuditLogQuery::action), json::opt("search", &AuditLogQuery::search),
      json::opt("page", &AuditLogQuery::page), json::opt("limit", &AuditLogQuery::limit));
};

struct KpiPaidOnlyQuery {
  std::optional<std::int64_t> from;
  std::optional<std::int64_t> to;
  static constexpr auto fields = json::fields("KpiPaidOnlyQuery", json::opt("from", &KpiPaidOnlyQuery::from),
                                              json::opt("to", &KpiPaidOnlyQuery::to));
};

}  // namespace korvani::api
