#include "desktop/boot_cover.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <utility>

#include "server/logging.h"

namespace korvani::desktop {
namespace {

// The longest the cover stays when the page never says it has drawn (a page that fails in its
// script, a web process that never comes up): the page is then shown as it is. A first start
// of two loaded cores brings the web process up and draws the page in seconds, never near this.
constexpr guint kCoverLimitSeconds = 60;
// How often, once the page has said it has drawn, the window looks whether the page's frame has
// come to it (a look is a few milliseconds of drawing the view off screen). The web view may
// have no frame of the page to draw yet when the page says so: the frame follows within a look
// or two, seconds on two cores loaded three times over. Where a look never sees it, the cover
// goes kDrawnSeenLimitMs after the page said it had drawn, so that a window whose view cannot
// be drawn off screen is not held on the cover for long.
constexpr guint kDrawnCheckMs = 40;
constexpr gint64 kDrawnSeenLimitMs = 10000;
// The boot screen's background (web/src/style.css): what the web view shows of itself before
// its page has drawn anything.
constexpr GdkRGBA kBootBackground{0xf8 / 255.0, 0xfa / 255.0, 0xfc / 255.0, 1.0};
constexpr const char* kCoverKey = "korvani-boot-cover";

// The colours and sizes of the page's boot screen (web/src/style.css).
constexpr const char* kCoverCss =
    "#boot-cover { background-color: #f8fafc; }"
    "#boot-cover #boot-cover-title { color: #0f766e; font-weight: bold; font-size: 24pt; }"
    "#boot-cover label { font-size: 12pt; }"
    "#boot-cover-percent { color: #334155; }"
    "#boot-cover-label { color: #475569; }"
    "#boot-cover progressbar trough { min-height: 10px; min-width: 480px; border: none; border-radius: 5px; "
    "background-color: #e2e8f0; }"
    "#boot-cover progressbar progress { min-height: 10px; border: none; border-radius: 5px; background-color: "
    "#0f766e; }";

GtkWidget* named(GtkWidget* widget, const char* name) {
  gtk_widget_set_name(widget, name);
  return widget;
}

// The cover of one web view, owned by the view. `widget` empties itself when the cover is
// destroyed with the window, so that nothing later finds it.
struct Cover {
  GtkWidget* widget = nullptr;
  GtkWidget* view = nullptr;  // outlives this: the view owns it
  guint limit = 0;            // the time limit's source while it runs
  guint check = 0;            // the look at the view's pixels while it runs
  gint64 drawn_at = 0;        // when the page said it had drawn (monotonic microseconds)
  ~Cover() {
    if (limit) g_source_remove(limit);
    if (check) g_source_remove(check);
    if (widget) g_object_remove_weak_pointer(G_OBJECT(widget), reinterpret_cast<gpointer*>(&widget));
  }
};

void lift(Cover& cover, const std::string& why) {
  for (guint* source : {&cover.limit, &cover.check})
    if (*source) g_source_remove(std::exchange(*source, 0));
  GtkWidget* widget = cover.widget;
  if (!widget) return;
  g_object_remove_weak_pointer(G_OBJECT(widget), reinterpret_cast<gpointer*>(&cover.widget));
  cover.widget = nullptr;
  gtk_widget_destroy(widget);
  log::info(log::kApp, "Boot cover lifted: " + why);
}

// Whether the view, drawn as the window would draw it now, shows more than its plain
// background: the page's frame has come from the web process to the window. Two pixels within
// kPlainTolerance on every channel (of 255) count as one colour.
bool view_shows_page(GtkWidget* view) {
  constexpr int kPlainTolerance = 8;
  const int width = gtk_widget_get_allocated_width(view), height = gtk_widget_get_allocated_height(view);
  if (width <= 1 || height <= 1 || !gtk_widget_get_realized(view)) return false;
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, width, height);
  if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS) {
    cairo_surface_destroy(surface);
    return false;
  }
  cairo_t* cr = cairo_create(surface);
  gtk_widget_draw(view, cr);
  cairo_destroy(cr);
  cairo_surface_flush(surface);
  const unsigned char* data = cairo_image_surface_get_data(surface);
  const int stride = cairo_image_surface_get_stride(surface);
  bool varied = false;
  const auto* first = reinterpret_cast<const std::uint32_t*>(data);
  for (int y = 0; y < height && !varied; ++y) {
    const auto* row = reinterpret_cast<const std::uint32_t*>(data + static_cast<std::ptrdiff_t>(y) * stride);
    for (int x = 0; x < width && !varied; ++x)
      for (int shift = 0; shift < 24 && !varied; shift += 8)
        varied = std::abs(static_cast<int>((row[x] >> shift) & 0xff) - static_cast<int>((*first >> shift) & 0xff)) >
                 kPlainTolerance;
  }
  cairo_surface_destroy(surface);
  return varied;
}

// The page has said it has drawn; its frame reaches the window a moment later.
gboolean on_check(gpointer data) {
  auto& cover = *static_cast<Cover*>(data);
  const bool seen = view_shows_page(cover.view);
  const bool waited_out = g_get_monotonic_time() - cover.drawn_at > kDrawnSeenLimitMs * 1000;
  if (!seen && !waited_out) return G_SOURCE_CONTINUE;
  cover.check = 0;  // this source ends with this call
  lift(cover, seen ? std::string("the page has drawn")
                   : "the page said it had drawn; its frame was not seen in the window within " +
                         std::to_string(kDrawnSeenLimitMs) + " ms");
  return G_SOURCE_REMOVE;
}

gboolean on_cover_limit(gpointer data) {
  auto& cover = *static_cast<Cover*>(data);
  cover.limit = 0;  // this source ends with this call
  lift(cover, "the page was not seen drawn within " + std::to_string(kCoverLimitSeconds) + " s");
  return G_SOURCE_REMOVE;
}

// A failed load never draws the page: what the web view shows of the failure is no longer hidden.
gboolean on_load_failed(WebKitWebView* view, WebKitLoadEvent, gchar*, GError* error, gpointer) {
  // A load given up for another (a navigation cancelled or refused) leaves the page as it was.
  if (g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED) ||
      g_error_matches(error, WEBKIT_POLICY_ERROR, WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE))
    return FALSE;
  if (auto* cover = static_cast<Cover*>(g_object_get_data(G_OBJECT(view), kCoverKey)))
    lift(*cover, std::string("the page failed to load: ") + (error ? error->message : "unknown error"));
  return FALSE;
}

}  // namespace

GtkWidget* under_boot_cover(GtkWidget* content, WebKitWebView* view) {
  GtkCssProvider* css = gtk_css_provider_new();
  gtk_css_provider_load_from_data(css, kCoverCss, -1, nullptr);
  gtk_style_context_add_provider_for_screen(gdk_screen_get_default(), GTK_STYLE_PROVIDER(css),
                                            GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(css);

  GtkWidget* column = gtk_box_new(GTK_ORIENTATION_VERTICAL, 12);
  gtk_widget_set_halign(column, GTK_ALIGN_CENTER);
  gtk_widget_set_valign(column, GTK_ALIGN_CENTER);
  GtkWidget* bar = named(gtk_progress_bar_new(), "boot-cover-bar");
  gtk_progress_bar_set_fraction(GTK_PROGRESS_BAR(bar), 0.05);
  gtk_box_pack_start(GTK_BOX(column), named(gtk_label_new("Korvani"), "boot-cover-title"), FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(column), bar, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(column), named(gtk_label_new("0%"), "boot-cover-percent"), FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(column), named(gtk_label_new("Đang khởi động máy chủ…"), "boot-cover-label"), FALSE,
                     FALSE, 0);
  // An event box paints its background, and takes the clicks meant for the page under it.
  GtkWidget* cover = named(gtk_event_box_new(), "boot-cover");
  gtk_container_add(GTK_CONTAINER(cover), column);

  GtkWidget* overlay = gtk_overlay_new();
  gtk_container_add(GTK_CONTAINER(overlay), content);
  gtk_overlay_add_overlay(GTK_OVERLAY(overlay), cover);
  // A page that has loaded is not yet drawn: the web view would show its own plain background
  // for as long. The cover stays until the page says it has drawn (page_has_drawn), and the
  // view's background is the boot screen's meanwhile.
  webkit_web_view_set_background_color(view, &kBootBackground);
  auto* state = new Cover{cover, GTK_WIDGET(view), 0, 0, 0};
  g_object_add_weak_pointer(G_OBJECT(cover), reinterpret_cast<gpointer*>(&state->widget));
  state->limit = g_timeout_add_seconds(kCoverLimitSeconds, on_cover_limit, state);
  g_object_set_data_full(G_OBJECT(view), kCoverKey, state, [](gpointer s) { delete static_cast<Cover*>(s); });
  g_signal_connect(view, "load-failed", G_CALLBACK(on_load_failed), nullptr);
  return overlay;
}

void page_has_drawn(WebKitWebView* view) {
  auto* cover = static_cast<Cover*>(g_object_get_data(G_OBJECT(view), kCoverKey));
  if (!cover || !cover->widget || cover->check) return;
  cover->drawn_at = g_get_monotonic_time();
  if (on_check(cover) == G_SOURCE_CONTINUE) cover->check = g_timeout_add(kDrawnCheckMs, on_check, cover);
}

}  // namespace korvani::desktop
