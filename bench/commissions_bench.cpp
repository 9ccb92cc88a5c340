// The commission computation over a year of sales (200,000 orders of five lines, 50 employees,
// monthly tiers, group rates, returns deducted), beside one plain SQL aggregate of the same line
// revenue and group commission by employee and month. The computation should stay within 2× of
// the plain aggregate.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "server/commissions/compute.h"
#include "server/db/pool.h"
#include "server/db/settings.h"
#include "server/json/value.h"
#include "live_bench.h"
#include "support/server_process.h"

namespace {

using namespace korvani;

std::unique_ptr<test::LiveServer> server;
constexpr std::int64_t kYearStart = 1735664400;  // 01/01/2025 00:00 at UTC+07:00
constexpr std::int64_t kYearEnd = 1767200399;    // 31/12/2025 23:59:59

void seed(db::Pool& pool) {
  pool.query("INSERT INTO warehouses (id, code, name, created_at, updated_at) VALUES ('bw', 'bw', 'w', 0, 0)");
  pool.query("INSERT INTO customers (id, code, name, created_at, updated_at) VALUES ('bc', 'bc', 'c', 0, 0)");
  pool.query("INSERT INTO local_users (id, code, password_hash, full_name, role, created_at) "
             "SELECT 'be' || g, 'BE' || g, 'x', 'Nhân viên ' || g, 'sales', 0 FROM generate_series(1, 50) g");
  pool.query("INSERT INTO product_groups (id, code, name, created_at) "
             "SELECT 'bg' || g, 'BG' || g, 'Nhóm ' || g, 0 FROM generate_series(1, 20) g");
  pool.query("INSERT INTO products (id, code, name, unit, product_group_id, created_at, updated_at) "
             "SELECT 'bp' || g, 'BP' || g, 'Hàng ' || g, 'cai', 'bg' || (g % 20 + 1), 0, 0 "
             "FROM generate_series(1, 1000) g");
  // A rate from the start and a change in July for every group.
  pool.query("INSERT INTO group_commission_rates (id, product_group_id, pct, valid_from, valid_to, created_at) "
             "SELECT 'br' || g, 'bg' || g, g % 10 + 1, 0, 1751302799, 0 FROM generate_series(1, 20) g");
  // Starts one second after the first rate's inclusive end, so the two neither overlap nor leave a
  // gap. Group 8 goes from 8 % 10 + 1 = 9 percent to 8 % 7 + 1 = 2 percent.
  pool.query("INSERT INTO group_commission_rates (id, product_group_id, pct, valid_from, valid_to, created_at) "
             "SELECT 'bs' || g, 'bg' || g, g % 7 + 1, 1751302800, NULL, 0 FROM generate_series(1, 20) g");
  // Three open-ended tiers per employee: 1 percent from 0, 2 from 500 million and 3 from 1,000
  // million. An employee's 4,000 orders of 5 million, spread over twelve months, come to well over
  // 1,000 million a month, so monthly revenue passes the top threshold.
  pool.query("INSERT INTO kpi_tiers (id, employee_id, valid_from, valid_to, revenue_from, pct, created_at) "
             "SELECT 'bt' || e || '_' || t, 'be' || e, 0, NULL, t * 500000000.0, t + 1, 0 "
             "FROM generate_series(1, 50) e, generate_series(0, 2) t");
  // Orders are 157 seconds apart, so the last falls 31,400,000 seconds after kYearStart, inside
  // the 31,536,000 seconds of the year, and all 200,000 lie in the measured range. A wider step or
  // more orders could push some past kYearEnd.
  pool.query("INSERT INTO sale_orders (id, order_no, order_date, customer_id, warehouse_id, revenue, total, paid, "
             "remaining, status, employee_id, created_at, updated_at) "
             "SELECT 'bo' || i, 'BO' || i, " + std::to_string(kYearStart) +
             " + i * 157, 'bc', 'bw', 5000000, 5500000, 5500000, 0, 'paid', 'be' || (i % 50 + 1), 0, 0 "
             "FROM generate_series(1, 200000) i");
  // Ten pieces at 100,000 plus 100,000 of VAT make the line total of 1,100,000, so five lines
  // match the order's total of 5,500,000 and revenue of 5,000,000. Order 1 takes products 6 to 10,
  // which lie in five different groups.
  pool.query("INSERT INTO sale_order_items (id, sale_order_id, product_id, unit, quantity, unit_price, vat_amount, "
             "line_total, sort_order) SELECT 'bi' || i || '_' || l, 'bo' || i, 'bp' || ((i * 5 + l) % 1000 + 1), "
             "'cai', 10, 100000, 100000, 1100000, l FROM generate_series(1, 200000) i, generate_series(0, 4) l");
  // One order in a hundred has a return of two pieces of its first line, half booked in their own period.
  pool.query("INSERT INTO sale_returns (id, return_no, return_date, sale_order_id, customer_id, warehouse_id, "
             "created_at, ky_tra, revenue_cut) SELECT 'bx' || i, 'BX' || i, so.order_date + 86400 * 20, so.id, 'bc', "
             "'bw', 0, i % 200 = 0, 200000 FROM generate_series(100, 200000, 100) i JOIN sale_orders so "
             "ON so.id = 'bo' || i");
  pool.query("INSERT INTO sale_return_items (id, sale_return_id, product_id, quantity, unit_price, line_total, unit) "
             "SELECT 'by' || i, 'bx' || i, 'bp' || ((i * 5) % 1000 + 1), 2, 100000, 200000, 'cai' "
             "FROM generate_series(100, 200000, 100) i");
  pool.query("ANALYZE");
  // compute_commissions is handed just the pool and the date range, so the mode, the monthly tiers
  // and the deduction of returns have to reach it through stored settings.
  db::store_setting(pool, "commission_mode", "group_pct", 0);
  db::store_setting(pool, "commission_tier_monthly", "true", 0);
  db::store_setting(pool, "commission_deduct_returns", "true", 0);
}

void BM_ComputeCommissions(benchmark::State& state) {
  auto& pool = *server->pool();
  for (auto _ : state) benchmark::DoNotOptimize(commissions::compute_commissions(pool, kYearStart, kYearEnd));
  state.SetItemsProcessed(state.iterations() * 1'000'000);
}
BENCHMARK(BM_ComputeCommissions)->Unit(benchmark::kMillisecond)->UseRealTime();

// Adding 25,200 seconds before cutting to the month groups by months at UTC+07:00: kYearStart
// becomes 1735689600, midnight of 1 January in UTC, and without the shift would fall in December.
// The lateral join takes the latest rate valid on the order date, and a line without a rate counts
// as 0 percent. Tiers and returns are left out of this figure.
void BM_PlainAggregate(benchmark::State& state) {
  auto& pool = *server->pool();
  for (auto _ : state)
    benchmark::DoNotOptimize(pool.query(
        "SELECT so.employee_id, date_trunc('month', to_timestamp(so.order_date + 25200) AT TIME ZONE 'UTC'), "
        "SUM(i.line_total - i.vat_amount), SUM((i.line_total - i.vat_amount) * COALESCE(rate.pct, 0) / 100) "
        "FROM sale_order_items i JOIN sale_orders so ON so.id = i.sale_order_id LEFT JOIN products p ON p.id = "
        "i.product_id LEFT JOIN LATERAL (SELECT g.pct FROM group_commission_rates g WHERE g.product_group_id = "
        "p.product_group_id AND g.valid_from <= so.order_date AND (g.valid_to IS NULL OR g.valid_to >= "
        "so.order_date) ORDER BY g.valid_from DESC LIMIT 1) rate ON TRUE WHERE so.order_date BETWEEN $1 AND $2 "
        "GROUP BY 1, 2",
        {kYearStart, kYearEnd}));
  state.SetItemsProcessed(state.iterations() * 1'000'000);
}
BENCHMARK(BM_PlainAggregate)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  return bench::run_against_live_server(argc, argv, server, [] { seed(*server->pool()); });
}
