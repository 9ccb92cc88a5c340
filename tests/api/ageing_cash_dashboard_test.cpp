// Debt ageing, the cash book and the start page over real HTTP against the real database.
// Documents are written as rows; each test keeps to parties, accounts and dates of its own.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "api/api_support.h"
#include "server/db/pool.h"
#include "server/debt/ageing.h"
#include "server/ids.h"
#include "server/time.h"

namespace korvani::test::ageing_cash_dashboard_test {
namespace {

// Checks three reports by writing orders, receipts and openings as rows and reading back what the
// server derives from them. Small builders create the parties and documents with fresh ids and
// numbers, and row_where then picks a test's own party out of the shared answer. The bucket rules
// are also checked directly through debt::add_ageing_item with a fixed clock. The empty-shop test
// must run before any document exists, while the later dashboard test compares figures before and
// after its own inserts. Role rights and the ageing setting persist in the database, so tests set
// what they depend on.
KORVANI_LIVE_SERVER();
constexpr std::int64_t kDay = 86400;

std::int64_t now() { return static_cast<std::int64_t>(std::time(nullptr)); }

// A ULID has 26 characters, so the last eight come from its random part and keep numbers apart
// between runs on one database; the counter keeps them apart within a run. The counter is a plain
// int, so call this from the test thread.
std::string unique(const std::string& prefix) {
  static int n = 0;
  return prefix + "-" + std::to_string(++n) + "-" + new_ulid().substr(18);
}

// On conflict only `allowed` changes and the add, edit and delete flags keep their stored values.
// A grant applies to the whole role and stays until another call changes it.
void grant(const std::string& role, const std::string& feature, bool allowed) {
  pool().query("INSERT INTO role_permissions (role, feature, allowed, can_add, can_edit, can_delete, updated_at) "
               "VALUES ($1, $2, $3, FALSE, FALSE, FALSE, 0) ON CONFLICT (role, feature) DO UPDATE SET allowed = $3",
               {role, feature, allowed});
}

// Made on first use and shared by the orders and the return written here, which need a warehouse
// but are not told apart by it.
const std::string& warehouse() {
  static const std::string id = [] {
    auto id = new_ulid();
    pool().query("INSERT INTO warehouses (id, code, name, created_at, updated_at) VALUES ($1, $1, 'Kho tuổi nợ', 0, 0)",
                 {id});
    return id;
  }();
  return id;
}

// The default account for receipts. The paying threads call it too, which works because C++
// initialises a function's static once even when several threads arrive together.
const std::string& cash_account() {
  static const std::string id = [] {
    auto id = new_ulid();
    pool().query("INSERT INTO accounts (id, code, name, type, opening_balance, created_at, updated_at) "
                 "VALUES ($1, $1, 'Quỹ tuổi nợ', 'cash', 0, 0, 0)",
                 {id});
    return id;
  }();
  return id;
}

// The defaults describe a party without debt. opening_balance is what the debt is built from,
// while opening_remaining is the part the ageing report takes as still open; a test sets them
// apart to make the two disagree.
struct Party {
  std::string name = "Khách";
  double opening_balance = 0, opening_remaining = 0;
  // Left empty, the opening debt has no date and goes to the undated bucket.
  std::optional<std::int64_t> opening_date{};
  // nullopt stores NULL, which is a separate case from 0; both must age with a 30-day term.
  std::optional<int> credit_days = 0;
  std::int64_t created_at = 0;
  // Used for customers only; the supplier insert has no such column.
  std::optional<std::string> seller{};
};
std::string party_row(const char* table, const Party& p) {
  auto id = new_ulid();
  // The seller adds three things together: a column, the $9 placeholder and a ninth parameter. All
  // three hang on this one string, so they can't get out of step.
  const std::string seller_column = std::string(table) == "customers" ? ", sales_employee_id" : "";
  // The order must follow $1 to $8 in the statement below.
  db::Params params{id, unique("DT"), p.name, p.opening_balance, p.opening_remaining, p.opening_date, p.credit_days,
                    p.created_at};
  if (!seller_column.empty()) params.emplace_back(p.seller);
  pool().query("INSERT INTO " + std::string(table) +
                   " (id, code, name, opening_balance, opening_remaining, opening_balance_date, credit_days, "
                   "created_at, updated_at" + seller_column + ") VALUES ($1, $2, $3, $4, $5, $6, $7, $8, 0" +
                   (seller_column.empty() ? "" : ", $9") + ")",
               params);
  return id;
}
std::string customer(const Party& p = {}) { return party_row("customers", p); }
std::string supplier(const Party& p = {}) { return party_row("suppliers", p); }

// A negative figure stands for "same as the total", since 0 is a real value for remaining: it
// marks a settled order.
struct Order {
  std::int64_t date = 0;
  double total = 0;
  double remaining = -1;  // the total when negative
  double revenue = -1;    // the total when negative
  std::optional<std::string> employee{};
};
std::string sale_order(const std::string& customer_id, const Order& o) {
  auto id = new_ulid();
  // `paid` is derived as total - remaining, so the row stays consistent: a total of 200,000 with 0
  // remaining is stored as 200,000 paid.
  const double remaining = o.remaining < 0 ? o.total : o.remaining;
  // $3 is both the order date and created_at, and $7 is both the subtotal and the total.
  pool().query("INSERT INTO sale_orders (id, order_no, order_date, customer_id, employee_id, warehouse_id, subtotal, "
               "revenue, total, paid, remaining, status, created_at, updated_at) VALUES ($1, $2, $3, $4, $5, $6, $7, "
               "$8, $7, $9, $10, 'pending', $3, 0)",
               {id, unique("BH"), o.date, customer_id, o.employee, warehouse(), o.total,
                o.revenue < 0 ? o.total : o.revenue, o.total - remaining, remaining});
  return id;
}
// Takes the same Order as a sale, but employee and revenue have no effect here.
std::string purchase_order(const std::string& supplier_id, const Order& o) {
  auto id = new_ulid();
  const double remaining = o.remaining < 0 ? o.total : o.remaining;
  pool().query("INSERT INTO purchase_orders (id, order_no, order_date, supplier_id, warehouse_id, total, paid, "
               "remaining, created_at, updated_at) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $3, 0)",
               {id, unique("MH"), o.date, supplier_id, warehouse(), o.total, o.total - remaining, remaining});
  return id;
}
// A customer receipt (its debt line comes from the mirror trigger); gives its number.
std::string receipt(const std::string& entity, double amount, std::int64_t date, const std::string& description,
                    const std::string& account = cash_account(), const std::string& type = "customer") {
  // The returned number lets a test look for this voucher by name in the report. Empty entity and
  // description are written as NULL, not as empty text.
  auto no = unique("PT");
  pool().query("INSERT INTO receipts (id, receipt_no, receipt_date, receipt_type, entity_id, account_id, amount, "
               "description, created_at) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, 0)",
               {new_ulid(), no, date, type, entity.empty() ? db::Param(nullptr) : db::Param(entity), account, amount,
                description.empty() ? db::Param(nullptr) : db::Param(description)});
  return no;
}

// EXPECT is used because the function returns a value, so a failed request is reported with its
// path and the body is parsed all the same.
json::Value get_ok(const std::string& path, const std::string& t = token()) {
  auto r = api("GET", path, "", t);
  EXPECT_EQ(r.status, 200) << path << " " << r.body;
  return parse_json(r.body);
}
// The row points into `answer`, which must outlive it. Null covers both a missing row and an
// answer without a data array, so one check handles either.
const json::Value* row_where(const json::Value& answer, std::string_view key, const std::string& value) {
  const auto* data = answer.find("data");
  if (!data || !data->is_array()) return nullptr;
  for (const auto& r : data->as_array())
    if (str(r, key) == value) return &r;
  return nullptr;
}
const json::Value::Array& invoices_of(const json::Value& row) { return row.find("invoices")->as_array(); }
// True only for a key that is present and null; a missing key gives false, so a dropped field
// fails the test.
bool null_at(const json::Value& v, std::string_view key) {
  const auto* p = v.find(key);
  return p && p->is_null();
}
// The setting is stored as text and read by the server for later reports, so tests that switch it
// on switch it back off.
void set_ageing_by_documents(bool on) {
  pool().query("INSERT INTO app_config (key, value, updated_at) VALUES ('aging_undated_by_doc_date', $1, 0) "
               "ON CONFLICT (key) DO UPDATE SET value = $1",
               {on ? "true" : "false"});
}

// A staff account of the given role, signed in.
TestUser staff(const std::string& role) { return sign_in(create_user(unique("nv"), role)); }

// ---------------------------------------------------------------------------------------------
// The start page of a shop with nothing in it; first, while the database is still empty.

std::string business_day_text(std::int64_t t) {
  // The time must convert to a date, as the result is dereferenced. The zero padding matches the
  // date format in the answer, and ten characters plus the terminator fit in the buffer.
  const auto d = business_date(t);
  char text[16];
  std::snprintf(text, sizeof text, "%04d-%02u-%02u", d->year, d->month, d->day);
  return text;
}

TEST(Dashboard, AnEmptyShopShowsZerosAndSevenDaysEndingToday) {
  const auto today = business_day_start(now());
  const auto answer = get_ok("/api/dashboard/stats");
  const auto& d = *answer.find("data");
  EXPECT_EQ(num(d, "today_revenue"), 0);
  EXPECT_EQ(num(d, "month_revenue"), 0);
  EXPECT_EQ(num(d, "receivable"), 0);
  EXPECT_EQ(num(d, "unpaid_debt"), 0);
  // The order count must arrive as a JSON integer, while revenue below must not: zero is easily
  // written in the wrong number type.
  ASSERT_TRUE(d.find("today_orders")->is_i64());
  EXPECT_EQ(d.find("today_orders")->as_i64(), 0);
  EXPECT_FALSE(d.find("own_only")->as_bool());
  EXPECT_EQ(num(d, "payable"), 0);
  EXPECT_TRUE(d.find("top_customers")->as_array().empty());
  EXPECT_TRUE(d.find("top_products")->as_array().empty());
  const auto& week = d.find("weekly_revenue")->as_array();
  ASSERT_EQ(week.size(), 7u);
  for (int k = 0; k < 7; ++k) {
    // Index 0 is six days ago and index 6 is today, so a day without sales still has its place in
    // the list.
    EXPECT_EQ(str(week[k], "date"), business_day_text(today - (6 - k) * kDay)) << k;
    EXPECT_EQ(num(week[k], "revenue"), 0);
    EXPECT_TRUE(week[k].find("revenue")->is_number() && !week[k].find("revenue")->is_i64());
  }
}

// ---------------------------------------------------------------------------------------------
// Counting one item into the buckets.

TEST(AgeingItem, SecondsPastDueFallIntoTheirBuckets) {
  // A fixed clock makes the boundaries exact to the second.
  constexpr std::int64_t t = 1'800'000'000;
  constexpr std::int64_t kTerm = 30 * kDay;
  struct Case {
    std::int64_t past_due;
    const char* bucket;
    std::int64_t overdue_days;
  };
  // The pairs sit one second either side of each limit. 2,678,400 seconds is 31 days, so 30 whole
  // days plus 86,399 seconds still belongs to d_0_30. The next limits are 61 days (5,270,400) and
  // 91 days (7,862,400). Overdue days are whole days, rounded down, and 0 while in term.
  const Case cases[] = {
      {-1, "in_term", 0},          {0, "d_0_30", 0},           {2'678'399, "d_0_30", 30},
      {2'678'400, "d_30_60", 31},  {5'270'399, "d_30_60", 60}, {5'270'400, "d_60_90", 61},
      {7'862'399, "d_60_90", 90},  {7'862'400, "d_90_plus", 91},
  };
  for (const auto& c : cases) {
    debt::AgingRow row;
    // Worked backwards from the due date: date + 30 days = t - past_due, so past_due -1 falls due
    // one second after t.
    const std::int64_t date = t - kTerm - c.past_due;
    debt::add_ageing_item(row, t, {"o1", "BH-1", date, 0, false}, 500);
    ASSERT_EQ(row.invoices.size(), 1u) << c.past_due;
    const auto& inv = row.invoices[0];
    EXPECT_EQ(inv.bucket, c.bucket) << c.past_due;
    EXPECT_EQ(inv.due_date, date + kTerm) << c.past_due;
    EXPECT_EQ(inv.overdue_days, c.overdue_days) << c.past_due;
    EXPECT_EQ(inv.order_id, "o1");
    EXPECT_EQ(inv.order_date, date);
    EXPECT_EQ(row.total, 500) << c.past_due;
    const double sums[] = {row.in_term, row.d_0_30, row.d_30_60, row.d_60_90, row.d_90_plus, row.undated};
    const char* names[] = {"in_term", "d_0_30", "d_30_60", "d_60_90", "d_90_plus", "undated"};
    // Exactly the expected bucket holds the 500 and the other five stay at 0, so nothing is
    // counted twice.
    for (int b = 0; b < 6; ++b) EXPECT_EQ(sums[b], std::string(names[b]) == c.bucket ? 500 : 0) << c.past_due;
  }
}

TEST(AgeingItem, UndatedItemsCreditDaysAndDust) {
  constexpr std::int64_t t = 1'800'000'000;
  struct Case {
    const char* name;
    debt::AgingItem item;
    std::int32_t credit_days;
    double amount;
    const char* bucket;  // empty: not counted
    std::int64_t due_date;
    std::optional<std::int64_t> overdue_days;
  };
  // 40 days old: ten days overdue with a 30-day term and still in term with 45.
  const std::int64_t date = t - 40 * kDay;
  // The undated flag wins over a date. Without the flag, a date of 0 or below means very old debt:
  // d_90_plus, due date 0 and no day count. Credit days of 0 or less fall back to 30. An amount of
  // exactly 0.01 is dropped and 0.011 is counted.
  const Case cases[] = {
      {"undated opening", {"", "Nợ đầu kỳ", 0, 0, true}, 0, 100, "undated", 0, std::nullopt},
      {"undated wins over a date", {"", "Nợ đầu kỳ", date, 0, true}, 0, 100, "undated", 0, std::nullopt},
      {"date 0", {"", "Nợ khác", 0, 0, false}, 0, 100, "d_90_plus", 0, std::nullopt},
      {"negative date", {"", "Nợ khác", -5, 0, false}, 0, 100, "d_90_plus", 0, std::nullopt},
      {"credit days 0", {"o", "BH", date, 0, false}, 0, 100, "d_0_30", date + 30 * kDay, 10},
      {"credit days -5", {"o", "BH", date, 0, false}, -5, 100, "d_0_30", date + 30 * kDay, 10},
      {"credit days 45", {"o", "BH", date, 0, false}, 45, 100, "in_term", date + 45 * kDay, 0},
      {"0.01 is dust", {"o", "BH", date, 0, false}, 0, 0.01, "", 0, std::nullopt},
      {"just above dust", {"o", "BH", date, 0, false}, 0, 0.011, "d_0_30", date + 30 * kDay, 10},
  };
  for (const auto& c : cases) {
    debt::AgingRow row;
    // Credit days belong to the row and not to the item, so they must be set before the item is
    // added.
    row.credit_days = c.credit_days;
    debt::add_ageing_item(row, t, c.item, c.amount);
    if (std::string(c.bucket).empty()) {
      EXPECT_TRUE(row.invoices.empty()) << c.name;
      EXPECT_EQ(row.total, 0) << c.name;
      continue;
    }
    ASSERT_EQ(row.invoices.size(), 1u) << c.name;
    EXPECT_EQ(row.invoices[0].bucket, c.bucket) << c.name;
    EXPECT_EQ(row.invoices[0].due_date, c.due_date) << c.name;
    EXPECT_EQ(row.invoices[0].overdue_days, c.overdue_days) << c.name;
    EXPECT_EQ(row.total, c.amount) << c.name;
  }
}

// ---------------------------------------------------------------------------------------------
// The ageing reports.

TEST(Ageing, OrdersAgeFromTheirDueDatesAndRowsComeByTheOldestDebt) {
  // The setting might be on from elsewhere, and it changes how opening and other debt is dated.
  set_ageing_by_documents(false);
  const auto t = now();
  const auto plain = customer({.name = "Khách tuổi nợ"});
  // 100 days old less the 30-day term is 70 days overdue, so d_60_90; the 40-day-old order below
  // is 10 days overdue, so d_0_30.
  const auto old_order = sale_order(plain, {.date = t - 100 * kDay, .total = 100'000});
  const auto new_order = sale_order(plain, {.date = t - 40 * kDay, .total = 900'000});
  // The same two orders with 45 credit days: 100 - 45 = 55 days overdue falls into d_30_60, and
  // the 40-day-old one isn't due yet.
  const auto patient = customer({.name = "Khách 45 ngày", .credit_days = 45});
  sale_order(patient, {.date = t - 100 * kDay, .total = 100'000});
  sale_order(patient, {.date = t - 40 * kDay, .total = 900'000});
  const auto no_days = customer({.name = "Khách không hạn", .credit_days = std::nullopt});
  sale_order(no_days, {.date = t - 100 * kDay, .total = 100'000});
  // An opening debt without a date, to show that it is kept apart from the dated buckets.
  const auto elder = customer({.name = "Khách nợ lâu", .opening_balance = 3'000'000, .opening_remaining = 3'000'000});

  // Naming the standard limits or sending an empty value must give the same report as no
  // parameter.
  for (const auto* query : {"", "?buckets=30,60,90", "?buckets="}) {
    const auto answer = get_ok(std::string("/api/reports/customer-aging") + query);
    const auto* a = row_where(answer, "customer_id", plain);
    ASSERT_NE(a, nullptr) << query;
    EXPECT_EQ(str(*a, "customer_name"), "Khách tuổi nợ");
    EXPECT_EQ(num(*a, "d_60_90"), 100'000);
    EXPECT_EQ(num(*a, "d_0_30"), 900'000);
    EXPECT_EQ(num(*a, "total"), 1'000'000);
    ASSERT_EQ(invoices_of(*a).size(), 2u);
    // Items come oldest first, so the 100-day-old order leads.
    const auto& first = invoices_of(*a)[0];
    EXPECT_EQ(str(first, "order_id"), old_order);
    EXPECT_EQ(str(first, "bucket"), "d_60_90");
    EXPECT_EQ(num(first, "overdue_days"), 70);
    EXPECT_EQ(num(first, "due_date"), num(first, "order_date") + 30 * kDay);
    EXPECT_EQ(str(invoices_of(*a)[1], "order_id"), new_order);
    EXPECT_EQ(num(invoices_of(*a)[1], "overdue_days"), 10);

    const auto* b = row_where(answer, "customer_id", patient);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(num(*b, "credit_days"), 45);
    EXPECT_EQ(num(*b, "d_30_60"), 100'000);
    EXPECT_EQ(num(*b, "in_term"), 900'000);
    EXPECT_EQ(num(invoices_of(*b)[0], "overdue_days"), 55);
    EXPECT_EQ(num(invoices_of(*b)[1], "overdue_days"), 0);

    // NULL credit days are answered as 0 and age like 30 days.
    const auto* c = row_where(answer, "customer_id", no_days);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(num(*c, "credit_days"), 0);
    EXPECT_EQ(num(*c, "d_60_90"), 100'000);

    // An undated opening debt goes to its own bucket, without overdue days.
    const auto* e = row_where(answer, "customer_id", elder);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(num(*e, "undated"), 3'000'000);
    ASSERT_EQ(invoices_of(*e).size(), 1u);
    EXPECT_EQ(str(invoices_of(*e)[0], "order_no"), "Nợ đầu kỳ");
    EXPECT_TRUE(null_at(invoices_of(*e)[0], "overdue_days"));

    // Starts above any real amount so that the first row passes. Rows run from the largest
    // d_90_plus downwards, with ties allowed.
    double previous = 1e300;
    for (const auto& row : answer.find("data")->as_array()) {
      EXPECT_LE(num(row, "d_90_plus"), previous);
      previous = num(row, "d_90_plus");
      EXPECT_GT(num(row, "total"), 0.01);
    }
  }
  // A parameter given twice is refused; neither value is picked.
  auto twice = api("GET", "/api/reports/customer-aging?buckets=1&buckets=2", "", token());
  EXPECT_EQ(twice.status, 400) << twice.body;
}

TEST(Ageing, ItemsAboveTheDebtAreCutFromTheOldestAndTheRestIsOtherDebt) {
  const auto t = now();
  // Opening debt of 100,000 still owed on the books, 300,000 by its remaining, and an order.
  const auto cut = customer({.name = "Khách cắt đầu kỳ",
                             .opening_balance = 100'000,
                             .opening_remaining = 300'000,
                             .opening_date = t - 20 * kDay});
  // The debt is 100,000 + 900,000 = 1,000,000, but the open items add up to 300,000 + 900,000 =
  // 1,200,000. The excess 200,000 comes off the oldest item, the opening, leaving 100,000 there
  // and the order whole.
  const auto order = sale_order(cut, {.date = t - 5 * kDay, .total = 900'000});
  // 500,000 owed without an open order: a settled order of 200,000 and a receipt that raised
  // the debt by 300,000 ten days ago.
  const auto created = t - 50 * kDay;
  // The creation date matters here: with the setting on, debt tied to no document is dated by it.
  const auto loose = customer({.name = "Khách nợ khác", .created_at = created});
  // Settled on the order itself, yet no receipt was written, so the customer's debt still includes
  // the 200,000.
  sale_order(loose, {.date = t - 60 * kDay, .total = 200'000, .remaining = 0});
  // The tag in the description marks a receipt that adds to the debt. It is written in lower case
  // here and in capitals below, and both must be recognised.
  const auto tagged = receipt(loose, 300'000, t - 10 * kDay, "Điều chỉnh #tangno");
  // Two tagged receipts of 300,000 (older) and 400,000 (newer), 200,000 paid: 500,000 owed.
  const auto two = customer({.name = "Khách hai phiếu", .created_at = created});
  const auto older = receipt(two, 300'000, t - 30 * kDay, "#TANGNO cũ");
  const auto newer = receipt(two, 400'000, t - 3 * kDay, "#TANGNO mới");
  receipt(two, 200'000, t - 2 * kDay, "");

  set_ageing_by_documents(false);
  {
    const auto answer = get_ok("/api/reports/customer-aging");
    const auto* a = row_where(answer, "customer_id", cut);
    ASSERT_NE(a, nullptr);
    ASSERT_EQ(invoices_of(*a).size(), 2u);
    EXPECT_EQ(str(invoices_of(*a)[0], "order_no"), "Nợ đầu kỳ");
    EXPECT_EQ(num(invoices_of(*a)[0], "remaining"), 100'000);
    EXPECT_EQ(num(invoices_of(*a)[0], "order_date"), t - 20 * kDay);
    EXPECT_EQ(str(invoices_of(*a)[1], "order_id"), order);
    EXPECT_EQ(num(invoices_of(*a)[1], "remaining"), 900'000);
    EXPECT_EQ(num(*a, "total"), 1'000'000);

    const auto* b = row_where(answer, "customer_id", loose);
    ASSERT_NE(b, nullptr);
    ASSERT_EQ(invoices_of(*b).size(), 1u);
    // With the setting off, everything no open order explains becomes one line: 200,000 + 300,000,
    // without a date or day count and put in the oldest bucket.
    const auto& other = invoices_of(*b)[0];
    EXPECT_EQ(str(other, "order_no"), "Nợ khác (chưa gắn hoá đơn)");
    EXPECT_EQ(str(other, "order_id"), "");
    EXPECT_EQ(str(other, "bucket"), "d_90_plus");
    EXPECT_EQ(num(other, "remaining"), 500'000);
    EXPECT_EQ(num(other, "due_date"), 0);
    EXPECT_EQ(num(other, "order_date"), 0);
    EXPECT_TRUE(null_at(other, "overdue_days"));
  }

  // From here the tagged receipts get lines of their own, dated by the receipt.
  set_ageing_by_documents(true);
  {
    const auto answer = get_ok("/api/reports/customer-aging");
    // The setting dates the opening item by opening_balance, which the debt already holds.
    const auto* a = row_where(answer, "customer_id", cut);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(num(invoices_of(*a)[0], "remaining"), 100'000);
    EXPECT_EQ(num(*a, "total"), 1'000'000);

    const auto* b = row_where(answer, "customer_id", loose);
    ASSERT_NE(b, nullptr);
    ASSERT_EQ(invoices_of(*b).size(), 2u);
    // Ten days old with a 30-day term, so it falls due in 20 days and is in term.
    const auto& voucher = invoices_of(*b)[0];
    EXPECT_EQ(str(voucher, "order_no"), "Nợ khác — " + tagged);
    EXPECT_EQ(str(voucher, "bucket"), "in_term");
    EXPECT_EQ(num(voucher, "remaining"), 300'000);
    EXPECT_EQ(num(voucher, "due_date"), t - 10 * kDay + 30 * kDay);
    EXPECT_EQ(num(voucher, "overdue_days"), 0);
    // 500,000 less the 300,000 voucher leaves 200,000. It is dated at the customer's creation 50
    // days ago, so it is 20 days overdue and lands in d_0_30.
    const auto& rest = invoices_of(*b)[1];
    EXPECT_EQ(str(rest, "order_no"), "Nợ khác (chưa gắn hoá đơn)");
    EXPECT_EQ(num(rest, "remaining"), 200'000);
    EXPECT_EQ(num(rest, "order_date"), created);
    EXPECT_EQ(str(rest, "bucket"), "d_0_30");
    EXPECT_EQ(num(*b, "in_term"), 300'000);
    EXPECT_EQ(num(*b, "d_0_30"), 200'000);

    const auto* c = row_where(answer, "customer_id", two);
    ASSERT_NE(c, nullptr);
    // The 500,000 owed is assigned to the newest voucher first: 400,000 to the newer one, the last
    // 100,000 to the older. Nothing is left over, so there is no general line.
    ASSERT_EQ(invoices_of(*c).size(), 2u);
    EXPECT_EQ(str(invoices_of(*c)[0], "order_no"), "Nợ khác — " + newer);
    EXPECT_EQ(num(invoices_of(*c)[0], "remaining"), 400'000);
    EXPECT_EQ(str(invoices_of(*c)[1], "order_no"), "Nợ khác — " + older);
    EXPECT_EQ(num(invoices_of(*c)[1], "remaining"), 100'000);
  }
  set_ageing_by_documents(false);
}

TEST(Ageing, AmountsAreWholeAndSuppliersHaveTheirOwnKeysAndRight) {
  set_ageing_by_documents(false);
  const auto t = now();
  const auto odd = customer({.name = "Khách lẻ"});
  // The half is rounded up to 1235, in the item as well as in the row's total.
  sale_order(odd, {.date = t - 5 * kDay, .total = 1234.5});
  const auto answer = get_ok("/api/reports/customer-aging");
  const auto* a = row_where(answer, "customer_id", odd);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(num(*a, "total"), 1235);
  EXPECT_EQ(num(invoices_of(*a)[0], "remaining"), 1235);

  // A term shorter than 30 days is honoured: 15 days old less 10 is 5 days overdue. Only zero,
  // negative or missing terms turn into 30.
  const auto vendor = supplier({.name = "NCC tuổi nợ", .credit_days = 10});
  const auto po = purchase_order(vendor, {.date = t - 15 * kDay, .total = 700'000});
  const auto suppliers = get_ok("/api/reports/supplier-aging");
  const auto* s = row_where(suppliers, "supplier_id", vendor);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(str(*s, "supplier_name"), "NCC tuổi nợ");
  // Supplier rows use supplier_ keys, and the customer_ keys must be absent.
  EXPECT_NE(s->find("supplier_code"), nullptr);
  EXPECT_EQ(s->find("customer_id"), nullptr);
  EXPECT_EQ(num(*s, "d_0_30"), 700'000);
  EXPECT_EQ(str(invoices_of(*s)[0], "order_id"), po);
  EXPECT_EQ(num(invoices_of(*s)[0], "overdue_days"), 5);
  EXPECT_EQ(row_where(suppliers, "supplier_id", odd), nullptr);

  // A seller without the finance or all-sales right sees only the customers in his care, and no
  // supplier report at all.
  grant("sales", "reports.read", true);
  grant("sales", "reports.finance", false);
  grant("sales", "reports.all_sales", false);
  const auto seller = staff("sales");
  const auto mine = customer({.name = "Khách của tôi", .seller = seller.id});
  sale_order(mine, {.date = t - 5 * kDay, .total = 50'000});
  const auto seen = get_ok("/api/reports/customer-aging", seller.access_token);
  EXPECT_NE(row_where(seen, "customer_id", mine), nullptr);
  EXPECT_EQ(row_where(seen, "customer_id", odd), nullptr);
  // The seller is new, so one customer in his care means exactly one row; a larger count would
  // show customers of others.
  EXPECT_EQ(seen.find("data")->as_array().size(), 1u);
  const auto owner_view = get_ok("/api/reports/customer-aging");
  EXPECT_NE(row_where(owner_view, "customer_id", mine), nullptr);
  EXPECT_EQ(api("GET", "/api/reports/supplier-aging", "", seller.access_token).status, 403);
}

// Ten receipts settle one order at once while the report is asked again and again: the debt and
// the order's remaining are always read from one state, so nothing is left unexplained.
TEST(Ageing, ReceiptsSettlingAnOrderNeverLeaveUnexplainedDebt) {
  set_ageing_by_documents(false);
  const auto t = now();
  const auto buyer = customer({.name = "Khách trả dần"});
  const auto order = sale_order(buyer, {.date = t - 200 * kDay, .total = 1'000'000});
  // The reader and paying threads count in atomics, and the main thread judges the totals after
  // joining them.
  std::atomic<bool> done{false};
  std::atomic<int> reads{0}, unexplained{0}, failures{0};
  std::thread reader([&] {
    while (!done.load()) {
      auto r = api("GET", "/api/reports/customer-aging", "", token());
      if (r.status != 200) {
        ++failures;
        continue;
      }
      ++reads;
      const auto answer = parse_json(r.body);
      // Once the order is settled the buyer has no row, and that is a correct answer. While there
      // is a row, each item must belong to the order: the general debt line would mean that the
      // debt and the order were read at different moments.
      if (const auto* row = row_where(answer, "customer_id", buyer))
        for (const auto& inv : invoices_of(*row))
          if (str(inv, "order_no") == "Nợ khác (chưa gắn hoá đơn)" || str(inv, "order_id") != order) ++unexplained;
    }
  });
  std::vector<std::thread> payers;
  std::atomic<int> paid{0};
  // Ten payments of 100,000 make up the 1,000,000 exactly, so a lost update would leave the order
  // partly open.
  for (int i = 0; i < 10; ++i)
    payers.emplace_back([&] {
      // Goes through the API because the payment must name the sale order; the receipt() helper
      // writes no such link.
      auto r = api("POST", "/api/receipts",
                   R"({"account_id":")" + cash_account() + R"(","entity_id":")" + buyer +
                       R"(","amount":100000,"sale_order_id":")" + order + R"("})",
                   token());
      if (r.status == 200) ++paid;
      else ADD_FAILURE() << r.status << " " << r.body;
    });
  // The payers are joined while the reader still runs, so the reports overlap with the payments.
  for (auto& p : payers) p.join();
  // A few more reads after the last receipt.
  const int before = reads.load();
  while (reads.load() < before + 3 && failures.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // The flag must be set before the join, since the reader loops until it sees it.
  done = true;
  reader.join();
  EXPECT_EQ(paid.load(), 10);
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(unexplained.load(), 0);
  EXPECT_GT(reads.load(), 3);
  // A customer who owes nothing drops out of the report altogether.
  EXPECT_EQ(row_where(get_ok("/api/reports/customer-aging"), "customer_id", buyer), nullptr);
}

// ---------------------------------------------------------------------------------------------
// The cash book.

struct Book {
  // Ids and names of the shared cash book documents, with `t` as their common time.
  std::string a, b, a_name, b_name, receipt_id, payment_id, transfer_id;
  std::int64_t t = 0;
};
const Book& book() {
  // Built once for the cash book tests, which only read it, so each can rely on the same figures
  // in any order.
  static const Book b = [] {
    Book k;
    // Far from the dates used elsewhere in these tests, so a window around `t` holds these
    // documents alone. The test over all accounts depends on that.
    k.t = 1'924'990'000;  // 2031
    k.a_name = unique("Quỹ A");
    k.b_name = unique("Ngân hàng B");
    k.a = new_ulid();
    k.b = new_ulid();
    pool().query("INSERT INTO accounts (id, code, name, type, opening_balance, created_at, updated_at) VALUES "
                 "($1, $1, $2, 'cash', 1000000, 0, 0), ($3, $3, $4, 'bank', 0, 0, 0)",
                 {k.a, k.a_name, k.b, k.b_name});
    const auto payer = customer({.name = "Khách nộp quỹ"});
    const auto vendor = supplier({.name = "NCC nhận quỹ"});
    k.receipt_id = new_ulid();
    k.payment_id = new_ulid();
    k.transfer_id = new_ulid();
    // The payment is written first: same second, the receipt still comes first.
    pool().query("INSERT INTO payments (id, payment_no, payment_date, payment_type, entity_id, account_id, amount, "
                 "description, created_at) VALUES ($1, $2, $3, 'supplier', $4, $5, 200000, 'Trả NCC', 0)",
                 {k.payment_id, unique("PC"), k.t, vendor, k.a});
    pool().query("INSERT INTO receipts (id, receipt_no, receipt_date, receipt_type, entity_id, account_id, amount, "
                 "description, created_at) VALUES ($1, $2, $3, 'customer', $4, $5, 500000, NULL, 0)",
                 {k.receipt_id, unique("PT"), k.t, payer, k.a});
    // One minute later than the other two, which fixes its place as the last line and lets a
    // window end just before it.
    pool().query("INSERT INTO internal_transfers (id, transfer_no, transfer_date, from_account_id, to_account_id, "
                 "amount, description, created_at) VALUES ($1, $2, $3, $4, $5, 100000, 'Nộp ngân hàng', 0)",
                 {k.transfer_id, unique("CK"), k.t + 60, k.a, k.b});
    return k;
  }();
  return b;
}

// nullopt leaves the parameter out and asks for all accounts together. An empty string is still
// sent, as an account id that matches nothing.
std::string book_path(const std::optional<std::string>& account, std::int64_t from, std::int64_t to) {
  return "/api/reports/cash-book?from_date=" + std::to_string(from) + "&to_date=" + std::to_string(to) +
         (account ? "&account_id=" + *account : "");
}

TEST(CashBook, OneAccountRunsItsBalanceThroughReceiptsPaymentsAndTransfers) {
  const auto& k = book();
  const auto answer = get_ok(book_path(k.a, k.t - 100, k.t + 100));
  EXPECT_EQ(num(answer, "opening_balance"), 1'000'000);
  const auto& data = answer.find("data")->as_array();
  ASSERT_EQ(data.size(), 3u);
  struct Expected {
    std::string id, type;
    double debit, credit, balance;
  };
  // The running balance starts from the opening 1,000,000: + 500,000 received, - 200,000 paid, -
  // 100,000 transferred. Money in is debit and money out is credit.
  const Expected expected[] = {{k.receipt_id, "receipt", 500'000, 0, 1'500'000},
                               {k.payment_id, "payment", 0, 200'000, 1'300'000},
                               {k.transfer_id, "transfer_out", 0, 100'000, 1'200'000}};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(str(data[i], "id"), expected[i].id) << i;
    EXPECT_EQ(str(data[i], "txn_type"), expected[i].type) << i;
    EXPECT_EQ(num(data[i], "debit"), expected[i].debit) << i;
    EXPECT_EQ(num(data[i], "credit"), expected[i].credit) << i;
    EXPECT_EQ(num(data[i], "running_balance"), expected[i].balance) << i;
    EXPECT_EQ(str(data[i], "account_name"), k.a_name) << i;
  }
  EXPECT_EQ(str(data[0], "entity_name"), "Khách nộp quỹ");
  EXPECT_TRUE(null_at(data[0], "description"));
  EXPECT_EQ(str(data[1], "entity_name"), "NCC nhận quỹ");
  // On a transfer line the other account takes the place of the customer or supplier.
  EXPECT_EQ(str(data[2], "entity_name"), k.b_name);
  EXPECT_EQ(num(data[0], "txn_date"), k.t);
  EXPECT_EQ(num(answer, "total_debit"), 500'000);
  EXPECT_EQ(num(answer, "total_credit"), 300'000);
  EXPECT_EQ(num(answer, "closing_balance"), 1'200'000);

  // The same transfer seen from the receiving side: the amount moves to debit and the names change
  // places. The account opened at 0, so it closes at 100,000.
  const auto into_b = get_ok(book_path(k.b, k.t - 100, k.t + 100));
  const auto& b_data = into_b.find("data")->as_array();
  ASSERT_EQ(b_data.size(), 1u);
  EXPECT_EQ(str(b_data[0], "txn_type"), "transfer_in");
  EXPECT_EQ(str(b_data[0], "account_name"), k.b_name);
  EXPECT_EQ(str(b_data[0], "entity_name"), k.a_name);
  EXPECT_EQ(num(b_data[0], "debit"), 100'000);
  EXPECT_EQ(num(into_b, "closing_balance"), 100'000);

  // Both ends are inclusive; what lies before the start is in the opening balance.
  const auto at_to = get_ok(book_path(k.a, k.t - 100, k.t));
  EXPECT_EQ(at_to.find("data")->as_array().size(), 2u);
  // The window starts one second after the receipt and payment and ends on the transfer's own
  // second. Opening is therefore 1,000,000 + 500,000 - 200,000 = 1,300,000, and the transfer is
  // still inside.
  const auto after = get_ok(book_path(k.a, k.t + 1, k.t + 60));
  EXPECT_EQ(num(after, "opening_balance"), 1'300'000);
  ASSERT_EQ(after.find("data")->as_array().size(), 1u);
  // An empty period still carries the balance through: it closes where it opened.
  const auto empty = get_ok(book_path(k.a, k.t + 61, k.t + 1000));
  EXPECT_TRUE(empty.find("data")->as_array().empty());
  EXPECT_EQ(num(empty, "opening_balance"), 1'200'000);
  EXPECT_EQ(num(empty, "closing_balance"), 1'200'000);
  EXPECT_EQ(num(empty, "total_debit"), 0);

  // An empty id must behave like an unknown one and not like a missing parameter, which would show
  // the money of all accounts.
  for (const std::string unknown : {"nope", ""}) {
    const auto none = get_ok(book_path(unknown, 0, k.t + 1000));
    EXPECT_EQ(num(none, "opening_balance"), 0) << unknown;
    EXPECT_TRUE(none.find("data")->as_array().empty()) << unknown;
    EXPECT_EQ(num(none, "closing_balance"), 0) << unknown;
  }
  EXPECT_EQ(api("GET", "/api/reports/cash-book?from_date=abc", "", token()).status, 400);
}

TEST(CashBook, AllAccountsTogetherLeaveTransfersOut) {
  const auto& k = book();
  const auto answer = get_ok(book_path(std::nullopt, k.t - 100, k.t + 100));
  const auto& data = answer.find("data")->as_array();
  ASSERT_EQ(data.size(), 2u);
  EXPECT_EQ(str(data[0], "txn_type"), "receipt");
  EXPECT_EQ(str(data[1], "txn_type"), "payment");
  EXPECT_EQ(num(answer, "total_debit"), 500'000);
  EXPECT_EQ(num(answer, "total_credit"), 200'000);
  // The opening figure includes whatever other accounts hold, so only the movement is fixed:
  // 500,000 - 200,000 = 300,000.
  EXPECT_EQ(num(answer, "closing_balance"), num(answer, "opening_balance") + 300'000);
  EXPECT_EQ(num(data[1], "running_balance"), num(answer, "closing_balance"));
  // The transfer moves nothing out of the shop's money, neither after nor before the start.
  const auto later = get_ok(book_path(std::nullopt, k.t + 61, k.t + 100));
  EXPECT_EQ(num(later, "opening_balance"), num(answer, "closing_balance"));
}

TEST(CashBook, AdmitsOwnersAdminsAndHoldersOfAVoucherRightButNeverSellers) {
  const auto& k = book();
  const std::string refusal =
      "Bạn không có quyền xem sổ quỹ (cần quyền xem Phiếu thu/Phiếu chi). Liên hệ chủ cửa hàng nếu cần.";
  // Each role tests one rule. Sellers get the finance and receipt rights and must still be
  // refused, accountants hold only the payment right, and warehouse staff have finance but neither
  // voucher right.
  grant("sales", "reports.finance", true);
  grant("sales", "fin.receipts", true);
  grant("accountant", "reports.finance", true);
  grant("accountant", "fin.receipts", false);
  grant("accountant", "fin.payments", true);
  grant("warehouse", "reports.finance", true);
  grant("warehouse", "fin.receipts", false);
  grant("warehouse", "fin.payments", false);
  struct Case {
    std::string who, token;
    int status;
  };
  const Case cases[] = {
      {"no user", "", 401},
      {"owner", token(), 200},
      {"admin", staff("admin").access_token, 200},
      {"sales with receipts", staff("sales").access_token, 403},
      {"payments only", staff("accountant").access_token, 200},
      {"neither", staff("warehouse").access_token, 403},
  };
  for (const auto& c : cases) {
    auto r = api("GET", book_path(k.a, k.t - 100, k.t + 100), "", c.token);
    EXPECT_EQ(r.status, c.status) << c.who << " " << r.body;
    if (c.status == 403) {
      EXPECT_EQ(error_of(r), refusal) << c.who;
    }
    if (c.status == 200) {
      // Admission brings the whole book: the three lines are there for each admitted role,
      // whichever voucher right let them in.
      EXPECT_EQ(parse_json(r.body).find("data")->as_array().size(), 3u) << c.who;
    }
  }
  // Rights belong to the role, so they are taken back here; otherwise sellers would keep the
  // finance right in later tests.
  grant("sales", "reports.finance", false);
  grant("sales", "fin.receipts", false);
}

// ---------------------------------------------------------------------------------------------
// The start page with documents.

TEST(Dashboard, TodayIsTheBusinessDayAndTheMonthEndsAtItsLastSecond) {
  // Two views without finance: the seller sees his own sales and the warehouse user sees all
  // sales.
  grant("sales", "reports.read", true);
  grant("sales", "reports.finance", false);
  grant("sales", "reports.all_sales", false);
  grant("warehouse", "reports.read", true);
  grant("warehouse", "reports.finance", false);
  grant("warehouse", "reports.all_sales", true);
  const auto seller = staff("sales");
  const auto viewer = staff("warehouse");

  const auto t = now();
  const auto today = business_day_start(t);
  const auto ym = local_year_month(t);
  const auto month = month_bounds(ym->year, ym->month);
  // Copied out of the temporary answer before that is destroyed. Earlier tests have left documents
  // behind, so the checks below compare against this snapshot instead of fixed totals.
  const auto before = *get_ok("/api/dashboard/stats").find("data");

  const auto buyer = customer({.name = "Khách hôm nay"});
  // Yesterday 23:30 at +07:00, not today's; today 00:00, today's, with a return booked today
  // that cut its stored revenue (and total) from 800,000 to 700,000.
  sale_order(buyer, {.date = today - 1800, .total = 300'000});
  // Written with the figures already reduced by the return, at the first second of the business
  // day, which must count as today.
  const auto mine = sale_order(buyer, {.date = today, .total = 700'000, .employee = seller.id});
  // The cut of 100,000 is recorded with the return but is already in the order's revenue.
  // Subtracting it again would give 600,000 for today instead of 700,000.
  pool().query("INSERT INTO sale_returns (id, return_no, return_date, sale_order_id, customer_id, warehouse_id, "
               "total, created_at, ky_tra, revenue_cut) VALUES ($1, $2, $3, $4, $5, $6, 100000, 0, TRUE, 100000)",
               {new_ulid(), unique("TH"), today + 3600, mine, buyer, warehouse()});
  // Post-dated into next month: next month's.
  const auto later = customer({.name = "Khách tháng sau"});
  // One second past the month's last, so it must not appear in this month's revenue, though it is
  // owed already.
  sale_order(later, {.date = month.end + 1, .total = 9'000'000});
  // A customer in credit lowers nothing.
  customer({.name = "Khách dư có", .opening_balance = -5'000'000});

  const auto after_answer = get_ok("/api/dashboard/stats");
  const auto& d = *after_answer.find("data");
  EXPECT_EQ(d.find("today_orders")->as_i64() - before.find("today_orders")->as_i64(), 1);
  EXPECT_EQ(num(d, "today_revenue") - num(before, "today_revenue"), 700'000);
  // On the first day of a month yesterday belongs to the month before, so its 300,000 then must
  // not be expected in the monthly figure.
  const bool yesterday_in_month = today - 1800 >= month.start;
  EXPECT_EQ(num(d, "month_revenue") - num(before, "month_revenue"), 700'000 + (yesterday_in_month ? 300'000 : 0));
  const auto& week = d.find("weekly_revenue")->as_array();
  ASSERT_EQ(week.size(), 7u);
  // The last two days of the week separate the orders: 700,000 today and, for the one half an hour
  // before midnight, 300,000 yesterday.
  EXPECT_EQ(num(week[6], "revenue") - num(before.find("weekly_revenue")->as_array()[6], "revenue"), 700'000);
  EXPECT_EQ(num(week[5], "revenue") - num(before.find("weekly_revenue")->as_array()[5], "revenue"), 300'000);
  // All three orders are owed, 10,000,000 together, the post-dated one included. The customer with
  // 5,000,000 in credit must not be set off against them.
  EXPECT_EQ(num(d, "receivable") - num(before, "receivable"), 300'000 + 700'000 + 9'000'000);
  EXPECT_EQ(num(d, "unpaid_debt"), num(d, "receivable"));
  // The post-dated order is by far the largest here, so its customer would be listed if the
  // ranking didn't stop at the end of the month.
  bool later_listed = false, buyer_listed = false;
  for (const auto& c : d.find("top_customers")->as_array()) {
    later_listed |= str(c, "customer_id") == later;
    buyer_listed |= str(c, "customer_id") == buyer;
  }
  EXPECT_FALSE(later_listed);
  EXPECT_TRUE(buyer_listed);
  EXPECT_TRUE(d.find("cash_on_hand")->is_number());
  EXPECT_TRUE(d.find("inventory_value")->is_number());

  // All sales without finance: every order, no finance figures.
  const auto all = *get_ok("/api/dashboard/stats", viewer.access_token).find("data");
  EXPECT_FALSE(all.find("own_only")->as_bool());
  EXPECT_EQ(all.find("today_orders")->as_i64(), d.find("today_orders")->as_i64());
  EXPECT_EQ(num(all, "receivable"), num(d, "receivable"));
  // The hidden figures are sent as null, so the keys stay in the answer.
  for (const auto* key : {"payable", "cash_on_hand", "inventory_value"}) EXPECT_TRUE(null_at(all, key)) << key;

  // Own sales only: the seller's order and the seller's customers (none).
  const auto own = *get_ok("/api/dashboard/stats", seller.access_token).find("data");
  EXPECT_TRUE(own.find("own_only")->as_bool());
  // The seller was created in this test, so his figures can be checked exactly, without the
  // snapshot.
  EXPECT_EQ(own.find("today_orders")->as_i64(), 1);
  EXPECT_EQ(num(own, "today_revenue"), 700'000);
  EXPECT_EQ(num(own, "month_revenue"), 700'000);
  // Sales follow the employee on the order, but debt follows the seller assigned to the customer.
  // The buyer has none, so nothing is receivable here despite the 700,000 sold.
  EXPECT_EQ(num(own, "receivable"), 0);
  EXPECT_TRUE(null_at(own, "payable"));
}

}  // namespace
}  // namespace korvani::test::ageing_cash_dashboard_test
