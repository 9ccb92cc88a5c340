// Shared by the stock-document API tests: master rows written directly, the documents sent
// over HTTP, and the check that a position equals a plain replay of its ledger.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "api/api_support.h"
#include "server/db/pool.h"

namespace korvani::test {

// A caller with every right on the stock documents but without the finance right.
const std::string& clerk_token();

std::string unique_name(const std::string& prefix);
std::string make_product(const std::string& name, const std::string& unit, bool track_lot = false);
void add_unit(const std::string& product_id, const std::string& unit_name, double factor);
std::string make_warehouse(const std::string& name);
std::string code_of(const std::string& product_id);

std::string num_text(double d);
// The time `hours` after 00:00 at UTC+07:00 (the shop's day) of a calendar date.
std::int64_t shop_time(int year, unsigned month, unsigned day, int hours = 10);

// One supplier and one customer per test program, named "Đối tác báo cáo", for the documents
// of report tests.
const std::string& report_supplier();
const std::string& report_customer();

// POST /api/opening-stocks; gives the id.
std::string opening(const std::string& product, const std::string& warehouse, double quantity, double cost,
                    const std::string& extra = "");

// POST /api/stock-disposals of one line; gives the id.
std::string write_off(const std::string& warehouse, const std::string& product, double qty,
                      const std::string& extra = "");

// A purchase receipt written as rows (order, line, 'in' movement), for the tests that need one
// without the purchase routes. The inventory row is not touched.
struct PurchaseRows {
  std::string order_id;
  std::string item_id;
};
PurchaseRows purchase_receipt(const std::string& product, const std::string& warehouse, double qty, double cost,
                              std::int64_t date, const std::optional<std::string>& lot = std::nullopt,
                              const std::optional<std::string>& line_warehouse = std::nullopt);

struct Position {
  double quantity = 0;
  double avg_cost = 0;
  bool exists = false;
};
Position position(const std::string& product, const std::string& warehouse, const std::string& lot = "");
// The inventory row against a replay of the key's movements written out the long way: business
// dates (opening first), then document, outs before ins, creation time and id.
void expect_replayed(const std::string& product, const std::string& warehouse, const std::string& lot = "");
// Every position of the ledger.
void expect_all_replayed();

void set_setting(const std::string& key, const std::optional<std::string>& value);

}  // namespace korvani::test
