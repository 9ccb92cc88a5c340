// A partner's debt and an account's balance, computed from documents written directly.
#include <gtest/gtest.h>

#include "api/api_support.h"
#include "server/cash/accounts.h"
#include "server/db/pool.h"
#include "server/debt/debt_sql.h"
#include "server/debt/partners.h"
#include "server/error.h"

namespace korvani::test {
namespace {

// The comma operator runs use_live_server() for its side effect during static initialization,
// before main starts a test, and the constant itself only gives that call a place to live. The
// helpers below reach the database through live(), so keep the call at namespace scope rather than
// inside one test.
const bool registered = (use_live_server(), true);

db::Pool& pool() { return *live().pool(); }

// One counter serves every prefix, so a number is not reused within this file: next_no("so") may
// give so-T1 and the following next_no("pt") pt-T2. Ids stay distinct between cases although the
// rows remain in the shared database.
int serial = 0;
std::string next_no(const std::string& prefix) { return prefix + "-T" + std::to_string(++serial); }

// The id also fills code and name, so a unique id makes those distinct too. The opening balance is
// the starting point of the debt: positive means the customer owes, negative means they have paid
// ahead.
void customer(const std::string& id, double opening = 0) {
  pool().query("INSERT INTO customers (id, code, name, opening_balance, created_at, updated_at) VALUES ($1, $1, $1, $2, 0, 0)",
               {id, opening});
}
void supplier(const std::string& id, double opening = 0) {
  pool().query("INSERT INTO suppliers (id, code, name, opening_balance, created_at, updated_at) VALUES ($1, $1, $1, $2, 0, 0)",
               {id, opening});
}
// Each test calls this first, because order() and the return inserts name warehouse w_t and the
// vouchers default to account acc_t. ON CONFLICT DO NOTHING makes repeated calls harmless,
// whichever test runs first.
void ensure_basics() {
  pool().query("INSERT INTO warehouses (id, code, name, created_at, updated_at) VALUES ('w_t', 'KT', 'Kho thử', 0, 0) "
               "ON CONFLICT DO NOTHING");
  pool().query("INSERT INTO accounts (id, code, name, type, created_at, updated_at) VALUES ('acc_t', 'TT', 'Quỹ thử', "
               "'cash', 0, 0) ON CONFLICT DO NOTHING");
}
// Returns the new id, which doubles as the order number, so that a case can attach a deposit
// application or a return to it. The default date of 100 matters only to the bounded sums; the
// current debt covers all dates.
std::string order(const std::string& cust, double total, std::int64_t date = 100) {
  auto id = next_no("so");
  pool().query("INSERT INTO sale_orders (id, order_no, order_date, customer_id, warehouse_id, total, created_at, updated_at) "
               "VALUES ($1, $1, $2, $3, 'w_t', $4, 0, 0)",
               {id, date, cust, total});
  return id;
}
// Writes the voucher row only. The cases that change or extend receipt_lines count on a first line
// being there once this insert is done. The date is fixed at 100, which the DateBound checks below
// depend on.
void receipt(const std::string& entity, const std::string& type, double amount, const std::string& description = "",
             bool refund = false, const std::string& account = "acc_t") {
  auto id = next_no("pt");
  // The deposit goes in before the receipt, so refund_deposit_id names a row that already exists.
  // Its id is the voucher id plus "d", which keeps it unique without drawing another number.
  if (refund) {
    pool().query("INSERT INTO deposits (id, deposit_no, deposit_date, entity_id, created_at) VALUES ($1, $1, 0, $2, 0)",
                 {id + "d", entity});
  }
  // The placeholders do not follow the column order: the account is $6 and the refunded deposit
  // $7, at the end of the parameter list. Without a refund $7 is bound as NULL, and that is what
  // separates an ordinary voucher from a deposit refund.
  pool().query("INSERT INTO receipts (id, receipt_no, receipt_date, account_id, amount, entity_id, receipt_type, "
               "description, refund_deposit_id, created_at) VALUES ($1, $1, 100, $6, $2, $3, $4, $5, $7, 0)",
               {id, amount, entity, type, description, account, refund ? std::optional<std::string>(id + "d") : std::nullopt});
}
// The counterpart of receipt() with the same parameter order and fixed date of 100. For a customer
// an untagged payment raises the debt, for a supplier it lowers it.
void payment(const std::string& entity, const std::string& type, double amount, const std::string& description = "",
             bool refund = false, const std::string& account = "acc_t") {
  auto id = next_no("pc");
  if (refund) {
    pool().query("INSERT INTO deposits (id, deposit_no, deposit_date, entity_id, created_at) VALUES ($1, $1, 0, $2, 0)",
                 {id + "d", entity});
  }
  pool().query("INSERT INTO payments (id, payment_no, payment_date, account_id, amount, entity_id, payment_type, "
               "description, refund_deposit_id, created_at) VALUES ($1, $1, 100, $6, $2, $3, $4, $5, $7, 0)",
               {id, amount, entity, type, description, account, refund ? std::optional<std::string>(id + "d") : std::nullopt});
}

// A second debt line on the party's only voucher of that table.
void extra_debt_line(const std::string& lines, const std::string& vouchers, const std::string& entity, double amount) {
  // The table names are concatenated because SQL parameters can stand for values but not for
  // identifiers; pass only literals here. INSERT ... SELECT adds a line to every voucher of the
  // entity, so a party with two vouchers in the table would get two lines and a different total.
  pool().query("INSERT INTO " + lines + " (id, voucher_id, line_no, line_kind, entity_id, amount, affects_debt) SELECT "
               "v.id || '-L2', v.id, 2, 'debt', v.entity_id, $2, TRUE FROM " + vouchers + " v WHERE v.entity_id = $1",
               {entity, amount});
}

// Each row of the table gets its own new customer, so its expected debt is the opening balance
// plus the effect of its own documents. The later blocks reuse the same rules with date bounds.
TEST(CustomerDebt, EveryDocumentMovesItTheWayItShould) {
  ensure_basics();
  struct Case {
    std::string name;
    double opening;
    // Receives the id of a customer that has already been inserted, and writes whatever documents
    // the case needs for it.
    std::function<void(const std::string&)> documents;
    double debt;
  };
  const Case cases[] = {
      {"opening only", 250, [](const std::string&) {}, 250},
      {"an order", 0, [](const std::string& c) { order(c, 1000); }, 1000},
      {"a receipt lowers", 0, [](const std::string& c) { order(c, 1000); receipt(c, "customer", 300); }, 700},
      {"a lower-case increase tag raises", 0, [](const std::string& c) { receipt(c, "customer", 300, "điều chỉnh #tangno"); }, 300},
      {"both tags: an increase", 0, [](const std::string& c) { receipt(c, "customer", 50, "#GIAMNO #TANGNO"); }, 50},
      {"a decrease tag on a receipt still lowers", 0, [](const std::string& c) { receipt(c, "customer", 300, "#GIAMNO"); }, -300},
      {"a tagged receipt turns every debt line", 0,
       [](const std::string& c) {
         // The tag sits in the voucher's description, yet it must turn the second line as well:
         // 100 + 50 = 150. Turning only the first line would give 100 - 50 = 50.
         receipt(c, "customer", 100, "#TANGNO");
         extra_debt_line("receipt_lines", "receipts", c, 50);
       },
       150},
      {"money given back raises", 0, [](const std::string& c) { payment(c, "customer", 80); }, 80},
      {"an increase tag on a payment still raises", 0, [](const std::string& c) { payment(c, "customer", 80, "#TANGNO"); }, 80},
      {"both tags on a payment: an increase", 0, [](const std::string& c) { payment(c, "customer", 80, "#giamno #tangno"); }, 80},
      {"a decrease-tagged payment turns every debt line", 0,
       [](const std::string& c) {
         // The mixed-case tag reverses a payment that would otherwise raise the debt, on both
         // lines: -80 - 20 = -100.
         payment(c, "customer", 80, "giảm #GiamNo");
         extra_debt_line("payment_lines", "payments", c, 20);
       },
       -100},
      {"a tagged deposit refund still does not count", 0, [](const std::string& c) { payment(c, "customer", 80, "#GIAMNO", true); }, 0},
      {"a decrease-tagged payment lowers", 0, [](const std::string& c) { payment(c, "customer", 80, "#GIAMNO"); }, -80},
      {"a payment refunding a deposit does not count", 0, [](const std::string& c) { payment(c, "customer", 80, "", true); }, 0},
      {"a receipt refunding a deposit counts", 0, [](const std::string& c) { receipt(c, "customer", 40, "", true); }, -40},
      {"another type never counts", 0, [](const std::string& c) { receipt(c, "other", 40); }, 0},
      {"a line that does not touch the debt is left out", 0,
       [](const std::string& c) {
         // The receipt alone would give -40. Once affects_debt is cleared on its line nothing is
         // left to count, so the flag on the line decides and not the voucher's type.
         receipt(c, "customer", 40);
         pool().query("UPDATE receipt_lines SET affects_debt = FALSE WHERE voucher_id = "
                      "(SELECT id FROM receipts WHERE entity_id = $1)",
                      {c});
       },
       0},
      {"a deposit applied to an order lowers", 0,
       [](const std::string& c) {
         // The application row carries the amount that counts: 1000 - 250 = 750. The deposit row
         // is there for it to refer to and is given no amount.
         auto o = order(c, 1000);
         pool().query("INSERT INTO deposits (id, deposit_no, deposit_date, entity_id, created_at) VALUES ($1, $1, 0, $2, 0)",
                      {o + "dep", c});
         pool().query("INSERT INTO sale_deposit_apps (id, sale_order_id, deposit_id, amount) VALUES ($1, $2, $3, 250)",
                      {o + "app", o, o + "dep"});
       },
       750},
      {"a return without order", 0,
       [](const std::string& c) {
         // With no sale order behind it, the return has no order total that could already include
         // it, so its 60 is subtracted directly: 0 - 60 = -60.
         pool().query("INSERT INTO sale_returns (id, return_no, return_date, customer_id, warehouse_id, total, created_at) "
                      "VALUES ($1, $1, 100, $2, 'w_t', 60, 0)",
                      {next_no("tr"), c});
       },
       -60},
      {"a booked-later return cancels out over all time", 0,
       [](const std::string& c) {
         // The order total of 900 is already net of the return. Over all time the 100 is added
         // back to the order and subtracted as a return, 900 + 100 - 100 = 900; subtracting it
         // alone would count it twice and give 800.
         auto o = order(c, 900);
         pool().query("INSERT INTO sale_returns (id, return_no, return_date, customer_id, sale_order_id, warehouse_id, "
                      "total, ky_tra, created_at) VALUES ($1, $1, 200, $2, $3, 'w_t', 100, TRUE, 0)",
                      {next_no("tr"), c, o});
       },
       900},
      {"an increase adjustment", 0,
       [](const std::string& c) {
         // A netting lowers the debt by netted_amount, so a negative amount raises it: 0 - (-75) =
         // 75. The sign carries the direction, as both other amounts are zero.
         pool().query("INSERT INTO debt_nettings (id, netting_no, netting_date, entity_id, customer_id, receivable_amount, "
                      "payable_amount, netted_amount, created_at) VALUES ($1, $1, 100, $2, $2, 0, 0, -75, 0)",
                      {next_no("dt"), c});
       },
       75},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto id = next_no("c");
    // The customer has to exist before the documents run, since the debt starts from the opening
    // balance on that row.
    customer(id, c.opening);
    c.documents(id);
    EXPECT_NEAR(debt::customer_current_debt(pool(), id), c.debt, 1e-9);
  }
  // An unknown id yields zero instead of an error, so callers cannot tell a missing customer from
  // a settled one by this result.
  EXPECT_EQ(debt::customer_current_debt(pool(), "no-such-customer"), 0);

  // A bound before a date leaves that date's rows out; between takes both ends.
  auto id = next_no("c");
  customer(id);
  order(id, 500, 100);
  order(id, 700, 200);
  // customer_debt_expr returns SQL text that refers to the customer row by the alias c, so the
  // query around it must select FROM customers c.
  auto at = [&](const debt::DateBound& b) {
    return pool().query("SELECT " + debt::customer_debt_expr(b) + " FROM customers c WHERE c.id = $1", {id})[0].f64(0);
  };
  // The bound is exclusive: the order dated 200 is left out and only the 500 from date 100
  // remains.
  EXPECT_EQ(at(debt::DateBound::before("200")), 500);
  // The terms take the SQL for the party id as text, here the placeholder $1, so each sum can be
  // selected on its own without a customers row in the query.
  auto terms = debt::customer_debt_terms("$1", debt::DateBound::between("100", "200"));
  // Both orders lie exactly on the ends of the range, and 500 + 700 = 1200 shows that both ends
  // are included.
  EXPECT_EQ(pool().query("SELECT " + terms.sales, {id})[0].f64(0), 1200);
  // The bounded sums turn tagged vouchers too, and leave those outside the bound out.
  receipt(id, "customer", 40, "#TANGNO");
  receipt(id, "customer", 300);
  payment(id, "customer", 25, "#GIAMNO");
  payment(id, "customer", 10);
  // Tagged vouchers change sign inside their own group: receipts give 300 - 40 = 260, payments 10
  // - 25 = -15, and the net is 260 - (-15) = 275.
  EXPECT_EQ(pool().query("SELECT " + terms.net_receipts, {id})[0].f64(0), (300 - 40) - (10 - 25));
  // All four vouchers are dated 100, so an exclusive bound at 100 leaves nothing, and the empty
  // sum must read as 0 rather than NULL.
  const auto before = debt::customer_debt_terms("$1", debt::DateBound::before("100"));
  EXPECT_EQ(pool().query("SELECT " + before.net_receipts, {id})[0].f64(0), 0);

  // An order in March with a return booked in April: March shows the order before the return,
  // April the return as a reduction, all time only the lowered total.
  const std::int64_t march = 1'741'000'000, april = 1'744'000'000, may = 1'746'500'000;
  auto late = next_no("c");
  customer(late);
  auto o = order(late, 900, march);  // the order's total is already lowered by its 100 return
  pool().query("INSERT INTO sale_returns (id, return_no, return_date, customer_id, sale_order_id, warehouse_id, total, "
               "ky_tra, created_at) VALUES ($1, $1, $2, $3, $4, 'w_t', 100, TRUE, 0)",
               {next_no("tr"), april, late, o});
  // The same query as the lambda above, but bound to the customer with the late return.
  auto sql_at = [&](const debt::DateBound& b) {
    return pool().query("SELECT " + debt::customer_debt_expr(b) + " FROM customers c WHERE c.id = $1", {late})[0].f64(0);
  };
  // The bound excludes the return's own date, so its 100 is put back onto the stored total: 900 +
  // 100 = 1000.
  EXPECT_EQ(sql_at(debt::DateBound::before(std::to_string(april))), 1000);  // as of April: before the return
  auto april_terms = debt::customer_debt_terms("$1", debt::DateBound::between(std::to_string(april), std::to_string(may)));
  // The returns term is a positive amount; the debt formula subtracts it.
  EXPECT_EQ(pool().query("SELECT " + april_terms.returns, {late})[0].f64(0), 100);
  // The order is dated in March, so April's sales stay at zero. Putting the 100 back belongs to
  // the order's period, not the return's.
  EXPECT_EQ(pool().query("SELECT " + april_terms.sales, {late})[0].f64(0), 0);
  EXPECT_EQ(debt::customer_current_debt(pool(), late), 900);
}

// One supplier collects documents step by step, so every expected figure builds on the one before
// it; inserting or moving a step shifts all later totals.
TEST(SupplierDebt, MirrorsTheCustomerSide) {
  ensure_basics();
  auto id = next_no("s");
  supplier(id, 1000);
  payment(id, "supplier", 400);
  receipt(id, "supplier", 100);             // money back from the supplier raises what we owe
  receipt(id, "supplier", 100, "", true);   // unless it refunds a deposit
  // 1000 - 400 + 100 = 700; the second receipt of 100 refunds a deposit and is ignored.
  EXPECT_NEAR(debt::supplier_current_debt(pool(), id), 700, 1e-9);
  payment(id, "supplier", 50, "điều chỉnh #tangno");  // a tagged payment raises what we owe
  receipt(id, "supplier", 30, "#GIAMNO");             // a decrease-tagged receipt lowers it
  // 700 + 50 - 30 = 720: each tag reverses the normal direction of its voucher.
  EXPECT_NEAR(debt::supplier_current_debt(pool(), id), 720, 1e-9);
  receipt(id, "supplier", 15, "#GIAMNO #TANGNO");  // both tags: the increase, like an untagged one
  payment(id, "supplier", 5, "#GIAMNO");           // a decrease tag on a payment: an ordinary payment
  // 720 + 15 - 5 = 730: here the tags agree with the normal direction, so nothing is reversed.
  EXPECT_NEAR(debt::supplier_current_debt(pool(), id), 730, 1e-9);
  // Equal ends still select the vouchers dated 100, because both ends are included. The result is
  // 355 - 85 = 270, which agrees with the balance: 1000 - 270 = 730.
  const auto bounded = debt::supplier_debt_terms("$1", debt::DateBound::between("100", "100"));
  EXPECT_NEAR(pool().query("SELECT " + bounded.net_payments, {id})[0].f64(0), (400 - 50 + 5) - (100 - 30 + 15), 1e-9);
  // Returns: one without an order lowers the debt of its own supplier; one booked later
  // against an order counts for the order's supplier and cancels out over all time.
  pool().query("INSERT INTO purchase_returns (id, return_no, return_date, supplier_id, warehouse_id, total, created_at) "
               "VALUES ($1, $1, 100, $2, 'w_t', 20, 0)",
               {next_no("pr"), id});
  EXPECT_NEAR(debt::supplier_current_debt(pool(), id), 710, 1e-9);
  auto po = next_no("po");
  pool().query("INSERT INTO purchase_orders (id, order_no, order_date, supplier_id, warehouse_id, total, created_at, "
               "updated_at) VALUES ($1, $1, 100, $2, 'w_t', 500, 0, 0)",
               {po, id});
  // The return names this second supplier while its order belongs to the first. If the return's
  // own supplier_id were used, the 60 would move this supplier's balance away from zero.
  auto other = next_no("s");
  supplier(other, 0);
  pool().query("INSERT INTO purchase_returns (id, return_no, return_date, purchase_order_id, supplier_id, warehouse_id, "
               "total, ky_tra, created_at) VALUES ($1, $1, 200, $2, $3, 'w_t', 60, TRUE, 0)",
               {next_no("pr"), po, other});
  // 710 + 500 = 1210: the order counts in full, and the 60 is added back and subtracted for the
  // same supplier.
  EXPECT_NEAR(debt::supplier_current_debt(pool(), id), 1210, 1e-9);
  EXPECT_NEAR(debt::supplier_current_debt(pool(), other), 0, 1e-9);
}

// Covers both signs and the threshold. A balance of 0.99 either way passes and 1 is refused. The
// message shows whole đồng with dots between thousands, so 1234567.6 appears as 1.234.568, and a
// prepaid balance is shown without its minus sign.
TEST(Deactivation, APartnerWithABalanceMayNotStopTrading) {
  ensure_basics();
  struct Case {
    double opening;
    std::string error;  // "" : allowed
  };
  const Case cases[] = {
      {1234567.6, "Không thể chuyển sang Ngừng giao dịch: khách hàng còn nợ 1.234.568 ₫. Thu/chi hoặc điều chỉnh công nợ về 0 trước khi ngừng giao dịch."},
      {-250000, "Không thể chuyển sang Ngừng giao dịch: khách hàng còn số dư trả trước 250.000 ₫. Thu/chi hoặc điều chỉnh công nợ về 0 trước khi ngừng giao dịch."},
      {0.99, ""},
      {-0.99, ""},
      {1, "Không thể chuyển sang Ngừng giao dịch: khách hàng còn nợ 1 ₫. Thu/chi hoặc điều chỉnh công nợ về 0 trước khi ngừng giao dịch."},
  };
  pool().query("DELETE FROM app_config WHERE key = 'block_deactivate_with_debt'");  // no row: the check is on
  for (const auto& c : cases) {
    SCOPED_TRACE(c.opening);
    auto id = next_no("c");
    customer(id, c.opening);
    try {
      debt::check_customer_deactivation(pool(), id);
      // Reached only when nothing was thrown, so a case that expects an error text fails here
      // instead of passing silently.
      EXPECT_EQ(c.error, "");
    } catch (const AppError& e) {
      EXPECT_EQ(e.kind(), AppError::Kind::Conflict);
      EXPECT_EQ(e.message(), c.error);
    }
  }
  auto s = next_no("s");
  supplier(s, 5000);
  try {
    debt::check_supplier_deactivation(pool(), s);
    FAIL();
  } catch (const AppError& e) {
    EXPECT_EQ(e.message(), "Không thể chuyển sang Ngừng giao dịch: nhà cung cấp còn nợ 5.000 ₫. Thu/chi hoặc điều chỉnh công nợ về 0 trước khi ngừng giao dịch.");
  }
  // The key was deleted above, so this is its only row. The supplier still owes 5000, which means
  // the passing check below can only come from the setting.
  pool().query("INSERT INTO app_config (key, value, updated_at) VALUES ('block_deactivate_with_debt', 'false', 0)");
  EXPECT_NO_THROW(debt::check_supplier_deactivation(pool(), s));
  // The setting is shared by the whole database; removing the row restores the default for tests
  // that run later.
  pool().query("DELETE FROM app_config WHERE key = 'block_deactivate_with_debt'");
}

TEST(AccountBalance, EveryVoucherAndTransferCounts) {
  ensure_basics();
  pool().query("INSERT INTO accounts (id, code, name, type, opening_balance, created_at, updated_at) VALUES "
               "('acc_a', 'TA', 'Quỹ A', 'cash', 1000, 0, 0), ('acc_b', 'TB', 'Ngân hàng B', 'bank', 0, 0, 0)");
  // No partner with the id x is created: an account's balance depends on account_id, not on whose
  // voucher it is or on its type.
  receipt("x", "other", 500, "", false, "acc_a");
  payment("x", "expense", 200, "", false, "acc_a");
  pool().query("INSERT INTO internal_transfers (id, transfer_no, transfer_date, from_account_id, to_account_id, amount, "
               "created_at) VALUES ('it1', 'CK1', 0, 'acc_a', 'acc_b', 300, 0)");
  // The opening balance is an argument of account_balance, which adds the movements to it. The
  // lookup by id alone, further down, finds the opening balance itself.
  EXPECT_EQ(cash::account_balance(pool(), "acc_a", 1000), 1000);  // 1000 + 500 - 200 - 300
  EXPECT_EQ(cash::account_balance(pool(), "acc_b", 0), 300);
  auto ntb = cash::account_name_type_balance(pool(), "acc_b");
  EXPECT_EQ(ntb.name, "Ngân hàng B");
  EXPECT_EQ(ntb.type, "bank");
  EXPECT_EQ(ntb.balance, 300);
  // A remaining balance comes back as a message for the caller to show, whereas an account that
  // does not exist is thrown as an AppError.
  EXPECT_EQ(cash::ensure_account_empty(pool(), "acc_a"), "Tài khoản 'Quỹ A' vẫn còn số dư 1.000 ₫");
  EXPECT_THROW(cash::account_name_type_balance(pool(), "nope"), AppError);
  try {
    cash::ensure_account_empty(pool(), "nope");
    FAIL();
  } catch (const AppError& e) {
    EXPECT_EQ(e.message(), "Không tìm thấy tài khoản");
  }
  pool().query("INSERT INTO accounts (id, code, name, type, opening_balance, created_at, updated_at) VALUES "
               "('acc_c', 'TC', 'Gần hết', 'cash', 0.4, 0, 0)");
  // 0.4 is below the amount that blocks, so no message is returned and the optional is empty.
  EXPECT_FALSE(cash::ensure_account_empty(pool(), "acc_c"));
}

}  // namespace
}  // namespace korvani::test
