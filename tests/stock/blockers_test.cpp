// Documents that block deletes, and the texts that name them.
#include <gtest/gtest.h>

#include "server/ids.h"
#include "server/stock/blockers.h"
#include "stock_env.h"

namespace korvani::stock {
namespace {

using stock_test::pool;

// Builds a list whose total may exceed the references it holds, as when a query lists only part of
// what it counted. Each reference uses the same text for id and number, so prefix "N" gives N0, N1
// and so on.
RefList refs_of(const std::string& type, int listed, std::int64_t total, const std::string& prefix) {
  RefList out;
  out.total = total;
  for (int i = 0; i < listed; ++i) out.refs.push_back({type, prefix + std::to_string(i), prefix + std::to_string(i)});
  return out;
}

TEST(Blockers, JoinedNumbers) {
  EXPECT_EQ(join_doc_numbers(refs_of("x", 2, 2, "N").refs, 2), "[N0], [N1]");
  // Ten numbers are listed out of 14, so the tail counts the remaining 4. It comes from the total
  // passed in, not from the list.
  EXPECT_EQ(join_doc_numbers(refs_of("x", 10, 14, "N").refs, 14),
            "[N0], [N1], [N2], [N3], [N4], [N5], [N6], [N7], [N8], [N9] và 4 chứng từ khác");
  EXPECT_EQ(join_doc_numbers({}, 0), "");
}

// The wording depends on which of the two lists has entries, and it also has a fallback for when
// both are empty. The document and payment names are passed in, so the same sentences serve sales
// and purchases.
TEST(Blockers, PaymentBlockMessages) {
  struct Case {
    const char* name;
    RefList payments, nettings;
    const char* message;
    std::size_t refs;
  };
  const Case cases[] = {
      {"receipts only", refs_of("receipt", 2, 2, "PT"), {},
       "Không thể xoá đơn bán đã có thanh toán — đơn bán đã có phiếu thu [PT0], [PT1]. Hãy xoá phiếu thu trước.", 2},
      {"both", refs_of("receipt", 1, 1, "PT"), refs_of("debt_netting", 1, 1, "DT"),
       "Không thể xoá đơn bán đã có thanh toán và cấn trừ công nợ — đơn bán đã có phiếu thu [PT0] và phiếu đối trừ "
       "công nợ [DT0]. Hãy xoá các phiếu này trước.",
       2},
      {"nettings only", {}, refs_of("debt_netting", 1, 3, "DT"),
       "Không thể xoá đơn bán đã được cấn trừ công nợ — đơn bán đã được trừ bởi phiếu đối trừ công nợ [DT0] và 2 "
       "chứng từ khác. Hãy xoá (hoặc sửa) phiếu đối trừ ở màn Đối trừ công nợ trước.",
       1},
      {"neither", {}, {},
       "Không thể xoá đơn bán đã có thanh toán. Hãy xoá phiếu thu hoặc phiếu đối trừ công nợ gắn với đơn bán trước.",
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto e = payment_block_message("đơn bán", "phiếu thu", c.payments, c.nettings);
    EXPECT_EQ(e.kind(), AppError::Kind::Blocked);
    EXPECT_EQ(e.message(), c.message);
    EXPECT_EQ(e.refs().size(), c.refs);
  }
  // Payments come first and the combined references stop at ten: 8 payments leave room for DT0 and
  // DT1 only. The text is not cut the same way and still names DT4.
  auto many = payment_block_message("đơn mua", "phiếu chi", refs_of("payment", 8, 8, "PC"),
                                    refs_of("debt_netting", 5, 5, "DT"));
  ASSERT_EQ(many.refs().size(), 10u);
  EXPECT_EQ(many.refs()[8].no, "DT0");
  EXPECT_EQ(many.refs()[9].no, "DT1");
  EXPECT_NE(many.message().find("[DT4]"), std::string::npos);
}

// An unknown table or movement type gives an empty result, which must be checked before it is
// dereferenced.
TEST(Blockers, Catalogues) {
  EXPECT_EQ(doc_table_meta("stock_adjustments")->doc_type, "adjustment");
  EXPECT_FALSE(doc_table_meta("inventory"));
  EXPECT_EQ(movement_ref_meta("purchase_return")->label, "phiếu trả hàng NCC");
  EXPECT_FALSE(movement_ref_meta("opening"));
}

// Counts here depend on the exact rows inserted below, so adding a row for this customer or for
// the first order changes the expected totals.
TEST(Blockers, ReferencesOfACustomer) {
  const auto wh = stock_test::make_warehouse();
  const auto customer = stock_test::make_customer();
  const auto account = stock_test::unique("ACC");
  pool().query("INSERT INTO accounts (id, code, name, created_at, updated_at) VALUES ($1, $1, 'Quỹ', 0, 0)", {account});
  std::vector<std::string> orders;
  for (int i = 0; i < 4; ++i) {
    orders.push_back(stock_test::unique("SO"));
    // The id and order_no columns both take $1, which is why the number lookup near the end
    // expects the id back. Dates run from 1000 to 1003, so the last order is the newest.
    pool().query(
        "INSERT INTO sale_orders (id, order_no, order_date, customer_id, warehouse_id, created_at, updated_at) "
        "VALUES ($1, $1, $2, $3, $4, 0, 0)",
        {orders.back(), 1000 + i, customer, wh});
  }
  for (int i = 0; i < 5; ++i)
    pool().query(
        "INSERT INTO receipts (id, receipt_no, receipt_date, entity_id, account_id, amount, created_at) VALUES ($1, "
        "$1, $2, $3, $4, 1, 0)",
        {stock_test::unique("PT"), 2000 + i, customer, account});
  std::vector<std::string> returns;
  // All 14 returns point to the first order, but only the first two belong to this customer. Those
  // two are dated 3000 and 3001 and the others 502 to 513, so the earliest return is the one at
  // index 2.
  for (int i = 0; i < 14; ++i) {
    returns.push_back(stock_test::unique("TR"));
    pool().query(
        "INSERT INTO sale_returns (id, return_no, return_date, customer_id, warehouse_id, sale_order_id, created_at) "
        "VALUES ($1, $1, $2, $3, $4, $5, 0)",
        {returns.back(), i < 2 ? 3000 + i : 500 + i, i < 2 ? customer : stock_test::make_customer(), wh, orders[0]});
  }
  pool().query(
      "INSERT INTO debt_nettings (id, netting_no, netting_date, entity_id, receivable_amount, payable_amount, "
      "netted_amount, created_at) VALUES ($1, $1, 4000, $2, 0, 0, 0, 0)",
      {stock_test::unique("DN"), customer});

  // At most three references are kept per table while the total counts everything: 4 orders, 5
  // receipts, 2 returns and 1 netting make 12, of which 3 + 3 + 2 + 1 = 9 are listed. Results
  // follow the order of the tables given, and an unknown table name is skipped without an error.
  auto r = collect_referencing_docs(pool(),
                                    {{"sale_orders", {"customer_id"}},
                                     {"receipts", {"entity_id"}},
                                     {"sale_returns", {"customer_id"}},
                                     {"quotations", {"customer_id"}},
                                     {"debt_nettings", {"entity_id"}},
                                     {"not_a_document", {"customer_id"}}},
                                    customer);
  EXPECT_EQ(r.total, 12);
  ASSERT_EQ(r.refs.size(), 9u);
  EXPECT_EQ(r.refs[0].doc_type, "sale");
  EXPECT_EQ(r.refs[0].id, orders[3]);  // newest first
  EXPECT_EQ(r.refs[2].id, orders[1]);
  EXPECT_EQ(r.refs[3].doc_type, "receipt");
  EXPECT_EQ(r.refs[6].doc_type, "sale_return");
  EXPECT_EQ(r.refs[8].doc_type, "debt_netting");

  // 14 returns of one order: ten listed in query order, 14 in all.
  auto returns_of_order = find_sale_returns_for_order(pool(), orders[0]);
  EXPECT_EQ(returns_of_order.total, 14);
  ASSERT_EQ(returns_of_order.refs.size(), 10u);
  EXPECT_EQ(returns_of_order.refs[0].id, returns[2]);  // the earliest return date
  EXPECT_TRUE(join_doc_numbers(returns_of_order.refs, returns_of_order.total).ends_with(" và 4 chứng từ khác"));

  auto none = find_nettings_for_order(pool(), "deposit", orders[0]);
  EXPECT_EQ(none.total, 0);
  EXPECT_TRUE(none.refs.empty());

  auto tx = pool().begin();
  EXPECT_EQ(lookup_doc_no(tx, "sale_orders", "order_no", orders[1]), orders[1]);
  EXPECT_FALSE(lookup_doc_no(tx, "sale_orders", "order_no", "missing"));
  // The column exists and the order does too, yet the lookup gives nothing, because customer_id is
  // not the number column of this table.
  EXPECT_FALSE(lookup_doc_no(tx, "sale_orders", "customer_id", orders[1]));
  // Shows that the transaction still accepts statements after the two lookups that found nothing.
  EXPECT_EQ(tx.exec("SELECT 1")[0].i64(0), 1);
}

}  // namespace
}  // namespace korvani::stock
