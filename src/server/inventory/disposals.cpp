// Stock write-offs (XH): goods leave stock for good at the current cost of their position.
#include <algorithm>
#include <cmath>
#include <map>
#include <set>

#include "server/access/authenticate.h"
#include "server/access/checks.h"
#include "server/app_state.h"
#include "server/db/pool.h"
#include "server/db/settings.h"
#include "server/error.h"
#include "server/handlers/common.h"
#include "server/ids.h"
#include "server/inventory/common.h"
#include "server/inventory/records.h"
#include "server/inventory/routes.h"
#include "server/json/json.h"
#include "server/master/lookups.h"
#include "server/rules/daily_lock.h"
#include "server/rules/numbering.h"
#include "server/rules/period_lock.h"
#include "server/stock/cost_mode.h"
#include "server/stock/future_guard.h"
#include "server/stock/ledger.h"
#include "server/stock/line_rules.h"
#include "server/text.h"
#include "server/time.h"

namespace korvani::inventory {
namespace {

namespace rec = api::inventory;
using json::Value;

constexpr std::string_view kDisposalNotFound = "Không tìm thấy phiếu xuất huỷ";
constexpr std::string_view kDisposalLabel = "Phiếu xuất huỷ";
constexpr std::string_view kDisposalVoucherType = "disposal";
constexpr std::string_view kDisposalChangedBeforeEdit = "Phiếu xuất huỷ vừa được người khác sửa — tải lại rồi sửa lại.";
constexpr std::string_view kDisposalChangedBeforeDelete =
    "Phiếu xuất huỷ vừa được người khác sửa — tải lại rồi xoá lại.";

// A validated line plus its costs, which stay 0 until save_stock_disposal reads the position's
// current cost under the stock locks.
struct DisposalLine : TakenLine {
  double unit_cost = 0;
  double line_cost = 0;
};

// Present when an existing write-off is edited, absent on creation. expected_updated_at is the
// version the client last saw, empty when it sent none.
struct EditTarget {
  std::string id;
  std::optional<std::int64_t> expected_updated_at;
};

// The lines checked in order, each check over all lines before the next: nothing is written.
std::vector<DisposalLine> prepare_disposal_lines(db::Executor& ex, const rec::CreateDisposalRequest& r) {
  if (r.items.empty()) throw AppError::bad_request("Phiếu xuất huỷ phải có ít nhất 1 dòng");
  // The finite test is needed as well as the sign test, because infinity is greater than 0.
  for (const auto& item : r.items)
    if (!std::isfinite(item.quantity) || !(item.quantity > 0))
      throw AppError::bad_request("Số lượng xuất huỷ mỗi dòng phải lớn hơn 0");
  // The intake lines point into r.items, so r must stay unchanged until take_in_lines returns; the
  // results own their strings.
  std::vector<IntakeLine> intake;
  for (const auto& item : r.items)
    intake.push_back({&item.product_id, &item.lot_serial, &item.warehouse_id, &item.unit, item.quantity});
  auto taken = take_in_lines(ex, intake, r.warehouse_id,
                             {"Thiếu kho cho một dòng xuất huỷ", "Sản phẩm trên phiếu xuất huỷ không tồn tại", "xuất huỷ"});
  std::vector<DisposalLine> lines(taken.size());
  // The cast assigns just the TakenLine part of each DisposalLine and leaves both costs at 0.
  for (std::size_t i = 0; i < lines.size(); ++i) static_cast<TakenLine&>(lines[i]) = std::move(taken[i]);
  return lines;
}

// Also called a second time once the locks are held, so that a change made in between can be
// noticed.
stock::KeySet stored_keys(db::Executor& ex, const std::string& id) {
  return stored_document_keys(ex, {"stock_disposals", "stock_disposal_items", "disposal_id", "disposal"}, id);
}

// Creates a write-off, or replaces an existing one when edit is set. Lines are validated first
// through the pool; the transaction then locks the stock pairs, checks document and date locks,
// and for an edit removes the old movements and lines. Stock and cost are checked for all lines
// before the new document is written. Costs are recomputed last, after which an edit gets one more
// check against the earlier stock snapshot. Any exception leaves before the commit.
Value save_stock_disposal(const AppState& app, const std::string& user, const rec::CreateDisposalRequest& r,
                          const std::optional<EditTarget>& edit) {
  auto& pool = *app.pool;
  auto lines = prepare_disposal_lines(pool, r);
  // The document row needs a warehouse even when only the lines name one, so the first line's is
  // used. lines.front() exists because empty requests were refused above.
  const std::string header_warehouse = r.warehouse_id && !is_unicode_blank(*r.warehouse_id)
                                           ? *r.warehouse_id
                                           : lines.front().warehouse_id;
  const auto now = unix_now();
  // An early answer for an unknown id, before a transaction is opened and stock is locked.
  if (edit && pool.query("SELECT 1 FROM stock_disposals WHERE id = $1", {edit->id}).empty())
    throw AppError::not_found(std::string(kDisposalNotFound));
  const bool allow_negative = db::get_config_flag(pool, "allow_negative_stock", false);
  const bool show_cost = access::can_view_finance(pool, user);
  // Demand is summed per position because lines may repeat one. With 5 on hand, lines of 3 and 4
  // would each pass alone, but together they need 7.
  std::map<stock::StockKey, double> needed;
  for (const auto& line : lines) needed[line.key()] += line.base_quantity;

  const std::string id = edit ? edit->id : new_ulid();
  auto tx = pool.begin();
  // Read before the locks, since these keys decide what to lock; they are provisional and get read
  // again below.
  stock::KeySet old_keys = edit ? stored_keys(tx, id) : stock::KeySet{};
  // One locking call covers the pairs the old document touched and those of the new lines, because
  // an edit that moves goods from warehouse A to B changes stock in both.
  stock::PairSet locked = stock::pairs_of_keys(old_keys);
  for (const auto& line : lines) locked.insert({line.product_id, line.warehouse_id});
  stock::lock_stock_keys(tx, locked);

  std::int64_t date = r.disposal_date.value_or(now);
  std::string number;
  std::int64_t stamp = 0;
  std::optional<stock::StockSnapshot> snapshot;
  if (edit) {
    // Compares the stored version with the one the client saw, before anything is deleted or
    // rewritten.
    rules::check_doc_version(tx, "stock_disposals", "disposal_no", id, edit->expected_updated_at, kDisposalLabel);
    // The lines may have changed between the first read and the locks: the stored keys again.
    old_keys = stored_keys(tx, id);
    // The re-read keys replace the provisional ones. If another edit added a pair outside the
    // locked set, this one is refused, because changing that stock without its lock could collide
    // with other writers.
    require_keys_locked(old_keys, locked, kDisposalChangedBeforeEdit);
    const auto stored = tx.exec("SELECT disposal_no, COALESCE(updated_at, created_at), disposal_date FROM "
                                "stock_disposals WHERE id = $1",
                                {id});
    const auto row = stored[0];
    number = row.str(0);
    const std::int64_t previous = row.i64(1);
    const std::int64_t stored_date = row.i64(2);
    // Both the stored date and the new one must be open: the first check stops a document from
    // being taken out of a locked period, the second below stops it from being moved into one.
    rules::check_period_lock(tx, stored_date);
    rules::check_daily_lock(tx, user, kDisposalVoucherType, id, stored_date);
    // An edit that sends no date keeps the stored date, whereas a creation falls back to the
    // current time.
    date = r.disposal_date.value_or(stored_date);
    // The version must grow with each edit, even when two fall within one clock tick or the clock
    // steps back. With previous 1000 and now 1000 or 900 the stamp is 1001; with now 1500 it is
    // 1500. The INT64_MAX test prevents signed overflow.
    stamp = std::max(previous == INT64_MAX ? previous : previous + 1, now);
    rules::check_period_lock(tx, date);
    rules::check_daily_lock(tx, user, kDisposalVoucherType, id, date);
    // The snapshot covers old and new positions and is taken before the old movements go, so it
    // records stock as it stood before this edit.
    stock::KeySet guard = old_keys;
    for (const auto& line : lines) guard.insert(line.key());
    snapshot = stock::take_stock_snapshot(tx, guard);
    // The old movements and lines are removed and their positions recomputed before on-hand stock
    // is read below, so that the document's former quantities do not count against its own
    // replacement lines.
    tx.exec("DELETE FROM inventory_movements WHERE ref_type = 'disposal' AND ref_id = $1", {id});
    tx.exec("DELETE FROM stock_disposal_items WHERE disposal_id = $1", {id});
    stock::recompute_stock_cost_for_keys(tx, old_keys);
  } else {
    rules::check_period_lock(tx, date);
    rules::check_daily_lock(tx, user, kDisposalVoucherType, id, date);
  }

  double total = 0;
  // All lines are checked and costed before the first stock write. Repeated lines of one position
  // therefore compare the same total with the same on-hand figure and take the same unit cost.
  for (auto& line : lines) {
    const auto key = line.key();
    const double need = needed[key];
    const double on_hand = stock::position_on_hand(tx, key);
    // The small tolerance absorbs binary rounding: 0.1 + 0.2 is slightly above 0.3, yet must pass
    // when 0.3 is on hand. With negative stock allowed, the shortage is accepted.
    if (need > on_hand + 1e-9 && !allow_negative) {
      auto product = master::product_code_name_unit(tx, line.product_id);
      throw AppError::bad_request("Kho " + master::warehouse_name_or_deleted(tx, line.warehouse_id) +
                                  " không đủ tồn hàng " + product.code + " – " + product.name +
                                  (line.lot ? " lô " + *line.lot : "") + " (còn " + format_quantity(on_hand) + " " +
                                  product.unit + ", xuất " + format_quantity(need) + " " + product.unit +
                                  "). Bật 'Cho phép tồn kho âm' trong Cài đặt nếu muốn.");
    }
    line.unit_cost = stock::current_unit_cost(tx, line.product_id, line.warehouse_id,
                                              line.lot ? std::optional<std::string_view>(*line.lot) : std::nullopt);
    // Both factors are in base units: 2 boxes of 12 are 24 pieces, and at 5 a piece the line costs
    // 120.
    line.line_cost = line.unit_cost * line.base_quantity;
    total += line.line_cost;
  }

  // The number, creator and creation time are left alone, so an edited document keeps its
  // identity; updated_at becomes the version that the next edit is compared with.
  if (edit) {
    tx.exec("UPDATE stock_disposals SET disposal_date = $2, warehouse_id = $3, reason = $4, total_cost = $5, note = $6, "
            "updated_at = $7 WHERE id = $1",
            {id, date, header_warehouse, r.reason, total, r.note, stamp});
  } else {
    // The number is requested after the stock checks and inside the transaction, so a request
    // refused for lack of stock does not reach the numbering. updated_at is not set, which is why
    // version reads fall back to created_at.
    number = rules::next_document_number(tx, "XH", date);
    tx.exec("INSERT INTO stock_disposals (id, disposal_no, disposal_date, warehouse_id, reason, total_cost, note, "
            "created_by, created_at) VALUES ($1,$2,$3,$4,$5,$6,$7,$8,$9)",
            {id, number, date, header_warehouse, r.reason, total, r.note, user, now});
  }
  // Starts from the old positions so that one dropped by the edit is still recomputed at the end.
  stock::KeySet touched = old_keys;
  for (const auto& line : lines) {
    // quantity is stored in base units; unit merely records how the line was entered, and
    // get_stock_disposal converts back for display.
    tx.exec("INSERT INTO stock_disposal_items (id, disposal_id, product_id, quantity, unit_cost, line_cost, lot_serial, "
            "warehouse_id, unit) VALUES ($1,$2,$3,$4,$5,$6,$7,$8,$9)",
            {new_ulid(), id, line.product_id, line.base_quantity, line.unit_cost, line.line_cost, line.lot,
             line.warehouse_id, line.stored_unit});
    // An existing position loses the quantity and keeps its average cost: 10 on hand less 4 leaves
    // 6. A position without a row gets one with a negative quantity, valued at the line's unit
    // cost. The COALESCE in the conflict target lets a NULL lot match the existing row without a
    // lot, as plain NULLs would not conflict.
    tx.exec("INSERT INTO inventory (id, product_id, warehouse_id, lot_serial, quantity, avg_cost) VALUES "
            "($1,$2,$3,$4,$5,$6) ON CONFLICT (product_id, warehouse_id, COALESCE(lot_serial, '')) DO UPDATE SET "
            "quantity = inventory.quantity + $5",
            {new_ulid(), line.product_id, line.warehouse_id, line.lot, -line.base_quantity, line.unit_cost});
    // The quantity stays positive because the movement type 'out' carries the direction. ref_type
    // and ref_id tie the row to the document, and later edits and deletions find it by them.
    tx.exec("INSERT INTO inventory_movements (id, product_id, warehouse_id, lot_serial, movement_type, quantity, "
            "unit_cost, ref_type, ref_id, created_at) VALUES ($1,$2,$3,$4,'out',$5,$6,'disposal',$7,$8)",
            {new_ulid(), line.product_id, line.warehouse_id, line.lot, line.base_quantity, line.unit_cost, id, now});
    touched.insert(line.key());
  }
  stock::recompute_stock_cost_for_keys(tx, touched);
  // Runs on edits alone, since a creation takes no snapshot. It must follow the recompute to see
  // the final stock and precede the commit so that a refusal can still stop the edit.
  if (snapshot) stock::check_future_stock(tx, *snapshot, "sửa phiếu xuất huỷ", allow_negative);
  tx.commit();
  return Value::object({{"data", Value::object({{"id", id},
                                                {"disposal_no", number},
                                                {"total_cost", show_cost ? number_or_null(total) : Value()}})}});
}

http::Response create_stock_disposal(const http::Request& req, const AppState& app) {
  auto caller = access::authenticate_request(req, app);
  auto body = json::read_body<rec::CreateDisposalRequest>(req);
  return http::Response::json(200, json::write(save_stock_disposal(app, caller.sub, body, std::nullopt)));
}

// Reads the body as a raw JSON value first, because expected_updated_at is picked out by hand and
// the rest is then converted to the same request type that creation uses.
http::Response update_stock_disposal(const http::Request& req, const AppState& app) {
  auto caller = access::authenticate_request(req, app);
  auto value = json::read_body_value(req);
  std::optional<std::int64_t> expected;
  // A missing or non-numeric value leaves expected empty. A number not held as a 64-bit integer
  // goes through a saturating conversion, since a plain cast from an out-of-range double is
  // undefined behaviour in C++.
  if (const auto* v = value.find("expected_updated_at"); v && v->is_number()) {
    if (v->is_i64())
      expected = v->as_i64();
    else
      expected = saturating_i64(v->as_f64());
  }
  auto body = json::from_value<rec::CreateDisposalRequest>(value, "Dữ liệu phiếu xuất huỷ không hợp lệ: ");
  return http::Response::json(
      200, json::write(save_stock_disposal(app, caller.sub, body, EditTarget{std::string(req.param("id")), expected})));
}

http::Response get_stock_disposal(const http::Request& req, const AppState& app) {
  auto caller = access::authenticate_request(req, app);
  auto& pool = *app.pool;
  const std::string id(req.param("id"));
  // The left join keeps the document readable when its warehouse row is gone; the name then comes
  // back as null.
  auto head = pool.query("SELECT d.id, d.disposal_no, d.disposal_date, d.warehouse_id, w.name, d.reason, d.total_cost, "
                         "d.note, COALESCE(d.updated_at, d.created_at) FROM stock_disposals d "
                         "LEFT JOIN warehouses w ON w.id = d.warehouse_id WHERE d.id = $1",
                         {id});
  if (head.empty()) throw AppError::not_found(std::string(kDisposalNotFound));
  const bool show_cost = access::can_view_finance(pool, caller.sub);
  auto h = head[0];
  std::vector<Value> items;
  // The factor is looked up from the product's current units, so it is NULL when the entered unit
  // is no longer declared with a positive factor. Ordering by id gives the lines in entry order,
  // because a save assigns them ascending ULIDs one after another.
  for (auto row : pool.query(
           "SELECT di.id, di.product_id, p.name, p.code, p.unit, NULLIF(TRIM(di.unit),'') AS entered_unit, "
           "(SELECT pu.conversion_factor FROM product_units pu WHERE pu.product_id = di.product_id AND pu.unit_name = "
           "di.unit AND pu.conversion_factor > 0 LIMIT 1), di.quantity, di.unit_cost, di.line_cost, di.lot_serial, "
           "di.warehouse_id, lw.name FROM stock_disposal_items di LEFT JOIN warehouses lw ON lw.id = di.warehouse_id "
           "LEFT JOIN products p ON p.id = di.product_id WHERE di.disposal_id = $1 ORDER BY di.id",
           {id})) {
    // Converts stored base figures to the shown unit. With factor 12, a base quantity of 24 shows
    // as 2 and a base cost of 5 as 60, so quantity times unit cost still equals the line cost of
    // 120. In the fallback to the base unit the factor is 1 and the figures stay as stored.
    auto [unit, factor] = resolve_entered_unit(row.opt_str(4), row.opt_str(5), row.opt_f64(6));
    const double base_qty = row.f64(7), base_cost = row.f64(8);
    items.push_back(Value::object({{"id", row.str(0)},
                                   {"product_id", row.str(1)},
                                   {"product_name", text_or_null(row.opt_str(2))},
                                   {"product_code", text_or_null(row.opt_str(3))},
                                   {"unit", unit},
                                   {"base_unit", text_or_null(row.opt_str(4))},
                                   {"unit_factor", number_or_null(factor)},
                                   {"quantity", number_or_null(base_qty / factor)},
                                   {"base_quantity", number_or_null(base_qty)},
                                   {"unit_cost", number_or_null(base_cost * factor)},
                                   {"base_unit_cost", number_or_null(base_cost)},
                                   {"line_cost", number_or_null(row.f64(9))},
                                   {"lot_serial", text_or_null(row.opt_str(10))},
                                   {"warehouse_id", text_or_null(row.opt_str(11))},
                                   {"line_warehouse_name", text_or_null(row.opt_str(12))}}));
  }
  // Users without finance access still get the lines, but without their cost fields; the header
  // total below is nulled by the same flag.
  if (!show_cost) access::strip_cost_fields(items, {"unit_cost", "base_unit_cost", "line_cost"});
  Value record = Value::object({{"id", h.str(0)},
                                {"disposal_no", h.str(1)},
                                {"disposal_date", h.i64(2)},
                                {"warehouse_id", h.str(3)},
                                {"warehouse_name", text_or_null(h.opt_str(4))},
                                {"reason", text_or_null(h.opt_str(5))},
                                {"total_cost", show_cost ? number_or_null(h.f64(6)) : Value()},
                                {"note", text_or_null(h.opt_str(7))},
                                {"updated_at", h.i64(8)},
                                {"items", Value(std::move(items))}});
  return http::Response::json(200, json::write(Value::object({{"data", std::move(record)}})));
}

http::Response list_stock_disposals(const http::Request& req, const AppState& app) {
  auto caller = access::authenticate_request(req, app);
  auto q = json::read_query<rec::StockDisposalListQuery>(req);
  auto& pool = *app.pool;
  // The search conditions sit inside one pair of parentheses because read_offset_page appends the
  // date bounds with AND. Without them AND would bind to the last OR branch alone, and matches on
  // the other columns would ignore the dates. The document number breaks ties between equal dates,
  // which keeps the page order stable.
  const auto page = read_offset_page(
      pool,
      {"SELECT d.id, d.disposal_no, d.disposal_date, d.warehouse_id, w.name, d.reason, d.total_cost, d.note, "
       "d.created_at",
       " FROM stock_disposals d LEFT JOIN warehouses w ON d.warehouse_id = w.id WHERE (unaccent(d.disposal_no) ILIKE "
       "unaccent($1) OR unaccent(COALESCE(d.reason,'')) ILIKE unaccent($1) OR unaccent(COALESCE(w.name,'')) ILIKE "
       "unaccent($1) OR unaccent(COALESCE(d.note,'')) ILIKE unaccent($1))",
       "d.disposal_date", " ORDER BY d.disposal_date DESC, d.disposal_no DESC"},
      like_pattern(q.search, q.q), q.from, q.to, offset_window(q.page, q.offset, q.limit));
  std::vector<Value> rows;
  for (auto row : page.rows)
    rows.push_back(Value::object({{"id", row.str(0)},
                                  {"disposal_no", row.str(1)},
                                  {"disposal_date", row.i64(2)},
                                  {"warehouse_id", row.str(3)},
                                  {"warehouse_name", text_or_null(row.opt_str(4))},
                                  {"reason", text_or_null(row.opt_str(5))},
                                  {"total_cost", number_or_null(row.f64(6))},
                                  {"note", text_or_null(row.opt_str(7))},
                                  {"created_at", row.i64(8)}}));
  if (!access::can_view_finance(pool, caller.sub)) access::strip_cost_fields(rows, {"total_cost"});
  return http::Response::json(
      200, json::write(Value::object({{"data", Value(std::move(rows))}, {"total", page.total}, {"limit", page.limit}})));
}

// Inside one transaction: the keys, their locks, the row lock, the keys again; a write-off
// changed in between is refused rather than recomputed on stale keys.
http::Response delete_stock_disposal(const http::Request& req, const AppState& app) {
  auto caller = access::authenticate_request(req, app);
  auto& pool = *app.pool;
  const std::string id(req.param("id"));
  if (pool.query("SELECT 1 FROM stock_disposals WHERE id = $1", {id}).empty())
    throw AppError::not_found(std::string(kDisposalNotFound));
  auto tx = pool.begin();
  // These keys are read before the locks because they determine which pairs to lock; they hold
  // good only once the comparison below has confirmed them.
  auto keys = stored_keys(tx, id);
  const auto locked = stock::pairs_of_keys(keys);
  stock::lock_stock_keys(tx, locked);
  // Locks the document row itself until the transaction ends, so its date and existence cannot
  // change during the checks. An empty result means the document was deleted after the first
  // lookup.
  auto rows = tx.exec("SELECT disposal_date FROM stock_disposals WHERE id = $1 FOR UPDATE", {id});
  if (rows.empty()) throw AppError::not_found(std::string(kDisposalNotFound));
  // Stricter than the edit path: the whole key sets must be equal, lots included, since these same
  // keys are recomputed below.
  if (stored_keys(tx, id) != keys) throw AppError::conflict(std::string(kDisposalChangedBeforeDelete));
  const std::int64_t date = rows[0].i64(0);
  rules::check_period_lock(tx, date);
  rules::check_daily_lock(tx, caller.sub, kDisposalVoucherType, id, date);
  // The movements must go before the recompute, which would otherwise still find this write-off
  // among the positions' movements.
  tx.exec("DELETE FROM inventory_movements WHERE ref_type = 'disposal' AND ref_id = $1", {id});
  stock::recompute_stock_cost_for_keys(tx, keys);
  tx.exec("DELETE FROM stock_disposals WHERE id = $1", {id});
  tx.commit();
  return http::Response::json(200, json::write(Value::object({{"data", Value::object({{"deleted", true}})}})));
}

}  // namespace

// The handlers have internal linkage, so this table is how the rest of the server reaches them.
// The ":id" segment is what they read through req.param("id").
std::vector<Route> stock_disposal_routes() {
  return {
      {"GET", "/api/stock-disposals", list_stock_disposals},
      {"POST", "/api/stock-disposals", create_stock_disposal},
      {"GET", "/api/stock-disposals/:id", get_stock_disposal},
      {"PUT", "/api/stock-disposals/:id", update_stock_disposal},
      {"DELETE", "/api/stock-disposals/:id", delete_stock_disposal},
  };
}

}  // namespace korvani::inventory
