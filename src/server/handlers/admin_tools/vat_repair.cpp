#include "server/handlers/admin_tools/vat_repair.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <map>
#include <set>
#include <utility>

#include "server/access/authenticate.h"
#include "server/app_state.h"
#include "server/audit/audit_store.h"
#include "server/db/pool.h"
#include "server/debt/party_locks.h"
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

// Which orders a recomputation reads: every order that has a return (the preview), or the one
// order bound to $1 (apply, whose caller already holds that order's row lock).
struct OrderSet {
  std::string_view sale;
  std::string_view purchase;
};
constexpr OrderSet kOrdersWithReturns{
    "SELECT sale_order_id FROM sale_returns WHERE sale_order_id IS NOT NULL",
    "SELECT purchase_order_id FROM purchase_returns WHERE purchase_order_id IS NOT NULL"};
constexpr OrderSet kOneOrder{"$1", "$1"};

// The stored side of a candidate from the first ten columns that both order reads share: id,
// number, party name, date, revenue (a purchase's subtotal), VAT, total, paid, remaining, status.
VatRepairCandidate stored_head(const db::Row& h, OrderKind kind) {
  VatRepairCandidate c;
  c.kind = kind;
  c.id = h.str(0);
  c.doc_no = h.str(1);
  c.partner_name = h.str(2);
  c.order_date = h.i64(3);
  c.revenue_stored = h.f64(4);
  c.vat_stored = h.f64(5);
  c.total_stored = h.f64(6);
  c.paid = h.f64(7);
  c.remaining_stored = h.f64(8);
  c.status_stored = h.str(9);
  return c;
}

// The corrected total and what follows from it: the remaining after what was paid, the status.
void settle(VatRepairCandidate& c, double total_correct) {
  c.total_correct = total_correct;
  c.remaining_correct = std::max(c.total_correct - c.paid, 0.0);
  c.status_correct = repaired_status(c.status_stored, c.paid, c.remaining_correct);
}

std::string in_set(std::string_view column, std::string_view set) {
  return std::string(column) + " IN (" + std::string(set) + ")";
}

// The sale orders of the set recomputed from their lines, fees and returns, in id order: a
// handful of set-based reads whatever the number of orders, each return valued with the
// returns' own arithmetic at the order's largest discount and VAT per product.
std::vector<VatRepairCandidate> sale_candidates(db::Executor& ex, std::string_view set, const db::Params& params) {
  std::map<std::pair<std::string, std::string>, returns::DiscountVat> rates;
  for (auto r : ex.run("SELECT sale_order_id, product_id, COALESCE(MAX(discount_pct), 0)::float8, "
                       "COALESCE(MAX(vat_pct), 0)::float8 FROM sale_order_items WHERE " +
                           in_set("sale_order_id", set) + " GROUP BY sale_order_id, product_id",
                       params))
    rates[{r.str(0), r.str(1)}] = {r.f64(2), r.f64(3)};

  struct Returned {
    double net = 0, vat = 0;
    std::int64_t count = 0;
  };
  std::map<std::string, Returned> returned;
  {
    const auto items = ex.run(
        "SELECT r.sale_order_id, r.id, r.total, i.product_id, i.quantity, i.unit_price FROM sale_returns r LEFT JOIN "
        "sale_return_items i ON i.sale_return_id = r.id WHERE " +
            in_set("r.sale_order_id", set) + " ORDER BY r.sale_order_id, r.id, i.id",
        params);
    std::vector<returns::ValueRow> lines;
    for (std::size_t at = 0; at < items.size();) {
      const auto first = items[at];
      const auto order = first.str(0), ret = first.str(1);
      const double stored = std::max(first.f64(2), 0.0);
      lines.clear();
      for (; at < items.size(); ++at) {
        const auto item = items[at];
        if (item.view(0) != order || item.view(1) != ret) break;
        if (!item.is_null(3)) lines.push_back({item.str(3), item.f64(4), item.f64(5), std::nullopt});
      }
      const auto cuts = returns::value_at_order_rates(lines, [&](const std::string& product) {
        auto it = rates.find({order, product});
        return it == rates.end() ? returns::DiscountVat{} : it->second;
      });
      const double net = returns::net_part_of(stored, cuts);
      auto& sum = returned[order];
      sum.net += net;
      sum.vat += stored - net;
      ++sum.count;
    }
  }

  std::vector<VatRepairCandidate> out;
  for (auto h : ex.run(
           "SELECT so.id, so.order_no, COALESCE(c.name, ''), so.order_date, so.revenue, so.vat_total, so.total, "
           "so.paid, so.remaining, so.status, so.extra_fee_1 + so.extra_fee_2 + so.extra_fee_3, "
           "COALESCE(li.net, 0)::float8, COALESCE(li.vat, 0)::float8, COALESCE(fe.amount, 0)::float8 "
           "FROM sale_orders so LEFT JOIN customers c ON c.id = so.customer_id "
           "LEFT JOIN (SELECT sale_order_id, SUM(line_total - vat_amount) AS net, SUM(vat_amount) AS vat FROM "
           "sale_order_items WHERE " +
               in_set("sale_order_id", set) +
               " GROUP BY sale_order_id) li ON li.sale_order_id = so.id "
               "LEFT JOIN (SELECT sale_order_id, SUM(amount) AS amount FROM sale_order_fees WHERE " +
               in_set("sale_order_id", set) + " GROUP BY sale_order_id) fe ON fe.sale_order_id = so.id WHERE " +
               in_set("so.id", set) + " ORDER BY so.id",
           params)) {
    auto c = stored_head(h, OrderKind::sale);
    const auto it = returned.find(c.id);
    const Returned back = it == returned.end() ? Returned{} : it->second;
    c.return_count = back.count;
    c.revenue_correct = std::max(h.f64(11) - back.net, 0.0);
    c.vat_correct = std::max(h.f64(12) - back.vat, 0.0);
    settle(c, c.revenue_correct + c.vat_correct + h.f64(10) + h.f64(13));
    out.push_back(std::move(c));
  }
  return out;
}

// The purchase orders of the set: only the total moves, by the sum of the returns' totals.
std::vector<VatRepairCandidate> purchase_candidates(db::Executor& ex, std::string_view set, const db::Params& params) {
  std::vector<VatRepairCandidate> out;
  for (auto h : ex.run(
           "SELECT po.id, po.order_no, COALESCE(s.name, ''), po.order_date, po.subtotal, po.vat_total, po.total, "
           "po.paid, po.remaining, po.status, po.extra_fee_1 + po.extra_fee_2 + po.extra_fee_3, "
           "COALESCE(pr.n, 0), COALESCE(pr.total, 0)::float8 FROM purchase_orders po LEFT JOIN suppliers s ON s.id = "
           "po.supplier_id LEFT JOIN (SELECT purchase_order_id, COUNT(*) AS n, SUM(total) AS total FROM "
           "purchase_returns WHERE " +
               in_set("purchase_order_id", set) +
               " GROUP BY purchase_order_id) pr ON pr.purchase_order_id = po.id WHERE " + in_set("po.id", set) +
               " ORDER BY po.id",
           params)) {
    auto c = stored_head(h, OrderKind::purchase);
    c.revenue_correct = c.revenue_stored;  // a purchase keeps its subtotal and VAT
    c.vat_correct = c.vat_stored;
    c.return_count = h.i64(11);
    settle(c, std::max(c.revenue_stored + c.vat_stored + h.f64(10) - h.f64(12), 0.0));
    out.push_back(std::move(c));
  }
  return out;
}

// One order recomputed under its row lock, held until the caller's transaction ends, so that a
// return, receipt or edit of the order waits for the repair; none when there is no such order.
std::optional<VatRepairCandidate> locked_candidate(db::Tx& tx, OrderKind kind, const std::string& id) {
  const bool sale = kind == OrderKind::sale;
  if (tx.exec(sale ? "SELECT 1 FROM sale_orders WHERE id = $1 FOR UPDATE"
                   : "SELECT 1 FROM purchase_orders WHERE id = $1 FOR UPDATE",
              {id})
          .empty())
    return std::nullopt;
  const db::Params params{id};
  auto found = sale ? sale_candidates(tx, kOneOrder.sale, params) : purchase_candidates(tx, kOneOrder.purchase, params);
  if (found.empty()) return std::nullopt;
  return std::move(found.front());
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

http::Response preview(const http::Request& req, const AppState& app) {
  const auto caller = access::authenticate_request(req, app);
  require_vat_tool_user(*app.pool, caller.sub);
  // One snapshot for every recomputation; it writes nothing and is rolled back.
  auto tx = app.pool->begin();
  std::vector<VatRepairCandidate> kept;
  for (auto& c : sale_candidates(tx, kOrdersWithReturns.sale, {}))
    if (needs_repair(c)) kept.push_back(std::move(c));
  for (auto& c : purchase_candidates(tx, kOrdersWithReturns.purchase, {}))
    if (needs_repair(c)) kept.push_back(std::move(c));
  std::stable_sort(kept.begin(), kept.end(), [](const VatRepairCandidate& a, const VatRepairCandidate& b) {
    const auto ka = kind_text(a.kind), kb = kind_text(b.kind);
    if (ka != kb) return ka < kb;
    if (a.order_date != b.order_date) return a.order_date < b.order_date;
    return a.doc_no < b.doc_no;
  });
  // Many orders share a month: the closing is asked once per month.
  std::map<std::optional<std::pair<int, unsigned>>, bool> month_locked;
  auto rows = json::Value::array();
  for (const auto& c : kept) {
    std::optional<std::pair<int, unsigned>> month;
    if (auto d = business_date(c.order_date)) month = std::pair{d->year, d->month};
    auto it = month_locked.find(month);
    if (it == month_locked.end()) it = month_locked.emplace(month, order_period_locked(tx, c.order_date)).first;
    rows.push_back(vat_repair_row_json(c, it->second));
  }
  tx.rollback();
  return http::Response::json(200, json::write(json::Value::object({{"data", std::move(rows)}})));
}

json::Value text_array(const std::vector<std::string>& texts) {
  auto out = json::Value::array();
  for (const auto& t : texts) out.push_back(t);
  return out;
}

// The apply's own refusal of its sender, from the head: before its body is read.
void apply_sender(const http::Request& req, const AppState& app) {
  const auto caller = access::authenticate_request(req, app);
  require_vat_tool_user(*app.pool, caller.sub);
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
  // The parties' order locks come first, all at once, before any order's row.
  std::vector<std::string> customers, suppliers;
  for (auto row : tx.exec("SELECT customer_id FROM sale_orders WHERE id = ANY($1)", {body.sale_order_ids}))
    customers.push_back(row.str(0));
  for (auto row : tx.exec("SELECT supplier_id FROM purchase_orders WHERE id = ANY($1) AND supplier_id IS NOT NULL",
                          {body.purchase_order_ids}))
    suppliers.push_back(row.str(0));
  debt::lock_debt_parties(tx, std::move(customers), std::move(suppliers));
  for (const auto& [kind, id] : work) {
    // The header stays locked until the commit, so a return, receipt or edit of the order waits.
    auto c = locked_candidate(tx, kind, id);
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

std::vector<Route> vat_repair_routes() {
  return {
      {"GET", "/api/tools/vat-repair/preview", preview},
      // Its list of orders may be long: only a sender who may use the tool sends it.
      {"POST", "/api/tools/vat-repair/apply", apply, kDefaultBodyLimit, BodyKind::Json, apply_sender},
  };
}

}  // namespace korvani::handlers
