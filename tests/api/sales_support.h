// Shared by the sale-order API tests: customers, accounts and deposits written as rows, stock
// bought in through the purchase route, and the JSON texts of sale bodies.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "api/stock_support.h"

namespace korvani::test::selling {

inline constexpr std::int64_t kDay = 86400;
inline constexpr std::int64_t kD1 = 1893456000;  // 2030-01-01 00:00 UTC

std::string customer(const std::string& name, double credit_limit = 0, double opening = 0, bool no_credit = false,
                     bool active = true);
std::string account(const std::string& name, double opening);

std::string item(const std::string& product, const std::string& unit, double qty, double price,
                 const std::string& extra = "");
// Dated on the first test day unless the extra fields carry a date, so every sale follows the
// purchases that stocked it.
std::string order(const std::string& cust, const std::string& warehouse, const std::string& items,
                  const std::string& extra = "");

// Goods in through a purchase order at a price, dated a day before the sales of the tests.
void buy(const std::string& product, const std::string& warehouse, double qty, double price,
         const std::string& lot = "", std::int64_t date = kD1 - kDay);

double customer_debt(const std::string& cust);

struct HeldItem {
  std::string product, unit;
  double quantity, price;
};
// A received deposit with `money` left, holding its items' prices through the test day.
std::string deposit(const std::string& cust, double money, const std::vector<HeldItem>& items, std::int64_t date);

struct DepositState {
  double remaining;
  std::string status;
};
DepositState deposit_state(const std::string& id);

}  // namespace korvani::test::selling
