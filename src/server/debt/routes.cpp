/*
 * Answers the HTTP requests that create, edit, delete, show and list debt vouchers, and previews
 * how much can be netted. Nettings and adjustments share the table debt_nettings and are told
 * apart by their voucher number; saving an adjustment is handed to save_debt_adjustment, while a
 * netting is saved here. Each write authenticates the caller, does its checks, locks and changes
 * in one transaction and commits last, so an exception on the way leaves nothing stored. Reads go
 * to the pool without party locks.
 */
#include "server/debt/routes.h"

#include <array>
#include <cmath>
#include <cstdint>
#include <utility>

#include "server/access/authenticate.h"
#include "server/app_state.h"
#include "server/db/bind.h"
#include "server/db/pool.h"
#include "server/debt/adjustments.h"
#include "server/debt/netting_allocations.h"
#include "server/debt/nettings.h"
#include "server/debt/party_locks.h"
#include "server/error.h"
#include "server/handlers/common.h"
#include "server/ids.h"
#include "server/json/debt_records.h"
#include "server/json/json.h"
#include "server/rules/numbering.h"
#include "server/rules/period_lock.h"
#include "server/text.h"
#include "server/time.h"

namespace korvani::debt {
namespace {

namespace rec = api::debt;
using json::Value;

constexpr std::string_view kReadPrefix = "Dữ liệu phiếu đối trừ không hợp lệ: ";
constexpr std::string_view kNettingLabel = "Phiếu đối trừ";
constexpr std::string_view kAdjustmentLabel = "Phiếu điều chỉnh công nợ";
constexpr std::string_view kKindChange =
    "Không đổi được loại phiếu (đối trừ ↔ điều chỉnh công nợ) — hãy xoá phiếu rồi lập phiếu mới.";

// debt_netting_row reads these by position, so both must change together. Queries add their own
// columns after them, from index 12 on.
constexpr std::string_view kRecordColumns =
    "dn.id, dn.netting_no, dn.netting_date, dn.entity_id, dn.customer_id, dn.supplier_id, dn.receivable_amount, "
    "dn.payable_amount, dn.netted_amount, dn.note, dn.created_by, dn.created_at";
// Left joins keep a voucher that lacks a customer or a supplier in the list, with a null name.
constexpr std::string_view kListFrom =
    " FROM debt_nettings dn LEFT JOIN customers c ON c.id = dn.customer_id LEFT JOIN suppliers s ON s.id = "
    "dn.supplier_id";

// Public sort names and the columns behind them; the two name columns need the joins of kListFrom.
// The array size is written out, so a new entry needs it raised.
constexpr std::array<std::pair<std::string_view, std::string_view>, 8> kSorts = {{
    {"netting_no", "dn.netting_no"},
    {"netting_date", "dn.netting_date"},
    {"netted_amount", "dn.netted_amount"},
    {"customer_name", "c.name"},
    {"supplier_name", "s.name"},
    {"receivable_amount", "dn.receivable_amount"},
    {"payable_amount", "dn.payable_amount"},
    {"note", "dn.note"},
}};

// The first twelve columns of a row, in the record's order.
rec::DebtNetting debt_netting_row(const db::Row& row) {
  rec::DebtNetting n;
  n.id = row.str(0);
  n.netting_no = row.str(1);
  n.netting_date = row.i64(2);
  n.entity_id = row.str(3);
  n.customer_id = row.opt_str(4);
  n.supplier_id = row.opt_str(5);
  n.receivable_amount = row.f64(6);
  n.payable_amount = row.f64(7);
  n.netted_amount = row.f64(8);
  n.note = row.opt_str(9);
  n.created_by = row.opt_str(10);
  n.created_at = row.i64(11);
  return n;
}

// The record with its kind and, for an adjustment, the direction and the unsigned amount.
Value voucher_value(const rec::DebtNetting& n) {
  Value v = json::to_value(n);
  // The row has no column for its kind, so the number decides it.
  const bool adjustment = is_adjustment_number(n.netting_no);
  v.set("kind", adjustment ? "adjustment" : "netting");
  if (adjustment) {
    // The stored sign carries the direction: -50000 becomes "increase" with 50000, and 50000
    // becomes "decrease" with 50000. Zero counts as a decrease.
    v.set("direction", n.netted_amount < 0 ? "increase" : "decrease");
    v.set("adjust_amount", std::fabs(n.netted_amount));
  }
  return v;
}

// A missing kind, a kind that is not a string and a body that is not an object all give false,
// which sends the request down the netting path, where read_netting parses the body.
bool asks_adjustment(const Value& body) {
  if (!body.is_object()) return false;
  const Value* kind = body.find("kind");
  return kind && kind->is_string() && kind->as_string() == "adjustment";
}

// A netting body, its amounts and its parties checked in that order.
rec::CreateDebtNettingRequest read_netting(const Value& body) {
  auto r = json::from_value<rec::CreateDebtNettingRequest>(body, kReadPrefix);
  // Written as a negated comparison so that NaN is refused too; a test for <= 0 would let it
  // through.
  if (!(r.receivable_amount > 0) || !(r.payable_amount > 0))
    throw AppError::bad_request("Số phải thu và phải trả phải lớn hơn 0");
  // Ids made of spaces count as not chosen.
  if (trimmed(r.customer_id).empty() || trimmed(r.supplier_id).empty())
    throw AppError::bad_request("Phải chọn cả khách hàng (bên phải thu) và nhà cung cấp (bên phải trả)");
  return r;
}

// Both parties exist and stay until the transaction ends.
void require_parties(db::Tx& tx, const rec::CreateDebtNettingRequest& r) {
  require_customer(tx, r.customer_id);
  require_supplier(tx, r.supplier_id);
}

// The balances are read after the parties' locks are held, so no other document of theirs
// moves them before this one commits.
double judge_netting(db::Tx& tx, const rec::CreateDebtNettingRequest& r) {
  const double receivable = customer_receivable_balance(tx, r.customer_id);
  const double payable = supplier_payable_balance(tx, r.supplier_id);
  return netting_amount(receivable, payable, r.receivable_amount, r.payable_amount);
}

// Returns the amount worked out by judge_netting, which the client did not send itself.
Value netting_answer(const std::string& id, double netted, const std::string& number) {
  return Value::object(
      {{"data", Value::object({{"id", id}, {"netted_amount", netted}, {"netting_no", number}})}});
}

http::Response answer(const Value& v) { return http::Response::json(200, json::write(v)); }

// The voucher as read under its row lock.
struct LockedVoucher {
  std::string number;
  std::int64_t date = 0;
  std::optional<std::string> customer_id, supplier_id;
};

// The first read answers an unknown id; the row is then locked and read again, so that the
// date and the parties judged are the ones stored now. An edit names a vanished adjustment
// as such; a delete names every voucher alike.
enum class LockFor { edit, removal };
LockedVoucher lock_voucher(db::Tx& tx, const std::string& id, LockFor purpose) {
  auto first = tx.exec("SELECT netting_no FROM debt_nettings WHERE id = $1", {id});
  if (first.empty()) throw AppError::not_found(std::string(kNoNettingVoucher));
  const bool adjustment = is_adjustment_number(first[0].view(0));
  lock_row_for_update(tx, "debt_nettings", id,
                      adjustment && purpose == LockFor::edit ? kAdjustmentLabel : kNettingLabel);
  // rows[0] is read without a test for an empty result, which relies on lock_row_for_update
  // refusing a row deleted since the first read.
  auto rows = tx.exec("SELECT netting_no, netting_date, customer_id, supplier_id FROM debt_nettings WHERE id = $1",
                      {id});
  return {rows[0].str(0), rows[0].i64(1), rows[0].opt_str(2), rows[0].opt_str(3)};
}

// Collects the ids that are set, such as the old and the new customer of an edited voucher.
// Repeats and empty strings may remain, as lock_debt_parties drops them.
std::vector<std::string> present(std::initializer_list<std::optional<std::string>> ids) {
  std::vector<std::string> out;
  for (const auto& id : ids)
    if (id) out.push_back(*id);
  return out;
}

http::Response create_debt_voucher(const http::Request& req, const AppState& app) {
  auto caller = access::authenticate_request(req, app);
  auto body = json::read_body_value(req);
  // The adjustment path passes nullopt to say that no voucher is stored yet, and leaves the
  // checking of the body to save_debt_adjustment.
  if (asks_adjustment(body)) {
    auto tx = app.pool->begin();
    auto out = save_debt_adjustment(tx, std::nullopt, caller.sub, body);
    tx.commit();
    return answer(out);
  }
  // A netting body is checked before the transaction begins, so a malformed one costs no
  // connection or lock.
  const auto r = read_netting(body);
  // One clock reading serves as the default date, the creation time and the time of the
  // allocations, so they cannot differ within a voucher.
  const auto now = unix_now();
  const std::int64_t date = r.netting_date.value_or(now);
  const auto id = new_ulid();
  auto tx = app.pool->begin();
  // Must come before judge_netting: without the locks two nettings could read the same balance and
  // both use it up.
  lock_debt_parties(tx, {r.customer_id}, {r.supplier_id});
  require_parties(tx, r);
  judge_voucher_date(tx, caller.sub, id, date);
  const double netted = judge_netting(tx, r);
  // Drawn with the voucher's own date, not the present time, so a backdated voucher is numbered by
  // the date it carries.
  const auto number = rules::next_document_number(tx, "DTR", date);
  // $4 is used twice: the customer is also stored as entity_id, so eleven parameters fill twelve
  // columns.
  tx.exec("INSERT INTO debt_nettings (id, netting_no, netting_date, entity_id, customer_id, supplier_id, "
          "receivable_amount, payable_amount, netted_amount, note, created_by, created_at) "
          "VALUES ($1, $2, $3, $4, $4, $5, $6, $7, $8, $9, $10, $11)",
          {id, number, date, r.customer_id, r.supplier_id, r.receivable_amount, r.payable_amount, netted, r.note,
           caller.sub, now});
  // Runs after the INSERT, so the voucher row exists when its allocations are made, and settles
  // the judged amount instead of the two amounts requested.
  apply_netting_allocations(tx, id, r.customer_id, r.supplier_id, netted, now);
  tx.commit();
  return answer(netting_answer(id, netted, number));
}

// Locks the voucher, checks its stored date and then branches on its stored number, not on what
// the body claims to be. A netting edit takes back the old settlement, works out the amount afresh
// and settles again, all in one transaction, so no other transaction sees the voucher half undone.
http::Response update_debt_voucher(const http::Request& req, const AppState& app) {
  auto caller = access::authenticate_request(req, app);
  auto body = json::read_body_value(req);
  const std::string id(req.param("id"));
  auto tx = app.pool->begin();
  const auto stored = lock_voucher(tx, id, LockFor::edit);
  // The stored date must still be open, whatever the new one is.
  judge_voucher_date(tx, caller.sub, id, stored.date);
  const auto expected = json::expected_updated_at_of(body);

  const Value* kind = body.is_object() ? body.find("kind") : nullptr;
  if (is_adjustment_number(stored.number)) {
    // An edit of an adjustment may leave the kind out, but any kind that is present must be
    // "adjustment"; even a JSON null is refused.
    if (kind && !(kind->is_string() && kind->as_string() == "adjustment"))
      throw AppError::bad_request(std::string(kKindChange));
    // Hands over the stored date and parties along with the version the client expects, so the
    // save can compare the old voucher with the new body.
    auto out = save_debt_adjustment(
        tx, StoredAdjustment{id, stored.date, stored.customer_id, stored.supplier_id, expected}, caller.sub, body);
    tx.commit();
    return answer(out);
  }
  if (asks_adjustment(body)) throw AppError::bad_request(std::string(kKindChange));

  const auto r = read_netting(body);
  const auto now = unix_now();
  // An edit that sends no date keeps the stored one, whereas a new voucher takes the current time.
  const std::int64_t date = r.netting_date.value_or(stored.date);
  // The old parties get back what this voucher settled; the new ones are settled again.
  lock_debt_parties(tx, present({stored.customer_id, r.customer_id}), present({stored.supplier_id, r.supplier_id}));
  require_parties(tx, r);
  // The stored date has passed already, so a moved voucher is judged on both dates and an unmoved
  // one just once.
  if (date != stored.date) judge_voucher_date(tx, caller.sub, id, date);
  // Comes before the first change to the data. The result also supplies the number for the answer
  // and the stamp from which the new updated_at is derived.
  const auto version = rules::check_doc_version(tx, "debt_nettings", "netting_no", id, expected, kNettingLabel);
  // The old settlement is taken back while the row still names the old parties; the UPDATE further
  // down overwrites them.
  undo_netting_allocations(tx, id, now);
  // Out of the balances read next, so that an unchanged edit may take the same amount again.
  tx.exec("UPDATE debt_nettings SET netted_amount = 0 WHERE id = $1", {id});
  const double netted = judge_netting(tx, r);
  // The number and the creation fields are left alone, so a voucher keeps its number even when its
  // date moves. entity_id follows the new customer, as on creation.
  tx.exec("UPDATE debt_nettings SET netting_date = $1, entity_id = $2, customer_id = $2, supplier_id = $3, "
          "receivable_amount = $4, payable_amount = $5, netted_amount = $6, note = $7, updated_at = $8 "
          "WHERE id = $9",
          {date, r.customer_id, r.supplier_id, r.receivable_amount, r.payable_amount, netted, r.note,
           next_edit_stamp(version.stamp, now), id});
  apply_netting_allocations(tx, id, r.customer_id, r.supplier_id, netted, now);
  tx.commit();
  return answer(netting_answer(id, netted, version.number));
}

// Serves both kinds of voucher with the same steps and the same message.
http::Response delete_debt_voucher(const http::Request& req, const AppState& app) {
  auto caller = access::authenticate_request(req, app);
  const std::string id(req.param("id"));
  auto tx = app.pool->begin();
  const auto stored = lock_voucher(tx, id, LockFor::removal);
  judge_voucher_date(tx, caller.sub, id, stored.date);
  lock_debt_parties(tx, present({stored.customer_id}), present({stored.supplier_id}));
  // Must precede the DELETE, since the allocations are found by the voucher's id and its row is
  // still there to be consulted.
  undo_netting_allocations(tx, id, unix_now());
  tx.exec("DELETE FROM debt_nettings WHERE id = $1", {id});
  tx.commit();
  return answer(Value::object({{"message", "Đã xoá phiếu đối trừ"}}));
}

http::Response get_debt_voucher(const http::Request& req, const AppState& app) {
  access::authenticate_request(req, app);
  auto rows = app.pool->query("SELECT " + std::string(kRecordColumns) +
                                  ", COALESCE(dn.updated_at, dn.created_at) FROM debt_nettings dn WHERE dn.id = $1",
                              {req.param("id")});
  if (rows.empty()) throw AppError::not_found(std::string(kNoNettingVoucher));
  const auto n = debt_netting_row(rows[0]);
  Value v = voucher_value(n);
  // Index 12 is the extra column after the record's twelve. A voucher that was never edited shows
  // its creation time.
  v.set("updated_at", rows[0].opt_i64(12).value_or(n.created_at));
  return answer(Value::object({{"data", std::move(v)}}));
}

http::Response list_debt_vouchers(const http::Request& req, const AppState& app) {
  access::authenticate_request(req, app);
  auto q = json::read_query<rec::DebtNettingListQuery>(req);
  const auto [page, limit, offset] = page_window(q.page, q.limit, 20, 100);

  std::string filter;
  db::Params params;
  // Stores a value and returns its placeholder, so the SQL text and the parameter list grow in
  // step and request values stay out of the text.
  auto next = [&](db::Param p) { return db::bind_param(params, std::move(p)); };
  if (q.entity_id) {
    // One bound value used three times, so a single id finds vouchers whether it belongs to a
    // customer or a supplier.
    auto n = next(*q.entity_id);
    filter += " AND (dn.entity_id = " + n + " OR dn.customer_id = " + n + " OR dn.supplier_id = " + n + ")";
  }
  // Adjustments carry numbers that begin with DCN-. A kind other than these two adds no condition,
  // so both kinds are listed.
  if (q.kind == "netting") filter += " AND dn.netting_no NOT LIKE 'DCN-%'";
  if (q.kind == "adjustment") filter += " AND dn.netting_no LIKE 'DCN-%'";
  if (q.from_date) filter += " AND dn.netting_date >= " + next(*q.from_date);
  if (q.to_date) filter += " AND dn.netting_date <= " + next(*q.to_date);
  if (q.search) {
    auto t = trimmed(*q.search);
    // A search of spaces alone is ignored instead of matching nothing.
    if (!t.empty()) filter += unaccent_contains_any(next(t), {"dn.netting_no", "COALESCE(dn.note, '')"});
  }
  // Must run before the limit and offset are bound: with two filter values the count uses $1 and
  // $2, and the page query adds $3 and $4. The joins can be left out because the filter names only
  // columns of dn.
  const auto total =
      app.pool->query("SELECT COUNT(*) FROM debt_nettings dn WHERE TRUE" + filter, params)[0].i64(0);
  const auto order =
      order_by_sql(q.sort_by, q.sort_dir, kSorts, "ORDER BY dn.netting_date DESC, dn.netting_no DESC");
  std::string sql = "SELECT " + std::string(kRecordColumns) + ", c.name, s.name" + std::string(kListFrom) +
                    " WHERE TRUE" + filter + " " + order;
  sql += " LIMIT " + next(limit);
  sql += " OFFSET " + next(offset);
  Value rows = Value::array();
  for (auto row : app.pool->query(sql, params)) {
    Value v = voucher_value(debt_netting_row(row));
    // Indexes 12 and 13 are the two names added after the record's columns; a missing one is sent
    // as JSON null.
    v.set("customer_name", row.opt_str(12) ? Value(*row.opt_str(12)) : Value());
    v.set("supplier_name", row.opt_str(13) ? Value(*row.opt_str(13)) : Value());
    rows.push_back(std::move(v));
  }
  return answer(Value::object({{"data", std::move(rows)}, {"limit", limit}, {"page", page}, {"total", total}}));
}

// A preview without locks: creating a netting reads the balances again under the party locks, so
// its result may differ. A party that is not named leaves its side at 0. With 800 receivable and
// 500 payable, max_netting is 500.
http::Response netting_balances(const http::Request& req, const AppState& app) {
  access::authenticate_request(req, app);
  auto q = json::read_query<rec::NettingBalanceQuery>(req);
  double receivable = 0, payable = 0;
  if (q.customer_id && !q.customer_id->empty()) receivable = customer_receivable_balance(*app.pool, *q.customer_id);
  if (q.supplier_id && !q.supplier_id->empty()) payable = supplier_payable_balance(*app.pool, *q.supplier_id);
  return answer(Value::object({{"data", Value::object({{"max_netting", std::min(receivable, payable)},
                                                       {"payable", payable},
                                                       {"receivable", receivable}})}}));
}

}  // namespace

// The path of balances would also fit the :id pattern, so it is listed ahead of it.
std::vector<Route> debt_voucher_routes() {
  return {
      {"GET", "/api/debt-nettings", list_debt_vouchers},
      {"GET", "/api/debt-nettings/balances", netting_balances},
      {"POST", "/api/debt-nettings", create_debt_voucher},
      {"GET", "/api/debt-nettings/:id", get_debt_voucher},
      {"PUT", "/api/debt-nettings/:id", update_debt_voucher},
      {"DELETE", "/api/debt-nettings/:id", delete_debt_voucher},
  };
}

}  // namespace korvani::debt
