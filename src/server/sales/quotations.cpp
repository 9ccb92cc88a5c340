// Quotations (BG): a priced offer to one customer that moves no stock and no money. The list,
// the detail, creation, edit and deletion; conversion into a sale order has its own file.
#include <cmath>

#include "server/access/authenticate.h"
#include "server/app_state.h"
#include "server/db/pool.h"
#include "server/error.h"
#include "server/handlers/common.h"
#include "server/ids.h"
#include "server/json/json.h"
#include "server/master/references.h"
#include "server/rules/numbering.h"
#include "server/sales/quotation_rules.h"
#include "server/sales/routes.h"
#include "server/stock/blockers.h"
#include "server/stock/line_rules.h"
#include "server/text.h"
#include "server/time.h"

namespace korvani::sales {
namespace {

namespace quote_rec = api::quotations;
using json::Value;

constexpr std::string_view kQuotationGone = "Báo giá không tồn tại (có thể đã bị xoá)";
// Rows per page when the query gives no limit, and the cap handed to page_window.
constexpr std::int64_t kQuotationDefaultLimit = 50, kQuotationMaxLimit = 200;

// Turns an empty optional into a JSON null, so the key stays in the answer instead of
// disappearing.
template <class T>
Value or_null(const std::optional<T>& v) {
  return v ? Value(*v) : Value();
}

std::optional<std::string> trimmed_text_or_none(const std::optional<std::string>& s) {
  if (!s || trimmed(*s).empty()) return std::nullopt;
  return trimmed(*s);
}

// An unknown customer and an inactive one give the same not-found error, because the count is 0
// for both.
void require_active_customer(db::Executor& ex, const std::string& id) {
  if (ex.run("SELECT COUNT(*) FROM customers WHERE id = $1 AND is_active = TRUE", {id})[0].i64(0) == 0)
    throw AppError::not_found("Khách hàng không tồn tại hoặc đã ngừng giao dịch");
}

// The unit every line is stored in: one the product declares (the base unit when blank). An
// unknown product or unit is refused here, never by a foreign key or booked as sent.
std::vector<std::string> resolve_units(db::Executor& ex, const std::vector<quote_rec::QuotationItemDto>& items) {
  // One unit per item in item order, as insert_quotation_items reads units by the item's index.
  std::vector<std::string> out;
  for (const auto& line : items)
    out.push_back(stock::resolve_line_unit(ex, line.product_id, line.unit).unit);
  return out;
}

// Writes the lines of one quotation inside the caller's transaction. The items, units and totals
// must come from the same list, because the three are joined by index alone.
void insert_quotation_items(db::Tx& tx, const std::string& quotation_id,
                            const std::vector<quote_rec::QuotationItemDto>& items,
                            const std::vector<std::string>& units, const QuotationTotals& totals) {
  for (std::size_t k = 0; k < items.size() && k < totals.lines.size(); ++k) {
    const auto& line = items[k];
    const auto& a = totals.lines[k];
    // The discount and VAT amounts come from the priced line, while quantity and unit price are
    // stored as sent. Each row gets a fresh id, and a missing VAT percentage becomes 0.
    tx.exec("INSERT INTO quotation_items (id, quotation_id, product_id, unit, quantity, unit_price, discount_pct, "
            "discount_amount, vat_pct, vat_amount, line_total, sort_order) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, "
            "$10, $11, $12)",
            {new_ulid(), quotation_id, line.product_id, units[k], line.quantity, line.unit_price, a.discount_pct,
             a.discount_amount, line.vat_pct.value_or(0), a.vat_amount, a.line_total,
             line.sort_order.value_or(static_cast<std::int32_t>(k))});
  }
}

// Wraps the payload under "data". The list builds its own answer because it adds total and limit
// beside that key.
http::Response answer(Value data) {
  return http::Response::json(200, json::write(Value::object({{"data", std::move(data)}})));
}

// ---- list ----

http::Response list_quotations(const http::Request& req, const AppState& app) {
  // The result is not used, but the call must come first: it turns away a request that does not
  // authenticate before the query is read.
  access::authenticate_request(req, app);
  auto q = json::read_query<quote_rec::QuotationListQuery>(req);
  auto& pool = *app.pool;
  auto window = page_window(q.page, q.limit, kQuotationDefaultLimit, kQuotationMaxLimit);
  // A raw offset counts only without a page. With page = 3 and offset = 10 the offset is ignored;
  // with offset = 10 alone the rows start after the first ten.
  if (!q.page && q.offset && *q.offset > 0) window.offset = *q.offset;
  const auto pattern = like_pattern(q.search ? std::optional<std::string_view>(*q.search) : std::nullopt,
                                    q.q ? std::optional<std::string_view>(*q.q) : std::nullopt);
  const auto now = unix_now();
  // Comparing valid_until with the start of today gives the same split as
  // effective_quotation_status. A quotation valid until 08:00 today is still open at 17:00 in
  // both, and expired in both from midnight on.
  const auto today = business_day_start(now);
  // The search pattern is $1 and is used four times in the WHERE text, so it must stay the first
  // parameter.
  db::Params params{pattern};
  // Appends the value first and then returns its placeholder, so the number always matches its
  // place: the first call after the pattern returns "$2".
  auto bind = [&](db::Param p) {
    params.push_back(std::move(p));
    return "$" + std::to_string(params.size());
  };
  std::string where =
      " WHERE (unaccent(q.quote_no) ILIKE unaccent($1) OR unaccent(c.name) ILIKE unaccent($1) OR "
      "unaccent(COALESCE(c.code, '')) ILIKE unaccent($1) OR unaccent(COALESCE(q.note, '')) ILIKE unaccent($1))";
  // "open" and "expired" are two halves of the stored status "open", split by the validity date.
  // Any other non-empty status is compared with the column as it is, and an empty one filters
  // nothing.
  const auto status = q.status.value_or("");
  if (status == "open")
    where += " AND q.status = 'open' AND (q.valid_until IS NULL OR q.valid_until >= " + bind(today) + ")";
  else if (status == "expired")
    where += " AND q.status = 'open' AND q.valid_until IS NOT NULL AND q.valid_until < " + bind(today);
  else if (!status.empty())
    where += " AND q.status = " + bind(status);
  // Both ends are included and compared in seconds, so a client that wants a whole last day must
  // send its last second.
  if (q.from) where += " AND q.quote_date >= " + bind(*q.from);
  if (q.to) where += " AND q.quote_date <= " + bind(*q.to);
  constexpr std::string_view kFrom = " FROM quotations q JOIN customers c ON c.id = q.customer_id";
  // The count runs before LIMIT and OFFSET are bound; at this point params holds just the values
  // that the WHERE text names. The conditions use only q and c, so the other joins are not needed.
  const auto total = pool.query("SELECT COUNT(*)" + std::string(kFrom) + where, params)[0].i64(0);
  // The columns are read by position below, so a column added or moved here shifts the indexes in
  // the loop. The LEFT JOINs keep quotations without a salesperson, warehouse or sale order. The
  // quotation number breaks ties between equal dates, which keeps pages steady.
  std::string sql = "SELECT q.id, q.quote_no, q.quote_date, q.customer_id, c.name, q.employee_id, u.full_name, "
                    "q.warehouse_id, w.name, q.valid_until, q.subtotal, q.discount_total, q.vat_total, q.total, "
                    "q.status, q.converted_sale_id, so.order_no, q.note, q.created_at, q.updated_at" +
                    std::string(kFrom) +
                    " LEFT JOIN local_users u ON u.id = q.employee_id LEFT JOIN warehouses w ON w.id = q.warehouse_id "
                    "LEFT JOIN sale_orders so ON so.id = q.converted_sale_id" +
                    where + " ORDER BY q.quote_date DESC, q.quote_no DESC";
  sql += " LIMIT " + bind(window.limit);
  sql += " OFFSET " + bind(window.offset);
  Value::Array rows;
  for (auto row : pool.query(sql, params)) {
    const auto valid_until = row.opt_i64(9);
    // The status shown is worked out with the same now for all rows, the one that the filter's
    // start of day came from. A row listed under "expired" is therefore also labelled "expired".
    rows.push_back(Value::object({{"id", row.str(0)},
                                  {"quote_no", row.str(1)},
                                  {"quote_date", row.i64(2)},
                                  {"customer_id", row.str(3)},
                                  {"customer_name", row.str(4)},
                                  {"employee_id", or_null(row.opt_str(5))},
                                  {"employee_name", or_null(row.opt_str(6))},
                                  {"warehouse_id", or_null(row.opt_str(7))},
                                  {"warehouse_name", or_null(row.opt_str(8))},
                                  {"valid_until", or_null(valid_until)},
                                  {"subtotal", row.f64(10)},
                                  {"discount_total", row.f64(11)},
                                  {"vat_total", row.f64(12)},
                                  {"total", row.f64(13)},
                                  {"status", effective_quotation_status(row.str(14), valid_until, now)},
                                  {"converted_sale_id", or_null(row.opt_str(15))},
                                  {"converted_sale_no", or_null(row.opt_str(16))},
                                  {"note", or_null(row.opt_str(17))},
                                  {"created_at", row.i64(18)},
                                  {"updated_at", row.i64(19)}}));
  }
  return http::Response::json(
      200, json::write(Value::object({{"data", Value(std::move(rows))}, {"total", total}, {"limit", window.limit}})));
}

// ---- detail ----

http::Response get_quotation(const http::Request& req, const AppState& app) {
  access::authenticate_request(req, app);
  auto& pool = *app.pool;
  const std::string id(req.param("id"));
  // Read by position, in an order that differs from the list's: here valid_until is column 7 and
  // status is column 12.
  auto rows = pool.query("SELECT q.id, q.quote_no, q.quote_date, q.customer_id, c.name, q.employee_id, "
                         "q.warehouse_id, q.valid_until, q.subtotal, q.discount_total, q.vat_total, q.total, q.status, "
                         "q.updated_at, q.created_at, q.converted_sale_id, q.note FROM quotations q JOIN customers c "
                         "ON c.id = q.customer_id WHERE q.id = $1",
                         {id});
  if (rows.empty()) throw AppError::not_found(std::string(kQuotationGone));
  const auto row = rows[0];
  const auto valid_until = row.opt_i64(7);
  Value::Array items;
  // The LEFT JOIN keeps a line whose product row is not found; its code and name are then null
  // while the stored amounts still show.
  for (auto line : pool.query("SELECT qi.id, qi.product_id, p.code, p.name, qi.unit, qi.quantity, qi.unit_price, "
                              "qi.discount_pct, qi.discount_amount, qi.vat_pct, qi.vat_amount, qi.line_total, "
                              "qi.sort_order FROM quotation_items qi LEFT JOIN products p ON p.id = qi.product_id "
                              "WHERE qi.quotation_id = $1 ORDER BY qi.sort_order",
                              {id}))
    items.push_back(Value::object({{"id", line.str(0)},
                                   {"product_id", line.str(1)},
                                   {"product_code", or_null(line.opt_str(2))},
                                   {"product_name", or_null(line.opt_str(3))},
                                   {"unit", line.str(4)},
                                   {"quantity", line.f64(5)},
                                   {"unit_price", line.f64(6)},
                                   {"discount_pct", line.f64(7)},
                                   {"discount_amount", line.f64(8)},
                                   {"vat_pct", line.f64(9)},
                                   {"vat_amount", line.f64(10)},
                                   {"line_total", line.f64(11)},
                                   {"sort_order", line.i64(12)}}));
  return answer(Value::object({{"id", row.str(0)},
                               {"quote_no", row.str(1)},
                               {"quote_date", row.i64(2)},
                               {"customer_id", row.str(3)},
                               {"customer_name", row.str(4)},
                               {"employee_id", or_null(row.opt_str(5))},
                               {"warehouse_id", or_null(row.opt_str(6))},
                               {"valid_until", or_null(valid_until)},
                               {"subtotal", row.f64(8)},
                               {"discount_total", row.f64(9)},
                               {"vat_total", row.f64(10)},
                               {"total", row.f64(11)},
                               {"status", effective_quotation_status(row.str(12), valid_until, unix_now())},
                               {"updated_at", row.i64(13)},
                               {"created_at", row.i64(14)},
                               {"converted_sale_id", or_null(row.opt_str(15))},
                               {"note", or_null(row.opt_str(16))},
                               {"items", Value(std::move(items))}}));
}

// ---- create ----

http::Response create_quotation(const http::Request& req, const AppState& app) {
  // Checks the lines and the customer before the transaction begins, then tests references,
  // resolves units, takes a number and writes header and lines in one transaction. The answer
  // carries the new id and the number.
  auto caller = access::authenticate_request(req, app);
  const auto r = json::read_body<quote_rec::CreateQuotationRequest>(req);
  auto& pool = *app.pool;
  validate_quotation_lines(r.items);
  require_active_customer(pool, r.customer_id);
  const auto now = unix_now();
  // The same date goes into the row and into the numbering call, so a back-dated quotation is
  // numbered by its own date and not by today's.
  const auto quote_date = r.quote_date.value_or(now);
  const auto totals = compute_quotation_totals(r.items);
  const auto id = new_ulid();
  // A blank salesperson or warehouse is none, as on edit.
  const auto employee = trimmed_text_or_none(r.employee_id);
  const auto warehouse = trimmed_text_or_none(r.warehouse_id);

  auto tx = pool.begin();
  // Runs with the trimmed ids, the same values that the INSERT stores.
  master::require_reference(tx, master::Reference::user, employee);
  master::require_reference(tx, master::Reference::warehouse, warehouse);
  // Resolved before the number is taken and before any insert, so an unknown product or unit stops
  // the creation early.
  const auto units = resolve_units(tx, r.items);
  const auto number = rules::next_document_number(tx, "BG", quote_date);
  // $14 fills both created_at and updated_at, so a new quotation starts with equal stamps. The
  // status is the literal 'open'; "expired" is never written here, only derived on reading.
  tx.exec("INSERT INTO quotations (id, quote_no, quote_date, customer_id, employee_id, warehouse_id, valid_until, "
          "subtotal, discount_total, vat_total, total, status, note, created_by, created_at, updated_at) VALUES ($1, "
          "$2, $3, $4, $5, $6, $7, $8, $9, $10, $11, 'open', $12, $13, $14, $14)",
          {id, number, quote_date, r.customer_id, employee, warehouse, r.valid_until, totals.subtotal,
           totals.discount_total, totals.vat_total, totals.total(), r.note, caller.sub, now});
  insert_quotation_items(tx, id, r.items, units, totals);
  // Header and lines become visible together; an error thrown before this point leaves without a
  // commit.
  tx.commit();
  return answer(Value::object({{"id", id}, {"quote_no", number}}));
}

// ---- edit ----

// A converted quotation belongs to its sale order: refused before any version test.
void refuse_converted(db::Executor& ex, const std::string& quote_no, const std::optional<std::string>& sale_id) {
  // Throws on both paths, so the caller does not continue. Without a sale id, or when that order
  // is no longer found, the message names the quotation alone; otherwise the error also carries a
  // reference to the order.
  auto sale = sale_id ? ex.run("SELECT id, order_no FROM sale_orders WHERE id = $1", {*sale_id}) : db::Result();
  if (sale.empty())
    throw AppError::bad_request("Báo giá " + quote_no + " đã chuyển thành đơn bán, không sửa được");
  throw AppError::blocked("Báo giá " + quote_no + " đã chuyển thành đơn bán [" + sale[0].str(1) +
                              "], không sửa được",
                          {stock::make_doc_ref("sale", sale[0].str(0), sale[0].str(1))});
}

// Validates the body first, then locks the row, tests status and version, merges the sent fields
// with the stored ones and writes. Fields left out keep their stored values, and lines and totals
// change only when items are sent.
http::Response update_quotation(const http::Request& req, const AppState& app) {
  access::authenticate_request(req, app);
  const std::string id(req.param("id"));
  const auto r = json::read_body<quote_rec::UpdateQuotationRequest>(req);
  auto& pool = *app.pool;
  const auto now = unix_now();
  if (r.items) validate_quotation_lines(*r.items);
  // A customer id blank after trimming is taken as not sent: the stored customer stays.
  const auto customer = trimmed_text_or_none(r.customer_id) ? r.customer_id : std::nullopt;
  // Tested only when a customer is sent, so a quotation whose customer has since become inactive
  // can still be edited. Trimming just decides whether the id is blank; the id goes on as sent.
  if (customer) require_active_customer(pool, *customer);

  auto tx = pool.begin();
  // FOR UPDATE holds the row until the transaction ends. Without it two edits could both pass the
  // version test on the same updated_at, and the later one would overwrite the earlier.
  auto rows = tx.exec("SELECT status, quote_no, updated_at, employee_id, warehouse_id, valid_until, note, "
                      "converted_sale_id FROM quotations WHERE id = $1 FOR UPDATE",
                      {id});
  if (rows.empty()) throw AppError::not_found(std::string(kQuotationGone));
  const auto row = rows[0];
  const auto quote_no = row.str(1);
  if (row.str(0) == "converted") refuse_converted(tx, quote_no, row.opt_str(7));
  const auto stored_stamp = row.i64(2);
  if (r.expected_updated_at && *r.expected_updated_at != stored_stamp)
    throw AppError::conflict("Báo giá " + quote_no + " đã được người khác sửa lúc " +
                             format_local_datetime(stored_stamp) + " — tải lại rồi sửa lại.");
  // The stamp must grow with every edit, or a second edit in the same second would leave the
  // version unchanged. Stored 1000 and now 1000 give 1001; stored 1005 with a clock at 1000 gives
  // 1006.
  const auto stamp = std::max(now, stored_stamp + 1);

  const auto employee = merge_optional_text(r.employee_id, row.opt_str(3));
  const auto warehouse = merge_optional_text(r.warehouse_id, row.opt_str(4));
  // Only a value sent in this request is tested. An edit of the note alone is not stopped by a
  // stored salesperson or warehouse that would no longer pass.
  if (r.employee_id.is_set()) master::require_reference(tx, master::Reference::user, employee);
  if (r.warehouse_id.is_set()) master::require_reference(tx, master::Reference::warehouse, warehouse);
  auto valid_until = row.opt_i64(5);
  // Three cases: not sent keeps the stored date, null clears it, and a value replaces it.
  if (r.valid_until.sent()) valid_until = r.valid_until.is_set() ? std::optional(r.valid_until.value) : std::nullopt;
  auto note = row.opt_str(6);
  // Differs from merge_optional_text in that the note is stored as sent, outer spaces and line
  // breaks included; trimming only decides whether it is blank, and a blank note is cleared.
  if (r.note.sent())
    note = r.note.is_set() && !trimmed(r.note.value).empty() ? std::optional(r.note.value) : std::nullopt;

  // Shared by both updates, with $1 as the id and $2 to $8 in this order. COALESCE keeps the
  // customer and date when they are null. The other four are already merged, so a null there
  // really clears the column.
  constexpr std::string_view kHeader = "customer_id = COALESCE($2, customer_id), quote_date = COALESCE($3, "
                                       "quote_date), employee_id = $4, warehouse_id = $5, valid_until = $6, note = $7, "
                                       "updated_at = $8";
  if (r.items) {
    const auto units = resolve_units(tx, *r.items);
    const auto totals = compute_quotation_totals(*r.items);
    // The old lines go before the new ones are inserted; the other way round, this statement would
    // delete the new ones too. Line ids therefore change on every edit that sends items.
    tx.exec("DELETE FROM quotation_items WHERE quotation_id = $1", {id});
    insert_quotation_items(tx, id, *r.items, units, totals);
    // The four totals continue the numbering at $9, after the eight shared parameters.
    tx.exec("UPDATE quotations SET " + std::string(kHeader) +
                ", subtotal = $9, discount_total = $10, vat_total = $11, total = $12 WHERE id = $1",
            {id, customer, r.quote_date, employee, warehouse, valid_until, note, stamp, totals.subtotal,
             totals.discount_total, totals.vat_total, totals.total()});
  } else {
    // No items were sent, so the stored lines and totals stay as they are and still agree with
    // each other.
    tx.exec("UPDATE quotations SET " + std::string(kHeader) + " WHERE id = $1",
            {id, customer, r.quote_date, employee, warehouse, valid_until, note, stamp});
  }
  tx.commit();
  // Returns the new stamp, which the client can send as expected_updated_at with its next edit
  // without reading the quotation again.
  return answer(Value::object({{"id", id}, {"updated_at", stamp}}));
}

// ---- delete ----

http::Response delete_quotation(const http::Request& req, const AppState& app) {
  access::authenticate_request(req, app);
  const std::string id(req.param("id"));
  auto& pool = *app.pool;
  // The status is tested by the statement that deletes, so a quotation converted at the same
  // moment is never deleted.
  if (pool.query("DELETE FROM quotations WHERE id = $1 AND status <> 'converted'", {id}).affected_rows() > 0)
    return answer(Value::object({{"deleted", true}}));
  // Reached only when nothing was deleted. This read merely finds the reason: the quotation is
  // unknown, or it has been converted.
  auto rows = pool.query("SELECT q.quote_no, q.converted_sale_id, so.order_no FROM quotations q LEFT JOIN sale_orders "
                         "so ON so.id = q.converted_sale_id WHERE q.id = $1",
                         {id});
  // An unknown quotation and a converted one without a sale id cannot be told apart by the client,
  // so the message covers both.
  if (rows.empty() || !rows[0].opt_str(1))
    throw AppError::bad_request("Không xoá được — báo giá đã chuyển thành đơn bán hoặc không tồn tại");
  const auto sale_id = rows[0].str(1);
  // Falls back to the sale id when the LEFT JOIN finds no order, so the message and the reference
  // still name something.
  const auto sale_no = rows[0].opt_str(2).value_or(sale_id);
  throw AppError::blocked("Không xoá được báo giá " + rows[0].str(0) + ": báo giá đã chuyển thành đơn bán [" + sale_no +
                              "]. Hãy xoá đơn bán trước nếu muốn xoá báo giá.",
                          {stock::make_doc_ref("sale", sale_id, sale_no)});
}

}  // namespace

// The ":id" part of a path is what the handlers read with req.param("id"), so the two names must
// agree.
std::vector<Route> quotation_routes() {
  return {
      {"GET", "/api/quotations", list_quotations},
      {"POST", "/api/quotations", create_quotation},
      {"GET", "/api/quotations/:id", get_quotation},
      {"PUT", "/api/quotations/:id", update_quotation},
      {"DELETE", "/api/quotations/:id", delete_quotation},
  };
}

}  // namespace korvani::sales
