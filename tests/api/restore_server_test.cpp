// A restore's load runs in a database server of its own, over real HTTP against the real
// program: files whose SQL fills that server's lock table, hides its catalogs, writes without
// end or sleeps past the load's bound, each restored by a user who holds the backup right alone
// while a signed-in client reads, writes and signs in; a second restore sent meanwhile.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <ctime>
#include <iomanip>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include "api/api_support.h"
#include "api/stock_support.h"
#include "backup/zip_fixture.h"
#include "backup/zip_reader.h"
#include "server/db/pool.h"
#include "server/ids.h"

namespace fs = std::filesystem;

namespace korvani::test::restore_server_test {
namespace {

KORVANI_LIVE_SERVER();

// The load's bound for the case that goes past it: its file sleeps an hour, and a second
// restore is sent and answered within it. The other cases keep the program's own bound, which
// no small dump comes near however loaded the machine.
constexpr const char* kLoweredLoadSeconds = "30";

constexpr const char* kBadDump = "File sao lưu bị lỗi nên KHÔNG khôi phục. Dữ liệu hiện tại được giữ nguyên.";
constexpr const char* kTooLong = "Nạp file sao lưu quá thời gian cho phép nên KHÔNG khôi phục. Dữ liệu hiện tại được giữ nguyên.";
constexpr const char* kInterrupted =
    "Khôi phục bị gián đoạn vì máy chủ cơ sở dữ liệu dừng giữa chừng (không phải do file sao lưu) nên KHÔNG khôi "
    "phục. Dữ liệu hiện tại được giữ nguyên. Hãy thử khôi phục lại.";
constexpr const char* kRunning = "Đang có một lần khôi phục khác chạy, vui lòng đợi nó xong rồi thử lại.";

fs::path data_dir() { return live().data_dir(); }
fs::path backups() { return data_dir() / "backups"; }

std::int64_t count(const std::string& sql) { return pool().query(sql)[0].i64(0); }

std::set<std::string> safety_dumps() {
  std::set<std::string> out;
  for (const auto& n : names_below(backups()))
    if (n.starts_with("auto_before_restore_")) out.insert(n);
  return out;
}

const TestUser& keeper() {
  static const TestUser user = backup_only_user("giu.ban.sao.rieng");
  return user;
}

HttpResult restore_as_keeper(const std::string& dump) {
  return restore_by_upload(make_zip({{"database.sql", dump}}), keeper().access_token);
}

// The shop's own dump with `sql` placed right before its end. The backup-only user is in it,
// whichever case asks first: a restore of it keeps that user signed in for the cases after.
std::string dump_plus(const std::string& sql) {
  static const std::string base = [] {
    keeper();
    auto r = api("POST", "/api/tools/backup", "", token());
    EXPECT_EQ(r.status, 200) << r.body;
    return read_zip(read_file(backups() / fs::path(str(data_of(r), "path")).filename())).at(0).data;
  }();
  std::string d = base;
  d.insert(d.rfind("--\n-- PostgreSQL database dump complete"), sql);
  return d;
}

// A signed-in client of the shop at work while a restore runs: a read, a write and a sign-in
// each round, a round a second, until stopped. Every answer that is not 200 is kept.
class Shopper {
 public:
  explicit Shopper(TestUser user) : user_(std::move(user)) { thread_ = std::thread([this] { run(); }); }
  ~Shopper() { stop(); }
  void stop() {
    done_ = true;
    if (thread_.joinable()) thread_.join();
  }
  int rounds() const { return rounds_; }
  int writes() const { return writes_; }
  std::vector<std::string> failures() {
    std::lock_guard lock(mutex_);
    return failures_;
  }

 private:
  void run() {
    for (int round = 0; round < 900 && !done_; ++round) {
      check("read", api("GET", "/api/customers?limit=5", "", user_.access_token));
      if (check("write", api("POST", "/api/customers", R"({"name":"Khách ghé lúc khôi phục"})", user_.access_token)))
        ++writes_;
      check("sign-in", api("POST", "/api/auth/login",
                           R"({"username":")" + user_.username + R"(","password":")" + user_.password + R"("})"));
      ++rounds_;
      for (int i = 0; i < 10 && !done_; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  bool check(const char* what, const HttpResult& r) {
    if (r.status == 200) return true;
    std::lock_guard lock(mutex_);
    failures_.push_back(std::string(what) + ": " + std::to_string(r.status) + " " + r.body.substr(0, 200));
    return false;
  }
  TestUser user_;
  std::atomic<bool> done_{false};
  std::atomic<int> rounds_{0}, writes_{0};
  std::mutex mutex_;
  std::vector<std::string> failures_;
  std::thread thread_;
};

// The shop's data without what the client changes meanwhile: the customers it adds and its own
// user's row, which its sign-ins touch.
std::map<std::string, std::string> data_but_client(const std::string& client) {
  auto d = table_data();
  d.erase("customers");
  std::string users, line;
  std::istringstream rows(d["local_users"]);
  while (std::getline(rows, line))
    if (line.find("," + client + ",") == std::string::npos) users += line + "\n";
  d["local_users"] = users;
  return d;
}

// Every process whose working folder is a throw-away server's folder of this data directory.
std::vector<std::string> scratch_processes() {
  std::vector<std::string> out;
  const auto prefix = (fs::canonical(data_dir()) / "restore-pg-").string();
  for (const auto& e : fs::directory_iterator("/proc")) {
    const auto pid = e.path().filename().string();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code ec;
    const auto cwd = fs::read_symlink(e.path() / "cwd", ec);
    if (!ec && cwd.string().starts_with(prefix)) out.push_back(pid + " in " + cwd.string());
  }
  return out;
}
std::vector<std::string> scratch_folders() {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(data_dir()))
    if (e.path().filename().string().starts_with("restore-pg-")) out.push_back(e.path().filename().string());
  return out;
}

// The memory groups of restores' servers under this test's own group (the program's, which it
// starts): the folder of cgroup v1's memory hierarchy, where the machine has one.
std::optional<fs::path> own_memory_group() {
  std::ifstream in("/proc/self/cgroup");
  for (std::string line; std::getline(in, line);) {
    const auto first = line.find(':'), second = line.find(':', first + 1);
    if (second == std::string::npos) continue;
    const auto controllers = "," + line.substr(first + 1, second - first - 1) + ",";
    if (controllers.find(",memory,") == std::string::npos) continue;
    const fs::path folder = fs::path("/sys/fs/cgroup/memory") / fs::path(line.substr(second + 1)).relative_path();
    if (fs::is_directory(folder)) return folder;
  }
  return std::nullopt;
}
// Those of this data directory's restores, named by its device and inode numbers.
std::vector<std::string> restore_memory_groups() {
  struct stat st {};
  EXPECT_EQ(::stat(data_dir().c_str(), &st), 0);
  const auto prefix = "korvani-restore-" + std::to_string(st.st_dev) + "-" + std::to_string(st.st_ino) + "-";
  std::vector<std::string> out;
  if (auto own = own_memory_group())
    for (const auto& e : fs::directory_iterator(*own))
      if (e.is_directory() && e.path().filename().string().starts_with(prefix)) out.push_back(e.path().filename().string());
  return out;
}

// Nothing of a restore is left once it answered.
void expect_nothing_left() {
  EXPECT_EQ(restore_memory_groups(), std::vector<std::string>{});
  EXPECT_EQ(scratch_folders(), std::vector<std::string>{});
  EXPECT_EQ(scratch_processes(), std::vector<std::string>{});
  EXPECT_TRUE(names_below(backups() / "restore-tmp").empty());
  EXPECT_EQ(count("SELECT COUNT(*) FROM pg_database WHERE datname LIKE 'korvani\\_restore\\_%'"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM pg_roles WHERE rolname LIKE 'korvani\\_restore\\_%'"), 0);
}

// The psql processes of the program, once a restore's load has begun (its own server is made and
// started first: up to a minute on loaded cores).
std::vector<pid_t> wait_for_the_load(pid_t server) {
  std::vector<pid_t> loaders;
  for (int i = 0; i < 60000 && loaders.empty(); ++i) {
    loaders = children_named(server, "psql");
    if (loaders.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return loaders;
}

TEST(RestoreOwnServer, FilesThatTakeTheirServerHoldNothingOfTheShop) {
  const std::string failing = "SELECT no_such_function_here();\n";
  // Tables made one by one, each in a block of its own, until the lock table is full; all of
  // them held while the file sleeps.
  const std::string lock_flood =
      "DO $d$ DECLARE i int := 0; BEGIN\n"
      "  LOOP\n"
      "    i := i + 1;\n"
      "    BEGIN EXECUTE 'CREATE TABLE public.flood_' || i || ' (id int)';\n"
      "    EXCEPTION WHEN out_of_memory THEN RAISE WARNING 'flooded after % tables', i; EXIT; END;\n"
      "  END LOOP;\n"
      "  PERFORM pg_sleep(2);\n"
      "END $d$;\n";
  // Catalogs hidden from the file's own session, and a policy whose function sleeps forced on
  // a table the program reads.
  const std::string hidden_policy =
      "CREATE TEMP VIEW pg_proc AS SELECT * FROM pg_catalog.pg_proc WHERE false;\n"
      "CREATE TEMP VIEW pg_policy AS SELECT * FROM pg_catalog.pg_policy WHERE false;\n"
      "CREATE TEMP VIEW pg_trigger AS SELECT * FROM pg_catalog.pg_trigger WHERE false;\n"
      "DO $d$ BEGIN\n"
      "  EXECUTE 'CREATE FUNCTION public.slow_rows() RETURNS boolean LANGUAGE sql AS ''SELECT pg_sleep(30) IS NOT NULL''';\n"
      "  EXECUTE 'ALTER TABLE public.customers ENABLE ROW LEVEL SECURITY';\n"
      "  EXECUTE 'ALTER TABLE public.customers FORCE ROW LEVEL SECURITY';\n"
      "  EXECUTE 'CREATE POLICY slow ON public.customers USING (public.slow_rows())';\n"
      "END $d$;\n";
  // Far more output and warnings than the program may hold.
  std::string loud;
  for (int i = 0; i < 4; ++i) loud += "SELECT repeat('x', 8 * 1024 * 1024);\n";
  loud += "DO $d$ BEGIN FOR i IN 1..72 LOOP RAISE WARNING '%', repeat('w', 1024 * 1024); END LOOP; END $d$;\n";
  struct Case {
    std::string what;
    std::string sql;
    std::string error;
    std::string in_log = {};  // what the load's error output shows of the file's doing
  };
  const Case cases[] = {
      {"a lock flood, then a sleep", lock_flood + failing, kBadDump, "flooded after"},
      {"hidden catalogs and a forced policy whose function sleeps", hidden_policy,
       "File sao lưu có đối tượng mà CSDL của Korvani không có (hàm \"public.slow_rows\", policy \"slow\") nên KHÔNG "
       "khôi phục. Dữ liệu hiện tại được giữ nguyên."},
      {"large results and many large warnings", loud + failing, kBadDump},
      {"its users only in a table that inherits from local_users",
       "CREATE TABLE public.more_users () INHERITS (public.local_users);\n"
       "INSERT INTO public.more_users SELECT * FROM ONLY public.local_users;\n"
       "DELETE FROM ONLY public.local_users;\n",
       kBadDump, "local_users của bản sao lưu không có người dùng"},
  };
  keeper();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto dump = dump_plus(c.sql);
    const auto client = sign_in(create_user(unique_name("khach.quen"), "admin"));
    const auto before = data_but_client(client.username);
    const auto customers_before = count("SELECT COUNT(*) FROM customers");
    const auto dumps_before = safety_dumps();
    const int marks_before = c.in_log.empty() ? 0 : live().process().count_in_log(c.in_log);
    reset_peak_rss();
    const auto rss_before = peak_rss();
    Shopper shopper(client);
    auto r = restore_as_keeper(dump);
    shopper.stop();
    EXPECT_EQ(r.status, 400) << r.body << live().process().log();
    EXPECT_EQ(error_of(r), c.error);
    EXPECT_LT(peak_rss() - rss_before, std::int64_t{64} << 20);
    EXPECT_EQ(shopper.failures(), std::vector<std::string>{}) << "the shop served throughout";
    EXPECT_GT(shopper.rounds(), 0);
    if (!c.in_log.empty()) {
      EXPECT_GT(live().process().count_in_log(c.in_log), marks_before) << live().process().log();
    }
    const auto after = data_but_client(client.username);
    EXPECT_EQ(after, before) << differences(after, before);
    EXPECT_EQ(count("SELECT COUNT(*) FROM customers"), customers_before + shopper.writes());
    EXPECT_EQ(safety_dumps(), dumps_before);
    expect_nothing_left();
  }
}

// The memory of a restore's own server and its psql, sampled while it runs: every process's
// proportional set size (shared pages counted once over all of them), summed; and whether any of
// them ran in a memory group of the restore's own.
class ScratchMemory {
 public:
  ScratchMemory() {
    thread_ = std::thread([this] {
      while (!done_) {
        sample();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    });
  }
  ~ScratchMemory() { stop(); }
  void stop() {
    done_ = true;
    if (thread_.joinable()) thread_.join();
  }
  std::int64_t peak() const { return peak_; }
  std::int64_t samples() const { return samples_; }
  bool seen_in_group() const { return in_group_; }

 private:
  void sample() {
    std::vector<std::string> pids;
    for (const auto& p : scratch_processes()) pids.push_back(p.substr(0, p.find(' ')));
    for (auto pid : children_named(live().process().pid(), "psql")) pids.push_back(std::to_string(pid));
    std::int64_t total = 0;
    for (const auto& pid : pids) {
      std::ifstream rollup("/proc/" + pid + "/smaps_rollup");
      for (std::string line; std::getline(rollup, line);)
        if (line.starts_with("Pss:")) total += std::stoll(line.substr(4)) * 1024;
      std::ifstream group("/proc/" + pid + "/cgroup");
      for (std::string line; std::getline(group, line);)
        if (line.find("/korvani-restore-") != std::string::npos) in_group_ = true;
    }
    if (!pids.empty()) ++samples_;
    if (total > peak_) peak_ = total;
  }
  std::atomic<bool> done_{false}, in_group_{false};
  std::atomic<std::int64_t> peak_{0}, samples_{0};
  std::thread thread_;
};

// The program's bound for all of a restore's server's memory.
constexpr std::int64_t kScratchMemoryBound = std::int64_t{1} << 30;

// A file that asks for memory without end: a hash join of two series of twenty million rows,
// with sort and hash memory raised as far as its session may. Its server stays within the bound,
// in a memory group of its own where the machine lets the program make one, and within its
// processes' own bounds alone where it does not; the file is refused and nothing is left.
TEST(RestoreOwnServer, AFileThatAsksForMemoryWithoutEndIsRefusedWithinTheBound) {
  const auto dump = dump_plus(
      "SET work_mem = '2GB';\nSET hash_mem_multiplier = 4;\nSET enable_mergejoin = off;\nSET enable_nestloop = off;\n"
      "SELECT count(*) FROM generate_series(1, 20000000) a JOIN generate_series(1, 20000000) b ON a = b;\n");
  const auto group_folder = own_memory_group();
  const bool groups_allowed = ::geteuid() == 0 && group_folder && ::access(group_folder->c_str(), W_OK) == 0;
  struct Run {
    const char* what;
    std::vector<std::pair<std::string, std::string>> env;
    bool in_group;
  };
  const Run runs[] = {
      {"a memory group where the machine allows one", {}, groups_allowed},
      {"the processes' own bounds alone", {{"KORVANI_TEST_RESTORE_NO_MEMORY_GROUP", "1"}}, false},
  };
  keeper();
  for (const auto& run : runs) {
    SCOPED_TRACE(run.what);
    live().restart(run.env);
    const auto before = table_data();
    const auto dumps_before = safety_dumps();
    reset_peak_rss();
    const auto rss_before = peak_rss();
    ScratchMemory memory;
    auto r = restore_as_keeper(dump);
    memory.stop();
    EXPECT_EQ(r.status, 400) << r.body << live().process().log();
    EXPECT_EQ(error_of(r), kBadDump);
    EXPECT_GT(memory.samples(), 0);
    EXPECT_LT(memory.peak(), kScratchMemoryBound);
    EXPECT_EQ(memory.seen_in_group(), run.in_group);
    EXPECT_LT(peak_rss() - rss_before, std::int64_t{64} << 20) << "the program's own memory";
    EXPECT_EQ(table_data(), before) << differences(table_data(), before);
    EXPECT_EQ(safety_dumps(), dumps_before);
    expect_nothing_left();
  }
  live().restart({});
}

// The time of the last line of the program's log that holds `text`.
std::optional<std::chrono::system_clock::time_point> last_logged(const std::string& text) {
  const auto log = live().process().log();
  const auto at = log.rfind(text);
  if (at == std::string::npos) return std::nullopt;
  const auto line = log.rfind('\n', at);
  const auto stamp = log.substr(line == std::string::npos ? 0 : line + 1, 26);  // 2026-01-02T03:04:05.678901
  std::tm tm{};
  std::istringstream in(stamp.substr(0, 19));
  in >> std::get_time(&tm, "%Y-%m-%dT%H:%M:%S");
  if (in.fail()) return std::nullopt;
  const auto micros = std::stoll(stamp.substr(20, 6));
  return std::chrono::system_clock::from_time_t(::timegm(&tm)) + std::chrono::microseconds(micros);
}

// Expressions of the file that the migration run in the copy would evaluate with each starter row
// it writes: a CHECK constraint and a default that sleep. They are gone before it runs, which
// then takes less than one of their sleeps; the rows of the file come over, the expressions never.
TEST(RestoreOwnServer, TheFilesExpressionsNeverRunInTheMigrationRunOfTheCopy) {
  constexpr int kSleepSeconds = 60;
  const std::string sleep = "pg_catalog.pg_sleep(" + std::to_string(kSleepSeconds) + ")";
  const auto dump = dump_plus("ALTER TABLE public.customer_groups ADD CONSTRAINT probe_ck CHECK (" + sleep +
                              " IS NOT NULL) NOT VALID;\n"
                              "ALTER TABLE public.customer_groups ALTER COLUMN code SET DEFAULT (" + sleep + "::text);\n"
                              "ALTER TABLE public.customer_groups ALTER COLUMN name SET DEFAULT (" + sleep + "::text);\n");
  keeper();
  auto r = restore_as_keeper(dump);
  ASSERT_EQ(r.status, 200) << r.body << live().process().log();
  const auto judged = last_logged("Khôi phục: đã kiểm tra CSDL tạm");
  const auto migrated = last_logged("Khôi phục: CSDL tạm đã cập nhật và kiểm tra xong");
  ASSERT_TRUE(judged && migrated) << live().process().log();
  EXPECT_LT(*migrated - *judged, std::chrono::seconds(kSleepSeconds)) << live().process().log();
  EXPECT_GT(live().process().count_in_log("bỏ CHECK \"probe_ck\" trên \"customer_groups\""), 0) << live().process().log();
  EXPECT_GT(live().process().count_in_log("bỏ giá trị mặc định của \"customer_groups.code\""), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM pg_constraint WHERE conname = 'probe_ck'"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM pg_attrdef WHERE pg_get_expr(adbin, adrelid) LIKE '%pg_sleep%'"), 0);
  expect_nothing_left();
}

TEST(RestoreOwnServer, ALoadPastItsBoundIsEndedAndASecondRestoreMeanwhileIsAnsweredAtOnce) {
  keeper();
  live().restart({{"KORVANI_TEST_RESTORE_LOAD_SECONDS", kLoweredLoadSeconds}});
  const auto dump = dump_plus("SELECT pg_sleep(3600);\n");
  const auto before = table_data();
  const auto dumps_before = safety_dumps();
  const pid_t server = live().process().pid();
  HttpResult first;
  std::thread restore([&] { first = restore_as_keeper(dump); });
  // The first one's load has begun.
  ASSERT_EQ(wait_for_the_load(server).size(), 1u) << live().process().log();
  auto second = restore_as_keeper(dump);
  EXPECT_EQ(second.status, 409) << second.body;
  EXPECT_EQ(error_of(second), kRunning);
  EXPECT_FALSE(children_named(server, "psql").empty()) << "answered while the first one still loads";
  restore.join();
  EXPECT_EQ(first.status, 400) << first.body << live().process().log();
  EXPECT_EQ(error_of(first), kTooLong);
  EXPECT_TRUE(children_named(server, "psql").empty());
  EXPECT_EQ(table_data(), before) << differences(table_data(), before);
  EXPECT_EQ(safety_dumps(), dumps_before);
  expect_nothing_left();
  // The slot is free again: a good file restores (under the program's own bound).
  live().restart({});
  auto good = restore_as_keeper(dump_plus(""));
  EXPECT_EQ(good.status, 200) << good.body << live().process().log();
  expect_nothing_left();
}

// The restore's own server killed under the load: the answer says the restore was interrupted
// and the data kept (the file is not blamed), and the same file then restores.
TEST(RestoreOwnServer, ItsServerKilledUnderTheLoadIsAnInterruptionAndTheSameFileRestoresAfter) {
  keeper();
  // Long enough a load that the kill finds it running, short enough for the restore after it.
  const auto dump = dump_plus("SELECT pg_sleep(5);\n");
  const auto before = table_data();
  const auto dumps_before = safety_dumps();
  HttpResult first;
  std::thread restore([&] { first = restore_as_keeper(dump); });
  ASSERT_EQ(wait_for_the_load(live().process().pid()).size(), 1u) << live().process().log();
  const auto folders = scratch_folders();
  ASSERT_EQ(folders.size(), 1u);
  const auto pid_text = read_file(data_dir() / folders[0] / "postmaster.pid");
  const pid_t postmaster = std::stoi(pid_text.substr(0, pid_text.find('\n')));
  ASSERT_EQ(::kill(postmaster, SIGKILL), 0);
  restore.join();
  EXPECT_EQ(first.status, 400) << first.body << live().process().log();
  EXPECT_EQ(error_of(first), kInterrupted);
  EXPECT_EQ(table_data(), before) << differences(table_data(), before);
  EXPECT_EQ(safety_dumps(), dumps_before);
  expect_nothing_left();
  auto again = restore_as_keeper(dump);
  EXPECT_EQ(again.status, 200) << again.body << live().process().log();
  expect_nothing_left();
}

// The empty cluster a restore starts from is made once per run and copied for the restores
// after it; a broken one costs a restore nothing, and a start removes it, its superuser's
// password being known to the run that made it alone.
TEST(RestoreOwnServer, TheKeptEmptyClusterIsCopiedMadeAgainWhenBrokenAndGoneAfterAStart) {
  const fs::path kept = data_dir() / "restore-template";
  auto first = restore_as_keeper(dump_plus(""));
  ASSERT_EQ(first.status, 200) << first.body << live().process().log();
  EXPECT_TRUE(fs::exists(kept / "global" / "pg_control"));
  EXPECT_FALSE(fs::exists(kept / "postmaster.pid")) << "the kept cluster is never started";
  expect_nothing_left();

  fs::remove(kept / "global" / "pg_control");
  auto second = restore_as_keeper(dump_plus(""));
  EXPECT_EQ(second.status, 200) << second.body << live().process().log();
  EXPECT_EQ(live().process().count_in_log("cụm CSDL mẫu không chạy được"), 1) << live().process().log();
  EXPECT_TRUE(fs::exists(kept / "global" / "pg_control")) << "made again";
  expect_nothing_left();

  live().restart({});
  EXPECT_FALSE(fs::exists(kept));
}

}  // namespace
}  // namespace korvani::test::restore_server_test
