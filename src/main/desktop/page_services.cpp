#include "desktop/page_services.h"
#include "desktop/shell_page.h"

#include <gtk/gtk.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <vector>
#include <nlohmann/json.hpp>

#include "desktop/file_scope.h"
#include "desktop/update_install.h"
#include "desktop/updater.h"
#include "server/files.h"

extern char** environ;

namespace korvani::desktop {
namespace {
namespace fs = std::filesystem;
using nlohmann::json;

// A file's text need not be valid UTF-8: such bytes go to the page as U+FFFD, never a throw.
CommandAnswer ok(const json& v) { return {true, v.dump(-1, ' ', false, json::error_handler_t::replace)}; }
CommandAnswer fail(const std::string& text) { return {false, json(text).dump()}; }

SaveGrants& save_grants() {
  static SaveGrants grants;
  return grants;
}

// The application's local-data folder, made on first use.
fs::path local_data_dir() {
  fs::path dir = fs::path(g_get_user_data_dir()) / "vn.korvani.desktop";
  std::error_code ec;
  fs::create_directories(dir, ec);
  return dir;
}

std::string text_arg(const json& args, const char* name) {
  auto it = args.find(name);
  return it != args.end() && it->is_string() ? it->get<std::string>() : std::string();
}

CommandAnswer message_box(const json& args, GtkWindow* parent) {
  GtkWidget* dialog = gtk_message_dialog_new(parent, GTK_DIALOG_MODAL, GTK_MESSAGE_INFO, GTK_BUTTONS_OK, "%s",
                                             text_arg(args, "message").c_str());
  if (auto title = text_arg(args, "title"); !title.empty()) gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
  gtk_dialog_run(GTK_DIALOG(dialog));
  gtk_widget_destroy(dialog);
  return ok(nullptr);
}

CommandAnswer file_dialog(const json& args, GtkWindow* parent, bool save) {
  if (kShellTestPage) {
    // The shell's test build stands the user's choice in a save dialog by this path.
    if (const char* choice = std::getenv("KORVANI_TEST_SAVE_CHOICE"); save && choice && *choice) {
      save_grants().grant(choice);
      return ok(choice);
    }
  }
  GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
      save ? "Lưu tệp" : "Mở tệp", parent, save ? GTK_FILE_CHOOSER_ACTION_SAVE : GTK_FILE_CHOOSER_ACTION_OPEN,
      save ? "Lưu" : "Mở", "Huỷ");
  if (save) {
    gtk_file_chooser_set_do_overwrite_confirmation(GTK_FILE_CHOOSER(chooser), TRUE);
    if (auto name = text_arg(args, "defaultPath"); !name.empty())
      gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(chooser), fs::path(name).filename().c_str());
  }
  json answer = nullptr;
  if (gtk_native_dialog_run(GTK_NATIVE_DIALOG(chooser)) == GTK_RESPONSE_ACCEPT) {
    char* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(chooser));
    if (name) {
      answer = name;
      if (save) save_grants().grant(name);
      g_free(name);
    }
  }
  g_object_unref(chooser);
  return ok(answer);
}

// A path of the page: an absolute one only when the user just chose it for saving.
std::optional<fs::path> page_path(const json& args, bool writing, std::string& error) {
  std::string path = text_arg(args, "path");
  if (writing && fs::path(path).is_absolute() && path.find('\0') == std::string::npos && save_grants().take(path))
    return fs::path(path);
  return resolve_in_scope(local_data_dir(), path, error);
}

// Reads a file of the page's and answers what `answer` makes of its text.
template <typename Answer>
CommandAnswer read_page_text(const json& args, Answer answer) {
  std::string error;
  auto path = page_path(args, false, error);
  if (!path) return fail(error);
  auto text = read_text_file(*path);
  if (!text) return fail("Không đọc được tệp " + path->string());
  return ok(answer(*text));
}

CommandAnswer read_text(const json& args) {
  return read_page_text(args, [](const std::string& text) { return json(text); });
}

CommandAnswer read_lines(const json& args) {
  return read_page_text(args, [](const std::string& text) { return json(split_lines(text)); });
}

CommandAnswer write_text(const json& args) {
  std::string error;
  auto path = page_path(args, true, error);
  if (!path) return fail(error);
  try {
    std::error_code ec;
    fs::create_directories(path->parent_path(), ec);
    write_private_file(*path, text_arg(args, "contents"));
  } catch (const std::exception& e) {
    return fail(e.what());
  }
  return ok(nullptr);
}

CommandAnswer read_dir(const json& args) {
  std::string error;
  auto path = resolve_in_scope(local_data_dir(), text_arg(args, "path"), error, true);
  if (!path) return fail(error);
  try {
    json entries = json::array();
    for (const auto& e : list_directory(*path))
      entries.push_back({{"name", e.name}, {"isDirectory", e.is_directory}, {"isFile", e.is_file},
                         {"isSymlink", e.is_symlink}});
    return ok(entries);
  } catch (const std::exception& e) {
    return fail(e.what());
  }
}

CommandAnswer exists(const json& args) {
  std::string error;
  auto path = page_path(args, false, error);
  if (!path) return fail(error);
  std::error_code ec;
  return ok(fs::exists(*path, ec));
}

std::mutex update_mutex;
std::optional<UpdateOffer> update_offer;  // the last newer version the endpoint offered
std::function<void(std::string, std::string)> event_sink;

UpdateConfig build_update_config() {
  if (kShellTestPage) {
    // The shell's test build asks a local endpoint with a key made by the test.
    const char* endpoint = std::getenv("KORVANI_TEST_UPDATE_ENDPOINT");
    const char* key = std::getenv("KORVANI_TEST_UPDATE_KEY");
    if (endpoint && key) return {endpoint, key};
  }
  return {KORVANI_UPDATE_ENDPOINT, KORVANI_UPDATE_PUBLIC_KEY};
}

fs::path update_dir() { return local_data_dir() / "update"; }

CommandAnswer update_check() {
  try {
    auto offer = check_for_update(build_update_config(), kAppVersion);
    std::lock_guard lock(update_mutex);
    update_offer = offer;
    if (!offer) return ok(nullptr);
    return ok(json{{"version", offer->version},
                   {"notes", offer->notes},
                   {"currentVersion", kAppVersion},
                   {"criticalCheckUrl", critical_check_url(build_update_config())}});
  } catch (const std::exception& e) {
    return fail(e.what());
  }
}

// The verified package waits in the data folder, with its signature, for the install.
CommandAnswer update_download() {
  std::optional<UpdateOffer> offer;
  {
    std::lock_guard lock(update_mutex);
    offer = update_offer;
  }
  if (!offer) return fail("Chưa có bản cập nhật nào để tải");
  try {
    auto bytes = download_update(build_update_config(), *offer, [](std::size_t done, std::optional<std::size_t> total) {
      std::lock_guard lock(update_mutex);
      if (event_sink)
        event_sink("korvani://update-progress", json{{"downloaded", done}, {"total", total ? json(*total) : json(nullptr)}}.dump());
    });
    store_update(update_dir(), offer->version, bytes, offer->signature);
    return ok(nullptr);
  } catch (const std::exception& e) {
    return fail(e.what());
  }
}

// Installs over the program this process was started from; gives the installed version.
CommandAnswer update_install() {
  try {
    return ok(install_stored_update(update_dir(), build_update_config().public_key, program_path()));
  } catch (const std::exception& e) {
    return fail(e.what());
  }
}

// Starts the program file again (after an install, the new one) once this copy has gone.
[[noreturn]] void restart() {
  const std::string self = program_path().string();
  const char* file = self.c_str();
  // Built before the fork: the child may only make async-signal-safe calls.
  std::vector<std::string> env_text{std::string(kRestartedVariable) + "=1"};
  for (char** e = environ; *e; ++e)
    if (std::string_view(*e).rfind(std::string(kRestartedVariable) + "=", 0) != 0) env_text.emplace_back(*e);
  std::vector<char*> env;
  for (auto& e : env_text) env.push_back(e.data());
  env.push_back(nullptr);
  char* argv[] = {const_cast<char*>(file), nullptr};
  const pid_t parent = ::getpid();
  std::fflush(nullptr);
  if (!self.empty() && ::fork() == 0) {
    // The new copy starts once this one has ended, and then waits for the single-instance
    // name to be free (see main): else it would hand itself straight back to this copy.
    ::setsid();
    for (int i = 0; i < 600 && ::getppid() == parent; ++i) ::usleep(50000);
    ::execve(file, argv, env.data());
    ::_exit(127);
  }
  ::_exit(0);
}

}  // namespace

bool page_service_blocks(std::string_view command) { return command.rfind("plugin:updater|", 0) == 0; }

void set_page_event_sink(std::function<void(std::string, std::string)> sink) {
  std::lock_guard lock(update_mutex);
  event_sink = std::move(sink);
}

std::optional<CommandAnswer> answer_page_service(std::string_view command, std::string_view args_json,
                                                 GtkWindow* parent) {
  if (command.rfind("plugin:", 0) != 0) return std::nullopt;
  json args = json::parse(args_json, nullptr, false);
  if (!args.is_object()) args = json::object();
  if (command == "plugin:dialog|message") return message_box(args, parent);
  if (command == "plugin:dialog|open") return file_dialog(args, parent, false);
  if (command == "plugin:dialog|save") return file_dialog(args, parent, true);
  if (command == "plugin:fs|read_text_file") return read_text(args);
  if (command == "plugin:fs|write_text_file") return write_text(args);
  if (command == "plugin:fs|exists") return exists(args);
  if (command == "plugin:fs|read_dir") return read_dir(args);
  if (command == "plugin:fs|read_text_file_lines") return read_lines(args);
  if (command == "plugin:process|exit") {
    std::fflush(nullptr);
    auto code = args.find("code");
    ::_exit(code != args.end() && code->is_number_integer() ? code->get<int>() : 0);
  }
  if (command == "plugin:process|restart") restart();
  if (command == "plugin:updater|check") return update_check();
  if (command == "plugin:updater|download") return update_download();
  if (command == "plugin:updater|install") return update_install();
  if (command == "plugin:updater|download_and_install") {
    auto downloaded = update_download();
    return downloaded.ok ? update_install() : downloaded;
  }
  return fail("command " + std::string(command) + " not found");
}

}  // namespace korvani::desktop
