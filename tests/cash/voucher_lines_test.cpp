// The in-memory rules of voucher lines: debt tags, the single line made from a header, the
// order in which lines settle orders, the debt total the overpay question weighs, and the
// allocations a line shows.
#include <gtest/gtest.h>

#include "server/cash/voucher_lines.h"
#include "server/json/json.h"

namespace korvani::cash::voucher_lines_test {
namespace {

// The fourth row carries both tags with the decrease first, which shows that increase wins by kind
// and not by position. The last row shows that a space inside the word stops it from being a tag.
TEST(DebtTag, IncreaseWinsInAnyLetterCase) {
  struct Case {
    std::optional<std::string> description;
    std::optional<DebtTag> tag;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt},
      {"trả tiền", std::nullopt},
      {"chỉnh #giamno", DebtTag::decrease},
      {"#GiamNo rồi #tangno", DebtTag::increase},
      {"#TANG NO", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(debt_tag_of(c.description), c.tag) << c.description.value_or("<none>");
}

TEST(HeaderLine, KindAndDebtFollowTheCodeAndTheFeeTreatment) {
  struct Case {
    VoucherKind kind;
    std::string type;
    std::optional<std::string> code;
    bool fee_affects_debt, tagged;
    std::string line_kind;
    bool affects_debt;
  };
  // A blank code counts as no code when kind and debt are decided. With a real code, a receipt
  // turns from "income" to "debt" once the fee treatment or the tag makes it touch debt, whereas a
  // payment stays "expense" and only its debt flag changes.
  const Case cases[] = {
      {VoucherKind::receipt, "customer", std::nullopt, false, false, "debt", true},
      {VoucherKind::receipt, "customer", "  ", false, false, "debt", true},
      {VoucherKind::receipt, "customer", "ma", false, false, "income", false},
      {VoucherKind::receipt, "customer", "ma", true, false, "debt", true},
      {VoucherKind::receipt, "customer", "ma", false, true, "debt", true},
      {VoucherKind::payment, "other", std::nullopt, false, false, "other", true},
      {VoucherKind::payment, "other", "ma", false, false, "expense", false},
      {VoucherKind::payment, "Supplier", "ma", true, false, "expense", true},
  };
  for (const auto& c : cases) {
    // The order id is passed with spaces around it and expected back as "don1", so trimming is
    // checked as well.
    auto line = legacy_voucher_line(c.kind, c.type, c.code, std::string(" don1 "), 5,
                                    std::vector<std::string>{"a"}, c.fee_affects_debt, c.tagged);
    SCOPED_TRACE(c.type + " " + c.code.value_or("<none>"));
    EXPECT_EQ(line.line_kind, c.line_kind);
    EXPECT_EQ(line.affects_debt, c.affects_debt);
    // A line that changes no debt settles no order.
    EXPECT_EQ(line.order_id, c.affects_debt ? std::optional<std::string>("don1") : std::nullopt);
    EXPECT_EQ(line.allocate_to_orders.has_value(), c.affects_debt);
    // The code is kept exactly as given, even the blank one that was ignored for the kind.
    EXPECT_EQ(line.expense_code_id, c.code);
  }
  // An empty list must come out as no list. This line does affect debt, so the missing list cannot
  // be put down to the debt rule checked above.
  EXPECT_FALSE(legacy_voucher_line(VoucherKind::receipt, "customer", std::nullopt, std::nullopt, 5,
                                   std::vector<std::string>{}, false, false)
                   .allocate_to_orders);
}

// Sets just the fields these rules are tested on; the others keep their defaults.
VoucherLine line(std::optional<std::string> order, std::optional<std::vector<std::string>> list, double amount,
                 bool affects_debt = true) {
  VoucherLine l;
  l.order_id = std::move(order);
  l.allocate_to_orders = std::move(list);
  l.amount = amount;
  l.affects_debt = affects_debt;
  return l;
}

TEST(AllocationOrder, NamedThenListedThenFreeKeepingTheirOrder) {
  std::vector<VoucherLine> lines{line(std::nullopt, std::nullopt, 1), line(std::nullopt, std::vector<std::string>{"a"}, 2),
                                 line("o", std::nullopt, 3), line(std::nullopt, std::nullopt, 4)};
  // The result holds positions in the input, not lines: 2 names an order, 1 has a list, and 0 and
  // 3 have neither and stay in their original order.
  EXPECT_EQ(order_lines_for_allocation(lines), (std::vector<std::size_t>{2, 1, 0, 3}));
}

// No value means there is nothing to ask about, which differs from a total of zero. Once one debt
// line lacks an order, the total covers the debt lines that name one too: 5 + 2 = 7, with the 100
// left out because it affects no debt.
TEST(UnassignedDebt, OnlyWhenSomeDebtLineNamesNoOrder) {
  EXPECT_EQ(unassigned_debt_total({line("o", std::nullopt, 5)}), std::nullopt);
  EXPECT_EQ(unassigned_debt_total({line(std::nullopt, std::nullopt, 5, false)}), std::nullopt);
  EXPECT_EQ(unassigned_debt_total({line("o", std::nullopt, 5), line(std::nullopt, std::nullopt, 2),
                                   line(std::nullopt, std::nullopt, 100, false)}),
            7);
}

TEST(LineAllocations, RowsWithoutALineBelongToTheFallbackLine) {
  // One row belongs to L1, one names no line, and one names L9, a line never asked for. The last
  // must not appear in any result below, since the fallback takes in only rows without a line.
  const std::vector<AllocationRow> rows{{"L1", "o1", "BH1", 10}, {std::nullopt, "o2", std::nullopt, 20},
                                        {"L9", "o3", "BH3", 30}};
  EXPECT_EQ(json::write(line_allocations_json(rows, "L1", std::nullopt)),
            R"([{"amount":10.0,"order_id":"o1","order_no":"BH1"}])");
  EXPECT_EQ(json::write(line_allocations_json(rows, "L2", std::string("L2"))),
            R"([{"amount":20.0,"order_id":"o2","order_no":null}])");
  // L3 owns no row and is not the fallback line, so it gets an empty array.
  EXPECT_EQ(json::write(line_allocations_json(rows, "L3", std::string("L2"))), "[]");
}

}  // namespace
}  // namespace korvani::cash::voucher_lines_test
