#include "server/db/roles.h"

#include <cstring>

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include "server/db/pool.h"
#include "server/error.h"
#include "server/ids.h"
#include "server/text.h"

namespace korvani::db {
namespace {

// Every superuser statement sees pg_catalog alone, so no function or operator of any other
// schema can stand in for the system's own; roles are compared by their oids, with the
// catalog's own operator named.
constexpr std::string_view kSuperuserPath = "SET LOCAL search_path = pg_catalog;\n";
constexpr std::string_view kOwnerOid =
    "(SELECT r.oid FROM pg_catalog.pg_roles r WHERE r.rolname OPERATOR(pg_catalog.=) 'korvani_owner')";
constexpr std::string_view kSuperuserOid =
    "(SELECT r.oid FROM pg_catalog.pg_roles r WHERE r.rolname OPERATOR(pg_catalog.=) CURRENT_USER)";


// An object that an extension brings, whose owner is the extension's business.
constexpr std::string_view kNotExtensionMember =
    "NOT EXISTS (SELECT 1 FROM pg_catalog.pg_depend d WHERE d.classid = '{catalog}'::pg_catalog.regclass "
    "AND d.objid = {oid} AND d.deptype = 'e')";

std::string not_extension_member(std::string_view catalog, std::string_view oid) {
  std::string s(kNotExtensionMember);
  s.replace(s.find("{catalog}"), 9, catalog);
  s.replace(s.find("{oid}"), 5, oid);
  return s;
}

// The schemas of the database's users: public, and any other one that an earlier version's
// restore left (the system's own are pg_catalog, information_schema and the pg_ ones).
constexpr std::string_view kUserSchemas =
    "(SELECT n.oid FROM pg_catalog.pg_namespace n WHERE n.nspname <> 'information_schema' "
    "AND n.nspname NOT LIKE 'pg\\_%')";

// The objects of those schemas that carry an owner of their own, each query giving the
// object's name as SQL text, the kind of ALTER that moves it, and its owner.
std::string tables_query() {
  return "SELECT c.oid::pg_catalog.regclass::text AS name, CASE c.relkind WHEN 'v' THEN 'VIEW' WHEN 'm' THEN "
         "'MATERIALIZED VIEW' WHEN 'f' THEN 'FOREIGN TABLE' ELSE 'TABLE' END AS kind, c.relowner AS owner "
         "FROM pg_catalog.pg_class c WHERE c.relnamespace IN " + std::string(kUserSchemas) + " "
         "AND c.relkind IN ('r', 'p', 'v', 'm', 'f') AND " +
         not_extension_member("pg_catalog.pg_class", "c.oid");
}

// A sequence that belongs to a column moves with its table.
std::string sequences_query() {
  return "SELECT c.oid::pg_catalog.regclass::text AS name, 'SEQUENCE' AS kind, c.relowner AS owner "
         "FROM pg_catalog.pg_class c WHERE c.relnamespace IN " + std::string(kUserSchemas) + " AND c.relkind = 'S' "
         "AND NOT EXISTS (SELECT 1 FROM pg_catalog.pg_depend d WHERE d.classid = 'pg_catalog.pg_class'::pg_catalog.regclass "
         "AND d.objid = c.oid AND d.refclassid = 'pg_catalog.pg_class'::pg_catalog.regclass AND d.deptype IN ('a', 'i')) "
         "AND " +
         not_extension_member("pg_catalog.pg_class", "c.oid");
}

std::string routines_query() {
  return "SELECT p.oid::pg_catalog.regprocedure::text AS name, CASE p.prokind WHEN 'a' THEN 'AGGREGATE' WHEN 'p' "
         "THEN 'PROCEDURE' ELSE 'FUNCTION' END AS kind, p.proowner AS owner FROM pg_catalog.pg_proc p "
         "WHERE p.pronamespace IN " + std::string(kUserSchemas) + " AND " +
         not_extension_member("pg_catalog.pg_proc", "p.oid");
}

// Types of their own: domains, enums, ranges and stand-alone composites (a table's row type
// and every array type move with what they belong to).
std::string types_query() {
  return "SELECT t.oid::pg_catalog.regtype::text AS name, CASE t.typtype WHEN 'd' THEN 'DOMAIN' ELSE 'TYPE' END AS "
         "kind, t.typowner AS owner FROM pg_catalog.pg_type t LEFT JOIN pg_catalog.pg_class c ON c.oid = t.typrelid "
         "WHERE t.typnamespace IN " + std::string(kUserSchemas) + " AND (t.typtype IN ('d', 'e', 'r') OR "
         "(t.typtype = 'c' AND c.relkind = 'c')) AND " +
         not_extension_member("pg_catalog.pg_type", "t.oid");
}

const std::string& owned_objects_queries() {
  static const std::string all =
      tables_query() + " UNION ALL " + sequences_query() + " UNION ALL " + routines_query() + " UNION ALL " + types_query();
  return all;
}

std::string base64(const unsigned char* bytes, int length) {
  std::string out(static_cast<std::size_t>(4 * ((length + 2) / 3)), '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes, length);
  out.resize(static_cast<std::size_t>(n));
  return out;
}

}  // namespace

// What the server keeps of a SCRAM-SHA-256 password (RFC 5802, RFC 7677), in the form that
// ALTER ROLE ... PASSWORD takes as it is: the password itself never reaches the server. The
// password is ASCII letters and digits, which SASLprep leaves as they are.
std::string scram_verifier(std::string_view password) {
  constexpr int kIterations = 4096;
  unsigned char salt[16];
  unsigned char salted[SHA256_DIGEST_LENGTH];
  unsigned char client_key[SHA256_DIGEST_LENGTH];
  unsigned char stored_key[SHA256_DIGEST_LENGTH];
  unsigned char server_key[SHA256_DIGEST_LENGTH];
  unsigned length = 0;
  auto hmac = [&](const char* text, unsigned char* out) {
    return HMAC(EVP_sha256(), salted, sizeof salted, reinterpret_cast<const unsigned char*>(text), std::strlen(text),
                out, &length) != nullptr;
  };
  random_bytes(salt);
  if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), salt, sizeof salt, kIterations,
                        EVP_sha256(), sizeof salted, salted) != 1 ||
      !hmac("Client Key", client_key) || !hmac("Server Key", server_key) ||
      !SHA256(client_key, sizeof client_key, stored_key))
    throw Error("cannot make the owner role's password verifier");
  return "SCRAM-SHA-256$" + std::to_string(kIterations) + ":" + base64(salt, sizeof salt) + "$" +
         base64(stored_key, sizeof stored_key) + ":" + base64(server_key, sizeof server_key);
}

std::string owner_password(std::string_view server_password) {
  static constexpr std::string_view kLabel = "korvani owner role password";
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned length = 0;
  if (!HMAC(EVP_sha256(), server_password.data(), static_cast<int>(server_password.size()),
            reinterpret_cast<const unsigned char*>(kLabel.data()), kLabel.size(), digest, &length))
    throw Error("cannot derive the owner role's password");
  return to_hex_lower({digest, length});
}

std::string connection_url(std::string_view role, std::string_view password, std::uint16_t port,
                           std::string_view database) {
  // The option text in URL encoding: "-c search_path=public,pg_temp".
  return "postgresql://" + std::string(role) + ":" + std::string(password) + "@127.0.0.1:" + std::to_string(port) +
         "/" + std::string(database) + "?options=-c%20search_path%3Dpublic%2Cpg_temp";
}

std::string superuser_connection_url(std::string_view password, std::uint16_t port, std::string_view database) {
  // The option text in URL encoding: "-c search_path=pg_catalog".
  return "postgresql://" + std::string(kSuperuser) + ":" + std::string(password) + "@127.0.0.1:" +
         std::to_string(port) + "/" + std::string(database) + "?options=-c%20search_path%3Dpg_catalog";
}

bool owner_role_in_place(Pool& pool) {
  static const std::string check =
      "SELECT NOT r.rolsuper AND NOT r.rolcreaterole AND NOT r.rolcreatedb AND NOT r.rolreplication "
      "AND NOT r.rolbypassrls "
      "AND NOT EXISTS (SELECT 1 FROM pg_catalog.pg_auth_members m WHERE m.member = r.oid) "
      "AND NOT pg_catalog.has_database_privilege(pg_catalog.current_database(), 'CREATE') "
      "AND EXISTS (SELECT 1 FROM pg_catalog.pg_database d WHERE d.datname = pg_catalog.current_database() "
      "AND d.datdba <> r.oid) "
      "AND EXISTS (SELECT 1 FROM pg_catalog.pg_namespace n WHERE n.nspname = 'public' AND n.nspowner = r.oid) "
      // The extension is the superuser's: the owner role can add nothing to it.
      "AND EXISTS (SELECT 1 FROM pg_catalog.pg_extension e JOIN pg_catalog.pg_roles s ON s.oid = e.extowner "
      "WHERE e.extname = 'unaccent' AND s.rolname = '" + std::string(kSuperuser) + "' AND s.rolsuper) "
      "AND NOT EXISTS (SELECT 1 FROM pg_catalog.pg_largeobject_metadata) "
      // The former restore role is gone, or left without its login where something still needs it.
      "AND NOT EXISTS (SELECT 1 FROM pg_catalog.pg_roles o WHERE o.rolname = 'korvani_restore' AND o.rolcanlogin) "
      "AND NOT EXISTS (SELECT 1 FROM pg_catalog.pg_namespace n WHERE n.oid IN " + std::string(kUserSchemas) +
      " AND n.nspowner <> r.oid) "
      "AND NOT EXISTS (SELECT 1 FROM (" +
      owned_objects_queries() +
      ") o WHERE o.owner <> r.oid) "
      "AND EXISTS (SELECT 1 FROM pg_catalog.pg_db_role_setting s WHERE s.setrole = r.oid AND s.setdatabase = 0 "
      "AND s.setconfig = ARRAY['search_path=public, pg_temp']) "
      "AND NOT EXISTS (SELECT 1 FROM pg_catalog.pg_db_role_setting s WHERE s.setrole = r.oid AND s.setdatabase <> 0) "
      "FROM pg_catalog.pg_roles r WHERE r.rolname = current_user";
  try {
    auto rows = pool.query(check);
    return !rows.empty() && rows[0].boolean(0);
  } catch (...) {
    return false;
  }
}

void prepare_owner_role(Pool& admin, std::string_view server_password, std::string_view database) {
  const auto db = quoted_identifier(database);
  const auto password = owner_password(server_password);
  // The server keeps only the verifier, and that is all that travels: the password itself is
  // in no statement, so a failing one cannot write it to the server's log.
  const auto verifier_text = scram_verifier(password);
  auto tx = admin.begin();
  tx.exec_script(
      std::string(kSuperuserPath) +
      "DO $$ BEGIN\n"
      "  IF NOT EXISTS (SELECT 1 FROM pg_catalog.pg_roles WHERE rolname OPERATOR(pg_catalog.=) 'korvani_owner') THEN\n"
      "    CREATE ROLE korvani_owner;\n"
      "  END IF;\n"
      "END $$;\n"
      "ALTER ROLE korvani_owner WITH LOGIN NOSUPERUSER NOCREATEDB NOCREATEROLE NOREPLICATION NOBYPASSRLS INHERIT "
      "CONNECTION LIMIT -1 VALID UNTIL 'infinity';\n"
      // No membership: no pg_execute_server_program, pg_read_server_files, pg_write_server_files.
      "DO $$ DECLARE g record; BEGIN\n"
      "  FOR g IN SELECT m.roleid::pg_catalog.regrole::text AS name FROM pg_catalog.pg_auth_members m\n"
      "            WHERE m.member OPERATOR(pg_catalog.=) " + std::string(kOwnerOid) + " LOOP\n"
      "    EXECUTE 'REVOKE ' || g.name || ' FROM korvani_owner';\n"
      "  END LOOP;\n"
      "END $$;\n"
      "ALTER ROLE korvani_owner RESET ALL;\n"
      "ALTER ROLE korvani_owner IN DATABASE " + db + " RESET ALL;\n"
      "ALTER ROLE korvani_owner SET search_path = public, pg_temp;\n"
      "ALTER ROLE korvani_owner PASSWORD '" + verifier_text + "';\n"
      // The database's owner could grant itself CREATE again: it stays the superuser's.
      "ALTER DATABASE " + db + " OWNER TO " + std::string(kSuperuser) + ";\n"
      "REVOKE ALL ON DATABASE " + db + " FROM PUBLIC;\n"
      "REVOKE ALL ON DATABASE " + db + " FROM korvani_owner;\n"
      "GRANT CONNECT, TEMPORARY ON DATABASE " + db + " TO korvani_owner;\n");
  tx.commit();
}

void prepare_owner_database(Pool& admin, std::string_view database) {
  const auto db = quoted_identifier(database);
  // Moves every object `query` finds that another role owns.
  auto take_over = [](const std::string& query) {
    return "  FOR o IN " + query + " LOOP\n"
           "    IF o.owner OPERATOR(pg_catalog.<>) " + std::string(kOwnerOid) + " THEN\n"
           "      EXECUTE 'ALTER ' || o.kind || ' ' || o.name || ' OWNER TO korvani_owner';\n"
           "    END IF;\n"
           "  END LOOP;\n";
  };
  auto tx = admin.begin();
  tx.exec_script(
      std::string(kSuperuserPath) +
      // What the restore role of earlier versions made (it owned schema public and what the
      // restores loaded) goes to the owner role; the role itself goes.
      "DO $$ BEGIN\n"
      "  IF EXISTS (SELECT 1 FROM pg_catalog.pg_roles WHERE rolname OPERATOR(pg_catalog.=) 'korvani_restore') THEN\n"
      "    REASSIGN OWNED BY korvani_restore TO korvani_owner;\n"
      "    DROP OWNED BY korvani_restore;\n"
      "    BEGIN\n"
      "      DROP ROLE korvani_restore;\n"
      "    EXCEPTION WHEN dependent_objects_still_exist THEN\n"
      "      ALTER ROLE korvani_restore WITH NOLOGIN PASSWORD NULL;\n"
      "    END;\n"
      "  END IF;\n"
      "END $$;\n"
      // A schema beside public is no part of the program: one that an earlier version's restore
      // left goes to the owner role with everything in it (below), so that backups can read it
      // and the next restore, which drops every such schema before it loads, can drop it.
      "DO $$ DECLARE s record; BEGIN\n"
      "  FOR s IN SELECT nspname FROM pg_catalog.pg_namespace WHERE oid IN " + std::string(kUserSchemas) +
      "\n             AND nspname <> 'public' AND nspowner OPERATOR(pg_catalog.<>) " + std::string(kOwnerOid) + " LOOP\n"
      "    EXECUTE pg_catalog.format('ALTER SCHEMA %I OWNER TO korvani_owner', s.nspname);\n"
      "  END LOOP;\n"
      "END $$;\n"
      "CREATE SCHEMA IF NOT EXISTS public AUTHORIZATION korvani_owner;\n"
      "ALTER SCHEMA public OWNER TO korvani_owner;\n"
      "REVOKE ALL ON SCHEMA public FROM PUBLIC;\n"
      // The extension is the superuser's, so that the owner role can add nothing to it: an
      // object of its own made a member would be out of reach of every check and every reset
      // that leave the extension's objects alone. One that another role owns (the owner role,
      // in a database of an earlier version) is made again, and what was added to it goes with
      // it. Nothing of the program's schema depends on it, so CASCADE takes only what no
      // migration made.
      "DO $$ BEGIN\n"
      "  IF EXISTS (SELECT 1 FROM pg_catalog.pg_extension WHERE extname OPERATOR(pg_catalog.=) 'unaccent'\n"
      "              AND extowner OPERATOR(pg_catalog.<>) " + std::string(kSuperuserOid) + ") THEN\n"
      "    DROP EXTENSION unaccent CASCADE;\n"
      "  END IF;\n"
      "END $$;\n"
      "CREATE EXTENSION IF NOT EXISTS unaccent SCHEMA public;\n"
      // Everything else of the users' schemas that another role owns (the superuser, in a
      // database of an earlier version). Tables first: the sequences of their columns move with them.
      "DO $$ DECLARE o record; BEGIN\n" +
      take_over(tables_query()) +
      take_over(sequences_query() + " UNION ALL " + routines_query() + " UNION ALL " + types_query()) +
      "END $$;\n");
  tx.commit();
}

std::size_t remove_large_objects(Pool& admin) {
  // On the superuser's connection, whose search path is pg_catalog alone.
  auto rows = admin.query("SELECT pg_catalog.count(pg_catalog.lo_unlink(m.oid)) FROM pg_catalog.pg_largeobject_metadata m");
  return rows.empty() ? 0 : static_cast<std::size_t>(rows[0].i64(0));
}

}  // namespace korvani::db
