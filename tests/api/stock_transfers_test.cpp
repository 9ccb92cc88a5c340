// Stock transfers over real HTTP against the real database: costs carried from the sources,
// edits in place, chained lines, the delete guard, consumption, the list, and races; after every
// save each touched position equals a replay of its ledger.
#include <gtest/gtest.h>

#include <cmath>
#include <thread>
#include <vector>

#include "api/stock_support.h"
#include "server/time.h"

namespace korvani::test::stock_transfers_test {
namespace {

KORVANI_LIVE_SERVER();

// Midnight UTC, which is 07:00 of the same day at the shop.
constexpr std::int64_t kD1 = 1893456000;  // 2030-01-01
constexpr std::int64_t kDay = 86400;

// The quantity is in the entered unit. An empty `from`, `to` or `lot` leaves its key out of the
// JSON, while an empty unit is still sent.
struct TLine {
  std::string product, from, to;
  double quantity;
  std::string unit = "";
  std::string lot = "";
};

// Values are pasted in without JSON escaping, so pass plain ids and codes. `extra` holds further
// document keys and starts with a comma.
std::string transfer_body(const std::vector<TLine>& lines, const std::string& extra = "") {
  std::string items;
  for (const auto& l : lines) {
    if (!items.empty()) items += ",";
    items += R"({"product_id":")" + l.product + R"(","unit":")" + l.unit + R"(","quantity":)" + num_text(l.quantity);
    // Only an empty string drops the key. A single blank is sent as it stands, which lets a test
    // check that the server treats blank as missing.
    if (!l.from.empty()) items += R"(,"from_warehouse_id":")" + l.from + "\"";
    if (!l.to.empty()) items += R"(,"to_warehouse_id":")" + l.to + "\"";
    if (!l.lot.empty()) items += R"(,"lot_serial":")" + l.lot + "\"";
    items += "}";
  }
  return R"({"items":[)" + items + "]" + extra + "}";
}

// The status is left to the caller, since refusals are expected in some tests.
HttpResult post_transfer(const std::string& body) { return api("POST", "/api/stock-transfers", body, token()); }

// Hides the shared write_off inside this namespace and takes the product first, not the warehouse.
// It also sets the disposal date, which the tests here need to place it before or after a
// transfer.
std::string write_off(const std::string& product, const std::string& warehouse, double qty, std::int64_t date) {
  auto r = api("POST", "/api/stock-disposals",
               R"({"warehouse_id":")" + warehouse + R"(","disposal_date":)" + std::to_string(date) +
                   R"(,"items":[{"product_id":")" + product + R"(","quantity":)" + num_text(qty) + "}]}",
               token());
  EXPECT_EQ(r.status, 200) << r.body;
  return str(data_of(r), "id");
}

// Counts unlotted stock only. A missing position adds zero, so warehouses not yet stocked can be
// passed.
double value_of(const std::string& p, const std::vector<std::string>& warehouses) {
  double sum = 0;
  for (const auto& w : warehouses) {
    auto pos = position(p, w);
    sum += pos.quantity * pos.avg_cost;
  }
  return sum;
}

TEST(TransferSave, CostCarriedEditInPlaceAndTheAnswer) {
  const auto p = make_product("Gạo tám", "kg");
  add_unit(p, "bao", 12);
  const auto w1 = make_warehouse(unique_name("Kho gạo A ")), w2 = make_warehouse(unique_name("Kho gạo B "));
  opening(p, w1, 10, 100);
  opening(p, w2, 10, 200);
  auto r = post_transfer(transfer_body({{p, w1, w2, 10}}, R"(,"note":"  chuyển  ")"));
  ASSERT_EQ(r.status, 200) << r.body;
  // rfind with position 0 tests for a prefix: the answer must begin with the id.
  EXPECT_EQ(r.body.rfind(R"({"data":{"id":")", 0), 0u) << "keys in declaration order";
  EXPECT_LT(r.body.find("\"transfer_no\""), r.body.find("\"transfer_date\""));
  auto t = data_of(r);
  const auto id = str(t, "id"), number = str(t, "transfer_no");
  EXPECT_EQ(number.rfind("DC-", 0), 0u);
  EXPECT_EQ(str(t, "note"), "  chuyển  ");
  EXPECT_EQ(t.find("items")->size(), 1u);
  EXPECT_EQ(str(t.find("items")->as_array()[0], "unit"), "kg");
  EXPECT_EQ(position(p, w2).quantity, 20);
  // 10 @ 200 already there plus 10 @ 100 carried from the source: 3000 / 20 = 150.
  EXPECT_NEAR(position(p, w2).avg_cost, 150, 1e-9);
  EXPECT_EQ(position(p, w1).quantity, 0);
  for (const auto& w : {w1, w2}) expect_replayed(p, w);

  // The edit replaces the document instead of adding to it. The source gets back to 10 - 4 = 6,
  // and the target is costed again from its opening: (10 * 200 + 4 * 100) / 14, about 171.43.
  // Leaving out the note clears it.
  auto edited = api("PUT", "/api/stock-transfers/" + id, transfer_body({{p, w1, w2, 4}}), token());
  ASSERT_EQ(edited.status, 200) << edited.body;
  EXPECT_EQ(str(data_of(edited), "transfer_no"), number);
  EXPECT_TRUE(data_of(edited).find("note")->is_null());
  EXPECT_EQ(position(p, w1).quantity, 6);
  EXPECT_NEAR(position(p, w1).avg_cost, 100, 1e-9);
  EXPECT_EQ(position(p, w2).quantity, 14);
  EXPECT_NEAR(position(p, w2).avg_cost, 2400.0 / 14, 0.01);
  for (const auto& w : {w1, w2}) expect_replayed(p, w);

  // Entered units are kept on the line, both movements carry base units.
  auto boxes = post_transfer(transfer_body({{p, w2, w1, 0.5, " Bao "}}));
  ASSERT_EQ(boxes.status, 200) << boxes.body;
  const auto box_data = data_of(boxes);
  // A reference into box_data, which is why the parsed answer is kept in a named variable.
  const auto& item = box_data.find("items")->as_array()[0];
  // " Bao " was matched without regard to blanks or case and is answered in its declared spelling.
  // Half of it is 6 kg, so the first warehouse goes from 6 to 12.
  EXPECT_EQ(str(item, "unit"), "bao");
  EXPECT_EQ(num(item, "quantity"), 0.5);
  EXPECT_EQ(position(p, w1).quantity, 12);
  for (const auto& w : {w1, w2}) expect_replayed(p, w);
}

TEST(TransferSave, RefusalsInTheirOrder) {
  const auto p = make_product("Đường", "kg");
  const auto q = make_product("Muối", "kg");
  const auto w1 = make_warehouse(unique_name("Kho đường ")), w2 = make_warehouse(unique_name("Kho muối "));
  opening(p, w1, 10, 100);
  // Refusal messages quote the warehouse name, which carries a generated number and has to be
  // looked up.
  const std::string name1 = pool().query("SELECT name FROM warehouses WHERE id = $1", {w1})[0].str(0);
  struct Case {
    std::string name, body;
    int status;
    std::string error;
  };
  // The faulty line can come second, as in the case without a source, so a check of the first line
  // alone would not do. The two lines of 6 kg would each fit into the 10 in stock, and are refused
  // because their sum of 12 does not.
  const Case cases[] = {
      {"no lines", R"({"items":[]})", 400, "Phiếu điều chuyển phải có ít nhất 1 dòng"},
      {"zero", transfer_body({{p, w1, w2, 0}}), 400, "Số lượng điều chuyển phải lớn hơn 0"},
      {"no source", transfer_body({{p, w1, w2, 1}, {p, "", w2, 1}}), 400, "Thiếu kho xuất cho một dòng điều chuyển"},
      {"no target", transfer_body({{p, w1, " ", 1}}), 400, "Thiếu kho đích cho một dòng điều chuyển"},
      {"same sides", transfer_body({{p, w1, w1, 1}}), 400, "Kho nguồn và kho đích phải khác nhau"},
      {"unknown product", transfer_body({{"khong-co", w1, w2, 1}}), 400, "Hàng hoá trên phiếu điều chuyển không tồn tại"},
      {"unknown target", transfer_body({{p, w1, "khong-co", 1}}), 404, "Không tìm thấy kho"},
      {"two lines of one position", transfer_body({{p, w1, w2, 6}, {p, w1, w2, 6}}), 400,
       "Kho " + name1 + " không đủ tồn cho hàng " + code_of(p) + " – Đường (còn 10 kg, cần 12 kg). Bật 'Cho phép tồn kho "
       "âm' trong Cài đặt nếu muốn."},
      {"a lot is its own position", transfer_body({{p, w1, w2, 1, "", " L1 "}}), 400,
       "Kho " + name1 + " không đủ tồn cho hàng " + code_of(p) + " – Đường lô L1 (còn 0 kg, cần 1 kg). Bật 'Cho phép tồn "
       "kho âm' trong Cài đặt nếu muốn."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = post_transfer(c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(error_of(r), c.error);
  }
  // The body has no lines either, so the 404 shows that the document is looked up before its lines
  // are checked.
  auto missing = api("PUT", "/api/stock-transfers/khong-co", R"({"items":[]})", token());
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(error_of(missing), "Không tìm thấy phiếu điều chuyển");
  // The one movement is the opening of the first product; the refused requests added none.
  EXPECT_EQ(pool().query("SELECT COUNT(*) FROM inventory_movements WHERE product_id IN ($1, $2)", {p, q})[0].i64(0), 1);
}

TEST(TransferSave, ChainedLinesKeepTheValue) {
  const auto p = make_product("Xi măng", "bao");
  const auto a = make_warehouse(unique_name("Kho A ")), b = make_warehouse(unique_name("Kho B ")),
             c = make_warehouse(unique_name("Kho C "));
  opening(p, a, 10, 100);
  opening(p, b, 10, 200);
  const double before = value_of(p, {a, b, c});
  // The middle warehouse sends and receives in the same document. Its out is taken first, so the
  // last warehouse gets the old stock at 200 and the middle one is refilled at 100. Taking the
  // inflow first would average both to 150 with the same total value, so the value check alone
  // would not notice.
  auto r = post_transfer(transfer_body({{p, a, b, 10}, {p, b, c, 10}}));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(position(p, c).quantity, 10);
  EXPECT_NEAR(position(p, c).avg_cost, 200, 1e-9);
  EXPECT_EQ(position(p, b).quantity, 10);
  EXPECT_NEAR(position(p, b).avg_cost, 100, 1e-9);
  // 10 * 100 + 10 * 200 = 3000 both before and after: a transfer moves value and creates none.
  EXPECT_NEAR(value_of(p, {a, b, c}), before, 1e-6);
  for (const auto& w : {a, b, c}) expect_replayed(p, w);
}

TEST(TransferDelete, BlockedByALaterWriteOffAndConsumptionShares) {
  const auto p = make_product("Sơn", "lon");
  const auto w1 = make_warehouse(unique_name("Kho sơn 1 ")), w2 = make_warehouse(unique_name("Kho sơn 2 "));
  opening(p, w1, 20, 100);
  auto r = post_transfer(
      transfer_body({{p, w1, w2, 6, "", "L"}, {p, w1, w2, 4, "", "L"}}, R"(,"transfer_date":)" + std::to_string(kD1)));
  // Lots are their own positions at the source as well: nothing under L there yet.
  EXPECT_EQ(r.status, 400);
  opening(p, w1, 10, 100, R"(,"lot_serial":"L")");
  // " L" and "L " are both read as lot L, so the two lines draw 6 + 4 and use up exactly the 10
  // opened above.
  r = post_transfer(
      transfer_body({{p, w1, w2, 6, "", " L"}, {p, w1, w2, 4, "", "L "}}, R"(,"transfer_date":)" + std::to_string(kD1)));
  ASSERT_EQ(r.status, 200) << r.body;
  const auto id = str(data_of(r), "id");
  // Asks the server afresh at each call, so the same lambda serves before and after the write-off.
  auto consumption = [&] { return data_of(api("GET", "/api/stock-transfers/" + id + "/consumption", "", token())); };
  auto untouched = consumption();
  EXPECT_FALSE(untouched.find("consumed")->as_bool());

  // Dated a day after the transfer, so it draws on the stock the transfer brought in.
  const auto off = api("POST", "/api/stock-disposals",
                       R"({"warehouse_id":")" + w2 + R"(","disposal_date":)" + std::to_string(kD1 + kDay) +
                           R"(,"items":[{"product_id":")" + p + R"(","quantity":7,"lot_serial":"L"}]})",
                       token());
  ASSERT_EQ(off.status, 200) << off.body;
  auto used = consumption();
  EXPECT_TRUE(used.find("consumed")->as_bool());
  const auto& lines = used.find("lines")->as_array();
  ASSERT_EQ(lines.size(), 2u);
  // The 7 written off are shared out in line order: the first line's 6 are used up, then 1 of the
  // second line's 4.
  EXPECT_EQ(num(lines[0], "consumed_base"), 6);
  EXPECT_EQ(num(lines[1], "consumed_base"), 1);
  EXPECT_EQ(str(used.find("refs")->as_array().at(0), "no"), str(data_of(off), "disposal_no"));

  // Taking back the 10 received would leave 3 - 10 = -7 in the target warehouse, so the delete is
  // refused and names the write-off.
  auto blocked = api("DELETE", "/api/stock-transfers/" + id, "", token());
  EXPECT_EQ(blocked.status, 409);
  auto body = parse_json(blocked.body);
  EXPECT_EQ(str(body, "code"), "blocked_by_docs");
  EXPECT_EQ(error_of(blocked).rfind("Không thể xoá phiếu điều chuyển: ", 0), 0u) << blocked.body;
  EXPECT_EQ(str(body.find("refs")->as_array().at(0), "no"), str(data_of(off), "disposal_no"));
  EXPECT_EQ(position(p, w2, "L").quantity, 3);

  // With the blocking write-off gone, the same delete goes through.
  EXPECT_EQ(api("DELETE", "/api/stock-disposals/" + str(data_of(off), "id"), "", token()).status, 200);
  auto gone = api("DELETE", "/api/stock-transfers/" + id, "", token());
  EXPECT_EQ(gone.status, 200) << gone.body;
  EXPECT_EQ(str(parse_json(gone.body), "message"), "Đã xoá phiếu điều chuyển");
  EXPECT_EQ(position(p, w1, "L").quantity, 10);
  // The lot has no movements left in the target warehouse, and the row itself must be gone, not
  // just at zero.
  EXPECT_FALSE(position(p, w2, "L").exists);
  for (const auto& w : {w1, w2}) expect_replayed(p, w, "L");
  EXPECT_EQ(api("GET", "/api/stock-transfers/" + id, "", token()).status, 404);
}

// A position already below zero may stay there, but an edit may not push it deeper.
TEST(TransferSave, AnEditThatDeepensANegativePosition) {
  const auto p = make_product("Cát", "khối");
  const auto w1 = make_warehouse(unique_name("Kho cát 1 ")), w2 = make_warehouse(unique_name("Kho cát 2 "));
  opening(p, w1, 10, 100);
  // Negative stock is allowed just for the write-off that takes the second warehouse to -1234.5.
  // The setting is cleared before the transfer, so the normal rule applies from there on.
  set_setting("allow_negative_stock", "true");
  write_off(p, w2, 1234.5, kD1);
  set_setting("allow_negative_stock", std::nullopt);
  // Accepted with negative stock off, since it lifts the target from -1234.5 to -1231.5.
  auto r = post_transfer(transfer_body({{p, w1, w2, 3}}, R"(,"transfer_date":)" + std::to_string(kD1 + kDay)));
  ASSERT_EQ(r.status, 200) << r.body;
  const auto id = str(data_of(r), "id");
  // Cutting the line from 3 to 1 would put the target at -1233.5, deeper than the -1231.5 it has
  // now.
  auto deeper = api("PUT", "/api/stock-transfers/" + id, transfer_body({{p, w1, w2, 1}}), token());
  EXPECT_EQ(deeper.status, 400);
  const std::string w2_name = pool().query("SELECT name FROM warehouses WHERE id = $1", {w2})[0].str(0);
  // The message gives the present stock as 0 although it is negative, and the shortfall with a
  // decimal comma.
  EXPECT_EQ(error_of(deeper), "Hàng " + code_of(p) + " – Cát ở kho " + w2_name +
                                  " đã được bán/xuất đi (tồn hiện còn 0 khối), không thể sửa phiếu điều chuyển: tồn sẽ "
                                  "âm 1233,5 khối. Hãy xử lý chứng từ xuất trước.");
  EXPECT_NEAR(position(p, w2).quantity, -1231.5, 1e-9);
  for (const auto& w : {w1, w2}) expect_replayed(p, w);
}

TEST(TransferList, SearchPagingAndNullItems) {
  const auto p = make_product("Bàn", "cái");
  const auto w1 = make_warehouse(unique_name("Kho tổng "));
  // A fixed name, because the search below must find it when typed without accents.
  const auto hn = make_warehouse("Kho Hà Nội");
  opening(p, w1, 100, 10);
  auto r = post_transfer(transfer_body({{p, w1, hn, 1}}));
  ASSERT_EQ(r.status, 200) << r.body;
  const auto id = str(data_of(r), "id");
  auto list = [&](const std::string& q) {
    auto res = api("GET", "/api/stock-transfers?" + q, "", token());
    EXPECT_EQ(res.status, 200) << res.body;
    return parse_json(res.body);
  };
  // The target filter narrows the answer to this test's own warehouse, so transfers of other tests
  // can't add rows.
  auto found = list("search=kho%20ha%20noi&to_warehouse_id=" + hn);
  ASSERT_EQ(found.find("data")->size(), 1u);
  EXPECT_EQ(str(found.find("data")->as_array()[0], "id"), id);
  EXPECT_TRUE(found.find("data")->as_array()[0].find("items")->is_null());
  // An empty warehouse filter is still applied and matches nothing; it does not mean "any
  // warehouse".
  EXPECT_EQ(list("from_warehouse_id=").find("total")->as_i64(), 0);
  // Brings the list to at least three transfers, so page 2 with a limit of 1 has a row to show.
  for (int i = 0; i < 2; ++i) post_transfer(transfer_body({{p, w1, hn, 1}}));
  const auto total = list("").find("total")->as_i64();
  struct Case {
    std::string query;
    std::int64_t page, limit, rows;
  };
  // The limit is held between 0 and 100 and the page is at least 1. The largest 64-bit page must
  // give an empty page, although page times limit does not fit in 64 bits.
  const Case cases[] = {
      {"limit=500&page=-3", 1, 100, std::min<std::int64_t>(total, 100)},
      {"limit=0", 1, 0, 0},
      {"limit=-3", 1, 0, 0},
      {"limit=1&page=2", 2, 1, 1},
      {"limit=100&page=9223372036854775807", 9223372036854775807, 100, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    auto v = list(c.query);
    EXPECT_EQ(v.find("total")->as_i64(), total);
    EXPECT_EQ(v.find("page")->as_i64(), c.page);
    EXPECT_EQ(v.find("limit")->as_i64(), c.limit);
    EXPECT_EQ(static_cast<std::int64_t>(v.find("data")->size()), c.rows);
  }
}

TEST(TransferRaces, IntoAWarehouseWhileItWritesOff) {
  const auto p = make_product("Ghế", "cái");
  const auto w1 = make_warehouse(unique_name("Kho ghế 1 ")), w2 = make_warehouse(unique_name("Kho ghế 2 "));
  opening(p, w1, 100, 100);
  opening(p, w2, 100, 300);
  std::vector<std::thread> threads;
  // Four threads send 5 transfers of 2 each, 40 in all, while four others write off 5 times 1, 20
  // in all. Neither warehouse can run short of its 100 in any interleaving, so no request has a
  // reason to be refused.
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      for (int k = 0; k < 5; ++k) post_transfer(transfer_body({{p, w1, w2, 2}}));
    });
    threads.emplace_back([&] {
      for (int k = 0; k < 5; ++k) write_off(p, w2, 1, unix_now());
    });
  }
  for (auto& t : threads) t.join();
  // 100 - 40 = 60 here and 100 + 40 - 20 = 120 below. A lost update or a refused request would
  // show as a different number, which is why the threads don't check the transfer answers.
  EXPECT_EQ(position(p, w1).quantity, 60);
  EXPECT_EQ(position(p, w2).quantity, 120);
  for (const auto& w : {w1, w2}) expect_replayed(p, w);
}

}  // namespace
}  // namespace korvani::test::stock_transfers_test
