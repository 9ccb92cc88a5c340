/*
 * Checks that an optional id names a stored row and locks that row, using a table that pairs each
 * kind with its query and default refusal text. The lock belongs to the caller's transaction, so
 * the check and the write that relies on it must share one `tx`.
 */
#include "server/master/references.h"

#include "server/db/pool.h"
#include "server/error.h"

namespace korvani::master {
namespace {

struct ReferenceKind {
  Reference kind;
  std::string_view lookup;  // a constant of this file, never request text
  std::string_view missing;
};

// FOR KEY SHARE blocks a delete or key change of the row, yet lets other transactions update its
// remaining columns. A new Reference value needs an entry here, or kind_of throws.
constexpr ReferenceKind kKinds[] = {
    {Reference::product_group, "SELECT 1 FROM product_groups WHERE id = $1 FOR KEY SHARE", "Nhóm hàng hoá không tồn tại"},
    {Reference::customer_group, "SELECT 1 FROM customer_groups WHERE id = $1 FOR KEY SHARE",
     "Nhóm khách hàng không tồn tại"},
    {Reference::supplier_group, "SELECT 1 FROM supplier_groups WHERE id = $1 FOR KEY SHARE",
     "Nhóm nhà cung cấp không tồn tại"},
    {Reference::user, "SELECT 1 FROM local_users WHERE id = $1 FOR KEY SHARE", "Nhân viên không tồn tại"},
    {Reference::account, "SELECT 1 FROM accounts WHERE id = $1 FOR KEY SHARE", "Tài khoản không tồn tại"},
    {Reference::warehouse, "SELECT 1 FROM warehouses WHERE id = $1 FOR KEY SHARE", "Kho không tồn tại"},
    {Reference::product, "SELECT 1 FROM products WHERE id = $1 FOR KEY SHARE", "Hàng hoá không tồn tại"},
    {Reference::customer, "SELECT 1 FROM customers WHERE id = $1 FOR KEY SHARE", "Khách hàng không tồn tại"},
    {Reference::supplier, "SELECT 1 FROM suppliers WHERE id = $1 FOR KEY SHARE", "Nhà cung cấp không tồn tại"},
};

const ReferenceKind& kind_of(Reference r) {
  for (const auto& k : kKinds)
    if (k.kind == r) return k;
  throw Error("no lookup for this reference kind");
}

}  // namespace

void require_reference(db::Tx& tx, Reference kind, const std::optional<std::string>& id, std::string_view missing) {
  if (!id) return;
  const ReferenceKind& k = kind_of(kind);
  // An empty string still counts as an id and is looked up; an absent optional alone skips the
  // query.
  if (tx.exec(k.lookup, {*id}).empty()) throw AppError::bad_request(std::string(missing.empty() ? k.missing : missing));
}

}  // namespace korvani::master
