// Products with their units, deletion, conversion and price suggestions, over real HTTP
// against the real database.
#include <gtest/gtest.h>

#include "api/api_support.h"
#include "server/db/pool.h"
#include "server/ids.h"
#include "server/master/codes.h"
#include "server/master/lookups.h"
#include "server/master/units.h"

namespace korvani::test::products_test {
namespace {

// Drives the product routes over the live HTTP API and checks answers, messages and the rows
// behind them. Products are mostly made through the API by one helper, while sales, stock
// movements and prices are planted by SQL, because such rows decide whether a unit or product
// counts as used. That use is what turns a unit removal into a refusal and a deletion into a
// deactivation, and the same price rows feed the price suggestions. Unit conversion is tested by
// calling the lookup functions directly, inside and outside a transaction. Settings live in the
// database and outlast a test, so tests that depend on one set it themselves.
KORVANI_LIVE_SERVER();

// A plain UPDATE, so the setting's row must already be there; without it the call changes nothing
// and raises no error.
void set_manual_codes(const std::string& value) {
  pool().query("UPDATE app_config SET value = $1 WHERE key = 'allow_manual_master_codes'", {value});
}

// Returns a copy on purpose: find points into the parsed document, a temporary that is gone once
// the return statement ends.
json::Value created(const std::string& body) {
  auto r = api("POST", "/api/products", body, token());
  EXPECT_EQ(r.status, 200) << r.body;
  return *parse_json(r.body).find("data");
}

// The id doubles as the code, so repeated calls cannot collide on the code.
std::string new_warehouse() {
  auto id = new_ulid();
  pool().query("INSERT INTO warehouses (id, code, name, created_at, updated_at) VALUES ($1, $1, 'Kho thử', 1, 1)", {id});
  return id;
}

// Plants a sale price without a sales document. One such row is enough to mark the unit, and the
// product, as used. The date decides which price is the latest, and created breaks a tie between
// equal dates.
void sold_in(const std::string& product_id, const std::string& unit, double price = 1000, std::int64_t date = 100,
             const std::optional<std::string>& customer = std::nullopt, std::int64_t created = 1) {
  pool().query("INSERT INTO price_history (id, product_id, customer_id, txn_type, unit, unit_price, txn_date, created_at) "
               "VALUES ($1, $2, $3, 'sale', $4, $5, $6, $7)",
               {new_ulid(), product_id, customer, unit, price, date, created});
}

TEST(ProductCreate, DefaultsAndTheAnswerHoldTheProductAloneInByteOrder) {
  set_manual_codes("true");
  // The padded name must come back trimmed, the blank unit must become the default, and the blank
  // group must become null and not a reference to a group with a blank id.
  auto r = api("POST", "/api/products", R"({"name":"  Sữa tươi ","unit":"  ","product_group_id":"   "})", token());
  ASSERT_EQ(r.status, 200) << r.body;
  auto p = *parse_json(r.body).find("data");
  EXPECT_EQ(str(p, "name"), "Sữa tươi");
  EXPECT_EQ(str(p, "unit"), "cái");
  EXPECT_EQ(str(p, "cost_method"), "average");
  EXPECT_TRUE(p.find("product_group_id")->is_null());
  EXPECT_TRUE(p.find("is_active")->as_bool());
  EXPECT_EQ(p.find("units"), nullptr);
  // Checked on the raw text, since a parsed object would no longer show the order of its keys.
  EXPECT_EQ(r.body.find(R"({"data":{"code":)"), 0u) << r.body;
  // These three keys must be direct neighbours. In byte order "units" would fall between "unit"
  // and "updated_at", so this also shows that the unit list is not part of the answer.
  EXPECT_NE(r.body.find(R"("track_lot_serial":false,"unit":"cái","updated_at":)"), std::string::npos) << r.body;

  struct Case {
    std::string body, error;
    int status;
  };
  // A factor left out gets the same text as a factor of 0. The last row differs from the base unit
  // only by a capital letter and is still refused, so this comparison ignores case.
  const Case refused[] = {
      {R"({"name":"   "})", "Vui lòng nhập tên", 400},
      {R"({"name":"A","units":[{"unit_name":"thùng","conversion_factor":0}]})",
       "Hệ số quy đổi của đơn vị 'thùng' phải là số lớn hơn 0", 400},
      {R"({"name":"A","units":[{"unit_name":"thùng"}]})", "Hệ số quy đổi của đơn vị 'thùng' phải là số lớn hơn 0",
       400},
      {R"({"name":"A","unit":"hộp","units":[{"unit_name":"Hộp","conversion_factor":2}]})",
       "Đơn vị quy đổi 'Hộp' trùng tên đơn vị cơ sở của hàng", 400},
  };
  auto before = pool().query("SELECT COUNT(*) FROM products")[0].i64(0);
  for (const auto& c : refused) {
    SCOPED_TRACE(c.body);
    auto res = api("POST", "/api/products", c.body, token());
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(error_of(res), c.error);
  }
  EXPECT_EQ(pool().query("SELECT COUNT(*) FROM products")[0].i64(0), before);
  // A null list is a type error found while the body is read, hence 422 with the parser's text and
  // not 400 with a rule's text. Leaving units out altogether is accepted, as the first request
  // shows.
  auto body_refusal = api("POST", "/api/products", R"({"name":"Sữa","units":null})", token());
  EXPECT_EQ(body_refusal.status, 422);
  EXPECT_NE(body_refusal.body.find("units: invalid type: null, expected a sequence"), std::string::npos)
      << body_refusal.body;
}

TEST(ProductCreate, AFailureWhileWritingUnitsLeavesNothing) {
  // The trigger fails on the second unit, by which time the first is meant to be written already.
  // This forces a failure in the middle of the work that no validation can catch beforehand, so it
  // tests that product and units share one transaction.
  pool().execute_script(
      "CREATE OR REPLACE FUNCTION test_refuse_unit() RETURNS trigger AS $$ BEGIN "
      "IF NEW.unit_name = 'hỏng' THEN RAISE EXCEPTION 'refused for the test'; END IF; RETURN NEW; END $$ "
      "LANGUAGE plpgsql; "
      "CREATE TRIGGER test_refuse_unit BEFORE INSERT ON product_units FOR EACH ROW EXECUTE FUNCTION test_refuse_unit();");
  auto r = api("POST", "/api/products",
               R"({"name":"Nguyên tử","units":[{"unit_name":"thùng","conversion_factor":6},{"unit_name":"hỏng","conversion_factor":2}]})",
               token());
  // Dropped before the first check, so that a failing expectation cannot leave the trigger behind
  // for other tests.
  pool().execute_script("DROP TRIGGER test_refuse_unit ON product_units; DROP FUNCTION test_refuse_unit();");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(error_of(r), "Lỗi máy chủ nội bộ, vui lòng thử lại hoặc báo kỹ thuật");
  EXPECT_EQ(pool().query("SELECT COUNT(*) FROM products WHERE name = 'Nguyên tử'")[0].i64(0), 0);
  // Other products may well have a unit with this name, so only units whose product does not exist
  // are counted.
  EXPECT_EQ(pool().query("SELECT COUNT(*) FROM product_units WHERE unit_name = 'thùng' AND product_id NOT IN "
                         "(SELECT id FROM products)")[0].i64(0),
            0);
}

TEST(ProductCodes, TypedCodesFollowTheSettingAndLongNumbersNeverBreakGeneration) {
  set_manual_codes("true");
  // The number has 13 digits, far beyond a 32-bit integer. The next generated code must simply be
  // one higher, and the spaces around the typed code must not be stored.
  auto barcode = created(R"({"code":" HH8934567890123 ","name":"Mã vạch"})");
  EXPECT_EQ(str(barcode, "code"), "HH8934567890123");
  auto next = created(R"({"name":"Sau mã vạch"})");
  EXPECT_EQ(str(next, "code"), "HH8934567890124");
  {
    // The block ends without a commit. The code looked up here is not used up, which is why the
    // product created further down receives the same HH8934567890125.
    auto tx = pool().begin();
    EXPECT_EQ(master::next_product_code(tx), "HH8934567890125");
  }

  // Codes are compared without case or outer spaces, while the message repeats the code in the
  // case that was typed, only trimmed.
  auto dup = api("POST", "/api/products", R"({"code":"  hh8934567890123 ","name":"Trùng"})", token());
  EXPECT_EQ(dup.status, 409);
  EXPECT_EQ(error_of(dup), "Mã hàng hoá 'hh8934567890123' đã tồn tại");

  set_manual_codes("false");
  // With the setting off, a typed code is dropped without an error and the product gets the next
  // generated one. Clients have to read the code from the answer.
  auto ignored = created(R"({"code":"TU-GO","name":"Mã gõ bị bỏ qua"})");
  EXPECT_EQ(str(ignored, "code"), "HH8934567890125");
  set_manual_codes("true");
}

TEST(ProductList, SearchFiltersSortAndPaging) {
  auto group = new_ulid();
  pool().query("INSERT INTO product_groups (id, name, created_at) VALUES ($1, 'Đồ uống', 1)", {group});
  auto a = created(R"({"name":"Cà Phê Sữa Đá","product_group_id":")" + group + R"(","units":[{"unit_name":"thùng","conversion_factor":24},{"unit_name":"lốc","conversion_factor":6}]})");
  auto b = created(R"({"name":"Cà phê đen"})");
  // Deactivated through an update, so the list tests have one active and one inactive product
  // whose names both match the same search.
  auto put = api("PUT", "/api/products/" + str(b, "id"), R"({"is_active":false})", token());
  ASSERT_EQ(put.status, 200) << put.body;

  auto list = [&](const std::string& query) {
    auto r = api("GET", "/api/products?" + query, "", token());
    EXPECT_EQ(r.status, 200) << r.body;
    return parse_json(r.body);
  };
  auto names = [](const json::Value& v) {
    std::vector<std::string> out;
    for (const auto& item : v.find("data")->as_array()) out.push_back(item.find("name")->as_string());
    return out;
  };
  // Without is_active the list shows active products only, so the second match stays hidden.
  EXPECT_EQ(names(list("search=ca%20phe")), (std::vector<std::string>{"Cà Phê Sữa Đá"}));
  EXPECT_EQ(names(list("search=ca%20phe&is_active=false")), (std::vector<std::string>{"Cà phê đen"}));
  // Here all=true outweighs is_active=false, and both products are returned.
  const std::string both = "search=c%C3%A0%20ph%C3%AA&all=true&is_active=false&sort_by=name";
  // The ascending order itself is not spelled out, because it depends on how the database sorts
  // accented text. The later checks only compare against it.
  auto ascending = names(list(both));
  ASSERT_EQ(ascending.size(), 2u);
  // The direction is case-sensitive: "DESC" is not recognised and falls back to ascending, while
  // "desc" reverses the list.
  EXPECT_EQ(names(list(both + "&sort_dir=DESC")), ascending);
  EXPECT_EQ(names(list(both + "&sort_dir=desc")), (std::vector<std::string>{ascending[1], ascending[0]}));
  EXPECT_EQ(names(list("group_id=" + group)), (std::vector<std::string>{"Cà Phê Sữa Đá"}));
  EXPECT_TRUE(names(list("group_id=x'y")).empty());

  auto with_units = list("search=" + str(a, "code"));
  const auto& item = with_units.find("data")->as_array().at(0);
  EXPECT_EQ(item.find("product_group_name")->as_string(), "Đồ uống");
  const auto& units = item.find("units")->as_array();
  ASSERT_EQ(units.size(), 2u);
  // The units come back in a fixed order and not in the order sent, which had the larger unit
  // first.
  EXPECT_EQ(units[0].find("unit_name")->as_string(), "lốc");
  EXPECT_EQ(units[1].find("unit_name")->as_string(), "thùng");

  struct Paging {
    std::string query;
    std::int64_t page, limit;
  };
  // Limits are held between 1 and 5000 and a negative page becomes 1, but a huge page is kept as
  // it is. Multiplied by the limit it would overflow 64 bits, so the check after the loop asks for
  // an empty page.
  for (const auto& c : {Paging{"", 1, 20}, Paging{"page=-3&limit=0", 1, 1}, Paging{"limit=100000", 1, 5000},
                        Paging{"page=9223372036854775807&limit=5000", 9223372036854775807, 5000}}) {
    SCOPED_TRACE(c.query);
    auto v = list(c.query);
    EXPECT_EQ(v.find("page")->as_i64(), c.page);
    EXPECT_EQ(v.find("limit")->as_i64(), c.limit);
  }
  EXPECT_TRUE(list("page=9223372036854775807&limit=5000").find("data")->as_array().empty());

  auto detail = api("GET", "/api/products/" + str(a, "id"), "", token());
  ASSERT_EQ(detail.status, 200);
  auto d = parse_json(detail.body);
  // The detail answer holds the product and its units side by side, unlike the list, where units
  // sit inside the product item.
  EXPECT_EQ(d.find("data")->find("units")->size(), 2u);
  EXPECT_EQ(d.find("data")->find("product")->find("id")->as_string(), str(a, "id"));
  auto missing = api("GET", "/api/products/khong-co", "", token());
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(error_of(missing), "Không tìm thấy hàng hoá");
}

TEST(ProductUpdate, UnitMergeRefusesToRemoveOrRescaleUnitsInUse) {
  auto p = created(R"({"name":"Bia","unit":"lon","units":[{"unit_name":"Thùng","conversion_factor":24,"unit_price":240000},{"unit_name":"lốc","conversion_factor":6}]})");
  const auto id = str(p, "id");
  // Only "Thùng" gets a sale. "lốc" stays unused, so the same update can show which changes are
  // still allowed.
  sold_in(id, "Thùng");
  auto put = [&](const std::string& body) { return api("PUT", "/api/products/" + id, body, token()); };
  // Flattens a unit to name:factor:price, so that one comparison covers the whole list. A NULL
  // price would make the joined text NULL, so the "lốc:6:0" below also shows that a missing price
  // is stored as 0.
  auto unit_rows = [&] {
    std::vector<std::string> out;
    for (auto row : pool().query("SELECT unit_name || ':' || conversion_factor || ':' || unit_price FROM product_units "
                                 "WHERE product_id = $1 ORDER BY unit_name", {id}))
      out.push_back(row.str(0));
    return out;
  };

  auto rescale = put(R"({"name":"Bia mới","units":[{"unit_name":"Thùng","conversion_factor":12},{"unit_name":"lốc","conversion_factor":6}]})");
  EXPECT_EQ(rescale.status, 409);
  EXPECT_EQ(error_of(rescale),
            "Không thể đổi hệ số quy đổi của đơn vị 'Thùng': đã có chứng từ dùng đơn vị này (đổi sẽ làm sai số lượng/giá "
            "vốn quá khứ). Hãy tạo đơn vị mới nếu quy cách đóng gói thay đổi");
  // Only the capital letter changes, but unit names are matched with case here. The body therefore
  // means that "Thùng" is removed and a new "thùng" added, and the removal is refused because of
  // the sale.
  auto rename = put(R"({"name":"Bia mới","units":[{"unit_name":"thùng","conversion_factor":24}]})");
  EXPECT_EQ(rename.status, 409);
  EXPECT_EQ(error_of(rename),
            "Không thể xoá đơn vị 'Thùng' của hàng này: đã có chứng từ dùng đơn vị này (xoá sẽ làm sai số lượng/giá vốn "
            "quá khứ)");
  // Both refused bodies also carried a new name. Finding the old one shows that an update is
  // applied completely or not at all.
  EXPECT_EQ(pool().query("SELECT name FROM products WHERE id = $1", {id})[0].str(0), "Bia");
  EXPECT_EQ(unit_rows(), (std::vector<std::string>{"Thùng:24:240000", "lốc:6:0"}));

  // Outer spaces do not stop the match with the stored unit. A used unit may change its price as
  // long as the factor stays 24, and the unused one may go from 6 to 4.
  auto price_only = put(R"({"units":[{"unit_name":" Thùng ","conversion_factor":24,"unit_price":250000},{"unit_name":"lốc","conversion_factor":4}]})");
  ASSERT_EQ(price_only.status, 200) << price_only.body;
  EXPECT_EQ(unit_rows(), (std::vector<std::string>{"Thùng:24:250000", "lốc:4:0"}));

  // Keys that are left out keep their values, so the unit and both unit rows survive. An empty
  // name is stored as sent, although creation refuses a blank one.
  auto note_only = put(R"({"note":"ghi chú","product_group_id":"  ","name":""})");
  ASSERT_EQ(note_only.status, 200) << note_only.body;
  auto v = *parse_json(note_only.body).find("data");
  EXPECT_EQ(str(v, "note"), "ghi chú");
  EXPECT_EQ(str(v, "name"), "");
  EXPECT_EQ(str(v, "unit"), "lon");
  EXPECT_EQ(unit_rows().size(), 2u);

  // An empty list means removing all units, unlike a missing list, and the sale in "Thùng" still
  // forbids that.
  auto cleared = put(R"({"units":[]})");
  EXPECT_EQ(cleared.status, 409);
  // A sale in the base unit does not stand in the way: once the "Thùng" sale is gone, the list can
  // be cleared although the product itself has been sold.
  sold_in(id, "lon");
  pool().query("DELETE FROM price_history WHERE product_id = $1 AND unit = 'Thùng'", {id});
  ASSERT_EQ(put(R"({"units":[]})").status, 200);
  EXPECT_TRUE(unit_rows().empty());

  auto missing = api("PUT", "/api/products/khong-co", "{}", token());
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(error_of(missing), "Không tìm thấy hàng hoá");
}

TEST(ProductDelete, UnusedProductsGoUsedOnesAreDeactivatedWithTheirDocuments) {
  auto unused = created(R"({"name":"Xoá được","units":[{"unit_name":"hộp","conversion_factor":10}]})");
  const auto unused_id = str(unused, "id");
  auto wh = new_warehouse();
  // A stock row with quantity 0 is not a transaction. The product must still be deleted for good,
  // and must not be held back by this row.
  pool().query("INSERT INTO inventory (id, product_id, warehouse_id, quantity) VALUES ($1, $2, $3, 0)",
               {new_ulid(), unused_id, wh});
  auto del = api("DELETE", "/api/products/" + unused_id, "", token());
  ASSERT_EQ(del.status, 200) << del.body;
  EXPECT_EQ(del.body, R"({"deleted":true,"message":"Đã xoá hẳn hàng hoá"})");
  EXPECT_EQ(pool().query("SELECT COUNT(*) FROM product_units WHERE product_id = $1", {unused_id})[0].i64(0), 0);
  auto again = api("DELETE", "/api/products/" + unused_id, "", token());
  EXPECT_EQ(again.status, 404);
  EXPECT_EQ(error_of(again), "Không tìm thấy hàng hoá");

  auto used = created(R"({"name":"Đã bán"})");
  const auto id = str(used, "id");
  // Twelve sales movements with rising times, from 100 for don-0 to 111 for don-11, are more than
  // the answer lists, so both the cut and the order can be checked.
  for (int i = 0; i < 12; ++i)
    pool().query("INSERT INTO inventory_movements (id, product_id, warehouse_id, movement_type, quantity, ref_type, "
                 "ref_id, created_at) VALUES ($1, $2, $3, 'out', 1, 'sale', $4, $5)",
                 {new_ulid(), id, wh, "don-" + std::to_string(i), 100 + i});
  // The newest movement of all, but an opening balance and not a document. It must not appear in
  // refs or in the count of the rest.
  pool().query("INSERT INTO inventory_movements (id, product_id, warehouse_id, movement_type, quantity, ref_type, "
               "ref_id, created_at) VALUES ($1, $2, $3, 'in', 1, 'opening', 'dau-ky', 500)",
               {new_ulid(), id, wh});
  auto r = api("DELETE", "/api/products/" + id, "", token());
  ASSERT_EQ(r.status, 200) << r.body;
  auto v = parse_json(r.body);
  EXPECT_TRUE(v.find("deactivated")->as_bool());
  EXPECT_EQ(v.find("message")->as_string(),
            "Hàng hoá đã phát sinh giao dịch nên không xoá hẳn được — đã chuyển sang Ngừng kinh doanh (lịch sử chứng từ "
            "được giữ nguyên).");
  const auto& refs = v.find("refs")->as_array();
  // Ten of the twelve documents are listed, newest first, and refs_more gives the remaining 12 -
  // 10 = 2. No sales order exists for these ids, so the number shown is the id itself.
  ASSERT_EQ(refs.size(), 10u);
  EXPECT_EQ(refs[0].find("id")->as_string(), "don-11");
  EXPECT_EQ(refs[0].find("no")->as_string(), "don-11");
  EXPECT_EQ(refs[0].find("doc_type")->as_string(), "sale");
  EXPECT_EQ(v.find("refs_more")->as_i64(), 2);
  EXPECT_FALSE(pool().query("SELECT is_active FROM products WHERE id = $1", {id})[0].boolean(0));

  auto priced = created(R"({"name":"Có giá"})");
  // A price record alone is enough to keep the product, but it names no document, so the list of
  // references stays empty.
  sold_in(str(priced, "id"), "cái");
  auto p = api("DELETE", "/api/products/" + str(priced, "id"), "", token());
  EXPECT_NE(p.body.find(R"("deactivated":true)"), std::string::npos) << p.body;
  EXPECT_NE(p.body.find(R"("refs":[],"refs_more":0)"), std::string::npos) << p.body;

  auto missing = api("DELETE", "/api/products/khong-co", "", token());
  EXPECT_EQ(missing.status, 404);
}

// Every route that takes a unit's factor: a factor of 0 or below gets the unit rule's text naming
// the unit; what the rule accepts but the bounds refuse gets the bound text naming the field; a
// literal that is no JSON number is refused by the body reader; a factor left out is 0 in a
// product's unit list and a missing field of the single-unit body.
TEST(ProductUnits, FactorsOnEveryRouteThatTakesUnits) {
  const auto product = str(created(R"({"name":"Bia hệ số","unit":"lon"})"), "id");
  struct Route {
    std::string name, method, path, body;  // "#" stands for the factor, "" leaves the key out
    std::string field;
    std::string missing;  // the answer when the factor is left out
  };
  const std::string part_text = "Hệ số quy đổi của đơn vị 'Thùng' phải là số lớn hơn 0";
  // The first body pads the unit name, and the message must show it trimmed. The field path
  // depends on the route as well: units[0].conversion_factor inside a list, the bare name for a
  // single unit.
  const Route routes[] = {
      {"product creation", "POST", "/api/products", R"({"name":"Bia mới","unit":"lon","units":[{"unit_name":" Thùng "#}]})",
       "units[0].conversion_factor", part_text},
      {"product update", "PUT", "/api/products/" + product, R"({"units":[{"unit_name":"Thùng"#}]})",
       "units[0].conversion_factor", part_text},
      {"one added unit", "POST", "/api/products/" + product + "/units", R"({"unit_name":"Thùng"#})", "conversion_factor",
       "missing field `conversion_factor`"},
  };
  enum class Answer { part, bound, reader };
  // 1e-10 and 1e-320 are greater than 0, so they pass the unit rule and are stopped by the lower
  // bound of 1e-9. 1e999 is valid JSON syntax but too large for a double, so it never gets as far
  // as the rules.
  const std::pair<std::string, Answer> factors[] = {
      {"0", Answer::part},          {"-1", Answer::part},         {"-0.0", Answer::part},
      {"-1e300", Answer::part},     {"1e-10", Answer::bound},     {"1e10", Answer::bound},
      {"1e-320", Answer::bound},    {"NaN", Answer::reader},      {"Infinity", Answer::reader},
      {"-Infinity", Answer::reader}, {"1e999", Answer::reader},   {"\"12\"", Answer::reader},
  };
  const std::string bound_tail = "` không hợp lệ: phải là số trong khoảng từ 0,000000001 đến 1.000.000.000";
  auto units_now = [] {
    return pool().query("SELECT COUNT(*)::text || ':' || COUNT(DISTINCT product_id)::text FROM product_units")[0].str(0);
  };
  for (const auto& r : routes) {
    SCOPED_TRACE(r.name);
    auto send = [&](const std::string& factor) {
      std::string body = r.body;
      // The comma is part of the replacement text, so an empty factor removes the whole member and
      // still leaves valid JSON.
      body.replace(body.find('#'), 1, factor.empty() ? "" : R"(,"conversion_factor":)" + factor);
      return api(r.method, r.path, body, token());
    };
    // Read afresh for each route, because the accepted edge values at the end of the previous
    // round did write rows.
    const auto before = units_now();
    const auto products = pool().query("SELECT COUNT(*) FROM products")[0].i64(0);
    for (const auto& [factor, answer] : factors) {
      SCOPED_TRACE(factor);
      auto res = send(factor);
      switch (answer) {
        case Answer::part:
          EXPECT_EQ(res.status, 400) << res.body;
          EXPECT_EQ(error_of(res), part_text);
          break;
        case Answer::bound:
          EXPECT_EQ(res.status, 400) << res.body;
          EXPECT_EQ(error_of(res), "Hệ số quy đổi `" + r.field + bound_tail);
          break;
        case Answer::reader:
          // Broken syntax and a wrong type may be answered with different statuses, so both are
          // allowed. What matters is that the text does not come from the factor rules.
          EXPECT_TRUE(res.status == 400 || res.status == 422) << res.status << res.body;
          EXPECT_EQ(res.body.find("Hệ số quy đổi"), std::string::npos) << res.body;
          break;
      }
    }
    auto missing = send("");
    if (r.missing == part_text) {
      EXPECT_EQ(missing.status, 400) << missing.body;
      EXPECT_EQ(error_of(missing), part_text);
    } else {
      EXPECT_EQ(missing.status, 422) << missing.body;
      EXPECT_NE(missing.body.find(r.missing), std::string::npos) << missing.body;
    }
    EXPECT_EQ(units_now(), before);
    EXPECT_EQ(pool().query("SELECT COUNT(*) FROM products")[0].i64(0), products);
    // The edges of the bounds are accepted.
    for (const std::string factor : {"1e-9", "1e9"}) {
      // The product still has "Thùng" from the update route or from the previous edge value, and
      // this route refuses a unit that is already declared. Without the cleanup the expected 200
      // would turn into a 400.
      if (r.method == "POST" && r.path.ends_with("/units"))
        pool().query("DELETE FROM product_units WHERE product_id = $1", {product});
      EXPECT_EQ(send(factor).status, 200) << factor;
    }
  }
}

TEST(ProductUnits, AddAndRemoveOneUnit) {
  auto p = created(R"({"name":"Nước","unit":"chai"})");
  const auto id = str(p, "id");
  auto add = [&](const std::string& body) { return api("POST", "/api/products/" + id + "/units", body, token()); };
  auto r = add(R"({"unit_name":" Thùng ","conversion_factor":24})");
  ASSERT_EQ(r.status, 200) << r.body;
  auto u = *parse_json(r.body).find("data");
  // The answer repeats the name as it was typed, spaces included, while the stored row holds the
  // trimmed name. Read the row, not the answer, to learn the name that later lookups must use.
  EXPECT_EQ(str(u, "unit_name"), " Thùng ");
  EXPECT_EQ(u.find("unit_price")->as_f64(), 0);
  EXPECT_EQ(pool().query("SELECT unit_name FROM product_units WHERE id = $1", {str(u, "id")})[0].str(0), "Thùng");

  struct Case {
    std::string body, error;
    int status;
  };
  // The last row is expected to succeed: this route does not compare the new name with the base
  // unit "chai", and it takes is_base and a negative price without complaint. Against units
  // already declared, case is ignored.
  const Case refused[] = {
      {R"({"unit_name":"thùng","conversion_factor":12})",
       "Đơn vị 'thùng' bị khai báo trùng — mỗi đơn vị chỉ được khai báo một lần cho một hàng", 400},
      {R"({"unit_name":"  ","conversion_factor":12})", "Tên đơn vị không được để trống", 400},
      {R"({"unit_name":"CHAI","conversion_factor":1,"is_base":true,"unit_price":-5})", "", 200},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.body);
    auto res = add(c.body);
    EXPECT_EQ(res.status, c.status) << res.body;
    if (!c.error.empty()) {
      EXPECT_EQ(error_of(res), c.error);
    }
  }
  auto none = api("POST", "/api/products/khong-co/units", R"({"unit_name":"x","conversion_factor":2})", token());
  EXPECT_EQ(none.status, 404);

  auto other = created(R"({"name":"Hàng khác"})");
  // The unit exists but belongs to another product. The route must look it up by both ids, or a
  // wrong path would delete a unit of a product that was never named.
  auto wrong = api("DELETE", "/api/products/" + str(other, "id") + "/units/" + str(u, "id"), "", token());
  EXPECT_EQ(wrong.status, 404);
  EXPECT_EQ(error_of(wrong), "Không tìm thấy đơn vị quy đổi của hàng hoá");
  sold_in(id, "Thùng");
  auto used = api("DELETE", "/api/products/" + id + "/units/" + str(u, "id"), "", token());
  EXPECT_EQ(used.status, 409);
  EXPECT_EQ(error_of(used),
            "Không thể xoá đơn vị 'Thùng' của hàng này: đã có chứng từ dùng đơn vị này (xoá sẽ làm sai số lượng/giá vốn "
            "quá khứ)");
  pool().query("DELETE FROM price_history WHERE product_id = $1", {id});
  auto ok = api("DELETE", "/api/products/" + id + "/units/" + str(u, "id"), "", token());
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, R"({"message":"Đã xoá"})");
  EXPECT_EQ(api("DELETE", "/api/products/" + id + "/units/" + str(u, "id"), "", token()).status, 404);
}

TEST(UnitConversion, FactorsFallBackOnlyForMissingRowsNeverForFailures) {
  auto p = created(R"({"name":"Gạo","unit":"kg","units":[{"unit_name":"bao","conversion_factor":12}]})");
  const auto id = str(p, "id");
  // Inserted by SQL because the API refuses a factor of 0. Such a row must count as having no
  // usable factor, so that 5 stays 5 and does not become 0.
  pool().query("INSERT INTO product_units (id, product_id, unit_name, conversion_factor) VALUES ($1, $2, 'hỏng', 0)",
               {new_ulid(), id});
  // 2.5 * 12 = 30. The match is exact: "Bao" and "bao " find no row, so the quantity is taken as
  // already being in the base unit.
  EXPECT_DOUBLE_EQ(master::to_base_quantity(pool(), id, "bao", 2.5), 30);
  EXPECT_DOUBLE_EQ(master::to_base_quantity(pool(), id, "Bao", 2.5), 2.5);
  EXPECT_DOUBLE_EQ(master::to_base_quantity(pool(), id, "bao ", 2.5), 2.5);
  EXPECT_DOUBLE_EQ(master::to_base_quantity(pool(), id, "hỏng", 5), 5);

  auto tx = pool().begin();
  // After a failed statement PostgreSQL refuses further ones in the same transaction until it is
  // rolled back. The lookups below therefore really fail, and they must pass the error on; falling
  // back to a factor of 1 would book a wrong quantity.
  EXPECT_THROW(tx.exec("SELECT 1/0"), std::exception);
  EXPECT_THROW(master::to_base_quantity(tx, id, "bao", 1), std::exception);
  EXPECT_THROW(master::product_code_name_unit(tx, id), std::exception);
  tx.rollback();

  auto label = master::product_code_name_unit(pool(), "khong-co");
  EXPECT_EQ(label.code, "");
  EXPECT_EQ(label.name, "(mặt hàng đã xoá)");
  EXPECT_EQ(master::product_code_name_unit(pool(), id).unit, "kg");
  EXPECT_EQ(master::warehouse_name_or_deleted(pool(), "khong-co"), "(kho đã xoá)");
}

TEST(SuggestedPrice, TheChainFromThisCustomerToTheListPrice) {
  auto p = created(R"({"name":"Đường","unit":"kg","default_price":20000,"units":[{"unit_name":"bao","conversion_factor":50,"unit_price":900000},{"unit_name":"túi","conversion_factor":5}]})");
  const auto id = str(p, "id");
  const auto customer = new_ulid();
  pool().query("INSERT INTO customers (id, code, name, created_at, updated_at) VALUES ($1, $1, 'Khách', 1, 1)", {customer});
  // The first two sales share the date 100, so the later created value decides for 22,000. The
  // third is newer but has no customer, so it must not displace the customer's own price.
  sold_in(id, "kg", 21000, 100, customer, 1);
  sold_in(id, "kg", 22000, 100, customer, 2);
  sold_in(id, "kg", 25000, 200, std::nullopt, 1);
  auto ask = [&](const std::string& query) {
    auto r = api("GET", "/api/products/" + id + "/suggested-price" + query, "", token());
    EXPECT_EQ(r.status, 200) << r.body;
    return r.body;
  };
  // Inserts or updates, so it works whether or not the setting already has a row.
  auto flag = [&](const std::string& v) {
    pool().query("INSERT INTO app_config (key, value, updated_at) VALUES ('price_suggest_by_customer', $1, 1) "
                 "ON CONFLICT (key) DO UPDATE SET value = EXCLUDED.value",
                 {v});
  };
  flag("true");
  struct Case {
    std::string setting, query, answer;
  };
  // The customer's own last price comes first under either setting; only with "false" may another
  // buyer's price, 25,000, be offered. Units are matched exactly, so "KG" finds neither sale nor
  // unit and ends at the list price. The unit "túi" has no price of its own and also gets the
  // plain 20,000, not 5 times that. Answers are compared as text, which fixes the "22000.0" form
  // as well.
  const Case cases[] = {
      {"true", "?customer_id=" + customer, R"({"data":{"price":22000.0,"source":"this_customer"}})"},
      {"true", "?customer_id=" + customer + "&unit=KG", R"({"data":{"price":20000.0,"source":"default"}})"},
      {"true", "?customer_id=%20" + std::string("&unit=bao"), R"({"data":{"price":900000.0,"source":"product_unit"}})"},
      {"true", "?unit=t%C3%BAi", R"({"data":{"price":20000.0,"source":"default"}})"},
      {"false", "?customer_id=moi", R"({"data":{"price":25000.0,"source":"any_customer"}})"},
      {"false", "?customer_id=" + customer, R"({"data":{"price":22000.0,"source":"this_customer"}})"},
      {"false", "?unit=bao", R"({"data":{"price":900000.0,"source":"product_unit"}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.setting + c.query);
    flag(c.setting);
    EXPECT_EQ(ask(c.query), c.answer);
  }
  flag("true");
  // An unknown product is not refused on this route: it gets a price of 0 from the last step of
  // the chain.
  auto none = api("GET", "/api/products/khong-co/suggested-price", "", token());
  EXPECT_EQ(none.body, R"({"data":{"price":0.0,"source":"default"}})");
}

}  // namespace
}  // namespace korvani::test::products_test
