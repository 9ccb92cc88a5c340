// The profit statement, the staff ranking, revenue by product group and the orders CSV over
// 100,000 orders with 1,000,000 lines (20 sellers, 50 groups, a return on every tenth order),
// sent over HTTP to the real program, each against the equivalent single SQL aggregate (for the
// CSV: psql's COPY of the same rows) run by psql. Each report should stay within about 1.5× of it.
// The CSV streams: SalesCsvMemory shows the server's peak resident memory over one download of
// 10,000 and of 100,000 orders, which should not grow with the rows.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>

#include "live_bench.h"
#include "server/db/pool.h"
#include "support/raw_socket.h"
#include "support/server_process.h"

namespace {

using namespace korvani;

std::unique_ptr<test::LiveServer> server;
std::string token;
// The seed's ids are made from these counts with a remainder (u0 to u19, g0 to g49, p0 to p999),
// so sellers, groups and products must cover those ranges.
constexpr int kOrders = 100000, kLinesPerOrder = 10, kSellers = 20, kGroups = 50, kProducts = 1000;
constexpr std::int64_t kYearStart = 1704042000;  // 2024-01-01 00:00 at UTC+07:00

// Rows go in after the ones they name; the return lines and their movements are selected from
// sale_returns, so they must follow it.
void seed(db::Pool& pool) {
  // The comma and the quotes in the name make the CSV writers quote and escape that field in each
  // row.
  pool.query("INSERT INTO customers (id, code, name, created_at, updated_at) VALUES ('bc', 'bc', 'Khách, \"A\"', 0, 0)");
  pool.query("INSERT INTO warehouses (id, code, name, created_at, updated_at) VALUES ('w0', 'w0', 'Kho', 0, 0)");
  pool.query("INSERT INTO local_users (id, username, password_hash, full_name, role, created_at) SELECT 'u' || g, "
             "'nv' || g, 'x', 'Nhân viên ' || g, 'sales', 0 FROM generate_series(0, $1 - 1) g",
             {kSellers});
  pool.query("INSERT INTO product_groups (id, name, created_at) SELECT 'g' || g, 'Nhóm ' || g, 0 FROM "
             "generate_series(0, $1 - 1) g",
             {kGroups});
  pool.query("INSERT INTO products (id, code, name, unit, product_group_id, created_at, updated_at) SELECT 'p' || g, "
             "'SP' || g, 'Hàng ' || g, 'cai', 'g' || (g % $2), 0, 0 FROM generate_series(0, $1 - 1) g",
             {kProducts, kGroups});
  // One 'thung' is 12 'cai'. The first line of each order is sold in it, so a report that left out
  // the unit factor would get the cost wrong.
  pool.query("INSERT INTO product_units (id, product_id, unit_name, conversion_factor) SELECT 'pu' || g, 'p' || g, "
             "'thung', 12 FROM generate_series(0, $1 - 1) g",
             {kProducts});
  // Order g falls on day g % 360 and belongs to seller g % 20: order 365 is on day 5, sold by u5.
  // As 360 is a multiple of 20, the orders of one day all have the same seller. The header agrees
  // with ten lines of 3300, of which 300 is tax: 30000 + 3000 = 33000.
  pool.query("INSERT INTO sale_orders (id, order_no, order_date, customer_id, employee_id, warehouse_id, subtotal, "
             "revenue, vat_total, total, paid, remaining, created_at, updated_at) SELECT 'so' || g, 'BH' || g, "
             "$1::BIGINT + (g % 360) * 86400, 'bc', 'u' || (g % $3), 'w0', 30000, 30000, 3000, 33000, 33000, 0, 0, 0 "
             "FROM generate_series(0, $2 - 1) g",
             {kYearStart, kOrders, kSellers});
  // Steps of 97 give the ten lines of an order ten different products: order 950 has p950, then
  // p47 (1047 % 1000).
  pool.query("INSERT INTO sale_order_items (id, sale_order_id, product_id, unit, quantity, unit_price, line_total, "
             "vat_amount, cost_price, sort_order) SELECT 'si' || g || '_' || k, 'so' || g, 'p' || ((g + k * 97) % $3), "
             "CASE WHEN k = 0 THEN 'thung' ELSE 'cai' END, 1, 3000, 3300, 300, 1000, k FROM generate_series(0, $1 - "
             "1) g, generate_series(0, $2 - 1) k",
             {kOrders, kLinesPerOrder, kProducts});
  // Orders 0, 10, 20 and so on get a return 20 days after the sale, 10,000 in all; ky_tra is true
  // for half of them, those with g divisible by 20. An order of day 350 is returned on day 370,
  // past the end of the year.
  pool.query("INSERT INTO sale_returns (id, return_no, return_date, sale_order_id, customer_id, warehouse_id, total, "
             "created_at, ky_tra, revenue_cut) SELECT 'sr' || g, 'TH' || g, $1::BIGINT + (g % 360) * 86400 + 86400 * "
             "20, 'so' || g, 'bc', 'w0', 3300, 0, g % 20 = 0, 3000 FROM generate_series(0, $2 - 1, 10) g",
             {kYearStart, kOrders});
  // The order's number is cut out of its id: 'so120' gives 120 and so p120, the product of that
  // order's first line.
  pool.query("INSERT INTO sale_return_items (id, sale_return_id, product_id, quantity, unit_price, line_total) "
             "SELECT 'ri' || sr.id, sr.id, 'p' || (substr(sr.sale_order_id, 3)::INT % $1), 1, 3000, 3000 FROM "
             "sale_returns sr",
             {kProducts});
  pool.query("INSERT INTO inventory_movements (id, product_id, warehouse_id, movement_type, quantity, unit_cost, "
             "ref_type, ref_id, created_at) SELECT 'm' || sr.id, 'p' || (substr(sr.sale_order_id, 3)::INT % $1), "
             "'w0', 'in', 1, 1000, 'sale_return', sr.id, sr.return_date FROM sale_returns sr",
             {kProducts});
  // Gives the planner statistics on the new rows before the first measurement, so plans do not
  // change midway when autovacuum gets to them.
  pool.query("ANALYZE");
}

void psql(benchmark::State& state, const std::string& sql) {
  korvani::bench::run_command(state, korvani::bench::psql_command(*server, sql));
}

void call_ok(benchmark::State& state, const std::string& path) {
  korvani::bench::get_each_iteration(state, *server, token, path);
}

// Refers to the alias i, so a query using it must call sale_order_items i. Gives 12 for 'thung';
// 'cai' has no row in product_units and falls back to 1.
const std::string kFactor =
    "COALESCE((SELECT pu.conversion_factor FROM product_units pu WHERE pu.product_id = i.product_id AND "
    "pu.unit_name = i.unit LIMIT 1), 1)";

// Revenue and the cost of the sold lines of the year, one aggregate.
void PsqlRevenueAndCost(benchmark::State& state) {
  // Revenue has a SELECT of its own because the join would repeat each header for its ten lines.
  // An order costs 12 × 1000 for its first line and 9 × 1000 for the rest, 21000 in all.
  psql(state, "SELECT (SELECT SUM(revenue) FROM sale_orders), SUM(i.cost_price * i.quantity * " + kFactor +
                  ") FROM sale_order_items i JOIN sale_orders so ON so.id = i.sale_order_id");
}
void PsqlRevenueByEmployee(benchmark::State& state) {
  // DISTINCT is needed since the join yields an order once per line: 5,000 orders per seller, not
  // 50,000.
  psql(state, "SELECT so.employee_id, COUNT(DISTINCT so.id), SUM(i.cost_price * i.quantity * " + kFactor +
                  ") FROM sale_order_items i JOIN sale_orders so ON so.id = i.sale_order_id GROUP BY 1");
}
void PsqlRevenueByGroup(benchmark::State& state) {
  // An order counts once in each group it touches. Order 0 touches ten groups (0, 47, 44 down to
  // 23), so the counts add up to far more than the number of orders.
  psql(state, "SELECT p.product_group_id, COUNT(DISTINCT so.id), SUM(i.line_total - i.vat_amount), "
              "SUM(i.cost_price * i.quantity * " + kFactor +
                  ") FROM sale_order_items i JOIN sale_orders so ON so.id = i.sale_order_id JOIN products p ON p.id = "
                  "i.product_id GROUP BY 1");
}
void PsqlCopyOrders(benchmark::State& state) {
  // Returns are summed per order before the join, so an order stays one row. For those with ky_tra
  // the returned amounts are added on top: order 0 shows revenue 30000 + 3000, tax 3000 + 300 and
  // total 33000 + 3300. The id comes last in the sort to fix the order of rows with the same
  // seller and date.
  psql(state, "COPY (SELECT so.order_no, so.order_date, c.code, c.name, COALESCE(u.full_name, ''), so.subtotal, "
              "so.discount_total, so.revenue + COALESCE(kt.rev, 0), so.vat_total + COALESCE(kt.tot, 0) - "
              "COALESCE(kt.rev, 0), so.total + COALESCE(kt.tot, 0), so.paid, so.remaining, so.status FROM sale_orders "
              "so LEFT JOIN (SELECT sale_order_id, SUM(COALESCE(revenue_cut, 0)) AS rev, SUM(total) AS tot FROM "
              "sale_returns WHERE ky_tra GROUP BY sale_order_id) kt ON kt.sale_order_id = so.id JOIN customers c ON "
              "c.id = so.customer_id LEFT JOIN local_users u ON u.id = so.employee_id ORDER BY u.full_name ASC NULLS "
              "LAST, so.order_date DESC, so.id) TO STDOUT WITH CSV");
}

void PnlReport(benchmark::State& state) { call_ok(state, "/api/reports/pnl"); }
void SalesRanking(benchmark::State& state) { call_ok(state, "/api/reports/sales-ranking"); }
void RevenueByProductGroup(benchmark::State& state) { call_ok(state, "/api/reports/revenue-by-product-group"); }
void SalesCsv(benchmark::State& state) { call_ok(state, "/api/reports/sales-by-employee.csv"); }

// One download of the first `orders` orders (the year's orders are spread evenly over 360 days),
// with the server's resident memory at its start and at its peak.
void SalesCsvMemory(benchmark::State& state) {
  const auto orders = state.range(0);
  // Multiplied before dividing, or 10000 / 100000 would give 0. 10,000 orders become 36 days,
  // which hold 10,008 orders (278 a day), so the count is close but not exact.
  const std::int64_t days = orders * 360 / kOrders;
  // The end date is the last second of the last day, hence the -1.
  const std::string path = "/api/reports/sales-by-employee.csv?from_date=" + std::to_string(kYearStart) +
                           "&to_date=" + std::to_string(kYearStart + days * 86400 - 1);
  const test::HttpCall call{"GET", path, "", {{"Authorization", "Bearer " + token}}};
  const pid_t pid = server->process().pid();
  const std::string clear_refs = "/proc/" + std::to_string(pid) + "/clear_refs";
  long start_kb = 0, peak_kb = 0;
  std::size_t bytes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // The temporary stream closes at the end of this statement, so the value is written before
    // VmRSS is read on the next line.
    std::ofstream(clear_refs) << "5";  // the peak starts again from what is resident now
    start_kb = test::proc_status(pid, "VmRSS");
    state.ResumeTiming();
    auto r = server->process().call(call);
    if (r.status != 200) {
      state.SkipWithError(r.body.substr(0, 200).c_str());
      break;
    }
    bytes = r.body.size();
    // The largest growth of any iteration, each against its own start. The rss_start_kb counter
    // holds the start of the last iteration, so the two need not belong together. The body
    // received is held in this process and does not count.
    peak_kb = std::max(peak_kb, test::proc_status(pid, "VmHWM") - start_kb);
  }
  state.counters["orders"] = static_cast<double>(orders);
  state.counters["body_bytes"] = static_cast<double>(bytes);
  state.counters["rss_start_kb"] = static_cast<double>(start_kb);
  state.counters["peak_growth_kb"] = static_cast<double>(peak_kb);
}

// Each psql run is registered just before the report it is the floor for, so the pair runs back to
// back and prints on neighbouring lines.
BENCHMARK(PsqlRevenueAndCost)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(PnlReport)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(PsqlRevenueByEmployee)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(SalesRanking)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(PsqlRevenueByGroup)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(RevenueByProductGroup)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(PsqlCopyOrders)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(SalesCsv)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(SalesCsvMemory)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

}  // namespace

int main(int argc, char** argv) {
  return korvani::bench::run_against_live_server(argc, argv, server, [] {
    token = korvani::bench::owner_access_token(*server);  // the first account, before the sellers
    seed(*server->pool());
  });
}
