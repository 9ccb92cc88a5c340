// The debt summaries over 10,000 customers and 10,000 suppliers with 1,000,000 sale order lines,
// and one customer's statement over 5,000 orders, sent over HTTP to the real program. The
// yardsticks run in psql: the summaries' own statements (prepared, then executed with the
// range), and for the statement the plain reads of every row it lists. The summaries should stay
// within about 1.5× of their statements, the statement within 2× of reading its rows.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "live_bench.h"
#include "server/db/pool.h"
#include "server/debt/debt_reports.h"
#include "support/server_process.h"

namespace {

using namespace korvani;

// Fills a live server's database with a made-up trading year, then times each debt report twice:
// as a GET to the server and as SQL run by psql. Both sides use the same data and, for the
// summaries, the same date range, so their times can be compared directly. The server pointer and
// the token are shared by the benchmarks and are set in main's prepare step before the first one
// runs. The seeding derives ids, dates and amounts from a running number, so the data is the same
// on every run.
std::unique_ptr<test::LiveServer> server;
std::string token;
// kOrders also sets the number of receipts, so both tables hold 100,000 rows.
constexpr int kCustomers = 10000, kSuppliers = 10000, kOrders = 100000, kLinesPerOrder = 10;
constexpr int kPurchases = 50000, kStatementOrders = 5000;
constexpr std::int64_t kStart = 1704042000;  // 2024-01-01 00:00 at UTC+07:00
constexpr std::int64_t kMid = kStart + 180 * 86400;
// The range opens on day 180 of the 360 seeded days, so about half the vouchers fall before it and
// half inside. Its end, day 400, lies past the latest seeded date, a return on day 370. The bounds
// must match those in executed(), or the two sides would measure different work.
const std::string kRange = "from_date=" + std::to_string(kMid) + "&to_date=" + std::to_string(kStart + 400 * 86400);

// Ids are built from the series number, so later inserts can name their parents without reading
// them back. Past the first 5,000 orders the customer is g % 10000, so c0 also gets orders 10000,
// 20000 up to 90000 and ends with 5,009. It also gets every fiftieth receipt, 2,000 in all.
void seed(db::Pool& pool) {
  pool.query("INSERT INTO warehouses (id, code, name, created_at, updated_at) VALUES ('w0', 'w0', 'Kho', 0, 0)");
  pool.query("INSERT INTO accounts (id, code, name, type, opening_balance, is_active, created_at, updated_at) "
             "VALUES ('a0', 'a0', 'Quỹ', 'cash', 0, TRUE, 0, 0)");
  pool.query("INSERT INTO products (id, code, name, unit, created_at, updated_at) SELECT 'p' || g, 'SP' || g, "
             "'Hàng ' || g, 'cai', 0, 0 FROM generate_series(0, 499) g");
  // Every seventh customer is inactive, and since 0 % 7 is 0 that includes c0, whose opening
  // balance is also 0.
  pool.query("INSERT INTO customers (id, code, name, opening_balance, is_active, created_at, updated_at) SELECT "
             "'c' || g, 'KH' || g, 'Khách ' || g, g % 1000, g % 7 <> 0, 0, 0 FROM generate_series(0, $1 - 1) g",
             {kCustomers});
  pool.query("INSERT INTO suppliers (id, code, name, opening_balance, is_active, created_at, updated_at) SELECT "
             "'s' || g, 'NCC' || g, 'NCC ' || g, g % 500, g % 5 <> 0, 0, 0 FROM generate_series(0, $1 - 1) g",
             {kSuppliers});
  // Customer c0 holds the first 5,000 orders: the statement's customer.
  pool.query("INSERT INTO sale_orders (id, order_no, order_date, customer_id, warehouse_id, subtotal, revenue, total, "
             "remaining, extra_fee_1, created_at, updated_at) SELECT 'o' || g, 'BH' || g, $1::BIGINT + (g % 360) * "
             "86400 + g % 1000, CASE WHEN g < $3 THEN 'c0' ELSE 'c' || (g % $4) END, 'w0', 30000, 30000, 30000, "
             "30000, CASE WHEN g % 4 = 0 THEN 5000 ELSE 0 END, 0, 0 FROM generate_series(0, $2 - 1) g",
             {kStart, kOrders, kStatementOrders, kCustomers});
  // Ten lines of 3,000 add up to the 30,000 on the order header, so the line count and the header
  // amounts have to change together. The step of 37 reaches at most 333, below 500, so the lines
  // of one order name ten different products.
  pool.query("INSERT INTO sale_order_items (id, sale_order_id, product_id, unit, quantity, unit_price, line_total, "
             "sort_order) SELECT 'i' || g || '_' || k, 'o' || g, 'p' || ((g + k * 37) % 500), 'cai', 1, 3000, 3000, "
             "k FROM generate_series(0, $1 - 1) g, generate_series(0, $2 - 1) k",
             {kOrders, kLinesPerOrder});
  // Every tenth order gets a return dated 20 days after the order's day. The customer CASE repeats
  // the one used for the orders, which keeps a return with the customer of its order. As g moves
  // in tens, g % 20 = 0 marks every second return.
  pool.query("INSERT INTO sale_returns (id, return_no, return_date, sale_order_id, customer_id, warehouse_id, total, "
             "created_at, ky_tra, revenue_cut) SELECT 'r' || g, 'TH' || g, $1::BIGINT + (g % 360) * 86400 + 86400 * "
             "20, 'o' || g, CASE WHEN g < $3 THEN 'c0' ELSE 'c' || (g % $4) END, 'w0', 3000, 0, g % 20 = 0, 3000 "
             "FROM generate_series(0, $2 - 1, 10) g",
             {kStart, kOrders, kStatementOrders, kCustomers});
  // One line of 3,000 per return, equal to the total on its header.
  pool.query("INSERT INTO sale_return_items (id, sale_return_id, product_id, quantity, unit_price, line_total) SELECT "
             "'ri' || r.id, r.id, 'p1', 1, 3000, 3000 FROM sale_returns r");
  // The mirror trigger gives each voucher its debt line.
  pool.query("INSERT INTO receipts (id, receipt_no, receipt_date, receipt_type, entity_id, account_id, amount, "
             "description, created_at) SELECT 'pt' || g, 'PT' || g, $1::BIGINT + (g % 360) * 86400, 'customer', "
             "CASE WHEN g % 50 = 0 THEN 'c0' ELSE 'c' || (g % $3) END, 'a0', 10000, CASE WHEN g % 97 = 0 THEN "
             "'#TANGNO' END, 0 FROM generate_series(0, $2 - 1) g",
             {kStart, kOrders, kCustomers});
  // Each supplier gets five orders spread over the year: s0 has g = 0, 10000, 20000, 30000 and
  // 40000, which fall on days 0, 280, 200, 120 and 40, so on both sides of the range's start.
  pool.query("INSERT INTO purchase_orders (id, order_no, order_date, supplier_id, warehouse_id, total, remaining, "
             "created_at, updated_at) SELECT 'po' || g, 'MH' || g, $1::BIGINT + (g % 360) * 86400, 's' || (g % $3), "
             "'w0', 50000, 50000, 0, 0 FROM generate_series(0, $2 - 1) g",
             {kStart, kPurchases, kSuppliers});
  // Payment g has the supplier and the day of purchase g but pays 20,000 of its 50,000, so
  // suppliers keep a balance.
  pool.query("INSERT INTO payments (id, payment_no, payment_date, payment_type, entity_id, account_id, amount, "
             "created_at) SELECT 'pc' || g, 'PC' || g, $1::BIGINT + (g % 360) * 86400, 'supplier', 's' || (g % $3), "
             "'a0', 20000, 0 FROM generate_series(0, $2 - 1) g",
             {kStart, kPurchases, kSuppliers});
  // 20,000 nettings over 10,000 customers and 10,000 suppliers give two to each, and cN is always
  // paired with sN.
  pool.query("INSERT INTO debt_nettings (id, netting_no, netting_date, entity_id, customer_id, supplier_id, "
             "receivable_amount, payable_amount, netted_amount, created_at) SELECT 'n' || g, 'DT' || g, $1::BIGINT + "
             "(g % 360) * 86400, 'c' || (g % $3), 'c' || (g % $3), 's' || (g % $4), 0, 0, 1000, 0 FROM "
             "generate_series(0, $2 - 1) g",
             {kStart, 20000, kCustomers, kSuppliers});
  // Refreshes the planner's statistics after the bulk inserts, so timed statements are not planned
  // from stale ones. PostgreSQL refuses VACUUM inside a transaction block, so this has to stay a
  // statement of its own.
  pool.query("VACUUM ANALYZE");
}

// psql takes the statement inside double quotes: keep the shell away from its placeholders.
std::string shell_safe(std::string sql) {
  // Only the dollar sign is escaped: $1 becomes \$1, which the shell turns back into $1. The SQL
  // passed in must therefore hold no double quotes, backticks or backslashes.
  std::string out;
  for (char ch : sql) {
    if (ch == '$') out += '\\';
    out += ch;
  }
  return out;
}

// The command is built once, before the timed loop. Each iteration then starts a new psql, so
// process start and connection are part of the yardstick.
void psql(benchmark::State& state, const std::string& sql) {
  bench::run_command(state, bench::psql_command(*server, shell_safe(sql)));
}

void call_ok(benchmark::State& state, const std::string& path) {
  bench::get_each_iteration(state, *server, token, path);
}

// The name q can be reused on each iteration because a prepared statement ends with its session,
// and each psql run is a new one.
std::string executed(const std::string& statement) {
  return "PREPARE q(BIGINT, BIGINT) AS " + statement + "; EXECUTE q(" + std::to_string(kMid) + ", " +
         std::to_string(kStart + 400 * 86400) + ")";
}

void PsqlCustomerSummary(benchmark::State& state) { psql(state, executed(debt::customer_debt_summary_sql(""))); }
void CustomerDebt(benchmark::State& state) { call_ok(state, "/api/reports/customer-debt?" + kRange); }
void PsqlSupplierSummary(benchmark::State& state) { psql(state, executed(debt::supplier_debt_summary_sql(""))); }
void SupplierDebt(benchmark::State& state) { call_ok(state, "/api/reports/supplier-debt?" + kRange); }

// Every row the statement of c0 over its whole history lists, read plainly.
void PsqlStatementRows(benchmark::State& state) {
  // Return lines are picked by the return's customer and return headers by the order's customer;
  // the seed gives both the same value, so the two reads cover the same returns.
  psql(state,
       "SELECT id, order_no, order_date, total, extra_fee_1, extra_fee_2, extra_fee_3 FROM sale_orders WHERE "
       "customer_id = 'c0' ORDER BY order_date, order_no; "
       "SELECT i.sale_order_id, p.code, p.name, i.unit, i.quantity, i.unit_price, i.line_total FROM sale_order_items i "
       "JOIN products p ON p.id = i.product_id JOIN sale_orders o ON o.id = i.sale_order_id WHERE o.customer_id = "
       "'c0' ORDER BY i.sort_order; "
       "SELECT r.id, r.sale_order_id, r.return_no, r.return_date, r.total, r.ky_tra FROM sale_returns r JOIN "
       "sale_orders o ON o.id = r.sale_order_id WHERE o.customer_id = 'c0' ORDER BY r.return_date, r.return_no; "
       "SELECT i.sale_return_id, p.code, p.name, i.quantity, i.unit_price, i.line_total FROM sale_return_items i "
       "JOIN products p ON p.id = i.product_id JOIN sale_returns r ON r.id = i.sale_return_id WHERE r.customer_id = "
       "'c0'; "
       "SELECT r.receipt_no, r.receipt_date, l.amount, r.description FROM receipts r JOIN receipt_lines l ON "
       "l.voucher_id = r.id WHERE r.entity_id = 'c0' AND l.affects_debt");
}
void CustomerStatement(benchmark::State& state) { call_ok(state, "/api/reports/customer-statement?entity_id=c0"); }

// The work happens in psql, PostgreSQL and the server, outside this process, so wall time is what
// counts. By this process's own CPU time, the two-second minimum would take far longer to reach.
BENCHMARK(PsqlCustomerSummary)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(CustomerDebt)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(PsqlSupplierSummary)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(SupplierDebt)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(PsqlStatementRows)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(CustomerStatement)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

}  // namespace

// The server pointer is filled before the lambda runs, so it can be dereferenced there.
int main(int argc, char** argv) {
  return korvani::bench::run_against_live_server(argc, argv, server, [] {
    token = korvani::bench::owner_access_token(*server);
    seed(*server->pool());
  });
}
