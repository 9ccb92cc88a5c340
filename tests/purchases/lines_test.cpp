// The pure rules of purchase lines: the order's warehouse and the line amounts.
#include <gtest/gtest.h>

#include "server/purchases/lines.h"

namespace korvani::purchases::lines_test {
namespace {

// Sets the warehouse alone; the other fields keep their defaults, since the warehouse rules under
// test are given nothing else.
CreatePurchaseItemRequest line_in(std::optional<std::string> warehouse) {
  CreatePurchaseItemRequest l;
  l.warehouse_id = std::move(warehouse);
  return l;
}

// The requested warehouse stands only if some line names it or no line names one; otherwise the
// first line's warehouse wins. So a request for C with lines in A and B gives A. Names are
// compared and returned trimmed, and a blank one counts as absent. The second choice is used last.
TEST(PurchaseLines, OrderWarehouse) {
  using W = std::optional<std::string>;
  struct Case {
    const char* name;
    W requested;
    std::vector<W> lines;
    W second, expected;
  };
  const Case cases[] = {
      {"requested, lines without", "A", {W{}, W{" "}}, W{}, "A"},
      {"blank request, lines in A and B", " ", {W{"A"}, W{"B"}}, W{}, "A"},
      {"requested A, lines in B and A", "A", {W{"B"}, W{" A "}}, W{}, "A"},
      {"requested C, lines in A and B", "C", {W{"A"}, W{"B"}}, W{}, "A"},
      {"requested A, every line in B", " A ", {W{"B"}, W{"B "}}, W{}, "B"},
      {"nothing anywhere", W{}, {W{}, W{"  "}}, W{}, W{}},
      {"the second choice fills in", W{}, {W{}}, " S ", "S"},
  };
  for (const auto& c : cases) {
    std::vector<CreatePurchaseItemRequest> lines;
    for (const auto& w : c.lines) lines.push_back(line_in(w));
    EXPECT_EQ(resolve_purchase_order_warehouse(c.requested, lines, c.second), c.expected) << c.name;
  }
  // A line's own warehouse beats the order's; a blank one falls back to it.
  EXPECT_EQ(purchase_line_warehouse(line_in(" ") , "A"), "A");
  EXPECT_EQ(purchase_line_warehouse(line_in("B"), "A"), "B");
}

TEST(PurchaseLines, Amounts) {
  struct Case {
    const char* name;
    double quantity, price;
    std::optional<double> pct, amount, vat;
    double net, vat_amount, total;
  };
  // First case: 10 × 125000 is 1250000, less 2% (25000) leaves 1225000; 8% VAT adds 98000. In the
  // rounding case 3 × 33.335 = 100.005 becomes 100 before VAT is taken.
  const Case cases[] = {
      {"worked example", 10, 125000, 2, {}, 8, 1225000, 98000, 1323000},
      {"amount wins over pct", 10, 1000, 50, 1000, {}, 9000, 0, 9000},
      {"amount above gross is held to it", 2, 100, {}, 500, 10, 0, 0, 0},
      {"gross rounded first", 3, 33.335, {}, {}, 10, 100, 10, 110},
      {"free line", 5, 0, {}, {}, 10, 0, 0, 0},
  };
  for (const auto& c : cases) {
    CreatePurchaseItemRequest l;
    l.quantity = c.quantity;
    l.unit_price = c.price;
    l.discount_pct = c.pct;
    l.discount_amount = c.amount;
    l.vat_pct = c.vat;
    auto a = purchase_line_amounts(l);
    EXPECT_EQ(a.net, c.net) << c.name;
    EXPECT_EQ(a.vat_amount, c.vat_amount) << c.name;
    EXPECT_EQ(a.line_total, c.total) << c.name;
  }
}

}  // namespace
}  // namespace korvani::purchases::lines_test
