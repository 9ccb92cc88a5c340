// Quotations over real HTTP against the real database: their money, numbers, list and
// statuses at UTC+07:00, the edit of optional fields, deletion, and the conversion into a sale
// order at the quoted prices, once, with lots chosen on the way.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "api/sales_support.h"
#include "server/db/pool.h"
#include "server/ids.h"
#include "server/time.h"

namespace korvani::test::quotations_test {
using selling::buy;
using selling::customer;
using selling::item;
using selling::kD1;
using selling::kDay;
using selling::order;
namespace {

// The arguments go straight to the sales helper `item`, so a quotation line is sent in the same
// JSON shape as a sale line. `extra` is raw JSON text for further fields and starts with its own
// comma, as in `,"vat_pct":10`.
std::string quote_line(const std::string& product, const std::string& unit, double qty, double price,
                       const std::string& extra = "") {
  return item(product, unit, qty, price, extra);
}

// Customer and lines are pasted in unescaped, so callers pass plain ids and ready-made JSON. An
// empty `lines` gives `"items":[]`, which the refusal cases use; `extra` again brings its leading
// comma.
std::string quotation_body(const std::string& cust, const std::string& lines, const std::string& extra = "") {
  return R"({"customer_id":")" + cust + R"(","items":[)" + lines + "]" + extra + "}";
}

// A refusal fails the test here but does not stop it. The tests take only the id and quote number
// from this answer and read money and status back through `detail`, so they check what was stored.
json::Value create(const std::string& body) {
  auto r = api("POST", "/api/quotations", body, token());
  EXPECT_EQ(r.status, 200) << r.body;
  return data_of(r);
}

// The HTTP status is not checked here, so a failed read shows up only in the caller's field
// checks.
json::Value detail(const std::string& id) { return data_of(api("GET", "/api/quotations/" + id, "", token())); }

// Returns the whole HTTP result, unlike `create`, because many callers expect a refusal and need
// its status and body. With no body, the conversion has to rely on what the quotation itself
// holds.
HttpResult convert(const std::string& id, const std::string& body = "") {
  return api("POST", "/api/quotations/" + id + "/convert", body, token());
}

TEST(Quotations, MoneyNumbersAndRefusals) {
  const auto p = make_product("Quạt", "cái");
  const auto c = customer(unique_name("Khách quạt "));
  const auto stopped = customer(unique_name("Khách nghỉ "), 0, 0, false, false);
  // 1,000 less 95 is 905; VAT 10 % of it is 90.5, rounded away from zero.
  const auto early_feb = kD1 + 31 * kDay - 3600;  // 00:00 on 1 February at UTC+07:00
  const auto made = create(quotation_body(c, quote_line(p, "", 1, 1000, R"(,"discount_amount":95,"vat_pct":10)"),
                                          R"(,"quote_date":)" + std::to_string(early_feb)));
  // `rfind` with position 0 can match only at the start, so this is a prefix test; the rest of the
  // number is left open.
  EXPECT_EQ(str(made, "quote_no").rfind("BG-203001-", 0), 0u) << str(made, "quote_no");
  const auto q = detail(str(made, "id"));
  EXPECT_EQ(num(q, "subtotal"), 1000);
  EXPECT_EQ(num(q, "discount_total"), 95);
  EXPECT_EQ(num(q, "vat_total"), 91);
  // 1,000 - 95 + 91 = 996: the total is built from the VAT already rounded to 91, not from 90.5.
  EXPECT_EQ(num(q, "total"), 996);
  EXPECT_EQ(str(q, "status"), "open");
  EXPECT_TRUE(q.find("valid_until")->is_null());
  const auto& line = q.find("items")->as_array().at(0);
  EXPECT_EQ(str(line, "unit"), "cái");  // a blank unit is the product's own
  EXPECT_EQ(num(line, "vat_amount"), 91);
  EXPECT_EQ(num(line, "line_total"), 996);
  EXPECT_EQ(str(line, "product_code"), code_of(p));

  struct Case {
    std::string name, body;
    int status;
    std::string error;
  };
  // Each body is refused for the one message given, and some show which check comes first. "no
  // lines" also names an unknown customer, yet the missing lines are reported. A product of a
  // single space counts as not chosen, and a price as small as -0.01 is already negative. "hộp"
  // fails because this product was made with "cái" as its unit.
  const Case cases[] = {
      {"no lines", quotation_body("khong-co", ""), 400, "Báo giá phải có ít nhất 1 dòng"},
      {"products before quantities",
       quotation_body(c, quote_line(" ", "", 1, 1) + "," + quote_line(p, "", 0, 1)), 400,
       "Mỗi dòng báo giá phải chọn hàng hoá"},
      {"quantity", quotation_body(c, quote_line(p, "", 0, 1)), 400, "Số lượng mỗi dòng báo giá phải lớn hơn 0"},
      {"price", quotation_body(c, quote_line(p, "", 1, -0.01)), 400, "Đơn giá báo giá không được âm"},
      {"vat", quotation_body(c, quote_line(p, "", 1, 1, R"(,"vat_pct":-5)")), 400, "Dòng 1: %VAT phải từ 0 đến 100"},
      {"discount pct", quotation_body(c, quote_line(p, "", 1, 1, R"(,"discount_pct":120)")), 400,
       "Dòng 1: %chiết khấu phải từ 0 đến 100"},
      {"discount amount", quotation_body(c, quote_line(p, "", 1, 1, R"(,"discount_amount":-1)")), 400,
       "Dòng 1: tiền chiết khấu không được âm"},
      {"unknown customer", quotation_body("khong-co", quote_line(p, "", 1, 1)), 404,
       "Khách hàng không tồn tại hoặc đã ngừng giao dịch"},
      {"inactive customer", quotation_body(stopped, quote_line(p, "", 1, 1)), 404,
       "Khách hàng không tồn tại hoặc đã ngừng giao dịch"},
      {"unknown employee", quotation_body(c, quote_line(p, "", 1, 1), R"(,"employee_id":"khong-co")"), 400,
       "Nhân viên không tồn tại"},
      {"unknown product", quotation_body(c, quote_line("khong-co", "", 1, 1)), 404, "Không tìm thấy mặt hàng"},
      {"undeclared unit", quotation_body(c, quote_line(p, "hộp", 1, 1)), 400,
       "Đơn vị 'hộp' không thuộc hàng '" + code_of(p) + " - Quạt'"},
  };
  // A lambda, so that the table is counted afresh at each call. `stored` is taken after the one
  // good quotation above and is the figure to return to once all the refusals are done.
  const auto count = [] { return pool().query("SELECT COUNT(*) FROM quotations")[0].i64(0); };
  const auto stored = count();
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    auto r = api("POST", "/api/quotations", k.body, token());
    EXPECT_EQ(r.status, k.status) << r.body;
    EXPECT_EQ(error_of(r), k.error);
  }
  // Stands apart from the table because only its status is checked, not its message.
  auto unknown_warehouse = api("POST", "/api/quotations",
                               quotation_body(c, quote_line(p, "", 1, 1), R"(,"warehouse_id":"khong-co")"), token());
  EXPECT_EQ(unknown_warehouse.status, 400) << unknown_warehouse.body;
  // None of the refused bodies may leave a row behind, so a quotation must be checked in full
  // before it is kept, or be undone as a whole.
  EXPECT_EQ(count(), stored);
  // Blank salesperson and warehouse are none.
  const auto blank = create(quotation_body(c, quote_line(p, "", 1, 1), R"(,"employee_id":" ","warehouse_id":"")"));
  EXPECT_TRUE(detail(str(blank, "id")).find("employee_id")->is_null());
  EXPECT_TRUE(detail(str(blank, "id")).find("warehouse_id")->is_null());
}

TEST(Quotations, ListPagingAndStatusByLocalDay) {
  const auto p = make_product("Tivi", "cái");
  const std::string name = unique_name("Khách danh sách ");
  const auto c = customer(name);
  const auto now = unix_now();
  // Status depends on the local day, so both edges are built from the start of today rather than
  // from the current second.
  const auto today = business_day_start(now);
  // The first second of today has already passed when the status is read, yet the quotation is
  // still open: it stays valid through the whole local day that `valid_until` falls in.
  const auto open_today = str(create(quotation_body(c, quote_line(p, "", 1, 1),
                                                    R"(,"valid_until":)" + std::to_string(today))),
                              "id");
  // One second earlier belongs to yesterday, and that is enough to expire it.
  const auto ended = str(create(quotation_body(c, quote_line(p, "", 1, 1),
                                               R"(,"valid_until":)" + std::to_string(today - 1))),
                         "id");
  const auto forever = str(create(quotation_body(c, quote_line(p, "", 1, 1))), "id");
  EXPECT_EQ(str(detail(open_today), "status"), "open");
  EXPECT_EQ(str(detail(ended), "status"), "expired");
  // Searching by the customer id narrows the list to this test's three quotations, whatever other
  // tests have stored. Each row becomes "id:status", so one comparison checks both which rows the
  // filter lets through and the status they show. A failed request yields an empty list.
  auto ids = [&](const std::string& query) {
    auto r = api("GET", "/api/quotations?search=" + c + query, "", token());
    EXPECT_EQ(r.status, 200) << r.body;
    std::vector<std::string> out;
    if (r.status != 200) return out;
    const auto rows = data_of(r);
    for (const auto& row : rows.as_array()) out.push_back(str(row, "id") + ":" + str(row, "status"));
    std::sort(out.begin(), out.end());
    return out;
  };
  // The ids are not known in advance, so the expected rows need the same sorting as the answer
  // before the two can be compared.
  auto sorted = [](std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
  };
  EXPECT_EQ(ids("&status=open"), sorted({open_today + ":open", forever + ":open"}));
  EXPECT_EQ(ids("&status=expired"), sorted({ended + ":expired"}));
  EXPECT_EQ(ids("").size(), 3u);

  struct Page {
    std::string query;
    double limit;
    std::size_t rows;
  };
  // Counts the whole table, as the requests below carry no search. The three quotations made above
  // keep it at 3 or more, so the unsigned `total - 2` cannot wrap round.
  const auto total = static_cast<std::size_t>(pool().query("SELECT COUNT(*) FROM quotations")[0].i64(0));
  // No limit means 50, 500 is cut to 200, and -3 becomes 0, which gives no rows but still reports
  // the total. Page 2 with limit 2 skips two rows: with 3 stored, one is left.
  for (const auto& page : {Page{"", 50, std::min<std::size_t>(50, total)}, Page{"?limit=500", 200, 0},
                           Page{"?limit=-3", 0, 0}, Page{"?limit=2&page=2", 2, std::min<std::size_t>(2, total - 2)}}) {
    SCOPED_TRACE(page.query);
    auto r = api("GET", "/api/quotations" + page.query, "", token());
    ASSERT_EQ(r.status, 200) << r.body;
    // The whole body is parsed, not just its data, because `limit` and `total` sit beside `data`.
    const auto body = parse_json(r.body);
    EXPECT_EQ(num(body, "limit"), page.limit);
    EXPECT_EQ(num(body, "total"), total);
    EXPECT_EQ(body.find("page"), nullptr);
    // The row count is not compared for the capped limit; there only `limit` and `total` matter.
    if (page.limit != 200) {
      EXPECT_EQ(body.find("data")->size(), page.rows);
    }
  }
}

TEST(Quotations, EditThreeStateFieldsAndVersion) {
  const auto p = make_product("Bàn", "cái");
  const auto c = customer(unique_name("Khách bàn "));
  const auto w = make_warehouse(unique_name("Kho bàn "));
  const auto made = create(quotation_body(c, quote_line(p, "", 2, 500),
                                          R"(,"note":"ghi chú","valid_until":)" + std::to_string(kD1) +
                                              R"(,"warehouse_id":")" + w + "\""));
  const auto id = str(made, "id");
  // The stamp works as the version of the quotation: an edit that sends it back as
  // `expected_updated_at` goes through only if it still matches.
  const auto stamp = static_cast<std::int64_t>(num(detail(id), "updated_at"));
  // Covers the three states of an optional field: a value sets it, null clears it, and a field
  // left out is kept. The employee id is sent with spaces round it and must be stored without
  // them, while the note keeps its spaces.
  auto edited = api("PUT", "/api/quotations/" + id,
                    R"({"employee_id":"  )" + owner().id + R"(  ","note":"  mới  ","valid_until":null,"expected_updated_at":)" +
                        std::to_string(stamp) + "}",
                    token());
  ASSERT_EQ(edited.status, 200) << edited.body;
  const auto first_stamp = static_cast<std::int64_t>(num(data_of(edited), "updated_at"));
  EXPECT_GT(first_stamp, stamp);
  auto q = detail(id);
  EXPECT_EQ(str(q, "employee_id"), owner().id);
  EXPECT_EQ(str(q, "note"), "  mới  ");
  EXPECT_TRUE(q.find("valid_until")->is_null());
  EXPECT_EQ(str(q, "warehouse_id"), w);  // not sent: kept
  EXPECT_EQ(num(q, "total"), 1000);      // no items: lines and money kept

  // Two saves in one second still move the stamp.
  auto second = api("PUT", "/api/quotations/" + id, R"({"note":"   ","warehouse_id":null})", token());
  ASSERT_EQ(second.status, 200) << second.body;
  EXPECT_EQ(num(data_of(second), "updated_at"), first_stamp + 1);
  // The second save sent no expected stamp and was accepted, so the version test applies only when
  // the caller asks for it.
  q = detail(id);
  // A note of spaces alone is stored as null, although spaces around real text are kept.
  EXPECT_TRUE(q.find("note")->is_null());
  EXPECT_TRUE(q.find("warehouse_id")->is_null());

  // A stamp of 1 cannot match, so the edit is a conflict. The message gives the time of the last
  // save, which is the bumped `first_stamp + 1`.
  auto stale = api("PUT", "/api/quotations/" + id, R"({"note":"x","expected_updated_at":1})", token());
  EXPECT_EQ(stale.status, 409);
  EXPECT_EQ(error_of(stale), "Báo giá " + str(made, "quote_no") + " đã được người khác sửa lúc " +
                                 format_local_datetime(first_stamp + 1) + " — tải lại rồi sửa lại.");
  // Sending items replaces the old lines and works the money out again: 3 x 1,000 = 3,000, less 10
  // % is 2,700, VAT 8 % of that is 216, total 2,916.
  auto relined = api("PUT", "/api/quotations/" + id,
                     R"({"items":[)" + quote_line(p, "", 3, 1000, R"(,"discount_pct":10,"vat_pct":8)") + "]}", token());
  ASSERT_EQ(relined.status, 200) << relined.body;
  q = detail(id);
  EXPECT_EQ(num(q, "subtotal"), 3000);
  EXPECT_EQ(num(q, "discount_total"), 300);
  EXPECT_EQ(num(q, "vat_total"), 216);
  EXPECT_EQ(num(q, "total"), 2916);
  // One line, not two: the new list takes the place of the old one instead of being added to it.
  EXPECT_EQ(q.find("items")->size(), 1u);
  for (const auto& [body, error] : std::vector<std::pair<std::string, std::string>>{
           {R"({"items":[]})", "Báo giá phải có ít nhất 1 dòng"},
           {R"({"employee_id":"khong-co"})", "Nhân viên không tồn tại"},
           {R"({"customer_id":"khong-co"})", "Khách hàng không tồn tại hoặc đã ngừng giao dịch"}}) {
    auto r = api("PUT", "/api/quotations/" + id, body, token());
    EXPECT_NE(r.status, 200) << body;
    EXPECT_EQ(error_of(r), error) << body;
  }
  auto missing = api("PUT", "/api/quotations/khong-co", R"({"note":"x"})", token());
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(error_of(missing), "Báo giá không tồn tại (có thể đã bị xoá)");
  // An unknown id is answered with 400 on deletion but 404 on an edit.
  auto unknown_delete = api("DELETE", "/api/quotations/khong-co", "", token());
  EXPECT_EQ(unknown_delete.status, 400);
  EXPECT_EQ(error_of(unknown_delete), "Không xoá được — báo giá đã chuyển thành đơn bán hoặc không tồn tại");
  auto deleted = api("DELETE", "/api/quotations/" + id, "", token());
  ASSERT_EQ(deleted.status, 200) << deleted.body;
  EXPECT_EQ(deleted.body, R"({"data":{"deleted":true}})");
  // Asked of the database directly, since the quotation can no longer be read through the API; its
  // lines must go with it.
  EXPECT_EQ(pool().query("SELECT COUNT(*) FROM quotation_items WHERE quotation_id = $1", {id})[0].i64(0), 0);
}

TEST(Quotations, ConversionOnceAtTheQuotedPrice) {
  const auto p = make_product("Loa", "cái");
  const auto c = customer(unique_name("Khách loa "));
  const auto w = make_warehouse(unique_name("Kho loa "));
  // The purchase price differs from the quoted 150,000, so the price checked on the order below
  // cannot have come from the purchase.
  buy(p, w, 20, 100000);
  // The last second of yesterday: the quotation is expired from the moment it is made. It also
  // names no warehouse, so conversion has two obstacles to clear in turn.
  const auto made = create(quotation_body(c, quote_line(p, "", 2, 150000),
                                          R"(,"valid_until":)" + std::to_string(business_day_start(unix_now()) - 1)));
  const auto id = str(made, "id");
  const auto quote_no = str(made, "quote_no");

  auto no_warehouse = convert(id, R"({"warehouse_id":"   "})");
  EXPECT_EQ(no_warehouse.status, 409) << no_warehouse.body;  // expiry is judged first
  // The `quotation_expired` code lets a client tell this refusal from other conflicts and repeat
  // the request with `confirm_expired`.
  auto asked = convert(id);
  EXPECT_EQ(asked.status, 409) << asked.body;
  EXPECT_EQ(str(parse_json(asked.body), "code"), "quotation_expired");
  EXPECT_NE(error_of(asked).find("Báo giá " + quote_no + " đã hết hạn (hiệu lực đến "), std::string::npos);
  // Confirming gets past the expiry, and only then is the missing warehouse reported.
  auto unplaced = convert(id, R"({"confirm_expired":true})");
  EXPECT_EQ(unplaced.status, 400);
  EXPECT_EQ(error_of(unplaced), "Cần chọn kho xuất hàng");

  // The warehouse sent with the conversion fills in for the one the quotation lacks.
  auto done = convert(id, R"({"confirm_expired":true,"warehouse_id":")" + w + "\"}");
  ASSERT_EQ(done.status, 200) << done.body;
  const auto sale_id = str(data_of(done), "sale_order_id");
  auto order = data_of(api("GET", "/api/sales/" + sale_id, "", token()));
  EXPECT_EQ(str(order, "order_no"), str(data_of(done), "order_no"));
  EXPECT_EQ(str(order, "note"), "Chuyển từ báo giá " + quote_no);
  EXPECT_EQ(num(order.find("items")->as_array().at(0), "unit_price"), 150000);
  EXPECT_EQ(num(order, "total"), 300000);
  auto q = detail(id);
  // Converted outranks expired: `valid_until` is still in the past.
  EXPECT_EQ(str(q, "status"), "converted");
  EXPECT_EQ(str(q, "converted_sale_id"), sale_id);
  expect_replayed(p, w);

  // Converted: conversion, edit (before its version test) and deletion name the order.
  for (const auto& r : {convert(id, R"({"confirm_expired":true})"),
                        api("PUT", "/api/quotations/" + id, R"({"note":"x","expected_updated_at":1})", token()),
                        api("DELETE", "/api/quotations/" + id, "", token())}) {
    // The edit's stale stamp would also give 409, so the status alone proves little; the code and
    // the reference to the order show which check answered.
    EXPECT_EQ(r.status, 409) << r.body;
    const auto body = parse_json(r.body);
    EXPECT_EQ(str(body, "code"), "blocked_by_docs");
    EXPECT_EQ(str(body.find("refs")->as_array().at(0), "doc_type"), "sale");
    EXPECT_EQ(str(body.find("refs")->as_array().at(0), "id"), sale_id);
  }
  // Deleting the order opens the quotation again.
  ASSERT_EQ(api("DELETE", "/api/sales/" + sale_id, "", token()).status, 200);
  q = detail(id);
  // With the link to the order gone, the status follows `valid_until` again, which is still
  // yesterday, hence expired and not open.
  EXPECT_EQ(str(q, "status"), "expired");
  EXPECT_TRUE(q.find("converted_sale_id")->is_null());
  expect_replayed(p, w);
}

TEST(Quotations, ConversionSplitsLinesOverLots) {
  const auto p = make_product("Thuốc", "hộp", true);
  const auto c = customer(unique_name("Khách thuốc "));
  const auto w = make_warehouse(unique_name("Kho thuốc "));
  buy(p, w, 10, 1000, "A");
  buy(p, w, 10, 2000, "B");
  const auto made = create(quotation_body(c, quote_line(p, "", 3, 5000, R"(,"discount_amount":1000)"),
                                          R"(,"warehouse_id":")" + w + "\""));
  const auto id = str(made, "id");
  struct Case {
    std::string name, body, error;
  };
  const std::string code = code_of(p);
  // `lots` is keyed by product id and `line_lots` by line, here by position from 0. A quantity
  // sent as text is refused like one that is not above 0. In the last case 1 + 2.001 is 3.001,
  // which differs from 3 even though the message shows both as 3.
  const Case cases[] = {
      {"no lot", "", "Báo giá " + str(made, "quote_no") + " có hàng theo dõi theo lô chưa chọn lô: " + code +
                         " - Thuốc. Hãy chọn lô khi chuyển, hoặc lập đơn bán từ màn Bán hàng để chọn lô."},
      {"blank lot", R"({"lots":{")" + p + R"(":"  "}})", ""},
      {"quantity without lot", R"({"line_lots":{"0":[{"lot_serial":" ","quantity":1}]}})",
       "Dòng 1 (" + code + "): có phần số lượng chưa chọn lô."},
      {"text quantity", R"({"line_lots":{"0":[{"lot_serial":"A","quantity":"1"}]}})",
       "Dòng 1 (" + code + "): số lượng của lô A phải lớn hơn 0."},
      {"sum differs", R"({"line_lots":{"0":[{"lot_serial":"A","quantity":1},{"lot_serial":"B","quantity":2.001}]}})",
       "Dòng 1 (" + code + "): tổng số lượng các lô (3) phải bằng số lượng trên báo giá (3)."},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    auto r = convert(id, k.body);
    EXPECT_EQ(r.status, 400) << r.body;
    // An empty `error` means that only the status is checked for that case.
    if (!k.error.empty()) {
      EXPECT_EQ(error_of(r), k.error);
    }
  }
  // A refused conversion must leave the quotation open, ready for the next attempt.
  EXPECT_EQ(str(detail(id), "status"), "open");

  // `line_lots` also accepts the line's own id as its key, not just its position.
  const auto line_id = str(detail(id).find("items")->as_array().at(0), "id");
  // " A " is trimmed and its 0.5 is added to the other 0.5 of A, so three parts become two order
  // lines: A with 1 and B with 2.
  auto done = convert(id, R"({"line_lots":{")" + line_id +
                              R"(":[{"lot_serial":" A ","quantity":0.5},{"lot_serial":"B","quantity":2},{"lot_serial":"A","quantity":0.5}]}})");
  ASSERT_EQ(done.status, 200) << done.body;
  auto lines = pool().query("SELECT lot_serial, quantity, discount_amount FROM sale_order_items WHERE sale_order_id = "
                            "$1 ORDER BY lot_serial",
                            {str(data_of(done), "sale_order_id")});
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].str(0), "A");
  EXPECT_EQ(lines[0].f64(1), 1);
  // The line's discount of 1,000 is shared by quantity: A's third is 333 and B's two thirds 667,
  // whole amounts that still add up to 1,000.
  EXPECT_EQ(lines[0].f64(2), 333);
  EXPECT_EQ(lines[1].str(0), "B");
  EXPECT_EQ(lines[1].f64(1), 2);
  EXPECT_EQ(lines[1].f64(2), 667);
  EXPECT_EQ(position(p, w, "A").quantity, 9);
  EXPECT_EQ(position(p, w, "B").quantity, 8);
  expect_replayed(p, w, "A");
  expect_replayed(p, w, "B");
}

TEST(Quotations, TwoConversionsAtOnceMakeOneOrder) {
  const auto p = make_product("Nồi", "cái");
  const auto c = customer(unique_name("Khách nồi "));
  const auto w = make_warehouse(unique_name("Kho nồi "));
  buy(p, w, 10, 1000);
  const auto id = str(create(quotation_body(c, quote_line(p, "", 1, 2000), R"(,"warehouse_id":")" + w + "\"")), "id");
  // The quotation row is held, so both conversions get past their reads before either commits.
  auto hold = pool().begin();
  // The lock lasts until `hold` commits. It changes nothing in the row; it only makes the
  // conversions wait.
  hold.exec("SELECT id FROM quotations WHERE id = $1 FOR UPDATE", {id});
  // Each thread writes its own result, and neither is read until both threads are joined.
  HttpResult a, b;
  std::thread first([&] { a = convert(id); });
  std::thread second([&] { b = convert(id); });
  // Gives both requests time to reach the lock. Released too early, one could finish before the
  // other had started, and the race would not be tested.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  hold.commit();
  first.join();
  second.join();
  // Either thread may win. If both succeeded, `lost` would hold a 200 and fail below; if neither
  // did, `won` would fail.
  const auto& won = a.status == 200 ? a : b;
  const auto& lost = a.status == 200 ? b : a;
  EXPECT_EQ(won.status, 200) << won.body;
  EXPECT_EQ(lost.status, 409) << lost.body;
  EXPECT_EQ(error_of(lost), "Báo giá đã được chuyển thành đơn rồi");
  // Conversion writes the quote number into the order's note, so this counts the orders made from
  // this quotation alone.
  EXPECT_EQ(pool().query("SELECT COUNT(*) FROM sale_orders WHERE note = $1",
                         {"Chuyển từ báo giá " + str(detail(id), "quote_no")})[0]
                .i64(0),
            1);
  // 10 bought less 1 sold; a second order would have brought it down to 8.
  EXPECT_EQ(position(p, w).quantity, 9);
  expect_replayed(p, w);
}

}  // namespace
}  // namespace korvani::test::quotations_test
