/*
 * Generates the SQL that gives receipts and payments their voucher lines, and fills in lines for
 * vouchers that have none. One table of names describes both kinds, and each public builder or
 * backfill step loops over it, so the two sides keep the same structure. The triggers and the
 * backfill share the same expressions for line kind, debt effect and first line, so a row gets the
 * same values whichever way it is created. The DDL has to be in place before the backfill runs,
 * since that writes to the line tables and to the `line_id` column.
 */
#include "server/db/voucher_lines.h"

#include "server/db/pool.h"
#include "server/error.h"

namespace korvani::db {
namespace {

// These names are joined into SQL without quoting, so they must be plain identifiers fixed in the
// source, never text from input.
struct VoucherKind {
  bool is_payment;
  std::string_view vouchers, type_column, lines, order_column, order_table, allocations, allocation_voucher;
  std::string_view mirror_function, line_function, mirror_trigger, line_trigger, lines_index, allocations_index;
};

constexpr VoucherKind kVoucherKinds[] = {
    {false, "receipts", "receipt_type", "receipt_lines", "sale_order_id", "sale_orders", "receipt_allocations",
     "receipt_id", "kv_receipt_lines_mirror", "kv_receipt_allocations_line", "trg_receipt_lines_mirror",
     "trg_receipt_allocations_line", "idx_receipt_lines_voucher", "idx_receipt_allocations_line"},
    {true, "payments", "payment_type", "payment_lines", "purchase_order_id", "purchase_orders", "payment_allocations",
     "payment_id", "kv_payment_lines_mirror", "kv_payment_allocations_line", "trg_payment_lines_mirror",
     "trg_payment_allocations_line", "idx_payment_lines_voucher", "idx_payment_allocations_line"},
};

// NULL and '' both count as no expense code. The outer parentheses keep the OR together when
// callers join it with other conditions.
std::string no_expense_code(std::string_view h) {
  return "(" + std::string(h) + ".expense_code_id IS NULL OR " + std::string(h) + ".expense_code_id = '')";
}

// The first line of the allocation's voucher: lines that change debt first, then by position.
std::string first_line_sql(const VoucherKind& k, std::string_view voucher_id) {
  return "(SELECT l.id FROM " + std::string(k.lines) + " l WHERE l.voucher_id = " + std::string(voucher_id) +
         " ORDER BY l.affects_debt DESC, l.line_no ASC LIMIT 1)";
}

// The two trigger functions of one kind, written over whatever stood under their names.
std::string kind_functions_ddl(const VoucherKind& k) {
  std::string lines = std::string(k.lines);
  std::string sql;
  auto kind = voucher_line_kind_sql(k.is_payment, "NEW", k.type_column);
  auto affects = voucher_affects_debt_sql("NEW");
  // On insert the voucher gets one line, for example "R7-L1" for voucher "R7", unless it already
  // has lines. On update only lines marked `mirror` follow the voucher; others keep their values.
  // NULLIF turns '' into NULL because the column references `expense_codes`, where '' would need a
  // row of its own. The result of an AFTER row trigger is ignored, hence RETURN NULL.
  sql += "CREATE OR REPLACE FUNCTION " + std::string(k.mirror_function) +
         "() RETURNS trigger LANGUAGE plpgsql AS $fn$\n"
         "BEGIN\n"
         "  IF TG_OP = 'INSERT' THEN\n"
         "    IF NOT EXISTS (SELECT 1 FROM " +
         lines +
         " WHERE voucher_id = NEW.id) THEN\n"
         "      INSERT INTO " +
         lines + " (id, voucher_id, line_no, line_kind, expense_code_id, entity_id, amount, " +
         std::string(k.order_column) +
         ", affects_debt, mirror)\n"
         "      VALUES (NEW.id || '-L1', NEW.id, 1, " +
         kind +
         ", NULLIF(NEW.expense_code_id, ''), NEW.entity_id, "
         "NEW.amount, NEW." +
         std::string(k.order_column) + ", " + affects +
         ", TRUE);\n"
         "    END IF;\n"
         "  ELSIF TG_OP = 'UPDATE' THEN\n"
         "    UPDATE " +
         lines + " SET line_kind = " + kind +
         ", expense_code_id = NULLIF(NEW.expense_code_id, ''), "
         "entity_id = NEW.entity_id, amount = NEW.amount, " +
         std::string(k.order_column) + " = NEW." + std::string(k.order_column) + ", affects_debt = " + affects +
         "\n"
         "     WHERE voucher_id = NEW.id AND mirror = TRUE;\n"
         "  END IF;\n"
         "  RETURN NULL;\n"
         "END\n"
         "$fn$;\n";
  // A `line_id` given by the insert is kept. The trigger has to run BEFORE the insert, since only
  // then does a change to NEW reach the stored row.
  sql += "CREATE OR REPLACE FUNCTION " + std::string(k.line_function) +
         "() RETURNS trigger LANGUAGE plpgsql AS $fn$\n"
         "BEGIN\n"
         "  IF NEW.line_id IS NULL THEN\n"
         "    NEW.line_id := " +
         first_line_sql(k, "NEW." + std::string(k.allocation_voucher)) +
         ";\n"
         "  END IF;\n"
         "  RETURN NEW;\n"
         "END\n"
         "$fn$;\n";
  return sql;
}

std::string kind_ddl(const VoucherKind& k) {
  std::string lines = std::string(k.lines);
  std::string sql;
  // Deleting a voucher deletes its lines, while deleting an order only clears the reference. The
  // voucher, order and `expense_codes` tables must exist before this statement.
  sql += "CREATE TABLE IF NOT EXISTS " + lines +
         " (\n"
         "  id TEXT PRIMARY KEY,\n"
         "  voucher_id TEXT NOT NULL REFERENCES " +
         std::string(k.vouchers) +
         "(id) ON DELETE CASCADE,\n"
         "  line_no INTEGER NOT NULL,\n"
         "  line_kind TEXT NOT NULL,\n"
         "  expense_code_id TEXT REFERENCES expense_codes(id),\n"
         "  entity_id TEXT,\n"
         "  amount DOUBLE PRECISION NOT NULL,\n"
         "  " +
         std::string(k.order_column) + " TEXT REFERENCES " + std::string(k.order_table) +
         "(id) ON DELETE SET NULL,\n"
         "  allocate_to_orders TEXT,\n"
         "  note TEXT,\n"
         "  affects_debt BOOLEAN NOT NULL,\n"
         "  mirror BOOLEAN NOT NULL DEFAULT FALSE\n"
         ");\n";
  // Serves the lookup by `voucher_id` that the triggers and the backfill make.
  sql += "CREATE INDEX IF NOT EXISTS " + std::string(k.lines_index) + " ON " + lines + " (voucher_id, line_no);\n";
  // The column is added before its index, which could not be created without it. It has no foreign
  // key, so the database does not check that the line exists.
  sql += "ALTER TABLE " + std::string(k.allocations) + " ADD COLUMN IF NOT EXISTS line_id TEXT;\n";
  sql += "CREATE INDEX IF NOT EXISTS " + std::string(k.allocations_index) + " ON " + std::string(k.allocations) +
         " (line_id);\n";

  // CREATE TRIGGER needs its function to exist, so the functions come first.
  sql += kind_functions_ddl(k);
  // The triggers are looked up by name and created only when missing. One already there is left as
  // it is, but it runs the function body just replaced above.
  sql +=
      "DO $$\n"
      "BEGIN\n"
      "  IF NOT EXISTS (SELECT 1 FROM pg_trigger WHERE tgname = '" +
      std::string(k.mirror_trigger) +
      "') THEN\n"
      "    CREATE TRIGGER " +
      std::string(k.mirror_trigger) + " AFTER INSERT OR UPDATE ON " + std::string(k.vouchers) +
      " FOR EACH ROW EXECUTE PROCEDURE " + std::string(k.mirror_function) +
      "();\n"
      "  END IF;\n"
      "  IF NOT EXISTS (SELECT 1 FROM pg_trigger WHERE tgname = '" +
      std::string(k.line_trigger) +
      "') THEN\n"
      "    CREATE TRIGGER " +
      std::string(k.line_trigger) + " BEFORE INSERT ON " + std::string(k.allocations) +
      " FOR EACH ROW EXECUTE PROCEDURE " + std::string(k.line_function) +
      "();\n"
      "  END IF;\n"
      "END\n"
      "$$;\n";
  return sql;
}

}  // namespace

// COALESCE keeps the result TRUE or FALSE, never NULL, as the NOT NULL column `affects_debt`
// demands. ILIKE ignores case: a voucher with an expense code, no fee flag and the description
// "phi #tangno" gives TRUE; without the tag it gives FALSE.
std::string voucher_affects_debt_sql(std::string_view alias) {
  auto h = std::string(alias);
  return "(" + h + ".expense_code_id IS NULL OR " + h + ".expense_code_id = '' OR COALESCE(" + h +
         ".fee_affects_debt, FALSE) OR COALESCE(" + h + ".description, '') ILIKE '%#TANGNO%' OR COALESCE(" + h +
         ".description, '') ILIKE '%#GIAMNO%')";
}

// A customer or supplier voucher is 'debt' when it has no expense code or affects debt, else
// 'expense' or 'income' by side. For other types, and for a NULL type, only the code matters: none
// gives 'other', even though voucher_affects_debt_sql is TRUE for the same row.
std::string voucher_line_kind_sql(bool is_payment, std::string_view alias, std::string_view type_column) {
  std::string other_word = is_payment ? "'expense'" : "'income'";
  auto h = std::string(alias);
  return "(CASE WHEN " + h + "." + std::string(type_column) + " IN ('customer', 'supplier') THEN CASE WHEN " +
         no_expense_code(h) + " OR " + voucher_affects_debt_sql(h) + " THEN 'debt' ELSE " + other_word +
         " END ELSE CASE WHEN " + no_expense_code(h) + " THEN 'other' ELSE " + other_word + " END END)";
}

// Timing, table and function must agree with the CREATE TRIGGER statements in kind_ddl; a change
// there has to be repeated here.
std::vector<SchemaTrigger> voucher_line_triggers() {
  std::vector<SchemaTrigger> out;
  for (const auto& k : kVoucherKinds) {
    out.push_back({k.mirror_trigger, k.vouchers, "AFTER INSERT OR UPDATE", k.mirror_function});
    out.push_back({k.line_trigger, k.allocations, "BEFORE INSERT", k.line_function});
  }
  return out;
}

// Replacing a function keeps its identity, so existing triggers use the new body without being
// created again.
std::string voucher_line_functions_ddl() {
  std::string sql;
  for (const auto& k : kVoucherKinds) sql += kind_functions_ddl(k);
  return sql;
}

// Can run again over an existing schema: every statement either checks for what exists or replaces
// it.
std::string voucher_lines_ddl() {
  std::string sql;
  for (const auto& k : kVoucherKinds) sql += kind_ddl(k);
  return sql;
}

void backfill_voucher_lines(Pool& pool) {
  try {
    // A trivial query first, so that an unreachable database is reported under its own message and
    // not as a failed backfill.
    pool.query("SELECT 1");
  } catch (...) {
    throw Error::with_current_cause("acquire for voucher lines backfill");
  }
  try {
    // Lines are inserted before allocations are linked, so the update also finds the new ones. The
    // insert skips vouchers that have lines, and ON CONFLICT covers an id taken in the meantime.
    // No transaction spans the steps, but a rerun after a failure picks up what is left, because
    // both statements pass over finished rows.
    for (const auto& k : kVoucherKinds) {
      pool.query("INSERT INTO " + std::string(k.lines) +
                 " (id, voucher_id, line_no, line_kind, expense_code_id, entity_id, amount, " +
                 std::string(k.order_column) + ", affects_debt, mirror) SELECT h.id || '-L1', h.id, 1, " +
                 voucher_line_kind_sql(k.is_payment, "h", k.type_column) +
                 ", NULLIF(h.expense_code_id, ''), h.entity_id, h.amount, h." + std::string(k.order_column) + ", " +
                 voucher_affects_debt_sql("h") + ", TRUE FROM " + std::string(k.vouchers) +
                 " h WHERE NOT EXISTS (SELECT 1 FROM " + std::string(k.lines) +
                 " l WHERE l.voucher_id = h.id) ON CONFLICT (id) DO NOTHING");
      // Allocations of vouchers that still have no line stay NULL and are not rewritten.
      pool.query("UPDATE " + std::string(k.allocations) +
                 " a SET line_id = " + first_line_sql(k, "a." + std::string(k.allocation_voucher)) +
                 " WHERE a.line_id IS NULL AND EXISTS (SELECT 1 FROM " + std::string(k.lines) +
                 " l WHERE l.voucher_id = a." + std::string(k.allocation_voucher) + ")");
    }
  } catch (...) {
    throw Error::with_current_cause("Voucher lines backfill failed");
  }
}

}  // namespace korvani::db
