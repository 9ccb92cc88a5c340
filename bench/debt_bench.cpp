// Every customer's current debt through the shared debt expression, against the plain SQL
// aggregate of the same documents (one GROUP BY per document table), over 10,000 customers,
// a million document lines and 100,000 debt vouchers.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "live_bench.h"
#include "server/db/pool.h"
#include "server/debt/debt_sql.h"
#include "support/server_process.h"

namespace {

using namespace korvani;

std::unique_ptr<test::LiveServer> server;
constexpr int kCustomers = 10'000;
// A linked return g points at order g * 3, so the highest order used is 299,994 and kSaleOrders
// must stay above it. With these counts a customer gets 40 orders, 30 receipts, 10 payments and 10
// returns.
constexpr int kSaleOrders = 400'000, kReceipts = 300'000, kPayments = 100'000, kReturns = 100'000;
// Rows with g % 3 = 0 are the adjustments, with amounts of zero or below; of these g % 6 = 3 names
// the supplier alone and g % 6 = 0 the customer alone. The others name both. Row 1 takes 11 off
// customer 1's debt, row 6 adds 6 to customer 6's, and row 3 touches no customer.
constexpr int kDebtVouchers = 100'000;

void seed(db::Pool& pool) {
  pool.query("INSERT INTO warehouses (id, code, name, created_at, updated_at) VALUES ('bw', 'bw', 'bench', 0, 0)");
  pool.query("INSERT INTO accounts (id, code, name, type, opening_balance, is_active, created_at, updated_at) "
             "VALUES ('ba', 'ba', 'bench', 'cash', 0, TRUE, 0, 0)");
  pool.query("INSERT INTO suppliers (id, code, name, created_at, updated_at) VALUES ('bs', 'bs', 's', 0, 0)");
  pool.query("INSERT INTO customers (id, code, name, opening_balance, opening_remaining, created_at, updated_at) "
             "SELECT 'bc' || g, 'bc' || g, 'c' || g, g % 1000, g % 1000, 0, 0 FROM generate_series(0, $1 - 1) g",
             {kCustomers});
  pool.query("INSERT INTO sale_orders (id, order_no, order_date, customer_id, warehouse_id, total, paid, remaining, "
             "status, created_at, updated_at) SELECT 'bo' || g, 'BH-' || g, 1700000000 + g, 'bc' || (g % $2), 'bw', "
             "1000 + g % 500, 0, 1000 + g % 500, 'pending', 0, 0 FROM generate_series(0, $1 - 1) g",
             {kSaleOrders, kCustomers});
  // The mirror trigger gives each receipt and payment its debt line.
  pool.query("INSERT INTO receipts (id, receipt_no, receipt_date, receipt_type, entity_id, account_id, amount, "
             "description, created_at) SELECT 'br' || g, 'PT-' || g, 1700000000 + g, 'customer', 'bc' || (g % $2), "
             "'ba', 100 + g % 300, CASE WHEN g % 97 = 0 THEN 'chỉnh #TANGNO' ELSE NULL END, 0 "
             "FROM generate_series(0, $1 - 1) g",
             {kReceipts, kCustomers});
  // The description stays NULL, for which ILIKE is not true, so the aggregate's CASE for payments
  // falls through to the plain amount. The tagged branch is exercised by the receipts.
  pool.query("INSERT INTO payments (id, payment_no, payment_date, payment_type, entity_id, account_id, amount, "
             "created_at) SELECT 'bp' || g, 'PC-' || g, 1700000000 + g, 'customer', 'bc' || (g % $2), 'ba', "
             "50 + g % 100, 0 FROM generate_series(0, $1 - 1) g",
             {kPayments, kCustomers});
  // Three kinds of return arise: g % 4 = 0 is tied to an order with ky_tra set, g % 4 = 2 is tied
  // with ky_tra unset, and odd g stands alone. The customer is the one who owns order g * 3, so
  // both routes to the customer agree: return 4 and its order 12 both belong to bc12.
  pool.query("INSERT INTO sale_returns (id, return_no, return_date, sale_order_id, customer_id, warehouse_id, total, "
             "created_at, ky_tra) SELECT 'bt' || g, 'TH-' || g, 1700000000 + g, CASE WHEN g % 2 = 0 THEN 'bo' || "
             "(g * 3) ELSE NULL END, 'bc' || ((g * 3) % $2), 'bw', 20 + g % 40, 0, g % 4 = 0 "
             "FROM generate_series(0, $1 - 1) g",
             {kReturns, kCustomers});
  // Nettings name a customer and the supplier; adjustments one party, mostly customers.
  pool.query("INSERT INTO debt_nettings (id, netting_no, netting_date, entity_id, customer_id, supplier_id, "
             "receivable_amount, payable_amount, netted_amount, created_at) SELECT 'bn' || g, CASE WHEN g % 3 = 0 "
             "THEN 'DCN-' ELSE 'DTR-' END || g, 1700000000 + g, 'bc' || (g % $2), CASE WHEN g % 6 = 3 THEN NULL "
             "ELSE 'bc' || (g % $2) END, CASE WHEN g % 3 = 0 AND g % 6 <> 3 THEN NULL ELSE 'bs' END, 0, 0, "
             "CASE WHEN g % 3 = 0 THEN -(g % 70) ELSE 10 + g % 90 END, 0 FROM generate_series(0, $1 - 1) g",
             {kDebtVouchers, kCustomers});
  // A settled database: statistics gathered and the visibility map set, as autovacuum leaves it.
  pool.query("VACUUM ANALYZE");
}

// The debt has to be the second column, as in kPlainAggregate, because total_of reads it by
// position.
std::string expression_query() {
  return "SELECT c.id, " + debt::customer_debt_expr() + " FROM customers c";
}

// The same figure as one aggregate per document table, joined once to the customers.
const std::string kPlainAggregate = R"(
WITH so AS (SELECT customer_id AS id, SUM(total) AS t FROM sale_orders GROUP BY customer_id),
kept AS (SELECT o.customer_id AS id, SUM(sr.total) AS t FROM sale_returns sr JOIN sale_orders o ON o.id = sr.sale_order_id
         WHERE sr.ky_tra GROUP BY o.customer_id),
rc AS (SELECT r.entity_id AS id, SUM(CASE WHEN r.description ILIKE '%#TANGNO%' THEN -l.amount ELSE l.amount END) AS t
       FROM receipts r JOIN receipt_lines l ON l.voucher_id = r.id AND l.affects_debt
       WHERE r.receipt_type = 'customer' GROUP BY r.entity_id),
pm AS (SELECT p.entity_id AS id, SUM(CASE WHEN p.description ILIKE '%#TANGNO%' THEN l.amount
                                          WHEN p.description ILIKE '%#GIAMNO%' THEN -l.amount ELSE l.amount END) AS t
       FROM payments p JOIN payment_lines l ON l.voucher_id = p.id AND l.affects_debt
       WHERE p.payment_type = 'customer' AND p.refund_deposit_id IS NULL GROUP BY p.entity_id),
nt AS (SELECT customer_id AS id, SUM(netted_amount) AS t FROM debt_nettings GROUP BY customer_id),
dp AS (SELECT o.customer_id AS id, SUM(a.amount) AS t FROM sale_deposit_apps a JOIN sale_orders o ON o.id = a.sale_order_id
       GROUP BY o.customer_id),
rt AS (SELECT COALESCE(o.customer_id, sr.customer_id) AS id, SUM(sr.total) AS t FROM sale_returns sr
       LEFT JOIN sale_orders o ON o.id = sr.sale_order_id WHERE sr.sale_order_id IS NULL OR sr.ky_tra
       GROUP BY COALESCE(o.customer_id, sr.customer_id))
SELECT c.id, COALESCE(c.opening_balance, 0) + (COALESCE(so.t, 0) + COALESCE(kept.t, 0)) - (COALESCE(rc.t, 0) -
       COALESCE(pm.t, 0)) - COALESCE(nt.t, 0) - COALESCE(dp.t, 0) - COALESCE(rt.t, 0)
FROM customers c LEFT JOIN so ON so.id = c.id LEFT JOIN kept ON kept.id = c.id LEFT JOIN rc ON rc.id = c.id
LEFT JOIN pm ON pm.id = c.id LEFT JOIN nt ON nt.id = c.id LEFT JOIN dp ON dp.id = c.id LEFT JOIN rt ON rt.id = c.id
)";

// Takes an Executor, so a pool and a transaction both fit. Adding up the second column makes the
// client read every row, and main uses the same sum to compare the two queries. No rows give 0.
double total_of(db::Executor& db, const std::string& sql) {
  double sum = 0;
  for (auto row : db.run(sql, {})) sum += row.f64(1);
  return sum;
}

// Argument 1: with the server's JIT compilation as configured; 0: with it off for the query,
// which shows how much of a figure is compiling rather than reading.
double measured(db::Pool& pool, const std::string& sql, bool jit) {
  if (jit) return total_of(pool, sql);
  // SET LOCAL needs a transaction and ends with it, so switching JIT off here cannot carry over to
  // a later query on the same pooled connection.
  auto tx = pool.begin();
  tx.exec("SET LOCAL jit = off");
  const double sum = total_of(tx, sql);
  tx.commit();
  return sum;
}

// In the aggregate a return on an order with ky_tra set enters twice, as a plus in kept and a
// minus in rt, and cancels out; one on an order without ky_tra is in neither, so just the
// standalone returns lower the debt. A customer missing from a group gets 0 through COALESCE, and
// nettings without a customer form a NULL group that joins to nobody.
void PlainAggregate(benchmark::State& state) {
  auto& pool = *server->pool();
  for (auto _ : state) benchmark::DoNotOptimize(measured(pool, kPlainAggregate, state.range(0) != 0));
  state.SetItemsProcessed(state.iterations() * kCustomers);
}

void DebtExpression(benchmark::State& state) {
  auto& pool = *server->pool();
  const auto sql = expression_query();
  for (auto _ : state) benchmark::DoNotOptimize(measured(pool, sql, state.range(0) != 0));
  state.SetItemsProcessed(state.iterations() * kCustomers);
}

BENCHMARK(PlainAggregate)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->MinTime(3.0);
BENCHMARK(DebtExpression)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->MinTime(3.0);

}  // namespace

int main(int argc, char** argv) {
  return korvani::bench::run_against_live_server(argc, argv, server, [] {
    auto& pool = *server->pool();
    seed(pool);
    // Both sides must compute the same debts, or the comparison says nothing.
    const double plain = total_of(pool, kPlainAggregate), expression = total_of(pool, expression_query());
    // The queries may add their amounts in different orders, so a small rounding difference is
    // allowed: a millionth of the total plus 1, which for 400,000,000 is 401. The added 1 keeps
    // the test usable when the total is near zero.
    if (std::fabs(plain - expression) > 1e-6 * std::fabs(plain) + 1) {
      std::fprintf(stderr, "debt totals differ: plain %.2f, expression %.2f\n", plain, expression);
      // std::exit ends the program from inside the callback, and still destroys static objects,
      // server among them.
      std::exit(1);
    }
  });
}
