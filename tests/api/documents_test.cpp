// Giving a document another number, over real HTTP against the real database.
#include <gtest/gtest.h>

#include "api/api_support.h"
#include "server/db/pool.h"
#include "server/ids.h"

namespace korvani::test::documents_test {
namespace {

KORVANI_LIVE_SERVER();

// 2025-01-15 at noon UTC, and a day of November 2024 (closed in the test below).
constexpr std::int64_t kJanuary = 1736942400;
// Noon on 13 November 2024 in seconds since the epoch. Being midday in mid-month, it stays in
// November whatever the time zone used to find its period.
constexpr std::int64_t kNovember = 1731499200;

// Inserts straight into the table, so the number skips the checks of the rename endpoint. The
// number and the date are independent: a DTR-202506 number can sit on a January document. The
// created and updated stamps are the small fixed values 7 and 8, so a later change to either is
// easy to detect.
std::string store_netting(const std::string& no, std::int64_t date = kJanuary) {
  auto id = new_ulid();
  pool().query(
      "INSERT INTO debt_nettings (id, netting_no, netting_date, entity_id, receivable_amount, payable_amount, "
      "netted_amount, created_at, updated_at) VALUES ($1, $2, $3, 'x', 0, 0, 0, 7, 8)",
      {id, no, date});
  return id;
}

// A scope with no row gives nullopt, which lets the tests tell "no counter was ever made" from a
// counter holding some value.
std::optional<std::int64_t> counter(const std::string& scope) {
  auto r = pool().query("SELECT n FROM doc_counters WHERE scope = $1", {scope});
  return r.empty() ? std::nullopt : r[0].opt_i64(0);
}

// Reads the stored number from the database, not from a response. The id must exist, because the
// first row is taken without a check.
std::string number_of(const std::string& id) {
  return pool().query("SELECT netting_no FROM debt_nettings WHERE id = $1", {id})[0].str(0);
}

// The body goes through the JSON writer, so tabs and spaces in an argument are escaped and reach
// the server intact for the trimming cases.
HttpResult rename(const std::string& token, const std::string& doc_type, const std::string& id,
                  const std::string& new_no) {
  auto body = json::write(json::Value::object({{"doc_type", doc_type}, {"id", id}, {"new_no", new_no}}));
  return api("POST", "/api/documents/rename", body, token);
}

TEST(RenameDocument, OwnerAndAdminRenameAndRaiseTheMonthCounter) {
  auto admin = sign_in(create_user("quantri", "admin"));
  auto id = store_netting("DTR-202501-0001");

  // The owner renames first and the admin does so in the loop below, which covers both roles. The
  // padding must be gone from the reply and the table, and the suffix 0100 must bring the counter
  // to 100.
  auto r = rename(owner().access_token, "debt_netting", id, "  DTR-202501-0100\t");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, "{\"data\":{\"id\":\"" + id + "\",\"no\":\"DTR-202501-0100\"}}");
  EXPECT_EQ(number_of(id), "DTR-202501-0100");
  EXPECT_EQ(counter("DTR-202501"), 100);
  // Only the number changes: the edit stamp stays.
  EXPECT_EQ(pool().query("SELECT updated_at FROM debt_nettings WHERE id = $1", {id})[0].i64(0), 8);

  struct Case {
    const char* new_no;
    std::string scope;
    std::optional<std::int64_t> counter_after;
  };
  // The rows run in order on one document, and the first two rely on the counter of 100 left by
  // the rename above. A nullopt row still expects the rename to succeed, but with no counter row
  // made. 2147483648 is one more than a signed 32-bit integer can hold.
  const Case cases[] = {
      {"DTR-202501-0003", "DTR-202501", 100},  // never lowered
      {"DTR-202501-0100", "DTR-202501", 100},  // its own number again
      {"DTR-202503-0050", "DTR-202503", 50},   // the scope of the new number, not of the date
      {"HD-0001", "HD-0001", std::nullopt},
      {"DTR-2025-1", "DTR-2025", std::nullopt},
      {"KK-202504-0005", "KK-202504", std::nullopt},  // another kind's prefix
      {"DCN-202504-0005", "DCN-202504", std::nullopt},
      {"DTR-202505-2147483648", "DTR-202505", std::nullopt},
      {"DTR-202505-A1", "DTR-202505", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.new_no);
    auto res = rename(admin.access_token, "debt_netting", id, c.new_no);
    // Stops the test at the first failure, since the following cases build on the state this one
    // leaves.
    ASSERT_EQ(res.status, 200) << res.body;
    EXPECT_EQ(number_of(id), c.new_no);
    EXPECT_EQ(counter(c.scope), c.counter_after);
  }

  // The counter also takes the highest stored number of the scope into account.
  store_netting("DTR-202506-0777");
  store_netting("DTR-202506-99999999999999999999999");  // too long to read: passed over
  // The new number alone would give 5, but the stored DTR-202506-0777 is higher, so the counter
  // must become 777.
  ASSERT_EQ(rename(admin.access_token, "debt_netting", id, "DTR-202506-0005").status, 200);
  EXPECT_EQ(counter("DTR-202506"), 777);
}

TEST(RenameDocument, RefusalsChangeNothing) {
  auto staff = sign_in(create_user("ketoan_doiso", "ketoan"));
  // Every right is not enough: only the roles may rename.
  pool().query(
      "INSERT INTO role_permissions (role, feature, allowed, can_add, can_edit, can_delete, updated_at) "
      "SELECT 'ketoan', f, TRUE, TRUE, TRUE, TRUE, 0 FROM unnest(ARRAY['admin.period_lock','fin.debt_netting']) f "
      "ON CONFLICT DO NOTHING");
  auto id = store_netting("DTR-202502-0001");
  auto other = store_netting("DTR-202502-0002");
  // Stored before the lock on 11/2024 is added, with a date inside that month, so that the lock is
  // what blocks its rename.
  auto closed = store_netting("DTR-202411-0001", kNovember);
  pool().query("INSERT INTO period_locks (id, period_year, period_month, locked_at) VALUES ($1, 2024, 11, 1)",
               {new_ulid()});
  const auto& token = owner().access_token;

  struct Case {
    const char* name;
    std::string token, doc_type, id, new_no;
    int status;
    std::string error;
  };
  // The kind "adjustment" gets a 404 where "debt_adjustment" gets a 400: the first is a known kind
  // with no such id, the second is no kind at all. A blank id is refused as missing, yet an id
  // with a leading space is looked up as sent. The new number is trimmed before the duplicate
  // check, as the error text shows.
  const Case cases[] = {
      {"not owner or admin", staff.access_token, "debt_netting", id, "X-1", 403,
       "Chỉ admin/owner có quyền đổi số chứng từ"},
      {"unknown kind", token, "debt_adjustment", id, "X-1", 400, "Loại chứng từ không hợp lệ"},
      {"blank number", token, "debt_netting", id, " \t ", 400, "Số chứng từ mới không được để trống"},
      {"blank id", token, "debt_netting", "  ", "X-1", 400, "Thiếu mã phiếu cần đổi"},
      {"id is not trimmed", token, "debt_netting", " " + id, "X-1", 404, "Không tìm thấy phiếu cần đổi số"},
      {"no such document", token, "debt_netting", "missing", "X-1", 404, "Không tìm thấy phiếu cần đổi số"},
      {"wrong kind for the id", token, "adjustment", id, "X-1", 404, "Không tìm thấy phiếu cần đổi số"},
      {"taken by another document", token, "debt_netting", id, " DTR-202502-0002 ", 409,
       "Mã 'DTR-202502-0002' đã tồn tại"},
      {"closed month", token, "debt_netting", closed, "DTR-202411-0090", 400,
       "Kỳ 11/2024 đã khoá sổ — không tạo/sửa/xoá được chứng từ có ngày trong kỳ này. Vào Hệ thống › Khoá sổ để mở "
       "khoá kỳ (chỉ admin/chủ cửa hàng)."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = rename(c.token, c.doc_type, c.id, c.new_no);
    // Non-fatal checks are enough here, because a refused rename leaves nothing behind for the
    // next case to depend on.
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(error_of(r), c.error);
  }
  EXPECT_EQ(number_of(id), "DTR-202502-0001");
  EXPECT_EQ(number_of(other), "DTR-202502-0002");
  EXPECT_EQ(number_of(closed), "DTR-202411-0001");
  // The refused rename to DTR-202411-0090 must not leave a counter of 90 behind.
  EXPECT_EQ(counter("DTR-202411"), std::nullopt);

  // The call carries no token, and 401 is expected even though no document has the id "x".
  EXPECT_EQ(api("POST", "/api/documents/rename", R"({"doc_type":"debt_netting","id":"x","new_no":"y"})").status, 401);
  // An absent field is a 422 from reading the body, unlike the 400 for a field that is present but
  // blank. Both id and new_no are left out, and the message is checked for id.
  auto missing = api("POST", "/api/documents/rename", R"({"doc_type":"debt_netting"})", token);
  EXPECT_EQ(missing.status, 422);
  EXPECT_NE(missing.body.find("missing field `id`"), std::string::npos) << missing.body;
}

}  // namespace
}  // namespace korvani::test::documents_test
