// Request, query and answer records of customers and suppliers.
// Field order is the order of the positional (array) form; do not reorder.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "server/json/json.h"

namespace korvani::api::partners {

// ---- bodies ----

// credit_days is a 32-bit column: a larger number is refused by the reader, not by the database.
struct CreateCustomerRequest {
  // The array form needs all 14 places. opening_balance_date and no_credit have defaults, but note
  // after them has none, so an array of 11 settles those two and then fails with "invalid length
  // 13": the number is the index of the first field without a default, not the count that was
  // sent.
  std::optional<std::string> code;
  std::string name;
  std::optional<std::string> address;
  std::optional<std::string> phone;
  std::optional<std::string> email;
  std::optional<std::string> tax_code;
  std::optional<std::string> customer_group_id;
  std::optional<std::string> sales_employee_id;
  // The money bound limits size, not sign: a negative credit_limit down to -1e15 passes the
  // reader, and so does a negative opening_balance.
  std::optional<double> credit_limit;
  // read_i32 takes whole numbers written as such: 2147483647 is the highest accepted, and 30.0 or
  // 3e1 is refused as floating point although its value is whole.
  std::optional<std::int32_t> credit_days;
  std::optional<double> opening_balance;
  // A number with no bound declared, so 0 and negative values pass the reader, while a date
  // written as text is refused with "expected i64".
  std::optional<std::int64_t> opening_balance_date;
  // True, false and not sent are three states here, while CustomerRecord holds a plain bool, so
  // the handler has to decide what a missing key means before the customer can be answered.
  std::optional<bool> no_credit;
  std::optional<std::string> note;
  static constexpr auto fields = json::fields(
      "CreateCustomerRequest", json::opt("code", &CreateCustomerRequest::code).key_text(),
      json::req("name", &CreateCustomerRequest::name), json::opt("address", &CreateCustomerRequest::address),
      json::opt("phone", &CreateCustomerRequest::phone), json::opt("email", &CreateCustomerRequest::email),
      json::opt("tax_code", &CreateCustomerRequest::tax_code),
      json::opt("customer_group_id", &CreateCustomerRequest::customer_group_id),
      json::opt("sales_employee_id", &CreateCustomerRequest::sales_employee_id),
      json::opt("credit_limit", &CreateCustomerRequest::credit_limit).money(),
      json::opt("credit_days", &CreateCustomerRequest::credit_days),
      json::opt("opening_balance", &CreateCustomerRequest::opening_balance).money(),
      json::opt_def("opening_balance_date", &CreateCustomerRequest::opening_balance_date),
      json::opt_def("no_credit", &CreateCustomerRequest::no_credit), json::opt("note", &CreateCustomerRequest::note));
};

// All 15 places are needed in array form, but {} is a valid object and sets nothing. It differs
// from the create body by an optional name, the added is_active at the end and the type of
// opening_balance_date.
struct UpdateCustomerRequest {
  std::optional<std::string> code;
  // A missing key leaves this empty, whereas a sent "" is a value: the handler then sees a filled
  // optional that holds an empty text.
  std::optional<std::string> name;
  std::optional<std::string> address;
  std::optional<std::string> phone;
  std::optional<std::string> email;
  std::optional<std::string> tax_code;
  std::optional<std::string> customer_group_id;
  std::optional<std::string> sales_employee_id;
  std::optional<double> credit_limit;
  std::optional<std::int32_t> credit_days;
  std::optional<double> opening_balance;
  // A json::Patch and not the optional of CreateCustomerRequest, so code shared by create and
  // update cannot handle this member in one way. It is declared with def, so read_record settles
  // it instead of failing when the key is absent.
  json::Patch<std::int64_t> opening_balance_date;
  std::optional<bool> no_credit;
  std::optional<std::string> note;
  // Not sent must stay distinct from false: reading a missing key as false would switch off a
  // customer whenever an update changes just the phone number.
  std::optional<bool> is_active;
  static constexpr auto fields = json::fields(
      "UpdateCustomerRequest", json::opt("code", &UpdateCustomerRequest::code).key_text(),
      json::opt("name", &UpdateCustomerRequest::name), json::opt("address", &UpdateCustomerRequest::address),
      json::opt("phone", &UpdateCustomerRequest::phone), json::opt("email", &UpdateCustomerRequest::email),
      json::opt("tax_code", &UpdateCustomerRequest::tax_code),
      json::opt("customer_group_id", &UpdateCustomerRequest::customer_group_id),
      json::opt("sales_employee_id", &UpdateCustomerRequest::sales_employee_id),
      json::opt("credit_limit", &UpdateCustomerRequest::credit_limit).money(),
      json::opt("credit_days", &UpdateCustomerRequest::credit_days),
      json::opt("opening_balance", &UpdateCustomerRequest::opening_balance).money(),
      json::def("opening_balance_date", &UpdateCustomerRequest::opening_balance_date),
      json::opt_def("no_credit", &UpdateCustomerRequest::no_credit), json::opt("note", &UpdateCustomerRequest::note),
      json::opt("is_active", &UpdateCustomerRequest::is_active));
};

// The customer body without sales_employee_id and no_credit, and with a supplier group in place of
// the customer group, which makes 12 places. Positions shift as a result: credit_limit is index 7
// here and 8 in CreateCustomerRequest, so one array cannot serve both.
struct CreateSupplierRequest {
  std::optional<std::string> code;
  std::string name;
  std::optional<std::string> address;
  std::optional<std::string> phone;
  std::optional<std::string> email;
  std::optional<std::string> tax_code;
  std::optional<std::string> supplier_group_id;
  std::optional<double> credit_limit;
  std::optional<std::int32_t> credit_days;
  std::optional<double> opening_balance;
  // Declared opt_def at index 10, but the note after it is plain opt, so an array of 10 still
  // fails, with "invalid length 11".
  std::optional<std::int64_t> opening_balance_date;
  std::optional<std::string> note;
  static constexpr auto fields = json::fields(
      "CreateSupplierRequest", json::opt("code", &CreateSupplierRequest::code).key_text(),
      json::req("name", &CreateSupplierRequest::name), json::opt("address", &CreateSupplierRequest::address),
      json::opt("phone", &CreateSupplierRequest::phone), json::opt("email", &CreateSupplierRequest::email),
      json::opt("tax_code", &CreateSupplierRequest::tax_code),
      json::opt("supplier_group_id", &CreateSupplierRequest::supplier_group_id),
      json::opt("credit_limit", &CreateSupplierRequest::credit_limit).money(),
      json::opt("credit_days", &CreateSupplierRequest::credit_days),
      json::opt("opening_balance", &CreateSupplierRequest::opening_balance).money(),
      json::opt_def("opening_balance_date", &CreateSupplierRequest::opening_balance_date),
      json::opt("note", &CreateSupplierRequest::note));
};

// is_active is the last of 13 places and has no default for the array form, so an array made for
// the 12 places of the create body is refused with invalid length 12.
struct UpdateSupplierRequest {
  std::optional<std::string> code;
  std::optional<std::string> name;
  std::optional<std::string> address;
  std::optional<std::string> phone;
  std::optional<std::string> email;
  std::optional<std::string> tax_code;
  std::optional<std::string> supplier_group_id;
  std::optional<double> credit_limit;
  std::optional<std::int32_t> credit_days;
  std::optional<double> opening_balance;
  // When the body does not name this key, the field is settled after the closing brace, in the
  // same pass as the other absent ones; a handler therefore sees it in a defined state on each
  // successful read.
  json::Patch<std::int64_t> opening_balance_date;
  std::optional<std::string> note;
  std::optional<bool> is_active;
  static constexpr auto fields = json::fields(
      "UpdateSupplierRequest", json::opt("code", &UpdateSupplierRequest::code).key_text(),
      json::opt("name", &UpdateSupplierRequest::name), json::opt("address", &UpdateSupplierRequest::address),
      json::opt("phone", &UpdateSupplierRequest::phone), json::opt("email", &UpdateSupplierRequest::email),
      json::opt("tax_code", &UpdateSupplierRequest::tax_code),
      json::opt("supplier_group_id", &UpdateSupplierRequest::supplier_group_id),
      json::opt("credit_limit", &UpdateSupplierRequest::credit_limit).money(),
      json::opt("credit_days", &UpdateSupplierRequest::credit_days),
      json::opt("opening_balance", &UpdateSupplierRequest::opening_balance).money(),
      json::def("opening_balance_date", &UpdateSupplierRequest::opening_balance_date),
      json::opt("note", &UpdateSupplierRequest::note), json::opt("is_active", &UpdateSupplierRequest::is_active));
};

// ---- queries ----

struct TaxCheckQuery {
  // A query without this key gets a 400 with "missing field `tax_code`". The form tax_code= counts
  // as sent and gives an empty text, which the handler has to expect.
  std::string tax_code;
  std::optional<std::string> exclude_id;
  static constexpr auto fields = json::fields("TaxCheckQuery", json::req("tax_code", &TaxCheckQuery::tax_code),
                                              json::opt("exclude_id", &TaxCheckQuery::exclude_id));
};

// ---- answers ----

struct CustomerRecord {
  // The list holds 23 places. Those that are plain members, such as code and credit_days, are
  // optional in the create body, so the code that builds the answer has to supply a value for
  // them.
  std::string id;
  std::string code;
  std::string name;
  std::optional<std::string> address;
  std::optional<std::string> phone;
  std::optional<std::string> email;
  std::optional<std::string> tax_code;
  std::optional<std::string> customer_group_id;
  // The customer_group_* and sales_employee_* members are independent optionals; the record does
  // not enforce that an id comes with its name, so the code filling them has to keep them in step.
  std::optional<std::string> customer_group_name;
  std::optional<std::string> sales_employee_id;
  std::optional<std::string> sales_employee_name;
  std::optional<std::string> sales_employee_code;
  // Starts at 0, so a debt that was not filled in looks like no debt. Neither request type has
  // this key: a body that sends it has it skipped as unknown, without an error.
  double current_debt = 0;
  double credit_limit = 0;
  std::int32_t credit_days = 0;
  double opening_balance = 0;
  // Part of the answer and not of the requests, like current_debt, so a client that sends back a
  // whole CustomerRecord as an update does not change it.
  double opening_remaining = 0;
  // Empty when there is no date, whereas opening_balance and opening_remaining are plain numbers
  // that read 0 in that case unless filled.
  std::optional<std::int64_t> opening_balance_date;
  bool no_credit = false;
  std::optional<std::string> note;
  bool is_active = true;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;
  static constexpr auto fields = json::fields(
      "CustomerRecord", json::out("id", &CustomerRecord::id), json::out("code", &CustomerRecord::code),
      json::out("name", &CustomerRecord::name), json::out("address", &CustomerRecord::address),
      json::out("phone", &CustomerRecord::phone), json::out("email", &CustomerRecord::email),
      json::out("tax_code", &CustomerRecord::tax_code),
      json::out("customer_group_id", &CustomerRecord::customer_group_id),
      json::out("customer_group_name", &CustomerRecord::customer_group_name),
      json::out("sales_employee_id", &CustomerRecord::sales_employee_id),
      json::out("sales_employee_name", &CustomerRecord::sales_employee_name),
      json::out("sales_employee_code", &CustomerRecord::sales_employee_code),
      json::out("current_debt", &CustomerRecord::current_debt),
      json::out("credit_limit", &CustomerRecord::credit_limit),
      json::out("credit_days", &CustomerRecord::credit_days),
      json::out("opening_balance", &CustomerRecord::opening_balance),
      json::out("opening_remaining", &CustomerRecord::opening_remaining),
      json::out("opening_balance_date", &CustomerRecord::opening_balance_date),
      json::out("no_credit", &CustomerRecord::no_credit), json::out("note", &CustomerRecord::note),
      json::out("is_active", &CustomerRecord::is_active), json::out("created_at", &CustomerRecord::created_at),
      json::out("updated_at", &CustomerRecord::updated_at));
};

// Close to CustomerRecord but not the same list: there are no sales_employee_* or no_credit
// places, 19 in all, and current_debt stands elsewhere, so code working by position needs separate
// indexes for the two.
struct SupplierRecord {
  std::string id;
  std::string code;
  std::string name;
  std::optional<std::string> address;
  std::optional<std::string> phone;
  std::optional<std::string> email;
  std::optional<std::string> tax_code;
  std::optional<std::string> supplier_group_id;
  std::optional<std::string> supplier_group_name;
  double credit_limit = 0;
  // Kept at 32 bits like the request members, so a value accepted by read_i32 fits here without
  // narrowing.
  std::int32_t credit_days = 0;
  double opening_balance = 0;
  double opening_remaining = 0;
  std::optional<std::int64_t> opening_balance_date;
  // Index 14, after opening_balance_date, whereas CustomerRecord has it at index 12, before
  // credit_limit. Readers of the array form depend on these places, so the two must not be brought
  // into line.
  double current_debt = 0;
  std::optional<std::string> note;
  bool is_active = true;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;
  static constexpr auto fields = json::fields(
      "SupplierRecord", json::out("id", &SupplierRecord::id), json::out("code", &SupplierRecord::code),
      json::out("name", &SupplierRecord::name), json::out("address", &SupplierRecord::address),
      json::out("phone", &SupplierRecord::phone), json::out("email", &SupplierRecord::email),
      json::out("tax_code", &SupplierRecord::tax_code),
      json::out("supplier_group_id", &SupplierRecord::supplier_group_id),
      json::out("supplier_group_name", &SupplierRecord::supplier_group_name),
      json::out("credit_limit", &SupplierRecord::credit_limit),
      json::out("credit_days", &SupplierRecord::credit_days),
      json::out("opening_balance", &SupplierRecord::opening_balance),
      json::out("opening_remaining", &SupplierRecord::opening_remaining),
      json::out("opening_balance_date", &SupplierRecord::opening_balance_date),
      json::out("current_debt", &SupplierRecord::current_debt), json::out("note", &SupplierRecord::note),
      json::out("is_active", &SupplierRecord::is_active), json::out("created_at", &SupplierRecord::created_at),
      json::out("updated_at", &SupplierRecord::updated_at));
};

}  // namespace korvani::api::partners
