// The settings store against the real database: the readers' exact rules, the snapshot file
// applied at start, and the re-apply's handling of odd files.
#include <gtest/gtest.h>

#include <map>

#include "db/db_support.h"
#include "server/db/settings.h"

namespace korvani {
namespace {

// Set by the environment's SetUp and released in its TearDown, so these globals are usable only
// while tests run. All tests in this program share the one data directory, server and pool; a test
// that changes a shared row has to put it back or use a key of its own.
test::TempDir* tmp = nullptr;
test::ServerProcess* program = nullptr;
std::shared_ptr<db::Pool> shared_pool;

// Dereferences tmp, so it must not be called from a static initializer: tmp is still null until
// SetUp has run.
std::filesystem::path data_dir() { return tmp->path() / "data"; }

// The snapshot lies in the data directory before the start, as a restored or copied data
// directory would hold it; every start applies it after its migration run, so the folder is a
// copy of one a first start made (without initdb and the first migration run of its own).
class ProgramWithSnapshot : public ::testing::Environment {
 public:
  void SetUp() override {
    tmp = new test::TempDir();
    test::copy_made_cluster(data_dir());
    // One value of each JSON type, to show how each is turned into stored text, plus three keys
    // whose values must not reach the table: foo, jwt_secret and perm_roles_v4.
    test::write_file(data_dir() / "settings-backup-korvani.json", R"JSON(
      {"cost_scope": "company", "foo": "bar", "deposit_price_hold_days": 30, "allow_negative_stock": true,
       "company_name": null, "bh_fee_collect_labels": ["Phí A", "Phí B"], "mh_extra_fee_labels": {"a": 1},
       "jwt_secret": "not-hex", "perm_roles_v4": "x", "commission_mode": "revenue_tier"}
    )JSON");
    program = new test::ServerProcess({data_dir(), 0, {}});
    // GoogleTest counts an exception here as a fatal set-up failure and runs no tests, so none of
    // them meets a server that is not up.
    if (!program->wait_ready()) throw std::runtime_error("the server did not start:\n" + program->log());
    ::setenv("KORVANI_DATA_DIR", data_dir().c_str(), 1);
    shared_pool = db::Pool::open({.url = test::database_url(data_dir(), "korvani"), .min_connections = 0});
  }
  // The pool goes first, while its server and folder still exist; the directory goes last because
  // the program works in it.
  void TearDown() override {
    shared_pool->close();
    shared_pool.reset();
    delete program;
    delete tmp;
  }
};
// The initializer registers the environment before main; GoogleTest then owns the object, so
// nothing here deletes it. SetUp itself runs later, at the start of RUN_ALL_TESTS.
const auto* const env = ::testing::AddGlobalTestEnvironment(new ProgramWithSnapshot);

db::Pool& pool() { return *shared_pool; }

// Reads the row by plain SQL instead of the settings readers, so a fault in a reader cannot hide
// one in the re-apply. A missing row gives nullopt, which is what the case for foo expects.
std::optional<std::string> stored(const std::string& key) {
  return test::Sql(data_dir()).scalar("SELECT value FROM app_config WHERE key = $1", {key});
}

TEST(SettingsSnapshot, IsAppliedAtStartForKnownKeysOnly) {
  struct Case {
    const char* key;
    std::optional<std::string> want;
  };
  // JSON strings are stored bare, without quotes; other values are stored as compact JSON text. So
  // 30 becomes "30", null becomes the four letters "null" and not a missing row, and the blank
  // after the comma in the label array is gone.
  const Case cases[] = {
      {"cost_scope", "company"},
      {"deposit_price_hold_days", "30"},
      {"allow_negative_stock", "true"},
      {"company_name", "null"},
      {"bh_fee_collect_labels", "[\"Phí A\",\"Phí B\"]"},
      {"mh_extra_fee_labels", "{\"a\":1}"},
      {"commission_mode", "revenue_tier"},  // the mode step after the re-apply leaves it
      {"foo", std::nullopt},
      {"perm_roles_v4", "chief_accountant,deputy_manager"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(stored(c.key), c.want);
  }
  // The file offered "not-hex", seven characters long; a length of 64 shows that the secret in the
  // table did not come from the snapshot.
  auto secret = stored("jwt_secret");
  ASSERT_TRUE(secret);
  EXPECT_EQ(secret->size(), 64u);
}

TEST(SettingsSnapshot, OddFilesChangeNothing) {
  auto path = db::settings_backup_path("korvani");
  ASSERT_EQ(path, data_dir() / "settings-backup-korvani.json");
  // updated_at is part of the comparison, so even rewriting a row with its old value but a new
  // time would be noticed.
  auto before = test::Sql(data_dir()).rows("SELECT key, value, updated_at FROM app_config ORDER BY key");
  // Three are valid JSON but no object (an array, a string, null); the cut-off object and the
  // empty file do not parse at all. The re-apply must also not throw, as that would fail the test.
  const char* const files[] = {"[{\"cost_scope\": \"x\"}]", "{\"cost_scope\": ", "\"cost_scope\"", "", "null"};
  for (auto text : files) {
    SCOPED_TRACE(text);
    test::write_file(path, text);
    db::reapply_settings_snapshot(pool());
    EXPECT_EQ(test::Sql(data_dir()).rows("SELECT key, value, updated_at FROM app_config ORDER BY key"), before);
  }
  // The last odd case is no file at all.
  std::filesystem::remove(path);
  db::reapply_settings_snapshot(pool());
  EXPECT_EQ(test::Sql(data_dir()).rows("SELECT key, value, updated_at FROM app_config ORDER BY key"), before);
}

TEST(SettingsSnapshot, FileNameKeepsOnlyAsciiLettersDigitsAndDashes) {
  EXPECT_EQ(db::settings_backup_path("kor vani.x-1").filename(), "settings-backup-kor_vani_x-1.json");
  // The accented letter takes two bytes in UTF-8 but gives one underscore: replacement goes by
  // character, not by byte.
  EXPECT_EQ(db::settings_backup_path("hóa").filename(), "settings-backup-h_a.json");
}

// A database of its own whose settings table holds only what a case puts there.
class ShopDb {
 public:
  // The statements run from the postgres database, because PostgreSQL cannot drop the database a
  // session is connected to. They are separate calls since neither DROP DATABASE nor CREATE
  // DATABASE may run inside a transaction block.
  ShopDb() {
    test::Sql(data_dir(), "postgres").exec("DROP DATABASE IF EXISTS \"shop.db\"");
    test::Sql(data_dir(), "postgres").exec("CREATE DATABASE \"shop.db\"");
    pool_ = db::Pool::open({.url = test::database_url(data_dir(), "shop.db"), .min_connections = 0});
    pool_->query("CREATE TABLE app_config (key TEXT PRIMARY KEY, value TEXT NOT NULL, updated_at BIGINT NOT NULL)");
  }
  // The pool must be closed before the drop: PostgreSQL refuses to drop a database that still has
  // sessions. The snapshot lies in the shared data directory, so it is removed too, or the next
  // ShopDb would start with it.
  ~ShopDb() {
    pool_->close();
    pool_.reset();
    std::filesystem::remove(file());
    test::Sql(data_dir(), "postgres").exec("DROP DATABASE IF EXISTS \"shop.db\"");
  }
  db::Pool& pool() { return *pool_; }
  // The dot of shop.db turns into an underscore here, so the tests also check that the writer
  // names its file by the same rule as settings_backup_path.
  std::filesystem::path file() const { return data_dir() / "settings-backup-shop_db.json"; }
  void set(const std::string& key, const std::string& value) {
    db::store_setting(*pool_, key, value, 0);
  }
  // Returns a map, so comparisons do not depend on the order in which the database yields rows.
  std::map<std::string, std::string> table() {
    std::map<std::string, std::string> out;
    for (auto row : pool_->query("SELECT key, value FROM app_config")) out[row.str(0)] = row.str(1);
    return out;
  }

 private:
  std::shared_ptr<db::Pool> pool_;
};

// cost_method is stored first but comes second in the file, which shows the sorting. The value
// true stays a quoted string: the writer saves the stored text and does not guess a JSON type.
TEST(SettingsSnapshot, TheWriterWritesOnlySnapshotKeysCompactAndSorted) {
  ShopDb shop;
  shop.set("cost_method", "monthly");
  shop.set("allow_negative_stock", "true");
  shop.set("jwt_secret", "khong-ghi");
  shop.set("foo", "bar");
  db::write_settings_backup(shop.pool());
  EXPECT_EQ(test::read_file(shop.file()), R"({"allow_negative_stock":"true","cost_method":"monthly"})");
  EXPECT_FALSE(std::filesystem::exists(shop.file().string() + ".tmp"));

  // A writer that cannot read the table leaves the file as it was.
  auto closed = db::Pool::open({.url = test::database_url(data_dir(), "shop.db"), .min_connections = 0});
  // Closing the pool makes the read fail while the server keeps running for the other tests.
  closed->close();
  db::write_settings_backup(*closed);
  EXPECT_EQ(test::read_file(shop.file()), R"({"allow_negative_stock":"true","cost_method":"monthly"})");
}

TEST(SettingsSnapshot, TheReaderStoresBackWhatTheWriterWrote) {
  ShopDb shop;
  // Values that a careless JSON round trip would damage: quotes, a line break, a tab, a backslash,
  // a character outside the basic plane, a control character, an empty text and outer blanks.
  const std::map<std::string, std::string> saved = {
      {"company_name", "Cửa hàng \"Minh An\"\nchi nhánh 1\t\\ 🙂"},
      {"company_address", ""},
      {"bh_fee_collect_labels", "Thu hộ|Phí giao\u0001"},
      {"cost_scope", " company "},
      {"deposit_price_hold_days", "30"},
  };
  for (const auto& [key, value] : saved) shop.set(key, value);
  db::write_settings_backup(shop.pool());
  // Every row is changed and one is deleted, so the re-apply has to both update and insert.
  // test_outside is added after the backup was written and must survive untouched.
  shop.pool().query("UPDATE app_config SET value = 'khác'");
  shop.pool().query("DELETE FROM app_config WHERE key = 'company_address'");
  shop.set("test_outside", "x");

  std::vector<std::string> switched;
  // The callback only records the text and stores nothing, yet cost_scope is expected back in the
  // table: the re-apply stores it itself once the switch has returned.
  db::reapply_settings_snapshot(shop.pool(), [&](db::Pool&, std::string_view text, std::int64_t) {
    switched.emplace_back(text);
  });
  auto want = saved;
  want["test_outside"] = "x";
  EXPECT_EQ(shop.table(), want);
  EXPECT_EQ(switched, std::vector<std::string>{" company "}) << "the scope passes through the switch as stored";

  // A switch that fails keeps the scope as the database held it; the other keys still apply.
  shop.pool().query("UPDATE app_config SET value = 'khác'");
  db::reapply_settings_snapshot(shop.pool(), [](db::Pool&, std::string_view, std::int64_t) {
    throw std::runtime_error("rebuild failed");
  });
  // test_outside is not in the file, so it too keeps what the UPDATE wrote, while the remaining
  // keys return to their saved values.
  want["cost_scope"] = "khác";
  want["test_outside"] = "khác";
  EXPECT_EQ(shop.table(), want);
}

TEST(SettingsReaders, FollowTheStoredTextExactly) {
  struct Case {
    const char* name;
    std::optional<std::string> value;  // nullopt: no row
    bool flag;                         // with either default, unless the row is missing
    bool nonblank_uses_default;
    bool text_uses_default;
  };
  // Flags accept exactly "true", "TRUE" and "1", with no trimming, so " true" is false. A new case
  // without a row must set text_uses_default, because the text checks below dereference the value
  // otherwise.
  const Case cases[] = {
      {"true", "true", true, false, false},
      {"TRUE", "TRUE", true, false, false},
      {"1", "1", true, false, false},
      {"True", "True", false, false, false},
      {"leading blank", " true", false, false, false},
      {"yes", "yes", false, false, false},
      {"empty", "", false, true, true},
      {"two blanks", "  ", false, true, true},
      {"ideographic space and tab", "\u3000\t", false, true, true},
      {"blanks around", " x ", false, false, false},
      {"no row", std::nullopt, false, true, true},
  };
  test::Sql sql(data_dir());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sql.exec("DELETE FROM app_config WHERE key = 'test_reader'");
    if (c.value) sql.exec("INSERT INTO app_config (key, value, updated_at) VALUES ('test_reader', $1, 0)", {*c.value});
    for (bool def : {false, true}) {
      SCOPED_TRACE(def ? "default true" : "default false");
      // The plain flag reader uses the default only when the row is missing, the nonblank one also
      // for blank text. With an empty value and default true, the first gives false and the second
      // true.
      EXPECT_EQ(db::get_config_flag(pool(), "test_reader", def), c.value ? c.flag : def);
      EXPECT_EQ(db::get_config_flag_nonblank(pool(), "test_reader", def), c.nonblank_uses_default ? def : c.flag);
    }
    EXPECT_EQ(db::get_config_text(pool(), "test_reader", "D"), c.text_uses_default ? "D" : *c.value);
    auto tx = pool().begin();
    EXPECT_EQ(db::get_config_text(tx, "test_reader", "D"), c.text_uses_default ? "D" : *c.value);
  }
  EXPECT_EQ(db::current_database_name(pool()), "korvani");
}

// The sale save (on its transaction) and the commission computation (on the pool) take the
// mode from one reader: trimmed, two named modes, one fallback for everything else.
TEST(SettingsReaders, TheCommissionModeIsReadTrimmedWithOneFallback) {
  // Trimming covers line breaks, tabs and the ideographic space, but case and inner blanks count:
  // "GROUP_PCT" and "revenue tier" both fall back to product.
  const std::pair<std::optional<std::string>, std::string> cases[] = {
      {" group_pct ", "group_pct"},   {"revenue_tier\n", "revenue_tier"}, {"\u3000revenue_tier\t", "revenue_tier"},
      {"group_pct", "group_pct"},     {"GROUP_PCT", "product"},            {"revenue tier", "product"},
      {"product", "product"},         {"", "product"},                     {"  ", "product"},
      {std::nullopt, "product"},
  };
  test::Sql sql(data_dir());
  // The shared row is kept aside and put back at the end, since the snapshot test expects
  // revenue_tier in it and tests may run in another order. The loop uses EXPECT, which does not
  // return early, so a mismatch still reaches the restore.
  const auto stored = sql.scalar("SELECT value FROM app_config WHERE key = 'commission_mode'");
  for (const auto& [value, mode] : cases) {
    SCOPED_TRACE(value.value_or("no row"));
    sql.exec("DELETE FROM app_config WHERE key = 'commission_mode'");
    if (value) sql.exec("INSERT INTO app_config (key, value, updated_at) VALUES ('commission_mode', $1, 0)", {*value});
    EXPECT_EQ(db::commission_mode(pool()), mode);
    auto tx = pool().begin();
    EXPECT_EQ(db::commission_mode(tx), mode);
  }
  sql.exec("DELETE FROM app_config WHERE key = 'commission_mode'");
  if (stored) sql.exec("INSERT INTO app_config (key, value, updated_at) VALUES ('commission_mode', $1, 0)", {*stored});
}

// Flags are asked with both defaults, so a fixed answer could not pass. The database name must be
// given even though no query can run.
TEST(SettingsReaders, AFailedReadGivesTheDefault) {
  auto closed = db::Pool::open({.url = test::database_url(data_dir(), "korvani"), .min_connections = 0});
  closed->close();
  EXPECT_TRUE(db::get_config_flag(*closed, "allow_manual_master_codes", true));
  EXPECT_FALSE(db::get_config_flag(*closed, "allow_manual_master_codes", false));
  EXPECT_TRUE(db::get_config_flag_nonblank(*closed, "allow_manual_master_codes", true));
  EXPECT_EQ(db::get_config_text(*closed, "gio_khoa_so_theo_ngay", "17:00"), "17:00");
  EXPECT_EQ(db::current_database_name(*closed), "korvani");
}

TEST(SettingsKeys, SnapshotListHoldsBothListsInOrder) {
  auto keys = db::snapshot_setting_keys();
  EXPECT_EQ(keys.front(), "company_name");
  EXPECT_EQ(keys[8], "gia_von_gom_vat");
  EXPECT_EQ(keys.back(), "deposit_price_hold_days");
  // The set counts distinct names, so replacing a key by a duplicate lowers the number. A new key
  // changes this count, and one placed before the ninth also shifts keys[8].
  EXPECT_EQ(std::set<std::string_view>(keys.begin(), keys.end()).size(), 45u);
}

}  // namespace
}  // namespace korvani
