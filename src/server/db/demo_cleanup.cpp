// The demo administrator and the removal of the demo rows. The removal runs with foreign keys
// and triggers in force: a demo row that a user's row names (by a foreign key or by one of the
// id columns that carry no constraint) stays, with what it cannot exist without (the rows it
// names in turn) and its own parts (the lines and movements of a document, the units and
// on-hand rows of a product), so that nothing a user entered is left pointing at a deleted row.
// Nothing else stays: a kept warehouse keeps none of the other products stocked in it.
#include <string>

#include "server/db/demo_seed.h"
#include "server/db/pool.h"
#include "server/db/schema_steps.h"
#include "server/error.h"
#include "server/ids.h"
#include "server/logging.h"
#include "server/text.h"
#include "server/time.h"

namespace korvani::db {
namespace {


// Collects the demo rows (ids "seed_…" outside the starter tables; seed_wh_main is a starter
// row), every reference to them, keeps the rows a non-demo row reaches and deletes the others,
// table by table until nothing more can go.
constexpr std::string_view kCleanup = R"SQL(
CREATE TEMP TABLE demo_rows (tbl TEXT NOT NULL, id TEXT NOT NULL, kept BOOLEAN NOT NULL DEFAULT FALSE) ON COMMIT DROP;
CREATE TEMP TABLE demo_refs (from_tbl TEXT NOT NULL, from_id TEXT, to_id TEXT NOT NULL, owned BOOLEAN NOT NULL) ON COMMIT DROP;
DO $$
DECLARE
  t record;
  n bigint;
  changed boolean;
BEGIN
  FOR t IN
    SELECT c.table_name::text AS name FROM information_schema.columns c
      JOIN information_schema.tables tb ON tb.table_schema = c.table_schema AND tb.table_name = c.table_name
     WHERE c.table_schema = 'public' AND tb.table_type = 'BASE TABLE' AND c.column_name = 'id'
       AND c.table_name NOT IN ('customer_groups', 'supplier_groups', 'product_groups', 'accounts', 'expense_codes',
                                'units', 'app_config', 'roles', 'role_permissions')
  LOOP
    EXECUTE format('INSERT INTO demo_rows (tbl, id) SELECT %L, id::text FROM %I WHERE id::text LIKE %L',
                   t.name, t.name, 'seed\_%');
  END LOOP;
  DELETE FROM demo_rows WHERE tbl = 'warehouses' AND id = 'seed_wh_main';
  CREATE INDEX ON demo_rows (id);

  -- Every column that names a row: the foreign keys, and the id columns without a constraint.
  -- A row is part of the row it names when deleting that row would take it along (ON DELETE
  -- CASCADE), when it is a stock movement of that document, or an on-hand row of that product.
  -- An on-hand row is no part of its warehouse: a warehouse kept for one product's stock keeps
  -- nothing else that is stocked in it.
  FOR t IN
    SELECT cl.relname::text AS tbl, a.attname::text AS col,
           bool_or(k.confdeltype = 'c' OR (cl.relname = 'inventory' AND a.attname = 'product_id')) AS owned
      FROM pg_constraint k
      JOIN pg_class cl ON cl.oid = k.conrelid
      JOIN pg_attribute a ON a.attrelid = k.conrelid AND a.attnum = ANY (k.conkey)
     WHERE k.contype = 'f' AND cl.relnamespace = 'public'::regnamespace
     GROUP BY 1, 2
    UNION ALL
    SELECT c.table_name::text, c.column_name::text, c.table_name = 'inventory_movements' FROM information_schema.columns c
     WHERE c.table_schema = 'public' AND (c.table_name, c.column_name) IN (
       ('inventory_movements', 'ref_id'), ('receipts', 'entity_id'), ('payments', 'entity_id'), ('deposits', 'entity_id'),
       ('debt_nettings', 'entity_id'), ('debt_nettings', 'customer_id'), ('debt_nettings', 'supplier_id'),
       ('receipt_lines', 'entity_id'), ('payment_lines', 'entity_id'), ('netting_allocations', 'order_id'),
       ('sale_commissions', 'employee_id'), ('sale_commissions', 'product_id'), ('sale_commissions', 'sale_order_item_id'),
       ('product_commissions', 'target_id'), ('daily_unlock_requests', 'voucher_id'), ('sale_order_items', 'deposit_item_id'),
       ('attachments', 'entity_id'), ('payments', 'refund_deposit_id'), ('receipts', 'refund_deposit_id'))
  LOOP
    IF EXISTS (SELECT 1 FROM information_schema.columns
                WHERE table_schema = 'public' AND table_name = t.tbl AND column_name = 'id') THEN
      EXECUTE format('INSERT INTO demo_refs SELECT %L, id::text, %I::text, %L FROM %I WHERE %I::text LIKE %L',
                     t.tbl, t.col, t.owned, t.tbl, t.col, 'seed\_%');
    ELSE
      EXECUTE format('INSERT INTO demo_refs SELECT %L, NULL, %I::text, %L FROM %I WHERE %I::text LIKE %L',
                     t.tbl, t.col, t.owned, t.tbl, t.col, 'seed\_%');
    END IF;
  END LOOP;
  CREATE INDEX ON demo_refs (to_id);
  CREATE INDEX ON demo_refs (from_id);

  -- Kept: what a non-demo row names; then what a kept row names, and the parts of a kept row.
  UPDATE demo_rows d SET kept = TRUE
   WHERE EXISTS (SELECT 1 FROM demo_refs r WHERE r.to_id = d.id
                    AND (r.from_id IS NULL OR NOT EXISTS (SELECT 1 FROM demo_rows x WHERE x.tbl = r.from_tbl AND x.id = r.from_id)));
  LOOP
    UPDATE demo_rows d SET kept = TRUE
     WHERE NOT d.kept AND (
       EXISTS (SELECT 1 FROM demo_refs r JOIN demo_rows k ON k.kept AND k.tbl = r.from_tbl AND k.id = r.from_id
                WHERE r.to_id = d.id)
       OR EXISTS (SELECT 1 FROM demo_refs r JOIN demo_rows k ON k.kept AND k.id = r.to_id
                   WHERE r.owned AND r.from_tbl = d.tbl AND r.from_id = d.id));
    GET DIAGNOSTICS n = ROW_COUNT;
    EXIT WHEN n = 0;
  END LOOP;

  -- Lines go before their headers: a table whose rows are still named waits for the next pass.
  LOOP
    changed := FALSE;
    FOR t IN SELECT DISTINCT tbl FROM demo_rows WHERE NOT kept ORDER BY tbl LOOP
      BEGIN
        EXECUTE format('DELETE FROM %I WHERE id::text IN (SELECT id FROM demo_rows WHERE tbl = %L AND NOT kept)',
                       t.tbl, t.tbl);
        GET DIAGNOSTICS n = ROW_COUNT;
        IF n > 0 THEN changed := TRUE; END IF;
      EXCEPTION WHEN foreign_key_violation THEN
        NULL;
      END;
    END LOOP;
    EXIT WHEN NOT changed;
  END LOOP;

  FOR t IN SELECT DISTINCT tbl FROM demo_rows LOOP
    EXECUTE format('UPDATE demo_rows d SET kept = EXISTS (SELECT 1 FROM %I x WHERE x.id::text = d.id) WHERE d.tbl = %L',
                   t.tbl, t.tbl);
  END LOOP;
END
$$;
)SQL";

}  // namespace

void ensure_admin_user(Pool& pool, const std::function<std::string(std::string_view)>& hash_password) {
  const char* password = std::getenv("KORVANI_DEMO_ADMIN_PASSWORD");
  if (password == nullptr || trimmed(password).empty()) return;
  std::string hash;
  try {
    if (!hash_password) throw Error("no password hasher");
    hash = hash_password(password);
  } catch (...) {
    throw Error("Hash password failed: " + error_chain_text(std::current_exception()));
  }
  bool exists = false;
  try {
    exists = pool.query("SELECT EXISTS(SELECT 1 FROM local_users WHERE username = 'admin')")[0].boolean(0);
  } catch (...) {
    throw Error::with_current_cause("Failed to check admin user");
  }
  if (exists) return;
  try {
    pool.query(
        "INSERT INTO local_users (id, username, email, password_hash, full_name, role, is_active, created_at) "
        "VALUES ($1, 'admin', NULL, $2, 'Quản trị viên', 'owner', TRUE, $3)",
        {new_ulid(), hash, unix_now()});
  } catch (...) {
    throw Error::with_current_cause("Failed to seed admin user");
  }
  log::info(log::kDb, "Đã tạo tài khoản quản trị mặc định: admin");
}

void clean_demo_data(Pool& pool) noexcept {
  std::string kept;
  try {
    auto tx = pool.begin();
    tx.exec_script(kSchemaLockSql);
    tx.exec_script(kCleanup);
    // A kept on-hand row holds what the movements left of its position add up to.
    tx.exec_script(demo_inventory_sync_sql());
    for (auto row : tx.exec("SELECT tbl, COUNT(*) FROM demo_rows WHERE kept GROUP BY tbl ORDER BY tbl"))
      kept += (kept.empty() ? "" : ", ") + row.str(0) + " " + std::to_string(row.i64(1));
    tx.commit();
  } catch (...) {
    log::warn(log::kDb, "Dọn data demo lỗi (non-fatal): " + error_chain_text(std::current_exception()));
    return;
  }
  if (!kept.empty())
    log::warn(log::kDb, "Giữ lại data demo đang được dữ liệu thật tham chiếu: " + kept);
  log::info(log::kDb, "Đã dọn sạch data demo cũ khỏi DB (bản phát hành)");
}

}  // namespace korvani::db
