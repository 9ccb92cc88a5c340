// The read routes of purchase orders: the paged list, one order, and the purchase price
// suggestion; and the readers that creation and edits answer with.
#include "server/purchases/read.h"

#include <array>
#include <cmath>

#include "server/access/authenticate.h"
#include "server/app_state.h"
#include "server/db/pool.h"
#include "server/error.h"
#include "server/handlers/common.h"
#include "server/json/json.h"
#include "server/master/units.h"
#include "server/purchases/lines.h"
#include "server/purchases/routes.h"
#include "server/text.h"

namespace korvani::purchases {

namespace rec = api::purchases;
using json::Value;

// Each line counts under its own warehouse, or the order's when its own is blank: lines at A,
// blank and B on an order at A give wh_count 2. The inner join drops an order whose supplier row
// is missing, while the left join keeps one whose warehouse row is. New columns belong at the end,
// since read_purchase_order_row reads the first 24 by index.
const std::string_view kPurchaseOrderSelect =
    "SELECT po.id, po.order_no, po.order_date, po.supplier_id, po.warehouse_id, po.subtotal, po.vat_total, po.total, "
    "po.paid, po.remaining, po.status, po.supplier_invoice_no, po.supplier_invoice_date, po.note, po.created_by, "
    "po.updated_by, po.created_at, po.updated_at, s.name, s.code, w.name, po.extra_fee_1, po.extra_fee_2, "
    "po.extra_fee_3, (SELECT COUNT(DISTINCT COALESCE(NULLIF(BTRIM(i.warehouse_id), ''), po.warehouse_id)) FROM "
    "purchase_order_items i WHERE i.purchase_order_id = po.id) AS wh_count, COALESCE(po.cost_includes_vat, FALSE) AS "
    "cost_includes_vat FROM purchase_orders po JOIN suppliers s ON po.supplier_id = s.id LEFT JOIN warehouses w ON "
    "po.warehouse_id = w.id";

namespace {

// Maps the sort names of the API to columns. An ORDER BY column cannot be a bound parameter, so
// its SQL text is listed here; the aliases are those of kPurchaseOrderSelect.
constexpr std::array<std::pair<std::string_view, std::string_view>, 13> kSorts = {{
    {"order_no", "po.order_no"},
    {"supplier_name", "s.name"},
    {"supplier_code", "s.code"},
    {"order_date", "po.order_date"},
    {"total", "po.total"},
    {"remaining", "po.remaining"},
    {"status", "po.status"},
    {"warehouse_name", "w.name"},
    {"supplier_invoice_no", "po.supplier_invoice_no"},
    {"paid", "po.paid"},
    {"subtotal", "po.subtotal"},
    {"vat_total", "po.vat_total"},
    {"note", "po.note"},
}};
// The order number settles ties between orders of one date, which keeps the paging steady.
constexpr std::string_view kDefaultOrder = "ORDER BY po.order_date DESC, po.order_no DESC";
constexpr std::int64_t kDefaultLimit = 20, kMaxLimit = 1000;

// A fee that is null or cannot be read counts as 0, so one bad fee does not fail the whole answer.
double fee_of(const db::Row& row, int col) {
  try {
    return row.opt_f64(col).value_or(0);
  } catch (...) {
    return 0;
  }
}

// Builds one WHERE text and one parameter list, uses them for the total, then extends the list for
// the page itself. Each condition is added together with its value, so an absent filter leaves no
// gap in the numbering.
http::Response list_purchase_orders(const http::Request& req, const AppState& app) {
  access::authenticate_request(req, app);
  auto q = json::read_query<rec::PurchaseOrderListQuery>(req);
  auto& pool = *app.pool;
  const auto window = page_window(q.page, q.limit, kDefaultLimit, kMaxLimit);
  // With no search the pattern is %%, which the coalesced note matches in every row, so nothing is
  // filtered out.
  db::Params params{"%" + q.search.value_or("") + "%"};
  std::string where =
      " WHERE (unaccent(po.order_no) ILIKE unaccent($1) OR unaccent(s.name) ILIKE unaccent($1) OR unaccent(s.code) "
      "ILIKE unaccent($1) OR unaccent(COALESCE(po.note, '')) ILIKE unaccent($1))";
  // The placeholder number is the list's size after the push: the search is $1, so the first
  // filter present gets $2.
  auto bind = [&](db::Param p) {
    params.push_back(std::move(p));
    return "$" + std::to_string(params.size());
  };
  if (q.supplier_id) where += " AND po.supplier_id = " + bind(*q.supplier_id);
  if (q.warehouse_id) {
    // One placeholder serves both tests, so an order is found by its own warehouse or by that of a
    // line.
    const auto p = bind(*q.warehouse_id);
    where += " AND (po.warehouse_id = " + p +
             " OR EXISTS (SELECT 1 FROM purchase_order_items wi WHERE wi.purchase_order_id = po.id AND wi.warehouse_id "
             "= " + p + "))";
  }
  if (q.status) where += " AND po.status = " + bind(*q.status);
  if (q.from_date) where += " AND po.order_date >= " + bind(*q.from_date);
  if (q.to_date) where += " AND po.order_date <= " + bind(*q.to_date);
  // Runs before LIMIT and OFFSET are bound, since their values would have no placeholder in this
  // query. Suppliers are joined because the search uses their name and code.
  const auto total =
      pool.query("SELECT COUNT(*) FROM purchase_orders po JOIN suppliers s ON po.supplier_id = s.id" + where, params)[0]
          .i64(0);
  std::string sql = std::string(kPurchaseOrderSelect) + where + " " +
                    order_by_sql(q.sort_by, q.sort_dir, kSorts, kDefaultOrder);
  sql += " LIMIT " + bind(window.limit);
  sql += " OFFSET " + bind(window.offset);
  Value::Array rows;
  for (auto row : pool.query(sql, params)) rows.push_back(purchase_order_to_json(row, read_purchase_order_row(row)));
  return http::Response::json(200, json::write(Value::object({{"data", Value(std::move(rows))},
                                                              {"total", total},
                                                              {"page", window.page},
                                                              {"limit", window.limit}})));
}

// Loads the lines in a second query; the list leaves them out. The row is passed on beside the
// record, because read_purchase_order_row does not copy wh_count or the VAT method.
http::Response get_purchase_order(const http::Request& req, const AppState& app) {
  access::authenticate_request(req, app);
  auto& pool = *app.pool;
  const std::string id(req.param("id"));
  auto rows = pool.query(std::string(kPurchaseOrderSelect) + " WHERE po.id = $1", {id});
  if (rows.empty()) throw AppError::not_found("Không tìm thấy đơn mua");
  auto record = read_purchase_order_row(rows[0]);
  record.items = read_purchase_items(pool, id);
  return http::Response::json(200,
                              json::write(Value::object({{"data", purchase_order_to_json(rows[0], record)}})));
}

// Suggests the price of an earlier purchase of the product, restated in the unit asked for. The
// source price and unit go out too, so the reader can see what the suggestion rests on.
http::Response suggest_purchase_price(const http::Request& req, const AppState& app) {
  access::authenticate_request(req, app);
  auto q = json::read_query<rec::PurchaseSuggestPriceQuery>(req);
  auto& pool = *app.pool;
  // True sorts before false in descending order, so the given supplier's latest order beats a
  // newer one from another supplier, which is used only when the first has none. A null $2 makes
  // same_sup false throughout, and a null $3 excludes no order.
  auto rows = pool.query(
      "SELECT i.unit_price, i.unit, po.order_date, po.order_no, po.supplier_id, s.name, COALESCE(po.supplier_id = $2, "
      "FALSE) AS same_sup FROM purchase_order_items i JOIN purchase_orders po ON po.id = i.purchase_order_id JOIN "
      "suppliers s ON s.id = po.supplier_id WHERE i.product_id = $1 AND i.unit_price > 0 AND COALESCE(po.status, '') "
      "NOT IN ('cancelled', 'deleted') AND ($3::text IS NULL OR po.id <> $3) ORDER BY same_sup DESC, po.order_date "
      "DESC, po.created_at DESC, po.order_no DESC, i.sort_order ASC LIMIT 1",
      {q.product_id, trimmed_or_none(q.supplier_id), trimmed_or_none(q.exclude_order_id)});
  // Having no earlier price is a normal outcome, so the status stays 200.
  if (rows.empty()) return http::Response::json(200, R"({"data":null})");
  auto row = rows[0];
  const double source_price = row.f64(0);
  const std::string source_unit = row.str(1);
  const std::string unit = trimmed_or_none(q.unit).value_or(source_unit);
  double price = source_price;
  if (unit != source_unit) {
    // The factors fall back to 1 for a unit the product does not declare, and on a failed read.
    auto factor = [&](const std::string& u) {
      try {
        return master::to_base_quantity(pool, q.product_id, u, 1);
      } catch (...) {
        return 1.0;
      }
    };
    // Goes through the price of one base unit: 240000 for a box of 24 is 10000 a piece, so a pack
    // of 6 becomes 60000.
    price = std::round(source_price / factor(source_unit) * factor(unit));
  }
  // JSON has no NaN or infinity, so a price that is not finite is swapped for an empty value.
  auto number = [](double d) { return std::isfinite(d) ? Value(d) : Value(); };
  return http::Response::json(
      200, json::write(Value::object({{"data", Value::object({{"price", number(price)},
                                                              {"unit", unit},
                                                              {"source_price", number(source_price)},
                                                              {"source_unit", source_unit},
                                                              {"source_supplier", row.str(5)},
                                                              {"source_supplier_id", row.str(4)},
                                                              {"same_supplier", row.boolean(6)},
                                                              {"date", row.i64(2)},
                                                              {"order_no", row.str(3)}})}})));
}

}  // namespace

rec::PurchaseOrderRecord read_purchase_order_row(const db::Row& row) {
  rec::PurchaseOrderRecord r;
  r.id = row.str(0);
  r.order_no = row.str(1);
  r.order_date = row.i64(2);
  r.supplier_id = row.str(3);
  r.warehouse_id = row.str(4);
  r.subtotal = row.f64(5);
  r.vat_total = row.f64(6);
  r.total = row.f64(7);
  r.paid = row.f64(8);
  r.remaining = row.f64(9);
  r.status = row.str(10);
  r.supplier_invoice_no = row.opt_str(11);
  r.supplier_invoice_date = row.opt_i64(12);
  r.note = row.opt_str(13);
  r.created_by = row.opt_str(14);
  r.updated_by = row.opt_str(15);
  r.created_at = row.i64(16);
  r.updated_at = row.i64(17);
  r.supplier_name = row.opt_str(18);
  r.supplier_code = row.opt_str(19);
  r.warehouse_name = row.opt_str(20);
  r.extra_fee_1 = fee_of(row, 21);
  r.extra_fee_2 = fee_of(row, 22);
  r.extra_fee_3 = fee_of(row, 23);
  return r;
}

// Product names come through a left join, so a line stays in the answer when its product row is
// gone.
std::vector<rec::PurchaseOrderItemRecord> read_purchase_items(db::Executor& ex, std::string_view order_id) {
  std::vector<rec::PurchaseOrderItemRecord> out;
  for (auto row : ex.run("SELECT i.id, i.purchase_order_id, i.product_id, p.name, p.code, i.unit, i.quantity, "
                         "i.unit_price, i.vat_pct, i.vat_amount, i.line_total, i.lot_serial, i.note, i.sort_order, "
                         "i.warehouse_id FROM purchase_order_items i LEFT JOIN products p ON i.product_id = p.id WHERE "
                         "i.purchase_order_id = $1 ORDER BY i.sort_order ASC",
                         {order_id})) {
    rec::PurchaseOrderItemRecord item;
    item.id = row.str(0);
    item.purchase_order_id = row.str(1);
    item.product_id = row.str(2);
    item.product_name = row.opt_str(3);
    item.product_code = row.opt_str(4);
    item.unit = row.str(5);
    item.quantity = row.f64(6);
    item.unit_price = row.f64(7);
    item.vat_pct = row.f64(8);
    item.vat_amount = row.f64(9);
    item.line_total = row.f64(10);
    item.lot_serial = row.opt_str(11);
    item.note = row.opt_str(12);
    item.sort_order = row.i64(13);
    item.warehouse_id = row.opt_str(14);
    // The discount is not stored: it is what the stored amounts lack against quantity × price.
    const double gross = item.quantity * item.unit_price;
    // The net is the line total less VAT: 10 at 1000 with a total of 9900 and VAT of 900 leaves
    // 9000, a discount of 1000. A net above the gross gives 0, not a negative discount.
    item.discount_amount = std::max(gross - (item.line_total - item.vat_amount), 0.0);
    // Rounded to two decimals: 1000 off 3000 gives 33.33. A gross of 0 skips the division.
    item.discount_pct = gross <= 0 ? 0 : std::round(item.discount_amount / gross * 10000) / 100;
    out.push_back(std::move(item));
  }
  return out;
}

// Takes a pool or a transaction; inside a transaction it also sees that transaction's uncommitted
// changes.
std::string plain_order_answer(db::Executor& ex, std::string_view order_id) {
  auto rows = ex.run(std::string(kPurchaseOrderSelect) + " WHERE po.id = $1", {order_id});
  if (rows.empty()) throw AppError::not_found("Không tìm thấy đơn mua");
  auto record = read_purchase_order_row(rows[0]);
  record.items = read_purchase_items(ex, order_id);
  return json::write_data(record);
}

// Finds its two extra columns by name; where one is missing or unreadable, the answer falls back
// to a single warehouse and a cost without VAT.
Value purchase_order_to_json(const db::Row& row, const rec::PurchaseOrderRecord& record) {
  Value out = json::to_value(record);
  std::int64_t warehouses = 1;
  try {
    warehouses = row.i64(row.column("wh_count"));
  } catch (...) {
  }
  bool with_vat = false;
  try {
    with_vat = row.boolean(row.column("cost_includes_vat"));
  } catch (...) {
  }
  out.set("multi_warehouse", warehouses >= 2);
  out.set("cost_includes_vat", with_vat);
  // Replaces the name set from the order's own warehouse, which would fit only part of the lines.
  if (warehouses >= 2) out.set("warehouse_name", "Nhiều kho");
  return out;
}

std::vector<Route> purchase_read_routes() {
  return {
      {"GET", "/api/purchases", list_purchase_orders},
      // A fixed path of its own, matched before the order id.
      {"GET", "/api/purchases/suggest-price", suggest_purchase_price},
      {"GET", "/api/purchases/:id", get_purchase_order},
  };
}

}  // namespace korvani::purchases
