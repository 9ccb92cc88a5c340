// Default role rights and the permission steps of the migration run. Rights are revoked by
// clearing a row, never by deleting it, so the every-start seeding cannot give them back.
#include <algorithm>
#include <array>
#include <cstdint>
#include <set>
#include <string>
#include <utility>

#include "server/db/pool.h"
#include "server/db/schema_steps.h"
#include "server/error.h"
#include "server/logging.h"
#include "server/time.h"

namespace korvani::db {
namespace {

// Which lists hold each feature: the first defaults (legacy) and the current ones.
struct FeatureRow {
  // Key stored in role_permissions.feature. The table order below is also the order in which
  // features_where lists the features.
  std::string_view feature;
  // Legacy columns have two live uses: seed_default_role_permissions inserts these pairs at every
  // start, and migrate_default_rights_v3 compares a role with them to tell whether it still has
  // its first defaults. Changing a flag here changes both.
  bool l_accountant, l_sales, l_warehouse;
  // Current columns, read through default_role_features. The order matters because the rows below
  // fill the struct by position: accountant, sales, warehouse, chief accountant, deputy manager.
  bool d_accountant, d_sales, d_warehouse, d_chief_accountant, d_deputy_manager;
};

// Three legacy flags come first, then five current ones. For example, master.employees is 1,0,0
// then 0,0,0,0,0: the accountant had it at first and no listed role has it now, so step v3 clears
// it from an accountant still on the old defaults. A feature with a 0 in all legacy columns, such
// as admin.period_lock, is not touched by the every-start seeding.
constexpr FeatureRow kFeatureRows[] = {
    {"master.customers", 1, 1, 0, 1, 1, 0, 1, 1},
    {"master.suppliers", 1, 0, 0, 1, 0, 0, 1, 1},
    {"master.products", 1, 0, 1, 1, 0, 1, 1, 1},
    {"master.employees", 1, 0, 0, 0, 0, 0, 0, 0},
    {"master.warehouses", 1, 0, 1, 1, 0, 1, 1, 1},
    {"master.accounts", 1, 0, 0, 1, 0, 0, 1, 1},
    {"master.expense_codes", 1, 0, 0, 1, 0, 0, 1, 1},
    {"master.opening_stocks", 1, 0, 0, 1, 0, 0, 1, 1},
    {"ops.sales", 1, 1, 0, 1, 1, 0, 1, 1},
    {"ops.purchases", 1, 0, 0, 1, 0, 0, 1, 1},
    {"ops.quotations", 1, 1, 0, 1, 1, 0, 1, 1},
    {"ops.sale_returns", 1, 1, 0, 1, 1, 0, 1, 1},
    {"ops.purchase_returns", 1, 0, 0, 1, 0, 0, 1, 1},
    {"ops.transfers", 1, 0, 1, 1, 0, 1, 1, 1},
    {"ops.disposals", 1, 0, 1, 1, 0, 1, 1, 1},
    {"ops.adjustments", 1, 0, 1, 1, 0, 1, 1, 1},
    {"ops.consignments", 1, 1, 0, 0, 0, 0, 0, 0},
    {"fin.receipts", 1, 0, 0, 1, 0, 0, 1, 1},
    {"fin.payments", 1, 0, 0, 1, 0, 0, 1, 1},
    {"fin.internal_transfers", 1, 0, 0, 1, 0, 0, 1, 1},
    {"fin.deposits", 1, 1, 0, 1, 1, 0, 1, 1},
    {"fin.debt_netting", 1, 0, 0, 1, 0, 0, 1, 1},
    {"warehouse.confirm", 0, 0, 1, 0, 0, 1, 0, 1},
    {"reports.read", 1, 1, 1, 1, 1, 1, 1, 1},
    {"reports.finance", 0, 0, 0, 1, 0, 0, 1, 1},
    {"reports.all_sales", 0, 0, 0, 0, 0, 0, 1, 1},
    {"admin.period_lock", 0, 0, 0, 0, 0, 0, 1, 1},
    {"admin.recalc_cost", 0, 0, 0, 0, 0, 0, 1, 1},
};

// Roles that have a legacy column. The seeding and the first three permission steps loop over this
// list, so a name added here also needs a branch in legacy_features and default_role_features,
// which return an empty list for names they do not know.
constexpr std::array<std::string_view, 3> kLegacyRoles = {"accountant", "sales", "warehouse"};
// Role key and display label. The label is written only when add_builtin_roles_v4 inserts the
// role, so changing it here does not rename a role already in the database.
constexpr std::array<std::pair<std::string_view, std::string_view>, 2> kNewBuiltinRoles = {
    {{"chief_accountant", "Kế toán trưởng"}, {"deputy_manager", "Phó phòng"}}};
// Features left out of the rights comparison in step v3. Both full_rights_set and
// current_rights_set drop them, so a role that has gained or lost a report scope still counts as
// being on its defaults.
constexpr std::array<std::string_view, 2> kReportScopeFeatures = {"reports.finance", "reports.all_sales"};

// Takes a pointer to one of the bool members, so one loop serves all eight columns. The returned
// views point at string literals in kFeatureRows and stay valid for the whole run.
std::vector<std::string_view> features_where(bool FeatureRow::*column) {
  std::vector<std::string_view> out;
  for (const auto& row : kFeatureRows)
    if (row.*column) out.push_back(row.feature);
  return out;
}

// First defaults of a role. An unknown role gives an empty list, which makes the loops over it do
// nothing.
std::vector<std::string_view> legacy_features(std::string_view role) {
  if (role == "accountant") return features_where(&FeatureRow::l_accountant);
  if (role == "sales") return features_where(&FeatureRow::l_sales);
  if (role == "warehouse") return features_where(&FeatureRow::l_warehouse);
  return {};
}

bool is_report_scope(std::string_view feature) {
  return std::find(kReportScopeFeatures.begin(), kReportScopeFeatures.end(), feature) != kReportScopeFeatures.end();
}

using RightsSet = std::set<std::pair<std::string, int>>;  // (feature, right 0..3)

// Expands each feature to its four rights, as if the role held them all. The legacy warehouse list
// has 7 features, so its set has 28 pairs. Report scopes are skipped to match current_rights_set.
RightsSet full_rights_set(const std::vector<std::string_view>& features) {
  RightsSet set;
  for (auto f : features)
    if (!is_report_scope(f))
      for (int r = 0; r < 4; ++r) set.emplace(std::string(f), r);
  return set;
}

// Reads the rights a role really holds in the same form as full_rights_set, so that the two can be
// compared with ==. A cleared row adds no pair and therefore looks the same as a missing row.
RightsSet current_rights_set(Tx& tx, std::string_view role) {
  RightsSet set;
  auto rows = tx.exec("SELECT feature, allowed, can_add, can_edit, can_delete FROM role_permissions WHERE role = $1",
                      {role});
  for (auto row : rows) {
    auto feature = row.str(0);
    if (is_report_scope(feature)) continue;
    // Column 0 is the feature, so right r sits in column 1 + r: 0 is allowed, 1 can_add, 2
    // can_edit and 3 can_delete. The SELECT above must keep that order.
    for (int r = 0; r < 4; ++r)
      if (row.boolean(1 + r)) set.emplace(feature, r);
  }
  return set;
}

// The rights writes on one pair; each gives the number of rows it inserted or changed.
std::uint64_t insert_if_missing(Tx& tx, std::string_view role, std::string_view feature, bool view, bool actions,
                                std::int64_t now) {
  // One flag, $4, fills all three action columns. A pair that already has a row is left alone even
  // when that row is cleared, so a revoked right stays revoked; the count is then 0.
  return tx
      .exec("INSERT INTO role_permissions (role, feature, allowed, can_add, can_edit, can_delete, updated_at) "
            "VALUES ($1, $2, $3, $4, $4, $4, $5) ON CONFLICT (role, feature) DO NOTHING",
            {role, feature, view, actions, now})
      .affected_rows();
}

// Gives all four rights whether or not the row exists, so unlike insert_if_missing it also turns a
// cleared row back on. With only_where_lacking a row that is already full is neither written nor
// counted.
std::uint64_t set_full_rights(Tx& tx, std::string_view role, std::string_view feature, std::int64_t now,
                              bool only_where_lacking) {
  std::string sql =
      "INSERT INTO role_permissions (role, feature, allowed, can_add, can_edit, can_delete, updated_at) "
      "VALUES ($1, $2, TRUE, TRUE, TRUE, TRUE, $3) ON CONFLICT (role, feature) DO UPDATE SET allowed = TRUE, "
      "can_add = TRUE, can_edit = TRUE, can_delete = TRUE, updated_at = EXCLUDED.updated_at";
  // Without this condition PostgreSQL would update each conflicting row and report it as affected.
  // grant_default_rights_v2 relies on the count to name only the roles that really gained
  // something.
  if (only_where_lacking)
    sql += " WHERE NOT (role_permissions.allowed AND role_permissions.can_add AND role_permissions.can_edit AND "
           "role_permissions.can_delete)";
  return tx.exec(sql, {role, feature, now}).affected_rows();
}

// Clears the row in place. A pair without a row stays without one, because this is an UPDATE and
// not an insert.
void revoke(Tx& tx, std::string_view role, std::string_view feature, std::int64_t now) {
  tx.exec("UPDATE role_permissions SET allowed = FALSE, can_add = FALSE, can_edit = FALSE, can_delete = FALSE, "
          "updated_at = $3 WHERE role = $1 AND feature = $2",
          {role, feature, now});
}

bool contains(const std::vector<std::string_view>& list, std::string_view v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

using RoleList = std::vector<std::string>;

// Finds legacy roles that have rows but no add, edit or delete right in any of them, and gives
// them full rights on their legacy features. Rows for other features are not changed.
RoleList repair_view_only_roles(Tx& tx, std::int64_t now) {
  RoleList repaired;
  for (auto role : kLegacyRoles) {
    auto r = tx.exec(
        "SELECT COUNT(*), COALESCE(BOOL_OR(can_add OR can_edit OR can_delete), FALSE) FROM role_permissions "
        "WHERE role = $1",
        {role});
    // A role with no rows is left to the seeding, and one action right anywhere is enough to leave
    // the role as it is. BOOL_OR over no rows is NULL, which the COALESCE in the query turns into
    // FALSE.
    if (r[0].i64(0) == 0 || r[0].boolean(1)) continue;
    for (auto f : legacy_features(role)) set_full_rights(tx, role, f, now, false);
    repaired.emplace_back(role);
  }
  return repaired;
}

// Fills up each legacy pair that lacks a right, cleared rows included, and leaves full rows
// untouched. The marker kept by run_permission_step limits this to one successful run, so later
// revocations hold.
RoleList grant_default_rights_v2(Tx& tx, std::int64_t now) {
  RoleList changed;
  for (auto role : kLegacyRoles) {
    std::uint64_t n = 0;
    for (auto f : legacy_features(role)) n += set_full_rights(tx, role, f, now, true);
    // n sums the affected rows over the role's features; 0 means the role already had all its
    // legacy rights, so it is not reported.
    if (n > 0) changed.emplace_back(role);
  }
  return changed;
}


RoleList migrate_default_rights_v3(Tx& tx, std::int64_t now) {
  RoleList moved, current;
  for (auto role : kLegacyRoles) {
    auto old_list = legacy_features(role);
    auto new_list = default_role_features(role);
    auto cur = current_rights_set(tx, role);
    auto full_old = full_rights_set(old_list);
    auto full_new = full_rights_set(new_list);
    // The role is already on the current defaults, so only missing report scopes are added, and a
    // cleared scope stays cleared. The second test sends a role whose old and new sets are equal
    // to the branch below.
    if (cur == full_new && cur != full_old) {
      current.emplace_back(role);
      for (auto f : new_list)
        if (is_report_scope(f)) insert_if_missing(tx, role, f, true, true, now);
    } else if (cur == full_old) {
      // Clearing the row instead of deleting it matters here: these are legacy pairs, and the
      // every-start seeding would insert a deleted one again.
      for (auto f : old_list)
        if (!contains(new_list, f)) revoke(tx, role, f, now);
      // Overwrites as well as inserts, so a row for a newly added feature ends up with all four
      // rights whatever it held before.
      for (auto f : new_list)
        if (!contains(old_list, f)) set_full_rights(tx, role, f, now, false);
      // Compares the full lists, report scopes included. For warehouse they hold the same 7
      // features, so nothing was changed and the role counts as current, not moved. Sales differs
      // by ops.consignments and is moved.
      bool same = std::set<std::string_view>(old_list.begin(), old_list.end()) ==
                  std::set<std::string_view>(new_list.begin(), new_list.end());
      (same ? current : moved).emplace_back(role);
    }
  }
  // Roles already settled above, moved or current. They are kept out of the insert below, because
  // their default list has decided whether they get reports.finance.
  RoleList both = moved;
  both.insert(both.end(), current.begin(), current.end());
  // Other roles that may view reports.read, such as custom roles and edited built-in ones, get a
  // view-only reports.finance row. Existing rows win, so a cleared one is not turned on. Without
  // the exclusion list, a warehouse role on its defaults would gain reports.finance through its
  // reports.read right.
  tx.exec(
      "INSERT INTO role_permissions (role, feature, allowed, can_add, can_edit, can_delete, updated_at) "
      "SELECT DISTINCT rp.role, 'reports.finance', TRUE, FALSE, FALSE, FALSE, $2::bigint FROM role_permissions rp "
      "WHERE rp.feature = 'reports.read' AND rp.allowed AND rp.role NOT IN ('sales', 'admin', 'owner') "
      "AND NOT (rp.role = ANY($1::text[])) ON CONFLICT (role, feature) DO NOTHING",
      {both, now});
  // Only the roles whose rights changed go into the log line and the marker value; those already
  // current are left out.
  return moved;
}

// Gives reports.all_sales, view only, to the roles known from any of three places, so a role named
// only on a user account is covered too. UNION removes duplicate names, and a pair that already
// has a row keeps it.
RoleList grant_all_sales_view(Tx& tx, std::int64_t now) {
  tx.exec(
      "INSERT INTO role_permissions (role, feature, allowed, can_add, can_edit, can_delete, updated_at) "
      "SELECT c.r, 'reports.all_sales', TRUE, FALSE, FALSE, FALSE, $1::bigint FROM ("
      "SELECT key AS r FROM roles UNION SELECT role FROM role_permissions UNION SELECT role FROM local_users) c "
      "WHERE c.r IS NOT NULL AND c.r NOT IN ('sales', 'owner', 'admin') ON CONFLICT (role, feature) DO NOTHING",
      {now});
  // An empty list makes the step write no success line, which fits its empty done_line in
  // step_info.
  return {};
}

// Adds the new built-in roles with their current defaults. A report scope in that list is granted
// with all four rights, like the other features.
RoleList add_builtin_roles_v4(Tx& tx, std::int64_t now) {
  RoleList added;
  for (auto [key, label] : kNewBuiltinRoles) {
    auto inserted = tx.exec("INSERT INTO roles (key, label, is_system, created_at) VALUES ($1, $2, TRUE, $3) "
                            "ON CONFLICT (key) DO NOTHING",
                            {key, label, now})
                        .affected_rows();
    // A role with this key already exists, perhaps made by a user; its label and rights are left
    // as they are.
    if (inserted == 0) continue;
    // The role is new in the catalogue, but role_permissions may already hold rows under its key,
    // and those are kept.
    for (auto f : default_role_features(key)) insert_if_missing(tx, key, f, true, true, now);
    added.emplace_back(key);
  }
  // Renames the label only while it still has its seeded text, so a label edited by a user stays.
  // The catalogue seed does nothing on an existing key and cannot put the old text back. The
  // rename is not part of the returned list.
  tx.exec("UPDATE roles SET label = 'Kế toán viên' WHERE key = 'accountant' AND label = 'Kế toán'");
  return added;
}

// What run_permission_step needs to know about one step. The steps differ only in these values;
// locking, marker handling, commit and logging are shared.
struct StepInfo {
  // Advisory lock number, different for each step and different from the 7432076 of the schema
  // scripts, so one step waits only for another run of the same step.
  std::int64_t lock_key;
  // Key in app_config. The existence of the row marks the step as done; its value is not looked
  // at.
  std::string_view marker;
  bool marker_always_true;  // the marker is 'true', written only when missing
  // Runs inside the caller's open transaction and must not commit. It returns the roles to name in
  // the log and in the marker.
  RoleList (*body)(Tx&, std::int64_t);
  // Text placed before the role list after a commit; when it is empty, no success line is written.
  std::string_view done_line;
  // Text placed before the error when the step fails.
  std::string_view failed_line;
};

// Maps a step to its values. A changed marker text would make the step run again on databases that
// have already had it, because the old marker would no longer be found.
StepInfo step_info(PermissionStep step) {
  switch (step) {
    case PermissionStep::ViewOnlyRepair:
      return {7432077, "perm_viewonly_repair_v1", false, repair_view_only_roles,
              "Đã vá quyền chỉ-xem cho vai trò: ", "Vá quyền chỉ-xem lỗi (bỏ qua): "};
    case PermissionStep::DefaultGrantsV2:
      return {7432078, "perm_grant_defaults_v2", false, grant_default_rights_v2,
              "Đã cấp bù quyền mặc định cho vai trò: ", "Cấp bù quyền mặc định lỗi (bỏ qua): "};
    case PermissionStep::DefaultRightsV3:
      return {7432079, "perm_defaults_v3", false, migrate_default_rights_v3,
              "Đã chuyển quyền mặc định v3 cho vai trò: ", "Chuyển quyền mặc định v3 lỗi (bỏ qua): "};
    case PermissionStep::AllSalesView:
      return {7432080, "perm_all_sales_v2", true, grant_all_sales_view, "",
              "Cấp quyền xem số bán hàng mọi NV lỗi (bỏ qua): "};
    case PermissionStep::BuiltinRolesV4:
      return {7432081, "perm_roles_v4", false, add_builtin_roles_v4, "Đã thêm vai trò dựng sẵn: ",
              "Thêm vai trò Kế toán trưởng/Phó phòng lỗi (bỏ qua): "};
  }
  return {};
}

// ["accountant", "sales"]
std::string quoted_list(const RoleList& roles) {
  // Builds the list for the log line only; an empty list gives [].
  std::string out = "[";
  for (std::size_t i = 0; i < roles.size(); ++i) {
    if (i) out += ", ";
    out += '"';
    for (char c : roles[i]) {
      // Puts a backslash before quotes and backslashes, so a role named a"b appears as "a\"b" and
      // the list stays readable.
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    out += '"';
  }
  return out + "]";
}

// Marker form without quotes or spaces: accountant and sales give accountant,sales.
std::string joined(const RoleList& roles) {
  std::string out;
  for (std::size_t i = 0; i < roles.size(); ++i) out += (i ? "," : "") + roles[i];
  return out;
}

// Joins the texts of the error chain with ": " in the order error_chain returns them, so the
// warning carries the causes as well as the outer message.
std::string error_text(const std::exception_ptr& e) {
  std::string out;
  for (const auto& link : error_chain(e)) out += (out.empty() ? "" : ": ") + link.text;
  return out;
}

}  // namespace

// Reads the current columns, unlike legacy_features, and also knows the two newer roles. The views
// returned refer to string literals, so callers may keep them.
std::vector<std::string_view> default_role_features(std::string_view role) {
  if (role == "accountant") return features_where(&FeatureRow::d_accountant);
  if (role == "sales") return features_where(&FeatureRow::d_sales);
  if (role == "warehouse") return features_where(&FeatureRow::d_warehouse);
  if (role == "chief_accountant") return features_where(&FeatureRow::d_chief_accountant);
  if (role == "deputy_manager") return features_where(&FeatureRow::d_deputy_manager);
  return {};
}

// Inserts missing legacy pairs one by one, with view always on. Existing rows are kept, which is
// why a cleared master.employees row of the accountant survives each start.
void seed_default_role_permissions(Pool& pool) {
  // Decides the action rights of the inserted rows: an empty table means a first seeding with full
  // rights, while a pair added to a table in use gets the view right only.
  bool empty = false;
  try {
    // Counted once, before the first insert. Checked inside the loop, the table would stop being
    // empty after the first row and the rest would lose their action rights.
    empty = pool.query("SELECT COUNT(*) FROM role_permissions")[0].i64(0) == 0;
  } catch (...) {
    throw Error::with_current_cause("Failed to count role_permissions");
  }
  auto now = unix_now();
  try {
    for (auto role : kLegacyRoles)
      for (auto f : legacy_features(role))
        pool.query("INSERT INTO role_permissions (role, feature, allowed, can_add, can_edit, can_delete, updated_at) "
                   "VALUES ($1, $2, TRUE, $3, $3, $3, $4) ON CONFLICT (role, feature) DO NOTHING",
                   {role, f, empty, now});
  } catch (...) {
    throw Error::with_current_cause("Failed to seed default permission");
  }
}

// Lets no exception out: a failed step is logged and the caller goes on. As the marker is written
// in the same transaction, a failed step leaves none and is tried again at the next call.
void run_permission_step(Pool& pool, PermissionStep step) noexcept {
  auto info = step_info(step);
  try {
    // Declared outside the transaction block so that the names are still there for the log line
    // after the commit.
    RoleList roles;
    {
      auto tx = pool.begin();
      // Taken before the marker is read. A second run waits here until the first ends its
      // transaction, and then finds the marker. The other order would let both runs see no marker
      // and apply the step twice. PostgreSQL frees this lock at commit or rollback.
      tx.exec("SELECT pg_advisory_xact_lock(" + std::to_string(info.lock_key) + ")");
      // Any row under the key ends the step, whatever its value.
      if (!tx.exec("SELECT value FROM app_config WHERE key = $1", {info.marker}).empty()) {
        tx.rollback();
        return;
      }
      // One time for both the changed rights and the marker.
      auto now = unix_now();
      roles = info.body(tx, now);
      if (info.marker_always_true) {
        tx.exec("INSERT INTO app_config (key, value, updated_at) VALUES ($1, 'true', $2) ON CONFLICT (key) DO NOTHING",
                {info.marker, now});
      } else {
        // Stores the changed roles, for example accountant,sales, or true when no role changed.
        // The value is a record only; a later run tests just the key.
        tx.exec("INSERT INTO app_config (key, value, updated_at) VALUES ($1, $2, $3) "
                "ON CONFLICT (key) DO UPDATE SET value = EXCLUDED.value, updated_at = EXCLUDED.updated_at",
                {info.marker, roles.empty() ? std::string("true") : joined(roles), now});
      }
      // Rights and marker become visible together, so neither can exist without the other.
      tx.commit();
    }
    // Logged after the commit, so the line cannot name a change that was rolled back.
    if (!roles.empty() && !info.done_line.empty()) log::info(log::kDb, std::string(info.done_line) + quoted_list(roles));
  } catch (...) {
    // Building the text or writing the log can throw as well, and an exception leaving a noexcept
    // function ends the program. The inner catch drops it.
    try {
      // std::current_exception still gives the step's own failure here, since the outer handler is
      // active and nothing has been thrown inside the inner try yet.
      log::warn(log::kDb, std::string(info.failed_line) + error_text(std::current_exception()));
    } catch (...) {
    }
  }
}

}  // namespace korvani::db
