// POST /api/active-toggle over real HTTP: each kind of record, its guards, notices and audit row.
#include <gtest/gtest.h>

#include "api/api_support.h"
#include "server/db/pool.h"

namespace korvani::test::active_toggle_test {
namespace {

// Switches records on and off through one endpoint and checks the answer, the stored is_active
// flag and, for one record, the audit row. The fixture writes its rows once for the suite, and the
// switches change them, so the order of cases within a table matters. Warehouses and accounts that
// still hold something are switched off with a notice, whereas parties with an open balance are
// refused. Employees are made in their own test, because there the outcome depends on who asks.
KORVANI_LIVE_SERVER();

// The body is pasted together without escaping, so entity and id must be plain text. The token
// decides who is asking.
HttpResult toggle(const std::string& entity, const std::string& id, bool on, const std::string& token) {
  return api("POST", "/api/active-toggle",
             R"({"entity":")" + entity + R"(","id":")" + id + R"(","is_active":)" + (on ? "true" : "false") + "}", token);
}

// SetUpTestSuite runs once before the first test, so nothing is reset between tests: a record
// switched off in one stays off for the next.
class Toggle : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    owner();
    pool().query("INSERT INTO products (id, code, name, created_at, updated_at) VALUES ('p1', 'SP1', 'Cà phê', 0, 0)");
    pool().query("INSERT INTO warehouses (id, code, name, created_at, updated_at) VALUES ('w_full', 'K1', 'Kho chính', 0, 0), "
                 "('w_empty', 'K2', 'Kho trống', 0, 0)");
    // These 12 units are what makes w_full differ from w_empty and brings the stock notice.
    pool().query("INSERT INTO inventory (id, product_id, warehouse_id, quantity) VALUES ('inv1', 'p1', 'w_full', 12)");
    pool().query("INSERT INTO expense_codes (id, code, name, created_at) VALUES ('e1', 'CP001', 'Điện', 0)");
    pool().query("INSERT INTO accounts (id, code, name, type, opening_balance, created_at, updated_at) VALUES "
                 "('a_full', 'TK1', 'Quỹ tiền mặt', 'cash', 500000, 0, 0), ('a_empty', 'TK2', 'Quỹ phụ', 'cash', 0, 0, 0)");
    pool().query("INSERT INTO customers (id, code, name, opening_balance, created_at, updated_at) VALUES "
                 "('c_debt', 'KH1', 'Anh Ba', 1234567.6, 0, 0), ('c_clear', 'KH2', 'Chị Tư', 0, 0, 0)");
    // A negative opening balance on a supplier means money paid in advance; it blocks switching
    // off just as a debt does.
    pool().query("INSERT INTO suppliers (id, code, name, opening_balance, created_at, updated_at) VALUES "
                 "('s_debt', 'NCC1', 'Công ty A', -250000, 0, 0)");
  }
  // A table name can't be a bound parameter, so it is joined into the text and must come from the
  // test's own literals. The record has to exist, as the first row is read directly.
  static bool active(const std::string& table, const std::string& id) {
    return pool().query("SELECT is_active FROM " + table + " WHERE id = $1", {id})[0].boolean(0);
  }
};

TEST_F(Toggle, EachKindAnswersWithItsNotice) {
  const auto& t = owner().access_token;
  struct Case {
    std::string entity, id;
    bool on;
    int status;
    std::string answer;  // the whole body, or the error text
    std::string table;
  };
  // An empty table name skips the check of the stored flag, for cases that refuse or name no
  // record. Debt blocks only switching off: c_debt may still be switched on. Its 1,234,567.6 is
  // shown rounded as 1.234.568. Entity names are case-sensitive, so "Products" is refused.
  const Case cases[] = {
      {"products", "p1", false, 200, R"({"message":"Đã cập nhật trạng thái","notice":null})", "products"},
      {"products", "p1", true, 200, R"({"message":"Đã cập nhật trạng thái","notice":null})", "products"},
      {"expense_codes", "e1", false, 200, R"({"message":"Đã cập nhật trạng thái","notice":null})", "expense_codes"},
      {"warehouses", "w_empty", false, 200, R"({"message":"Đã cập nhật trạng thái","notice":null})", "warehouses"},
      {"accounts", "a_empty", false, 200, R"({"message":"Đã cập nhật trạng thái","notice":null})", "accounts"},
      {"accounts", "a_full", false, 200,
       R"({"message":"Đã cập nhật trạng thái","notice":"Đã ngừng sử dụng. Tài khoản 'Quỹ tiền mặt' vẫn còn số dư 500.000 ₫ — số tiền vẫn giữ trong sổ quỹ; tài khoản chỉ ẩn khỏi ô chọn khi lập phiếu, bật lại là dùng tiếp."})",
       "accounts"},
      {"customers", "c_clear", false, 200, R"({"message":"Đã cập nhật trạng thái","notice":null})", "customers"},
      {"customers", "c_debt", false, 409,
       "Không thể chuyển sang Ngừng giao dịch: khách hàng còn nợ 1.234.568 ₫. Thu/chi hoặc điều chỉnh công nợ về 0 trước khi ngừng giao dịch.",
       ""},
      {"suppliers", "s_debt", false, 409,
       "Không thể chuyển sang Ngừng giao dịch: nhà cung cấp còn số dư trả trước 250.000 ₫. Thu/chi hoặc điều chỉnh công nợ về 0 trước khi ngừng giao dịch.",
       ""},
      {"customers", "c_debt", true, 200, R"({"message":"Đã cập nhật trạng thái","notice":null})", "customers"},
      {"products", "nope", false, 404, "Không tìm thấy bản ghi", ""},
      {"warehouses", "nope", false, 404, "Không tìm thấy kho", ""},
      {"accounts", "nope", false, 404, "Không tìm thấy tài khoản", ""},
      {"Products", "p1", false, 400, "Loại bản ghi không hợp lệ", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entity + " " + c.id + (c.on ? " on" : " off"));
    auto r = toggle(c.entity, c.id, c.on, t);
    EXPECT_EQ(r.status, c.status) << r.body;
    // A success is compared as the whole body, which also pins "notice":null when there is nothing
    // to tell.
    EXPECT_EQ(c.status == 200 ? r.body : error_of(r), c.answer);
    if (!c.table.empty()) {
      EXPECT_EQ(active(c.table, c.id), c.on);
    }
  }
  EXPECT_TRUE(active("customers", "c_debt"));
  // The supplier was only ever asked to switch off, so still being active shows that the 409 wrote
  // nothing.
  EXPECT_TRUE(active("suppliers", "s_debt"));

  // A warehouse that still holds stock is switched off with the stock named.
  auto full = toggle("warehouses", "w_full", false, t);
  EXPECT_EQ(full.status, 200);
  const auto answer = parse_json(full.body);
  auto notice = answer.find("notice");
  ASSERT_TRUE(notice && notice->is_string()) << full.body;
  // rfind with position 0 matches only at the start, so this checks the beginning of the notice
  // and leaves the wording of the stock open.
  EXPECT_EQ(notice->as_string().rfind("Đã ngừng sử dụng. Kho 'Kho chính'", 0), 0u) << notice->as_string();
  EXPECT_FALSE(active("warehouses", "w_full"));

  // The audit trail names the record and the direction.
  auto row = pool().query("SELECT summary, entity_type FROM audit_logs WHERE path = '/api/active-toggle' AND entity_id = 'e1'");
  // e1 was switched once, so one request must give exactly one audit row.
  ASSERT_EQ(row.size(), 1u);
  EXPECT_EQ(row[0].str(0), "Ngừng hoạt động Loại thu chi CP001 - Điện");
}

TEST_F(Toggle, EmployeeAccountsFollowTheirOwnRules) {
  auto admin = sign_in(create_user("quan.tri", "admin"));
  // Never signed in: this admin serves only as a target.
  auto second_admin = create_user("quan.tri.2", "admin");
  auto staff = sign_in(create_user("nhan.vien", "sales"));
  auto other_staff = sign_in(create_user("nhan.vien.2", "sales"));
  struct Case {
    std::string who, token, id;
    bool on;
    int status;
    std::string error;
  };
  // All of these are refused. Nobody switches their own account in either direction, an admin
  // can't touch the owner or another admin, and a role without the edit right is told which right
  // it lacks.
  const Case cases[] = {
      {"own account", admin.access_token, admin.id, false, 403, "Không thể tự khoá/mở tài khoản của chính mình"},
      {"own account, on", admin.access_token, admin.id, true, 403, "Không thể tự khoá/mở tài khoản của chính mình"},
      {"the owner", admin.access_token, owner().id, false, 403, "Không thể khoá/ngừng tài khoản chủ doanh nghiệp"},
      {"an admin by an admin", admin.access_token, second_admin.id, true, 403,
       "Chỉ chủ doanh nghiệp mới được khoá/mở tài khoản Admin"},
      {"unknown", admin.access_token, "nobody", false, 404, "Không tìm thấy nhân viên"},
      {"without the right", other_staff.access_token, staff.id, false, 403,
       "Vai trò 'sales' không có quyền sửa 'master.employees'. Liên hệ admin để được cấp."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.who);
    auto r = toggle("employees", c.id, c.on, c.token);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(error_of(r), c.error);
  }
  // The same target that refused an admin accepts the owner.
  EXPECT_EQ(toggle("employees", second_admin.id, false, owner().access_token).status, 200);

  // Switching a staff account off ends its sessions with it; switching it on deletes nothing.
  EXPECT_EQ(toggle("employees", staff.id, false, admin.access_token).status, 200);
  // The session rows must be gone, not merely unusable.
  EXPECT_EQ(pool().query("SELECT COUNT(*) FROM local_sessions WHERE user_id = $1", {staff.id})[0].i64(0), 0);
  // The old token gets the message for a disabled account, although its session row has been
  // deleted.
  EXPECT_EQ(error_of(api("GET", "/api/auth/me", "", staff.access_token)), "Tài khoản đã bị vô hiệu hoá");
  // Another user's session count is taken before and after, so a delete reaching beyond the one
  // user would show.
  auto others_sessions = pool().query("SELECT COUNT(*) FROM local_sessions WHERE user_id = $1", {other_staff.id})[0].i64(0);
  EXPECT_EQ(toggle("employees", staff.id, true, admin.access_token).status, 200);
  EXPECT_EQ(pool().query("SELECT COUNT(*) FROM local_sessions WHERE user_id = $1", {other_staff.id})[0].i64(0),
            others_sessions);
}

}  // namespace
}  // namespace korvani::test::active_toggle_test
