// Opening stocks: what each position held when the business began keeping stock here. One row
// and at most one 'opening' movement per position, dated before every business date.
#include <array>
#include <cmath>
#include <limits>

#include "server/access/authenticate.h"
#include "server/access/checks.h"
#include "server/app_state.h"
#include "server/db/pool.h"
#include "server/db/settings.h"
#include "server/error.h"
#include "server/ids.h"
#include "server/inventory/common.h"
#include "server/inventory/records.h"
#include "server/inventory/routes.h"
#include "server/json/json.h"
#include "server/rules/daily_lock.h"
#include "server/rules/period_lock.h"
#include "server/stock/consumption.h"
#include "server/stock/guards.h"
#include "server/stock/ledger.h"
#include "server/stock/line_rules.h"
#include "server/text.h"
#include "server/time.h"

namespace korvani::inventory {
namespace {

namespace rec = api::inventory;
using json::Value;

// Saves, lists, deletes and reports on opening stock rows, and holds the lock test that guards
// changes to them. Saving and deleting follow one order: take the stock lock of the position, read
// the row again with FOR UPDATE, judge the closing locks, measure the stock before the change,
// write, recompute the cost, and only then decide whether the stock may go down. A throw at any
// step leaves the transaction uncommitted. Quantities and costs are stored per base unit, with the
// entry unit kept beside them for display. The lot rename routes share the lock test.
constexpr std::string_view kNoRow = "Không tìm thấy dòng tồn đầu kỳ";
// Below this size a quantity counts as zero, so it gets no movement on save and needs no ledger
// work on delete.
constexpr double kEpsilon = std::numeric_limits<double>::epsilon();

// Sort names accepted by the list, paired with the columns behind them; the aliases p, w and os
// must match the joins in list_opening_stocks.
constexpr std::array<std::pair<std::string_view, std::string_view>, 5> kSorts = {{
    {"product_name", "p.name"},
    {"product_code", "p.code"},
    {"warehouse_name", "w.name"},
    {"quantity", "os.quantity"},
    {"unit_cost", "os.unit_cost"},
}};

// Creates or overwrites the row of one product, warehouse and lot. The request carries no row id:
// the position itself decides between insert and update, so sending the same body twice ends with
// one row and one quantity, not a doubled one.
http::Response save_opening_stock(const http::Request& req, const AppState& app) {
  auto caller = access::authenticate_request(req, app);
  auto body = json::read_body<rec::UpsertOpeningStockRequest>(req);
  auto& pool = *app.pool;
  auto product = pool.query("SELECT track_lot_serial FROM products WHERE id = $1", {body.product_id});
  if (product.empty()) throw AppError::not_found("Không tìm thấy mặt hàng");
  require_warehouses_exist(pool, {body.warehouse_id});
  // The finite test is needed beside the sign test because NaN < 0 is false. Zero passes: it keeps
  // a row that has no movement.
  if (!std::isfinite(body.quantity) || body.quantity < 0)
    throw AppError::bad_request("Số lượng tồn đầu kỳ không được âm");
  if (!std::isfinite(body.unit_cost) || body.unit_cost < 0)
    throw AppError::bad_request("Giá vốn tồn đầu kỳ không được âm");
  const auto lot = stock::normalize_lot(body.lot_serial);
  if (product[0].boolean(0) && !lot)
    throw AppError::bad_request("Hàng theo dõi theo lô/serial — bắt buộc nhập Lô/Serial");
  const auto now = unix_now();
  const bool show_cost = access::can_view_finance(pool, caller.sub);
  const bool allow_negative = db::get_config_flag(pool, "allow_negative_stock", false);
  // A missing lot becomes an empty string here, matching the COALESCE(lot_serial, '') in the SQL,
  // while the tables are still written with NULL through lot.
  const stock::StockKey key{body.product_id, body.warehouse_id, lot.value_or("")};

  auto tx = pool.begin();
  // The position's lock first, then its row: two saves of one position read one after the other.
  stock::lock_stock_keys(tx, {{key.product_id, key.warehouse_id}});
  // FOR UPDATE locks nothing when the position has no row yet; in that case the stock lock taken
  // above is what holds back a second insert.
  auto rows = tx.exec("SELECT id, quantity, unit_cost, created_at FROM opening_stocks WHERE product_id = $1 AND "
                      "warehouse_id = $2 AND COALESCE(lot_serial, '') = $3 FOR UPDATE",
                      {key.product_id, key.warehouse_id, key.lot_serial});
  const bool exists = !rows.empty();
  const std::string id = exists ? rows[0].str(0) : new_ulid();
  // An existing row is judged by its creation date and by today, a new one by today alone. This
  // comes before any write.
  check_opening_stock_lock(tx, caller.sub, id, exists ? std::optional(rows[0].i64(3)) : std::nullopt, now);
  auto unit = stock::resolve_line_unit(tx, body.product_id, body.unit);
  const bool unit_sent = body.unit && !trimmed(*body.unit).empty();
  // NULL is stored when no unit was sent, so an update without a unit also clears the one stored
  // earlier.
  const std::optional<std::string> stored_unit = unit_sent ? std::optional(unit.unit) : std::nullopt;
  const double base_quantity = stock::line_base_quantity(body.quantity, unit);
  // The cost is given per entry unit: 240 for a unit of factor 12 is stored as 20. The stored cost
  // used below is already per base unit and must not be divided again.
  double base_cost = body.unit_cost / unit.factor;
  // Without the finance right the stored cost of an existing position stays, whatever was sent.
  if (exists && !show_cost) base_cost = rows[0].f64(2);
  // Two finite inputs can still divide to infinity, for instance a huge cost over a factor below
  // 1.
  if (!std::isfinite(base_cost)) throw AppError::bad_request("Giá vốn quy về đơn vị cơ sở quá lớn");
  const double old_quantity = exists ? rows[0].f64(1) : 0.0;
  // The signed difference to apply to inventory: from 30 stored to 24 sent it is -6. For a new
  // position it is the whole quantity.
  const double change = base_quantity - old_quantity;
  // Measured before any write, since the refusal test at the end needs the on-hand stock as it
  // stood. The map holds the full old quantity, not the difference, because saving replaces the
  // whole inbound entry.
  const stock::StockMap removal{{key, old_quantity}};
  auto before = stock::check_stock_after_inbound_removal(tx, removal);

  if (exists) {
    tx.exec("UPDATE opening_stocks SET quantity=$1, unit_cost=$2, expires_at=$3, unit=$5 WHERE id=$4",
            {base_quantity, base_cost, body.expires_at, id, stored_unit});
  } else {
    tx.exec("INSERT INTO opening_stocks (id, product_id, warehouse_id, quantity, unit_cost, lot_serial, expires_at, "
            "created_at, unit) VALUES ($1,$2,$3,$4,$5,$6,$7,$8,$9)",
            {id, body.product_id, body.warehouse_id, base_quantity, base_cost, lot, body.expires_at, now, stored_unit});
  }
  // Adds the difference to the position, or creates it. With 10 on hand at 100, a change of 5 at
  // 130 gives an average of (1000 + 650) / 15 = 110. A decrease, or a sum that is not positive,
  // keeps the old average and so avoids dividing by zero. An expiry left out keeps the inventory
  // one, although the opening row itself is overwritten with NULL.
  tx.exec("INSERT INTO inventory (id, product_id, warehouse_id, lot_serial, quantity, avg_cost, expires_at) VALUES "
          "($1,$2,$3,$4,$5,$6,$7) ON CONFLICT (product_id, warehouse_id, COALESCE(lot_serial, '')) DO UPDATE SET "
          "avg_cost = CASE WHEN $5 > 0 AND inventory.quantity + $5 > 0 THEN (inventory.quantity * inventory.avg_cost + "
          "$5 * $6) / (inventory.quantity + $5) ELSE inventory.avg_cost END, quantity = inventory.quantity + $5, "
          "expires_at = COALESCE($7, inventory.expires_at)",
          {new_ulid(), body.product_id, body.warehouse_id, lot, change, base_cost, body.expires_at});
  // The movement is replaced, not edited: deleting by ref_id first keeps a single one per row and
  // also covers a quantity that drops to zero.
  tx.exec("DELETE FROM inventory_movements WHERE ref_type = 'opening' AND ref_id = $1", {id});
  if (std::fabs(base_quantity) > kEpsilon)
    tx.exec("INSERT INTO inventory_movements (id, product_id, warehouse_id, lot_serial, movement_type, quantity, "
            "unit_cost, ref_type, ref_id, created_at) VALUES ($1,$2,$3,$4,'in',$5,$6,'opening',$7,$8)",
            {new_ulid(), body.product_id, body.warehouse_id, lot, base_quantity, base_cost, id, now});
  stock::recompute_stock_cost(tx, key.product_id, key.warehouse_id,
                              lot ? std::optional<std::string_view>(*lot) : std::nullopt);
  // Only a decrease can be refused, and only when the setting forbids negative stock. It must stay
  // ahead of the commit so that a refusal discards the writes above.
  if (!allow_negative && change < 0) stock::removed_inbound_refusal(tx, "giảm tồn đầu kỳ", before.on_hand, removal);
  tx.commit();
  return http::Response::json(200, json::write(Value::object({{"data", Value::object({{"id", id}})}})));
}

// Builds one filter for both the count and the page, so total covers all matching rows whatever
// the paging. Placeholder numbers come from params.size() right after a push; a parameter pushed
// elsewhere in the sequence would shift them safely, but a number written by hand would not.
http::Response list_opening_stocks(const http::Request& req, const AppState& app) {
  auto caller = access::authenticate_request(req, app);
  auto q = json::read_query<rec::OpeningStockListQuery>(req);
  auto& pool = *app.pool;
  const std::string base =
      " FROM opening_stocks os JOIN products p ON os.product_id = p.id JOIN warehouses w ON os.warehouse_id = w.id";
  db::Params params;
  // The constant condition lets the optional filters all begin with AND.
  std::string filter = " WHERE 1=1";
  if (q.warehouse_id) {
    params.emplace_back(*q.warehouse_id);
    filter += " AND os.warehouse_id = $" + std::to_string(params.size());
  }
  if (q.product_id) {
    params.emplace_back(*q.product_id);
    filter += " AND os.product_id = $" + std::to_string(params.size());
  }
  std::optional<std::string> pattern;
  if (q.search) {
    if (auto t = trimmed(*q.search); !t.empty()) {
      std::string escaped;
      for (char c : t) {
        // Escapes the LIKE wildcards and the escape character itself, so typed text matches
        // literally: 50%_a becomes 50\%\_a.
        if (c == '\\' || c == '%' || c == '_') escaped += '\\';
        escaped += c;
      }
      pattern = "%" + escaped + "%";
    }
  }
  // Pushed even without a search; the NULL then turns the whole condition true. The text cast
  // gives the bare parameter a type.
  params.emplace_back(pattern);
  const std::string p = "$" + std::to_string(params.size());
  // Code, product name and warehouse name match without regard to accents; the lot ignores case
  // but not accents.
  filter += " AND (" + p + "::text IS NULL OR unaccent(COALESCE(p.code,'')) ILIKE unaccent(" + p +
            ") OR unaccent(COALESCE(p.name,'')) ILIKE unaccent(" + p + ") OR unaccent(COALESCE(w.name,'')) ILIKE unaccent(" +
            p + ") OR COALESCE(os.lot_serial,'') ILIKE " + p + ")";
  const auto total = pool.query("SELECT COUNT(*)" + base + filter, params)[0].i64(0);
  // The factor lets a caller turn the base quantity back into the entry unit; a missing unit or a
  // zero factor falls back to 1. The closing os.id breaks ties, so rows with equal sort values
  // don't move between pages.
  std::string sql =
      "SELECT os.id, os.product_id, p.name, p.code, os.warehouse_id, w.name, os.quantity, os.unit_cost, os.lot_serial, "
      "os.expires_at, os.created_at, NULLIF(TRIM(os.unit), ''), COALESCE(NULLIF((SELECT pu.conversion_factor FROM "
      "product_units pu WHERE pu.product_id = os.product_id AND pu.unit_name = TRIM(os.unit) LIMIT 1), 0), 1)::float8" +
      base + filter + " " + order_by_sql(q.sort_by, q.sort_dir, kSorts, "ORDER BY p.code") + ", os.id";
  // With neither page nor limit, all matching rows are returned.
  if (q.page || q.limit) {
    const std::int64_t size = std::clamp<std::int64_t>(q.limit.value_or(20), 1, 1000);
    std::int64_t offset = 0;
    // Page 3 of size 50 skips 100 rows. A page number too large to multiply becomes the largest
    // offset, giving an empty page where a wrapped negative value would make the query fail.
    if (__builtin_mul_overflow(std::max<std::int64_t>(q.page.value_or(1), 1) - 1, size, &offset)) offset = INT64_MAX;
    params.emplace_back(size);
    sql += " LIMIT $" + std::to_string(params.size());
    params.emplace_back(offset);
    sql += " OFFSET $" + std::to_string(params.size());
  }
  std::vector<Value> rows;
  for (auto row : pool.query(sql, params)) {
    auto expires = row.opt_i64(9);
    rows.push_back(Value::object({{"id", row.str(0)},
                                  {"product_id", row.str(1)},
                                  {"product_name", row.str(2)},
                                  {"product_code", row.str(3)},
                                  {"warehouse_id", row.str(4)},
                                  {"warehouse_name", row.str(5)},
                                  {"quantity", number_or_null(row.f64(6))},
                                  {"unit_cost", number_or_null(row.f64(7))},
                                  {"lot_serial", text_or_null(row.opt_str(8))},
                                  {"expires_at", expires ? Value(*expires) : Value()},
                                  {"created_at", row.i64(10)},
                                  {"unit", text_or_null(row.opt_str(11))},
                                  {"unit_factor", number_or_null(row.opt_f64(12).value_or(1.0))}}));
  }
  // Costs are removed from the finished rows, so the query is the same for all callers.
  if (!access::can_view_finance(pool, caller.sub)) access::strip_cost_fields(rows, {"unit_cost"});
  return http::Response::json(200,
                              json::write(Value::object({{"data", Value(std::move(rows))}, {"total", total}})));
}

// The first read, without a lock, only finds which position to lock. The row is read again under
// that lock because another request may have changed or deleted it in between.
http::Response delete_opening_stock(const http::Request& req, const AppState& app) {
  auto caller = access::authenticate_request(req, app);
  auto& pool = *app.pool;
  const std::string id(req.param("id"));
  auto first = pool.query("SELECT product_id, warehouse_id FROM opening_stocks WHERE id = $1", {id});
  if (first.empty()) throw AppError::not_found(std::string(kNoRow));
  const bool allow_negative = db::get_config_flag(pool, "allow_negative_stock", false);
  auto tx = pool.begin();
  stock::lock_stock_keys(tx, {{first[0].str(0), first[0].str(1)}});
  auto rows = tx.exec("SELECT product_id, warehouse_id, quantity, lot_serial, created_at FROM opening_stocks WHERE id = "
                      "$1 FOR UPDATE",
                      {id});
  if (rows.empty()) throw AppError::not_found(std::string(kNoRow));
  auto row = rows[0];
  check_opening_stock_lock(tx, caller.sub, id, row.i64(4), unix_now());
  const auto lot = row.opt_str(3);
  const stock::StockKey key{row.str(0), row.str(1), stock::normalize_lot(lot).value_or("")};
  const double quantity = row.f64(2);
  const stock::StockMap removal{{key, quantity}};
  auto before = stock::check_stock_after_inbound_removal(tx, removal);
  // A zero row has no movement, so it goes without touching the ledger or facing the stock
  // refusal.
  if (std::fabs(quantity) > kEpsilon) {
    tx.exec("DELETE FROM inventory_movements WHERE ref_type = 'opening' AND ref_id = $1", {id});
    stock::recompute_stock_cost(tx, key.product_id, key.warehouse_id,
                                lot ? std::optional<std::string_view>(*lot) : std::nullopt);
    if (!allow_negative && quantity > 0)
      stock::removed_inbound_refusal(tx, "xoá tồn đầu kỳ", before.on_hand, removal);
  }
  tx.exec("DELETE FROM opening_stocks WHERE id = $1", {id});
  tx.commit();
  return http::Response::json(200, json::write(Value::object({{"message", "Đã xoá tồn đầu kỳ"}})));
}

// Reports what has drawn on this opening stock, as a single line handed to the shared consumption
// builder. It reads without locks, so the answer can be out of date by the time a change is sent.
http::Response get_opening_stock_consumption(const http::Request& req, const AppState& app) {
  access::authenticate_request(req, app);
  auto& pool = *app.pool;
  const std::string id(req.param("id"));
  auto rows = pool.query("SELECT product_id, warehouse_id, quantity, lot_serial FROM opening_stocks WHERE id = $1", {id});
  if (rows.empty()) throw AppError::not_found(std::string(kNoRow));
  auto keys = stock::find_inbound_consumers(pool, "opening", id);
  stock::ConsumptionLine line;
  line.id = id;
  line.key = {rows[0].str(0), rows[0].str(1), trimmed(rows[0].str(3))};
  line.base_quantity = rows[0].f64(2);
  // The stored quantity is already in base units.
  line.conversion_factor = 1;
  return http::Response::json(
      200, json::write(Value::object({{"data", stock::build_lot_consumption(keys, {line})}})));
}

}  // namespace

// Frozen once the month holding the first real movement is closed; then the period and daily
// locks of each date given, the first before the second.
void check_opening_stock_lock(db::Tx& tx, const std::string& user, const std::string& id,
                              std::optional<std::int64_t> first, std::optional<std::int64_t> second) {
  // The freeze applies by default and needs at least one closed month. Turning it off skips only
  // this part; the period and daily locks below still run.
  if (db::get_config_flag(tx, "khoa_ton_dau_ky_sau_khoa_so", true)) {
    auto months = tx.exec("SELECT period_year, period_month FROM period_locks");
    if (!months.empty()) {
      // COALESCE keeps movements without a ref_type in the search, since NULL NOT LIKE would drop
      // them. The pattern also leaves out types such as opening_reverse.
      auto earliest = tx.exec("SELECT MIN(" + stock::movement_effective_date_sql("m") +
                              ")::BIGINT FROM inventory_movements m WHERE COALESCE(m.ref_type, '') NOT LIKE 'opening%'")[0]
                          .opt_i64(0);
      // With no real movement yet, MIN is NULL and nothing is frozen. If the first one falls on 10
      // March, a closed February does not freeze the opening stock, but a closed March or any
      // later month does.
      if (earliest)
        for (auto m : months)
          if (stock::month_end_ts(m.i64(0), m.i64(1)) >= *earliest)
            throw AppError::conflict(
                "Đã khoá sổ tháng đầu tiên — tồn đầu kỳ đã chốt, không sửa/xoá được. Muốn chỉnh tồn hãy dùng Kho › "
                "Kiểm kê / Điều chỉnh kho.");
    }
  }
  for (auto date : {first, second}) {
    if (!date) continue;
    rules::check_period_lock(tx, *date);
    rules::check_daily_lock(tx, user, "opening_stock", id, *date);
  }
}

std::vector<Route> opening_stock_routes() {
  return {
      {"GET", "/api/opening-stocks", list_opening_stocks},
      {"POST", "/api/opening-stocks", save_opening_stock},
      {"DELETE", "/api/opening-stocks/:id", delete_opening_stock},
      {"GET", "/api/opening-stocks/:id/consumption", get_opening_stock_consumption},
  };
}

}  // namespace korvani::inventory
