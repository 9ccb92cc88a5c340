// Rows that the receipt and payment tests stand on, inserted straight into the database of
// the live server (orders have no routes of their own here), and the figures they compare.
#pragma once

#include <cstdint>
#include <string>

#include "api/api_support.h"

namespace korvani::test::vouchers {


std::string money(double amount);  // a JSON number

std::string account(const std::string& name, const std::string& type, double opening, bool active = true);
std::string customer(const std::string& name, double opening_remaining = 0);
std::string supplier(const std::string& name, double opening_remaining = 0);
std::string expense_code(const std::string& name, bool active = true);
// An open order (paid 0, remaining = total) of the party, dated and created at `date`.
std::string sale_order(const std::string& customer_id, double total, std::int64_t date);
std::string purchase_order(const std::string& supplier_id, double total, std::int64_t date);

struct OrderMoney {
  double paid = 0, remaining = 0;
  std::string status;
  friend bool operator==(const OrderMoney&, const OrderMoney&) = default;
};
OrderMoney order_money(const std::string& table, const std::string& id);
double opening_remaining(const std::string& table, const std::string& id);
double balance(const std::string& account_id);
std::int64_t count(const std::string& table);
// The numbers drawn so far in one series ("PT", "PC").
std::int64_t numbers_drawn(const std::string& prefix);

}  // namespace korvani::test::vouchers
