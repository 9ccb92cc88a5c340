// Warehouses, groups, the units catalogue, code renaming and product images, over real HTTP
// against the real database.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "api/api_support.h"
#include "server/db/pool.h"
#include "server/error.h"
#include "server/ids.h"
#include "server/master/codes.h"
#include "server/master/warehouse_stock.h"

namespace korvani::test::master_data_test {
namespace {

// Drives the running server with JSON and multipart requests and checks the exact status, the
// Vietnamese message and then the database rows or files left behind. Tests arrange what the API
// cannot easily produce, such as stock rows or old group codes, by writing SQL through the same
// pool the checks read from. The setting allow_manual_master_codes is shared through the database,
// so tests that depend on it set it themselves before the requests that need it. Generated codes
// continue from the highest one present, which makes the order of requests inside a test part of
// what is expected.
KORVANI_LIVE_SERVER();

// A plain UPDATE: the app_config row has to exist already, otherwise nothing changes and no error
// shows. The value is stored as text, which lets CodeRenaming try "1" as well as "true".
void set_manual_codes(const std::string& value) {
  pool().query("UPDATE app_config SET value = $1 WHERE key = 'allow_manual_master_codes'", {value});
}

// Uses EXPECT because ASSERT cannot be used in a function that returns a value. After a wrong
// status the body is printed and the lookup still runs, so the answer must carry "data". The
// result is returned by value and outlives the parsed temporary.
json::Value ok_data(const HttpResult& r) {
  EXPECT_EQ(r.status, 200) << r.body;
  return *parse_json(r.body).find("data");
}
// Changes ASCII letters only. The bytes of a multi-byte UTF-8 letter lie outside 'A' to 'Z' and
// pass through untouched, so this suits codes but not Vietnamese names.
std::string to_lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// Binds the new ULID to both id and code, so products never clash on code and the returned id can
// be expected wherever a message prints the product's code.
std::string product(const std::string& name, const std::string& unit) {
  auto id = new_ulid();
  pool().query("INSERT INTO products (id, code, name, unit, created_at, updated_at) VALUES ($1, $1, $2, $3, 1, 1)",
               {id, name, unit});
  return id;
}
// The row id doubles as lot_serial, so two calls for the same product and warehouse give two
// separate lots instead of a clash. Quantities may be negative or tiny, as the stock sentence test
// needs.
void stock(const std::string& product_id, const std::string& warehouse_id, double q) {
  auto id = new_ulid();
  pool().query("INSERT INTO inventory (id, product_id, warehouse_id, lot_serial, quantity) VALUES ($1, $2, $3, $1, $4)",
               {id, product_id, warehouse_id, q});
}

// The typed codes prepare the generated one. KHO000009 and KHO12 count as 9 and 12, KHO-HN has no
// number, and the lower-case kho000050 is passed over, so the next code is 12 + 1, padded to
// KHO000013.
TEST(Warehouses, CodesListAndDetail) {
  set_manual_codes("true");
  auto first = ok_data(api("POST", "/api/warehouses", R"({"name":" Kho Hà Nội ","code":"  KHO000009 "})", token()));
  EXPECT_EQ(str(first, "code"), "KHO000009");
  EXPECT_EQ(str(first, "name"), "Kho Hà Nội");
  EXPECT_TRUE(first.find("manager_name")->is_null());
  ok_data(api("POST", "/api/warehouses", R"({"name":"Kho 12","code":"KHO12"})", token()));
  ok_data(api("POST", "/api/warehouses", R"({"name":"Kho chữ","code":"KHO-HN","address":""})", token()));
  ok_data(api("POST", "/api/warehouses", R"({"name":"Kho thường","code":"kho000050"})", token()));
  auto generated = ok_data(api("POST", "/api/warehouses", R"({"name":"Kho sinh mã"})", token()));
  EXPECT_EQ(str(generated, "code"), "KHO000013");

  // The duplicate check ignores case, since kho000009 meets the stored KHO000009, and the message
  // repeats the code as it was typed.
  auto dup = api("POST", "/api/warehouses", R"({"name":"Trùng","code":"kho000009"})", token());
  EXPECT_EQ(dup.status, 409);
  EXPECT_EQ(error_of(dup), "Mã kho 'kho000009' đã tồn tại");
  auto blank = api("POST", "/api/warehouses", R"({"name":"   "})", token());
  EXPECT_EQ(blank.status, 400);
  EXPECT_EQ(error_of(blank), "Vui lòng nhập tên");
  // An unknown manager must stop the request before anything is stored; the count afterwards
  // proves that no warehouse was left behind.
  auto manager = api("POST", "/api/warehouses", R"({"name":"Kho ma","manager_id":"khong-co"})", token());
  EXPECT_EQ(manager.status, 400);
  EXPECT_EQ(error_of(manager), "Người quản lý kho không tồn tại");
  EXPECT_EQ(pool().query("SELECT COUNT(*) FROM warehouses WHERE name = 'Kho ma'")[0].i64(0), 0);

  // With the setting off a typed code is dropped without an error. The answer is KHO000014, one
  // after KHO000013, so the ignored KHO999999 did not move the numbering either.
  set_manual_codes("false");
  auto ignored = ok_data(api("POST", "/api/warehouses", R"({"name":"Kho bỏ mã","code":"KHO999999"})", token()));
  EXPECT_EQ(str(ignored, "code"), "KHO000014");
  set_manual_codes("true");

  // The query decodes to "ha noi" and must find "Kho Hà Nội", so the search ignores both case and
  // Vietnamese diacritics. One row proves that the other warehouses are filtered out.
  auto list = api("GET", "/api/warehouses?search=ha%20noi", "", token());
  ASSERT_EQ(list.status, 200);
  auto rows = parse_json(list.body).find("data")->as_array();
  ASSERT_EQ(rows.size(), 1u);
  // Position 0 makes this a prefix check that stops before the varying timestamp. It fixes the key
  // order and shows that an address never sent comes back as null.
  EXPECT_EQ(list.body.find(R"({"data":[{"address":null,"code":"KHO000009","created_at":)"), 0u) << list.body;

  auto detail = api("GET", "/api/warehouses/" + str(first, "id"), "", token());
  EXPECT_EQ(str(ok_data(detail), "code"), "KHO000009");
  auto missing = api("GET", "/api/warehouses/khong-co", "", token());
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(error_of(missing), "Không tìm thấy kho");
}

// The two lots of Sữa add up to 10 + 2.5 and are printed as 12,5 with a decimal comma. The
// expected 2 other products fit Bánh at -3 and Kẹo at 1, with the 0.00000005 of Bụi taken as no
// stock.
TEST(Warehouses, StockSentenceGuardsDeletionAndDeactivation) {
  auto wh = ok_data(api("POST", "/api/warehouses", R"({"name":"Kho A"})", token()));
  const auto id = str(wh, "id");
  auto milk = product("Sữa", "thùng");
  stock(milk, id, 10);
  stock(milk, id, 2.5);
  stock(product("Bánh", "hộp"), id, -3);
  stock(product("Kẹo", ""), id, 1);
  stock(product("Bụi", "gói"), id, 0.00000005);
  const std::string sentence = "Kho 'Kho A' vẫn còn tồn 12,5 thùng Sữa và 2 mặt hàng khác";
  EXPECT_EQ(master::describe_warehouse_stock(pool(), id), sentence);
  // An unknown warehouse throws, which keeps it apart from the nullopt that means an existing
  // warehouse holds nothing.
  EXPECT_THROW(master::describe_warehouse_stock(pool(), "khong-co"), AppError);

  // The refusal embeds the very sentence built by describe_warehouse_stock, and the row must still
  // be active: a refused deletion does not fall back to deactivation.
  auto del = api("DELETE", "/api/warehouses/" + id, "", token());
  EXPECT_EQ(del.status, 409);
  EXPECT_EQ(error_of(del), "Không xoá được: " + sentence +
                               ". Hãy chuyển hết hàng sang kho khác (Kho → Chuyển kho) hoặc xuất huỷ rồi xoá; muốn "
                               "tạm không dùng thì tắt công tắc trạng thái (Ngừng sử dụng).");
  EXPECT_TRUE(pool().query("SELECT is_active FROM warehouses WHERE id = $1", {id})[0].boolean(0));

  // Switching off is allowed while goods remain; the notice carries the stock sentence as a
  // warning. Sending the same value again changes nothing, so the second answer has a null notice
  // although the stock is still there.
  auto off = api("PUT", "/api/warehouses/" + id, R"({"is_active":false})", token());
  ASSERT_EQ(off.status, 200) << off.body;
  auto v = parse_json(off.body);
  EXPECT_EQ(v.find("notice")->as_string(), "Đã ngừng sử dụng. " + sentence +
                                               " — hàng vẫn giữ nguyên trong tồn kho; kho chỉ ẩn khỏi ô chọn khi lập "
                                               "đơn/phiếu, bật lại là dùng tiếp.");
  EXPECT_FALSE(v.find("data")->find("is_active")->as_bool());
  auto again = api("PUT", "/api/warehouses/" + id, R"({"is_active":false})", token());
  EXPECT_TRUE(parse_json(again.body).find("notice")->is_null());

  // The inventory rows stay, only their quantity becomes 0. That clears the stock sentence, but
  // the warehouse still has history, so DELETE answers with "deactivated" and keeps the row.
  pool().query("UPDATE inventory SET quantity = 0 WHERE warehouse_id = $1", {id});
  EXPECT_EQ(master::describe_warehouse_stock(pool(), id), std::nullopt);
  auto deactivated = api("DELETE", "/api/warehouses/" + id, "", token());
  EXPECT_EQ(deactivated.status, 200);
  EXPECT_EQ(deactivated.body,
            R"({"deactivated":true,"message":"Kho đã phát sinh giao dịch nên không xoá hẳn được — đã chuyển sang Ngừng sử dụng (lịch sử chứng từ được giữ nguyên)."})");

  // A warehouse without any inventory row is removed for good, which the 404 on the second DELETE
  // confirms.
  auto fresh = ok_data(api("POST", "/api/warehouses", R"({"name":"Kho trống"})", token()));
  auto gone = api("DELETE", "/api/warehouses/" + str(fresh, "id"), "", token());
  EXPECT_EQ(gone.body, R"({"deleted":true,"message":"Đã xoá hẳn kho"})");
  EXPECT_EQ(api("DELETE", "/api/warehouses/" + str(fresh, "id"), "", token()).status, 404);
}

// PUT changes the fields that are sent and keeps the rest. The first warehouse takes its own code
// back in lower case with spaces around it: the duplicate check must leave out the row being
// edited, and the code is stored trimmed but in the typed case.
TEST(Warehouses, UpdateMergesFieldsAndChecksTypedCodes) {
  set_manual_codes("true");
  auto a = ok_data(api("POST", "/api/warehouses", R"({"name":"Kho sửa","address":"Số 1"})", token()));
  auto b = ok_data(api("POST", "/api/warehouses", R"({"name":"Kho khác","code":"KHOKHAC"})", token()));
  const auto path = "/api/warehouses/" + str(a, "id");
  auto same = ok_data(api("PUT", path, R"({"code":"  )" + to_lower(str(a, "code")) + R"(  "})", token()));
  EXPECT_EQ(str(same, "code"), to_lower(str(a, "code")));
  EXPECT_EQ(str(same, "address"), "Số 1");
  // The code belongs to the other warehouse apart from case. The new name in the same request must
  // be discarded too, so a refused update is never half applied.
  auto taken = api("PUT", path, R"({"code":"khokhac","name":"Đổi tên"})", token());
  EXPECT_EQ(taken.status, 409);
  EXPECT_EQ(error_of(taken), "Mã kho 'khokhac' đã tồn tại");
  EXPECT_EQ(pool().query("SELECT name FROM warehouses WHERE id = $1", {str(a, "id")})[0].str(0), "Kho sửa");
  // With the setting off only the code is ignored; the rest of the request still applies. An empty
  // address is a value and overwrites "Số 1", whereas leaving the field out earlier kept it.
  set_manual_codes("false");
  auto ignored = ok_data(api("PUT", path, R"({"code":"MOI","address":""})", token()));
  EXPECT_EQ(str(ignored, "code"), to_lower(str(a, "code")));
  EXPECT_EQ(str(ignored, "address"), "");
  set_manual_codes("true");
  EXPECT_EQ(api("PUT", "/api/warehouses/khong-co", "{}", token()).status, 404);
  (void)b;
}

// Customer groups are emptied first so that the exact body of an empty list can be compared: an
// empty array, not null.
TEST(Groups, ListsAndProductGroupEdits) {
  pool().query("DELETE FROM customer_groups");
  EXPECT_EQ(api("GET", "/api/customer-groups", "", token()).body, R"({"data":[]})");
  pool().query("INSERT INTO supplier_groups (id, code, name, created_at) VALUES ('g1', NULL, 'Không mã', 1), "
               "('g2', 'NNCC900', 'Có mã', 2)");
  auto suppliers = parse_json(api("GET", "/api/supplier-groups", "", token()).body).find("data")->as_array();
  // Other supplier groups may already exist, hence "at least 2". The group without a code has to
  // come last.
  ASSERT_GE(suppliers.size(), 2u);
  EXPECT_TRUE(suppliers.back().find("code")->is_null());

  // NSP999 is the highest upper-case code, so the next one is 999 + 1 and simply grows to four
  // digits, NSP1000. The lower-case nsp5000 must not count, or the answer would be NSP5001.
  pool().query("UPDATE product_groups SET code = 'NSP999' WHERE id = 'seed_pg_khac'");
  pool().query("INSERT INTO product_groups (id, code, name, created_at) VALUES ('pg_lower', 'nsp5000', 'Chữ thường', 1)");
  auto made = ok_data(api("POST", "/api/product-groups", R"({"name":"  Nhóm mới  "})", token()));
  EXPECT_EQ(str(made, "code"), "NSP1000");
  EXPECT_EQ(str(made, "name"), "Nhóm mới");
  // Product groups differ from warehouses here: a typed code is trimmed and kept even while the
  // setting is off.
  set_manual_codes("false");
  auto typed = ok_data(api("POST", "/api/product-groups", R"({"name":"Gõ mã","code":" NSPGO "})", token()));
  EXPECT_EQ(str(typed, "code"), "NSPGO");
  set_manual_codes("true");
  // Case is ignored in the comparison, as for warehouses, but this route answers a duplicate with
  // 400 instead of 409.
  auto dup = api("POST", "/api/product-groups", R"({"name":"Trùng","code":"nsp1000"})", token());
  EXPECT_EQ(dup.status, 400);
  EXPECT_EQ(error_of(dup), "Mã nhóm sản phẩm 'nsp1000' đã tồn tại");

  const auto path = "/api/product-groups/" + str(made, "id");
  // A blank code in an update means "leave it", so the stored NSP1000 survives while the name is
  // trimmed and replaced. The answer holds only id and name, which is why the code is read from
  // the database.
  auto renamed = api("PUT", path, R"({"name":" Tên mới ","code":"  "})", token());
  EXPECT_EQ(renamed.body, R"({"data":{"id":")" + str(made, "id") + R"(","name":"Tên mới"}})");
  EXPECT_EQ(pool().query("SELECT code FROM product_groups WHERE id = $1", {str(made, "id")})[0].str(0), "NSP1000");
  EXPECT_EQ(error_of(api("PUT", path, R"({"name":"x","code":"nspgo"})", token())), "Mã nhóm sản phẩm 'nspgo' đã tồn tại");
  EXPECT_EQ(api("PUT", "/api/product-groups/khong-co", R"({"name":"x"})", token()).status, 404);

  // The product is inactive and still holds the group, so the deletion check must count inactive
  // products as well.
  auto p = product("Trong nhóm", "cái");
  pool().query("UPDATE products SET product_group_id = $1, is_active = FALSE WHERE id = $2", {str(made, "id"), p});
  auto held = api("DELETE", path, "", token());
  EXPECT_EQ(held.status, 409);
  EXPECT_EQ(error_of(held), "Không xoá được nhóm đang có hàng hoá");
  pool().query("UPDATE products SET product_group_id = NULL WHERE id = $1", {p});
  // A commission rate does not hold the group as a product does. It is deleted together with the
  // group, so no rate is left pointing at a missing id.
  pool().query("INSERT INTO group_commission_rates (id, product_group_id, pct, valid_from, created_at) "
               "VALUES ($1, $2, 5, 1, 1)",
               {new_ulid(), str(made, "id")});
  EXPECT_EQ(api("DELETE", path, "", token()).body, R"({"message":"Đã xoá"})");
  EXPECT_EQ(pool().query("SELECT COUNT(*) FROM group_commission_rates WHERE product_group_id = $1", {str(made, "id")})[0].i64(0), 0);
  auto missing = api("DELETE", path, "", token());
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(error_of(missing), "Không tìm thấy nhóm hàng hoá");
}

// Unit names are compared exactly after trimming: a second "Thùng Lớn" is refused, while "thùng
// lớn" becomes a unit of its own. The search does ignore case and diacritics, so "thung lon" finds
// both.
TEST(UnitsCatalogue, ListCreateDeleteAndRenameEverywhere) {
  auto made = ok_data(api("POST", "/api/units", R"({"name":"  Thùng Lớn "})", token()));
  EXPECT_EQ(str(made, "name"), "Thùng Lớn");
  EXPECT_EQ(error_of(api("POST", "/api/units", R"({"name":"Thùng Lớn"})", token())), "Đơn vị 'Thùng Lớn' đã tồn tại");
  EXPECT_EQ(api("POST", "/api/units", R"({"name":"thùng lớn"})", token()).status, 200);
  EXPECT_EQ(error_of(api("POST", "/api/units", R"({"name":"  "})", token())), "Tên đơn vị không được để trống");
  auto found = parse_json(api("GET", "/api/units?search=thung%20lon", "", token()).body).find("data")->as_array();
  EXPECT_EQ(found.size(), 2u);

  const auto path = "/api/units/" + str(made, "id");
  auto p1 = product("Dùng thùng lớn", "Thùng Lớn");
  auto p2 = product("Cũng dùng", "Thùng Lớn");
  // Tables that store the unit by name have to follow a rename. The rounding list gets both the
  // old and the new name on purpose, so the rename below must merge two rows instead of producing
  // a duplicate.
  pool().query("INSERT INTO price_history (id, product_id, txn_type, unit, unit_price, txn_date, created_at) "
               "VALUES ($1, $2, 'sale', 'Thùng Lớn', 1, 1, 1)",
               {new_ulid(), p1});
  pool().query("INSERT INTO units_must_round (id, unit_name, created_at) VALUES ($1, 'Thùng Lớn', 1), ($2, 'Kiện', 1)",
               {new_ulid(), new_ulid()});
  auto in_use = api("DELETE", path, "", token());
  EXPECT_EQ(in_use.status, 409);
  EXPECT_EQ(error_of(in_use), "Không thể xoá: đang có 2 sản phẩm dùng đơn vị này");

  // A product that already has the new name as a further unit blocks the whole rename.
  pool().query("INSERT INTO product_units (id, product_id, unit_name, conversion_factor) VALUES ($1, $2, 'Kiện', 10)",
               {new_ulid(), p2});
  // product() uses the id as the code, so the id is what the message must name.
  auto p2_code = p2;
  auto collision = api("PUT", path, R"({"name":"Kiện"})", token());
  EXPECT_EQ(collision.status, 409);
  EXPECT_EQ(error_of(collision), "Không thể đổi tên: hàng " + p2_code + " đang dùng cả đơn vị 'Thùng Lớn' và 'Kiện'");
  // Product p1 has no clash of its own, yet it must keep the old unit as well: the rename goes
  // through for the unit and its products together or not at all.
  EXPECT_EQ(pool().query("SELECT name FROM units WHERE id = $1", {str(made, "id")})[0].str(0), "Thùng Lớn");
  EXPECT_EQ(pool().query("SELECT unit FROM products WHERE id = $1", {p1})[0].str(0), "Thùng Lớn");

  pool().query("DELETE FROM product_units WHERE product_id = $1", {p2});
  // With the further unit gone the same rename succeeds, again with the name trimmed. Products and
  // price history now say "Kiện", and the two rounding rows have become one.
  auto renamed = api("PUT", path, R"({"name":" Kiện "})", token());
  EXPECT_EQ(renamed.body, R"({"data":{"id":")" + str(made, "id") + R"(","name":"Kiện"}})");
  EXPECT_EQ(pool().query("SELECT COUNT(*) FROM products WHERE unit = 'Kiện' AND id IN ($1, $2)", {p1, p2})[0].i64(0), 2);
  EXPECT_EQ(pool().query("SELECT unit FROM price_history WHERE product_id = $1", {p1})[0].str(0), "Kiện");
  EXPECT_EQ(pool().query("SELECT COUNT(*) FROM units_must_round WHERE unit_name IN ('Kiện', 'Thùng Lớn')")[0].i64(0), 1);
  EXPECT_EQ(api("PUT", "/api/units/khong-co", R"({"name":"x"})", token()).status, 404);
  // This name belongs to the second unit created above, and the match is exact.
  auto taken = api("PUT", path, R"({"name":"thùng lớn"})", token());
  EXPECT_EQ(error_of(taken), "Đơn vị 'thùng lớn' đã tồn tại");

  // Moving both products to another unit is enough to allow the deletion; the price history row
  // that still says "Kiện" does not block it.
  pool().query("UPDATE products SET unit = 'cái' WHERE id IN ($1, $2)", {p1, p2});
  EXPECT_EQ(api("DELETE", path, "", token()).body, R"({"message":"Đã xoá"})");
  auto gone = api("DELETE", path, "", token());
  EXPECT_EQ(gone.status, 404);
  EXPECT_EQ(error_of(gone), "Đơn vị không tồn tại");
}

// The cases follow the order of the checks: a blank code is refused before the role is looked at,
// then come the role, the setting and last the duplicate.
TEST(CodeRenaming, RolesSettingDuplicatesAndMissingRecords) {
  set_manual_codes("true");
  auto a = ok_data(api("POST", "/api/warehouses", R"({"name":"Kho đổi mã"})", token()));
  ok_data(api("POST", "/api/warehouses", R"({"name":"Kho giữ mã","code":"KHOGIU"})", token()));
  const auto path = "/api/warehouses/" + str(a, "id") + "/rename-code";
  auto accountant = sign_in(create_user("ketoan_doima", "accountant"));
  // The accountant gets rights on warehouses so that the 403 below can only come from the role
  // itself: renaming codes is kept for owner and admins whatever the permission table says.
  pool().query("INSERT INTO role_permissions (role, feature, allowed, can_add, can_edit, can_delete, updated_at) "
               "VALUES ('accountant', 'master.warehouses', TRUE, TRUE, TRUE, TRUE, 1) "
               "ON CONFLICT (role, feature) DO UPDATE SET allowed = TRUE, can_add = TRUE");

  struct Case {
    std::string setting, body, tok;
    int status;
    std::string answer;
  };
  const std::string& own = token();
  const Case cases[] = {
      {"true", R"({"new_code":"   "})", accountant.access_token, 400, "Mã mới không được để trống"},
      {"true", R"({"new_code":"KHO777"})", accountant.access_token, 403, "Chỉ chủ/quản trị có quyền đổi mã"},
      {"false", R"({"new_code":"KHO777"})", own, 400,
       "Tính năng đổi mã đang tắt. Bật \"Cho phép admin đổi mã hàng/khách/NCC\" trong Cài đặt."},
      {"true", R"({"new_code":"KHOGIU"})", own, 409, "Mã mới đã tồn tại"},
  };
  // The setting is written anew for each case, because a case with "false" would otherwise carry
  // over into the next one.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body + c.setting);
    set_manual_codes(c.setting);
    auto r = api("POST", path, c.body, c.tok);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(error_of(r), c.answer);
  }
  // "1" switches the setting on just as "true" does. Renaming compares codes exactly, so "khogiu"
  // is accepted beside the existing KHOGIU, although creating a warehouse with it would be
  // refused.
  set_manual_codes("1");
  auto ok = api("POST", path, R"({"new_code":"  khogiu "})", token());
  EXPECT_EQ(ok.body, R"({"data":{"code":"khogiu","id":")" + str(a, "id") + R"("}})");
  // Sending the code the warehouse already has is not a duplicate of itself.
  EXPECT_EQ(api("POST", path, R"({"new_code":"khogiu"})", token()).status, 200);

  auto missing = api("POST", "/api/products/khong-co/rename-code", R"({"new_code":"HH1"})", token());
  EXPECT_EQ(missing.status, 404);

  pool().query("INSERT INTO expense_codes (id, code, name, created_at) VALUES ('cp_doima', 'CP900', 'Chi phí', 1)");
  EXPECT_EQ(api("POST", "/api/expense-codes/cp_doima/rename-code", R"({"new_code":"CP901"})", token()).status, 200);
  EXPECT_EQ(pool().query("SELECT code FROM expense_codes WHERE id = 'cp_doima'")[0].str(0), "CP901");

  // The number has more digits than a double can hold exactly. The next code must still differ by
  // just one, ending in 51 after 50, so no step may round it.
  auto p = product("Đổi mã hàng", "cái");
  EXPECT_EQ(api("POST", "/api/products/" + p + "/rename-code", R"({"new_code":"HH9000000000000000000050"})", token()).status, 200);
  {
    // next_product_code works inside a transaction; the block ends it before the pool is used
    // again.
    auto tx = pool().begin();
    EXPECT_EQ(master::next_product_code(tx), "HH9000000000000000000051");
  }
  // Without this the huge number would remain the highest product code and set the numbering for
  // later generated codes.
  pool().query("DELETE FROM products WHERE id = $1", {p});
  set_manual_codes("true");
}

// Builds the multipart body by hand because the Content-Type header must name the same boundary as
// the body. Each part needs an empty line between its headers and its content, and the closing
// boundary ends in two dashes. With text_part_first a plain field precedes the file, so the server
// has to look past it.
HttpResult upload(const std::string& product_id, const std::string& file_name, const std::string& bytes,
                  bool text_part_first = false) {
  const std::string boundary = "----korvaniTestBoundary";
  std::string body;
  if (text_part_first)
    body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"note\"\r\n\r\nghi chú\r\n";
  body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" + file_name +
          "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + bytes + "\r\n--" + boundary + "--\r\n";
  return http_call(live().port(), {"POST", "/api/products/" + product_id + "/image", body,
                                   {{"Content-Type", "multipart/form-data; boundary=" + boundary},
                                    {"Authorization", "Bearer " + token()}}});
}

// Uploads are stored as the product id plus an extension, whatever the sent name was. "Ảnh.PNG"
// therefore becomes the id with a lower-case .png, both on disk and in the products row.
TEST(ProductImages, UploadStoresUnderTheFolderAndDownloadServesPlainNamesOnly) {
  const auto p = product("Có ảnh", "cái");
  const auto folder = live().data_dir() / "product_images";
  // The explicit length 6 covers the byte 0x89, "PNG" and CR LF. The preceding text part must not
  // be taken for the picture.
  auto r = upload(p, "Ảnh.PNG", std::string("\x89PNG\r\n", 6), true);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, R"({"data":{"image_filename":")" + p + R"(.png"}})");
  EXPECT_TRUE(std::filesystem::is_regular_file(folder / (p + ".png")));
  EXPECT_EQ(pool().query("SELECT image_filename FROM products WHERE id = $1", {p})[0].str(0), p + ".png");

  // The .bmp extension is not kept; the file is stored as .jpg. An empty upload is accepted and
  // gives a file of 0 bytes, and the earlier .png stays on disk beside it.
  auto second = upload(p, "anh.bmp", "");
  EXPECT_EQ(second.status, 200);
  EXPECT_TRUE(std::filesystem::exists(folder / (p + ".png")));
  EXPECT_EQ(std::filesystem::file_size(folder / (p + ".jpg")), 0u);

  // The limit is inclusive: 5 * 1024 * 1024 = 5242880 bytes pass and one more is refused. The
  // accepted upload also replaces the small .png, which the download below relies on.
  EXPECT_EQ(error_of(upload(p, "x.png", std::string(5 * 1024 * 1024 + 1, 'a'))), "Ảnh quá lớn (tối đa 5MB)");
  EXPECT_EQ(upload(p, "x.png", std::string(5 * 1024 * 1024, 'a')).status, 200);
  // Past the route's limit inside the picture: the file could not be read.
  EXPECT_EQ(error_of(upload(p, "x.png", std::string(6 * 1024 * 1024 + 10, 'a'))),
            "Không đọc được tệp tải lên: length limit exceeded");
  // A form that breaks off is refused after the product check.
  const std::string boundary = "----korvaniTestBoundary";
  // The body ends inside the content of the file part, with no closing boundary.
  const std::string broken = "--" + boundary + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.png\"\r\n\r\nabc";
  auto send_broken = [&](const std::string& product_id) {
    return http_call(live().port(), {"POST", "/api/products/" + product_id + "/image", broken,
                                     {{"Content-Type", "multipart/form-data; boundary=" + boundary},
                                      {"Authorization", "Bearer " + token()}}});
  };
  auto cut = send_broken(p);
  EXPECT_EQ(cut.status, 400) << cut.body;
  // Only the beginning is compared, because the rest of the message is the detail of what broke.
  EXPECT_EQ(error_of(cut).rfind("Dữ liệu tải lên không hợp lệ: ", 0), 0u) << cut.body;
  EXPECT_EQ(error_of(send_broken("khong-co")), "Không tìm thấy hàng hoá");
  EXPECT_EQ(error_of(upload("khong-co", "x.png", "a")), "Không tìm thấy hàng hoá");

  // The .jpg is the empty file from the second upload: it is still served, and its type comes from
  // the extension.
  auto get = api("GET", "/api/products/images/" + p + ".jpg", "", token());
  EXPECT_EQ(get.status, 200);
  EXPECT_EQ(get.header("content-type"), "image/jpeg");
  EXPECT_EQ(get.header("cache-control"), "private, max-age=3600");
  auto png = api("GET", "/api/products/images/" + p + ".png", "", token());
  EXPECT_EQ(png.header("content-type"), "image/png");
  // Five full mebibytes show that the refused larger upload did not replace or cut the picture
  // stored before it.
  EXPECT_EQ(png.body.size(), 5u * 1024 * 1024);

  // Outside the folder, and links planted inside it, are never served.
  { std::ofstream(live().data_dir() / "secret.txt") << "bí mật"; }
  // The link's target exists, so the 404 expected below comes from refusing links and not from a
  // dangling one.
  std::filesystem::create_symlink(live().data_dir() / "secret.txt", folder / "link.txt");
  std::filesystem::create_directories(folder / "thu_muc");
  struct Case {
    std::string path;
    int status;
  };
  // A name with a separator or ".." anywhere is malformed and gets 400, even the plain "a..b". The
  // escapes keep slash, backslash and dots inside one path segment until the server decodes them.
  // A well-formed name that is not a regular file in the folder gets 404, whether it is a link, a
  // directory or missing.
  for (const auto& c : {Case{"..%2Fsecret.txt", 400}, Case{"a..b", 400}, Case{"%2E%2E", 400}, Case{"a%5Cb", 400},
                        Case{"a%00b", 400}, Case{"link.txt", 404}, Case{"thu_muc", 404}, Case{"khong-co.png", 404}}) {
    SCOPED_TRACE(c.path);
    auto res = api("GET", "/api/products/images/" + c.path, "", token());
    EXPECT_EQ(res.status, c.status) << res.body;
    if (c.path == "a%00b")  // refused by the router for every path parameter, before the handler
      EXPECT_EQ(error_of(res), "Tham số đường dẫn `filename` không hợp lệ: chứa ký tự U+0000");
    else
      EXPECT_EQ(error_of(res), c.status == 400 ? "Tên tệp không hợp lệ" : "Không tìm thấy ảnh");
  }
  EXPECT_EQ(api("GET", "/api/products/images/x.png").status, 401);

  // A picture is shown in place; any other file put in the folder goes out as a download, and
  // no answer lets the browser guess a type of its own.
  struct Served {
    // No disposition means the header must be absent, not empty.
    std::string name, type;
    std::optional<std::string> disposition;
  };
  const Served served[] = {
      {"trang.html", "application/octet-stream", "attachment; filename=\"trang.html\""},
      {"ve.svg", "application/octet-stream", "attachment; filename=\"ve.svg\""},
      {"khong-duoi", "application/octet-stream", "attachment; filename=\"khong-duoi\""},
      {"anh.GIF", "image/gif", std::nullopt},
      {"anh.webp", "image/webp", std::nullopt},
  };
  // Every file receives the same HTML text, so the expected type can only come from the name:
  // "anh.GIF" is served as image/gif despite its content, with case ignored in the extension. The
  // inner block closes the file, so its bytes are written before the request.
  for (const auto& c : served) {
    SCOPED_TRACE(c.name);
    { std::ofstream(folder / c.name) << "<script>alert(1)</script>"; }
    auto res = api("GET", "/api/products/images/" + c.name, "", token());
    EXPECT_EQ(res.status, 200) << res.body;
    EXPECT_EQ(res.body, "<script>alert(1)</script>");
    EXPECT_EQ(res.header("content-type"), c.type);
    EXPECT_EQ(res.header("content-disposition"), c.disposition);
    EXPECT_EQ(res.header("x-content-type-options"), "nosniff");
    EXPECT_EQ(res.header("cache-control"), "private, max-age=3600");
  }
  // The same two header rules, checked on the uploaded .jpg fetched earlier.
  EXPECT_EQ(get.header("x-content-type-options"), "nosniff");
  EXPECT_EQ(get.header("content-disposition"), std::nullopt);
}

}  // namespace
}  // namespace korvani::test::master_data_test
