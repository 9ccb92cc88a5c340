// The costing-scope switch over real HTTP against the real database: every balance rebuilt in
// the new scope, all or nothing, documents saved meanwhile never overwritten, and a scope that the
// settings snapshot brings back at start-up rebuilt the same way.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <map>
#include <thread>
#include <vector>

#include "api/stock_support.h"

namespace korvani::test::cost_scope_test {
namespace {

// Drives one running server through changes of the costing scope and compares the balances it
// stores with averages worked out by hand or from the movement rows. Most cases start from the
// two-warehouse ledger, whose averages differ between the scopes: 100 and 171.43 per warehouse,
// 150 for the company. The cases share the server, its database and its log, so log lines are
// counted against an earlier count or after a restart, and each case ends with the warehouse scope
// stored again. Triggers on the inventory table make a rebuild fail on purpose and are dropped
// before the results are checked.
KORVANI_LIVE_SERVER();

// A missing row gives nullopt, which keeps a setting that has no row apart from one saved as empty
// text.
std::optional<std::string> stored(const std::string& key) {
  auto r = pool().query("SELECT value FROM app_config WHERE key = $1", {key});
  if (r.empty()) return std::nullopt;
  return r[0].str(0);
}

// The scope goes into the JSON text unescaped, so it must hold no quotes or backslashes.
HttpResult set_scope(const std::string& scope) {
  return api("PUT", "/api/settings/system", R"({"cost_scope":")" + scope + "\"}", token());
}

HttpResult transfer(const std::string& product, const std::string& from, const std::string& to, double quantity) {
  return api("POST", "/api/stock-transfers",
             R"({"items":[{"product_id":")" + product + R"(","unit":"","quantity":)" + num_text(quantity) +
                 R"(,"from_warehouse_id":")" + from + R"(","to_warehouse_id":")" + to + R"("}]})",
             token());
}

// Numbers are read as text and rows in key order, so two calls compare equal only if no balance
// changed in any digit.
std::vector<std::vector<std::optional<std::string>>> inventory_rows() {
  return Sql(live().data_dir())
      .rows("SELECT product_id, warehouse_id, COALESCE(lot_serial, ''), quantity::text, avg_cost::text FROM inventory "
            "ORDER BY 1, 2, 3");
}

// Company scope for unlotted stock: one average per product over every inbound movement except the
// moves between warehouses, which change neither the company quantity nor its average; each
// warehouse keeps its own quantity. (The ledgers here only take stock in from openings.)
void expect_company_replayed(const std::string& product) {
  SCOPED_TRACE("company position " + product);
  auto rows = pool().query(
      "SELECT warehouse_id, movement_type, quantity, unit_cost, ref_type FROM inventory_movements WHERE product_id = "
      "$1 AND COALESCE(lot_serial, '') = '' ORDER BY created_at, id",
      {product});
  double value = 0, inbound = 0;
  std::map<std::string, double> by_warehouse;
  for (auto row : rows) {
    double q = row.f64(2);
    by_warehouse[row.str(0)] += row.str(1) == "in" ? q : -q;
    // A plain sum equals the running average only while nothing but transfers leaves stock. With
    // 10 at 100, 5 sold, then 10 at 200, the running average would be 2500 / 15 = 166.67, not 150.
    if (row.str(1) == "in" && row.str(4) != "transfer") {
      value += q * row.f64(3);
      inbound += q;
    }
  }
  for (const auto& [warehouse, quantity] : by_warehouse) {
    auto p = position(product, warehouse);
    ASSERT_TRUE(p.exists) << warehouse;
    EXPECT_NEAR(p.quantity, quantity, 1e-7) << warehouse;
    // Needs at least one inflow that is not a transfer; otherwise 0 / 0 gives NaN and the check
    // fails.
    EXPECT_NEAR(p.avg_cost, value / inbound, 1e-3) << warehouse;
  }
}

struct Ledger {
  std::string product, w1, w2;
};

// W1 takes 10 at 100, moves 4 to W2, W2 takes 10 at 200.
Ledger two_warehouses(const std::string& name) {
  Ledger l{make_product(name, "cái"), make_warehouse(unique_name("Kho 1 ")), make_warehouse(unique_name("Kho 2 "))};
  opening(l.product, l.w1, 10, 100);
  // EXPECT, not ASSERT: a fatal gtest assertion returns no value, which does not compile in a
  // function that returns a Ledger.
  EXPECT_EQ(transfer(l.product, l.w1, l.w2, 4).status, 200);
  opening(l.product, l.w2, 10, 200);
  return l;
}

void expect_position(const std::string& product, const std::string& warehouse, double quantity, double avg) {
  auto p = position(product, warehouse);
  EXPECT_NEAR(p.quantity, quantity, 1e-9);
  EXPECT_NEAR(p.avg_cost, avg, 0.005);
}

TEST(CostScope, SwitchRebuildsEveryBalanceBothWays) {
  auto l = two_warehouses("Bàn gỗ");
  expect_position(l.product, l.w1, 6, 100);
  expect_position(l.product, l.w2, 14, 2400.0 / 14);
  // Earlier switches are in the same log, so only the increase counts. The progress line has
  // another word after the colon and does not match this text.
  const int rebuilds = live().process().count_in_log("Đổi phạm vi giá vốn: dựng lại");

  // The blanks around the value must be trimmed before it is stored and compared.
  auto r = set_scope("  company ");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, R"({"data":{"updated":1}})");
  EXPECT_EQ(stored("cost_scope"), "company");
  expect_position(l.product, l.w1, 6, 150);
  expect_position(l.product, l.w2, 14, 150);
  EXPECT_EQ(live().process().count_in_log("Đổi phạm vi giá vốn: dựng lại"), rebuilds + 1);
  EXPECT_NE(read_file(live().data_dir() / "settings-backup-korvani.json").find(R"("cost_scope":"company")"),
            std::string::npos);

  ASSERT_EQ(set_scope("company").status, 200);
  EXPECT_EQ(live().process().count_in_log("Đổi phạm vi giá vốn: dựng lại"), rebuilds + 1) << "same scope, no rebuild";

  ASSERT_EQ(set_scope("warehouse").status, 200);
  EXPECT_EQ(stored("cost_scope"), "warehouse");
  // 150 everywhere cannot be turned back into 100 and 171.43, so these averages must come from
  // replaying the movements.
  expect_position(l.product, l.w1, 6, 100);
  expect_position(l.product, l.w2, 14, 2400.0 / 14);
  expect_all_replayed();
}

TEST(CostScope, AFailedRebuildChangesNothing) {
  auto l = two_warehouses("Ghế nhựa");
  auto other = two_warehouses("Ghế sắt");
  Sql sql(live().data_dir());
  // Only one product is refused, so balances of other products may already be rewritten when the
  // error comes; the rollback has to undo those too.
  sql.exec("CREATE FUNCTION test_refuse_rebuild() RETURNS trigger AS $$ BEGIN "
           "IF NEW.product_id = '" + other.product + "' THEN RAISE EXCEPTION 'test refusal'; END IF; "
           "RETURN NEW; END $$ LANGUAGE plpgsql");
  sql.exec("CREATE TRIGGER test_refuse_rebuild BEFORE INSERT OR UPDATE ON inventory FOR EACH ROW EXECUTE FUNCTION "
           "test_refuse_rebuild()");
  auto before = inventory_rows();
  const auto kpi = stored("allow_ship_kpi_in_report"), hold = stored("deposit_price_hold_days");
  // The scope stands between two other settings, so a save that kept what came before or after the
  // failure would show in one of them.
  auto r = api("PUT", "/api/settings/system",
               R"({"allow_ship_kpi_in_report":"x","cost_scope":"company","deposit_price_hold_days":99})", token());
  // Dropped before any check: left in place, the trigger would fail every later switch, since each
  // one rebuilds this product too. The trigger goes first because it depends on the function.
  sql.exec("DROP TRIGGER test_refuse_rebuild ON inventory");
  sql.exec("DROP FUNCTION test_refuse_rebuild()");
  EXPECT_EQ(r.status, 500) << r.body;
  EXPECT_EQ(error_of(r), "Lỗi máy chủ nội bộ, vui lòng thử lại hoặc báo kỹ thuật");
  EXPECT_EQ(stored("cost_scope"), "warehouse");
  EXPECT_EQ(stored("allow_ship_kpi_in_report"), kpi) << "the save is one transaction";
  EXPECT_EQ(stored("deposit_price_hold_days"), hold);
  EXPECT_EQ(inventory_rows(), before);
  expect_position(l.product, l.w2, 14, 2400.0 / 14);
}

TEST(CostScope, DocumentsSavedDuringTheSwitchAreNeverOverwritten) {
  auto base = two_warehouses("Tủ lạnh");
  std::vector<Ledger> ledgers;
  for (int i = 0; i < 6; ++i) ledgers.push_back(two_warehouses(unique_name("Quạt ")));
  // The company scope comes first so that the case ends in the warehouse scope.
  for (const char* scope : {"company", "warehouse"}) {
    SCOPED_TRACE(scope);
    std::atomic<bool> done{false};
    std::atomic<int> saved{0};
    std::vector<std::thread> writers;
    for (std::size_t i = 0; i < ledgers.size(); ++i)
      writers.emplace_back([&, i] {
        const auto& l = ledgers[i];
        for (int n = 0; n < 40 && !done; ++n) {
          bool forth = n % 2 == 0;
          // Each writer moves one unit of its own product out and back, so W1 never falls below 5
          // of its 6 units and no transfer runs short.
          if (transfer(l.product, forth ? l.w1 : l.w2, forth ? l.w2 : l.w1, 1).status == 200) ++saved;
          // New products bring positions that may not have existed when the rebuild began.
          if (n % 5 == 0) {
            auto p = make_product(unique_name("Đèn "), "cái");
            opening(p, l.w1, 3, 50 + n);
          }
        }
      });
    // Gives the writers a head start, so that documents are being saved when the switch arrives.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    auto r = set_scope(scope);
    done = true;
    // Joined before the ASSERT below: returning early with a joinable std::thread would end the
    // process.
    for (auto& t : writers) t.join();
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_GT(saved.load(), 0);
    if (std::string(scope) == "company") {
      for (auto row : pool().query("SELECT DISTINCT product_id FROM inventory_movements"))
        expect_company_replayed(row.str(0));
    } else {
      expect_all_replayed();
    }
  }
}

TEST(CostScope, AScopeBroughtBackAtStartIsRebuilt) {
  auto l = two_warehouses("Máy xay");
  ASSERT_EQ(set_scope("company").status, 200);
  // The database goes back to the warehouse scope behind the program's back, as a restored dump
  // would bring it; the snapshot still says company.
  pool().query("UPDATE app_config SET value = 'warehouse' WHERE key = 'cost_scope'");
  // With the averages wiped, the 150 expected below can only come from a rebuild, not from
  // balances left by the switch.
  pool().query("UPDATE inventory SET avg_cost = 0 WHERE product_id = $1", {l.product});
  live().restart();
  EXPECT_EQ(stored("cost_scope"), "company");
  expect_position(l.product, l.w1, 6, 150);
  expect_position(l.product, l.w2, 14, 150);
  // An exact count, unlike the differences taken above: only what was logged since the restart is
  // expected here.
  EXPECT_EQ(live().process().count_in_log("Đổi phạm vi giá vốn: dựng lại"), 1);

  // A rebuild that fails at start keeps the scope the database held, and says so.
  Sql(live().data_dir())
      .exec("CREATE FUNCTION test_refuse_all() RETURNS trigger AS $$ BEGIN RAISE EXCEPTION 'test refusal'; END $$ "
            "LANGUAGE plpgsql");
  Sql(live().data_dir())
      .exec("CREATE TRIGGER test_refuse_all BEFORE INSERT OR UPDATE ON inventory FOR EACH ROW EXECUTE FUNCTION "
            "test_refuse_all()");
  pool().query("UPDATE app_config SET value = 'warehouse' WHERE key = 'cost_scope'");
  live().restart();
  Sql(live().data_dir()).exec("DROP TRIGGER test_refuse_all ON inventory");
  Sql(live().data_dir()).exec("DROP FUNCTION test_refuse_all()");
  EXPECT_EQ(stored("cost_scope"), "warehouse");
  EXPECT_EQ(live().process().count_in_log("Đổi phạm vi giá vốn theo bản lưu cài đặt lỗi, giữ phạm vi cũ"), 1);

  // The balances still hold company averages while the stored scope says warehouse. Saving
  // warehouse alone would count as no change and rebuild nothing, so the scope goes to company and
  // back.
  ASSERT_EQ(set_scope("company").status, 200);
  ASSERT_EQ(set_scope("warehouse").status, 200);
  expect_all_replayed();
}

TEST(CostScope, ALargeRebuildReportsItsProgress) {
  const auto w = make_warehouse(unique_name("Kho lớn "));
  const std::string tag = unique_name("lo");
  pool().query("INSERT INTO products (id, code, name, unit, created_at, updated_at) SELECT $1 || g, $1 || g, "
               "'Hàng ' || g, 'cái', 0, 0 FROM generate_series(1, 1000) g",
               {tag});
  pool().query("INSERT INTO inventory_movements (id, product_id, warehouse_id, movement_type, quantity, unit_cost, "
               "ref_type, created_at) SELECT $1 || 'm' || g, $1 || g, $2, 'in', 2, g, 'opening', 0 FROM "
               "generate_series(1, 1000) g",
               {tag, w});
  // Earlier cases left positions of their own, so the total is counted rather than assumed; it is
  // at least 1000, which makes the 1000th position report progress.
  const auto keys = pool().query("SELECT COUNT(*) FROM (SELECT DISTINCT product_id, warehouse_id, "
                                 "COALESCE(lot_serial, '') FROM inventory_movements) k")[0].i64(0);
  ASSERT_EQ(set_scope("company").status, 200);
  auto log = live().process().log();
  EXPECT_NE(log.find("Đổi phạm vi giá vốn: dựng lại " + std::to_string(keys) + " vị trí tồn kho"), std::string::npos);
  EXPECT_NE(log.find("Đổi phạm vi giá vốn: đã dựng lại 1000/" + std::to_string(keys) + " vị trí"), std::string::npos);
  // Product g has a single inflow of 2 at cost g, so number 77 must average 77. Its balance did
  // not exist before the rebuild.
  expect_position(tag + "77", w, 2, 77);
  ASSERT_EQ(set_scope("warehouse").status, 200);
  expect_all_replayed();
}

}  // namespace
}  // namespace korvani::test::cost_scope_test
