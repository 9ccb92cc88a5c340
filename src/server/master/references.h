// Ids named in a request body that must name a stored row: checked before the write, with a
// clear text, rather than left to the foreign key.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace korvani::db {
class Tx;
}

namespace korvani::master {

enum class Reference {
  product_group,
  customer_group,
  supplier_group,
  user,
  account,
  warehouse,
  product,
  customer,
  supplier
};

// No id: nothing to check. Otherwise BadRequest `missing` (or the kind's own text) when no row
// has the id; the row found is held against deletion until the transaction ends, so the write
// that follows cannot meet a foreign-key refusal.
void require_reference(db::Tx& tx, Reference kind, const std::optional<std::string>& id, std::string_view missing = {});

}  // namespace korvani::master
