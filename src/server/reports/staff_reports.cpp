/*
 * Answers the staff and product group reports. Each handler authenticates the caller, reads the
 * query, opens a report transaction and runs one main statement whose range is bound as $1 and $2;
 * access checks run in that same transaction. The JSON handlers then turn rows into objects and,
 * where costs are shown, strip them for callers without finance rights. The CSV export instead
 * hands its transaction and cursor to a body producer that keeps both alive after the handler
 * returns. Month arithmetic and CSV formatting sit in small helpers, some of them also offered
 * through the header.
 */
#include "server/reports/staff_reports.h"

#include <charconv>
#include <cmath>
#include <ctime>
#include <limits>
#include <memory>
#include <optional>

#include "server/access/authenticate.h"
#include "server/access/checks.h"
#include "server/app_state.h"
#include "server/db/binary_cursor.h"
#include "server/db/pool.h"
#include "server/json/json.h"
#include "server/reports/records.h"
#include "server/reports/sales_sql.h"
#include "server/reports/toolkit.h"
#include "server/time.h"

namespace korvani::reports {
namespace {

using json::Value;

// The years that dates are accepted in.
constexpr std::int64_t kMinYear = -32767;
constexpr std::int64_t kMaxYear = 32767;

// Gives no value for a month outside 1 to 12 or a year outside the limits; business_month_range
// turns that into an open end. The check also keeps the cast to unsigned from wrapping a negative
// month.
std::optional<std::int64_t> business_month_start(std::int64_t year, std::int64_t month) {
  if (month < 1 || month > 12 || year < kMinYear || year > kMaxYear) return std::nullopt;
  // Midnight at UTC+07:00 comes before midnight UTC, so the offset is subtracted: January 1970
  // starts at 0 * 86400 - 25200 = -25200.
  return days_from_civil(year, static_cast<unsigned>(month), 1) * kSecondsPerDay - kBusinessOffsetSeconds;
}

// A whole that is zero, negative or NaN gives 0 instead of a division; 30 of 120 gives 25.
double pct_of(double part, double whole) { return whole > 0 ? part / whole * 100 : 0.0; }

// Per-employee figures: the scope of the orders of the employee aliased u.
SalesScope employee_scope() { return SalesScope{"$1", "$2", "so.employee_id = u.id"}; }

http::Response sales_ranking(const http::Request& req, const AppState& app) {
  auto caller = access::authenticate_request(req, app);
  auto q = json::read_query<DateRangeQuery>(req);
  const auto range = report_range(q.from_date, q.to_date);
  auto tx = begin_report(*app.pool);
  const bool finance = access::can_view_finance(tx, caller.sub);
  const auto scope = employee_scope();
  // The inner join on the grouped orders lists only employees with an order in the range. Orders
  // are summed before the join, and revenue and cost are sub-selects tied to u.id, so no figure is
  // multiplied by another's rows. The final u.id settles the order, and so the rank, of equal
  // revenues.
  auto rows = tx.run("SELECT u.id AS employee_id, u.full_name AS employee_name, o.order_count, o.total_paid, " +
                         net_revenue_sql(scope) + "::FLOAT8 AS total_revenue, (" + sold_cost_sql(scope) + " - " +
                         returned_cost_sql(scope) +
                         ")::FLOAT8 AS total_cogs FROM local_users u JOIN (SELECT employee_id, COUNT(*) AS "
                         "order_count, COALESCE(SUM(paid), 0) AS total_paid FROM sale_orders WHERE order_date >= $1 "
                         "AND order_date <= $2 GROUP BY employee_id) o ON o.employee_id = u.id WHERE u.is_active "
                         "ORDER BY total_revenue DESC, u.id",
                     {range.from, range.to});
  const bool own = access::sees_own_sales_only(tx, caller.sub);
  std::vector<Value> data;
  std::int64_t rank = 0;
  for (auto row : rows) {
    // Counted before the own-sales filter below, so a restricted caller still gets the true
    // position: third of ten answers one row with rank 3.
    ++rank;
    auto id = row_text(row, "employee_id");
    if (own && id != caller.sub) continue;
    // Revenue 200 with cost 150 gives a profit of 50 and a margin of 25.
    const double revenue = row_f64(row, "total_revenue"), cogs = row_f64(row, "total_cogs");
    data.push_back(Value::object({{"employee_id", std::move(id)},
                                  {"employee_name", row_text(row, "employee_name")},
                                  {"gross_margin", finite_or_null(pct_of(revenue - cogs, revenue))},
                                  {"gross_profit", finite_or_null(revenue - cogs)},
                                  {"order_count", row_i64(row, "order_count")},
                                  {"rank", rank},
                                  {"total_cogs", finite_or_null(cogs)},
                                  {"total_paid", finite_or_null(row_f64(row, "total_paid"))},
                                  {"total_revenue", finite_or_null(revenue)}}));
  }
  // Profit and margin go together with the cost, since revenue minus profit would give the cost
  // back.
  if (!finance) access::strip_cost_fields(data, {"total_cogs", "gross_profit", "gross_margin"});
  return report_answer(Value::object({{"data", Value(std::move(data))}, {"from", range.from}, {"to", range.to}}));
}

http::Response revenue_by_employee(const http::Request& req, const AppState& app) {
  auto caller = access::authenticate_request(req, app);
  auto q = json::read_query<DateRangeQuery>(req);
  const auto range = report_range(q.from_date, q.to_date);
  auto tx = begin_report(*app.pool);
  const bool own = access::sees_own_sales_only(tx, caller.sub);
  db::Params params{range.from, range.to};
  // Bound only when the text below contains $3, because PostgreSQL rejects a parameter count that
  // differs from the statement's. It must stay third, after the range that employee_scope refers
  // to.
  if (own) params.emplace_back(caller.sub);
  // Unlike the ranking, a LEFT JOIN keeps active employees without orders, so the order figures
  // need COALESCE to read 0. Revenue comes from its own sub-selects and can be negative for an
  // employee whose range holds only returns.
  auto rows = tx.run(
      "SELECT u.id AS employee_id, u.full_name AS employee_name, COALESCE(o.order_count, 0) AS order_count, " +
          net_revenue_sql(employee_scope()) +
          "::FLOAT8 AS total_revenue, COALESCE(o.total_vat, 0) AS total_vat, COALESCE(o.total_paid, 0) AS "
          "total_paid, COALESCE(o.total_remaining, 0) AS total_remaining FROM local_users u LEFT JOIN (SELECT "
          "employee_id, COUNT(*) AS order_count, SUM(vat_total) AS total_vat, SUM(paid) AS total_paid, "
          "SUM(remaining) AS total_remaining FROM sale_orders WHERE order_date >= $1 AND order_date <= $2 GROUP BY "
          "employee_id) o ON o.employee_id = u.id WHERE u.is_active" +
          std::string(own ? " AND u.id = $3" : "") + " ORDER BY total_revenue DESC, u.id",
      params);
  Value::Array data;
  for (auto row : rows)
    data.push_back(Value::object({{"employee_id", row_text(row, "employee_id")},
                                  {"employee_name", row_text(row, "employee_name")},
                                  {"order_count", row_i64(row, "order_count")},
                                  {"total_paid", finite_or_null(row_f64(row, "total_paid"))},
                                  {"total_remaining", finite_or_null(row_f64(row, "total_remaining"))},
                                  {"total_revenue", finite_or_null(row_f64(row, "total_revenue"))},
                                  {"total_vat", finite_or_null(row_f64(row, "total_vat"))}}));
  return report_answer(Value::object({{"data", Value(std::move(data))}, {"from", range.from}, {"to", range.to}}));
}

http::Response revenue_by_product_group(const http::Request& req, const AppState& app) {
  auto caller = access::authenticate_request(req, app);
  auto q = json::read_query<DateRangeQuery>(req);
  const auto range = report_range(q.from_date, q.to_date);
  auto tx = begin_report(*app.pool);
  // The default scope names $1 and $2, the same parameters the statement binds. Both return parts
  // below use this one condition, so a return's revenue and its cost fall in the same range.
  const std::string returned = return_in_range_sql(SalesScope{});
  // Sales, returned revenue and returned cost are grouped separately and joined at the end;
  // joining their rows directly would multiply the sums. UNION gathers each group key once, so a
  // group with returns but no sales still appears, with negative revenue. Products without a group
  // share one non-NULL key, as NULLs would not join. A returned line is reduced by the highest
  // discount its product has on the order: 2 at 100 with 10 percent gives 2 * 100 * (1 - 10 / 100)
  // = 180. An order spanning two groups counts once in each.
  auto rows = tx.run(
      "WITH sold AS (SELECT COALESCE(p.product_group_id, '') AS gid, COUNT(DISTINCT so.id) AS oc, "
      "COALESCE(SUM(i.quantity), 0) AS qty, COALESCE(SUM(i.line_total - i.vat_amount), 0) AS rev, "
      "COALESCE(SUM(" + sold_line_cost_sql("i") +
          "), 0) AS cogs FROM sale_order_items i JOIN sale_orders so ON so.id = i.sale_order_id "
          "JOIN products p ON p.id = i.product_id WHERE so.order_date >= $1 AND so.order_date <= $2 GROUP BY 1), "
          "ret AS (SELECT COALESCE(p.product_group_id, '') AS gid, COALESCE(SUM(ri.quantity * ri.unit_price * (1 - "
          "COALESCE((SELECT MAX(x.discount_pct) FROM sale_order_items x WHERE x.sale_order_id = so.id AND "
          "x.product_id = ri.product_id), 0) / 100)), 0) AS rrev FROM sale_return_items ri JOIN sale_returns sr ON "
          "sr.id = ri.sale_return_id JOIN sale_orders so ON so.id = sr.sale_order_id JOIN products p ON p.id = "
          "ri.product_id WHERE " + returned +
          " GROUP BY 1), retc AS (SELECT COALESCE(p.product_group_id, '') AS gid, COALESCE(SUM(im.quantity * "
          "im.unit_cost), 0) AS rcogs FROM inventory_movements im JOIN sale_returns sr ON sr.id = im.ref_id JOIN "
          "sale_orders so ON so.id = sr.sale_order_id JOIN products p ON p.id = im.product_id WHERE im.ref_type = "
          "'sale_return' AND " + returned +
          " GROUP BY 1), k AS (SELECT gid FROM sold UNION SELECT gid FROM ret UNION SELECT gid FROM retc) "
          "SELECT COALESCE(pg.id, '_none') AS group_id, COALESCE(pg.name, 'Không phân nhóm') AS group_name, "
          "COALESCE(sold.oc, 0) AS order_count, COALESCE(sold.qty, 0)::FLOAT8 AS total_qty, "
          "(COALESCE(sold.rev, 0) - COALESCE(ret.rrev, 0))::FLOAT8 AS total_revenue, "
          "(COALESCE(sold.cogs, 0) - COALESCE(retc.rcogs, 0))::FLOAT8 AS total_cogs FROM k "
          "LEFT JOIN sold ON sold.gid = k.gid LEFT JOIN ret ON ret.gid = k.gid LEFT JOIN retc ON retc.gid = k.gid "
          "LEFT JOIN product_groups pg ON pg.id = NULLIF(k.gid, '') ORDER BY total_revenue DESC, k.gid",
      {range.from, range.to});
  // The shares need the whole first, so the rows are walked twice. When returns push the total to
  // zero or below, pct_of gives every group a share of 0.
  double grand = 0;
  for (auto row : rows) grand += row_f64(row, "total_revenue");
  const bool finance = access::can_view_finance(tx, caller.sub);
  std::vector<Value> data;
  for (auto row : rows) {
    const double revenue = row_f64(row, "total_revenue"), cogs = row_f64(row, "total_cogs");
    data.push_back(Value::object({{"group_id", row_text(row, "group_id")},
                                  {"group_name", row_text(row, "group_name")},
                                  {"gross_profit", finite_or_null(revenue - cogs)},
                                  {"order_count", row_i64(row, "order_count")},
                                  {"revenue_pct", finite_or_null(pct_of(revenue, grand))},
                                  {"total_cogs", finite_or_null(cogs)},
                                  {"total_qty", finite_or_null(row_f64(row, "total_qty"))},
                                  {"total_revenue", finite_or_null(revenue)}}));
  }
  // Profit goes with the cost here too, because revenue stays visible.
  if (!finance) access::strip_cost_fields(data, {"total_cogs", "gross_profit"});
  return report_answer(Value::object({{"data", Value(std::move(data))},
                                      {"from", range.from},
                                      {"to", range.to},
                                      {"total_revenue", grand == 0 ? Value(0) : finite_or_null(grand)}}));
}

http::Response kpi_report(const http::Request& req, const AppState& app) {
  auto caller = access::authenticate_request(req, app);
  auto q = json::read_query<KpiReportQuery>(req);
  const auto now = business_month_of(unix_now());
  // Year and month default separately: a query with only month 3 means March of the current
  // business year.
  const std::int32_t year = q.year.value_or(now.year), month = q.month.value_or(now.month);
  const auto span = business_month_range(year, month);
  auto tx = begin_report(*app.pool);
  const bool own = access::sees_own_sales_only(tx, caller.sub);
  // The month's first and last second take the place of the date range, so the shared revenue SQL
  // works unchanged.
  db::Params params{span.start, span.end};
  if (own) params.emplace_back(caller.sub);
  // Owners are left out of the list. A missing target reads as 0, which makes the completion 0 and
  // the gap equal to the whole result.
  auto rows = tx.run("SELECT u.id, u.full_name, COALESCE(u.kpi_target, 0)::FLOAT8 AS target, " +
                         net_revenue_sql(employee_scope()) +
                         "::FLOAT8 AS actual FROM local_users u WHERE u.is_active AND u.role <> 'owner'" +
                         std::string(own ? " AND u.id = $3" : "") + " ORDER BY u.full_name, u.id",
                     params);
  Value::Array data;
  for (auto row : rows) {
    // A target of 200 with a result of 150 gives a completion of 75 and a gap of -50.
    const double target = row_f64(row, "target"), actual = row_f64(row, "actual");
    data.push_back(Value::object({{"actual", finite_or_null(actual)},
                                  {"completion_pct", finite_or_null(pct_of(actual, target))},
                                  {"employee_id", row_text(row, "id")},
                                  {"employee_name", row_text(row, "full_name")},
                                  {"gap", finite_or_null(actual - target)},
                                  {"target", finite_or_null(target)}}));
  }
  return report_answer(Value::object({{"data", Value(std::move(data))}, {"month", month}, {"year", year}}));
}

// A value that a spreadsheet would run as a formula gets an apostrophe before it; a value with a
// comma, a quote, a line feed or a carriage return goes between quotes, inner quotes doubled.
void append_csv_text(std::string& out, std::string_view value) {
  // Only the first character decides, and the emptiness test has to come before it is read.
  const bool guard = !value.empty() && (value[0] == '=' || value[0] == '+' || value[0] == '-' || value[0] == '@' ||
                                        value[0] == '\t' || value[0] == '\r');
  bool quote = false;
  // Quoting is decided apart from the guard, as a value may need both: -5,2 is written as "'-5,2"
  // with the apostrophe inside the quotes.
  for (const char c : value) {
    if (c == ',' || c == '"' || c == '\n' || c == '\r') {
      quote = true;
      break;
    }
  }
  if (!quote) {
    if (guard) out += '\'';
    out += value;
    return;
  }
  out += '"';
  if (guard) out += '\'';
  // Copies each stretch up to and including a quote, then adds a second one: a"b becomes a, two
  // quotes, b. When the value ends in a quote, from equals its size and substr gives an empty
  // tail, so the loop still ends.
  for (std::size_t from = 0;;) {
    const auto q = value.find('"', from);
    if (q == std::string_view::npos) {
      out += value.substr(from);
      break;
    }
    out += value.substr(from, q + 1 - from);
    out += '"';
    from = q + 1;
  }
  out += '"';
}

// The nearest whole number, halves to even (the default rounding mode), written without
// fraction, separators or exponent; a negative that rounds to zero keeps its sign ("-0").
void append_csv_amount(std::string& out, double value) {
  // NaN and the infinities are written as 0, which keeps the column numeric.
  if (!std::isfinite(value)) {
    out += '0';
    return;
  }
  // Halves go to the even neighbour: 2.5 gives 2 and 3.5 gives 4.
  const double whole = std::nearbyint(value);
  char buf[400];  // the largest double has 309 digits
  char* end;
  // The limit lies just under 2^63, about 9.223e18, so the cast below cannot overflow.
  if (std::fabs(whole) < 9.2e18) {  // exact as a 64-bit integer
    char* p = buf;
    const auto n = static_cast<std::int64_t>(whole);
    // An integer has no negative zero, so the sign is added by hand: -0.4 rounds to -0.0, n is 0
    // and the text is "-0".
    if (n == 0 && std::signbit(whole)) *p++ = '-';
    end = std::to_chars(p, buf + sizeof buf, n).ptr;
  } else {
    // Fixed format with precision 0 keeps large values free of an exponent: 1e19 is written as 1
    // followed by 19 zeros.
    end = std::to_chars(buf, buf + sizeof buf, whole, std::chars_format::fixed, 0).ptr;
  }
  out.append(buf, end);
}

// Starts with the UTF-8 byte order mark, by which spreadsheets recognise the encoding of the
// accented names. The 13 columns must keep the order of append_csv_row and of the export's SELECT.
constexpr std::string_view kCsvHeader =
    "\xEF\xBB\xBF"
    "Số ĐH,Ngày,Mã KH,Tên KH,NV Sales,Tiền hàng,Chiết khấu,Doanh thu,VAT,Tổng,Đã thu,Còn lại,Trạng thái\n";

// Appends "dd/mm/yyyy" of the business day; nothing outside the calendar. Runs once per order.
void append_csv_date(std::string& out, std::int64_t unix_seconds) {
  const auto date = business_date(unix_seconds);
  if (!date) return;
  // The fixed buffer below has room for exactly four year digits, so other years take the general
  // formatter.
  if (date->year < 0 || date->year > 9999) {
    out += format_day_month_year(*date);
    return;
  }
  const auto y = static_cast<unsigned>(date->year);
  // Each digit is cut out by division: 2024 gives 2024 / 1000 = 2, 2024 / 100 % 10 = 0, 2024 / 10
  // % 10 = 2 and 2024 % 10 = 4.
  const char text[10] = {static_cast<char>('0' + date->day / 10),  static_cast<char>('0' + date->day % 10),  '/',
                         static_cast<char>('0' + date->month / 10), static_cast<char>('0' + date->month % 10), '/',
                         static_cast<char>('0' + y / 1000),         static_cast<char>('0' + y / 100 % 10),
                         static_cast<char>('0' + y / 10 % 10),      static_cast<char>('0' + y % 10)};
  // The array has no terminating zero, so its length must be passed.
  out.append(text, sizeof text);
}

// The stamp is in UTC, not business time: time 0 gives sales_by_employee_19700101_000000.csv.
// gmtime_r fills the local tm, so concurrent requests share no buffer.
std::string csv_file_name(std::int64_t now) {
  const std::time_t t = static_cast<std::time_t>(now);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "sales_by_employee_%Y%m%d_%H%M%S.csv", &tm);
  return buf;
}

// One order line of the file, from row `r` of a batch of the cursor.
void append_csv_row(std::string& out, const db::BinaryRows& rows, std::size_t r) {
  // Columns are read by position, so a change to the export's SELECT list must be matched here and
  // in the header line.
  append_csv_text(out, rows.text(r, 0));
  out += ',';
  append_csv_date(out, rows.i64(r, 1).value_or(0));
  for (int i = 2; i <= 4; ++i) {
    out += ',';
    append_csv_text(out, rows.text(r, i));
  }
  // The seven amounts, from subtotal to remaining; a NULL is written as 0.
  for (int i = 5; i <= 11; ++i) {
    out += ',';
    append_csv_amount(out, rows.f64(r, i).value_or(0));
  }
  out += ',';
  out += rows.text(r, 12);
  out += '\n';
}

// Orders read per batch from the cursor: each batch is one piece of the streamed body.
constexpr int kCsvBatchRows = 2000;

// The report's transaction and the cursor in it, shared by the handler and the body's producer;
// the cursor goes first.
struct SalesCsvRead {
  explicit SalesCsvRead(db::Tx t) : tx(std::move(t)) {}
  // Members are destroyed in reverse order of declaration, so tx must stay above cursor for the
  // cursor to go while its transaction still exists.
  db::Tx tx;
  std::optional<db::BinaryCursor> cursor;
};

// The file streams: the rows come from a cursor in the report's snapshot, one batch at a time,
// so memory does not grow with the range; they arrive in binary form, and each next batch is
// made by the database while the last one is written. What fails before the first batch was
// read answers the JSON error; a later failure cuts the file off.
http::Response export_sales_by_employee_csv(const http::Request& req, const AppState& app) {
  auto caller = access::authenticate_request(req, app);
  auto q = json::read_query<DateRangeQuery>(req);
  const auto range = report_range(q.from_date, q.to_date);
  // Shared ownership is needed because the body is produced after this function has returned. The
  // transaction is moved to its final place before the cursor is created on it.
  auto read = std::make_shared<SalesCsvRead>(begin_report(*app.pool));
  const bool own = access::sees_own_sales_only(read->tx, caller.sub);
  // Every row is read: the plan should be the fastest for all of them, not for the first few
  // (what a cursor's plan aims at by default).
  read->tx.exec("SET LOCAL cursor_tuple_fraction = 1.0");
  // Returns are summed per order before the join, so each order stays one line. Adding the
  // `ky_tra` amounts back shows the order as it was before those returns: stored revenue 70, VAT 7
  // and total 77 with a return of 30 plus 3 VAT give 100, 7 + 33 - 30 = 10 and 110. The own-sales
  // test is switched by $3, so all four parameters are bound whoever asks.
  read->cursor.emplace(
      read->tx, "sales_csv",
      "SELECT so.order_no, so.order_date, c.code AS customer_code, c.name AS customer_name, "
      "COALESCE(u.full_name, '') AS employee_name, so.subtotal, so.discount_total, "
      "so.revenue + COALESCE(kt.rev, 0) AS revenue, so.vat_total + COALESCE(kt.tot, 0) - COALESCE(kt.rev, 0) AS "
      "vat_total, so.total + COALESCE(kt.tot, 0) AS total, so.paid, so.remaining, so.status FROM sale_orders so "
      "LEFT JOIN (SELECT sale_order_id, SUM(COALESCE(revenue_cut, 0)) AS rev, SUM(total) AS tot FROM sale_returns "
      "WHERE ky_tra GROUP BY sale_order_id) kt ON kt.sale_order_id = so.id JOIN customers c ON so.customer_id = c.id "
      "LEFT JOIN local_users u ON so.employee_id = u.id WHERE so.order_date >= $1 AND so.order_date <= $2 AND "
      "($3 = FALSE OR so.employee_id = $4) ORDER BY u.full_name ASC NULLS LAST, so.order_date DESC, so.id",
      db::Params{range.from, range.to, own, caller.sub}, kCsvBatchRows);
  db::BinaryRows first = read->cursor->next();
  // The lambda is mutable so that it can move the first batch out of its capture, which means it
  // can produce the body only once.
  auto res = http::Response::streamed(200, "text/csv; charset=utf-8", [read, first](http::BodySink& sink) mutable {
    std::string piece(kCsvHeader);
    db::BinaryRows batch = std::move(first);
    for (;;) {
      // 160 bytes a row is only a size estimate to avoid repeated growth; longer rows still fit,
      // as the string grows.
      piece.reserve(piece.size() + batch.size() * 160);
      for (std::size_t r = 0; r < batch.size(); ++r) append_csv_row(piece, batch, r);
      // The first piece holds the header even when no order matches, so an empty range still gives
      // a valid file. On an early return the cursor and transaction are left to the destructor of
      // the shared state.
      if (!sink.write(piece)) return;  // the client is gone
      // Tested after the write, so the last batch is sent before the loop ends.
      if (read->cursor->done()) break;
      piece.clear();
      batch = read->cursor->next();
    }
    // The order matters: the batch and the cursor are let go before the transaction they came from
    // is ended.
    batch = db::BinaryRows();
    read->cursor.reset();
    read->tx.rollback();  // read only: nothing to keep
  });
  res.set_header("Content-Disposition", "attachment; filename=\"" + csv_file_name(unix_now()) + "\"");
  return res;
}

}  // namespace

YearMonth business_month_of(std::int64_t unix_seconds) {
  const auto date = business_date(unix_seconds);
  // A time without a calendar date falls back to the struct's defaults, January 1970.
  if (!date) return {};
  return {date->year, static_cast<std::int32_t>(date->month)};
}

MonthRange business_month_range(std::int32_t year, std::int32_t month) {
  MonthRange out;
  out.start = business_month_start(year, month).value_or(0);
  // December rolls over to January of the next year. Widening to 64 bits first keeps the addition
  // from overflowing at the largest 32-bit year or month.
  const std::int64_t next_year = month == 12 ? std::int64_t{year} + 1 : year;
  const std::int64_t next_month = month == 12 ? 1 : std::int64_t{month} + 1;
  const auto next = business_month_start(next_year, next_month);
  // The end is one second before the next month starts: for January 1970 that is 31 * 86400 -
  // 25200 - 1 = 2653199. December of year 32767 has no accepted next month, so its end is the
  // largest time.
  out.end = next ? *next - 1 : std::numeric_limits<std::int64_t>::max();
  return out;
}

std::string csv_text(std::string_view value) {
  std::string out;
  append_csv_text(out, value);
  return out;
}

std::string csv_amount(double value) {
  std::string out;
  append_csv_amount(out, value);
  return out;
}

// The handlers are private to this source, so this table is how the router reaches them.
std::vector<Route> staff_report_routes() {
  return {
      {"GET", "/api/reports/sales-ranking", sales_ranking},
      {"GET", "/api/reports/revenue-by-employee", revenue_by_employee},
      {"GET", "/api/reports/revenue-by-product-group", revenue_by_product_group},
      {"GET", "/api/reports/kpi", kpi_report},
      {"GET", "/api/reports/sales-by-employee.csv", export_sales_by_employee_csv},
  };
}

}  // namespace korvani::reports
