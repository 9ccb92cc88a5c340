// The desktop commands and the close hook, without a display.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>
#include <nlohmann/json.hpp>

#include "desktop/close_hook.h"
#include "desktop/commands.h"
#include "desktop/start_thread.h"
#include "server/boot_progress.h"
#include "support/server_process.h"

namespace korvani::desktop {
namespace {
namespace fs = std::filesystem;
using nlohmann::json;
using test::TempDir;

// Sets an environment variable for one scope, giving back the old value after.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::optional<std::string>& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) ::setenv(name, value->c_str(), 1);
    else ::unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_) ::setenv(name_, old_->c_str(), 1);
    else ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

void write_file(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

std::string read_all(const fs::path& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

CommandAnswer call(std::string_view command, std::string_view args = "{}", UpdateFlags* flags = nullptr) {
  static UpdateFlags scratch;
  CommandContext context;
  context.flags = flags ? flags : &scratch;
  context.kernel_release = [] { return std::string("6.1.0-generic"); };
  return desktop_invoke_handler(command, args, context);
}

TEST(DesktopCommands, ConstantsAndBootProgress) {
  EXPECT_EQ(call("get_app_version").json, "\"0.1.63\"");
  EXPECT_EQ(call("get_platform_id").json, "\"linux-x86_64\"");

  // Nothing in this program has reported a step yet.
  auto before = call("get_boot_progress");
  ASSERT_TRUE(before.ok);
  EXPECT_EQ(json::parse(before.json), json::array({0, "Đang chuẩn bị…"}));

  set_boot_progress(100, "Sẵn sàng");
  EXPECT_EQ(json::parse(call("get_boot_progress").json), json::array({100, "Sẵn sàng"}));

  set_boot_progress(40, R"(say "hi" \ back)");
  auto odd = call("get_boot_progress");
  auto parsed = json::parse(odd.json, nullptr, false);
  ASSERT_FALSE(parsed.is_discarded()) << odd.json;
  EXPECT_EQ(parsed, json::array({40, R"(say "hi" \ back)"}));
}

TEST(DesktopCommands, UpdatePendingAndBridgeRefusals) {
  UpdateFlags flags;
  EXPECT_EQ(call("set_update_pending", R"({"pending":true})", &flags).json, "null");
  EXPECT_TRUE(flags.pending.load());

  struct Case {
    const char* command;
    const char* args;
    const char* text;  // a part of the refusal
  } cases[] = {
      {"set_update_pending", R"({"pending":"false"})", "`pending`"},
      {"set_update_pending", R"({})", "missing required key pending"},
      {"set_update_pending", "[1]", "JSON object"},
      {"open_browser", R"({"url":7})", "`url`"},
      {"open_browser", R"({})", "missing required key url"},
      {"no_such_command", "{}", "command no_such_command not found"},
      {"print_page", "{}", "web view"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.args);
    auto answer = call(c.command, c.args, &flags);
    EXPECT_FALSE(answer.ok);
    auto text = json::parse(answer.json);
    ASSERT_TRUE(text.is_string());
    EXPECT_NE(text.get<std::string>().find(c.text), std::string::npos) << text;
  }
  EXPECT_TRUE(flags.pending.load()) << "a refused call changed the flag";

  EXPECT_EQ(call("set_update_pending", R"({"pending":false})", &flags).json, "null");
  EXPECT_FALSE(flags.pending.load());
}

TEST(DesktopCommands, PrintGoesToTheCallingView) {
  CommandContext context;
  int asked = 0;
  context.print_page = [&]() -> std::optional<std::string> { ++asked; return std::nullopt; };
  EXPECT_EQ(desktop_invoke_handler("print_page", "{}", context).json, "null");
  context.print_page = []() -> std::optional<std::string> { return "no printer"; };
  auto failed = desktop_invoke_handler("print_page", "{}", context);
  EXPECT_FALSE(failed.ok);
  EXPECT_EQ(failed.json, "\"no printer\"");
  EXPECT_EQ(asked, 1);
}

// A PATH holding only fake launchers that record their arguments and exit as told.
class FakeLaunchers {
 public:
  FakeLaunchers() : path_(ScopedEnv("PATH", dir_.path().string())) {}
  void add(const std::string& name, int status) {
    auto file = dir_.path() / name;
    write_file(file, "#!/bin/sh\nfor a in \"$@\"; do echo \"$a\"; done > '" + (dir_.path() / (name + ".args")).string() +
                         "'\nexit " + std::to_string(status) + "\n");
    fs::permissions(file, fs::perms::owner_all);
  }
  std::optional<std::string> args_of(const std::string& name) const {
    auto file = dir_.path() / (name + ".args");
    if (!fs::exists(file)) return std::nullopt;
    return read_all(file);
  }

 private:
  TempDir dir_;
  ScopedEnv path_;
};

TEST(DesktopCommands, LauncherChain) {
  const std::string url = "https://example.com/a b?x=1&y=\"2\"";
  const std::string args = json{{"url", url}}.dump();
  {
    FakeLaunchers fakes;
    fakes.add("gio", 0);
    EXPECT_EQ(call("open_browser", args).json, "null");
    EXPECT_EQ(fakes.args_of("gio"), "open\n" + url + "\n");
  }
  {
    FakeLaunchers fakes;
    fakes.add("xdg-open", 4);
    fakes.add("gio", 0);
    auto answer = call("open_browser", args);
    ASSERT_FALSE(answer.ok);
    auto text = json::parse(answer.json).get<std::string>();
    EXPECT_EQ(text.rfind("Launcher ", 0), 0u) << text;
    EXPECT_NE(text.find("xdg-open"), std::string::npos) << text;
    EXPECT_NE(text.find(" failed with "), std::string::npos) << text;
    EXPECT_NE(text.find('4'), std::string::npos) << text;
    EXPECT_EQ(fakes.args_of("gio"), std::nullopt) << "a later launcher ran";
  }
  {
    FakeLaunchers fakes;
    auto answer = call("open_browser", args);
    ASSERT_FALSE(answer.ok);
    auto text = json::parse(answer.json).get<std::string>();
    EXPECT_EQ(text.rfind("kde-open: ", 0), 0u) << text;
  }
  {
    // Under WSL its own opener comes first.
    FakeLaunchers fakes;
    fakes.add("wslview", 0);
    fakes.add("xdg-open", 0);
    EXPECT_EQ(open_browser(url, true), std::nullopt);
    EXPECT_EQ(fakes.args_of("wslview"), url + "\n");
    EXPECT_EQ(fakes.args_of("xdg-open"), std::nullopt);
    EXPECT_EQ(open_browser(url, false), std::nullopt);
    EXPECT_EQ(fakes.args_of("xdg-open"), url + "\n");
  }
}

TEST(DesktopCommands, WslIsToldByTheKernelRelease) {
  EXPECT_TRUE(is_wsl_kernel("5.15.90.1-microsoft-standard-WSL2"));
  EXPECT_TRUE(is_wsl_kernel("4.4.0-19041-Microsoft"));
  EXPECT_FALSE(is_wsl_kernel("6.1.0-18-amd64"));
  EXPECT_FALSE(is_wsl_kernel(""));
}

// Reset on a real cluster: refused while its server runs, then set aside whole.
TEST(DesktopCommands, ResetSetsTheClusterAsideAndTheNextStartMakesANewOne) {
  TempDir tmp;
  const fs::path dir = tmp.path() / "data";
  const fs::path home = tmp.path() / "home";
  write_file(home / ".korvani" / "pgdata" / "keep", "home cluster");
  ScopedEnv home_env("HOME", home.string());
  ScopedEnv data_env("KORVANI_DATA_DIR", dir.string());
  // The first start needs only a cluster to reset: under CTest the data folder made once per run
  // is copied (owners and modes kept), sparing an initdb. The start after the reset makes its own.
  if (const char* made = std::getenv("KORVANI_TEST_CLUSTER"); made && *made && fs::exists(fs::path(made) / "pgdata" / "PG_VERSION")) {
    const auto copy = "cp -a '" + std::string(made) + "' '" + dir.string() + "'";
    ASSERT_EQ(std::system(copy.c_str()), 0) << copy;
  }
  {
    test::ServerProcess server({dir, 0, {}});
    ASSERT_TRUE(server.wait_ready()) << server.log();
  }
  // The program has ended; its database server, as at every exit, still runs.
  write_file(dir / "backups" / "b.zip", "backup");
  const auto password = read_all(dir / "pg_password");
  auto refused = call("reset_local_db");
  EXPECT_FALSE(refused.ok) << refused.json;
  EXPECT_TRUE(fs::exists(dir / "pgdata" / "PG_VERSION"));
  EXPECT_TRUE(fs::exists(dir / "pg_port"));

  test::stop_cluster(dir);
  EXPECT_EQ(call("reset_local_db").json, "null");
  EXPECT_FALSE(fs::exists(dir / "pgdata"));
  EXPECT_TRUE(fs::exists(dir / "pgdata.reset.bak.1" / "PG_VERSION"));
  EXPECT_TRUE(fs::exists(dir / "pgdata.reset.bak.1" / "base"));
  EXPECT_FALSE(fs::exists(dir / "pg_port"));
  EXPECT_EQ(read_all(dir / "pg_password"), password);
  EXPECT_EQ(read_all(dir / "backups" / "b.zip"), "backup");
  EXPECT_EQ(read_all(home / ".korvani" / "pgdata" / "keep"), "home cluster");

  {
    test::ServerProcess server({dir, 0, {}});
    ASSERT_TRUE(server.wait_ready()) << server.log();
    EXPECT_EQ(server.count_in_log("Created korvani database"), 1) << server.log();
  }
  test::stop_cluster(dir);
  // A second reset takes the next free name; without a cluster only the port file goes.
  EXPECT_EQ(call("reset_local_db").json, "null");
  EXPECT_TRUE(fs::exists(dir / "pgdata.reset.bak.2" / "PG_VERSION"));
  write_file(dir / "pg_port", "5432");
  EXPECT_EQ(call("reset_local_db").json, "null");
  EXPECT_FALSE(fs::exists(dir / "pg_port"));
  EXPECT_EQ(call("reset_local_db").json, "null");
}

// A window that records what the close hook does to it.
class FakeWindow : public CloseTarget {
 public:
  explicit FakeWindow(bool emit_works) : emit_works_(emit_works) {}
  bool emit_install_update() override {
    ++emits;
    return emit_works_;
  }
  void destroy() override {
    std::lock_guard lock(mutex_);
    ++destroys;
    changed_.notify_all();
  }
  bool wait_destroyed(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return destroys > 0; });
  }
  std::atomic<int> emits{0};
  int destroys = 0;

 private:
  bool emit_works_;
  std::mutex mutex_;
  std::condition_variable changed_;
};

TEST(CloseHook, NoUpdateClosesAtOnce) {
  UpdateFlags flags;
  auto window = std::make_shared<FakeWindow>(true);
  EXPECT_FALSE(on_close_requested(window, flags, std::chrono::milliseconds(1)));
  EXPECT_FALSE(flags.close_held.load());
  EXPECT_EQ(window->emits, 0);

  // Cleared again after being set: still not held.
  flags.pending = true;
  flags.pending = false;
  EXPECT_FALSE(on_close_requested(window, flags, std::chrono::milliseconds(1)));
  EXPECT_FALSE(flags.close_held.load());
}

TEST(CloseHook, FirstCloseHeldOnceThenTheWatchdogCloses) {
  // The window's own delay; the shell's smoke test runs the test build with a shorter one.
  EXPECT_EQ(kWatchdogDelay, std::chrono::seconds(30));
  UpdateFlags flags;
  flags.pending = true;
  auto window = std::make_shared<FakeWindow>(true);
  EXPECT_TRUE(on_close_requested(window, flags, std::chrono::milliseconds(300)));
  EXPECT_EQ(window->emits, 1);
  EXPECT_TRUE(flags.close_held.load());
  // A second close during the hand-off goes ahead.
  EXPECT_FALSE(on_close_requested(window, flags, std::chrono::milliseconds(300)));
  EXPECT_EQ(window->emits, 1);
  EXPECT_FALSE(window->wait_destroyed(std::chrono::milliseconds(100))) << "destroyed before the delay";
  EXPECT_TRUE(window->wait_destroyed(std::chrono::seconds(5)));
  EXPECT_EQ(window->destroys, 1);
}

TEST(CloseHook, AFailedEmitDestroysAtOnce) {
  UpdateFlags flags;
  flags.pending = true;
  auto window = std::make_shared<FakeWindow>(false);
  EXPECT_TRUE(on_close_requested(window, flags, std::chrono::hours(1)));
  EXPECT_EQ(window->emits, 1);
  EXPECT_EQ(window->destroys, 1);
}

TEST(CloseHook, TwoClosesTogetherHoldOnlyOne) {
  UpdateFlags flags;
  flags.pending = true;
  auto window = std::make_shared<FakeWindow>(true);
  std::atomic<int> held{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&] { held += on_close_requested(window, flags, std::chrono::milliseconds(1)); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(held, 1);
  EXPECT_EQ(window->emits, 1);
  EXPECT_TRUE(window->wait_destroyed(std::chrono::seconds(5)));
}

// The configuration's thread gets at least the stack it asks for (glibc may hand a thread a
// larger stack it keeps from an ended one; 16 MiB, above the system's default of 8, shows that
// the size is set, not inherited), runs apart from the caller and is waited for.
TEST(StartThread, RunsOnItsOwnStackAndIsJoined) {
  EXPECT_EQ(kConfigThreadStack, 8388608u);
  for (std::size_t size : {kConfigThreadStack, std::size_t{16} << 20}) {
    std::size_t seen = 0;
    std::thread::id ran_on;
    auto failed = run_joined_with_stack(size, [&] {
      seen = current_thread_stack_size();
      ran_on = std::this_thread::get_id();
    });
    ASSERT_FALSE(failed) << *failed;
    EXPECT_GE(seen, size);
    EXPECT_NE(ran_on, std::this_thread::get_id());
  }
  // A stack below the system's least is refused before any thread exists: the start's fatal path.
  bool ran = false;
  auto failed = run_joined_with_stack(1, [&] { ran = true; });
  ASSERT_TRUE(failed);
  EXPECT_NE(failed->find("configuration thread"), std::string::npos) << *failed;
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace korvani::desktop
