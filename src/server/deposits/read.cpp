// Reading deposits: the paged list, one deposit with what sale lines drew from its goods, the
// orders that used it and its refunds, and the preview of what a new sale may draw on.
#include <cmath>
#include <map>
#include <set>

#include "server/access/authenticate.h"
#include "server/app_state.h"
#include "server/db/deposit_data.h"
#include "server/db/pool.h"
#include "server/deposits/operations.h"
#include "server/deposits/price_slots.h"
#include "server/deposits/records.h"
#include "server/error.h"
#include "server/handlers/common.h"
#include "server/json/json.h"
#include "server/time.h"

namespace korvani::deposits {
namespace {

namespace rec = api::deposits;
using json::Value;

// Shared by the list and the single read, which append their own WHERE clause. Each party join
// tests the direction, so at most one of the two names is set, and both are null when the party's
// row is gone. read_deposit_row reads the columns by position.
constexpr std::string_view kDepositSelect =
    "SELECT d.id, d.deposit_no, d.deposit_date, d.direction, d.entity_id, d.account_id, d.total_value, "
    "d.paid_amount, d.used_amount, d.remaining, d.status, d.note, d.created_by, d.created_at, "
    "COALESCE(c.name, s.name) AS entity_name, a.name AS account_name, d.price_hold_until FROM deposits d "
    "LEFT JOIN customers c ON d.direction = 'received' AND c.id = d.entity_id "
    "LEFT JOIN suppliers s ON d.direction = 'paid' AND s.id = d.entity_id "
    "LEFT JOIN accounts a ON a.id = d.account_id";

rec::DepositRecord read_deposit_row(const db::Row& row) {
  rec::DepositRecord d;
  d.id = row.str(0);
  d.deposit_no = row.str(1);
  d.deposit_date = row.i64(2);
  d.direction = row.str(3);
  d.entity_id = row.str(4);
  d.account_id = row.opt_str(5);
  d.total_value = row.f64(6);
  d.paid_amount = row.f64(7);
  d.used_amount = row.f64(8);
  d.remaining = row.f64(9);
  d.status = row.str(10);
  d.note = row.opt_str(11);
  d.created_by = row.opt_str(12);
  d.created_at = row.i64(13);
  d.entity_name = row.opt_str(14);
  d.account_name = row.opt_str(15);
  d.price_hold_until = row.opt_i64(16);
  return d;
}

}  // namespace

http::Response list_deposits(const http::Request& req, const AppState& app) {
  access::authenticate_request(req, app);
  auto q = json::read_query<rec::DepositListQuery>(req);
  const auto window = page_window(q.page, q.limit, 20, 100);
  // The condition that is true for each row lets every filter be appended with AND, whether or not
  // another one came before it.
  std::string where = " WHERE 1=1";
  db::Params params;
  // The value is pushed first, so the size of the list is the number of its placeholder: with only
  // direction and status given they become $1 and $2. Column names come from the fixed calls
  // below, and the values are bound, not put into the text.
  auto add = [&](std::string_view column, const std::optional<std::string>& value) {
    if (!value) return;
    params.emplace_back(*value);
    where += " AND " + std::string(column) + " = $" + std::to_string(params.size());
  };
  add("d.direction", q.direction);
  add("d.entity_id", q.entity_id);
  add("d.status", q.status);
  // Counted before the limit and offset are pushed, because this statement has placeholders for
  // the filters only.
  const auto total = app.pool->query("SELECT COUNT(*) FROM deposits d" + where, params)[0].i64(0);
  params.emplace_back(window.limit);
  params.emplace_back(window.offset);
  // With two filters n is 4, so the limit is $3 and the offset $4.
  const auto n = params.size();
  std::vector<rec::DepositRecord> rows;
  // The id as last key gives deposits of the same date and creation time a fixed order, so that
  // ties do not shift between pages.
  for (auto row : app.pool->query(std::string(kDepositSelect) + where +
                                      " ORDER BY d.deposit_date DESC, d.created_at DESC, d.id DESC LIMIT $" +
                                      std::to_string(n - 1) + " OFFSET $" + std::to_string(n),
                                  params))
    rows.push_back(read_deposit_row(row));
  return http::Response::json(200, json::write_list_envelope(rows, total, window.page, window.limit));
}

// Fills the typed record first, turns it into JSON, then adds the fields set only on the JSON:
// each line's unit and drawn quantities, the orders and the refunds.
http::Response get_deposit(const http::Request& req, const AppState& app) {
  access::authenticate_request(req, app);
  const std::string id(req.param("id"));
  // One read-only snapshot: the lines, what orders drew and the refunds agree with each other.
  auto tx = app.pool->begin();
  // PostgreSQL accepts a change of isolation level only before the first query of a transaction,
  // so this must stay the first statement.
  tx.exec("SET TRANSACTION ISOLATION LEVEL REPEATABLE READ, READ ONLY");
  auto head = tx.exec(std::string(kDepositSelect) + " WHERE d.id = $1", {id});
  if (head.empty()) throw AppError::not_found(std::string(kDepositGone));
  auto deposit = read_deposit_row(head[0]);

  struct LineUse {
    std::optional<std::string> unit;
    double used_qty = 0;
  };
  // Keyed by line id, by which the pass over the JSON items finds them again.
  std::map<std::string, LineUse> uses;
  // Makes the list present even for a deposit without lines, since the code below reads "items" as
  // an array.
  deposit.items.emplace();
  // A line without a unit of its own takes the product's. The left join keeps a line whose product
  // is gone, with no name.
  for (auto row : tx.exec("SELECT di.id, di.deposit_id, di.product_id, p.name, di.quantity, di.unit_price, di.amount, "
                          "COALESCE(di.unit, p.unit), "
                          "COALESCE((SELECT SUM(soi.deposit_base_qty) FROM sale_order_items soi "
                          "WHERE soi.deposit_item_id = di.id), 0) "
                          "FROM deposit_items di LEFT JOIN products p ON p.id = di.product_id "
                          "WHERE di.deposit_id = $1 ORDER BY di.id",
                          {id})) {
    rec::DepositItemRecord item{row.str(0), row.str(1), row.str(2), row.opt_str(3), row.f64(4), row.f64(5), row.f64(6)};
    LineUse use{row.opt_str(7), 0};
    // A unit that does not convert counts as the base unit here.
    const double factor = db::unit_factor_to_base(tx, item.product_id, use.unit.value_or("")).value_or(1.0);
    // Sale lines record what they drew in base units, while the deposit line shows its own unit:
    // 30 drawn at a factor of 12 is 2.5.
    use.used_qty = row.f64(8) / factor;
    uses[item.id] = use;
    deposit.items->push_back(std::move(item));
  }

  Value record = json::to_value(deposit);
  for (auto& item : record["items"].as_array()) {
    const auto& use = uses[item.find("id")->as_string()];
    const Value* quantity = item.find("quantity");
    const double qty = quantity && quantity->is_number() ? quantity->as_f64() : 0;
    item.set("unit", use.unit ? Value(*use.unit) : Value());
    item.set("used_qty", Value(use.used_qty));
    // Of 4 boxes with 2.5 drawn, 1.5 remain; a line drawn beyond its quantity shows 0 rather than
    // a negative number.
    item.set("remaining_qty", Value(std::max(qty - use.used_qty, 0.0)));
  }
  Value orders = Value::array();
  // The amount is what the order took from this deposit, not the order's total.
  for (auto row : tx.exec("SELECT so.id, so.order_no, so.order_date, a.amount FROM sale_deposit_apps a "
                          "JOIN sale_orders so ON so.id = a.sale_order_id WHERE a.deposit_id = $1 "
                          "ORDER BY so.order_date, so.order_no, a.id",
                          {id}))
    orders.push_back(Value::object({{"id", row.str(0)},
                                    {"order_no", row.str(1)},
                                    {"order_date", row.i64(2)},
                                    {"amount", Value(row.f64(3))}}));
  Value refunds = Value::array();
  // A refund to a customer is a payment and one from a supplier a receipt, so both tables are
  // searched and merged by date.
  for (auto row :
       tx.exec("SELECT doc_no, date, amount FROM (SELECT payment_no AS doc_no, payment_date AS date, amount, "
               "id FROM payments WHERE refund_deposit_id = $1 UNION ALL SELECT receipt_no, receipt_date, "
               "amount, id FROM receipts WHERE refund_deposit_id = $1) v ORDER BY date, doc_no",
               {id}))
    refunds.push_back(
        Value::object({{"doc_no", row.str(0)}, {"date", row.i64(1)}, {"amount", Value(row.f64(2))}}));
  record.set("orders", std::move(orders));
  record.set("refunds", std::move(refunds));
  tx.commit();
  return http::Response::json(200, json::write(Value::object({{"data", std::move(record)}})));
}

// Shows a customer's open deposits as a sale on the given date would find them. The slots of all
// the deposits are loaded once and then handed out to each deposit by its id.
http::Response preview_sale_deposits(const http::Request& req, const AppState& app) {
  access::authenticate_request(req, app);
  auto q = json::read_query<rec::DepositPreviewQuery>(req);
  const std::string customer(req.param("customer_id"));
  // Without an order date the holds are judged as of now.
  const std::int64_t date = q.order_date.value_or(unix_now());
  auto tx = app.pool->begin();
  // The slots and the deposits come from separate queries; the snapshot keeps a sale committed
  // between them from making the two disagree.
  tx.exec("SET TRANSACTION ISOLATION LEVEL REPEATABLE READ, READ ONLY");
  // No order is left out, so the draws of every existing sale line count.
  const auto slots = load_deposit_price_slots(tx, customer, date, std::nullopt);
  Value deposits = Value::array();
  // The hold date is no condition here, unlike in the slot query: a deposit whose hold has ended
  // is still listed with its money, but with price_hold_active false and no price slots. The 0.01
  // equals kDepositMoneyEps and has to change with it.
  for (auto row : tx.exec("SELECT d.id, d.deposit_no, d.remaining, d.price_hold_until FROM deposits d WHERE "
                          "d.entity_id = $1 AND d.direction = 'received' AND "
                          "d.status = 'active' AND d.remaining > 0.01 ORDER BY d.deposit_date, d.created_at, d.id",
                          {customer})) {
    const std::string id = row.str(0);
    const auto hold = row.opt_i64(3);
    Value product_ids = Value::array();
    // Names the products of all the deposit's lines, including lines already used up, which have
    // no slot.
    for (auto p : tx.exec("SELECT DISTINCT product_id FROM deposit_items WHERE deposit_id = $1 ORDER BY 1", {id}))
      product_ids.push_back(p.str(0));
    Value price_slots = Value::array();
    // The slots keep the order of the query that loaded them, so within one deposit they run by
    // line id.
    for (const auto& s : slots) {
      if (s.deposit_id != id) continue;
      price_slots.push_back(Value::object({{"deposit_item_id", s.deposit_item_id},
                                           {"product_id", s.product_id},
                                           {"unit", s.unit ? Value(*s.unit) : Value()},
                                           {"unit_price", Value(s.unit_price)},
                                           {"remaining_base_qty", Value(s.remaining_base_qty)}}));
    }
    // price_hold_active follows the same rule as the slot query: no end date means the hold is
    // active, and the end date itself still counts.
    deposits.push_back(Value::object({{"id", id},
                                      {"deposit_no", row.str(1)},
                                      {"remaining", Value(row.f64(2))},
                                      {"price_hold_until", hold ? Value(*hold) : Value()},
                                      {"price_hold_active", !hold || date <= *hold},
                                      {"product_ids", std::move(product_ids)},
                                      {"price_slots", std::move(price_slots)}}));
  }
  tx.commit();
  return http::Response::json(
      200, json::write(Value::object({{"data", Value::object({{"deposits", std::move(deposits)}})}})));
}

}  // namespace korvani::deposits
