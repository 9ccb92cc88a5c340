// Shared by the purchase-order API tests: suppliers and money accounts written as rows, and the
// JSON of order lines and orders.
#pragma once

#include <string>

namespace korvani::test::purchasing {

std::string supplier(const std::string& name, double credit_limit = 0, double opening = 0, bool active = true);
std::string account(const std::string& name, const std::string& type, double opening);
std::string item(const std::string& product, const std::string& unit, double qty, double price,
                 const std::string& extra = "");
std::string order(const std::string& sup, const std::string& warehouse, const std::string& items,
                  const std::string& extra = "");

}  // namespace korvani::test::purchasing
