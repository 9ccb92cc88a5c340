// What the window shows from the moment it maps until its page has loaded: the boot screen's
// look drawn by GTK. The web view paints nothing before its web process is up, seconds on a
// first start of a loaded machine; the page's own boot screen then takes over under it.
#pragma once

typedef struct _GtkWidget GtkWidget;
typedef struct _WebKitWebView WebKitWebView;

namespace korvani::desktop {

// `content` (which holds `view`) under the cover, which goes once `view` has loaded its page,
// or failed to.
GtkWidget* under_boot_cover(GtkWidget* content, WebKitWebView* view);

}  // namespace korvani::desktop
