// The read routes of sale orders: the paged list, one order and the customer information of the
// order form; and the readers that creation answers with.
#include "server/sales/read.h"

#include <array>

#include "server/access/authenticate.h"
#include "server/access/checks.h"
#include "server/app_state.h"
#include "server/db/pool.h"
#include "server/debt/overdue.h"
#include "server/error.h"
#include "server/handlers/common.h"
#include "server/json/json.h"
#include "server/sales/lines.h"
#include "server/sales/routes.h"
#include "server/text.h"
#include "server/time.h"

namespace korvani::sales {

namespace rec = api::sales;
using json::Value;

// read_sale_order_row reads columns 0 to 31 by position, so new columns must not be put among
// them; wh_count is looked up by name. other_fees adds the fee rows to the three extra fees: rows
// of 50000 and 20000 with extra_fee_1 = 10000 give 80000. wh_count takes a blank line warehouse as
// the order's own: an order in A with lines blank, A and B counts 2.
const std::string_view kSaleOrderSelect =
    "SELECT so.id, so.order_no, so.order_date, so.customer_id, so.employee_id, so.warehouse_id, so.subtotal, "
    "so.discount_total, so.revenue, so.vat_total, so.total, so.paid, so.remaining, so.status, so.note, so.created_by, "
    "so.updated_by, so.created_at, so.updated_at, c.name, c.code, u.full_name, w.name, so.deposit_id, "
    "so.deposit_applied, so.extra_fee_1, so.extra_fee_2, so.extra_fee_3, so.warehouse_confirmed_at, "
    "so.warehouse_confirmed_by, wu.full_name, (COALESCE((SELECT SUM(f.amount) FROM sale_order_fees f WHERE "
    "f.sale_order_id = so.id), 0) + so.extra_fee_1 + so.extra_fee_2 + so.extra_fee_3) AS other_fees, (SELECT "
    "COUNT(DISTINCT COALESCE(NULLIF(BTRIM(i.warehouse_id), ''), so.warehouse_id)) FROM sale_order_items i WHERE "
    "i.sale_order_id = so.id)::bigint AS wh_count FROM sale_orders so JOIN customers c ON so.customer_id = c.id LEFT "
    "JOIN local_users u ON so.employee_id = u.id LEFT JOIN local_users wu ON so.warehouse_confirmed_by = wu.id LEFT "
    "JOIN warehouses w ON so.warehouse_id = w.id";

namespace {

// Sort keys a client may name on the left, the SQL they stand for on the right. The declared size
// must follow the number of entries, as a larger one would add empty pairs. other_fees is the
// alias from kSaleOrderSelect, which PostgreSQL accepts in ORDER BY.
constexpr std::array<std::pair<std::string_view, std::string_view>, 19> kSorts = {{
    {"order_no", "so.order_no"},
    {"customer_name", "c.name"},
    {"customer_code", "c.code"},
    {"order_date", "so.order_date"},
    {"total", "so.total"},
    {"remaining", "so.remaining"},
    {"status", "so.status"},
    {"employee_name", "u.full_name"},
    {"warehouse_name", "w.name"},
    {"paid", "so.paid"},
    {"subtotal", "so.subtotal"},
    {"discount_total", "so.discount_total"},
    {"revenue", "so.revenue"},
    {"vat_total", "so.vat_total"},
    {"deposit_applied", "so.deposit_applied"},
    {"note", "so.note"},
    {"warehouse_confirmed_at", "so.warehouse_confirmed_at"},
    {"warehouse_confirmed_by_name", "wu.full_name"},
    {"other_fees", "other_fees"},
}};
constexpr std::string_view kDefaultOrder = "ORDER BY so.order_date DESC, so.order_no DESC";
constexpr std::int64_t kDefaultLimit = 20, kMaxLimit = 1000;

// Runs read and gives the fallback when it throws anything at all. The fallback has the type that
// read returns, which lets a caller pass std::nullopt for an optional.
template <class F>
auto or_default(F read, decltype(read()) fallback) {
  try {
    return read();
  } catch (...) {
    return fallback;
  }
}

// The id breaks ties between fees created in the same second, so their order does not change from
// one read to the next.
std::vector<rec::SaleFeeRecord> fetch_sale_fees(db::Executor& ex, std::string_view order_id) {
  std::vector<rec::SaleFeeRecord> out;
  for (auto row : ex.run("SELECT id, sale_order_id, label, amount FROM sale_order_fees WHERE sale_order_id = $1 ORDER "
                         "BY created_at, id",
                         {order_id}))
    out.push_back({row.str(0), row.str(1), row.str(2), row.f64(3)});
  return out;
}

// Builds one WHERE text and one parameter list, uses them for the count, then extends the list
// with the page window for the rows. Items and fees are not loaded here; get_sale_order reads
// them.
http::Response list_sale_orders(const http::Request& req, const AppState& app) {
  auto caller = access::authenticate_request(req, app);
  auto q = json::read_query<rec::SaleOrderListQuery>(req);
  auto& pool = *app.pool;
  const auto window = page_window(q.page, q.limit, kDefaultLimit, kMaxLimit);
  // Without a search the pattern is "%%", which matches every order number, so the search
  // condition then filters nothing.
  db::Params params{"%" + q.search.value_or("") + "%"};
  std::string where =
      " WHERE (unaccent(so.order_no) ILIKE unaccent($1) OR unaccent(c.name) ILIKE unaccent($1) OR unaccent(c.code) "
      "ILIKE unaccent($1) OR unaccent(COALESCE(so.note, '')) ILIKE unaccent($1))";
  // Returns the placeholder of the value just appended, so conditions can be added in any order
  // and combination.
  auto bind = [&](db::Param p) {
    params.push_back(std::move(p));
    return "$" + std::to_string(params.size());
  };
  // Joined by AND with the employee filter below, so a restricted caller who asks for a
  // colleague's id gets an empty list, not the colleague's orders.
  if (access::sees_own_sales_only(pool, caller.sub)) where += " AND so.employee_id = " + bind(caller.sub);
  if (q.customer_id) where += " AND so.customer_id = " + bind(*q.customer_id);
  if (q.employee_id) where += " AND so.employee_id = " + bind(*q.employee_id);
  if (q.warehouse_id) {
    // Bound once and used twice. An order matches when its own warehouse is the one asked for, or
    // when at least one of its lines is booked there.
    const auto p = bind(*q.warehouse_id);
    where += " AND (so.warehouse_id = " + p +
             " OR EXISTS (SELECT 1 FROM sale_order_items wi WHERE wi.sale_order_id = so.id AND wi.warehouse_id = " +
             p + "))";
  }
  if (q.status) where += " AND so.status = " + bind(*q.status);
  if (q.from_date) where += " AND so.order_date >= " + bind(*q.from_date);
  if (q.to_date) where += " AND so.order_date <= " + bind(*q.to_date);
  // Must run before LIMIT and OFFSET are bound, while params still holds only the values of the
  // WHERE text. The customer join is needed because the search reads c.name and c.code.
  const auto total =
      pool.query("SELECT COUNT(*) FROM sale_orders so JOIN customers c ON so.customer_id = c.id" + where, params)[0]
          .i64(0);
  // The WHERE text comes straight after the joins of kSaleOrderSelect and uses its aliases so, c
  // and wi's parent so.id; renaming an alias there breaks the filters here.
  std::string sql =
      std::string(kSaleOrderSelect) + where + " " + order_by_sql(q.sort_by, q.sort_dir, kSorts, kDefaultOrder);
  sql += " LIMIT " + bind(window.limit);
  sql += " OFFSET " + bind(window.offset);
  Value::Array rows;
  for (auto row : pool.query(sql, params)) rows.push_back(sale_order_to_json(row, read_sale_order_row(row)));
  return http::Response::json(200, json::write(Value::object({{"data", Value(std::move(rows))},
                                                              {"total", total},
                                                              {"page", window.page},
                                                              {"limit", window.limit}})));
}

// Reads the header, tests the caller's access to it, and only then loads items and fees. Cost keys
// are removed last, from the finished JSON, for callers who may not view finance.
http::Response get_sale_order(const http::Request& req, const AppState& app) {
  auto caller = access::authenticate_request(req, app);
  auto& pool = *app.pool;
  const std::string id(req.param("id"));
  auto rows = pool.query(std::string(kSaleOrderSelect) + " WHERE so.id = $1", {id});
  if (rows.empty()) throw AppError::not_found(std::string(kSaleGone));
  auto record = read_sale_order_row(rows[0]);
  // Needs the employee from the header, so it follows the read. A refused caller gets the same
  // answer as for an unknown id and does not learn that the order exists.
  if (!access::may_read_sale_order(pool, caller.sub, record.employee_id)) throw AppError::not_found(std::string(kSaleGone));
  // Items and fees must be in the record before sale_order_to_json turns it into JSON.
  record.items = fetch_sale_order_items(pool, id);
  record.fees = fetch_sale_fees(pool, id);
  auto out = sale_order_to_json(rows[0], record);
  if (!access::can_view_finance(pool, caller.sub)) strip_sale_cost_keys(out);
  return http::Response::json(200, json::write(Value::object({{"data", std::move(out)}})));
}

http::Response get_sale_customer_info(const http::Request& req, const AppState& app) {
  auto caller = access::authenticate_request(req, app);
  auto& pool = *app.pool;
  // Asks for the sales permission itself, since this route hands out customer and debt figures
  // without an order whose access could be tested.
  if (!access::has_feature_permission(pool, caller.sub, "ops.sales"))
    throw AppError::forbidden("Bạn không có quyền Bán hàng");
  const std::string id(req.param("id"));
  auto rows = pool.query("SELECT COALESCE(code, ''), name, COALESCE(credit_days, 0)::bigint, sales_employee_id FROM "
                         "customers WHERE id = $1",
                         {id});
  if (rows.empty()) throw AppError::not_found("Không tìm thấy khách hàng");
  // A customer without a responsible employee is open to restricted callers as well; only a
  // customer assigned to someone else is refused.
  if (access::sees_own_sales_only(pool, caller.sub)) {
    auto owner = rows[0].opt_str(3);
    if (owner && *owner != caller.sub) throw AppError::forbidden("Khách này do nhân viên khác phụ trách");
  }
  // A null was already turned into 0 by the query. In the answer 0 gives effective_credit_days 30,
  // while 45 stays 45; credit_days itself is returned unchanged.
  const auto credit_days = rows[0].i64(2);
  const auto overdue = debt::customer_overdue_summary(pool, id, unix_now());
  return http::Response::json(
      200, json::write(Value::object(
               {{"data", Value::object({{"id", id},
                                        {"code", rows[0].str(0)},
                                        {"name", rows[0].str(1)},
                                        {"credit_days", credit_days},
                                        {"effective_credit_days", credit_days > 0 ? credit_days : 30},
                                        {"overdue_amount", overdue.amount},
                                        {"overdue_orders", overdue.orders},
                                        {"overdue_days", overdue.days}})}})));
}

}  // namespace

// Fills the header fields from a row of kSaleOrderSelect by position. Items and fees are left for
// the caller to add.
rec::SaleOrderRecord read_sale_order_row(const db::Row& row) {
  rec::SaleOrderRecord r;
  r.id = row.str(0);
  r.order_no = row.str(1);
  r.order_date = row.i64(2);
  r.customer_id = row.str(3);
  r.employee_id = row.opt_str(4);
  r.warehouse_id = row.str(5);
  r.subtotal = row.f64(6);
  r.discount_total = row.f64(7);
  r.revenue = row.f64(8);
  r.vat_total = row.f64(9);
  r.total = row.f64(10);
  r.paid = row.f64(11);
  r.remaining = row.f64(12);
  r.status = row.str(13);
  r.note = row.opt_str(14);
  r.created_by = row.opt_str(15);
  r.updated_by = row.opt_str(16);
  r.created_at = row.i64(17);
  r.updated_at = row.i64(18);
  r.customer_name = row.opt_str(19);
  r.customer_code = row.opt_str(20);
  r.employee_name = row.opt_str(21);
  r.warehouse_name = row.opt_str(22);
  // From here on a failed read gives none or 0 instead of failing the whole order; the columns
  // before this one must be readable. For the amounts, a null becomes 0 as well.
  r.deposit_id = or_default([&] { return row.opt_str(23); }, std::nullopt);
  r.deposit_applied = or_default([&] { return row.opt_f64(24).value_or(0); }, 0.0);
  r.extra_fee_1 = or_default([&] { return row.opt_f64(25).value_or(0); }, 0.0);
  r.extra_fee_2 = or_default([&] { return row.opt_f64(26).value_or(0); }, 0.0);
  r.extra_fee_3 = or_default([&] { return row.opt_f64(27).value_or(0); }, 0.0);
  r.warehouse_confirmed_at = or_default([&] { return row.opt_i64(28); }, std::nullopt);
  r.warehouse_confirmed_by = or_default([&] { return row.opt_str(29); }, std::nullopt);
  r.warehouse_confirmed_by_name = or_default([&] { return row.opt_str(30); }, std::nullopt);
  r.other_fees = or_default([&] { return row.opt_f64(31).value_or(0); }, 0.0);
  return r;
}

// Returns the lines in sort order. The LEFT JOINs keep a line whose product or warehouse row is
// not found, with empty names. Cost prices are included, so a caller that answers a client must
// strip them where finance is not allowed.
std::vector<rec::SaleOrderItemRow> fetch_sale_order_items(db::Executor& ex, std::string_view order_id) {
  std::vector<rec::SaleOrderItemRow> out;
  for (auto row : ex.run("SELECT i.id, i.sale_order_id, i.product_id, p.name, p.code, i.unit, i.quantity, "
                         "i.unit_price, i.discount_pct, i.discount_amount, i.vat_pct, i.vat_amount, i.line_total, "
                         "i.cost_price, i.lot_serial, i.note, i.sort_order, i.warehouse_id, w.name FROM "
                         "sale_order_items i LEFT JOIN products p ON i.product_id = p.id LEFT JOIN warehouses w ON "
                         "i.warehouse_id = w.id WHERE i.sale_order_id = $1 ORDER BY i.sort_order ASC",
                         {order_id})) {
    rec::SaleOrderItemRow item;
    item.id = row.str(0);
    item.sale_order_id = row.str(1);
    item.product_id = row.str(2);
    item.product_name = row.opt_str(3);
    item.product_code = row.opt_str(4);
    item.unit = row.str(5);
    item.quantity = row.f64(6);
    item.unit_price = row.f64(7);
    item.discount_pct = row.f64(8);
    item.discount_amount = row.f64(9);
    item.vat_pct = row.f64(10);
    item.vat_amount = row.f64(11);
    item.line_total = row.f64(12);
    item.cost_price = row.f64(13);
    item.lot_serial = row.opt_str(14);
    item.note = row.opt_str(15);
    item.sort_order = static_cast<std::int32_t>(row.i64(16));
    item.warehouse_id = row.opt_str(17);
    item.warehouse_name = row.opt_str(18);
    out.push_back(std::move(item));
  }
  return out;
}

// Adds to the record's JSON what depends on the lines' warehouses. The row must be the one the
// record was read from, or the flag would describe another order.
Value sale_order_to_json(const db::Row& row, const rec::SaleOrderRecord& record) {
  Value out = json::to_value(record);
  // Stays 1 when the row has no readable wh_count, so such an order is shown as held in a single
  // warehouse.
  std::int64_t warehouses = 1;
  try {
    warehouses = row.i64(row.column("wh_count"));
  } catch (...) {
  }
  out.set("multi_warehouse", warehouses >= 2);
  // Replaces the header warehouse's name in the JSON only; warehouse_id and the record keep their
  // values. With lines in A and B the name reads "Nhiều kho", with lines in A alone it stays A's
  // name.
  if (warehouses >= 2) out.set("warehouse_name", "Nhiều kho");
  return out;
}

// Reads the order back through the given executor, so that the answer shows stored values and not
// the request's. Fee rows are not loaded as a list here, though their sum is still in other_fees.
// The caller decides finance; false removes the cost keys.
Value created_order_json(db::Executor& ex, std::string_view order_id, bool finance) {
  auto rows = ex.run(std::string(kSaleOrderSelect) + " WHERE so.id = $1", {order_id});
  if (rows.empty()) throw AppError::not_found(std::string(kSaleGone));
  auto record = read_sale_order_row(rows[0]);
  record.items = fetch_sale_order_items(ex, order_id);
  auto out = sale_order_to_json(rows[0], record);
  if (!finance) strip_sale_cost_keys(out);
  return out;
}

// Gives the body as text under "data", the same wrapping as the detail route, and leaves the HTTP
// response to the caller.
std::string saved_order_answer(db::Executor& ex, std::string_view order_id, bool finance) {
  return json::write(Value::object({{"data", created_order_json(ex, order_id, finance)}}));
}

std::vector<Route> sale_read_routes() {
  return {
      {"GET", "/api/sales", list_sale_orders},
      {"GET", "/api/sales/customer-info/:id", get_sale_customer_info},
      {"GET", "/api/sales/:id", get_sale_order},
  };
}

}  // namespace korvani::sales
