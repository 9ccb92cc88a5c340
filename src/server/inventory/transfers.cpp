// Stock transfers (DC): goods leave their sources at the sources' cost and enter their targets
// at that same cost; one transfer may feed several targets from several sources.
#include <algorithm>
#include <array>
#include <cmath>
#include <map>
#include <set>

#include "server/access/authenticate.h"
#include "server/app_state.h"
#include "server/db/bind.h"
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
#include "server/master/units.h"
#include "server/rules/daily_lock.h"
#include "server/rules/numbering.h"
#include "server/rules/period_lock.h"
#include "server/stock/consumption.h"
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

constexpr std::string_view kNotFound = "Không tìm thấy phiếu điều chuyển";
constexpr std::string_view kLabel = "Phiếu điều chuyển";
// Used for the daily lock alone. The movements carry the same word as a literal in the SQL below,
// so changing it here would not change them.
constexpr std::string_view kVoucherType = "transfer";
// Shared by edit and delete, for positions that changed between the first reading of the keys and
// the row lock.
constexpr std::string_view kChangedBeforeLock = "Phiếu điều chuyển vừa được người khác sửa — tải lại rồi thử lại.";

// read_transfer_row takes these columns by position, so both must change together. There is no
// WHERE, so that the single read and the list can each append their own. The LEFT JOINs keep a
// transfer whose warehouse row is gone, with a null name.
constexpr std::string_view kHeaderQuery =
    "SELECT st.id, st.transfer_no, st.transfer_date, st.from_warehouse_id, st.to_warehouse_id, st.note, st.created_by, "
    "st.created_at, fw.name, tw.name FROM stock_transfers st LEFT JOIN warehouses fw ON st.from_warehouse_id = fw.id "
    "LEFT JOIN warehouses tw ON st.to_warehouse_id = tw.id";

// Pairs the sort names a request may use with SQL columns; the aliases are those of kHeaderQuery,
// so the two belong together.
constexpr std::array<std::pair<std::string_view, std::string_view>, 5> kTransferSorts = {{
    {"transfer_no", "st.transfer_no"},
    {"transfer_date", "st.transfer_date"},
    {"from_warehouse_name", "fw.name"},
    {"to_warehouse_name", "tw.name"},
    {"note", "st.note"},
}};

// A checked request line with its warehouses resolved. `quantity` is in the entered `unit` and
// goes to the transfer's items; `base_quantity` is what stock checks and movements use.
// `unit_cost` is per base unit and stays 0 until the save has its locks and reads the source's
// cost.
struct PreparedTransferLine {
  std::string product_id;
  std::string unit;
  std::string from_warehouse_id;
  std::string to_warehouse_id;
  std::optional<std::string> lot_serial;  // normalised
  double quantity = 0;
  double base_quantity = 0;
  double unit_cost = 0;
  // Source and target differ only in the warehouse: the lot travels with the goods. A line without
  // a lot uses "", as the stored key sets do.
  stock::StockKey source() const { return {product_id, from_warehouse_id, lot_serial.value_or("")}; }
  stock::StockKey target() const { return {product_id, to_warehouse_id, lot_serial.value_or("")}; }
};

// Turns a blank id into none, so that a header sent with empty text behaves like one left out.
// Other text is passed on unchanged.
std::optional<std::string> kept(const std::optional<std::string>& s) {
  if (!s || is_unicode_blank(*s)) return std::nullopt;
  return s;
}

// Checks and resolves the request lines without writing anything, and throws at the first line
// that fails. The result is never empty, which the save relies on when it takes warehouses from
// the first line.
std::vector<PreparedTransferLine> prepare_transfer_lines(db::Executor& ex, const rec::CreateStockTransferRequest& r) {
  if (r.items.empty()) throw AppError::bad_request("Phiếu điều chuyển phải có ít nhất 1 dòng");
  const auto header_from = kept(r.from_warehouse_id), header_to = kept(r.to_warehouse_id);
  std::vector<PreparedTransferLine> out;
  std::set<std::string> warehouses;
  for (const auto& item : r.items) {
    // Infinity is greater than 0, so the finite test is needed next to the comparison; it also
    // turns away NaN.
    if (!std::isfinite(item.quantity) || !(item.quantity > 0))
      throw AppError::bad_request("Số lượng điều chuyển phải lớn hơn 0");
    PreparedTransferLine line;
    // A line's own warehouse wins over the header's; the result is empty only when neither is
    // given. The same holds for the target below.
    line.from_warehouse_id = resolve_warehouse(item.from_warehouse_id, header_from);
    if (line.from_warehouse_id.empty()) throw AppError::bad_request("Thiếu kho xuất cho một dòng điều chuyển");
    line.to_warehouse_id = resolve_warehouse(item.to_warehouse_id, header_to);
    if (line.to_warehouse_id.empty()) throw AppError::bad_request("Thiếu kho đích cho một dòng điều chuyển");
    // Compared after the header has filled the gaps. With a header from A to B, a line that names
    // only B as its source gets B as target as well and is refused.
    if (line.from_warehouse_id == line.to_warehouse_id)
      throw AppError::bad_request("Kho nguồn và kho đích phải khác nhau");
    if (ex.run("SELECT unit FROM products WHERE id = $1", {item.product_id}).empty())
      throw AppError::bad_request("Hàng hoá trên phiếu điều chuyển không tồn tại");
    auto unit = stock::resolve_line_unit(ex, item.product_id, item.unit);
    line.product_id = item.product_id;
    line.unit = unit.unit;
    line.quantity = item.quantity;
    // Two of a unit that holds 12 base units become 24 here. The whole-number check that follows
    // looks at this converted amount, not at the one entered.
    line.base_quantity = stock::line_base_quantity(item.quantity, unit);
    stock::check_whole_base_quantity(ex, unit.base_unit, line.base_quantity);
    line.lot_serial = stock::normalize_lot(item.lot_serial);
    // A set, so a warehouse used by many lines is looked up once, after the loop.
    warehouses.insert(line.from_warehouse_id);
    warehouses.insert(line.to_warehouse_id);
    out.push_back(std::move(line));
  }
  require_warehouses_exist(ex, warehouses);
  return out;
}

// What the lines take from each source position against what it holds before the transfer's
// own movements: goods a line brings in are not sent on by another line of the same transfer.
void check_transfer_stock(db::Executor& ex, const std::vector<PreparedTransferLine>& lines, bool allow_negative) {
  // With negative stock allowed, nothing is read at all.
  if (allow_negative) return;
  // Needs are added up per source before comparing. Two lines of 6 from a position holding 10
  // would each pass alone; together they need 12 and are refused.
  std::map<stock::StockKey, double> needs;
  for (const auto& line : lines) needs[line.source()] += line.base_quantity;
  for (const auto& [key, need] : needs) {
    const double on_hand = stock::position_on_hand(ex, key);
    // The small margin absorbs floating-point error: 0.1 + 0.2 comes to slightly more than 0.3,
    // and must still pass against a stock of 0.3.
    if (!(need > on_hand + 1e-9)) continue;
    auto product = master::product_code_name_unit(ex, key.product_id);
    throw AppError::bad_request("Kho " + master::warehouse_name_or_deleted(ex, key.warehouse_id) +
                                " không đủ tồn cho hàng " + product.code + " – " + product.name +
                                (key.lot_serial.empty() ? "" : " lô " + key.lot_serial) + " (còn " +
                                format_quantity(on_hand) + " " + product.unit + ", cần " + format_quantity(need) + " " +
                                product.unit + "). Bật 'Cho phép tồn kho âm' trong Cài đặt nếu muốn.");
  }
}

// Fills the header fields only. `items` is left as it is, so the list pays for no line query per
// row; read_transfer adds the lines itself.
rec::StockTransferRecord read_transfer_row(const db::Row& row) {
  rec::StockTransferRecord t;
  t.id = row.str(0);
  t.transfer_no = row.str(1);
  t.transfer_date = row.i64(2);
  t.from_warehouse_id = row.str(3);
  t.to_warehouse_id = row.str(4);
  t.note = row.opt_str(5);
  t.created_by = row.opt_str(6);
  t.created_at = row.i64(7);
  t.from_warehouse_name = row.opt_str(8);
  t.to_warehouse_name = row.opt_str(9);
  return t;
}

// Each record is built by position, so the order of the selected columns has to follow the order
// of the record's fields. Names come through LEFT JOINs and are absent when the product or
// warehouse is gone.
std::vector<rec::StockTransferItemRecord> load_transfer_items(db::Executor& ex, const std::string& id) {
  std::vector<rec::StockTransferItemRecord> out;
  for (auto row : ex.run("SELECT i.id, i.transfer_id, i.product_id, p.name, p.code, i.unit, i.quantity, i.lot_serial, "
                         "i.from_warehouse_id, fw.name, i.to_warehouse_id, tw.name FROM stock_transfer_items i LEFT JOIN "
                         "products p ON i.product_id = p.id LEFT JOIN warehouses fw ON i.from_warehouse_id = fw.id LEFT "
                         "JOIN warehouses tw ON i.to_warehouse_id = tw.id WHERE i.transfer_id = $1 ORDER BY i.id",
                         {id}))
    out.push_back({row.str(0), row.str(1), row.str(2), row.opt_str(3), row.opt_str(4), row.str(5), row.f64(6),
                   row.opt_str(7), row.opt_str(8), row.opt_str(9), row.opt_str(10), row.opt_str(11)});
  return out;
}

// Takes any executor: the detail route passes the pool, while the save passes its open transaction
// to see rows not yet committed.
std::optional<rec::StockTransferRecord> read_transfer(db::Executor& ex, const std::string& id) {
  auto rows = ex.run(std::string(kHeaderQuery) + " WHERE st.id = $1", {id});
  if (rows.empty()) return std::nullopt;
  auto t = read_transfer_row(rows[0]);
  t.items = load_transfer_items(ex, id);
  return t;
}

// The transfer is already JSON once written, so it is only wrapped in text here.
std::string data_text(const rec::StockTransferRecord& t) { return "{\"data\":" + json::write(t) + "}"; }

// Creates a transfer, or replaces the one named by `edit_id`. Lines are checked first, then the
// positions are locked; an edit takes its old movements out, costs are read, and the new rows go
// in before every touched position is recomputed. All writes share one transaction, so a refusal
// at any step leaves the stored transfer as it was. Returns the finished JSON text.
std::string save_stock_transfer(const AppState& app, const std::string& user, const rec::CreateStockTransferRequest& r,
                                const std::optional<std::string>& edit_id) {
  auto& pool = *app.pool;
  // An unknown id is refused before the lines are looked at or any lock is taken.
  if (edit_id && pool.query("SELECT 1 FROM stock_transfers WHERE id = $1", {*edit_id}).empty())
    throw AppError::not_found(std::string(kNotFound));
  auto lines = prepare_transfer_lines(pool, r);
  const bool allow_negative = db::get_config_flag(pool, "allow_negative_stock", false);
  const auto now = unix_now();
  const std::string id = edit_id ? *edit_id : new_ulid();

  auto tx = pool.begin();
  // A first reading, only to learn which positions to lock; it is repeated once the row is locked.
  // A new transfer has no stored movements.
  stock::KeySet stored = edit_id ? movement_keys(tx, "transfer", id) : stock::KeySet{};
  // Targets are locked with the sources, so no concurrent document rewrites a target meanwhile.
  stock::PairSet locked = stock::pairs_of_keys(stored);
  // Locks are per product and warehouse, without the lot, so two lots of one product in one
  // warehouse share a lock.
  for (const auto& line : lines) {
    locked.insert({line.product_id, line.from_warehouse_id});
    locked.insert({line.product_id, line.to_warehouse_id});
  }
  stock::lock_stock_keys(tx, locked);

  // A create without a date is dated now. An edit replaces this value below, so that leaving the
  // date out keeps the stored one.
  std::int64_t date = r.transfer_date.value_or(now);
  std::optional<stock::StockSnapshot> snapshot;
  if (edit_id) {
    lock_row_for_update(tx, "stock_transfers", id, kLabel);
    stored = movement_keys(tx, "transfer", id);
    // Another edit may have moved the transfer to other positions before the row lock was gained.
    // Going on would rewrite stock that is not locked here. The delete is stricter and refuses any
    // change in the keys.
    require_keys_locked(stored, locked, kChangedBeforeLock);
    const std::int64_t stored_date = tx.exec("SELECT transfer_date FROM stock_transfers WHERE id = $1", {id})[0].i64(0);
    date = r.transfer_date.value_or(stored_date);
    // Both dates count, because an edit changes stock on each. Moving a transfer from 31 March to
    // 2 April takes movements out of March, so a closed March must refuse it even when April is
    // open.
    rules::check_period_lock(tx, stored_date);
    rules::check_period_lock(tx, date);
    rules::check_daily_lock(tx, user, kVoucherType, id, stored_date);
    // The stored date has just passed the same check, so it is not repeated when the date stays.
    if (date != stored_date) rules::check_daily_lock(tx, user, kVoucherType, id, date);
    // Covers the positions the transfer leaves as well as those it moves to; either kind can run
    // short later through an edit. The snapshot must be taken before the old movements go.
    stock::KeySet guard = stored;
    for (const auto& line : lines) {
      guard.insert(line.source());
      guard.insert(line.target());
    }
    snapshot = stock::take_stock_snapshot(tx, guard);
    tx.exec("DELETE FROM inventory_movements WHERE ref_type = 'transfer' AND ref_id = $1", {id});
    tx.exec("DELETE FROM stock_transfer_items WHERE transfer_id = $1", {id});
    // Puts the stock back to what it would be without this transfer, so the check below does not
    // count its old quantities against it. If a source shows 6 after this transfer took 4, it is
    // back at 10 here, and an edit to 8 passes.
    stock::recompute_stock_cost_for_keys(tx, stored);
    check_transfer_stock(tx, lines, allow_negative);
  } else {
    // The positions are already locked, so the stock found here cannot be taken by another
    // document that uses the same locks before this one commits.
    rules::check_period_lock(tx, date);
    check_transfer_stock(tx, lines, allow_negative);
    rules::check_daily_lock(tx, user, kVoucherType, id, date);
  }

  // Every line leaves at its source's cost before any movement of this transfer, as the replay
  // books a document's outs before its ins at one position.
  for (auto& line : lines)
    line.unit_cost =
        stock::current_unit_cost(tx, line.product_id, line.from_warehouse_id,
                                 line.lot_serial ? std::optional<std::string_view>(*line.lot_serial) : std::nullopt);

  // The header stores a warehouse on each side even when the request named none: the first line's
  // then stands in. Other lines may still differ from it.
  const std::string header_from = kept(r.from_warehouse_id).value_or(lines.front().from_warehouse_id);
  const std::string header_to = kept(r.to_warehouse_id).value_or(lines.front().to_warehouse_id);
  if (edit_id) {
    // Number, author and creation time are left alone, so an edited transfer keeps its identity.
    tx.exec("UPDATE stock_transfers SET transfer_date = $1, from_warehouse_id = $2, to_warehouse_id = $3, note = $4 "
            "WHERE id = $5",
            {date, header_from, header_to, r.note, id});
  } else {
    // Drawn inside the transaction and after all the checks above, so a transfer they refuse asks
    // for no number.
    const auto number = rules::next_document_number(tx, "DC", date);
    tx.exec("INSERT INTO stock_transfers (id, transfer_no, transfer_date, from_warehouse_id, to_warehouse_id, note, "
            "created_by, created_at) VALUES ($1,$2,$3,$4,$5,$6,$7,$8)",
            {id, number, date, header_from, header_to, r.note, user, now});
  }
  // Starts from the old positions, so one that the edit no longer uses is recomputed too. For a
  // new transfer the set starts empty.
  stock::KeySet touched = stored;
  for (const auto& line : lines) {
    // The item keeps the quantity and unit as entered, for display; only the movements below carry
    // base units. On an edit the old items were deleted, so the lines get new ids.
    tx.exec("INSERT INTO stock_transfer_items (id, transfer_id, product_id, unit, quantity, lot_serial, "
            "from_warehouse_id, to_warehouse_id) VALUES ($1,$2,$3,$4,$5,$6,$7,$8)",
            {new_ulid(), id, line.product_id, line.unit, line.quantity, line.lot_serial, line.from_warehouse_id,
             line.to_warehouse_id});
    // One line makes two movements that differ only in type and warehouse. With 24 base units at
    // cost 5, 120 leaves the source and the same 120 enters the target, so the transfer itself
    // creates no value.
    for (const auto& [type, warehouse] : {std::pair<const char*, const std::string*>{"out", &line.from_warehouse_id},
                                          std::pair<const char*, const std::string*>{"in", &line.to_warehouse_id}})
      tx.exec("INSERT INTO inventory_movements (id, product_id, warehouse_id, lot_serial, movement_type, quantity, "
              "unit_cost, ref_type, ref_id, created_at) VALUES ($1,$2,$3,$4,$5,$6,$7,'transfer',$8,$9)",
              {new_ulid(), line.product_id, *warehouse, line.lot_serial, type, line.base_quantity, line.unit_cost, id,
               now});
    touched.insert(line.source());
    touched.insert(line.target());
  }
  // Runs once, after every line is written. Recomputing inside the loop would work on a
  // half-written transfer.
  stock::recompute_stock_cost_for_keys(tx, touched);
  // Compares against the state from before the edit. It needs the recomputed positions, and has to
  // come before the commit so that a refusal still undoes everything.
  if (snapshot) stock::check_future_stock(tx, *snapshot, "sửa phiếu điều chuyển", allow_negative);
  // Read back through the transaction, so the answer holds the stored rows with their joined
  // names. The row was inserted or locked above, so a result is there to unwrap.
  auto answer = read_transfer(tx, id);
  tx.commit();
  return data_text(*answer);
}

http::Response create_stock_transfer(const http::Request& req, const AppState& app) {
  auto caller = access::authenticate_request(req, app);
  auto body = json::read_body<rec::CreateStockTransferRequest>(req);
  return http::Response::json(200, save_stock_transfer(app, caller.sub, body, std::nullopt));
}

// Takes the same body as create and replaces the whole set of lines: a line missing from the
// request is gone afterwards.
http::Response update_stock_transfer(const http::Request& req, const AppState& app) {
  auto caller = access::authenticate_request(req, app);
  auto body = json::read_body<rec::CreateStockTransferRequest>(req);
  return http::Response::json(200, save_stock_transfer(app, caller.sub, body, std::string(req.param("id"))));
}

http::Response get_stock_transfer(const http::Request& req, const AppState& app) {
  access::authenticate_request(req, app);
  auto t = read_transfer(*app.pool, std::string(req.param("id")));
  if (!t) throw AppError::not_found(std::string(kNotFound));
  return http::Response::json(200, data_text(*t));
}

// Builds one filter text and one parameter list, runs the count with them, then adds order and
// paging for the rows. Rows carry header fields only, without their items.
http::Response list_stock_transfers(const http::Request& req, const AppState& app) {
  access::authenticate_request(req, app);
  auto q = json::read_query<rec::StockTransferListQuery>(req);
  const auto [page, limit, offset] = page_window(q.page, q.limit, 20, 100);
  std::string filter;
  db::Params params;
  // Adds a value to `params` and gives back its placeholder, so request values never enter the SQL
  // text. With a source warehouse and a start date set, those are $1 and $2, and limit and offset
  // become $3 and $4.
  auto next = [&](db::Param p) { return db::bind_param(params, std::move(p)); };
  if (q.from_warehouse_id) filter += " AND st.from_warehouse_id = " + next(*q.from_warehouse_id);
  if (q.to_warehouse_id) filter += " AND st.to_warehouse_id = " + next(*q.to_warehouse_id);
  if (q.from_date) filter += " AND st.transfer_date >= " + next(*q.from_date);
  if (q.to_date) filter += " AND st.transfer_date <= " + next(*q.to_date);
  if (q.search) {
    // A search of nothing but spaces adds no condition. Otherwise one placeholder serves all four
    // columns.
    if (auto t = trimmed(*q.search); !t.empty()) {
      filter += unaccent_contains_any(
          next(t), {"st.transfer_no", "COALESCE(fw.name,'')", "COALESCE(tw.name,'')", "COALESCE(st.note,'')"});
    }
  }
  auto& pool = *app.pool;
  // The count needs the same joins and aliases as kHeaderQuery, because the search condition
  // refers to fw and tw.
  const auto total = pool.query("SELECT COUNT(*) FROM stock_transfers st LEFT JOIN warehouses fw ON "
                                "st.from_warehouse_id = fw.id LEFT JOIN warehouses tw ON st.to_warehouse_id = tw.id "
                                "WHERE 1=1" +
                                    filter,
                                params)[0]
                         .i64(0);
  const std::string order =
      order_by_sql(q.sort_by, q.sort_dir, kTransferSorts, "ORDER BY st.transfer_date DESC, st.transfer_no DESC");
  std::string sql = std::string(kHeaderQuery) + " WHERE 1=1" + filter + " " + order;
  // Bound only after the count has run: PostgreSQL rejects a statement that is given more
  // parameters than it uses.
  sql += " LIMIT " + next(limit);
  sql += " OFFSET " + next(offset);
  std::vector<rec::StockTransferRecord> rows;
  for (auto row : pool.query(sql, params)) rows.push_back(read_transfer_row(row));
  std::string out = "{\"data\":[";
  // The comma goes before every row but the first, so an empty page gives a valid empty array.
  for (std::size_t i = 0; i < rows.size(); ++i) out += (i ? "," : "") + json::write(rows[i]);
  out += "],\"limit\":" + std::to_string(limit) + ",\"page\":" + std::to_string(page) +
         ",\"total\":" + std::to_string(total) + "}";
  return http::Response::json(200, out);
}

// Follows the same order as an edit: lock the positions, lock the row, check the dates, take the
// snapshot, remove the movements, recompute. Only then are the document's own rows deleted.
http::Response delete_stock_transfer(const http::Request& req, const AppState& app) {
  auto caller = access::authenticate_request(req, app);
  auto& pool = *app.pool;
  const std::string id(req.param("id"));
  if (pool.query("SELECT 1 FROM stock_transfers WHERE id = $1", {id}).empty())
    throw AppError::not_found(std::string(kNotFound));
  const bool allow_negative = db::get_config_flag(pool, "allow_negative_stock", false);
  auto tx = pool.begin();
  auto keys = movement_keys(tx, "transfer", id);
  const auto locked = stock::pairs_of_keys(keys);
  stock::lock_stock_keys(tx, locked);
  lock_row_for_update(tx, "stock_transfers", id, kLabel);
  // The locks were chosen from the first reading. If the movements now touch other positions, the
  // delete stops with a conflict and has changed nothing.
  if (movement_keys(tx, "transfer", id) != keys) throw AppError::conflict(std::string(kChangedBeforeLock));
  const std::int64_t date = tx.exec("SELECT transfer_date FROM stock_transfers WHERE id = $1", {id})[0].i64(0);
  rules::check_period_lock(tx, date);
  rules::check_daily_lock(tx, caller.sub, kVoucherType, id, date);
  auto snapshot = stock::take_stock_snapshot(tx, keys);
  tx.exec("DELETE FROM inventory_movements WHERE ref_type = 'transfer' AND ref_id = $1", {id});
  // Source and target are both among the keys, so goods return to the one and leave the other in
  // the same step.
  stock::recompute_stock_cost_for_keys(tx, keys);
  // Taking a transfer back can leave its target short when the goods have since moved on, which is
  // why a delete is checked too.
  stock::check_future_stock(tx, snapshot, "xoá phiếu điều chuyển", allow_negative);
  // Items go before the header they refer to.
  tx.exec("DELETE FROM stock_transfer_items WHERE transfer_id = $1", {id});
  tx.exec("DELETE FROM stock_transfers WHERE id = $1", {id});
  tx.commit();
  return http::Response::json(200, json::write(Value::object({{"message", "Đã xoá phiếu điều chuyển"}})));
}

// Read-only. The header lookup serves both to refuse an unknown id and to get the transfer's
// target warehouse.
http::Response get_stock_transfer_consumption(const http::Request& req, const AppState& app) {
  access::authenticate_request(req, app);
  auto& pool = *app.pool;
  const std::string id(req.param("id"));
  auto head = pool.query("SELECT to_warehouse_id FROM stock_transfers WHERE id = $1", {id});
  if (head.empty()) throw AppError::not_found(std::string(kNotFound));
  // The line query selects each line's own target warehouse; the header's is passed separately as
  // the last argument. The columns are handed over by position, so their order matters.
  auto data = stock::document_lot_consumption(
      pool, "transfer", id,
      "SELECT id, product_id, unit, quantity, lot_serial, to_warehouse_id FROM stock_transfer_items WHERE "
      "transfer_id = $1 ORDER BY id",
      head[0].str(0));
  return http::Response::json(200, json::write(Value::object({{"data", std::move(data)}})));
}

}  // namespace

// As with the stocktakes, every handler authenticates for itself, and those under :id read the
// parameter by that name.
std::vector<Route> stock_transfer_routes() {
  return {
      {"GET", "/api/stock-transfers", list_stock_transfers},
      {"POST", "/api/stock-transfers", create_stock_transfer},
      {"GET", "/api/stock-transfers/:id", get_stock_transfer},
      {"PUT", "/api/stock-transfers/:id", update_stock_transfer},
      {"DELETE", "/api/stock-transfers/:id", delete_stock_transfer},
      {"GET", "/api/stock-transfers/:id/consumption", get_stock_transfer_consumption},
  };
}

}  // namespace korvani::inventory
