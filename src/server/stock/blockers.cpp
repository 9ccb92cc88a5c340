/*
 * Finds the documents that refer to a record and builds the refusal shown when they block its
 * deletion. Fixed catalogues tie table names to document types and columns, and the SQL takes its
 * names from them or from checked identifiers, while ids travel as parameters. Lookups return a
 * RefList whose total counts every match found and whose refs hold only the first few.
 * join_doc_numbers uses the gap between the two to say how many are not listed, and
 * payment_block_message turns two such lists into one AppError.
 */
#include "server/stock/blockers.h"

#include <algorithm>
#include <array>

#include "server/db/pool.h"
#include "server/stock/db_step.h"
#include "server/text.h"

namespace korvani::stock {
namespace {

struct TableRow {
  std::string_view table;
  DocTableMeta meta;
};
// Each row gives the table, then its document type, number column and date column. The array size
// must follow the rows: too many do not compile, while too few leave blank entries that an empty
// table name would match. These column names go into SQL unquoted, so they must stay plain
// identifiers.
constexpr std::array<TableRow, 13> kDocTables = {{
    {"sale_orders", {"sale", "order_no", "order_date"}},
    {"purchase_orders", {"purchase", "order_no", "order_date"}},
    {"quotations", {"quotation", "quote_no", "quote_date"}},
    {"sale_returns", {"sale_return", "return_no", "return_date"}},
    {"purchase_returns", {"purchase_return", "return_no", "return_date"}},
    {"stock_transfers", {"transfer", "transfer_no", "transfer_date"}},
    {"stock_disposals", {"disposal", "disposal_no", "disposal_date"}},
    {"stock_adjustments", {"adjustment", "adjust_no", "adjust_date"}},
    {"debt_nettings", {"debt_netting", "netting_no", "netting_date"}},
    {"internal_transfers", {"internal_transfer", "transfer_no", "transfer_date"}},
    {"receipts", {"receipt", "receipt_no", "receipt_date"}},
    {"payments", {"payment", "payment_no", "payment_date"}},
    {"deposits", {"deposit", "deposit_no", "deposit_date"}},
}};

struct MovementRow {
  std::string_view ref_type;
  MovementRefMeta meta;
};
// The keys are the same document types as in kDocTables, and the table and number column must
// agree with the row there, because lookup_doc_no refuses a pair that differs.
constexpr std::array<MovementRow, 7> kMovementRefs = {{
    {"sale", {"sale_orders", "order_no", "đơn bán"}},
    {"purchase", {"purchase_orders", "order_no", "đơn mua"}},
    {"transfer", {"stock_transfers", "transfer_no", "phiếu chuyển kho"}},
    {"disposal", {"stock_disposals", "disposal_no", "phiếu xuất huỷ"}},
    {"adjustment", {"stock_adjustments", "adjust_no", "phiếu kiểm kê"}},
    {"sale_return", {"sale_returns", "return_no", "phiếu khách trả hàng"}},
    {"purchase_return", {"purchase_returns", "return_no", "phiếu trả hàng NCC"}},
}};

// Each query takes the searched id as $1 and returns the document's id and number in that order,
// since fetch_doc_refs reads them by position.
std::string_view ref_query_sql(RefQuery q) {
  switch (q) {
    case RefQuery::SaleReturnsForOrder:
      return "SELECT id, return_no FROM sale_returns WHERE sale_order_id = $1 ORDER BY return_date, id";
    // A receipt can point to the order itself or through its allocations. EXISTS, unlike a join,
    // keeps a receipt with several matching allocations to one row, so the total stays right.
    case RefQuery::ReceiptsForSaleOrder:
      return "SELECT r.id, r.receipt_no FROM receipts r WHERE r.sale_order_id = $1 OR EXISTS (SELECT 1 FROM "
             "receipt_allocations a WHERE a.receipt_id = r.id AND a.sale_order_id = $1) ORDER BY r.receipt_date, r.id";
    case RefQuery::PurchaseReturnsForOrder:
      return "SELECT id, return_no FROM purchase_returns WHERE purchase_order_id = $1 ORDER BY return_date, id";
    case RefQuery::PaymentsForPurchaseOrder:
      return "SELECT p.id, p.payment_no FROM payments p WHERE p.purchase_order_id = $1 OR EXISTS (SELECT 1 FROM "
             "payment_allocations a WHERE a.payment_id = p.id AND a.purchase_order_id = $1) ORDER BY "
             "p.payment_date, p.id";
    // netting_allocations keeps sale and purchase orders in the same order_id column, so ref_type
    // must be tested along with the id.
    case RefQuery::SaleNettingsForOrder:
      return "SELECT n.id, n.netting_no FROM debt_nettings n WHERE EXISTS (SELECT 1 FROM netting_allocations a "
             "WHERE a.netting_id = n.id AND a.ref_type = 'sale' AND a.order_id = $1) ORDER BY n.netting_date, n.id";
    case RefQuery::PurchaseNettingsForOrder:
      return "SELECT n.id, n.netting_no FROM debt_nettings n WHERE EXISTS (SELECT 1 FROM netting_allocations a "
             "WHERE a.netting_id = n.id AND a.ref_type = 'purchase' AND a.order_id = $1) ORDER BY n.netting_date, "
             "n.id";
    case RefQuery::SalesUsingDeposit:
      // Orders that took the deposit's money, and orders whose lines sell at its held prices.
      return "SELECT s.id, s.order_no FROM sale_orders s WHERE EXISTS (SELECT 1 FROM sale_deposit_apps a WHERE "
             "a.sale_order_id = s.id AND a.deposit_id = $1) OR EXISTS (SELECT 1 FROM sale_order_items i JOIN "
             "deposit_items di ON di.id = i.deposit_item_id WHERE i.sale_order_id = s.id AND di.deposit_id = $1) "
             "ORDER BY s.order_date, s.order_no";
    // DISTINCT counts a quotation once even when the product stands on several of its lines. No
    // order is asked for, so which ones come first is up to the database.
    case RefQuery::QuotationsForProduct:
      return "SELECT DISTINCT q.id, q.quote_no FROM quotations q JOIN quotation_items qi ON qi.quotation_id = q.id "
             "WHERE qi.product_id = $1";
  }
  return {};
}

// Limits the listed refs only; totals go on counting past it.
constexpr std::size_t kMaxRefs = 10;

// Accepts lower-case ASCII letters, digits and underscores, with no digit first: "order_id"
// passes, while "2nd", "Order" and an empty name do not.
bool plain_identifier(std::string_view s) {
  if (s.empty() || (s[0] >= '0' && s[0] <= '9')) return false;
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'; });
}


}  // namespace

DocRef make_doc_ref(std::string_view doc_type, std::string id, std::string no) {
  return {std::string(doc_type), std::move(id), std::move(no)};
}

std::optional<DocTableMeta> doc_table_meta(std::string_view table) {
  for (const auto& r : kDocTables)
    if (r.table == table) return r.meta;
  return std::nullopt;
}

std::optional<MovementRefMeta> movement_ref_meta(std::string_view ref_type) {
  for (const auto& r : kMovementRefs)
    if (r.ref_type == ref_type) return r.meta;
  return std::nullopt;
}

// The table and number column must belong to the same catalogue row: "receipts" with "receipt_no"
// is read, "receipts" with "order_no" gives nothing without a query. A missing row gives nothing
// too. Being noexcept, it would end the program if an exception got out.
std::optional<std::string> lookup_doc_no(db::Executor& ex, std::string_view table, std::string_view number_column,
                                         std::string_view id) noexcept {
  auto meta = doc_table_meta(table);
  if (!meta || meta->number_column != number_column) return std::nullopt;
  // Both names come from the catalogue above, never from the caller's text.
  std::string sql = "SELECT " + std::string(meta->number_column) + "::TEXT FROM ";
  for (const auto& r : kDocTables)
    if (r.table == table) sql += r.table;
  sql += " WHERE id = $1";
  return detail::tolerant_read(ex, std::optional<std::string>(), [&]() -> std::optional<std::string> {
    auto r = ex.run(sql, {id});
    if (r.empty()) return std::nullopt;
    return r[0].opt_str(0);
  });
}

// The query has no LIMIT, so the row count is the true total: 14 matches give total 14 and 10
// refs, the first in the query's order.
RefList fetch_doc_refs(db::Executor& ex, std::string_view doc_type, RefQuery query, std::string_view id) {
  return detail::db_step([&] {
    auto r = ex.run(ref_query_sql(query), {id});
    RefList out;
    out.total = static_cast<std::int64_t>(r.size());
    for (std::size_t i = 0; i < r.size() && i < kMaxRefs; ++i)
      out.refs.push_back(make_doc_ref(doc_type, r[i].str(0), r[i].str(1)));
    return out;
  });
}

RefList find_sale_returns_for_order(db::Executor& ex, std::string_view id) {
  return fetch_doc_refs(ex, "sale_return", RefQuery::SaleReturnsForOrder, id);
}
RefList find_receipts_for_sale_order(db::Executor& ex, std::string_view id) {
  return fetch_doc_refs(ex, "receipt", RefQuery::ReceiptsForSaleOrder, id);
}
RefList find_purchase_returns_for_order(db::Executor& ex, std::string_view id) {
  return fetch_doc_refs(ex, "purchase_return", RefQuery::PurchaseReturnsForOrder, id);
}
RefList find_payments_for_purchase_order(db::Executor& ex, std::string_view id) {
  return fetch_doc_refs(ex, "payment", RefQuery::PaymentsForPurchaseOrder, id);
}
// Any other kind gives an empty list without a query, which a caller cannot tell from an order
// with no nettings.
RefList find_nettings_for_order(db::Executor& ex, std::string_view kind, std::string_view id) {
  if (kind == "sale") return fetch_doc_refs(ex, "debt_netting", RefQuery::SaleNettingsForOrder, id);
  if (kind == "purchase") return fetch_doc_refs(ex, "debt_netting", RefQuery::PurchaseNettingsForOrder, id);
  return {};
}

// Goes through the tables in the caller's order, adding up matches and listing a few from each. A
// table outside the catalogue, or without columns, is skipped and adds nothing to the total.
RefList collect_referencing_docs(db::Executor& ex, const std::vector<ReferencingTable>& tables, std::string_view id) {
  RefList out;
  for (const auto& t : tables) {
    auto meta = doc_table_meta(t.table);
    if (!meta || t.columns.empty()) continue;
    std::string cond;
    for (const auto& c : t.columns) {
      // Column names come from the caller and become part of the SQL text, so a bad one stops the
      // whole call with an internal error.
      if (!plain_identifier(c)) throw AppError::internal(Error("collect_referencing_docs: bad column name"));
      if (!cond.empty()) cond += " OR ";
      cond += quoted_identifier(c) + " = $1";
    }
    // Shared by the count and the listing so both use the same condition. With the columns joined
    // by OR, a row that matches in two of them counts once.
    const std::string from = " FROM " + quoted_identifier(t.table) + " WHERE " + cond;
    auto count = detail::db_step([&] { return ex.run("SELECT COUNT(*)" + from, {id})[0].i64(0); });
    out.total += count;
    if (count > 0 && out.refs.size() < kMaxRefs) {
      // At most three per table, so one busy table cannot fill the list. Four tables with 5
      // matches each list 3, 3, 3 and 1, while the total is 20.
      const std::size_t n = std::min<std::size_t>(3, kMaxRefs - out.refs.size());
      auto rows = detail::db_step([&] {
        // COALESCE makes a null number an empty text, as the number is read with str() below. The
        // newest come first, and id settles equal dates so that the pick is stable.
        return ex.run("SELECT id, COALESCE(" + std::string(meta->number_column) + "::TEXT, '')" + from +
                          " ORDER BY " + std::string(meta->date_column) + " DESC, id DESC LIMIT " + std::to_string(n),
                      {id});
      });
      for (auto row : rows) out.refs.push_back(make_doc_ref(meta->doc_type, row.str(0), row.str(1)));
    }
  }
  return out;
}

// Refs A1 and A2 with a total of 5 give "[A1], [A2] và 3 chứng từ khác"; the tail is left out when
// everything is listed.
std::string join_doc_numbers(const std::vector<DocRef>& refs, std::int64_t total) {
  std::string out;
  for (const auto& r : refs) {
    if (!out.empty()) out += ", ";
    out += "[" + r.no + "]";
  }
  const auto listed = static_cast<std::int64_t>(refs.size());
  if (listed < total) out += " và " + std::to_string(total - listed) + " chứng từ khác";
  return out;
}

// Picks the wording by which totals are above zero: payments only, both, nettings only, or
// neither. The last case still refuses, with a general text that names no document number.
AppError payment_block_message(std::string_view doc_label, std::string_view voucher_label, const RefList& payments,
                               const RefList& nettings) {
  const std::string doc(doc_label), voucher(voucher_label);
  std::string pay_part, net_part;
  if (payments.total > 0) pay_part = voucher + " " + join_doc_numbers(payments.refs, payments.total);
  if (nettings.total > 0) net_part = "phiếu đối trừ công nợ " + join_doc_numbers(nettings.refs, nettings.total);
  std::string message;
  if (payments.total > 0 && nettings.total <= 0)
    message = "Không thể xoá " + doc + " đã có thanh toán — " + doc + " đã có " + pay_part + ". Hãy xoá " + voucher +
              " trước.";
  else if (payments.total > 0)
    message = "Không thể xoá " + doc + " đã có thanh toán và cấn trừ công nợ — " + doc + " đã có " + pay_part +
              " và " + net_part + ". Hãy xoá các phiếu này trước.";
  else if (nettings.total > 0)
    message = "Không thể xoá " + doc + " đã được cấn trừ công nợ — " + doc + " đã được trừ bởi " + net_part +
              ". Hãy xoá (hoặc sửa) phiếu đối trừ ở màn Đối trừ công nợ trước.";
  else
    message = "Không thể xoá " + doc + " đã có thanh toán. Hãy xoá " + voucher + " hoặc phiếu đối trừ công nợ gắn với " +
              doc + " trước.";
  // Payments go first, so the cut drops nettings before them: 8 payments and 5 nettings keep all 8
  // and the first 2. The message was built from the uncut lists and may name more documents than
  // the refs carry.
  std::vector<DocRef> refs = payments.refs;
  refs.insert(refs.end(), nettings.refs.begin(), nettings.refs.end());
  if (refs.size() > kMaxRefs) refs.resize(kMaxRefs);
  return AppError::blocked(std::move(message), std::move(refs));
}

}  // namespace korvani::stock
