/*
 * Runs the data folder code against real files and processes: where the folder lies, how the two
 * password files restore each other, which installed tool is chosen, how a process number is read
 * and when it counts as a cluster's server. The fixture builds a fresh temporary root for each of
 * its tests and points HOME and KORVANI_DATA_DIR into it. Those variables belong to the whole
 * process, so its tests cannot share a process at the same time. The process tests fork children
 * and read /proc, so they need Linux.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "server/db/data_dir.h"
#include "server/db/embedded_server.h"
#include "support/server_process.h"

namespace fs = std::filesystem;

namespace korvani::db::data_dir_test {
namespace {

using test::file_mode;
using test::read_file;
using test::write_file;

class DataDir : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/korvani-dd-XXXXXX";
    root_ = ::mkdtemp(pattern);
    ::setenv("HOME", (root_ / "home").c_str(), 1);
    fs::create_directories(root_ / "home");
    // Neither level exists yet: data_dir() has to create both, and a test that writes files first
    // creates them itself.
    dir_ = root_ / "data" / "nested";
    ::setenv("KORVANI_DATA_DIR", dir_.c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("KORVANI_DATA_DIR");
    fs::remove_all(root_);
  }
  fs::path root_, dir_;
};

TEST_F(DataDir, ComesFromTheEnvironmentOrTheHomeFolder) {
  EXPECT_EQ(data_dir(), dir_);
  EXPECT_TRUE(fs::is_directory(dir_));
  EXPECT_EQ(file_mode(dir_), 0700u);

  // A value of nothing but white space counts as unset. Taken literally it would name a folder
  // relative to the working directory.
  for (const char* blank : {"", "   ", "\t"}) {
    SCOPED_TRACE(std::string("'") + blank + "'");
    ::setenv("KORVANI_DATA_DIR", blank, 1);
    EXPECT_EQ(data_dir(), root_ / "home" / ".korvani");
  }
  ::unsetenv("KORVANI_DATA_DIR");
  EXPECT_EQ(data_dir(), root_ / "home" / ".korvani");
}

TEST_F(DataDir, PasswordIsMadeOnceAndKeptInTwoPrivateCopies) {
  auto first = ensure_pg_password();
  EXPECT_EQ(first.size(), 32u);
  for (char c : first) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c))) << c;
  EXPECT_EQ(read_file(dir_ / "pg_password"), first);
  EXPECT_EQ(read_file(dir_ / "pg_password.bak"), first);
  EXPECT_EQ(file_mode(dir_ / "pg_password"), 0600u);
  EXPECT_EQ(file_mode(dir_ / "pg_password.bak"), 0600u);

  auto mtime = fs::last_write_time(dir_ / "pg_password.bak");
  // Without the pause a rewrite could get the same file time, and the equality below would prove
  // nothing.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(ensure_pg_password(), first);
  EXPECT_EQ(fs::last_write_time(dir_ / "pg_password.bak"), mtime);  // both agree: nothing written
}

TEST_F(DataDir, PasswordFilesAreRepairedFromEachOther) {
  fs::create_directories(dir_);
  // nullopt means that the file is absent, which is a different start from a file that exists but
  // is blank.
  struct Case {
    std::optional<std::string> main, backup;
    std::string expected;   // "" : a new password
    std::string main_after;  // file content afterwards ("" = the expected password)
  };
  const std::string good = "Abcdefghijklmnopqrstuvwxyz012345";
  const Case cases[] = {
      {good + "\n", std::nullopt, good, good + "\n"},      // line end ignored, missing copy recreated
      {good, std::string("something else"), good, good},   // stale copy overwritten
      {std::string("   \n"), good, good, good},            // blank main: the good copy comes back
      {std::string(""), std::string(" "), "", ""},         // both blank: a new password, never a blank one
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.main.value_or("<none>") + " / " + c.backup.value_or("<none>"));
    // Removing a file that is not there is no error, so each case starts from exactly the files it
    // names.
    fs::remove(dir_ / "pg_password");
    fs::remove(dir_ / "pg_password.bak");
    if (c.main) write_file(dir_ / "pg_password", *c.main);
    if (c.backup) write_file(dir_ / "pg_password.bak", *c.backup);
    auto password = ensure_pg_password();
    // A new password cannot be predicted, so only its length is checked here, and the files are
    // compared with what was returned.
    if (c.expected.empty()) {
      EXPECT_EQ(password.size(), 32u);
    } else {
      EXPECT_EQ(password, c.expected);
    }
    // In the first case the main file keeps its line end, so it is one byte longer than the
    // password, while the recreated backup holds the password alone.
    EXPECT_EQ(read_file(dir_ / "pg_password"), c.main_after.empty() ? password : c.main_after);
    EXPECT_EQ(read_file(dir_ / "pg_password.bak"), password);
  }
}

TEST_F(DataDir, FindPgToolPrefersTheRootThenTheHighestVersion) {
  auto root = root_ / "pg";
  auto add = [&](const std::string& sub) {
    fs::create_directories(root / sub / "bin");
    write_file(root / sub / "bin" / "psql", "#!/bin/sh\n");
    return root / sub / "bin" / "psql";
  };
  EXPECT_FALSE(find_pg_tool(root, "psql"));
  add("17.2.0");
  add("18.6.0");
  // Versions compare number by number: 10 is above 6, although as text "18.10.1" sorts before
  // "18.6.0".
  auto newest = add("18.10.1");
  EXPECT_EQ(find_pg_tool(root, "psql"), newest);

  fs::remove_all(root);
  add("current");
  // A folder whose name is a version wins over one whose name is not.
  auto versioned = add("18.6.0");
  EXPECT_EQ(find_pg_tool(root, "psql"), versioned);

  fs::remove_all(root);
  add("a");
  // Neither name is a version, so the later folder wins; the pause keeps the two file times apart.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  auto later = add("b");
  EXPECT_EQ(find_pg_tool(root, "psql"), later);

  fs::create_directories(root / "bin");
  // A bin folder directly under the root wins over the subfolders "a" and "b", which still hold
  // the tool.
  write_file(root / "bin" / "psql", "");
  EXPECT_EQ(find_pg_tool(root, "psql"), root / "bin" / "psql");
}

TEST(ParsePid, OnlySingleProcessNumbersAreAccepted) {
  struct Case {
    std::string text;
    std::optional<long> pid;
  };
  // kill() reads 0 as the caller's own process group and -5 as group 5, so neither may pass as a
  // process. 2147483647 is the largest 32-bit signed value; one more no longer fits.
  const Case cases[] = {{"1234", 1234L},       {"+77", 77L},      {"0", std::nullopt},
                        {"-5", std::nullopt},  {"2147483647", 2147483647L},
                        {"2147483648", std::nullopt}, {"99999999999999", std::nullopt},
                        {"12a", std::nullopt}, {"", std::nullopt}, {"+", std::nullopt}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_pid(c.text), c.pid);
  }
}

TEST(ClusterServer, OnlyAPostgresServerOfThatClusterQualifies) {
  // Being alive is not enough: this is the test program itself, then the system's first process,
  // then no single process at all.
  EXPECT_FALSE(is_cluster_server(::getpid(), "/tmp"));
  EXPECT_FALSE(is_cluster_server(1, "/"));
  EXPECT_FALSE(is_cluster_server(0, "/tmp"));
}

// The start's wait on its server: a program named postgres that works on the cluster runs; the
// same process ended (a zombie no one has collected yet) or another program under that number
// does not.
TEST(ClusterServer, AStartedServerRunsUntilItEndsOrBecomesAZombie) {
  char pattern[] = "/tmp/korvani-srv-XXXXXX";
  const fs::path root = ::mkdtemp(pattern);
  const auto cluster = root / "pgdata";
  fs::create_directories(cluster);
  // A copy of sleep under this name gives a process called postgres without any database.
  fs::copy_file("/bin/sleep", root / "postgres");
  // A server works in its cluster folder, which is how is_cluster_server knows it.
  auto spawn = [](const fs::path& program, std::vector<std::string> args, const fs::path& folder) {
    pid_t pid = ::fork();
    if (pid == 0) {
      // The working folder survives exec, so it is set in the child. The child leaves by _exit,
      // which skips the exit handlers and buffered output it inherited from the test program.
      if (::chdir(folder.c_str()) != 0) ::_exit(126);
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(program.c_str(), argv.data());
      ::_exit(127);
    }
    return pid;
  };
  // Asks once more after the deadline, so a condition that comes true during the last sleep still
  // counts.
  auto until = [](auto done) {
    for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
         !done() && std::chrono::steady_clock::now() < end;)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return done();
  };
  // Until its exec is through, a process shows no arguments: that moment counts as running.
  auto started = [](pid_t pid, const std::string& program) {
    std::ifstream cmdline("/proc/" + std::to_string(pid) + "/cmdline");
    std::string first;
    // The arguments in cmdline are separated by zero bytes, so this reads the first one only.
    std::getline(cmdline, first, '\0');
    return first == program;
  };
  const pid_t server = spawn(root / "postgres", {"postgres", "60"}, cluster);
  // Same folder but another program: the folder alone must not make it a server.
  const pid_t other = spawn("/bin/sleep", {"sleep", "60"}, cluster);
  ASSERT_TRUE(until([&] { return started(server, "postgres") && started(other, "sleep"); }));
  EXPECT_TRUE(is_cluster_server(server, cluster));
  EXPECT_TRUE(started_server_running(server, cluster));
  EXPECT_FALSE(started_server_running(server, root / "another"));
  EXPECT_FALSE(started_server_running(other, cluster));

  ::kill(server, SIGKILL);
  // Not collected yet: the process number still answers kill(pid, 0).
  ASSERT_TRUE(until([&] {
    // The state letter follows the program name in parentheses, and Z marks a zombie.
    std::ifstream stat("/proc/" + std::to_string(server) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), {});
    return text.find(") Z") != std::string::npos;
  }));
  EXPECT_EQ(::kill(server, 0), 0);
  EXPECT_FALSE(started_server_running(server, cluster));
  ::waitpid(server, nullptr, 0);
  // Once collected, the number is gone altogether; the answer must be the same as for the zombie.
  EXPECT_FALSE(started_server_running(server, cluster));
  ::kill(other, SIGKILL);
  ::waitpid(other, nullptr, 0);
  fs::remove_all(root);
}

}  // namespace
}  // namespace korvani::db::data_dir_test
