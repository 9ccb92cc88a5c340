/*
 * Names, dates, prunes and cleans up the files in the backups folder, and keeps the JSON
 * configuration record beside it. A file's name decides its kind and whether it may be pruned, so
 * the name builders, the parsers and the two pruners have to change together. Backup and
 * configuration bytes both go through write_private to a temporary name and reach their final name
 * by a rename. Plain load_backup_config and save_backup_config take no lock, so a caller that
 * pairs them must hold backup_config_lock, as update_backup_config does.
 */
#include "server/backup/folder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <functional>
#include <nlohmann/json.hpp>
#include <system_error>
#include <tuple>
#include <type_traits>

#include "server/data_folder.h"
#include "server/error.h"
#include "server/files.h"
#include "server/logging.h"
#include "server/text.h"

namespace fs = std::filesystem;

namespace korvani::backup {
namespace {

constexpr std::string_view kAutoPrefix = "korvani-auto-";

bool ends_with(std::string_view s, std::string_view p) {
  return s.size() >= p.size() && s.substr(s.size() - p.size()) == p;
}

// The shortest dump name accepted is "dump_.sql", nine characters. "korvani-auto.sql.tmp" also
// passes is_unfinished_backup, so the order of the passes in clean_backup_leftovers decides which
// count it joins.
bool is_raw_dump(std::string_view name) {
  return name == "korvani-auto.sql.tmp" || (name.size() >= 9 && name.starts_with("dump_") && ends_with(name, ".sql"));
}

// A backup whose write a crash cut short: an archive or a dump under its unfinished name.
bool is_unfinished_backup(std::string_view name) {
  return ends_with(name, ".zip" + std::string(kUnfinishedSuffix)) || ends_with(name, ".sql" + std::string(kUnfinishedSuffix));
}

// Makes a rename or a new file of the folder survive a crash of the machine.
void sync_folder(const fs::path& folder) {
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // Best effort: the caller's rename has already taken effect, so a folder that cannot be opened
  // costs durability but does not fail the backup.
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

bool leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }
// `m` must be 1 to 12, because it indexes the table unchecked; parse_iso_date tests the month
// before it asks. February gives 29 for 2024 and 2000, and 28 for 1900.
unsigned days_in_month(int y, unsigned m) {
  static constexpr unsigned days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && leap(y) ? 29 : days[m - 1];
}

// A run of one to `max` ASCII digits at the front of `s`, consumed.
template <class T>
bool take_number(std::string_view& s, std::size_t max, T& out) {
  // Signs and spaces are not digits, so they fail here. The callers' limits of six and two digits
  // keep the value far from overflow, and a surplus digit stays in `s`, where the caller's test
  // for '-' or the end refuses it.
  std::size_t n = 0;
  while (n < s.size() && n < max && s[n] >= '0' && s[n] <= '9') ++n;
  if (n == 0) return false;
  std::from_chars(s.data(), s.data() + n, out);
  s.remove_prefix(n);
  return true;
}

// Padding is not required: "2024-1-5" and "2024-01-05" give the same date, so two file names can
// share one. "2024-02-30" fails the day test, and "2024-02-03x" fails because text is left after
// the day.
std::optional<CivilDate> parse_iso_date(std::string_view s) {
  CivilDate d;
  if (!take_number(s, 6, d.year) || s.empty() || s[0] != '-') return std::nullopt;
  s.remove_prefix(1);
  if (!take_number(s, 2, d.month) || s.empty() || s[0] != '-') return std::nullopt;
  s.remove_prefix(1);
  if (!take_number(s, 2, d.day) || !s.empty()) return std::nullopt;
  if (d.month < 1 || d.month > 12 || d.day < 1 || d.day > days_in_month(d.year, d.month)) return std::nullopt;
  return d;
}

std::string format_tm(const std::tm& tm, const char* format) {
  char text[64];
  // strftime returns 0 when the text does not fit, which gives an empty string here.
  auto n = std::strftime(text, sizeof text, format, &tm);
  return std::string(text, n);
}

// Absent and null both read as nothing. A value of another type throws, and load_backup_config
// turns that into the empty record; a number such as 1.0 counts as the wrong type, since it is not
// stored as an integer.
template <class T>
std::optional<T> member(const nlohmann::json& doc, const char* key) {
  auto it = doc.find(key);
  if (it == doc.end() || it->is_null()) return std::nullopt;
  if constexpr (std::is_same_v<T, std::string>) {
    if (it->is_string()) return it->get<std::string>();
  } else {
    if (it->is_number_integer()) return it->get<std::int64_t>();
  }
  throw std::runtime_error("wrong shape");
}

// The ordered JSON type keeps the keys in the order they are put here. An empty field is written
// as null, which `member` reads back as nothing, so a saved record loads as it was.
nlohmann::ordered_json as_json(const BackupConfig& c) {
  auto put = [](nlohmann::ordered_json& j, const char* key, const auto& value) {
    if (value) j[key] = *value;
    else j[key] = nullptr;
  };
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  put(j, "extra_dir", c.extra_dir);
  put(j, "last_extra_ok_at", c.last_extra_ok_at);
  put(j, "last_extra_error", c.last_extra_error);
  put(j, "last_extra_error_at", c.last_extra_error_at);
  put(j, "last_auto_at", c.last_auto_at);
  put(j, "last_auto_error", c.last_auto_error);
  return j;
}

// Writes the bytes to a new file of mode 0600 from creation (archives hold password hashes).
void write_private(const fs::path& path, std::string_view bytes) {
  // The mode given to open counts only when the call creates the file; the fchmod after it also
  // covers a leftover file of the same name.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) throw Error(std::strerror(errno));
  ::fchmod(fd, 0600);
  // One write may take only part of the bytes, so what was taken is dropped from the front and the
  // rest is tried again. An interrupted call has taken nothing and is simply repeated.
  while (!bytes.empty()) {
    auto n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // The error is saved first because close and unlink may overwrite errno. A return of 0 sets
      // no errno at all, so EIO stands in for it.
      int err = n < 0 ? errno : EIO;
      ::close(fd);
      ::unlink(path.c_str());
      throw Error(std::strerror(err));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  // The data must be on disk before a caller renames the file; otherwise a power cut could leave
  // the final name on missing contents.
  if (::fsync(fd) != 0) {
    int err = errno;
    ::close(fd);
    ::unlink(path.c_str());
    throw Error(std::strerror(err));
  }
  // Closing can still report a failed write, so it counts as one. The descriptor must not be
  // closed a second time, hence only the unlink.
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(path.c_str());
    throw Error(std::strerror(err));
  }
}

}  // namespace

fs::path ensure_backups_folder(const fs::path& data_dir) {
  auto folder = data_dir / "backups";
  std::error_code ec;
  // A folder that already exists is no error, so this can be called before each use. The chmod
  // that follows also narrows the mode of an existing folder, and its own result is ignored.
  fs::create_directories(folder, ec);
  if (ec) throw Error::with_cause("Không tạo được thư mục " + folder.string(), ec.message());
  ::chmod(folder.c_str(), 0700);
  return folder;
}

std::string file_timestamp(std::time_t now) {
  // Shifting the time and then reading it as UTC gives the wall clock at a fixed offset, whatever
  // zone the machine is in: at +07:00, moment 0 becomes "19700101_070000".
  std::time_t shifted = now + kBusinessOffsetSeconds;
  std::tm tm{};
  ::gmtime_r(&shifted, &tm);
  return format_tm(tm, "%Y%m%d_%H%M%S");
}

CivilDate local_date(std::time_t now) {
  std::tm tm{};
  ::localtime_r(&now, &tm);
  // The C calendar counts years from 1900 and months from 0, so 124 and 0 mean January 2024.
  return {tm.tm_year + 1900, static_cast<unsigned>(tm.tm_mon + 1), static_cast<unsigned>(tm.tm_mday)};
}

std::string format_iso_date(const CivilDate& date) {
  char text[32];
  std::snprintf(text, sizeof text, "%04d-%02u-%02u", date.year, date.month, date.day);
  return text;
}

std::string auto_backup_file_name(const CivilDate& date) {
  return std::string(kAutoPrefix) + format_iso_date(date) + ".zip";
}

std::optional<CivilDate> parse_auto_backup_date(std::string_view name) {
  // Seventeen is the 13 characters of the prefix plus the 4 of the suffix, which keeps the length
  // computed below from wrapping. For "korvani-auto-2024-05-01.zip", 27 characters, it leaves the
  // 10 of the date.
  if (name.size() < 17 || !name.starts_with(kAutoPrefix)) return std::nullopt;
  if (!ends_with(name, ".zip") && !ends_with(name, ".sql")) return std::nullopt;
  return parse_iso_date(name.substr(kAutoPrefix.size(), name.size() - kAutoPrefix.size() - 4));
}

// Manual is the fallback: a name with the automatic prefix but an impossible date lands there too.
// prune_auto_backups uses the same date parser, so what it may delete is exactly what is called
// automatic here.
BackupKind backup_kind(std::string_view name) {
  if (parse_auto_backup_date(name)) return BackupKind::automatic;
  if (name.starts_with("auto_before_restore_")) return BackupKind::before_restore;
  if (name.starts_with("korvani-daily")) return BackupKind::legacy_auto;
  return BackupKind::manual;
}

std::string_view backup_kind_word(BackupKind kind) {
  switch (kind) {
    case BackupKind::automatic: return "auto";
    case BackupKind::before_restore: return "before_restore";
    case BackupKind::legacy_auto: return "legacy_auto";
    // No default label is used, so a compiler can warn when a new kind is left out; manual leaves
    // the switch for the shared return below.
    case BackupKind::manual: break;
  }
  return "manual";
}

std::vector<std::string> list_file_names(const fs::path& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  // An error on opening or advancing ends the loop and keeps the names found so far. Gathering the
  // names first also lets the callers delete files without disturbing a running iteration.
  for (auto it = fs::directory_iterator(folder, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::error_code e2;
    // The entry has its own error code, so one file that cannot be examined is skipped without
    // ending the whole listing.
    if (!fs::is_regular_file(it->path(), e2)) continue;
    auto name = it->path().filename().string();
    if (is_valid_utf8(name)) names.push_back(std::move(name));
  }
  return names;
}

namespace {

// Removes one pruned backup; its name joins `deleted`, or a failure is logged and it stays.
void remove_old_backup(const fs::path& folder, const std::string& name, std::vector<std::string>& deleted) {
  std::error_code ec;
  // remove gives false with no error when the file is already gone, so the log line has to supply
  // the reason itself in that case.
  if (fs::remove(folder / name, ec) && !ec) {
    deleted.push_back(name);
  } else {
    log::warn(kBackupLog, "Không xoá được bản sao lưu cũ " + name + ": " +
                              (ec ? ec.message() : std::string("No such file or directory")));
  }
}

// Keeps the `kept` files of the folder whose keys (`order_of`: nothing for a file it does not
// order) are the highest, then the names; removes the rest and gives their names.
template <class OrderOf>
std::vector<std::string> keep_newest(const fs::path& folder, std::size_t kept, OrderOf order_of) {
  using Key = typename std::invoke_result_t<OrderOf, const std::string&>::value_type;
  std::vector<std::pair<Key, std::string>> found;
  for (auto& name : list_file_names(folder))
    if (auto key = order_of(name)) found.emplace_back(std::move(*key), std::move(name));
  std::vector<std::string> deleted;
  if (found.size() <= kept) return deleted;
  // Pairs compare by key and then by name, so the highest come first. For one date ".zip" sorts
  // above ".sql", and when the limit falls between the two the ".sql" goes. Both take a place of
  // their own in the count.
  std::sort(found.begin(), found.end(), std::greater<>());
  for (std::size_t i = kept; i < found.size(); ++i) remove_old_backup(folder, found[i].second, deleted);
  return deleted;
}

// The stamp and counter of a safety dump's name ("auto_before_restore_" stamp ["_" n] ".sql"),
// as one key that orders them oldest first; nothing for any other name.
std::optional<std::pair<std::string, unsigned long>> safety_dump_order(std::string_view name) {
  constexpr std::string_view kPrefix = "auto_before_restore_", kSuffix = ".sql";
  constexpr std::size_t kStamp = 15;  // YYYYMMDD_HHMMSS
  if (!name.starts_with(kPrefix) || !name.ends_with(kSuffix)) return std::nullopt;
  // The prefix ends in '_' and the suffix begins with '.', so they cannot overlap and this length
  // cannot wrap.
  auto rest = name.substr(kPrefix.size(), name.size() - kPrefix.size() - kSuffix.size());
  if (rest.size() < kStamp) return std::nullopt;
  auto stamp = rest.substr(0, kStamp);
  // Only the shape is tested, eight digits, '_' and six digits, not whether they form a real date
  // and time.
  for (std::size_t i = 0; i < kStamp; ++i)
    if (i == 8 ? stamp[i] != '_' : !std::isdigit(static_cast<unsigned char>(stamp[i]))) return std::nullopt;
  rest.remove_prefix(kStamp);
  unsigned long counter = 0;
  if (!rest.empty()) {
    // The counter is '_' and one to nine digits, so at most 999999999, which fits even a 32-bit
    // unsigned long.
    if (rest.size() < 2 || rest.size() > 10 || rest[0] != '_') return std::nullopt;
    for (char c : rest.substr(1)) {
      if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
      counter = counter * 10 + static_cast<unsigned long>(c - '0');
    }
  }
  // "auto_before_restore_20240501_101500_2.sql" gives the stamp "20240501_101500" with 2; without
  // the "_2" the counter is 0. prune_safety_dumps asks only whether there is a key and orders by
  // file time.
  return std::pair{std::string(stamp), counter};
}

}  // namespace

std::vector<std::string> prune_auto_backups(const fs::path& folder) {
  return keep_newest(folder, kAutoBackupsKept,
                     [](const std::string& name) -> std::optional<std::tuple<int, unsigned, unsigned>> {
                       auto date = parse_auto_backup_date(name);
                       if (!date) return std::nullopt;
                       // Year, month and day compare in that order, so the greatest tuple is the
                       // latest date. Files without a key are not candidates, so manual and safety
                       // backups are neither counted nor deleted.
                       return std::tuple{date->year, date->month, date->day};
                     });
}

std::vector<std::string> prune_safety_dumps(const fs::path& folder, const fs::path& keep) {
  const auto kept_name = keep.filename().string();
  // Only the file name of `keep` matters, and the default empty path sets nothing aside. A valid
  // one is left out of the candidates and takes one of the five places, so four others stay,
  // however old its own time looks.
  const bool keeps_one = !kept_name.empty() && safety_dump_order(kept_name).has_value();
  static_assert(kSafetyDumpsKept > 0, "the one just written is always kept");
  return keep_newest(folder, keeps_one ? kSafetyDumpsKept - 1 : kSafetyDumpsKept,
                     [&](const std::string& name) -> std::optional<fs::file_time_type> {
                       // Having no key protects a file from deletion, both the one to keep and
                       // anything that is not a safety dump.
                       if (name == kept_name || !safety_dump_order(name)) return std::nullopt;
                       std::error_code ec;
                       auto written = fs::last_write_time(folder / name, ec);
                       // One whose age cannot be read counts as the oldest.
                       return ec ? fs::file_time_type::min() : written;
                     });
}

fs::path unfinished_path(const fs::path& final_path) {
  auto path = final_path;
  // This appends to the name itself, "x.zip" to "x.zip.tmp", whereas the slash operator would make
  // a child path.
  path += std::string(kUnfinishedSuffix);
  return path;
}

void finish_backup_file(const fs::path& unfinished, const fs::path& final_path) {
  // A rename replaces an existing file of the final name in one step, but works only within one
  // filesystem. The cause is copied before the unlink can change errno.
  if (::rename(unfinished.c_str(), final_path.c_str()) != 0) {
    auto cause = std::string(std::strerror(errno));
    ::unlink(unfinished.c_str());
    throw Error::with_cause("Không đổi tên được file sao lưu", cause);
  }
  sync_folder(final_path.parent_path());
}

void clean_backup_leftovers(const fs::path& data_dir) {
  std::size_t removed = 0;
  // A missing folder lists no names, so neither of the two has to exist.
  for (const auto& folder : {data_dir / "backups", data_dir / "backups" / "export-tmp"}) {
    for (const auto& name : list_file_names(folder)) {
      if (!is_raw_dump(name)) continue;
      std::error_code ec;
      if (fs::remove(folder / name, ec) && !ec) ++removed;
    }
  }
  if (removed > 0)
    log::info(kBackupLog, "Đã xoá " + std::to_string(removed) + " file dump thô (chưa gỡ bí mật) còn sót");
  // Nothing writes a backup before the server listens, so every unfinished one is a dead write's.
  std::size_t unfinished = 0;
  for (const auto& name : list_file_names(data_dir / "backups")) {
    if (!is_unfinished_backup(name)) continue;
    std::error_code ec;
    if (fs::remove(data_dir / "backups" / name, ec) && !ec) ++unfinished;
  }
  if (unfinished > 0)
    log::info(kBackupLog, "Đã xoá " + std::to_string(unfinished) + " file sao lưu ghi dở còn sót");
  // The working files of restores that a crash cut short: staged dumps, and media that no
  // committed restore names.
  std::size_t working = 0;
  std::error_code ec;
  const auto restore_tmp = data_dir / "backups" / "restore-tmp";
  for (auto it = fs::directory_iterator(restore_tmp, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::error_code e2;
    // Staged media whose restore may have committed: the start's placement decides on them.
    if (fs::is_regular_file(fs::symlink_status(it->path() / std::string(kStagedMediaList), e2))) continue;
    // An error is reported as the largest value of the type, hence the comparison. A whole staging
    // folder counts as one, however many files it held.
    if (fs::remove_all(it->path(), e2) != static_cast<std::uintmax_t>(-1) && !e2) ++working;
  }
  if (working > 0)
    log::info(kBackupLog, "Đã xoá " + std::to_string(working) + " tệp làm việc của lần khôi phục bị ngắt còn sót");
  // Nothing writes there before the server listens, so every such file is a dead write's.
  for (auto folder : kMediaFolders) {
    // This count hides the outer one of the same name, so each media folder gets its own log line.
    const auto unfinished = remove_unfinished_writes(data_dir / std::string(folder));
    if (unfinished > 0)
      log::info(kBackupLog, "Đã xoá " + std::to_string(unfinished) + " tệp ghi dở (.part) còn sót trong " +
                                std::string(folder));
  }
}

fs::path backup_config_path(const fs::path& data_dir) { return data_dir / "backup-config.json"; }

BackupConfig load_backup_config(const fs::path& data_dir) {
  auto text = read_text_file(backup_config_path(data_dir));
  if (!text) return {};
  try {
    auto doc = nlohmann::json::parse(*text);
    // Valid JSON that is not an object, such as a list, is treated like a malformed file.
    if (!doc.is_object()) return {};
    BackupConfig c;
    c.extra_dir = member<std::string>(doc, "extra_dir");
    c.last_extra_ok_at = member<std::int64_t>(doc, "last_extra_ok_at");
    c.last_extra_error = member<std::string>(doc, "last_extra_error");
    c.last_extra_error_at = member<std::int64_t>(doc, "last_extra_error_at");
    c.last_auto_at = member<std::int64_t>(doc, "last_auto_at");
    c.last_auto_error = member<std::string>(doc, "last_auto_error");
    return c;
  } catch (const std::exception&) {
    return {};
  }
}

void save_backup_config(const fs::path& data_dir, const BackupConfig& config) {
  auto path = backup_config_path(data_dir);
  auto tmp = path;
  // The stem "backup-config" stays, giving "backup-config.json.tmp" in the same folder, so the
  // rename stays on one filesystem.
  tmp.replace_extension("json.tmp");
  // The recorded errors and the folder may hold bytes that are not UTF-8; these are replaced,
  // where the default handler would throw and lose the save.
  auto text = as_json(config).dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  try {
    write_private(tmp, text);
  } catch (...) {
    throw Error::with_current_cause("Không ghi được " + tmp.string());
  }
  // The rename swaps the complete file in, so a reader sees either the old record or the new one.
  if (::rename(tmp.c_str(), path.c_str()) != 0)
    throw Error::with_cause("Không đổi tên được " + tmp.string(), std::strerror(errno));
}

std::string backup_config_json(const BackupConfig& config) {
  // An indent of -1 puts the whole record on one line.
  return as_json(config).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::mutex& backup_config_lock() {
  // A local static is created on first use, and safely when several threads arrive together.
  static std::mutex lock;
  return lock;
}

BackupConfig read_backup_config(const fs::path& data_dir) {
  std::lock_guard guard(backup_config_lock());
  return load_backup_config(data_dir);
}

BackupConfig update_backup_config(const fs::path& data_dir, const std::function<void(BackupConfig&)>& change) {
  std::lock_guard guard(backup_config_lock());
  auto config = load_backup_config(data_dir);
  // `change` runs with the lock held and the mutex is not recursive, so it must not call
  // read_backup_config or update_backup_config. If it throws, nothing is saved and the lock is
  // released.
  change(config);
  save_backup_config(data_dir, config);
  return config;
}

std::string error_text(const std::exception_ptr& e) {
  std::string text;
  for (const auto& link : error_chain(e)) text += (text.empty() ? "" : ": ") + link.text;
  return text;
}

}  // namespace korvani::backup

namespace korvani::backup {

void log_stage(std::string_view target, std::string_view what, std::uint64_t bytes) {
  log::info(target, "Sao lưu: " + std::string(what) + " (" + std::to_string(bytes) + " bytes)");
}

}  // namespace korvani::backup

namespace korvani::backup {

// No failed write or rename leaves `tmp` behind: write_private removes what it began, and
// finish_backup_file removes the complete file it could not rename. Both paths must be on one
// filesystem.
void write_archive_file(const fs::path& tmp, const fs::path& final_path, std::string_view bytes) {
  try {
    write_private(tmp, bytes);
  } catch (...) {
    throw Error::with_current_cause("Không ghi được file sao lưu");
  }
  finish_backup_file(tmp, final_path);
}

}  // namespace korvani::backup
