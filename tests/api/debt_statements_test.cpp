// Debt statements and debt summaries over real HTTP against the real database. Documents are
// written as rows; every test has parties of its own, so the summaries are read per party.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "api/stock_support.h"
#include "server/ids.h"

namespace korvani::test::debt_statements_test {
namespace {

KORVANI_LIVE_SERVER();
// A statement asked for without to_date reports this as its `to` and as the date of its closing
// row. The checks read it with as_i64, since a double cannot hold 2^63 - 1 exactly.
constexpr std::int64_t kEndOfTime = std::numeric_limits<std::int64_t>::max();

// The default hour puts a document well inside its day. Range ends pass 0 to get midnight in shop
// time.
std::int64_t at(int y, unsigned m, unsigned d, int hours = 10) { return shop_time(y, m, d, hours); }
// Starts with "&" because it is appended to a path that already carries entity_id. Both ends are
// inclusive, and an empty string in its place leaves the report unbounded.
std::string range(std::int64_t from, std::int64_t to) {
  return "&from_date=" + std::to_string(from) + "&to_date=" + std::to_string(to);
}
// Ends one unit before the next month begins, so neighbouring months share no document. December
// rolls over the year: month_range(2025, 12) ends at at(2026, 1, 1, 0) - 1.
std::string month_range(int y, unsigned m) {
  const auto end = m == 12 ? at(y + 1, 1, 1, 0) - 1 : at(y, m + 1, 1, 0) - 1;
  return range(at(y, m, 1, 0), end);
}

// Created on the first call, made while a test runs, instead of during the initialisation of
// globals. Later calls reuse the same id for the orders and returns.
const std::string& store() {
  static const std::string id = make_warehouse("Kho sao kê");
  return id;
}
// The one product on every goods line. Statements print its name as the label of those lines, so
// the expected labels below depend on this text.
const std::string& goods() {
  static const std::string id = make_product("Hàng sao kê", "cai");
  return id;
}
// The account that receipts and payments are booked to. The lambda runs once per process, and the
// code is made unique so that the insert does not collide with rows already in the database.
const std::string& cashbox() {
  static const std::string id = [] {
    auto id = new_ulid();
    pool().query("INSERT INTO accounts (id, code, name, type, opening_balance, is_active, created_at, updated_at) "
                 "VALUES ($1, $2, 'Quỹ sao kê', 'cash', 0, TRUE, 0, 0)",
                 {id, unique_name("TK")});
    return id;
  }();
  return id;
}

// Defaults describe an active party with no opening balance and no salesperson. Tests fill it by
// position, so {0, false} is an inactive party with a zero balance; keep the field order.
struct Party {
  double opening = 0;
  bool active = true;
  std::optional<std::string> employee = std::nullopt;
};
// The party's opening debt is stored on its own row and takes part in the balances without being a
// document. A null `employee` leaves the customer with no salesperson.
std::string customer(const Party& p = {}) {
  auto id = new_ulid();
  pool().query("INSERT INTO customers (id, code, name, opening_balance, is_active, sales_employee_id, created_at, "
               "updated_at) VALUES ($1, $2, $3, $4, $5, $6, 0, 0)",
               {id, unique_name("KSK"), unique_name("Khách sao kê "), p.opening, p.active, p.employee});
  return id;
}
// Suppliers have no salesperson here: `employee` is not written.
std::string supplier(const Party& p = {}) {
  auto id = new_ulid();
  pool().query("INSERT INTO suppliers (id, code, name, opening_balance, is_active, created_at, updated_at) VALUES "
               "($1, $2, $3, $4, $5, 0, 0)",
               {id, unique_name("NSK"), unique_name("NCC sao kê "), p.opening, p.active});
  return id;
}

// Extra fees of a sale order. They are stored beside the total and not added to it, so a test that
// wants them charged has to include them in `total`. In the statement they are detail rows that
// leave the balance alone.
struct Fees {
  double f1 = 0, f2 = 0, f3 = 0;
};
// Writes `total` into subtotal, revenue, total and remaining alike. Pass it net of the order's
// returns, because the statement adds those back for the header: 800000 stored with a return of
// 200000 is shown as 1000000.
std::string sale(const std::string& cust, const std::string& no, std::int64_t date, double total, Fees fees = {}) {
  auto id = new_ulid();
  pool().query("INSERT INTO sale_orders (id, order_no, order_date, customer_id, warehouse_id, subtotal, revenue, "
               "total, remaining, status, extra_fee_1, extra_fee_2, extra_fee_3, created_at, updated_at) VALUES ($1, "
               "$2, $3, $4, $5, $6, $6, $6, $6, 'pending', $7, $8, $9, 0, 0)",
               {id, no, date, cust, store(), total, fees.f1, fees.f2, fees.f3});
  return id;
}
// As with sales, `total` is given net of the order's returns: 200000 stored with returns of 15000
// and 25000 gives a header of 240000.
std::string purchase(const std::string& supp, const std::string& no, std::int64_t date, double total) {
  auto id = new_ulid();
  pool().query("INSERT INTO purchase_orders (id, order_no, order_date, supplier_id, warehouse_id, total, remaining, "
               "created_at, updated_at) VALUES ($1, $2, $3, $4, $5, $6, $6, 0, 0)",
               {id, no, date, supp, store(), total});
  return id;
}
// Adds a detail line only and leaves the order's total as it was, so the two need not agree.
// `sort` decides the place of the line under its order, whatever the order of the inserts.
void sale_line(const std::string& order, double qty, double price, int sort) {
  pool().query("INSERT INTO sale_order_items (id, sale_order_id, product_id, unit, quantity, unit_price, line_total, "
               "sort_order) VALUES ($1, $2, $3, 'cai', $4, $5, $6, $7)",
               {new_ulid(), order, goods(), qty, price, qty * price, sort});
}
// sort_order is fixed at 0, so the order of several lines on one purchase would not be determined.
// The tests here write one line per purchase order.
void purchase_line(const std::string& order, double qty, double price) {
  pool().query("INSERT INTO purchase_order_items (id, purchase_order_id, product_id, unit, quantity, unit_price, "
               "line_total, sort_order) VALUES ($1, $2, $3, 'cai', $4, $5, $6, 0)",
               {new_ulid(), order, goods(), qty, price, qty * price});
}
// A sale return; without an order it belongs to `cust` alone. `ky_tra` may be NULL.
std::string sale_return(const std::string& cust, const std::optional<std::string>& order, const std::string& no,
                        std::int64_t date, double total, std::optional<bool> ky_tra, double line_qty = 0) {
  // ky_tra decides the date on which the return lowers the debt: true books it on its own date,
  // false on the date of its order. The order row is not updated here, which is why callers pass
  // sale() a total that is already reduced.
  auto id = new_ulid();
  pool().query("INSERT INTO sale_returns (id, return_no, return_date, sale_order_id, customer_id, warehouse_id, "
               "total, ky_tra, revenue_cut, created_at) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $7, 0)",
               {id, no, date, order, cust, store(), total, ky_tra});
  // A non-zero quantity adds one goods line worth the whole return. The unit price is derived from
  // it: 200000 over 2 pieces gives 100000 each. With 0 the return has no lines and nothing is
  // divided.
  if (line_qty != 0)
    pool().query("INSERT INTO sale_return_items (id, sale_return_id, product_id, quantity, unit_price, line_total) "
                 "VALUES ($1, $2, $3, $4, $5, $6)",
                 {new_ulid(), id, goods(), line_qty, total / line_qty, total});
  return id;
}
// The supplier counterpart of sale_return. The unit price of its line goes into cost_price, and
// the statement shows it as unit_price.
std::string purchase_return(const std::string& supp, const std::optional<std::string>& order, const std::string& no,
                            std::int64_t date, double total, bool ky_tra, double line_qty = 0) {
  auto id = new_ulid();
  pool().query("INSERT INTO purchase_returns (id, return_no, return_date, purchase_order_id, supplier_id, "
               "warehouse_id, total, ky_tra, created_at) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, 0)",
               {id, no, date, order, supp, store(), total, ky_tra});
  if (line_qty != 0)
    pool().query("INSERT INTO purchase_return_items (id, purchase_return_id, product_id, quantity, cost_price, "
                 "line_total) VALUES ($1, $2, $3, $4, $5, $6)",
                 {new_ulid(), id, goods(), line_qty, total / line_qty, total});
  return id;
}
// A voucher with one debt line (the mirror trigger writes it). A refund of a deposit names one.
void receipt(const std::string& party, const char* type, const std::string& no, std::int64_t date, double amount,
             std::optional<std::string> description = std::nullopt,
             std::optional<std::string> refund_deposit = std::nullopt) {
  // The amount is stored positive, and the statement works out the sign. A customer's receipt of
  // 300000 counts as -300000, but 9000 tagged "#tangno" counts as +9000. From a supplier a receipt
  // raises what is owed, so 3000 counts as +3000, unless "#giamno" turns it round.
  pool().query("INSERT INTO receipts (id, receipt_no, receipt_date, receipt_type, entity_id, account_id, amount, "
               "description, refund_deposit_id, created_at) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, 0)",
               {new_ulid(), no, date, type, party, cashbox(), amount, description, refund_deposit});
}
// The opposite of receipt(): paying a supplier lowers the debt and paying a customer raises it.
// The tags reverse this in any mix of cases the tests use, such as "#GIAMNO" and "#TanGno". A
// payment that names a deposit in refund_deposit stays out of the debt altogether.
void payment(const std::string& party, const char* type, const std::string& no, std::int64_t date, double amount,
             std::optional<std::string> description = std::nullopt,
             std::optional<std::string> refund_deposit = std::nullopt) {
  pool().query("INSERT INTO payments (id, payment_no, payment_date, payment_type, entity_id, account_id, amount, "
               "description, refund_deposit_id, created_at) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, 0)",
               {new_ulid(), no, date, type, party, cashbox(), amount, description, refund_deposit});
}
// A netting between a customer and a supplier, or an adjustment of one of them.
void netting(const std::string& no, std::int64_t date, std::optional<std::string> cust,
             std::optional<std::string> supp, double amount) {
  // At least one party must be given, since entity_id falls back to *supp when there is no
  // customer. With both, the amount lowers both debts. A negative amount raises the debt: -4000 is
  // listed as +4000.
  pool().query("INSERT INTO debt_nettings (id, netting_no, netting_date, entity_id, customer_id, supplier_id, "
               "receivable_amount, payable_amount, netted_amount, created_at) VALUES ($1, $2, $3, $4, $5, $6, 0, 0, "
               "$7, 0)",
               {new_ulid(), no, date, cust ? *cust : *supp, cust, supp, amount});
}
// Writes no amount. What reaches the debt is the amount of each application made with
// apply_deposit.
std::string deposit(const std::string& cust, const std::string& no, std::int64_t date) {
  auto id = new_ulid();
  pool().query("INSERT INTO deposits (id, deposit_no, deposit_date, entity_id, created_at) VALUES ($1, $2, $3, $4, 0)",
               {id, no, date, cust});
  return id;
}
// This amount lowers the customer's debt and is listed under the order it was applied to. The
// order's own total and remaining are left as they are.
void apply_deposit(const std::string& order, const std::string& dep, double amount) {
  pool().query("INSERT INTO sale_deposit_apps (id, sale_order_id, deposit_id, amount) VALUES ($1, $2, $3, $4)",
               {new_ulid(), order, dep, amount});
}

// A staff account that sees only its own sales.
struct Staff {
  // The id goes into Party::employee to make a customer theirs, and the token makes requests on
  // their behalf.
  std::string id, token;
};
// The rights belong to the role, so they are set once per process, before the first account signs
// in, and hold for later tests too. Each call still creates a new user, so two calls give two
// salespeople with different customers.
Staff own_sales_staff() {
  static const bool rights = [] {
    // These grants would open the finance reports and other people's sales. The 403 answers
    // expected below depend on the role not having them.
    pool().query("DELETE FROM role_permissions WHERE role = 'sales' AND feature IN ('reports.finance', "
                 "'reports.all_sales')");
    // Opens the reports themselves. If the row exists, just `allowed` changes and its other flags
    // keep their values.
    pool().query("INSERT INTO role_permissions(role, feature, allowed, can_add, can_edit, can_delete, updated_at) "
                 "VALUES ('sales', 'reports.read', TRUE, FALSE, FALSE, FALSE, 0) ON CONFLICT (role, feature) DO "
                 "UPDATE SET allowed = TRUE");
    return true;
  }();
  (void)rights;
  auto u = sign_in(create_user(unique_name("nv.sk"), "sales"));
  return {u.id, u.access_token};
}

// For requests that must succeed. A wrong status is recorded but does not stop the test, so the
// result may then lack the fields read next. Tests that expect a refusal call api() directly.
json::Value get_data(const std::string& path, const std::string& t = token()) {
  auto r = api("GET", path, "", t);
  EXPECT_EQ(r.status, 200) << path << " " << r.body;
  return data_of(r);
}
// `q` is appended as it is, so it must be empty or start with "&", as the strings from range() do.
json::Value customer_statement(const std::string& id, const std::string& q = "") {
  return get_data("/api/reports/customer-statement?entity_id=" + id + q);
}
json::Value supplier_statement(const std::string& id, const std::string& q = "") {
  return get_data("/api/reports/supplier-statement?entity_id=" + id + q);
}
// The party's summary row, or null when the party is not listed.
json::Value summary_row(const char* side, const std::string& id, const std::string& q = "",
                        const std::string& t = token()) {
  // The entity_id filter should leave one row at most. An empty list gives a null value, which
  // callers test with is_null(). More than one row fails the check, and the first is still
  // returned.
  auto rows = get_data(std::string("/api/reports/") + side + "-debt?entity_id=" + id + q, t);
  if (!rows.is_array() || rows.size() == 0) return {};
  EXPECT_EQ(rows.size(), 1u);
  return rows.as_array()[0];
}

// Returns a reference into `statement`, so pass a named value that outlives it; a temporary would
// leave the reference dangling. The statement must hold an "entries" array, because the pointer
// from find() is not checked.
const json::Value::Array& entries(const json::Value& statement) { return statement.find("entries")->as_array(); }
// The entry rows alone (no opening, closing or detail rows) as "type voucher_no amount".
std::vector<std::string> entry_lines(const json::Value& statement) {
  // Detail rows such as goods lines and fees have no running_balance, and that is how they are
  // told apart. Amounts are rounded to whole numbers, because std::to_string on a double would
  // print -200000 as "-200000.000000".
  std::vector<std::string> out;
  for (const auto& e : entries(statement))
    if (e.find("running_balance") && str(e, "type") != "opening" && str(e, "type") != "closing")
      out.push_back(str(e, "type") + " " + str(e, "voucher_no") + " " + std::to_string(std::llround(num(e, "amount"))));
  return out;
}
// Gives the first row of that type, or nullptr. The pointer leads into `statement` and is valid as
// long as that value is.
const json::Value* entry_of(const json::Value& statement, std::string_view type) {
  for (const auto& e : entries(statement))
    if (str(e, "type") == type) return &e;
  return nullptr;
}

// The running balances agree with the amounts, and the closing row with closing_balance.
void expect_consistent(const json::Value& s) {
  // Replays the statement from its opening balance. For example 0, then +1000000 for an order and
  // -300000 for a receipt, must end at 700000 in both the closing row and closing_balance.
  const auto& rows = entries(s);
  // The code below needs an opening and a closing row. A failed ASSERT leaves this helper only,
  // and the calling test goes on.
  ASSERT_GE(rows.size(), 2u);
  EXPECT_EQ(str(rows.front(), "type"), "opening");
  EXPECT_EQ(str(rows.back(), "type"), "closing");
  double balance = num(s, "opening_balance");
  EXPECT_EQ(num(rows.front(), "running_balance"), balance);
  for (std::size_t i = 1; i + 1 < rows.size(); ++i) {
    // Its amount is already part of the header above it, so adding it would count the goods twice.
    if (!rows[i].find("running_balance")) continue;  // a detail row
    balance += num(rows[i], "amount");
    EXPECT_EQ(num(rows[i], "running_balance"), balance) << i;
  }
  EXPECT_EQ(num(rows.back(), "running_balance"), balance);
  EXPECT_EQ(num(s, "closing_balance"), balance);
}

// The order's month carries the sale before the return: 800000 stored plus 200000 gives 1000000,
// less the receipt of 300000, so January closes at 700000. February then opens at 700000 and the
// return brings it to 500000.
TEST(CustomerStatement, ReturnBookedInItsOwnPeriodMovesToThatMonth) {
  auto c = customer();
  const auto tag = unique_name("A");
  // A saved return takes its total off the order's stored total.
  auto order = sale(c, tag + "-BH-202501-0001", at(2025, 1, 10), 800000);
  receipt(c, "customer", tag + "-PT-1", at(2025, 1, 20), 300000);
  sale_return(c, order, tag + "-TH-1", at(2025, 2, 5), 200000, true);

  auto jan = customer_statement(c, month_range(2025, 1));
  expect_consistent(jan);
  EXPECT_EQ(entry_lines(jan), (std::vector<std::string>{"sale_header " + tag + "-BH-202501-0001 1000000",
                                                         "receipt " + tag + "-PT-1 -300000"}));
  EXPECT_EQ(num(jan, "closing_balance"), 700000);
  // The summary must split the period in the same way: the later return is added back to January's
  // sales, and it shows up in February's period_returns.
  auto jan_row = summary_row("customer", c, month_range(2025, 1));
  EXPECT_EQ(num(jan_row, "period_sales"), 1000000);
  EXPECT_EQ(num(jan_row, "period_receipts"), 300000);
  EXPECT_EQ(num(jan_row, "closing_balance"), 700000);

  auto feb = customer_statement(c, month_range(2025, 2));
  expect_consistent(feb);
  EXPECT_EQ(num(feb, "opening_balance"), 700000);
  ASSERT_NE(entry_of(feb, "sale_return"), nullptr);
  EXPECT_EQ(str(*entry_of(feb, "sale_return"), "label"), "Khách trả hàng (đơn " + tag + "-BH-202501-0001)");
  EXPECT_EQ(entry_lines(feb), (std::vector<std::string>{"sale_return " + tag + "-TH-1 -200000"}));
  EXPECT_EQ(num(feb, "closing_balance"), 500000);
  auto feb_row = summary_row("customer", c, month_range(2025, 2));
  EXPECT_EQ(num(feb_row, "period_returns"), 200000);
  EXPECT_EQ(num(feb_row, "closing_balance"), 500000);
}

// The same figures with ky_tra false. The return is dated in February but lowers January, which
// closes at 1000000 - 300000 - 200000 = 500000.
TEST(CustomerStatement, ReturnNotBookedInItsOwnPeriodStaysWithTheOrder) {
  auto c = customer();
  const auto tag = unique_name("B");
  auto order = sale(c, tag + "-BH-1", at(2025, 1, 10), 800000);
  receipt(c, "customer", tag + "-PT-1", at(2025, 1, 20), 300000);
  sale_return(c, order, tag + "-TH-1", at(2025, 2, 5), 200000, false, 2);

  auto jan = customer_statement(c, month_range(2025, 1));
  expect_consistent(jan);
  // Listed with its own date after the range, so after the receipt, with its lines under it.
  EXPECT_EQ(entry_lines(jan), (std::vector<std::string>{"sale_header " + tag + "-BH-1 1000000",
                                                         "receipt " + tag + "-PT-1 -300000",
                                                         "sale_return " + tag + "-TH-1 -200000"}));
  // The row just before the closing one is the goods line of the return. Its amount is negative
  // while its quantity stays positive, and it has no running balance.
  const auto& rows = entries(jan);
  const auto& line = rows[rows.size() - 2];
  EXPECT_EQ(str(line, "type"), "sale_return_item");
  EXPECT_EQ(num(line, "amount"), -200000);
  EXPECT_EQ(num(line, "quantity"), 2);
  EXPECT_EQ(line.find("running_balance"), nullptr);
  EXPECT_EQ(num(jan, "closing_balance"), 500000);
  EXPECT_EQ(num(summary_row("customer", c, month_range(2025, 1)), "closing_balance"), 500000);
  // February has nothing to list, although the return's date lies in it. Its opening balance
  // already includes the reduction.
  auto feb = customer_statement(c, month_range(2025, 2));
  EXPECT_EQ(entry_lines(feb), std::vector<std::string>{});
  EXPECT_EQ(num(feb, "opening_balance"), 500000);
  EXPECT_EQ(num(feb, "closing_balance"), 500000);
}

// Every kind of entry on both sides, inside and outside the ranges: each statement's opening
// and closing balances equal the summary's for the same party and range.
TEST(DebtStatements, AgreeWithTheSummariesOverEveryKindAndRange) {
  const auto tag = unique_name("C");
  // Prefixes voucher numbers with this test's own tag, so they do not clash with those of other
  // tests.
  auto n = [&](const char* no) { return tag + "-" + no; };
  auto c = customer({150000});
  auto s = supplier({80000});
  // Customer side.
  auto o1 = sale(c, n("BH-1"), at(2025, 3, 2), 500000, {30000, 5000, 0});
  sale_line(o1, 2, 250000, 0);
  sale_return(c, o1, n("TH-1"), at(2025, 3, 4), 40000, false, 1);   // with the order
  sale_return(c, o1, n("TH-2"), at(2025, 3, 20), 60000, true, 3);   // own period, same month
  sale_return(c, o1, n("TH-3"), at(2025, 4, 15), 70000, true);      // own period, next month
  sale_return(c, o1, n("TH-4"), at(2025, 4, 16), 10000, false);    // with the order, dated after March
  // An order from before March, so that its return TH-5 falls in a later period than the sale it
  // belongs to.
  auto o0 = sale(c, n("BH-0"), at(2025, 2, 10), 300000);
  sale_return(c, o0, n("TH-5"), at(2025, 3, 12), 25000, true);      // own period, of an earlier order
  sale_return(c, std::nullopt, n("TH-6"), at(2025, 3, 14), 15000, false);  // without an order
  auto dep = deposit(c, n("DC-1"), at(2025, 2, 1));
  apply_deposit(o1, dep, 50000);
  receipt(c, "customer", n("PT-1"), at(2025, 3, 5), 120000);
  receipt(c, "customer", n("PT-2"), at(2025, 3, 6), 9000, "ghi tăng #tangno");
  receipt(c, "customer", n("PT-3"), at(2025, 4, 2), 11000);
  payment(c, "customer", n("PC-1"), at(2025, 3, 7), 7000, "trả lại #GIAMNO");
  payment(c, "customer", n("PC-2"), at(2025, 3, 8), 6000);
  payment(c, "customer", n("PC-3"), at(2025, 3, 9), 99999, std::nullopt, dep);  // refunds a deposit: no debt
  netting(n("DT-1"), at(2025, 3, 10), c, s, 20000);
  netting("DCN-" + n("1"), at(2025, 3, 11), c, std::nullopt, -4000);  // an adjustment raising the debt
  // Supplier side.
  auto p1 = purchase(s, n("MH-1"), at(2025, 3, 3), 400000);
  purchase_line(p1, 4, 100000);
  purchase_return(s, p1, n("TN-1"), at(2025, 3, 5), 30000, false, 1);
  purchase_return(s, p1, n("TN-2"), at(2025, 4, 5), 20000, true, 2);
  auto p0 = purchase(s, n("MH-0"), at(2025, 1, 3), 100000);
  purchase_return(s, p0, n("TN-3"), at(2025, 3, 6), 12000, true);
  purchase_return(s, std::nullopt, n("TN-4"), at(2025, 3, 7), 8000, false);
  payment(s, "supplier", n("PC-4"), at(2025, 3, 8), 90000);
  payment(s, "supplier", n("PC-5"), at(2025, 3, 9), 3000, "#TANGNO chỉnh");
  receipt(s, "supplier", n("PT-4"), at(2025, 3, 10), 2000);
  receipt(s, "supplier", n("PT-5"), at(2025, 3, 11), 1000, "#giamno");
  netting("DCN-" + n("2"), at(2025, 3, 12), std::nullopt, s, 5000);

  // No limits, two whole months, and a range that cuts through the documents. The last starts
  // after the order of 2 March and ends before the returns of 15 and 16 April, so one order has
  // its header in the opening balance, TH-2 inside the range and TH-3 after it.
  const std::vector<std::string> ranges = {"", month_range(2025, 3), month_range(2025, 4),
                                           range(at(2025, 3, 5, 0), at(2025, 4, 10))};
  for (const auto& q : ranges) {
    SCOPED_TRACE(q);
    auto cs = customer_statement(c, q);
    // Ties the statement's two ends together through its rows, so a match with the summary below
    // also covers the listed amounts.
    expect_consistent(cs);
    auto cr = summary_row("customer", c, q);
    EXPECT_EQ(num(cs, "opening_balance"), num(cr, "opening_balance"));
    EXPECT_EQ(num(cs, "closing_balance"), num(cr, "closing_balance"));
    auto ss = supplier_statement(s, q);
    expect_consistent(ss);
    auto sr = summary_row("supplier", s, q);
    EXPECT_EQ(num(ss, "opening_balance"), num(sr, "opening_balance"));
    EXPECT_EQ(num(ss, "closing_balance"), num(sr, "closing_balance"));
  }
  // The whole history by hand. Stored order totals are already net of their returns, so only
  // the return without an order lowers the debt: opening + orders − orderless return − deposit
  // − receipts (+ the tagged one) − the "#GIAMNO" refund + the plain refund − netting + adjustment.
  auto all = customer_statement(c);
  EXPECT_EQ(num(all, "opening_balance"), 150000);
  EXPECT_EQ(num(all, "closing_balance"),
            150000 + 800000 - 15000 - 50000 - 120000 + 9000 - 11000 - 7000 + 6000 - 20000 + 4000);
  EXPECT_EQ(num(all, "from"), 0);
  EXPECT_EQ(all.find("to")->as_i64(), kEndOfTime);
  EXPECT_EQ(entries(all).back().find("date")->as_i64(), kEndOfTime);
  // The stored 400000 and 100000 are already net of TN-1, TN-2 and TN-3, so of the returns only
  // TN-4 is subtracted. The sum comes to 461000.
  auto all_s = supplier_statement(s);
  // The netting with the customer lowers the supplier's side too.
  EXPECT_EQ(num(all_s, "closing_balance"), 80000 + 500000 - 8000 - 90000 + 3000 + 2000 - 1000 - 20000 - 5000);

  // March: the own-period return of April stays in the header and is not listed; the one of an
  // earlier order is; the NULL-flagged one is listed on its April date after everything else.
  auto march = customer_statement(c, month_range(2025, 3));
  const auto header = entry_of(march, "sale_header");
  ASSERT_NE(header, nullptr);
  // All four returns of the order are added back to the stored 500000, giving 680000. March then
  // takes off TH-1, TH-2 and TH-4, together 110000, and the 70000 of TH-3 is left for April.
  EXPECT_EQ(num(*header, "amount"), 500000 + 40000 + 60000 + 70000 + 10000);
  auto lines = entry_lines(march);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "sale_return " + n("TH-3") + " -70000"), 0);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "sale_return " + n("TH-5") + " -25000"), 1);
  EXPECT_EQ(lines.back(), "sale_return " + n("TH-4") + " -10000");
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "netting DCN-" + n("1") + " 4000"), 1);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "receipt " + n("PT-2") + " 9000"), 1);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "refund " + n("PC-1") + " -7000"), 1);
  for (const auto& l : lines) EXPECT_EQ(l.find(n("PC-3")), std::string::npos) << "a deposit refund is no debt";
  auto march_row = summary_row("customer", c, month_range(2025, 3));
  // The netting of 20000 less the adjustment of 4000 that raises the debt.
  EXPECT_EQ(num(march_row, "period_netting"), 16000);
  // Netting is kept out of period_credit and subtracted separately below. Refunds and tagged
  // vouchers have no term of their own in these two equations, so they have to be contained in the
  // sums that are there.
  EXPECT_EQ(num(march_row, "period_credit"), num(march_row, "period_receipts") +
                                                 num(march_row, "period_deposit_applied") +
                                                 num(march_row, "period_returns"));
  EXPECT_EQ(num(march_row, "closing_balance"), num(march_row, "opening_balance") + num(march_row, "period_sales") -
                                                   num(march_row, "period_credit") - num(march_row, "period_netting"));
  auto supplier_march = summary_row("supplier", s, month_range(2025, 3));
  // Both entries lower the supplier's debt here: 20000 shared with the customer and the adjustment
  // of 5000.
  EXPECT_EQ(num(supplier_march, "period_netting"), 25000);
  EXPECT_EQ(num(supplier_march, "period_credit"),
            num(supplier_march, "period_payments") + num(supplier_march, "period_returns"));
}

TEST(CustomerStatement, OrdersKindsOfOneDateAndLabelsThem) {
  // The labels are separated by "|". This value gives the first fee a name, the second an empty
  // one and the third none, and the rows expected below are "Phí ship", "" and the fallback "Phí
  // 3". The row count is asserted because an UPDATE that matches no row would pass silently.
  ASSERT_EQ(pool().query("UPDATE app_config SET value = 'Phí ship|' WHERE key = 'bh_extra_fee_labels'").affected_rows(),
            1u);
  const auto tag = unique_name("D");
  auto n = [&](const char* no) { return tag + "-" + no; };
  auto c = customer();
  // One timestamp for everything, so that the date cannot decide the order and the kind of entry
  // and the voucher number must.
  const auto day = at(2025, 5, 6);
  // Written in an order unlike the answer's.
  sale_return(c, std::nullopt, n("TH-9"), day, 1000, false);
  netting(n("X"), day, c, std::nullopt, 2000);
  // Number 0002 is written before 0001, yet 0001 has to be listed first.
  receipt(c, "customer", n("PT-202501-0002"), day, 3000);
  receipt(c, "customer", n("PT-202501-0001"), day, 4000);
  // A description of blanks counts as none, so the refund gets its standard label.
  payment(c, "customer", n("PC-1"), day, 500, "   ");
  auto order = sale(c, n("BH-1"), day, 100000, {30000, 5000, 1000});
  // Written first but sorted second: the line of 2 x 2000 with sort 1 has to come before it.
  sale_line(order, 1, 60000, 2);
  sale_line(order, 2, 2000, 1);
  sale_return(c, order, n("TH-1"), day, 5000, false);
  // The deposit is deleted further down in a transaction whose session_replication_role keeps
  // ordinary triggers, those of foreign keys included, from firing. The 6000 applied from it still
  // lowers the debt and is listed with an empty voucher_no.
  auto gone = deposit(c, n("DC-1"), day);
  apply_deposit(order, gone, 6000);
  // The deposit row goes away under the application, as an old database may hold it.
  pool().query("DO $$ BEGIN SET LOCAL session_replication_role = replica; DELETE FROM deposits WHERE id = '" + gone +
               "'; END $$");
  auto s = customer_statement(c, range(day - 3600, day + 3600));
  // The setting is shared with the rest of the application, so both labels are set again as soon
  // as the statement is read, before the expectations run.
  pool().query("UPDATE app_config SET value = 'Phí ship|Phí khác' WHERE key = 'bh_extra_fee_labels'");
  expect_consistent(s);

  std::vector<std::string> shown;
  // A field that is absent comes out as "<missing voucher_no>", which keeps it distinct from one
  // that is present but empty, as on the deposit row.
  for (const auto& e : entries(s)) shown.push_back(str(e, "type") + "|" + str(e, "voucher_no") + "|" + str(e, "label"));
  // Goods lines carry the product's code in voucher_no.
  const std::string code = code_of(goods());
  EXPECT_EQ(shown, (std::vector<std::string>{
                       "opening|<missing voucher_no>|Số dư đầu kỳ",
                       "sale_header|" + n("BH-1") + "|Bán hàng",
                       "sale_item|" + code + "|Hàng sao kê",
                       "sale_item|" + code + "|Hàng sao kê",
                       "fee|Phí phát sinh|Phí ship",
                       "fee|Phí phát sinh|",
                       "fee|Phí phát sinh|Phí 3",
                       "deposit_applied||Cọc đã áp vào đơn " + n("BH-1"),
                       "sale_return|" + n("TH-1") + "|Khách trả hàng (đơn " + n("BH-1") + ")",
                       "refund|" + n("PC-1") + "|Chi trả tiền cho khách",
                       "receipt|" + n("PT-202501-0001") + "|",
                       "receipt|" + n("PT-202501-0002") + "|",
                       "netting|" + n("X") + "|Đối trừ công nợ",
                       "return_no_order|" + n("TH-9") + "|Trả hàng (không theo đơn gốc)",
                       "closing|<missing voucher_no>|Số dư cuối kỳ",
                   }));
  // Goods lines by their sort order, then the fees; neither moves the balance.
  const auto& rows = entries(s);
  EXPECT_EQ(num(rows[2], "amount"), 4000);
  EXPECT_EQ(num(rows[3], "amount"), 60000);
  EXPECT_EQ(str(rows[2], "unit"), "cai");
  EXPECT_EQ(num(rows[4], "amount"), 30000);
  // The stored 100000 plus the order's return of 5000. The fees of 36000 are not in it.
  EXPECT_EQ(num(rows[1], "running_balance"), 105000);
  // The five detail rows in between change nothing, so the balance goes from 105000 straight to
  // 99000 with the deposit of 6000.
  EXPECT_EQ(num(rows[7], "running_balance"), 99000);
  EXPECT_EQ(num(s, "closing_balance"), 105000 - 6000 - 5000 - 4000 - 3000 + 500 - 2000 - 1000);
  EXPECT_EQ(str(*s.find("customer"), "id"), c);
}

// Follows one supplier through June, from 10000 to 189800. Vouchers of the same day are grouped by
// kind, and the return dated in July comes last because dates go first.
TEST(SupplierStatement, ListsPurchasesPaymentsAndRefunds) {
  const auto tag = unique_name("E");
  auto n = [&](const char* no) { return tag + "-" + no; };
  auto s = supplier({10000});
  const auto day = at(2025, 6, 3);
  // The header shows 240000: both returns are added back to 200000, including TN-2, which June
  // does not list.
  auto order = purchase(s, n("MH-1"), day, 200000);
  purchase_line(order, 2, 100000);
  purchase_return(s, order, n("TN-1"), at(2025, 7, 9), 15000, false, 1);  // after the range, still listed
  purchase_return(s, order, n("TN-2"), at(2025, 7, 10), 25000, true);     // own period after: not listed
  payment(s, "supplier", n("PC-1"), day, 50000, "trả tiền");
  payment(s, "supplier", n("PC-2"), day, 4000, "#TanGno");
  // The blank description gives way to the standard label "NCC hoàn tiền", while the payments
  // above keep their own text as label.
  receipt(s, "supplier", n("PT-1"), day, 3000, " ");
  // The number's prefix picks the label. "DCN-" marks an adjustment, and the next voucher, which
  // begins with "DC" but not with "DCN-", is labelled as an ordinary netting although it too has
  // no customer.
  netting("DCN-" + n("3"), day, std::nullopt, s, 1000);
  netting("DC" + tag, day, std::nullopt, s, 500);
  purchase_return(s, std::nullopt, n("TN-3"), day, 700, false);

  auto st = supplier_statement(s, month_range(2025, 6));
  expect_consistent(st);
  EXPECT_EQ(entry_lines(st), (std::vector<std::string>{
                                 "purchase_header " + n("MH-1") + " 240000",
                                 "payment " + n("PC-1") + " -50000",
                                 "payment " + n("PC-2") + " 4000",
                                 "refund " + n("PT-1") + " 3000",
                                 "netting DC" + tag + " -500",
                                 "netting DCN-" + n("3") + " -1000",
                                 "return_no_order " + n("TN-3") + " -700",
                                 "purchase_return " + n("TN-1") + " -15000",
                             }));
  std::vector<std::string> labels;
  for (const auto& e : entries(st)) labels.push_back(str(e, "label"));
  EXPECT_EQ(labels, (std::vector<std::string>{"Số dư đầu kỳ", "Mua hàng", "Hàng sao kê", "trả tiền", "#TanGno",
                                              "NCC hoàn tiền", "Đối trừ công nợ", "Điều chỉnh công nợ",
                                              "Trả hàng NCC (không theo đơn gốc)", "Trả hàng NCC (đơn " + n("MH-1") + ")",
                                              "Hàng sao kê", "Số dư cuối kỳ"}));
  // Positions count the detail rows as well: 2 is the goods line under the purchase, 10 the one
  // under the July return, whose price is 15000 / 1.
  const auto& rows = entries(st);
  EXPECT_EQ(str(rows[2], "type"), "purchase_item");
  EXPECT_EQ(num(rows[2], "unit_price"), 100000);
  EXPECT_EQ(str(rows[10], "type"), "purchase_return_item");
  EXPECT_EQ(num(rows[10], "unit_price"), 15000);
  EXPECT_EQ(num(st, "closing_balance"), num(summary_row("supplier", s, month_range(2025, 6)), "closing_balance"));
  EXPECT_EQ(str(*st.find("supplier"), "id"), s);
}

// A party without documents still gets its two framing rows, both at 42000, and the opening row is
// dated at the start of the range.
TEST(DebtStatements, EmptyRangeGivesOpeningAndClosingOnly) {
  auto c = customer({42000});
  auto st = customer_statement(c, month_range(2025, 8));
  expect_consistent(st);
  ASSERT_EQ(entries(st).size(), 2u);
  EXPECT_EQ(num(st, "closing_balance"), 42000);
  EXPECT_EQ(num(entries(st)[0], "date"), at(2025, 8, 1, 0));
}

TEST(DebtStatements, RefusesOtherCustomersAndUnknownParties) {
  auto staff = own_sales_staff();
  auto other = own_sales_staff();
  auto mine = customer({1000, true, staff.id});
  auto theirs = customer({1000, true, other.id});
  // A customer with no salesperson is refused to the staff account just like somebody else's.
  auto nobody = customer({1000});
  struct Case {
    std::string path, token;
    int status;
    std::string error;
  };
  const std::string own_only = "Bạn chỉ xem được sao kê công nợ của khách mình phụ trách";
  // The ownership check answers before existence does: for an unknown id the staff account gets
  // the same 403 as for another's customer, and the default account gets 404. An entity_id that is
  // present but empty counts as unknown.
  const Case cases[] = {
      {"/api/reports/customer-statement?entity_id=" + mine, staff.token, 200, ""},
      {"/api/reports/customer-statement?entity_id=" + theirs, staff.token, 403, own_only},
      {"/api/reports/customer-statement?entity_id=" + nobody, staff.token, 403, own_only},
      {"/api/reports/customer-statement?entity_id=nope", staff.token, 403, own_only},
      {"/api/reports/customer-statement?entity_id=nope", token(), 404, "Khách hàng không tồn tại (có thể đã bị xoá)"},
      {"/api/reports/customer-statement?entity_id=", token(), 404, "Khách hàng không tồn tại (có thể đã bị xoá)"},
      {"/api/reports/supplier-statement?entity_id=nope", token(), 404,
       "Nhà cung cấp không tồn tại (có thể đã bị xoá)"},
      {"/api/reports/customer-statement?entity_id=" + theirs, token(), 200, ""},
  };
  for (const auto& c : cases) {
    auto r = api("GET", c.path, "", c.token);
    EXPECT_EQ(r.status, c.status) << c.path << " " << r.body;
    // An empty `error` marks the cases that succeed, and those have no message to compare.
    if (!c.error.empty()) {
      EXPECT_EQ(error_of(r), c.error) << c.path;
    }
  }
  // Malformed requests get 400: a missing entity_id, a date that is not a number and a date with a
  // fraction. Compare the empty entity_id above, which gets 404.
  for (const char* path : {"/api/reports/customer-statement", "/api/reports/customer-statement?from_date=x&entity_id=a",
                           "/api/reports/customer-debt?to_date=1.5"}) {
    auto r = api("GET", path, "", token());
    EXPECT_EQ(r.status, 400) << path << " " << r.body;
  }
  // The supplier side is a finance report: the own-sales staff cannot open it at all.
  EXPECT_EQ(api("GET", "/api/reports/supplier-statement?entity_id=nope", "", staff.token).status, 403);
}

TEST(DebtSummaries, DropIdleInactivePartiesOnly) {
  struct Case {
    double opening;
    bool active;
    bool listed;
  };
  // An inactive party without movements is listed when its balance is further than 0.01 from zero
  // on either side. Exactly 0.01 is dropped, while 0.011 and -0.02 stay. Active parties are listed
  // even at 0.
  const Case cases[] = {{0.004, false, false}, {0.01, false, false}, {0.011, false, true}, {-0.02, false, true},
                        {0.004, true, true},   {0.01, true, true},   {0, true, true}};
  for (const auto& k : cases) {
    SCOPED_TRACE(std::to_string(k.opening) + (k.active ? " active" : " inactive"));
    auto c = customer({k.opening, k.active});
    auto row = summary_row("customer", c);
    EXPECT_EQ(!row.is_null(), k.listed);
    auto s = supplier({k.opening, k.active});
    EXPECT_EQ(!summary_row("supplier", s).is_null(), k.listed);
  }
  // An inactive supplier paid 5 in the period ends below its opening yet is listed.
  auto s = supplier({0, false});
  payment(s, "supplier", unique_name("F-PC-"), at(2025, 9, 1), 5);
  auto row = summary_row("supplier", s, month_range(2025, 9));
  ASSERT_FALSE(row.is_null());
  EXPECT_EQ(num(row, "period_payments"), 5);
  EXPECT_EQ(num(row, "closing_balance"), -5);
  EXPECT_FALSE(row.find("is_active")->as_bool());
  // A supplier without a group has the field with a null value. If the field were left out, find()
  // would return a null pointer and this line would dereference it.
  EXPECT_TRUE(row.find("group_name")->is_null());
}

// The summary narrows its list where the statement refuses: a staff account asking for another's
// customer gets status 200 and no rows instead of 403.
TEST(DebtSummaries, OwnSalesCallersSeeTheirCustomersOnly) {
  auto staff = own_sales_staff();
  auto other = own_sales_staff();
  pool().query("UPDATE local_users SET full_name = 'Người bán riêng' WHERE id = $1", {staff.id});
  auto mine = customer({2000, true, staff.id});
  auto theirs = customer({3000, true, other.id});
  // Sent without a party filter. The staff account is new, so `mine` must be the single row
  // however many customers the database already holds.
  auto rows = get_data("/api/reports/customer-debt", staff.token);
  ASSERT_TRUE(rows.is_array());
  std::vector<std::string> ids;
  for (const auto& r : rows.as_array()) ids.push_back(str(r, "customer_id"));
  EXPECT_EQ(ids, std::vector<std::string>{mine});
  EXPECT_EQ(str(rows.as_array()[0], "employee_name"), "Người bán riêng");
  EXPECT_TRUE(summary_row("customer", theirs, "", staff.token).is_null());
  // The same customer is visible to the default account, so the empty answer above comes from the
  // caller's limits and not from a missing row.
  EXPECT_FALSE(summary_row("customer", theirs).is_null());
  // A present but empty filter matches nothing.
  EXPECT_EQ(get_data("/api/reports/customer-debt?entity_id=").size(), 0u);
  EXPECT_EQ(get_data("/api/reports/supplier-debt?entity_id=").size(), 0u);
}

// A document dated exactly at either end counts in the period, not in the opening balance.
TEST(DebtSummaries, RangeEndsAreInclusive) {
  auto c = customer();
  // `to` is midnight at the start of 31 October, so the second order sits exactly on the limit.
  const auto from = at(2025, 10, 1, 0), to = at(2025, 10, 31, 0);
  sale(c, unique_name("G-BH-"), from, 1000);
  sale(c, unique_name("G-BH-"), to, 2000);
  // One unit before the range, so its 4000 belongs to the opening balance. The other two make 3000
  // of sales, and the statement lists two entries and closes at 7000.
  sale(c, unique_name("G-BH-"), from - 1, 4000);
  auto row = summary_row("customer", c, range(from, to));
  EXPECT_EQ(num(row, "opening_balance"), 4000);
  EXPECT_EQ(num(row, "period_sales"), 3000);
  auto st = customer_statement(c, range(from, to));
  EXPECT_EQ(entry_lines(st).size(), 2u);
  EXPECT_EQ(num(st, "closing_balance"), 7000);
}

}  // namespace
}  // namespace korvani::test::debt_statements_test
