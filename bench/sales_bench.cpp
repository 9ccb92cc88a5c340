// A five-line sale order sent over HTTP to the real program, against the same statements run
// straight on the pool as one plain transaction (the checks' reads, locks, deposit slots, stock
// and cost reads, number, header, fee flags, lines, stock rows, movements, prices, cost rebuild,
// deposits, debt reads, commissions, the answer's reads). The request should keep at least 0.6×
// the plain run's throughput. A line rewrite of the same order is measured beside them.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "server/db/pool.h"
#include "server/db/settings.h"
#include "server/debt/partners.h"
#include "server/ids.h"
#include "server/json/json.h"
#include "server/rules/numbering.h"
#include "server/rules/period_lock.h"
#include "server/stock/cost_mode.h"
#include "server/stock/keys.h"
#include "server/stock/ledger.h"
#include "server/stock/line_rules.h"
#include "live_bench.h"
#include "shop_seed.h"
#include "support/server_process.h"

namespace {

using namespace korvani;

// Set before the callback in main runs, since that callback already uses it. The benchmarks share
// this one server, so each must leave the stock and orders as it found them.
std::unique_ptr<test::LiveServer> server;
std::string token;
const std::string& kWarehouse = bench::kShopWarehouse;
const std::string& kCustomer = bench::kShopCustomer;
constexpr int kLines = 5;
constexpr std::int64_t kDate = 1893456000;

void seed(db::Pool& pool) {
  bench::seed_shop_warehouse(pool);
  bench::seed_shop_customer(pool);
  bench::seed_shop_products(pool, {.count = kLines, .box_unit = true, .opening_stock = true});
}

// Takes the iteration's order back out, untimed, so that every iteration sells from positions
// of the same length.
void delete_orders() {
  // These statements run one by one on the pool, outside a transaction. Movements are found by
  // ref_type, so the movements of any sale go, while orders and prices go by customer. Stock is
  // set back to a fixed 1e9, not added up, so it cannot drift over many iterations.
  auto& pool = *server->pool();
  pool.query("DELETE FROM inventory_movements WHERE ref_type = 'sale'");
  pool.query("DELETE FROM price_history WHERE customer_id = $1", {kCustomer});
  pool.query("DELETE FROM sale_orders WHERE customer_id = $1", {kCustomer});
  pool.query("UPDATE inventory SET quantity = 1e9 WHERE warehouse_id = $1", {kWarehouse});
}
void remove_orders(benchmark::State& state) {
  state.PauseTiming();
  delete_orders();
  state.ResumeTiming();
}

// The reads up to the unit checks and the two last SELECTs go through the pool; what lies between
// runs in one transaction. Values are fixed where the real program would work them out, so a
// change to the order in five_items must be made here as well.
void PlainTransaction(benchmark::State& state) {
  auto& pool = *server->pool();
  for (auto _ : state) {
    pool.query("SELECT no_credit, name FROM customers WHERE id = $1 AND is_active = TRUE", {kCustomer});
    pool.query("SELECT COUNT(*) FROM warehouses WHERE id = $1 AND is_active = TRUE", {kWarehouse});
    rules::check_period_lock(pool, kDate);
    for (const char* key : {"allow_negative_stock", "sale_expired_lot_confirm", "credit_limit_owner_override",
                            "sale_fee_in_pnl"})
      db::get_config_flag(pool, key, false);
    db::get_config_text(pool, "cost_method", "average");
    for (int i = 0; i < kLines; ++i) {
      auto unit = stock::resolve_line_unit(pool, bench::shop_product(i), std::string("hộp"));
      stock::check_whole_base_quantity(pool, unit.base_unit, unit.factor, 4);
    }

    auto tx = pool.begin();
    // The pairs are gathered first so that one call takes the locks for all five products, before
    // the stock and cost reads below and before any stock row is written.
    stock::PairSet pairs;
    for (int i = 0; i < kLines; ++i) pairs.insert({bench::shop_product(i), kWarehouse});
    stock::lock_stock_keys(tx, pairs);
    // Held until the transaction ends, so another transaction that asks for the same customer's
    // lock waits for the commit. Two customers whose ids hash alike would merely wait for each
    // other.
    tx.exec("SELECT pg_advisory_xact_lock(7434, hashtext($1))", {kCustomer});
    // Asked again, now inside the transaction, because a period can be closed between the first
    // check on the pool and this point.
    rules::check_period_lock(tx, kDate);
    db::get_config_flag(tx, "ap_dung_khoa_theo_ngay", false);
    tx.exec("SELECT di.id FROM deposit_items di JOIN deposits d ON d.id = di.deposit_id WHERE d.entity_id = $1 AND "
            "d.status = 'active' AND d.remaining > 0.01",
            {kCustomer});
    for (int i = 0; i < kLines; ++i) {
      tx.exec("SELECT track_lot_serial, unit FROM products WHERE id = $1 AND is_active = TRUE", {bench::shop_product(i)});
      tx.exec("SELECT COALESCE(SUM(quantity), 0)::float8 FROM inventory WHERE product_id = $1 AND warehouse_id = $2",
              {bench::shop_product(i), kWarehouse});
      // The cost is read for its time alone; the rows written below carry a fixed cost of 100.
      benchmark::DoNotOptimize(stock::current_unit_cost(tx, bench::shop_product(i), kWarehouse, std::nullopt));
    }
    // Read before the order's header exists and again after its lines and stock are written. The
    // two are added up further down just so that both results are used.
    const double before = debt::customer_current_debt(tx, kCustomer);
    const auto id = new_ulid();
    const auto no = rules::next_document_number(tx, "BH", kDate);
    // The amounts are literals: five lines of one box at 1000 make 5000, all of it unpaid. They
    // must follow any change of kLines or of the line price.
    tx.exec("INSERT INTO sale_orders (id, order_no, order_date, customer_id, warehouse_id, subtotal, discount_total, "
            "revenue, vat_total, total, paid, remaining, status, created_at, updated_at) VALUES ($1, $2, $3, $4, $5, "
            "5000, 0, 5000, 0, 5000, 0, 5000, 'pending', $3, $3)",
            {id, no, kDate, kCustomer, kWarehouse});
    tx.exec("UPDATE sale_orders SET extra_fee_1_in_pnl = TRUE, extra_fee_2_in_pnl = TRUE, extra_fee_3_in_pnl = TRUE "
            "WHERE id = $1",
            {id});
    stock::KeySet keys;
    for (int i = 0; i < kLines; ++i) {
      // The line is in boxes and the stock below in base units: one box sold takes 10 from stock.
      tx.exec("INSERT INTO sale_order_items (id, sale_order_id, product_id, unit, quantity, unit_price, line_total, "
              "cost_price, sort_order, warehouse_id) VALUES ($1, $2, $3, 'hộp', 1, 1000, 1000, 100, $4, $5)",
              {new_ulid(), id, bench::shop_product(i), i, kWarehouse});
      // COALESCE in the conflict target lets a row without a lot match the one already stored, as
      // two NULLs would otherwise count as different. With the row there, the update takes 10 off,
      // so 1e9 becomes 999,999,990; the inserted -10 would stand only if the position had no row
      // yet.
      tx.exec("INSERT INTO inventory (id, product_id, warehouse_id, lot_serial, quantity, avg_cost) VALUES ($1, $2, $3, "
              "NULL, -10, 100) ON CONFLICT (product_id, warehouse_id, COALESCE(lot_serial, '')) DO UPDATE SET quantity "
              "= inventory.quantity + -10",
              {new_ulid(), bench::shop_product(i), kWarehouse});
      // The quantity is positive and the type 'out' gives the direction. The ref_type 'sale' is
      // what delete_orders looks for.
      tx.exec("INSERT INTO inventory_movements (id, product_id, warehouse_id, lot_serial, movement_type, quantity, "
              "unit_cost, ref_type, ref_id, created_at) VALUES ($1, $2, $3, NULL, 'out', 10, 100, 'sale', $4, $5)",
              {new_ulid(), bench::shop_product(i), kWarehouse, id, kDate});
      tx.exec("INSERT INTO price_history (id, product_id, customer_id, txn_type, unit, unit_price, txn_date, "
              "sale_order_id, created_at) VALUES ($1, $2, $3, 'sale', 'hộp', 1000, $4, $5, $4)",
              {new_ulid(), bench::shop_product(i), kCustomer, kDate, id});
      keys.insert({bench::shop_product(i), kWarehouse, ""});
    }
    // Runs once for all the keys, after the loop, so that the rebuild sees the movements just
    // written.
    stock::recompute_stock_cost_for_keys(tx, keys);
    tx.exec("SELECT id, remaining FROM deposits WHERE entity_id = $1 AND status = 'active' FOR UPDATE", {kCustomer});
    tx.exec("SELECT COALESCE(credit_limit, 0)::float8 FROM customers WHERE id = $1", {kCustomer});
    benchmark::DoNotOptimize(before + debt::customer_current_debt(tx, kCustomer));
    // The order's id is new, so there is nothing to delete; the statement is here for its cost.
    tx.exec("DELETE FROM sale_commissions WHERE sale_order_id = $1", {id});
    tx.exec("SELECT i.id FROM sale_order_items i JOIN sale_orders so ON so.id = i.sale_order_id WHERE i.sale_order_id "
            "= $1",
            {id});
    // The commit also releases the advisory locks. The order is then read back through the pool,
    // as committed data.
    tx.commit();
    pool.query("SELECT * FROM sale_orders so JOIN customers c ON so.customer_id = c.id WHERE so.id = $1", {id});
    pool.query("SELECT * FROM sale_order_items i LEFT JOIN products p ON i.product_id = p.id WHERE i.sale_order_id = "
               "$1 ORDER BY i.sort_order",
               {id});
    remove_orders(state);
  }
  state.SetItemsProcessed(state.iterations());
}

// The five lines of every benchmarked order, and the POST that creates one.
std::string five_items() {
  // Unit, quantity and price match the literals in PlainTransaction, which keeps the two
  // comparable. The comma goes before each item but the first.
  std::string items;
  for (int i = 0; i < kLines; ++i)
    items += std::string(i ? "," : "") + R"({"product_id":")" + bench::shop_product(i) +
             R"(","unit":"hộp","quantity":1,"unit_price":1000})";
  return items;
}
// Copies the token into the headers, so it must be called after main's callback has signed in. The
// benchmarks build the call before their loop, which keeps this work out of the timing.
test::HttpCall sale_call() {
  return {"POST", "/api/sales",
          R"({"customer_id":")" + kCustomer + R"(","warehouse_id":")" + kWarehouse + R"(","order_date":)" +
              std::to_string(kDate) + R"(,"items":[)" + five_items() + "]}",
          {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + token}}};
}

void FiveLineSale(benchmark::State& state) {
  const auto call = sale_call();
  for (auto _ : state) {
    auto r = server->process().call(call);
    if (r.status != 200) {
      // SkipWithError does not end the loop by itself, hence the break.
      state.SkipWithError(r.body.c_str());
      break;
    }
    remove_orders(state);
  }
  state.SetItemsProcessed(state.iterations());
}

// The same five lines rewritten on one stored order: stock given back and issued again, the
// movements and commissions rebuilt and every position replayed, in one PUT.
void FiveLineRewrite(benchmark::State& state) {
  // The order is created before the loop and so is not timed. The library may call this function
  // several times while it looks for an iteration count; each call makes its own order and removes
  // it at the end.
  const auto create = sale_call();
  auto created = server->process().call(create);
  if (created.status != 200) {
    state.SkipWithError(created.body.c_str());
    return;
  }
  const auto id = json::parse(created.body).find("data")->find("id")->as_string();
  const test::HttpCall edit{"PUT", "/api/sales/" + id, R"({"items":[)" + five_items() + "]}", create.headers};
  // Nothing is cleaned up between iterations, since each PUT replaces the lines of the same order.
  for (auto _ : state) {
    auto r = server->process().call(edit);
    if (r.status != 200) {
      state.SkipWithError(r.body.c_str());
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
  // Not remove_orders: the timer has stopped once the loop is over, and pausing it then is an
  // error in the library.
  delete_orders();
}

// Real time, because the work is done in the server and database processes, whose CPU time this
// process does not see.
BENCHMARK(PlainTransaction)->Unit(benchmark::kMillisecond)->MinTime(3.0)->UseRealTime();
BENCHMARK(FiveLineSale)->Unit(benchmark::kMillisecond)->MinTime(3.0)->UseRealTime();
BENCHMARK(FiveLineRewrite)->Unit(benchmark::kMillisecond)->MinTime(3.0)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  return bench::run_against_live_server(argc, argv, server, [] {
    seed(*server->pool());
    token = bench::owner_access_token(*server);
  });
}
