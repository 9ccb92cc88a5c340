// Stocktakes over real HTTP against the real database: the cost suggestion, counting against
// the books, edits, reading, deleting and the on-hand view; after every save each touched
// position equals a replay of its ledger.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <cmath>
#include <thread>
#include <vector>

#include "api/stock_support.h"
#include "server/ids.h"
#include "server/stock/keys.h"
#include "server/stock/ledger.h"

namespace korvani::test::stocktakes_test {
namespace {

KORVANI_LIVE_SERVER();

constexpr std::int64_t kDay = 86400;
constexpr std::int64_t kPast = 1735693200;         // 2025-01-01 08:00 +07:00, a day long ended
constexpr std::int64_t kJan1 = 1735664400;         // 2025-01-01 00:00 +07:00
// 17:30 UTC on 28 February, so the two calendars disagree about the month.
constexpr std::int64_t kMarch1At0030 = 1740763800;  // 2025-03-01 00:30 +07:00, still February in UTC

// The count is in the entered unit. `extra` adds keys to this line, such as a unit, a lot or a
// cost, and starts with a comma.
std::string item(const std::string& product, double qty, const std::string& extra = "") {
  return R"({"product_id":")" + product + R"(","actual_qty":)" + num_text(qty) + extra + "}";
}

// Here `extra` goes on the document, after the lines. An empty `items` makes an empty array, which
// is a valid body without lines.
std::string stocktake(const std::string& warehouse, const std::string& items, const std::string& extra = "") {
  return R"({"warehouse_id":")" + warehouse + R"(","items":[)" + items + "]" + extra + "}";
}

HttpResult post(const std::string& body, const std::string& t = token()) {
  return api("POST", "/api/stock-adjustments", body, t);
}

// A user of another role than the clerk's, for the test that a cost typed in by this role is not
// used. The static creates the login once per program.
const std::string& warehouse_token() {
  static const std::string t = sign_in(create_user("kiem.kho", "warehouse")).access_token;
  return t;
}

// As stored, in base units: a count of 2 cases of 12 has `actual` 24.
struct Line {
  double system, actual, diff, cost;
};
// Tests take element 0 as the first line entered, so they rely on line ids rising in entry order.
std::vector<Line> lines_of(const std::string& id) {
  std::vector<Line> out;
  for (auto row : pool().query("SELECT system_qty, actual_qty, diff_qty, unit_cost FROM stock_adjustment_items WHERE "
                               "adjust_id = $1 ORDER BY id",
                               {id}))
    out.push_back({row.f64(0), row.f64(1), row.f64(2), row.f64(3)});
  return out;
}

// Rows and numbers a refused request must leave as they were.
std::int64_t footprint() {
  // One sum over documents, lines, movements and the KK number counters. With the counters
  // included, a refused request that used up a document number is noticed too.
  return pool()
      .query("SELECT (SELECT COUNT(*) FROM stock_adjustments) + (SELECT COUNT(*) FROM stock_adjustment_items) + "
             "(SELECT COUNT(*) FROM inventory_movements) + (SELECT COALESCE(SUM(n), 0) FROM doc_counters WHERE scope "
             "LIKE 'KK-%')")[0]
      .i64(0);
}

TEST(SuggestCost, SourcesByStockDateAndRight) {
  const auto p = make_product("Đường", "kg");
  const auto w = make_warehouse(unique_name("Kho đường ")), empty = make_warehouse(unique_name("Kho trống "));
  const auto far = make_warehouse(unique_name("Kho xa "));
  auto suggest = [&](const std::string& wh, const std::string& extra = "", const std::string& t = token()) {
    auto r = api("GET", "/api/stock-adjustments/suggest-cost?product_id=" + p + "&warehouse_id=" + wh + extra, "", t);
    EXPECT_EQ(r.status, 200) << r.body;
    return data_of(r);
  };
  // Nothing is known about the product yet: cost 0, from the last source in line.
  auto never = suggest(w);
  EXPECT_EQ(num(never, "unit_cost"), 0);
  EXPECT_EQ(str(never, "source"), "fallback");
  EXPECT_EQ(num(never, "system_qty"), 0);

  // The unlotted 10 and the 4 in lot L1 are separate positions, which is why the cases below
  // expect 10 or 4 and not 14.
  opening(p, w, 10, 100);
  opening(p, w, 4, 100, R"(,"lot_serial":"L1")");
  struct Case {
    std::string name, warehouse, extra;
    double cost;
    std::string source;
    double system_qty;
  };
  // Written as rows without an inventory update, so the product-wide average stays at 100 while
  // the last purchase price is 150.
  purchase_receipt(p, far, 1, 150, kPast + 3600);  // later that same day, in another warehouse only
  // Cases dated a day earlier don't see the purchase and fall back to the average of 100. The last
  // case asks as of 01:00, eight hours before the 09:00 purchase, and still gets 150 because the
  // date is stretched to the end of its day.
  const Case cases[] = {
      {"stocked", w, "", 100, "avg_cost", 10},
      {"a blank lot is the unlotted stock", w, "&lot_serial=%20%20", 100, "avg_cost", 10},
      {"a lot is looked up trimmed", w, "&lot_serial=%20L1%20", 100, "avg_cost", 4},
      {"an unknown lot holds nothing", w, "&lot_serial=L0&as_of=" + std::to_string(kPast - kDay), 100, "fallback", 0},
      {"no stock here: the product-wide average", empty, "&as_of=" + std::to_string(kPast - kDay), 100, "fallback", 0},
      {"a purchase dated up to that day's end", empty, "&as_of=" + std::to_string(kPast - 7 * 3600), 150,
       "last_purchase", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto v = suggest(c.warehouse, c.extra);
    EXPECT_EQ(num(v, "unit_cost"), c.cost);
    EXPECT_EQ(str(v, "source"), c.source);
    EXPECT_EQ(num(v, "system_qty"), c.system_qty);
  }
  // The empty warehouse would get the purchase price at this date, so the answer "fallback" shows
  // that the setting switches that source off.
  set_setting("kiem_ke_thua_gia_nhap_gan_nhat", "false");
  EXPECT_EQ(str(suggest(empty, "&as_of=" + std::to_string(kPast)), "source"), "fallback");
  set_setting("kiem_ke_thua_gia_nhap_gan_nhat", std::nullopt);

  auto hidden = suggest(w, "", clerk_token());
  // The key must be present with a null value, not left out. The first half also keeps the null
  // pointer of a missing key from being used.
  EXPECT_TRUE(hidden.find("unit_cost") && hidden.find("unit_cost")->is_null());
  EXPECT_EQ(str(hidden, "source"), "avg_cost");
  EXPECT_EQ(num(hidden, "system_qty"), 10);

  auto missing = api("GET", "/api/stock-adjustments/suggest-cost?product_id=" + p, "", token());
  EXPECT_EQ(missing.status, 400);
  // The raw body is compared because this refusal is plain text, not the usual JSON error.
  EXPECT_EQ(missing.body, "Failed to deserialize query string: missing field `warehouse_id`");
}

TEST(Stocktake, CountsAgainstTheBooks) {
  const auto p = make_product("Gạo", "kg");
  const auto w = make_warehouse(unique_name("Kho gạo "));
  opening(p, w, 10, 100);
  // Two counts of one position in one document build on each other: the first takes 10 down to 5,
  // and the second finds 5 and raises it to 8.
  auto chained = post(stocktake(w, item(p, 5) + "," + item(p, 8)));
  ASSERT_EQ(chained.status, 200) << chained.body;
  const auto id = str(data_of(chained), "id");
  auto lines = lines_of(id);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].system, 10);
  EXPECT_EQ(lines[0].diff, -5);
  EXPECT_EQ(lines[1].system, 5);
  EXPECT_EQ(lines[1].diff, 3);
  EXPECT_EQ(lines[0].cost, 100);
  EXPECT_EQ(lines[1].cost, 100);
  EXPECT_EQ(position(p, w).quantity, 8);
  expect_replayed(p, w);

  // The owner's own cost is honoured for a surplus; the warehouse role's is not.
  auto priced = post(stocktake(w, item(p, 10, R"(,"unit_cost":160)")));
  ASSERT_EQ(priced.status, 200) << priced.body;
  EXPECT_EQ(lines_of(str(data_of(priced), "id"))[0].cost, 160);
  EXPECT_DOUBLE_EQ(position(p, w).avg_cost, 112);
  expect_replayed(p, w);
  // A fresh product with its average still at 100, so the cost that was used can be read straight
  // from the result.
  const auto q = make_product("Nếp", "kg");
  opening(q, w, 8, 100);
  // The same surplus of 2 @ 160 sent by the warehouse role is taken in at the book average, so the
  // average does not move.
  auto clerk = post(stocktake(w, item(q, 10, R"(,"unit_cost":160)")), warehouse_token());
  ASSERT_EQ(clerk.status, 200) << clerk.body;
  EXPECT_EQ(lines_of(str(data_of(clerk), "id"))[0].cost, 100);
  EXPECT_DOUBLE_EQ(position(q, w).avg_cost, 100);
  expect_replayed(q, w);
}

TEST(Stocktake, PastDatesUnitsLotsAndNumbers) {
  const auto p = make_product("Bia chai", "chai");
  add_unit(p, "két", 12);
  const auto w = make_warehouse(unique_name("Kho bia "));
  opening(p, w, 30, 100);
  // Dated a day after the count below but entered before it, so the present stock is 24 while the
  // books at the time of the count hold 30.
  write_off(w, p, 6, R"(,"disposal_date":)" + std::to_string(kPast + kDay));
  // Counted on the day before the write-off: the books at that day's end still hold 30.
  auto past = post(stocktake(w, item(p, 2, R"(,"unit":" KÉT ")"), R"(,"adjust_date":)" + std::to_string(kPast)));
  ASSERT_EQ(past.status, 200) << past.body;
  auto lines = lines_of(str(data_of(past), "id"));
  EXPECT_EQ(lines[0].system, 30);
  EXPECT_EQ(lines[0].actual, 24);
  EXPECT_EQ(lines[0].diff, -6);
  EXPECT_EQ(position(p, w).quantity, 18);
  expect_replayed(p, w);
  // The line keeps the unit in its declared spelling, not as it was typed.
  EXPECT_EQ(pool().query("SELECT unit FROM stock_adjustment_items WHERE adjust_id = $1", {str(data_of(past), "id")})[0]
                .str(0),
            "két");

  auto march = post(stocktake(w, item(p, 18), R"(,"adjust_date":)" + std::to_string(kMarch1At0030)));
  ASSERT_EQ(march.status, 200) << march.body;
  // The month in the number follows the UTC date, so half past midnight on 1 March at the shop
  // still counts into February.
  EXPECT_EQ(str(data_of(march), "adjust_no").rfind("KK-202502-", 0), 0u) << march.body;

  // A lot with blanks around it is one position with the trimmed code, stored trimmed.
  const auto lotted = make_product("Vắc xin", "lọ", true);
  auto lot = post(stocktake(w, item(lotted, 4, R"(,"lot_serial":" L1 ","unit_cost":50)")));
  ASSERT_EQ(lot.status, 200) << lot.body;
  EXPECT_EQ(position(lotted, w, "L1").quantity, 4);
  // Looks at the ledger itself, since a lot stored with its blanks would be another position.
  EXPECT_EQ(pool().query("SELECT COUNT(*) FROM inventory_movements WHERE product_id = $1 AND lot_serial = 'L1'",
                         {lotted})[0]
                .i64(0),
            1);
  expect_replayed(lotted, w, "L1");
}

TEST(Stocktake, RefusalsStoreNothing) {
  const auto p = make_product("Muối", "gói");
  const auto lotted = make_product("Thuốc lô", "hộp", true);
  const auto w = make_warehouse(unique_name("Kho muối "));
  // Makes this unit whole-number only for the fraction case. The row may exist already, hence the
  // conflict clause.
  pool().query("INSERT INTO units_must_round (id, unit_name, created_at) VALUES ($1, 'gói', 0) ON CONFLICT DO NOTHING",
               {new_ulid()});
  struct Case {
    std::string name, body;
    int status;
    std::string error;
  };
  // The order of the checks is part of what is tested: the second body has no warehouse at all,
  // yet the answer is about the negative count. An unknown warehouse gives 404, while an unknown
  // product on a line gives 400.
  const Case cases[] = {
      {"no lines", stocktake(w, ""), 400, "Phiếu kiểm kê phải có ít nhất 1 dòng"},
      {"a negative count, before a missing warehouse", R"({"items":[)" + item(p, 1) + "," + item(p, -0.001) + "]}", 400,
       "Số lượng thực đếm không được âm"},
      {"no warehouse", R"({"warehouse_id":" ","items":[)" + item(p, 1) + "]}", 400, "Thiếu kho cho một dòng kiểm kê"},
      {"unknown warehouse", stocktake("khong-co", item(p, 1)), 404, "Không tìm thấy kho"},
      {"unknown product", stocktake(w, item("khong-co", 1)), 400, "Sản phẩm trên phiếu kiểm kê không tồn tại"},
      {"a lot-tracked product without a lot", stocktake(w, item(lotted, 1, R"(,"lot_serial":"  ")")), 400,
       "Hàng " + code_of(lotted) + " – Thuốc lô theo dõi theo lô/serial — bắt buộc chọn Lô/Serial khi kiểm kê"},
      {"an undeclared unit", stocktake(w, item(p, 1, R"(,"unit":"thùng")")), 400,
       "Đơn vị 'thùng' không thuộc hàng '" + code_of(p) + " - Muối'"},
      {"a fraction of a whole unit", stocktake(w, item(p, 1.5)), 400,
       "Số lượng quy về đơn vị cơ sở 'gói' bị lẻ (1,5) — đơn vị này bắt buộc làm tròn"},
      {"a negative cost", stocktake(w, item(p, 1, R"(,"unit_cost":-1)")), 400,
       "Đơn giá vốn phần kiểm kê thừa không được âm"},
  };
  // Taken after the products and the unit row are in place, so that any later change comes from
  // the requests.
  const auto before = footprint();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each body is sent by the owner and by the clerk without the finance right, and both must get
    // the same status and message, the one about a negative cost included.
    for (const auto* t : {&token(), &clerk_token()}) {
      auto r = post(c.body, *t);
      EXPECT_EQ(r.status, c.status) << r.body;
      EXPECT_EQ(error_of(r), c.error);
    }
  }
  pool().query("INSERT INTO period_locks (id, period_year, period_month, locked_at) VALUES ('kk_jan', 2025, 1, 1)");
  auto closed = post(stocktake(w, item(p, 1), R"(,"adjust_date":)" + std::to_string(kPast)));
  // Lifted straight after the request, because other tests in this program date documents in
  // January 2025.
  pool().query("DELETE FROM period_locks WHERE id = 'kk_jan'");
  EXPECT_EQ(closed.status, 400);
  EXPECT_EQ(error_of(closed).rfind("Kỳ 01/2025 đã khoá sổ", 0), 0u) << closed.body;
  // Covers the nine bodies sent twice and the request into the locked month together.
  EXPECT_EQ(footprint(), before);
  pool().query("DELETE FROM units_must_round WHERE unit_name = 'gói'");
}

TEST(Stocktake, EditsKeepOrRecountTheBooks) {
  const auto p = make_product("Cà phê", "gói");
  const auto w = make_warehouse(unique_name("Kho cà phê "));
  opening(p, w, 10, 100);
  // Dated 3 January: the books hold 10, the count is 7 and the difference -3.
  auto made = post(stocktake(w, item(p, 7), R"(,"adjust_date":)" + std::to_string(kPast + 2 * kDay)));
  ASSERT_EQ(made.status, 200) << made.body;
  const auto id = str(data_of(made), "id"), number = str(data_of(made), "adjust_no");
  // Entered after the stocktake but dated the day before it, so the stored system quantity of 10
  // no longer matches the books at that date.
  write_off(w, p, 2, R"(,"disposal_date":)" + std::to_string(kPast + kDay));  // before the count
  auto detail = data_of(api("GET", "/api/stock-adjustments/" + id, "", token()));
  const auto stamp = detail.find("updated_at")->as_i64();
  // Before the first edit the stamp equals the creation time.
  EXPECT_EQ(stamp, pool().query("SELECT created_at FROM stock_adjustments WHERE id = $1", {id})[0].i64(0));

  auto put = [&](const std::string& body) { return api("PUT", "/api/stock-adjustments/" + id, body, token()); };
  // One less than the current stamp stands for a client that loaded an older state, and it gets
  // 409.
  auto stale = put(stocktake(w, item(p, 7), R"(,"expected_updated_at":)" + std::to_string(stamp - 1)));
  EXPECT_EQ(stale.status, 409);
  EXPECT_EQ(error_of(stale), "Phiếu " + number + " đã được người khác sửa — tải lại phiếu rồi sửa lại.");
  // Unlike the query errors, a body that cannot be read is answered as a JSON error with a message
  // of its own.
  auto unreadable = put(R"({"warehouse_id":")" + w + R"("})");
  EXPECT_EQ(unreadable.status, 400);
  EXPECT_EQ(error_of(unreadable), "Dữ liệu phiếu kiểm kê không hợp lệ: missing field `items`");
  EXPECT_EQ(api("PUT", "/api/stock-adjustments/khong-co", stocktake(w, item(p, 1)), token()).status, 404);

  // The date stays: the stored system quantity is reused, though the books before it changed.
  auto kept = put(stocktake(w, item(p, 7), R"(,"expected_updated_at":)" + std::to_string(stamp)));
  ASSERT_EQ(kept.status, 200) << kept.body;
  EXPECT_EQ(str(data_of(kept), "adjust_no"), number);
  EXPECT_EQ(lines_of(id)[0].system, 10);
  EXPECT_EQ(lines_of(id)[0].diff, -3);
  EXPECT_EQ(position(p, w).quantity, 5);
  expect_replayed(p, w);
  // The date moves: counted afresh just before the stocktake, the write-off included.
  auto moved = put(stocktake(w, item(p, 7), R"(,"adjust_date":)" + std::to_string(kPast + 3 * kDay)));
  ASSERT_EQ(moved.status, 200) << moved.body;
  EXPECT_EQ(lines_of(id)[0].system, 8);
  EXPECT_EQ(lines_of(id)[0].diff, -1);
  EXPECT_EQ(position(p, w).quantity, 7);
  expect_replayed(p, w);
  auto after = data_of(api("GET", "/api/stock-adjustments/" + id, "", token()));
  // Strictly greater, so a client still holding the first stamp can be told apart.
  EXPECT_GT(after.find("updated_at")->as_i64(), stamp);
  EXPECT_EQ(after.find("adjust_date")->as_i64(), kPast + 3 * kDay);

  // A lower count that would leave a later write-off short is refused.
  write_off(w, p, 7, R"(,"disposal_date":)" + std::to_string(kPast + 4 * kDay));
  // Counting 3 would leave 3 - 7 = -4 after the write-off of 5 January. The refusal must leave the
  // stock at 0.
  auto short_ = put(stocktake(w, item(p, 3)));
  EXPECT_EQ(short_.status, 409) << short_.body;
  EXPECT_EQ(error_of(short_).rfind("Không thể sửa phiếu kiểm kê: ", 0), 0u) << short_.body;
  EXPECT_EQ(position(p, w).quantity, 0);
  expect_replayed(p, w);
}

TEST(Stocktake, DetailInEnteredUnitsAndTheList) {
  const auto p = make_product("Nước ngọt", "lon");
  add_unit(p, "thùng", 12);
  const auto w = make_warehouse(unique_name("Kho Vũng Tàu "));
  opening(p, w, 12, 60);
  // Two cases against 12 single cans in the books: 24 counted, 12 expected. The answer gives both
  // in cases, hence 2, 1 and 1 below.
  auto made = post(stocktake(w, item(p, 2, R"(,"unit":"thùng")"), R"(,"note":"Kiểm cuối năm")"));
  ASSERT_EQ(made.status, 200) << made.body;
  const auto id = str(data_of(made), "id");
  auto detail = data_of(api("GET", "/api/stock-adjustments/" + id, "", token()));
  EXPECT_EQ(str(detail, "note"), "Kiểm cuối năm");
  // find gives a null pointer for a missing key, so this asserts that the key is absent, not that
  // its value is null.
  EXPECT_FALSE(detail.find("created_at"));
  const auto& line = detail.find("items")->as_array().at(0);
  EXPECT_EQ(str(line, "unit"), "thùng");
  EXPECT_EQ(num(line, "unit_factor"), 12);
  EXPECT_EQ(num(line, "actual_qty"), 2);
  EXPECT_EQ(num(line, "system_qty"), 1);
  EXPECT_EQ(num(line, "diff_qty"), 1);
  EXPECT_EQ(num(line, "base_actual_qty"), 24);
  // The cost is per entered unit as well: 60 a can times 12 is 720 a case, with the figure per can
  // next to it.
  EXPECT_EQ(num(line, "unit_cost"), 720);
  EXPECT_EQ(num(line, "base_unit_cost"), 60);
  EXPECT_TRUE(line.find("warehouse_id")->is_null() == false);
  // Copied by value on purpose: the parsed answer is a temporary that ends with this statement, so
  // a reference into it would dangle.
  auto hidden = data_of(api("GET", "/api/stock-adjustments/" + id, "", clerk_token())).find("items")->as_array().at(0);
  EXPECT_TRUE(hidden.find("unit_cost")->is_null());
  EXPECT_TRUE(hidden.find("base_unit_cost")->is_null());
  EXPECT_EQ(num(hidden, "actual_qty"), 2);
  EXPECT_EQ(api("GET", "/api/stock-adjustments/khong-co", "", token()).status, 404);

  // Adds two stocktakes of two lines each, so the searches below find three documents that differ
  // in their number of lines.
  for (int i = 0; i < 2; ++i) post(stocktake(w, item(p, 24) + "," + item(p, 24)));
  auto list = [&](const std::string& q) {
    auto r = api("GET", "/api/stock-adjustments?" + q, "", token());
    EXPECT_EQ(r.status, 200) << r.body;
    return parse_json(r.body);
  };
  auto found = list("search=%20vung%20tau%20");
  EXPECT_EQ(found.find("total")->as_i64(), 3);
  EXPECT_FALSE(found.find("page"));
  // Two lines on the first row means that one of the later stocktakes is listed ahead of the
  // first.
  EXPECT_EQ(found.find("data")->as_array().at(0).find("item_count")->as_i64(), 2);
  // Matches the note of the first stocktake, with accents left out.
  EXPECT_EQ(list("q=kiem%20cuoi").find("total")->as_i64(), 1);
  // Both parameters are given and `q` alone would match three, so a `search` without hits is not
  // rescued by `q`.
  EXPECT_EQ(list("search=khong-co-dau&q=vung%20tau").find("total")->as_i64(), 0);
  struct Case {
    std::string query;
    std::int64_t limit, rows;
  };
  const std::string q = "q=vung%20tau";
  // The limit defaults to 50 and is held between 0 and 200. A page wins over an offset: offset 2
  // would leave one row of three, but page 1 shows two. A negative offset counts as 0, a huge page
  // is simply empty, and a blank on-hand warehouse gives the ordinary list.
  const Case cases[] = {{q, 50, 3}, {q + "&limit=0", 0, 0}, {q + "&limit=-4", 0, 0}, {q + "&limit=1000", 200, 3},
                        {q + "&limit=2&page=2", 2, 1}, {q + "&limit=2&offset=2&page=1", 2, 2},
                        {q + "&limit=2&offset=-5", 2, 2}, {q + "&limit=2&page=9223372036854775807", 2, 0},
                        {q + "&on_hand_warehouse_id=%20%20", 50, 3}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    auto v = list(c.query);
    EXPECT_EQ(v.find("total")->as_i64(), 3);
    EXPECT_EQ(v.find("limit")->as_i64(), c.limit);
    EXPECT_EQ(static_cast<std::int64_t>(v.find("data")->size()), c.rows);
  }
  auto twice = api("GET", "/api/stock-adjustments?page=1&page=2", "", token());
  EXPECT_EQ(twice.status, 400);
  EXPECT_EQ(twice.body, "Failed to deserialize query string: duplicate field `page`");
}

// Holds the stock lock of one position while `change` runs against a request that waits on it.
void while_request_waits(const std::string& product, const std::string& warehouse, const std::function<void()>& start,
                         const std::function<void()>& change) {
  // This thread holds the lock as another session would and watches the waiter meanwhile.
  db::AllowSecondAcquisition on_purpose;
  auto tx = pool().begin();
  // Must be held before the request starts, or the request could finish without waiting.
  stock::lock_stock_keys(tx, {{product, warehouse}});
  start();
  // Polls for up to 200 * 20 ms, about 4 seconds, and then goes on even if no waiter was seen. Any
  // ungranted advisory lock in pg_locks counts, so nothing else should be contending for one at
  // that time.
  for (int i = 0; i < 200; ++i) {
    if (pool().query("SELECT COUNT(*) FROM pg_locks WHERE locktype = 'advisory' AND NOT granted")[0].i64(0) > 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Runs on a connection of its own while the lock is still held. The change is therefore in place
  // before the commit lets the waiting request continue.
  change();
  tx.commit();
}

TEST(Stocktake, DeleteGuardsAndChangedKeys) {
  const auto p = make_product("Mì gói", "gói");
  const auto w = make_warehouse(unique_name("Kho mì ")), w2 = make_warehouse(unique_name("Kho mì 2 "));
  opening(p, w, 10, 100);
  // A count of 15 against 10 adds 5, and the write-off then takes the whole 15. Without the
  // stocktake the position would stand at -5, so the delete is refused until negative stock is
  // allowed.
  auto made = post(stocktake(w, item(p, 15)));
  ASSERT_EQ(made.status, 200) << made.body;
  const auto id = str(data_of(made), "id");
  write_off(w, p, 15);
  auto blocked = api("DELETE", "/api/stock-adjustments/" + id, "", token());
  EXPECT_EQ(blocked.status, 409);
  EXPECT_EQ(str(parse_json(blocked.body), "code"), "blocked_by_docs");
  EXPECT_EQ(error_of(blocked).rfind("Không thể xoá phiếu kiểm kê: ", 0), 0u) << blocked.body;
  EXPECT_EQ(position(p, w).quantity, 0);
  set_setting("allow_negative_stock", "true");
  auto allowed = api("DELETE", "/api/stock-adjustments/" + id, "", token());
  // Cleared before the status is checked, so the checks that follow run under the normal rule
  // again.
  set_setting("allow_negative_stock", std::nullopt);
  EXPECT_EQ(allowed.status, 200) << allowed.body;
  EXPECT_EQ(position(p, w).quantity, -5);
  expect_replayed(p, w);
  auto again = api("DELETE", "/api/stock-adjustments/" + id, "", token());
  EXPECT_EQ(again.status, 404);
  EXPECT_EQ(error_of(again), "Không tìm thấy phiếu kiểm kê");

  // Keys moved by someone else between the first read and the locks: refused, nothing changed.
  opening(p, w2, 10, 100);
  // The position stands at -5, so counting zero adds 5. Removing this stocktake later would bring
  // the -5 back.
  const auto moving = str(data_of(post(stocktake(w, item(p, 0)))), "id");
  for (const std::string method : {"DELETE", "PUT"}) {
    SCOPED_TRACE(method);
    // Declared outside the callbacks because the request thread writes the result. It may be read
    // only after the join.
    HttpResult r;
    std::thread request;
    // The request reads the lines under the first warehouse and then waits for that position's
    // lock. Meanwhile the lines are moved to the second warehouse, so the keys it locked are no
    // longer the document's keys and it must answer 409.
    while_request_waits(
        p, w,
        [&] {
          request = std::thread([&] { r = api(method, "/api/stock-adjustments/" + moving, stocktake(w, item(p, 1)), token()); });
        },
        [&] {
          pool().query("UPDATE stock_adjustment_items SET warehouse_id = $2 WHERE adjust_id = $1", {moving, w2});
        });
    request.join();
    EXPECT_EQ(r.status, 409) << r.body;
    EXPECT_EQ(error_of(r), std::string("Phiếu kiểm kê vừa được người khác sửa — tải lại rồi ") +
                               (method == std::string("DELETE") ? "xoá" : "sửa") + " lại.");
    // Puts the lines back where their movement is, so that the next round and the final delete
    // start from a consistent document.
    pool().query("UPDATE stock_adjustment_items SET warehouse_id = $2 WHERE adjust_id = $1", {moving, w});
  }
  // The final delete takes the position back to -5, which needs negative stock to be allowed.
  set_setting("allow_negative_stock", "true");
  EXPECT_EQ(api("DELETE", "/api/stock-adjustments/" + moving, "", token()).status, 200);
  set_setting("allow_negative_stock", std::nullopt);
  for (const auto& wh : {w, w2}) expect_replayed(p, wh);
}

TEST(Stocktake, AnEditRacingItsDelete) {
  const auto p = make_product("Sữa chua", "hộp");
  const auto w = make_warehouse(unique_name("Kho sữa ")), w2 = make_warehouse(unique_name("Kho sữa 2 "));
  opening(p, w, 50, 100);
  opening(p, w2, 50, 100);
  for (int round = 0; round < 5; ++round) {
    const auto id = str(data_of(post(stocktake(w, item(p, 45)))), "id");
    // The edit also moves the stocktake to the other warehouse, so the two requests touch
    // different sets of positions. Their answers are ignored because either one may win.
    std::thread edit([&] { api("PUT", "/api/stock-adjustments/" + id, stocktake(w2, item(p, 60)), token()); });
    std::thread remove([&] { api("DELETE", "/api/stock-adjustments/" + id, "", token()); });
    edit.join();
    remove.join();
    // Whichever request came first, both warehouses must match their ledgers after each round.
    for (const auto& wh : {w, w2}) expect_replayed(p, wh);
    const auto left = pool().query("SELECT COUNT(*) FROM stock_adjustments WHERE id = $1", {id})[0].i64(0);
    const auto moves = pool().query("SELECT COUNT(*) FROM inventory_movements WHERE ref_id = $1", {id})[0].i64(0);
    // Two ends are fine: the document is still there, or it is gone together with its movements.
    EXPECT_TRUE(left == 1 || moves == 0) << "movements outlived their stocktake";
  }
}

TEST(OnHand, ReplaysTheWarehouseAtADate) {
  const auto p = make_product("Khẩu trang", "hộp");
  const auto zero = make_product("Găng tay", "đôi");
  const auto w = make_warehouse(unique_name("Kho y tế "));
  opening(p, w, 10, 100, R"(,"lot_serial":"A")");
  opening(p, w, 5, 130, R"(,"lot_serial":"B")");
  opening(p, w, 3, 90);
  opening(zero, w, 5, 10, R"(,"lot_serial":"A")");
  // Needed for the two write-offs that go below zero: the unlotted stock to 3 - 5 = -2, and lot B
  // of the gloves to -5, which cancels the 5 in lot A.
  set_setting("allow_negative_stock", "true");
  write_off(w, p, 5);
  api("POST", "/api/stock-disposals",
      R"({"warehouse_id":")" + w + R"(","items":[{"product_id":")" + zero + R"(","quantity":5,"lot_serial":"B"}]})",
      token());
  set_setting("allow_negative_stock", std::nullopt);
  auto view = [&](const std::string& extra, const std::string& t = token()) {
    auto r = api("GET", "/api/stock-adjustments?on_hand_warehouse_id=" + w + extra, "", t);
    EXPECT_EQ(r.status, 200) << r.body;
    return parse_json(r.body);
  };
  auto now = view("");
  ASSERT_EQ(now.find("data")->size(), 1u) << "a product summing to zero is left out";
  const auto& row = now.find("data")->as_array()[0];
  EXPECT_EQ(str(row, "product_id"), p);
  // 10 + 5 - 2 = 13: a negative lot lowers the product's quantity.
  EXPECT_EQ(num(row, "quantity"), 13);
  // Lots below zero are left out of the average: (10 * 100 + 5 * 130) / 15 = 110.
  EXPECT_EQ(num(row, "avg_cost"), 110);
  const auto& lots = row.find("lots")->as_array();
  ASSERT_EQ(lots.size(), 3u);
  // Unlotted stock comes first and has a null lot; the named lots follow in order.
  EXPECT_TRUE(lots[0].find("lot_serial")->is_null());
  EXPECT_EQ(num(lots[0], "quantity"), -2);
  // Going below zero leaves the lot's average as it was.
  EXPECT_EQ(num(lots[0], "avg_cost"), 90);
  EXPECT_EQ(str(lots[1], "lot_serial"), "A");
  EXPECT_EQ(str(lots[2], "lot_serial"), "B");

  auto hidden = view("", clerk_token()).find("data")->as_array()[0];
  EXPECT_TRUE(hidden.find("avg_cost")->is_null());
  EXPECT_TRUE(hidden.find("lots")->as_array()[0].find("avg_cost")->is_null());
  EXPECT_EQ(num(hidden, "quantity"), 13);

  // Openings count at every date; a stocktake dated later does not.
  post(stocktake(w, item(p, 50, R"(,"lot_serial":"A")"), R"(,"adjust_date":)" + std::to_string(kPast + kDay)));
  auto early = view("&as_of=-1");
  // The date is stretched to the last second of its day at the shop: one second before the epoch
  // falls on 1 January 1970 at UTC+07:00, which ends at 16:59:59 UTC, or 61199.
  EXPECT_EQ(early.find("as_of")->as_i64(), 61199);
  // The openings alone, 10 + 5 + 3. The write-offs were sent without a date and don't count this
  // far back.
  EXPECT_EQ(num(early.find("data")->as_array()[0], "quantity"), 18);
  struct Case {
    std::int64_t as_of, cut;
    double quantity;
  };
  const Case cases[] = {{kJan1, kJan1 + 86399, 18},                  // 00:00 +07:00: that whole day
                        {kJan1 + 86399, kJan1 + 86399, 18},          // its last second
                        {kJan1 + kDay, kJan1 + kDay + 86399, 58}};  // the next day holds the stocktake
  for (const auto& c : cases) {
    SCOPED_TRACE(c.as_of);
    auto v = view("&as_of=" + std::to_string(c.as_of));
    EXPECT_EQ(v.find("as_of")->as_i64(), c.cut);
    EXPECT_EQ(num(v.find("data")->as_array()[0], "quantity"), c.quantity);
  }
  // An unknown warehouse gives an empty list here, and the date is still stretched to the day's
  // end.
  auto none = parse_json(api("GET", "/api/stock-adjustments?on_hand_warehouse_id=khong-co&as_of=0", "", token()).body);
  EXPECT_EQ(none.find("data")->size(), 0u);
  EXPECT_EQ(none.find("as_of")->as_i64(), 61199);
}

// Movements dated by their documents against their creation order, on one position and
// interleaved with another: the view replays each position by business date, inflows first
// within a date, then creation time and id; a movement without its document keeps its own time.
TEST(OnHand, ReplaysEachPositionInBusinessOrder) {
  const auto p = make_product("Bột mì", "bao"), q = make_product("Bột năng", "bao");
  const auto w = make_warehouse(unique_name("Kho bột "));
  // Rows are written directly with short fixed letters, so the tag keeps their ids apart from
  // those of other tests.
  const auto tag = unique_name("oh");
  pool().query("INSERT INTO suppliers (id, code, name, created_at, updated_at) VALUES ($1, $1, 's', 0, 0) "
               "ON CONFLICT DO NOTHING", {tag + "s"});
  pool().query("INSERT INTO customers (id, code, name, created_at, updated_at) VALUES ($1, $1, 'c', 0, 0) "
               "ON CONFLICT DO NOTHING", {tag + "c"});
  const std::int64_t day1 = kJan1 + 3600, day2 = kJan1 + kDay + 3600;
  // Writes just the document, whose part here is to supply a business date. The movements that
  // refer to it are inserted below.
  auto purchase = [&](const std::string& id, std::int64_t date) {
    pool().query("INSERT INTO purchase_orders (id, order_no, order_date, supplier_id, warehouse_id, created_at, "
                 "updated_at) VALUES ($1, $1, $2, $3, $4, 0, 0)", {id, date, tag + "s", w});
  };
  // A is dated after B although its id sorts first, so ordering by document id would give a
  // different replay.
  purchase(tag + "A", day2);
  purchase(tag + "B", day1);
  pool().query("INSERT INTO sale_orders (id, order_no, order_date, customer_id, warehouse_id, created_at, updated_at) "
               "VALUES ($1, $1, $2, $3, $4, 0, 0)", {tag + "S", day2, tag + "c", w});
  struct M {
    std::string product, type, ref_type, ref;
    double quantity, cost;
    std::int64_t created_at;
  };
  // Read in this order, which is neither the business nor the creation order.
  const M moves[] = {{p, "out", "sale", "S", 10, 0, day1 - 50},
                     {q, "in", "purchase", "A", 4, 300, day1 + 10},
                     {p, "in", "purchase", "A", 10, 200, day1 + 100},
                     {q, "out", "sale", "S", 1, 0, day1 - 40},
                     {p, "in", "purchase", "B", 10, 100, day1 + 200},
                     {q, "in", "purchase", "B", 2, 600, day1 + 20},
                     {p, "in", "purchase", "gone", 5, 400, day2 + kDay}};
  // Ids follow the listing order, and with seven rows the single digit also sorts that way as
  // text.
  int n = 0;
  for (const auto& m : moves)
    pool().query("INSERT INTO inventory_movements (id, product_id, warehouse_id, movement_type, quantity, unit_cost, "
                 "ref_type, ref_id, created_at) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9)",
                 {tag + "m" + std::to_string(++n), m.product, w, m.type, m.quantity, m.cost, m.ref_type, tag + m.ref,
                  m.created_at});
  // Gives quantity and average by product id, so the order of the rows in the answer plays no
  // part.
  auto view = [&](std::int64_t as_of) {
    auto r = api("GET", "/api/stock-adjustments?on_hand_warehouse_id=" + w + "&as_of=" + std::to_string(as_of), "",
                 token());
    EXPECT_EQ(r.status, 200) << r.body;
    std::map<std::string, std::pair<double, double>> out;
    const auto body = parse_json(r.body);
    for (const auto& row : body.find("data")->as_array())
      out[str(row, "product_id")] = {num(row, "quantity"), num(row, "avg_cost")};
    return out;
  };
  // p: B's 10 @ 100, then on day 2 A's 10 @ 200 before the sale's 10 out: 10 @ 150; the
  // purchase without its document counts from its own time, a day later: 15 @ 233.33.
  // q: B's 2 @ 600; day 2: A's 4 @ 300 in, then 1 out: 5 @ 400.
  struct Case {
    std::int64_t as_of;
    std::map<std::string, std::pair<double, double>> expected;
  };
  // The averages show the order within a date. If the outs of day 2 came first, the first product
  // would be emptied and end at 200 instead of 150, and the second would end at (600 + 1200) / 5 =
  // 360 instead of 400.
  const Case cases[] = {{day1, {{p, {10, 100}}, {q, {2, 600}}}},
                        {day2, {{p, {10, 150}}, {q, {5, 400}}}},
                        {day2 + kDay, {{p, {15, (1500 + 2000) / 15.0}}, {q, {5, 400}}}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.as_of);
    const auto got = view(c.as_of);
    // Equal sizes together with the lookups below rule out both missing and extra products.
    ASSERT_EQ(got.size(), c.expected.size());
    for (const auto& [id, figures] : c.expected) {
      ASSERT_TRUE(got.count(id)) << id;
      EXPECT_EQ(got.at(id).first, figures.first) << id;
      // The last average is 3500 / 15 and has no exact binary form, hence a tolerance for averages
      // while quantities are compared exactly.
      EXPECT_NEAR(got.at(id).second, figures.second, 1e-6) << id;
    }
  }
}

// Tens of thousands of movements over three products and three lots each, created in an order
// unrelated to their ids, many sharing a second, with zero crossings that make the averages
// depend on the exact order: the view must agree with a replay of the rows in the order the
// database gives them, for every position, however the rows fall into the read's batches.
TEST(OnHand, ManyMovementsAgreeWithAnOrderedReplay) {
  const std::vector<std::string> products = {make_product("Ốc vít", "cái"), make_product("Bu lông", "cái"),
                                             make_product("Đai ốc", "cái")};
  const auto w = make_warehouse(unique_name("Kho ốc "));
  const auto tag = unique_name("many");
  pool().query("INSERT INTO suppliers (id, code, name, created_at, updated_at) VALUES ($1, $1, 's', 0, 0) "
               "ON CONFLICT DO NOTHING", {tag + "s"});
  // Two purchases: one dated before all the movements' own times, one well after the first cut.
  pool().query("INSERT INTO purchase_orders (id, order_no, order_date, supplier_id, warehouse_id, created_at, "
               "updated_at) VALUES ($1::text || 'early', $1::text || 'early', $2, $3, $4, 0, 0), "
               "($1::text || 'late', $1::text || 'late', $5, $3, $4, 0, 0)",
               {tag, kJan1 - kDay, tag + "s", w, kJan1 + 3 * kDay});
  // Must share no factor with 7919, the multiplier in the ids below. Then g * 7919 modulo the row
  // count hits each number once, and the ids are unique though shuffled.
  constexpr int kRows = 40000;
  // Inflows of 1 to 3 on four rows in seven stand against outflows of 1 to 4 on the other three,
  // which keeps stocks near zero. Creation times are whole minutes among 3000, so about 13 rows
  // share each second. That product is computed as bigint because 39999 * 104729 exceeds 32 bits.
  pool().query("INSERT INTO inventory_movements (id, product_id, warehouse_id, lot_serial, movement_type, quantity, "
               "unit_cost, ref_type, ref_id, created_at) "
               "SELECT $1::text || lpad(((g * 7919) % $5)::text, 6, '0'), ($2::text[])[g % 3 + 1], $3, "
               "CASE (g / 3) % 3 WHEN 0 THEN NULL WHEN 1 THEN 'A' ELSE 'B' END, "
               "CASE WHEN (g * 31) % 7 < 4 THEN 'in' ELSE 'out' END, "
               "CASE WHEN (g * 31) % 7 < 4 THEN 1 + g % 3 ELSE 1 + g % 4 END, 100 + g % 17, "
               "CASE g % 10 WHEN 0 THEN 'purchase' WHEN 1 THEN 'opening' ELSE NULL END, "
               "CASE g % 10 WHEN 0 THEN $1::text || CASE WHEN g % 20 = 0 THEN 'early' ELSE 'late' END END, "
               "$4 + (g::bigint * 104729 % 3000) * 60 FROM generate_series(0, $5 - 1) g",
               {tag + "m", products, w, kJan1, kRows});

  struct Figures {
    double quantity = 0, avg_cost = 0;
  };
  // The reference: the rows in business order as the database sorts them, replayed one by one.
  auto replayed = [&](std::int64_t cut) {
    std::map<std::string, std::map<std::string, stock::ReplayState>> positions;
    const auto date = stock::movement_effective_date_sql("m");
    for (auto row : pool().query("SELECT product_id, COALESCE(lot_serial, ''), movement_type, quantity, unit_cost "
                                 "FROM inventory_movements m WHERE warehouse_id = $1 AND " + date + " <= $2 ORDER BY " +
                                 date + ", movement_type = 'in' DESC, created_at, id",
                                 {w, cut})) {
      // State is kept per product and lot, since each lot carries its own running quantity and
      // average.
      auto& s = positions[row.str(0)][row.str(1)];
      s = stock::apply_cost_movement(row.str(2), s.quantity, s.avg_cost, row.f64(3), row.f64(4));
    }
    return positions;
  };
  // The first date ends 48 hours after the start, before the last of the movements' 50 hours and
  // before the late purchase. The second takes in both.
  for (const auto as_of : {kJan1 + kDay, kJan1 + 5 * kDay}) {
    SCOPED_TRACE(as_of);
    auto r = api("GET", "/api/stock-adjustments?on_hand_warehouse_id=" + w + "&as_of=" + std::to_string(as_of), "",
                 token());
    ASSERT_EQ(r.status, 200) << r.body;
    const auto body = parse_json(r.body);
    // Replays up to the cut the server reports, so both sides end at the same second.
    const auto expected = replayed(body.find("as_of")->as_i64());
    std::map<std::string, Figures> kept;
    std::map<std::string, std::map<std::string, Figures>> lots;
    for (const auto& [product, states] : expected) {
      Figures total;
      double positive_value = 0, positive_quantity = 0;
      for (const auto& [lot, s] : states) {
        // Rounding dust below 1e-9 counts as zero, so such a lot is not expected in the answer.
        const double q = std::fabs(s.quantity) < 1e-9 ? 0.0 : s.quantity;
        total.quantity += q;
        // Only lots above zero set the product's average, while negative ones still lower its
        // quantity: 4 @ 100 and -1 @ 500 give 3 @ 100.
        if (q > 0) {
          positive_value += s.avg_cost * q;
          positive_quantity += q;
        }
        // Negative lots are expected in the answer; only empty ones are left out.
        if (q != 0) lots[product][lot] = {q, s.avg_cost};
      }
      total.avg_cost = positive_quantity > 0 ? positive_value / positive_quantity : 0;
      // Products at or below zero in total are not expected, even when one of their lots still
      // holds stock.
      if (total.quantity > 1e-9) kept[product] = total;
    }
    // Without this the comparison could pass with nothing to compare.
    ASSERT_FALSE(kept.empty()) << "the data should leave some stock";
    const auto& rows = body.find("data")->as_array();
    ASSERT_EQ(rows.size(), kept.size());
    for (const auto& row : rows) {
      const auto id = str(row, "product_id");
      ASSERT_TRUE(kept.count(id)) << id;
      EXPECT_DOUBLE_EQ(num(row, "quantity"), kept[id].quantity) << id;
      EXPECT_DOUBLE_EQ(num(row, "avg_cost"), kept[id].avg_cost) << id;
      const auto& got = row.find("lots")->as_array();
      ASSERT_EQ(got.size(), lots[id].size()) << id;
      for (const auto& lot : got) {
        // The answer has null for unlotted stock, where the reference uses an empty string as the
        // key.
        const std::string code = lot.find("lot_serial")->is_null() ? "" : str(lot, "lot_serial");
        ASSERT_TRUE(lots[id].count(code)) << id << " " << code;
        EXPECT_DOUBLE_EQ(num(lot, "quantity"), lots[id][code].quantity) << id << " " << code;
        EXPECT_DOUBLE_EQ(num(lot, "avg_cost"), lots[id][code].avg_cost) << id << " " << code;
      }
    }
  }
}

// Inflows of one day that share their creation second are taken in id order, and a later second
// comes after an earlier one whatever the ids say; with the stock below zero before them, the
// first inflow that lifts it sets the average the next one builds on.
TEST(OnHand, EqualDatesFallBackToCreationTimeThenId) {
  const auto p = make_product("Đinh", "hộp");
  const auto w = make_warehouse(unique_name("Kho đinh "));
  const auto tag = unique_name("tie");
  struct M {
    std::string id, type;
    double quantity, cost;
    std::int64_t created_at;
  };
  // The day before: 5 out, to -5. The day itself: "b" at 200 and "a" at 100 in the same second,
  // so "a" lifts the stock to 0 and "b" alone sets the average; then "0" at 400 a second later,
  // though its id is the smallest.
  const std::int64_t day = kJan1 + 3 * kDay + 3600;
  // Listed in neither time nor id order. The rows have no document, so their creation time is also
  // their business date.
  const M moves[] = {{"0", "in", 5, 400, day + 1}, {"b", "in", 5, 200, day}, {"a", "in", 5, 100, day},
                     {"x", "out", 5, 0, day - kDay}};
  for (const auto& m : moves)
    pool().query("INSERT INTO inventory_movements (id, product_id, warehouse_id, movement_type, quantity, unit_cost, "
                 "created_at) VALUES ($1, $2, $3, $4, $5, $6, $7)",
                 {tag + m.id, p, w, m.type, m.quantity, m.cost, m.created_at});
  // The date is stretched to the end of its day, so the movement one second later is included.
  auto r = api("GET", "/api/stock-adjustments?on_hand_warehouse_id=" + w + "&as_of=" + std::to_string(day), "",
               token());
  ASSERT_EQ(r.status, 200) << r.body;
  const auto rows = parse_json(r.body).find("data")->as_array();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(num(rows[0], "quantity"), 10);
  // Other orders give other averages: "b" before "a" would end at 250, and "0" taken first by its
  // id would end at 150.
  EXPECT_EQ(num(rows[0], "avg_cost"), 300);  // (5 @ 200 + 5 @ 400) / 10
}

}  // namespace
}  // namespace korvani::test::stocktakes_test
