// Request, query and answer records of the debt vouchers: nettings and adjustments.
// Field order is the order of the positional (array) form; do not reorder.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "server/json/json.h"

namespace korvani::api::debt {

// The body of a netting; an array of the six values in this order reads the same.
struct CreateDebtNettingRequest {
  // May be left out, whereas the stored voucher has a plain date, so one has to be chosen before
  // it is saved.
  std::optional<std::int64_t> netting_date;
  std::string customer_id;
  std::string supplier_id;
  // The two sides are separate required figures, and the field list does not demand that they
  // match. No netted amount is accepted from the client; that figure appears only in DebtNetting.
  double receivable_amount = 0;
  double payable_amount = 0;
  std::optional<std::string> note;
  // In the array form [1, "C1", "S1", 500, 300, "x"] the 500 is the receivable and the 300 the
  // payable. Both ids are strings and both amounts are numbers, so an exchanged pair would not
  // show up as a type mismatch.
  static constexpr auto fields = json::fields(
      "CreateDebtNettingRequest", json::opt("netting_date", &CreateDebtNettingRequest::netting_date),
      json::req("customer_id", &CreateDebtNettingRequest::customer_id).key_text(),
      json::req("supplier_id", &CreateDebtNettingRequest::supplier_id).key_text(),
      json::req("receivable_amount", &CreateDebtNettingRequest::receivable_amount).money(),
      json::req("payable_amount", &CreateDebtNettingRequest::payable_amount).money(),
      json::opt("note", &CreateDebtNettingRequest::note));
};

// The one number of an adjustment, read through the shared money bound.
struct AdjustmentAmount {
  // Declared with json::opt, so a missing amount arrives as an empty optional and the caller
  // decides how to answer it, instead of the reader refusing it.
  std::optional<double> amount;
  static constexpr auto fields = json::fields("AdjustmentAmount", json::opt("amount", &AdjustmentAmount::amount).money());
};

struct DebtNettingListQuery {
  std::optional<std::int64_t> page;
  std::optional<std::int64_t> limit;
  std::optional<std::string> search;
  std::optional<std::string> entity_id;
  std::optional<std::int64_t> from_date;
  std::optional<std::int64_t> to_date;
  std::optional<std::string> sort_by;
  std::optional<std::string> sort_dir;
  // DebtNetting has no member of this name, so a client can filter by kind but does not get it
  // back as a field of the answer.
  std::optional<std::string> kind;
  // kind stands last. A new field belongs after it, since an insertion further up would shift the
  // later values of the array form.
  static constexpr auto fields = json::fields(
      "DebtNettingListQuery", json::opt("page", &DebtNettingListQuery::page),
      json::opt("limit", &DebtNettingListQuery::limit), json::opt("search", &DebtNettingListQuery::search),
      json::opt("entity_id", &DebtNettingListQuery::entity_id),
      json::opt("from_date", &DebtNettingListQuery::from_date), json::opt("to_date", &DebtNettingListQuery::to_date),
      json::opt("sort_by", &DebtNettingListQuery::sort_by), json::opt("sort_dir", &DebtNettingListQuery::sort_dir),
      json::opt("kind", &DebtNettingListQuery::kind));
};

// Both ids are optional here although a netting requires both, so the handler must cope with one
// side or neither being given.
struct NettingBalanceQuery {
  std::optional<std::string> customer_id;
  std::optional<std::string> supplier_id;
  static constexpr auto fields =
      json::fields("NettingBalanceQuery", json::opt("customer_id", &NettingBalanceQuery::customer_id),
                   json::opt("supplier_id", &NettingBalanceQuery::supplier_id));
};

// One stored voucher of either kind.
struct DebtNetting {
  // customer_id and supplier_id can be empty because the record serves both kinds of voucher,
  // while entity_id is a plain string in either.
  std::string id;
  std::string netting_no;
  std::int64_t netting_date = 0;
  std::string entity_id;
  std::optional<std::string> customer_id;
  std::optional<std::string> supplier_id;
  double receivable_amount = 0;
  double payable_amount = 0;
  // Sent beside the two sides as a figure of its own; nothing in the record derives it from them,
  // so whoever fills the record must set it or it goes out as 0.
  double netted_amount = 0;
  std::optional<std::string> note;
  std::optional<std::string> created_by;
  std::int64_t created_at = 0;
  static constexpr auto fields = json::fields(
      "DebtNetting", json::out("id", &DebtNetting::id), json::out("netting_no", &DebtNetting::netting_no),
      json::out("netting_date", &DebtNetting::netting_date), json::out("entity_id", &DebtNetting::entity_id),
      json::out("customer_id", &DebtNetting::customer_id), json::out("supplier_id", &DebtNetting::supplier_id),
      json::out("receivable_amount", &DebtNetting::receivable_amount),
      json::out("payable_amount", &DebtNetting::payable_amount),
      json::out("netted_amount", &DebtNetting::netted_amount), json::out("note", &DebtNetting::note),
      json::out("created_by", &DebtNetting::created_by), json::out("created_at", &DebtNetting::created_at));
};

}  // namespace korvani::api::debt
