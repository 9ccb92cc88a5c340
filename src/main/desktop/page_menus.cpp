#include "desktop/page_menus.h"

#include <gtk/gtk.h>
#ifdef KORVANI_HAVE_APPINDICATOR
#include <libayatana-appindicator/app-indicator.h>
#endif

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <vector>

#include "desktop/page_support.h"
#include "desktop/shell_page.h"

namespace korvani::desktop {
// Inside the namespace of the helpers the page services share, which it calls by their names.
namespace page {
namespace {
using nlohmann::json;

// Bounds on what one menu may hold: a page's menus are small, and each change rebuilds them.
constexpr std::size_t kMenuItemsMost = 1000;
constexpr int kMenuDepthMost = 8;
constexpr std::size_t kMenuTextMost = 200;

// One item as the page described it; the GTK widgets are views of these, built again after a
// change, so that one menu may be the menu bar, a context menu and the tray's menu at once.
struct MenuEntry {
  std::string id;
  std::string text;
  bool separator = false;
  bool enabled = true;
  std::optional<bool> checked;  // set for a check item
  std::string accelerator;      // in GTK's form ("<Primary>s"), or empty
  bool submenu = false;
  std::vector<MenuEntry> items;
};

struct PageMenu {
  std::vector<MenuEntry> items;
  GtkWidget* bar = nullptr;    // the window's menu bar built from it
  GtkWindow* bar_window = nullptr;
  GtkWidget* popup = nullptr;  // the last context menu shown from it
};

std::map<long long, PageMenu>& menus() {
  static std::map<long long, PageMenu> table;
  return table;
}

PageMenu* menu_by_rid(const json& args, const char* name = "rid") {
  auto rid = rid_arg(args, name);
  if (!rid) return nullptr;
  auto found = menus().find(*rid);
  return found == menus().end() ? nullptr : &found->second;
}

// "Ctrl+Shift+S" and GTK's own "<Primary><Shift>s" both; nothing when GTK reads no key in it.
std::optional<std::string> gtk_accelerator(const std::string& text) {
  std::string form;
  if (text.find('<') != std::string::npos) {
    form = text;
  } else {
    static const std::pair<std::string_view, std::string_view> modifiers[] = {
        {"ctrl", "<Primary>"},  {"control", "<Primary>"}, {"cmdorctrl", "<Primary>"}, {"commandorcontrol", "<Primary>"},
        {"shift", "<Shift>"},   {"alt", "<Alt>"},         {"super", "<Super>"},       {"meta", "<Meta>"}};
    std::size_t start = 0;
    for (std::size_t plus; (plus = text.find('+', start)) != std::string::npos && plus + 1 < text.size(); start = plus + 1) {
      std::string part = text.substr(start, plus - start);
      for (auto& c : part) c = static_cast<char>(g_ascii_tolower(c));
      auto found = std::find_if(std::begin(modifiers), std::end(modifiers), [&](const auto& m) { return m.first == part; });
      if (found == std::end(modifiers)) return std::nullopt;
      form += found->second;
    }
    std::string key = text.substr(start);
    if (key.size() == 1) key[0] = static_cast<char>(g_ascii_tolower(key[0]));
    form += key;
  }
  guint key = 0;
  GdkModifierType mods{};
  gtk_accelerator_parse(form.c_str(), &key, &mods);
  if (key == 0) return std::nullopt;
  gchar* name = gtk_accelerator_name(key, mods);
  std::string normal = name;
  g_free(name);
  return normal;
}

void collect_ids(const std::vector<MenuEntry>& items, std::set<std::string>& ids, std::size_t& count) {
  for (const auto& e : items) {
    ++count;
    if (!e.id.empty()) ids.insert(e.id);
    collect_ids(e.items, ids, count);
  }
}

// Reads a list of items of the page's; `ids` holds the ids the menu has already, which the new
// ones may not repeat (an event names its item by id).
bool read_entries(const json& list, int depth, std::set<std::string>& ids, std::size_t& count,
                  std::vector<MenuEntry>& out, std::string& error) {
  if (!list.is_array()) {
    error = "Các mục của menu (items) phải là một danh sách";
    return false;
  }
  if (depth > kMenuDepthMost) {
    error = "Menu lồng quá " + std::to_string(kMenuDepthMost) + " cấp";
    return false;
  }
  for (const auto& item : list) {
    if (++count > kMenuItemsMost) {
      error = "Một menu có nhiều nhất " + std::to_string(kMenuItemsMost) + " mục";
      return false;
    }
    if (!item.is_object()) {
      error = "Mỗi mục của menu phải là một đối tượng";
      return false;
    }
    MenuEntry e;
    e.separator = flag_arg(item, "separator");
    e.id = text_arg(item, "id");
    if (!e.separator) {
      if (e.id.empty() || e.id.size() > kMenuTextMost) {
        error = "Mỗi mục của menu cần mã (id) từ 1 đến " + std::to_string(kMenuTextMost) + " ký tự";
        return false;
      }
      e.text = text_arg(item, "text");
      if (e.text.empty() || e.text.size() > kMenuTextMost || !g_utf8_validate(e.text.data(), static_cast<gssize>(e.text.size()), nullptr)) {
        error = "Mục " + e.id + ": cần tên (text) từ 1 đến " + std::to_string(kMenuTextMost) + " ký tự";
        return false;
      }
      if (auto enabled = item.find("enabled"); enabled != item.end()) {
        if (!enabled->is_boolean()) {
          error = "Mục " + e.id + ": enabled phải là true hoặc false";
          return false;
        }
        e.enabled = enabled->get<bool>();
      }
      if (auto checked = item.find("checked"); checked != item.end() && !checked->is_null()) {
        if (!checked->is_boolean()) {
          error = "Mục " + e.id + ": checked phải là true hoặc false";
          return false;
        }
        e.checked = checked->get<bool>();
      }
      if (auto accel = text_arg(item, "accelerator"); !accel.empty()) {
        auto form = gtk_accelerator(accel);
        if (!form) {
          error = "Mục " + e.id + ": phím tắt không hợp lệ: " + accel;
          return false;
        }
        e.accelerator = *form;
      }
      if (auto sub = item.find("items"); sub != item.end()) {
        if (e.checked) {
          error = "Mục " + e.id + ": một mục có menu con không thể là mục đánh dấu";
          return false;
        }
        e.submenu = true;
        if (!read_entries(*sub, depth + 1, ids, count, e.items, error)) return false;
      }
    }
    if (!e.id.empty() && !ids.insert(e.id).second) {
      error = "Mã mục bị trùng trong menu: " + e.id;
      return false;
    }
    out.push_back(std::move(e));
  }
  return true;
}

// The item with this id, with the list that holds it.
std::pair<std::vector<MenuEntry>*, std::size_t> find_entry(std::vector<MenuEntry>& items, const std::string& id) {
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (items[i].id == id) return {&items, i};
    if (auto inner = find_entry(items[i].items, id); inner.first) return inner;
  }
  return {nullptr, 0};
}

json entries_json(const std::vector<MenuEntry>& items) {
  json out = json::array();
  for (const auto& e : items) {
    json j = json::object();
    if (e.separator) j["separator"] = true;
    if (!e.id.empty()) j["id"] = e.id;
    if (!e.separator) {
      j["text"] = e.text;
      j["enabled"] = e.enabled;
      if (e.checked) j["checked"] = *e.checked;
      if (!e.accelerator.empty()) j["accelerator"] = e.accelerator;
      if (e.submenu) j["items"] = entries_json(e.items);
    }
    out.push_back(std::move(j));
  }
  return out;
}

void schedule_refresh(long long rid);

// What a chosen item tells the page.
struct Pick {
  long long menu;
  std::string id;
  long long tray;  // 0 unless the item is in the tray's menu
};

void on_item_activate(GtkMenuItem* item, gpointer data) {
  const auto* pick = static_cast<const Pick*>(data);
  json payload{{"menu", pick->menu}, {"id", pick->id}};
  if (GTK_IS_CHECK_MENU_ITEM(item)) {
    const bool active = gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(item));
    payload["checked"] = active;
    if (auto found = menus().find(pick->menu); found != menus().end()) {
      if (auto [list, i] = find_entry(found->second.items, pick->id); list) (*list)[i].checked = active;
      schedule_refresh(pick->menu);  // its other views show the new state
    }
  }
  if (pick->tray) payload["tray"] = pick->tray;
  send_event(std::string(kMenuEvent), payload.dump());
}

// Builds the widgets of `items` into `shell`. With `accels` (the window's menu bar) the
// accelerators work; elsewhere they are only shown beside the text.
void fill_menu(GtkMenuShell* shell, const std::vector<MenuEntry>& items, long long menu, long long tray,
               GtkAccelGroup* accels) {
  for (const auto& e : items) {
    GtkWidget* w = nullptr;
    if (e.separator) {
      w = gtk_separator_menu_item_new();
    } else {
      w = e.checked ? gtk_check_menu_item_new_with_label(e.text.c_str()) : gtk_menu_item_new_with_label(e.text.c_str());
      // Before the handler is connected: setting the state emits "activate".
      if (e.checked) gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(w), *e.checked);
      gtk_widget_set_sensitive(w, e.enabled);
      g_object_set_data_full(G_OBJECT(w), "korvani-item", g_strdup(e.id.c_str()), g_free);
      if (e.submenu) {
        GtkWidget* sub = gtk_menu_new();
        if (accels) gtk_menu_set_accel_group(GTK_MENU(sub), accels);
        fill_menu(GTK_MENU_SHELL(sub), e.items, menu, tray, accels);
        gtk_menu_item_set_submenu(GTK_MENU_ITEM(w), sub);
      } else {
        if (!e.accelerator.empty()) {
          guint key = 0;
          GdkModifierType mods{};
          gtk_accelerator_parse(e.accelerator.c_str(), &key, &mods);
          if (accels) {
            gtk_widget_add_accelerator(w, "activate", accels, key, mods, GTK_ACCEL_VISIBLE);
          } else if (GtkWidget* label = gtk_bin_get_child(GTK_BIN(w)); GTK_IS_ACCEL_LABEL(label)) {
            gtk_accel_label_set_accel(GTK_ACCEL_LABEL(label), key, mods);
          }
        }
        g_signal_connect_data(w, "activate", G_CALLBACK(on_item_activate), new Pick{menu, e.id, tray},
                              [](gpointer data, GClosure*) { delete static_cast<Pick*>(data); }, GConnectFlags{});
      }
    }
    gtk_menu_shell_append(shell, w);
  }
}

// The shell's test program stands the user's click on the items it names in
// KORVANI_TEST_MENU_PICK (ids, comma-separated) in: each is chosen once, as soon as a menu
// that holds it is on the screen.
void find_test_picks(GtkWidget* shell, std::set<std::string>& wanted, std::vector<GtkWidget*>& out) {
  GList* children = gtk_container_get_children(GTK_CONTAINER(shell));
  for (GList* c = children; c; c = c->next) {
    auto* item = GTK_WIDGET(c->data);
    const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "korvani-item"));
    if (id && wanted.erase(id)) out.push_back(item);
    if (GTK_IS_MENU_ITEM(item))
      if (GtkWidget* sub = gtk_menu_item_get_submenu(GTK_MENU_ITEM(item))) find_test_picks(sub, wanted, out);
  }
  g_list_free(children);
}

std::set<std::string>& test_picks_left() {
  static std::set<std::string> left = [] {
    std::set<std::string> ids;
    if (const char* hook = test_hook("KORVANI_TEST_MENU_PICK")) {
      std::string text = hook;
      for (std::size_t start = 0; start <= text.size();) {
        std::size_t comma = text.find(',', start);
        if (comma == std::string::npos) comma = text.size();
        if (comma > start) ids.insert(text.substr(start, comma - start));
        start = comma + 1;
      }
    }
    return ids;
  }();
  return left;
}

void pick_for_test_when_shown(GtkWidget* shell) {
  if (test_picks_left().empty()) return;
  g_signal_connect(shell, "map", G_CALLBACK(+[](GtkWidget* shown, gpointer) {
                     g_idle_add(
                         [](gpointer data) -> gboolean {
                           auto* widget = GTK_WIDGET(data);
                           std::vector<GtkWidget*> items;
                           find_test_picks(widget, test_picks_left(), items);
                           for (GtkWidget* item : items)
                             gtk_menu_shell_activate_item(GTK_MENU_SHELL(gtk_widget_get_parent(item)), item, TRUE);
                           g_object_unref(widget);
                           return G_SOURCE_REMOVE;
                         },
                         g_object_ref(shown));
                   }),
                   nullptr);
}

// Clears the field that points at a widget once GTK destroys it (with its window, say).
void forget_on_destroy(GtkWidget* widget, GtkWidget** field) {
  g_signal_connect(widget, "destroy", G_CALLBACK(+[](GtkWidget* gone, gpointer data) {
                     auto** slot = static_cast<GtkWidget**>(data);
                     if (*slot == gone) *slot = nullptr;
                   }),
                   field);
}

GtkAccelGroup* window_accels(GtkWindow* window) {
  auto* accels = static_cast<GtkAccelGroup*>(g_object_get_data(G_OBJECT(window), "korvani-accels"));
  if (!accels) {
    accels = gtk_accel_group_new();
    gtk_window_add_accel_group(window, accels);
    g_object_set_data_full(G_OBJECT(window), "korvani-accels", accels, g_object_unref);
  }
  return accels;
}

void remove_bar(PageMenu& menu) {
  if (menu.bar) gtk_widget_destroy(menu.bar);
  menu.bar = nullptr;
  menu.bar_window = nullptr;
}

// The menu as the window's one menu bar, above the page.
std::optional<std::string> show_as_bar(long long rid, PageMenu& menu, GtkWindow* window) {
  GtkWidget* box = window_box(window);
  if (!box) return std::string("Không có cửa sổ để đặt thanh menu");
  for (auto& [other_rid, other] : menus())
    if (other.bar && other.bar_window == window) remove_bar(other);
  GtkWidget* bar = gtk_menu_bar_new();
  fill_menu(GTK_MENU_SHELL(bar), menu.items, rid, 0, window_accels(window));
  gtk_box_pack_start(GTK_BOX(box), bar, FALSE, FALSE, 0);
  gtk_box_reorder_child(GTK_BOX(box), bar, 0);
  menu.bar = bar;
  menu.bar_window = window;
  forget_on_destroy(bar, &menu.bar);
  pick_for_test_when_shown(bar);
  gtk_widget_show_all(bar);
  return std::nullopt;
}

// A context menu at a point of the page (its CSS pixels, from the view's top left), or at the
// pointer when the page gives none.
CommandAnswer popup(long long rid, PageMenu& menu, const json& args, GtkWindow* window) {
  GtkWidget* view = window_view(window);
  if (!view || !gtk_widget_get_realized(view)) return fail("Không có cửa sổ để hiện menu");
  auto x = args.find("x"), y = args.find("y");
  const bool at_point = x != args.end() && y != args.end();
  if (at_point && (!x->is_number() || !y->is_number() || x->get<double>() < 0 || y->get<double>() < 0 ||
                   x->get<double>() > 100000 || y->get<double>() > 100000))
    return fail("Vị trí của menu (x, y) phải là số từ 0 đến 100000");
  if (menu.popup) gtk_widget_destroy(menu.popup);
  GtkWidget* shown = gtk_menu_new();
  fill_menu(GTK_MENU_SHELL(shown), menu.items, rid, 0, nullptr);
  gtk_menu_attach_to_widget(GTK_MENU(shown), view, nullptr);
  menu.popup = shown;
  forget_on_destroy(shown, &menu.popup);
  pick_for_test_when_shown(shown);
  gtk_widget_show_all(shown);
  if (at_point) {
    GtkWidget* top = gtk_widget_get_toplevel(view);
    int tx = 0, ty = 0;
    gtk_widget_translate_coordinates(view, top, static_cast<int>(x->get<double>()), static_cast<int>(y->get<double>()), &tx, &ty);
    GdkRectangle at{tx, ty, 1, 1};
    gtk_menu_popup_at_rect(GTK_MENU(shown), gtk_widget_get_window(top), &at, GDK_GRAVITY_NORTH_WEST,
                           GDK_GRAVITY_NORTH_WEST, nullptr);
  } else {
    gtk_menu_popup_at_pointer(GTK_MENU(shown), nullptr);
  }
  return ok(nullptr);
}

// ---- the tray icon ----

#ifdef KORVANI_HAVE_APPINDICATOR
struct PageTray {
  long long rid = 0;
  AppIndicator* indicator = nullptr;
  long long menu = 0;           // the page's menu shown from it, or 0
  GtkWidget* gtk_menu = nullptr;
  std::string title = "Korvani";
  std::string icon_file;        // the icon, written where the indicator host can read it
  std::string tooltip;
  int icons_written = 0;
};
std::optional<PageTray> tray;

// The indicator host's watcher on the session bus; without it no panel would show the icon.
bool indicator_host_running() {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!bus) return false;
  GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                                "NameHasOwner", g_variant_new("(s)", "org.kde.StatusNotifierWatcher"),
                                                G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
  gboolean owned = FALSE;
  if (reply) {
    g_variant_get(reply, "(b)", &owned);
    g_variant_unref(reply);
  }
  g_object_unref(bus);
  return owned;
}

void drop_widget(GtkWidget*& widget) {
  if (!widget) return;
  gtk_widget_destroy(widget);
  g_object_unref(widget);
  widget = nullptr;
}

// The tray's menu. Its first item, named by the tray's title, stands for a click on the icon:
// the indicator protocol's secondary activation (a middle click on most panels) activates it,
// and on panels whose click opens the menu it is the click. The page's items follow. The
// menu is kept by a reference of ours: the indicator drops its own when it goes.
void rebuild_tray_menu() {
  GtkWidget* built = gtk_menu_new();
  g_object_ref_sink(built);
  GtkWidget* click = gtk_menu_item_new_with_label(tray->title.c_str());
  g_signal_connect(click, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer) {
                     if (tray) send_event(std::string(kTrayEvent), json{{"tray", tray->rid}, {"type", "click"}}.dump());
                   }),
                   nullptr);
  gtk_menu_shell_append(GTK_MENU_SHELL(built), click);
  if (auto found = menus().find(tray->menu); tray->menu && found != menus().end() && !found->second.items.empty()) {
    gtk_menu_shell_append(GTK_MENU_SHELL(built), gtk_separator_menu_item_new());
    fill_menu(GTK_MENU_SHELL(built), found->second.items, tray->menu, tray->rid, nullptr);
  }
  gtk_widget_show_all(built);
  // The indicator lets go of the old menu's click item before that item goes.
  app_indicator_set_secondary_activate_target(tray->indicator, nullptr);
  app_indicator_set_menu(tray->indicator, GTK_MENU(built));
  app_indicator_set_secondary_activate_target(tray->indicator, click);
  drop_widget(tray->gtk_menu);
  tray->gtk_menu = built;
}

std::filesystem::path tray_icon_dir() {
  return std::filesystem::path(g_get_user_runtime_dir()) / std::string(kAppIdentifier);
}

void remove_tray_icon_file() {
  std::error_code ec;
  if (!tray->icon_file.empty()) std::filesystem::remove(tray->icon_file, ec);
  tray->icon_file.clear();
}

// The icon from an image handle or from encoded bytes, written as PNG under a new name each
// time (panels keep what they read under a name).
std::optional<std::string> set_tray_icon(const json& args) {
  auto icon = args.find("icon");
  GdkPixbuf* image = nullptr;
  std::string error;
  if (icon->is_number_integer()) {
    image = image_by_rid(icon->get<long long>());
    if (!image) return std::string("Không có ảnh với mã (icon) này");
    g_object_ref(image);
  } else {
    auto bytes = bytes_arg(args, "icon", error);
    if (!bytes) return error;
    image = decode_image(*bytes, error);
    if (!image) return error;
  }
  const auto dir = tray_icon_dir();
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  std::filesystem::permissions(dir, std::filesystem::perms::owner_all, ec);
  const std::string file =
      (dir / ("tray-" + std::to_string(tray->rid) + "-" + std::to_string(++tray->icons_written) + ".png")).string();
  GError* saved = nullptr;
  const bool written = gdk_pixbuf_save(image, file.c_str(), "png", &saved, nullptr);
  g_object_unref(image);
  if (!written) {
    std::string why = "Không ghi được ảnh của biểu tượng khay" + (saved ? std::string(": ") + saved->message : "");
    if (saved) g_error_free(saved);
    return why;
  }
  app_indicator_set_icon_full(tray->indicator, file.c_str(), tray->tooltip.c_str());
  remove_tray_icon_file();
  tray->icon_file = file;
  return std::nullopt;
}

// Each option the call gives: icon, tooltip (the icon's description: the indicator protocol
// has no tooltip of its own), title, menu (a handle, or null for none) and visible.
std::optional<std::string> apply_tray_options(const json& args) {
  if (auto menu = args.find("menu"); menu != args.end()) {
    if (menu->is_null()) {
      tray->menu = 0;
    } else if (!menu_by_rid(args, "menu")) {
      return std::string("Không có menu với mã (menu) này");
    } else {
      tray->menu = menu->get<long long>();
    }
    rebuild_tray_menu();
  }
  if (args.contains("tooltip")) {
    if (!args["tooltip"].is_string()) return std::string("tooltip phải là chuỗi");
    tray->tooltip = args["tooltip"].get<std::string>();
    if (!args.contains("icon"))
      app_indicator_set_icon_full(tray->indicator, app_indicator_get_icon(tray->indicator), tray->tooltip.c_str());
  }
  if (args.contains("icon"))
    if (auto failed = set_tray_icon(args)) return failed;
  if (args.contains("title")) {
    if (!args["title"].is_string() || args["title"].get_ref<const std::string&>().empty())
      return std::string("title phải là chuỗi không rỗng");
    tray->title = args["title"].get<std::string>();
    app_indicator_set_title(tray->indicator, tray->title.c_str());
    rebuild_tray_menu();
  }
  if (args.contains("visible")) {
    if (!args["visible"].is_boolean()) return std::string("visible phải là true hoặc false");
    app_indicator_set_status(tray->indicator, args["visible"].get<bool>() ? APP_INDICATOR_STATUS_ACTIVE
                                                                          : APP_INDICATOR_STATUS_PASSIVE);
  }
  return std::nullopt;
}

void close_tray() {
  app_indicator_set_status(tray->indicator, APP_INDICATOR_STATUS_PASSIVE);
  g_object_unref(tray->indicator);
  drop_widget(tray->gtk_menu);
  remove_tray_icon_file();
  tray.reset();
}

CommandAnswer tray_new(const json& args) {
  if (tray) return fail("Ứng dụng đã có một biểu tượng khay (mã " + std::to_string(tray->rid) + ")");
  if (!indicator_host_running())
    return fail("Không tạo được biểu tượng khay: phiên làm việc này không có khay hệ thống "
                "(không có dịch vụ org.kde.StatusNotifierWatcher trên D-Bus)");
  const std::string id = std::string(kAppIdentifier) + "-tray";
  tray.emplace();
  tray->rid = next_resource_id();
  tray->indicator = app_indicator_new(id.c_str(), "application-x-executable", APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  rebuild_tray_menu();
  json options = args;
  if (!options.contains("visible")) options["visible"] = true;
  if (auto failed = apply_tray_options(options)) {
    close_tray();
    return fail(*failed);
  }
  return ok(tray->rid);
}

CommandAnswer tray_service(std::string_view what, const json& args) {
  if (what == "new") return tray_new(args);
  static constexpr std::pair<std::string_view, const char*> kSetters[] = {
      {"set_icon", "icon"}, {"set_tooltip", "tooltip"}, {"set_title", "title"}, {"set_menu", "menu"}, {"set_visible", "visible"}};
  auto setter = std::find_if(std::begin(kSetters), std::end(kSetters), [&](const auto& s) { return s.first == what; });
  if (setter == std::end(kSetters)) return fail("command plugin:tray|" + std::string(what) + " not found");
  if (!tray || rid_arg(args) != tray->rid) return fail("Không có biểu tượng khay với mã (rid) này");
  if (!args.contains(setter->second)) return fail(std::string("Thiếu ") + setter->second);
  json option{{setter->second, args[setter->second]}};
  auto failed = apply_tray_options(option);
  return failed ? fail(*failed) : ok(nullptr);
}

bool tray_uses(long long menu) { return tray && tray->menu == menu; }
#else
CommandAnswer tray_service(std::string_view what, const json&) {
  if (what == "new") return fail("Bản dựng này không có biểu tượng khay (thiếu thư viện libayatana-appindicator3)");
  return fail("Không có biểu tượng khay với mã (rid) này");
}
bool tray_uses(long long) { return false; }
void rebuild_tray_menu() {}
#endif

// ---- changes ----

std::set<long long>& refresh_due() {
  static std::set<long long> due;
  return due;
}

// Every view of a changed menu is built again on the main loop's next turn, never inside the
// signal of one of the widgets it replaces.
void schedule_refresh(long long rid) {
  if (!refresh_due().insert(rid).second || refresh_due().size() > 1) return;
  g_idle_add(
      [](gpointer) -> gboolean {
        auto due = std::move(refresh_due());
        refresh_due().clear();
        for (long long rid : due) {
          auto found = menus().find(rid);
          if (found == menus().end()) continue;
          if (found->second.bar) show_as_bar(rid, found->second, found->second.bar_window);
          if (tray_uses(rid)) rebuild_tray_menu();
        }
        return G_SOURCE_REMOVE;
      },
      nullptr);
}

CommandAnswer menu_new(const json& args) {
  std::set<std::string> ids;
  std::size_t count = 0;
  std::string error;
  PageMenu menu;
  auto items = args.find("items");
  if (items != args.end() && !read_entries(*items, 1, ids, count, menu.items, error)) return fail(error);
  const long long rid = next_resource_id();
  menus().emplace(rid, std::move(menu));
  return ok(rid);
}

// New items at the end of the menu, or of the submenu of the item `parent`.
CommandAnswer menu_append(long long rid, PageMenu& menu, const json& args) {
  std::set<std::string> ids;
  std::size_t count = 0;
  collect_ids(menu.items, ids, count);
  std::vector<MenuEntry>* into = &menu.items;
  if (auto parent = text_arg(args, "parent"); !parent.empty()) {
    auto [list, i] = find_entry(menu.items, parent);
    if (!list || !(*list)[i].submenu) return fail("Không có mục có menu con với mã " + parent);
    into = &(*list)[i].items;
  }
  std::vector<MenuEntry> added;
  std::string error;
  auto items = args.find("items");
  if (items == args.end()) return fail("Thiếu các mục (items)");
  if (!read_entries(*items, 1, ids, count, added, error)) return fail(error);
  for (auto& e : added) into->push_back(std::move(e));
  schedule_refresh(rid);
  return ok(nullptr);
}

// Changes the text, enabled, checked or accelerator of the item `id`.
CommandAnswer menu_set(long long rid, PageMenu& menu, const json& args) {
  const std::string id = text_arg(args, "id");
  auto [list, i] = find_entry(menu.items, id);
  if (!list || (*list)[i].separator) return fail("Không có mục với mã " + id);
  // The item read again as it would be with the changes, so one rule checks both.
  json changed = entries_json({(*list)[i]})[0];
  for (const char* key : {"text", "enabled", "checked", "accelerator"})
    if (args.contains(key)) changed[key] = args[key];
  if (args.contains("checked") && !(*list)[i].checked) return fail("Mục " + id + " không phải mục đánh dấu");
  std::set<std::string> ids;
  std::size_t count = 0;
  std::vector<MenuEntry> read;
  std::string error;
  if (!read_entries(json::array({changed}), 1, ids, count, read, error)) return fail(error);
  (*list)[i] = std::move(read[0]);
  schedule_refresh(rid);
  return ok(nullptr);
}

CommandAnswer menu_remove(long long rid, PageMenu& menu, const json& args) {
  const std::string id = text_arg(args, "id");
  auto [list, i] = find_entry(menu.items, id);
  if (!list) return fail("Không có mục với mã " + id);
  list->erase(list->begin() + static_cast<std::ptrdiff_t>(i));
  schedule_refresh(rid);
  return ok(nullptr);
}

CommandAnswer menu_service(std::string_view what, const json& args, GtkWindow* window) {
  if (what == "new") return menu_new(args);
  static constexpr std::string_view kKnown[] = {"append", "set", "remove", "items", "set_as_window_menu", "popup"};
  if (std::find(std::begin(kKnown), std::end(kKnown), what) == std::end(kKnown))
    return fail("command plugin:menu|" + std::string(what) + " not found");
  PageMenu* menu = menu_by_rid(args);
  if (!menu) return fail("Không có menu với mã (rid) này");
  const long long rid = *rid_arg(args);
  if (what == "append") return menu_append(rid, *menu, args);
  if (what == "set") return menu_set(rid, *menu, args);
  if (what == "remove") return menu_remove(rid, *menu, args);
  if (what == "items") return ok(entries_json(menu->items));
  if (what == "set_as_window_menu") {
    auto failed = show_as_bar(rid, *menu, window);
    return failed ? fail(*failed) : ok(nullptr);
  }
  return popup(rid, *menu, args, window);
}

std::optional<CommandAnswer> menu_or_tray_service(std::string_view command, const json& args, GtkWindow* window) {
  if (command.rfind("plugin:menu|", 0) == 0) return menu_service(command.substr(command.find('|') + 1), args, window);
  if (command.rfind("plugin:tray|", 0) == 0) return tray_service(command.substr(command.find('|') + 1), args);
  return std::nullopt;
}

bool close_menu_or_tray(long long rid) {
#ifdef KORVANI_HAVE_APPINDICATOR
  if (tray && tray->rid == rid) {
    close_tray();
    return true;
  }
#endif
  auto found = menus().find(rid);
  if (found == menus().end()) return false;
  remove_bar(found->second);
  if (found->second.popup) gtk_widget_destroy(found->second.popup);
  menus().erase(found);
  if (tray_uses(rid)) {
#ifdef KORVANI_HAVE_APPINDICATOR
    tray->menu = 0;
#endif
    rebuild_tray_menu();
  }
  return true;
}

}  // namespace
}  // namespace page

std::optional<CommandAnswer> answer_menu_service(std::string_view command, const nlohmann::json& args,
                                                 GtkWindow* window) {
  return page::menu_or_tray_service(command, args, window);
}

bool close_menu_resource(long long rid) { return page::close_menu_or_tray(rid); }

}  // namespace korvani::desktop
