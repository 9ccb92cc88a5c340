// What the shell's page services share: their answers, the readers of their arguments, the
// page's images, the one series of resource handles and the events to the page. Used on the
// main thread only, except `send_event`.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <nlohmann/json.hpp>

#include "desktop/commands.h"

typedef struct _GdkPixbuf GdkPixbuf;
typedef struct _GtkWindow GtkWindow;
typedef struct _GtkWidget GtkWidget;

namespace korvani::desktop::page {

CommandAnswer ok(const nlohmann::json& v);
CommandAnswer fail(const std::string& text);

std::string text_arg(const nlohmann::json& args, const char* name);
bool flag_arg(const nlohmann::json& args, const char* name);
// Bytes of the page's: Base64 text or an array of byte values; nothing with `error` set.
std::optional<std::string> bytes_arg(const nlohmann::json& args, const char* name, std::string& error);
// The handle `name` among the arguments, if it is a whole number.
std::optional<long long> rid_arg(const nlohmann::json& args, const char* name = "rid");

// Every resource handle the page is given (images, menus, the tray) comes from this one series.
long long next_resource_id();
// The page's image by handle, or nullptr.
GdkPixbuf* image_by_rid(long long rid);
// An image from encoded bytes (PNG, JPEG, ICO …): a new reference, or nullptr with `error` set.
GdkPixbuf* decode_image(std::string_view data, std::string& error);

// The application's local-data folder, the one folder of the page's files.
std::filesystem::path local_data_folder();

// The web view inside the window, and the box that holds it (the window's menu bar goes there).
GtkWidget* window_view(GtkWindow* window);
GtkWidget* window_box(GtkWindow* window);

// An event to every listener of the page (name, JSON payload); callable from any thread.
void send_event(std::string name, std::string payload_json);

}  // namespace korvani::desktop::page
