// The real program started on temporary data directories: its database server, the files it
// keeps, the boot progress, and what it does with what a previous run left behind.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

#include "server/db/data_dir.h"
#include "server/process.h"
#include "support/pattern.h"
#include "support/server_process.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace korvani {
namespace {

using test::ServerProcess;
using test::Sql;
using test::TempDir;

std::unique_ptr<ServerProcess> start(const fs::path& dir, int port = 0) {
  return std::make_unique<ServerProcess>(ServerProcess::Options{dir, port, {}});
}

std::vector<std::string> progress_lines(const std::string& log) {
  std::vector<std::string> out;
  for (const auto& match : test::Pattern("boot (\\d+%: [^\\n]*)").find_all(log)) out.push_back(match[1]);
  return out;
}

std::vector<fs::path> entries_starting(const fs::path& dir, const std::string& prefix) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().filename().string().rfind(prefix, 0) == 0) out.push_back(e.path());
  return out;
}

std::string secret_of(const fs::path& dir) {
  return Sql(dir).scalar("SELECT value FROM app_config WHERE key = 'jwt_secret'").value_or("");
}

TEST(Startup, FirstStartSecondInstanceRestartAndCrash) {
  TempDir tmp;
  const auto dir = tmp.path() / "data";
  auto server = start(dir);
  ASSERT_TRUE(server->wait_ready()) << server->log();

  for (const char* name : {"app.lock", "pg_password", "pg_password.bak", "pg_port"}) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(fs::is_regular_file(dir / name));
    EXPECT_EQ(test::file_mode(dir / name), 0600u);
  }
  EXPECT_EQ(test::file_mode(dir), 0700u);
  EXPECT_TRUE(fs::exists(dir / "pgdata" / "PG_VERSION"));
  const auto password = test::read_file(dir / "pg_password");
  EXPECT_TRUE(test::matches(password, "[A-Za-z0-9]{32}"));
  EXPECT_EQ(test::read_file(dir / "pg_password.bak"), password);
  EXPECT_TRUE(test::matches(test::read_file(dir / "pg_port"), "[0-9]+"));

  const std::vector<std::string> expected = {
      "3%: Chuẩn bị máy chủ…",     "8%: Dọn phiên trước…",   "15%: Chuẩn bị Postgres…",
      "45%: Khởi động Postgres…",  "60%: Kết nối cơ sở dữ liệu…", "70%: Cập nhật dữ liệu…",
      "85%: Chuẩn bị đăng nhập…", "95%: Khởi động dịch vụ…", "100%: Sẵn sàng"};
  EXPECT_EQ(progress_lines(server->log()), expected);
  EXPECT_EQ(server->count_in_log("Created korvani database"), 1);
  EXPECT_EQ(server->count_in_log("Generated new JWT secret and stored in database"), 1);
  const auto secret = secret_of(dir);
  EXPECT_TRUE(test::matches(secret, "[0-9a-f]{64}")) << secret;
  EXPECT_EQ(server->get("/api/health").status, 200);

  // The database server outlives the program: it must not hold the instance lock.
  auto pid_line = test::read_file(dir / "pgdata" / "postmaster.pid");
  auto postmaster = pid_line.substr(0, pid_line.find('\n'));
  for (const auto& fd : fs::directory_iterator("/proc/" + postmaster + "/fd")) {
    std::error_code ec;
    EXPECT_NE(fs::read_symlink(fd.path(), ec).filename(), "app.lock");
  }

  // The database really sorts bytewise and folds Vietnamese text.
  Sql sql(dir);
  EXPECT_EQ(sql.scalar("SELECT unaccent('Đặng Thị Hương') ILIKE unaccent('%dang thi HUONG%')"), "t");
  EXPECT_EQ(sql.scalar("SELECT lower('ĐÀO')"), "đào");
  EXPECT_EQ(sql.scalar("SHOW lc_messages"), "C");
  // Byte order for text: the stock replay sorts its ties in the program the way the database does.
  EXPECT_EQ(sql.scalar("SELECT datcollate FROM pg_database WHERE datname = 'korvani'"), "C");
  EXPECT_EQ(sql.scalar("SELECT 'a' < 'B'"), "f");

  // A second instance on the same folder is refused and touches nothing.
  const auto port_before = test::read_file(dir / "pg_port");
  auto second = start(dir);
  EXPECT_EQ(second->wait_exit(), 1);
  EXPECT_NE(second->log().find("Một phiên bản Korvani khác đang chạy trên máy này. Đóng cửa sổ cũ rồi thử lại — không "
                               "mở hai bản cùng lúc để tránh hỏng dữ liệu."),
            std::string::npos)
      << second->log();
  EXPECT_EQ(second->log().find("boot 8%"), std::string::npos);
  EXPECT_EQ(test::read_file(dir / "pg_port"), port_before);
  EXPECT_EQ(server->get("/api/health").status, 200);

  // The program ends without stopping its database server; the next start ends that one
  // and keeps the secret, so tokens stay valid.
  server.reset();
  server = start(dir);
  ASSERT_TRUE(server->wait_ready()) << server->log();
  EXPECT_EQ(server->count_in_log("Killing orphan PostgreSQL PID"), 1) << server->log();
  EXPECT_EQ(server->count_in_log("Created korvani database"), 0);
  EXPECT_EQ(server->count_in_log("Generated new JWT secret"), 0);
  EXPECT_EQ(secret_of(dir), secret);

  // After a crash the lock is gone with the process and the orphan server is ended too.
  server->kill_hard();
  server = start(dir);
  ASSERT_TRUE(server->wait_ready()) << server->log();
  EXPECT_EQ(server->count_in_log("Killing orphan PostgreSQL PID"), 1) << server->log();
  EXPECT_EQ(server->get("/api/health").body, R"({"status":"ok","version":"0.1.0"})");
  EXPECT_EQ(secret_of(dir), secret);
}

// A data folder as the earlier versions left it: the server ran as root through a user
// namespace, so every file of pgdata is root's, and the program connected as the superuser, so
// the schema, its tables and the extension are the superuser's, with a table loaded by the
// former restore role. The start hands pgdata to the server's account once, moves every object
// to the owner role, keeps every row, and serves; the next start finds nothing to change.
TEST(Startup, ADataFolderOfTheEarlierLayoutIsTakenOverWithEveryRow) {
  TempDir tmp;
  const auto dir = tmp.path() / "data";
  test::copy_made_cluster(dir);
  {
    auto server = start(dir);
    ASSERT_TRUE(server->wait_ready()) << server->log();
  }
  {
    Sql sql(dir);
    sql.exec(
        "CREATE TABLE kept (note TEXT); INSERT INTO kept SELECT 'row ' || g FROM generate_series(1, 500) g;"
        "CREATE ROLE korvani_restore LOGIN; CREATE TABLE restored_note (note TEXT);"
        "INSERT INTO restored_note VALUES ('loaded by a restore'); ALTER TABLE restored_note OWNER TO korvani_restore;"
        "REASSIGN OWNED BY korvani_owner TO postgres; ALTER SCHEMA public OWNER TO pg_database_owner;"
        "GRANT ALL ON SCHEMA public TO PUBLIC; GRANT CONNECT, TEMPORARY ON DATABASE korvani TO PUBLIC;"
        "DROP OWNED BY korvani_owner; DROP ROLE korvani_owner;");
  }
  const auto counts = [&] {
    Sql sql(dir);
    return *sql.scalar("SELECT (SELECT COUNT(*) FROM kept) || '/' || (SELECT COUNT(*) FROM restored_note) || '/' || "
                       "(SELECT COUNT(*) FROM app_config) || '/' || (SELECT COUNT(*) FROM role_permissions)");
  }();
  test::stop_cluster(dir);
  ASSERT_EQ(std::system(("chown -R 0:0 '" + (dir / "pgdata").string() + "'").c_str()), 0);

  auto server = start(dir);
  ASSERT_TRUE(server->wait_ready()) << server->log();
  EXPECT_EQ(server->count_in_log("to the system account postgres: the database server runs without root's file "
                                 "access"),
            1)
      << server->log();
  EXPECT_EQ(server->count_in_log("Database owner role korvani_owner prepared"), 1) << server->log();
  EXPECT_EQ(server->get("/api/auth/status").status, 200);
  Sql sql(dir);
  EXPECT_EQ(*sql.scalar("SELECT (SELECT COUNT(*) FROM kept) || '/' || (SELECT COUNT(*) FROM restored_note) || '/' || "
                        "(SELECT COUNT(*) FROM app_config) || '/' || (SELECT COUNT(*) FROM role_permissions)"),
            counts);
  const passwd* account = ::getpwnam("postgres");
  ASSERT_NE(account, nullptr);
  for (const auto& entry : fs::recursive_directory_iterator(dir / "pgdata")) {
    struct stat st {};
    ASSERT_EQ(::lstat(entry.path().c_str(), &st), 0);
    if (st.st_uid != account->pw_uid) ADD_FAILURE() << entry.path() << " stays uid " << st.st_uid;
  }
  // Everything of the schema is the owner role's, and the former restore role is gone.
  EXPECT_EQ(sql.scalar("SELECT string_agg(c.relname || ':' || c.relowner::regrole::text, ',') FROM pg_class c "
                       "WHERE c.relnamespace = 'public'::regnamespace AND c.relowner <> 'korvani_owner'::regrole"),
            std::nullopt);
  EXPECT_EQ(sql.scalar("SELECT nspowner::regrole::text FROM pg_namespace WHERE nspname = 'public'"), "korvani_owner");
  // The extension is the superuser's: the owner role can add nothing to it.
  EXPECT_EQ(sql.scalar("SELECT extowner::regrole::text FROM pg_extension WHERE extname = 'unaccent'"), "postgres");
  EXPECT_EQ(sql.scalar("SELECT COUNT(*) FROM pg_roles WHERE rolname = 'korvani_restore'"), "0");
  EXPECT_EQ(sql.scalar("SELECT unaccent('Đặng Thị Hương')"), "Dang Thi Huong");

  server.reset();
  server = start(dir);
  ASSERT_TRUE(server->wait_ready()) << server->log();
  EXPECT_EQ(server->count_in_log("to the system account postgres"), 0) << server->log();
  EXPECT_EQ(server->count_in_log("Database owner role korvani_owner prepared"), 0) << server->log();
  EXPECT_EQ(Sql(dir).scalar("SELECT COUNT(*) FROM kept"), "500");
}

// A data directory with a cluster holding one table, the program ended and its database
// server left running, as at every exit of the program. The cluster is a copy of one made by
// a first start: these cases are about the starts after it. Its server log starts empty, so
// that a case reads only what its own runs wrote there.
fs::path orphaned_cluster(const TempDir& tmp) {
  auto dir = tmp.path() / "data";
  test::copy_made_cluster(dir);
  test::write_file(dir / "pgdata" / "server.log", "");
  auto server = start(dir);
  EXPECT_TRUE(server->wait_ready()) << server->log();
  Sql(dir).exec("CREATE TABLE kept (note TEXT); INSERT INTO kept VALUES ('still here')");
  return dir;
}

// A data directory with a cluster in it holding one table, its server stopped. The first call
// of a test program makes it on a copy of a made cluster; later calls get a copy of that
// folder (owners and modes kept). The table goes in through the database server in
// single-user mode, as the user the program runs it as: one process instead of a start of the
// program (the server's helper processes, a migration run, sessions) that these cases do not
// look at.
fs::path prepared_cluster(const TempDir& tmp) {
  static TempDir origin;
  static bool made = false;
  const auto source = origin.path() / "data";
  if (!made) {
    test::copy_made_cluster(source);
    const auto run = run_process({"/bin/sh", "-c",
                                  "echo \"CREATE TABLE kept (note TEXT); INSERT INTO kept VALUES ('still here');\" | "
                                  "exec \"$0\" --single -D \"$1\" korvani",
                                  db::pg_tool_path("postgres").string(),
                                  folder_seen_by_child((source / "pgdata").string())},
                                 {.drop_root = true, .pass_folder = (source / "pgdata").string()});
    EXPECT_EQ(run.exit_code, 0) << run.output;
    EXPECT_EQ(run.output.find("ERROR"), std::string::npos) << run.output;
    made = true;
  }
  auto dir = tmp.path() / "data";
  const auto copy = "cp -a '" + source.string() + "' '" + dir.string() + "'";
  EXPECT_EQ(std::system(copy.c_str()), 0) << copy;
  return dir;
}

// A client still connected to the previous run's server keeps a polite shutdown waiting:
// the start ends that server the hard way and goes on, and the data survives the crash.
TEST(Startup, AnOrphanServerThatDoesNotStopInTimeIsKilled) {
  TempDir tmp;
  const auto dir = orphaned_cluster(tmp);
  Sql lingering(dir);  // a session the smart shutdown waits for
  EXPECT_EQ(lingering.scalar("SELECT 1"), "1");

  auto server = start(dir);
  ASSERT_TRUE(server->wait_ready()) << server->log();
  EXPECT_EQ(server->count_in_log("Killing orphan PostgreSQL PID"), 1) << server->log();
  auto server_log = test::read_file(dir / "pgdata" / "server.log");
  EXPECT_NE(server_log.find("received smart shutdown request"), std::string::npos);
  EXPECT_NE(server_log.find("database system was interrupted"), std::string::npos) << "no SIGKILL";
  EXPECT_ANY_THROW(lingering.scalar("SELECT 1"));
  EXPECT_EQ(Sql(dir).scalar("SELECT note FROM kept"), "still here");
}

// The previous run's server still works on a cluster whose password files are gone: it and
// all its processes are ended before its folder is set aside, so none of them writes into
// the new cluster that takes the folder's name (the server writes its control file by the
// folder's full name, so a late write would land there, or fail with a PANIC).
TEST(Startup, ALiveClusterIsEndedBeforeItIsSetAside) {
  TempDir tmp;
  const auto dir = orphaned_cluster(tmp);
  fs::remove(dir / "pg_password");
  fs::remove(dir / "pg_password.bak");

  auto server = start(dir);
  ASSERT_TRUE(server->wait_ready()) << server->log();
  EXPECT_EQ(server->count_in_log("Killing orphan PostgreSQL PID"), 1) << server->log();
  auto aside = entries_starting(dir, "pgdata.legacy.bak.");
  ASSERT_EQ(aside.size(), 1u);
  auto old_log = test::read_file(aside[0] / "server.log");
  EXPECT_EQ(old_log.find("PANIC"), std::string::npos) << old_log;
  EXPECT_EQ(Sql(dir).scalar("SELECT count(*) FROM pg_tables WHERE tablename = 'kept'"), "0");
  EXPECT_EQ(server->count_in_log("Created korvani database"), 1);
}


TEST(Startup, LostPasswordFilesAndBrokenClusterFolders) {
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> damage;
    std::string warning;         // "" : none expected
    std::string set_aside;       // prefix of a folder expected beside pgdata
    bool keeps_data;
  };
  const Case cases[] = {
      {"password restored from its copy", [](const fs::path& d) { fs::remove(d / "pg_password"); },
       "Thiếu pg_password nhưng có pg_password.bak — khôi phục mật khẩu, KHÔNG dời cluster", "", true},
      {"blank password restored from its copy", [](const fs::path& d) { test::write_file(d / "pg_password", " \n"); },
       "Thiếu pg_password nhưng có pg_password.bak — khôi phục mật khẩu, KHÔNG dời cluster", "", true},
      {"both password files lost",
       [](const fs::path& d) {
         fs::remove(d / "pg_password");
         fs::remove(d / "pg_password.bak");
       },
       "Legacy pgdata detected without password file — moving to ", "pgdata.legacy.bak.", false},
      {"stale pid file", [](const fs::path& d) { test::write_file(d / "pgdata" / "postmaster.pid", "garbage\n"); }, "",
       "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    auto dir = prepared_cluster(tmp);
    const auto old_password = test::read_file(dir / "pg_password");
    c.damage(dir);
    auto server = start(dir);
    ASSERT_TRUE(server->wait_ready()) << server->log();
    if (!c.warning.empty()) {
      EXPECT_EQ(server->count_in_log(c.warning), 1) << server->log();
    }
    if (!c.set_aside.empty()) {
      auto aside = entries_starting(dir, c.set_aside);
      ASSERT_EQ(aside.size(), 1u);
      EXPECT_TRUE(fs::exists(aside[0] / "PG_VERSION"));
    }
    Sql sql(dir);
    auto kept = sql.scalar("SELECT count(*) FROM pg_tables WHERE tablename = 'kept'");
    EXPECT_EQ(kept, c.keeps_data ? "1" : "0");
    EXPECT_EQ(server->count_in_log("Created korvani database"), c.keeps_data ? 0 : 1);
    EXPECT_EQ(test::read_file(dir / "pg_password") == old_password, c.keeps_data);
    EXPECT_EQ(test::read_file(dir / "pg_password.bak"), test::read_file(dir / "pg_password"));
    EXPECT_EQ(server->count_in_log("Killing orphan"), 0);
  }
}

TEST(Startup, AFolderThatIsNoClusterIsSetAsideAndTheExistingPasswordKept) {
  TempDir tmp;
  auto dir = tmp.path() / "data";
  fs::create_directories(dir / "pgdata");
  test::write_file(dir / "pgdata" / "stray.txt", "left over");
  test::write_file(dir / "pg_password", "Zyxwvutsrqponmlkjihgfedcba987654");
  auto server = start(dir);
  ASSERT_TRUE(server->wait_ready()) << server->log();
  auto aside = entries_starting(dir, "pgdata.broken.bak.");
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(test::read_file(aside[0] / "stray.txt"), "left over");
  EXPECT_EQ(server->count_in_log("pgdata không phải cluster hợp lệ nhưng còn rác — chuyển sang "), 1);
  EXPECT_EQ(test::read_file(dir / "pg_password"), "Zyxwvutsrqponmlkjihgfedcba987654");
  EXPECT_EQ(Sql(dir).scalar("SELECT 1"), "1");  // the new cluster took the existing password
}

TEST(Startup, AStalePidOfAnotherProgramIsNeverSignalled) {
  TempDir tmp;
  auto dir = prepared_cluster(tmp);
  pid_t bystander = ::fork();
  if (bystander == 0) {
    ::execl("/bin/sleep", "sleep", "60", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  test::write_file(dir / "pgdata" / "postmaster.pid", std::to_string(bystander) + "\n" + (dir / "pgdata").string());
  auto server = start(dir);
  ASSERT_TRUE(server->wait_ready()) << server->log();
  EXPECT_EQ(::waitpid(bystander, nullptr, WNOHANG), 0) << "the unrelated process was ended";
  EXPECT_EQ(server->count_in_log("Killing orphan"), 0);
  ::kill(bystander, SIGKILL);
  ::waitpid(bystander, nullptr, 0);
}

TEST(Startup, AStoredSecretThatIsNoHexStopsTheStartAtTheSecretStep) {
  struct Case {
    std::string stored;
    bool starts;
  };
  const Case cases[] = {{"", false}, {"abc", false}, {"zz00", false},
                        {"ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789", true}};
  TempDir tmp;
  auto dir = tmp.path() / "data";
  test::copy_made_cluster(dir);
  // The database server outlives each program run, so the stored value can be changed
  // between runs.
  ASSERT_TRUE(start(dir)->wait_ready());
  for (const auto& c : cases) {
    SCOPED_TRACE("'" + c.stored + "'");
    Sql(dir).exec("UPDATE app_config SET value = $1 WHERE key = 'jwt_secret'", {c.stored});
    test::stop_cluster(dir);
    auto server = start(dir);
    if (c.starts) {
      ASSERT_TRUE(server->wait_ready()) << server->log();
      EXPECT_EQ(server->count_in_log("Generated new JWT secret"), 0);
      continue;
    }
    EXPECT_EQ(server->wait_exit(), 1);
    auto lines = progress_lines(server->log());
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "85%: Chuẩn bị đăng nhập…");
    EXPECT_EQ(server->count_in_log("Embedded server error: Failed to decode stored JWT secret"), 1) << server->log();
  }
  EXPECT_EQ(Sql(dir).scalar("SELECT value FROM app_config WHERE key = 'jwt_secret'"), cases[3].stored);
}

TEST(Startup, AnOccupiedPortStopsTheStartAfterTheListeningLine) {
  TempDir tmp;
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // Port sharing on our side would let the program bind beside this socket.
  int yes = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &yes, sizeof yes);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::listen(fd, 1);
  const int port = ntohs(addr.sin_port);

  // A made cluster: the start goes through every step before the listening one quickly.
  test::copy_made_cluster(tmp.path() / "data");
  auto server = start(tmp.path() / "data", port);
  EXPECT_EQ(server->wait_exit(), 1);
  auto log = server->log();
  auto listening = log.find("API server listening on http://127.0.0.1:" + std::to_string(port));
  auto failure = log.find("Embedded server error: Address already in use");
  EXPECT_NE(listening, std::string::npos) << log;
  EXPECT_NE(failure, std::string::npos) << log;
  EXPECT_LT(listening, failure);
  EXPECT_EQ(progress_lines(log).back(), "95%: Khởi động dịch vụ…");
  ::close(fd);
}

}  // namespace
}  // namespace korvani
