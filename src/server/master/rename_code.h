// Giving one coded master record a new code, open to the owner and admins while typed
// codes are allowed.
#pragma once

#include <string>
#include <string_view>

namespace korvani::db {
class Pool;
}
namespace korvani::api::master {
struct RenameCodeBody;
}

namespace korvani::master {

enum class CodedTable { customers, suppliers, products, warehouses, accounts, expense_codes };

// The answer body {"data":{"code","id"}}, or AppError: BadRequest (blank code, setting off),
// Forbidden (not owner or admin), NotFound (no such record), Conflict (code taken).
std::string rename_master_code(db::Pool& pool, std::string_view caller_id, CodedTable table, std::string_view id,
                               const api::master::RenameCodeBody& body);

}  // namespace korvani::master
