// What the window shows from the moment it maps until its page has drawn: the boot screen's
// look drawn by GTK. The web view paints nothing before its web process is up, and nothing for
// a while after its page has loaded (seconds on a first start of a loaded machine); the page's
// own boot screen then takes over under it.
#pragma once

#include <string_view>

typedef struct _GtkWidget GtkWidget;
typedef struct _WebKitWebView WebKitWebView;

namespace korvani::desktop {

// The message the page's bridge posts once the page has drawn its first frames.
inline constexpr std::string_view kPageDrawnMessage = "page_drawn";

// `content` (which holds `view`) under the cover, which goes once the page of `view` has said
// it has drawn and its frame is seen in the window, or its load failed, or at the latest at the
// cover's time limits (each logged).
GtkWidget* under_boot_cover(GtkWidget* content, WebKitWebView* view);

// The page of `view` says it has drawn: its cover goes once the page's frame is seen in the
// window (a later call does nothing).
void page_has_drawn(WebKitWebView* view);

}  // namespace korvani::desktop