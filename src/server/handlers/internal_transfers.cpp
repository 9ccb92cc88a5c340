/*
 * Serves the create, detail, list, edit and delete requests for money moved between two accounts
 * of the business. Each handler authenticates the caller first. The three that write then take a
 * transaction through the period lock, the daily lock and the negative-cash check, in that order,
 * and commit last, so a refusal leaves the stored transfer as it was. Create and edit share one
 * body parser and the same amount and account checks. Detail and list share one column list and
 * one set of joins, which a single row reader takes apart by position.
 */
#include "server/handlers/internal_transfers.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>

#include "server/access/authenticate.h"
#include "server/app_state.h"
#include "server/cash/guards.h"
#include "server/db/bind.h"
#include "server/db/pool.h"
#include "server/error.h"
#include "server/handlers/common.h"
#include "server/ids.h"
#include "server/json/cash_records.h"
#include "server/json/json.h"
#include "server/rules/daily_lock.h"
#include "server/rules/numbering.h"
#include "server/rules/period_lock.h"
#include "server/text.h"
#include "server/time.h"

namespace korvani::handlers {
namespace {

namespace rec = api::cash;
using json::Value;

constexpr std::string_view kNoTransfer = "Không tìm thấy phiếu chuyển tiền nội bộ";
constexpr std::string_view kVoucherType = "internal_transfer";
// Left joins, so a transfer is still returned when an account row is missing; its name then comes
// back NULL. The search filter names fa and ta, so the count query needs these joins as much as
// the page query does.
constexpr std::string_view kJoins =
    " FROM internal_transfers it LEFT JOIN accounts fa ON it.from_account_id = fa.id"
    " LEFT JOIN accounts ta ON it.to_account_id = ta.id";
// The order matters: read_internal_transfer_row picks columns by index, from the id at 0 to the
// receiving account's name at 10. A column put in the middle shifts the indexes after it.
constexpr std::string_view kRowColumns =
    "SELECT it.id, it.transfer_no, it.transfer_date, it.from_account_id, it.to_account_id, it.amount, "
    "it.description, it.created_by, it.created_at, fa.name, ta.name";

constexpr std::array<std::pair<std::string_view, std::string_view>, 3> kTransferSorts = {{
    {"transfer_no", "it.transfer_no"},
    {"transfer_date", "it.transfer_date"},
    {"amount", "it.amount"},
}};

rec::InternalTransferRecord read_internal_transfer_row(const db::Row& row) {
  rec::InternalTransferRecord t;
  t.id = row.str(0);
  t.transfer_no = row.str(1);
  t.transfer_date = row.i64(2);
  t.from_account_id = row.str(3);
  t.to_account_id = row.str(4);
  t.amount = row.f64(5);
  t.description = row.opt_str(6);
  t.created_by = row.opt_str(7);
  t.created_at = row.i64(8);
  t.from_account_name = row.opt_str(9);
  t.to_account_name = row.opt_str(10);
  return t;
}

struct TransferBody {
  rec::CreateInternalTransferRequest request;
  bool confirm_negative_balance = false;
};

// The flag first, from the object; then the record, read from the text itself so that a
// key sent twice is refused rather than silently taken once.
TransferBody parse_internal_transfer_request(const http::Request& req) {
  auto value = json::read_body_value(req);
  TransferBody out;
  // Only a JSON true confirms. A missing key, the string "true" or the number 1 leaves the flag
  // false, and the cash check then runs unconfirmed.
  if (const auto* flag = value.find("confirm_negative_balance"))
    out.confirm_negative_balance = flag->is_bool() && flag->as_bool();
  try {
    out.request = json::from_text<rec::CreateInternalTransferRequest>(req.body);
  } catch (const json::ReadError& e) {
    throw AppError::bad_request("Dữ liệu phiếu chuyển tiền không hợp lệ: " + e.message);
  }
  return out;
}

// Checks that need nothing stored: they come before any read.
void check_amount_and_sides(const rec::CreateInternalTransferRequest& r) {
  // The finite test stops infinity, which would pass a plain comparison with 0. NaN fails both
  // tests.
  if (!std::isfinite(r.amount) || !(r.amount > 0)) throw AppError::bad_request("Số tiền chuyển phải lớn hơn 0");
  if (r.from_account_id == r.to_account_id)
    throw AppError::bad_request("Tài khoản chuyển đi và tài khoản nhận phải khác nhau");
}

// Takes an Executor so that create can run it on the pool and the edit inside its transaction.
// COUNT yields one row even when nothing matches, so [0] is there; an unknown id and an inactive
// account both give 0 and the same refusal.
void check_accounts_active(db::Executor& db, const rec::CreateInternalTransferRequest& r) {
  constexpr std::string_view sql = "SELECT COUNT(*) FROM accounts WHERE id = $1 AND is_active = TRUE";
  if (db.run(sql, {r.from_account_id})[0].i64(0) == 0)
    throw AppError::not_found("Tài khoản chuyển đi không tồn tại hoặc đã ngừng sử dụng");
  if (db.run(sql, {r.to_account_id})[0].i64(0) == 0)
    throw AppError::not_found("Tài khoản nhận không tồn tại hoặc đã ngừng sử dụng");
}

Value id_and_number(const std::string& id, const std::string& number) {
  return Value::object({{"data", Value::object({{"id", id}, {"transfer_no", number}})}});
}

http::Response create_internal_transfer(const http::Request& req, const AppState& app) {
  auto caller = access::authenticate_request(req, app);
  auto [body, confirmed] = parse_internal_transfer_request(req);
  check_amount_and_sides(body);
  check_accounts_active(*app.pool, body);
  // One clock reading serves created_at and the default transfer date, so a transfer sent without
  // a date carries the same time in both.
  const auto now = unix_now();
  const std::int64_t date = body.transfer_date.value_or(now);
  const auto id = new_ulid();
  auto tx = app.pool->begin();
  rules::check_period_lock(tx, date);
  rules::check_daily_lock(tx, caller.sub, kVoucherType, id, date);
  // Only the source loses money; the destination is neither checked nor locked.
  cash::check_negative_cash(tx, body.from_account_id, body.amount, confirmed);
  // Numbered by the UTC month of the date, while the locks judge it at +07:00.
  const auto number = rules::next_document_number(tx, "CKN", date);
  tx.exec("INSERT INTO internal_transfers (id, transfer_no, transfer_date, from_account_id, to_account_id, amount, "
          "description, created_by, created_at) VALUES ($1,$2,$3,$4,$5,$6,$7,$8,$9)",
          {id, number, date, body.from_account_id, body.to_account_id, body.amount, body.description, caller.sub, now});
  tx.commit();
  return http::Response::json(200, json::write(id_and_number(id, number)));
}

http::Response get_internal_transfer(const http::Request& req, const AppState& app) {
  access::authenticate_request(req, app);
  auto rows = app.pool->query(std::string(kRowColumns) + std::string(kJoins) + " WHERE it.id = $1", {req.param("id")});
  if (rows.empty()) throw AppError::not_found(std::string(kNoTransfer));
  return http::Response::json(200, json::write_data(read_internal_transfer_row(rows[0])));
}

http::Response list_internal_transfers(const http::Request& req, const AppState& app) {
  access::authenticate_request(req, app);
  auto q = json::read_query<rec::InternalTransferListQuery>(req);
  const auto [page, limit, offset] = page_window(q.page, q.limit, 20, 100);

  std::string filter;
  db::Params params;
  // Binds a value and gives back its placeholder, so the numbers follow the order of the calls.
  // With account_id and to_date sent, the account is $1, used twice, to_date is $2, the limit $3
  // and the offset $4.
  auto next = [&](db::Param p) { return db::bind_param(params, std::move(p)); };
  if (q.account_id) {
    auto n = next(*q.account_id);
    filter += " AND (it.from_account_id = " + n + " OR it.to_account_id = " + n + ")";
  }
  if (q.from_date) filter += " AND it.transfer_date >= " + next(*q.from_date);
  if (q.to_date) filter += " AND it.transfer_date <= " + next(*q.to_date);
  if (q.search) {
    auto t = trimmed(*q.search);
    if (!t.empty()) {
      filter += unaccent_contains_any(next(t), {"it.transfer_no", "COALESCE(fa.name,'')", "COALESCE(ta.name,'')",
                                                "COALESCE(it.description,'')"});
    }
  }
  // Must run before the limit and offset are bound: at this point params holds the filter values
  // alone, which is all this statement has placeholders for.
  const auto total =
      app.pool->query("SELECT COUNT(*)" + std::string(kJoins) + " WHERE 1=1" + filter, params)[0].i64(0);
  const std::string order = order_by_sql(q.sort_by, q.sort_dir, kTransferSorts,
                                         "ORDER BY it.transfer_date DESC, it.transfer_no DESC");
  std::string sql = std::string(kRowColumns) + std::string(kJoins) + " WHERE 1=1" + filter + " " + order;
  sql += " LIMIT " + next(limit);
  sql += " OFFSET " + next(offset);
  std::vector<rec::InternalTransferRecord> rows;
  for (auto row : app.pool->query(sql, params)) rows.push_back(read_internal_transfer_row(row));
  return http::Response::json(200, json::write_list_envelope(rows, total, page, limit));
}

http::Response update_internal_transfer(const http::Request& req, const AppState& app) {
  auto caller = access::authenticate_request(req, app);
  auto [body, confirmed] = parse_internal_transfer_request(req);
  check_amount_and_sides(body);
  const auto id = std::string(req.param("id"));
  auto tx = app.pool->begin();
  // Read under the row lock, so that two edits of one transfer judge one after the other
  // and the guard's changes come from what is stored now.
  auto rows = tx.exec("SELECT transfer_date, transfer_no, from_account_id, to_account_id, amount "
                      "FROM internal_transfers WHERE id = $1 FOR UPDATE",
                      {id});
  if (rows.empty()) throw AppError::not_found(std::string(kNoTransfer));
  const std::int64_t old_date = rows[0].i64(0);
  const std::string number = rows[0].str(1);
  const std::string old_from = rows[0].str(2);
  const std::string old_to = rows[0].str(3);
  const double old_amount = rows[0].f64(4);
  // An edit sent without a date keeps the stored one; it does not fall back to the present time as
  // create does.
  const std::int64_t new_date = body.transfer_date.value_or(old_date);
  // Both dates are judged: the old one so that a transfer in a locked period cannot be changed or
  // moved out, the new one so that none is moved in.
  rules::check_period_lock(tx, old_date);
  rules::check_period_lock(tx, new_date);
  rules::check_daily_lock(tx, caller.sub, kVoucherType, id, old_date);
  if (new_date != old_date) rules::check_daily_lock(tx, caller.sub, kVoucherType, id, new_date);
  // Judged on the accounts sent, changed or not, so a transfer naming an account that has since
  // been deactivated cannot be saved until another is chosen.
  check_accounts_active(tx, body);
  // The first two entries undo the stored transfer, the last two apply the new one. Raising 100 to
  // 150 between A and B gives A +100 and -150, a net -50, and B -100 and +150, a net +50. Moving
  // the receiver from B to C at 100 leaves A at 0, takes 100 from B and gives C 100.
  cash::check_negative_cash_deltas(tx,
                                   {{old_from, old_amount},
                                    {old_to, -old_amount},
                                    {body.from_account_id, -body.amount},
                                    {body.to_account_id, body.amount}},
                                   confirmed);
  // transfer_no is not rewritten, so the number keeps the month it was drawn for even when the
  // date moves to another.
  tx.exec("UPDATE internal_transfers SET transfer_date=$1, from_account_id=$2, to_account_id=$3, amount=$4, "
          "description=$5 WHERE id=$6",
          {new_date, body.from_account_id, body.to_account_id, body.amount, body.description, id});
  tx.commit();
  return http::Response::json(200, json::write(id_and_number(id, number)));
}

http::Response delete_internal_transfer(const http::Request& req, const AppState& app) {
  auto caller = access::authenticate_request(req, app);
  // The confirmation comes from the query string here, where create and edit take it from the
  // body; leaving it out means not confirmed.
  auto q = json::read_query<rec::ConfirmNegativeQuery>(req);
  const auto id = std::string(req.param("id"));
  auto tx = app.pool->begin();
  // The row lock holds the date, account and amount still until the delete, so the checks below
  // judge what is really removed.
  auto rows =
      tx.exec("SELECT transfer_date, to_account_id, amount FROM internal_transfers WHERE id = $1 FOR UPDATE", {id});
  if (rows.empty()) throw AppError::not_found(std::string(kNoTransfer));
  const std::int64_t date = rows[0].i64(0);
  rules::check_period_lock(tx, date);
  rules::check_daily_lock(tx, caller.sub, kVoucherType, id, date);
  // Deleting takes the money back out of the receiving account; the source only gains.
  cash::check_negative_cash(tx, rows[0].str(1), rows[0].f64(2), q.confirm_negative_balance.value_or(false));
  if (tx.exec("DELETE FROM internal_transfers WHERE id = $1", {id}).affected_rows() == 0)
    throw AppError::not_found(std::string(kNoTransfer));
  tx.commit();
  return http::Response::json(200, json::write(Value::object({{"message", "Đã xoá phiếu chuyển tiền nội bộ"}})));
}

}  // namespace

std::vector<Route> internal_transfer_routes() {
  return {
      {"GET", "/api/internal-transfers", list_internal_transfers},
      {"POST", "/api/internal-transfers", create_internal_transfer},
      {"GET", "/api/internal-transfers/:id", get_internal_transfer},
      {"PUT", "/api/internal-transfers/:id", update_internal_transfer},
      {"DELETE", "/api/internal-transfers/:id", delete_internal_transfer},
  };
}

}  // namespace korvani::handlers
