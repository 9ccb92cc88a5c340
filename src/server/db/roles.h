// The roles of the program's own cluster. The superuser does only the start-up maintenance
// that needs it, over connections of its own that end with that step; the pools, the backups
// and the restores connect as the owner role, which holds no right beyond the objects of the
// program's schema. So nothing a restored dump leaves behind (a function, a trigger, a rule, a
// view) can ever run with more than that: no program, no server file, no other role.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace korvani::db {

class Pool;

inline constexpr std::string_view kSuperuser = "postgres";
inline constexpr std::string_view kOwnerRole = "korvani_owner";
// The search path of every connection, as libpq's `options` and PGOPTIONS carry it. PostgreSQL
// searches pg_catalog first whenever the path does not name it, and creates in the first schema
// named: so the system's catalog comes first, then the program's schema, where its tables are
// made, and temporary tables last. No other schema, and no temporary table, can stand in for a
// table of the program.
inline constexpr std::string_view kSearchPathOption = "-c search_path=public,pg_temp";

// The owner role's password, derived from the server password (pg_password): nothing more to
// keep or recover, and the superuser's password cannot be had from it.
std::string owner_password(std::string_view server_password);

// What the server keeps of a SCRAM-SHA-256 password, in the form ALTER ROLE ... PASSWORD takes:
// the password itself (ASCII letters and digits) never reaches the server.
std::string scram_verifier(std::string_view password);

// "postgresql://role:password@127.0.0.1:port/database" with the search path pinned.
std::string connection_url(std::string_view role, std::string_view password, std::uint16_t port,
                           std::string_view database);

// "postgresql://postgres:password@127.0.0.1:port/database" with the search path pg_catalog alone:
// the superuser's maintenance never resolves a name in a schema that another role can write.
std::string superuser_connection_url(std::string_view password, std::uint16_t port, std::string_view database);

// Seen from a connection as the owner role: the role and the database are as
// prepare_owner_role and prepare_owner_database leave them. A failing check counts as false.
bool owner_role_in_place(Pool& pool);

// On a superuser connection to any database of the cluster: the owner role exists, can log in
// with its password (sent as a SCRAM verifier made here, never in clear), is no superuser and
// member of no role, keeps the pinned search path; `database` stays the superuser's, and the
// owner role may connect to it and make temporary tables there, but create no schema.
void prepare_owner_role(Pool& admin, std::string_view server_password, std::string_view database);

// On a superuser connection to the program's database `database`: schema public and every
// object of the schema belong to the owner role (a database of an earlier version, whose
// objects are the superuser's or the former restore role's, is taken over), the unaccent
// extension belongs to the superuser (made again when another role owns it, with whatever was
// added to it), and the former restore role is gone.
void prepare_owner_database(Pool& admin, std::string_view database);

// On a superuser connection to the program's database: removes every large object (the program
// keeps none, and a backup carries none); gives how many there were.
std::size_t remove_large_objects(Pool& admin);

}  // namespace korvani::db
