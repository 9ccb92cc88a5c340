// A customer's credit paying its open sale orders, and receipts and payments edited in place,
// over real HTTP against the real database; the credit arithmetic also straight on a
// transaction, one case per row.
#include <gtest/gtest.h>

#include <string>

#include "api/sales_support.h"
#include "server/db/pool.h"
#include "server/debt/customer_credit.h"
#include "server/ids.h"

namespace korvani::test::customer_credit_test {
using selling::account;
using selling::buy;
using selling::customer;
using selling::deposit;
using selling::item;
using selling::kD1;
using selling::kDay;
using selling::order;
namespace {

// Puts customer credit and voucher edits through their paces, then reads the resulting rows back
// with plain SQL. Money from a receipt that names no order pushes the customer's opening_remaining
// below zero; applying credit moves it onto open orders as receipt_allocations rows flagged
// auto_credit, and rehoming or deleting an order sends it back. Orders, suppliers and purchases
// are mostly inserted as rows, so a test can fix their dates and totals, while receipts and edits
// usually go through the routes. All tests share one database and its settings, so each makes its
// own parties and checks figures for those alone.
KORVANI_LIVE_SERVER();

// These columns have to agree after every move of credit: an order of 300,000 with 200,000 applied
// shows paid 200,000 and status partial.
struct OrderState {
  double paid, remaining;
  std::string status;
};
// Reads row 0 without testing that it exists, so the id must belong to a stored order. The amounts
// are cast to float8 in SQL to be read as doubles.
OrderState order_state(const std::string& id) {
  auto r = pool().query("SELECT paid::float8, remaining::float8, status FROM sale_orders WHERE id = $1", {id});
  return {r[0].f64(0), r[0].f64(1), r[0].str(2)};
}
// Goes negative when the customer holds credit: a 500,000 receipt that names no order takes a new
// customer from 0 to -500,000.
double opening_left(const std::string& customer_id) {
  return pool().query("SELECT opening_remaining::float8 FROM customers WHERE id = $1", {customer_id})[0].f64(0);
}
// Counts only the allocations flagged auto_credit, so money a receipt was given for this order
// directly stays out. With no such rows COALESCE turns the NULL sum into 0.
double auto_credit_on(const std::string& order_id) {
  return pool()
      .query("SELECT COALESCE(SUM(amount), 0)::float8 FROM receipt_allocations WHERE sale_order_id = $1 AND "
             "auto_credit",
             {order_id})[0]
      .f64(0);
}

// A function-local static makes the warehouse on the first call and hands out the same id
// afterwards. A namespace-level constant would try to reach the database while the program is
// still loading.
const std::string& order_warehouse() {
  static const std::string id = make_warehouse("Kho đơn tín dụng");
  return id;
}

// An order row of the customer, open for its whole total, dated `date`.
std::string open_order(const std::string& customer_id, double total, std::int64_t date) {
  // The id is also the tail of order_no, which keeps the number distinct without a counter. One
  // parameter fills total, revenue and remaining while paid is 0, so the row starts out
  // consistent. Inserting it this way skips the sales route, leaving the test to decide when
  // credit is applied.
  auto id = new_ulid();
  pool().query("INSERT INTO sale_orders (id, order_no, order_date, customer_id, warehouse_id, total, revenue, paid, "
               "remaining, status, created_at, updated_at) VALUES ($1, 'BH-' || $1, $2, $3, $4, $5, $5, 0, $5, "
               "'pending', $2, $2)",
               {id, date, customer_id, order_warehouse(), total});
  return id;
}

// A customer receipt through the route: money that names no order.
std::string free_receipt(const std::string& customer_id, const std::string& account_id, double amount,
                         std::int64_t date) {
  auto r = api("POST", "/api/receipts",
               R"({"account_id":")" + account_id + R"(","receipt_type":"customer","entity_id":")" + customer_id +
                   R"(","amount":)" + num_text(amount) + R"(,"receipt_date":)" + std::to_string(date) + "}",
               token());
  // EXPECT is used because gtest's ASSERT macros return without a value and so do not compile in a
  // function that returns a string. After a failure the function therefore carries on to read the
  // id.
  EXPECT_EQ(r.status, 200) << r.body;
  return str(data_of(r), "id");
}

// A receipt stored straight as a row, with its allocation to `order_id` (the database gives
// both their mirror line).
std::string allocated_receipt(const std::string& customer_id, const std::string& account_id,
                              const std::string& order_id, double amount, std::int64_t date) {
  auto id = new_ulid();
  // The receipt goes in before the allocation that carries its id. Neither statement writes the
  // order's paid, remaining or status, so the caller brings those in line itself.
  pool().query("INSERT INTO receipts (id, receipt_no, receipt_date, receipt_type, entity_id, account_id, amount, "
               "sale_order_id, created_at) VALUES ($1, 'PT-' || $1, $2, 'customer', $3, $4, $5, $6, $2)",
               {id, date, customer_id, account_id, amount, order_id});
  pool().query("INSERT INTO receipt_allocations (id, receipt_id, sale_order_id, amount) VALUES ($1, $2, $3, $4)",
               {new_ulid(), id, order_id, amount});
  return id;
}

// Commits before returning because the checks read through the pool, outside this transaction, and
// would not see uncommitted changes. The returned figure is the total moved onto orders in this
// call.
double apply_credit(const std::string& customer_id) {
  auto tx = pool().begin();
  const double applied = debt::apply_customer_credit(tx, customer_id, kD1);
  tx.commit();
  return applied;
}

// In each row the amount applied shows up in three places that must match: the return value, the
// order's paid and the sum of auto_credit allocations. What is not applied stays in the opening:
// -500,000 plus 300,000 leaves -200,000.
TEST(CustomerCredit, FreeReceiptMoneyPaysTheOldestOpenOrders) {
  const auto acc = account("Quỹ tín dụng", 0);
  struct Case {
    std::string name;
    // `applied` is the smaller of the credit and the order total except in the cent row, where
    // both it and the opening are expected to be 0.
    double order_total, receipt, applied, opening_after;
    std::string status;
  };
  const Case cases[] = {
      // A 200,000 receipt without orders leaves the opening at −200,000; 200,000 of it pays.
      {"part of the order", 300'000, 200'000, 200'000, 0, "partial"},
      // A 500,000 receipt: the debt floors at 0, so the whole order is paid; 200,000 stays free.
      {"the whole order", 300'000, 500'000, 300'000, -200'000, "paid"},
      // Credit of exactly 0.01 moves nothing.
      {"a cent", 300'000, 0.01, 0, 0, "pending"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new customer per row keeps credit left by one case, such as the 200,000 of the second,
    // from paying the order of the next.
    const auto cus = customer(unique_name("KH tín dụng"));
    free_receipt(cus, acc, c.receipt, kD1);
    // The order is created after the receipt, by direct insert, so nothing has paid it before
    // apply_credit runs.
    const auto so = open_order(cus, c.order_total, kD1 + kDay);
    EXPECT_NEAR(apply_credit(cus), c.applied, 1e-6);
    const auto state = order_state(so);
    EXPECT_NEAR(state.paid, c.applied, 1e-6);
    EXPECT_EQ(state.status, c.status);
    EXPECT_NEAR(opening_left(cus), c.opening_after, 1e-6);
    EXPECT_NEAR(auto_credit_on(so), c.applied, 1e-6);
  }
}

// Credit can also come from an order paid beyond its total. X holds 70,000 against 20,000, so
// 50,000 is surplus: the newer receipt gives all of its 40,000 and the older one the missing
// 10,000. The older keeps 20,000 on X, exactly its total, and Y ends with 50,000 of its 100,000.
TEST(CustomerCredit, AnOverpaidOrderGivesUpItsNewestAllocationFirst) {
  const auto acc = account("Quỹ trả thừa", 0);
  const auto cus = customer(unique_name("KH trả thừa"));
  // X: total 20,000 paid 70,000 by an older 30,000 and a newer 40,000; Y open for 100,000.
  const auto x = open_order(cus, 20'000, kD1);
  const auto older = allocated_receipt(cus, acc, x, 30'000, kD1);
  // Dated 60 later than the other receipt, which is what makes it the newest and the first to be
  // drained.
  const auto newer = allocated_receipt(cus, acc, x, 40'000, kD1 + 60);
  // Brings the order in line with the two allocations inserted above. Remaining is 0 rather than
  // -50,000, so the surplus can be seen only by comparing paid with total.
  pool().query("UPDATE sale_orders SET paid = 70000, remaining = 0, status = 'paid' WHERE id = $1", {x});
  const auto y = open_order(cus, 100'000, kD1 + kDay);

  EXPECT_NEAR(apply_credit(cus), 50'000, 1e-6);
  EXPECT_NEAR(order_state(y).paid, 50'000, 1e-6);
  EXPECT_NEAR(order_state(x).paid, 20'000, 1e-6);
  // Sums what one receipt has on one order and gives 0 both for a missing row and for a row of
  // amount 0.
  auto left = [&](const std::string& receipt, const std::string& order) {
    return pool()
        .query("SELECT COALESCE(SUM(amount), 0)::float8 FROM receipt_allocations WHERE receipt_id = $1 AND "
               "sale_order_id = $2",
               {receipt, order})[0]
        .f64(0);
  };
  EXPECT_NEAR(left(newer, x), 0, 1e-6);  // emptied and deleted
  EXPECT_NEAR(left(newer, y), 40'000, 1e-6);
  EXPECT_NEAR(left(older, x), 20'000, 1e-6);
  EXPECT_NEAR(left(older, y), 10'000, 1e-6);
  // The sum above cannot tell a deleted allocation from one left at zero, so the rows themselves
  // are counted.
  EXPECT_EQ(pool().query("SELECT COUNT(*) FROM receipt_allocations WHERE receipt_id = $1 AND sale_order_id = $2",
                         {newer, x})[0].i64(0),
            0);
}

// Applies 250,000 across two orders, 100,000 to `a` and 150,000 to `b`, then takes both back and
// expects the state from before: orders pending and unpaid, no marked allocations, the same
// opening.
TEST(CustomerCredit, RehomingGivesBackWhatApplyingTook) {
  const auto acc = account("Quỹ hoàn", 0);
  const auto cus = customer(unique_name("KH hoàn"));
  free_receipt(cus, acc, 250'000, kD1);
  const auto a = open_order(cus, 100'000, kD1 + kDay);
  const auto b = open_order(cus, 200'000, kD1 + 2 * kDay);
  // Taken after the receipt and before applying, so the last check compares against the credit as
  // it stood when no order had used it.
  const double opening = opening_left(cus);
  // A wrong amount here would make the later comparisons meaningless, so the test stops at once.
  ASSERT_NEAR(apply_credit(cus), 250'000, 1e-6);
  EXPECT_EQ(order_state(a).status, "paid");
  EXPECT_EQ(order_state(b).status, "partial");
  {
    // Both orders are released in one transaction and committed before the checks, which read on
    // other connections. Each call returns what that order gave back.
    auto tx = pool().begin();
    EXPECT_NEAR(debt::rehome_auto_credit_allocations(tx, a, kD1), 100'000, 1e-6);
    EXPECT_NEAR(debt::rehome_auto_credit_allocations(tx, b, kD1), 150'000, 1e-6);
    tx.commit();
  }
  for (const auto& id : {a, b}) {
    const auto s = order_state(id);
    EXPECT_NEAR(s.paid, 0, 1e-6);
    EXPECT_EQ(s.status, "pending");
    EXPECT_NEAR(auto_credit_on(id), 0, 1e-6);
  }
  EXPECT_NEAR(order_state(a).remaining, 100'000, 1e-6);
  EXPECT_NEAR(order_state(b).remaining, 200'000, 1e-6);
  EXPECT_NEAR(opening_left(cus), opening, 1e-6);
}

// Three receipts of 100,000 each belong to the customer, yet none may pay an order: one flagged as
// opening balance, one with a tag as its description and one that refunds a deposit.
TEST(CustomerCredit, TaggedOpeningAndRefundReceiptsAreNeverUsed) {
  const auto acc = account("Quỹ không dùng", 0);
  const auto cus = customer(unique_name("KH thẻ"));
  // ASSERT works here because the lambda returns nothing, but a failure leaves only the lambda and
  // the test itself goes on.
  auto receipt = [&](const std::string& extra) {
    auto r = api("POST", "/api/receipts",
                 R"({"account_id":")" + acc + R"(","receipt_type":"customer","entity_id":")" + cus +
                     R"(","amount":100000,"receipt_date":)" + std::to_string(kD1) + extra + "}",
                 token());
    ASSERT_EQ(r.status, 200) << r.body;
  };
  receipt(R"(,"is_opening_balance":true)");
  // A refund of a deposit and a tagged receipt, as rows: the routes never write them for a party.
  for (const auto* description : {"#TANGNO", "hoàn cọc"}) {
    const auto id = new_ulid();
    // The CASE fills refund_deposit_id only for the refund description; the tagged row gets NULL
    // there, so each row tests one reason for being passed over.
    pool().query("INSERT INTO receipts (id, receipt_no, receipt_date, receipt_type, entity_id, account_id, amount, "
                 "description, refund_deposit_id, created_at) VALUES ($1, 'PT-' || $1, $2, 'customer', $3, $4, "
                 "100000, $5, CASE WHEN $5 = 'hoàn cọc' THEN 'dep' END, $2)",
                 {id, kD1, cus, acc, std::string(description)});
  }
  // At 50,000 the order is smaller than any one of the receipts, so using even one of them would
  // show in the sum below.
  const auto so = open_order(cus, 50'000, kD1 + kDay);
  apply_credit(cus);
  EXPECT_NEAR(auto_credit_on(so), 0, 1e-6);
}

// Follows the opening through the sales routes: -500,000 after the receipt, -200,000 after a sale
// of 300,000, -100,000 once the second sale is paid, and -400,000 when the first is deleted.
TEST(CustomerCredit, SaleOrdersUseTheCreditAndGiveItBack) {
  const auto w = make_warehouse(unique_name("Kho tín dụng"));
  const auto p = make_product(unique_name("Hàng tín dụng"), "cái");
  buy(p, w, 100, 1'000);
  const auto acc = account("Quỹ bán", 0);
  const auto cus = customer(unique_name("KH bán"));
  // Dated a day before kD1 and sent before any sale, so the whole 500,000 is free credit when the
  // first order arrives.
  const auto receipt = free_receipt(cus, acc, 500'000, kD1 - kDay);
  EXPECT_NEAR(opening_left(cus), -500'000, 1e-6);

  // Sells a single unit, so the price passed in is also the amount of the order line.
  auto sale = [&](double price) {
    auto r = api("POST", "/api/sales", order(cus, w, item(p, "cái", 1, price)), token());
    EXPECT_EQ(r.status, 200) << r.body;
    return str(data_of(r), "id");
  };
  const auto first = sale(300'000);
  EXPECT_EQ(order_state(first).status, "paid");
  EXPECT_NEAR(auto_credit_on(first), 300'000, 1e-6);
  EXPECT_NEAR(opening_left(cus), -200'000, 1e-6);
  auto detail = api("GET", "/api/receipts/" + receipt, "", token());
  // The receipt named no order when it was made; its detail must now mention the one its credit
  // paid.
  EXPECT_NE(detail.body.find(first), std::string::npos) << detail.body;

  // With the setting off, the next sale stays pending although 200,000 of credit is still there.
  set_setting("auto_apply_customer_credit", "false");
  const auto second = sale(100'000);
  EXPECT_EQ(order_state(second).status, "pending");
  // Blank reads as the default, which is on: an edit of the note applies the credit.
  set_setting("auto_apply_customer_credit", "");
  auto edit = api("PUT", "/api/sales/" + second, R"({"note":"ghi chú"})", token());
  ASSERT_EQ(edit.status, 200) << edit.body;
  EXPECT_EQ(order_state(second).status, "paid");
  EXPECT_NEAR(opening_left(cus), -100'000, 1e-6);

  // Deleting the first order frees its 300,000 again.
  auto removed = api("DELETE", "/api/sales/" + first, "", token());
  ASSERT_EQ(removed.status, 200) << removed.body;
  EXPECT_NEAR(opening_left(cus), -400'000, 1e-6);
  // Deleting the first order gives back only that order's money; the 100,000 on the second stays
  // put.
  EXPECT_NEAR(auto_credit_on(second), 100'000, 1e-6);
  // Settings live in the shared database and outlast the test, so the last step passes no value
  // instead of leaving the blank string set above.
  set_setting("auto_apply_customer_credit", std::nullopt);
}

// ---- receipts and payments edited in place ----

std::string supplier_row(const std::string& name) {
  // The id doubles as the code, which keeps codes distinct. Both opening figures are 0, so the
  // supplier is owed nothing until a purchase is added.
  auto id = new_ulid();
  pool().query("INSERT INTO suppliers (id, code, name, opening_balance, opening_remaining, created_at, updated_at) "
               "VALUES ($1, $1, $2, 0, 0, 0, 0)",
               {id, name});
  return id;
}
std::string purchase_row(const std::string& supplier_id, double total, std::int64_t date) {
  // Like the sale order row: paid 0 and remaining equal to total, so the whole amount is open for
  // payments.
  auto id = new_ulid();
  pool().query("INSERT INTO purchase_orders (id, order_no, order_date, supplier_id, warehouse_id, total, paid, "
               "remaining, status, created_at, updated_at) VALUES ($1, 'MH-' || $1, $2, $3, $4, $5, 0, $5, 'pending', "
               "$2, $2)",
               {id, date, supplier_id, order_warehouse(), total});
  return id;
}
// A NULL order id comes back as nullopt, which lets a test tell a payment bound to no order from
// one bound to another order.
std::optional<std::string> bound_order(const std::string& payment_id) {
  return pool().query("SELECT purchase_order_id FROM payments WHERE id = $1", {payment_id})[0].opt_str(0);
}
double po_paid(const std::string& id) {
  return pool().query("SELECT paid::float8 FROM purchase_orders WHERE id = $1", {id})[0].f64(0);
}
HttpResult put_payment(const std::string& id, const std::string& body) {
  return api("PUT", "/api/payments/" + id, body, token());
}

// The edit bodies never send purchase_order_id, so whether the binding survives depends on the
// party: same supplier keeps it, another supplier drops it and takes the 400,000 back from the
// order.
TEST(VoucherEdit, ASingleLinePaymentKeepsItsOrderUntilItsPartyChanges) {
  const auto acc = account("Quỹ chi sửa", 50'000'000);
  const auto s1 = supplier_row(unique_name("NCC sửa"));
  const auto s2 = supplier_row(unique_name("NCC khác"));
  const auto po = purchase_row(s1, 1'000'000, kD1);
  auto created = api("POST", "/api/payments",
                     R"({"account_id":")" + acc + R"(","payment_type":"supplier","entity_id":")" + s1 +
                         R"(","amount":400000,"purchase_order_id":")" + po + R"(","payment_date":)" +
                         std::to_string(kD1) + "}",
                     token());
  ASSERT_EQ(created.status, 200) << created.body;
  const auto id = str(data_of(created), "id");
  const auto number = str(data_of(created), "payment_no");
  // Stops inside the entity_id value so that each edit can append either supplier.
  const std::string head = R"({"account_id":")" + acc + R"(","payment_type":"supplier","entity_id":")";

  // A new date only: still bound, the order still paid 400,000.
  auto moved = put_payment(id, head + s1 + R"(","amount":400000,"payment_date":)" + std::to_string(kD1 + kDay) + "}");
  ASSERT_EQ(moved.status, 200) << moved.body;
  // An edit changes the voucher in place, so its number must not be drawn anew.
  EXPECT_EQ(str(data_of(moved), "payment_no"), number);
  EXPECT_EQ(bound_order(id), po);
  EXPECT_NEAR(po_paid(po), 400'000, 1e-6);
  // Without a date the stored one stays.
  ASSERT_EQ(put_payment(id, head + s1 + R"(","amount":400000})").status, 200);
  EXPECT_EQ(pool().query("SELECT payment_date FROM payments WHERE id = $1", {id})[0].i64(0), kD1 + kDay);

  // Another supplier who is owed nothing: the overpay question, then the payment names no order.
  auto asked = put_payment(id, head + s2 + R"(","amount":400000})");
  EXPECT_EQ(asked.status, 409) << asked.body;
  EXPECT_NE(asked.body.find("supplier_overpay"), std::string::npos) << asked.body;
  // The 409 is a question, not a partial save: until it is confirmed the payment still holds its
  // old order.
  EXPECT_EQ(bound_order(id), po);
  auto confirmed = put_payment(id, head + s2 + R"(","amount":400000,"confirm_overpay":true})");
  ASSERT_EQ(confirmed.status, 200) << confirmed.body;
  EXPECT_EQ(bound_order(id), std::nullopt);
  EXPECT_NEAR(po_paid(po), 0, 1e-6);
}

// The limit for an edit is what is still owed plus what this payment itself covers: 500,000 +
// 5,000,000 = 5,500,000. So 6,000,000 is refused while 5,400,000 passes, though it is far above
// the 500,000 still open.
TEST(VoucherEdit, TheOverpayGuardCountsWhatThePaymentAlreadyPaid) {
  const auto acc = account("Quỹ chi vượt", 50'000'000);
  const auto sup = supplier_row(unique_name("NCC vượt"));
  // Owed 5,500,000 in all; a 5,000,000 payment leaves 500,000.
  purchase_row(sup, 5'500'000, kD1);
  auto created = api("POST", "/api/payments",
                     R"({"account_id":")" + acc + R"(","payment_type":"supplier","entity_id":")" + sup +
                         R"(","amount":5000000,"payment_date":)" + std::to_string(kD1) + "}",
                     token());
  ASSERT_EQ(created.status, 200) << created.body;
  const auto id = str(data_of(created), "id");
  const std::string head = R"({"account_id":")" + acc + R"(","payment_type":"supplier","entity_id":")" + sup + R"(",)";
  EXPECT_EQ(put_payment(id, head + R"("amount":6000000})").status, 409);
  ASSERT_EQ(put_payment(id, head + R"("amount":5400000})").status, 200);
  // An unchanged edit nets to zero on the account and still re-allocates.
  ASSERT_EQ(put_payment(id, head + R"("amount":5400000})").status, 200);
  // Saved twice with the same amount, the allocations must still add up to 5,400,000; adding new
  // ones without dropping the old would double the sum.
  EXPECT_NEAR(pool().query("SELECT COALESCE(SUM(amount), 0)::float8 FROM payment_allocations WHERE payment_id = $1",
                           {id})[0].f64(0),
              5'400'000, 1e-6);
}

// Each step satisfies the checks before it, so the answer shows which check comes next: a bad
// body, an unknown voucher, an account that would go negative, then a closed month.
TEST(VoucherEdit, BodyFirstThenTheVoucherThenTheAccountAndTheMonth) {
  const auto acc = account("Quỹ chi nhỏ", 100'000);
  // A bank account may go below zero once the user confirms; a cash fund never may.
  const auto other = new_ulid();
  pool().query("INSERT INTO accounts (id, code, name, type, opening_balance, is_active, created_at, updated_at) VALUES "
               "($1, $1, 'NH chi khác', 'bank', 0, TRUE, 1, 1)",
               {other});
  const auto sup = supplier_row(unique_name("NCC nhỏ"));
  purchase_row(sup, 10'000'000, kD1);
  auto created = api("POST", "/api/payments",
                     R"({"account_id":")" + acc + R"(","payment_type":"supplier","entity_id":")" + sup +
                         R"(","amount":50000,"payment_date":)" + std::to_string(kD1) + "}",
                     token());
  ASSERT_EQ(created.status, 200) << created.body;
  const auto id = str(data_of(created), "id");
  // The existing and the unknown id get the same 400, which shows the body is judged before the
  // voucher is looked up.
  for (const auto& target : {id, std::string("khong-co")}) {
    auto r = put_payment(target, "{}");
    EXPECT_EQ(r.status, 400) << r.body;
    EXPECT_NE(r.body.find("Dữ liệu phiếu chi không hợp lệ: missing field `account_id`"), std::string::npos) << r.body;
  }
  auto unknown = put_payment("khong-co", R"({"account_id":")" + acc + R"(","amount":5})");
  // This body has the fields needed to be read, so the request gets as far as the lookup and fails
  // there.
  EXPECT_EQ(unknown.status, 404);
  EXPECT_NE(unknown.body.find("Không tìm thấy phiếu chi"), std::string::npos) << unknown.body;

  // Moved to an empty account: only the new account is tested, for the full amount.
  const std::string body = R"({"account_id":")" + other + R"(","payment_type":"supplier","entity_id":")" + sup +
                           R"(","amount":50000)";
  auto negative = put_payment(id, body + "}");
  // The new account holds 0, so the payment would take it to -50,000. The 100,000 in the old
  // account does not help.
  EXPECT_EQ(negative.status, 409) << negative.body;
  EXPECT_NE(negative.body.find("negative_balance"), std::string::npos) << negative.body;
  ASSERT_EQ(put_payment(id, body + R"(,"confirm_negative_balance":true})").status, 200);

  // A closed month on either date refuses, and nothing changes.
  pool().query("INSERT INTO period_locks (id, period_year, period_month, locked_at) VALUES ('credit_2029_12', 2029, "
               "12, 1) ON CONFLICT DO NOTHING");
  // Negative balance is already confirmed in this body, which leaves the closed month as the
  // reason for the refusal. Five days before kD1 falls in the locked December 2029.
  auto into_closed = put_payment(id, body + R"(,"confirm_negative_balance":true,"payment_date":)" +
                                         std::to_string(kD1 - 5 * kDay) + "}");
  EXPECT_EQ(into_closed.status, 400) << into_closed.body;
  EXPECT_EQ(pool().query("SELECT payment_date FROM payments WHERE id = $1", {id})[0].i64(0), kD1);
  // The lock applies to the whole database; left in place it would refuse vouchers that other
  // tests date in that month.
  pool().query("DELETE FROM period_locks WHERE id = 'credit_2029_12'");
}

// Raises a receipt from 300,000 to 350,000 after 200,000 of it has paid an order as credit, and
// expects that share to come through the edit unchanged.
TEST(VoucherEdit, AReceiptEditMarksTheCreditOrdersAgain) {
  const auto acc = account("Quỹ thu sửa", 0);
  const auto cus = customer(unique_name("KH thu sửa"));
  const auto receipt = free_receipt(cus, acc, 300'000, kD1);
  const auto so = open_order(cus, 200'000, kD1 + kDay);
  ASSERT_NEAR(apply_credit(cus), 200'000, 1e-6);
  const std::string head = R"({"account_id":")" + acc + R"(","receipt_type":"customer","entity_id":")" + cus + R"(",)";
  // Raising the amount asks no cash question; the order keeps its money, still marked as credit.
  auto raised = api("PUT", "/api/receipts/" + receipt, head + R"("amount":350000})", token());
  ASSERT_EQ(raised.status, 200) << raised.body;
  EXPECT_EQ(order_state(so).status, "paid");
  // Paid status alone would not show a lost flag; this sum counts only allocations marked
  // auto_credit and would fall to 0.
  EXPECT_NEAR(auto_credit_on(so), 200'000, 1e-6);
  // No edit turns it into a deposit's receipt.
  auto deposit = api("PUT", "/api/receipts/" + receipt,
                     R"({"account_id":")" + acc + R"(","receipt_type":"deposit","entity_id":")" + cus +
                         R"(","amount":350000})",
                     token());
  // Account, party and amount are the same as in the edit that just passed, so the refusal can
  // come only from the type.
  EXPECT_EQ(deposit.status, 400);
  EXPECT_NE(deposit.body.find("Loại phiếu thu không hợp lệ"), std::string::npos) << deposit.body;
}

}  // namespace
}  // namespace korvani::test::customer_credit_test
