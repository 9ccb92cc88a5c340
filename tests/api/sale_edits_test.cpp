// Sale orders after creation, over real HTTP against the real database: the edit of the header
// and of the lines with its version stamp and money rules, the deletion that undoes stock,
// deposits and links, and the storekeeper's confirmation that freezes an order. After every
// save each touched position equals a replay of its ledger; a refusal changes nothing.
#include <gtest/gtest.h>

#include <thread>

#include "api/sales_support.h"
#include "server/db/pool.h"
#include "server/ids.h"
#include "server/debt/party_locks.h"
#include "server/sales/credit.h"
#include "server/time.h"

namespace korvani::test::sale_edits_test {
using selling::account;
using selling::buy;
using selling::customer;
using selling::customer_debt;
using selling::deposit;
using selling::deposit_state;
using selling::item;
using selling::kD1;
using selling::kDay;
using selling::order;
namespace {

KORVANI_LIVE_SERVER();

HttpResult put(const std::string& id, const std::string& body, const std::string& t = token()) {
  return api("PUT", "/api/sales/" + id, body, t);
}
HttpResult remove(const std::string& id) { return api("DELETE", "/api/sales/" + id, "", token()); }

json::Value sale(const std::string& body) {
  auto r = api("POST", "/api/sales", body, token());
  EXPECT_EQ(r.status, 200) << r.body;
  return data_of(r);
}

std::int64_t stamp_of(const std::string& id) {
  return pool().query("SELECT updated_at FROM sale_orders WHERE id = $1", {id})[0].i64(0);
}

// What an edit may change: the order row, its lines, its movements and its commissions.
struct OrderPrint {
  std::string row, lines, movements, commissions;
  friend bool operator==(const OrderPrint&, const OrderPrint&) = default;
};
OrderPrint order_print(const std::string& id) {
  auto one = [&](const std::string& sql) { return pool().query(sql, {id})[0].str(0); };
  return {one("SELECT row_to_json(s)::text FROM sale_orders s WHERE id = $1"),
          one("SELECT COALESCE(string_agg(row_to_json(i)::text, ',' ORDER BY id), '') FROM sale_order_items i WHERE "
              "sale_order_id = $1"),
          one("SELECT COALESCE(string_agg(row_to_json(m)::text, ',' ORDER BY id), '') FROM inventory_movements m "
              "WHERE ref_type = 'sale' AND ref_id = $1"),
          one("SELECT COALESCE(string_agg(row_to_json(c)::text, ',' ORDER BY id), '') FROM sale_commissions c WHERE "
              "sale_order_id = $1")};
}

bool has_ref(const HttpResult& r, const std::string& doc_type) {
  const auto body = parse_json(r.body);
  const auto* refs = body.find("refs");
  if (!refs || !refs->is_array()) return false;
  for (const auto& ref : refs->as_array())
    if (str(ref, "doc_type") == doc_type) return true;
  return false;
}

TEST(SaleEdits, HeaderEditVersionAndFreeze) {
  const auto p = make_product("Bia", "lon");
  const auto w = make_warehouse(unique_name("Kho bia "));
  const auto c = customer(unique_name("Khách bia "));
  buy(p, w, 8, 10000);
  const auto created = sale(order(c, w, item(p, "lon", 5, 20000)));
  const auto id = str(created, "id");
  const auto no = str(created, "order_no");

  // A stale stamp is refused, naming the stored one at UTC+07:00.
  pool().query("UPDATE sale_orders SET updated_at = $1 WHERE id = $2", {kD1 + 3661, id});
  auto stale = put(id, R"({"note":"x","expected_updated_at":1})");
  EXPECT_EQ(stale.status, 409) << stale.body;
  EXPECT_EQ(error_of(stale), "Đơn " + no + " đã được người khác sửa lúc 08:01:01 01/01/2030 — tải lại đơn rồi sửa lại.");

  // A note-only edit with the stored stamp: lines, stock and commissions stay; the stamp grows.
  const auto before = order_print(id);
  auto noted = put(id, R"({"note":"giao chiều","expected_updated_at":)" + std::to_string(kD1 + 3661) + "}");
  ASSERT_EQ(noted.status, 200) << noted.body;
  EXPECT_EQ(str(data_of(noted), "note"), "giao chiều");
  EXPECT_TRUE(data_of(noted).find("fees")->is_null());
  EXPECT_EQ(data_of(noted).find("items")->size(), 1u);
  const auto after = order_print(id);
  EXPECT_EQ(after.lines, before.lines);
  EXPECT_EQ(after.movements, before.movements);
  EXPECT_EQ(after.commissions, before.commissions);
  EXPECT_GT(stamp_of(id), kD1 + 3661);
  // A stamp sent as text asks for no version check.
  EXPECT_EQ(put(id, R"({"note":"giao chiều","expected_updated_at":"1"})").status, 200);
  EXPECT_EQ(position(p, w).quantity, 3);

  // A clerk without the finance right gets the answer without cost figures.
  auto clerk = put(id, R"({"note":"giao sáng"})", clerk_token());
  ASSERT_EQ(clerk.status, 200) << clerk.body;
  EXPECT_TRUE(data_of(clerk).find("items")->as_array().at(0).find("cost_price")->is_null());
  auto owner_view = put(id, R"({"note":"giao sáng"})");
  EXPECT_EQ(num(data_of(owner_view).find("items")->as_array().at(0), "cost_price"), 10000);

  // Raising 5 to 8 with 3 left passes: the order's own stock is given back first.
  auto raised = put(id, R"({"items":[)" + item(p, "lon", 8, 20000) + "]}");
  ASSERT_EQ(raised.status, 200) << raised.body;
  EXPECT_EQ(num(data_of(raised), "total"), 160000);
  EXPECT_EQ(position(p, w).quantity, 0);
  expect_replayed(p, w);
  auto beyond = put(id, R"({"items":[)" + item(p, "lon", 9, 20000) + "]}");
  EXPECT_EQ(beyond.status, 400) << beyond.body;
  EXPECT_EQ(error_of(beyond), "Tồn kho không đủ: '" + code_of(p) + " - Bia' tại kho '" +
                                  pool().query("SELECT name FROM warehouses WHERE id = $1", {w})[0].str(0) +
                                  "'. Hiện có 8.00, cần 9.00 lon.");
  auto foreign_unit = put(id, R"({"items":[)" + item(p, "két", 1, 20000) + "]}");
  EXPECT_EQ(foreign_unit.status, 400);
  EXPECT_EQ(error_of(foreign_unit), "Đơn vị 'két' không thuộc hàng '" + code_of(p) + " - Bia'");
  EXPECT_EQ(position(p, w).quantity, 0);

  // Confirmed by the storekeeper: every edit is refused, a note-only one too.
  auto confirmed = api("POST", "/api/sales/" + id + "/confirm-warehouse", "", token());
  ASSERT_EQ(confirmed.status, 200) << confirmed.body;
  auto frozen = put(id, R"({"note":"muộn"})");
  EXPECT_EQ(frozen.status, 400);
  EXPECT_EQ(error_of(frozen), "Đơn đã được thủ kho xác nhận xuất kho — không thể sửa. Hàng đã đi khỏi kho.");
  auto gone = put("khong-co", R"({"note":"x"})");
  EXPECT_EQ(gone.status, 404);
  EXPECT_EQ(error_of(gone), "Đơn bán không tồn tại (có thể đã bị xoá)");
}

TEST(SaleEdits, PaidMoneyAndCustomerChange) {
  const auto p = make_product("Gạo", "bao");
  const auto w = make_warehouse(unique_name("Kho gạo "));
  const auto c = customer(unique_name("Khách gạo "));
  const auto other = customer(unique_name("Khách khác "));
  const auto cash = account(unique_name("Quỹ gạo "), 0);
  buy(p, w, 20, 100000);
  const auto paid_order = sale(order(c, w, item(p, "bao", 8, 275000),
                                     R"(,"paid":2200000,"payment_account_id":")" + cash + "\""));
  const auto id = str(paid_order, "id");
  const auto before = order_print(id);
  struct Case {
    std::string name, body;
    int status;
    std::string error;
  };
  const Case cases[] = {
      {"total below paid", R"({"items":[)" + item(p, "bao", 1, 275000) + "]}", 400,
       "Tổng đơn mới (275000) nhỏ hơn số đã thu (2200000). Huỷ/sửa phiếu thu trước khi giảm đơn."},
      {"paid lowered", R"({"paid":1000000})", 400,
       "Không giảm được số đã thanh toán (2200000đ) khi sửa đơn. Muốn giảm thì sửa hoặc xoá phiếu thu của đơn."},
      {"paid above total", R"({"paid":2300000})", 400, "Số đã thanh toán (2300000) vượt quá tổng đơn (2200000)."},
      {"customer with a receipt", R"({"customer_id":")" + other + "\"}", 409, ""},
      {"negative fee", R"({"fees":[{"label":"Ship","amount":-1}]})", 400, "Phí khác không được âm"},
      {"fee under paid", R"({"items":[)" + item(p, "bao", 7, 275000) + R"(],"fees":[{"label":"Ship","amount":1}]})",
       400, "Tổng đơn mới (1925001) nhỏ hơn số đã thu (2200000). Huỷ/sửa phiếu thu trước khi giảm đơn."},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    auto r = put(id, k.body);
    EXPECT_EQ(r.status, k.status) << r.body;
    if (!k.error.empty()) {
      EXPECT_EQ(error_of(r), k.error);
    }
  }
  auto blocked = put(id, R"({"customer_id":")" + other + "\"}");
  EXPECT_TRUE(has_ref(blocked, "receipt")) << blocked.body;
  EXPECT_NE(error_of(blocked).find("Không đổi được khách hàng của đơn đã có phiếu thu [PT-"), std::string::npos);
  EXPECT_EQ(order_print(id), before);
  expect_replayed(p, w);

  // A larger order, then more money: one extra receipt with its allocation.
  auto grown = put(id, R"({"items":[)" + item(p, "bao", 10, 275000) + "]}");
  ASSERT_EQ(grown.status, 200) << grown.body;
  EXPECT_EQ(str(data_of(grown), "status"), "partial");
  auto topped = put(id, R"({"paid":2750000,"payment_account_id":")" + cash + "\"}");
  ASSERT_EQ(topped.status, 200) << topped.body;
  EXPECT_EQ(str(data_of(topped), "status"), "paid");
  EXPECT_EQ(num(data_of(topped), "remaining"), 0);
  auto extra = pool().query("SELECT r.amount, r.receipt_type, a.amount FROM receipts r JOIN receipt_allocations a ON "
                            "a.receipt_id = r.id WHERE r.description = $1",
                            {"Thu bổ sung khi sửa đơn bán " + str(paid_order, "order_no")});
  ASSERT_EQ(extra.size(), 1u);
  EXPECT_EQ(extra[0].f64(0), 550000);
  EXPECT_EQ(extra[0].str(1), "customer");
  EXPECT_EQ(extra[0].f64(2), 550000);
  EXPECT_EQ(customer_debt(c), 0);
  // A lowering within 0.01 changes nothing.
  EXPECT_EQ(put(id, R"({"paid":2749999.995})").status, 200);

  // An unpaid order changes customer; an unknown new customer is refused.
  const auto unpaid = str(sale(order(c, w, item(p, "bao", 1, 1000))), "id");
  auto unknown = put(unpaid, R"({"customer_id":"khong-co"})");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(error_of(unknown), "Khách hàng mới không tồn tại hoặc đã ngừng giao dịch");
  auto moved = put(unpaid, R"({"customer_id":")" + other + R"(","fees":[{"label":"  ","amount":5000}]})");
  ASSERT_EQ(moved.status, 200) << moved.body;
  EXPECT_EQ(str(data_of(moved), "customer_id"), other);
  EXPECT_EQ(num(data_of(moved), "total"), 6000);
  EXPECT_EQ(pool().query("SELECT label FROM sale_order_fees WHERE sale_order_id = $1", {unpaid})[0].str(0), "Phí khác");
  EXPECT_EQ(customer_debt(other), 6000);
  // Deposit money on the order ties it to its customer even without a receipt.
  pool().query("UPDATE sale_orders SET deposit_applied = 0.02 WHERE id = $1", {unpaid});
  auto tied = put(unpaid, R"({"customer_id":")" + c + "\"}");
  EXPECT_EQ(tied.status, 400);
  EXPECT_EQ(error_of(tied), "Không đổi được khách hàng của đơn đã có phiếu thu hoặc đã trừ cọc (tiền đã gắn khách cũ). "
                            "Hãy xoá phiếu thu/huỷ cọc trước, hoặc xoá đơn và tạo lại.");
}

TEST(SaleEdits, LineRewriteKeepsWhatTheOrderHeld) {
  const auto p = make_product("Kem", "hộp", true);
  const std::string w_name = unique_name("Kho kem ");
  const auto w = make_warehouse(w_name);
  const std::string w2_name = unique_name("Kho kem phụ ");
  const auto w2 = make_warehouse(w2_name);
  const auto c = customer(unique_name("Khách kem "));
  buy(p, w, 10, 1000, "L1");
  buy(p, w, 10, 1000, "L2");
  buy(p, w2, 10, 1000, "L1");
  const auto now = unix_now();
  pool().query("UPDATE inventory SET expires_at = $1 WHERE product_id = $2", {now - 3 * kDay, p});
  const auto lot = [](const std::string& l) { return R"(,"lot_serial":")" + l + "\""; };
  const auto id = str(sale(order(c, w, item(p, "hộp", 2, 5000, lot("L1")), R"(,"confirm_expired_lot":true)")), "id");

  // The lot the order already sold from this position needs no second confirmation; a new one does.
  auto same_lot = put(id, R"({"items":[)" + item(p, "hộp", 3, 5000, lot(" L1 ")) + "]}");
  ASSERT_EQ(same_lot.status, 200) << same_lot.body;
  auto new_lot = put(id, R"({"items":[)" + item(p, "hộp", 3, 5000, lot("L2")) + "]}");
  EXPECT_EQ(new_lot.status, 409) << new_lot.body;
  EXPECT_EQ(str(parse_json(new_lot.body), "code"), "lot_expired");

  // Deactivated since the sale: the product stays on the pair the order held, nowhere else;
  // a stopped warehouse keeps its lines but takes no new pair.
  pool().query("UPDATE products SET is_active = FALSE WHERE id = $1", {p});
  pool().query("UPDATE warehouses SET is_active = FALSE WHERE id IN ($1, $2)", {w, w2});
  auto held = put(id, R"({"items":[)" + item(p, "hộp", 4, 5000, lot("L1")) + "]}");
  EXPECT_EQ(held.status, 200) << held.body;
  auto elsewhere = put(id, R"({"items":[)" + item(p, "hộp", 1, 5000, lot("L1") + R"(,"warehouse_id":")" + w2 + "\"") +
                               "]}");
  EXPECT_EQ(elsewhere.status, 404) << elsewhere.body;
  EXPECT_EQ(error_of(elsewhere), "Kho '" + w2_name + "' của dòng hàng không tồn tại hoặc đã ngừng sử dụng");
  const auto other = make_product("Kem que", "cây");
  auto new_product = put(id, R"({"items":[)" + item(p, "hộp", 1, 5000, lot("L1")) + "," + item(other, "cây", 1, 1) +
                                 "]}");
  EXPECT_EQ(new_product.status, 404) << new_product.body;
  EXPECT_EQ(error_of(new_product), "Kho '" + w_name + "' của dòng hàng không tồn tại hoặc đã ngừng sử dụng");
  auto unknown_header = put(id, R"({"warehouse_id":"khong-co","items":[)" + item(other, "cây", 1, 1) + "]}");
  EXPECT_EQ(unknown_header.status, 404) << unknown_header.body;
  EXPECT_EQ(error_of(unknown_header), "Kho '(kho không còn tồn tại)' của dòng hàng không tồn tại hoặc đã ngừng sử dụng");
  pool().query("UPDATE warehouses SET is_active = TRUE WHERE id = $1", {w2});
  elsewhere = put(id, R"({"items":[)" + item(p, "hộp", 1, 5000, lot("L1") + R"(,"warehouse_id":")" + w2 + "\"") + "]}");
  EXPECT_EQ(elsewhere.status, 404) << elsewhere.body;
  EXPECT_EQ(error_of(elsewhere), "Hàng hoá '" + code_of(p) + " - Kem' đã ngừng kinh doanh");
  pool().query("UPDATE products SET is_active = TRUE WHERE id = $1", {p});
  pool().query("UPDATE warehouses SET is_active = TRUE WHERE id = $1", {w});
  EXPECT_EQ(position(p, w, "L1").quantity, 6);
  expect_replayed(p, w, "L1");
  expect_replayed(p, w, "L2");
  expect_replayed(p, w2, "L1");

  // An order born of a consignment sale keeps its lines; its header may still change.
  const auto consign = new_ulid();
  pool().query("INSERT INTO consignment_outs (id, consign_no, consign_date, customer_id, warehouse_id, created_at) "
               "VALUES ($1, $1, 0, $2, $3, 0)",
               {consign, c, w});
  const std::string sale_no = unique_name("KG-");
  pool().query("INSERT INTO consignment_sales (id, sale_no, sale_date, consign_id, customer_id, "
               "generated_sale_order_id, created_at) VALUES ($1, $2, 0, $3, $4, $5, 0)",
               {new_ulid(), sale_no, consign, c, id});
  auto consigned = put(id, R"({"items":[)" + item(p, "hộp", 1, 5000, lot("L1")) + "]}");
  EXPECT_EQ(consigned.status, 409) << consigned.body;
  EXPECT_EQ(error_of(consigned).rfind("Đơn này sinh từ phiếu báo bán ký gửi " + sale_no + " ", 0), 0u);
  EXPECT_EQ(put(id, R"({"note":"ký gửi"})").status, 200);
}

TEST(SaleEdits, RewriteReusesItsHeldPricesAndMeetsTheCreditLimit) {
  const auto p = make_product("Xi măng", "bao");
  const auto w = make_warehouse(unique_name("Kho xi "));
  const auto c = customer(unique_name("Khách xi "), 1000000);
  buy(p, w, 100, 50000);
  // The deposit holds 10 bags at 60,000; the first order draws 5 of them and half its money.
  const auto held = deposit(c, 600000, {{p, "", 10, 60000}}, kD1 - 3 * kDay);
  const auto first = sale(order(c, w, item(p, "bao", 5, 90000)));
  const auto id = str(first, "id");
  ASSERT_EQ(num(first, "deposit_applied"), 300000);
  // What the order drew from the deposit is free again for its own new lines.
  auto grown = put(id, R"({"items":[)" + item(p, "bao", 10, 90000) + "]}");
  ASSERT_EQ(grown.status, 200) << grown.body;
  EXPECT_EQ(num(data_of(grown), "total"), 600000);
  EXPECT_EQ(num(data_of(grown), "paid"), 300000);
  EXPECT_EQ(deposit_state(held).remaining, 300000);
  auto beyond = put(id, R"({"items":[)" + item(p, "bao", 20, 90000) + "]}");
  EXPECT_EQ(beyond.status, 409) << beyond.body;
  EXPECT_EQ(str(parse_json(beyond.body), "code"), "credit_limit_exceeded");
  EXPECT_EQ(num(data_of(api("GET", "/api/sales/" + id, "", token())), "total"), 600000);
  expect_replayed(p, w);
}

TEST(SaleEdits, HeaderEditMovesCommissionsAndPrices) {
  const auto p = make_product("Máy lọc", "cái");
  const auto w = make_warehouse(unique_name("Kho máy lọc "));
  const auto c = customer(unique_name("Khách máy lọc "));
  const auto other = customer(unique_name("Khách máy lọc mới "));
  buy(p, w, 10, 100000);
  pool().query("INSERT INTO product_commissions (id, product_id, commission_type, value, valid_from, valid_to, "
               "created_at, target_type, target_id) VALUES ($1, NULL, 'pct', 2, $2, $3, 0, 'product', $4)",
               {new_ulid(), kD1 - 5 * kDay, kD1 + 5 * kDay, p});
  const auto seller = create_user(unique_name("nv.loc"), "sales");
  const auto id = str(sale(order(c, w, item(p, "cái", 1, 500000), R"(,"employee_id":")" + owner().id + "\"")), "id");
  auto commission = [&] {
    return pool().query("SELECT COALESCE(SUM(amount), 0)::float8, MIN(employee_id) FROM sale_commissions WHERE "
                        "sale_order_id = $1",
                        {id});
  };
  ASSERT_EQ(commission()[0].f64(0), 10000);
  auto moved = put(id, R"({"employee_id":")" + seller.id + R"(","customer_id":")" + other + "\"}");
  ASSERT_EQ(moved.status, 200) << moved.body;
  EXPECT_EQ(commission()[0].str(1), seller.id);
  EXPECT_EQ(commission()[0].f64(0), 10000);
  auto late = put(id, R"({"order_date":)" + std::to_string(kD1 + 10 * kDay) + "}");
  ASSERT_EQ(late.status, 200) << late.body;
  EXPECT_EQ(commission()[0].f64(0), 0);  // the rule had ended by the new date
  auto price = pool().query("SELECT customer_id, txn_date FROM price_history WHERE sale_order_id = $1", {id});
  ASSERT_EQ(price.size(), 1u);
  EXPECT_EQ(price[0].str(0), other);
  EXPECT_EQ(price[0].i64(1), kD1 + 10 * kDay);
  auto unknown = put(id, R"({"employee_id":"khong-co"})");
  EXPECT_EQ(unknown.status, 400);
  EXPECT_EQ(error_of(unknown), "Nhân viên không tồn tại");
}

TEST(SaleEdits, MovingTheDateAcrossAPurchaseReprices) {
  const auto p = make_product("Dầu", "can");
  const auto w = make_warehouse(unique_name("Kho dầu "));
  const auto c = customer(unique_name("Khách dầu "));
  buy(p, w, 10, 100, "", kD1 - 2 * kDay);
  buy(p, w, 10, 200, "", kD1 + kDay);
  const auto id = str(sale(order(c, w, item(p, "can", 5, 500))), "id");
  EXPECT_NEAR(position(p, w).avg_cost, 166.6667, 1e-3);
  expect_replayed(p, w);
  auto moved = put(id, R"({"order_date":)" + std::to_string(kD1 + 2 * kDay) + "}");
  ASSERT_EQ(moved.status, 200) << moved.body;
  EXPECT_EQ(position(p, w).avg_cost, 150);
  EXPECT_EQ(position(p, w).quantity, 15);
  expect_replayed(p, w);

  // A closed month is judged on both dates: neither into it nor out of it, nor a delete.
  pool().query("INSERT INTO period_locks (id, period_year, period_month, locked_at) VALUES ($1, 2030, 3, 1)",
               {new_ulid()});
  const std::string closed = "Kỳ 03/2030 đã khoá sổ — không tạo/sửa/xoá được chứng từ có ngày trong kỳ này. Vào Hệ "
                             "thống › Khoá sổ để mở khoá kỳ (chỉ admin/chủ cửa hàng).";
  auto into = put(id, R"({"order_date":)" + std::to_string(kD1 + 60 * kDay) + "}");
  EXPECT_EQ(into.status, 400);
  EXPECT_EQ(error_of(into), closed);
  pool().query("UPDATE sale_orders SET order_date = $1 WHERE id = $2", {kD1 + 60 * kDay, id});
  auto out_of = put(id, R"({"order_date":)" + std::to_string(kD1) + "}");
  EXPECT_EQ(error_of(out_of), closed);
  EXPECT_EQ(error_of(remove(id)), closed);
  pool().query("DELETE FROM period_locks WHERE period_year = 2030 AND period_month = 3");
}

TEST(SaleEdits, DeletionUndoesStockDepositsAndLinks) {
  const auto p = make_product("Sơn", "thùng");
  const auto w = make_warehouse(unique_name("Kho sơn "));
  const auto c = customer(unique_name("Khách sơn "));
  const auto cash = account(unique_name("Quỹ sơn "), 0);
  buy(p, w, 10, 100, "", kD1 - 2 * kDay);
  buy(p, w, 10, 200, "", kD1 + kDay);

  const auto receipted = str(sale(order(c, w, item(p, "thùng", 1, 1000),
                                        R"(,"paid":1000,"payment_account_id":")" + cash + "\"")),
                             "id");
  auto paid_refusal = remove(receipted);
  EXPECT_EQ(paid_refusal.status, 409) << paid_refusal.body;
  EXPECT_EQ(str(parse_json(paid_refusal.body), "code"), "blocked_by_docs");
  EXPECT_TRUE(has_ref(paid_refusal, "receipt"));

  const auto returned = str(sale(order(c, w, item(p, "thùng", 1, 1000))), "id");
  pool().query("INSERT INTO sale_returns (id, return_no, return_date, sale_order_id, customer_id, warehouse_id, "
               "created_at) VALUES ($1, $2, $3, $4, $5, $6, $3)",
               {new_ulid(), unique_name("TH-"), kD1, returned, c, w});
  auto return_refusal = remove(returned);
  EXPECT_EQ(return_refusal.status, 409) << return_refusal.body;
  EXPECT_TRUE(has_ref(return_refusal, "sale_return")) << return_refusal.body;
  EXPECT_EQ(error_of(return_refusal).rfind("Đơn đã có 1 phiếu trả hàng ([TH-", 0), 0u) << error_of(return_refusal);
  auto line_refusal = put(returned, R"({"items":[)" + item(p, "thùng", 2, 1000) + "]}");
  EXPECT_EQ(line_refusal.status, 409) << line_refusal.body;

  // An unpaid order goes with its stock; the average is the ledger's without it.
  const auto before = position(p, w);
  const auto plain = str(sale(order(c, w, item(p, "thùng", 4, 1000))), "id");
  auto deleted = remove(plain);
  ASSERT_EQ(deleted.status, 200) << deleted.body;
  EXPECT_EQ(deleted.body, R"({"message":"Đã xoá"})");
  EXPECT_EQ(position(p, w).quantity, before.quantity);
  EXPECT_NEAR(position(p, w).avg_cost, before.avg_cost, 1e-9);
  expect_replayed(p, w);
  EXPECT_EQ(api("GET", "/api/sales/" + plain, "", token()).status, 404);
  auto again = remove(plain);
  EXPECT_EQ(again.status, 404);
  EXPECT_EQ(error_of(again), "Đơn bán không tồn tại (có thể đã bị xoá)");
  EXPECT_EQ(pool().query("SELECT COUNT(*) FROM price_history WHERE sale_order_id = $1", {plain})[0].i64(0), 0);

  // Paid only by a deposit: the deposit is active again with its money.
  const auto dc = customer(unique_name("Khách cọc sơn "));
  const auto held = deposit(dc, 3000, {{p, "", 0, 0}}, kD1 - 3 * kDay);
  const auto by_deposit = sale(order(dc, w, item(p, "thùng", 3, 1000)));
  ASSERT_EQ(num(by_deposit, "deposit_applied"), 3000);
  ASSERT_EQ(deposit_state(held).status, "completed");
  auto undone = remove(str(by_deposit, "id"));
  ASSERT_EQ(undone.status, 200) << undone.body;
  EXPECT_EQ(deposit_state(held).status, "active");
  EXPECT_EQ(deposit_state(held).remaining, 3000);

  // Confirmed: refused until the confirmation is taken back.
  const auto shipped = str(sale(order(c, w, item(p, "thùng", 1, 1000))), "id");
  ASSERT_EQ(api("POST", "/api/sales/" + shipped + "/confirm-warehouse", "", token()).status, 200);
  auto left = remove(shipped);
  EXPECT_EQ(left.status, 400);
  EXPECT_EQ(error_of(left), "Đơn đã xác nhận xuất kho — không thể xoá. Hàng đã đi khỏi kho.");
  ASSERT_EQ(api("POST", "/api/sales/" + shipped + "/unconfirm-warehouse", "", token()).status, 200);
  EXPECT_EQ(remove(shipped).status, 200);
  expect_replayed(p, w);
}

TEST(SaleEdits, WarehouseConfirmation) {
  const auto p = make_product("Ghế", "cái");
  const auto w = make_warehouse(unique_name("Kho ghế "));
  const auto c = customer(unique_name("Khách ghế "));
  buy(p, w, 5, 100);
  const auto id = str(sale(order(c, w, item(p, "cái", 1, 500))), "id");
  const auto at = unix_now();
  auto stamped = api("POST", "/api/sales/" + id + "/confirm-warehouse", "", token());
  ASSERT_EQ(stamped.status, 200) << stamped.body;
  EXPECT_GE(num(data_of(stamped), "confirmed_at"), at);
  auto shown = data_of(api("GET", "/api/sales/" + id, "", token()));
  EXPECT_EQ(num(shown, "warehouse_confirmed_at"), num(data_of(stamped), "confirmed_at"));
  EXPECT_EQ(str(shown, "warehouse_confirmed_by"), owner().id);

  // The route lets a keeper in who may add, but taking a confirmation back needs the right itself.
  pool().query("INSERT INTO role_permissions(role, feature, allowed, can_add, can_edit, can_delete, updated_at) VALUES "
               "('deputy_manager', 'warehouse.confirm', FALSE, TRUE, FALSE, FALSE, 0) ON CONFLICT (role, feature) DO "
               "UPDATE SET allowed = FALSE, can_add = TRUE");
  const auto keeper = sign_in(create_user(unique_name("pho.kho"), "deputy_manager"));
  auto refused = api("POST", "/api/sales/" + id + "/unconfirm-warehouse", "", keeper.access_token);
  EXPECT_EQ(refused.status, 403) << refused.body;
  EXPECT_EQ(error_of(refused), "Cần quyền \"Xác nhận xuất kho\" mới huỷ xác nhận xuất kho được.");
  EXPECT_FALSE(data_of(api("GET", "/api/sales/" + id, "", token())).find("warehouse_confirmed_at")->is_null());

  auto cleared = api("POST", "/api/sales/" + id + "/unconfirm-warehouse", "", token());
  ASSERT_EQ(cleared.status, 200) << cleared.body;
  EXPECT_EQ(cleared.body, R"({"data":{"unconfirmed":true}})");
  shown = data_of(api("GET", "/api/sales/" + id, "", token()));
  EXPECT_TRUE(shown.find("warehouse_confirmed_at")->is_null());
  EXPECT_TRUE(shown.find("warehouse_confirmed_by")->is_null());
  for (const char* action : {"confirm-warehouse", "unconfirm-warehouse"}) {
    auto unknown = api("POST", std::string("/api/sales/khong-co/") + action, "", token());
    EXPECT_EQ(unknown.status, 404) << action;
    EXPECT_EQ(error_of(unknown), "Không tìm thấy đơn bán");
  }
}

TEST(SaleEdits, EditRacingDeleteLeavesACleanLedger) {
  const auto p = make_product("Đèn", "bộ");
  const auto w = make_warehouse(unique_name("Kho đèn "));
  const auto c = customer(unique_name("Khách đèn "));
  buy(p, w, 100, 1000, "", kD1 - 2 * kDay);
  buy(p, w, 100, 3000, "", kD1 + kDay);
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    const auto id = str(sale(order(c, w, item(p, "bộ", 5, 5000))), "id");
    HttpResult edited, deleted;
    std::thread a([&] { edited = put(id, R"({"items":[)" + item(p, "bộ", 9, 5000) + "]}"); });
    std::thread b([&] { deleted = remove(id); });
    a.join();
    b.join();
    EXPECT_EQ(deleted.status, 200) << deleted.body;
    // The edit either ran first or met the order gone.
    EXPECT_TRUE(edited.status == 200 || edited.status == 404) << edited.body;
    if (edited.status == 404) {
      EXPECT_NE(error_of(edited).find("Đơn bán"), std::string::npos) << edited.body;
    }
    EXPECT_EQ(position(p, w).quantity, 200);
    expect_replayed(p, w);
  }
}

// A new sale holds its customer's order lock while it locks that customer's open orders. An edit
// that waits for the same lock must not hold its order's row meanwhile, or the two wait on each
// other until the database breaks the cycle a second later and one of them fails.
TEST(SaleEdits, AnEditWaitingForItsCustomerHoldsNoOrderRow) {
  const auto p = make_product("Nến", "hộp");
  const auto w = make_warehouse(unique_name("Kho nến "));
  const auto c = customer(unique_name("Khách nến "));
  buy(p, w, 10, 1000);
  const auto id = str(sale(order(c, w, item(p, "hộp", 2, 5000))), "id");

  db::AllowSecondAcquisition on_purpose;  // this thread plays the other session
  HttpResult edited;
  std::thread editor;
  {
    auto tx = pool().begin();
    debt::lock_customer_orders(tx, c);
    editor = std::thread([&] { edited = put(id, R"({"note":"chờ khách"})"); });
    bool waiting = false;
    for (int i = 0; i < 250 && !waiting; ++i) {
      waiting =
          pool().query("SELECT COUNT(*) FROM pg_locks WHERE locktype = 'advisory' AND NOT granted")[0].i64(0) > 0;
      if (!waiting) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(waiting);
    // What the new sale would lock next is free. Either way the scope's end lets the edit go on.
    bool row_free = true;
    try {
      tx.exec("SELECT id FROM sale_orders WHERE id = $1 FOR UPDATE NOWAIT", {id});
    } catch (const std::exception&) {
      row_free = false;
    }
    EXPECT_TRUE(row_free) << "the waiting edit holds the order's row";
  }
  editor.join();
  EXPECT_EQ(edited.status, 200) << edited.body;
  EXPECT_EQ(str(data_of(edited), "note"), "chờ khách");
}

// A receipt settles its customer's open orders oldest first, and a sale edit ends by applying
// the customer's credit to the same open orders while it holds its own order's row: both take
// the customer's order lock first, so they queue and none is answered as a deadlock.
TEST(SaleEdits, ReceiptsBesideEditsOfOneCustomerQueueWithoutDeadlock) {
  const auto p = make_product("Bút chì", "hộp");
  const auto w = make_warehouse(unique_name("Kho bút "));
  const auto c = customer(unique_name("Khách bút "));
  const auto cash = account(unique_name("Quỹ bút "), 0);
  buy(p, w, 20, 1000);
  std::vector<std::string> orders;
  for (int i = 0; i < 10; ++i)
    orders.push_back(str(sale(order(c, w, item(p, "hộp", 1, 100000), R"(,"order_date":)" + std::to_string(kD1 + i) )),
                         "id"));
  const std::string receipt = R"({"account_id":")" + cash + R"(","entity_id":")" + c + R"(","amount":500})";
  // A hundred receipts and a hundred edits, four at a time: fewer than the server's write
  // workers, so none waits in the write queue (whose 30 s wait, behind twenty writes of one
  // customer on two busy cores, once ran out before any lock-order fault could show), while
  // each round still sets two receipts against two edits of the customer's orders.
  constexpr int kPairs = 2;
  std::vector<HttpResult> answers(2 * kPairs);
  for (int round = 0; round < 100 / kPairs; ++round) {
    {
      std::vector<std::jthread> writers;
      for (int i = 0; i < kPairs; ++i) {
        writers.emplace_back([&, i] { answers[2 * i] = api("POST", "/api/receipts", receipt, token()); });
        writers.emplace_back([&, i, round] {
          answers[2 * i + 1] = put(orders[(kPairs * round + i) % orders.size()],
                                   R"({"note":"vòng )" + std::to_string(round) + R"("})");
        });
      }
    }
    for (std::size_t i = 0; i < answers.size(); ++i)
      EXPECT_EQ(answers[i].status, 200) << "round " << round << (i % 2 ? ", edit: " : ", receipt: ") << answers[i].body;
  }
  // Every receipt settled the oldest order, and every order is still open.
  EXPECT_NEAR(pool().query("SELECT paid::float8 FROM sale_orders WHERE id = $1", {orders[0]})[0].f64(0), 50000, 0.5);
  EXPECT_EQ(pool().query("SELECT COUNT(*) FROM sale_orders WHERE customer_id = $1 AND remaining > 0.01", {c})[0].i64(0), 10);
}

}  // namespace
}  // namespace korvani::test::sale_edits_test
