// The audit trail: the layer's rows and summaries, and the list of the log.
#include <gtest/gtest.h>

#include <functional>

#include "api/api_support.h"
#include "server/app_state.h"
#include "server/audit/audit_layer.h"
#include "server/audit/audit_store.h"
#include "server/auth_service.h"
#include "server/db/pool.h"
#include "server/ids.h"
#include "server/relay_mark.h"
#include "support/log_capture.h"

namespace korvani::test::audit_test {
namespace {

// Checks the audit trail from three sides: the middleware called in this process, the store
// functions called directly, and the log list fetched over the API. The middleware tests go
// through run_layer, which clears a path's old rows, runs the layer around a fake handler and
// reads back the row it left. All of them work on the one live server's database, so rows made by
// one test stay for the others, and each check narrows itself by path, time or entity type. Order
// matters inside the tests too, since some cases use records that earlier ones created.
KORVANI_LIVE_SERVER();


// The layer in this process against the server's database, around a stand-in handler.
struct LayerRun {
  // The path is also the key by which run_layer finds the audit row, so it decides which old rows
  // get cleared.
  std::string method, path, body;
  std::vector<std::pair<std::string, std::string>> headers;
  int status = 200;
  std::string answer = "{}";
  // Runs inside the handler call, between what the layer reads before and what it reads after, so
  // it can stand for the real change to the database. May be null when the summary needs no
  // record.
  std::function<void()> handler_work;
};

// Builds the state from the server's own pool and signing secret, so that access tokens issued by
// the live server also verify in this process.
AppState layer_state() {
  AppState app;
  app.pool = live().pool();
  auto hex = live().pool()->query("SELECT value FROM app_config WHERE key = 'jwt_secret'")[0].str(0);
  std::vector<unsigned char> secret;
  // The secret is stored as hex text, two digits to a byte: "1f" becomes 31. A lone last digit
  // would be dropped, and a pair that does not start with a hex digit makes std::stoi throw.
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) secret.push_back(static_cast<unsigned char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  app.auth = std::make_shared<AuthService>(secret);
  return app;
}

// Fields follow the column order of the SELECT in run_layer. An empty optional means the column
// was NULL, which the tests tell apart from an empty string.
struct Row {
  std::optional<std::string> action, entity_type, entity_id, doc_no, summary, user_id, ip;
};

// Returns the row the layer wrote for this request, or nothing when it wrote none. It also checks
// on every run that the layer passed the handler's status and body through unchanged.
std::optional<Row> run_layer(const LayerRun& r, const std::string& peer = "127.0.0.1") {
  // Built on the first call and shared by later ones, so the secret is read from the database only
  // once.
  static const AppState app = layer_state();
  // Several runs reuse a path, such as /api/units. Without this delete the query below would also
  // find their rows, and a run that wrote nothing would seem to have been recorded.
  live().pool()->query("DELETE FROM audit_logs WHERE path = $1", {r.path});
  http::Request req;
  req.method = r.method;
  req.path = r.path;
  req.headers = r.headers;
  req.body = r.body;
  req.peer_ip = peer;
  // Takes the place of the rest of the server: the work is done first, then the canned answer is
  // returned, so the layer sees the finished change once this call is back.
  Next next = [&](http::Request&) {
    if (r.handler_work) r.handler_work();
    return http::Response::json(r.status, r.answer);
  };
  auto res = audit::audit_middleware(req, app, next);
  EXPECT_EQ(res.status, r.status);
  EXPECT_EQ(res.body, r.answer);
  auto rows = live().pool()->query(
      "SELECT action, entity_type, entity_id, doc_no, summary, user_id, ip FROM audit_logs WHERE path = $1", {r.path});
  if (rows.empty()) return std::nullopt;
  EXPECT_EQ(rows.size(), 1u);
  auto x = rows[0];
  return Row{x.opt_str(0), x.opt_str(1), x.opt_str(2), x.opt_str(3), x.opt_str(4), x.opt_str(5), x.opt_str(6)};
}

class AuditLayer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Must come before the inserts below.
    owner();  // registers through the API while the database is still empty
    auto& db = *live().pool();
    // Fixed ids let put_order and the toggle case name these records directly. A conflict is
    // ignored, so finding them already there is no error.
    db.query("INSERT INTO customers (id, code, name, created_at, updated_at) VALUES ('c_audit', 'KH001', 'Anh Ba', 0, 0) "
             "ON CONFLICT DO NOTHING");
    db.query("INSERT INTO warehouses (id, code, name, created_at, updated_at) VALUES ('w_audit', 'KHO9', 'Kho 9', 0, 0) "
             "ON CONFLICT DO NOTHING");
    db.query("INSERT INTO expense_codes (id, code, name, created_at) VALUES ('e_audit', 'CP001', 'Điện', 0) "
             "ON CONFLICT DO NOTHING");
  }
  // Inserts the order, or gives an existing one a new number and total under the same id. The same
  // call therefore serves as a creation and as an edit. It needs the customer and warehouse from
  // the suite's setup.
  static void put_order(const std::string& id, const std::string& no, double total) {
    live().pool()->query(
        "INSERT INTO sale_orders (id, order_no, order_date, customer_id, warehouse_id, total, created_at, updated_at) "
        "VALUES ($1, $2, 0, 'c_audit', 'w_audit', $3, 0, 0) ON CONFLICT (id) DO UPDATE SET order_no = $2, total = $3",
        {id, no, total});
  }
};

TEST_F(AuditLayer, SummariesTellWhatWasDone) {
  const auto json_type = std::pair<std::string, std::string>{"Content-Type", "application/json"};
  struct Case {
    std::string name;
    LayerRun run;
    std::optional<std::string> action, entity_type, entity_id, doc_no, summary;
  };
  // The cases run in order: the second deletes the order the first one created. Its summary still
  // has number and amount, which can only be read before the handler runs. The two rename cases
  // differ just in the Content-Length header: without it the layer takes nothing from the body,
  // and the type and new number stay blank in the summary.
  const Case cases[] = {
      {"created order read back", {"POST", "/api/sales", "", {}, 200, R"({"data":{"id":"so_1"}})", [] { put_order("so_1", "BH-202501-0001", 1'500'000); }},
       "create", "Đơn bán", "so_1", "BH-202501-0001", "Thêm Đơn bán BH-202501-0001 (1.500.000đ)"},
      {"deleted order still named", {"DELETE", "/api/sales/so_1", "", {}, 200, "{}", [] { live().pool()->query("DELETE FROM sale_orders WHERE id = 'so_1'"); }},
       "delete", "Đơn bán", "so_1", "BH-202501-0001", "Xoá Đơn bán BH-202501-0001 (1.500.000đ)"},
      {"unit removal is an update", {"DELETE", "/api/products/p9/units/u9", "", {}, 200, "{}", nullptr},
       "update", "Hàng hoá", "p9", std::nullopt, "Đổi đơn vị quy đổi — Hàng hoá"},
      {"system settings", {"PUT", "/api/settings/system", "{}", {}, 200, "{}", nullptr},
       "update", "Cấu hình hệ thống", std::nullopt, std::nullopt, "Sửa Cấu hình hệ thống"},
      {"tunnel start", {"POST", "/api/tunnel/start", "", {}, 200, R"({"data":{"running":true}})", nullptr},
       "other", "Truy cập từ xa", std::nullopt, std::nullopt, "Bật — Truy cập từ xa"},
      {"admin tool", {"POST", "/api/tools/vat-repair/apply", "", {}, 200, "{}", nullptr},
       "other", "Công cụ quản trị", std::nullopt, "vat-repair/apply", "Thao tác — Công cụ quản trị vat-repair/apply"},
      {"import tally", {"POST", "/api/customers/import", "", {}, 200,
                        R"({"data":{"dry_run":false,"created":3,"updated":1,"skipped":0,"failed":2}})", nullptr},
       "create", "Khách hàng", std::nullopt, std::nullopt, "Nhập Excel — Khách hàng: thêm 3, cập nhật 1, bỏ qua 0, lỗi 2"},
      {"toggle off", {"POST", "/api/active-toggle", R"({"entity":"expense_codes","id":"e_audit","is_active":false})",
                      {json_type, {"Content-Length", "58"}}, 200, R"({"message":"Đã cập nhật trạng thái","notice":null})", nullptr},
       "other", "Loại thu chi", "e_audit", "CP001 - Điện", "Ngừng hoạt động Loại thu chi CP001 - Điện"},
      {"rename without length", {"POST", "/api/documents/rename", R"({"doc_type":"sale","id":"x","new_no":"BH-1"})",
                                 {json_type}, 200, "{}", nullptr},
       "other", "Số chứng từ", std::nullopt, std::nullopt, "Đổi số chứng từ () thành "},
      {"rename", {"POST", "/api/documents/rename", R"({"doc_type":"sale","id":"x","new_no":"BH-1"})",
                  {json_type, {"Content-Length", "43"}}, 200, "{}", nullptr},
       "other", "Số chứng từ", "x", "BH-1", "Đổi số chứng từ (sale) thành BH-1"},
      {"unknown api path", {"POST", "/api/foo", "", {}, 200, "{}", nullptr},
       "create", "foo", std::nullopt, std::nullopt, "Thêm foo"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto row = run_layer(c.run);
    // Ends the whole test when no row was written, because the lines below dereference it.
    ASSERT_TRUE(row);
    EXPECT_EQ(row->action, c.action);
    EXPECT_EQ(row->entity_type, c.entity_type);
    EXPECT_EQ(row->entity_id, c.entity_id);
    // An expected nullopt demands NULL here, so a case without a document number also fails on an
    // empty string.
    EXPECT_EQ(row->doc_no, c.doc_no);
    EXPECT_EQ(row->summary, c.summary);
  }
}

TEST_F(AuditLayer, EditsShowRenamesAndAmountChanges) {
  struct Case {
    std::string name;
    std::string before_no, after_no;
    double before_total, after_total;
    std::string summary;
  };
  // An arrow appears only for a visible difference. Going from 1,000,000 to 1,200,000 shows both
  // amounts, while a change of 0.3 shows one. A total of 0.4 comes to nothing in whole đồng, so
  // the amount is left out altogether.
  const Case cases[] = {
      {"amount changed", "BH-2", "BH-2", 1'000'000, 1'200'000, "Sửa Đơn bán BH-2 (1.000.000đ → 1.200.000đ)"},
      {"tiny change", "BH-2", "BH-2", 1'000'000, 1'000'000.3, "Sửa Đơn bán BH-2 (1.000.000đ)"},
      {"renamed", "BH-2", "BH-3", -2'000, -2'000, "Sửa Đơn bán BH-2 → BH-3 (-2.000đ)"},
      {"no amount to show", "BH-2", "BH-2", 0.4, 0.4, "Sửa Đơn bán BH-2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Puts the order in its "before" state outside the layer. The handler then applies the "after"
    // state, and the layer has to notice the difference by itself.
    put_order("so_edit", c.before_no, c.before_total);
    auto row = run_layer({"PUT", "/api/sales/so_edit", "{}", {}, 200, "{}", [&] { put_order("so_edit", c.after_no, c.after_total); }});
    ASSERT_TRUE(row);
    EXPECT_EQ(row->summary, c.summary);
    // Holds for the renamed case too: the row is filed under BH-2, the number before the edit, and
    // BH-3 appears only in the summary.
    EXPECT_EQ(row->doc_no, c.before_no);
  }
}

TEST_F(AuditLayer, OnlySuccessfulWritesAreRecordedWithTheirCallerAndAddress) {
  // None of these may leave a row: reads, sign-in and sign-out, calls on the audit log itself,
  // heartbeats, and writes that were answered with 400 or 409.
  for (const auto& [method, path, status] : std::vector<std::tuple<std::string, std::string, int>>{
           {"GET", "/api/sales", 200}, {"POST", "/api/auth/login", 200}, {"POST", "/api/auth/logout", 200},
           {"POST", "/api/audit-logs/x", 200}, {"POST", "/api/heartbeat", 200}, {"GET", "/api/x/preview", 200},
           {"POST", "/api/sales", 400}, {"POST", "/api/sales", 409}}) {
    SCOPED_TRACE(method + " " + path + " " + std::to_string(status));
    EXPECT_FALSE(run_layer({method, path, "", {}, status, "{}", nullptr}));
  }
  // A trial import changes nothing, so it is not recorded even though it is a POST answered with
  // 200.
  EXPECT_FALSE(run_layer({"POST", "/api/customers/import", "", {}, 200, R"({"data":{"dry_run":true}})", nullptr}));

  auto user = sign_in(create_user("ghi.nhat.ky", "sales"));
  // Relayed by our own tunnel (its mark): the hop the relay saw, never what the visitor wrote.
  auto row = run_layer({"POST", "/api/units", "", {{"Authorization", "Bearer " + user.access_token},
                                                   {"X-Forwarded-For", "203.0.113.7, 10.0.0.2"},
                                                   {std::string(kRelayMarkHeader), relay_mark()}},
                        200, R"({"data":{"name":"Thùng"}})", nullptr});
  ASSERT_TRUE(row);
  EXPECT_EQ(row->user_id, user.id);
  // Of the two forwarded entries the last one counts, as that is the one added by the nearest
  // relay.
  EXPECT_EQ(row->ip, "10.0.0.2");
  EXPECT_EQ(row->summary, "Thêm Đơn vị tính Thùng");
  // Any other program of this machine is only itself.
  auto local = run_layer({"POST", "/api/units", "", {{"X-Forwarded-For", "203.0.113.7"}}, 200, "{}", nullptr});
  ASSERT_TRUE(local);
  // The same forwarded header without the relay mark is ignored, and the peer address that
  // run_layer passes by default is recorded.
  EXPECT_EQ(local->ip, "127.0.0.1");
  // From another machine the peer's own address counts, whatever it claims to forward.
  auto remote = run_layer({"POST", "/api/units", "", {{"X-Forwarded-For", "203.0.113.7"},
                                                     {"Authorization", "Bearer " + user.refresh_token}},
                           200, "{}", nullptr},
                          "192.168.1.20");
  ASSERT_TRUE(remote);
  EXPECT_EQ(remote->ip, "192.168.1.20");
  EXPECT_FALSE(remote->user_id);  // a refresh token names no caller
}

// A row that cannot be written leaves the answer as it was, but never vanishes without a trace:
// the ERROR line carries the route, the caller and what the row would have said.
TEST_F(AuditLayer, ARowThatCannotBeWrittenIsLoggedWithWhatItWouldHaveSaid) {
  auto& db = *live().pool();
  // The trigger makes the database refuse the insert, but only for the one peer address used
  // below, so audit rows from other addresses are still written while it exists.
  db.execute_script(
      "CREATE OR REPLACE FUNCTION t_refuse_audit_row() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN "
      "RAISE EXCEPTION 'audit row refused'; END $$;"
      "CREATE TRIGGER t_refuse_audit_row BEFORE INSERT ON audit_logs FOR EACH ROW "
      "WHEN (NEW.ip = '198.51.100.9') EXECUTE FUNCTION t_refuse_audit_row()");
  auto user = sign_in(create_user("ghi.that.bai", "sales"));
  // Created after the account is set up, so that the single error expected below comes from the
  // layer run.
  LogCapture log;
  auto row = run_layer({"POST", "/api/units", "", {{"Authorization", "Bearer " + user.access_token}}, 200,
                        R"({"data":{"name":"Két"}})", nullptr},
                       "198.51.100.9");
  // Dropped before any assertion here, since a failed ASSERT leaves the test at once and the
  // trigger would stay in the shared database. The trigger goes first because PostgreSQL refuses
  // to drop a function that a trigger still uses.
  db.execute_script("DROP TRIGGER t_refuse_audit_row ON audit_logs; DROP FUNCTION t_refuse_audit_row()");
  EXPECT_FALSE(row);
  const auto errors = log.texts(log::Level::error);
  ASSERT_EQ(errors.size(), 1u);
  const auto& line = errors[0];
  // Searching backwards from position 0 can match only at the very start, so this is a prefix
  // check.
  EXPECT_EQ(line.rfind("audit: ghi nhật ký lỗi (bỏ qua, không ảnh hưởng thao tác): ", 0), 0u) << line;
  EXPECT_NE(line.find("audit row refused"), std::string::npos) << line;
  EXPECT_NE(line.find("route=POST /api/units"), std::string::npos) << line;
  EXPECT_NE(line.find("user=" + user.id), std::string::npos) << line;
  EXPECT_NE(line.find("summary=Thêm Đơn vị tính Két"), std::string::npos) << line;
}

TEST(AuditStore, OverrideRowsCommitAndRollBackWithTheDocument) {
  // The path is used by this test alone, so the count is not disturbed by rows from elsewhere.
  auto count = [] {
    return live().pool()->query("SELECT COUNT(*) FROM audit_logs WHERE path = '/api/purchases-override'")[0].i64(0);
  };
  const std::string text = "Chủ xác nhận vượt hạn mức nợ NCC 'A' — Vượt hạn mức. Lý do: khách quen";
  {
    // Leaving the block without a commit undoes the insert. The row must be written on the
    // caller's transaction for this to work; on a connection of its own it would survive.
    auto tx = live().pool()->begin();
    audit::write_override_audit(tx, owner().id, "POST", "/api/purchases-override", "purchase_orders", "po1", "MH-1", text);
  }  // rolled back with its document
  EXPECT_EQ(count(), 0);
  {
    auto tx = live().pool()->begin();
    // Without an override text there is nothing to record: of the two calls in this transaction
    // only the second adds a row, hence the single row below.
    audit::write_override_audit(tx, owner().id, "POST", "/api/purchases-override", "purchase_orders", "po1", "MH-1",
                                std::nullopt);
    audit::write_override_audit(tx, owner().id, "POST", "/api/purchases-override", "purchase_orders", "po1", "MH-1", text);
    tx.commit();
  }
  auto rows = live().pool()->query(
      "SELECT summary, action, doc_no, username, status FROM audit_logs WHERE path = '/api/purchases-override'");
  ASSERT_EQ(rows.size(), 1u);
  // The document number is appended to the given text by the store.
  EXPECT_EQ(rows[0].str(0), text + " — chứng từ MH-1");
  EXPECT_EQ(rows[0].str(1), "other");
  EXPECT_EQ(rows[0].str(2), "MH-1");
  // Only the user id was passed in, so the name has to come from the account's own row.
  EXPECT_EQ(rows[0].str(3), "chu.cua.hang");
  EXPECT_EQ(rows[0].i64(4), 200);

  // A caller without an account row leaves the names empty.
  audit::write_audit_entry(*live().pool(), "no-such-user", "PUT", "/api/x-ghost", "Bóng ma", "1", "X", "Sửa");
  // The entry is still written for an unknown user id; just the two name columns stay NULL.
  auto ghost = live().pool()->query("SELECT username, full_name FROM audit_logs WHERE path = '/api/x-ghost'");
  ASSERT_EQ(ghost.size(), 1u);
  EXPECT_TRUE(ghost[0].is_null(0));
  EXPECT_TRUE(ghost[0].is_null(1));
}

TEST(AuditLog, RealWritesAreListedForOwnersAndAdminsOnly) {
  const auto& t = owner().access_token;
  // The two writes here must show up in the list, while the token refresh and the read after them
  // must not.
  api("POST", "/api/roles", R"({"key":"kiem_ke","label":"Kiểm kê 50%"})", t);
  api("PUT", "/api/permissions", R"({"entries":[{"role":"kiem_ke","feature":"ops.adjustments","can_view":true}]})", t);
  api("POST", "/api/auth/refresh", R"({"refresh_token":")" + owner().refresh_token + R"("})");
  api("GET", "/api/permissions", "", t);

  auto list = api("GET", "/api/audit-logs?limit=500&page=0", "", t);
  ASSERT_EQ(list.status, 200) << list.body;
  auto v = parse_json(list.body);
  // Out-of-range paging is corrected, not refused: a limit of 500 is cut to 200 and page 0 becomes
  // page 1.
  EXPECT_EQ(v.find("limit")->as_i64(), 200);
  EXPECT_EQ(v.find("page")->as_i64(), 1);
  std::vector<std::string> summaries;
  for (const auto& row : v.find("data")->as_array()) {
    // A summary may be null, and such rows are skipped here.
    if (row.find("summary")->is_string()) summaries.push_back(row.find("summary")->as_string());
    EXPECT_NE(row.find("path")->as_string(), "/api/auth/refresh");
    EXPECT_NE(row.find("method")->as_string(), "GET");
  }
  // The first of these comes from the owner's registration, not from this test. All three must be
  // among the at most 200 rows of the first page.
  for (const std::string expected : {"Tạo tài khoản chủ — Tài khoản", "Thêm Vai trò kiem_ke", "Sửa Phân quyền"})
    EXPECT_NE(std::find(summaries.begin(), summaries.end(), expected), summaries.end()) << expected;
  EXPECT_FALSE(v.find("entity_types")->as_array().empty());
  EXPECT_FALSE(v.find("users")->as_array().empty());

  struct Case {
    std::string query;
    std::int64_t page, limit;
  };
  // Limits are raised to at least 1, a missing limit means 50, and values within range are kept as
  // given.
  for (const auto& c : std::vector<Case>{{"page=-3&limit=0", 1, 1}, {"", 1, 50}, {"page=2&limit=7", 2, 7}}) {
    SCOPED_TRACE(c.query);
    auto r = parse_json(api("GET", "/api/audit-logs?" + c.query, "", t).body);
    EXPECT_EQ(r.find("page")->as_i64(), c.page);
    EXPECT_EQ(r.find("limit")->as_i64(), c.limit);
  }
  // Wildcards in a search are the characters themselves.
  live().pool()->query(
      "INSERT INTO audit_logs (id, at, action, method, path, entity_type, summary, status) VALUES "
      "('a1', 5, 'other', 'POST', '/x', 'Thử', 'giảm 50% giá', 200), ('a2', 5, 'other', 'POST', '/x', 'Thử', "
      "'giảm 505 giá axb', 200)");
  // Reads the total of all matching rows, which does not depend on how many fit on the page.
  auto count = [&](const std::string& q) {
    return parse_json(api("GET", "/api/audit-logs?" + q, "", t).body).find("total")->as_i64();
  };
  // The query decodes to "50%". Taken as a pattern it would also match "505" in the second row and
  // give 2.
  EXPECT_EQ(count("search=50%25&entity_type=Th%E1%BB%AD"), 1);
  // As a pattern the underscore would match "axb" in the second row.
  EXPECT_EQ(count("search=a_b&entity_type=Th%E1%BB%AD"), 0);
  // A search of blanks alone counts as no search, so both rows remain.
  EXPECT_EQ(count("search=%20%20&entity_type=Th%E1%BB%AD"), 2);
  // Both ends of the time range are included: the two rows lie exactly at 5.
  EXPECT_EQ(count("from=5&to=5"), 2);
  EXPECT_EQ(count("from=6&entity_type=Th%E1%BB%AD"), 0);
  // A blank user id is no filter either; these rows have no user and are still found.
  EXPECT_EQ(count("user_id=%20&entity_type=Th%E1%BB%AD&action=other"), 2);
  auto same_time = parse_json(api("GET", "/api/audit-logs?from=5&to=5", "", t).body);
  EXPECT_EQ(same_time.find("data")->as_array()[0].find("id")->as_string(), "a2");  // id descending

  // A valid sign-in is not enough: the sales role is turned away with 403 and a message saying who
  // may look.
  auto sales = sign_in(create_user("xem.nhat.ky", "sales"));
  auto refused = api("GET", "/api/audit-logs", "", sales.access_token);
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(error_of(refused), "Chỉ chủ / admin được xem nhật ký thao tác");
}

}  // namespace
}  // namespace korvani::test::audit_test
