// A five-line purchase order sent over HTTP to the real program, against the same statements
// run straight on the pool, the writes as one plain transaction (the checks' reads, locks,
// number, header, lines, stock rows, movements, cost rebuild, debt reads, the answer's reads).
// The request should keep at least 0.6× the plain run's throughput: HTTP, the layers, the
// handler's logic and the JSON cost little beside the SQL.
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
#include "server/stock/keys.h"
#include "server/stock/ledger.h"
#include "server/stock/line_rules.h"
#include "live_bench.h"
#include "shop_seed.h"
#include "support/server_process.h"

namespace {

using namespace korvani;

// Shared by every benchmark below. It has to hold a running server before main's callback runs,
// since that callback dereferences it for both the seeding and the token.
std::unique_ptr<test::LiveServer> server;
std::string token;
const std::string& kWarehouse = bench::kShopWarehouse;
const std::string& kSupplier = bench::kShopSupplier;
// Both the number of products seeded and the number of lines per order. Line i uses product i, so
// the lines of an order never share a stock position.
constexpr int kLines = 5;
constexpr std::int64_t kDate = 1893456000;

// The box unit is needed because every line below is bought in 'hộp'.
void seed(db::Pool& pool) {
  bench::seed_shop_warehouse(pool);
  bench::seed_shop_supplier(pool);
  bench::seed_shop_products(pool, {.count = kLines, .box_unit = true});
}

// The allocations go first: their subquery finds them through the supplier's orders and would
// match nothing once those are gone. Movements are matched by type alone, so purchases of any
// supplier lose theirs. Inventory rows are not deleted here.
void delete_bench_orders() {
  auto& pool = *server->pool();
  pool.query("DELETE FROM payment_allocations WHERE purchase_order_id IN (SELECT id FROM purchase_orders WHERE "
             "supplier_id = $1)",
             {kSupplier});
  pool.query("DELETE FROM inventory_movements WHERE ref_type = 'purchase'");
  pool.query("DELETE FROM purchase_orders WHERE supplier_id = $1", {kSupplier});
}

// Takes the iteration's order back out, untimed, so that every iteration rebuilds positions of
// the same length.
void remove_orders(benchmark::State& state) {
  state.PauseTiming();
  delete_bench_orders();
  state.ResumeTiming();
}

// The baseline for FiveLinePurchase. The comparison holds only while these statements follow what
// the purchase request runs, so a change to one calls for the same change here.
void PlainTransaction(benchmark::State& state) {
  auto& pool = *server->pool();
  for (auto _ : state) {
    // The reads before the transaction: supplier, warehouse, month, settings, units and products.
    pool.query("SELECT is_active FROM suppliers WHERE id = $1", {kSupplier});
    pool.query("SELECT COUNT(*) FROM warehouses WHERE id = $1 AND is_active = TRUE", {kWarehouse});
    // Checked here on the pool and again inside the transaction after the stock locks, because a
    // period could be locked between the two.
    rules::check_period_lock(pool, kDate);
    // The results of these settings reads are dropped; they are here for the cost of the round
    // trips.
    db::get_config_flag(pool, "gia_von_gom_vat", false);
    db::get_config_text(pool, "cost_method", "average");
    for (int i = 0; i < kLines; ++i) {
      auto unit = stock::resolve_line_unit(pool, bench::shop_product(i), std::string("hộp"));
      stock::check_whole_base_quantity(pool, unit.base_unit, unit.factor);
    }
    for (int i = 0; i < kLines; ++i)
      pool.query("SELECT track_lot_serial, code, name FROM products WHERE id = $1 AND is_active = TRUE", {bench::shop_product(i)});
    db::get_config_flag(pool, "phi_mua_vao_gia_von", true);

    auto tx = pool.begin();
    stock::PairSet pairs;
    for (int i = 0; i < kLines; ++i) pairs.insert({bench::shop_product(i), kWarehouse});
    // All positions are locked in one call before anything is written, rather than one by one as
    // the lines are inserted.
    stock::lock_stock_keys(tx, pairs);
    rules::check_period_lock(tx, kDate);
    db::get_config_flag(tx, "ap_dung_khoa_theo_ngay", false);
    tx.exec("SELECT COALESCE(credit_limit, 0)::float8 FROM suppliers WHERE id = $1", {kSupplier});
    // Held until the transaction ends, so another transaction taking the same lock cannot read
    // this supplier's debt between the read below and the commit. Two suppliers whose ids hash
    // alike would merely wait for each other.
    tx.exec("SELECT pg_advisory_xact_lock(7433, hashtext($1))", {kSupplier});
    const double before = debt::supplier_current_debt(tx, kSupplier);
    const auto id = new_ulid();
    const auto no = rules::next_document_number(tx, "MH", kDate);
    // The totals are written out by hand: 5 lines x 1 box x 1000 = 5000, all of it still unpaid.
    // Changing kLines means changing them too. $3 serves as order date, creation time and update
    // time.
    tx.exec("INSERT INTO purchase_orders (id, order_no, order_date, supplier_id, warehouse_id, subtotal, vat_total, "
            "total, paid, remaining, status, created_by, updated_by, created_at, updated_at, cost_includes_vat, "
            "fee_in_cost) VALUES ($1, $2, $3, $4, $5, 5000, 0, 5000, 0, 5000, 'pending', NULL, NULL, $3, $3, FALSE, "
            "TRUE)",
            {id, no, kDate, kSupplier, kWarehouse});
    stock::KeySet keys;
    for (int i = 0; i < kLines; ++i) {
      tx.exec("INSERT INTO purchase_order_items (id, purchase_order_id, product_id, unit, quantity, unit_price, "
              "vat_pct, vat_amount, line_total, sort_order, warehouse_id) VALUES ($1, $2, $3, 'hộp', 1, 1000, 0, 0, "
              "1000, $4, $5)",
              {new_ulid(), id, bench::shop_product(i), i, kWarehouse});
      auto row = tx.exec("SELECT quantity, avg_cost FROM inventory WHERE product_id = $1 AND warehouse_id = $2 AND "
                         "COALESCE(lot_serial, '') = ''",
                         {bench::shop_product(i), kWarehouse});
      // One box at 1000 enters as 10 base units at 100 each. The conflict target wraps lot_serial
      // in COALESCE because NULLs count as distinct in a plain unique index, so rows without a lot
      // would never conflict. An existing row gains quantity only; its avg_cost is left alone
      // here.
      tx.exec("INSERT INTO inventory (id, product_id, warehouse_id, lot_serial, quantity, avg_cost) VALUES ($1, $2, $3, "
              "NULL, 10, 100) ON CONFLICT (product_id, warehouse_id, COALESCE(lot_serial, '')) DO UPDATE SET quantity "
              "= inventory.quantity + 10",
              {new_ulid(), bench::shop_product(i), kWarehouse});
      tx.exec("INSERT INTO inventory_movements (id, product_id, warehouse_id, lot_serial, movement_type, quantity, "
              "unit_cost, ref_type, ref_id, created_at) VALUES ($1, $2, $3, NULL, 'in', 10, 100, 'purchase', $4, $5)",
              {new_ulid(), bench::shop_product(i), kWarehouse, id, kDate});
      // The row is otherwise unused; this keeps the compiler from discarding the result.
      benchmark::DoNotOptimize(row.size());
      // The empty lot stands for the NULL lot_serial written above, as in the COALESCE of the
      // queries.
      keys.insert({bench::shop_product(i), kWarehouse, ""});
    }
    // Runs after the loop so that the rebuild sees the movements of all five lines.
    stock::recompute_stock_cost_for_keys(tx, keys);
    tx.exec("SELECT COALESCE(credit_limit, 0)::float8 FROM suppliers WHERE id = $1", {kSupplier});
    benchmark::DoNotOptimize(before + debt::supplier_current_debt(tx, kSupplier));
    tx.commit();
    // The answer's reads.
    pool.query("SELECT * FROM purchase_orders po JOIN suppliers s ON po.supplier_id = s.id WHERE po.id = $1", {id});
    pool.query("SELECT * FROM purchase_order_items i LEFT JOIN products p ON i.product_id = p.id WHERE "
               "i.purchase_order_id = $1 ORDER BY i.sort_order",
               {id});
    remove_orders(state);
  }
  // One item is one whole order, not one line, so the items per second here and in
  // FiveLinePurchase can be divided directly.
  state.SetItemsProcessed(state.iterations());
}

void FiveLinePurchase(benchmark::State& state) {
  std::string items;
  for (int i = 0; i < kLines; ++i)
    items += std::string(i ? "," : "") + R"({"product_id":")" + bench::shop_product(i) +
             R"(","unit":"hộp","quantity":1,"unit_price":1000})";
  // Built once outside the timed loop; every iteration posts the same body.
  const test::HttpCall call{"POST", "/api/purchases",
                            R"({"supplier_id":")" + kSupplier + R"(","warehouse_id":")" + kWarehouse +
                                R"(","order_date":)" + std::to_string(kDate) + R"(,"items":[)" + items + "]}",
                            {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + token}}};
  for (auto _ : state) {
    auto r = server->process().call(call);
    if (r.status != 200) {
      state.SkipWithError(r.body.c_str());
      // SkipWithError only marks the run as failed; the loop has to be left explicitly.
      break;
    }
    remove_orders(state);
  }
  state.SetItemsProcessed(state.iterations());
}

// The line edit of a five-line order over HTTP: the old lines' stock out, the new lines in, the
// positions rebuilt and the guard against taking back issued goods, alternating two quantities
// so that every iteration changes the lines. The ledgers keep their length.
void FiveLineEdit(benchmark::State& state) {
  // Gives the complete JSON array, brackets included, with the same quantity on every line.
  auto lines = [](int quantity) {
    std::string items;
    for (int i = 0; i < kLines; ++i)
      items += std::string(i ? "," : "") + R"({"product_id":")" + bench::shop_product(i) + R"(","unit":"hộp","quantity":)" +
               std::to_string(quantity) + R"(,"unit_price":1000})";
    return "[" + items + "]";
  };
  const std::vector<std::pair<std::string, std::string>> headers{{"Content-Type", "application/json"}, {"Authorization", "Bearer " + token}};
  // The order starts at quantity 1 and is created before the loop, so its cost is not timed.
  auto created = server->process().call({"POST", "/api/purchases",
                                         R"({"supplier_id":")" + kSupplier + R"(","warehouse_id":")" + kWarehouse +
                                             R"(","order_date":)" + std::to_string(kDate) + R"(,"items":)" + lines(1) +
                                             "}",
                                         headers});
  if (created.status != 200) {
    state.SkipWithError(created.body.c_str());
    return;
  }
  const auto id = json::parse(created.body).find("data")->find("id")->as_string();
  // The quantity 2 edit must come first: the order starts at 1, so n = 0 sets 2, n = 1 sets 1, n =
  // 2 sets 2 again, and no edit repeats the stored quantity. The library may call this function
  // several times, and each call starts over with a new order and n = 0.
  const test::HttpCall edits[] = {{"PUT", "/api/purchases/" + id, R"({"items":)" + lines(2) + "}", headers},
                                  {"PUT", "/api/purchases/" + id, R"({"items":)" + lines(1) + "}", headers}};
  std::size_t n = 0;
  for (auto _ : state) {
    auto r = server->process().call(edits[n++ % 2]);
    if (r.status != 200) {
      state.SkipWithError(r.body.c_str());
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
  // Also reached after a failed edit, so the order does not stay behind for the next run.
  delete_bench_orders();
}

// Real time is used because the work happens in the server and PostgreSQL processes; this
// process's CPU time would leave out most of the wait.
BENCHMARK(PlainTransaction)->Unit(benchmark::kMillisecond)->MinTime(3.0)->UseRealTime();
BENCHMARK(FiveLinePurchase)->Unit(benchmark::kMillisecond)->MinTime(3.0)->UseRealTime();
BENCHMARK(FiveLineEdit)->Unit(benchmark::kMillisecond)->MinTime(3.0)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  return bench::run_against_live_server(argc, argv, server, [] {
    seed(*server->pool());
    token = bench::owner_access_token(*server);
  });
}
