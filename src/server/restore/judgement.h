// The judgement of a backup: its dump as it is read, and the copy it loaded into before anything
// of the program runs there.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace korvani::db {
class Pool;
}  // namespace korvani::db

namespace korvani::restore {

// Nothing when the bytes look like a complete dump of this program that runs no command and
// brings no object the program's schema does not have; otherwise the user-facing refusal.
std::optional<std::string> validate_dump_file(std::string_view dump);

// The block that runs after loading and refuses a result without the tables or without users.
std::string restore_check_sql();

// The refusals of a copy where a program table or sequence is something else, is read under a
// row security policy, or is missing.
std::string not_a_table_text(const std::string& name, std::string_view found);
std::string row_security_text(const std::string& name);
std::string missing_text(const std::string& name);

// The shop's program tables and sequences, by name: what the copy must hold as such.
struct ShopSchema {
  std::vector<std::string> tables, sequences;
  // Each column of those tables, as its table's name, a space and the column's name.
  std::set<std::string> columns;
};

ShopSchema shop_schema(db::Pool& pool);

// The judgement of the copy as the file left it, before anything of the program runs there:
// no object the program's schema does not have (and the program's own trigger functions
// written over the file's), every program table that the copy has a real table and every
// sequence a sequence, the required tables there and a user. Each runs on the program's own
// connection with the catalog's names; a failed check throws with its mark.
std::optional<std::string> judge_copy(db::Pool& copy, const ShopSchema& schema);

// The plain indexes the load made over no row stand in only in a copy of the program's own
// shape, whose migration run changes no row. A copy of an older file, one that lacks a column
// of the program's tables, gets data steps there that read rows by those indexes: its stand-ins
// go, and the run builds the program's own indexes with its own statements.
void drop_stand_ins_of_older_copy(db::Pool& copy, const ShopSchema& schema);

}  // namespace korvani::restore
