// The filter that the receipt and payment lists share: equality on account, type and party,
// inclusive date bounds, an accent-insensitive search, every value bound.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "server/cash/voucher_lines.h"
#include "server/db/pool.h"
#include "server/handlers/common.h"
#include "server/json/json.h"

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

// COUNT(*) of the vouchers that pass the filter.
std::int64_t voucher_list_total(db::Pool& pool, cash::VoucherKind kind, const BoundFilter& filter);
// One page of `row_query` rows that pass the filter, in `order`.
db::Result voucher_page_rows(db::Pool& pool, const std::string& row_query, const BoundFilter& filter,
                             const std::string& order, const PageWindow& page);
// {"data": the record with the ids of the voucher's allocated orders and its lines}.
std::string voucher_detail_answer(db::Pool& pool, cash::VoucherKind kind, const std::string& id, json::Value record);
// The one row of `row_query` with this id; NotFound "Không tìm thấy phiếu thu/chi".
db::Result voucher_row(db::Pool& pool, cash::VoucherKind kind, const std::string& row_query, const std::string& id);

// {"data": {"id", "receipt_no" | "payment_no"}}: the answer of a creation.
std::string voucher_created_answer(cash::VoucherKind kind, const std::string& id, const std::string& number);

// The paged list answer of the vouchers that pass the filter.
template <class Record>
std::string voucher_list_answer(db::Pool& pool, cash::VoucherKind kind, const VoucherListFilter& f,
                                const PageWindow& page, const std::string& order, const std::string& row_query,
                                Record (*read)(const db::Row&)) {
  auto filter = voucher_list_filter(kind, f);
  std::vector<Record> rows;
  for (auto row : voucher_page_rows(pool, row_query, filter, order, page)) rows.push_back(read(row));
  return json::write_list_envelope(rows, voucher_list_total(pool, kind, filter), page.page, page.limit);
}

// The detail answer of one voucher.
template <class Record>
std::string voucher_detail(db::Pool& pool, cash::VoucherKind kind, const std::string& id, const std::string& row_query,
                           Record (*read)(const db::Row&)) {
  auto rows = voucher_row(pool, kind, row_query, id);
  return voucher_detail_answer(pool, kind, id, json::to_value(read(rows[0])));
}

}  // namespace korvani::handlers
