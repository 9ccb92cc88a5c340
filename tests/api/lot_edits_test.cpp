// Lot renames and the lot-use test over real HTTP against the real database: the new code
// reaches every row of the lot in its warehouse, or none; a used lot is never renamed.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "api/stock_support.h"
#include "server/ids.h"

namespace korvani::test::lot_edits_test {
namespace {

KORVANI_LIVE_SERVER();

// This instant falls in January 2025, the month that the snapshot row and the period lock below
// name, so receipts dated with it belong to that period.
constexpr std::int64_t kPast = 1735693200;  // 2025-01-01 08:00 +07:00

// The lot is pasted into the JSON unescaped, so it must hold no quote or backslash. Surrounding
// spaces go through untouched, which lets a test check that the server trims them.
HttpResult rename_opening(const std::string& id, const std::string& lot) {
  return api("POST", "/api/opening-stocks/" + id + "/rename-lot", R"({"new_lot":")" + lot + R"("})", token());
}

// The query text is appended straight after the product id, so it must start with "&" and already
// be URL-encoded, as in "&lot_serial=%20L2".
bool consumed(const std::string& product, const std::string& query) {
  auto r = api("GET", "/api/lots/status?product_id=" + product + query, "", token());
  EXPECT_EQ(r.status, 200) << r.body;
  return data_of(r).find("consumed")->as_bool();
}

// Rows of the product in the warehouse under the code, per table that stores it.
std::int64_t rows_with(const std::string& product, const std::string& warehouse, const std::string& lot) {
  // Six counts are added into one number, so a rename that misses one table shows up as a wrong
  // total for the old or the new code. A purchase line with no warehouse of its own is counted
  // under its order's warehouse. The outer SELECT has no FROM, so it yields exactly one row and
  // [0] exists even when nothing matches.
  return pool()
      .query("SELECT (SELECT COUNT(*) FROM inventory WHERE product_id = $1 AND warehouse_id = $2 AND lot_serial = $3) + "
             "(SELECT COUNT(*) FROM inventory_movements WHERE product_id = $1 AND warehouse_id = $2 AND lot_serial = $3) "
             "+ (SELECT COUNT(*) FROM opening_stocks WHERE product_id = $1 AND warehouse_id = $2 AND lot_serial = $3) + "
             "(SELECT COUNT(*) FROM purchase_order_items i JOIN purchase_orders o ON o.id = i.purchase_order_id WHERE "
             "i.product_id = $1 AND COALESCE(i.warehouse_id, o.warehouse_id) = $2 AND i.lot_serial = $3) + (SELECT "
             "COUNT(*) FROM stock_adjustment_items WHERE product_id = $1 AND warehouse_id = $2 AND lot_serial = $3) + "
             "(SELECT COUNT(*) FROM period_inventory_snapshot WHERE product_id = $1 AND warehouse_id = $2 AND "
             "lot_serial = $3)",
             {product, warehouse, lot})[0]
      .i64(0);
}

// Checks each warehouse and lot pair that has movements for the product. Movements with a NULL lot
// are read as an empty string, so they form one group with those stored under an empty code.
void replay_product(const std::string& product) {
  for (auto row : pool().query("SELECT DISTINCT warehouse_id, COALESCE(lot_serial, '') FROM inventory_movements WHERE "
                               "product_id = $1",
                               {product}))
    expect_replayed(product, row.str(0), row.str(1));
}

TEST(LotEdits, RenameEverywhereOrNowhere) {
  const auto p = make_product("Men vi sinh", "hộp", true);
  const auto w = make_warehouse(unique_name("Kho men ")), w2 = make_warehouse(unique_name("Kho men 2 "));
  const auto bought = purchase_receipt(p, w, 5, 120, kPast, "L1");  // the line takes its order's warehouse
  const auto id = opening(p, w, 10, 100, R"(,"lot_serial":" L1 ")");
  opening(p, w2, 3, 100, R"(,"lot_serial":"L1")");
  // L9 holds 4 units and L5 below holds none. Both codes are taken in this warehouse, but the
  // refusals further down expect a different message for each.
  const auto held = opening(p, w, 4, 100, R"(,"lot_serial":"L9")");
  opening(p, w, 0, 100, R"(,"lot_serial":"L5")");
  // The purchase of 5 and the opening of 10 put 15 units in L1, so counting 20 books a surplus of
  // 5. That adds a movement and an adjustment line under L1 without taking any stock out.
  auto counted = api("POST", "/api/stock-adjustments",
                     R"({"warehouse_id":")" + w + R"(","items":[{"product_id":")" + p +
                         R"(","actual_qty":20,"lot_serial":"L1"}]})",
                     token());
  ASSERT_EQ(counted.status, 200) << counted.body;
  // The snapshot row is written straight to the table so that the rename also has a closed-month
  // figure to carry over to the new code.
  pool().query("INSERT INTO period_inventory_snapshot (id, period_year, period_month, product_id, warehouse_id, "
               "lot_serial, quantity, avg_cost, created_at) VALUES ($1, 2025, 1, $2, $3, 'L1', 15, 106, 0)",
               {new_ulid(), p, w});
  EXPECT_FALSE(consumed(p, "&lot_serial=L1")) << "an opening, a purchase and a stocktake surplus are no use";
  EXPECT_FALSE(consumed(p, "&lot_serial=%20%20"));
  // Without product_id the request fails while its query string is being parsed, so the whole body
  // is compared as plain text instead of being read through error_of.
  auto no_product = api("GET", "/api/lots/status?lot_serial=L1", "", token());
  EXPECT_EQ(no_product.status, 400);
  EXPECT_EQ(no_product.body, "Failed to deserialize query string: missing field `product_id`");
  // The 8 rows are one inventory row, three movements (purchase, opening, surplus), one opening
  // stock, one purchase line, one adjustment line and one snapshot.
  const auto before = rows_with(p, w, "L1");
  EXPECT_EQ(before, 8);

  struct Case {
    std::string name, path, lot;
    int status;
    std::string error;
  };
  const Case refusals[] = {
      {"a code holding stock", "/api/opening-stocks/" + id + "/rename-lot", "L9", 409,
       "Mã lô 'L9' đã tồn tại (còn tồn) ở kho này."},
      {"a code with an empty stock row", "/api/opening-stocks/" + id + "/rename-lot", "L5", 409,
       "Mã lô mới trùng với lô đang có ở kho này."},
      {"blank", "/api/opening-stocks/" + id + "/rename-lot", "   ", 400, "Mã lô mới không được để trống"},
      {"unknown opening stock", "/api/opening-stocks/khong-co/rename-lot", "L2", 404, "Tồn đầu kỳ không tồn tại"},
      {"unknown purchase line", "/api/purchase-order-items/khong-co/rename-lot", "L2", 404,
       "Dòng đơn mua không tồn tại"},
  };
  // The L1 count is taken again after each refusal, so a request that answers with an error but
  // has already moved some rows still fails the test.
  for (const auto& c : refusals) {
    SCOPED_TRACE(c.name);
    auto r = api("POST", c.path, R"({"new_lot":")" + c.lot + R"("})", token());
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(error_of(r), c.error);
    EXPECT_EQ(rows_with(p, w, "L1"), before);
  }
  EXPECT_EQ(rename_opening(id, "L1").status, 200) << "the same code writes nothing";

  // The code is sent with spaces around it and must come back as L2. The row counts below match
  // the exact code, so an untrimmed value would be missed there too.
  auto renamed = rename_opening(id, " L2 ");
  ASSERT_EQ(renamed.status, 200) << renamed.body;
  EXPECT_EQ(str(data_of(renamed), "lot_serial"), "L2");
  EXPECT_EQ(str(data_of(renamed), "id"), id);
  EXPECT_EQ(rows_with(p, w, "L1"), 0);
  EXPECT_EQ(rows_with(p, w, "L2"), before);
  // The three rows in the second warehouse are its inventory row, its opening movement and its
  // opening stock.
  EXPECT_EQ(rows_with(p, w2, "L1"), 3) << "another warehouse keeps its code";
  // The rename was asked for through the opening stock, yet the purchase line of the same lot must
  // change too, because the code belongs to the lot and not to one document.
  EXPECT_EQ(pool().query("SELECT lot_serial FROM purchase_order_items WHERE id = $1", {bought.item_id})[0].str(0), "L2");
  // 5 bought, 10 opened and 5 surplus make 20, so the renamed lot keeps its whole quantity.
  EXPECT_EQ(position(p, w, "L2").quantity, 20);
  expect_all_replayed();

  // Once stock left the lot it keeps its code, and the test says so.
  ASSERT_EQ(api("POST", "/api/stock-disposals",
                R"({"warehouse_id":")" + w + R"(","items":[{"product_id":")" + p + R"(","quantity":1,"lot_serial":"L2"}]})",
                token())
                .status,
            200);
  EXPECT_TRUE(consumed(p, "&lot_serial=%20L2"));
  // This goes in through the purchase line, although the disposal named only the lot. Use is
  // judged for the lot as a whole, whichever document the rename starts from.
  auto used = api("POST", "/api/purchase-order-items/" + bought.item_id + "/rename-lot", R"({"new_lot":"L3"})", token());
  EXPECT_EQ(used.status, 400);
  EXPECT_EQ(error_of(used), "Lô 'L2' đã phát sinh giao dịch — xoá các chứng từ liên quan trước khi sửa mã lô.");
  EXPECT_EQ(rows_with(p, w, "L3"), 0);
  (void)held;
}

TEST(LotEdits, FromAPurchaseLine) {
  const auto p = make_product("Hạt giống", "gói");
  const auto w = make_warehouse(unique_name("Kho hạt "));
  const auto bought = purchase_receipt(p, w, 5, 120, kPast, "P1", w);
  const auto plain = purchase_receipt(p, w, 5, 120, kPast);
  // The product is made without the flag passed in the first test, and the stock row under P1 is
  // inserted by hand. Together with the receipt's movement and the purchase line it makes the 3
  // rows expected under P2 at the end.
  pool().query("INSERT INTO inventory (id, product_id, warehouse_id, lot_serial, quantity, avg_cost) VALUES ($1, $2, "
               "$3, 'P1', 5, 120)",
               {new_ulid(), p, w});
  auto path = [](const std::string& item) { return "/api/purchase-order-items/" + item + "/rename-lot"; };
  auto no_lot = api("POST", path(plain.item_id), R"({"new_lot":"P9"})", token());
  EXPECT_EQ(no_lot.status, 400);
  EXPECT_EQ(error_of(no_lot), "Dòng này không có mã lô để sửa.");
  // The lock covers the month of the receipt. It is deleted right after the request and before the
  // checks, because the rename further down must succeed on the same line and other tests share
  // this database.
  pool().query("INSERT INTO period_locks (id, period_year, period_month, locked_at) VALUES ('lot_jan', 2025, 1, 1)");
  auto closed = api("POST", path(bought.item_id), R"({"new_lot":"P2"})", token());
  pool().query("DELETE FROM period_locks WHERE id = 'lot_jan'");
  EXPECT_EQ(closed.status, 400);
  // rfind with position 0 can match only at the start, so this is a prefix test and the rest of
  // the message is left open.
  EXPECT_EQ(error_of(closed).rfind("Kỳ 01/2025 đã khoá sổ", 0), 0u) << closed.body;
  auto ok = api("POST", path(bought.item_id), R"({"new_lot":"P2"})", token());
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(rows_with(p, w, "P1"), 0);
  EXPECT_EQ(rows_with(p, w, "P2"), 3);
}

// Both requests aim at the same lot at once. Whichever is handled first must make the other fail:
// a write-off marks the lot as used, and a rename leaves no stock under the old code.
TEST(LotEdits, ARenameRacingAWriteOffFromTheOldLot) {
  const auto p = make_product("Hoá chất", "chai");
  const auto w = make_warehouse(unique_name("Kho hoá chất "));
  for (int round = 0; round < 6; ++round) {
    // Each round takes a new pair of codes, such as R0 and S0, so a lot used or renamed in an
    // earlier round cannot decide the result of a later one.
    const std::string old = "R" + std::to_string(round), fresh = "S" + std::to_string(round);
    const auto id = opening(p, w, 10, 100, R"(,"lot_serial":")" + old + R"(")");
    std::atomic<int> renamed{0}, written{0};
    std::thread rename([&] { renamed = rename_opening(id, fresh).status; });
    std::thread take([&] {
      written = api("POST", "/api/stock-disposals",
                    R"({"warehouse_id":")" + w + R"(","items":[{"product_id":")" + p + R"(","quantity":1,"lot_serial":")" +
                        old + R"("}]})",
                    token())
                    .status;
    });
    // Both threads are joined before any check, so the two statuses are final and the row counts
    // see a settled database.
    rename.join();
    take.join();
    SCOPED_TRACE("round " + std::to_string(round));
    // Together these two checks demand exactly one winner. Two successes would mean stock was
    // written off under a code that had been renamed away, and two failures would mean the
    // requests blocked each other.
    EXPECT_FALSE(renamed == 200 && written == 200);
    EXPECT_TRUE(renamed == 200 || written == 200);
    // All of the lot under one code: either the old one everywhere or the new one.
    if (renamed == 200)
      EXPECT_EQ(rows_with(p, w, old), 0);
    else
      EXPECT_EQ(rows_with(p, w, fresh), 0);
    // The product is shared by all rounds, so this goes over the lots of earlier rounds again as
    // well as the current one.
    replay_product(p);
  }
}

}  // namespace
}  // namespace korvani::test::lot_edits_test
