// The parts of the spreadsheet imports that meet the database: the duplicate mode and row
// limit, free codes, groups by name or code, the update right, and the closing step.
#include "server/master/imports.h"

#include <charconv>
#include <limits>

#include "server/db/pool.h"
#include "server/error.h"
#include "server/http.h"
#include "server/ids.h"
#include "server/json/import_records.h"
#include "server/logging.h"
#include "server/master/sql_state.h"
#include "server/text.h"

namespace korvani::master::imports {
namespace {

// The texts of one group table. GroupResolver reads the selected columns by position (id, code,
// name) and passes the insert four values in the order listed, so all the queries must keep the
// same column order.
struct GroupKind {
  std::string_view select_sql;
  std::string_view insert_sql;
  std::string_view prefix;
};

// Only these table names reach the query texts.
GroupKind group_kind(GroupTable table) {
  // Product groups leave the switch and take the return behind it, which gives the function a
  // result on every path.
  switch (table) {
    case GroupTable::customer_groups:
      return {"SELECT id, code, name FROM customer_groups",
              "INSERT INTO customer_groups (id, code, name, created_at) VALUES ($1, $2, $3, $4)", "NKH"};
    case GroupTable::supplier_groups:
      return {"SELECT id, code, name FROM supplier_groups",
              "INSERT INTO supplier_groups (id, code, name, created_at) VALUES ($1, $2, $3, $4)", "NNCC"};
    case GroupTable::product_groups: break;
  }
  return {"SELECT id, code, name FROM product_groups",
          "INSERT INTO product_groups (id, code, name, created_at) VALUES ($1, $2, $3, $4)", "NSP"};
}

}  // namespace

OnDuplicate parse_on_duplicate(const std::optional<std::string>& text) {
  if (!text) return OnDuplicate::skip;
  const std::string mode = trimmed(*text);
  if (mode.empty() || mode == "skip") return OnDuplicate::skip;
  if (mode == "update") return OnDuplicate::update;
  throw AppError::bad_request("on_duplicate không hợp lệ: '" + mode + "' (skip | update)");
}

void check_row_limit(std::size_t rows) {
  using api::imports::kMaxImportRows;
  if (rows > kMaxImportRows)
    throw AppError::bad_request("Tối đa " + std::to_string(kMaxImportRows) + " dòng mỗi lần nhập");
}

// ---- codes ----

CodeGenerator::CodeGenerator(std::string prefix, std::size_t width, std::string_view starting_code)
    : prefix_(std::move(prefix)), width_(width) {
  // The parsed number is itself the first candidate: with prefix "NKH", "NKH007" sets next_ to 7,
  // not 8. substr clamps, so a starting code shorter than the prefix simply does not match.
  if (starting_code.substr(0, prefix_.size()) == prefix_) {
    auto rest = starting_code.substr(prefix_.size());
    // from_chars accepts a minus but no plus, so one plus is removed first.
    if (!rest.empty() && rest.front() == '+') rest.remove_prefix(1);
    std::int64_t n = 0;
    auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), n);
    // The whole rest must be a number that fits: "NKH12A" or too many digits leaves the numbering
    // at 1.
    if (!rest.empty() && ec == std::errc() && end == rest.data() + rest.size()) next_ = n;
  }
}

// Stored in lower case like the lookups, so a file's "nkh001" also blocks "NKH001".
void CodeGenerator::take(std::string_view code) { taken_.insert(to_lower_unicode(code)); }

bool CodeGenerator::taken(std::string_view code) const { return taken_.contains(to_lower_unicode(code)); }

// Counts upwards until a code is free. With 2 taken and the count at 1, two calls use 1 and 3.
std::string CodeGenerator::next_free_code() {
  while (true) {
    // Checked before the increment, which would overflow at the largest value.
    if (next_ == std::numeric_limits<std::int64_t>::max()) throw Error("import code series " + prefix_ + " exhausted");
    const std::int64_t n = next_++;
    std::string number = std::to_string(n < 0 ? -n : n);
    std::string code = padded_code(prefix_, number, width_);
    // The minus goes between prefix and number, where the constructor can read it back.
    if (n < 0) code.insert(prefix_.size(), "-");
    // The insert tests and claims the code in one step; when it was already taken, the loop tries
    // the next number.
    if (taken_.insert(to_lower_unicode(code)).second) return code;
  }
}

// Run this before drawing codes from the generator: a code drawn earlier could equal one that the
// file gives further down.
FirstRows first_row_by_code(const std::vector<FileCode>& codes, CodeGenerator& generator) {
  FirstRows first;
  for (std::size_t i = 0; i < codes.size(); ++i) {
    if (!codes[i].code) continue;
    auto key = to_lower_unicode(*codes[i].code);
    generator.take(key);
    // try_emplace keeps the first occurrence when a code repeats. The key is moved only after the
    // generator has used it.
    first.try_emplace(std::move(key), i, codes[i].row);
  }
  return first;
}

std::optional<std::string> duplicate_code_error(const FirstRows& first, const std::optional<std::string>& code,
                                                std::size_t index) {
  if (!code) return std::nullopt;
  auto it = first.find(to_lower_unicode(*code));
  // The first occurrence finds its own index and passes; each later one names the first row.
  // `index` must therefore be a position in the list that `first` was built from.
  if (it == first.end() || it->second.first == index) return std::nullopt;
  return "Mã '" + *code + "' trùng với dòng " + std::to_string(it->second.second) + " trong file";
}

// ---- groups ----

GroupResolver::GroupResolver(db::Tx& tx, GroupTable table, std::string_view starting_code)
    : table_(table), codes_(std::string(group_kind(table).prefix), 3, starting_code) {
  // Names go in only where the key is free, while codes overwrite. If one group's name equals
  // another's code, the code wins whichever row comes first. Codes also join the taken set, so new
  // groups do not reuse them.
  for (auto row : tx.exec(group_kind(table).select_sql)) {
    ids_.try_emplace(key_of(row.view(2)), row.str(0));
    if (!row.is_null(1)) {
      codes_.take(row.view(1));
      ids_.insert_or_assign(key_of(row.view(1)), row.str(0));
    }
  }
}

std::optional<std::string> GroupResolver::resolve(std::string_view text) const {
  auto it = ids_.find(key_of(text));
  if (it == ids_.end()) return std::nullopt;
  return it->second;
}

// Looks the name up again because several rows may have been marked to create the same group
// before any was written; the first creates it and the others get its id.
std::string GroupResolver::resolve_or_create(db::Tx& tx, std::string_view name, std::int64_t now) {
  if (auto id = resolve(name)) return *id;
  const std::string id = new_ulid();
  const std::string code = codes_.next_free_code();
  const std::string clean = trimmed(name);
  // The insert comes before the maps are updated, so a failed one leaves the resolver without an
  // id that has no row.
  tx.exec(group_kind(table_).insert_sql, {id, code, clean, now});
  ids_.insert_or_assign(key_of(clean), id);
  ids_.insert_or_assign(key_of(code), id);
  created_.push_back(clean);
  return id;
}

// Only reads: the group is noted, not written, so a row refused later leaves no group behind. The
// warning is given now, while the insert waits for settle_group.
GroupChoice choose_group(const GroupResolver& groups, const Cell& cell, bool create_missing,
                         std::vector<std::string>& warnings) {
  GroupChoice choice;
  auto text = read_text_cell(cell);
  if (!text) return choice;
  if ((choice.id = groups.resolve(*text))) return choice;
  if (create_missing) {
    warnings.push_back("Tạo nhóm mới '" + *text + "'");
    choice.to_create = *text;
  } else {
    warnings.push_back("Không có nhóm '" + *text + "' — để trống");
  }
  return choice;
}

// Call this when the row is really written, with the import's own transaction, so that a rollback
// takes the new group away as well.
std::optional<std::string> settle_group(db::Tx& tx, GroupResolver& groups, const GroupChoice& choice,
                                        std::int64_t now) {
  if (choice.to_create) return groups.resolve_or_create(tx, *choice.to_create, now);
  return choice.id;
}

// ---- the run ----

void require_import_update_right(db::Executor& db, std::string_view user_id, std::string_view feature) {
  auto account = db.run("SELECT role FROM local_users WHERE id = $1", {user_id});
  if (account.empty()) throw AppError::unauthorized("Không tìm thấy tài khoản");
  const std::string role = account[0].str(0);
  // These two roles return before role_permissions is read, so they need no entry there.
  if (role == "owner" || role == "admin") return;
  auto right = db.run("SELECT can_edit FROM role_permissions WHERE role = $1 AND feature = $2", {role, feature});
  // A missing permission row and a null can_edit both count as no right.
  if (!right.empty() && right[0].opt_bool(0).value_or(false)) return;
  throw AppError::forbidden("Vai trò '" + role + "' không có quyền sửa '" + std::string(feature) +
                            "' — không thể nhập ở chế độ Cập nhật.");
}

std::int64_t import_row_number(const std::optional<std::int64_t>& row_no, std::size_t index) {
  // The sheet counts rows from 1: a negative number is no row, refused as the body reader would.
  if (row_no && *row_no < 0)
    throw http::Rejection(422, "Failed to deserialize the JSON body into the target type: rows[" +
                                   std::to_string(index) + "].row_no: invalid value: integer `" +
                                   std::to_string(*row_no) + "`, expected u64");
  if (row_no) return *row_no;
  return static_cast<std::int64_t>(index) + 2;
}

api::imports::ImportRowResult start_row_result(const FileCode& file_code, const Cell& name) {
  api::imports::ImportRowResult out;
  out.row = file_code.row;
  out.code = file_code.code;
  out.name = read_text_cell(name).value_or("");
  return out;
}

// The bare throw passes on the exception being handled with its type intact; outside a catch block
// it would end the program.
void rethrow_row_write_failure(std::string_view code) {
  if (unique_violation_in_flight())
    throw AppError::conflict("Mã '" + std::string(code) + "' vừa được tạo ở nơi khác — hãy nhập lại");
  throw;
}

// Any action other than the three named counts as failed, including the "error" that a row starts
// with. The action is read before the row is moved into the list.
void record_import_row(api::imports::ImportResult& result, api::imports::ImportRowResult row) {
  if (row.action == "create")
    ++result.created;
  else if (row.action == "update")
    ++result.updated;
  else if (row.action == "skip")
    ++result.skipped;
  else
    ++result.failed;
  result.rows.push_back(std::move(row));
}

void log_import_progress(std::string_view what, std::size_t done, std::size_t total) {
  // Zero is a multiple of 1000 too, so a call with done = 0 also logs.
  if (done % 1000 != 0) return;
  log::info(log::kServer, std::string(what) + ": " + std::to_string(done) + "/" + std::to_string(total));
}

ImportCodes reserve_import_codes(db::Pool& pool, CodeSeries series, GroupTable groups,
                                 const std::vector<FileCode>& file_codes, std::size_t group_names) {
  // Every row without a code cell that gets written takes one generated code; the codes the
  // file gives are skipped by the generator, so they are skipped when reserving too.
  std::unordered_set<std::string> taken;
  // Counts all rows without a code, the most that can be needed, since rows may still be refused
  // or skipped later.
  std::size_t uncoded = 0;
  for (const auto& c : file_codes) {
    if (c.code)
      taken.insert(to_lower_unicode(*c.code));
    else
      ++uncoded;
  }
  ImportCodes out;
  out.rows = reserve_codes(pool, series, uncoded, taken);
  // Set right after the first reservation, not at the end: if reserving the group codes throws,
  // the destructor of `out` gives the row codes back.
  if (out.rows.stored) out.unsettled_ = &pool;
  // The file's codes belong to its rows, not to its groups, so the group series gets an empty
  // taken set.
  out.groups = reserve_codes(pool, group_code_series(groups), group_names, {});
  if (out.groups.stored) out.unsettled_ = &pool;
  return out;
}

// Opens a transaction from the pool, so the import's own must have ended. Locals are destroyed in
// reverse order: declare the ImportCodes before the Tx. An exception must not leave a destructor,
// so a failure is logged instead.
ImportCodes::~ImportCodes() {
  if (!unsettled_) return;
  try {
    auto tx = unsettled_->begin();
    settle_code_reservation(tx, rows);
    settle_code_reservation(tx, groups);
    tx.commit();
  } catch (const std::exception& e) {
    log::error(log::kServer, std::string("Không trả lại được dải mã đã giữ cho lần nhập: ") + e.what());
  }
}

std::string finish_import(db::Tx& tx, api::imports::ImportResult& result, const GroupResolver& groups,
                          ImportCodes& codes) {
  // Filled in before the branch, so a dry run also reports the groups it would create.
  result.groups_created = groups.created();
  if (result.dry_run) {
    tx.rollback();  // the runs go back once the answer is made, as a refusal's do
  } else {
    // Settled in the same transaction as the rows, so the series and the records using it are
    // stored together or not at all.
    settle_code_reservation(tx, codes.rows);
    settle_code_reservation(tx, codes.groups);
    tx.commit();
    // Cleared only after the commit: if settling or committing throws, the pointer is still set
    // and the destructor gives the runs back.
    codes.unsettled_ = nullptr;
  }
  return "{\"data\":" + json::write(result) + "}";
}

}  // namespace korvani::master::imports
