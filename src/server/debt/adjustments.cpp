/*
 * Saves a change of one party's debt as a single row of debt_nettings, inside the caller's
 * transaction. The body is first read into a plain request and validated, so bad input fails
 * before a lock is taken. The old and new parties are then locked ahead of the remaining database
 * work, and the row is inserted or, for an edit, updated after a version check. The sign of
 * netted_amount carries the direction: positive lowers the debt, negative raises it.
 */
#include "server/debt/adjustments.h"

#include <cmath>

#include "server/db/pool.h"
#include "server/debt/nettings.h"
#include "server/debt/party_locks.h"
#include "server/error.h"
#include "server/ids.h"
#include "server/json/debt_records.h"
#include "server/json/json.h"
#include "server/rules/numbering.h"
#include "server/rules/period_lock.h"
#include "server/text.h"
#include "server/time.h"

namespace korvani::debt {
namespace {

using json::Value;

// The defaults of the type, party, direction, note and amount are values that validate refuses, so
// a key that was not read cannot slip through. Only the date may stay absent.
struct AdjustmentRequest {
  std::string entity_type, entity_id, direction, note;
  double amount = 0;
  std::optional<std::int64_t> date;
};

std::string text_key(const Value& body, std::string_view key) {
  const Value* v = body.find(key);
  return v && v->is_string() ? trimmed(v->as_string()) : std::string();
}

std::optional<std::int64_t> date_key(const Value& body, std::string_view key) {
  const Value* v = body.find(key);
  if (v && v->is_i64()) return v->as_i64();
  return std::nullopt;
}

// A body that is not an object gives the untouched defaults, which validate refuses at its first
// check.
AdjustmentRequest read_request(const Value& body) {
  AdjustmentRequest r;
  if (!body.is_object()) return r;
  r.entity_type = text_key(body, "entity_type");
  r.entity_id = text_key(body, "entity_id");
  r.direction = text_key(body, "direction");
  r.note = text_key(body, "note");
  if (const Value* v = body.find("amount"); v && v->is_number()) r.amount = v->as_f64();
  r.date = date_key(body, "adjustment_date");
  // adjustment_date wins; netting_date counts only when the first is missing or not an integer.
  if (!r.date) r.date = date_key(body, "netting_date");
  return r;
}

void validate(const AdjustmentRequest& r) {
  if (r.entity_type != "customer" && r.entity_type != "supplier")
    throw AppError::bad_request("Chọn đối tượng điều chỉnh: khách hàng hoặc nhà cung cấp");
  if (r.entity_id.empty()) throw AppError::bad_request("Chọn khách hàng / nhà cung cấp cần điều chỉnh nợ");
  if (r.direction != "increase" && r.direction != "decrease") throw AppError::bad_request("Chọn tăng nợ hoặc giảm nợ");
  // Infinity would pass the comparison with 0, hence the separate finite check. Negative amounts
  // are refused because the direction alone decides the sign.
  if (!std::isfinite(r.amount) || !(r.amount > 0)) throw AppError::bad_request("Số tiền điều chỉnh phải lớn hơn 0");
  // The shared bound of every money amount, so that no stored sum of a party can overflow.
  json::from_value<api::debt::AdjustmentAmount>(Value::object({{"amount", r.amount}}));
  if (r.note.empty()) throw AppError::bad_request("Vui lòng nhập lý do điều chỉnh công nợ");
}

}  // namespace

Value save_debt_adjustment(db::Tx& tx, const std::optional<StoredAdjustment>& stored, std::string_view user_id,
                           const Value& body) {
  const auto request = read_request(body);
  validate(request);
  const bool customer = request.entity_type == "customer";

  // The parties whose debt this save changes: the new one and, on an edit, the old one.
  std::vector<std::string> customers, suppliers;
  (customer ? customers : suppliers).push_back(request.entity_id);
  if (stored) {
    if (stored->customer_id) customers.push_back(*stored->customer_id);
    if (stored->supplier_id) suppliers.push_back(*stored->supplier_id);
  }
  lock_debt_parties(tx, customers, suppliers);
  if (customer)
    require_customer(tx, request.entity_id);
  else
    require_supplier(tx, request.entity_id);

  const auto now = unix_now();
  // An edit that sends no date keeps the stored one; a new adjustment without a date gets the
  // current time.
  const std::int64_t date = request.date.value_or(stored ? stored->netting_date : now);
  const std::string id = stored ? stored->id : new_ulid();
  // An edit that keeps its date skips this, since the caller has already judged the stored date.
  if (!stored || date != stored->netting_date) judge_voucher_date(tx, user_id, id, date);

  // A decrease of 500 is stored as 500 and an increase of 500 as -500. The ageing statements pick
  // out raised debt by netted_amount < 0, so the sign must not be swapped.
  const double netted = request.direction == "decrease" ? request.amount : -request.amount;
  // Exactly one of the two ids is set, and the unsigned amount goes to the same side, with 0 on
  // the other.
  const auto customer_id = customer ? std::optional<std::string>(request.entity_id) : std::nullopt;
  const auto supplier_id = customer ? std::nullopt : std::optional<std::string>(request.entity_id);
  const double receivable = customer ? request.amount : 0.0;
  const double payable = customer ? 0.0 : request.amount;

  std::string number;
  if (!stored) {
    // Drawn once, for the voucher's own date. The UPDATE below does not write netting_no, so an
    // edit that moves the date keeps the number.
    number = rules::next_document_number(tx, "DCN", date);
    tx.exec("INSERT INTO debt_nettings (id, netting_no, netting_date, entity_id, customer_id, supplier_id, "
            "receivable_amount, payable_amount, netted_amount, note, created_by, created_at) "
            "VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12)",
            {id, number, date, request.entity_id, customer_id, supplier_id, receivable, payable, netted, request.note,
             user_id, now});
  } else {
    // Must come before the UPDATE: it supplies the number for the answer and the stamp from which
    // the next updated_at is made.
    auto version = rules::check_doc_version(tx, "debt_nettings", "netting_no", id, stored->expected_updated_at,
                                            "Phiếu điều chỉnh công nợ");
    number = version.number;
    tx.exec("UPDATE debt_nettings SET netting_date = $1, entity_id = $2, customer_id = $3, supplier_id = $4, "
            "receivable_amount = $5, payable_amount = $6, netted_amount = $7, note = $8, updated_at = $9 "
            "WHERE id = $10",
            {date, request.entity_id, customer_id, supplier_id, receivable, payable, netted, request.note,
             next_edit_stamp(version.stamp, now), id});
  }
  return Value::object({{"data", Value::object({{"amount", request.amount},
                                                {"direction", request.direction},
                                                {"id", id},
                                                {"kind", "adjustment"},
                                                {"netting_no", number}})}});
}

}  // namespace korvani::debt
