/*
 * Reads and writes rows of `app_config` and mirrors a fixed set of them in a JSON file. The flag
 * and text readers share two templates that take the read as a callable, so pool and transaction
 * follow the same rules, and every failure ends in a default. The snapshot goes out through
 * write_settings_backup and comes back through reapply_settings_snapshot; both take the key list
 * from snapshot_setting_keys and the file name from the current database, so a file is matched to
 * the database it was written for.
 */
#include "server/db/settings.h"

#include <algorithm>
#include <mutex>
#include <optional>

#include <nlohmann/json.hpp>

#include "server/db/data_dir.h"
#include "server/db/pool.h"
#include "server/files.h"
#include "server/text.h"
#include "server/time.h"

namespace korvani::db {
namespace {

// Only a missing row gives nullopt; a failed query throws, and the noexcept readers above this
// turn it into the default.
std::optional<std::string> stored_value(Pool& pool, std::string_view key, const std::source_location& where) {
  auto r = pool.query("SELECT value FROM app_config WHERE key = $1", {key}, where);
  if (r.empty()) return std::nullopt;
  return r[0].str(0);
}

// Inside a transaction a failed read must not abort the caller's work: a savepoint keeps it apart.
std::optional<std::string> stored_value(Tx& tx, std::string_view key) {
  return tx.savepoint([&]() -> std::optional<std::string> {
    auto r = tx.exec("SELECT value FROM app_config WHERE key = $1", {key});
    if (r.empty()) return std::nullopt;
    return r[0].str(0);
  });
}

// The match is exact: "True" or " 1" is a stored value that means false, not a reason to use the
// default.
bool flag_text(std::string_view v) { return v == "1" || v == "true" || v == "TRUE"; }

}  // namespace

// The size is the sum of both lists, 8 + 31 = 39, and must change with them: a longer list would
// be copied past the end, a shorter one would leave empty keys at the tail.
std::array<std::string_view, 39> company_and_general_setting_keys() {
  std::array<std::string_view, 39> keys{};
  auto end = std::copy(kCompanySettingKeys.begin(), kCompanySettingKeys.end(), keys.begin());
  std::copy(kGeneralSettingKeys.begin(), kGeneralSettingKeys.end(), end);
  return keys;
}

// Here the sum is 8 + 40 = 48. The three keys in both lists stay as duplicates, which neither `=
// ANY` nor std::find minds.
std::array<std::string_view, 48> snapshot_setting_keys() {
  std::array<std::string_view, 48> keys{};
  auto end = std::copy(kCompanySettingKeys.begin(), kCompanySettingKeys.end(), keys.begin());
  std::copy(kSystemSettingKeys.begin(), kSystemSettingKeys.end(), end);
  return keys;
}

// The conflict clause needs a unique `key` column. The caller supplies the time, so several
// settings saved together can carry the same one.
void store_setting(Executor& ex, std::string_view key, std::string_view value, std::int64_t now) {
  ex.run(
      "INSERT INTO app_config (key, value, updated_at) VALUES ($1, $2, $3) "
      "ON CONFLICT (key) DO UPDATE SET value = EXCLUDED.value, updated_at = EXCLUDED.updated_at",
      {key, value, now});
}

bool is_blank_setting(std::string_view value) { return is_unicode_blank(value); }

namespace {

// `blank_is_default`: a stored value of white space only counts as none.
template <class Source>
bool config_flag(Source&& read, bool default_value, bool blank_is_default) noexcept {
  try {
    auto v = read();
    // With a default of true, a stored "  " gives true when `blank_is_default` is set; otherwise
    // it reaches flag_text and gives false.
    if (!v || (blank_is_default && is_blank_setting(*v))) return default_value;
    return flag_text(*v);
  } catch (...) {
    return default_value;
  }
}

}  // namespace

bool get_config_flag(Pool& pool, std::string_view key, bool default_value,
                     const std::source_location& where) noexcept {
  return config_flag([&] { return stored_value(pool, key, where); }, default_value, false);
}

bool get_config_flag_nonblank(Pool& pool, std::string_view key, bool default_value,
                              const std::source_location& where) noexcept {
  return config_flag([&] { return stored_value(pool, key, where); }, default_value, true);
}

bool get_config_flag(Tx& tx, std::string_view key, bool default_value) noexcept {
  return config_flag([&] { return stored_value(tx, key); }, default_value, false);
}

bool get_config_flag_nonblank(Tx& tx, std::string_view key, bool default_value) noexcept {
  return config_flag([&] { return stored_value(tx, key); }, default_value, true);
}

namespace {

template <class Source>
std::string config_text(Source&& read, std::string_view default_value) noexcept {
  try {
    auto v = read();
    if (v && !is_blank_setting(*v)) return std::move(*v);
  } catch (...) {
  }
  // Copying the default can itself run out of memory, and an exception leaving a noexcept function
  // would end the program; the empty string is the last resort.
  try {
    return std::string(default_value);
  } catch (...) {
    return {};
  }
}

// get_config_text returns the value untrimmed, so the trimming happens here: " group_pct " is
// accepted, while "Group_Pct" falls back to "product" because case counts.
std::string mode_of(std::string_view stored) noexcept {
  try {
    std::string mode = trimmed(stored);
    if (mode == "group_pct" || mode == "revenue_tier") return mode;
    return "product";
  } catch (...) {
    return "product";
  }
}

}  // namespace

std::string get_config_text(Pool& pool, std::string_view key, std::string_view default_value,
                            const std::source_location& where) noexcept {
  return config_text([&] { return stored_value(pool, key, where); }, default_value);
}

std::string get_config_text(Tx& tx, std::string_view key, std::string_view default_value) noexcept {
  return config_text([&] { return stored_value(tx, key); }, default_value);
}

std::string commission_mode(Pool& pool, const std::source_location& where) noexcept {
  return mode_of(get_config_text(pool, "commission_mode", "product", where));
}
std::string commission_mode(Tx& tx) noexcept { return mode_of(get_config_text(tx, "commission_mode", "product")); }

std::string current_database_name(Pool& pool) noexcept {
  try {
    return pool.query("SELECT current_database()")[0].str(0);
  } catch (...) {
    return "korvani";
  }
}

std::filesystem::path settings_backup_path(std::string_view database_name) {
  std::string name;
  std::size_t i = 0;
  while (i < database_name.size()) {
    char32_t c = next_code_point(database_name, i);
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    // One underscore stands for a whole code point, not for each of its bytes: "shop.é1" becomes
    // "shop__1".
    name += keep ? static_cast<char>(c) : '_';
  }
  return data_dir() / ("settings-backup-" + name + ".json");
}

void write_settings_backup(Pool& pool) noexcept {
  // One writer at a time from the query to the rename: two saves finishing together could
  // otherwise rename an older snapshot over a newer one.
  static std::mutex writer;
  try {
    std::lock_guard hold(writer);
    auto keys = snapshot_setting_keys();
    // A key without a row is left out of the file, so a later re-apply does not touch it.
    auto rows = pool.query("SELECT key, value FROM app_config WHERE key = ANY($1)",
                           {std::vector<std::string>(keys.begin(), keys.end())});
    nlohmann::json snapshot = nlohmann::json::object();  // a std::map: keys in byte order
    for (auto row : rows) snapshot[row.str(0)] = row.str(1);
    std::filesystem::path path;
    try {
      path = settings_backup_path(current_database_name(pool));
    } catch (...) {
      return;
    }
    // The replace handler writes a substitute character for invalid UTF-8, where the default
    // handler would throw and no snapshot would be written.
    write_private_file(path, snapshot.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  } catch (...) {
  }
}

void reapply_settings_snapshot(Pool& pool, const CostScopeSwitch& switch_scope) noexcept {
  try {
    std::filesystem::path path;
    try {
      path = settings_backup_path(current_database_name(pool));
    } catch (...) {
      return;
    }
    auto text = read_text_file(path);
    if (!text) return;
    // With exceptions off, broken JSON yields a discarded value, which the is_object test turns
    // away together with arrays and plain values.
    auto doc = nlohmann::json::parse(*text, nullptr, /*allow_exceptions=*/false);
    if (!doc.is_object()) return;
    auto keys = snapshot_setting_keys();
    auto now = unix_now();
    // Members come in ascending key order; a key that stands in both lists is still one member.
    for (const auto& [key, value] : doc.items()) {
      // Members outside the snapshot keys are ignored, so the file cannot set other rows of
      // `app_config`.
      if (std::find(keys.begin(), keys.end(), key) == keys.end()) continue;
      // Strings are taken without their JSON quotes; other values keep their JSON text, so true
      // becomes "true" and 12 becomes "12".
      std::string stored = value.is_string() ? value.get<std::string>() : value.dump();
      try {
        // The switch compares the text with the scope in force, so it must run before the row is
        // overwritten. If it throws, the store is skipped, and the loop goes on with the next key.
        if (key == "cost_scope" && switch_scope) switch_scope(pool, stored, now);
        store_setting(pool, key, stored, now);
      } catch (...) {
      }
    }
  } catch (...) {
  }
}

}  // namespace korvani::db
