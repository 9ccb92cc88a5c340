// Steps of the migration run that live outside migrations.cpp: the default role rights and the
// once-per-database permission steps.
#pragma once

#include <string_view>
#include <vector>

namespace korvani::db {

class Pool;

// Taken by every schema script and once-only data step, so that two runs on one database
// (a restore's run beside another) apply them one after the other.
inline constexpr std::string_view kSchemaLockSql = "SELECT pg_advisory_xact_lock(7432076);\n";

enum class PermissionStep { ViewOnlyRepair, DefaultGrantsV2, DefaultRightsV3, AllSalesView, BuiltinRolesV4 };

// The current default features of a built-in role; empty for owner, admin and custom roles.
std::vector<std::string_view> default_role_features(std::string_view role);

// Adds the missing pairs of the first default rights, at every start. Throws korvani::Error.
void seed_default_role_permissions(Pool& pool);

// One permission step under its advisory lock and marker; a failure is logged and rolled back.
void run_permission_step(Pool& pool, PermissionStep step) noexcept;

}  // namespace korvani::db
