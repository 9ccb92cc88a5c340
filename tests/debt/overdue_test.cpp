// Overdue debt at a fixed moment, and the opening-debt date rule.
#include <gtest/gtest.h>

#include <limits>

#include "api/api_support.h"
#include "server/db/pool.h"
#include "server/debt/opening_balance.h"
#include "server/debt/overdue.h"
#include "server/error.h"
#include "server/ids.h"
#include "server/time.h"

namespace korvani::test {
namespace {

// Starts the live server's registration before any test body runs, because pool() below goes
// through live().
const bool registered = (use_live_server(), true);

db::Pool& pool() { return *live().pool(); }

constexpr std::int64_t kDay = 86400;
// The moment is passed to the code under test as an argument, so the boundary cases hold to the
// second whatever the real clock says.
constexpr std::int64_t kNow = 1'700'000'000;

// A missing credit_days is stored as NULL, which is a separate case from 0. The ids are newly
// generated, so each case starts with a customer that has no orders.
std::string customer(std::optional<int> credit_days, double opening) {
  auto id = new_ulid();
  pool().query("INSERT INTO customers (id, code, name, credit_days, opening_balance, created_at, updated_at) "
               "VALUES ($1, $1, $1, $2, $3, 0, 0)",
               {id, credit_days, opening});
  return id;
}
// total raises the customer's current debt, while remaining is what can be overdue. They are
// separate parameters because the cap compares the overdue sum with the debt.
void order(const std::string& c, std::int64_t date, double total, double remaining) {
  pool().query("INSERT INTO warehouses (id, code, name, created_at, updated_at) VALUES ('w_o', 'KO', 'Kho', 0, 0) "
               "ON CONFLICT DO NOTHING");
  auto id = new_ulid();
  pool().query("INSERT INTO sale_orders (id, order_no, order_date, customer_id, warehouse_id, total, remaining, "
               "created_at, updated_at) VALUES ($1, $1, $2, $3, 'w_o', $4, $5, 0, 0)",
               {id, date, c, total, remaining});
}

TEST(OverdueSummary, TermsBoundariesAndTheCap) {
  struct Order {
    std::int64_t date;
    double total, remaining;
  };
  struct Case {
    std::string name;
    std::optional<int> credit_days;
    double opening;
    std::vector<Order> orders;
    debt::OverdueSummary expected;
  };
  // A term of 0 behaves like NULL: both mean 30 days. Lateness is cut down to whole days, so 75.9
  // - 30 = 45.9 gives 45. In the capped case the debt is 1,000,000 - 400,000 = 600,000, which
  // limits the amount but not the two orders or the 10 days. With an opening of -99.995 the debt
  // is only 0.005, so the whole summary is cleared.
  const Case cases[] = {
      {"term ends exactly now: not late", 0, 0, {{kNow - 30 * kDay, 100, 100}}, {0, 0, 0}},
      {"one second later: late by 0 days", 0, 0, {{kNow - 30 * kDay - 1, 100, 100}}, {100, 1, 0}},
      {"NULL term is 30 days", std::nullopt, 0, {{kNow - 31 * kDay, 100, 100}}, {100, 1, 1}},
      {"own 10-day term", 10, 0, {{kNow - 11 * kDay, 100, 100}, {kNow - 9 * kDay, 50, 50}}, {100, 1, 1}},
      {"45.9 days late counts 45", 0, 0, {{kNow - 75 * kDay - kDay * 9 / 10, 100, 100}}, {100, 1, 45}},
      {"a remaining of 0.01 is settled", 0, 0.5, {{kNow - 40 * kDay, 0.01, 0.01}}, {0, 0, 0}},
      {"capped by the current debt, count and days kept", 0, -400000,
       {{kNow - 40 * kDay, 600000, 600000}, {kNow - 35 * kDay, 400000, 400000}}, {600000, 2, 10}},
      {"a credit balance clears it", 0, -1000, {{kNow - 40 * kDay, 500, 500}}, {0, 0, 0}},
      {"capped to 0.01 or less clears it", 0, -99.995, {{kNow - 40 * kDay, 100, 100}}, {0, 0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto id = customer(c.credit_days, c.opening);
    for (const auto& o : c.orders) order(id, o.date, o.total, o.remaining);
    auto got = debt::customer_overdue_summary(pool(), id, kNow);
    EXPECT_NEAR(got.amount, c.expected.amount, 1e-6);
    EXPECT_EQ(got.orders, c.expected.orders);
    EXPECT_EQ(got.days, c.expected.days);
  }
  // An unknown customer gives the default summary, not an error.
  EXPECT_EQ(debt::customer_overdue_summary(pool(), "no-such-customer", kNow), debt::OverdueSummary{});
}

TEST(OpeningBalanceDate, TodayPassesTomorrowIsRefused) {
  // 2023-11-14 22:13:20 UTC is already 15/11 05:13:20 at UTC+07:00.
  const std::int64_t tomorrow = business_day_start(kNow) + kDay;
  EXPECT_EQ(tomorrow, 1'700'067'600);
  EXPECT_EQ(debt::validate_opening_balance_date(std::nullopt, kNow), std::nullopt);
  // Zero and negative values mean that no date was given, so they come back as nullopt just like a
  // missing one; 1 is the smallest value kept.
  EXPECT_EQ(debt::validate_opening_balance_date(0, kNow), std::nullopt);
  EXPECT_EQ(debt::validate_opening_balance_date(-10, kNow), std::nullopt);
  // The limit is the end of the business day, not the current second: this time is still ahead of
  // kNow but falls on the same day.
  EXPECT_EQ(debt::validate_opening_balance_date(tomorrow - 1, kNow), tomorrow - 1);
  EXPECT_EQ(debt::validate_opening_balance_date(1, kNow), 1);
  // The first refused value is midnight of the next day itself; the int64 maximum checks that a
  // huge date is refused the same way.
  for (std::int64_t refused : {tomorrow, std::numeric_limits<std::int64_t>::max()}) {
    try {
      debt::validate_opening_balance_date(refused, kNow);
      ADD_FAILURE() << refused;
    } catch (const AppError& e) {
      EXPECT_EQ(e.kind(), AppError::Kind::BadRequest);
      EXPECT_EQ(e.message(), "Ngày xác nhận công nợ đầu kỳ không được ở tương lai");
    }
  }
  // At the top of the range the limit saturates instead of wrapping.
  const auto top = std::numeric_limits<std::int64_t>::max();
  // The day that holds the largest int64 has no next midnight that fits the type, so top - 1 must
  // still pass as today and come back unchanged.
  EXPECT_EQ(debt::validate_opening_balance_date(top - 1, top), top - 1);
}

}  // namespace
}  // namespace korvani::test
