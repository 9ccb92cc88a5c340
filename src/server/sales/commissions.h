// The salesperson's commission on each line of a sale order, under the newest rule valid on the
// order date of the line's product or of its product group.
#pragma once

#include <cstdint>
#include <string_view>

namespace korvani::db {
class Tx;
}

namespace korvani::sales {

// Replaces the order's commission rows; in the revenue-tier mode the order keeps none.
void rebuild_sale_commissions(db::Tx& tx, std::string_view order_id, std::int64_t now);

}  // namespace korvani::sales
