// What the spreadsheet imports of customers, suppliers and products share: the duplicate mode,
// the row limit, the lenient cell readers, the comparison keys, the generator of free codes,
// the group resolver, the right of the update mode and the closing step.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "server/json/value.h"
#include "server/master/codes.h"

namespace korvani::db {
class Executor;
class Pool;
class Tx;
}  // namespace korvani::db
namespace korvani::api::imports {
struct ImportResult;
struct ImportRowResult;
}  // namespace korvani::api::imports

namespace korvani::master::imports {

using Cell = std::optional<json::Value>;

enum class OnDuplicate { skip, update };

// Absent, null, blank and "skip" skip; "update" (trimmed, lower case only) updates; anything
// else is refused with BadRequest.
OnDuplicate parse_on_duplicate(const std::optional<std::string>& text);
// BadRequest past api::imports::kMaxImportRows rows.
void check_row_limit(std::size_t rows);

// ---- cell readers ----

// A cell's value, or the text to show the user when the cell cannot be read.
template <class T>
struct CellRead {
  std::optional<T> value;
  std::optional<std::string> offending;
};

// Groups of three digits behind a first group of one to three ("1.234.567", "-1,250").
bool is_grouped_number(std::string_view text, char separator);
// "1.234.567 đ", "1,5", "5%", "2.500.000 VNĐ"; nothing when it does not read as a finite number.
std::optional<double> parse_amount_text(std::string_view text);
CellRead<double> read_amount_cell(const Cell& cell);
CellRead<bool> read_yes_no_cell(const Cell& cell);
std::optional<std::string> read_text_cell(const Cell& cell);
// 00:00 at UTC+07:00 of the day, in Unix seconds: day-first texts, ISO texts and date serials.
CellRead<std::int64_t> read_date_cell(const Cell& cell);

// The shortest plain decimal text that reads back as the number, never with an exponent.
std::string plain_number_text(double value);

// The readers with their row messages: a refused cell pushes its message and gives nothing.
std::optional<double> amount_field(const Cell& cell, std::string_view label, bool allow_negative,
                                   std::vector<std::string>& errors);
std::optional<double> non_negative_amount_field(const Cell& cell, std::string_view label,
                                                std::vector<std::string>& errors);
std::optional<bool> yes_no_field(const Cell& cell, std::string_view label, std::vector<std::string>& errors);

// Codes, names, units and employees compare trimmed and fully lower-cased; accents stay.
std::string key_of(std::string_view text);

// A text that the database indexes (a code, a unit name) longer than the stored limit.
bool key_text_too_long(std::string_view text);

// ---- conversion units ----

// One entry of a product's units cell: "Thùng=24" or "Thùng=24=1.200.000".
struct ConversionUnit {
  std::string name;  // as written, trimmed
  double factor = 0;
  std::optional<double> price;
};
struct UnitsCell {
  std::vector<ConversionUnit> units;
  std::optional<std::string> error;  // the first failing entry's message; then no unit at all
};
// Entries split on ";" and line feeds; each must differ from the base unit and from one another.
UnitsCell parse_units_cell(const std::optional<std::string>& text, const std::optional<std::string>& base_unit);

// ---- codes ----

// Hands out prefix + zero-padded numbers that no existing row and no row of the file uses;
// every code handed out stays taken for the rest of the import.
class CodeGenerator {
 public:
  // Numbering goes on from the number behind the prefix of `starting_code`, 1 when there is none.
  CodeGenerator(std::string prefix, std::size_t width, std::string_view starting_code);
  void take(std::string_view code);  // lower-cased
  bool taken(std::string_view code) const;
  std::string next_free_code();

 private:
  std::string prefix_;
  std::size_t width_;
  std::unordered_set<std::string> taken_;
  std::int64_t next_ = 1;
};

// The code cell of each row of the file, as read, with its row number.
struct FileCode {
  std::optional<std::string> code;
  std::int64_t row = 0;
};
// Where each lower-cased code of the file first occurs: its position in the file and its row
// number. Every code of the file joins the generator's taken set.
using FirstRows = std::unordered_map<std::string, std::pair<std::size_t, std::int64_t>>;
FirstRows first_row_by_code(const std::vector<FileCode>& codes, CodeGenerator& generator);

// The code cell and row number of every row of the file.
template <class Row>
std::vector<FileCode> read_file_codes(const std::vector<Row>& rows);
// The duplicate message when the row at `index` repeats an earlier row's code.
std::optional<std::string> duplicate_code_error(const FirstRows& first, const std::optional<std::string>& code,
                                                std::size_t index);

// ---- groups ----

// Groups found by name or code; the groups created by the import, in creation order.
class GroupResolver {
 public:
  // Numbering new groups on from `starting_code`, reserved before the import's transaction.
  GroupResolver(db::Tx& tx, GroupTable table, std::string_view starting_code);
  std::optional<std::string> resolve(std::string_view text) const;
  std::string resolve_or_create(db::Tx& tx, std::string_view name, std::int64_t now);
  const std::vector<std::string>& created() const { return created_; }

 private:
  GroupTable table_;
  std::unordered_map<std::string, std::string> ids_;
  CodeGenerator codes_;
  std::vector<std::string> created_;
};

// The group cell of a row: a group found, one to create when the row is written, or none;
// the warning goes to the row.
struct GroupChoice {
  std::optional<std::string> id;
  std::optional<std::string> to_create;
};
GroupChoice choose_group(const GroupResolver& groups, const Cell& cell, bool create_missing,
                         std::vector<std::string>& warnings);
// The group's id, creating the marked group first.
std::optional<std::string> settle_group(db::Tx& tx, GroupResolver& groups, const GroupChoice& choice,
                                        std::int64_t now);

// ---- the run ----

// Owner and admin pass; other roles need can_edit on the feature. Unauthorized or Forbidden.
void require_import_update_right(db::Executor& db, std::string_view user_id, std::string_view feature);

// The row number: row_no when given, else the position counted from 0 plus 2 (row 1 is the header).
// A negative row_no is refused (422) like a body that does not fit its record.
std::int64_t import_row_number(const std::optional<std::int64_t>& row_no, std::size_t index);

// Call inside the catch block of a row's insert: a code that another request stored meanwhile
// answers 409 naming it, and the import keeps nothing; anything else goes on as it was.
[[noreturn]] void rethrow_row_write_failure(std::string_view code);

// The outcome of a row before its checks: its number, code and name cell, action "error".
api::imports::ImportRowResult start_row_result(const FileCode& file_code, const Cell& name);

// Appends the row and counts its action.
void record_import_row(api::imports::ImportResult& result, api::imports::ImportRowResult row);

// Logs "{done}/{total}" every thousand rows of an import.
void log_import_progress(std::string_view what, std::size_t done, std::size_t total);

// The codes an import numbers its new rows and its new groups with, reserved in short
// transactions of their own before its long one begins, so that a record created meanwhile
// from a form waits for the series' lock only as long as a reservation takes, and never for
// the import's uncommitted rows. A dry run reserves the same way, since it writes its rows
// too before it rolls them back. An import that ends without settling its runs (a dry run, a
// refusal, a failure) gives them back as it goes, in a short transaction of its own, so that
// the series goes on where it stood; it must then no longer hold a connection. A run that a
// stopped program left is removed by the next migration run.
struct ImportCodes {
  CodeReservation rows;
  CodeReservation groups;

  ImportCodes() = default;
  ImportCodes(ImportCodes&& other) noexcept
      : rows(std::move(other.rows)), groups(std::move(other.groups)), unsettled_(std::exchange(other.unsettled_, nullptr)) {}
  ImportCodes& operator=(ImportCodes&&) = delete;
  ~ImportCodes();

 private:
  friend ImportCodes reserve_import_codes(db::Pool&, CodeSeries, GroupTable, const std::vector<FileCode>&,
                                          std::size_t);
  friend std::string finish_import(db::Tx&, api::imports::ImportResult&, const GroupResolver&, ImportCodes&);
  db::Pool* unsettled_ = nullptr;  // where the runs go back to while they are not settled
};
// `group_names`: how many groups the import may create at most.
ImportCodes reserve_import_codes(db::Pool& pool, CodeSeries series, GroupTable groups,
                                 const std::vector<FileCode>& file_codes, std::size_t group_names);
// The distinct group cells of the rows, the most groups that an import creating missing groups
// can create.
template <class Row>
std::size_t distinct_group_cells(const std::vector<Row>& rows);

// Names the groups created, settles the reserved codes and commits (or rolls back a dry run),
// and gives the answer text {"data": result}.
std::string finish_import(db::Tx& tx, api::imports::ImportResult& result, const GroupResolver& groups,
                          ImportCodes& codes);

template <class Row>
std::vector<FileCode> read_file_codes(const std::vector<Row>& rows) {
  std::vector<FileCode> out;
  out.reserve(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i)
    out.push_back({read_text_cell(rows[i].code), import_row_number(rows[i].row_no, i)});
  return out;
}

template <class Row>
std::size_t distinct_group_cells(const std::vector<Row>& rows) {
  std::unordered_set<std::string> names;
  for (const auto& row : rows)
    if (auto text = read_text_cell(row.group)) names.insert(key_of(*text));
  return names.size();
}

}  // namespace korvani::master::imports
