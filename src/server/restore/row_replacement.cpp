#include "server/restore/row_replacement.h"

#include <sched.h>

#include <algorithm>
#include <map>
#include <set>
#include <string_view>

#include "server/db/commit_outcome.h"
#include "server/db/pool.h"
#include "server/error.h"
#include "server/restore/engine.h"
#include "server/restore/judgement.h"
#include "server/restore/load.h"
#include "server/restore/row_transfer.h"
#include "server/text.h"

namespace korvani::restore {
namespace {

// The session settings both sides of the row copy share, whatever the copy's database or role
// set as their defaults: every value leaves one side in the text the other reads back exactly.
constexpr std::string_view kCopyFormat =
    "SET LOCAL DateStyle = 'ISO, YMD'; SET LOCAL IntervalStyle = 'postgres'; SET LOCAL extra_float_digits = 3; "
    "SET LOCAL bytea_output = 'hex'; SET LOCAL TimeZone = 'UTC'; SET LOCAL client_encoding = 'UTF8';";

// With more than one core, the shop's index builds of the row copy take parallel workers: one
// core fewer than the program may use, at most this many, each with the least memory the
// server gives a build's participant (below it the server plans no worker), so the build's
// memory is at most (workers + 1) x 32 MB in the shop's server.
constexpr int kMaxIndexBuildWorkers = 3;
constexpr int kIndexBuildParticipantMb = 32;

// The settings of the shop's index builds: serial with the small memory on one core, else
// parallel over the cores this program may use.
std::string shop_index_build_settings() {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  const int cores = ::sched_getaffinity(0, sizeof allowed, &allowed) == 0 ? CPU_COUNT(&allowed) : 1;
  const int workers = std::clamp(cores - 1, 0, kMaxIndexBuildWorkers);
  if (workers == 0)
    return " SET LOCAL max_parallel_maintenance_workers = 0; SET LOCAL maintenance_work_mem = '" +
           std::string(kIndexBuildMemory) + "';";
  return " SET LOCAL max_parallel_maintenance_workers = " + std::to_string(workers) +
         "; SET LOCAL maintenance_work_mem = '" + std::to_string((workers + 1) * kIndexBuildParticipantMb) + "MB';";
}

// The rows of a catalog query of the shop's own, each a list of texts.
std::vector<std::vector<std::string>> text_rows(db::Tx& tx, std::string_view sql) {
  std::vector<std::vector<std::string>> out;
  for (auto row : tx.exec(sql)) {
    auto& r = out.emplace_back();
    for (int i = 0; i < row.size(); ++i) r.push_back(row.str(i));
  }
  return out;
}

}  // namespace

std::vector<ShopTable> shop_tables(db::Tx& tx) {
  std::vector<ShopTable> tables;
  std::map<std::int64_t, std::size_t> at;
  for (auto row : tx.exec(
           "SELECT c.oid::bigint, c.relname::text, c.relkind = 'p' FROM pg_catalog.pg_class c "
           "WHERE c.relnamespace = 'public'::pg_catalog.regnamespace AND c.relkind IN ('r', 'p') AND NOT c.relispartition "
           "AND NOT EXISTS (SELECT 1 FROM pg_catalog.pg_depend d WHERE d.classid = 'pg_catalog.pg_class'::pg_catalog.regclass "
           "AND d.objid = c.oid AND d.deptype = 'e') ORDER BY c.relname")) {
    at[row.i64(0)] = tables.size();
    tables.push_back({row.i64(0), row.str(1), {}, row.boolean(2)});
  }
  for (auto row : tx.exec(
           "SELECT a.attrelid::bigint, a.attname::text FROM pg_catalog.pg_attribute a JOIN pg_catalog.pg_class c "
           "ON c.oid = a.attrelid WHERE c.relnamespace = 'public'::pg_catalog.regnamespace AND c.relkind IN ('r', 'p') "
           "AND a.attnum > 0 AND NOT a.attisdropped AND a.attgenerated = '' ORDER BY a.attrelid, a.attnum")) {
    auto it = at.find(row.i64(0));
    if (it != at.end()) tables[it->second].columns.push_back(row.str(1));
  }
  std::vector<std::set<std::size_t>> parents(tables.size());
  for (auto row : tx.exec("SELECT conrelid::bigint, confrelid::bigint FROM pg_catalog.pg_constraint "
                          "WHERE contype = 'f' AND conrelid <> confrelid")) {
    auto child = at.find(row.i64(0)), parent = at.find(row.i64(1));
    if (child != at.end() && parent != at.end()) parents[child->second].insert(parent->second);
  }
  // Parents first; a cycle (none in the program's schema) keeps its name order.
  std::vector<ShopTable> ordered;
  std::vector<bool> placed(tables.size(), false);
  for (bool progress = true; ordered.size() < tables.size();) {
    progress = false;
    for (std::size_t i = 0; i < tables.size(); ++i) {
      if (placed[i]) continue;
      bool ready = true;
      for (auto p : parents[i]) ready = ready && placed[p];
      if (!ready) continue;
      placed[i] = true;
      ordered.push_back(tables[i]);
      progress = true;
    }
    if (!progress)
      for (std::size_t i = 0; i < tables.size(); ++i)
        if (!placed[i]) {
          placed[i] = true;
          ordered.push_back(tables[i]);
          break;
        }
  }
  return ordered;
}

std::optional<std::string> replace_rows(db::Pool& shop, db::Pool& copy, const std::optional<std::string>& secret,
                                        Commit& commit, db::CommitMark& mark, const std::function<bool()>& room_left,
                                        const std::function<void(db::Tx&)>& last) {
  auto check_room = [&] {
    if (!room_left()) throw Error("too little room left on the disk for the rows", std::string("53100"));
  };
  auto src = copy.begin();
  // Only the catalog's own names: nothing the copy made can stand in for them.
  src.exec_script(std::string(kCopyFormat) + " SET LOCAL search_path = pg_catalog;");
  std::map<std::string, std::string> copy_kinds;
  for (auto row : src.exec("SELECT c.relname::text, c.relkind::text FROM pg_catalog.pg_class c JOIN pg_catalog.pg_namespace n "
                           "ON n.oid OPERATOR(pg_catalog.=) c.relnamespace WHERE n.nspname OPERATOR(pg_catalog.=) 'public'::pg_catalog.name"))
    copy_kinds[row.str(0)] = row.str(1);
  // Each column of the copy's tables with its type when that is one of the server's own (else
  // empty): where every column has the same built-in type on both sides, the rows go over in
  // binary.
  std::map<std::string, std::map<std::string, std::string>> copy_columns;
  for (auto row : src.exec("SELECT c.relname::text, a.attname::text, CASE WHEN a.atttypid OPERATOR(pg_catalog.<) "
                           "16384::pg_catalog.oid THEN pg_catalog.format_type(a.atttypid, a.atttypmod) ELSE '' END "
                           "FROM pg_catalog.pg_attribute a "
                           "JOIN pg_catalog.pg_class c ON c.oid OPERATOR(pg_catalog.=) a.attrelid "
                           "JOIN pg_catalog.pg_namespace n ON n.oid OPERATOR(pg_catalog.=) c.relnamespace "
                           "WHERE n.nspname OPERATOR(pg_catalog.=) 'public'::pg_catalog.name "
                           "AND a.attnum OPERATOR(pg_catalog.>) 0::pg_catalog.int2 AND NOT a.attisdropped"))
    copy_columns[row.str(0)][row.str(1)] = row.str(2);

  auto tx = shop.begin();
  tx.exec_script(std::string(kCopyFormat) + shop_index_build_settings());
  const auto tables = shop_tables(tx);
  std::map<std::string, std::map<std::string, std::string>> shop_types;
  for (auto row : tx.exec("SELECT c.relname::text, a.attname::text, pg_catalog.format_type(a.atttypid, a.atttypmod) "
                          "FROM pg_catalog.pg_attribute a JOIN pg_catalog.pg_class c ON c.oid = a.attrelid "
                          "WHERE c.relnamespace = 'public'::pg_catalog.regnamespace AND c.relkind = 'r' "
                          "AND a.attnum > 0 AND NOT a.attisdropped AND a.atttypid < 16384"))
    shop_types[row.str(0)][row.str(1)] = row.str(2);
  std::vector<std::string> sequences;
  for (auto row : tx.exec("SELECT c.relname::text FROM pg_catalog.pg_class c WHERE c.relkind = 'S' "
                          "AND c.relnamespace = 'public'::pg_catalog.regnamespace ORDER BY c.relname"))
    sequences.push_back(row.str(0));
  // Every table of the copy that the program fills must be a table, before anything is emptied.
  for (const auto& t : tables) {
    if (t.name == "local_sessions") continue;
    auto kind = copy_kinds.find(t.name);
    if (kind == copy_kinds.end()) return missing_text(t.name);
    if (kind->second != "r") return not_a_table_text(t.name, kind->second);
  }
  for (const auto& name : sequences) {
    auto kind = copy_kinds.find(name);
    if (kind == copy_kinds.end()) return missing_text(name);
    if (kind->second != "S") return not_a_table_text(name, kind->second);
  }

  // The program's own triggers would add rows of their own (a voucher's mirrored line) and change
  // the copied ones (an allocation's line): the rows arrive as the archive holds them, so they are
  // off while the rows go in, and on again before the commit. Each: table, name, how it is enabled.
  const auto triggers = text_rows(
      tx, "SELECT c.relname::text, t.tgname::text, t.tgenabled::text FROM pg_catalog.pg_trigger t "
          "JOIN pg_catalog.pg_class c ON c.oid = t.tgrelid WHERE NOT t.tgisinternal AND t.tgenabled <> 'D' "
          "AND c.relnamespace = 'public'::pg_catalog.regnamespace ORDER BY 1, 2");
  auto table_sql = [](const std::string& name) { return "public." + quoted_identifier(name); };

  commit = Commit::writing;
  for (const auto& t : triggers)
    tx.exec_script("ALTER TABLE " + table_sql(t[0]) + " DISABLE TRIGGER " + quoted_identifier(t[1]));
  std::string truncate;
  for (const auto& t : tables) truncate += (truncate.empty() ? "TRUNCATE TABLE " : ", ") + table_sql(t.name);
  if (!truncate.empty()) tx.exec_script(truncate);
  // The foreign keys are checked once over whole tables rather than row by row as the rows go
  // in: each is taken off for the fill and made again, as the shop's own catalog defines it,
  // before the commit, and making it checks every row.
  // Each: table, name, definition.
  const auto keys = text_rows(tx, "SELECT c.relname::text, k.conname::text, pg_catalog.pg_get_constraintdef(k.oid) "
                                  "FROM pg_catalog.pg_constraint k JOIN pg_catalog.pg_class c ON c.oid = k.conrelid "
                                  "WHERE k.contype = 'f' AND c.relnamespace = 'public'::pg_catalog.regnamespace "
                                  "ORDER BY 1, 2");
  for (const auto& k : keys)
    tx.exec_script("ALTER TABLE " + table_sql(k[0]) + " DROP CONSTRAINT " + quoted_identifier(k[1]));
  // So are the indexes (and the keys and unique constraints they carry): built once over the
  // filled table, as a dump's load builds them, instead of grown row by row.
  // Each: table, index, its definition, the constraint it carries (or empty), that one's definition.
  const auto indexes = text_rows(
      tx, "SELECT c.relname::text, i.relname::text, pg_catalog.pg_get_indexdef(x.indexrelid), "
          "COALESCE(k.conname::text, ''), COALESCE(pg_catalog.pg_get_constraintdef(k.oid), '') "
          "FROM pg_catalog.pg_index x JOIN pg_catalog.pg_class i ON i.oid = x.indexrelid "
          "JOIN pg_catalog.pg_class c ON c.oid = x.indrelid "
          "LEFT JOIN pg_catalog.pg_constraint k ON k.conindid = x.indexrelid AND k.conrelid = x.indrelid "
          "AND k.contype IN ('p', 'u', 'x') "
          "WHERE c.relnamespace = 'public'::pg_catalog.regnamespace AND c.relkind = 'r' ORDER BY 1, 2");
  for (const auto& i : indexes) {
    if (!i[3].empty())
      tx.exec_script("ALTER TABLE " + table_sql(i[0]) + " DROP CONSTRAINT " + quoted_identifier(i[3]));
    else
      tx.exec_script("DROP INDEX " + table_sql(i[1]));
  }

  std::uint64_t bytes = 0;
  for (const auto& t : tables) {
    if (t.name == "local_sessions") continue;
    const auto& theirs = copy_columns[t.name];
    const auto& ours = shop_types[t.name];
    std::string columns;
    bool binary = true;
    for (const auto& c : t.columns) {
      auto it = theirs.find(c);
      if (it == theirs.end()) continue;
      columns += (columns.empty() ? "" : ", ") + quoted_identifier(c);
      auto own = ours.find(c);
      binary = binary && !it->second.empty() && own != ours.end() && own->second == it->second;
    }
    if (columns.empty()) continue;
    check_room();
    try {
      // Every table was emptied in this transaction: its rows go in frozen.
      bytes += RowTransfer::copy_table(src, tx, table_sql(t.name), columns,
                                           {.binary = binary, .freeze = !t.partitioned, .keep_going = room_left});
    } catch (const Error& e) {
      // The copy is read with row security off: a policy that would filter its rows makes the
      // read fail rather than run.
      if (e.has_sqlstate("42501") && e.message().find("row-level security") != std::string::npos)
        return row_security_text(t.name);
      throw;
    }
  }
  log_stage("đã chép dòng (" + std::to_string(bytes) + " bytes), đang dựng chỉ mục");
  for (const auto& name : sequences) {
    auto row = src.exec("SELECT last_value::pg_catalog.text, is_called FROM " + table_sql(name))[0];
    tx.exec("SELECT pg_catalog.setval($1::pg_catalog.regclass, $2::bigint, $3::boolean)",
            {table_sql(name), row.str(0), row.boolean(1)});
  }
  for (const auto& i : indexes) {
    check_room();
    if (!i[3].empty())
      tx.exec_script("ALTER TABLE " + table_sql(i[0]) + " ADD CONSTRAINT " + quoted_identifier(i[3]) + " " + i[4]);
    else
      tx.exec_script(i[2]);
  }
  log_stage("đã dựng " + std::to_string(indexes.size()) + " chỉ mục, đang kiểm tra khoá ngoại");
  for (const auto& k : keys) {
    check_room();
    tx.exec_script("ALTER TABLE " + table_sql(k[0]) + " ADD CONSTRAINT " + quoted_identifier(k[1]) + " " + k[2]);
  }
  log_stage("đã kiểm tra " + std::to_string(keys.size()) + " khoá ngoại");
  if (secret) {
    tx.exec("INSERT INTO app_config (key, value, updated_at) VALUES ('jwt_secret', $1, EXTRACT(EPOCH FROM NOW())::BIGINT) "
            "ON CONFLICT (key) DO UPDATE SET value = EXCLUDED.value, updated_at = EXCLUDED.updated_at",
            {*secret});
  }
  for (const auto& t : triggers) {
    const char* how = t[2] == "A" ? " ENABLE ALWAYS TRIGGER " : t[2] == "R" ? " ENABLE REPLICA TRIGGER " : " ENABLE TRIGGER ";
    tx.exec_script("ALTER TABLE " + table_sql(t[0]) + how + quoted_identifier(t[1]));
  }
  if (last) last(tx);
  // Named as its server knows it, should the commit get no answer.
  tx.exec("SELECT pg_catalog.pg_current_xact_id()");
  mark = *db::commit_mark(tx);
  src.rollback();
  commit = Commit::sent;
  log_stage("đang ghi giao dịch");
  tx.commit();
  commit = Commit::done;
  log_stage("đã chép " + std::to_string(tables.size()) + " bảng (" + std::to_string(bytes) + " bytes)");
  return std::nullopt;
}

}  // namespace korvani::restore
