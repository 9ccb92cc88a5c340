// Request, query and answer records of money accounts, expense codes and internal transfers.
// Field order is the order of the positional (array) form; do not reorder.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "server/json/json.h"

namespace korvani::api::cash {

// ---- money accounts ----

struct CreateAccountRequest {
  // Nothing is filled in for a value left out: the handler sees an empty code, type or balance and
  // settles what that means. name is the one member marked json::req.
  std::optional<std::string> code;
  std::string name;
  std::optional<std::string> type;
  std::optional<std::string> bank_account;
  // The optional keeps "no opening balance given" apart from an explicit 0, which a plain double
  // could not do.
  std::optional<double> opening_balance;
  // Keys and members are paired by hand, and position matters as well: the array ["K1", "Till",
  // "x", "0071", 500] puts "K1" in code and 500 in opening_balance. Swapping two entries of the
  // same type would still compile and would silently exchange their values in that form.
  static constexpr auto fields = json::fields(
      "CreateAccountRequest", json::opt("code", &CreateAccountRequest::code).key_text(),
      json::req("name", &CreateAccountRequest::name), json::opt("type", &CreateAccountRequest::type),
      json::opt("bank_account", &CreateAccountRequest::bank_account),
      json::opt("opening_balance", &CreateAccountRequest::opening_balance).money());
};

// Each member is optional, name included, so a request can carry just the values to change. An
// optional has a single empty state, so after reading, a handler cannot tell a key left out from
// one that was sent but read as empty.
struct UpdateAccountRequest {
  std::optional<std::string> code;
  std::optional<std::string> name;
  std::optional<std::string> type;
  std::optional<std::string> bank_account;
  std::optional<double> opening_balance;
  // Test has_value() and the value separately: if (is_active) on the optional asks whether the
  // flag was sent and is true even for an explicit false.
  std::optional<bool> is_active;
  static constexpr auto fields = json::fields(
      "UpdateAccountRequest", json::opt("code", &UpdateAccountRequest::code).key_text(),
      json::opt("name", &UpdateAccountRequest::name), json::opt("type", &UpdateAccountRequest::type),
      json::opt("bank_account", &UpdateAccountRequest::bank_account),
      json::opt("opening_balance", &UpdateAccountRequest::opening_balance).money(),
      json::opt("is_active", &UpdateAccountRequest::is_active));
};

// The initializers give the numbers and the flag a defined value before the record is filled. They
// also hide omissions: code that forgets to copy is_active would report a closed account as
// active.
struct AccountRecord {
  std::string id;
  std::string code;
  std::string name;
  std::string type;
  // The one member that can be empty in this answer; the others go out with a value, be it an
  // empty string or 0.
  std::optional<std::string> bank_account;
  double opening_balance = 0;
  double current_balance = 0;
  bool is_active = true;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;
  // hide_account_balances repeats the keys opening_balance and current_balance as literals.
  // Renaming either one here needs the same change there, or the figure goes out under its new key
  // without being set to null.
  static constexpr auto fields = json::fields(
      "AccountRecord", json::out("id", &AccountRecord::id), json::out("code", &AccountRecord::code),
      json::out("name", &AccountRecord::name), json::out("type", &AccountRecord::type),
      json::out("bank_account", &AccountRecord::bank_account),
      json::out("opening_balance", &AccountRecord::opening_balance),
      json::out("current_balance", &AccountRecord::current_balance), json::out("is_active", &AccountRecord::is_active),
      json::out("created_at", &AccountRecord::created_at), json::out("updated_at", &AccountRecord::updated_at));
};

// The money figures of one account answer set to null for callers who may not see finances;
// a value that is not an object is left alone.
inline json::Value hide_account_balances(json::Value v) {
  // This works on the JSON value because the balances in AccountRecord are plain doubles and have
  // no null state. An array of accounts is not an object and would come back with its figures
  // intact, so a list has to be passed through one account at a time.
  if (v.is_object()) {
    v.set("opening_balance", json::Value());
    v.set("current_balance", json::Value());
  }
  return v;
}

// ---- expense codes ----

struct ExpenseCodeListQuery {
  // The record sets no default and no list of permitted values for search, sort_by or sort_dir;
  // choosing the order when they are empty, and matching the names to columns, is left to the
  // handler.
  std::optional<std::string> search;
  std::optional<std::string> sort_by;
  std::optional<std::string> sort_dir;
  static constexpr auto fields = json::fields(
      "ExpenseCodeListQuery", json::opt("search", &ExpenseCodeListQuery::search),
      json::opt("sort_by", &ExpenseCodeListQuery::sort_by), json::opt("sort_dir", &ExpenseCodeListQuery::sort_dir));
};

// As with accounts, a client may leave out code but not name.
struct CreateExpenseCodeRequest {
  std::optional<std::string> code;
  std::string name;
  static constexpr auto fields =
      json::fields("CreateExpenseCodeRequest", json::opt("code", &CreateExpenseCodeRequest::code).key_text(),
                   json::req("name", &CreateExpenseCodeRequest::name));
};

// name is optional here though required on creation, so the flag can be switched without sending
// the name again.
struct UpdateExpenseCodeRequest {
  std::optional<std::string> code;
  std::optional<std::string> name;
  std::optional<bool> is_active;
  static constexpr auto fields = json::fields(
      "UpdateExpenseCodeRequest", json::opt("code", &UpdateExpenseCodeRequest::code).key_text(),
      json::opt("name", &UpdateExpenseCodeRequest::name), json::opt("is_active", &UpdateExpenseCodeRequest::is_active));
};

// Unlike AccountRecord this answer has no updated_at, so a client cannot read from it when the
// code last changed.
struct ExpenseCodeRecord {
  std::string id;
  std::string code;
  std::string name;
  bool is_active = true;
  std::int64_t created_at = 0;
  static constexpr auto fields = json::fields(
      "ExpenseCodeRecord", json::out("id", &ExpenseCodeRecord::id), json::out("code", &ExpenseCodeRecord::code),
      json::out("name", &ExpenseCodeRecord::name), json::out("is_active", &ExpenseCodeRecord::is_active),
      json::out("created_at", &ExpenseCodeRecord::created_at));
};

// ---- internal transfers ----

struct CreateInternalTransferRequest {
  // Optional in the request but a plain integer in InternalTransferRecord, so a date has to be
  // settled before the answer is built.
  std::optional<std::int64_t> transfer_date;
  // The field list does not compare the two ids, so a request naming the same account on both
  // sides gets past these declarations.
  std::string from_account_id;
  std::string to_account_id;
  // The 0 is just the value before reading: the field is json::req, so it does not stand in for an
  // amount left out.
  double amount = 0;
  std::optional<std::string> description;
  static constexpr auto fields = json::fields(
      "CreateInternalTransferRequest", json::opt("transfer_date", &CreateInternalTransferRequest::transfer_date),
      json::req("from_account_id", &CreateInternalTransferRequest::from_account_id),
      json::req("to_account_id", &CreateInternalTransferRequest::to_account_id),
      json::req("amount", &CreateInternalTransferRequest::amount).money(),
      json::opt("description", &CreateInternalTransferRequest::description));
};

struct InternalTransferListQuery {
  // Signed and without a bound in the field list, so a handler has to reckon with zero and
  // negative numbers for page and limit.
  std::optional<std::int64_t> page;
  std::optional<std::int64_t> limit;
  std::optional<std::string> search;
  std::optional<std::string> account_id;
  // The two ends are separate optionals, so a range may be open on either side.
  std::optional<std::int64_t> from_date;
  std::optional<std::int64_t> to_date;
  std::optional<std::string> sort_by;
  std::optional<std::string> sort_dir;
  static constexpr auto fields = json::fields(
      "InternalTransferListQuery", json::opt("page", &InternalTransferListQuery::page),
      json::opt("limit", &InternalTransferListQuery::limit), json::opt("search", &InternalTransferListQuery::search),
      json::opt("account_id", &InternalTransferListQuery::account_id),
      json::opt("from_date", &InternalTransferListQuery::from_date),
      json::opt("to_date", &InternalTransferListQuery::to_date),
      json::opt("sort_by", &InternalTransferListQuery::sort_by),
      json::opt("sort_dir", &InternalTransferListQuery::sort_dir));
};

// Kept apart from CreateInternalTransferRequest, so the confirmation is not part of the transfer's
// own fields. The flag has three states: absent, false and true. Checking the optional alone would
// take an explicit false for a confirmation; value_or(false) tells them apart.
struct ConfirmNegativeQuery {
  std::optional<bool> confirm_negative_balance;
  static constexpr auto fields = json::fields(
      "ConfirmNegativeQuery", json::opt("confirm_negative_balance", &ConfirmNegativeQuery::confirm_negative_balance));
};

// The ids are plain strings while the account names are optional, so a transfer can still be
// answered when no name is at hand for one of its accounts.
struct InternalTransferRecord {
  std::string id;
  std::string transfer_no;
  std::int64_t transfer_date = 0;
  std::string from_account_id;
  std::optional<std::string> from_account_name;
  std::string to_account_id;
  std::optional<std::string> to_account_name;
  double amount = 0;
  std::optional<std::string> description;
  std::optional<std::string> created_by;
  std::int64_t created_at = 0;
  // amount has no money() mark here, unlike in the request: the mark is put on figures being read,
  // not on those sent out.
  static constexpr auto fields = json::fields(
      "InternalTransferRecord", json::out("id", &InternalTransferRecord::id),
      json::out("transfer_no", &InternalTransferRecord::transfer_no),
      json::out("transfer_date", &InternalTransferRecord::transfer_date),
      json::out("from_account_id", &InternalTransferRecord::from_account_id),
      json::out("from_account_name", &InternalTransferRecord::from_account_name),
      json::out("to_account_id", &InternalTransferRecord::to_account_id),
      json::out("to_account_name", &InternalTransferRecord::to_account_name),
      json::out("amount", &InternalTransferRecord::amount),
      json::out("description", &InternalTransferRecord::description),
      json::out("created_by", &InternalTransferRecord::created_by),
      json::out("created_at", &InternalTransferRecord::created_at));
};

}  // namespace korvani::api::cash
