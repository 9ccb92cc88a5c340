// The pure rules of quotations: line money, the status shown at UTC+07:00, the merge of an
// optional text on edit and the lot-tracked lines a conversion still lacks a lot for.
#include <gtest/gtest.h>

#include "server/error.h"
#include "server/json/json.h"
#include "server/sales/quotation_rules.h"

namespace korvani::sales::quotation_rules_test {
namespace {

// The defaults leave discount and VAT unset, not zero, and the fixed product keeps a line past the
// blank-product check. Percentage and amount are separate arguments: 95 in the fourth place is 95
// đồng off, not 95%.
QuotationItemDto line(double qty, double price, std::optional<double> pct = std::nullopt,
                      std::optional<double> amount = std::nullopt, std::optional<double> vat = std::nullopt) {
  QuotationItemDto l;
  l.product_id = "p";
  l.unit = "cái";
  l.quantity = qty;
  l.unit_price = price;
  l.discount_pct = pct;
  l.discount_amount = amount;
  l.vat_pct = vat;
  return l;
}

TEST(QuotationRules, LineMoneyInWholeDong) {
  struct Case {
    const char* name;
    QuotationItemDto item;
    double discount, vat, total;
  };
  // VAT is taken on what the discount leaves and is rounded before it is added: 1000 - 95 = 905,
  // 10% of that is 90.5 and becomes 91, so the total is 996. In the last row 3 × 1000 less 10%
  // leaves 2700, whose 8% is 216, which makes 2916.
  const Case cases[] = {
      {"half a unit rounds up", line(0.5, 3), 0, 0, 2},
      {"half a dong rounds up", line(1, 2.5), 0, 0, 3},
      {"discount amount and VAT on the net", line(1, 1000, std::nullopt, 95, 10), 95, 91, 996},
      {"discount equal to the gross", line(2, 500, std::nullopt, 1000, 10), 1000, 0, 0},
      {"discount beyond the gross is held at it", line(1, 500, std::nullopt, 900, 10), 500, 0, 0},
      {"percentage", line(3, 1000, 10, std::nullopt, 8), 300, 216, 2916},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto t = compute_quotation_totals({c.item});
    ASSERT_EQ(t.lines.size(), 1u);
    EXPECT_EQ(t.lines[0].discount_amount, c.discount);
    EXPECT_EQ(t.lines[0].vat_amount, c.vat);
    EXPECT_EQ(t.lines[0].line_total, c.total);
    EXPECT_EQ(t.total(), c.total);
  }
}

TEST(QuotationRules, LineChecksInTheirOrder) {
  // Gives the refusal's text, or an empty string when the lines pass. An exception of another type
  // is not caught here and fails the test.
  auto refusal = [](const std::vector<QuotationItemDto>& items) -> std::string {
    try {
      validate_quotation_lines(items);
    } catch (const AppError& e) {
      return e.what();
    }
    return "";
  };
  auto blank = line(1, 1);
  blank.product_id = " ";
  EXPECT_EQ(refusal({blank, line(0, 1)}), "Mỗi dòng báo giá phải chọn hàng hoá");
  // The first line's price is negative, yet the second line's zero quantity is what gets reported:
  // the quantity check reaches the later line before that price is refused.
  EXPECT_EQ(refusal({line(1, -1), line(0, 1)}), "Số lượng mỗi dòng báo giá phải lớn hơn 0");
  EXPECT_EQ(refusal({line(1e-9, 0)}), "");
  EXPECT_EQ(refusal({line(1, 1, std::nullopt, std::nullopt, 100.5)}), "Dòng 1: %VAT phải từ 0 đến 100");
}

TEST(QuotationRules, ExpiredAfterTheLocalDay) {
  constexpr std::int64_t kMarch5 = 1930410000;  // 2031-03-05 00:00 at UTC+07:00
  const std::int64_t last_second = kMarch5 + 86399;
  struct Case {
    const char* name;
    std::string stored;
    std::optional<std::int64_t> valid_until;
    std::int64_t now;
    std::string shown;
  };
  // A validity counts to the end of its local day, whatever its hour: 00:00:05 still holds at
  // 23:59:59. In the second row both moments fall on 5 March in UTC, so reckoning by UTC days
  // would wrongly keep it open.
  const Case cases[] = {
      {"last second of the day", "open", kMarch5 + 5, last_second, "open"},
      {"first second of the next day", "open", kMarch5 + 86000, last_second + 1, "expired"},
      {"17:00 UTC is the next local day", "open", kMarch5 + 86400, last_second + 1, "open"},
      {"no validity", "open", std::nullopt, last_second + 1000000, "open"},
      {"converted", "converted", kMarch5, last_second + 1000000, "converted"},
      {"other stored text", "draft", kMarch5, last_second + 1000000, "draft"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(effective_quotation_status(c.stored, c.valid_until, c.now), c.shown);
  }
}

TEST(QuotationRules, MergeOptionalText) {
  using P = json::Patch<std::string>;
  // The blanks around the stored text show that an edit without the field hands it back untrimmed,
  // while a newly set text is trimmed.
  const std::optional<std::string> stored = " cũ ";
  EXPECT_EQ(merge_optional_text(P{}, stored), stored);
  EXPECT_EQ(merge_optional_text(P{P::State::cleared, ""}, stored), std::nullopt);
  EXPECT_EQ(merge_optional_text(P{P::State::set, "  mới  "}, stored), "mới");
  EXPECT_EQ(merge_optional_text(P{P::State::set, "   "}, stored), std::nullopt);
}

TEST(QuotationRules, MissingLotLabels) {
  const std::vector<QuotationLotRow> rows = {
      {true, "a", "A1", "Áo"}, {true, "b", "B1", std::nullopt}, {false, "c", "C1", "Cà"}, {true, "a", "A1", "Áo"}};
  const auto lots = json::parse(R"({"a":"L1","b":"  "})");
  // A blank lot counts as none, and a product without a name still keeps the separator in its
  // label.
  EXPECT_EQ(missing_lot_labels(rows, {false, false, false, false}, &lots), std::vector<std::string>{"B1 - "});
  // A true flag leaves its row out. Without any lots both rows of product a are listed, so labels
  // are not merged.
  EXPECT_EQ(missing_lot_labels(rows, {false, true, false, false}, nullptr), std::vector<std::string>({"A1 - Áo", "A1 - Áo"}));
  // A lot that is a number instead of text does not count as given.
  const auto numbers = json::parse(R"({"a":5})");
  EXPECT_EQ(missing_lot_labels(rows, {true, true, true, false}, &numbers), std::vector<std::string>{"A1 - Áo"});
}

}  // namespace
}  // namespace korvani::sales::quotation_rules_test
