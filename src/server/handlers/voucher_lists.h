// The filter that the receipt and payment lists share: equality on account, type and party,
// inclusive date bounds, an accent-insensitive search, every value bound.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "server/cash/voucher_lines.h"
#include "server/db/pool.h"

namespace korvani::handlers {

struct VoucherListFilter {
  std::optional<std::string> account_id, type, entity_id, expense_code_id, search;
  std::optional<std::int64_t> from_date, to_date;
};

struct BoundFilter {
  std::string sql;  // " AND …" pieces
  db::Params params;
};

// Over the voucher alias (r or p) with the party names joined as c and s. A present but empty
// value is applied too, and then matches only empty columns.
BoundFilter voucher_list_filter(cash::VoucherKind kind, const VoucherListFilter& f);

// The party joins of a list or count: a customer name only for customer vouchers, a supplier
// name only for supplier vouchers.
std::string voucher_party_joins(cash::VoucherKind kind);

}  // namespace korvani::handlers
