/*
 * Judges a backup at two points: its raw bytes, through DumpCheck, and the catalog of the database
 * it was loaded into. shop_schema reads the expected table, sequence and column names from the
 * shop's own database, and the two functions that work on the copy compare against that one
 * ShopSchema. judge_copy only reads, and its order matters: foreign objects first, then the kind
 * of each relation, then required tables and users. Some refusals come back as user-facing text,
 * while a failed SQL check leaves as an exception. drop_stand_ins_of_older_copy is the step here
 * that changes the copy.
 */
#include "server/restore/judgement.h"

#include <algorithm>
#include <map>
#include <set>

#include "server/db/pool.h"
#include "server/logging.h"
#include "server/restore/dump_check.h"
#include "server/restore/engine.h"
#include "server/restore/load.h"
#include "server/restore/row_replacement.h"
#include "server/text.h"

namespace korvani::restore {
namespace {

// Takes the one-letter pg_class.relkind code. A kind not listed, such as "t" for a TOAST table,
// falls through to the general text at the end.
std::string relation_kind_text(std::string_view relkind) {
  if (relkind == "v") return "view";
  if (relkind == "m") return "materialized view";
  if (relkind == "f") return "bảng ngoài (foreign table)";
  if (relkind == "S") return "sequence";
  if (relkind == "c") return "kiểu dữ liệu";
  if (relkind == "i" || relkind == "I") return "chỉ mục (index)";
  if (relkind == "p") return "bảng phân vùng (partitioned table)";
  if (relkind == "r") return "bảng";
  return "đối tượng khác";
}

}  // namespace

std::optional<std::string> validate_dump_file(std::string_view bytes) { return DumpCheck::check(bytes); }

// Joins one test per required table with OR: for tables a and b, to_regclass('public.a') IS NULL
// OR to_regclass('public.b') IS NULL. to_regclass gives NULL for an absent name instead of raising
// an error. The names go in unquoted, so PostgreSQL folds them to lower case, and an empty
// kRequiredTables would leave an IF without a condition.
std::string restore_check_sql() {
  std::string missing;
  for (auto table : kRequiredTables) {
    if (!missing.empty()) missing += " OR ";
    missing += "to_regclass('public." + std::string(table) + "') IS NULL";
  }
  return "DO $$ BEGIN\n"
         "  IF " + missing + " THEN RAISE EXCEPTION 'KORVANI_RESTORE_MISSING_TABLES'; END IF;\n"
         "  IF NOT EXISTS (SELECT 1 FROM public.local_users) THEN RAISE EXCEPTION 'KORVANI_RESTORE_NO_USERS'; END IF;\n"
         "END $$;\n";
}

std::string not_a_table_text(const std::string& name, std::string_view found) {
  return "Bản sao lưu có \"" + name + "\" là " + relation_kind_text(found) +
         ", không phải bảng dữ liệu của Korvani nên KHÔNG khôi phục. Dữ liệu hiện tại được giữ nguyên.";
}

std::string row_security_text(const std::string& name) {
  return "Bản sao lưu có chính sách bảo mật dòng (row security) trên \"" + name +
         "\" nên KHÔNG khôi phục. Dữ liệu hiện tại được giữ nguyên.";
}

std::string missing_text(const std::string& name) {
  return "Bản sao lưu thiếu \"" + name + "\" của Korvani nên KHÔNG khôi phục. Dữ liệu hiện tại được giữ nguyên.";
}

ShopSchema shop_schema(db::Pool& pool) {
  ShopSchema out;
  auto tx = pool.begin();
  for (const auto& t : shop_tables(tx)) {
    out.tables.push_back(t.name);
    // The "table column" form must stay the same as the keys built in
    // drop_stand_ins_of_older_copy, which compares the two sets as plain strings.
    for (const auto& c : t.columns) out.columns.insert(t.name + " " + c);
  }
  for (auto row : tx.exec("SELECT c.relname::text FROM pg_catalog.pg_class c WHERE c.relkind = 'S' "
                          "AND c.relnamespace = 'public'::pg_catalog.regnamespace ORDER BY c.relname"))
    out.sequences.push_back(row.str(0));
  tx.rollback();
  return out;
}

std::optional<std::string> judge_copy(db::Pool& copy, const ShopSchema& schema) {
  copy.execute_script(foreign_objects_check_sql());
  auto tx = copy.begin();
  // SET LOCAL lasts until this transaction ends. With only pg_catalog on the path, an unqualified
  // function or operator cannot resolve to one the file created in public, which is why the
  // program's tables are written with "public." in the checks.
  tx.exec_script("SET LOCAL search_path = pg_catalog;");
  std::map<std::string, std::string> kinds;
  for (auto row : tx.exec("SELECT c.relname::text, c.relkind::text FROM pg_catalog.pg_class c JOIN pg_catalog.pg_namespace n "
                          "ON n.oid OPERATOR(pg_catalog.=) c.relnamespace WHERE n.nspname OPERATOR(pg_catalog.=) 'public'::pg_catalog.name"))
    kinds[row.str(0)] = row.str(1);
  // A name the copy lacks passes here, and only a name present with another kind is refused. A
  // partitioned table ("p") is refused too, since just "r" is accepted.
  for (const auto& name : schema.tables)
    if (auto k = kinds.find(name); k != kinds.end() && k->second != "r") return not_a_table_text(name, k->second);
  for (const auto& name : schema.sequences)
    if (auto k = kinds.find(name); k != kinds.end() && k->second != "S") return not_a_table_text(name, k->second);
  tx.exec_script(restore_check_sql());
  // The users that will come over are the table's own rows: a table that inherits from it
  // holds none of them.
  if (!tx.exec("SELECT EXISTS (SELECT 1 FROM ONLY public.local_users)")[0].boolean(0)) {
    log::warn(kRestoreLog, "Khôi phục thất bại: bảng local_users của bản sao lưu không có người dùng");
    return std::string(kBadDumpText);
  }
  tx.rollback();
  return std::nullopt;
}

void drop_stand_ins_of_older_copy(db::Pool& copy, const ShopSchema& schema) {
  auto tx = copy.begin();
  tx.exec_script("SET LOCAL search_path = pg_catalog;");
  std::set<std::string> columns;
  // System columns have negative attnum, and dropped columns keep their row in pg_attribute, so
  // both are filtered out. Columns of views and indexes also come back, but they are only extras
  // in the comparison below.
  for (auto row : tx.exec("SELECT c.relname::text, a.attname::text FROM pg_catalog.pg_attribute a "
                          "JOIN pg_catalog.pg_class c ON c.oid OPERATOR(pg_catalog.=) a.attrelid "
                          "JOIN pg_catalog.pg_namespace n ON n.oid OPERATOR(pg_catalog.=) c.relnamespace "
                          "WHERE n.nspname OPERATOR(pg_catalog.=) 'public'::pg_catalog.name "
                          "AND a.attnum OPERATOR(pg_catalog.>) 0::pg_catalog.int2 AND NOT a.attisdropped"))
    columns.insert(row.str(0) + " " + row.str(1));
  // std::includes needs both ranges sorted alike, which two std::set<std::string> give. With a
  // schema of {"a x", "a y"}, a copy holding only "a x" goes on to the drops, while one that also
  // has "a z" beside both keeps its indexes.
  if (std::includes(columns.begin(), columns.end(), schema.columns.begin(), schema.columns.end())) {
    tx.rollback();
    return;
  }
  std::vector<std::string> stand_ins;
  // kIsStandIn refers to the pg_index row as x, so that alias must stay.
  for (auto row : tx.exec("SELECT i.relname::text FROM pg_catalog.pg_index x "
                          "JOIN pg_catalog.pg_class i ON i.oid OPERATOR(pg_catalog.=) x.indexrelid "
                          "JOIN pg_catalog.pg_namespace n ON n.oid OPERATOR(pg_catalog.=) i.relnamespace "
                          "WHERE n.nspname OPERATOR(pg_catalog.=) 'public'::pg_catalog.name "
                          "AND " + std::string(kIsStandIn)))
    stand_ins.push_back(row.str(0));
  for (const auto& name : stand_ins) tx.exec_script("DROP INDEX public." + quoted_identifier(name));
  tx.commit();
}

}  // namespace korvani::restore
