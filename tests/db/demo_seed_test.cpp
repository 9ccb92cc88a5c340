// The demo dataset written by a migration run in demo mode: its numbers, documents whose totals
// equal their lines, movements that name seeded documents, stock that equals its ledger, a
// second run that adds nothing, a failing step that keeps nothing, and the clean-up.
#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "db/db_support.h"
#include "server/db/demo_seed.h"
#include "server/db/migrations.h"
#include "server/stock/ledger.h"

namespace korvani {
namespace {

using test::LogCapture;
using test::ScratchDb;

using test::dump;

// Demo mode for one run; the variable is removed again at the end of the scope.
struct DemoMode {
  explicit DemoMode(const char* admin_password = nullptr) {
    ::setenv("KORVANI_SEED_DEMO", "", 1);
    // A null pointer leaves the variable unset, which is a separate case from a blank password;
    // setenv itself must not be given null.
    if (admin_password) ::setenv("KORVANI_DEMO_ADMIN_PASSWORD", admin_password, 1);
  }
  // The environment outlives the object, and a later run_migrations in the same test is meant to
  // take the clean-up path, which it does only without demo mode.
  ~DemoMode() {
    ::unsetenv("KORVANI_SEED_DEMO");
    ::unsetenv("KORVANI_DEMO_ADMIN_PASSWORD");
  }
};

db::MigrationRules rules() {
  db::MigrationRules r;
  r.hash_password = [](std::string_view p) { return "hashed:" + std::string(p); };
  return r;
}

// Row counts of every table that holds demo rows.
std::string seeded_counts(test::Sql& sql) {
  // The tables come from the catalog, so a new table with an id column is counted without a change
  // here. query_to_xml runs one COUNT per table inside a single statement. The backslash makes the
  // underscore literal: "seed_x" matches, "seedling" does not. Tables with no demo rows are listed
  // with 0, so two results can be compared as whole texts.
  return dump(sql, R"SQL(
SELECT c.table_name, (xpath('/row/n/text()', query_to_xml(format('SELECT COUNT(*) AS n FROM %I WHERE id::text LIKE %L',
       c.table_name, 'seed\_%'), false, true, '')))[1]::text
  FROM information_schema.columns c JOIN information_schema.tables t ON t.table_name = c.table_name AND t.table_schema = c.table_schema
 WHERE c.table_schema = 'public' AND c.column_name = 'id' AND t.table_type = 'BASE TABLE' ORDER BY 1)SQL");
}

// Tables outside the starter ones that still hold demo rows, with their counts.
std::string demo_rows_left(test::Sql& sql) {
  std::string out;
  for (const auto& row : sql.rows("SELECT c.table_name FROM information_schema.columns c JOIN information_schema.tables t "
                                  "ON t.table_name = c.table_name AND t.table_schema = c.table_schema WHERE c.table_schema = "
                                  "'public' AND c.column_name = 'id' AND t.table_type = 'BASE TABLE' AND c.table_name NOT IN "
                                  "('customer_groups', 'supplier_groups', 'product_groups', 'accounts', 'expense_codes', "
                                  "'units') ORDER BY 1")) {
    // The main warehouse has a demo-style id but is a starter row that the clean-up keeps, so it
    // is left out by id, while any other demo warehouse is still reported.
    auto n = sql.scalar("SELECT COUNT(*) FROM " + *row[0] + " WHERE id::text LIKE 'seed\\_%' AND id::text <> 'seed_wh_main'");
    // Each table gives a line such as "products 1"; an empty result therefore means that nothing
    // is left.
    if (n != "0") out += *row[0] + " " + n.value_or("?") + "\n";
  }
  return out;
}

// Documents whose stored total differs from the sum of their lines.
constexpr const char* kTotalsOffLines = R"SQL(
SELECT 'sale', o.id FROM sale_orders o WHERE o.id LIKE 'seed\_%' AND (abs(o.total - (SELECT COALESCE(SUM(line_total), -1) FROM sale_order_items WHERE sale_order_id = o.id)) > 0.001 OR abs(o.remaining - (o.total - o.paid)) > 0.001)
UNION ALL SELECT 'purchase', o.id FROM purchase_orders o WHERE o.id LIKE 'seed\_%' AND abs(o.total - (SELECT COALESCE(SUM(line_total), -1) FROM purchase_order_items WHERE purchase_order_id = o.id)) > 0.001
UNION ALL SELECT 'quotation', q.id FROM quotations q WHERE q.id LIKE 'seed\_%' AND abs(q.total - (SELECT COALESCE(SUM(line_total), -1) FROM quotation_items WHERE quotation_id = q.id)) > 0.001
UNION ALL SELECT 'sale_return', r.id FROM sale_returns r WHERE r.id LIKE 'seed\_%' AND abs(r.total - (SELECT COALESCE(SUM(line_total), -1) FROM sale_return_items WHERE sale_return_id = r.id)) > 0.001
UNION ALL SELECT 'purchase_return', r.id FROM purchase_returns r WHERE r.id LIKE 'seed\_%' AND abs(r.total - (SELECT COALESCE(SUM(line_total), -1) FROM purchase_return_items WHERE purchase_return_id = r.id)) > 0.001
UNION ALL SELECT 'disposal', d.id FROM stock_disposals d WHERE d.id LIKE 'seed\_%' AND abs(d.total_cost - (SELECT COALESCE(SUM(line_cost), -1) FROM stock_disposal_items WHERE disposal_id = d.id)) > 0.001
UNION ALL SELECT 'deposit', d.id FROM deposits d WHERE d.id LIKE 'seed\_%' AND abs(d.total_value - (SELECT COALESCE(SUM(amount), -1) FROM deposit_items WHERE deposit_id = d.id)) > 0.001
UNION ALL SELECT 'receipt', v.id FROM receipts v WHERE v.id LIKE 'seed\_%' AND abs(v.amount - (SELECT COALESCE(SUM(amount), -1) FROM receipt_lines WHERE voucher_id = v.id)) > 0.001
UNION ALL SELECT 'payment', v.id FROM payments v WHERE v.id LIKE 'seed\_%' AND abs(v.amount - (SELECT COALESCE(SUM(amount), -1) FROM payment_lines WHERE voucher_id = v.id)) > 0.001
UNION ALL SELECT 'receipt allocation', a.id FROM receipt_allocations a WHERE a.id LIKE 'seed\_%' AND (a.line_id IS NULL OR a.sale_order_id NOT LIKE 'seed\_%')
UNION ALL SELECT 'payment allocation', a.id FROM payment_allocations a WHERE a.id LIKE 'seed\_%' AND (a.line_id IS NULL OR a.purchase_order_id NOT LIKE 'seed\_%')
UNION ALL SELECT 'netting allocation', a.id FROM netting_allocations a WHERE a.id LIKE 'seed\_%' AND NOT EXISTS (SELECT 1 FROM sale_orders o WHERE o.id = a.order_id)
UNION ALL SELECT 'order line warehouse', i.id FROM sale_order_items i WHERE i.id LIKE 'seed\_%' AND i.warehouse_id IS NULL
ORDER BY 1, 2)SQL";

// Movements that do not name an existing seeded document of their kind, or whose quantity is not
// the one of a line of that document.
constexpr const char* kStrayMovements = R"SQL(
SELECT m.id FROM inventory_movements m WHERE m.id LIKE 'seed\_%' AND (m.ref_id NOT LIKE 'seed\_%' OR NOT CASE m.ref_type
  WHEN 'opening' THEN EXISTS (SELECT 1 FROM opening_stocks d WHERE d.id = m.ref_id AND d.quantity = m.quantity AND d.product_id = m.product_id)
  WHEN 'sale' THEN EXISTS (SELECT 1 FROM sale_order_items d WHERE d.sale_order_id = m.ref_id AND d.quantity = m.quantity AND d.product_id = m.product_id)
  WHEN 'purchase' THEN EXISTS (SELECT 1 FROM purchase_order_items d WHERE d.purchase_order_id = m.ref_id AND d.quantity = m.quantity AND d.product_id = m.product_id)
  WHEN 'sale_return' THEN EXISTS (SELECT 1 FROM sale_return_items d WHERE d.sale_return_id = m.ref_id AND d.quantity = m.quantity AND d.product_id = m.product_id)
  WHEN 'purchase_return' THEN EXISTS (SELECT 1 FROM purchase_return_items d WHERE d.purchase_return_id = m.ref_id AND d.quantity = m.quantity AND d.product_id = m.product_id)
  WHEN 'transfer' THEN EXISTS (SELECT 1 FROM stock_transfer_items d WHERE d.transfer_id = m.ref_id AND d.quantity = m.quantity AND d.product_id = m.product_id)
  WHEN 'disposal' THEN EXISTS (SELECT 1 FROM stock_disposal_items d WHERE d.disposal_id = m.ref_id AND d.quantity = m.quantity AND d.product_id = m.product_id)
  WHEN 'adjustment' THEN EXISTS (SELECT 1 FROM stock_adjustment_items d WHERE d.adjust_id = m.ref_id AND abs(d.diff_qty) = m.quantity AND d.product_id = m.product_id)
  ELSE FALSE END)
UNION ALL SELECT 'line without movement ' || i.id FROM sale_order_items i WHERE i.id LIKE 'seed\_%'
  AND NOT EXISTS (SELECT 1 FROM inventory_movements m WHERE m.ref_type = 'sale' AND m.ref_id = i.sale_order_id AND m.product_id = i.product_id)
ORDER BY 1)SQL";

// Every on-hand row that the replay of its ledger would change.
std::string positions_off_their_ledger(db::Pool& pool) {
  std::string out;
  // Everything happens in one transaction that is rolled back at the end, so whatever the replay
  // does to the rows leaves no trace for later checks.
  auto tx = pool.begin();
  // The stored values are read before the first replay, so the comparison is with what the seed or
  // clean-up left and not with a recomputed row.
  auto rows = tx.exec("SELECT product_id, warehouse_id, lot_serial, quantity, avg_cost FROM inventory ORDER BY id");
  for (auto row : rows) {
    // A row without a lot is replayed with nullopt, not with an empty text, so that stock with no
    // lot keeps its own ledger.
    auto lot = row.opt_str(2);
    auto replay = stock::recompute_stock_cost(tx, row.view(0), row.view(1),
                                              lot ? std::optional<std::string_view>(*lot) : std::nullopt);
    // Both values are floating point, so they are compared within a margin, a wider one for the
    // average cost than for the quantity.
    if (std::abs(replay.quantity - row.f64(3)) > 1e-9 || std::abs(replay.avg_cost - row.f64(4)) > 1e-6)
      out += row.str(0) + "@" + row.str(1) + " stored " + std::to_string(row.f64(3)) + "/" + std::to_string(row.f64(4)) +
             " replay " + std::to_string(replay.quantity) + "/" + std::to_string(replay.avg_cost) + "\n";
  }
  tx.rollback();
  return out;
}

std::string numbers(test::Sql& sql, const std::string& table, const std::string& column) {
  // string_agg gives NULL over no rows, which becomes an empty text here. The names are sorted, so
  // expected lists must be in sorted order too. Table and column are pasted into the SQL, so pass
  // only fixed names.
  return sql
      .scalar("SELECT string_agg(" + column + ", ',' ORDER BY " + column + ") FROM " + table + " WHERE id LIKE 'seed\\_%'")
      .value_or("");
}

TEST(DemoSeed, WritesTheWholeDatasetConsistentlyOnceAndKeepsUserEdits) {
  ScratchDb db;
  auto sql = db.sql();
  {
    // The inner scope ends demo mode and the log capture together, before the checks on the data.
    DemoMode demo("mat-khau-demo");
    LogCapture log;
    db::run_migrations(db.pool(), rules());
    EXPECT_EQ(log.count("Demo seed non-fatal", log::Level::warn), 0);
    // The count above looks for the seed's own warning; this loop fails on a warning from any
    // other part of the run as well and shows its text.
    for (const auto& l : log.lines())
      if (l.level == log::Level::warn) ADD_FAILURE() << l.text;
    EXPECT_TRUE(log.has("Demo seed: ensuring demo dataset (idempotent, self-healing)", log::Level::info));
    EXPECT_TRUE(log.has("Demo business data seeded (idempotent)", log::Level::info));
    // The admin password reaches the run through the environment and must not show up in a log
    // line of any level.
    for (const auto& l : log.lines()) EXPECT_EQ(l.text.find("mat-khau-demo"), std::string::npos) << l.text;
  }
  struct Numbers {
    const char* table;
    const char* column;
    std::string want;
  };
  // Builds the expected list: ("KHM", 1, 12, 3) gives KHM001,KHM002 and so on up to KHM012. A
  // number may not have more digits than the width, since the difference is unsigned and would
  // wrap round.
  auto range = [](const char* prefix, int from, int to, int width) {
    std::string out;
    for (int i = from; i <= to; ++i) {
      auto n = std::to_string(i);
      out += (out.empty() ? "" : ",") + std::string(prefix) + std::string(width - n.size(), '0') + n;
    }
    return out;
  };
  // The lists are exact, gaps included: receipts go from 4 to 7, and the 9001 and 9002 numbers
  // sort after the regular ones. A row added to the dataset needs its number added here.
  const Numbers cases[] = {
      {"customers", "code", range("KHM", 1, 12, 3)},
      {"suppliers", "code", range("NCCM", 1, 6, 3)},
      {"products", "code", range("HHM", 1, 20, 3)},
      {"sale_orders", "order_no", range("BH-DEMO-", 1, 14, 4) + ",BH-DEMO-9001,BH-DEMO-9002"},
      {"purchase_orders", "order_no", range("MH-DEMO-", 1, 4, 4)},
      {"receipts", "receipt_no",
       range("PT-DEMO-", 1, 4, 4) + "," + range("PT-DEMO-", 7, 13, 4) + ",PT-DEMO-9001,PT-DEMO-9002"},
      {"payments", "payment_no", range("PC-DEMO-", 1, 6, 4)},
      {"quotations", "quote_no", range("BG-DEMO-", 1, 3, 4)},
      {"sale_returns", "return_no", "TH-DEMO-0001"},
      {"purchase_returns", "return_no", "TP-DEMO-0001"},
      {"stock_transfers", "transfer_no", "DC-DEMO-0001"},
      {"deposits", "deposit_no", "COC-DEMO-0001"},
      {"internal_transfers", "transfer_no", "CKN-DEMO-0001"},
      {"debt_nettings", "netting_no", "DTR-DEMO-0001"},
      {"stock_disposals", "disposal_no", "XH-DEMO-0001"},
      {"stock_adjustments", "adjust_no", range("KK-DEMO-", 1, 3, 4)},
      {"local_users", "id", range("seed_emp_", 1, 5, 2)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.table);
    EXPECT_EQ(numbers(sql, c.table, c.column), c.want);
  }
  // Counts the whole table, which holds only demo orders in a fresh database: 11 + 1 + 4 = 16, the
  // 14 regular numbers and the two from 9001.
  EXPECT_EQ(dump(sql, "SELECT status, COUNT(*) FROM sale_orders GROUP BY status ORDER BY 1"), "paid|11|\npartial|1|\npending|4|\n");
  // The admin is the one account whose id lacks the demo prefix, which is also why the clean-up
  // leaves it in place.
  EXPECT_EQ(dump(sql, "SELECT username, full_name, role, password_hash, email, code FROM local_users WHERE id NOT LIKE 'seed\\_%'"),
            "admin|Quản trị viên|owner|hashed:mat-khau-demo|<null>|<null>|\n");
  // The query lists offenders, so empty means consistent. A document without lines gets the sum
  // -1, so even one with a total of 0 is off by 1 and is listed.
  EXPECT_EQ(dump(sql, kTotalsOffLines), "");
  // Works in both directions: a movement must match a line of its document by product and
  // quantity, and a sale line must have a movement. Adjustments compare the absolute difference,
  // as a shortage is negative on the line but positive in the movement.
  EXPECT_EQ(dump(sql, kStrayMovements), "");
  EXPECT_EQ(positions_off_their_ledger(db.pool()), "");
  EXPECT_EQ(sql.scalar("SELECT COUNT(*) FROM inventory WHERE quantity < 0"), "0");
  // Business dates lie whole days from the run, which wrote created_at.
  EXPECT_EQ(sql.scalar("SELECT COUNT(*) FROM sale_orders WHERE id LIKE 'seed\\_%' AND (created_at - order_date) % 86400 <> 0"), "0");
  EXPECT_EQ(sql.scalar("SELECT COUNT(*) FROM inventory WHERE expires_at IS NOT NULL"), "4");

  // A second run adds no row and moves the expiry dates with its clock; a user's edit stays, a
  // deleted demo customer comes back, and the existing admin keeps its password.
  const auto counts = seeded_counts(sql);
  sql.exec("UPDATE customers SET name = 'Đổi tên' WHERE id = 'seed_cus_02'");
  // The NOT EXISTS keeps the delete away from a customer that an order still names; the employee
  // below is guarded in the same way.
  sql.exec("DELETE FROM customers WHERE id = 'seed_cus_04' AND NOT EXISTS (SELECT 1 FROM sale_orders WHERE customer_id = 'seed_cus_04')");
  // Moves the dates away from what the first run wrote. Both runs may fall within the same second,
  // and without this shift a refreshed date could then equal the old one.
  sql.exec("UPDATE inventory SET expires_at = expires_at - 1000 WHERE expires_at IS NOT NULL");
  sql.exec("DELETE FROM local_users WHERE id = 'seed_emp_05' AND NOT EXISTS (SELECT 1 FROM daily_unlock_requests WHERE requested_by = 'seed_emp_05')");
  // Taken after the shift, so it differs from the final dates only if the second run wrote them
  // again.
  const auto expiry = dump(sql, "SELECT id, expires_at FROM inventory WHERE expires_at IS NOT NULL ORDER BY id");
  {
    // A different password from the first run's: the check on the stored hash below shows that it
    // was not applied.
    DemoMode demo("khac-han");
    db::run_migrations(db.pool(), rules());
  }
  // The counts were taken before the deletes, so equality means both that the deleted rows are
  // back and that no other row was added.
  EXPECT_EQ(seeded_counts(sql), counts);
  EXPECT_EQ(sql.scalar("SELECT name FROM customers WHERE id = 'seed_cus_02'"), "Đổi tên");
  EXPECT_EQ(sql.scalar("SELECT password_hash FROM local_users WHERE username = 'admin'"), "hashed:mat-khau-demo");
  // The code was NULL after the first run. The second run fills it in on the existing account
  // without touching the password.
  EXPECT_EQ(sql.scalar("SELECT code FROM local_users WHERE username = 'admin'"), "NV0001");
  EXPECT_NE(dump(sql, "SELECT id, expires_at FROM inventory WHERE expires_at IS NOT NULL ORDER BY id"), expiry);
  EXPECT_EQ(dump(sql, kTotalsOffLines), "");
  EXPECT_EQ(positions_off_their_ledger(db.pool()), "");
}

TEST(DemoSeed, AFailingStepKeepsNoneOfItsRowsAndTheNextStartWritesItWhole) {
  ScratchDb db;
  // A plain run creates the tables without demo rows, so that the trigger can be placed on
  // payments before the first seeding.
  db::run_migrations(db.pool());
  auto sql = db.sql();
  // The purchases step writes its last payment after its orders and lines; refusing that one
  // payment must leave no purchase row behind.
  sql.exec(R"SQL(
CREATE FUNCTION refuse_demo_payment() RETURNS trigger LANGUAGE plpgsql AS $$
BEGIN
  IF NEW.id = 'seed_pay_6' THEN RAISE EXCEPTION 'payment refused'; END IF;
  RETURN NEW;
END $$;
CREATE TRIGGER refuse_demo_payment BEFORE INSERT ON payments FOR EACH ROW EXECUTE PROCEDURE refuse_demo_payment();
)SQL");
  {
    DemoMode demo;
    LogCapture log;
    db::run_migrations(db.pool(), rules());
    // The refused payment does not make the run throw: it ends as one warning that names its step,
    // and the run goes on to the closing line checked below.
    EXPECT_EQ(log.count("Demo seed non-fatal [purchases]: ", log::Level::warn), 1);
    // The shorter text matches a warning from any step, so together with the line above it shows
    // that purchases alone failed.
    EXPECT_EQ(log.count("Demo seed non-fatal", log::Level::warn), 1);
    EXPECT_TRUE(log.has("Demo business data seeded (idempotent)", log::Level::info));
  }
  // Orders, lines and movements were all part of the failed step. The four counts have no ORDER
  // BY, which does no harm while each of them must be 0.
  EXPECT_EQ(dump(sql, "SELECT COUNT(*) FROM purchase_orders UNION ALL SELECT COUNT(*) FROM purchase_order_items "
                      "UNION ALL SELECT COUNT(*) FROM payments UNION ALL SELECT COUNT(*) FROM inventory_movements WHERE ref_type = 'purchase'"),
            "0|\n0|\n0|\n0|\n");
  EXPECT_EQ(sql.scalar("SELECT COUNT(*) FROM local_users WHERE username = 'admin'"), "0");  // no password given
  // The first 12 characters are one whole order number, enough to show that the sales were kept
  // although another step failed.
  EXPECT_EQ(numbers(sql, "sale_orders", "order_no").substr(0, 12), "BH-DEMO-0001");
  sql.exec("DROP TRIGGER refuse_demo_payment ON payments");
  {
    // A password of spaces is treated like none: the run must succeed but create no admin.
    DemoMode demo("   ");
    LogCapture log;
    db::run_migrations(db.pool(), rules());
    EXPECT_EQ(log.count("Demo seed non-fatal", log::Level::warn), 0);
  }
  EXPECT_EQ(numbers(sql, "purchase_orders", "order_no"), "MH-DEMO-0001,MH-DEMO-0002,MH-DEMO-0003,MH-DEMO-0004");
  // All six are there, the refused seed_pay_6 included: the step was written again as a whole.
  EXPECT_EQ(sql.scalar("SELECT COUNT(*) FROM payments WHERE id LIKE 'seed\\_%'"), "6");
  EXPECT_EQ(sql.scalar("SELECT COUNT(*) FROM local_users WHERE username = 'admin'"), "0");  // a blank password
  EXPECT_EQ(dump(sql, kTotalsOffLines), "");
  EXPECT_EQ(positions_off_their_ledger(db.pool()), "");
}

TEST(DemoSeed, CleanUpRemovesDemoRowsButKeepsWhatUserRowsNameAndTheStarterRows) {
  ScratchDb db;
  auto sql = db.sql();
  {
    DemoMode demo("mk");
    db::run_migrations(db.pool(), rules());
  }
  // Taken before the clean-up and compared with the same query afterwards. Of the warehouses only
  // the main one is a starter row.
  const auto starter = dump(sql, "SELECT 'cg', COUNT(*) FROM customer_groups UNION ALL SELECT 'sg', COUNT(*) FROM supplier_groups "
                                 "UNION ALL SELECT 'pg', COUNT(*) FROM product_groups UNION ALL SELECT 'acc', COUNT(*) FROM accounts "
                                 "UNION ALL SELECT 'exp', COUNT(*) FROM expense_codes UNION ALL SELECT 'u', COUNT(*) FROM units "
                                 "UNION ALL SELECT 'wh', COUNT(*) FROM warehouses WHERE id = 'seed_wh_main'");
  EXPECT_EQ(starter, "cg|4|\nsg|3|\npg|5|\nacc|2|\nexp|10|\nu|20|\nwh|1|\n");
  // A user's own sale to a demo customer, a user's return of a demo order, and a user's own
  // supplier with nothing demo.
  sql.exec(R"SQL(
INSERT INTO sale_orders (id, order_no, order_date, customer_id, warehouse_id, total, remaining, created_at, updated_at)
VALUES ('mine_so', 'BH-0001', 1, 'seed_cus_09', 'seed_wh_main', 5, 5, 1, 1);
INSERT INTO sale_returns (id, return_no, return_date, sale_order_id, customer_id, warehouse_id, created_at)
VALUES ('mine_sr', 'TH-0001', 1, 'seed_so_3', 'seed_cus_03', 'seed_wh_main', 1);
INSERT INTO suppliers (id, code, name, created_at, updated_at) VALUES ('mine_sup', 'NCC1', 'Của tôi', 1, 1);
)SQL");
  LogCapture log;
  // Demo mode ended with the scope above, so this run removes demo data instead of writing it.
  db::run_migrations(db.pool(), rules());
  EXPECT_TRUE(log.has("Đã dọn sạch data demo cũ khỏi DB (bản phát hành)", log::Level::info));
  // Kept rows are reported in a single warning, and the closing message above is still logged when
  // some rows stay.
  EXPECT_EQ(log.count("Giữ lại data demo đang được dữ liệu thật tham chiếu: ", log::Level::warn), 1);
  EXPECT_EQ(log.count("Dọn data demo lỗi", log::Level::warn), 0);
  EXPECT_EQ(dump(sql, "SELECT 'cg', COUNT(*) FROM customer_groups UNION ALL SELECT 'sg', COUNT(*) FROM supplier_groups "
                      "UNION ALL SELECT 'pg', COUNT(*) FROM product_groups UNION ALL SELECT 'acc', COUNT(*) FROM accounts "
                      "UNION ALL SELECT 'exp', COUNT(*) FROM expense_codes UNION ALL SELECT 'u', COUNT(*) FROM units "
                      "UNION ALL SELECT 'wh', COUNT(*) FROM warehouses WHERE id = 'seed_wh_main'"),
            starter);
  // What the user's rows name stays; the returned demo order keeps its lines and movements.
  EXPECT_EQ(dump(sql, "SELECT id FROM customers WHERE id LIKE 'seed\\_%' ORDER BY id"), "seed_cus_03|\nseed_cus_09|\n");
  // Kept because the user's return mine_sr names it. The order in turn needs its customer, its
  // lines and the products on them.
  EXPECT_EQ(dump(sql, "SELECT id FROM sale_orders WHERE id LIKE 'seed\\_%'"), "seed_so_3|\n");
  EXPECT_EQ(sql.scalar("SELECT COUNT(*) FROM sale_order_items WHERE sale_order_id = 'seed_so_3'"), "3");
  EXPECT_EQ(sql.scalar("SELECT COUNT(*) FROM inventory_movements WHERE ref_id = 'seed_so_3'"), "3");
  // The three products belong to the three lines of the kept order; the other demo products are
  // gone.
  EXPECT_EQ(dump(sql, "SELECT id FROM products WHERE id LIKE 'seed\\_%' ORDER BY id"),
            "seed_prd_07|\nseed_prd_08|\nseed_prd_09|\n");
  // Keeping an order does not keep the money documents around it.
  EXPECT_EQ(sql.scalar("SELECT COUNT(*) FROM receipts WHERE id LIKE 'seed\\_%'"), "0");
  EXPECT_EQ(sql.scalar("SELECT customer_id FROM sale_orders WHERE id = 'mine_so'"), "seed_cus_09");
  EXPECT_EQ(sql.scalar("SELECT COUNT(*) FROM customers WHERE id = 'seed_cus_02'"), "0");
  EXPECT_EQ(sql.scalar("SELECT COUNT(*) FROM suppliers WHERE id = 'mine_sup'"), "1");
  EXPECT_EQ(sql.scalar("SELECT COUNT(*) FROM local_users WHERE username = 'admin'"), "1");
  // Whatever stayed is whole: no order without its lines, no line or movement without its document.
  EXPECT_EQ(dump(sql, kTotalsOffLines), "");
  EXPECT_EQ(dump(sql, kStrayMovements), "");
  // The stock follows the movements that are left. The kept order's outgoing ones remain while the
  // stock that covered them is gone, so a sale of 10 leaves 0 - 10 = -10.
  EXPECT_EQ(dump(sql, "SELECT i.product_id, i.quantity FROM inventory i WHERE i.id LIKE 'seed\\_%' ORDER BY 1"),
            "seed_prd_07|-10|\nseed_prd_08|-12|\nseed_prd_09|-4|\n");

  // Without the user's rows the next start removes the rest.
  sql.exec("DELETE FROM sale_orders WHERE id = 'mine_so'");
  // With both user rows deleted, nothing outside the demo data names a demo row any longer.
  sql.exec("DELETE FROM sale_returns WHERE id = 'mine_sr'");
  // A capture of its own, so the warning that the first clean-up logged is not counted again.
  LogCapture again;
  db::run_migrations(db.pool(), rules());
  EXPECT_TRUE(again.has("Đã dọn sạch data demo cũ khỏi DB (bản phát hành)", log::Level::info));
  EXPECT_EQ(again.count("Giữ lại data demo", log::Level::warn), 0);
  // Demo employees go, while the admin, whose id has no demo prefix, is not part of this count.
  EXPECT_EQ(sql.scalar("SELECT COUNT(*) FROM local_users WHERE id LIKE 'seed\\_%'"), "0");
  EXPECT_EQ(demo_rows_left(sql), "");
  LogCapture third;
  db::run_migrations(db.pool(), rules());
  // A run that finds nothing to remove says so with another message, which shows that the run
  // before it had finished the work.
  EXPECT_TRUE(third.has("Bản phát hành: data trắng, không có demo để dọn", log::Level::info));
}

TEST(DemoSeed, AUsersUnitOnADemoProductKeepsThatProductItsStockAndItsWarehouseOnly) {
  ScratchDb db;
  auto sql = db.sql();
  {
    DemoMode demo("mk");
    db::run_migrations(db.pool(), rules());
  }
  // The demo product seed_prd_01 is stocked in the main warehouse and in the demo warehouse
  // seed_wh_2, which stocks another demo product as well.
  const auto stock_of_01 = dump(sql, "SELECT id, warehouse_id FROM inventory WHERE product_id = 'seed_prd_01' ORDER BY id");
  // These two asserts check what the test rests on. If the dataset no longer stocked the product
  // in this warehouse, or stocked it there alone, the checks below would pass without proving
  // anything, so the test stops instead.
  ASSERT_NE(stock_of_01.find("seed_wh_2"), std::string::npos) << stock_of_01;
  ASSERT_NE(sql.scalar("SELECT COUNT(*) FROM inventory WHERE warehouse_id = 'seed_wh_2' AND product_id <> 'seed_prd_01'"),
            "0");
  // The user's only row: through its product_id it holds on to one demo product.
  sql.exec("INSERT INTO product_units (id, product_id, unit_name, conversion_factor) "
           "VALUES ('mine_unit', 'seed_prd_01', 'Thùng to', 24)");

  LogCapture log;
  db::run_migrations(db.pool(), rules());
  EXPECT_TRUE(log.has("Đã dọn sạch data demo cũ khỏi DB (bản phát hành)", log::Level::info));
  EXPECT_EQ(log.count("Dọn data demo lỗi", log::Level::warn), 0);
  EXPECT_EQ(sql.scalar("SELECT product_id FROM product_units WHERE id = 'mine_unit'"), "seed_prd_01");
  EXPECT_EQ(dump(sql, "SELECT id FROM products WHERE id LIKE 'seed\\_%'"), "seed_prd_01|\n");
  // Both warehouses stay because kept stock rows name them, not because the user's row does.
  EXPECT_EQ(dump(sql, "SELECT id FROM warehouses WHERE id LIKE 'seed\\_%' ORDER BY id"), "seed_wh_2|\nseed_wh_main|\n");
  // Compares ids and warehouses only. Quantities may change, since the movements behind them are
  // removed.
  EXPECT_EQ(dump(sql, "SELECT id, warehouse_id FROM inventory WHERE id LIKE 'seed\\_%' ORDER BY id"), stock_of_01);
  // Every kept on-hand row holds what its remaining movements add up to.
  EXPECT_EQ(dump(sql, R"SQL(
SELECT i.id, i.quantity FROM inventory i WHERE i.id LIKE 'seed\_%' AND abs(i.quantity - COALESCE((
  SELECT SUM(CASE WHEN m.movement_type = 'in' THEN m.quantity ELSE -m.quantity END) FROM inventory_movements m
   WHERE m.product_id = i.product_id AND m.warehouse_id = i.warehouse_id
     AND COALESCE(m.lot_serial, '') = COALESCE(i.lot_serial, '')), 0)) > 1e-9)SQL"),
            "");
  // Only the product's own parts stay beside it: no document, partner or other product.
  for (const auto& line : std::vector<std::string>{"products 1", "warehouses 1"})
    EXPECT_NE(demo_rows_left(sql).find(line + "\n"), std::string::npos) << demo_rows_left(sql);
  // Collects the names of tables that still hold demo rows, so a failure shows which ones.
  // Movements are among them: with none left, the sum above is 0, and so must be the quantity of
  // each kept stock row.
  std::string others;
  for (const auto& row : sql.rows("SELECT unnest(ARRAY['sale_orders', 'purchase_orders', 'customers', 'suppliers', "
                                  "'inventory_movements', 'receipts', 'payments', 'stock_transfers', 'local_users'])"))
    if (sql.scalar("SELECT COUNT(*) FROM " + *row[0] + " WHERE id::text LIKE 'seed\\_%'") != "0") others += *row[0] + " ";
  EXPECT_EQ(others, "");
  // Demo units of the kept product may stay with it, but not those of a product that was removed.
  EXPECT_EQ(sql.scalar("SELECT COUNT(*) FROM product_units WHERE id LIKE 'seed\\_%' AND product_id <> 'seed_prd_01'"), "0");
  EXPECT_EQ(dump(sql, kStrayMovements), "");
}

TEST(DemoSeed, TwoRunsAtOnceInDemoModeWriteTheDatasetOnce) {
  ScratchDb db;
  // The tables exist before the threads start, so the two runs compete over the demo rows and not
  // over creating the schema.
  db::run_migrations(db.pool(), rules());
  auto sql = db.sql();
  // Set before the threads start and removed after both have joined, because changing the
  // environment while another thread reads it is a data race.
  DemoMode demo;
  LogCapture log;
  // Each run gets its own pool and so its own connections, as two separate programs would have.
  auto first = db.open_pool(), second = db.open_pool();
  // An exception that leaves a thread function ends the whole program, so each thread stores its
  // own in a separate slot. The slots are read after the joins and need no lock.
  std::exception_ptr errors[2];
  std::thread a([&] {
    try {
      db::run_migrations(*first, rules());
    } catch (...) {
      errors[0] = std::current_exception();
    }
  });
  std::thread b([&] {
    try {
      db::run_migrations(*second, rules());
    } catch (...) {
      errors[1] = std::current_exception();
    }
  });
  a.join();
  b.join();
  for (auto& e : errors) EXPECT_FALSE(e);
  // A clash between the runs could also end as a seed warning instead of an exception, so the log
  // is checked too.
  EXPECT_EQ(log.count("Demo seed non-fatal", log::Level::warn), 0);
  // 36 is the number of sale lines in one complete dataset.
  EXPECT_EQ(sql.scalar("SELECT COUNT(*) FROM sale_order_items WHERE id LIKE 'seed\\_%'"), "36");
  EXPECT_EQ(dump(sql, kTotalsOffLines), "");
  EXPECT_EQ(positions_off_their_ledger(db.pool()), "");
  // The extra sessions are closed here, before the scratch database is dropped at the end of the
  // test.
  first->close();
  second->close();
}

TEST(DemoSeed, AStarterAccountWhoseCodeIsTakenIsSkipped) {
  ScratchDb db;
  auto sql = db.sql();
  db::run_migrations(db.pool(), rules());
  // Frees the code TM, so that the user's account below can take it under another id.
  sql.exec("DELETE FROM accounts WHERE id = 'seed_acc_tm'");
  sql.exec("INSERT INTO accounts (id, code, name, type, created_at, updated_at) VALUES ('my_cash', 'TM', 'Két', 'cash', 1, 1)");
  // The run finds its starter account missing but the code in use. It must neither fail nor take
  // the code from the user's row.
  ASSERT_NO_THROW(db::run_migrations(db.pool(), rules()));
  // The user's account stands alone under TM, and the other starter account is unaffected by the
  // skipped one.
  EXPECT_EQ(dump(sql, "SELECT id, code FROM accounts ORDER BY id"), "my_cash|TM|\nseed_acc_nh|NH1|\n");
}

}  // namespace
}  // namespace korvani
