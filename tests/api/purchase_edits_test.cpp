// Purchase orders after the goods arrived, over real HTTP against the real database: header
// and line edits with their stock, the extra payment, deletion, the VAT-method change and the
// consumption of inbound lots. Every refusal leaves order, lines, stock and money as they were;
// after every save each touched position equals a replay of its ledger.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "api/purchase_support.h"
#include "api/stock_support.h"
#include "server/ids.h"

namespace korvani::test::purchase_edits_test {
using purchasing::account;
using purchasing::item;
using purchasing::order;
using purchasing::supplier;
namespace {

KORVANI_LIVE_SERVER();

// Dates are sent as Unix seconds, so adding or subtracting kDay shifts an order or a sale by
// exactly one day.
constexpr std::int64_t kDay = 86400;
constexpr std::int64_t kD1 = 1893456000;  // 2030-01-01

// The fragment starts with a comma because it is appended after other fields. To use it as a whole
// body, the tests replace that first character with "{" and add the closing brace.
std::string dated(std::int64_t date) { return R"(,"order_date":)" + std::to_string(date); }

// The default token is the owner's. Pass clerk_token() to send the same edit as staff.
HttpResult put(const std::string& id, const std::string& body, const std::string& t = token()) {
  return api("PUT", "/api/purchases/" + id, body, t);
}

// A purchase order through POST /api/purchases; gives its answer.
json::Value buy(const std::string& body) {
  auto r = api("POST", "/api/purchases", body, token());
  // EXPECT rather than ASSERT, since ASSERT returns without a value and does not compile in a
  // function that gives a result. A refused purchase is reported here and the test runs on with
  // whatever the answer held.
  EXPECT_EQ(r.status, 200) << r.body;
  return data_of(r);
}

// Written straight into the table. The fresh id also serves as the code, so repeated calls do not
// collide.
std::string customer() {
  auto id = new_ulid();
  pool().query("INSERT INTO customers (id, code, name, created_at, updated_at) VALUES ($1, $1, 'Khách', 0, 0)", {id});
  return id;
}

// A sale of `qty` base units through POST /api/sales; gives its id.
std::string sell(const std::string& product, const std::string& warehouse, double qty, std::int64_t date,
                 const std::string& lot = "") {
  // Created on the first sale and shared by every later sale of the run, so the sales of different
  // tests have the same customer.
  static const std::string buyer = customer();
  // An empty lot leaves the field out of the request altogether instead of sending an empty text.
  const std::string lot_field = lot.empty() ? "" : R"(,"lot_serial":")" + lot + "\"";
  auto r = api("POST", "/api/sales",
               R"({"customer_id":")" + buyer + R"(","warehouse_id":")" + warehouse + R"(","order_date":)" +
                   std::to_string(date) + R"(,"items":[{"product_id":")" + product + R"(","unit":"","quantity":)" +
                   num_text(qty) + R"(,"unit_price":150000)" + lot_field + "}]}",
               token());
  EXPECT_EQ(r.status, 200) << r.body;
  return str(data_of(r), "id");
}

// A purchase return written as a row, as the returns documents will write it.
std::string purchase_return(const std::string& order_id, double total) {
  // Supplier and warehouse are copied from the order, so the order must exist before a return can
  // be written for it.
  auto order = pool().query("SELECT supplier_id, warehouse_id FROM purchase_orders WHERE id = $1", {order_id});
  const auto id = new_ulid();
  // Only the header row is written: no return lines and no stock movements. The number is "TH-"
  // plus the returned id, which lets callers build the exact text of a refusal. A total of 0 is
  // enough where the mere existence of a return matters.
  pool().query("INSERT INTO purchase_returns (id, return_no, return_date, purchase_order_id, supplier_id, "
               "warehouse_id, total, created_at) VALUES ($1, $2, $3, $4, $5, $6, $7, 0)",
               {id, "TH-" + id, kD1, order_id, order[0].str(0), order[0].str(1), total});
  return id;
}

// Read through the API rather than from a table, so it checks the figure that users of the
// supplier endpoint get.
double supplier_debt(const std::string& sup) {
  return num(data_of(api("GET", "/api/suppliers/" + sup, "", token())), "current_debt");
}

// What a refused edit must leave as it was: the order row, its lines and movements, stock and money.
std::string order_state(const std::string& id) {
  // Lines and movements are aggregated in id order, so two snapshots of unchanged rows compare
  // equal as text. Stock, payments and document counters are taken over the whole database: a
  // stray voucher or a used-up number shows even if it is not tied to this order, but so does any
  // other write made between two snapshots.
  auto r = pool().query(
      "SELECT row_to_json(o)::text, (SELECT COALESCE(json_agg(i ORDER BY i.id)::text, '') FROM purchase_order_items i "
      "WHERE i.purchase_order_id = o.id), (SELECT COALESCE(json_agg(m ORDER BY m.id)::text, '') FROM "
      "inventory_movements m WHERE m.ref_id = o.id), (SELECT COALESCE(SUM(quantity), 0)::text FROM inventory), (SELECT "
      "COUNT(*)::text FROM payments), (SELECT COALESCE(SUM(n), 0)::text FROM doc_counters) FROM purchase_orders o "
      "WHERE o.id = $1",
      {id});
  if (r.empty()) return "gone";
  return r[0].str(0) + r[0].str(1) + r[0].str(2) + "|" + r[0].str(3) + "|" + r[0].str(4) + "|" + r[0].str(5);
}

// Reads the first purchase movement, so it fits orders that booked exactly one. The cost is per
// base unit, whatever unit the line was bought in.
double movement_cost(const std::string& order_id) {
  return pool().query("SELECT unit_cost FROM inventory_movements WHERE ref_type = 'purchase' AND ref_id = $1",
                      {order_id})[0]
      .f64(0);
}

// Both switches are needed to let stock go below zero under a purchase: with allow_negative_stock
// alone, edits of a sold purchase are still refused. Tests hold this in a block of its own, and
// the destructor clears both settings at the end of that block, also when a failed ASSERT leaves
// the test early.
struct NegativeStockAllowed {
  NegativeStockAllowed() {
    set_setting("allow_negative_stock", "true");
    set_setting("chan_sua_xoa_don_mua_da_ban", "false");
  }
  ~NegativeStockAllowed() {
    set_setting("allow_negative_stock", std::nullopt);
    set_setting("chan_sua_xoa_don_mua_da_ban", std::nullopt);
  }
};

// Edits that send no items: the lines stay, while fees, totals, inbound costs and the version
// stamp are worked out again. The same order is carried through the whole test, so each step
// builds on the fees and the note saved before it.
TEST(PurchaseEdits, HeaderModeFeesTotalsAndVersions) {
  const auto p = make_product("Nước ngọt", "chai");
  add_unit(p, "thùng", 12);
  const auto w = make_warehouse(unique_name("Kho nước "));
  const auto s = supplier(unique_name("NCC nước "));
  auto created = buy(order(s, w, item(p, "thùng", 10, 120000, R"(,"vat_pct":10)"), R"(,"extra_fee_1":60000)"));
  const auto id = str(created, "id");
  // 10 thùng of 12 are 120 chai. Goods of 1,200,000 plus the fee of 60,000 make 1,260,000, and
  // divided by 120 that gives 10,500 each. The 10 % VAT is not part of the cost.
  EXPECT_EQ(movement_cost(id), 10500);

  auto r = put(id, R"({"extra_fee_1":0})");
  ASSERT_EQ(r.status, 200) << r.body;
  auto edited = data_of(r);
  // 1,200,000 of goods plus 120,000 VAT, now without the fee. The total includes VAT although the
  // cost does not.
  EXPECT_EQ(num(edited, "total"), 1320000);
  EXPECT_EQ(num(edited, "extra_fee_1"), 0);
  EXPECT_EQ(edited.find("items")->size(), 1u);
  EXPECT_EQ(edited.find("multi_warehouse"), nullptr);
  // Without the fee the cost falls to 1,200,000 / 120 = 10,000. The movement is restamped and the
  // position's average has to follow it.
  EXPECT_EQ(movement_cost(id), 10000);
  EXPECT_EQ(position(p, w).avg_cost, 10000);
  expect_replayed(p, w);

  // A fee change within 0.004 leaves the inbound costs alone; one of 0.005 restamps them. The
  // marker cost shows whether the restamp ran.
  struct FeeCase {
    double fee;
    bool restamped;
  };
  // The order of the cases matters: each change is measured from the fee already saved. The first
  // goes from 0 to 0.004, the second from 0.004 to 0.009, which is a step of 0.005.
  for (const auto& c : {FeeCase{0.004, false}, FeeCase{0.009, true}}) {
    SCOPED_TRACE(c.fee);
    // A cost of 1 cannot come out of this order's real figures, so finding it after the edit means
    // that the movements were not touched.
    pool().query("UPDATE inventory_movements SET unit_cost = 1 WHERE ref_id = $1", {id});
    auto f = put(id, R"({"extra_fee_2":)" + num_text(c.fee) + "}");
    ASSERT_EQ(f.status, 200) << f.body;
    EXPECT_EQ(movement_cost(id) != 1, c.restamped);
  }
  // Compared only after the loop, because the first case leaves the marker cost in the ledger and
  // the second one replaces it with the real cost.
  expect_replayed(p, w);

  // Versions: a stale stamp is refused; two saves in one second still get increasing stamps.
  const auto u0 = static_cast<std::int64_t>(num(data_of(put(id, "{}")), "updated_at"));
  auto stale = put(id, R"({"note":"x","expected_updated_at":)" + std::to_string(u0 - 1) + "}");
  EXPECT_EQ(stale.status, 409);
  EXPECT_EQ(error_of(stale), "Đơn đã được người khác sửa, tải lại");
  auto first = put(id, R"({"note":"một","expected_updated_at":)" + std::to_string(u0) + "}");
  ASSERT_EQ(first.status, 200) << first.body;
  const auto u1 = static_cast<std::int64_t>(num(data_of(first), "updated_at"));
  // The stamp is sent with a fraction, u1 + 0.7, and must still be accepted as matching u1.
  auto second = put(id, R"({"note":"hai","expected_updated_at":)" + std::to_string(u1) + ".7}");
  ASSERT_EQ(second.status, 200) << second.body;
  EXPECT_GT(u1, u0);
  // Strictly greater even if both saves fall in the same second. With equal stamps a client
  // holding the older version would pass the stale check.
  EXPECT_GT(num(data_of(second), "updated_at"), u1);
  EXPECT_EQ(str(data_of(second), "note"), "hai");

  struct Refusal {
    std::string name, id, body;
    int status;
    std::string error_prefix;
  };
  const Refusal refusals[] = {
      {"fractional date", id, R"({"order_date":1.5})", 400, "Dữ liệu đơn mua không hợp lệ: "},
      {"paid as text", id, R"({"paid":"5"})", 400, "Dữ liệu đơn mua không hợp lệ: "},
      {"confirmation as a number", id, R"({"confirm_over_limit":1})", 400, "Dữ liệu đơn mua không hợp lệ: "},
      {"line without a price", id, R"({"items":[{"product_id":"x","unit":"","quantity":1}]})", 400,
       "Dữ liệu đơn mua không hợp lệ: "},
      {"negative fee", id, R"({"extra_fee_3":-1})", 400, "Phí khác không được âm"},
      {"unknown order", "khong-co", "{}", 404, "Không tìm thấy đơn mua"},
      {"no lines", id, R"({"items":[]})", 400, "Đơn mua phải có ít nhất một dòng hàng"},
  };
  // One snapshot covers the whole table of refusals. It is compared after the loop, so a single
  // partial write in any of the cases is enough to fail.
  const auto before = order_state(id);
  for (const auto& c : refusals) {
    SCOPED_TRACE(c.name);
    auto f = put(c.id, c.body);
    EXPECT_EQ(f.status, c.status) << f.body;
    // rfind with position 0 gives 0 exactly when the text starts with the prefix. What follows the
    // prefix is left unchecked.
    EXPECT_EQ(error_of(f).rfind(c.error_prefix, 0), 0u) << error_of(f);
  }
  EXPECT_EQ(order_state(id), before);
  // Keys that name no field are passed over, and a null is no change.
  auto unknown = put(id, R"({"khac":[1,{"a":2}],"note":null,"supplier_invoice_no":"HD-1"})");
  ASSERT_EQ(unknown.status, 200) << unknown.body;
  // The null note leaves "hai" from the version checks in place, while the invoice number in the
  // same body is saved.
  EXPECT_EQ(str(data_of(unknown), "note"), "hai");
  EXPECT_EQ(str(data_of(unknown), "supplier_invoice_no"), "HD-1");

  // A lower total than what was paid is refused.
  const auto cash = account(unique_name("Quỹ sửa "), "cash", 10000000);
  auto paid = buy(order(s, w, item(p, "chai", 1, 1000000),
                        R"(,"extra_fee_1":100000,"paid":1100000,"payment_account_id":")" + cash + "\""));
  const auto paid_id = str(paid, "id");
  const auto paid_before = order_state(paid_id);
  // The order was paid in full: 1,000,000 of goods plus 100,000 fee. Dropping the fee would leave
  // 1,000,000 against 1,100,000 already paid.
  auto lower = put(paid_id, R"({"extra_fee_1":0})");
  EXPECT_EQ(lower.status, 400);
  EXPECT_EQ(error_of(lower),
            "Tổng đơn mới (1.000.000 ₫) nhỏ hơn số đã chi (1.100.000 ₫). Huỷ/sửa phiếu chi trước khi giảm đơn.");
  EXPECT_EQ(order_state(paid_id), paid_before);

  // Returned goods come off the header total.
  purchase_return(id, 320000);
  // An edit that names no field still works out the total again, and that is how the return just
  // written gets into it.
  auto net = put(id, "{}");
  ASSERT_EQ(net.status, 200) << net.body;
  // 1,320,000 plus the 0.009 left in extra_fee_2 by the fee cases, minus the 320,000 returned.
  // Compared with a tolerance because 0.009 has no exact binary form.
  EXPECT_NEAR(num(data_of(net), "total"), 1000000.009, 1e-6);
}

// Money on an existing order. The paid field is the new sum paid, not an increment, so an edit
// writes a voucher for the difference. Once money or documents hang on the order, its supplier is
// fixed, because the debt was booked against that supplier.
TEST(PurchaseEdits, ExtraPaymentAndSupplierChange) {
  const auto p = make_product("Bàn", "cái");
  const auto w = make_warehouse(unique_name("Kho bàn "));
  const auto s = supplier(unique_name("NCC bàn "));
  const auto cash = account(unique_name("Quỹ bàn "), "cash", 5000000);
  auto created = buy(order(s, w, item(p, "cái", 10, 100000)));
  const auto id = str(created, "id");
  const auto no = str(created, "order_no");

  auto r = put(id, R"({"paid":400000,"payment_account_id":")" + cash + "\"}");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(str(data_of(r), "status"), "partial");
  EXPECT_EQ(num(data_of(r), "paid"), 400000);
  EXPECT_EQ(num(data_of(r), "remaining"), 600000);
  // The subselect sums the voucher's allocations to this order, which shows that the payment is
  // not merely recorded but settles the order in full.
  auto vouchers = pool().query(
      "SELECT p.description, p.amount, p.account_id, (SELECT SUM(amount) FROM payment_allocations a WHERE "
      "a.payment_id = p.id AND a.purchase_order_id = $1) FROM payments p WHERE p.purchase_order_id = $1",
      {id});
  ASSERT_EQ(vouchers.size(), 1u);
  EXPECT_EQ(vouchers[0].str(0), "Chi bổ sung khi sửa đơn mua " + no);
  EXPECT_EQ(vouchers[0].f64(1), 400000);
  EXPECT_EQ(vouchers[0].str(2), cash);
  EXPECT_EQ(vouchers[0].f64(3), 400000);
  // 1,000,000 for ten pieces less the 400,000 just paid.
  EXPECT_EQ(supplier_debt(s), 600000);

  // The same amount again, or within 0.01 of it, writes nothing.
  auto money = [] {
    // Payment count and counter sum in one text. The counters show a voucher number that was drawn
    // without a voucher being kept.
    return pool().query("SELECT (SELECT COUNT(*) FROM payments)::TEXT || '/' || (SELECT COALESCE(SUM(n), 0) FROM "
                        "doc_counters)::TEXT")[0].str(0);
  };
  const auto settled = money();
  // The two odd amounts differ from 400,000 by 0.005, inside the tolerance of 0.01. No payment
  // account is sent, and none is needed as no voucher is written.
  for (const std::string same : {"400000", "400000.005", "399999.995"}) {
    auto again = put(id, R"({"paid":)" + same + "}");
    ASSERT_EQ(again.status, 200) << same << again.body;
    // The stored sum stays at 400,000 and does not take over the slightly different amount that
    // was sent.
    EXPECT_EQ(num(data_of(again), "paid"), 400000) << same;
    EXPECT_EQ(money(), settled) << same;
  }

  const auto other = supplier(unique_name("NCC mới "));
  struct Refusal {
    std::string name, body;
    int status;
    std::string error;
  };
  // The supplier case has no expected text here because its message contains the voucher number;
  // it is sent again below and checked in detail.
  const Refusal refusals[] = {
      {"lowering", R"({"paid":300000})", 400,
       "Không giảm được số đã thanh toán (400.000 ₫) khi sửa đơn. Muốn giảm thì sửa hoặc xoá phiếu chi của đơn."},
      {"above the total", R"({"paid":1000011,"payment_account_id":")" + cash + "\"}", 400,
       "Số tiền thanh toán (1.000.011 ₫) vượt quá tổng đơn (1.000.000 ₫)."},
      {"supplier of a paid order", R"({"supplier_id":")" + other + "\"}", 409, ""},
  };
  const auto before = order_state(id);
  for (const auto& c : refusals) {
    SCOPED_TRACE(c.name);
    auto f = put(id, c.body);
    EXPECT_EQ(f.status, c.status) << f.body;
    if (!c.error.empty()) {
      EXPECT_EQ(error_of(f), c.error);
    }
  }
  EXPECT_EQ(order_state(id), before);
  auto blocked = parse_json(put(id, R"({"supplier_id":")" + other + "\"}").body);
  EXPECT_EQ(str(blocked, "code"), "blocked_by_docs");
  const auto pc = pool().query("SELECT payment_no FROM payments WHERE purchase_order_id = $1", {id})[0].str(0);
  EXPECT_NE(str(blocked, "error").find("phiếu chi [" + pc + "]"), std::string::npos) << str(blocked, "error");
  ASSERT_EQ(blocked.find("refs")->size(), 1u);
  EXPECT_EQ(str(blocked.find("refs")->as_array()[0], "doc_type"), "payment");

  // A netting joins the payments in the refusal; money on the order without any document still blocks.
  const auto netting = new_ulid();
  // Netting and allocation both carry amounts of 0. What blocks the change is that the document
  // exists, not how much it settles.
  pool().query("INSERT INTO debt_nettings (id, netting_no, netting_date, entity_id, receivable_amount, payable_amount, "
               "netted_amount, created_at) VALUES ($1, $2, $3, $4, 0, 0, 0, 0)",
               {netting, "DTR-" + netting, kD1, s});
  pool().query("INSERT INTO netting_allocations (id, netting_id, ref_type, order_id, amount) VALUES ($1, $2, "
               "'purchase', $3, 0)",
               {new_ulid(), netting, id});
  auto with_netting = parse_json(put(id, R"({"supplier_id":")" + other + "\"}").body);
  EXPECT_EQ(str(with_netting, "error"), "Không đổi được nhà cung cấp của đơn mua đã có phiếu chi [" + pc +
                                            "] và phiếu đối trừ công nợ [DTR-" + netting +
                                            "] (công nợ đã gắn NCC cũ). Hãy xoá các phiếu này trước, hoặc xoá đơn và "
                                            "tạo lại.");
  ASSERT_EQ(with_netting.find("refs")->size(), 2u);
  // The payment comes first and the netting second, the same order in which the message names
  // them.
  EXPECT_EQ(str(with_netting.find("refs")->as_array()[1], "doc_type"), "debt_netting");
  struct Bare {
    double paid;
    int status;
  };
  // Each case gets a new order and supplier. A paid sum of 0.01 still counts as nothing, while
  // 0.02 blocks the change.
  for (const auto& c : {Bare{0.01, 200}, Bare{0.02, 409}}) {
    SCOPED_TRACE(c.paid);
    const auto bare = str(buy(order(supplier(unique_name("NCC lẻ ")), w, item(p, "cái", 1, 1000))), "id");
    // The sum is set directly on the row, so the order shows money but has no voucher or netting
    // to name. The refusal then falls back to general wording without document numbers.
    pool().query("UPDATE purchase_orders SET paid = $1 WHERE id = $2", {c.paid, bare});
    auto f = put(bare, R"({"supplier_id":")" + supplier(unique_name("NCC nhận ")) + "\"}");
    EXPECT_EQ(f.status, c.status) << f.body;
    if (c.status == 409) {
      EXPECT_EQ(error_of(f), "Không đổi được nhà cung cấp của đơn mua đã có phiếu chi / phiếu đối trừ (công nợ đã gắn "
                             "NCC cũ). Hãy xoá các phiếu này trước, hoặc xoá đơn và tạo lại.");
    }
  }

  // An unpaid order changes supplier, and its debt follows, unless the new one is gone or it has returns.
  auto unpaid = buy(order(s, w, item(p, "cái", 1, 500000)));
  const auto unpaid_id = str(unpaid, "id");
  auto inactive = put(unpaid_id, R"({"supplier_id":")" + supplier(unique_name("NCC nghỉ "), 0, 0, false) + "\"}");
  EXPECT_EQ(inactive.status, 404);
  EXPECT_EQ(error_of(inactive), "Nhà cung cấp mới không tồn tại hoặc đã ngừng giao dịch");
  auto moved = put(unpaid_id, R"({"supplier_id":")" + other + "\"}");
  ASSERT_EQ(moved.status, 200) << moved.body;
  // The whole 500,000 moves to the new supplier. The old one keeps 600,000, the open rest of the
  // first order, so the move neither doubles nor loses debt.
  EXPECT_EQ(supplier_debt(other), 500000);
  EXPECT_EQ(supplier_debt(s), 600000);
  // A return of 0 changes no amounts, so the refusal below comes from its existence alone.
  const auto ret = purchase_return(unpaid_id, 0);
  auto returned = put(unpaid_id, R"({"supplier_id":")" + s + "\"}");
  EXPECT_EQ(returned.status, 409);
  EXPECT_EQ(error_of(returned), "Đơn đã có 1 phiếu trả hàng ([TH-" + ret +
                                    "]) — không đổi được nhà cung cấp. Xoá các phiếu trả hàng trước rồi mới sửa đơn.");
}

// Edits that send items replace the order's lines and book the goods again. The new booking must
// still cover what was sold in the meantime, and a refused set of lines must leave the old booking
// in place.
TEST(PurchaseEdits, LineModeRebooksAndGuardsIssuedGoods) {
  const auto p = make_product("Ấm", "cái");
  const auto w = make_warehouse(unique_name("Kho chính "));
  const auto s = supplier(unique_name("NCC ấm "));
  auto created = buy(order(s, w, item(p, "cái", 10, 100000), dated(kD1)));
  const auto id = str(created, "id");
  // Leaves 2 of the 10 pieces in stock, so the order can be cut by at most 2 before the sale is no
  // longer covered.
  const auto sale = sell(p, w, 8, kD1 + kDay);
  const auto wname = pool().query("SELECT name FROM warehouses WHERE id = $1", {w})[0].str(0);

  const auto before = order_state(id);
  auto reduced = put(id, R"({"items":[)" + item(p, "cái", 5, 100000) + "]}");
  EXPECT_EQ(reduced.status, 409) << reduced.body;
  const auto refusal = parse_json(reduced.body);
  // Cut to 5 pieces with 8 sold, the warehouse would stand at 5 - 8 = -3, and the message names
  // that shortfall in the base unit.
  EXPECT_EQ(str(refusal, "error").rfind("Không thể đổi kho/giảm số lượng/đổi lô của đơn mua: sau thay đổi, kho " +
                                            wname + " sẽ âm 3 cái",
                                        0),
            0u)
      << str(refusal, "error");
  ASSERT_EQ(refusal.find("refs")->size(), 1u);
  // The reference points to the document that used the goods, so the user knows which sale stands
  // in the way.
  EXPECT_EQ(str(refusal.find("refs")->as_array()[0], "id"), sale);
  EXPECT_EQ(order_state(id), before);

  struct Refusal {
    std::string name, body;
    int status;
    std::string error;
  };
  const auto closed = make_warehouse(unique_name("Kho đóng "));
  // Deactivated only after it was created, so the warehouse exists and the refusals below are
  // about its being inactive.
  pool().query("UPDATE warehouses SET is_active = FALSE WHERE id = $1", {closed});
  const std::string code = code_of(p);
  // Each case asks for 12 pieces, enough to cover the 8 sold. The refusal therefore comes from the
  // fault that the case is named after and not from missing stock.
  const Refusal refusals[] = {
      {"undeclared unit", R"({"items":[)" + item(p, "hộp", 12, 90000) + "]}", 400,
       "Đơn vị 'hộp' không thuộc hàng '" + code + " - Ấm'"},
      {"inactive line warehouse",
       R"({"items":[)" + item(p, "cái", 12, 90000, R"(,"warehouse_id":")" + closed + "\"") + "]}", 404,
       "Kho nhập của dòng hàng không tồn tại hoặc đã ngừng sử dụng"},
      {"inactive header warehouse", R"({"warehouse_id":")" + closed + R"(","items":[)" + item(p, "cái", 12, 90000) + "]}",
       404, "Kho nhập không tồn tại hoặc đã ngừng sử dụng"},
      {"unknown product", R"({"items":[)" + item("khong-co", "", 12, 90000) + "]}", 404, "Dòng 1: mặt hàng không tồn tại"},
  };
  for (const auto& c : refusals) {
    SCOPED_TRACE(c.name);
    auto f = put(id, c.body);
    EXPECT_EQ(f.status, c.status) << f.body;
    EXPECT_EQ(error_of(f), c.error);
  }
  EXPECT_EQ(order_state(id), before);

  // More at a new price: one new line, and stock and debt follow it.
  auto more = put(id, R"({"items":[)" + item(p, " CÁI ", 12, 90000, R"(,"lot_serial":"  ")") + "]}");
  ASSERT_EQ(more.status, 200) << more.body;
  const auto edited = data_of(more);
  ASSERT_EQ(edited.find("items")->size(), 1u);
  const auto& line = edited.find("items")->as_array()[0];
  EXPECT_EQ(num(line, "quantity"), 12);
  // The unit was sent as " CÁI " and comes back as the declared "cái": surrounding spaces and
  // letter case do not matter. In the same way the lot made of blanks is stored as null.
  EXPECT_EQ(str(line, "unit"), "cái");
  EXPECT_TRUE(line.find("lot_serial")->is_null());
  // The line named no warehouse, so it takes the one of the order.
  EXPECT_EQ(str(line, "warehouse_id"), w);
  EXPECT_EQ(num(edited, "total"), 1080000);
  // 12 in and 8 out leave 4. The old receipt of 10 must be gone, otherwise this would be 14.
  EXPECT_EQ(position(p, w).quantity, 4);
  EXPECT_EQ(position(p, w).avg_cost, 90000);
  // 12 x 90,000. The old debt of 1,000,000 is replaced, not added to.
  EXPECT_EQ(supplier_debt(s), 1080000);
  auto movement = pool().query("SELECT created_at FROM inventory_movements WHERE ref_id = $1", {id});
  // Rebooking leaves one movement, not the old one beside the new one.
  ASSERT_EQ(movement.size(), 1u);
  // The new movement carries the creation time of the order rather than that of the edit, so
  // editing does not make the goods look as if they had just come in.
  EXPECT_EQ(movement[0].i64(0), static_cast<std::int64_t>(num(created, "created_at")));
  expect_replayed(p, w);

  // With negative stock allowed and the protection of sold purchases off, the same cut goes through.
  {
    // Lives until the closing brace, so the checks after the block run with both settings cleared
    // again.
    NegativeStockAllowed allowed;
    auto cut = put(id, R"({"items":[)" + item(p, "cái", 5, 90000) + "]}");
    ASSERT_EQ(cut.status, 200) << cut.body;
  }
  // The receipt of 5 against the 8 sold, now accepted as a negative position.
  EXPECT_EQ(position(p, w).quantity, -3);
  expect_replayed(p, w);

  // An order with a purchase return keeps its lines, whether or not they change.
  const auto ret = purchase_return(id, 0);
  const auto kept = order_state(id);
  // The lines sent are the ones already stored, 5 pieces at 90,000. Sending items at all is
  // refused once a return exists; they are not compared first.
  auto returned = put(id, R"({"items":[)" + item(p, "cái", 5, 90000) + "]}");
  EXPECT_EQ(returned.status, 409);
  EXPECT_EQ(error_of(returned), "Đơn đã có 1 phiếu trả hàng ([TH-" + ret +
                                    "]) — không sửa được dòng hàng. Xoá các phiếu trả hàng trước rồi mới sửa đơn.");
  EXPECT_EQ(str(parse_json(returned.body).find("refs")->as_array()[0], "doc_type"), "purchase_return");
  EXPECT_EQ(order_state(id), kept);
}

// What an order keeps when its lines are edited: the VAT method it was created with, whatever the
// setting says now, and the use of a product and a warehouse that have since been deactivated, as
// long as the line stays where it was.
TEST(PurchaseEdits, LineModeKeepsTheOrdersCostingAndDeactivatedMasterData) {
  const auto p = make_product("Máy lọc", "cái");
  const auto w = make_warehouse(unique_name("Kho lọc "));
  const auto other = make_warehouse(unique_name("Kho phụ "));
  const auto s = supplier(unique_name("NCC lọc "));
  // On only while the order is created and cleared before the edit, so a cost with VAT in the edit
  // can come only from what the order itself remembers.
  set_setting("gia_von_gom_vat", "true");
  const auto id = str(buy(order(s, w, item(p, "cái", 5, 100000, R"(,"vat_pct":10)"))), "id");
  set_setting("gia_von_gom_vat", std::nullopt);
  // The order keeps the VAT method it was made with, and its fees go into the rebooked cost.
  auto r = put(id, R"({"extra_fee_1":100000,"items":[)" + item(p, "cái", 10, 100000, R"(,"vat_pct":10)") + "]}");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(num(data_of(r), "total"), 1200000);
  // Goods 1,000,000, VAT 100,000 and fee 100,000 make 1,200,000 over 10 pieces. Under the current
  // setting the VAT would drop out and the cost would be 110,000.
  EXPECT_EQ(movement_cost(id), 120000);
  EXPECT_EQ(position(p, w).avg_cost, 120000);
  expect_replayed(p, w);

  pool().query("UPDATE products SET is_active = FALSE WHERE id = $1", {p});
  pool().query("UPDATE warehouses SET is_active = FALSE WHERE id = $1", {w});
  auto kept = put(id, R"({"items":[)" + item(p, "cái", 9, 100000, R"(,"vat_pct":10)") + "]}");
  // Product and warehouse are both inactive, yet the quantity may change, because this line was
  // already on the order with the two of them.
  EXPECT_EQ(kept.status, 200) << kept.body;
  // Naming another warehouse makes this a new use of the inactive product, which is refused even
  // though the other warehouse is active.
  auto moved = put(id, R"({"items":[)" + item(p, "cái", 9, 100000, R"(,"warehouse_id":")" + other + "\"") + "]}");
  // Both answers have already been received, so the flags can be set back before anything is
  // checked.
  pool().query("UPDATE products SET is_active = TRUE WHERE id = $1", {p});
  pool().query("UPDATE warehouses SET is_active = TRUE WHERE id = $1", {w});
  EXPECT_EQ(moved.status, 400) << moved.body;
  EXPECT_EQ(error_of(moved), "Dòng 1: mặt hàng " + code_of(p) + " – Máy lọc đã ngừng kinh doanh");
  // The 9 of the accepted edit. The refused move took nothing away here and booked nothing in the
  // other warehouse.
  EXPECT_EQ(position(p, w).quantity, 9);
  EXPECT_FALSE(position(p, other).exists);
}

// A date move changes no quantity, so the final stock says nothing about it. What counts is the
// running balance: 10 pieces come in on the first day, 8 are sold a day later and 10 more come in
// a day after that.
TEST(PurchaseEdits, MovingTheDateAfterTheSaleItFed) {
  const auto p = make_product("Ghế", "cái");
  const auto w = make_warehouse(unique_name("Kho ghế "));
  const auto s = supplier(unique_name("NCC ghế "));
  const auto early = str(buy(order(s, w, item(p, "cái", 10, 100000), dated(kD1))), "id");
  sell(p, w, 8, kD1 + kDay);
  buy(order(s, w, item(p, "cái", 10, 200000), dated(kD1 + 2 * kDay)));
  const auto before = order_state(early);
  const auto avg_before = position(p, w).avg_cost;

  // With the first receipt moved behind the sale, the balance on the day of the sale would be -8,
  // although the stock at the end stays at 12. A check of the closing balance alone would let this
  // through.
  auto moved = put(early, dated(kD1 + 3 * kDay).replace(0, 1, "{") + "}");
  EXPECT_EQ(moved.status, 409) << moved.body;
  EXPECT_EQ(str(parse_json(moved.body), "code"), "blocked_by_docs");
  EXPECT_EQ(order_state(early), before);
  EXPECT_EQ(position(p, w).avg_cost, avg_before);

  // A move that keeps every sale covered passes and rebuilds the position.
  auto earlier = put(early, dated(kD1 - kDay).replace(0, 1, "{") + "}");
  ASSERT_EQ(earlier.status, 200) << earlier.body;
  expect_replayed(p, w);

  // Negative stock allowed while sold purchases stay protected (the default): the date move is
  // refused like the line edit of the same order, by the same switch and with the same text.
  const auto wname = pool().query("SELECT name FROM warehouses WHERE id = $1", {w})[0].str(0);
  set_setting("allow_negative_stock", "true");
  // Taken again because the accepted move to an earlier date has changed the order since the first
  // snapshot.
  const auto protected_state = order_state(early);
  struct Guarded {
    std::string name, body, text;
  };
  // The date move takes all 10 pieces from before the sale, which gives -8. The line edit leaves 5
  // of them, which gives -3. The later receipt of 10 makes up for neither.
  const Guarded guarded[] = {
      {"date move", dated(kD1 + 3 * kDay).replace(0, 1, "{") + "}",
       "Không thể đổi ngày đơn mua: sau thay đổi, kho " + wname + " sẽ âm 8 cái"},
      {"line edit", R"({"items":[)" + item(p, "cái", 5, 100000) + "]}",
       "Không thể đổi kho/giảm số lượng/đổi lô của đơn mua: sau thay đổi, kho " + wname + " sẽ âm 3 cái"},
  };
  for (const auto& g : guarded) {
    SCOPED_TRACE(g.name);
    auto refused = put(early, g.body);
    EXPECT_EQ(refused.status, 409) << refused.body;
    EXPECT_EQ(str(parse_json(refused.body), "code"), "blocked_by_docs");
    EXPECT_EQ(error_of(refused).rfind(g.text, 0), 0u) << error_of(refused);
    EXPECT_EQ(order_state(early), protected_state);
  }
  set_setting("allow_negative_stock", std::nullopt);

  // With the protection of sold purchases off as well, the move goes through.
  {
    NegativeStockAllowed allowed;
    auto later = put(early, dated(kD1 + 3 * kDay).replace(0, 1, "{") + "}");
    ASSERT_EQ(later.status, 200) << later.body;
  }
  // The sale now goes out before either receipt, and the cheaper goods arrive after the dearer
  // ones, so the average cannot stay as it was.
  EXPECT_NE(position(p, w).avg_cost, avg_before);
  expect_replayed(p, w);
}

// Deletion is held up by three kinds of documents: sales that used the goods, payments and
// purchase returns. An order without them disappears together with its movements and its position.
TEST(PurchaseEdits, Deletion) {
  const auto p = make_product("Tủ", "cái");
  const auto w = make_warehouse(unique_name("Kho tủ "));
  const auto s = supplier(unique_name("NCC tủ "));
  const auto cash = account(unique_name("Quỹ tủ "), "cash", 5000000);
  auto del = [](const std::string& id) { return api("DELETE", "/api/purchases/" + id, "", token()); };

  // The three orders share one product and one warehouse: 10 + 1 + 1 in and 8 out leave 4.
  // Removing the large one would leave 2 against 8 sold, while removing a small one keeps the sale
  // covered, so the small ones are blocked by their own documents and not by stock.
  const auto sold = str(buy(order(s, w, item(p, "cái", 10, 100000), dated(kD1))), "id");
  const auto sale = sell(p, w, 8, kD1 + kDay);
  const auto paid = buy(order(s, w, item(p, "cái", 1, 100000),
                              dated(kD1) + R"(,"paid":100000,"payment_account_id":")" + cash + "\""));
  const auto returned = str(buy(order(s, w, item(p, "cái", 1, 100000), dated(kD1))), "id");
  const auto ret = purchase_return(returned, 0);

  struct Blocked {
    std::string name, id, ref_type, message_prefix;
  };
  const auto pc = pool().query("SELECT payment_no FROM payments WHERE purchase_order_id = $1", {str(paid, "id")});
  // An empty prefix matches any text. The message for the paid order is checked after the loop,
  // where it has to contain the voucher number.
  const Blocked blocks[] = {
      {"later sale", sold, "sale", "Không thể xoá đơn mua: sau thay đổi, kho "},
      {"paid", str(paid, "id"), "payment", ""},
      {"returned", returned, "purchase_return",
       "Đơn đã có 1 phiếu trả hàng nhà cung cấp ([TH-" + ret + "]). Xoá các phiếu trả hàng trước rồi mới xoá đơn."},
  };
  for (const auto& c : blocks) {
    SCOPED_TRACE(c.name);
    // Taken for each case, since every case is about a different order.
    const auto before = order_state(c.id);
    auto r = del(c.id);
    EXPECT_EQ(r.status, 409) << r.body;
    auto body = parse_json(r.body);
    EXPECT_EQ(str(body, "code"), "blocked_by_docs");
    EXPECT_EQ(str(body, "error").rfind(c.message_prefix, 0), 0u) << str(body, "error");
    ASSERT_GE(body.find("refs")->size(), 1u);
    EXPECT_EQ(str(body.find("refs")->as_array()[0], "doc_type"), c.ref_type);
    EXPECT_EQ(order_state(c.id), before);
  }
  EXPECT_EQ(str(parse_json(del(sold).body).find("refs")->as_array()[0], "id"), sale);
  // The voucher number is used in the next check, so its row must exist first.
  ASSERT_EQ(pc.size(), 1u);
  EXPECT_NE(error_of(del(str(paid, "id"))).find(pc[0].str(0)), std::string::npos);

  // An order nothing depends on goes with its stock.
  const auto p2 = make_product("Kệ", "cái");
  // A product of its own, so that this order is the only thing behind the position and the
  // position can vanish with it.
  const auto free_order = str(buy(order(s, w, item(p2, "cái", 3, 50000))), "id");
  auto gone = del(free_order);
  ASSERT_EQ(gone.status, 200) << gone.body;
  EXPECT_EQ(str(parse_json(gone.body), "message"), "Đã xoá đơn mua");
  // The position itself is gone, not left behind with a quantity of 0.
  EXPECT_FALSE(position(p2, w).exists);
  EXPECT_TRUE(pool().query("SELECT 1 FROM inventory_movements WHERE ref_id = $1", {free_order}).empty());
  auto missing = api("GET", "/api/purchases/" + free_order, "", token());
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(error_of(missing), "Không tìm thấy đơn mua");
  // Deleting the same order twice is answered as not found, not as a second success.
  EXPECT_EQ(del(free_order).status, 404);

  // With negative stock allowed and the protection off, the sold order goes and the sale is left short.
  {
    NegativeStockAllowed allowed;
    auto r = del(sold);
    ASSERT_EQ(r.status, 200) << r.body;
  }
  expect_replayed(p, w);
  // The two small orders are still there with one piece each, against the 8 sold: -6.
  EXPECT_EQ(position(p, w).quantity, 1 + 1 - 8);
}

// Switching an order between a cost with VAT and one without. The switch needs a permission of its
// own, restamps the inbound cost and leaves one audit entry; asking for the method already in use
// changes nothing.
TEST(PurchaseEdits, VatMethodChange) {
  const auto p = make_product("Tivi", "cái");
  const auto w = make_warehouse(unique_name("Kho tivi "));
  const auto s = supplier(unique_name("NCC tivi "));
  auto created = buy(order(s, w, item(p, "cái", 10, 100000, R"(,"vat_pct":10)")));
  const auto id = str(created, "id");
  const auto no = str(created, "order_no");
  auto change = [&](const std::string& body, const std::string& t = token()) {
    return api("PUT", "/api/purchases/" + id + "/vat-method", body, t);
  };

  // The clerk lacks the permission for recomputing costs, and the refusal names that permission
  // rather than the order.
  auto denied = change(R"({"cost_includes_vat":true})", clerk_token());
  EXPECT_EQ(denied.status, 403);
  EXPECT_EQ(error_of(denied), "Bạn chưa được cấp quyền \"Tính lại giá vốn\" nên không đổi được phương pháp thuế của "
                              "đơn. Liên hệ chủ cửa hàng để được cấp.");
  // Only a JSON boolean counts. The text "true", the number 1, a missing key and a body that is no
  // object all get the same answer.
  for (const std::string body : {R"({"cost_includes_vat":"true"})", R"({"cost_includes_vat":1})", "{}", "[true]"}) {
    auto r = change(body);
    EXPECT_EQ(r.status, 400) << body;
    EXPECT_EQ(error_of(r), "Thiếu phương pháp thuế (cost_includes_vat: true/false)") << body;
  }
  EXPECT_EQ(api("PUT", "/api/purchases/khong-co/vat-method", R"({"cost_includes_vat":true})", token()).status, 404);
  // Still the cost without VAT, so none of the refusals above has touched the position.
  EXPECT_EQ(position(p, w).avg_cost, 100000);

  const auto u0 = static_cast<std::int64_t>(num(data_of(api("GET", "/api/purchases/" + id, "", token())), "updated_at"));
  auto stale = change(R"({"cost_includes_vat":true,"expected_updated_at":)" + std::to_string(u0 - 1) + "}");
  EXPECT_EQ(stale.status, 409);
  EXPECT_EQ(error_of(stale), "Đơn đã được người khác sửa, tải lại");

  auto r = change(R"({"cost_includes_vat":true,"expected_updated_at":)" + std::to_string(u0) + "}");
  ASSERT_EQ(r.status, 200) << r.body;
  auto d = data_of(r);
  EXPECT_TRUE(d.find("changed")->as_bool());
  EXPECT_TRUE(d.find("cost_includes_vat")->as_bool());
  // One product in one warehouse was affected, which makes one position to recompute.
  EXPECT_EQ(num(d, "keys_recomputed"), 1);
  EXPECT_GT(num(d, "updated_at"), u0);
  // 100,000 plus 10 % VAT.
  EXPECT_EQ(position(p, w).avg_cost, 110000);
  expect_replayed(p, w);
  // The pattern picks the entries of the method change and leaves out others about the same order.
  auto audit = pool().query("SELECT summary FROM audit_logs WHERE entity_id = $1 AND summary LIKE 'Đổi%'", {id});
  ASSERT_EQ(audit.size(), 1u);
  EXPECT_EQ(audit[0].str(0), "Đổi phương pháp thuế của đơn mua " + no + ": Khấu trừ → Trực tiếp");

  auto again = change(R"({"cost_includes_vat":true})");
  ASSERT_EQ(again.status, 200) << again.body;
  auto same = data_of(again);
  EXPECT_FALSE(same.find("changed")->as_bool());
  // No recomputation ran, so the count is absent rather than 0. The stamp and the number of audit
  // entries also stay the same, so a repeated request does not make other clients' copies stale.
  EXPECT_EQ(same.find("keys_recomputed"), nullptr);
  EXPECT_EQ(num(same, "updated_at"), num(d, "updated_at"));
  EXPECT_EQ(pool().query("SELECT COUNT(*) FROM audit_logs WHERE entity_id = $1 AND summary LIKE 'Đổi%'", {id})[0].i64(0),
            1);

  const auto ret = purchase_return(id, 0);
  auto returned = change(R"({"cost_includes_vat":false})");
  EXPECT_EQ(returned.status, 409);
  EXPECT_EQ(error_of(returned), "Đơn " + no + " đã có 1 phiếu trả hàng NCC ([TH-" + ret +
                                    "]) tính theo phương pháp thuế hiện tại — xoá phiếu trả trước rồi mới đổi phương "
                                    "pháp thuế.");
  // The refused switch back leaves the cost with VAT in force.
  EXPECT_EQ(position(p, w).avg_cost, 110000);
}

// Orders written before the fee choice was stored: whether their fees went into cost is read
// back from their movements, costed under the old method, and the column stays unknown.
TEST(PurchaseEdits, VatMethodChangeInfersTheFeeChoiceOfOldOrders) {
  struct Case {
    std::optional<std::string> fee_setting;
    double cost_after;
  };
  // Goods 1,000,000 plus VAT 100,000 over 10 pieces give 110,000; with the fee of 100,000 in the
  // cost it is 120,000. With the setting unset, fees go into the cost.
  for (const auto& c : {Case{std::nullopt, 120000}, Case{"false", 110000}}) {
    SCOPED_TRACE(c.fee_setting.value_or("fees in cost"));
    const auto p = make_product("Loa", "cái");
    const auto w = make_warehouse(unique_name("Kho loa "));
    set_setting("phi_mua_vao_gia_von", c.fee_setting);
    const auto id = str(buy(order(supplier(unique_name("NCC loa ")), w, item(p, "cái", 10, 100000, R"(,"vat_pct":10)"),
                                  R"(,"extra_fee_1":100000)")),
                        "id");
    // Cleared before the method change. If the change went by the current setting instead of the
    // movements, the second case would also end at 120,000.
    set_setting("phi_mua_vao_gia_von", std::nullopt);
    // Takes away the stored choice. What still tells the two cases apart is the inbound cost
    // booked under the old method: 110,000 with the fee, 100,000 without it.
    pool().query("UPDATE purchase_orders SET fee_in_cost = NULL WHERE id = $1", {id});
    auto r = api("PUT", "/api/purchases/" + id + "/vat-method", R"({"cost_includes_vat":true})", token());
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(movement_cost(id), c.cost_after);
    EXPECT_EQ(position(p, w).avg_cost, c.cost_after);
    // The inferred choice is used for the calculation but not written back to the order.
    EXPECT_TRUE(pool().query("SELECT fee_in_cost FROM purchase_orders WHERE id = $1", {id})[0].opt_bool(0) == std::nullopt);
    expect_replayed(p, w);
  }
}

// Reports how much of an order's goods has been used. Sales are matched by lot, and the amount
// used from a lot is then spread over the order's lines holding that lot.
TEST(PurchaseEdits, LotConsumption) {
  const auto p = make_product("Sữa", "hộp", true);
  add_unit(p, "thùng", 12);
  const auto w = make_warehouse(unique_name("Kho sữa "));
  const auto s = supplier(unique_name("NCC sữa "));
  // Two lines of the same lot and one of another. " L1 " is written with spaces on purpose: it has
  // to fall into one key with "L1", 10 + 5 = 15 hộp, while L2 holds one thùng of 12 hộp.
  auto created = buy(order(s, w,
                           item(p, "hộp", 10, 10000, R"(,"lot_serial":" L1 ","sort_order":0)") + "," +
                               item(p, "hộp", 5, 10000, R"(,"lot_serial":"L1","sort_order":1)") + "," +
                               item(p, "thùng", 1, 120000, R"(,"lot_serial":"L2","sort_order":2)"),
                           dated(kD1)));
  const auto id = str(created, "id");
  auto consumption = [&] {
    // Read with the clerk's token, which shows that staff can see the consumption too.
    auto r = api("GET", "/api/purchases/" + id + "/consumption", "", clerk_token());
    EXPECT_EQ(r.status, 200) << r.body;
    return data_of(r);
  };
  auto fresh = consumption();
  EXPECT_FALSE(fresh.find("consumed")->as_bool());
  EXPECT_EQ(fresh.find("refs")->size(), 0u);
  // Before any sale the lines are still listed, each with 0 used.
  for (const auto& line : fresh.find("lines")->as_array()) EXPECT_EQ(num(line, "consumed"), 0);

  const auto sale = sell(p, w, 12, kD1 + kDay, "L1");
  sell(p, w, 5, kD1 + kDay, "L2");
  auto used = consumption();
  EXPECT_TRUE(used.find("consumed")->as_bool());
  const auto& keys = used.find("keys")->as_array();
  // Three lines but two keys, because the lines of lot L1 are counted together.
  ASSERT_EQ(keys.size(), 2u);
  EXPECT_EQ(str(keys[0], "lot_serial"), "L1");
  EXPECT_EQ(num(keys[0], "inbound_base"), 15);
  EXPECT_EQ(num(keys[0], "consumed_base"), 12);
  EXPECT_EQ(str(keys[0], "base_unit"), "hộp");
  ASSERT_EQ(keys[0].find("consumers")->size(), 1u);
  EXPECT_EQ(str(keys[0].find("consumers")->as_array()[0], "id"), sale);
  EXPECT_EQ(num(keys[0].find("consumers")->as_array()[0], "qty"), 12);
  const auto& lines = used.find("lines")->as_array();
  ASSERT_EQ(lines.size(), 3u);
  // The 12 taken from L1 fill the lines in sort order: the first is used up with its 10, the
  // second gives the remaining 2.
  EXPECT_EQ(num(lines[0], "consumed_base"), 10);
  EXPECT_EQ(num(lines[1], "consumed_base"), 2);
  EXPECT_EQ(num(lines[2], "consumed_base"), 5);
  // The same amount in the unit of the line: 5 hộp of a thùng of 12 are 0.41666..., rounded to
  // three decimals.
  EXPECT_EQ(num(lines[2], "consumed"), 0.417);
  EXPECT_EQ(used.find("refs")->size(), 2u);
  EXPECT_EQ(api("GET", "/api/purchases/khong-co/consumption", "", token()).status, 404);
}

// Limits that depend on who is asking and on the date: the supplier's credit limit, closed months
// and locked days. The supplier, the order named other and its debt are carried on from one part
// to the next.
TEST(PurchaseEdits, CreditLimitClosedMonthsAndLockedDays) {
  const auto p = make_product("Thép", "cây");
  const auto w = make_warehouse(unique_name("Kho thép "));
  const auto limited = supplier(unique_name("NCC hạn mức "), 1000000);
  const auto id = str(buy(order(limited, w, item(p, "cây", 1, 800000))), "id");
  // The expected debt is 1,200,000 because the edited order replaces its old 800,000. Adding the
  // new total on top would give 2,000,000.
  const std::string breach = "Vượt hạn mức nợ NCC. Tổng nợ dự kiến 1.200.000 ₫ > hạn mức 1.000.000 ₫.";
  struct Case {
    std::string name, body, token;
    int status;
    std::string code, error;
  };
  // Both edits reach 1,200,000, one through the line price and one through the fee, 800,000 +
  // 400,000. The owner gets a 409 with a code and may confirm; staff get a plain 400 without that
  // way out.
  const Case cases[] = {
      {"line mode, owner asked", R"({"items":[)" + item(p, "cây", 1, 1200000) + "]}", token(), 409,
       "supplier_credit_limit_exceeded",
       breach + " Bạn là chủ/quản trị — nhập lý do và bấm \"Vẫn lưu\" nếu vẫn muốn vượt hạn mức."},
      {"header mode, staff", R"({"extra_fee_1":400000})", clerk_token(), 400, "",
       breach + " Trả bớt nợ hoặc giảm đơn trước."},
  };
  const auto before = order_state(id);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = put(id, c.body, c.token);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(error_of(r), c.error);
    if (!c.code.empty()) {
      EXPECT_EQ(str(parse_json(r.body), "code"), c.code);
    }
  }
  EXPECT_EQ(order_state(id), before);
  auto confirmed = put(id, R"({"confirm_over_limit":true,"over_limit_reason":"Hàng gấp","items":[)" +
                               item(p, "cây", 1, 1200000) + "]}");
  ASSERT_EQ(confirmed.status, 200) << confirmed.body;
  // The confirmation leaves exactly one audit entry, and it carries the method and path of the
  // request that was confirmed.
  auto audit = pool().query("SELECT method, path FROM audit_logs WHERE entity_id = $1 AND summary LIKE 'Chủ xác nhận%'",
                            {id});
  ASSERT_EQ(audit.size(), 1u);
  EXPECT_EQ(audit[0].str(0), "PUT");
  EXPECT_EQ(audit[0].str(1), "/api/purchases/" + id);
  // Lowering the debt of a supplier above its limit passes.
  EXPECT_EQ(put(id, R"({"items":[)" + item(p, "cây", 1, 1100000) + "]}", clerk_token()).status, 200);

  // Moving another supplier's order onto the limited one is judged on the new supplier's debt.
  const auto other = str(buy(order(supplier(unique_name("NCC khác ")), w, item(p, "cây", 1, 500000))), "id");
  // The limited supplier already owes 1,100,000, so taking over 500,000 more would bring it to
  // 1,600,000. The order's own total does not change, which means that the supplier change alone
  // has to trigger the check.
  auto moved = put(other, R"({"supplier_id":")" + limited + "\"}", clerk_token());
  EXPECT_EQ(moved.status, 400) << moved.body;

  // Closed months: the stored date and a new date are both judged.
  constexpr std::int64_t kMay2032 = 1968210000;
  const auto closed = buy(order(supplier(unique_name("NCC kỳ ")), w, item(p, "cây", 1, 100000), dated(kMay2032)));
  const auto closed_id = str(closed, "id");
  // The month is closed after the order was created in it, since the order could not be edited
  // into that month afterwards.
  pool().query("INSERT INTO period_locks (id, period_year, period_month, locked_at) VALUES ('po_may', 2032, 5, 1)");
  const std::string lock_text = "Kỳ 05/2032 đã khoá sổ";
  auto note = put(closed_id, R"({"note":"x"})");
  // Here the stored date is outside the closed month and the new one inside. The note edit above
  // is the opposite case, with the stored date inside and no new date sent.
  auto into = put(other, dated(kMay2032).replace(0, 1, "{") + "}");
  auto removal = api("DELETE", "/api/purchases/" + closed_id, "", token());
  auto vat = api("PUT", "/api/purchases/" + closed_id + "/vat-method", R"({"cost_includes_vat":true})", token());
  // The lock is lifted as soon as the four answers are in, before any of them is checked, so a
  // failing check does not leave the month closed.
  pool().query("DELETE FROM period_locks WHERE id = 'po_may'");
  for (const auto* r : {&note, &into, &removal}) {
    EXPECT_EQ(r->status, 400) << r->body;
    EXPECT_EQ(error_of(*r).rfind(lock_text, 0), 0u) << r->body;
  }
  EXPECT_EQ(vat.status, 400);
  // The method change puts its own introduction with the order number before the lock text, so it
  // is checked apart from the other three.
  EXPECT_EQ(error_of(vat).rfind("Không đổi được phương pháp thuế của đơn " + str(closed, "order_no") + ": " + lock_text, 0),
            0u)
      << vat.body;

  // A locked day: staff can neither edit nor delete the order; the owner still can.
  constexpr std::int64_t kPast = 1700000000;  // 2023-11-14
  // Bought before the daily lock is switched on, so the order exists when the lock starts to apply
  // to its day.
  const auto old_id = str(buy(order(supplier(unique_name("NCC cũ ")), w, item(p, "cây", 1, 100000), dated(kPast))), "id");
  set_setting("ap_dung_khoa_theo_ngay", "true");
  set_setting("gio_khoa_so_theo_ngay", "00:00");
  const auto old_before = order_state(old_id);
  auto staff_edit = put(old_id, R"({"note":"x"})", clerk_token());
  auto staff_delete = api("DELETE", "/api/purchases/" + old_id, "", clerk_token());
  // Staff may not move an order from an open day into a locked one either, so the new date is
  // judged as well as the stored one.
  auto staff_moves_in = put(other, dated(kPast).replace(0, 1, "{") + "}", clerk_token());
  // Taken before the owner's edit, which is allowed and changes the order.
  const auto old_after = order_state(old_id);
  auto owner_edit = put(old_id, R"({"note":"chủ sửa"})");
  set_setting("ap_dung_khoa_theo_ngay", std::nullopt);
  set_setting("gio_khoa_so_theo_ngay", std::nullopt);
  for (const auto* r : {&staff_edit, &staff_delete, &staff_moves_in}) {
    EXPECT_EQ(r->status, 400) << r->body;
    EXPECT_NE(error_of(*r).find("— phiếu này không sửa/xoá được."), std::string::npos) << r->body;
  }
  EXPECT_EQ(old_after, old_before);
  EXPECT_EQ(owner_edit.status, 200) << owner_edit.body;
}

// An order's lines and movements agree with each other and with the order row.
void expect_consistent(const std::string& id) {
  // Sums the quantities of lines and purchase movements. Lines count in their own unit, so the
  // comparison suits orders whose lines are in the base unit, as they are in the tests below.
  auto r = pool().query(
      "SELECT (SELECT COALESCE(SUM(quantity), 0) FROM purchase_order_items WHERE purchase_order_id = $1)::FLOAT8, "
      "(SELECT COALESCE(SUM(quantity), 0) FROM inventory_movements WHERE ref_type = 'purchase' AND ref_id = $1)::FLOAT8, "
      "(SELECT COUNT(*) FROM purchase_orders WHERE id = $1)",
      {id});
  // When the order is gone no line may be left, and the comparison that follows then requires its
  // movements to add up to 0 as well.
  if (r[0].i64(2) == 0) {
    EXPECT_EQ(r[0].f64(0), 0);
  }
  EXPECT_EQ(r[0].f64(0), r[0].f64(1));
}

// Two requests at the same order at once. Either may come first, so the test accepts several
// answers but just one kind of result: one of the two orders of events in full, without a mixture.
// Several rounds give both orders a chance to occur.
TEST(PurchaseEdits, ConcurrentEditDeleteAndReturn) {
  const auto p = make_product("Đèn", "cái");
  const auto w = make_warehouse(unique_name("Kho đèn "));
  const auto s = supplier(unique_name("NCC đèn "));
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    const auto id = str(buy(order(s, w, item(p, "cái", 10, 100000))), "id");
    // Each thread writes its own result, and both are read only after the joins.
    HttpResult edit, removal;
    std::thread a([&] { edit = put(id, R"({"items":[)" + item(p, "cái", 7, 110000) + "]}"); });
    std::thread b([&] { removal = api("DELETE", "/api/purchases/" + id, "", token()); });
    a.join();
    b.join();
    // 200 if the edit came first, 404 if the order was already deleted; a conflict is accepted
    // too.
    EXPECT_TRUE(edit.status == 200 || edit.status == 404 || edit.status == 409) << edit.body;
    // The deletion has to succeed in either order, since an edit of the lines creates nothing that
    // would block it.
    EXPECT_EQ(removal.status, 200) << removal.body;
    EXPECT_TRUE(pool().query("SELECT 1 FROM purchase_orders WHERE id = $1", {id}).empty());
    expect_consistent(id);
    expect_replayed(p, w);
  }
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    const auto id = str(buy(order(s, w, item(p, "cái", 10, 100000))), "id");
    HttpResult edit;
    std::thread a([&] { edit = put(id, R"({"items":[)" + item(p, "cái", 6, 120000) + "]}"); });
    std::thread b([&] { purchase_return(id, 0); });
    a.join();
    b.join();
    // If the return is there first, the edit is refused with 409; if the edit comes first, it is
    // saved and the return is added after it.
    ASSERT_TRUE(edit.status == 200 || edit.status == 409) << edit.body;
    const double quantity =
        pool().query("SELECT SUM(quantity)::FLOAT8 FROM purchase_order_items WHERE purchase_order_id = $1", {id})[0].f64(0);
    // Fully the new lines or fully the old ones: 6 after a saved edit, 10 after a refused one.
    EXPECT_EQ(quantity, edit.status == 200 ? 6 : 10);
    expect_consistent(id);
    expect_replayed(p, w);
  }
}

}  // namespace
}  // namespace korvani::test::purchase_edits_test
