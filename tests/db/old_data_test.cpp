// An old database brought up to date: rows as an older version left them (codes, holds, links,
// voucher lines, return-line units and fee flags empty, the once-only markers missing) are
// dumped, restored into a new database and given the run that follows every restore. Also the
// failures of the data steps.
#include <gtest/gtest.h>

#include <cstdio>
#include <ctime>

#include "db/db_support.h"
#include "server/db/data_dir.h"
#include "server/db/migrations.h"
#include "server/error.h"
#include "server/stock/inbound_cost.h"

namespace korvani {
namespace {

using test::live;
using test::LogCapture;
using test::ScratchDb;

using test::dump;

// Builds a shell command line for a PostgreSQL client tool, with the password and port read from
// files in the live server's data directory. The files are trimmed because a trailing newline
// would split the command. A tool that isn't found records a failure but doesn't stop the test,
// and the bare name is then left to the shell's PATH. The text of args is appended unquoted, so
// callers must pass words the shell can take as they are.
std::string pg_command(const char* tool, const std::string& args) {
  auto path = db::find_pg_tool(db::pg_install_root(), tool);
  EXPECT_TRUE(path) << tool;
  return "PGPASSWORD='" + test::trim_line(test::read_file(live->data_dir() / "pg_password")) + "' '" +
         (path ? path->string() : std::string(tool)) + "' -h 127.0.0.1 -p " +
         test::trim_line(test::read_file(live->data_dir() / "pg_port")) + " -U postgres " + args;
}

// Runs the command through the shell and returns its standard output; error output isn't
// collected. The pipe is read to its end before pclose, so the child can't block on a full pipe
// while its exit is awaited.
std::string run_capture(const std::string& cmd) {
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[8192];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    // pclose gives the child's wait status, which is 0 only for a normal exit with code 0, so a
    // failed dump or restore is reported here with its command.
    EXPECT_EQ(::pclose(p), 0) << cmd;
  }
  return out;
}

// The data of a database, without pg_dump's random bracket lines.
std::string data_dump(const std::string& database) {
  // With --inserts the rows come out as INSERT statements, which the check at the end of this
  // function searches for.
  auto out = run_capture(pg_command("pg_dump", "--data-only --inserts " + database));
  std::string kept;
  std::size_t from = 0;
  while (from < out.size()) {
    auto end = out.find('\n', from);
    // A last line without a newline is taken up to the end of the text, and the step below then
    // ends the loop.
    auto line = out.substr(from, end == std::string::npos ? std::string::npos : end - from);
    if (line.rfind("\\restrict ", 0) != 0 && line.rfind("\\unrestrict ", 0) != 0) kept += line + "\n";
    from = end == std::string::npos ? out.size() : end + 1;
  }
  // Guards the comparison made by the caller: two dumps that both came out empty would otherwise
  // count as equal.
  EXPECT_NE(kept.find("INSERT INTO public.local_users"), std::string::npos);
  return kept;
}

// The migrations receive the fee inference as a callback. The runs in these tests pass the same
// rules, so a repeated run differs only in the data it finds.
db::MigrationRules old_data_rules() {
  db::MigrationRules r;
  r.infer_fee_in_cost = stock::infer_fee_in_cost;
  return r;
}

// What older versions left: rows without the values later columns hold.
constexpr const char* kOldRows = R"SQL(
INSERT INTO local_users (id, username, password_hash, full_name, created_at, code) VALUES
  ('u_old7', 'a', 'x', 'A', 1, 'NV0007'), ('u_old10', 'b', 'x', 'B', 2, 'NV0010'), ('u_odd', 'c', 'x', 'C', 3, 'NV-A'),
  ('u_new_late', 'd', 'x', 'D', 200, NULL), ('u_new_early', 'e', 'x', 'E', 100, '');
INSERT INTO product_groups (id, code, name, created_at) VALUES ('g_old', 'NSP045', 'Cũ', 1), ('g_new', NULL, 'Mới', 500);
INSERT INTO customers (id, code, name, created_at, updated_at) VALUES
  ('c1', 'C1', 'Khách cọc thùng', 1, 1), ('c2', 'C2', 'Khách lệch 0.5', 1, 1), ('c3', 'C3', 'Khách lệch 0.51', 1, 1);
INSERT INTO suppliers (id, code, name, created_at, updated_at) VALUES ('s1', 'S1', 'NCC', 1, 1);
INSERT INTO products (id, code, name, unit, created_at, updated_at) VALUES
  ('p_box', 'P1', 'Bia', 'cai', 1, 1), ('p_kg', 'P2', 'Gạo', 'kg', 1, 1), ('p_can', 'P3', 'Nước', 'lon', 1, 1);
INSERT INTO product_units (id, product_id, unit_name, conversion_factor) VALUES
  ('pu_box', 'p_box', 'thung', 24), ('pu_can12', 'p_can', 'hop12', 12), ('pu_can24', 'p_can', 'thung24', 24);

-- Deposits: holds not yet filled; 2 boxes of 24 with 10 pieces already taken.
INSERT INTO deposits (id, deposit_no, deposit_date, direction, entity_id, paid_amount, remaining, status, created_at) VALUES
  ('d1', 'COC-1', 1000, 'received', 'c1', 1, 1, 'active', 1000),
  ('d2', 'COC-2', 1000, 'received', 'c2', 1, 1, 'active', 1000),
  ('d3', 'COC-3', 4102444800, 'received', 'c3', 1, 1, 'active', 1000);
INSERT INTO deposit_items (id, deposit_id, product_id, quantity, unit_price, amount, unit) VALUES
  ('i1', 'd1', 'p_box', 2, 240000, 480000, 'thung'), ('i2', 'd2', 'p_kg', 100, 5000, 500000, NULL),
  ('i3', 'd3', 'p_kg', 100, 5000, 500000, NULL);
INSERT INTO sale_orders (id, order_no, order_date, customer_id, warehouse_id, created_at, updated_at) VALUES
  ('so_used', 'BH-1', 1500, 'c1', 'seed_wh_main', 1500, 1500), ('so_c1', 'BH-2', 2000, 'c1', 'seed_wh_main', 2000, 2000),
  ('so_c2', 'BH-3', 2000, 'c2', 'seed_wh_main', 2000, 2000), ('so_c3', 'BH-4', 2000, 'c3', 'seed_wh_main', 2000, 2000);
INSERT INTO sale_order_items (id, sale_order_id, product_id, unit, quantity, unit_price, line_total, deposit_item_id, deposit_base_qty) VALUES
  ('l_used', 'so_used', 'p_box', 'cai', 10, 10000, 100000, 'i1', 10),
  ('l_40', 'so_c1', 'p_box', 'cai', 40, 10000, 400000, NULL, 0),
  ('l_next', 'so_c1', 'p_box', 'cai', 5, 10000, 50000, NULL, 0),
  ('l_half', 'so_c2', 'p_kg', 'kg', 3, 5000.5, 15001.5, NULL, 0),
  ('l_over', 'so_c3', 'p_kg', 'kg', 3, 5000.51, 15001.53, NULL, 0);

-- Money: a refund of a deposit named only in its text; the same with an expense code.
INSERT INTO payments (id, payment_no, payment_date, payment_type, entity_id, account_id, expense_code_id, amount, description, created_at) VALUES
  ('pay_refund', 'PC-1', 3000, 'customer', 'c9', 'seed_acc_tm', NULL, 10, 'trả lại #hoancoc khách', 3000),
  ('pay_refund_exp', 'PC-2', 3000, 'customer', 'c9', 'seed_acc_tm', 'seed_exp_khac', 10, 'trả lại #hoancoc khách', 3000);
INSERT INTO receipts (id, receipt_no, receipt_date, receipt_type, entity_id, account_id, expense_code_id, amount, description, created_at) VALUES
  ('rc_single', 'PT-1', 3000, 'customer', 'c1', 'seed_acc_tm', NULL, 100, 'thu nợ', 3000),
  ('rc_expense', 'PT-2', 3000, 'other', NULL, 'seed_acc_tm', 'seed_exp_khac', 50, 'thu khác', 3000);
INSERT INTO receipt_allocations (id, receipt_id, sale_order_id, amount) VALUES ('ra1', 'rc_single', 'so_c1', 100);

-- Returns whose lines carry no unit yet.
INSERT INTO sale_returns (id, return_no, return_date, customer_id, warehouse_id, created_at) VALUES
  ('sr_box', 'TH-1', 4000, 'c1', 'seed_wh_main', 4000), ('sr_same', 'TH-2', 4000, 'c1', 'seed_wh_main', 4000),
  ('sr_diff', 'TH-3', 4000, 'c1', 'seed_wh_main', 4000), ('sr_seven', 'TH-4', 4000, 'c1', 'seed_wh_main', 4000);
INSERT INTO sale_return_items (id, sale_return_id, product_id, quantity, unit_price, line_total, unit) VALUES
  ('ri_box', 'sr_box', 'p_box', 2, 240000, 480000, NULL),
  ('ri_same_a', 'sr_same', 'p_can', 1, 100, 100, NULL), ('ri_same_b', 'sr_same', 'p_can', 1, 100, 100, ' '),
  ('ri_diff_a', 'sr_diff', 'p_can', 1, 100, 100, NULL), ('ri_diff_b', 'sr_diff', 'p_can', 1, 200, 200, NULL);
INSERT INTO sale_return_items (id, sale_return_id, product_id, quantity, unit_price, line_total, unit)
SELECT 'ri_seven_' || n, 'sr_seven', 'p_can', 1, 100, 100, NULL FROM generate_series(1, 7) AS n;
INSERT INTO inventory_movements (id, product_id, warehouse_id, movement_type, quantity, unit_cost, ref_type, ref_id, created_at) VALUES
  ('m_box', 'p_box', 'seed_wh_main', 'in', 48, 1, 'sale_return', 'sr_box', 4000),
  ('m_same', 'p_can', 'seed_wh_main', 'in', 36, 1, 'sale_return', 'sr_same', 4000),
  ('m_diff', 'p_can', 'seed_wh_main', 'in', 36, 1, 'sale_return', 'sr_diff', 4000),
  ('m_seven', 'p_can', 'seed_wh_main', 'in', 7, 1, 'sale_return', 'sr_seven', 4000);

-- Purchase orders without the fee flag: small fees follow the setting, larger ones the booked cost.
INSERT INTO purchase_orders (id, order_no, order_date, supplier_id, warehouse_id, extra_fee_1, fee_in_cost, created_at, updated_at) VALUES
  ('po_small', 'MH-1', 5000, 's1', 'seed_wh_main', 0.3, NULL, 5000, 5000),
  ('po_fee_in', 'MH-2', 5000, 's1', 'seed_wh_main', 10000, NULL, 5000, 5000),
  ('po_fee_out', 'MH-3', 5000, 's1', 'seed_wh_main', 10000, NULL, 5000, 5000);
INSERT INTO purchase_order_items (id, purchase_order_id, product_id, unit, quantity, unit_price, line_total) VALUES
  ('poi_in', 'po_fee_in', 'p_kg', 'kg', 10, 1000, 10000), ('poi_out', 'po_fee_out', 'p_kg', 'kg', 10, 1000, 10000);
INSERT INTO inventory_movements (id, product_id, warehouse_id, movement_type, quantity, unit_cost, ref_type, ref_id, created_at) VALUES
  ('m_po_in', 'p_kg', 'seed_wh_main', 'in', 10, 2000, 'purchase', 'po_fee_in', 5000),
  ('m_po_out', 'p_kg', 'seed_wh_main', 'in', 10, 1000, 'purchase', 'po_fee_out', 5000);

-- Vouchers of an older version had no lines; the markers of the once-only steps are missing.
DELETE FROM receipt_lines; DELETE FROM payment_lines; UPDATE receipt_allocations SET line_id = NULL;
DELETE FROM app_config WHERE key IN ('mig_refund_deposit_v1', 'mig_deposit_qty_v1', 'phi_mua_vao_gia_von');
)SQL";

// Prepares the old state in one database, moves it to a second through pg_dump and psql, and
// migrates the second. The checks then read the filled columns step by step, before a further run
// is compared by full data dumps.
TEST(OldData, ARestoredOldDatabaseIsBackfilledAndASecondStartChangesNothing) {
  ScratchDb old_db;
  db::run_migrations(old_db.pool(), old_data_rules());
  db::run_migrations(old_db.pool(), old_data_rules());  // codes the starter groups
  auto old_sql = old_db.sql();
  old_sql.exec(kOldRows);
  // The process id keeps test processes running at the same time from writing to the same file.
  const std::string file = "/tmp/korvani_old_" + std::to_string(::getpid()) + ".sql";
  run_capture(pg_command("pg_dump", "--no-owner -f " + file + " " + old_db.name()));

  ScratchDb db;
  // The new database gets no migration first, since the dump brings the schema with it.
  // ON_ERROR_STOP makes psql exit with an error at the first failing statement; without it a
  // partial restore would pass as a success.
  run_capture(pg_command("psql", "-q -v ON_ERROR_STOP=1 -o /dev/null -f " + file + " " + db.name()));
  std::remove(file.c_str());
  auto sql = db.sql();
  // Shows that the restored data is still in its old state, so the lines found later must come
  // from the run below.
  ASSERT_EQ(sql.scalar("SELECT COUNT(*) FROM receipt_lines"), "0");
  // The run reads the clock itself, so its time is only known to lie between t0 and t1.
  const auto t0 = static_cast<std::int64_t>(std::time(nullptr));
  db::run_migrations(db.pool(), old_data_rules());
  const auto t1 = static_cast<std::int64_t>(std::time(nullptr));

  // New codes continue after the highest number, 10, and go out by created_at: u_new_early (100)
  // gets NV0011 before u_new_late (200) gets NV0012. NULL and empty text both count as missing,
  // while NV-A is kept and doesn't disturb the numbering.
  EXPECT_EQ(dump(sql, "SELECT id, code FROM local_users ORDER BY created_at"),
            "u_old7|NV0007|\nu_old10|NV0010|\nu_odd|NV-A|\nu_new_early|NV0011|\nu_new_late|NV0012|\n");
  EXPECT_EQ(sql.scalar("SELECT code FROM product_groups WHERE id = 'g_new'"), "NSP046");
  // The refund text alone marks pay_refund, with the fixed word legacy in place of a deposit id.
  // The same text with an expense code leaves the payment unmarked.
  EXPECT_EQ(dump(sql, "SELECT id, COALESCE(refund_deposit_id, '-') FROM payments ORDER BY id"),
            "pay_refund|legacy|\npay_refund_exp|-|\n");
  // Both deposits are dated 1000, long past, so their hold of 60 days counts from the time of the
  // run and not from the deposit date.
  for (const char* id : {"d1", "d2"}) {
    SCOPED_TRACE(id);
    auto hold = std::stoll(*sql.scalar("SELECT price_hold_until FROM deposits WHERE id = $1", {id}));
    EXPECT_GE(hold, t0 + 60 * 86400);
    EXPECT_LE(hold, t1 + 60 * 86400);
  }
  // This deposit is dated later than the run, so the 60 days count from its own date.
  EXPECT_EQ(sql.scalar("SELECT price_hold_until FROM deposits WHERE id = 'd3'"), std::to_string(4102444800LL + 60 * 86400));
  // Deposit line i1 holds 2 x 24 = 48 pieces at 240000 / 24 = 10000 each. l_used already took 10,
  // so l_40 gets the remaining 38 of its 40 and l_next finds nothing left. l_half is linked
  // although its price is 0.5 off the deposit's 5000. l_over, 0.51 off and with a deposit dated
  // after its order, stays unlinked.
  EXPECT_EQ(dump(sql, "SELECT id, COALESCE(deposit_item_id, '-'), deposit_base_qty FROM sale_order_items ORDER BY id"),
            "l_40|i1|38|\nl_half|i2|3|\nl_next|-|0|\nl_over|-|0|\nl_used|i1|10|\n");
  // A voucher without lines gets one line carrying its full amount, with an id made from the
  // voucher id and -L1. The expense code turns the line into income that leaves the debt alone.
  EXPECT_EQ(dump(sql, "SELECT id, voucher_id, line_no, line_kind, affects_debt, amount FROM receipt_lines ORDER BY id"),
            "rc_expense-L1|rc_expense|1|income|f|50|\nrc_single-L1|rc_single|1|debt|t|100|\n");
  EXPECT_EQ(dump(sql, "SELECT id, voucher_id, line_kind FROM payment_lines ORDER BY id"),
            "pay_refund-L1|pay_refund|debt|\npay_refund_exp-L1|pay_refund_exp|expense|\n");
  // The allocation must point to the new line of its own receipt.
  EXPECT_EQ(sql.scalar("SELECT line_id FROM receipt_allocations WHERE id = 'ra1'"), "rc_single-L1");
  // The unit is worked out from the stock moved. For ri_box, 48 / 2 = 24 gives thung. The 36
  // pieces of sr_same are 24 + 12, and as its two lines are alike, either may take either unit.
  // sr_diff moved 36 as well, but its prices differ, so the split can't be told and the units stay
  // NULL. The blank unit of ri_same_b counts as missing.
  EXPECT_EQ(dump(sql, "SELECT id, COALESCE(unit, '-') FROM sale_return_items WHERE id NOT LIKE 'ri_seven%' ORDER BY id"),
            "ri_box|thung|\nri_diff_a|-|\nri_diff_b|-|\nri_same_a|thung24|\nri_same_b|hop12|\n");
  // The seven lines of this return keep their NULL units, although a movement of 7 pieces is
  // booked for them.
  EXPECT_EQ(sql.scalar("SELECT COUNT(*) FROM sale_return_items WHERE id LIKE 'ri_seven%' AND unit IS NULL"), "7");
  // The booked cost decides for large fees. With 10 kg at 1000 and a fee of 10000, a unit cost of
  // 2000 = (10000 + 10000) / 10 includes the fee, and 1000 leaves it out. po_small, with 0.3,
  // takes the default, as the setting has no row.
  EXPECT_EQ(dump(sql, "SELECT id, fee_in_cost FROM purchase_orders ORDER BY id"),
            "po_fee_in|t|\npo_fee_out|f|\npo_small|t|\n");
  // The backslash makes the underscore literal; unescaped, LIKE would let it match any character.
  EXPECT_EQ(dump(sql, "SELECT key, value FROM app_config WHERE key LIKE 'mig\\_%' ORDER BY key"),
            "mig_deposit_qty_v1|1|\nmig_refund_deposit_v1|1|\n");

  // A second start finds nothing left to fill.
  const auto before = data_dump(db.name());
  db::run_migrations(db.pool(), old_data_rules());
  // The whole data is compared, so a change in a table that has no check above would show here
  // too.
  EXPECT_EQ(data_dump(db.name()), before);
}

// One database serves the cases in turn: each clears the order and the setting, inserts an order
// without the flag and runs the migrations again, which shows that this fill isn't a once-only
// step.
TEST(OldData, FeeFlagOfSmallFeesFollowsTheSetting) {
  struct Case {
    // No value means that the setting has no row, which is a different case from a row holding
    // empty text.
    std::optional<std::string> setting;
    const char* want;
  };
  // A missing row counts as on, an empty value as off. Upper and lower case matter: true and TRUE
  // are accepted, True is not.
  const Case cases[] = {{std::nullopt, "t"}, {"1", "t"}, {"true", "t"}, {"TRUE", "t"}, {"0", "f"}, {"True", "f"}, {"", "f"}};
  ScratchDb db;
  db::run_migrations(db.pool(), old_data_rules());
  auto sql = db.sql();
  sql.exec("INSERT INTO suppliers (id, code, name, created_at, updated_at) VALUES ('s1', 'S1', 'NCC', 1, 1)");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.setting.value_or("<no row>"));
    // The order id is reused by the next case, and an order whose flag is already filled would no
    // longer test the setting.
    sql.exec("DELETE FROM purchase_orders");
    sql.exec("DELETE FROM app_config WHERE key = 'phi_mua_vao_gia_von'");
    if (c.setting)
      sql.exec("INSERT INTO app_config (key, value, updated_at) VALUES ('phi_mua_vao_gia_von', $1, 1)", {*c.setting});
    // The two fees add up to 0.3, which still counts as small. The order has no lines or stock
    // movements, so no booked cost could decide instead.
    sql.exec("INSERT INTO purchase_orders (id, order_no, order_date, supplier_id, warehouse_id, extra_fee_1, extra_fee_2, "
             "fee_in_cost, created_at, updated_at) VALUES ('po', 'MH-1', 1, 's1', 'seed_wh_main', 0.2, 0.1, NULL, 1, 1)");
    db::run_migrations(db.pool(), old_data_rules());
    // The cast to text spells the boolean out as true or false, unlike the t and f expected in the
    // table of cases.
    EXPECT_EQ(sql.scalar("SELECT fee_in_cost::text FROM purchase_orders"), std::string(c.want) == "t" ? "true" : "false");
  }
}

// A trigger that refuses an UPDATE of one table, so that the step writing it fails.
void refuse_updates(test::Sql& sql, const std::string& table) {
  // OR REPLACE lets this helper be called again for another table in the same database.
  sql.exec("CREATE OR REPLACE FUNCTION refuse_update() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN RAISE EXCEPTION "
           "'update refused'; END $$");
  // Trigger names belong to their table, so the same name can be reused. A row trigger fires only
  // for rows that an UPDATE really reaches, so a step with nothing to fill isn't stopped by it.
  sql.exec("CREATE TRIGGER refuse_update BEFORE UPDATE ON " + table + " FOR EACH ROW EXECUTE PROCEDURE refuse_update()");
}

// Three steps are made to fail in turn in one database. Each part drops the trigger of the one
// before it, so that the next run gets past that step and reaches the following one.
TEST(OldData, FailingDataStepsAbortOrAreSkippedAsEachRequires) {
  ScratchDb db;
  db::run_migrations(db.pool(), old_data_rules());
  auto sql = db.sql();
  sql.exec(kOldRows);

  // The allocation fails: the run stops, no link and no marker stay.
  refuse_updates(sql, "sale_order_items");
  try {
    db::run_migrations(db.pool(), old_data_rules());
    // ADD_FAILURE records the failure without leaving the test, so the checks on the stored state
    // still run.
    ADD_FAILURE() << "the run succeeded";
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "Deposit legacy migration failed");
  }
  EXPECT_EQ(sql.scalar("SELECT COUNT(*) FROM sale_order_items WHERE deposit_item_id IS NOT NULL"), "1");  // l_used only
  // Without its marker the step is tried again by the next run, which is what lets the deposit
  // marker appear further down.
  EXPECT_FALSE(sql.scalar("SELECT value FROM app_config WHERE key = 'mig_deposit_qty_v1'"));
  // The refund step came earlier and its marker survived, so the failure undid the allocation step
  // and not the whole run.
  EXPECT_EQ(sql.scalar("SELECT value FROM app_config WHERE key = 'mig_refund_deposit_v1'"), "1");
  sql.exec("DROP TRIGGER refuse_update ON sale_order_items");

  // The return-unit fill fails: a WARN, and the run goes on to its end.
  refuse_updates(sql, "sale_return_items");
  {
    LogCapture log;
    ASSERT_NO_THROW(db::run_migrations(db.pool(), old_data_rules()));
    // The count of one shows that the failure is logged once for the step, not once for each
    // return.
    EXPECT_EQ(log.count("Backfill đơn vị dòng phiếu trả lỗi (bỏ qua): ", log::Level::warn), 1);
    EXPECT_TRUE(log.has("Database migrations applied successfully", log::Level::info));
  }
  // ri_same_b holds a blank from the start, so a test for NULL alone would count it as filled.
  EXPECT_EQ(sql.scalar("SELECT COUNT(*) FROM sale_return_items WHERE unit IS NOT NULL AND btrim(unit) <> ''"), "0");
  // With the trigger on sale_order_items gone, the deposit step has now completed.
  EXPECT_EQ(sql.scalar("SELECT value FROM app_config WHERE key = 'mig_deposit_qty_v1'"), "1");
  sql.exec("DROP TRIGGER refuse_update ON sale_return_items");

  // The fee flag fill fails: the run stops before its success line.
  sql.exec("UPDATE purchase_orders SET fee_in_cost = NULL");
  // The previous run had filled the flags, so they were emptied again first; with no row to
  // update, this trigger would never fire.
  refuse_updates(sql, "purchase_orders");
  LogCapture log;
  try {
    db::run_migrations(db.pool(), old_data_rules());
    ADD_FAILURE() << "the run succeeded";
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "fee_in_cost backfill failed");
  }
  EXPECT_FALSE(log.has("Database migrations applied successfully", log::Level::info));
  // The return units were filled before the fee step failed, and they stay: ri_box, ri_same_a and
  // ri_same_b make three.
  EXPECT_EQ(sql.scalar("SELECT COUNT(*) FROM sale_return_items WHERE unit IS NOT NULL AND btrim(unit) <> ''"), "3");
}

}  // namespace
}  // namespace korvani
