// The read routes of returns: the paged lists, one return with its lines (warehouse and unit
// taken from the stock ledger where the lines do not carry them), and what an order still
// has to give back.
#include <algorithm>
#include <array>
#include <cmath>
#include <map>

#include "server/access/authenticate.h"
#include "server/access/checks.h"
#include "server/app_state.h"
#include "server/db/pool.h"
#include "server/error.h"
#include "server/handlers/common.h"
#include "server/json/json.h"
#include "server/returns/records.h"
#include "server/returns/routes.h"
#include "server/returns/save.h"
#include "server/text.h"

namespace korvani::returns {

namespace {

using json::Value;

Value text_or_null(const std::optional<std::string>& v) { return v ? Value(*v) : Value(); }
// JSON has no NaN or infinity, so such a value is sent as null, just like a missing one.
Value number_or_null(std::optional<double> v) { return v && std::isfinite(*v) ? Value(*v) : Value(); }
Value number(double v) { return std::isfinite(v) ? Value(v) : Value(); }

// The names that differ between the two kinds; all constants.
struct ListSql {
  // Prefixes the date filters and the id condition, so it must match the alias used in the SQL
  // texts below.
  std::string_view alias;
  // header_json reads these columns by position, 0 to 13, so both kinds must list them in the same
  // order.
  std::string_view select;
  // Ends in WHERE TRUE, so any condition can be appended as " AND ..." without checking whether it
  // is the first.
  std::string_view from;
  std::array<std::string_view, 4> search_columns;
  // Pairs of a sort name and its column, handed to order_by_sql with the requested name. A
  // request's text is thus matched to a known column instead of being a column itself.
  std::array<std::pair<std::string_view, std::string_view>, 4> sorts;
  std::string_view default_order;
  // The order and party names become JSON keys in header_json, which lets one function answer for
  // both kinds.
  std::string_view order_id_key, order_no_key, party_id_key, party_name_key, price_key;
};

// A return without an order gives an empty order id, not null, because column 3 is read as plain
// text. The LEFT JOINs keep such returns in the list, along with those whose customer or warehouse
// row no longer exists.
const ListSql kSaleList{
    "sr",
    "SELECT sr.id, sr.return_no, sr.return_date, COALESCE(sr.sale_order_id, ''), so.order_no, sr.customer_id, c.name, "
    "sr.warehouse_id, w.name, sr.total, sr.note, sr.created_by, sr.created_at, sr.updated_at",
    " FROM sale_returns sr LEFT JOIN sale_orders so ON so.id = sr.sale_order_id LEFT JOIN customers c ON c.id = "
    "sr.customer_id LEFT JOIN warehouses w ON w.id = sr.warehouse_id WHERE TRUE",
    {"sr.return_no", "COALESCE(so.order_no, '')", "COALESCE(c.name, '')", "COALESCE(sr.note, '')"},
    {{{"return_no", "sr.return_no"}, {"return_date", "sr.return_date"}, {"customer_name", "c.name"},
      {"total", "sr.total"}}},
    "ORDER BY sr.return_date DESC, sr.return_no DESC",
    "sale_order_id",
    "sale_order_no",
    "customer_id",
    "customer_name",
    "unit_price"};
// Same column positions as the sale list, with the supplier in the place of the customer.
const ListSql kPurchaseList{
    "pr",
    "SELECT pr.id, pr.return_no, pr.return_date, COALESCE(pr.purchase_order_id, ''), po.order_no, pr.supplier_id, "
    "s.name, pr.warehouse_id, w.name, pr.total, pr.note, pr.created_by, pr.created_at, pr.updated_at",
    " FROM purchase_returns pr LEFT JOIN purchase_orders po ON po.id = pr.purchase_order_id LEFT JOIN suppliers s ON "
    "s.id = pr.supplier_id LEFT JOIN warehouses w ON w.id = pr.warehouse_id WHERE TRUE",
    {"pr.return_no", "COALESCE(po.order_no, '')", "COALESCE(s.name, '')", "COALESCE(pr.note, '')"},
    {{{"return_no", "pr.return_no"}, {"return_date", "pr.return_date"}, {"supplier_name", "s.name"},
      {"total", "pr.total"}}},
    "ORDER BY pr.return_date DESC, pr.return_no DESC",
    "purchase_order_id",
    "purchase_order_no",
    "supplier_id",
    "supplier_name",
    "cost_price"};

const ListSql& list_sql(const ReturnKind& kind) { return kind.table == kSaleReturn.table ? kSaleList : kPurchaseList; }

// Builds the header for both the list and the single return. The items stay null in the list;
// get_return replaces them with the lines.
Value header_json(const ListSql& sql, const db::Row& row) {
  std::optional<std::int64_t> updated;
  // A value that cannot be read as a whole number is shown as null instead of failing the whole
  // page.
  try {
    updated = row.opt_i64(13);
  } catch (...) {
  }
  return Value::object({{"id", row.str(0)},
                        {"return_no", row.str(1)},
                        {"return_date", row.i64(2)},
                        {std::string(sql.order_id_key), row.str(3)},
                        {std::string(sql.order_no_key), text_or_null(row.opt_str(4))},
                        {std::string(sql.party_id_key), row.str(5)},
                        {std::string(sql.party_name_key), text_or_null(row.opt_str(6))},
                        {"warehouse_id", row.str(7)},
                        {"warehouse_name", text_or_null(row.opt_str(8))},
                        {"total", number(row.f64(9))},
                        {"note", text_or_null(row.opt_str(10))},
                        {"created_by", text_or_null(row.opt_str(11))},
                        {"created_at", row.i64(12)},
                        {"updated_at", updated ? Value(*updated) : Value()},
                        {"items", Value()}});
}

http::Response list_returns(const http::Request& req, const AppState& app, const ReturnKind& kind) {
  access::authenticate_request(req, app);
  const auto q = json::read_query<api::returns::ReturnListQuery>(req);
  const auto& sql = list_sql(kind);
  const auto window = page_window(q.page, q.limit, 20, 100);
  db::Params params;
  // Stores a value and gives back its placeholder, so request values reach the database as
  // parameters and not as SQL text. With a from date and a search the filters use $1 and $2, and
  // the limit and offset then become $3 and $4.
  auto bind = [&](db::Param p) {
    params.push_back(std::move(p));
    return "$" + std::to_string(params.size());
  };
  std::string where;
  // Both ends of the date range are included, and either can be left out.
  if (q.from_date) where += " AND " + std::string(sql.alias) + ".return_date >= " + bind(*q.from_date);
  if (q.to_date) where += " AND " + std::string(sql.alias) + ".return_date <= " + bind(*q.to_date);
  if (q.search && !trimmed(*q.search).empty()) {
    // One placeholder serves all four search columns. A search of spaces only is treated as no
    // search.
    const auto ref = bind(trimmed(*q.search));
    where += unaccent_contains_any(ref, {sql.search_columns[0], sql.search_columns[1], sql.search_columns[2],
                                         sql.search_columns[3]});
  }
  auto& pool = *app.pool;
  // Must run before the limit and offset are bound: the count's text has no placeholders for them,
  // and PostgreSQL refuses a call with more parameters than the statement uses.
  const auto total = pool.query("SELECT COUNT(*)" + std::string(sql.from) + where, params)[0].i64(0);
  std::string text = std::string(sql.select) + std::string(sql.from) + where + " " +
                     order_by_sql(q.sort_by, q.sort_dir, sql.sorts, sql.default_order);
  text += " LIMIT " + bind(window.limit);
  text += " OFFSET " + bind(window.offset);
  Value::Array rows;
  // The page uses the same FROM and conditions as the count, so the total describes the list being
  // paged.
  for (auto row : pool.query(text, params)) rows.push_back(header_json(sql, row));
  return http::Response::json(200, json::write(Value::object({{"data", Value(std::move(rows))},
                                                              {"total", total},
                                                              {"page", window.page},
                                                              {"limit", window.limit}})));
}

// The unit of a line saved before lines carried one: the only line of its product is read
// back from the base quantity its movements hold; anything else shows the base unit.
std::optional<std::string> inferred_unit(db::Executor& ex, const db::Row& row) {
  // A stored unit always wins. The inference below is for lines that have none.
  if (auto unit = row.opt_str(8)) return trimmed(*unit);
  const auto base = row.opt_str(11);
  const auto moved = row.opt_f64(13);
  const double quantity = row.f64(4);
  // Movements are summed per product, not per line, so with two lines of one product the sum
  // cannot be split between them. A missing sum or a quantity of 0 gives no factor either.
  if (row.i64(12) != 1 || !moved || quantity == 0) return base;
  // A quantity of 2 whose movements add up to 24 has the factor 12, and the product's unit with
  // that factor is shown. A factor of 1 is the base unit and needs no lookup.
  const double f = *moved / quantity;
  if (std::fabs(f - 1) < 1e-6) return base;
  // Compared with a small tolerance because the factor comes from a floating-point division. If no
  // unit matches, the base unit is shown.
  auto unit = ex.run("SELECT unit_name FROM product_units WHERE product_id = $1 AND ABS(conversion_factor - $2) < "
                     "0.000001 LIMIT 1",
                     {row.str(2), f});
  if (!unit.empty()) return unit[0].str(0);
  return base;
}

http::Response get_return(const http::Request& req, const AppState& app, const ReturnKind& kind) {
  access::authenticate_request(req, app);
  const auto& sql = list_sql(kind);
  auto& pool = *app.pool;
  const std::string id(req.param("id"));
  const std::string alias(sql.alias);
  // The condition can be appended directly because the FROM text already ends in a WHERE clause.
  auto head = pool.query(std::string(sql.select) + std::string(sql.from) + " AND " + alias + ".id = $1", {id});
  if (head.empty()) throw AppError::not_found(std::string(kind.not_found));
  auto record = header_json(sql, head[0]);
  // Table and column names cannot be bound as parameters, so they come from the constants of the
  // kind; the id from the request is bound.
  const std::string items(kind.items_table), link(kind.link_column), price(kind.price_column);
  Value::Array lines;
  // inferred_unit reads columns 2, 4, 8, 11, 12 and 13 of this row by position, so a column added
  // in the middle breaks it. The warehouse is that of the first movement with the same product and
  // lot: a line whose goods were split over two warehouses shows only the first.
  for (auto row : pool.query(
           "SELECT i.id, i." + link + ", i.product_id, p.name, i.quantity, i." + price +
               ", i.line_total, i.lot_serial, NULLIF(TRIM(i.unit), ''), i.vat_pct, (SELECT m.warehouse_id FROM "
               "inventory_movements m WHERE m.ref_type = $2 AND m.ref_id = i." + link +
               " AND m.product_id = i.product_id AND COALESCE(m.lot_serial, '') = COALESCE(i.lot_serial, '') ORDER "
               "BY m.id LIMIT 1), p.unit, (SELECT COUNT(*) FROM " + items + " j WHERE j." + link + " = i." + link +
               " AND j.product_id = i.product_id), (SELECT SUM(m.quantity)::float8 FROM inventory_movements m WHERE "
               "m.ref_type = $2 AND m.ref_id = i." + link + " AND m.product_id = i.product_id) FROM " + items +
               " i LEFT JOIN products p ON p.id = i.product_id WHERE i." + link + " = $1 ORDER BY i.id",
           {id, kind.ref_type})) {
    std::optional<double> vat;
    // As with the header's timestamp, an unreadable VAT rate becomes null and the line is still
    // shown.
    try {
      vat = row.opt_f64(9);
    } catch (...) {
    }
    lines.push_back(Value::object({{"id", row.str(0)},
                                   {link, row.str(1)},
                                   {"product_id", row.str(2)},
                                   {"product_name", text_or_null(row.opt_str(3))},
                                   {"quantity", number(row.f64(4))},
                                   {price, number(row.f64(5))},
                                   {"line_total", number(row.f64(6))},
                                   {"lot_serial", text_or_null(row.opt_str(7))},
                                   {"unit", text_or_null(inferred_unit(pool, row))},
                                   {"vat_pct", number_or_null(vat)},
                                   {"warehouse_id", text_or_null(row.opt_str(10))}}));
  }
  // Replaces the null that header_json put there.
  record.set("items", Value(std::move(lines)));
  return http::Response::json(200, json::write(Value::object({{"data", std::move(record)}})));
}

// Per product of the order (by name): every line counted in base units by its own unit, shown
// in the unit of the product's first line by sort order, with what its returns already took.
http::Response get_returnable(const http::Request& req, const AppState& app, const ReturnKind& kind,
                              std::string_view param) {
  // Reads the order's lines sorted by product, folds them into one entry per product in base
  // units, then subtracts what its returns took and converts the result to the unit shown.
  const auto caller = access::authenticate_request(req, app);
  auto& pool = *app.pool;
  const bool sale = kind.table == kSaleReturn.table;
  // The caller names the path parameter, since the two routes use different names for the order
  // id.
  const std::string order_id(req.param(param));
  // The lines and prices of a sale are as private as the sale.
  if (sale) access::require_sale_order_readable(pool, caller.sub, order_id);
  struct Product {
    std::string id;
    std::optional<std::string> name, unit;
    bool track_lot = false;
    // base counts in base units over all lines. base_sum and after_sum are amounts before and
    // after discount, and are used only for a purchase.
    double base = 0, top_price = 0, discount = 0, vat = 0, base_sum = 0, after_sum = 0;
    std::vector<std::string> lots;
  };
  std::vector<Product> products;
  // Both variants supply columns 7, 8 and 9 with the same types, so one loop reads either. A sale
  // gives its discount and lot tracking; a purchase gives the line amount without VAT, from which
  // the discount is worked out.
  const std::string extra = sale ? "COALESCE(i.discount_pct, 0)::float8, COALESCE(p.track_lot_serial, FALSE), 0::float8"
                                 : "0::float8, FALSE, (i.line_total - i.vat_amount)::float8";
  for (auto row : pool.query("SELECT i.product_id, p.name, i.unit, i.quantity, i.unit_price, COALESCE(i.vat_pct, "
                             "0)::float8, i.lot_serial, " + extra + " FROM " + std::string(kind.order_items_table) +
                                 " i LEFT JOIN products p ON p.id = i.product_id WHERE i." +
                                 std::string(kind.order_link_column) +
                                 " = $1 ORDER BY p.name, i.product_id, i.sort_order, i.id",
                             {order_id})) {
    const auto product_id = row.str(0);
    // Compares only with the last entry, which works because the query sorts by name and then
    // product id, keeping a product's lines together. The first of them sets the unit shown.
    if (products.empty() || products.back().id != product_id) {
      Product fresh;
      fresh.id = product_id;
      fresh.name = row.opt_str(1);
      fresh.unit = row.opt_str(2);
      products.push_back(std::move(fresh));
      try {
        products.back().track_lot = row.opt_bool(8).value_or(false);
      } catch (...) {
      }
    }
    auto& p = products.back();
    const double quantity = row.f64(3), price = row.f64(4);
    // Lines in different units can be added only in base units: 2 boxes of 12 and 5 pieces make
    // 29.
    p.base += quantity * unit_factor(pool, product_id, row.opt_str(2));
    p.top_price = std::max(p.top_price, price);
    p.vat = std::max(p.vat, row.f64(5));
    p.discount = std::max(p.discount, row.f64(7));
    // For a purchase with 2 at 100000 and a line amount of 180000 without VAT, the sums are 200000
    // and 180000, and the discount is derived from this pair.
    p.base_sum += quantity * price;
    p.after_sum += row.f64(9);
    // Each lot is listed once, in the order of the lines, and blank lots are left out.
    if (auto lot = row.opt_str(6); lot && !trimmed(*lot).empty() &&
                                   std::find(p.lots.begin(), p.lots.end(), *lot) == p.lots.end())
      p.lots.push_back(*lot);
  }
  Value::Array out;
  for (const auto& p : products) {
    // Converts back to the unit shown. The 29 pieces above, shown in boxes of 12, are about 2.42
    // boxes. A factor of 0 or less is replaced by 1, so the division below stays valid.
    const double factor = unit_factor(pool, p.id, p.unit);
    const double f = factor > 0 ? factor : 1;
    const double ordered = p.base / f;
    // Divided by the same factor as the ordered quantity, so the two can be subtracted.
    const double returned = returned_base_quantity(pool, kind, order_id, p.id) / f;
    double rest = ordered - returned;
    // Returns beyond the ordered quantity show 0 left, not a negative number. Written as a negated
    // comparison, the test also turns NaN into 0.
    if (!(rest > 0)) rest = 0;
    auto row = Value::object({{"product_id", p.id},
                              {"product_name", text_or_null(p.name)},
                              {"unit", text_or_null(p.unit)},
                              {"vat_pct", number(p.vat)},
                              {"returned", number(returned)},
                              {"returnable", number(rest)}});
    // The two kinds answer with different names for the same figures: sold and unit_price for a
    // sale, bought and cost_price for a purchase. Lots are sent for sales only.
    if (sale) {
      Value::Array lots;
      for (const auto& lot : p.lots) lots.push_back(Value(lot));
      row.set("unit_price", number(p.top_price));
      row.set("discount_pct", number(p.discount));
      row.set("track_lot", Value(p.track_lot));
      row.set("lots", Value(std::move(lots)));
      row.set("sold", number(ordered));
    } else {
      row.set("cost_price", number(p.top_price));
      row.set("discount_pct", number(implied_discount_pct(p.base_sum, p.after_sum)));
      row.set("bought", number(ordered));
    }
    out.push_back(std::move(row));
  }
  return http::Response::json(200, json::write(Value::object({{"data", Value(std::move(out))}})));
}

}  // namespace

std::vector<Route> return_read_routes() {
  // Each route fixes its kind in the lambda, so one handler serves both sides. The name passed to
  // get_returnable must equal the parameter in the path, because the order id is read by that
  // name.
  return {
      {"GET", "/api/sale-returns", [](const http::Request& r, const AppState& a) { return list_returns(r, a, kSaleReturn); }},
      {"GET", "/api/sale-returns/returnable/:sale_order_id",
       [](const http::Request& r, const AppState& a) { return get_returnable(r, a, kSaleReturn, "sale_order_id"); }},
      {"GET", "/api/sale-returns/:id", [](const http::Request& r, const AppState& a) { return get_return(r, a, kSaleReturn); }},
      {"GET", "/api/purchase-returns",
       [](const http::Request& r, const AppState& a) { return list_returns(r, a, kPurchaseReturn); }},
      {"GET", "/api/purchase-returns/returnable/:purchase_order_id",
       [](const http::Request& r, const AppState& a) {
         return get_returnable(r, a, kPurchaseReturn, "purchase_order_id");
       }},
      {"GET", "/api/purchase-returns/:id",
       [](const http::Request& r, const AppState& a) { return get_return(r, a, kPurchaseReturn); }},
  };
}

}  // namespace korvani::returns
