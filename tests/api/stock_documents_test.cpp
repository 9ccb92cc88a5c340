// Whole units, opening stocks, write-offs and the stock look-ups over real HTTP against the real
// database; after every save each touched position equals a replay of its ledger.
#include <gtest/gtest.h>

#include <cmath>
#include <atomic>
#include <thread>
#include <vector>

#include "api/stock_support.h"

namespace korvani::test::stock_documents_test {
namespace {

// Each test makes its own products and warehouses, books stock in through opening stocks, then
// posts, edits or deletes documents and compares status, message and remaining quantity with
// figures worked out by hand. The small body builders produce the JSON, and expect_replayed closes
// most scenarios by checking the position against its ledger. Period locks and the negative-stock
// setting are shared by the whole database, so a test that sets one takes it away again as soon as
// the requests that need it are done.
KORVANI_LIVE_SERVER();

constexpr std::int64_t kMarch1At0030 = 1740763800;  // 2025-03-01 00:30 +07:00, still February in UTC
constexpr std::int64_t kDay = 86400;
constexpr std::int64_t kD1 = 1893456000;  // 2030-01-01 (+07:00 offsets do not matter below)

HttpResult post_disposal(const std::string& body, const std::string& t = token()) {
  return api("POST", "/api/stock-disposals", body, t);
}

// The extra text is spliced in raw after the quantity, so it must start with a comma, and nothing
// is escaped. For instance line(p, 0.5, R"(,"unit":"Hộp")") adds a unit to the line.
std::string line(const std::string& product, double qty, const std::string& extra = "") {
  return R"({"product_id":")" + product + R"(","quantity":)" + num_text(qty) + extra + "}";
}

// Several lines are joined by the caller with commas, and an empty string gives an empty items
// array, which one refusal case relies on. The extra text lands at document level, after the
// array, and again needs its own leading comma.
std::string disposal_body(const std::string& warehouse, const std::string& lines, const std::string& extra = "") {
  return R"({"warehouse_id":")" + warehouse + R"(","items":[)" + lines + "]" + extra + "}";
}

// The rule is tried on the same quarter box before and after its entry is deleted, so the entry
// alone accounts for the change from refused to accepted.
TEST(WholeUnits, ListRefusalsAndTheRuleOnEveryDocument) {
  const std::string base = unique_name("Viên");
  // Blanks are put around both texts on purpose: the unit name must come back trimmed, while the
  // note keeps its blanks, as the listing check further down expects.
  auto created = api("POST", "/api/units-must-round", R"({"unit_name":"  )" + base + R"( ","note":" gạch "})", token());
  ASSERT_EQ(created.status, 200) << created.body;
  EXPECT_EQ(str(data_of(created), "unit_name"), base);
  const auto entry = str(data_of(created), "id");

  struct Case {
    std::string name, body;
    std::string error;
  };
  const Case refusals[] = {
      {"the same name", R"({"unit_name":")" + base + R"("})", "Đơn vị '" + base + "' đã tồn tại"},
      {"with blanks around", R"({"unit_name":" )" + base + R"(  "})", "Đơn vị '" + base + "' đã tồn tại"},
      {"blank", R"({"unit_name":"   "})", "Tên đơn vị không được để trống"},
  };
  for (const auto& c : refusals) {
    SCOPED_TRACE(c.name);
    auto r = api("POST", "/api/units-must-round", c.body, token());
    EXPECT_EQ(r.status, 400) << r.body;
    EXPECT_EQ(error_of(r), c.error);
  }
  // Stays false both when the entry is absent from the list and when its name or note differs, so
  // one check covers both.
  bool listed = false;
  const auto entries = data_of(api("GET", "/api/units-must-round", "", token()));
  for (const auto& row : entries.as_array())
    if (str(row, "id") == entry) listed = str(row, "unit_name") == base && str(row, "note") == " gạch ";
  EXPECT_TRUE(listed);

  // The product's base unit is the very name just entered in the list; that match is what puts its
  // quantities under the whole-unit rule.
  const auto p = make_product("Gạch thẻ", base);
  add_unit(p, "hộp", 10);
  const auto w1 = make_warehouse("Kho gạch 1"), w2 = make_warehouse("Kho gạch 2");
  opening(p, w1, 100, 1000);
  // A quarter of a box of 10 is 0.25 × 10 = 2.5 base units; the message prints it with a decimal
  // comma.
  const std::string fraction = "Số lượng quy về đơn vị cơ sở '" + base + "' bị lẻ (2,5) — đơn vị này bắt buộc làm tròn";
  // Blanks and capitals around the unit must still find the declared "hộp"; otherwise the request
  // would fail as an undeclared unit and not for the fraction.
  const std::string quarter_box = line(p, 0.25, R"(,"unit":" HỘP ")");
  // Kept as a lambda because the identical transfer is sent twice: refused while the rule stands,
  // accepted once it is gone.
  auto transfer = [&] {
    return api("POST", "/api/stock-transfers",
               R"({"from_warehouse_id":")" + w1 + R"(","to_warehouse_id":")" + w2 + R"(","items":[{"product_id":")" +
                   p + R"(","unit":"hộp","quantity":0.25}]})",
               token());
  };
  auto off = post_disposal(disposal_body(w1, quarter_box));
  EXPECT_EQ(off.status, 400);
  EXPECT_EQ(error_of(off), fraction);
  auto moved = transfer();
  EXPECT_EQ(moved.status, 400);
  EXPECT_EQ(error_of(moved), fraction);
  // An undeclared unit is refused everywhere, never booked 1:1.
  auto foreign = post_disposal(disposal_body(w1, line(p, 1, R"(,"unit":"thùng")")));
  EXPECT_EQ(foreign.status, 400);
  EXPECT_EQ(error_of(foreign), "Đơn vị 'thùng' không thuộc hàng '" + code_of(p) + " - Gạch thẻ'");
  auto foreign_opening = api("POST", "/api/opening-stocks",
                             R"({"product_id":")" + p + R"(","warehouse_id":")" + w2 +
                                 R"(","quantity":1,"unit_cost":1,"unit":"thùng"})",
                             token());
  EXPECT_EQ(foreign_opening.status, 400);
  // Neither refused write-off nor the refused transfer may have taken anything from the first
  // warehouse, so its opening 100 is intact.
  EXPECT_EQ(position(p, w1).quantity, 100);

  // Opening stocks are not held to whole units.
  opening(p, w2, 0.25, 1000, R"(,"unit":"hộp")");
  // The same 0.25 box that was refused on a write-off is booked here as 0.25 × 10 = 2.5, with the
  // rule still in force.
  EXPECT_DOUBLE_EQ(position(p, w2).quantity, 2.5);

  auto gone = api("DELETE", "/api/units-must-round/" + entry, "", token());
  EXPECT_EQ(gone.status, 200) << gone.body;
  // Deleting is not silently repeatable: once the entry is gone the same id answers 404.
  EXPECT_EQ(api("DELETE", "/api/units-must-round/" + entry, "", token()).status, 404);
  EXPECT_EQ(post_disposal(disposal_body(w1, quarter_box)).status, 200);
  EXPECT_EQ(transfer().status, 200);
  // The write-off and the transfer each take 2.5 out of the first warehouse: 100 − 2.5 − 2.5 = 95.
  EXPECT_DOUBLE_EQ(position(p, w1).quantity, 95);
  for (const auto& w : {w1, w2}) expect_replayed(p, w);
}

// Returns the row by value, since one caller passes a temporary list. When no row has the id the
// result is an empty value, which is why the hidden-cost check tests the find result before
// reading it.
json::Value first_row(const json::Value& list, const std::string& id) {
  for (const auto& row : list.as_array())
    if (str(row, "id") == id) return row;
  return {};
}

// Follows one position through a first save, an edit, a save by a clerk and a freeze, so each
// expected quantity depends on the step before it.
TEST(OpeningStock, UnitsCostsReSavesAndTheFirstClosedMonth) {
  const auto p = make_product("Sữa hộp", "cái");
  add_unit(p, "hộp", 12);
  const auto w = make_warehouse(unique_name("Kho sữa "));
  const auto id = opening(p, w, 10, 240000, R"(,"unit":" hộp ")");
  auto list = data_of(api("GET", "/api/opening-stocks?warehouse_id=" + w, "", token()));
  auto row = first_row(list, id);
  // Ten boxes of 12 are stored as 120 base units, and the cost entered per box is divided the same
  // way: 240000 / 12 = 20000 each.
  EXPECT_EQ(num(row, "quantity"), 120);
  EXPECT_EQ(num(row, "unit_cost"), 20000);
  // The unit was sent as " hộp " and must be stored in the product's own spelling, without the
  // blanks.
  EXPECT_EQ(str(row, "unit"), "hộp");
  EXPECT_EQ(num(row, "unit_factor"), 12);
  expect_replayed(p, w);

  // The same position again is the edit: same id, the movement replaced.
  EXPECT_EQ(opening(p, w, 8, 240000, R"(,"unit":"hộp")"), id);
  // 8 × 12 = 96. Had the second save been added to the first, this would read 216.
  EXPECT_EQ(position(p, w).quantity, 96);
  // Movements carry the opening stock's id in ref_id, so a count of one shows that the edit left
  // no second movement behind the right total.
  EXPECT_EQ(pool().query("SELECT COUNT(*) FROM inventory_movements WHERE ref_id = $1", {id})[0].i64(0), 1);
  // Without the finance right the stored cost stays, whatever is sent, and the list hides it.
  auto clerk = api("POST", "/api/opening-stocks",
                   R"({"product_id":")" + p + R"(","warehouse_id":")" + w + R"(","quantity":10,"unit_cost":1,"unit":"hộp"})",
                   clerk_token());
  ASSERT_EQ(clerk.status, 200) << clerk.body;
  EXPECT_EQ(str(data_of(clerk), "id"), id);
  // Read straight from the table because the clerk's own view hides the cost. The clerk sent 1 per
  // box, yet the stored 20000 per base unit must survive.
  EXPECT_EQ(pool().query("SELECT unit_cost FROM opening_stocks WHERE id = $1", {id})[0].f64(0), 20000);
  auto hidden = first_row(data_of(api("GET", "/api/opening-stocks?warehouse_id=" + w, "", clerk_token())), id);
  // The key must be present and null; a reply that dropped the field altogether would fail too.
  EXPECT_TRUE(hidden.find("unit_cost") && hidden.find("unit_cost")->is_null());
  expect_replayed(p, w);

  // A closed month at or after the first real movement freezes every opening stock.
  post_disposal(disposal_body(w, line(p, 1)));
  // The lock is for January 2099, later than the write-off just posted, so it counts as a closed
  // month after the first real movement. While the row exists it affects the whole database, so
  // both requests are sent first and the row is deleted before their results are examined.
  pool().query("INSERT INTO period_locks (id, period_year, period_month, locked_at) VALUES ('os_freeze', 2099, 1, 1)");
  auto frozen = api("POST", "/api/opening-stocks",
                    R"({"product_id":")" + p + R"(","warehouse_id":")" + w + R"(","quantity":1,"unit_cost":1})", token());
  auto frozen_delete = api("DELETE", "/api/opening-stocks/" + id, "", token());
  pool().query("DELETE FROM period_locks WHERE id = 'os_freeze'");
  EXPECT_EQ(frozen.status, 409);
  EXPECT_EQ(error_of(frozen).rfind("Đã khoá sổ tháng đầu tiên — ", 0), 0u) << frozen.body;
  EXPECT_EQ(frozen_delete.status, 409);
  // The clerk's save made 10 × 12 = 120 and the write-off took 1, leaving 119; the refused save
  // and the refused delete must not have moved it.
  EXPECT_EQ(position(p, w).quantity, 119);

  struct Case {
    std::string name, body;
    int status;
    std::string error;
  };
  // Unknown ids answer 404 here and bad figures 400. A write-off differs: an unknown product on
  // one of its lines is a 400.
  const Case refusals[] = {
      {"unknown product", R"({"product_id":"khong-co","warehouse_id":")" + w + R"(","quantity":1,"unit_cost":1})", 404,
       "Không tìm thấy mặt hàng"},
      {"unknown warehouse", R"({"product_id":")" + p + R"(","warehouse_id":"khong-co","quantity":1,"unit_cost":1})", 404,
       "Không tìm thấy kho"},
      {"negative quantity", R"({"product_id":")" + p + R"(","warehouse_id":")" + w + R"(","quantity":-1,"unit_cost":1})",
       400, "Số lượng tồn đầu kỳ không được âm"},
      {"negative cost", R"({"product_id":")" + p + R"(","warehouse_id":")" + w + R"(","quantity":1,"unit_cost":-1})",
       400, "Giá vốn tồn đầu kỳ không được âm"},
  };
  for (const auto& c : refusals) {
    SCOPED_TRACE(c.name);
    auto r = api("POST", "/api/opening-stocks", c.body, token());
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(error_of(r), c.error);
  }
}

// Stock that a later document has used can't simply be withdrawn: the delete is tried with
// negative stock forbidden, then with it allowed.
TEST(OpeningStock, DeleteBelowALaterWriteOffAndConsumption) {
  const auto p = make_product("Bột giặt", "gói");
  const auto w = make_warehouse(unique_name("Kho bột "));
  const auto id = opening(p, w, 120, 50);
  auto off = post_disposal(disposal_body(w, line(p, 50), R"(,"disposal_date":)" + std::to_string(kD1)));
  ASSERT_EQ(off.status, 200) << off.body;
  const auto off_no = str(data_of(off), "disposal_no");

  auto consumption = data_of(api("GET", "/api/opening-stocks/" + id + "/consumption", "", token()));
  EXPECT_TRUE(consumption.find("consumed")->as_bool());
  // There is one product in one warehouse without lots, so the first key is the only one of
  // interest: 120 came in, 50 were used, and the user is the write-off. This is a reference into
  // consumption, which has to stay alive while it is read.
  const auto& key = consumption.find("keys")->as_array().at(0);
  EXPECT_EQ(num(key, "inbound_base"), 120);
  EXPECT_EQ(num(key, "consumed_base"), 50);
  EXPECT_EQ(str(key.find("consumers")->as_array().at(0), "no"), off_no);
  EXPECT_EQ(num(consumption.find("lines")->as_array().at(0), "consumed_base"), 50);

  auto blocked = api("DELETE", "/api/opening-stocks/" + id, "", token());
  EXPECT_EQ(blocked.status, 409);
  auto body = parse_json(blocked.body);
  // The refusal carries a fixed code and the blocking documents besides its text, and must name
  // the same write-off that the consumption look-up reported.
  EXPECT_EQ(str(body, "code"), "blocked_by_docs");
  EXPECT_EQ(error_of(blocked).rfind("Không thể xoá tồn đầu kỳ: ", 0), 0u) << blocked.body;
  ASSERT_TRUE(body.find("refs") && body.find("refs")->size() == 1) << blocked.body;
  EXPECT_EQ(str(body.find("refs")->as_array()[0], "no"), off_no);
  // 120 − 50 = 70, so the blocked delete left the stock as it was.
  EXPECT_EQ(position(p, w).quantity, 70);

  // The setting applies to every document in the database, so it is cleared right after the one
  // delete that needs it, before any result is checked.
  set_setting("allow_negative_stock", "true");
  auto allowed = api("DELETE", "/api/opening-stocks/" + id, "", token());
  set_setting("allow_negative_stock", std::nullopt);
  EXPECT_EQ(allowed.status, 200) << allowed.body;
  // Taking the 120 back out of 70 leaves −50, which is the write-off standing alone in the ledger.
  EXPECT_EQ(position(p, w).quantity, -50);
  expect_replayed(p, w);
  EXPECT_EQ(api("DELETE", "/api/opening-stocks/" + id, "", token()).status, 404);
}

// Ten bottles are used up exactly: the refusals take none, then 4, then half a box of 12, which is
// 6. A refusal that booked anything would upset all the later figures.
TEST(WriteOff, RefusalsCostNumberingAndTheEnteredUnit) {
  const auto p = make_product("Nước mắm", "chai");
  add_unit(p, "hộp", 12);
  const auto w = make_warehouse(unique_name("Kho mắm "));
  opening(p, w, 10, 100);
  const std::string code = code_of(p);
  struct Case {
    std::string name, body;
    int status;
    std::string error;
  };
  // The second case breaks two rules at once, a zero quantity and no warehouse, and so fixes which
  // is reported first. In the last case each line of 6 would fit into the stock of 10; only their
  // sum of 12 does not, so lines of one position must be added up before the check. The warehouse
  // name is read back because it was generated.
  const Case refusals[] = {
      {"no lines", disposal_body(w, ""), 400, "Phiếu xuất huỷ phải có ít nhất 1 dòng"},
      {"zero, before a missing warehouse", R"({"items":[)" + line(p, 1) + "," + line(p, 0) + "]}", 400,
       "Số lượng xuất huỷ mỗi dòng phải lớn hơn 0"},
      {"no warehouse", R"({"warehouse_id":"  ","items":[)" + line(p, 1) + "]}", 400, "Thiếu kho cho một dòng xuất huỷ"},
      {"unknown warehouse", disposal_body("khong-co", line(p, 1)), 404, "Không tìm thấy kho"},
      {"unknown product", disposal_body(w, line("khong-co", 1)), 400, "Sản phẩm trên phiếu xuất huỷ không tồn tại"},
      {"two lines of one position", disposal_body(w, line(p, 6) + "," + line(p, 6)), 400,
       "Kho " + pool().query("SELECT name FROM warehouses WHERE id = $1", {w})[0].str(0) + " không đủ tồn hàng " +
           code + " – Nước mắm (còn 10 chai, xuất 12 chai). Bật 'Cho phép tồn kho âm' trong Cài đặt nếu muốn."},
  };
  for (const auto& c : refusals) {
    SCOPED_TRACE(c.name);
    auto r = post_disposal(c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(error_of(r), c.error);
  }
  // The single movement is the opening stock, so no refused body left a partial booking.
  EXPECT_EQ(pool().query("SELECT COUNT(*) FROM inventory_movements WHERE product_id = $1", {p})[0].i64(0), 1);

  // Dated 00:30 on 1 March at +07:00: judged in March, numbered in February (its UTC month).
  const std::string dated_body =
      disposal_body(w, line(p, 4), R"(,"disposal_date":)" + std::to_string(kMarch1At0030));
  // The very same body is sent with March locked and again after the lock is removed, so the lock
  // is the only reason for the first refusal.
  pool().query("INSERT INTO period_locks (id, period_year, period_month, locked_at) VALUES ('xh_march', 2025, 3, 1)");
  auto closed = post_disposal(dated_body);
  pool().query("DELETE FROM period_locks WHERE id = 'xh_march'");
  EXPECT_EQ(closed.status, 400);
  EXPECT_EQ(error_of(closed).rfind("Kỳ 03/2025 đã khoá sổ", 0), 0u) << closed.body;
  auto four = post_disposal(dated_body);
  ASSERT_EQ(four.status, 200) << four.body;
  // 4 bottles at the opening cost of 100 each.
  EXPECT_EQ(num(data_of(four), "total_cost"), 400);
  EXPECT_EQ(str(data_of(four), "disposal_no").rfind("XH-202502-", 0), 0u) << four.body;
  expect_replayed(p, w);

  // Half a box shows as half a box, 6 bottles underneath; the clerk sees no cost.
  auto half = post_disposal(disposal_body(w, line(p, 0.5, R"(,"unit":"Hộp")")), clerk_token());
  ASSERT_EQ(half.status, 200) << half.body;
  // The clerk may post the write-off, but even the reply to the clerk's own save has its cost set
  // to null.
  EXPECT_TRUE(data_of(half).find("total_cost")->is_null());
  const auto half_id = str(data_of(half), "id");
  auto detail = data_of(api("GET", "/api/stock-disposals/" + half_id, "", token()));
  const auto& item = detail.find("items")->as_array().at(0);
  // The line was entered as "Hộp" and comes back in the product's spelling.
  EXPECT_EQ(str(item, "unit"), "hộp");
  EXPECT_EQ(num(item, "quantity"), 0.5);
  EXPECT_EQ(num(item, "base_quantity"), 6);
  EXPECT_EQ(num(item, "unit_factor"), 12);
  // The cost is shown for the entered unit: 12 × 100 = 1200 a box. The total agrees either way,
  // 0.5 × 1200 or 6 × 100 = 600.
  EXPECT_EQ(num(item, "unit_cost"), 1200);
  EXPECT_EQ(num(detail, "total_cost"), 600);
  auto hidden = data_of(api("GET", "/api/stock-disposals/" + half_id, "", clerk_token()));
  EXPECT_TRUE(hidden.find("total_cost")->is_null());
  EXPECT_TRUE(hidden.find("items")->as_array().at(0).find("line_cost")->is_null());
  // 10 − 4 − 6 = 0, so the write-off could take the last bottle without negative stock being
  // allowed.
  EXPECT_EQ(position(p, w).quantity, 0);
  expect_replayed(p, w);

  // The delete puts stock back; a second delete finds nothing.
  EXPECT_EQ(api("DELETE", "/api/stock-disposals/" + half_id, "", token()).status, 200);
  EXPECT_EQ(position(p, w).quantity, 6);
  expect_replayed(p, w);
  auto again = api("DELETE", "/api/stock-disposals/" + half_id, "", token());
  EXPECT_EQ(again.status, 404);
  EXPECT_EQ(error_of(again), "Không tìm thấy phiếu xuất huỷ");
}

// Stock has to hold on each day in between and not just at the end. The write-off X is edited with
// an old stamp, with a missing field, to an earlier date and at last validly.
TEST(WriteOff, EditVersionsAndALaterOutflowUncovered) {
  const auto p = make_product("Dầu ăn", "chai");
  const auto w = make_warehouse(unique_name("Kho dầu "));
  const auto w2 = make_warehouse(unique_name("Kho dầu phụ "));
  opening(p, w, 10, 100);
  opening(p, w2, 5, 100);
  // Y takes all ten on day 2; a transfer brings five on day 3; X takes three on day 4.
  auto y = post_disposal(disposal_body(w, line(p, 10), R"(,"disposal_date":)" + std::to_string(kD1 + 2 * kDay)));
  ASSERT_EQ(y.status, 200) << y.body;
  // The empty unit stands for the base unit. With this transfer the first warehouse runs 10, 0 on
  // day 2, 5 on day 3 and 2 on day 4.
  auto t = api("POST", "/api/stock-transfers",
               R"({"transfer_date":)" + std::to_string(kD1 + 3 * kDay) + R"(,"from_warehouse_id":")" + w2 +
                   R"(","to_warehouse_id":")" + w + R"(","items":[{"product_id":")" + p + R"(","unit":"","quantity":5}]})",
               token());
  ASSERT_EQ(t.status, 200) << t.body;
  auto x = post_disposal(disposal_body(w, line(p, 3), R"(,"disposal_date":)" + std::to_string(kD1 + 4 * kDay)));
  ASSERT_EQ(x.status, 200) << x.body;
  const auto x_id = str(data_of(x), "id");
  const auto x_no = str(data_of(x), "disposal_no");
  // The updated_at value serves as the version: an edit sends back the one it read, and a
  // different one is refused as changed by somebody else.
  const auto stamp = data_of(api("GET", "/api/stock-disposals/" + x_id, "", token())).find("updated_at")->as_i64();

  auto put = [&](const std::string& body) { return api("PUT", "/api/stock-disposals/" + x_id, body, token()); };
  auto stale = put(disposal_body(w, line(p, 3), R"(,"expected_updated_at":)" + std::to_string(stamp - 1)));
  EXPECT_EQ(stale.status, 409);
  EXPECT_EQ(error_of(stale), "Phiếu " + x_no + " đã được người khác sửa — tải lại phiếu rồi sửa lại.");
  // Without the items field the body can't be read as a write-off at all, which gives a 400 with
  // the reader's message and not one of the business refusals.
  auto unreadable = put(R"({"warehouse_id":")" + w + R"("})");
  EXPECT_EQ(unreadable.status, 400);
  EXPECT_EQ(error_of(unreadable), "Dữ liệu phiếu xuất huỷ không hợp lệ: missing field `items`");

  // Moved before Y, X leaves Y short on day 2 although today's stock would cover it.
  auto early = put(disposal_body(w, line(p, 3), R"(,"disposal_date":)" + std::to_string(kD1 + kDay) +
                                                     R"(,"expected_updated_at":)" + std::to_string(stamp)));
  // In date order, 10 − 3 leaves 7 on day 1, and Y's ten on day 2 would bring it to −3, although
  // the closing figure would still be 2.
  EXPECT_EQ(early.status, 409);
  EXPECT_EQ(str(parse_json(early.body), "code"), "blocked_by_docs");
  EXPECT_EQ(error_of(early).rfind("Không thể sửa phiếu xuất huỷ: ", 0), 0u) << early.body;
  // The document named is Y, the one left short, and not the X being edited.
  EXPECT_EQ(str(parse_json(early.body).find("refs")->as_array().at(0), "no"), str(data_of(y), "disposal_no"));
  EXPECT_EQ(position(p, w).quantity, 2);

  // The first stamp still works because the refused edits changed nothing. Only 2 are on hand, yet
  // 5 can go out, since the edit gives back X's own 3 first.
  auto fine = put(disposal_body(w, line(p, 5), R"(,"expected_updated_at":)" + std::to_string(stamp)));
  ASSERT_EQ(fine.status, 200) << fine.body;
  EXPECT_EQ(str(data_of(fine), "disposal_no"), x_no);
  EXPECT_EQ(position(p, w).quantity, 0);
  auto edited = data_of(api("GET", "/api/stock-disposals/" + x_id, "", token()));
  // No date was sent with this edit, so the write-off keeps its day 4.
  EXPECT_EQ(edited.find("disposal_date")->as_i64(), kD1 + 4 * kDay);
  // The stamp has to grow with each save, or a second editor holding the old one would not be
  // noticed.
  EXPECT_GT(edited.find("updated_at")->as_i64(), stamp);
  for (const auto& wh : {w, w2}) expect_replayed(p, wh);
}

// The totals are exact and no warehouse filter is sent, so other write-offs in the database must
// not match these searches.
TEST(WriteOff, ListPagingAndSearch) {
  const auto p = make_product("Xà phòng", "bánh");
  const auto w = make_warehouse(unique_name("Kho Đà Lạt "));
  opening(p, w, 100, 10);
  for (int i = 0; i < 3; ++i)
    post_disposal(disposal_body(w, line(p, 1), R"(,"reason":"Hỏng do ẩm","disposal_date":)" +
                                                   std::to_string(kD1 + i * kDay)));
  auto list = [&](const std::string& q, const std::string& t = token()) {
    auto r = api("GET", "/api/stock-disposals?" + q, "", t);
    EXPECT_EQ(r.status, 200) << r.body;
    return parse_json(r.body);
  };
  // The reason is found without its accents. Both ends of the range count, so days one and two
  // match and day three does not, and the newest comes first.
  auto found = list("search=hong%20do%20am&from=" + std::to_string(kD1) + "&to=" + std::to_string(kD1 + kDay));
  EXPECT_EQ(found.find("total")->as_i64(), 2);
  EXPECT_EQ(found.find("data")->as_array().at(0).find("disposal_date")->as_i64(), kD1 + kDay);
  struct Case {
    std::string query;
    std::int64_t limit, rows;
  };
  const std::string q = "q=da%20lat";
  // A limit of zero or below becomes 0 and a large one is cut to 200. Page 2 of size 2 holds the
  // one row left over from 3. When page and offset are both sent, page wins: offset 2 would leave
  // one row, but two are expected. The largest 64-bit page number would overflow when multiplied
  // by the limit, and must give an empty page.
  const Case cases[] = {{q, 50, 3}, {q + "&limit=0", 0, 0}, {q + "&limit=-4", 0, 0}, {q + "&limit=1000", 200, 3},
                        {q + "&limit=2&page=2", 2, 1}, {q + "&limit=2&offset=2&page=1", 2, 2},
                        {q + "&limit=2&page=9223372036854775807", 2, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    auto v = list(c.query);
    // The total counts the matches before paging, so it stays 3 even where no rows are returned.
    EXPECT_EQ(v.find("total")->as_i64(), 3);
    EXPECT_EQ(v.find("limit")->as_i64(), c.limit);
    EXPECT_EQ(static_cast<std::int64_t>(v.find("data")->size()), c.rows);
  }
  EXPECT_TRUE(list(q, clerk_token()).find("data")->as_array().at(0).find("total_cost")->is_null());
}

// Either write-off of 6 fits into 10 but both together need 12, so the second must see what the
// first has booked and not a balance read earlier.
TEST(WriteOff, TwoAtOnceAgainstTheSameStock) {
  const auto p = make_product("Bia lon", "lon");
  const auto w = make_warehouse(unique_name("Kho bia "));
  opening(p, w, 10, 100);
  // Both threads add to this counter, hence the atomic; it and the other locals are captured by
  // reference, so the threads are joined before any of them is read or goes out of scope.
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i)
    threads.emplace_back([&] {
      if (post_disposal(disposal_body(w, line(p, 6))).status == 200) ++ok;
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(ok.load(), 1);
  EXPECT_EQ(position(p, w).quantity, 4);
  expect_replayed(p, w);
}

// Either request may win, so their statuses are not checked. What must hold in both orders is that
// stock and ledger agree in both warehouses, since the edit moves the write-off from one to the
// other.
TEST(WriteOff, AnEditRacingItsDelete) {
  const auto p = make_product("Nước suối", "chai");
  const auto w = make_warehouse(unique_name("Kho nước "));
  const auto w2 = make_warehouse(unique_name("Kho nước 2 "));
  opening(p, w, 50, 100);
  opening(p, w2, 50, 100);
  // Repeated to give the two requests more chances to interleave. Fifty in each warehouse is
  // plenty for five rounds of 2 or 3, so a shortage never decides the outcome.
  for (int round = 0; round < 5; ++round) {
    auto x = post_disposal(disposal_body(w, line(p, 2)));
    const auto id = str(data_of(x), "id");
    std::thread edit([&] { api("PUT", "/api/stock-disposals/" + id, disposal_body(w2, line(p, 3)), token()); });
    std::thread remove([&] { api("DELETE", "/api/stock-disposals/" + id, "", token()); });
    // Both threads hold references to this round's id and must end before the round does; the
    // replay is also meaningful only once neither is still writing.
    edit.join();
    remove.join();
    for (const auto& wh : {w, w2}) expect_replayed(p, wh);
  }
}

TEST(StockLookups, LotsAndOnHand) {
  const auto p = make_product("Thuốc", "vỉ");
  const auto q = make_product("Bông", "gói");
  const auto w = make_warehouse(unique_name("Kho thuốc "));
  // The lots are booked out of order on purpose, and L2 and L0 share an expiry, so the expected
  // order can't come from the order of entry.
  opening(p, w, 5, 100, R"(,"lot_serial":" L2 ","expires_at":10)");
  opening(p, w, 15, 200, R"(,"lot_serial":"L3")");
  opening(p, w, 1, 300, R"(,"lot_serial":"L1","expires_at":5)");
  opening(p, w, 1.234567, 1.234567, R"(,"lot_serial":"L0","expires_at":10)");
  opening(q, w, 0, 10);
  auto lots = data_of(api("GET", "/api/inventory/lots?product_id=" + p + "&warehouse_id=" + w, "", token()));
  std::vector<std::string> order;
  for (const auto& l : lots.as_array()) order.push_back(l.find("lot_serial")->as_string());
  EXPECT_EQ(order, (std::vector<std::string>{"L1", "L0", "L2", "L3"}));  // by expiry, then lot, undated last
  // 1.234567 is kept to four decimals.
  EXPECT_EQ(num(lots.as_array().at(1), "quantity"), 1.2346);
  auto on_hand = data_of(api("GET", "/api/inventory/on-hand?warehouse_id=" + w, "", token()));
  ASSERT_EQ(on_hand.size(), 1u) << "a product without stock is not listed";
  // 5 + 15 + 1 + 1.2346 over the four lots; compared with a tolerance because it is a sum of
  // fractions.
  EXPECT_NEAR(num(on_hand.as_array()[0], "quantity"), 22.2346, 1e-9);

  const auto r = make_product("Gạc", "gói");
  opening(r, w, 5, 100, R"(,"lot_serial":"A")");
  opening(r, w, 15, 200, R"(,"lot_serial":"B")");
  on_hand = data_of(api("GET", "/api/inventory/on-hand?warehouse_id=" + w, "", token()));
  json::Value gac;
  for (const auto& row : on_hand.as_array())
    if (str(row, "product_id") == r) gac = row;
  EXPECT_EQ(num(gac, "quantity"), 20);
  // Weighted by quantity over the lots: (5 × 100 + 15 × 200) / 20 = 175, where a plain mean would
  // give 150.
  EXPECT_EQ(num(gac, "avg_cost"), 175);

  // A lot driven below zero never bends the cost: +10 @ 100 with -9 @ 500 shows 100.
  const auto s = make_product("Kim", "hộp");
  opening(s, w, 10, 100, R"(,"lot_serial":"A")");
  // Written directly to the table because an opening stock refuses a negative quantity. No
  // movement stands behind this row, so the position is not compared with a replay. Plain
  // weighting would give (10 × 100 − 9 × 500) / 1 = −3500.
  pool().query("INSERT INTO inventory (id, product_id, warehouse_id, lot_serial, quantity, avg_cost) VALUES ('neg_' "
               "|| $1, $1, $2, 'B', -9, 500)",
               {s, w});
  on_hand = data_of(api("GET", "/api/inventory/on-hand?warehouse_id=" + w, "", token()));
  for (const auto& row : on_hand.as_array())
    if (str(row, "product_id") == s) {
      EXPECT_EQ(num(row, "quantity"), 1);
      EXPECT_EQ(num(row, "avg_cost"), 100);
    }

  // A missing or empty product or warehouse gives an empty list and not an error. The last path is
  // wrapped in std::string because all the elements of a braced list in a range-for must have one
  // type.
  for (const auto& path : {"/api/inventory/lots?product_id=" + p, "/api/inventory/lots?warehouse_id=" + w +
                                                                         "&product_id=", std::string("/api/inventory/on-hand")})
    EXPECT_EQ(data_of(api("GET", path, "", token())).size(), 0u) << path;
  // Both look-ups still list the stock for a clerk, with the average cost set to null.
  auto clerk = data_of(api("GET", "/api/inventory/lots?product_id=" + p + "&warehouse_id=" + w, "", clerk_token()));
  EXPECT_TRUE(clerk.as_array().at(0).find("avg_cost")->is_null());
  EXPECT_TRUE(data_of(api("GET", "/api/inventory/on-hand?warehouse_id=" + w, "", clerk_token()))
                  .as_array()
                  .at(0)
                  .find("avg_cost")
                  ->is_null());
}

}  // namespace
}  // namespace korvani::test::stock_documents_test
