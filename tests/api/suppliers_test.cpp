// Suppliers over real HTTP against the real database: where they differ from customers —
// codes, the list's keys, the detail without overdue figures, the update's refusals, the
// documents that freeze the opening debt and those that hold a supplier on deletion.
#include <gtest/gtest.h>

#include <cstdint>

#include "api/api_support.h"
#include "server/db/pool.h"
#include "server/ids.h"

namespace korvani::test::suppliers_test {
namespace {

// Tests the supplier endpoints by calling them over HTTP and comparing statuses, fields and exact
// Vietnamese messages. Groups, orders, payments and settings are written straight into the
// database through pool(), so the server meets them only as rows it reads while answering.
// Suppliers come either from create(), which goes through the endpoint, or from plain inserts when
// a test needs fixed ids and codes. Rows and settings stay after the statement that wrote them, so
// the order of steps within a test matters, and changed settings are written again at the end.
KORVANI_LIVE_SERVER();

// EXPECT rather than ASSERT, because a function that returns a value cannot use ASSERT: a bad
// answer is recorded and the caller goes on with an empty array. The result is a copy, since d
// points into the local v.
json::Value ok_data(const HttpResult& r) {
  EXPECT_EQ(r.status, 200) << r.body;
  auto v = parse_json(r.body);
  auto* d = v.find("data");
  EXPECT_NE(d, nullptr) << r.body;
  return d ? *d : json::Value::array();
}
void set_setting(const std::string& key, const std::string& value) {
  pool().query("INSERT INTO app_config (key, value, updated_at) VALUES ($1, $2, 0) "
               "ON CONFLICT (key) DO UPDATE SET value = EXCLUDED.value",
               {key, value});
}

json::Value create(const std::string& body) { return ok_data(api("POST", "/api/suppliers", body, token())); }

// The fixed ids w_s and acc_s are the ones purchase() and payment() write into their rows. Both
// call this first, and ON CONFLICT DO NOTHING lets it run any number of times.
void ensure_basics() {
  pool().query("INSERT INTO warehouses (id, code, name, created_at, updated_at) VALUES ('w_s', 'KS', 'Kho', 0, 0) "
               "ON CONFLICT DO NOTHING");
  pool().query("INSERT INTO accounts (id, code, name, type, created_at, updated_at) VALUES ('acc_s', 'TS', 'Quỹ', "
               "'cash', 0, 0) ON CONFLICT DO NOTHING");
}
// Total and remaining take the same parameter, so the order is wholly unpaid and adds its full
// total to the debt.
void purchase(const std::string& supplier, double total) {
  ensure_basics();
  pool().query("INSERT INTO purchase_orders (id, order_no, order_date, supplier_id, warehouse_id, total, remaining, "
               "created_at, updated_at) VALUES ($1, $1, 100, $2, 'w_s', $3, $3, 0, 0)",
               {new_ulid(), supplier, total});
}
// The returned id is also the payment number, which the deletion test relies on when it compares
// the listed voucher.
std::string payment(const std::string& supplier, double amount) {
  ensure_basics();
  auto id = new_ulid();
  pool().query("INSERT INTO payments (id, payment_no, payment_date, account_id, amount, entity_id, payment_type, "
               "created_at) VALUES ($1, $1, 100, 'acc_s', $2, $3, 'supplier', 0)",
               {id, amount, supplier});
  return id;
}

TEST(SupplierCreate, CodesAndRefusals) {
  set_setting("allow_manual_master_codes", "false");
  // NCC000041 sets the number to continue from, so the next code is NCC000042. NCC9a has a letter
  // after its digit and must not disturb the count.
  pool().query("INSERT INTO suppliers (id, code, name, created_at, updated_at) VALUES "
               "('n41', 'NCC000041', 'Bốn mốt', 0, 0), ('nx', 'NCC9a', 'Lạ', 0, 0)");
  // With manual codes off, the sent code X1 gives way to a generated one. The name is trimmed, and
  // nothing is paid yet, so the opening 750000 is both the current debt and the opening remainder.
  auto s = create(R"({"name":" Công ty Hoà ","code":"X1","sales_employee_id":"ignored","no_credit":true,
                      "opening_balance":750000,"credit_days":15})");
  EXPECT_EQ(str(s, "code"), "NCC000042");
  EXPECT_EQ(str(s, "name"), "Công ty Hoà");
  EXPECT_EQ(num(s, "current_debt"), 750000);
  EXPECT_EQ(num(s, "opening_remaining"), 750000);
  EXPECT_EQ(s.find("credit_days")->as_i64(), 15);
  EXPECT_EQ(s.find("no_credit"), nullptr);
  EXPECT_EQ(s.find("sales_employee_id"), nullptr);

  set_setting("allow_manual_master_codes", "true");
  // A typed code loses its outer spaces but keeps its case. The duplicate refusal below needs this
  // row: NCC-VIP clashes with ncc-vip, so codes are compared without regard to case.
  EXPECT_EQ(str(create(R"({"name":"Gõ","code":" ncc-vip "})"), "code"), "ncc-vip");
  struct Refusal {
    std::string body, error;
    int status;
  };
  const Refusal refused[] = {
      {R"({"name":""})", "Vui lòng nhập tên", 400},
      {R"({"name":"B","code":"NCC-VIP"})", "Mã nhà cung cấp 'NCC-VIP' đã tồn tại", 409},
      {R"({"name":"B","supplier_group_id":"nope"})", "Nhóm nhà cung cấp không tồn tại", 400},
      {R"({"name":"B","opening_balance_date":99999999999})", "Ngày xác nhận công nợ đầu kỳ không được ở tương lai",
       400},
  };
  for (const auto& r : refused) {
    SCOPED_TRACE(r.body);
    auto res = api("POST", "/api/suppliers", r.body, token());
    EXPECT_EQ(res.status, r.status);
    EXPECT_EQ(error_of(res), r.error);
  }
  set_setting("allow_manual_master_codes", "false");
}

TEST(SupplierList, KeysOfItsOwnAndTheDebt) {
  // The list leaves inactive suppliers out unless asked, so switching off those already present
  // lets the checks below name exactly the two rows inserted next.
  pool().query("UPDATE suppliers SET is_active = FALSE");
  pool().query("INSERT INTO supplier_groups (id, code, name, created_at) VALUES ('sgl', 'SGL', 'Nhóm NCC', 1)");
  // Name order is the reverse of code order, so a sort by name cannot pass by accident.
  pool().query("INSERT INTO suppliers (id, code, name, phone, supplier_group_id, created_at, updated_at) VALUES "
               "('sl1', 'SL-1', 'Zeta', '01', 'sgl', 0, 0), ('sl2', 'SL-2', 'Alpha', '02', NULL, 0, 0)");
  purchase("sl1", 1200);
  payment("sl1", 200);
  // Joins the codes in the order received, so one string comparison checks both which rows came
  // back and their order.
  auto codes = [](const std::string& query) {
    std::string out;
    // The rows get a name so that they outlive the loop header: before C++23 a temporary inside
    // the range expression is destroyed before the body runs.
    const auto rows = ok_data(api("GET", "/api/suppliers" + query, "", token()));
    for (const auto& row : rows.as_array())
      out += str(row, "code") + ",";
    return out;
  };
  EXPECT_EQ(codes(""), "SL-1,SL-2,");
  EXPECT_EQ(codes("?sort_by=name"), "SL-2,SL-1,");
  EXPECT_EQ(codes("?sort_by=phone&sort_dir=desc"), "SL-2,SL-1,");
  // These two keys do not sort suppliers: the order equals that of a call without sort_by, even
  // though desc is asked for.
  EXPECT_EQ(codes("?sort_by=customer_group_name&sort_dir=desc"), "SL-1,SL-2,");
  EXPECT_EQ(codes("?sort_by=sales_employee_name&sort_dir=desc"), "SL-1,SL-2,");
  EXPECT_EQ(codes("?group_id=sgl"), "SL-1,");
  // The search ignores case and diacritics: zÊt matches the start of Zeta.
  EXPECT_EQ(codes("?search=zÊt"), "SL-1,");

  auto d = ok_data(api("GET", "/api/suppliers/sl1", "", token()));
  // The order of 1200 less the payment of 200.
  EXPECT_EQ(num(d, "current_debt"), 1000);
  EXPECT_EQ(str(d, "supplier_group_name"), "Nhóm NCC");
  EXPECT_EQ(d.find("overdue_amount"), nullptr);
  auto missing = api("GET", "/api/suppliers/none", "", token());
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(error_of(missing), "Không tìm thấy nhà cung cấp");

  pool().query("UPDATE suppliers SET tax_code = 'MST-S' WHERE id IN ('sl1', 'sl2')");
  // Both suppliers now hold the code. The encoded spaces are trimmed before matching, and
  // exclude_id drops sl1, leaving only sl2.
  auto holders = ok_data(api("GET", "/api/supplier-tax-check?tax_code=%20MST-S%20&exclude_id=sl1", "", token()));
  ASSERT_EQ(holders.as_array().size(), 1u);
  EXPECT_EQ(json::write(holders.as_array()[0]), R"({"code":"SL-2","id":"sl2","name":"Alpha"})");
}

TEST(SupplierUpdate, RefusalsAndTheFreezeByPayments) {
  const auto id = str(create(R"({"name":"Sửa NCC","opening_balance":100})"), "id");
  auto put = [&](const std::string& body) { return api("PUT", "/api/suppliers/" + id, body, token()); };
  auto unknown = put(R"({"supplier_group_id":"no-such-group"})");
  EXPECT_EQ(unknown.status, 400);
  EXPECT_EQ(error_of(unknown), "Nhóm nhà cung cấp không tồn tại");
  auto missing = api("PUT", "/api/suppliers/none", "{}", token());
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(error_of(missing), "Không tìm thấy nhà cung cấp");
  // The same key twice in one body is refused as a whole, rather than one of the two values
  // winning.
  EXPECT_EQ(api("PUT", "/api/suppliers/" + id, R"({"opening_balance_date":null,"opening_balance_date":5})", token())
                .status,
            422);

  // No document exists yet, so the opening can still change, and its remainder follows from 100 to
  // 300.
  auto set = ok_data(put(R"({"opening_balance":300,"opening_balance_date":5})"));
  EXPECT_EQ(num(set, "opening_remaining"), 300);
  EXPECT_EQ(set.find("opening_balance_date")->as_i64(), 5);

  // This one payment does two jobs: it freezes the opening balance, and it brings the debt to 300
  // - 300 = 0, which the deactivation below needs.
  payment(id, 300);
  auto frozen = put(R"({"opening_balance":400})");
  EXPECT_EQ(frozen.status, 409);
  EXPECT_EQ(error_of(frozen), "Không thể đổi công nợ đầu kỳ: nhà cung cấp đã phát sinh giao dịch (đơn/phiếu)");
  // Balance now 0: the supplier may stop trading, and come back.
  EXPECT_FALSE(ok_data(put(R"({"is_active":false})")).find("is_active")->as_bool());
  EXPECT_TRUE(ok_data(put(R"({"is_active":true})")).find("is_active")->as_bool());
  // The debt is now 5000, shown in the refusal as 5.000 with a dot between thousands.
  purchase(id, 5000);
  auto refused = put(R"({"is_active":false})");
  EXPECT_EQ(refused.status, 409);
  EXPECT_EQ(error_of(refused), "Không thể chuyển sang Ngừng giao dịch: nhà cung cấp còn nợ 5.000 ₫. Thu/chi hoặc "
                               "điều chỉnh công nợ về 0 trước khi ngừng giao dịch.");
}

TEST(SupplierDelete, APaymentHoldsItAndIsListed) {
  const auto free = str(create(R"({"name":"Xoá được"})"), "id");
  EXPECT_EQ(api("DELETE", "/api/suppliers/" + free, "", token()).body,
            R"({"deleted":true,"message":"Đã xoá hẳn nhà cung cấp"})");
  // The second deletion finds nothing, which shows that the first removed the row instead of
  // deactivating it.
  EXPECT_EQ(error_of(api("DELETE", "/api/suppliers/" + free, "", token())), "Không tìm thấy nhà cung cấp");

  // A payment alone holds it (its balance goes to -300, so the check is switched off here).
  set_setting("block_deactivate_with_debt", "false");
  const auto held = str(create(R"({"name":"Có phiếu chi"})"), "id");
  const auto voucher = payment(held, 300);
  // Parsed directly instead of through ok_data(), because message and refs stand at the top level
  // of this answer, not under data.
  auto r = parse_json(api("DELETE", "/api/suppliers/" + held, "", token()).body);
  EXPECT_EQ(str(r, "message"), "Nhà cung cấp đã phát sinh giao dịch nên không xoá hẳn được — đã chuyển sang Ngừng "
                               "giao dịch (lịch sử chứng từ được giữ nguyên).");
  ASSERT_EQ(r.find("refs")->as_array().size(), 1u);
  EXPECT_EQ(json::write(r.find("refs")->as_array()[0]),
            R"({"doc_type":"payment","id":")" + voucher + R"(","no":")" + voucher + R"("})");
  // The check must be on again for the refusal below, where an open order of 2000 blocks both the
  // deletion and the fallback to inactive.
  set_setting("block_deactivate_with_debt", "true");

  const auto owed = str(create(R"({"name":"Còn nợ NCC"})"), "id");
  purchase(owed, 2000);
  auto blocked = api("DELETE", "/api/suppliers/" + owed, "", token());
  EXPECT_EQ(blocked.status, 409);
  EXPECT_EQ(error_of(blocked), "Nhà cung cấp đã phát sinh giao dịch nên không xoá hẳn được. Không thể chuyển sang "
                               "Ngừng giao dịch: nhà cung cấp còn nợ 2.000 ₫. Thu/chi hoặc điều chỉnh công nợ về 0 "
                               "trước khi ngừng giao dịch.");
}

}  // namespace
}  // namespace korvani::test::suppliers_test
