// The customer and supplier ageing reports over 10,000 customers, 2,000 suppliers, 100,000 sale
// orders with 1,000,000 lines, 50,000 purchase orders and 220,000 debt vouchers, sent over HTTP
// to the real program, each against its own three statements run by psql (rows formatted and
// thrown away). Each report should stay within about 1.5× of its statements.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "live_bench.h"
#include "server/db/pool.h"
#include "server/debt/ageing.h"
#include "support/server_process.h"

namespace {

using namespace korvani;

// Must be filled before the setup callback in main runs, since the callback already dereferences
// it.
std::unique_ptr<test::LiveServer> server;
std::string token;
// Order g belongs to customer g % kCustomers and is open when g % 5 < 2. As 10,000 is a multiple
// of five, a customer's ten orders are all open or all paid: customer 6 owns orders 6, 10006,
// 20006 and so on, each with remainder 1, so all ten are open.
constexpr int kCustomers = 10'000, kSuppliers = 2'000;
constexpr int kOrders = 100'000, kLinesPerOrder = 10, kPurchases = 50'000;
constexpr int kReceipts = 200'000, kPayments = 20'000, kNettings = 10'000;
constexpr std::int64_t kStart = 1'735'664'400;  // 2025-01-01 00:00 at UTC+07:00

void seed(db::Pool& pool) {
  pool.query("INSERT INTO warehouses (id, code, name, created_at, updated_at) VALUES ('bw', 'bw', 'Kho', 0, 0)");
  pool.query("INSERT INTO accounts (id, code, name, type, opening_balance, created_at, updated_at) "
             "VALUES ('ba', 'ba', 'Quỹ', 'cash', 0, 0, 0)");
  pool.query("INSERT INTO products (id, code, name, unit, created_at, updated_at) VALUES ('bp', 'bp', 'Hàng', 'cai', "
             "0, 0)");
  // Opening debts: most confirmed on a date, every tenth without one.
  pool.query("INSERT INTO customers (id, code, name, credit_days, opening_balance, opening_remaining, "
             "opening_balance_date, created_at, updated_at) SELECT 'bc' || g, 'KH' || g, 'Khách ' || g, g % 4 * 15, "
             "(g % 7) * 100000, (g % 7) * 50000, CASE WHEN g % 10 = 0 THEN NULL ELSE $2::BIGINT END, $2::BIGINT, 0 "
             "FROM generate_series(0, $1 - 1) g",
             {kCustomers, kStart});
  // Supplier g gets 0, 30 or 60 credit days and an opening debt of which half remains. Supplier 7
  // has 7 % 3 * 30 = 30 days, 400,000 opening and 200,000 left; suppliers with g % 5 = 0 start
  // without an opening debt. Unlike the customers, every supplier has an opening date.
  pool.query("INSERT INTO suppliers (id, code, name, credit_days, opening_balance, opening_remaining, "
             "opening_balance_date, created_at, updated_at) SELECT 'bs' || g, 'NCC' || g, 'NCC ' || g, g % 3 * 30, "
             "(g % 5) * 200000, (g % 5) * 100000, $2::BIGINT, $2::BIGINT, 0 FROM generate_series(0, $1 - 1) g",
             {kSuppliers, kStart});
  // Two orders in five still open, over the year.
  pool.query("INSERT INTO sale_orders (id, order_no, order_date, customer_id, warehouse_id, subtotal, revenue, total, "
             "paid, remaining, status, created_at, updated_at) SELECT 'so' || g, 'BH-' || g, $1::BIGINT + (g % 330) * "
             "86400, 'bc' || (g % $3), 'bw', 1000000, 1000000, 1000000, CASE WHEN g % 5 < 2 THEN 0 ELSE 1000000 END, "
             "CASE WHEN g % 5 < 2 THEN 1000000 ELSE 0 END, 'pending', $1::BIGINT + g, 0 FROM generate_series(0, $2 - 1) g",
             {kStart, kOrders, kCustomers});
  // The cross join gives order g its ten lines. Ten lines of 100,000 add up to the 1,000,000
  // written as the order's total above, so kLinesPerOrder and the amounts must change together.
  pool.query("INSERT INTO sale_order_items (id, sale_order_id, product_id, unit, quantity, unit_price, line_total, "
             "cost_price, sort_order) SELECT 'si' || g || '_' || k, 'so' || g, 'bp', 'cai', 1, 100000, 100000, 60000, k "
             "FROM generate_series(0, $1 - 1) g, generate_series(0, $2 - 1) k",
             {kOrders, kLinesPerOrder});
  // Purchase g is open when g % 3 = 0, which leaves 16,667 of the 50,000 unpaid; paid and
  // remaining add up to the total either way. A supplier gets 25 purchases.
  pool.query("INSERT INTO purchase_orders (id, order_no, order_date, supplier_id, warehouse_id, total, paid, remaining, "
             "created_at, updated_at) SELECT 'po' || g, 'MH-' || g, $1::BIGINT + (g % 330) * 86400, 'bs' || (g % $3), "
             "'bw', 2000000, CASE WHEN g % 3 = 0 THEN 0 ELSE 2000000 END, CASE WHEN g % 3 = 0 THEN 2000000 ELSE 0 END, "
             "$1::BIGINT + g, 0 FROM generate_series(0, $2 - 1) g",
             {kStart, kPurchases, kSuppliers});
  // The mirror trigger gives each voucher its debt line; every fiftieth receipt raises the debt.
  pool.query("INSERT INTO receipts (id, receipt_no, receipt_date, receipt_type, entity_id, account_id, amount, "
             "description, created_at) SELECT 'br' || g, 'PT-' || g, $1::BIGINT + (g % 330) * 86400, CASE WHEN g % 20 "
             "= 0 THEN 'supplier' ELSE 'customer' END, CASE WHEN g % 20 = 0 THEN 'bs' || (g % $3) ELSE 'bc' || (g % "
             "$4) END, 'ba', 100000, CASE WHEN g % 50 = 1 THEN 'Điều chỉnh #TANGNO' ELSE NULL END, 0 "
             "FROM generate_series(0, $2 - 1) g",
             {kStart, kReceipts, kSuppliers, kCustomers});
  // Even payments go to suppliers, odd ones to customers. The tag falls on g % 40 = 0, which is
  // even, so the 500 tagged payments are all supplier payments.
  pool.query("INSERT INTO payments (id, payment_no, payment_date, payment_type, entity_id, account_id, amount, "
             "description, created_at) SELECT 'bq' || g, 'PC-' || g, $1::BIGINT + (g % 330) * 86400, CASE WHEN g % 2 "
             "= 0 THEN 'supplier' ELSE 'customer' END, CASE WHEN g % 2 = 0 THEN 'bs' || (g % $3) ELSE 'bc' || (g % "
             "$4) END, 'ba', 300000, CASE WHEN g % 40 = 0 THEN 'Chỉnh #TANGNO' ELSE NULL END, 0 "
             "FROM generate_series(0, $2 - 1) g",
             {kStart, kPayments, kSuppliers, kCustomers});
  // Even rows name a customer and leave the supplier null, odd rows the reverse, while entity_id
  // holds a customer id in both. The sign follows g % 4, so both sides see both signs: customer
  // rows 0 and 2 carry -50,000 and +50,000, and supplier rows 1 and 3 do the same.
  pool.query("INSERT INTO debt_nettings (id, netting_no, netting_date, entity_id, customer_id, supplier_id, "
             "receivable_amount, payable_amount, netted_amount, created_at) SELECT 'bn' || g, 'DCN-' || g, "
             "$1::BIGINT + (g % 330) * 86400, 'bc' || (g % $3), CASE WHEN g % 2 = 0 THEN 'bc' || (g % $3) END, "
             "CASE WHEN g % 2 = 1 THEN 'bs' || (g % $4) END, 0, 0, CASE WHEN g % 4 < 2 THEN -50000 ELSE 50000 END, 0 "
             "FROM generate_series(0, $2 - 1) g",
             {kStart, kNettings, kCustomers, kSuppliers});
  // Runs after the last insert, so the planner sees the real table sizes. It goes straight through
  // the pool, as PostgreSQL refuses VACUUM inside a transaction block.
  pool.query("VACUUM ANALYZE");
}

// The statements as the report runs them, JIT compiling off as in its transaction.
std::string script_of(const debt::AgingStatements& s) {
  // SET rather than SET LOCAL, since the script opens no transaction of its own; the setting has
  // to hold for the three statements after it.
  return "SET jit = off; " + s.parties + "; " + s.orders + "; " + s.other_debt;
}

void psql(benchmark::State& state, const std::string& sql) { bench::psql_loop(state, *server, sql); }
void call_ok(benchmark::State& state, const std::string& path) { bench::get_each_iteration(state, *server, token, path); }

void PsqlCustomerAgeingStatements(benchmark::State& state) {
  psql(state, script_of(debt::customer_ageing_statements(std::nullopt)));
}
void CustomerAgeing(benchmark::State& state) { call_ok(state, "/api/reports/customer-aging"); }
void PsqlSupplierAgeingStatements(benchmark::State& state) {
  psql(state, script_of(debt::supplier_ageing_statements()));
}
void SupplierAgeing(benchmark::State& state) { call_ok(state, "/api/reports/supplier-aging"); }
// The computation alone, in the program's own process: the statements and the grouping, without
// the answer's JSON and HTTP.
void CustomerAgeingComputation(benchmark::State& state) {
  const auto statements = debt::customer_ageing_statements(std::nullopt);
  std::size_t rows = 0;
  for (auto _ : state) {
    // A new transaction per iteration, because SET LOCAL lasts no longer than the one it is issued
    // in; the pooled connection is then left with its usual JIT setting.
    auto tx = server->pool()->begin();
    tx.exec("SET LOCAL jit = off");
    // The last argument is fixed instead of read from the clock, so repeated runs ask for the same
    // report.
    rows = debt::ageing_report(tx, statements, 1'767'000'000).size();
  }
  state.counters["parties"] = static_cast<double>(rows);
}

// Wall-clock time is what counts here: the work is done in psql, the server and PostgreSQL, and
// this process's CPU time would leave it out.
BENCHMARK(PsqlCustomerAgeingStatements)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);
BENCHMARK(CustomerAgeing)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);
BENCHMARK(CustomerAgeingComputation)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);
BENCHMARK(PsqlSupplierAgeingStatements)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(SupplierAgeing)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

}  // namespace

int main(int argc, char** argv) {
  return korvani::bench::run_against_live_server(argc, argv, server, [] {
    token = korvani::bench::owner_access_token(*server);
    seed(*server->pool());
  });
}
