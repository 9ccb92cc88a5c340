// The judgement of a backup: its dump as it is read, and the copy it loaded into before anything
// of the program runs there.
#pragma once

#include <optional>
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
};

ShopSchema shop_schema(db::Pool& pool);

// The judgement of the copy as the file left it, before anything of the program runs there:
// no object the program's schema does not have (and the program's own trigger functions
// written over the file's), every program table that the copy has a real table and every
// sequence a sequence, the required tables there and a user. Each runs on the program's own
// connection with the catalog's names; a failed check throws with its mark.
std::optional<std::string> judge_copy(db::Pool& copy, const ShopSchema& schema);

}  // namespace korvani::restore
