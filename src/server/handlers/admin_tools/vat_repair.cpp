#include "server/handlers/admin_tools/vat_repair.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <set>
#include <utility>

#include "server/access/authenticate.h"
#include "server/app_state.h"
#include "server/audit/audit_store.h"
#include "server/db/pool.h"
#include "server/error.h"
#include "server/json/json.h"
#include "server/returns/engine.h"
#include "server/rules/period_lock.h"
#include "server/text.h"
#include "server/time.h"

namespace korvani::handlers {
namespace {

constexpr std::string_view kApplyPath = "/api/tools/vat-repair/apply";
constexpr double kRepairTolerance = 0.5;

struct ApplyRequest {
  std::vector<std::string> sale_order_ids;
  std::vector<std::string> purchase_order_ids;
  static constexpr auto fields = json::fields("ApplyRequest", json::def("sale_order_ids", &ApplyRequest::sale_order_ids),
                                              json::def("purchase_order_ids", &ApplyRequest::purchase_order_ids));
};

enum class OrderKind { sale, purchase };

struct VatRepairCandidate {
  std::string id;
  std::string doc_no;
  std::string partner_name;
  std::string status_stored, status_correct;
  OrderKind kind = OrderKind::sale;
  std::int64_t order_date = 0;
  std::int64_t return_count = 0;
  double revenue_stored = 0, revenue_correct = 0, vat_stored = 0, vat_correct = 0, total_stored = 0,
         total_correct = 0, paid = 0, remaining_stored = 0, remaining_correct = 0;
};

std::string_view kind_text(OrderKind k) { return k == OrderKind::sale ? "sale" : "purchase"; }
std::string_view kind_label(OrderKind k) { return k == OrderKind::sale ? "Đơn bán" : "Đơn mua"; }

bool differs(double a, double b) { return std::fabs(a - b) > kRepairTolerance; }

bool needs_repair(const VatRepairCandidate& c) {
  return differs(c.revenue_stored, c.revenue_correct) || differs(c.vat_stored, c.vat_correct) ||
         differs(c.total_stored, c.total_correct) || differs(c.remaining_stored, c.remaining_correct);
}

// Only the owner and administrators, still active, may look at or rewrite order totals.
void require_vat_tool_user(db::Executor& db, std::string_view user_id) {
  const auto rows = db.run("SELECT role, is_active FROM local_users WHERE id = $1", {user_id});
  if (!rows.empty() && rows[0].opt_bool(1).value_or(false)) {
    const auto role = rows[0].str(0);
    if (role == "admin" || role == "owner") return;
  }
  throw AppError::forbidden("Chỉ admin/chủ cửa hàng có quyền dùng công cụ này");
}

// Whether the order's month is closed: the closing guard's refusal, and only that, says so.
bool order_period_locked(db::Tx& tx, std::int64_t order_date) {
  try {
    tx.savepoint([&] { rules::check_period_lock(tx, order_date); });
    return false;
  } catch (const AppError& e) {
    if (e.kind() == AppError::Kind::BadRequest) return true;
    throw;
  }
}

std::optional<VatRepairCandidate> vat_repair_order_totals(db::Executor& ex, std::string_view id, bool lock) {
  std::string sql =
      "SELECT so.order_no, COALESCE(c.name, ''), so.order_date, so.revenue, so.vat_total, so.total, so.paid, "
      "so.remaining, so.status, so.extra_fee_1 + so.extra_fee_2 + so.extra_fee_3 FROM sale_orders so LEFT JOIN "
      "customers c ON c.id = so.customer_id WHERE so.id = $1";
  if (lock) sql += " FOR UPDATE OF so";
  const auto head = ex.run(sql, {id});
  if (head.empty()) return std::nullopt;
  const auto h = head[0];
  VatRepairCandidate c;
  c.id = std::string(id);
  c.doc_no = h.str(0);
  c.partner_name = h.str(1);
  c.order_date = h.i64(2);
  c.revenue_stored = h.f64(3);
  c.vat_stored = h.f64(4);
  c.total_stored = h.f64(5);
  c.paid = h.f64(6);
  c.remaining_stored = h.f64(7);
  c.status_stored = h.str(8);
  const double extra = h.f64(9);

  const auto sums = ex.run(
      "SELECT COALESCE(SUM(line_total - vat_amount),0)::float8, COALESCE(SUM(vat_amount),0)::float8 FROM "
      "sale_order_items WHERE sale_order_id = $1",
      {id});
  const double lines_net = sums[0].f64(0), lines_vat = sums[0].f64(1);
  const double fees =
      ex.run("SELECT COALESCE(SUM(amount),0)::float8 FROM sale_order_fees WHERE sale_order_id = $1", {id})[0].f64(0);

  double returned_net = 0, returned_vat = 0;
  const auto returns = ex.run("SELECT id, total FROM sale_returns WHERE sale_order_id = $1 ORDER BY id", {id});
  for (auto r : returns) {
    std::vector<returns::ValueRow> rows;
    for (auto item : ex.run("SELECT product_id, quantity, unit_price FROM sale_return_items WHERE sale_return_id = $1 "
                            "ORDER BY id",
                            {r.view(0)}))
      rows.push_back({item.str(0), item.f64(1), item.f64(2), std::nullopt});
    const auto cuts = returns::sale_return_cuts(ex, id, rows);
    const auto split = split_return_total(r.f64(1), cuts.net, cuts.gross);
    returned_net += split.net;
    returned_vat += split.vat;
  }
  c.return_count = static_cast<std::int64_t>(returns.size());
  c.revenue_correct = std::max(lines_net - returned_net, 0.0);
  c.vat_correct = std::max(lines_vat - returned_vat, 0.0);
  c.total_correct = c.revenue_correct + c.vat_correct + extra + fees;
  c.remaining_correct = std::max(c.total_correct - c.paid, 0.0);
  c.status_correct = repaired_status(c.status_stored, c.paid, c.remaining_correct);
  return c;
}

std::optional<VatRepairCandidate> vat_repair_purchase_totals(db::Executor& ex, std::string_view id, bool lock) {
  std::string sql =
      "SELECT po.order_no, COALESCE(s.name, ''), po.order_date, po.subtotal, po.vat_total, po.total, po.paid, "
      "po.remaining, po.status, po.extra_fee_1 + po.extra_fee_2 + po.extra_fee_3 FROM purchase_orders po LEFT JOIN "
      "suppliers s ON s.id = po.supplier_id WHERE po.id = $1";
  if (lock) sql += " FOR UPDATE OF po";
  const auto head = ex.run(sql, {id});
  if (head.empty()) return std::nullopt;
  const auto h = head[0];
  VatRepairCandidate c;
  c.kind = OrderKind::purchase;
  c.id = std::string(id);
  c.doc_no = h.str(0);
  c.partner_name = h.str(1);
  c.order_date = h.i64(2);
  c.revenue_stored = c.revenue_correct = h.f64(3);
  c.vat_stored = c.vat_correct = h.f64(4);
  c.total_stored = h.f64(5);
  c.paid = h.f64(6);
  c.remaining_stored = h.f64(7);
  c.status_stored = h.str(8);
  const double extra = h.f64(9);
  const auto ret = ex.run(
      "SELECT COUNT(*), COALESCE(SUM(total),0)::float8 FROM purchase_returns WHERE purchase_order_id = $1", {id});
  c.return_count = ret[0].i64(0);
  c.total_correct = std::max(c.revenue_stored + c.vat_stored + extra - ret[0].f64(1), 0.0);
  c.remaining_correct = std::max(c.total_correct - c.paid, 0.0);
  c.status_correct = repaired_status(c.status_stored, c.paid, c.remaining_correct);
  return c;
}

std::optional<VatRepairCandidate> recompute(db::Executor& ex, OrderKind kind, std::string_view id, bool lock) {
  return kind == OrderKind::sale ? vat_repair_order_totals(ex, id, lock) : vat_repair_purchase_totals(ex, id, lock);
}

json::Value vat_repair_row_json(const VatRepairCandidate& c, bool locked) {
  // Objects keep their keys in byte order and the writer puts null for a number that is not finite.
  return json::Value::object({
      {"kind", kind_text(c.kind)},
      {"id", c.id},
      {"doc_no", c.doc_no},
      {"partner_name", c.partner_name},
      {"order_date", c.order_date},
      {"return_count", c.return_count},
      {"locked", locked},
      {"revenue_stored", c.revenue_stored},
      {"revenue_correct", c.revenue_correct},
      {"vat_stored", c.vat_stored},
      {"vat_correct", c.vat_correct},
      {"total_stored", c.total_stored},
      {"total_correct", c.total_correct},
      {"paid", c.paid},
      {"remaining_stored", c.remaining_stored},
      {"remaining_correct", c.remaining_correct},
      {"status_stored", c.status_stored},
      {"status_correct", c.status_correct},
      {"debt_delta", c.total_correct - c.total_stored},
  });
}

std::string repair_summary(const VatRepairCandidate& c) {
  std::string s = "Sửa VAT đơn có phiếu trả — " + std::string(kind_label(c.kind)) + " " + c.doc_no + ":";
  if (differs(c.vat_stored, c.vat_correct))
    s += " VAT " + format_money(c.vat_stored) + "đ → " + format_money(c.vat_correct) + "đ;";
  if (differs(c.revenue_stored, c.revenue_correct))
    s += " doanh thu " + format_money(c.revenue_stored) + "đ → " + format_money(c.revenue_correct) + "đ;";
  s += " tổng " + format_money(c.total_stored) + "đ → " + format_money(c.total_correct) + "đ; còn nợ " +
       format_money(c.remaining_stored) + "đ → " + format_money(c.remaining_correct) + "đ";
  return s;
}

std::vector<std::string> column_texts(db::Executor& ex, std::string_view sql) {
  std::vector<std::string> out;
  for (auto row : ex.run(sql)) out.push_back(row.str(0));
  return out;
}

http::Response preview(const http::Request& req, const AppState& app) {
  const auto caller = access::authenticate_request(req, app);
  require_vat_tool_user(*app.pool, caller.sub);
  const auto sale_ids = column_texts(
      *app.pool, "SELECT DISTINCT sale_order_id FROM sale_returns WHERE sale_order_id IS NOT NULL ORDER BY sale_order_id");
  const auto purchase_ids = column_texts(*app.pool,
                                         "SELECT DISTINCT purchase_order_id FROM purchase_returns WHERE purchase_order_id "
                                         "IS NOT NULL ORDER BY purchase_order_id");
  // One snapshot for every recomputation; it writes nothing and is rolled back.
  auto tx = app.pool->begin();
  std::vector<VatRepairCandidate> kept;
  for (auto [kind, ids] : {std::pair{OrderKind::sale, &sale_ids}, std::pair{OrderKind::purchase, &purchase_ids}})
    for (const auto& id : *ids)
      if (auto c = recompute(tx, kind, id, false); c && needs_repair(*c)) kept.push_back(std::move(*c));
  std::stable_sort(kept.begin(), kept.end(), [](const VatRepairCandidate& a, const VatRepairCandidate& b) {
    const auto ka = kind_text(a.kind), kb = kind_text(b.kind);
    if (ka != kb) return ka < kb;
    if (a.order_date != b.order_date) return a.order_date < b.order_date;
    return a.doc_no < b.doc_no;
  });
  auto rows = json::Value::array();
  for (const auto& c : kept) rows.push_back(vat_repair_row_json(c, order_period_locked(tx, c.order_date)));
  tx.rollback();
  return http::Response::json(200, json::write(json::Value::object({{"data", std::move(rows)}})));
}

json::Value text_array(const std::vector<std::string>& texts) {
  auto out = json::Value::array();
  for (const auto& t : texts) out.push_back(t);
  return out;
}

http::Response apply(const http::Request& req, const AppState& app) {
  const auto caller = access::authenticate_request(req, app);
  require_vat_tool_user(*app.pool, caller.sub);
  const auto body = json::read_body<ApplyRequest>(req);
  if (body.sale_order_ids.empty() && body.purchase_order_ids.empty())
    throw AppError::bad_request("Chưa chọn đơn nào để sửa");
  const auto now = unix_now();

  std::vector<std::pair<OrderKind, std::string>> work;
  std::set<std::pair<OrderKind, std::string>> seen;
  for (auto [kind, ids] :
       {std::pair{OrderKind::sale, &body.sale_order_ids}, std::pair{OrderKind::purchase, &body.purchase_order_ids}})
    for (const auto& id : *ids)
      if (seen.insert({kind, id}).second) work.emplace_back(kind, id);

  auto fixed = json::Value::array();
  std::vector<std::string> skipped_locked, unchanged, not_found;
  std::int64_t fixed_count = 0;
  auto tx = app.pool->begin();
  for (const auto& [kind, id] : work) {
    // The header stays locked until the commit, so a return, receipt or edit of the order waits.
    auto c = recompute(tx, kind, id, true);
    if (!c) {
      not_found.push_back(id);
      continue;
    }
    if (c->return_count == 0 || !needs_repair(*c)) {
      unchanged.push_back(c->doc_no);
      continue;
    }
    if (order_period_locked(tx, c->order_date)) {
      skipped_locked.push_back(c->doc_no);
      continue;
    }
    if (kind == OrderKind::sale)
      tx.exec("UPDATE sale_orders SET revenue = $1, vat_total = $2, total = $3, remaining = $4, status = $5, "
              "updated_at = $6 WHERE id = $7",
              {c->revenue_correct, c->vat_correct, c->total_correct, c->remaining_correct, c->status_correct, now, id});
    else
      tx.exec("UPDATE purchase_orders SET total = $1, remaining = $2, status = $3, updated_at = $4 WHERE id = $5",
              {c->total_correct, c->remaining_correct, c->status_correct, now, id});
    audit::write_audit_entry(tx, caller.sub, "POST", kApplyPath, kind_label(kind), id, c->doc_no, repair_summary(*c),
                             "update");
    fixed.push_back(vat_repair_row_json(*c, false));
    ++fixed_count;
  }
  tx.commit();
  auto data = json::Value::object({
      {"fixed", std::move(fixed)},
      {"fixed_count", fixed_count},
      {"skipped_locked", text_array(skipped_locked)},
      {"unchanged", text_array(unchanged)},
      {"not_found", text_array(not_found)},
  });
  return http::Response::json(200, json::write(json::Value::object({{"data", std::move(data)}})));
}

}  // namespace

std::string repaired_status(std::string_view stored, double paid, double remaining_correct) {
  if (paid > 0.01) return remaining_correct <= 0.01 ? "paid" : "partial";
  return remaining_correct <= 0.01 ? std::string(stored) : "pending";
}

ReturnSplit split_return_total(double stored_total, double lines_net, double lines_gross) {
  const double total = std::max(stored_total, 0.0);
  const double net = lines_gross > 1e-9 ? lines_net * std::min(total / lines_gross, 1.0) : lines_net;
  return {net, total - net};
}

std::vector<Route> vat_repair_routes() {
  return {
      {"GET", "/api/tools/vat-repair/preview", preview},
      {"POST", "/api/tools/vat-repair/apply", apply},
  };
}

}  // namespace korvani::handlers
