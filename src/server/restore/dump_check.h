// Reading a dump before it is loaded: whether it is a complete dump of this program and whether
// psql may be given it (no meta-command but the restricted section's, COPY only from the file
// itself, strings read as here). Which objects a loaded dump made is judged on the copy, once it
// is loaded; the reader only names the objects it defines that the program's own schema does
// not have (a schema, a function, a trigger, a rule, a policy, an operator, a cast, an event
// trigger, an extension), for the refusal of a load that fails on one the copy's role may not
// make. The reader follows the SQL lexer where it matters (comments, quotes, dollar quotes, COPY
// data), takes the dump in pieces of any size and holds only the statement heads it looks at.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvani::restore {

// The tables without which a dump is no backup of this program.
inline constexpr std::string_view kRequiredTables[] = {"local_users", "app_config",      "products", "customers",
                                                       "sale_orders", "purchase_orders", "inventory"};

// The extension the first schema step creates; no other belongs to the schema.
inline constexpr std::string_view kOwnExtensions[] = {"unaccent"};

// A line that opens or closes psql's restricted mode: the one meta-command a dump may hold.
bool is_restrict_line(std::string_view line);

namespace dump_scan {
struct Reader;
}

class DumpCheck {
 public:
  DumpCheck();
  ~DumpCheck();
  DumpCheck(const DumpCheck&) = delete;
  DumpCheck& operator=(const DumpCheck&) = delete;

  void feed(std::string_view piece);
  // Nothing when the whole dump fed is complete and fit for psql; otherwise the user-facing
  // refusal.
  std::optional<std::string> finish();

  // The judgement of a dump held whole: its marks first, so a file that is no dump or is cut
  // short is refused without reading it through. `objects`, when given, gets foreign_objects().
  static std::optional<std::string> check(std::string_view dump, std::vector<std::string>* objects = nullptr);

  // What the dump's statements define beyond the program's schema, one short description each.
  const std::vector<std::string>& foreign_objects() const;

 private:
  std::unique_ptr<dump_scan::Reader> s_;
};

// The refusal of a dump that brings objects the program's schema does not have, naming them.
std::string foreign_objects_text(const std::vector<std::string>& found);

// SQL for the program's own connection to a loaded copy, once its load has ended: the judgement
// of the copy's catalog (whatever a statement of the dump made on the way), raising
// kForeignObjectsMark followed by the list when it finds anything, then the program's own
// trigger functions written over the loaded ones.
std::string foreign_objects_check_sql();
inline constexpr std::string_view kForeignObjectsMark = "KORVANI_RESTORE_FOREIGN_OBJECTS: ";

}  // namespace korvani::restore
