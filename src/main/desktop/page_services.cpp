#include "desktop/page_services.h"
#include "desktop/page_menus.h"
#include "desktop/page_support.h"
#include "desktop/shell_page.h"

#include <gtk/gtk.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <map>
#include <mutex>
#include <vector>
#include <nlohmann/json.hpp>

#include "desktop/file_scope.h"
#include "desktop/shell_config.h"
#include "desktop/update_install.h"
#include "desktop/updater.h"
#include "server/files.h"
#include "server/tunnel/frames.h"

extern char** environ;

namespace korvani::desktop {
namespace page {
using nlohmann::json;

// A file's text need not be valid UTF-8: such bytes go to the page as U+FFFD, never a throw.
CommandAnswer ok(const json& v) { return {true, v.dump(-1, ' ', false, json::error_handler_t::replace)}; }
CommandAnswer fail(const std::string& text) { return {false, json(text).dump()}; }

std::string text_arg(const json& args, const char* name) {
  auto it = args.find(name);
  return it != args.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool flag_arg(const json& args, const char* name) {
  auto it = args.find(name);
  return it != args.end() && it->is_boolean() && it->get<bool>();
}

std::optional<long long> rid_arg(const json& args, const char* name) {
  auto it = args.find(name);
  if (it == args.end() || !it->is_number_integer()) return std::nullopt;
  return it->get<long long>();
}

long long next_resource_id() {
  static long long next = 1;
  return next++;
}

std::filesystem::path local_data_folder() { return std::filesystem::path(g_get_user_data_dir()) / std::string(kAppIdentifier); }

GtkWidget* window_view(GtkWindow* window) {
  return window ? static_cast<GtkWidget*>(g_object_get_data(G_OBJECT(window), "korvani-view")) : nullptr;
}

GtkWidget* window_box(GtkWindow* window) {
  return window ? static_cast<GtkWidget*>(g_object_get_data(G_OBJECT(window), "korvani-box")) : nullptr;
}

}  // namespace page

namespace {
namespace fs = std::filesystem;
using nlohmann::json;
using page::bytes_arg;
using page::decode_image;
using page::fail;
using page::flag_arg;
using page::image_by_rid;
using page::local_data_folder;
using page::next_resource_id;
using page::ok;
using page::rid_arg;
using page::send_event;
using page::text_arg;
using page::window_box;
using page::window_view;

// Bytes travel to the page as Base64; the bridge hands the page a Uint8Array of them.
CommandAnswer ok_bytes(std::string_view bytes) { return {true, json(tunnel::base64_encode(bytes)).dump(), true}; }

SaveGrants& save_grants() {
  static SaveGrants grants;
  return grants;
}

// The application's local-data folder, made on first use.
fs::path local_data_dir() {
  fs::path dir = local_data_folder();
  std::error_code ec;
  fs::create_directories(dir, ec);
  return dir;
}

CommandAnswer message_box(const json& args, GtkWindow* parent) {
  GtkWidget* dialog = gtk_message_dialog_new(parent, GTK_DIALOG_MODAL, GTK_MESSAGE_INFO, GTK_BUTTONS_OK, "%s",
                                             text_arg(args, "message").c_str());
  if (auto title = text_arg(args, "title"); !title.empty()) gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
  gtk_dialog_run(GTK_DIALOG(dialog));
  gtk_widget_destroy(dialog);
  return ok(nullptr);
}

CommandAnswer save_dialog(const json& args, GtkWindow* parent) {
  // The shell's test program stands the user's choice in by this path.
  if (const char* choice = test_hook("KORVANI_TEST_SAVE_CHOICE")) {
    save_grants().grant(choice);
    return ok(choice);
  }
  GtkFileChooserNative* chooser =
      gtk_file_chooser_native_new("Lưu tệp", parent, GTK_FILE_CHOOSER_ACTION_SAVE, "Lưu", "Huỷ");
  gtk_file_chooser_set_do_overwrite_confirmation(GTK_FILE_CHOOSER(chooser), TRUE);
  if (auto name = text_arg(args, "defaultPath"); !name.empty())
    gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(chooser), fs::path(name).filename().c_str());
  json answer = nullptr;
  if (gtk_native_dialog_run(GTK_NATIVE_DIALOG(chooser)) == GTK_RESPONSE_ACCEPT) {
    if (char* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(chooser))) {
      answer = name;
      save_grants().grant(name);
      g_free(name);
    }
  }
  g_object_unref(chooser);
  return ok(answer);
}

// Files or (with `directory`) folders; one path, or with `multiple` a list; null when cancelled.
// What is picked here only names a path: it opens nothing outside the scope to the page.
CommandAnswer open_dialog(const json& args, GtkWindow* parent) {
  const bool folders = flag_arg(args, "directory");
  const bool multiple = flag_arg(args, "multiple");
  // The shell's test program stands the user's choice in by this path.
  if (const char* choice = test_hook("KORVANI_TEST_OPEN_CHOICE")) return ok(multiple ? json::array({choice}) : json(choice));
  std::string title = text_arg(args, "title");
  if (title.empty()) title = folders ? "Chọn thư mục" : "Mở tệp";
  GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
      title.c_str(), parent, folders ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN,
      folders ? "Chọn" : "Mở", "Huỷ");
  gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(chooser), multiple);
  if (auto start = text_arg(args, "defaultPath"); !start.empty()) {
    std::error_code ec;
    if (fs::is_directory(start, ec)) gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(chooser), start.c_str());
  }
  json answer = nullptr;
  if (gtk_native_dialog_run(GTK_NATIVE_DIALOG(chooser)) == GTK_RESPONSE_ACCEPT) {
    GSList* names = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(chooser));
    json picked = json::array();
    for (GSList* n = names; n; n = n->next) picked.push_back(static_cast<const char*>(n->data));
    g_slist_free_full(names, g_free);
    if (multiple) {
      answer = std::move(picked);
    } else if (!picked.empty()) {
      answer = picked[0];
    }
  }
  g_object_unref(chooser);
  return ok(answer);
}

// A path of the page: in the data folder (relative to it, or absolute inside it), or for a write
// the destination the user has just chosen in a save dialog.
std::optional<fs::path> page_path(const json& args, bool writing, std::string& error) {
  std::string path = text_arg(args, "path");
  if (writing && fs::path(path).is_absolute() && path.find('\0') == std::string::npos && save_grants().take(path))
    return fs::path(path);
  return resolve_in_scope(local_data_dir(), path, error);
}

// Reads a file of the page's and answers what `answer` makes of its bytes.
template <typename Answer>
CommandAnswer read_page_file(const json& args, Answer answer) {
  std::string error;
  auto path = page_path(args, false, error);
  if (!path) return fail(error);
  auto text = read_text_file(*path);
  if (!text) return fail("Không đọc được tệp " + path->string());
  return answer(*text);
}

CommandAnswer read_bytes(const json& args) {
  return read_page_file(args, [](const std::string& bytes) { return ok_bytes(bytes); });
}

CommandAnswer read_text(const json& args) {
  return read_page_file(args, [](const std::string& text) { return ok(text); });
}

CommandAnswer read_lines(const json& args) {
  return read_page_file(args, [](const std::string& text) { return ok(split_lines(text)); });
}

// Writes `contents` to a path of the page's; the destination chosen in a save dialog once.
CommandAnswer write_page_file(const json& args, std::string_view contents) {
  std::string error;
  auto path = page_path(args, true, error);
  if (!path) return fail(error);
  try {
    std::error_code ec;
    fs::create_directories(path->parent_path(), ec);
    write_private_file(*path, contents);
  } catch (const std::exception& e) {
    return fail(e.what());
  }
  return ok(nullptr);
}

CommandAnswer write_text(const json& args) { return write_page_file(args, text_arg(args, "contents")); }

}  // namespace

// Bytes of the page's: Base64 text (the bridge turns a page's Uint8Array or ArrayBuffer into it)
// or an array of byte values.
std::optional<std::string> page::bytes_arg(const json& args, const char* name, std::string& error) {
  auto it = args.find(name);
  if (it != args.end() && it->is_string()) {
    auto bytes = tunnel::base64_decode(it->get_ref<const std::string&>());
    if (!bytes) error = "Dữ liệu không phải Base64 hợp lệ";
    return bytes;
  }
  if (it != args.end() && it->is_array()) {
    std::string bytes;
    bytes.reserve(it->size());
    for (const auto& b : *it) {
      if (!b.is_number_integer() || b.get<long long>() < 0 || b.get<long long>() > 255) {
        error = "Dữ liệu phải là các byte từ 0 đến 255";
        return std::nullopt;
      }
      bytes.push_back(static_cast<char>(b.get<int>()));
    }
    return bytes;
  }
  error = std::string("Thiếu dữ liệu (") + name + ")";
  return std::nullopt;
}

namespace {

CommandAnswer write_bytes(const json& args) {
  std::string error;
  auto bytes = bytes_arg(args, "contents", error);
  if (!bytes) return fail(error);
  return write_page_file(args, *bytes);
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

// Paths for the page: the data folder (the one base folder in the scope), and segments joined
// or resolved inside it.
CommandAnswer resolve_directory(const json& args) {
  auto dir = args.find("directory");
  if (dir == args.end() || !dir->is_string() || dir->get_ref<const std::string&>() != "AppLocalData")
    return fail("Chỉ thư mục dữ liệu của ứng dụng (AppLocalData) nằm trong phạm vi được phép");
  std::string error;
  auto path = resolve_in_scope(local_data_dir(), text_arg(args, "path"), error, true);
  if (!path) return fail(error);
  return ok(path->string());
}

std::optional<std::vector<std::string>> segments_arg(const json& args) {
  auto it = args.find("paths");
  if (it == args.end() || !it->is_array()) return std::nullopt;
  std::vector<std::string> segments;
  for (const auto& p : *it) {
    if (!p.is_string()) return std::nullopt;
    segments.push_back(p.get<std::string>());
  }
  return segments;
}

CommandAnswer join_paths(const json& args, bool resolve) {
  auto segments = segments_arg(args);
  if (!segments) return fail("Cần danh sách đường dẫn (paths) là các chuỗi");
  std::string error;
  const fs::path root = local_data_dir();
  auto joined = join_in_scope(root, *segments, error);
  if (!joined) return fail(error);
  if (!resolve) return ok(joined->string());
  auto resolved = resolve_in_scope(root, joined->string(), error, true);
  if (!resolved) return fail(error);
  return ok(resolved->string());
}

CommandAnswer app_info(std::string_view what) {
  if (what == "name") return ok(kAppName);
  if (what == "version") return ok(kAppVersion);
  return ok(kAppIdentifier);
}

// Images the page made, by the handle it was given. Only ever used on the main thread, as every
// service that does not block is, so they need no lock.
std::map<long long, GdkPixbuf*>& images() {
  static std::map<long long, GdkPixbuf*> table;
  return table;
}

// Kept with an alpha channel, so that their pixels read as RGBA.
CommandAnswer keep_image(GdkPixbuf* image) {
  GdkPixbuf* rgba = gdk_pixbuf_add_alpha(image, FALSE, 0, 0, 0);
  g_object_unref(image);
  if (!rgba) return fail("Không đọc được ảnh");
  const long long rid = next_resource_id();
  images()[rid] = rgba;
  return ok(rid);
}

CommandAnswer image_from_data(std::string_view data) {
  std::string error;
  GdkPixbuf* image = decode_image(data, error);
  return image ? keep_image(image) : fail(error);
}

CommandAnswer image_new(const json& args) {
  std::string error;
  auto rgba = bytes_arg(args, "rgba", error);
  if (!rgba) return fail(error);
  auto dimension = [&](const char* name) {
    auto it = args.find(name);
    return it != args.end() && it->is_number_unsigned() && it->get<std::uint64_t>() >= 1 && it->get<std::uint64_t>() <= 16384
               ? static_cast<int>(it->get<std::uint64_t>())
               : 0;
  };
  const int width = dimension("width"), height = dimension("height");
  if (width == 0 || height == 0) return fail("Chiều rộng và chiều cao của ảnh phải từ 1 đến 16384");
  if (rgba->size() != static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4)
    return fail("Số byte RGBA phải bằng rộng × cao × 4");
  GBytes* pixels = g_bytes_new(rgba->data(), rgba->size());
  GdkPixbuf* image = gdk_pixbuf_new_from_bytes(pixels, GDK_COLORSPACE_RGB, TRUE, 8, width, height, width * 4);
  g_bytes_unref(pixels);
  return keep_image(image);
}

GdkPixbuf* image_arg(const json& args) {
  auto rid = rid_arg(args);
  return rid ? image_by_rid(*rid) : nullptr;
}

CommandAnswer image_service(std::string_view what, const json& args) {
  std::string error;
  if (what == "new") return image_new(args);
  if (what == "from_bytes") {
    auto data = bytes_arg(args, "bytes", error);
    return data ? image_from_data(*data) : fail(error);
  }
  if (what == "from_path") {
    auto path = page_path(args, false, error);
    if (!path) return fail(error);
    auto data = read_text_file(*path);
    return data ? image_from_data(*data) : fail("Không đọc được tệp " + path->string());
  }
  GdkPixbuf* image = image_arg(args);
  if (!image) return fail("Không có ảnh với mã (rid) này");
  const int width = gdk_pixbuf_get_width(image), height = gdk_pixbuf_get_height(image);
  if (what == "size") return ok(json{{"width", width}, {"height", height}});
  if (what == "rgba") {
    // Rows without the padding the image may keep at their ends.
    const guchar* pixels = gdk_pixbuf_read_pixels(image);
    const auto stride = static_cast<std::size_t>(gdk_pixbuf_get_rowstride(image));
    const auto row = static_cast<std::size_t>(width) * 4;
    std::string out;
    out.reserve(row * static_cast<std::size_t>(height));
    for (int y = 0; y < height; ++y) out.append(reinterpret_cast<const char*>(pixels) + stride * static_cast<std::size_t>(y), row);
    return ok_bytes(out);
  }
  return fail("command plugin:image|" + std::string(what) + " not found");
}

// A handle the page no longer needs: an image, a menu or the tray icon.
CommandAnswer close_resource(const json& args) {
  auto rid = rid_arg(args);
  if (!rid) return fail("Thiếu mã tài nguyên (rid)");
  if (auto found = images().find(*rid); found != images().end()) {
    g_object_unref(found->second);
    images().erase(found);
    return ok(nullptr);
  }
  if (close_menu_resource(*rid)) return ok(nullptr);
  return fail("Không có tài nguyên với mã (rid) này");
}

std::function<void(std::string, std::string)> event_sink;
std::mutex update_mutex;  // also guards `event_sink`
const ShellConfig* update_source = nullptr;  // set once at the start, before any page exists

}  // namespace

GdkPixbuf* page::image_by_rid(long long rid) {
  auto found = images().find(rid);
  return found == images().end() ? nullptr : found->second;
}

// An encoded image (PNG, JPEG, ICO and the other formats gdk-pixbuf reads).
GdkPixbuf* page::decode_image(std::string_view data, std::string& why) {
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
  GError* error = nullptr;
  const bool written = gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(data.data()), data.size(), &error);
  const bool closed = gdk_pixbuf_loader_close(loader, written ? &error : nullptr);
  GdkPixbuf* image = written && closed ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
  if (image) g_object_ref(image);
  g_object_unref(loader);
  if (!image) why = "Không đọc được ảnh" + (error ? std::string(": ") + error->message : std::string());
  if (error) g_error_free(error);
  return image;
}

void set_update_config(const ShellConfig& config) { update_source = &config; }

void page::send_event(std::string name, std::string payload_json) {
  std::lock_guard lock(update_mutex);
  if (event_sink) event_sink(std::move(name), std::move(payload_json));
}

namespace {

// Event names as the page's listeners know them: letters, digits and "-/:_".
bool valid_event_name(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name)
    if (!g_ascii_isalnum(c) && c != '-' && c != '/' && c != ':' && c != '_') return false;
  return true;
}

// The page's event goes to every listener of the page, after this call has been answered.
CommandAnswer emit_event(const json& args) {
  std::string name = text_arg(args, "event");
  if (!valid_event_name(name)) return fail("Tên sự kiện không hợp lệ: " + name);
  auto payload = args.find("payload");
  send_event(std::move(name), payload == args.end() ? "null" : payload->dump(-1, ' ', false, json::error_handler_t::replace));
  return ok(nullptr);
}

// What the page may read of its window and of the web view in it (sizes and positions in the
// screen's own pixels).
std::optional<CommandAnswer> window_state(std::string_view what, GtkWindow* window) {
  static constexpr std::string_view kReads[] = {
      "title",        "inner_size",   "outer_size",    "inner_position", "outer_position",
      "scale_factor", "is_maximized", "is_minimized",  "is_fullscreen",  "is_focused",
      "is_visible",   "is_decorated", "is_resizable",  "webview_size",   "webview_position"};
  if (std::find(std::begin(kReads), std::end(kReads), what) == std::end(kReads)) return std::nullopt;
  if (!window) return fail("Không có cửa sổ");
  GtkWidget* widget = GTK_WIDGET(window);
  const int scale = gtk_widget_get_scale_factor(widget);
  GdkWindow* gdk = gtk_widget_get_window(widget);
  const GdkWindowState state = gdk ? gdk_window_get_state(gdk) : GdkWindowState{};
  auto size = [&](int w, int h) { return ok(json{{"width", w * scale}, {"height", h * scale}}); };
  auto point = [&](int x, int y) { return ok(json{{"x", x * scale}, {"y", y * scale}}); };
  if (what == "title") return ok(gtk_window_get_title(window) ? gtk_window_get_title(window) : "");
  if (what == "inner_size") {
    int w = 0, h = 0;
    gtk_window_get_size(window, &w, &h);
    return size(w, h);
  }
  if (what == "webview_size" || what == "webview_position") {
    GtkWidget* view = window_view(window);
    GtkAllocation a{};
    if (view) gtk_widget_get_allocation(view, &a);
    return what == "webview_size" ? size(a.width, a.height) : point(a.x, a.y);
  }
  if (what == "outer_size") {
    if (!gdk) return size(0, 0);
    GdkRectangle frame{};
    gdk_window_get_frame_extents(gdk, &frame);
    return size(frame.width, frame.height);
  }
  if (what == "inner_position" || what == "outer_position") {
    int x = 0, y = 0;
    if (gdk && what == "inner_position") {
      gdk_window_get_origin(gdk, &x, &y);
    } else if (gdk) {
      GdkRectangle frame{};
      gdk_window_get_frame_extents(gdk, &frame);
      x = frame.x;
      y = frame.y;
    }
    return point(x, y);
  }
  if (what == "scale_factor") return ok(scale);
  if (what == "is_maximized") return ok(static_cast<bool>(gtk_window_is_maximized(window)));
  if (what == "is_minimized") return ok((state & GDK_WINDOW_STATE_ICONIFIED) != 0);
  if (what == "is_fullscreen") return ok((state & GDK_WINDOW_STATE_FULLSCREEN) != 0);
  if (what == "is_focused") return ok(static_cast<bool>(gtk_window_is_active(window)));
  if (what == "is_visible") return ok(static_cast<bool>(gtk_widget_is_visible(widget)));
  if (what == "is_decorated") return ok(static_cast<bool>(gtk_window_get_decorated(window)));
  return ok(static_cast<bool>(gtk_window_get_resizable(window)));
}

std::optional<UpdateOffer> update_offer;  // the last newer version the endpoint offered

// The updater's endpoint and key are the shell configuration's, its one source.
UpdateConfig build_update_config() {
  if (!update_source) return {};
  return {update_source->update_endpoint, update_source->update_public_key};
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
      send_event("korvani://update-progress", json{{"downloaded", done}, {"total", total ? json(*total) : json(nullptr)}}.dump());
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
  if (command == "plugin:dialog|open") return open_dialog(args, parent);
  if (command == "plugin:dialog|save") return save_dialog(args, parent);
  if (command == "plugin:fs|read_file") return read_bytes(args);
  if (command == "plugin:fs|write_file") return write_bytes(args);
  if (command == "plugin:fs|read_text_file") return read_text(args);
  if (command == "plugin:fs|write_text_file") return write_text(args);
  if (command == "plugin:fs|exists") return exists(args);
  if (command == "plugin:fs|read_dir") return read_dir(args);
  if (command == "plugin:fs|read_text_file_lines") return read_lines(args);
  if (command == "plugin:path|resolve_directory") return resolve_directory(args);
  if (command == "plugin:path|join") return join_paths(args, false);
  if (command == "plugin:path|resolve") return join_paths(args, true);
  if (command == "plugin:app|name" || command == "plugin:app|version" || command == "plugin:app|identifier")
    return app_info(command.substr(command.find('|') + 1));
  if (command == "plugin:event|emit") return emit_event(args);
  if (command.rfind("plugin:image|", 0) == 0) return image_service(command.substr(command.find('|') + 1), args);
  if (command == "plugin:resources|close") return close_resource(args);
  if (auto menus = answer_menu_service(command, args, parent)) return menus;
  if (command.rfind("plugin:window|", 0) == 0 || command.rfind("plugin:webview|", 0) == 0)
    if (auto state = window_state(command.substr(command.find('|') + 1), parent)) return state;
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
