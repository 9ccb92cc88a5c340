// The real program started in demo mode and then without it, on one data directory: the demo
// administrator signs in, the demo staff cannot, the password reaches no log line, a second demo
// start adds nothing, and a release start removes the demo rows once.
#include <gtest/gtest.h>

#include "support/server_process.h"

namespace korvani {
namespace {

using test::ServerProcess;
using test::Sql;
using test::TempDir;

constexpr const char* kPassword = "Demo-Mat-Khau-7319";

test::HttpResult login(const ServerProcess& server, const std::string& user, const std::string& password) {
  return server.call({"POST", "/api/auth/login", R"({"username":")" + user + R"(","password":")" + password + R"("})",
                      {{"Content-Type", "application/json"}}});
}

std::string counts(Sql& sql) {
  std::string out;
  for (const char* table : {"customers", "suppliers", "products", "sale_orders", "sale_order_items", "receipts",
                            "receipt_lines", "payments", "inventory", "inventory_movements", "local_users"})
    out += std::string(table) + "=" + sql.scalar(std::string("SELECT COUNT(*) FROM ") + table).value_or("?") + " ";
  return out;
}

TEST(DemoStart, DemoStartsThenReleaseStarts) {
  TempDir tmp;
  const auto dir = tmp.path() / "data";
  std::string demo_counts, expiry;
  {
    ServerProcess server({dir, 0, {{"KORVANI_SEED_DEMO", ""}, {"KORVANI_DEMO_ADMIN_PASSWORD", kPassword}}});
    ASSERT_TRUE(server.wait_ready()) << server.log();
    auto ok = login(server, "admin", kPassword);
    EXPECT_EQ(ok.status, 200) << ok.body;
    EXPECT_NE(ok.body.find("\"role\":\"owner\""), std::string::npos) << ok.body;
    EXPECT_NE(ok.body.find("Quản trị viên"), std::string::npos) << ok.body;
    const auto refused = login(server, "admin", "sai-mat-khau");
    for (const char* staff : {"nv.binh", "nv.chi", "nv.dung", "nv.em", "nv.giang"}) {
      SCOPED_TRACE(staff);
      auto r = login(server, staff, "seed-no-login");
      EXPECT_EQ(r.status, refused.status) << r.body;
      EXPECT_EQ(r.body, refused.body);
    }
    EXPECT_EQ(server.count_in_log("Demo seed non-fatal"), 0) << server.log();
    EXPECT_EQ(server.count_in_log("Demo business data seeded (idempotent)"), 1);
    EXPECT_EQ(server.count_in_log(kPassword), 0);
    Sql sql(dir);
    demo_counts = counts(sql);
    EXPECT_EQ(sql.scalar("SELECT COUNT(*) FROM sale_orders WHERE order_no LIKE 'BH-DEMO-%'"), "16");
    // The next start sets the dates from its own clock again. It may come within the same second
    // as this one, so the dates are moved back here first: the next start must bring them forward.
    sql.exec("UPDATE inventory SET expires_at = expires_at - 5 WHERE expires_at IS NOT NULL");
    expiry = sql.scalar("SELECT string_agg(expires_at::text, ',' ORDER BY id) FROM inventory WHERE expires_at IS NOT NULL")
                 .value_or("");
  }
  {
    // A second demo start: nothing added; the existing admin keeps its password.
    ServerProcess server({dir, 0, {{"KORVANI_SEED_DEMO", "1"}, {"KORVANI_DEMO_ADMIN_PASSWORD", "mat-khau-khac"}}});
    ASSERT_TRUE(server.wait_ready()) << server.log();
    Sql sql(dir);
    EXPECT_EQ(counts(sql), demo_counts);
    EXPECT_NE(sql.scalar("SELECT string_agg(expires_at::text, ',' ORDER BY id) FROM inventory WHERE expires_at IS NOT NULL")
                  .value_or(""),
              expiry);
    EXPECT_EQ(sql.scalar("SELECT COUNT(*) FROM inventory WHERE expires_at IS NOT NULL AND expires_at < EXTRACT(EPOCH FROM NOW()) + 5 * 86400"), "0");
    EXPECT_EQ(login(server, "admin", kPassword).status, 200);
    EXPECT_EQ(server.count_in_log("mat-khau-khac"), 0);
  }
  {
    ServerProcess server({dir, 0, {}});
    ASSERT_TRUE(server.wait_ready()) << server.log();
    EXPECT_EQ(server.count_in_log("Đã dọn sạch data demo cũ khỏi DB (bản phát hành)"), 1) << server.log();
    Sql sql(dir);
    EXPECT_EQ(sql.scalar("SELECT COUNT(*) FROM customers"), "0");
    EXPECT_EQ(sql.scalar("SELECT COUNT(*) FROM inventory_movements"), "0");
    EXPECT_EQ(sql.scalar("SELECT string_agg(username, ',') FROM local_users"), "admin");
    EXPECT_EQ(sql.scalar("SELECT (SELECT COUNT(*) FROM customer_groups) + (SELECT COUNT(*) FROM supplier_groups) + "
                         "(SELECT COUNT(*) FROM product_groups) + (SELECT COUNT(*) FROM accounts) + "
                         "(SELECT COUNT(*) FROM expense_codes) + (SELECT COUNT(*) FROM units) + "
                         "(SELECT COUNT(*) FROM warehouses)"),
            "45");
    EXPECT_EQ(login(server, "admin", kPassword).status, 200);
  }
  {
    ServerProcess server({dir, 0, {{"KORVANI_DEMO_ADMIN_PASSWORD", kPassword}}});
    ASSERT_TRUE(server.wait_ready()) << server.log();
    EXPECT_EQ(server.count_in_log("Bản phát hành: data trắng, không có demo để dọn"), 1) << server.log();
    EXPECT_EQ(server.count_in_log("Đã dọn sạch data demo"), 0);
  }
  test::stop_cluster(dir);
}

// Begins on a made cluster, as the demo start of an installation that has started before.
TEST(DemoStart, ABlankAdministratorPasswordCreatesNoAdministrator) {
  TempDir tmp;
  const auto dir = tmp.path() / "data";
  test::copy_made_cluster(dir);
  {
    ServerProcess server({dir, 0, {{"KORVANI_SEED_DEMO", ""}, {"KORVANI_DEMO_ADMIN_PASSWORD", "  "}}});
    ASSERT_TRUE(server.wait_ready()) << server.log();
    Sql sql(dir);
    EXPECT_EQ(sql.scalar("SELECT COUNT(*) FROM local_users WHERE username = 'admin'"), "0");
    EXPECT_EQ(sql.scalar("SELECT COUNT(*) FROM customers"), "12");
  }
  test::stop_cluster(dir);
}

// An old database whose deposit allocation fails: the start ends at the data update with the
// step's text (what the step leaves behind is shown by the in-process migration tests).
TEST(DemoStart, AFailingDepositAllocationStopsTheStartAtTheDataUpdate) {
  TempDir tmp;
  const auto dir = tmp.path() / "data";
  test::copy_made_cluster(dir);
  {
    ServerProcess server({dir, 0, {}});
    ASSERT_TRUE(server.wait_ready()) << server.log();
  }
  Sql(dir).exec(R"SQL(
INSERT INTO customers (id, code, name, created_at, updated_at) VALUES ('c1', 'C1', 'Khách', 1, 1);
INSERT INTO products (id, code, name, unit, created_at, updated_at) VALUES ('p1', 'P1', 'Gạo', 'kg', 1, 1);
INSERT INTO deposits (id, deposit_no, deposit_date, direction, entity_id, paid_amount, remaining, status, created_at)
VALUES ('d1', 'COC-1', 1000, 'received', 'c1', 1, 1, 'active', 1000);
INSERT INTO deposit_items (id, deposit_id, product_id, quantity, unit_price, amount) VALUES ('i1', 'd1', 'p1', 5, 100, 500);
INSERT INTO sale_orders (id, order_no, order_date, customer_id, warehouse_id, created_at, updated_at)
VALUES ('so1', 'BH-1', 2000, 'c1', 'seed_wh_main', 2000, 2000);
INSERT INTO sale_order_items (id, sale_order_id, product_id, unit, quantity, unit_price, line_total)
VALUES ('l1', 'so1', 'p1', 'kg', 2, 100, 200);
DELETE FROM app_config WHERE key = 'mig_deposit_qty_v1';
CREATE FUNCTION refuse_update() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN RAISE EXCEPTION 'update refused'; END $$;
CREATE TRIGGER refuse_update BEFORE UPDATE ON sale_order_items FOR EACH ROW EXECUTE PROCEDURE refuse_update();
)SQL");
  test::stop_cluster(dir);
  {
    ServerProcess server({dir, 0, {}});
    EXPECT_EQ(server.wait_exit(), 1);
    const auto log = server.log();
    EXPECT_NE(log.find("boot 70%: Cập nhật dữ liệu…"), std::string::npos) << log;
    EXPECT_EQ(log.find("boot 85%"), std::string::npos) << log;
    EXPECT_NE(log.find("Deposit legacy migration failed"), std::string::npos) << log;
  }
  test::stop_cluster(dir);
}

}  // namespace
}  // namespace korvani
