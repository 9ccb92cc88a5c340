// Restores over real HTTP against the real program and its database: the backup list, the
// restore of a listed backup by name and of an uploaded file, what every refusal leaves
// untouched, hostile archives and dumps, and a round trip onto a new installation.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <ctime>
#include <filesystem>
#include <random>
#include <functional>
#include <map>
#include <set>
#include <thread>

#include "api/api_support.h"
#include "api/sales_support.h"
#include "api/stock_support.h"
#include "backup/zip_fixture.h"
#include "backup/zip_reader.h"
#include "server/backup/folder.h"
#include "server/cash/accounts.h"
#include "server/db/pool.h"
#include "server/http.h"
#include "server/ids.h"
#include "server/time.h"

namespace fs = std::filesystem;

namespace korvani::test::restore_test {
namespace {

// The cases below share one running program, one database and one data folder, and their order
// changes what is already there. That is why most checks compare a count or a file set taken
// before the act with one taken after it, and why cases remove the files they plant.
KORVANI_LIVE_SERVER();

// This text answers more than stray bytes: a dump without the inventory table and one with a shell
// escape on a line of its own get it as well. The tests compare the whole message, so rewording it
// in the program means rewording it here.
constexpr const char* kNotABackup =
    "File không phải bản sao lưu Korvani hợp lệ (chọn file .zip tạo bởi Sao lưu / Xuất dữ liệu). Dữ liệu hiện tại "
    "được giữ nguyên.";
constexpr const char* kCorrupt = "File .zip bị hỏng, không đọc được. Dữ liệu hiện tại được giữ nguyên.";
constexpr const char* kNoDump = "File .zip không có dữ liệu sao lưu (thiếu database.sql). Dữ liệu hiện tại được giữ nguyên.";
constexpr const char* kTruncated = "File sao lưu bị cắt cụt / chưa đầy đủ. Dữ liệu hiện tại được giữ nguyên.";
constexpr const char* kBadDump = "File sao lưu bị lỗi nên KHÔNG khôi phục. Dữ liệu hiện tại được giữ nguyên.";

fs::path data_dir() { return live().data_dir(); }
fs::path backups() { return data_dir() / "backups"; }


// The generator is seeded by the caller and keeps the low eight bits of each draw, so the same n
// and seed give the same bytes in each run. Zero bytes and invalid UTF-8 can occur, which makes
// the result fit for images but not for text columns.
std::string random_text(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen() & 0xFF);
  return s;
}

// The parts are only looked at, and the form is built once at its full size and handed over:
// the uploads at the size limit are 200 MB each, and every copy of them costs seconds on a
// loaded machine. A part is its bytes, or (`fill`) `fill_size` copies of one byte written
// straight into the form.
struct UploadPart {
  std::string name;
  // A view, not a copy: the buffer behind it must live until upload_parts has built the form. A
  // temporary made in the call's own argument list does, because it lasts to the end of that full
  // expression.
  std::string_view bytes;
  std::size_t fill_size = 0;
  char fill = 0;
};
// Writes the multipart form by hand, so a test can send part names, repeats and sizes that a
// normal client would not. For each part the bytes go first and the fill after them; a part
// normally sets one of the two. The port and token are parameters so that another user can be the
// caller.
HttpResult upload_parts(int port, const std::string& tok, const std::vector<UploadPart>& parts) {
  const std::string boundary = "----korvani-restore-boundary";
  // The leading line break ends the boundary line, and the blank line at the end of head_b
  // separates the part's headers from its content. The file name says backup.zip for plain SQL
  // dumps too, and those are expected to restore, so the program cannot go by this extension.
  const std::string_view head_a = "\r\nContent-Disposition: form-data; name=\"";
  const std::string_view head_b = "\"; filename=\"backup.zip\"\r\nContent-Type: application/octet-stream\r\n\r\n";
  // Starts with the closing line: two dashes, the boundary, two dashes and a line break, which is
  // the boundary plus 6, here 28 + 6 = 34 bytes. Each part then adds 2 for its leading dashes and
  // 2 for the line break after its content. A change to the appends below must be made in this sum
  // too.
  std::size_t size = boundary.size() + 6;
  for (const auto& p : parts)
    size += 2 + boundary.size() + head_a.size() + p.name.size() + head_b.size() + p.bytes.size() + p.fill_size + 2;
  std::string body;
  http::reserve_body(body, size);
  for (const auto& p : parts) {
    body.append("--").append(boundary).append(head_a).append(p.name).append(head_b).append(p.bytes);
    body.append(p.fill_size, p.fill).append("\r\n");
  }
  body.append("--").append(boundary).append("--\r\n");
  return http_call(port, {"POST", "/api/tools/restore", std::move(body),
                          {{"Content-Type", "multipart/form-data; boundary=" + boundary},
                           {"Authorization", "Bearer " + tok}}});
}
HttpResult upload(std::string_view bytes) { return upload_parts(live().port(), token(), {{"file", bytes}}); }
// A file of `size` bytes `fill`.
HttpResult upload_filled(std::size_t size, char fill) {
  return upload_parts(live().port(), token(), {{"file", {}, size, fill}});
}
// Takes the raw JSON body rather than a name, so that tests can also send a body without the
// field.
HttpResult restore_named(const std::string& body_json) {
  return api("POST", "/api/tools/backups/restore", body_json, token());
}
// The name is pasted in unescaped. Callers use this to send JSON escapes, such as a backslash or a
// zero character inside a name; a bare double quote in the name would break the body.
std::string name_body(const std::string& name) { return "{\"name\":\"" + name + "\"}"; }

// Inserts the row directly instead of calling the API, so no request is made and none can fail.
// The name works as a marker that tests look for after a restore, while the generated code keeps
// repeated calls from clashing.
std::string add_customer(const std::string& name) {
  auto id = new_ulid();
  pool().query("INSERT INTO customers (id, code, name, created_at, updated_at) VALUES ($1, $2, $3, 0, 0)",
               {id, unique_name("KH"), name});
  return id;
}
// Tests read the count as a verdict: 0 means the row was replaced away, 1 that it came back once,
// and 2 would mean that a restore had doubled it.
std::int64_t customers_named(const std::string& name) {
  return pool().query("SELECT COUNT(*) FROM customers WHERE name = $1", {name})[0].i64(0);
}


// Relies on the program putting database.sql first in the archives it writes. For an archive with
// no entries, at(0) throws and the test fails there.
std::string dump_of(const std::string& backup_name) {
  auto entries = read_zip(read_file(backups() / backup_name));
  return entries.at(0).data;
}

// A dump of the data as it is now, the base of the hostile files below.
const std::string& base_dump() {
  // Made on the first call and kept for the rest of the process. It holds the data of that moment,
  // so a case that restores it successfully takes the shared database back to then, and rows added
  // since disappear.
  static const std::string dump = [] {
    add_customer("Khách gốc");
    return dump_of(take_manual_backup());
  }();
  return dump;
}

// The dump with `sql` placed right before its end.
std::string dump_plus(const std::string& sql) {
  // Inserting before the closing marker keeps that marker in place, so the file still looks
  // complete and the added SQL runs after all tables and rows are loaded. The search runs from the
  // end, so the same text inside a data row is not taken for the marker. If it is not found,
  // insert throws.
  std::string d = base_dump();
  auto at = d.rfind("--\n-- PostgreSQL database dump complete");
  d.insert(at, sql);
  return d;
}

// Refused restores must leave this number alone, while a successful one brings it to zero.
std::int64_t session_count() { return pool().query("SELECT COUNT(*) FROM local_sessions")[0].i64(0); }

// What a refused restore must leave as it was.
struct Footprint {
  // The audit count is the one number that a refused upload does move, since the attempt itself is
  // recorded. The tests therefore compare the fields one by one.
  std::int64_t customers, sessions, restore_audits;
  std::set<std::string> files;
  friend bool operator==(const Footprint&, const Footprint&) = default;
};
// Files are recorded by name, not by content. The folder prefix on images and attachments keeps
// equal names in different folders apart, because the set would otherwise merge them and hide a
// new file.
Footprint footprint() {
  auto files = names_below(backups());
  for (const auto& f : names_below(data_dir() / "product_images")) files.insert("product_images/" + f);
  for (const auto& f : names_below(data_dir() / "attachments")) files.insert("attachments/" + f);
  return {pool().query("SELECT COUNT(*) FROM customers")[0].i64(0), session_count(),
          pool().query("SELECT COUNT(*) FROM audit_logs WHERE entity_type = 'Khôi phục dữ liệu'")[0].i64(0), files};
}

// Rows with the same time are ordered by id, so that the later one wins when two restores fall on
// one timestamp. Without any such row the result is empty and the caller's status is left as it
// was.
std::optional<std::string> last_restore_audit(std::int64_t* status = nullptr) {
  auto r = pool().query(
      "SELECT summary, status, path FROM audit_logs WHERE entity_type = 'Khôi phục dữ liệu' ORDER BY at DESC, id DESC "
      "LIMIT 1");
  if (r.empty()) return std::nullopt;
  if (status) *status = r[0].i64(1);
  return r[0].str(0);
}

// ---- refusals ------------------------------------------------------------------------------

TEST(RestoreUpload, RefusesBadFilesAndChangesNothing) {
  const auto& dump = base_dump();
  // A sound archive, used as the base for the case that cuts bytes off its end.
  const auto good = make_zip({{"database.sql", dump}});
  std::string no_inventory = dump;
  // Both strings are 31 characters, so a single letter of the table's name changes and nothing
  // else in the dump moves. The file stays complete to its last line and is refused for the
  // missing table, not for being cut. Were the text not found, replace would throw.
  no_inventory.replace(no_inventory.find("CREATE TABLE public.inventory ("), 31, "CREATE TABLE public.inventorx (");
  struct Case {
    std::string what;
    std::string bytes;
    std::string error;
  };
  // The first two bytes are not enough to be judged a damaged archive: PK and one more byte is no
  // backup at all, whereas PK followed by 100 random bytes is a corrupt zip. Cutting 40 bytes
  // removes the 22-byte end record and reaches into the directory before it.
  const Case cases[] = {
      {"plain text", "hello world", kNotABackup},
      {"three bytes of zip", "PK\x03", kNotABackup},
      {"random after PK", "PK" + random_text(100, 5), kCorrupt},
      {"cut in its central directory", good.substr(0, good.size() - 40), kCorrupt},
      {"encrypted entry", make_zip({{"database.sql", dump, 0, false, true}}), kCorrupt},
      {"CRC mismatch", make_zip({{"database.sql", dump, 8, false, false, true}}), kCorrupt},
      {"only a readme", make_zip({{"readme.txt", "xin chào"}}), kNoDump},
      {"an export less its last 5,000 bytes", dump.substr(0, dump.size() - 5000), kTruncated},
      {"no inventory table", make_zip({{"database.sql", no_inventory}}), kNotABackup},
      {"a shell escape on its own line", dump_plus("\\! touch " + (data_dir() / "marker-a").string() + "\n"),
       kNotABackup},
  };
  const auto before = footprint();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = upload(c.bytes);
    EXPECT_EQ(r.status, 400) << r.body;
    EXPECT_EQ(error_of(r), c.error);
    // Checked for each case, so that a leftover file is reported under the case that left it.
    EXPECT_EQ(footprint().files, before.files) << "no safety dump, no working file";
  }
  // Rows are compared once for all cases together: ten refusals must add exactly ten audit rows
  // and change neither customers nor sessions.
  auto after = footprint();
  EXPECT_EQ(after.customers, before.customers);
  EXPECT_EQ(after.sessions, before.sessions);
  EXPECT_EQ(after.restore_audits, before.restore_audits + std::ssize(cases)) << "each attempt is audited";
  // The shell escape would have created this file had it been run.
  EXPECT_FALSE(fs::exists(data_dir() / "marker-a"));
}

TEST(RestoreUpload, FormRules) {
  // A part named otherwise than "file" is no file.
  auto wrong = upload_parts(live().port(), token(), {{"File", base_dump()}});
  // The field name is matched with its case: the content is a dump that would restore, so only the
  // capital letter explains the refusal.
  EXPECT_EQ(wrong.status, 400);
  EXPECT_EQ(error_of(wrong), "Thiếu trường 'file'");
  // Of two "file" parts the last one is restored: the first would be accepted, the last is not.
  auto two = upload_parts(live().port(), token(), {{"file", base_dump()}, {"note", "x"}, {"file", "hello world"}});
  // The unrelated part between the two files must not disturb the choice either. Since the last
  // part is refused, this upload leaves the data alone.
  EXPECT_EQ(error_of(two), kNotABackup);
  // The size limit counts exactly.
  auto at_limit = upload_filled(209'715'200, 'x');
  // 200 MB is 200 × 1,048,576 = 209,715,200 bytes, counted on the file alone: the form around it
  // is larger and still passes. The content is no backup, so being told that, and not that it is
  // too large, shows the size was accepted.
  EXPECT_EQ(at_limit.status, 400);
  EXPECT_EQ(error_of(at_limit), kNotABackup) << "reached the engine";
  auto over = upload_filled(209'715'201, 'x');
  EXPECT_EQ(over.status, 400);
  EXPECT_EQ(error_of(over), "File backup quá lớn (tối đa 200MB)");
}

TEST(RestoreNamed, RefusesBadNamesAndMissingFiles) {
  // A folder with a valid backup name: it passes the name check and must still count as not found.
  fs::create_directories(backups() / "d.zip");
  fs::remove(backups() / "l.zip");
  // The link points to a real backup, so the expected 404 comes from its being a link and not from
  // a missing target. A link left by an earlier run is removed first, because creating one over an
  // existing name fails.
  fs::create_symlink(backups() / (take_manual_backup()), backups() / "l.zip");
  const auto audits = footprint().restore_audits;
  struct Case {
    std::string body;
    int status;
    std::string error;
  };
  // The bodies are JSON inside C++ strings, so four backslashes arrive as one in the name, and the
  // zero character arrives as a real one after a valid first letter. The extension is matched in
  // lower case. A bare .zip passes the name rules and fails later, as a file that does not exist.
  const Case cases[] = {
      {name_body("../x.zip"), 400, "Tên bản sao lưu không hợp lệ"},
      {name_body("a/b.zip"), 400, "Tên bản sao lưu không hợp lệ"},
      {name_body("a\\\\b.zip"), 400, "Tên bản sao lưu không hợp lệ"},
      {name_body("x.ZIP"), 400, "Tên bản sao lưu không hợp lệ"},
      {name_body("x.txt"), 400, "Tên bản sao lưu không hợp lệ"},
      {name_body(""), 400, "Tên bản sao lưu không hợp lệ"},
      {name_body("   "), 400, "Tên bản sao lưu không hợp lệ"},
      {name_body("a\\u0000.zip"), 400, "Tên bản sao lưu không hợp lệ"},
      {name_body(".zip"), 404, "Không tìm thấy bản sao lưu"},
      {name_body("nope.zip"), 404, "Không tìm thấy bản sao lưu"},
      {name_body("d.zip"), 404, "Không tìm thấy bản sao lưu"},
      {name_body("l.zip"), 404, "Không tìm thấy bản sao lưu"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto r = restore_named(c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(error_of(r), c.error);
  }
  // A body without the name field is refused as a malformed request, a different status from the
  // 400 that an empty name gets.
  EXPECT_EQ(restore_named("{}").status, 422);
  // This differs from uploads, whose refusals are each audited: a bad name or a missing file
  // leaves no restore entry.
  EXPECT_EQ(footprint().restore_audits, audits) << "refused before the engine ran";
  fs::remove(backups() / "l.zip");
  fs::remove(backups() / "d.zip");
}

TEST(RestoreRights, WithoutTheBackupRightEveryRouteIsRefused) {
  auto clerk = sign_in(create_user("thu.ngan.restore", "sales"));
  EXPECT_EQ(api("GET", "/api/tools/backups", "", clerk.access_token).status, 403);
  // No such backup exists, so 403 in place of 404 shows that the right is checked before the file
  // is looked up. The upload below works the same way: its content would otherwise earn a 400.
  EXPECT_EQ(api("POST", "/api/tools/backups/restore", name_body("x.zip"), clerk.access_token).status, 403);
  EXPECT_EQ(upload_parts(live().port(), clerk.access_token, {{"file", "x"}}).status, 403);
  // Without a token the caller is unknown, which is 401, not the 403 of a known user who lacks the
  // right.
  EXPECT_EQ(api("GET", "/api/tools/backups").status, 401);
}

// ---- the list -------------------------------------------------------------------------------

TEST(BackupList, KindsOrderAndWhatIsLeftOut) {
  const auto folder = backups();
  // Without a backups folder the list is empty.
  fs::rename(folder, data_dir() / "backups.away");
  auto none = api("GET", "/api/tools/backups", "", token());
  // Moved back before the result is checked, since the backups of other cases are in this folder.
  fs::rename(data_dir() / "backups.away", folder);
  EXPECT_EQ(none.body, "{\"data\":[]}");

  struct File {
    std::string name;
    std::int64_t mtime;
  };
  // Three files share one second to test ties. The two names that must be left out carry the
  // latest time, so they would head the list if they were let through. The times lie in 2033,
  // ahead of the backups made by other cases while the clock is before that.
  const File files[] = {
      {"korvani-auto-2025-01-02.sql", 2000000000}, {"auto_before_restore_20250101_000000_1.sql", 2000000100},
      {"korvani-daily-x.zip", 2000000100},         {"korvani-auto-2025-13-01.zip", 2000000100},
      {"my.zip", 2000000300},                      {"x.ZIP", 2000000400},
      {"a.zip.tmp", 2000000400},
  };
  for (const auto& f : files) {
    write_file(folder / f.name, "x");
    fs::last_write_time(folder / f.name, fs::file_time_type::clock::now());
    // Sets access and modification time to a whole second with zero nanoseconds. With any fraction
    // left, the three files of the same second would have a real order and the tie would not be
    // tested.
    struct timespec times[2] = {{f.mtime, 0}, {f.mtime, 0}};
    ::utimensat(AT_FDCWD, (folder / f.name).c_str(), times, 0);
  }
  fs::create_directories(folder / "sub.zip");
  // The link leads to a file that is itself listed, so its absence shows that links are skipped
  // whatever they point to.
  fs::create_symlink(folder / "my.zip", folder / "link.zip");
  auto r = api("GET", "/api/tools/backups", "", token());
  ASSERT_EQ(r.status, 200) << r.body;
  auto list = data_of(r);
  std::vector<std::string> names, kinds;
  std::vector<std::int64_t> stamps;
  for (const auto& e : list.as_array()) {
    names.push_back(str(e, "name"));
    kinds.push_back(str(e, "kind"));
    stamps.push_back(static_cast<std::int64_t>(num(e, "created_at")));
    EXPECT_EQ(str(e, "path"), (folder / str(e, "name")).string());
  }
  // Gives the position in the list, or the list's length when the name is missing. The loop below
  // uses that length to prove absence; the checks of the kinds rely on the name being there.
  auto at = [&](const std::string& n) { return std::find(names.begin(), names.end(), n) - names.begin(); };
  for (const char* absent : {"x.ZIP", "a.zip.tmp", "sub.zip", "link.zip"})
    EXPECT_EQ(at(absent), std::ssize(names)) << absent;
  // The kind follows from the name alone, as all these files hold the same single byte. Month 13
  // is no date, so that file counts as manual although its name begins like an automatic one.
  EXPECT_EQ(kinds[at("korvani-auto-2025-01-02.sql")], "auto");
  EXPECT_EQ(kinds[at("auto_before_restore_20250101_000000_1.sql")], "before_restore");
  EXPECT_EQ(kinds[at("korvani-daily-x.zip")], "legacy_auto");
  EXPECT_EQ(kinds[at("korvani-auto-2025-13-01.zip")], "manual");
  EXPECT_EQ(kinds[at("my.zip")], "manual");
  // Comparing with greater allows equal neighbours, so this accepts the three files of one second
  // in any order. Their order is checked separately below.
  EXPECT_TRUE(std::is_sorted(stamps.begin(), stamps.end(), std::greater<>())) << r.body;
  EXPECT_EQ(at("my.zip"), 0) << "newest first";
  EXPECT_EQ(num(list.as_array()[static_cast<std::size_t>(at("my.zip"))], "size_bytes"), 1);
  // Entries of one second keep the folder's own order.
  std::vector<std::string> same_second, listing;
  for (const auto& n : names)
    if (n == "auto_before_restore_20250101_000000_1.sql" || n == "korvani-daily-x.zip" || n == "korvani-auto-2025-13-01.zip")
      same_second.push_back(n);
  // The folder is read again and reduced to the same three names. The two sequences agree only if
  // sorting by time left ties in the order in which the folder gave them, so an unstable sort in
  // the program could fail here.
  for (const auto& e : fs::directory_iterator(folder)) {
    auto n = e.path().filename().string();
    if (std::find(same_second.begin(), same_second.end(), n) != same_second.end()) listing.push_back(n);
  }
  EXPECT_EQ(same_second, listing);
  for (const auto& f : files) fs::remove(folder / f.name);
  fs::remove(folder / "sub.zip");
  fs::remove(folder / "link.zip");
}

// ---- restores that load ---------------------------------------------------------------------

TEST(RestoreNamed, PutsTheBackupBackAndKeepsTheCallerSignedIn) {
  // One customer goes in before the backup and one after it, so a true restore keeps the first and
  // drops the second.
  add_customer("Khách A");
  const auto name = take_manual_backup();
  add_customer("Khách B");
  // A second sign-in by the same owner, whose refresh token must stop working once the restore has
  // ended the sessions.
  auto other_device = sign_in(owner());
  ASSERT_FALSE(other_device.refresh_token.empty());
  // The spaces around the name are deliberate: the program has to trim them before it looks for
  // the file.
  auto r = restore_named(name_body("  " + name + "  "));
  ASSERT_EQ(r.status, 200) << r.body << live().process().log();
  auto d = data_of(r);
  const auto safety = fs::path(str(d, "auto_backup_before_restore"));
  EXPECT_EQ(str(d, "note"), "Nên đăng nhập lại để tải dữ liệu mới.");
  EXPECT_TRUE(d.find("restored")->as_bool());
  EXPECT_EQ(safety.parent_path(), backups());
  EXPECT_EQ(safety.filename().string().rfind("auto_before_restore_", 0), 0u);
  // The safety dump holds the shop's whole data, so only the account that runs the program may
  // read it, and only that account may enter the working folder.
  EXPECT_EQ(file_mode(safety), 0600u);
  EXPECT_EQ(file_mode(backups() / "restore-tmp"), 0700u);
  EXPECT_TRUE(names_below(backups() / "restore-tmp").empty()) << "working files gone";
  EXPECT_EQ(customers_named("Khách A"), 1);
  EXPECT_EQ(customers_named("Khách B"), 0);
  // All sessions are gone, the caller's too. The caller's access token is still accepted
  // afterwards, so it does not depend on a session row, whereas a refresh does.
  EXPECT_EQ(session_count(), 0);
  auto refresh = api("POST", "/api/auth/refresh", "{\"refresh_token\":\"" + other_device.refresh_token + "\"}");
  EXPECT_EQ(refresh.status, 401) << refresh.body;
  EXPECT_EQ(api("GET", "/api/tools/backups", "", token()).status, 200) << "the access token still works";
  auto list = data_of(api("GET", "/api/tools/backups", "", token()));
  // Stays false both when the safety dump is missing from the list and when it is there under
  // another kind.
  bool listed = false;
  for (const auto& e : list.as_array())
    if (str(e, "name") == safety.filename().string()) listed = str(e, "kind") == "before_restore";
  EXPECT_TRUE(listed);
  std::int64_t status = 0;
  auto summary = last_restore_audit(&status);
  EXPECT_EQ(status, 200);
  EXPECT_EQ(summary, "KHÔI PHỤC DỮ LIỆU từ bản sao lưu " + name +
                         " — người thực hiện: Chủ Cửa Hàng. Bản sao lưu tự động trước khôi phục: " + safety.string());
  // The safety dump itself restores.
  write_file(backups() / "safety-copy.sql", read_file(safety));
  auto back = restore_named(name_body("safety-copy.sql"));
  EXPECT_EQ(back.status, 200) << back.body;
  EXPECT_EQ(customers_named("Khách B"), 1);
  fs::remove(backups() / "safety-copy.sql");
}

TEST(RestoreUpload, DumpsThatLoadBadlyLeaveTheDataAsItWas) {
  std::string no_users = base_dump();
  {
    auto head = no_users.find("COPY public.local_users (");
    // Rows of a COPY block start on the line after its header and end at a line with a backslash
    // and a dot. Erasing just what lies between leaves a valid dump with an empty user table, so
    // the load itself succeeds and the check for users has to refuse it.
    auto data = no_users.find('\n', head) + 1;
    auto end = no_users.find("\\.\n", data);
    no_users.erase(data, end - data);
  }
  const std::string marker = (data_dir() / "marker-b").string();
  // Each is refused by the database or by psql itself; the log shows which.
  struct Case {
    std::string what;
    std::string dump;
    // Text expected in the program's log. The caller gets the same general message for all these
    // cases, so the log is what shows that the intended barrier stopped the file.
    std::string why;
  };
  // The harmless SELECT 1 in front moves the command away from the start of its line. A shell
  // escape on a line of its own is refused before loading, with another message; these must get as
  // far as the load and fail there. The doubled quotes in the DO block are one quote inside its
  // string.
  const Case cases[] = {
      {"no users", no_users, "KORVANI_RESTORE_NO_USERS"},
      {"fails near its end", dump_plus("SELECT no_such_function_here();\n"), "no_such_function_here"},
      {"a meta-command behind a statement", dump_plus("SELECT 1; \\! touch " + marker + "\n"), "backslash commands are restricted"},
      {"a copy to a program", dump_plus("SELECT 1; COPY (SELECT 1) TO PROGRAM 'touch " + marker + "';\n"), "pg_execute_server_program"},
      {"a copy to a program in a DO block",
       dump_plus("DO $$ BEGIN EXECUTE 'COPY (SELECT 1) TO PROGRAM ''touch " + marker + "'''; END $$;\n"), "pg_execute_server_program"},
      {"a server file read", dump_plus("SELECT 1; SELECT pg_read_file('/etc/hostname');\n"), "permission denied for function pg_read_file"},
      {"a role change", dump_plus("SELECT 1; SET ROLE postgres;\n"), "permission denied to set role"},
  };
  add_customer("Khách trước lỗi");
  // Makes sure that there is at least one session to lose; otherwise the check that sessions are
  // intact could pass on an empty table.
  sign_in(owner());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto before = footprint();
    // The log is shared and two cases expect the same text, so the count must grow during this
    // very case. Looking for the text alone would be satisfied by an earlier case.
    const int seen = live().process().count_in_log(c.why);
    auto r = upload(make_zip({{"database.sql", c.dump}}));
    EXPECT_GT(live().process().count_in_log(c.why), seen) << live().process().log();
    EXPECT_EQ(r.status, 400) << r.body;
    EXPECT_EQ(error_of(r), kBadDump);
    auto after = footprint();
    EXPECT_EQ(after.customers, before.customers);
    EXPECT_EQ(after.sessions, before.sessions) << "sessions intact";
    EXPECT_EQ(customers_named("Khách trước lỗi"), 1);
    EXPECT_TRUE(names_below(backups() / "restore-tmp").empty()) << "working files gone";
    std::int64_t status = 0;
    auto summary = last_restore_audit(&status);
    EXPECT_EQ(status, 400);
    // The audit entry wraps the message in the error's type name and states that the data was
    // kept. It must also name the upload as the source, where a restore by name gives the file.
    EXPECT_EQ(summary, "KHÔI PHỤC DỮ LIỆU THẤT BẠI từ tệp tải lên — người thực hiện: Chủ Cửa Hàng. Lỗi: BadRequest(\"" +
                           std::string(kBadDump) + "\"). Dữ liệu giữ nguyên.");
    EXPECT_FALSE(fs::exists(marker));
  }
  EXPECT_EQ(api("GET", "/api/tools/backups", "", token()).status, 200) << "the pool still serves";
}

TEST(RestoreUpload, HostileArchiveWritesOnlyItsMediaUnderTheDataDirectory) {
  TempDir outside;
  fs::create_directories(data_dir() / "product_images");
  fs::remove(data_dir() / "product_images" / "lnk");
  // The link stands inside a folder that the restore may write to but leads out of the data
  // directory. The entry for lnk/c.jpg has a harmless path as text and would land outside if the
  // link were followed.
  fs::create_symlink(outside.path(), data_dir() / "product_images" / "lnk");
  // The first database.sql is no dump, so the restore can succeed only by taking the last one. The
  // entry with two dots would resolve to evil.txt directly in the data directory, and the one
  // named ln is a link to a system file. Just a.jpg and sub/b.png may be written.
  auto zip = make_zip({
      {"database.sql", "not the dump"},
      {"product_images/a.jpg", "AAA"},
      {"product_images/sub/b.png", "BBB", 0},
      {"attachments/../evil.txt", "x"},
      {"/abs.txt", "x"},
      {"x:y.txt", "x"},
      {"notes.txt", "x"},
      {"attachments/ln", "/etc/passwd", 8, true},
      {"product_images/lnk/c.jpg", "CCC"},
      {"database.sql", base_dump(), 95},
  });
  auto r = upload(zip);
  ASSERT_EQ(r.status, 200) << r.body << live().process().log();
  EXPECT_EQ(read_file(data_dir() / "product_images" / "a.jpg"), "AAA");
  EXPECT_EQ(read_file(data_dir() / "product_images" / "sub" / "b.png"), "BBB");
  EXPECT_TRUE(names_below(outside.path()).empty());
  EXPECT_FALSE(fs::exists(data_dir() / "evil.txt"));
  EXPECT_FALSE(fs::exists(data_dir() / "x:y.txt"));
  EXPECT_FALSE(fs::exists(data_dir() / "notes.txt"));
  EXPECT_FALSE(fs::exists("/abs.txt"));
  EXPECT_FALSE(fs::exists(data_dir() / "attachments" / "ln"));
  // The link must survive as a link: replacing it with a real folder would also have kept the
  // outside folder empty, but would have changed what was there.
  EXPECT_TRUE(fs::is_symlink(data_dir() / "product_images" / "lnk"));
  EXPECT_EQ(customers_named("Khách gốc"), 1) << "the second database.sql was restored";
  fs::remove(data_dir() / "product_images" / "lnk");
}

TEST(RestoreUpload, SafetyDumpTakesTheNextFreeName) {
  // Every name of the coming seconds taken without and with the counter 1: as many seconds as
  // a call waits for its answer, since a loaded machine's restore reaches its safety dump late.
  const auto now = std::time(nullptr);
  std::vector<fs::path> planted;
  for (int s = 0; s < 300; ++s) {
    char stamp[32];
    // File names carry the time at UTC+7. Adding seven hours and then formatting as UTC gives that
    // clock without depending on the machine's time zone: 20:00:00 UTC becomes 030000 on the next
    // day.
    std::time_t t = now + s + 7 * 3600;
    std::tm tm{};
    ::gmtime_r(&t, &tm);
    std::strftime(stamp, sizeof stamp, "%Y%m%d_%H%M%S", &tm);
    for (const std::string suffix : {"", "_1"}) {
      auto p = backups() / ("auto_before_restore_" + std::string(stamp) + suffix + ".sql");
      // A name that already exists belongs to a real safety dump. It is neither overwritten nor
      // recorded, so the clean-up at the end removes planted files alone.
      if (!fs::exists(p)) {
        write_file(p, "x");
        planted.push_back(p);
      }
    }
  }
  auto r = upload(base_dump());
  ASSERT_EQ(r.status, 200) << r.body;
  const auto safety = fs::path(str(data_of(r), "auto_backup_before_restore")).filename().string();
  // The length is compared as well as the ending, because a counter added behind an existing one,
  // as in _1_2, would end the same way but be two characters longer.
  EXPECT_EQ(safety.size(), std::string("auto_before_restore_20250101_000000_2.sql").size()) << safety;
  EXPECT_EQ(safety.substr(safety.size() - 6), "_2.sql");
  for (const auto& p : planted) fs::remove(p);
}

TEST(RestoreConcurrency, TwoRestoresTogetherLeaveOneArchiveWhole) {
  auto archive = [](const std::string& customer, const std::string& image) {
    // The customer stays in the database after its archive is made. The second archive therefore
    // holds both customers and the first holds one, which lets the rows tell which archive was
    // restored last.
    add_customer(customer);
    auto dump = dump_of(take_manual_backup());
    return make_zip({{"database.sql", dump}, {"product_images/race.jpg", image}});
  };
  const auto first = archive("Khách đua 1", "one");
  const auto second = archive("Khách đua 2", "two");
  // With both customers gone from the live data, finding one afterwards proves that an archive put
  // it there.
  pool().query("DELETE FROM customers WHERE name LIKE 'Khách đua %'");
  HttpResult a, b;
  std::thread ta([&] { a = upload(first); });
  std::thread tb([&] { b = upload(second); });
  ta.join();
  tb.join();
  // A restore that finds the other one running is answered at once; one that came after it
  // restores as well.
  for (const auto* r : {&a, &b}) {
    EXPECT_TRUE(r->status == 200 || r->status == 409) << r->status << " " << r->body;
    if (r->status == 409) {
      EXPECT_EQ(error_of(*r), "Đang có một lần khôi phục khác chạy, vui lòng đợi nó xong rồi thử lại.");
    }
  }
  EXPECT_TRUE(a.status == 200 || b.status == 200) << a.body << b.body;
  // The second customer exists in one archive alone, so its presence names the last restore. If
  // one request got 409, the other must be that restore; if both got 200, either order is possible
  // and the checks below follow whichever it was.
  const bool second_won = customers_named("Khách đua 2") == 1;
  if (a.status == 409) {
    EXPECT_TRUE(second_won);
  }
  if (b.status == 409) {
    EXPECT_FALSE(second_won);
  }
  EXPECT_EQ(customers_named("Khách đua 1"), 1) << "both archives hold the first customer";
  // The image must come from the same archive as the rows. Rows of one with the image of the other
  // would mean that the two restores had mixed.
  EXPECT_EQ(read_file(data_dir() / "product_images" / "race.jpg"), second_won ? "two" : "one");
}

TEST(RestoreConsistency, ABackupTakenWhileClientsSaveRestoresToReplayedStock) {
  const auto warehouse = make_warehouse("Kho bận");
  std::vector<std::string> products;
  for (int i = 0; i < 4; ++i) products.push_back(make_product("Hàng bận " + std::to_string(i), "cái"));
  const auto cash_a = selling::account("Quỹ A", 1000000), cash_b = selling::account("Quỹ B", 1000000);
  std::atomic<bool> stop{false};
  std::atomic<int> saved_stock{0}, saved_cash{0};
  std::vector<std::thread> clients;
  // Clients 0 and 1 book opening stock, clients 2 and 3 move money between the two funds in
  // opposite directions. They keep writing while the backup is taken, so a dump that was not one
  // consistent snapshot could catch half of a booking.
  for (int c = 0; c < 4; ++c) {
    clients.emplace_back([&, c] {
      for (int n = 0; !stop; ++n) {
        HttpResult r;
        // The stock clients walk through the four products from different starts: client 0 takes
        // 0, 1, 2, 3 and client 1 takes 2, 3, 0, 1, so both write to the same products over time.
        // The unit cost rises with each round, so later bookings change the average cost.
        if (c < 2) {
          r = api("POST", "/api/opening-stocks",
                  R"({"product_id":")" + products[static_cast<std::size_t>((c * 2 + n) % 4)] + R"(","warehouse_id":")" +
                      warehouse + R"(","quantity":3,"unit_cost":)" + std::to_string(1000 + n) + "}",
                  token());
        } else {
          r = api("POST", "/api/internal-transfers",
                  R"({"from_account_id":")" + (c == 2 ? cash_a : cash_b) + R"(","to_account_id":")" +
                      (c == 2 ? cash_b : cash_a) + R"(","amount":)" + std::to_string(100 + n) + "}",
                  token());
        }
        // Failed requests are not counted and do not fail the test; what matters is that enough
        // succeed.
        if (r.status == 200) ++(c < 2 ? saved_stock : saved_cash);
      }
    });
  }
  // Waits up to 60 seconds (3,000 × 20 ms) for four bookings of each sort, so that the backup has
  // something to hold. Whether that was reached is asserted after the threads are joined, since
  // leaving the test with running threads would end the process.
  for (int i = 0; i < 3000 && (saved_stock < 4 || saved_cash < 4); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const auto name = take_manual_backup();
  stop = true;
  for (auto& t : clients) t.join();
  ASSERT_GE(saved_stock, 4);
  ASSERT_GE(saved_cash, 4);
  auto r = restore_named(name_body(name));
  ASSERT_EQ(r.status, 200) << r.body;
  expect_all_replayed();
  // Each fund's balance is its opening plus the transfers of the snapshot, both legs of each.
  auto moved = [](const std::string& from, const std::string& to) {
    return pool()
        .query("SELECT COALESCE(SUM(amount), 0) FROM internal_transfers WHERE from_account_id = $1 AND "
               "to_account_id = $2",
               {from, to})[0]
        .f64(0);
  };
  // Read after the restore, so these are the transfers that made it into the snapshot. With 300
  // moved from A to B and 100 back, A must stand at 999,800 and B at 1,000,200; a transfer with a
  // single leg in the dump would put one of them off.
  const double a_to_b = moved(cash_a, cash_b), b_to_a = moved(cash_b, cash_a);
  EXPECT_GT(a_to_b + b_to_a, 0);
  EXPECT_DOUBLE_EQ(cash::account_balance(pool(), cash_a, 1000000), 1000000 - a_to_b + b_to_a);
  EXPECT_DOUBLE_EQ(cash::account_balance(pool(), cash_b, 1000000), 1000000 + a_to_b - b_to_a);
}

// ---- onto a new installation ----------------------------------------------------------------

std::vector<std::string> table_names(Sql& sql) {
  std::vector<std::string> out;
  for (const auto& row : sql.rows("SELECT tablename FROM pg_tables WHERE schemaname = 'public' ORDER BY 1"))
    out.push_back(*row[0]);
  return out;
}

// Casts each row to one text value, so tables of any shape compare the same way, and sorts by it
// because a reload may store rows in another order. A null in place of a row becomes the word
// NULL.
std::vector<std::string> table_rows(Sql& sql, const std::string& table) {
  std::vector<std::string> out;
  // Each installation keeps its own token secret through a restore, so that row differs by design
  // and would fail the comparison.
  std::string where = table == "app_config" ? " WHERE t.key <> 'jwt_secret'" : "";
  for (const auto& row : sql.rows("SELECT t::text FROM public." + table + " t" + where + " ORDER BY 1"))
    out.push_back(row[0].value_or("NULL"));
  return out;
}

// A receipt: its trigger-made line and the allocation rows must come back as they were, neither
// doubled nor changed by the program's triggers on the way in.
void add_receipt() {
  const auto cus = selling::customer(unique_name("Khách phiếu thu"));
  const auto acc = selling::account(unique_name("Quỹ vòng"), 1000000);
  auto r = api("POST", "/api/receipts", R"({"account_id":")" + acc + R"(","entity_id":")" + cus + R"(","amount":150000})",
               token());
  // A fatal assertion leaves this helper alone, not the test that called it; the failure is still
  // recorded.
  ASSERT_EQ(r.status, 200) << r.body;
}

// Each kind of archive the program writes, made now; gives the restore of it.
struct ArchiveKind {
  const char* what;
  // Works in two steps: calling make writes the archive from the data as it is now, and the
  // function it returns restores that archive later. The test changes data in between and calls
  // the returned function twice, so it must be repeatable.
  std::function<std::function<HttpResult()>()> make;
};
const std::vector<ArchiveKind>& archive_kinds() {
  static const std::vector<ArchiveKind> kinds = [] {
    // Both helpers move their argument into the function they return, because the archive's bytes
    // or name must outlive the call that made them.
    auto by_upload = [](std::string bytes) { return [b = std::move(bytes)] { return upload(b); }; };
    auto by_name = [](std::string name) { return [n = std::move(name)] { return restore_named(name_body(n)); }; };
    return std::vector<ArchiveKind>{
        {"a manual backup by name", [=] { return by_name(take_manual_backup()); }},
        {"the export, uploaded",
         [=] {
           auto r = api("GET", "/api/tools/export", "", token());
           EXPECT_EQ(r.status, 200);
           EXPECT_NE(read_zip(r.body).at(0).data.find("DROP EXTENSION IF EXISTS unaccent;"), std::string::npos);
           return by_upload(r.body);
         }},
        {"a plain .sql by name",
         [=] {
           // A fixed name in the shared folder; the round-trip test deletes it when it is done.
           write_file(backups() / "plain-copy.sql", dump_of(take_manual_backup()));
           return by_name("plain-copy.sql");
         }},
        {"a plain .sql uploaded", [=] { return by_upload(dump_of(take_manual_backup())); }},
        {"the day's automatic backup",
         [=] {
           const auto name = backup::auto_backup_file_name(backup::local_date());
           // Removing today's file first means that one found after the restart was written from
           // the present data. The log line is counted from before the restart and awaited for up
           // to 60 seconds, so that the file is not used while still being written.
           fs::remove(backups() / name);
           const int seen = live().process().count_in_log("Đã sao lưu DB (tự động) → ");
           live().restart();
           for (int i = 0; i < 600 && live().process().count_in_log("Đã sao lưu DB (tự động) → ") <= seen; ++i)
             std::this_thread::sleep_for(std::chrono::milliseconds(100));
           EXPECT_TRUE(fs::exists(backups() / name)) << live().process().log();
           return by_name(name);
         }},
    };
  }();
  return kinds;
}

// One case a kind, so that the shards of this file run them side by side.
class RestoreRoundTripOfKind : public ::testing::TestWithParam<std::size_t> {};

TEST_P(RestoreRoundTripOfKind, EveryKindOfArchiveTheProgramWritesRestoresToTheDataItHolds) {
  // The parameter is a position in the list of kinds; at throws if it lies beyond the end.
  const auto& kind = archive_kinds().at(GetParam());
  SCOPED_TRACE(kind.what);
  add_customer("Khách vòng một");
  add_receipt();
  // A restore ends with the migration run of every start, which fills what such a run fills
  // (the codes of rows made here without one): after this first one it finds nothing to change.
  ASSERT_EQ(restore_named(name_body(take_manual_backup())).status, 200);
  // The archive is made, the data changed, then the archive restored: the data must be as it
  // was when the archive was made, table by table.
  const auto before = table_data();
  auto restore = kind.make();
  add_customer(std::string("Khách sau bản sao ") + kind.what);
  add_receipt();
  // Guards the comparison to come: if the added customer and receipt had changed nothing, equal
  // data after the restore would prove nothing.
  ASSERT_NE(table_data(), before);
  const auto changed = table_data();
  auto r = restore();
  ASSERT_EQ(r.status, 200) << r.body << live().process().log();
  const auto after = table_data();
  EXPECT_EQ(after, before) << differences(after, before);
  // The safety dump of that restore, by name, gives back the data it replaced.
  const auto safety = fs::path(str(data_of(r), "auto_backup_before_restore")).filename().string();
  auto back = restore_named(name_body(safety));
  ASSERT_EQ(back.status, 200) << back.body;
  EXPECT_EQ(table_data(), changed) << differences(table_data(), changed);
  // Restores the same archive a second time, now over data that itself came from a safety dump. It
  // also leaves the database without the rows this case added after making the archive.
  ASSERT_EQ(restore().status, 200);
  fs::remove(backups() / "plain-copy.sql");
}

// The range must match the number of entries in archive_kinds, now five, numbered 0 to 4. A sixth
// kind added there would not be run until the end of the range is raised.
INSTANTIATE_TEST_SUITE_P(RestoreRoundTrip, RestoreRoundTripOfKind, ::testing::Range<std::size_t>(0, 5));

// A backup the previous version of the program wrote (kept as a file): its rows come back, table
// by table as many as it holds, through this version's migrations.
TEST(RestoreRoundTrip, ABackupOfThePreviousVersionRestores) {
  const auto archive = read_file(fs::path(KORVANI_API_FIXTURES) / "previous_version_backup.zip");
  const auto dump = read_zip(archive).at(0).data;
  // The expected counts are read from the dump's own text, so the fixture can be replaced without
  // editing numbers here.
  std::map<std::string, std::int64_t> rows_in_file;
  for (std::size_t at = dump.find("\nCOPY public."); at != std::string::npos; at = dump.find("\nCOPY public.", at + 1)) {
    // Skips the 13 characters of the line break and the words up to the schema's dot; the table's
    // name then runs to the next space.
    const auto name_at = at + 13;
    const auto table = dump.substr(name_at, dump.find(' ', name_at) - name_at);
    auto line = dump.find('\n', at + 1) + 1;
    std::int64_t n = 0;
    // Counts lines up to the closing backslash and dot. In this format a line break inside a value
    // is escaped, so one line is one row, and a table without rows meets the closing line at once
    // and counts 0.
    for (; dump.compare(line, 3, "\\.\n") != 0; line = dump.find('\n', line) + 1) ++n;
    rows_in_file[table] = n;
  }
  // Keeps the test from passing emptily: had the search found few or no tables, the loop below
  // would have had almost nothing to compare.
  ASSERT_GT(rows_in_file.size(), 20u);
  add_customer("Khách không có trong bản cũ");
  auto r = upload(archive);
  ASSERT_EQ(r.status, 200) << r.body << live().process().log();
  for (const auto& [table, n] : rows_in_file) {
    // The restore's own audit row follows; the token secret is this server's, never the file's.
    if (table == "audit_logs" || table == "app_config") continue;
    SCOPED_TRACE(table);
    EXPECT_EQ(pool().query("SELECT COUNT(*) FROM public.\"" + table + "\"")[0].i64(0), n);
  }
  EXPECT_EQ(customers_named("Khách cũ Một"), 1);
  EXPECT_EQ(customers_named("Khách cũ Hai"), 1);
  EXPECT_EQ(customers_named("Khách không có trong bản cũ"), 0);
  EXPECT_EQ(pool().query("SELECT COUNT(*) FROM products WHERE name = 'Gạo cũ'")[0].i64(0), 1);
  // The owner of that file signs in with its password; this server's token secret stays.
  auto login = api("POST", "/api/auth/login", R"({"username":"chu.cua.hang","password":"matkhau1"})");
  EXPECT_EQ(login.status, 200) << login.body;
  // This server's own data back, for the tests after this one.
  auto back = api("POST", "/api/tools/backups/restore",
                  name_body(fs::path(str(data_of(r), "auto_backup_before_restore")).filename().string()),
                  str(parse_json(login.body), "access_token"));
  ASSERT_EQ(back.status, 200) << back.body;
  // The marker customer was added before the upload, so its return shows that the safety dump held
  // the state right before it.
  EXPECT_EQ(customers_named("Khách không có trong bản cũ"), 1);
}

TEST(RestoreRoundTrip, ANewInstallationGetsEveryRowAndFileBack) {
  // The source: customers, stock, a sale, an attachment and a product image.
  const auto warehouse = make_warehouse("Kho khôi phục");
  const auto product = make_product("Hàng khôi phục", "cái");
  opening(product, warehouse, 10, 5000);
  const auto customer = add_customer("Khách khứ hồi");
  auto sale = api("POST", "/api/sales",
                  R"({"customer_id":")" + customer + R"(","warehouse_id":")" + warehouse + R"(","items":[{"product_id":")" +
                      product + R"(","unit":"cái","quantity":2,"unit_price":9000}]})",
                  token());
  ASSERT_EQ(sale.status, 200) << sale.body;
  // Random bytes rather than text, so that a step which treated files as strings or changed line
  // endings would alter them. The attachment's 5,000 bytes match the size written in its row
  // below.
  const std::string image = random_text(20000, 9), attachment = random_text(5000, 10);
  fs::create_directories(data_dir() / "product_images");
  fs::create_directories(data_dir() / "attachments");
  write_file(data_dir() / "product_images" / (product + ".jpg"), image);
  write_file(data_dir() / "attachments" / "att-1.pdf", attachment);
  // The rows that name the two files are written directly, to match the files placed by hand
  // above.
  pool().query("UPDATE products SET image_filename = $1 WHERE id = $2", {product + ".jpg", product});
  pool().query("INSERT INTO attachments (id, entity_type, entity_id, stored_name, original_name, mime, size_bytes, "
               "created_at) VALUES ($1, 'customer', $2, 'att-1.pdf', 'hop-dong.pdf', 'application/pdf', 5000, 0)",
               {new_ulid(), customer});
  // The restore ends with a migration run on the target, which fills what rows made since the
  // source's start still lack (the registered owner's employee code): a start of the source runs
  // the same, so that both sides are compared after it whichever cases ran here before.
  live().restart();
  const auto name = take_manual_backup();

  // A second program with its own data directory and database. It needs a registered user before
  // it will accept a restore; that user is then replaced by the users of the backup.
  LiveServer fresh;
  auto reg = http_call(fresh.port(), {"POST", "/api/auth/register",
                                      R"({"username":"chu.moi","password":"matkhau1","full_name":"Chủ mới"})",
                                      {{"Content-Type", "application/json"}}});
  ASSERT_EQ(reg.status, 200) << reg.body;
  auto login = http_call(fresh.port(), {"POST", "/api/auth/login", R"({"username":"chu.moi","password":"matkhau1"})",
                                        {{"Content-Type", "application/json"}}});
  const std::string fresh_token = parse_json(login.body).find("access_token")->as_string();
  // The archive is put into the new server's backup folder by hand, as an owner moving to another
  // machine would do, and then restored by name.
  fs::create_directories(fresh.data_dir() / "backups");
  fs::copy_file(backups() / name, fresh.data_dir() / "backups" / name);
  auto r = http_call(fresh.port(), {"POST", "/api/tools/backups/restore", name_body(name),
                                    {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + fresh_token}}});
  ASSERT_EQ(r.status, 200) << r.body << fresh.process().log();

  // Both databases are read over connections of their own, chosen by data directory, because
  // pool() serves the shared program alone.
  Sql source(data_dir()), target(fresh.data_dir());
  auto tables = table_names(source);
  EXPECT_EQ(table_names(target), tables);
  for (const auto& t : tables) {
    // These two differ rightly: a restore ends all sessions on the target and adds its own audit
    // entry there.
    if (t == "local_sessions" || t == "audit_logs") continue;
    SCOPED_TRACE(t);
    EXPECT_EQ(table_rows(target, t), table_rows(source, t));
  }
  // Compared as a plain condition, so that a mismatch does not print thousands of random bytes.
  EXPECT_TRUE(read_file(fresh.data_dir() / "product_images" / (product + ".jpg")) == image);
  EXPECT_TRUE(read_file(fresh.data_dir() / "attachments" / "att-1.pdf") == attachment);
  auto refresh_login = http_call(fresh.port(), {"POST", "/api/auth/login",
                                                R"({"username":"chu.cua.hang","password":"matkhau1"})",
                                                {{"Content-Type", "application/json"}}});
  EXPECT_EQ(refresh_login.status, 200) << "the restored owner signs in";
}

// Killed right after the rows' commit, before the restore placed the archive's media (the test
// build holds it there while a file of the data directory says so): the next start places them,
// and every image the restored products name is served.
TEST(RestoreCrash, TheMediaOfRowsThatCommittedArePlacedByTheNextStart) {
  constexpr int kImages = 30;
  std::map<std::string, std::string> images;  // name, bytes
  fs::create_directories(data_dir() / "product_images");
  for (int i = 0; i < kImages; ++i) {
    const auto product = make_product("Hàng có ảnh " + std::to_string(i), "cái");
    const auto name = product + ".jpg";
    // Each image has its own seed and length, from 3,000 bytes for the first to 3,203 for the
    // last, so one image served under the name of another is noticed.
    images[name] = random_text(3000 + 7 * i, 200 + i);
    write_file(data_dir() / "product_images" / name, images[name]);
    pool().query("UPDATE products SET image_filename = $1 WHERE id = $2", {name, product});
  }
  const auto name = take_manual_backup();
  // As on a new installation: none of the files is there before the restore.
  for (const auto& [file, bytes] : images) fs::remove(data_dir() / "product_images" / file);
  const auto hold = data_dir() / "test-hold-after-commit";
  // Must exist before the restore begins, because it is what makes the program wait between the
  // commit and the placing of the files. Without it the kill could come too late and the test
  // would check an ordinary restore.
  write_file(hold, "");
  const int committed = live().process().count_in_log("Khôi phục: đã thay dữ liệu");
  // The answer is not looked at: the program is killed while this request is open, so no useful
  // one can arrive.
  std::thread restore([&] { restore_by_name(name); });
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(5);
  // The log line marks the commit, so the kill must wait for it. Killed earlier, the old rows
  // would still be in place and there would be no files owed. The limit of five minutes ends the
  // wait if the restore fails.
  while (live().process().count_in_log("Khôi phục: đã thay dữ liệu") == committed &&
         std::chrono::steady_clock::now() < give_up)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_EQ(live().process().count_in_log("Khôi phục: đã thay dữ liệu"), committed + 1) << live().process().log();
  live().process().kill_hard();
  // The request can return only now, since the program was held until the kill broke the
  // connection.
  restore.join();
  // Removed before the next start, so that neither it nor a later restore stops at the hold.
  fs::remove(hold);
  EXPECT_FALSE(fs::exists(data_dir() / "product_images" / images.begin()->first)) << "killed before the placement";

  live().restart();
  std::set<std::string> named;
  for (const auto& row : pool().query("SELECT image_filename FROM products WHERE image_filename IS NOT NULL"))
    named.insert(row.str(0));
  for (const auto& [file, bytes] : images) {
    SCOPED_TRACE(file);
    // The product rows did come from the backup, so a missing image would be the fault of the
    // placement and not of the rows.
    EXPECT_TRUE(named.count(file));
    auto served = api("GET", "/api/products/images/" + file, "", token());
    EXPECT_EQ(served.status, 200) << served.body.substr(0, 200);
    EXPECT_TRUE(served.body == bytes);
  }
  EXPECT_EQ(names_below(backups() / "restore-tmp"), std::set<std::string>{});
  // The entry that records the outstanding files has to be gone once they are placed, or a later
  // start would find the work still marked as open.
  EXPECT_EQ(pool().query("SELECT COUNT(*) FROM app_config WHERE key = 'restore_media_pending'")[0].i64(0), 0);
  EXPECT_EQ(live().process().count_in_log("Khôi phục trước bị ngắt sau khi đã thay dữ liệu"), 1) << live().process().log();
  // No image may be reported as missing, even though all of them were deleted before the restore.
  EXPECT_EQ(live().process().count_in_log("Khôi phục: thiếu "), 0) << live().process().log();
  for (const auto& [file, bytes] : images) {
    fs::remove(data_dir() / "product_images" / file);
    // The products themselves stay, but they no longer name an image, so later cases do not meet
    // rows whose files have been removed.
    pool().query("UPDATE products SET image_filename = NULL WHERE image_filename = $1", {file});
  }
  fs::remove(backups() / name);
}

}  // namespace
}  // namespace korvani::test::restore_test
