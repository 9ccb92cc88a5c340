// korvani: the server and its web UI in one desktop window (GTK 3 + WebKitGTK).
//
// The start builds the shell's configuration on a thread with a deep stack, starts the shell's
// services (a failure of either ends the program before any window), then runs GTK on the main
// thread; the server's start runs on a thread of its own. The page comes
// from the files compiled into the program through the "korvani" URI scheme and reaches the
// desktop commands through a script message handler; answers and events go back as
// evaluated script.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <unistd.h>

#include "desktop/boot_cover.h"
#include "desktop/close_hook.h"
#include "desktop/commands.h"
#include "desktop/page_services.h"
#include "desktop/page_support.h"
#include "desktop/shell_config.h"
#include "desktop/start_thread.h"
#include "desktop/update_install.h"
#include "desktop/shell_page.h"
#include "server/error.h"
#include "server/logging.h"
#include "server/server.h"
#include "server/static_assets.h"

namespace korvani::desktop {
namespace {
using nlohmann::json;

constexpr const char* kAppId = kAppIdentifier.data();  // a literal: ends in NUL
constexpr const char* kScheme = "korvani";
constexpr const char* kPageOrigin = "korvani://app/";
// The text every failure of the shell's start begins with.
constexpr std::string_view kFatalStart = "error while running Korvani desktop application: ";

struct Shell {
  const ShellConfig* config = nullptr;
  GtkApplication* app = nullptr;
  GtkWindow* window = nullptr;
  WebKitWebView* view = nullptr;
  std::string listen = "0.0.0.0:44000";
  std::string api_origin = "http://127.0.0.1:44000";
};
Shell shell;

std::string_view mime_of(std::string_view path) {
  static const std::pair<std::string_view, std::string_view> types[] = {
      {".html", "text/html"},         {".js", "text/javascript"}, {".css", "text/css"},
      {".svg", "image/svg+xml"},      {".png", "image/png"},      {".ico", "image/x-icon"},
      {".json", "application/json"},  {".woff2", "font/woff2"},   {".woff", "font/woff"},
      {".webmanifest", "application/manifest+json"}, {".txt", "text/plain"}};
  for (const auto& [ext, type] : types)
    if (path.size() >= ext.size() && path.substr(path.size() - ext.size()) == ext) return type;
  return "application/octet-stream";
}

const EmbeddedFile* find_file(std::string_view path) {
  auto found = shell.config->assets.find(path);
  return found == shell.config->assets.end() ? nullptr : &found->second;
}

// Every request of the scheme gets the named embedded file, else the UI's index.html.
void serve_asset(WebKitURISchemeRequest* request, gpointer) {
  std::string_view path = webkit_uri_scheme_request_get_path(request);
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  const EmbeddedFile* file = path.empty() ? nullptr : find_file(path);
  if (!file) file = find_file("index.html");
  if (!file) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no embedded UI");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  GInputStream* stream = g_memory_input_stream_new_from_data(file->content.data(),
                                                             static_cast<gssize>(file->content.size()), nullptr);
  webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(file->content.size()),
                                   std::string(mime_of(file->path)).c_str());
  g_object_unref(stream);
}

void run_script(const std::string& script) {
  if (!shell.view) return;
  webkit_web_view_evaluate_javascript(shell.view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                                      nullptr);
}

void settle(long long id, const CommandAnswer& answer) {
  run_script("window.__korvaniSettle(" + std::to_string(id) + "," + (answer.ok ? "true" : "false") + "," +
             answer.json + (answer.bytes ? ",true" : "") + ");");
}

bool from_own_page() {
  if (!shell.view) return false;
  const char* uri = webkit_web_view_get_uri(shell.view);
  return uri && std::string_view(uri).rfind(kPageOrigin, 0) == 0;
}

void on_print_failed(WebKitPrintOperation*, GError* error, gpointer) {
  log::error(log::kApp, std::string("Printing failed: ") + (error ? error->message : "unknown error"));
}

// The print dialog of the web view; the operation lives until its printing has finished.
std::optional<std::string> print_current_page() {
  if (!shell.view) return std::string("no web view");
  WebKitPrintOperation* op = webkit_print_operation_new(shell.view);
  g_signal_connect(op, "failed", G_CALLBACK(on_print_failed), nullptr);
  g_signal_connect(op, "finished", G_CALLBACK(+[](WebKitPrintOperation* done, gpointer) { g_object_unref(done); }),
                   nullptr);
  // The shell's test program prints without the dialog to a PDF file through GTK's file printer.
  if (const char* to = test_hook("KORVANI_TEST_PRINT_TO")) {
    GtkPrintSettings* settings = gtk_print_settings_new();
    gtk_print_settings_set_printer(settings, "Print to File");
    gtk_print_settings_set(settings, GTK_PRINT_SETTINGS_OUTPUT_FILE_FORMAT, "pdf");
    gchar* uri = g_filename_to_uri(to, nullptr, nullptr);
    gtk_print_settings_set(settings, GTK_PRINT_SETTINGS_OUTPUT_URI, uri);
    g_free(uri);
    webkit_print_operation_set_print_settings(op, settings);
    g_object_unref(settings);
    webkit_print_operation_print(op);
    return std::nullopt;
  }
  if (webkit_print_operation_run_dialog(op, shell.window) == WEBKIT_PRINT_OPERATION_RESPONSE_CANCEL)
    g_object_unref(op);  // nothing will be printed, so no "finished" comes
  return std::nullopt;
}

CommandContext main_context() {
  CommandContext context;
  context.print_page = print_current_page;
  return context;
}

struct PendingAnswer {
  long long id;
  CommandAnswer answer;
};

gboolean deliver_answer(gpointer data) {
  std::unique_ptr<PendingAnswer> pending(static_cast<PendingAnswer*>(data));
  settle(pending->id, pending->answer);
  return G_SOURCE_REMOVE;
}

void on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer) {
  // Only the embedded UI itself, in the main frame (the shim is injected there only), may call.
  if (!from_own_page()) return;
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  char* text = jsc_value_to_json(value, 0);
  json message = json::parse(text ? text : "", nullptr, false);
  g_free(text);
  if (!message.is_object() || !message["id"].is_number_integer() || !message["cmd"].is_string()) return;
  const long long id = message["id"].get<long long>();
  const std::string command = message["cmd"].get<std::string>();
  if (command == kPageDrawnMessage) {
    page_has_drawn(shell.view);
    return;
  }
  const std::string args = message.contains("args") ? message["args"].dump() : "{}";

  if (page_service_blocks(command)) {
    std::thread([id, command, args] {
      auto* pending = new PendingAnswer{id, *answer_page_service(command, args, nullptr)};
      g_idle_add(deliver_answer, pending);
    }).detach();
    return;
  }
  if (auto answer = answer_page_service(command, args, shell.window)) {
    settle(id, *answer);
    return;
  }
  if (command_blocks(command)) {
    std::thread([id, command, args] {
      CommandContext context;  // blocking commands never print
      auto* pending = new PendingAnswer{id, desktop_invoke_handler(command, args, context)};
      g_idle_add(deliver_answer, pending);
    }).detach();
    return;
  }
  settle(id, desktop_invoke_handler(command, args, main_context()));
}

// Navigations of the main window away from the embedded UI go to the system browser.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
    return FALSE;
  auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  std::string uri = webkit_uri_request_get_uri(request);
  const bool main_frame = type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION ||
                          webkit_navigation_action_get_frame_name(action) == nullptr;
  if (uri.rfind(kPageOrigin, 0) == 0 || uri.rfind("about:", 0) == 0 || !main_frame) return FALSE;
  webkit_policy_decision_ignore(decision);
  std::thread([uri] { open_browser(uri, is_wsl_kernel(current_kernel_release())); }).detach();
  return TRUE;
}

class GtkCloseTarget : public CloseTarget {
 public:
  bool emit_install_update() override {
    if (!shell.view || !shell.window) return false;
    run_script("window.korvaniDesktop && window.korvaniDesktop.__emit(" + json(std::string(kInstallUpdateEvent)).dump() +
               ", null);");
    return true;
  }
  // Safe from any thread: the destruction itself runs on the main loop.
  void destroy() override {
    g_idle_add(
        [](gpointer) -> gboolean {
          if (shell.window) gtk_widget_destroy(GTK_WIDGET(shell.window));
          return G_SOURCE_REMOVE;
        },
        nullptr);
  }
};

// The shell's test program takes the watchdog's delay from KORVANI_TEST_WATCHDOG_MS (whole
// milliseconds), so that its test need not wait out the real one; the program keeps its own.
std::chrono::milliseconds watchdog_delay() {
  if (const char* text = test_hook("KORVANI_TEST_WATCHDOG_MS")) {
    char* end = nullptr;
    const long ms = std::strtol(text, &end, 10);
    if (*end == '\0' && ms > 0 && ms <= kWatchdogDelay.count()) return std::chrono::milliseconds(ms);
  }
  return kWatchdogDelay;
}

gboolean on_delete_event(GtkWidget*, GdkEvent*, gpointer) {
  static auto target = std::make_shared<GtkCloseTarget>();
  return on_close_requested(target, update_flags(), watchdog_delay()) ? TRUE : FALSE;
}

// The page's side of the bridge. Bytes cross it as Base64: a Uint8Array or ArrayBuffer among a
// call's arguments goes as Base64 text, and an answer of bytes comes back as a Uint8Array.
std::string shim_script() {
  return "(function(){\n"
         "  if (window.korvaniDesktop) return;\n"
         "  window.__KORVANI_API_ORIGIN__ = " + json(shell.api_origin).dump() + ";\n"
         "  const pending = new Map(); let next = 1; const listeners = new Map();\n"
         "  function toBase64(bytes) {\n"
         "    let text = '';\n"
         "    for (let i = 0; i < bytes.length; i += 0x8000) text += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));\n"
         "    return btoa(text);\n"
         "  }\n"
         "  function fromBase64(text) {\n"
         "    const raw = atob(text); const bytes = new Uint8Array(raw.length);\n"
         "    for (let i = 0; i < raw.length; i++) bytes[i] = raw.charCodeAt(i);\n"
         "    return bytes;\n"
         "  }\n"
         "  function wire(args) {\n"
         "    const out = {};\n"
         "    for (const key of Object.keys(args || {})) {\n"
         "      const v = args[key];\n"
         "      out[key] = v instanceof ArrayBuffer ? toBase64(new Uint8Array(v))\n"
         "        : ArrayBuffer.isView(v) ? toBase64(new Uint8Array(v.buffer, v.byteOffset, v.byteLength)) : v;\n"
         "    }\n"
         "    return out;\n"
         "  }\n"
         "  window.__korvaniSettle = function (id, ok, value, bytes) {\n"
         "    const p = pending.get(id); if (!p) return; pending.delete(id);\n"
         "    if (ok) p.resolve(bytes ? fromBase64(value) : value); else p.reject(value);\n"
         "  };\n"
         "  function invoke(cmd, args) {\n"
         "    return new Promise(function (resolve, reject) {\n"
         "      const id = next++; pending.set(id, { resolve: resolve, reject: reject });\n"
         "      window.webkit.messageHandlers.korvani.postMessage({ id: id, cmd: cmd, args: wire(args) });\n"
         "    });\n"
         "  }\n"
         "  function listen(name, fn) {\n"
         "    if (!listeners.has(name)) listeners.set(name, new Set());\n"
         "    listeners.get(name).add(fn);\n"
         "    return function () { listeners.get(name).delete(fn); };\n"
         "  }\n"
         "  function deliver(name, payload) {\n"
         "    (listeners.get(name) || new Set()).forEach(function (fn) { try { fn({ event: name, payload: payload }); } catch (e) {} });\n"
         "  }\n"
         "  function emit(name, payload) {\n"
         "    return invoke('plugin:event|emit', { event: name, payload: payload === undefined ? null : payload });\n"
         "  }\n"
         "  window.korvaniDesktop = { invoke: invoke, listen: listen, emit: emit, __emit: deliver };\n"
         // The shell's boot cover hides the page until the page has drawn: once the document is
         // parsed, the second animation frame comes after the first has been drawn.
         "  function drawn() {\n"
         "    requestAnimationFrame(function () { requestAnimationFrame(function () {\n"
         "      window.webkit.messageHandlers.korvani.postMessage({ id: 0, cmd: " + json(std::string(kPageDrawnMessage)).dump() + " });\n"
         "    }); });\n"
         "  }\n"
         "  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', drawn, { once: true });\n"
         "  else drawn();\n"
         "})();\n";
}

[[noreturn]] void fatal_start(const std::string& cause) {
  std::fprintf(stderr, "%.*s%s\n", static_cast<int>(kFatalStart.size()), kFatalStart.data(), cause.c_str());
  std::fflush(stdout);
  std::fflush(stderr);
  _exit(1);
}

void setup_app() {
  // The test program's page needs a server only when the test gives it an address.
  if (kShellTestPage && !test_hook("KORVANI_DESKTOP_LISTEN")) return;
  // The server's start never runs on the GTK thread; its failure leaves the boot screen up.
  const std::string listen = shell.listen;
  std::thread([listen] {
    try {
      start_server(ServerOptions{listen});
    } catch (const Error& e) {
      log::error(log::kApp, "Embedded server error: " + e.debug());
    } catch (const std::exception& e) {
      log::error(log::kApp, std::string("Embedded server error: ") + e.what());
    }
  }).detach();
}

void create_main_window(GtkApplication* app) {
  WebKitWebContext* context = webkit_web_context_get_default();
  webkit_web_context_register_uri_scheme(context, kScheme, serve_asset, nullptr, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  g_signal_connect(content, "script-message-received::korvani", G_CALLBACK(on_script_message), nullptr);
  webkit_user_content_manager_register_script_message_handler(content, "korvani");
  WebKitUserScript* shim = webkit_user_script_new(shim_script().c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                  WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, shim);
  webkit_user_script_unref(shim);

  const WindowConfig& layout = shell.config->window;
  GtkWidget* window = gtk_application_window_new(app);
  gtk_widget_set_name(window, layout.label.c_str());
  gtk_window_set_role(GTK_WINDOW(window), layout.label.c_str());
  gtk_window_set_title(GTK_WINDOW(window), layout.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), layout.width, layout.height);
  GdkGeometry minimum{};
  minimum.min_width = layout.min_width;
  minimum.min_height = layout.min_height;
  gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &minimum, GDK_HINT_MIN_SIZE);
  g_signal_connect(window, "delete-event", G_CALLBACK(on_delete_event), nullptr);
  g_signal_connect(window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer) {
                     shell.window = nullptr;
                     shell.view = nullptr;
                   }),
                   nullptr);

  GtkWidget* view = webkit_web_view_new_with_user_content_manager(content);
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
  // The page's menu bar, when it sets one, goes above the view in this box.
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  gtk_box_pack_end(GTK_BOX(box), view, TRUE, TRUE, 0);
  gtk_container_add(GTK_CONTAINER(window), under_boot_cover(box, WEBKIT_WEB_VIEW(view)));
  g_object_set_data(G_OBJECT(window), "korvani-view", view);
  g_object_set_data(G_OBJECT(window), "korvani-box", box);
  shell.window = GTK_WINDOW(window);
  shell.view = WEBKIT_WEB_VIEW(view);
  webkit_web_view_load_uri(shell.view, (std::string(kPageOrigin) + layout.start_page).c_str());
  gtk_widget_show_all(window);
}

// A copy started by a restart waits (up to 20 s) until the copy before it has let go of the
// single-instance name on the session bus: the bus frees it a moment after that copy's end.
void wait_for_free_app_name() {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!bus) return;
  for (int i = 0; i < 200; ++i) {
    GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "NameHasOwner", g_variant_new("(s)", kAppId),
                                                  G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
    gboolean owned = FALSE;
    if (reply) {
      g_variant_get(reply, "(b)", &owned);
      g_variant_unref(reply);
    }
    if (!owned) break;
    g_usleep(100000);
  }
  g_object_unref(bus);
}

// The first activation builds the window and starts the server; every later one comes from
// another copy of the program and brings the window forward.
void on_activate(GtkApplication* app, gpointer) {
  if (shell.window) {
    gtk_widget_show(GTK_WIDGET(shell.window));
    gtk_window_deiconify(shell.window);
    gtk_window_present(shell.window);
    if (shell.view) gtk_widget_grab_focus(GTK_WIDGET(shell.view));
    log::info(log::kApp, "Second instance: main window brought forward");
    return;
  }
  create_main_window(app);
  set_page_event_sink([](std::string name, std::string payload) {
    auto* script = new std::string("window.korvaniDesktop && window.korvaniDesktop.__emit(" + json(name).dump() + "," +
                                   payload + ");");
    g_idle_add(
        [](gpointer data) -> gboolean {
          std::unique_ptr<std::string> text(static_cast<std::string*>(data));
          run_script(*text);
          return G_SOURCE_REMOVE;
        },
        script);
  });
  setup_app();
}

// The configuration is built on a thread of its own with an 8 MiB stack, which the start waits
// for. A failure to build it is reported on standard error with exit status 101.
const ShellConfig* build_config_or_exit() {
  static std::optional<ShellConfig> config;
  std::string failure;
  auto not_started = run_joined_with_stack(kConfigThreadStack, [&] {
    try {
      config = build_shell_config();
    } catch (const std::exception& e) {
      failure = e.what();
    }
  });
  if (not_started) fatal_start(*not_started);
  if (!config) {
    std::fprintf(stderr, "cannot build the shell configuration: %s\n", failure.c_str());
    std::fflush(stderr);
    _exit(101);
  }
  return &*config;
}

// The shell's services start in a fixed order, each with its failure's cause: the window system
// first (GTK's own start would end the program with its own message), then the single-instance
// service, whose hand-over to a running copy ends this one before the others start; the
// updater, process and dialog services need nothing of their own; the file-system service
// needs the application's data folder.
void start_services_or_exit(GtkApplication* app) {
  if (!gtk_init_check(nullptr, nullptr)) {
    const char* display = g_getenv("DISPLAY");
    fatal_start(std::string("cannot open the display ") + (display && *display ? display : "(DISPLAY is not set)"));
  }
  GError* error = nullptr;
  if (!g_application_register(G_APPLICATION(app), nullptr, &error)) {
    std::string cause = std::string("the single-instance service cannot start: ") + (error ? error->message : "unknown error");
    if (error) g_error_free(error);
    fatal_start(cause);
  }
  if (g_application_get_is_remote(G_APPLICATION(app))) return;
  if (program_path().empty()) fatal_start("the process service cannot read the program's own path");
  const std::filesystem::path data = page::local_data_folder();
  std::error_code ec;
  std::filesystem::create_directories(data, ec);
  if (ec || !std::filesystem::is_directory(data, ec))
    fatal_start("the file-system service cannot make its folder " + data.string() + ": " +
                (ec ? ec.message() : std::string("not a folder")));
}

}  // namespace
}  // namespace korvani::desktop

int main(int argc, char** argv) {
  using namespace korvani::desktop;
  std::signal(SIGPIPE, SIG_IGN);
  korvani::log::set_output(korvani::log::Output::standard_output);
  korvani::log::init_from_env();
  program_path();  // read while the running file still has its name (an update replaces it)
  // The test program's server listens where its test says (the page follows); the program
  // itself always on port 44000.
  if (const char* listen = test_hook("KORVANI_DESKTOP_LISTEN")) {
    shell.listen = listen;
    std::string_view l(listen);
    shell.api_origin = "http://127.0.0.1:" + std::string(l.substr(l.rfind(':') + 1));
  }
  if (const char* restarted = std::getenv(std::string(kRestartedVariable).c_str()); restarted && *restarted) {
    ::unsetenv(std::string(kRestartedVariable).c_str());
    wait_for_free_app_name();
  }
  GtkApplication* app = gtk_application_new(kAppId, G_APPLICATION_DEFAULT_FLAGS);
  shell.app = app;
  g_signal_connect(app, "activate", G_CALLBACK(on_activate), nullptr);
  shell.config = build_config_or_exit();
  set_update_config(*shell.config);
  start_services_or_exit(app);
  (void)argc;
  char* no_args[] = {argv[0], nullptr};
  int status = g_application_run(G_APPLICATION(app), 1, no_args);
  // No clean-up at exit: the server keeps its threads to the end, and the next start tidies up.
  std::fflush(stdout);
  std::fflush(stderr);
  _exit(status);
}
