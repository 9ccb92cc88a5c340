// Company and system settings over real HTTP against the real database, and the snapshot file
// that each save writes and the next start applies again.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <thread>
#include <vector>

#include "api/api_support.h"
#include "server/db/pool.h"
#include "server/db/settings.h"

namespace korvani::test::settings_test {
namespace {

// The tests below share one running server and its database, and they lean on what earlier ones
// left behind: the first expects no snapshot file yet, the system cases expect company_name
// cleared to "", and the restart test expects the address that a snapshot test saved. Reordering
// them, or running one alone, can change the results.
KORVANI_LIVE_SERVER();

const std::string& sales_token() {
  // Initialised on the first call only, so the user is created once and its token is reused by
  // every test that needs a sales role.
  static const std::string t = sign_in(create_user("ban.hang", "sales")).access_token;
  return t;
}

std::filesystem::path snapshot_file() { return live().data_dir() / "settings-backup-korvani.json"; }

// A missing row gives nullopt and a row holding an empty text gives "", so the tests can tell a
// cleared setting from one that was never stored.
std::optional<std::string> stored(const std::string& key) {
  auto r = pool().query("SELECT value FROM app_config WHERE key = $1", {key});
  if (r.empty()) return std::nullopt;
  return r[0].str(0);
}

// The snapshot keys as the table holds them, as the file must hold them.
json::Value snapshot_of_table() {
  auto keys = db::snapshot_setting_keys();
  auto v = json::Value::object();
  // A key without a row adds no member, so comparing with this also requires the file to leave
  // such a key out.
  for (auto row : pool().query("SELECT key, value FROM app_config WHERE key = ANY($1)",
                               {std::vector<std::string>(keys.begin(), keys.end())}))
    v.set(row.str(0), row.str(1));
  return v;
}

// Every key of `data` in the answer text, in the order written.
std::vector<std::string> keys_in_text(const std::string& body, const json::Value& data) {
  std::vector<std::pair<std::size_t, std::string>> at;
  // The quotes and colon are part of the search, so a key that is the tail of a longer one does
  // not match, nor does a key quoted inside a value, whose quotes are escaped. For
  // {"b":"1","a":"2"} the positions are 1 for b and 9 for a, giving b, a. A key that is not found
  // gets npos and sorts last.
  for (const auto& [key, value] : data.as_object()) at.emplace_back(body.find("\"" + key + "\":"), key);
  std::sort(at.begin(), at.end());
  std::vector<std::string> out;
  for (auto& [pos, key] : at) out.push_back(key);
  return out;
}

// Runs first: the database is as the first start left it and no save has written a snapshot.
TEST(CompanySettings, AFreshDatabaseAnswersTheThirtyNineKeysAsStored) {
  auto r = api("GET", "/api/settings", "", sales_token());
  ASSERT_EQ(r.status, 200) << r.body;
  // Plain auto copies the member out, so data does not depend on the parsed temporary, which ends
  // with this statement.
  auto data = *parse_json(r.body).find("data");
  ASSERT_EQ(data.size(), 39u);
  std::vector<std::string> want;
  for (auto key : db::company_and_general_setting_keys()) want.emplace_back(key);
  std::sort(want.begin(), want.end());
  EXPECT_EQ(keys_in_text(r.body, data), want) << "keys in byte order";
  const std::pair<const char*, const char*> values[] = {
      {"allow_negative_stock", "false"}, {"cost_method", "moving"},  {"commission_mode", "group_pct"},
      {"block_negative_cash", ""},       {"company_name", ""},       {"gio_khoa_so_theo_ngay", "17:00"},
      {"bh_extra_fee_labels", "Phí ship|Phí khác"}};
  for (auto [key, value] : values) EXPECT_EQ(data.find(key)->as_string(), value) << key;
  EXPECT_EQ(data.find("thoi_gian_chinh_sua_khi_mo"), nullptr);
  EXPECT_EQ(api("GET", "/api/settings").status, 401);
  EXPECT_FALSE(std::filesystem::exists(snapshot_file()));
}

TEST(CompanySettings, SavesWhatIsSentAndOnlyThat) {
  // None of these bodies counts as a change: nulls are treated as not sent, and cost_method,
  // though this address returns it on a read, is not saved through it. All three still answer 200.
  for (const char* body : {"{}", R"({"company_name":null,"company_address":null,"company_phone":null,
                           "company_email":null,"company_tax_id":null,"allow_negative_stock":null})",
                           R"({"cost_method":"monthly"})"}) {
    SCOPED_TRACE(body);
    auto r = api("PUT", "/api/settings", body, token());
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, R"({"message":"Không có thay đổi nào để lưu"})");
  }
  EXPECT_FALSE(std::filesystem::exists(snapshot_file())) << "nothing saved, nothing written";
  EXPECT_EQ(stored("cost_method"), "moving");

  auto r = api("PUT", "/api/settings", R"({"company_name":"Cửa hàng Minh An","allow_negative_stock":"True"})",
               token());
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"message":"Đã lưu cài đặt"})");
  EXPECT_EQ(stored("company_name"), "Cửa hàng Minh An");
  EXPECT_EQ(stored("allow_negative_stock"), "True");
  // The fallback passed is true, so a false answer can only come from the stored "True" being read
  // as off.
  EXPECT_FALSE(db::get_config_flag(pool(), "allow_negative_stock", true)) << "only 1, true and TRUE are on";
  ASSERT_TRUE(std::filesystem::exists(snapshot_file()));

  // Unlike null, an empty string is a value and clears the setting; the spaces around the phone
  // number are kept.
  r = api("PUT", "/api/settings", R"({"company_name":"","company_phone":"  0909 "})", token());
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(stored("company_name"), "");
  EXPECT_EQ(stored("company_phone"), "  0909 ");

  // The name alone would be valid, but the boolean is refused here, and the stored name must stay
  // "": a refused body saves none of its fields. The system address does accept a boolean.
  r = api("PUT", "/api/settings", R"({"company_name":"Khác","allow_negative_stock":true})", token());
  EXPECT_EQ(r.status, 422) << r.body;
  EXPECT_EQ(stored("company_name"), "");
  EXPECT_EQ(stored("allow_negative_stock"), "True");

  r = api("PUT", "/api/settings", R"({"company_name":"Của nhân viên"})", sales_token());
  EXPECT_EQ(r.status, 403) << r.body;
  EXPECT_EQ(stored("company_name"), "");
}

TEST(SystemSettings, AnswersTheFortyKeysToThoseWithTheRight) {
  auto r = api("GET", "/api/settings/system", "", token());
  ASSERT_EQ(r.status, 200) << r.body;
  auto data = *parse_json(r.body).find("data");
  EXPECT_EQ(data.size(), 40u);
  EXPECT_EQ(data.find("thoi_gian_chinh_sua_khi_mo")->as_string(), "60");
  EXPECT_EQ(data.find("commission_revenue_pct")->as_string(), "");
  EXPECT_EQ(data.find("company_name"), nullptr);
  r = api("GET", "/api/settings/system", "", sales_token());
  EXPECT_EQ(r.status, 403);
  // Both refusals would carry 403, so only the error text can show which one answered.
  EXPECT_NE(error_of(r), "Chỉ người có quyền Cấu hình hệ thống mới xem được cấu hình hệ thống")
      << "the layer refuses before the handler";
}

TEST(SystemSettings, ReadingNeedsTheViewRightAndSavingTheEditRight) {
  // The role is written straight to the table with allowed set and can_edit unset, which separates
  // the right to read from the right to save.
  pool().query("INSERT INTO role_permissions (role, feature, allowed, can_add, can_edit, can_delete, updated_at) "
               "VALUES ('xem_cau_hinh', 'admin.system_config', TRUE, FALSE, FALSE, FALSE, 0)");
  auto viewer = sign_in(create_user("xem.cau.hinh", "xem_cau_hinh"));
  EXPECT_EQ(api("GET", "/api/settings/system", "", viewer.access_token).status, 200);
  EXPECT_EQ(api("PUT", "/api/settings/system", R"({"commission_priority":"group"})", viewer.access_token).status, 403);
  EXPECT_EQ(api("PUT", "/api/settings", R"({"company_name":"Z"})", viewer.access_token).status, 403);
  EXPECT_EQ(stored("commission_priority"), "product");
}

TEST(SystemSettings, StoresEachValueAsText) {
  struct Case {
    const char* name;
    std::string body;
    int status;
    std::int64_t updated;  // with status 200
    std::map<std::string, std::optional<std::string>> after;
  };
  const std::string not_object = "Dữ liệu gửi lên phải là một đối tượng";
  // The cases run in order on the same rows. In the first, the boolean and the number are stored
  // while company_name does not belong to this address and null is skipped, hence 2. The count is
  // of keys stored, not of values that differ: "average" counts 1 although cost_method was already
  // "moving". After "monthly", the unknown "Specific" falls back to "moving" instead of keeping
  // the previous value.
  const Case cases[] = {
      {"kinds of values",
       R"({"allow_negative_stock":true,"deposit_price_hold_days":30,"company_name":"X","cost_method":null})", 200,
       2,
       {{"allow_negative_stock", "true"},
        {"deposit_price_hold_days", "30"},
        {"company_name", ""},
        {"cost_method", "moving"}}},
      {"average is moving", R"({"cost_method":"average"})", 200, 1, {{"cost_method", "moving"}}},
      {"trimmed method", R"({"cost_method":" monthly "})", 200, 1, {{"cost_method", "monthly"}}},
      {"case counts", R"({"cost_method":"Specific"})", 200, 1, {{"cost_method", "moving"}}},
      {"number text kept", R"({"deposit_price_hold_days":30.0,"commission_revenue_pct":1.5})", 200, 2,
       {{"deposit_price_hold_days", "30.0"}, {"commission_revenue_pct", "1.5"}}},
      {"Company is not company", R"({"cost_scope":"Company"})", 200, 1, {{"cost_scope", "warehouse"}}},
      {"strings unchanged", R"({"bh_fee_collect_labels":" Phí hộ | Thu hộ "})", 200, 1,
       {{"bh_fee_collect_labels", " Phí hộ | Thu hộ "}}},
      {"arrays and objects skipped", R"({"bh_fee_collect_labels":["a"],"mh_extra_fee_labels":{"a":1}})", 200, 0,
       {{"bh_fee_collect_labels", " Phí hộ | Thu hộ "}, {"mh_extra_fee_labels", "Phí ship|Phí khác"}}},
      {"the last of a repeated key", R"({"cost_method":"monthly","cost_method":"specific"})", 200, 1,
       {{"cost_method", "specific"}}},
      {"array body", "[]", 400, 0, {}},
      {"string body", R"("x")", 400, 0, {}},
      {"null body", "null", 400, 0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = api("PUT", "/api/settings/system", c.body, token());
    ASSERT_EQ(r.status, c.status) << r.body;
    if (c.status == 200)
      EXPECT_EQ(r.body, R"({"data":{"updated":)" + std::to_string(c.updated) + "}}");
    else
      EXPECT_EQ(error_of(r), not_object);
    for (const auto& [key, value] : c.after) EXPECT_EQ(stored(key), value) << key;
  }
  EXPECT_EQ(live().process().count_in_log("Đổi phạm vi giá vốn"), 0) << "no scope change, no rebuild";
  EXPECT_EQ(api("PUT", "/api/settings/system", "{", token()).status, 400);

  // The cases above have saved, so the file is removed first; its absence further down then proves
  // that an update of 0 keys writes nothing.
  std::filesystem::remove(snapshot_file());
  auto r = api("PUT", "/api/settings/system", "{}", token());
  EXPECT_EQ(r.body, R"({"data":{"updated":0}})");
  // Keys this address does not handle are ignored with a 200, not refused.
  r = api("PUT", "/api/settings/system", R"({"jwt_secret":"00","company_name":"Y"})", token());
  EXPECT_EQ(r.body, R"({"data":{"updated":0}})");
  EXPECT_NE(stored("jwt_secret"), "00");
  EXPECT_FALSE(std::filesystem::exists(snapshot_file())) << "nothing stored, snapshot untouched";
  r = api("PUT", "/api/settings/system", R"({"commission_priority":"group"})", sales_token());
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(stored("commission_priority"), "product");
}

TEST(SettingsSnapshot, HoldsTheTableAfterEverySave) {
  // In this raw string \" and \n are JSON escapes of two characters each; the stored address holds
  // a real quote and a real line break, which the file must escape again to stay on one line.
  ASSERT_EQ(api("PUT", "/api/settings", R"({"company_address":"Số 1 \"Lê Lợi\"\nQuận 1"})", token()).status, 200);
  auto text = read_file(snapshot_file());
  EXPECT_EQ(text.find('\n'), std::string::npos) << "compact";
  EXPECT_EQ(text.find(": "), std::string::npos) << "compact";
  EXPECT_NE(text.find(R"("company_address":"Số 1 \"Lê Lợi\"\nQuận 1")"), std::string::npos) << text;
  EXPECT_EQ(text.find("jwt_secret"), std::string::npos);
  auto file = parse_json(text);
  EXPECT_EQ(file, snapshot_of_table());
  // This takes the order in which the parsed object gives its keys, so the check below rests on
  // that being byte order.
  std::vector<std::string> sorted;
  for (const auto& [key, value] : file.as_object()) sorted.push_back(key);
  EXPECT_EQ(keys_in_text(text, file), sorted) << "keys in byte order";
}

TEST(SettingsSnapshot, TwentySavesAtOnceLeaveTheFinalTable) {
  // Sized beforehand so that each writer sets only its own element and needs no lock.
  std::vector<int> statuses(20);
  writes_side_by_side(20, [&](int i) {
    // Odd numbers save a company field and even ones a system field: 7 sends
    // {"company_tax_id":"MST-7"}, 8 sends {"deposit_price_hold_days":8}. Both addresses thus
    // compete for the one snapshot file.
    auto body = i % 2 ? R"({"company_tax_id":"MST-)" + std::to_string(i) + R"("})"
                      : R"({"deposit_price_hold_days":)" + std::to_string(i) + "}";
    statuses[i] = api("PUT", i % 2 ? "/api/settings" : "/api/settings/system", body, token()).status;
  });
  for (int s : statuses) EXPECT_EQ(s, 200);
  // Which save ends last is not fixed, so the file is compared with the table and not with set
  // values. An older snapshot written over a newer one would show here.
  EXPECT_EQ(parse_json(read_file(snapshot_file())), snapshot_of_table());
  EXPECT_FALSE(std::filesystem::exists(live().data_dir() / "settings-backup-korvani.json.tmp"));
}

TEST(SettingsSnapshot, TheSavedValuesWinAtTheNextStart) {
  // Here \n is a real line break, matching the address saved by the first snapshot test; this test
  // does not save it itself.
  const std::string address = "Số 1 \"Lê Lợi\"\nQuận 1";
  ASSERT_EQ(api("PUT", "/api/settings", R"({"company_name":"Cửa hàng Minh An"})", token()).status, 200);
  // Direct SQL changes the table without rewriting the snapshot, so the two now disagree. One
  // update sets updated_at to 0 and the next leaves it alone; the file must win in both cases.
  pool().query("UPDATE app_config SET value = 'Đổi ngoài', updated_at = 0 WHERE key = 'company_name'");
  pool().query("UPDATE app_config SET value = 'khác' WHERE key = 'company_address'");
  // This key is not in the snapshot, so its survival shows that a start applies the file's keys
  // over the table and does not replace the table with them.
  pool().query("INSERT INTO app_config (key, value, updated_at) VALUES ('test_outside', 'x', 0)");
  live().restart();
  EXPECT_EQ(stored("company_name"), "Cửa hàng Minh An");
  EXPECT_EQ(stored("company_address"), address);
  EXPECT_EQ(stored("test_outside"), "x");
  auto r = api("GET", "/api/settings", "", token());
  EXPECT_EQ(parse_json(r.body).find("data")->find("company_address")->as_string(), address);
}

}  // namespace
}  // namespace korvani::test::settings_test
