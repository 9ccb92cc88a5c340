// Negative-stock guards.
#include <gtest/gtest.h>

#include "server/error.h"
#include "server/ids.h"
#include "server/master/warehouse_stock.h"
#include "server/stock/guards.h"
#include "stock_env.h"

namespace korvani::stock {
namespace {

using stock_test::add_moves;
using stock_test::pool;

TEST(Guards, NegativePoints) {
  struct Case {
    const char* name;
    std::vector<double> deltas;
    // Not an opening balance: the running sum of deltas begins at 0, and start is a level it may
    // reach again without refusal. A positive start allows no more than 0 does.
    double start;
    bool refused;
    // Index into deltas, with the part of that outflow which no positive balance covered.
    std::vector<std::pair<std::size_t, double>> points;
    std::size_t first;
    // Depth of the lowest running sum below zero, which can exceed a single point's share.
    double deficit;
  };
  // Deltas 2, -5, 1 run to 2, -3, -2 and never pass the floor of -3; with -5.5 the sum reaches
  // -3.5 and is refused. For -1, -3 with floor -2 the crossing is at index 1: that outflow
  // accounts for 3 of the deficit of 4. For -2, 1, -4 the sums are -2, -1, -5, giving shares of 2
  // and 4 but a deficit of 5.
  const Case cases[] = {
      {"empty ledger", {}, 0, false, {}, 0, 0},
      {"already at -3, stays at -3", {2, -5, 1}, -3, false, {}, 0, 0},
      {"already at -3, reaches -3.5", {2, -5.5, 1}, -3, true, {{1, 3.5}}, 1, 3.5},
      {"start 3, reaches -0.5", {5, -5.5}, 3, true, {{1, 0.5}}, 1, 0.5},
      {"outflows before the first crossing are not named", {-1, -3}, -2, true, {{1, 3}}, 1, 4},
      {"an inflow deepens nothing; later shortfalls add up", {-2, 1, -4}, 0, true, {{0, 2}, {2, 4}}, 0, 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = find_negative_points(c.deltas, c.start);
    // Fatal on a mismatch, so a missing result cannot slip through the continue below.
    ASSERT_EQ(r.has_value(), c.refused);
    if (!r) continue;
    EXPECT_EQ(r->points, c.points);
    EXPECT_EQ(r->first_crossing, c.first);
    EXPECT_DOUBLE_EQ(r->deficit, c.deficit);
  }
}

TEST(Guards, QuantityText) {
  struct Case {
    double x;
    const char* text;
  };
  // Dots group thousands and a comma starts the decimals, rounded to three places with trailing
  // zeros dropped. A value that rounds to zero loses its minus sign, so -0.0004 reads "0".
  const Case cases[] = {{1234.5, "1.234,5"}, {1234567, "1.234.567"}, {3.14159, "3,142"}, {-2.5, "-2,5"},
                        {0.0004, "0"},       {2.0004, "2"},          {2.0006, "2,001"}, {-0.0004, "0"},
                        {-1234567.25, "-1.234.567,25"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(master::stock_quantity_text(c.x), c.text);
  }
}

// Hands the thrown AppError back by value so that a test can inspect it after the call; an
// exception of another type passes through and fails the test.
AppError refusal(const std::function<void()>& f) {
  try {
    f();
  } catch (const AppError& e) {
    return e;
  }
  // Non-fatal, since googletest's fatal macros need a void function; the dummy error below lets
  // the caller's checks run on.
  ADD_FAILURE() << "not refused";
  return AppError::bad_request("");
}

TEST(Guards, RemovingAPurchaseThatASaleTookFrom) {
  const auto wh = stock_test::make_warehouse("Kho chính");
  const auto product = stock_test::make_product("SP01", "Bút bi", "cái");
  const auto sale = stock_test::make_sale(stock_test::vn_time(2025, 3, 5), wh, "BH-202503-0007");
  // The ledger holds the sale of 8 alone, as it stands once the purchase is gone. The 2 passed
  // below is the earlier level, so the fall to -8 counts as new.
  add_moves({{product, wh, "L1", "out", 8, 0, "sale", sale, 1}});
  const StockKey key{product, wh, "L1"};
  auto e = refusal([&] {
    auto tx = pool().begin();
    check_negative_after_edit(tx, "xoá đơn mua", {{key, 2}});
  });
  EXPECT_EQ(e.kind(), AppError::Kind::Blocked);
  // The date is that of the sale document, 05/03/2025, although the movement's created_at is 1.
  EXPECT_EQ(e.message(),
            "Không thể xoá đơn mua: sau thay đổi, kho Kho chính sẽ âm 8 cái SP01 – Bút bi (lô L1) từ ngày 05/03/2025 do "
            "đơn bán [BH-202503-0007] (8 cái). Hãy xử lý các chứng từ xuất này trước.");
  ASSERT_EQ(e.refs().size(), 1u);
  EXPECT_EQ(e.refs()[0].doc_type, "sale");
  EXPECT_EQ(e.refs()[0].id, sale);
  EXPECT_EQ(e.refs()[0].no, "BH-202503-0007");
}

TEST(Guards, ManyUncoveredDocumentsAreCutAtTen) {
  const auto wh = stock_test::make_warehouse("Kho phụ");
  const auto product = stock_test::make_product("SP-MANY", "Giấy", "ram");
  // The balance goes 1, then 1 - 2.5 = -1.5, and the sales below take 12 + 0.5 more, which makes
  // the deficit of 14 in the message.
  std::vector<stock_test::Move> moves{{product, wh, {}, "in", 1, 5, "opening", "OS-1", 1},
                                      {product, wh, {}, "out", 2.5, 0, "opening_x", "X1", 1}};
  std::vector<std::string> sales;
  for (int i = 0; i < 12; ++i) {
    sales.push_back(stock_test::make_sale(stock_test::vn_time(2025, 4, 1 + i), wh));
    moves.push_back({product, wh, {}, "out", 1, 0, "sale", sales.back(), 1});
    // A second movement of the same sale, to show that a document is named once with its
    // quantities added up.
    if (i == 0) moves.push_back({product, wh, {}, "out", 0.5, 0, "sale", sales.back(), 2});
  }
  add_moves(moves);
  // Movements without a lot are addressed by an empty lot in the key.
  auto e = refusal([&] { check_negative_after_edit(pool(), "sửa phiếu", {{{product, wh, ""}, 0}}); });
  // The opening dates at 0, the unknown kind by its created_at: it crosses first, before every sale.
  EXPECT_TRUE(e.message().starts_with(
      "Không thể sửa phiếu: sau thay đổi, kho Kho phụ sẽ âm 14 ram SP-MANY – Giấy từ ngày 01/01/1970 do bút toán "
      "opening_x (1,5 ram), đơn bán ["))
      << e.message();
  // opening_x and twelve sales make 13 documents; ten are named, which leaves 3 others.
  EXPECT_TRUE(e.message().ends_with(" (1 ram) và 3 chứng từ khác. Hãy xử lý các chứng từ xuất này trước."))
      << e.message();
  EXPECT_NE(e.message().find("(1,5 ram)"), std::string::npos);
  EXPECT_EQ(e.refs().size(), 9u);  // the "bút toán" group takes one of the ten places
}

TEST(Guards, OpeningStockAtTheFirstCrossingIsTheStartOfThePeriod) {
  const auto wh = stock_test::make_warehouse();
  const auto product = stock_test::make_product();
  // The created_at of 50 is not shown: a movement of this opening kind is dated at the start of
  // the period, and the message says so in words instead of printing a 1970 date.
  add_moves({{product, wh, {}, "out", 3, 0, "opening_reverse", "OS-2", 50}});
  auto e = refusal([&] { check_negative_after_edit(pool(), "xoá tồn đầu kỳ", {{{product, wh, ""}, 0}}); });
  EXPECT_NE(e.message().find("từ ngày đầu kỳ do bút toán opening_reverse (3 cái)."), std::string::npos)
      << e.message();
}

TEST(Guards, OnHandFallingBelowZeroIsRefused) {
  const auto wh = stock_test::make_warehouse("Kho A");
  struct Case {
    double before, removed, now;
    const char* message;  // nullptr: passes
  };
  // With 2 left before and 10 removed, 10 - 2 = 8 had already gone out. A stock of -1 before is
  // shown as 0 left, which caps the goods gone out at 10 of 10, yet the message still gives the
  // true -11. The third case passes because a stock already at -5 does not sink further.
  const Case cases[] = {
      {2, 10, -8,
       "Đã xuất 8/10 cái {code} – Bút bi từ kho Kho A (tồn còn 2), không thể xoá đơn mua: tồn sẽ âm 8. Hãy xử lý "
       "chứng từ xuất (bán/chuyển kho/xuất huỷ) trước."},
      {-1, 10, -11,
       "Đã xuất 10/10 cái {code} – Bút bi từ kho Kho A (tồn còn 0), không thể xoá đơn mua: tồn sẽ âm 11. Hãy xử lý "
       "chứng từ xuất (bán/chuyển kho/xuất huỷ) trước."},
      {-5, 0, -5, nullptr},
      {3, 2.5, 0.5, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.before);
    const auto product = stock_test::make_product();
    const auto code = pool().query("SELECT code FROM products WHERE id = $1", {product})[0].str(0);
    // This row stands for the stock after the removal, which the guard reads for itself; before
    // and removals are passed in.
    pool().query(
        "INSERT INTO inventory (id, product_id, warehouse_id, quantity, avg_cost) VALUES ($1, $2, $3, $4, 0)",
        {new_ulid(), product, wh, c.now});
    const StockMap before{{{product, wh, ""}, c.before}}, removals{{{product, wh, ""}, c.removed}};
    if (!c.message) {
      EXPECT_NO_THROW(removed_inbound_refusal(pool(), "xoá đơn mua", before, removals));
      continue;
    }
    auto e = refusal([&] { removed_inbound_refusal(pool(), "xoá đơn mua", before, removals); });
    // The product code is generated for each case, so the expected text carries a mark that is
    // replaced here; 6 is the mark's length.
    std::string expected = c.message;
    expected.replace(expected.find("{code}"), 6, code);
    // A different kind from the Blocked that check_negative_after_edit raises.
    EXPECT_EQ(e.kind(), AppError::Kind::BadRequest);
    EXPECT_EQ(e.message(), expected);
  }
}

TEST(Guards, InboundRemovalReadsOnHandAndLedgerMinimum) {
  const auto wh = stock_test::make_warehouse();
  const auto product = stock_test::make_product();
  add_moves({{product, wh, {}, "in", 5, 1, {}, {}, 1}, {product, wh, {}, "out", 7, 0, {}, {}, 2},
             {product, wh, {}, "in", 4, 1, {}, {}, 3}});
  pool().query("INSERT INTO inventory (id, product_id, warehouse_id, quantity, avg_cost) VALUES ($1, $2, $3, 2, 1)",
               {new_ulid(), product, wh});
  const StockKey key{product, wh, ""};
  // The ledger runs 5, -2, 2, so its minimum is -2 while the on-hand figure is the inventory row's
  // 2. The 4 to be removed is subtracted from neither.
  auto check = check_stock_after_inbound_removal(pool(), {{key, 4}});
  EXPECT_DOUBLE_EQ(check.on_hand.at(key), 2);
  EXPECT_DOUBLE_EQ(check.minimum.at(key), -2);
}

TEST(Guards, MissingMasterRowsUseFallbacks) {
  auto tx = pool().begin();
  auto p = product_code_name_unit(tx, "no-such-product");
  EXPECT_EQ(p.name, "(mặt hàng đã xoá)");
  EXPECT_EQ(p.unit, "");
  EXPECT_EQ(warehouse_name_or_deleted(tx, "no-such-warehouse"), "(kho đã xoá)");
  // Looking up rows that do not exist must leave the caller's transaction usable.
  EXPECT_EQ(tx.exec("SELECT 1")[0].i64(0), 1);
}

}  // namespace
}  // namespace korvani::stock
