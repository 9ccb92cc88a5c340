// The migration run against the real PostgreSQL: the schema it builds, a second run that
// changes nothing, seeds and markers, the code fills, failing steps and concurrent runs.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "db/db_support.h"
#include "server/db/data_dir.h"
#include "server/db/migrations.h"
#include "server/error.h"

namespace korvani {
namespace {

using test::live;
using test::LogCapture;
using test::ScratchDb;
using Rows = std::vector<std::vector<std::optional<std::string>>>;

// Registered during static initialisation, so the environment is in place before main can start
// the tests. GoogleTest takes ownership of the pointer; nothing here may delete it.
const auto* const env = ::testing::AddGlobalTestEnvironment(new test::LiveDatabase);

// A NULL gets a text of its own, so an expected value can tell it apart from an empty string,
// which prints as nothing.
std::string cell(const std::optional<std::string>& v) { return v ? *v : "<null>"; }

// Turns a result into one comparable text: each cell ends with "|" and each row with a newline, so
// a row of TM and NULL becomes "TM|<null>|". Row order is part of the text, so a query compared
// this way has to fix its own order. An empty result gives an empty text.
std::string rows_text(const Rows& rows) {
  std::string out;
  for (const auto& r : rows) {
    for (const auto& c : r) out += cell(c) + "|";
    out += "\n";
  }
  return out;
}

// Without KORVANI_SOURCE_DIR the path is relative to the working directory, so the tests then have
// to be started from the source root.
std::string expected_schema_path() {
  const char* src = std::getenv("KORVANI_SOURCE_DIR");
  return std::string(src ? src : ".") + "/tests/db/expected_schema.txt";
}

// One line of the expected schema. A "-" in default_value, reference or unique means the column
// has none. A reference is a table name, optionally followed by "/" and the delete action.
struct ExpectedColumn {
  std::string table, column, type, nullability, default_value, reference, unique;
};

// Reads the expected schema in file order. The position field is read only to step over it: the
// order of the lines themselves is what gets compared with the catalog's column order.
std::vector<ExpectedColumn> expected_columns() {
  std::ifstream in(expected_schema_path());
  // This check does not stop the function, because a fatal GoogleTest assertion cannot be used in
  // a function that returns a value. An unreadable file therefore yields an empty list, which the
  // table count in the column test also rejects.
  EXPECT_TRUE(in) << expected_schema_path();
  std::vector<ExpectedColumn> out;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream s(line);
    ExpectedColumn c;
    std::string position;
    // Fields are split at whitespace, so no field may contain a space and every line needs all
    // eight. A missing reference would stay empty, and since empty is not "-", the foreign key
    // test would take it for a reference.
    s >> c.table >> position >> c.column >> c.type >> c.nullability >> c.default_value >> c.reference >> c.unique;
    // Type names of several words are written with underscores to survive the split at whitespace:
    // double_precision becomes "double precision", the way information_schema spells it.
    for (auto& ch : c.type)
      if (ch == '_') ch = ' ';
    // PostgreSQL reports boolean defaults in lower case, so both spellings in the file are brought
    // to that form before the texts are compared.
    if (c.default_value == "TRUE") c.default_value = "true";
    if (c.default_value == "FALSE") c.default_value = "false";
    out.push_back(c);
  }
  return out;
}

// The shape of every column as the catalog reports it: one text per table, column by column.
std::map<std::string, std::vector<std::string>> actual_columns(test::Sql& sql) {
  // The trailing cast that PostgreSQL adds to a stored default is cut off, so 'moving'::text
  // compares as 'moving', and a column without a default becomes "-". Views are left out by the
  // table type. Sorting by ordinal_position makes each table's list follow the real column order.
  auto rows = sql.rows(R"SQL(
SELECT c.table_name, c.column_name, c.data_type, c.is_nullable,
       COALESCE(regexp_replace(c.column_default, '::(text|double precision|integer|bigint)$', ''), '-')
  FROM information_schema.columns c
  JOIN information_schema.tables t ON t.table_schema = c.table_schema AND t.table_name = c.table_name
 WHERE c.table_schema = 'public' AND t.table_type = 'BASE TABLE'
 ORDER BY c.table_name, c.ordinal_position)SQL");
  std::map<std::string, std::vector<std::string>> out;
  for (const auto& r : rows)
    out[*r[0]].push_back(*r[1] + " " + *r[2] + " " + (*r[3] == "YES" ? "null" : "notnull") + " " + *r[4]);
  return out;
}

// Both sides are reduced to the same text per column, "name type nullability default", and grouped
// by table. Comparing whole vectors makes a swapped, missing or additional column fail as surely
// as a wrong type.
TEST(Schema, EveryTableHasItsColumnsInOrderWithTypesNullabilityAndDefaults) {
  test::Sql sql(live->data_dir());
  std::map<std::string, std::vector<std::string>> want;
  for (const auto& c : expected_columns())
    want[c.table].push_back(c.column + " " + c.type + " " + c.nullability + " " + c.default_value);
  auto got = actual_columns(sql);
  // Pins the number of tables in the expected file itself, so a truncated file is noticed. Adding
  // or removing a table means changing this number together with the file.
  EXPECT_EQ(want.size(), 66u);
  for (const auto& [table, columns] : want) {
    SCOPED_TRACE(table);
    // Fatal on purpose: got[table] below would otherwise insert an empty entry for the missing
    // table and report a confusing difference in columns.
    ASSERT_TRUE(got.count(table)) << "missing table";
    EXPECT_EQ(got[table], columns);
  }
  // The loop above finds tables that are missing; this one goes the other way and finds tables the
  // database has but the file does not list.
  for (const auto& [table, columns] : got) EXPECT_TRUE(want.count(table)) << "unexpected table " << table;
  EXPECT_EQ(sql.scalar("SELECT COUNT(*) FROM pg_extension WHERE extname = 'unaccent'"), "1");
}

// Builds one text per constraint on both sides and compares them as sets, so the order in which
// the catalog returns constraints does not matter, and both a missing and an additional one fail.
TEST(Schema, ForeignKeysAndUniqueColumnsAreExactlyTheExpectedOnes) {
  test::Sql sql(live->data_dir());
  std::set<std::string> want_refs, want_unique;
  for (const auto& c : expected_columns()) {
    if (c.reference != "-") {
      // A reference such as "customers/cascade" gives table customers and action cascade. With no
      // slash, find returns npos, substr then keeps the whole text as the table, and the action is
      // no_action, PostgreSQL's own default.
      auto slash = c.reference.find('/');
      auto table = c.reference.substr(0, slash);
      auto action = slash == std::string::npos ? "no_action" : c.reference.substr(slash + 1);
      want_refs.insert(c.table + "." + c.column + " -> " + table + " " + action);
    }
    if (c.unique != "-") want_unique.insert(c.table + "." + c.column + " " + c.unique);
  }
  std::set<std::string> got_refs, got_unique;
  // The delete action is translated from its catalog letter into the word used in the expected
  // file; a letter without a translation is passed through as it is. A key is identified by its
  // first column, conkey[1], and the update action is not compared.
  for (const auto& r : sql.rows(R"SQL(
SELECT cl.relname, a.attname, rf.relname,
       CASE c.confdeltype WHEN 'a' THEN 'no_action' WHEN 'c' THEN 'cascade' WHEN 'n' THEN 'set_null' ELSE c.confdeltype::text END
  FROM pg_constraint c
  JOIN pg_class cl ON cl.oid = c.conrelid JOIN pg_class rf ON rf.oid = c.confrelid
  JOIN pg_attribute a ON a.attrelid = c.conrelid AND a.attnum = c.conkey[1]
 WHERE c.contype = 'f' AND cl.relnamespace = 'public'::regnamespace)SQL"))
    got_refs.insert(*r[0] + "." + *r[1] + " -> " + *r[2] + " " + *r[3]);
  // Limited to keys of exactly one column, since the expected file marks uniqueness per column.
  // Indexes made by CREATE UNIQUE INDEX have no row in pg_constraint, so they do not show up here;
  // the index definitions are checked in a test of their own.
  for (const auto& r : sql.rows(R"SQL(
SELECT cl.relname, a.attname, CASE c.contype WHEN 'p' THEN 'pk' ELSE 'unique' END
  FROM pg_constraint c
  JOIN pg_class cl ON cl.oid = c.conrelid
  JOIN pg_attribute a ON a.attrelid = c.conrelid AND a.attnum = c.conkey[1]
 WHERE c.contype IN ('p', 'u') AND array_length(c.conkey, 1) = 1 AND cl.relnamespace = 'public'::regnamespace)SQL"))
    got_unique.insert(*r[0] + "." + *r[1] + " " + *r[2]);
  EXPECT_EQ(got_refs, want_refs);
  EXPECT_EQ(got_unique, want_unique);

  // Keys over several columns cannot be expressed in the per-column file, so they are listed here
  // in full. A new composite key has to be added to the expected text, in order of table name.
  auto composite = sql.rows(R"SQL(
SELECT cl.relname, c.contype, pg_get_constraintdef(c.oid) FROM pg_constraint c JOIN pg_class cl ON cl.oid = c.conrelid
 WHERE c.contype IN ('p', 'u') AND array_length(c.conkey, 1) > 1 AND cl.relnamespace = 'public'::regnamespace
 ORDER BY 1)SQL");
  EXPECT_EQ(rows_text(composite),
            "period_locks|u|UNIQUE (period_year, period_month)|\nrole_permissions|p|PRIMARY KEY (role, feature)|\n");
}

// Compares the definition text that PostgreSQL prints, not the SQL that created the index. An
// expected entry must therefore use the server's normal form, such as the explicit "USING btree"
// and the cast in COALESCE(lot_serial, ''::text).
TEST(Schema, NamedIndexesHaveTheirDefinitions) {
  struct Case {
    const char* name;
    const char* definition;  // after "ON public."
  };
  const Case cases[] = {
      {"idx_local_users_code", "UNIQUE local_users USING btree (code) WHERE (code IS NOT NULL)"},
      {"idx_audit_logs_at", "audit_logs USING btree (at DESC)"},
      {"idx_audit_logs_user", "audit_logs USING btree (user_id, at DESC)"},
      {"idx_audit_logs_entity", "audit_logs USING btree (entity_type, at DESC)"},
      {"idx_attachments_entity", "attachments USING btree (entity_type, entity_id)"},
      {"idx_unlock_pending", "daily_unlock_requests USING btree (status, requested_by)"},
      {"idx_unlock_voucher", "daily_unlock_requests USING btree (voucher_type, voucher_id, status)"},
      {"ux_customer_groups_code", "UNIQUE customer_groups USING btree (lower(code))"},
      {"ux_supplier_groups_code", "UNIQUE supplier_groups USING btree (lower(code))"},
      {"ux_product_groups_code", "UNIQUE product_groups USING btree (lower(code))"},
      {"idx_customers_code", "customers USING btree (code)"},
      {"idx_customers_group", "customers USING btree (customer_group_id)"},
      {"idx_price_history_lookup", "price_history USING btree (product_id, customer_id, txn_date DESC)"},
      {"idx_price_history_purchase", "price_history USING btree (product_id, supplier_id, txn_date DESC)"},
      {"idx_opening_stocks_unique",
       "UNIQUE opening_stocks USING btree (product_id, warehouse_id, COALESCE(lot_serial, ''::text))"},
      {"idx_inventory_unique", "UNIQUE inventory USING btree (product_id, warehouse_id, COALESCE(lot_serial, ''::text))"},
      {"idx_period_inv_snapshot_period", "period_inventory_snapshot USING btree (period_year, period_month)"},
      {"idx_soi_deposit_item",
       "sale_order_items USING btree (deposit_item_id) WHERE (deposit_item_id IS NOT NULL)"},
      {"idx_sale_commissions_emp", "sale_commissions USING btree (employee_id)"},
      {"idx_product_commissions_product", "product_commissions USING btree (product_id, valid_from)"},
      {"idx_group_commission_rates_grp", "group_commission_rates USING btree (product_group_id, valid_from)"},
      {"idx_kpi_tiers_emp", "kpi_tiers USING btree (employee_id, valid_from)"},
      {"idx_receipt_lines_voucher", "receipt_lines USING btree (voucher_id, line_no)"},
      {"idx_payment_lines_voucher", "payment_lines USING btree (voucher_id, line_no)"},
      {"idx_receipt_allocations_line", "receipt_allocations USING btree (line_id)"},
      {"idx_payment_allocations_line", "payment_allocations USING btree (line_id)"},
  };
  test::Sql sql(live->data_dir());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto def = sql.scalar("SELECT indexdef FROM pg_indexes WHERE schemaname = 'public' AND indexname = $1", {c.name});
    // Fatal because the optional is dereferenced below; a missing index gives no row and so no
    // value.
    ASSERT_TRUE(def);
    std::string want = c.definition;
    // "UNIQUE " (seven characters) is a prefix of the table entry but belongs before INDEX in the
    // real text. "UNIQUE customer_groups USING btree (lower(code))" thus becomes "CREATE UNIQUE
    // INDEX ux_customer_groups_code ON public.customer_groups USING btree (lower(code))".
    bool unique = want.rfind("UNIQUE ", 0) == 0;
    if (unique) want = want.substr(7);
    EXPECT_EQ(*def, std::string(unique ? "CREATE UNIQUE INDEX " : "CREATE INDEX ") + c.name + " ON public." + want);
  }
}

// What lists, reports and stock replays filter or join by must be the leading columns of an index.
TEST(Schema, ListsReportsAndReplaysFindAnIndex) {
  struct Case {
    const char* table;
    // Written without spaces, because the text is compared with column names joined by a bare
    // comma. Order counts: an index on warehouse_id, product_id does not satisfy
    // "product_id,warehouse_id".
    const char* leading;  // comma-separated key columns
  };
  const Case cases[] = {
      {"inventory_movements", "product_id,warehouse_id"},
      {"inventory_movements", "ref_id"},
      {"inventory", "warehouse_id"},
      {"sale_order_items", "sale_order_id"},
      {"purchase_order_items", "purchase_order_id"},
      {"sale_return_items", "sale_return_id"},
      {"purchase_return_items", "purchase_return_id"},
      {"quotation_items", "quotation_id"},
      {"deposit_items", "deposit_id"},
      {"stock_transfer_items", "transfer_id"},
      {"stock_disposal_items", "disposal_id"},
      {"stock_adjustment_items", "adjust_id"},
      {"sale_order_fees", "sale_order_id"},
      {"receipt_allocations", "receipt_id"},
      {"payment_allocations", "payment_id"},
      {"receipt_lines", "voucher_id"},
      {"sale_orders", "order_date"},
      {"sale_orders", "customer_id"},
      {"purchase_orders", "order_date"},
      {"purchase_orders", "supplier_id"},
      {"receipts", "receipt_date"},
      {"receipts", "entity_id"},
      {"payments", "payment_date"},
      {"payments", "entity_id"},
      {"sale_returns", "return_date"},
      {"purchase_returns", "return_date"},
      {"quotations", "quote_date"},
      {"deposits", "entity_id"},
      {"stock_transfers", "transfer_date"},
      {"stock_disposals", "disposal_date"},
      {"stock_adjustments", "adjust_date"},
      {"debt_nettings", "netting_date"},
  };
  test::Sql sql(live->data_dir());
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.table) + " (" + c.leading + ")");
    // indkey counts from 0, so for "product_id,warehouse_id" the slice is [0:1], the first two key
    // columns of each index. Their names are joined in key order and compared with the wanted
    // text. Further columns behind them do not matter. An expression column has number 0 and finds
    // no attribute, so its name drops out and the text cannot match.
    auto found = sql.scalar(R"SQL(
SELECT COUNT(*) FROM pg_index i JOIN pg_class t ON t.oid = i.indrelid
 WHERE t.relname = $1 AND t.relnamespace = 'public'::regnamespace
   AND $2 = array_to_string(ARRAY(
         SELECT a.attname FROM unnest((i.indkey::int2[])[0:cardinality(string_to_array($2, ','))-1]) WITH ORDINALITY k(n, o)
           JOIN pg_attribute a ON a.attrelid = t.oid AND a.attnum = k.n ORDER BY k.o), ','))SQL",
                            {c.table, c.leading});
    // One or more matching indexes will do. The index names are left open here, and a primary key
    // or unique constraint counts as well, since its index is also in pg_index.
    EXPECT_NE(found, "0");
  }
}

// Internal triggers, which PostgreSQL creates for foreign keys, are filtered out, so the expected
// text lists the complete set of the schema's own triggers. The three flags are before, insert and
// update: "f|t|t" is a trigger that fires after both insert and update, "t|t|f" one that fires
// before insert.
TEST(Schema, VoucherTriggersExistOnceWithTheirTiming) {
  test::Sql sql(live->data_dir());
  // tgtype bits: 1 row, 2 before, 4 insert, 16 update.
  auto rows = sql.rows(R"SQL(
SELECT t.tgname, c.relname, (t.tgtype & 2) <> 0, (t.tgtype & 4) <> 0, (t.tgtype & 16) <> 0
  FROM pg_trigger t JOIN pg_class c ON c.oid = t.tgrelid WHERE NOT t.tgisinternal ORDER BY 1)SQL");
  EXPECT_EQ(rows_text(rows),
            "trg_payment_allocations_line|payment_allocations|t|t|f|\n"
            "trg_payment_lines_mirror|payments|f|t|t|\n"
            "trg_receipt_allocations_line|receipt_allocations|t|t|f|\n"
            "trg_receipt_lines_mirror|receipts|f|t|t|\n");
}

// Returns the full schema of a database as pg_dump prints it, so two states can be compared as
// text, including functions, triggers and constraints the other tests do not look at. Port and
// password come from the files in the live data directory. The password travels in PGPASSWORD, so
// pg_dump does not stop to ask for it.
std::string schema_dump(const std::string& database) {
  auto dump = db::find_pg_tool(db::pg_install_root(), "pg_dump");
  EXPECT_TRUE(dump);
  auto cmd = "PGPASSWORD='" + test::trim_line(test::read_file(live->data_dir() / "pg_password")) + "' '" +
             dump->string() + "' --schema-only -h 127.0.0.1 -p " +
             test::trim_line(test::read_file(live->data_dir() / "pg_port")) + " -U postgres " + database;
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[4096];
    // The pipe is read to its end before pclose waits for the child; a pg_dump blocked on a full
    // pipe would never exit. The exit status then tells a complete dump from one that broke off.
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    EXPECT_EQ(::pclose(p), 0);
  }
  // pg_dump brackets its output with a random token; that is no part of the schema.
  std::istringstream lines(out);
  std::string line, kept;
  while (std::getline(lines, line))
    if (line.rfind("\\restrict ", 0) != 0 && line.rfind("\\unrestrict ", 0) != 0) kept += line + "\n";
  // Guards the comparison itself: two dumps that both came out empty would be equal and would hide
  // a failure.
  EXPECT_NE(kept.find("CREATE TABLE public.sale_orders"), std::string::npos);
  return kept;
}

// A snapshot of the rows that a repeated run could touch. The timestamps are included on purpose:
// a step that rewrites a setting with the same value but a new updated_at also counts as a change.
// The fixed sort orders keep two snapshots comparable.
std::string settings_and_rights(test::Sql& sql) {
  return rows_text(sql.rows("SELECT key, value, updated_at FROM app_config ORDER BY key")) +
         rows_text(sql.rows("SELECT * FROM role_permissions ORDER BY role, feature")) +
         rows_text(sql.rows("SELECT * FROM roles ORDER BY key")) +
         rows_text(sql.rows("SELECT id, code FROM product_groups ORDER BY id"));
}

// Beginnings of the info lines that the permission steps write when they have changed something.
// The role list that follows them varies, so it is left out.
const char* const kPermissionLines[] = {"Đã vá quyền chỉ-xem", "Đã cấp bù quyền mặc định", "Đã chuyển quyền mặc định v3",
                                        "Đã thêm vai trò dựng sẵn"};

// Takes the schema and data after one complete run, runs again and expects both to be identical.
// It works on the shared live database, not on a scratch one.
TEST(MigrationRun, ASecondRunChangesNothing) {
  auto& pool = *live->pool();
  db::run_migrations(pool);  // the live start gave the groups no codes yet; this run does
  test::Sql sql(live->data_dir());
  auto before_schema = schema_dump("korvani");
  auto before_data = settings_and_rights(sql);
  // Created after the first run, so the counts below cover the second one alone.
  LogCapture log;
  db::run_migrations(pool);
  EXPECT_EQ(schema_dump("korvani"), before_schema);
  EXPECT_EQ(settings_and_rights(sql), before_data);
  EXPECT_TRUE(log.has("Database migrations applied successfully", log::Level::info));
  for (auto line : kPermissionLines) EXPECT_EQ(log.count(line, log::Level::info), 0) << line;
}

struct Right {
  bool allowed, add, edit, del;
};

// The rights a new database holds after its first start, role by role.
std::map<std::pair<std::string, std::string>, std::string> expected_first_start_rights() {
  // The accountant list is the base for two more roles further down, so a feature added here is
  // also expected for chief_accountant and deputy_manager.
  const std::vector<std::string> accountant = {
      "master.customers", "master.suppliers", "master.products", "master.warehouses", "master.accounts",
      "master.expense_codes", "master.opening_stocks", "ops.sales", "ops.purchases", "ops.quotations",
      "ops.sale_returns", "ops.purchase_returns", "ops.transfers", "ops.disposals", "ops.adjustments",
      "fin.receipts", "fin.payments", "fin.internal_transfers", "fin.deposits", "fin.debt_netting", "reports.read",
      "reports.finance"};
  const std::vector<std::string> sales = {"master.customers", "ops.sales",    "ops.quotations",
                                          "ops.sale_returns", "fin.deposits", "reports.read"};
  const std::vector<std::string> warehouse = {"master.products", "master.warehouses", "ops.transfers",  "ops.disposals",
                                              "ops.adjustments", "warehouse.confirm", "reports.read"};
  // Built in steps: the chief accountant has the accountant's features plus three more, and the
  // deputy manager has the chief's plus warehouse.confirm. Each copy must be taken after the list
  // before it is complete.
  auto chief = accountant;
  chief.insert(chief.end(), {"reports.all_sales", "admin.period_lock", "admin.recalc_cost"});
  auto deputy = chief;
  deputy.push_back("warehouse.confirm");
  std::map<std::pair<std::string, std::string>, std::string> want;
  // The four letters stand for allowed, add, edit and delete: "tttt" is full access, "tfff" view
  // only, and "ffff" a row that exists but grants nothing. A missing row and an "ffff" row are
  // different results. Putting the same role and feature twice keeps the later value.
  auto put = [&](const std::string& role, const std::vector<std::string>& features, const std::string& rights) {
    for (const auto& f : features) want[{role, f}] = rights;
  };
  put("accountant", accountant, "tttt");
  put("accountant", {"reports.all_sales"}, "tfff");
  put("accountant", {"master.employees", "ops.consignments"}, "ffff");
  put("sales", sales, "tttt");
  put("sales", {"ops.consignments"}, "ffff");
  put("warehouse", warehouse, "tttt");
  put("warehouse", {"reports.all_sales"}, "tfff");
  put("chief_accountant", chief, "tttt");
  put("deputy_manager", deputy, "tttt");
  // There are no entries for owner and admin. As the tests compare the whole map, they also assert
  // that these two roles have no rows in role_permissions.
  return want;
}

// The casts to text give "true" or "false", and the first letter of each is kept, so a row with
// view right alone becomes "tfff", the form used by the expected map.
std::map<std::pair<std::string, std::string>, std::string> stored_rights(test::Sql& sql) {
  std::map<std::pair<std::string, std::string>, std::string> got;
  for (const auto& r : sql.rows("SELECT role, feature, allowed::text, can_add::text, can_edit::text, can_delete::text "
                                "FROM role_permissions"))
    got[{*r[0], *r[1]}] = r[2]->substr(0, 1) + r[3]->substr(0, 1) + r[4]->substr(0, 1) + r[5]->substr(0, 1);
  return got;
}

// Checks the whole outcome of a first run on an empty database, then runs once more, because the
// starter groups receive their codes on the second start and not on the first.
TEST(MigrationRun, AFreshDatabaseGetsSeedsMarkersRolesRightsAndStarterData) {
  ScratchDb db;
  LogCapture log;
  db::run_migrations(db.pool());
  auto sql = db.sql();

  // The complete content of app_config after the first run: user settings first, then the markers
  // of steps that are to happen once. The table is compared as a whole, so a new setting or marker
  // has to be added here.
  const std::pair<const char*, const char*> settings[] = {
      {"gia_von_gom_vat", "false"},
      {"allow_negative_stock", "false"},
      {"allow_ship_kpi_in_report", "false"},
      {"bh_extra_fee_labels", "Phí ship|Phí khác"},
      {"mh_extra_fee_labels", "Phí ship|Phí khác"},
      {"gio_khoa_so_theo_ngay", "17:00"},
      {"thoi_gian_chinh_sua_khi_mo", "60"},
      {"ap_dung_khoa_theo_ngay", "false"},
      {"allow_manual_master_codes", "true"},
      {"cost_method", "moving"},
      {"cost_scope", "warehouse"},
      {"commission_mode", "group_pct"},
      {"commission_priority", "product"},
      {"manual_codes_default_on_applied", "true"},
      {"po_cost_vat_snapshot_applied", "true"},
      {"perm_actions_backfilled", "true"},
      {"perm_viewonly_repair_v1", "true"},
      {"perm_grant_defaults_v2", "true"},
      {"perm_defaults_v3", "accountant,sales"},
      {"perm_all_sales_v2", "true"},
      {"perm_roles_v4", "chief_accountant,deputy_manager"},
      {"mig_refund_deposit_v1", "1"},
      {"mig_deposit_qty_v1", "1"},
  };
  std::map<std::string, std::string> want_config(std::begin(settings), std::end(settings));
  std::map<std::string, std::string> got_config;
  for (const auto& r : sql.rows("SELECT key, value FROM app_config")) got_config[*r[0]] = *r[1];
  EXPECT_EQ(got_config, want_config);

  EXPECT_EQ(rows_text(sql.rows("SELECT key, label, is_system::text FROM roles ORDER BY key")),
            "accountant|Kế toán viên|true|\nadmin|Quản trị|true|\nchief_accountant|Kế toán trưởng|true|\n"
            "deputy_manager|Phó phòng|true|\nowner|Chủ doanh nghiệp|true|\nsales|Sales|true|\nwarehouse|Thủ kho|true|\n");
  EXPECT_EQ(stored_rights(sql), expected_first_start_rights());

  EXPECT_TRUE(log.has("Đã chuyển quyền mặc định v3 cho vai trò: [\"accountant\", \"sales\"]", log::Level::info));
  EXPECT_TRUE(log.has("Đã thêm vai trò dựng sẵn: [\"chief_accountant\", \"deputy_manager\"]", log::Level::info));
  // These two repairs find nothing to do on a new database and stay silent, yet their markers,
  // perm_viewonly_repair_v1 and perm_grant_defaults_v2, are expected above. A marker means the
  // step has been dealt with, not that it changed rows.
  EXPECT_EQ(log.count("Đã vá quyền chỉ-xem", log::Level::info), 0);
  EXPECT_EQ(log.count("Đã cấp bù quyền mặc định", log::Level::info), 0);
  EXPECT_TRUE(log.has("Bản phát hành: data trắng, không có demo để dọn", log::Level::info));

  EXPECT_EQ(rows_text(sql.rows(R"SQL(
SELECT 'customer_groups', COUNT(*) FROM customer_groups UNION ALL SELECT 'supplier_groups', COUNT(*) FROM supplier_groups
UNION ALL SELECT 'product_groups', COUNT(*) FROM product_groups UNION ALL SELECT 'accounts', COUNT(*) FROM accounts
UNION ALL SELECT 'expense_codes', COUNT(*) FROM expense_codes UNION ALL SELECT 'warehouses', COUNT(*) FROM warehouses
UNION ALL SELECT 'units', COUNT(*) FROM units)SQL")),
            "customer_groups|4|\nsupplier_groups|3|\nproduct_groups|5|\naccounts|2|\nexpense_codes|10|\nwarehouses|1|\n"
            "units|20|\n");
  EXPECT_EQ(rows_text(sql.rows("SELECT id, code, name, type, is_active::text FROM accounts ORDER BY id")),
            "seed_acc_nh|NH1|Tài khoản ngân hàng|bank|true|\nseed_acc_tm|TM|Tiền mặt|cash|true|\n");
  EXPECT_EQ(rows_text(sql.rows("SELECT id, code, name, address FROM warehouses")), "seed_wh_main|KHO000001|Kho chính|<null>|\n");
  EXPECT_EQ(sql.scalar("SELECT string_agg(name, ',' ORDER BY id) FROM units WHERE id IN ('seed_u_cai', 'seed_u_doi')"),
            "Cái,Đôi");
  EXPECT_EQ(sql.scalar("SELECT string_agg(code || '=' || name, ',' ORDER BY code) FROM expense_codes WHERE code IN ('INET', 'PNH')"),
            "INET=Internet / điện thoại,PNH=Phí ngân hàng");
  // After the first run the starter groups exist but have no code yet; the second run below fills
  // them in.
  EXPECT_EQ(sql.scalar("SELECT COUNT(*) FROM customer_groups WHERE code IS NOT NULL"), "0");

  // The next start codes the starter groups, in creation order and then by id.
  db::run_migrations(db.pool());
  // The ids show the tie-break: with equal creation times seed_kh_dl sorts before seed_kh_le,
  // seed_kh_si and seed_kh_vip, which gives NKH001 to NKH004.
  EXPECT_EQ(rows_text(sql.rows("SELECT id, code FROM customer_groups ORDER BY code")),
            "seed_kh_dl|NKH001|\nseed_kh_le|NKH002|\nseed_kh_si|NKH003|\nseed_kh_vip|NKH004|\n");
  EXPECT_EQ(sql.scalar("SELECT string_agg(code, ',' ORDER BY code) FROM supplier_groups"), "NNCC001,NNCC002,NNCC003");
}

// Each case stores some coded rows and some without a code, runs the migrations and reads the
// codes that were filled in. The next number is the highest existing one plus one, padded to four
// digits for employees and three for groups, and longer when the number needs it.
TEST(MigrationRun, GeneratedCodesContinueAfterTheHighestAndAreNeverCut) {
  struct Case {
    const char* name;
    const char* table;
    std::vector<const char*> existing;
    int uncoded;
    std::vector<const char*> want;  // codes of the uncoded rows, in creation order
  };
  // With NV0007, NV0010, NV-A and nv0099 the highest is 10: NV-A has no number, and employee codes
  // are unique by exact case, so nv0099 is ignored. Group codes are unique by lower(code), so
  // nsp046 counts and the next is NSP047; NSP046 would collide with it. The long run of nines
  // needs arithmetic beyond 64 bits, and the long zero-padded 42 goes back to normal padding as
  // NV0043.
  const Case cases[] = {
      {"employees after NV0010", "local_users", {"NV0007", "NV0010", "NV-A", "nv0099"}, 2, {"NV0011", "NV0012"}},
      {"first employee", "local_users", {}, 1, {"NV0001"}},
      {"past four digits", "local_users", {"NV9999"}, 2, {"NV10000", "NV10001"}},
      {"a number no integer type holds", "local_users", {"NV99999999999999999999999"}, 1,
       {"NV100000000000000000000000"}},
      {"long zero-padded code", "local_users", {"NV000000000000000000042"}, 1, {"NV0043"}},
      {"product group after NSP045", "product_groups", {"NSP045", "NSPX9", "NSP-1"}, 1, {"NSP046"}},
      {"product group past three digits", "product_groups", {"NSP999"}, 1, {"NSP1000"}},
      {"lower-case code counts for the case-blind index", "product_groups", {"nsp046", "NSP045"}, 1, {"NSP047"}},
      {"supplier group", "supplier_groups", {"NNCC002"}, 1, {"NNCC003"}},
      {"customer group", "customer_groups", {}, 2, {"NKH001", "NKH002"}},
  };
  // One database serves every case; only the table under test is emptied in between, so cases must
  // not depend on rows left by earlier ones.
  ScratchDb db;
  db::run_migrations(db.pool());
  auto sql = db.sql();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string table = c.table;
    bool users = table == "local_users";
    sql.exec("DELETE FROM " + table);
    // Inserts without a code first and sets it in a second statement, so a row given no value
    // keeps the column's NULL. Users need a branch of their own because of their password_hash and
    // full_name columns.
    auto insert = [&](const std::string& id, std::optional<std::string> code, int created_at) {
      if (users)
        sql.exec("INSERT INTO local_users (id, password_hash, full_name, created_at) VALUES ($1, 'x', 'n', $2)",
                 {id, std::to_string(created_at)});
      else
        sql.exec("INSERT INTO " + table + " (id, name, created_at) VALUES ($1, 'n', $2)", {id, std::to_string(created_at)});
      if (code) sql.exec("UPDATE " + table + " SET code = $2 WHERE id = $1", {id, *code});
    };
    // Coded rows become old0, old1 and so on, created at 1. Rows to be filled become new9, new8,
    // created at 100, 101, so ordering by id would hand out the codes in reverse. The first of
    // them holds an empty string instead of NULL, as both must count as having no code. Only one
    // may be empty: the unique indexes would refuse a second.
    int n = 0;
    for (auto code : c.existing) insert("old" + std::to_string(n++), std::string(code), 1);
    // Created later first, so creation time (not id) must decide the order.
    for (int i = 0; i < c.uncoded; ++i) insert("new" + std::to_string(9 - i), i == 0 ? std::optional<std::string>("") : std::nullopt, 100 + i);
    ASSERT_NO_THROW(db::run_migrations(db.pool()));
    // Reads just the new rows in creation order, so neither the old codes nor other rows in the
    // table affect the comparison.
    auto got = sql.scalar("SELECT string_agg(code, ',' ORDER BY created_at) FROM " + table + " WHERE id LIKE 'new%'");
    std::string want;
    for (auto w : c.want) want += (want.empty() ? "" : ",") + std::string(w);
    EXPECT_EQ(got, want);
  }
}

// Schema steps are strict: a failure ends the run with an error, unlike the permission steps,
// which are logged and skipped. The table is created beforehand with an unsuitable column, so the
// run fails in the middle and what lies before and after that point can be checked.
TEST(MigrationRun, AFailingSchemaStepStopsTheRunAndLeavesEarlierStepsApplied) {
  ScratchDb db;
  auto sql = db.sql();
  // A column type without a btree operator class makes the day-unlock index of that step fail.
  sql.exec("CREATE TABLE daily_unlock_requests (id TEXT PRIMARY KEY, status TEXT, requested_by TEXT, voucher_type XML)");
  try {
    db::run_migrations(db.pool());
    // Reached only if no exception came. FAIL returns from the test and does not throw, so the
    // handler below does not catch it.
    FAIL() << "the run succeeded";
  } catch (const Error& e) {
    // The outer message names the step that failed, while the last cause carries the database's
    // own text, which has to mention the xml type.
    EXPECT_EQ(e.message(), "Sprint7 unlock voucher migration failed");
    ASSERT_FALSE(e.causes().empty());
    EXPECT_NE(e.causes().back().text.find("xml"), std::string::npos) << e.debug();
  }
  // to_regclass gives NULL for an unknown table instead of an error. The absent roles table shows
  // that later steps did not run, and the marker below shows that earlier ones were kept, so the
  // run is not one single transaction.
  EXPECT_EQ(sql.scalar("SELECT to_regclass('public.roles') IS NULL"), "t");
  EXPECT_EQ(sql.scalar("SELECT value FROM app_config WHERE key = 'perm_defaults_v3'"), "accountant,sales");
  EXPECT_EQ(sql.scalar("SELECT COUNT(*) FROM daily_unlock_requests"), "0");
}

// A permission step that fails must not stop the application from starting. It logs a warning,
// undoes its own changes and leaves its marker unwritten, which is what makes the next start try
// again.
TEST(MigrationRun, AFailingPermissionStepIsSkippedRolledBackAndRetriedNextStart) {
  ScratchDb db;
  auto sql = db.sql();
  // Creating the table in advance lets the trigger be in place before the first run. It raises an
  // error for one single pair, accountant with reports.finance, and lets every other row pass.
  sql.exec(R"SQL(
CREATE TABLE role_permissions (role TEXT NOT NULL, feature TEXT NOT NULL, allowed BOOLEAN NOT NULL DEFAULT FALSE,
  updated_at BIGINT NOT NULL, can_add BOOLEAN NOT NULL DEFAULT FALSE, can_edit BOOLEAN NOT NULL DEFAULT FALSE,
  can_delete BOOLEAN NOT NULL DEFAULT FALSE, PRIMARY KEY (role, feature));
CREATE FUNCTION refuse_finance() RETURNS trigger LANGUAGE plpgsql AS $$
BEGIN
  IF NEW.role = 'accountant' AND NEW.feature = 'reports.finance' THEN RAISE EXCEPTION 'finance refused'; END IF;
  RETURN NEW;
END $$;
CREATE TRIGGER refuse_finance BEFORE INSERT OR UPDATE ON role_permissions FOR EACH ROW EXECUTE PROCEDURE refuse_finance();
)SQL");
  {
    // The inner block ends this capture before the second run, so the warning and the success line
    // of the first run cannot be mistaken for output of the retry.
    LogCapture log;
    ASSERT_NO_THROW(db::run_migrations(db.pool()));
    EXPECT_EQ(log.count("Chuyển quyền mặc định v3 lỗi (bỏ qua): ", log::Level::warn), 1);
    EXPECT_EQ(log.count("Đã chuyển quyền mặc định v3", log::Level::info), 0);
    EXPECT_TRUE(log.has("Database migrations applied successfully", log::Level::info));
  }
  // No row means an empty optional, which is false here. Had the marker been stored despite the
  // failure, the step would be taken as done and never repeated.
  EXPECT_FALSE(sql.scalar("SELECT value FROM app_config WHERE key = 'perm_defaults_v3'"));
  // Nothing of the step stayed: the revoke that ran before the failing grant is gone too.
  EXPECT_EQ(sql.scalar("SELECT allowed::text FROM role_permissions WHERE role = 'accountant' AND feature = 'master.employees'"),
            "true");
  // With the obstacle gone, the same step must now succeed on the same database and write both its
  // log line and its marker.
  sql.exec("DROP TRIGGER refuse_finance ON role_permissions");
  LogCapture log;
  db::run_migrations(db.pool());
  EXPECT_TRUE(log.has("Đã chuyển quyền mặc định v3 cho vai trò: [\"accountant\", \"sales\"]", log::Level::info));
  EXPECT_EQ(sql.scalar("SELECT value FROM app_config WHERE key = 'perm_defaults_v3'"), "accountant,sales");
}

// Two runs start on one empty database, each through a pool of its own, as two server processes
// would. Both must finish without error, while the steps protected by a marker take effect in just
// one of them.
TEST(MigrationRun, TwoConcurrentRunsApplyEachGuardedStepOnce) {
  ScratchDb db;
  LogCapture log;
  auto first = db.open_pool();
  auto second = db.open_pool();
  // An exception leaving a thread function would end the whole process, so each thread stores its
  // own in a separate slot. The slots are read after both joins, so no lock is needed.
  std::exception_ptr errors[2];
  std::thread a([&] {
    try {
      db::run_migrations(*first);
    } catch (...) {
      errors[0] = std::current_exception();
    }
  });
  std::thread b([&] {
    try {
      db::run_migrations(*second);
    } catch (...) {
      errors[1] = std::current_exception();
    }
  });
  a.join();
  b.join();
  for (auto& e : errors)
    if (e) ADD_FAILURE() << Error::with_cause("run failed", e).debug();
  // Both runs report success, but the role steps log their change once in total: the run that
  // comes second has to see the marker of the other and do nothing.
  EXPECT_EQ(log.count("Database migrations applied successfully", log::Level::info), 2);
  EXPECT_EQ(log.count("Đã chuyển quyền mặc định v3 cho vai trò: ", log::Level::info), 1);
  EXPECT_EQ(log.count("Đã thêm vai trò dựng sẵn: ", log::Level::info), 1);
  EXPECT_EQ(log.count("", log::Level::warn), 0);
  auto sql = db.sql();
  // The end result must equal that of a single first start, so neither duplicated nor half-applied
  // rights are left behind.
  EXPECT_EQ(stored_rights(sql), expected_first_start_rights());
  EXPECT_EQ(sql.scalar("SELECT value FROM app_config WHERE key = 'perm_roles_v4'"), "chief_accountant,deputy_manager");
  first->close();
  second->close();
}

// Rebuilds the state of an older database by deleting rows and markers from a current one, then
// checks how the repair steps work on each other's results within a single run.
TEST(MigrationRun, OldRightsAreRepairedAndCustomisedRolesKept) {
  ScratchDb db;
  db::run_migrations(db.pool());
  auto sql = db.sql();
  // An older database: only accountant rows, view rights everywhere but one action right; a
  // custom role that reads reports; the markers of the once-only steps not yet written.
  sql.exec("DELETE FROM role_permissions");
  sql.exec("DELETE FROM roles WHERE key IN ('chief_accountant', 'deputy_manager')");
  sql.exec("DELETE FROM app_config WHERE key IN ('perm_viewonly_repair_v1', 'perm_grant_defaults_v2', "
           "'perm_defaults_v3', 'perm_all_sales_v2', 'perm_roles_v4')");
  // The action columns are not named and take their defaults, so these rows grant viewing alone.
  // The auditor is a role without built-in defaults, used to see what happens to custom roles.
  sql.exec("INSERT INTO role_permissions (role, feature, allowed, updated_at) VALUES "
           "('accountant', 'master.customers', TRUE, 1), ('accountant', 'ops.sales', TRUE, 1), "
           "('auditor', 'reports.read', TRUE, 1)");
  // The role is left out, so the column default supplies "employee". That role has no permission
  // rows at all at this point.
  sql.exec("INSERT INTO local_users (id, password_hash, full_name, created_at) VALUES ('u1', 'x', 'n', 1)");
  // One action right is enough to keep the accountant out of the view-only repair, which is why
  // the first log line below names sales and warehouse but not accountant.
  sql.exec("UPDATE role_permissions SET can_add = TRUE WHERE role = 'accountant' AND feature = 'ops.sales'");
  LogCapture log;
  db::run_migrations(db.pool());
  // The closing bracket makes this the complete list: the auditor also has nothing but a view
  // right, yet a custom role is not given action rights.
  EXPECT_TRUE(log.has("Đã vá quyền chỉ-xem cho vai trò: [\"sales\", \"warehouse\"]", log::Level::info));
  // The default grants give the accountant its full first defaults back, so the move to the
  // current defaults then takes it too.
  EXPECT_TRUE(log.has("Đã cấp bù quyền mặc định cho vai trò: [\"accountant\"]", log::Level::info));
  auto rights = stored_rights(sql);
  // A custom role that could read reports keeps seeing what it saw before: it is given the finance
  // and all-sales reports as view-only rows of their own.
  EXPECT_EQ(rights[std::make_pair(std::string("auditor"), std::string("reports.finance"))], "tfff");
  EXPECT_EQ(rights[std::make_pair(std::string("auditor"), std::string("reports.all_sales"))], "tfff");
  EXPECT_EQ(rights[std::make_pair(std::string("accountant"), std::string("master.employees"))], "ffff");
  EXPECT_EQ(rights[std::make_pair(std::string("sales"), std::string("ops.consignments"))], "ffff");
  // A role known only from a user row (the column's default) gets the sales view too.
  EXPECT_EQ(rights[std::make_pair(std::string("employee"), std::string("reports.all_sales"))], "tfff");
  // Uses count and not operator[], which would insert an empty entry. Sales must have no row for
  // reports.all_sales, in contrast to the employee role above.
  EXPECT_EQ(rights.count(std::make_pair(std::string("sales"), std::string("reports.all_sales"))), 0u);
}

// Mixes demo rows, starter rows and a user's own row. The ids of demo and starter rows both begin
// with "seed_", so the prefix alone must not decide what is removed: seed_wh_2 has to go and
// seed_wh_main has to stay.
TEST(MigrationRun, DemoRowsOfAnEarlierStartAreRemovedAndStarterRowsKept) {
  ScratchDb db;
  db::run_migrations(db.pool());
  auto sql = db.sql();
  // The demo customer and the own customer share the starter group seed_kh_le, so removing the one
  // must not take the group or the other customer along.
  sql.exec("INSERT INTO customers (id, code, name, customer_group_id, created_at, updated_at) "
           "VALUES ('seed_cus_01', 'KHM001', 'Demo', 'seed_kh_le', 1, 1), ('own_cus', 'KH1', 'Mine', 'seed_kh_le', 1, 1)");
  sql.exec("INSERT INTO warehouses (id, code, name, created_at, updated_at) VALUES ('seed_wh_2', 'KHO000002', 'Demo', 1, 1)");
  // Points at the demo customer and at the starter account seed_acc_tm. The insert also fires
  // trg_receipt_lines_mirror, which is why receipt_lines is checked for leftovers as well.
  sql.exec("INSERT INTO receipts (id, receipt_no, receipt_date, entity_id, account_id, amount, created_at) "
           "VALUES ('seed_rc_1', 'PT-DEMO-0001', 1, 'seed_cus_01', 'seed_acc_tm', 5, 1)");
  LogCapture log;
  db::run_migrations(db.pool());
  EXPECT_TRUE(log.has("Đã dọn sạch data demo cũ khỏi DB (bản phát hành)", log::Level::info));
  EXPECT_EQ(sql.scalar("SELECT string_agg(id, ',' ORDER BY id) FROM customers"), "own_cus");
  EXPECT_EQ(sql.scalar("SELECT string_agg(id, ',' ORDER BY id) FROM warehouses"), "seed_wh_main");
  EXPECT_EQ(sql.scalar("SELECT COUNT(*) FROM receipts"), "0");
  EXPECT_EQ(sql.scalar("SELECT COUNT(*) FROM receipt_lines"), "0");
  EXPECT_EQ(sql.scalar("SELECT COUNT(*) FROM expense_codes"), "10");
  // The connection went back with foreign keys enforced again.
  EXPECT_THROW(db.pool().query("INSERT INTO customers (id, code, name, customer_group_id, created_at, updated_at) "
                               "VALUES ('x', 'X', 'x', 'no_such_group', 1, 1)"),
               std::exception);
}

// The product mode makes sense only while product_commissions has rows. Without one the mode falls
// back to group_pct; with one it stays. A mode of group_pct is not turned into product because a
// rule exists.
TEST(MigrationRun, CommissionModeTurnsToGroupRatesOnlyWithoutProductRules) {
  ScratchDb db;
  db::run_migrations(db.pool());
  auto sql = db.sql();
  struct Case {
    const char* stored;
    bool product_rule;
    const char* want;
  };
  // Blank text and unknown modes end as group_pct. A known mode surrounded by whitespace is
  // recognised and its stored text left untouched, so the expected value keeps the spaces, tab and
  // newline.
  const Case cases[] = {
      {"product", false, "group_pct"}, {"  ", false, "group_pct"},         {"revenue_tier", false, "revenue_tier"},
      {"product", true, "product"},    {"group_pct", true, "group_pct"},
      // Read trimmed, as the sale save and the report read it: the stored text stays.
      {" revenue_tier ", false, " revenue_tier "}, {"\tgroup_pct\n", false, "\tgroup_pct\n"},
      // Letter case counts: no mode of its own, so the default applies.
      {"Revenue_tier", false, "group_pct"},
  };
  sql.exec("INSERT INTO products (id, code, name, created_at, updated_at) VALUES ('p1', 'P1', 'p', 1, 1)");
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.stored) + (c.product_rule ? " with a product rule" : ""));
    // Every case starts without a rule and overwrites the mode left by the one before, so the
    // cases can be reordered. The UPDATE relies on the commission_mode row that the first run
    // created.
    sql.exec("DELETE FROM product_commissions");
    if (c.product_rule)
      sql.exec("INSERT INTO product_commissions (id, product_id, valid_from, created_at) VALUES ('r1', 'p1', 0, 1)");
    sql.exec("UPDATE app_config SET value = $1 WHERE key = 'commission_mode'", {c.stored});
    db::run_migrations(db.pool());
    EXPECT_EQ(sql.scalar("SELECT value FROM app_config WHERE key = 'commission_mode'"), c.want);
  }
}

}  // namespace
}  // namespace korvani
