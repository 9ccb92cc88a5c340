/*
 * Builds the customer and supplier ageing reports through one shared calculation, with a statement
 * builder supplying the SQL of each side. Orders and debt vouchers are loaded in bulk, grouped by
 * party in memory and reconciled with each party's net debt: items above the debt are trimmed from
 * the front, and debt above the items is filled from vouchers and then one catch-all item. Amounts
 * enter a row only through add_ageing_item, which keeps buckets, total and invoice list in step.
 * The reconciling relies on the sort order of the statements and on one snapshot for them all.
 */
#include "server/debt/ageing.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "server/access/authenticate.h"
#include "server/access/checks.h"
#include "server/app_state.h"
#include "server/db/pool.h"
#include "server/db/settings.h"
#include "server/debt/debt_sql.h"
#include "server/json/json.h"
#include "server/reports/records.h"
#include "server/reports/toolkit.h"
#include "server/time.h"

namespace korvani::debt {
namespace {

using json::Value;
using reports::row_f64;
using reports::row_i32;
using reports::row_opt_i64;
using reports::row_text;

// Amounts up to this count as nothing, which absorbs floating-point residue. The statements below
// repeat it as the literal 0.01, so the two must change together.
constexpr double kDust = 0.01;
// Keeps the debt sub-select from being pulled up into the outer filter, which would compute every
// party's debt twice (once to filter, once to answer).
constexpr const char* kEvaluateOnce = " OFFSET 0";
constexpr std::int64_t kDefaultTermSeconds = 30 * kSecondsPerDay;
// Each bound belongs to the later bucket: 31, 61 and 91 whole days past due.
constexpr std::int64_t kFrom31Days = 2678400;
// This bound and the next are the last second of their bucket, one below 61 * 86400 = 5270400 and
// 91 * 86400 = 7862400, so bucket_of compares them with <= but the 31-day bound with <.
constexpr std::int64_t kUpTo60Days = 5270399;
constexpr std::int64_t kUpTo90Days = 7862399;

// A sum can overflow only when both operands have the same sign, so the sign of b tells which
// limit to return. Extreme stored dates are thus clamped instead of wrapping around.
std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  if (__builtin_add_overflow(a, b, &out)) return b > 0 ? std::numeric_limits<std::int64_t>::max()
                                                      : std::numeric_limits<std::int64_t>::min();
  return out;
}

// Subtracting a negative number can only overflow upwards and a positive one only downwards, so
// the limits are chosen the other way round from saturating_add.
std::int64_t saturating_sub(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  if (__builtin_sub_overflow(a, b, &out)) return b < 0 ? std::numeric_limits<std::int64_t>::max()
                                                      : std::numeric_limits<std::int64_t>::min();
  return out;
}

// An item due this very second has 0 seconds past due and is already in d_0_30. At 30 days and 23
// hours (2674800) it is still there; at 31 full days (2678400) it moves to d_30_60.
const char* bucket_of(std::int64_t seconds_past_due) {
  if (seconds_past_due < 0) return "in_term";
  if (seconds_past_due < kFrom31Days) return "d_0_30";
  if (seconds_past_due <= kUpTo60Days) return "d_30_60";
  if (seconds_past_due <= kUpTo90Days) return "d_60_90";
  return "d_90_plus";
}

// Gives a reference so the caller can add in place. The names must match those set by bucket_of
// and add_ageing_item, because an unknown name falls through to d_90_plus.
double& bucket_sum(AgingRow& row, std::string_view bucket) {
  if (bucket == "in_term") return row.in_term;
  if (bucket == "d_0_30") return row.d_0_30;
  if (bucket == "d_30_60") return row.d_30_60;
  if (bucket == "d_60_90") return row.d_60_90;
  if (bucket == "undated") return row.undated;
  return row.d_90_plus;
}

// The smaller of an amount and what is left to take; an amount that is not a number takes all.
double take_of(double amount, double left) { return std::isnan(amount) ? left : std::min(amount, left); }

using Groups = std::unordered_map<std::string, std::vector<AgingItem>>;

// The rows of an item statement grouped by party, in the statement's order within each party.
Groups group_items(db::Tx& tx, const std::string& sql, std::string_view id_column, std::string_view number_column,
                   std::string_view date_column, std::string_view amount_column) {
  Groups groups;
  for (auto row : tx.run(sql)) {
    auto party = row_text(row, "party_id");
    // A row without a party cannot be matched to a debt, so it is dropped here.
    if (party.empty()) continue;
    AgingItem item;
    // The other-debt statement has no id column; its caller passes an empty name and the item's id
    // stays empty.
    if (!id_column.empty()) item.id = row_text(row, id_column);
    item.number = row_text(row, number_column);
    item.date = reports::row_i64(row, date_column);
    item.amount = row_f64(row, amount_column);
    groups[std::move(party)].push_back(std::move(item));
  }
  return groups;
}

// Moves the items out and erases the group, so a group can be taken only once. A party without a
// group gets an empty list.
std::vector<AgingItem> take_group(Groups& groups, const std::string& party) {
  auto it = groups.find(party);
  if (it == groups.end()) return {};
  auto items = std::move(it->second);
  groups.erase(it);
  return items;
}

}  // namespace

// The amount to count is the argument, not item.amount, since the caller may have trimmed it.
// Bucket, total and invoice list change together or not at all.
void add_ageing_item(AgingRow& row, std::int64_t now, const AgingItem& item, double amount) {
  if (amount <= kDust) return;
  AgingInvoice invoice;
  invoice.order_id = item.id;
  invoice.order_no = item.number;
  invoice.order_date = item.date;
  invoice.remaining = amount;
  // Tested before the date, because an undated opening debt also has date 0 and would otherwise
  // land in d_90_plus.
  if (item.undated) {
    invoice.bucket = "undated";
  } else if (item.date <= 0) {
    invoice.bucket = "d_90_plus";
  } else {
    // Widened to 64 bits before multiplying: 30000 days are already 2592000000 seconds, more than
    // 32 bits hold.
    const std::int64_t term =
        row.credit_days > 0 ? static_cast<std::int64_t>(row.credit_days) * kSecondsPerDay : kDefaultTermSeconds;
    invoice.due_date = saturating_add(item.date, term);
    const std::int64_t past_due = saturating_sub(now, invoice.due_date);
    // Whole days only, so 36 hours past due gives 1. An item still in term gets 0, not an absent
    // value.
    invoice.overdue_days = std::max<std::int64_t>(0, past_due / kSecondsPerDay);
    invoice.bucket = bucket_of(past_due);
  }
  bucket_sum(row, invoice.bucket) += amount;
  row.total += amount;
  row.invoices.push_back(std::move(invoice));
}

// Makes the items of each party add up to its net debt, apart from dropped dust. With orders of 80
// and 60 and a debt of 100, the excess of 40 comes off the first, leaving 40 and 60. With a debt
// of 200 both count in full, and the missing 60 is sought in the vouchers and then put into the
// catch-all item.
std::vector<AgingRow> ageing_report(db::Tx& tx, const AgingStatements& statements, std::int64_t now) {
  // The setting decides three things: which opening column is used, whether debt vouchers are
  // loaded, and whether the unexplained rest is dated by the party's creation time.
  const bool by_documents = db::get_config_flag(tx, "aging_undated_by_doc_date", true);

  db::Params party_params(statements.party_params.begin(), statements.party_params.end());
  const auto parties = tx.run(statements.parties, party_params);
  auto orders = group_items(tx, statements.orders, "order_id", "order_no", "order_date", "remaining");
  Groups other_debt;
  if (by_documents) other_debt = group_items(tx, statements.other_debt, "", "doc_no", "doc_date", "amount");

  std::vector<AgingRow> rows;
  for (auto party : parties) {
    auto id = row_text(party, "id");
    const double net_debt = row_f64(party, "net_debt");
    // Written as a negated comparison so that a net debt that is not a number is skipped too.
    if (id.empty() || !(net_debt > kDust)) continue;
    // With the setting on, the full opening balance enters and the excess step below cuts it down;
    // with it off, the stored remainder enters instead.
    const double opening = row_f64(party, by_documents ? "opening_balance" : "opening_remaining");

    std::vector<AgingItem> items;
    if (opening > kDust) {
      const auto confirmed = row_opt_i64(party, "opening_balance_date");
      // A missing, zero or negative confirmation date becomes 0, which also marks the item as
      // undated.
      const std::int64_t date = confirmed && *confirmed > 0 ? *confirmed : 0;
      items.push_back({"", "Nợ đầu kỳ", date, opening, date == 0});
    }
    // Orders go in after the opening debt, so the excess is taken off the opening debt first,
    // whatever the dates are.
    for (auto& order : take_group(orders, id)) items.push_back(std::move(order));

    // What the items hold above the debt is taken off the oldest first.
    double sum = 0;
    for (const auto& item : items) sum += item.amount;
    // At most one of excess and other is above zero: either the items exceed the debt or the debt
    // exceeds the items.
    double excess = std::max(sum - net_debt, 0.0);
    double other = std::max(net_debt - sum, 0.0);
    if (other <= kDust) other = 0;

    AgingRow row;
    row.code = row_text(party, "code");
    row.name = row_text(party, "name");
    row.credit_days = row_i32(party, "credit_days");
    for (const auto& item : items) {
      // An excess of 40 against items of 30 and 50 takes 30 and then 10. The first is left with 0,
      // which add_ageing_item drops, and the second counts as 40.
      const double take = take_of(item.amount, excess);
      excess -= take;
      add_ageing_item(row, now, item, item.amount - take);
    }

    // Debt no order explains is dated by the vouchers that raised it, newest first.
    if (by_documents) {
      // Stops once the gap is filled: a gap of 50 against vouchers of 30 and 100 counts 30 of the
      // newer and 20 of the older one.
      for (const auto& voucher : take_group(other_debt, id)) {
        if (!(other > kDust)) break;
        const double take = take_of(voucher.amount, other);
        add_ageing_item(row, now, {"", "Nợ khác — " + voucher.number, voucher.date, 0, false}, take);
        other -= take;
      }
    }
    // The last resort, which keeps the row's total equal to the net debt. With the setting off, or
    // without a creation time, the date stays 0 and the amount goes to d_90_plus.
    if (other > kDust) {
      const auto created = row_opt_i64(party, "created_at");
      const std::int64_t date = by_documents && created ? *created : 0;
      add_ageing_item(row, now, {"", "Nợ khác (chưa gắn hoá đơn)", date, 0, false}, other);
    }
    // Pieces of 0.01 or less are dropped one by one, so a tiny debt split over several items can
    // leave nothing counted.
    if (!(row.total > kDust)) continue;
    row.party_id = std::move(id);
    rows.push_back(std::move(row));
  }
  // Being stable, the sort leaves parties with equal d_90_plus in the order the statement returned
  // them.
  std::stable_sort(rows.begin(), rows.end(),
                   [](const AgingRow& a, const AgingRow& b) { return a.d_90_plus > b.d_90_plus; });
  return rows;
}

// Only the party statement is limited by seller. Orders and vouchers are read for all customers,
// and groups whose party is not in the result are simply not taken.
AgingStatements customer_ageing_statements(const std::optional<std::string>& own_seller) {
  AgingStatements s;
  s.parties =
      "SELECT id, code, name, credit_days, opening_remaining, opening_balance, opening_balance_date, created_at, "
      "net_debt FROM (SELECT c.id, c.code, c.name, c.credit_days, c.opening_remaining, c.opening_balance, "
      "c.opening_balance_date, c.created_at, " +
      customer_debt_expr() + " AS net_debt FROM customers c" +
      (own_seller ? " WHERE c.sales_employee_id = $1" : "") + kEvaluateOnce + ") x WHERE net_debt > 0.01";
  // Added under the same condition that puts $1 into the statement; the two must stay paired.
  if (own_seller) s.party_params.push_back(*own_seller);
  s.orders =
      "SELECT so.customer_id AS party_id, so.id AS order_id, so.order_no, so.order_date, so.remaining "
      "FROM sale_orders so WHERE so.remaining > 0.01 ORDER BY so.order_date, so.created_at";
  // Three sources raise a customer's debt: receipts tagged #TANGNO, customer payments not tagged
  // #GIAMNO, and nettings with a negative amount, whose sign is flipped so that -500 counts as
  // 500. COALESCE is needed because NULL NOT ILIKE yields NULL, which would lose payments without
  // a description. The descending order is what makes the filling start with the newest.
  s.other_debt =
      "SELECT party_id, doc_no, doc_date, amount FROM ("
      "SELECT r.entity_id AS party_id, r.receipt_no AS doc_no, r.receipt_date AS doc_date, r.amount "
      "FROM receipts r WHERE r.receipt_type = 'customer' AND r.description ILIKE '%#TANGNO%' "
      "UNION ALL SELECT p.entity_id, p.payment_no, p.payment_date, " +
      voucher_debt_amount_sql("p") + " FROM payments p WHERE " + customer_payment_filter_sql() +
      " AND COALESCE(p.description, '') NOT ILIKE '%#GIAMNO%' "
      "UNION ALL SELECT dn.customer_id, dn.netting_no, dn.netting_date, -dn.netted_amount "
      "FROM debt_nettings dn WHERE dn.customer_id IS NOT NULL AND dn.netted_amount < 0"
      ") x ORDER BY doc_date DESC";
  return s;
}

AgingStatements supplier_ageing_statements() {
  AgingStatements s;
  s.parties =
      "SELECT id, code, name, credit_days, opening_remaining, opening_balance, opening_balance_date, created_at, "
      "net_debt FROM (SELECT s.id, s.code, s.name, s.credit_days, s.opening_remaining, s.opening_balance, "
      "s.opening_balance_date, s.created_at, " +
      supplier_debt_expr() + " AS net_debt FROM suppliers s" + kEvaluateOnce + ") x WHERE net_debt > 0.01";
  s.orders =
      "SELECT po.supplier_id AS party_id, po.id AS order_id, po.order_no, po.order_date, po.remaining "
      "FROM purchase_orders po WHERE po.remaining > 0.01 ORDER BY po.order_date, po.created_at";
  // The mirror of the customer side, with payments and receipts swapped. A netting that names both
  // a customer and a supplier is left out here by the customer_id IS NULL test.
  s.other_debt =
      "SELECT party_id, doc_no, doc_date, amount FROM ("
      "SELECT p.entity_id AS party_id, p.payment_no AS doc_no, p.payment_date AS doc_date, p.amount "
      "FROM payments p WHERE p.payment_type = 'supplier' AND p.description ILIKE '%#TANGNO%' "
      "UNION ALL SELECT r.entity_id, r.receipt_no, r.receipt_date, " +
      voucher_debt_amount_sql("r") + " FROM receipts r WHERE " + supplier_receipt_filter_sql() +
      " AND COALESCE(r.description, '') NOT ILIKE '%#GIAMNO%' "
      "UNION ALL SELECT dn.supplier_id, dn.netting_no, dn.netting_date, -dn.netted_amount "
      "FROM debt_nettings dn WHERE dn.supplier_id IS NOT NULL AND dn.customer_id IS NULL AND dn.netted_amount < 0"
      ") x ORDER BY doc_date DESC";
  return s;
}

namespace {

// Moves the strings out, so the invoice is spent afterwards. An absent overdue_days becomes a JSON
// null, distinct from 0 for an item that is not overdue.
Value invoice_value(AgingInvoice& i) {
  return Value::object({{"bucket", std::move(i.bucket)},
                        {"due_date", i.due_date},
                        {"order_date", i.order_date},
                        {"order_id", std::move(i.order_id)},
                        {"order_no", std::move(i.order_no)},
                        {"overdue_days", i.overdue_days ? Value(*i.overdue_days) : Value()},
                        {"remaining", reports::finite_or_null(i.remaining)}});
}

// Both reports share one shape; the side only forms the party keys, as in customer_code or
// supplier_code. The rows are taken by value because their strings are moved out.
http::Response answer(std::vector<AgingRow> rows, std::string_view side) {
  const std::string prefix(side);
  Value::Array data;
  data.reserve(rows.size());
  for (auto& row : rows) {
    Value::Array invoices;
    invoices.reserve(row.invoices.size());
    for (auto& invoice : row.invoices) invoices.push_back(invoice_value(invoice));
    data.push_back(Value::object({{"credit_days", row.credit_days},
                                  {prefix + "_code", std::move(row.code)},
                                  {prefix + "_id", std::move(row.party_id)},
                                  {prefix + "_name", std::move(row.name)},
                                  {"d_0_30", reports::finite_or_null(row.d_0_30)},
                                  {"d_30_60", reports::finite_or_null(row.d_30_60)},
                                  {"d_60_90", reports::finite_or_null(row.d_60_90)},
                                  {"d_90_plus", reports::finite_or_null(row.d_90_plus)},
                                  {"in_term", reports::finite_or_null(row.in_term)},
                                  {"invoices", Value(std::move(invoices))},
                                  {"total", reports::finite_or_null(row.total)},
                                  {"undated", reports::finite_or_null(row.undated)}}));
  }
  return reports::report_answer(Value::object({{"data", Value(std::move(data))}}));
}

http::Response customer_aging_report(const http::Request& req, const AppState& app) {
  auto caller = access::authenticate_request(req, app);
  (void)json::read_query<reports::AgingQuery>(req);
  // One clock reading serves the whole report, so every item is aged against the same second.
  const auto now = unix_now();
  // Parties, orders and vouchers from one state, so a receipt saved meanwhile is either in
  // both the debt and the order's remaining or in neither.
  auto tx = reports::begin_report(*app.pool);
  std::optional<std::string> own_seller;
  // A caller limited to their own sales gets only customers whose sales_employee_id is their id;
  // for others the option stays empty and no filter is added.
  if (access::sees_own_sales_only(tx, caller.sub)) own_seller = caller.sub;
  return answer(ageing_report(tx, customer_ageing_statements(own_seller), now), "customer");
}

http::Response supplier_aging_report(const http::Request& req, const AppState& app) {
  (void)access::authenticate_request(req, app);
  (void)json::read_query<reports::AgingQuery>(req);
  const auto now = unix_now();
  // The supplier statements need one shared state too, or an order paid between them could be in
  // the debt but missing from the items.
  auto tx = reports::begin_report(*app.pool);
  return answer(ageing_report(tx, supplier_ageing_statements(), now), "supplier");
}

}  // namespace

std::vector<Route> ageing_routes() {
  return {
      {"GET", "/api/reports/customer-aging", customer_aging_report},
      {"GET", "/api/reports/supplier-aging", supplier_aging_report},
  };
}

}  // namespace korvani::debt
