#include "server/master/references.h"

#include "server/db/pool.h"
#include "server/error.h"

namespace korvani::master {
namespace {

struct ReferenceKind {
  std::string_view lookup;  // a constant of this file, never request text
  std::string_view missing;
};

ReferenceKind kind_of(Reference r) {
  switch (r) {
    case Reference::product_group:
      return {"SELECT 1 FROM product_groups WHERE id = $1 FOR KEY SHARE", "Nhóm hàng hoá không tồn tại"};
    case Reference::customer_group:
      return {"SELECT 1 FROM customer_groups WHERE id = $1 FOR KEY SHARE", "Nhóm khách hàng không tồn tại"};
    case Reference::supplier_group:
      return {"SELECT 1 FROM supplier_groups WHERE id = $1 FOR KEY SHARE", "Nhóm nhà cung cấp không tồn tại"};
    case Reference::user:
      return {"SELECT 1 FROM local_users WHERE id = $1 FOR KEY SHARE", "Nhân viên không tồn tại"};
    case Reference::account:
      return {"SELECT 1 FROM accounts WHERE id = $1 FOR KEY SHARE", "Tài khoản không tồn tại"};
    case Reference::warehouse:
      return {"SELECT 1 FROM warehouses WHERE id = $1 FOR KEY SHARE", "Kho không tồn tại"};
    case Reference::product:
      return {"SELECT 1 FROM products WHERE id = $1 FOR KEY SHARE", "Hàng hoá không tồn tại"};
    case Reference::customer:
      return {"SELECT 1 FROM customers WHERE id = $1 FOR KEY SHARE", "Khách hàng không tồn tại"};
    case Reference::supplier:
      return {"SELECT 1 FROM suppliers WHERE id = $1 FOR KEY SHARE", "Nhà cung cấp không tồn tại"};
  }
  return {"SELECT 1 WHERE FALSE AND $1 IS NULL", "Dữ liệu tham chiếu không tồn tại"};
}

}  // namespace

void require_reference(db::Tx& tx, Reference kind, const std::optional<std::string>& id, std::string_view missing) {
  if (!id) return;
  const ReferenceKind k = kind_of(kind);
  if (tx.exec(k.lookup, {*id}).empty()) throw AppError::bad_request(std::string(missing.empty() ? k.missing : missing));
}

}  // namespace korvani::master
