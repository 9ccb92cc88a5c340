#include "desktop/boot_cover.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

namespace korvani::desktop {
namespace {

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

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer cover) {
  if (event != WEBKIT_LOAD_FINISHED) return;
  auto** slot = static_cast<GtkWidget**>(cover);
  if (*slot) gtk_widget_destroy(*slot);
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
  // The cover's slot empties itself when the cover goes, so that a later load finds nothing.
  auto** slot = new GtkWidget*(cover);
  g_signal_connect(cover, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer s) { *static_cast<GtkWidget**>(s) = nullptr; }),
                   slot);
  g_signal_connect_data(view, "load-changed", G_CALLBACK(on_load_changed), slot,
                        [](gpointer s, GClosure*) { delete static_cast<GtkWidget**>(s); }, GConnectFlags{});
  return overlay;
}

}  // namespace korvani::desktop
