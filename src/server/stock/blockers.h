// The documents that block a delete or an edit, and the catalogues that name documents.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "server/error.h"

namespace korvani::db {
class Executor;
}

namespace korvani::stock {

struct RefList {
  std::vector<DocRef> refs;  // at most 10
  std::int64_t total = 0;    // every matching document
};

struct DocTableMeta {
  std::string_view doc_type, number_column, date_column;
};
struct MovementRefMeta {
  std::string_view table, number_column, label;
};

DocRef make_doc_ref(std::string_view doc_type, std::string id, std::string no);
std::optional<DocTableMeta> doc_table_meta(std::string_view table);
std::optional<MovementRefMeta> movement_ref_meta(std::string_view ref_type);

// The document's number; no row, a NULL number or a failure give nothing. Only catalogue tables
// and columns are looked up; anything else gives nothing too.
std::optional<std::string> lookup_doc_no(db::Executor& ex, std::string_view table, std::string_view number_column,
                                         std::string_view id) noexcept;

// The fixed reference queries (each selects id and number, one parameter: the id).
enum class RefQuery {
  SaleReturnsForOrder,
  ReceiptsForSaleOrder,
  PurchaseReturnsForOrder,
  PaymentsForPurchaseOrder,
  SaleNettingsForOrder,
  PurchaseNettingsForOrder,
  SalesUsingDeposit,
  QuotationsForProduct,
};
RefList fetch_doc_refs(db::Executor& ex, std::string_view doc_type, RefQuery query, std::string_view id);

RefList find_sale_returns_for_order(db::Executor& ex, std::string_view sale_order_id);
RefList find_receipts_for_sale_order(db::Executor& ex, std::string_view sale_order_id);
RefList find_purchase_returns_for_order(db::Executor& ex, std::string_view purchase_order_id);
RefList find_payments_for_purchase_order(db::Executor& ex, std::string_view purchase_order_id);
// Kind "sale" or "purchase"; any other kind lists nothing and runs no query.
RefList find_nettings_for_order(db::Executor& ex, std::string_view order_kind, std::string_view order_id);

// Master-data deletes: per (table, columns) in the caller's order, at most 3 newest per table and
// 10 in all; tables outside the catalogue are skipped. Column names must be plain identifiers.
struct ReferencingTable {
  std::string table;
  std::vector<std::string> columns;
};
RefList collect_referencing_docs(db::Executor& ex, const std::vector<ReferencingTable>& tables, std::string_view id);

// "[A], [B] và 3 chứng từ khác".
std::string join_doc_numbers(const std::vector<DocRef>& refs, std::int64_t total);

// Always the Blocked refusal of an order delete while money is still on the order.
AppError payment_block_message(std::string_view doc_label, std::string_view voucher_label, const RefList& payments,
                               const RefList& nettings);

}  // namespace korvani::stock
