// The VAT repair preview over 5,000 sale orders with returns (25,000 order lines, 7,500
// returns of two lines each), every one drifted so every one is listed, sent over HTTP to the
// real program, against one set-based statement computing the same corrected figures on the
// program's own pool. The preview reads in a handful of set-based statements and values the
// returns in memory, so it should stay within three times that statement.
#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>
#include <string>

#include "live_bench.h"
#include "server/db/pool.h"
#include "support/server_process.h"

namespace {

using namespace korvani;

std::unique_ptr<test::LiveServer> server;
std::string token;
constexpr int kOrders = 5000, kLines = 5, kProducts = 50;
constexpr std::int64_t kDate = 1893456000;  // 2030-01-01

void seed(db::Pool& pool) {
  pool.query("INSERT INTO customers (id, code, name, created_at, updated_at) VALUES ('bc', 'bc', 'c', 0, 0)");
  pool.query("INSERT INTO warehouses (id, code, name, created_at, updated_at) VALUES ('bw', 'bw', 'Kho', 0, 0)");
  pool.query("INSERT INTO products (id, code, name, unit, created_at, updated_at) SELECT 'p' || g, 'SP' || g, 'Hàng ' "
             "|| g, 'cái', 0, 0 FROM generate_series(0, $1 - 1) g",
             {kProducts});
  // Line k of order o: product (o + k) % 50, 2 + k pieces at 10,000 × (k + 1), 5 % off, 10 % VAT.
  pool.query("INSERT INTO sale_orders (id, order_no, order_date, customer_id, warehouse_id, revenue, vat_total, total, "
             "remaining, created_at, updated_at) SELECT 'so' || o, 'BH' || o, $1::BIGINT + (o % 28) * 86400, 'bc', "
             "'bw', 1, 1, 2, 2, 0, 0 FROM generate_series(0, $2 - 1) o",
             {kDate, kOrders});
  pool.query("INSERT INTO sale_order_items (id, sale_order_id, product_id, unit, quantity, unit_price, discount_pct, "
             "vat_pct, vat_amount, line_total) SELECT 'si' || o || '_' || k, 'so' || o, 'p' || ((o + k) % $3), 'cái', "
             "2 + k, 10000 * (k + 1), 5, 10, (2 + k) * 10000 * (k + 1) * 0.095, (2 + k) * 10000 * (k + 1) * 1.045 "
             "FROM generate_series(0, $1 - 1) o, generate_series(0, $2 - 1) k",
             {kOrders, kLines, kProducts});
  // Orders below 2,500 have two returns, the rest one: 7,500 returns of lines 0 and 1 of the order.
  pool.query("INSERT INTO sale_returns (id, return_no, return_date, customer_id, warehouse_id, sale_order_id, total, "
             "created_at) SELECT 'sr' || o || '_' || n, 'TH' || o || '_' || n, $1, 'bc', 'bw', 'so' || o, 33000, 0 "
             "FROM generate_series(0, $2 - 1) o, generate_series(0, 1) n WHERE n = 0 OR o < $2 / 2",
             {kDate, kOrders});
  pool.query("INSERT INTO sale_return_items (id, sale_return_id, product_id, quantity, unit_price, line_total) SELECT "
             "r.id || '_' || k, r.id, 'p' || ((substr(r.sale_order_id, 3)::int + k) % $1), 1, 10000 * (k + 1), "
             "10000 * (k + 1) FROM sale_returns r, generate_series(0, 1) k",
             {kProducts});
  pool.query("ANALYZE");
}

// The limit: the corrected revenue, VAT, total and remaining of every order with returns in one
// statement, read whole (rates per product, each return's lines at them, its split, the sums).
constexpr const char* kSetBased = R"SQL(
WITH rates AS (
  SELECT sale_order_id, product_id, MAX(discount_pct) AS d, MAX(vat_pct) AS v
  FROM sale_order_items GROUP BY sale_order_id, product_id),
valued AS (
  SELECT r.id, r.sale_order_id, GREATEST(r.total, 0) AS t, COALESCE(SUM(x.net), 0) AS n, COALESCE(SUM(x.net + x.tax), 0) AS g
  FROM sale_returns r
  LEFT JOIN sale_return_items i ON i.sale_return_id = r.id
  LEFT JOIN rates ra ON ra.sale_order_id = r.sale_order_id AND ra.product_id = i.product_id
  LEFT JOIN LATERAL (
    SELECT gr - round((gr * COALESCE(ra.d, 0) / 100)::numeric)::float8 AS net,
           round((COALESCE(ra.v, 0) * (gr - round((gr * COALESCE(ra.d, 0) / 100)::numeric)::float8) / 100)::numeric)::float8 AS tax
    FROM (SELECT round((i.quantity * i.unit_price)::numeric)::float8 AS gr) q) x ON TRUE
  WHERE r.sale_order_id IS NOT NULL
  GROUP BY r.id, r.sale_order_id, r.total),
back AS (
  SELECT sale_order_id, COUNT(*) AS cnt,
         SUM(CASE WHEN g > 1e-9 THEN n * LEAST(t / g, 1) ELSE n END) AS rn,
         SUM(t - CASE WHEN g > 1e-9 THEN n * LEAST(t / g, 1) ELSE n END) AS rv
  FROM valued GROUP BY sale_order_id),
lines AS (
  SELECT sale_order_id, SUM(line_total - vat_amount) AS net, SUM(vat_amount) AS vat FROM sale_order_items GROUP BY sale_order_id),
fees AS (SELECT sale_order_id, SUM(amount) AS amount FROM sale_order_fees GROUP BY sale_order_id)
SELECT so.id, so.order_no, so.order_date, b.cnt,
       GREATEST(COALESCE(l.net, 0) - b.rn, 0) AS revenue,
       GREATEST(COALESCE(l.vat, 0) - b.rv, 0) AS vat,
       GREATEST(COALESCE(l.net, 0) - b.rn, 0) + GREATEST(COALESCE(l.vat, 0) - b.rv, 0)
         + so.extra_fee_1 + so.extra_fee_2 + so.extra_fee_3 + COALESCE(f.amount, 0) AS total,
       so.revenue, so.vat_total, so.total, so.paid, so.remaining, so.status
FROM back b JOIN sale_orders so ON so.id = b.sale_order_id
LEFT JOIN lines l ON l.sale_order_id = so.id LEFT JOIN fees f ON f.sale_order_id = so.id
ORDER BY so.order_date, so.order_no)SQL";

void SetBasedStatement(benchmark::State& state) {
  for (auto _ : state) {
    auto rows = server->pool()->query(kSetBased);
    if (rows.size() != static_cast<std::size_t>(kOrders)) {
      state.SkipWithError("wrong row count");
      break;
    }
    benchmark::DoNotOptimize(rows);
  }
  state.SetItemsProcessed(state.iterations() * kOrders);
}
BENCHMARK(SetBasedStatement)->Unit(benchmark::kMillisecond);

void PreviewOverHttp(benchmark::State& state) {
  const test::HttpCall call{"GET", "/api/tools/vat-repair/preview", "", {{"Authorization", "Bearer " + token}}};
  {  // Both sides must compute the same figures for the comparison to mean anything.
    const auto answer = json::parse(server->process().call(call).body);
    const auto& rows = answer.find("data")->as_array();
    double preview_vat = 0, statement_vat = 0;
    for (const auto& row : rows) preview_vat += row.find("vat_correct")->as_f64();
    for (auto row : server->pool()->query(kSetBased)) statement_vat += row.f64(5);
    if (rows.size() != static_cast<std::size_t>(kOrders) || std::abs(preview_vat - statement_vat) > 0.01) {
      state.SkipWithError("the preview and the statement disagree");
      return;
    }
  }
  for (auto _ : state) {
    auto r = server->process().call(call);
    if (r.status != 200) {
      state.SkipWithError(r.body.substr(0, 200).c_str());
      break;
    }
    benchmark::DoNotOptimize(r.body);
  }
  state.SetItemsProcessed(state.iterations() * kOrders);
}
BENCHMARK(PreviewOverHttp)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  return bench::run_against_live_server(argc, argv, server, [] {
    token = bench::owner_access_token(*server);
    seed(*server->pool());
  });
}
