#include "server/restore/copy_guard.h"

#include <string_view>
#include <vector>

#include "server/db/pool.h"
#include "server/logging.h"
#include "server/restore/dump_check.h"
#include "server/restore/engine.h"
#include "server/restore/own_server.h"
#include "server/text.h"

namespace korvani::restore {
namespace {

// Every role, database and role-in-database default of the cluster, reset; run in the cluster's
// own maintenance database, where nothing of the file is.
constexpr std::string_view kResetSettingsSql =
    "DO $korvani_settings$\n"
    "DECLARE s record;\n"
    "BEGIN\n"
    "  FOR s IN SELECT r.rolname::text AS role_name, d.datname::text AS database_name\n"
    "             FROM pg_catalog.pg_db_role_setting x\n"
    "             LEFT JOIN pg_catalog.pg_roles r ON r.oid = x.setrole\n"
    "             LEFT JOIN pg_catalog.pg_database d ON d.oid = x.setdatabase LOOP\n"
    "    IF s.role_name IS NOT NULL AND s.database_name IS NOT NULL THEN\n"
    "      EXECUTE pg_catalog.format('ALTER ROLE %I IN DATABASE %I RESET ALL', s.role_name, s.database_name);\n"
    "    ELSIF s.role_name IS NOT NULL THEN\n"
    "      EXECUTE pg_catalog.format('ALTER ROLE %I RESET ALL', s.role_name);\n"
    "    ELSIF s.database_name IS NOT NULL THEN\n"
    "      EXECUTE pg_catalog.format('ALTER DATABASE %I RESET ALL', s.database_name);\n"
    "    END IF;\n"
    "  END LOOP;\n"
    "  IF EXISTS (SELECT 1 FROM pg_catalog.pg_db_role_setting) THEN\n"
    "    RAISE EXCEPTION 'settings of the loaded file remain';\n"
    "  END IF;\n"
    "END $korvani_settings$;\n";

// The catalog's expressions of the tables of public, each as one text: the CHECK constraints
// (table, name, definition; only those the table has of its own, an inherited one goes with its
// parent's), the defaults (table and column, then the kind and, for a plain default, the
// expression) and the domains. Read with the catalog's names alone searched, so that both sides
// write every name the same way. On the shop's side no read waits for a table's lock: a default
// is written out without its table (a default names no column), and a CHECK constraint's
// definition, which takes its table's share lock, is read only where one exists, and the
// program's schema has none.
constexpr std::string_view kChecksSql =
    "SELECT c.relname::text, k.conname::text, pg_catalog.pg_get_constraintdef(k.oid), k.conislocal "
    "FROM pg_catalog.pg_constraint k JOIN pg_catalog.pg_class c ON c.oid = k.conrelid "
    "WHERE k.contype = 'c' AND c.relnamespace = 'public'::pg_catalog.regnamespace ORDER BY 1, 2";
constexpr std::string_view kDefaultsSql =
    "SELECT c.relname::text, a.attname::text, a.attgenerated::text, "
    "CASE WHEN a.attgenerated = '' THEN pg_catalog.pg_get_expr(d.adbin, 0) ELSE '' END "
    "FROM pg_catalog.pg_attrdef d JOIN pg_catalog.pg_class c ON c.oid = d.adrelid "
    "JOIN pg_catalog.pg_attribute a ON a.attrelid = d.adrelid AND a.attnum = d.adnum "
    "WHERE c.relnamespace = 'public'::pg_catalog.regnamespace AND c.relkind IN ('r', 'p') AND NOT a.attisdropped "
    "ORDER BY 1, 2";
constexpr std::string_view kDomainsSql =
    "SELECT pg_catalog.format('%I.%I', n.nspname, t.typname), pg_catalog.format_type(t.typbasetype, t.typtypmod) || ' ' || "
    "COALESCE(pg_catalog.pg_get_expr(t.typdefaultbin, 0), '') || ' ' || COALESCE((SELECT pg_catalog.string_agg("
    "pg_catalog.pg_get_constraintdef(k.oid), ' ' ORDER BY k.conname) FROM pg_catalog.pg_constraint k "
    "WHERE k.contypid = t.oid), '') "
    "FROM pg_catalog.pg_type t JOIN pg_catalog.pg_namespace n ON n.oid = t.typnamespace "
    "WHERE t.typtype = 'd' AND n.nspname <> 'pg_catalog' AND n.nspname <> 'information_schema' ORDER BY 1";
constexpr std::string_view kCatalogNamesOnly = "SET LOCAL search_path = pg_catalog;";

constexpr char kSep = '\x1f';
std::string key(std::string_view a, std::string_view b) { return std::string(a) + kSep + std::string(b); }

std::string table_sql(std::string_view name) { return "public." + quoted_identifier(name); }

}  // namespace

void take_back_copy(const ScratchServer& server) {
  server.run_as_superuser("postgres", kResetSettingsSql);
  std::string remake;
  for (auto e : kOwnExtensions) {
    const auto q = quoted_identifier(e);
    remake += "DROP EXTENSION IF EXISTS " + q + " CASCADE;\nCREATE EXTENSION " + q + " SCHEMA public;\n";
  }
  server.run_as_superuser(server.name(), remake);
}

ShopExpressions shop_expressions(db::Pool& shop) {
  ShopExpressions out;
  auto tx = shop.begin();
  tx.exec_script(kCatalogNamesOnly);
  for (auto row : tx.exec(kChecksSql)) out.checks.insert(key(key(row.view(0), row.view(1)), row.view(2)));
  for (auto row : tx.exec(kDefaultsSql)) out.defaults[key(row.view(0), row.view(1))] = key(row.view(2), row.view(3));
  for (auto row : tx.exec(kDomainsSql)) out.domains.insert(key(row.view(0), row.view(1)));
  tx.rollback();
  return out;
}

std::optional<std::string> clear_file_expressions(db::Pool& copy, const ShopExpressions& shop) {
  auto tx = copy.begin();
  tx.exec_script(kCatalogNamesOnly);
  std::vector<std::string> domains;
  for (auto row : tx.exec(kDomainsSql))
    if (!shop.domains.contains(key(row.view(0), row.view(1)))) domains.push_back("domain \"" + row.str(0) + "\"");
  if (!domains.empty()) {
    tx.rollback();
    log::warn(kRestoreLog, "Khôi phục thất bại: bản sao lưu có kiểu domain mà CSDL của Korvani không có");
    return foreign_objects_text(domains);
  }
  // Each statement is the program's own text: the file's names quoted, and the only expression
  // written, a default, is the shop's own as its catalog shows it.
  std::vector<std::string> statements;
  std::vector<std::string> dropped;
  for (auto row : tx.exec(kChecksSql)) {
    if (!row.boolean(3) || shop.checks.contains(key(key(row.view(0), row.view(1)), row.view(2)))) continue;
    statements.push_back("ALTER TABLE " + table_sql(row.view(0)) + " DROP CONSTRAINT " + quoted_identifier(row.view(1)));
    dropped.push_back("CHECK \"" + row.str(1) + "\" trên \"" + row.str(0) + "\"");
  }
  for (auto row : tx.exec(kDefaultsSql)) {
    const auto column = key(row.view(0), row.view(1));
    const auto own = shop.defaults.find(column);
    if (row.view(2).empty() && own != shop.defaults.end() && own->second == key(row.view(2), row.view(3))) continue;
    const std::string alter = "ALTER TABLE " + table_sql(row.view(0)) + " ALTER COLUMN " + quoted_identifier(row.view(1));
    const std::string name = "\"" + row.str(0) + "." + row.str(1) + "\"";
    if (!row.view(2).empty()) {
      // A generated column keeps its values and becomes a column like the others (the shop's
      // own generated columns are filled by the shop: the row copy leaves them out).
      statements.push_back(alter + " DROP EXPRESSION");
      dropped.push_back("biểu thức sinh cột " + name);
    } else if (own != shop.defaults.end() && own->second.front() == kSep) {
      statements.push_back(alter + " SET DEFAULT " + own->second.substr(1));
      dropped.push_back("giá trị mặc định của " + name + " (thay bằng của Korvani)");
    } else {
      statements.push_back(alter + " DROP DEFAULT");
      dropped.push_back("giá trị mặc định của " + name);
    }
  }
  for (const auto& s : statements) tx.exec_script(s);
  tx.commit();
  for (const auto& d : dropped) log::warn(kRestoreLog, "Khôi phục: bỏ " + d + " của bản sao lưu (CSDL của Korvani không có)");
  return std::nullopt;
}

CopyDeadline::CopyDeadline(ScratchServer& server, std::chrono::steady_clock::time_point at) {
  watcher_ = std::thread([this, &server, at] {
    std::unique_lock guard(lock_);
    if (changed_.wait_until(guard, at, [this] { return done_; })) return;
    passed_ = true;
    guard.unlock();
    server.halt();
  });
}

CopyDeadline::~CopyDeadline() { finish(); }

void CopyDeadline::finish() {
  {
    std::lock_guard guard(lock_);
    done_ = true;
  }
  changed_.notify_all();
  if (watcher_.joinable()) watcher_.join();
}

}  // namespace korvani::restore
