/* A stand-in for a panel's tray on the session bus, for the window test: it owns the
 * StatusNotifierWatcher name, and when an icon registers it writes the icon's title, tooltip,
 * status and menu labels to OUT, chooses the menu item labelled CHOOSE through the menu's bus
 * interface, clicks the icon (its secondary activation) and writes "done".
 *   sni_host OUT CHOOSE */
#include <gio/gio.h>
#include <stdio.h>
#include <string.h>

/* Parsed once in main. GDBus checks each call's arguments against this text before on_call runs,
   which is why on_call unpacks "(&s)" without testing the type. Neither method declares a result,
   so an empty reply is valid for both; a property added here needs its own branch in on_get, or it
   is answered with an empty string list. */
static const char* kXml =
    "<node><interface name='org.kde.StatusNotifierWatcher'>"
    "<method name='RegisterStatusNotifierItem'><arg type='s' direction='in'/></method>"
    "<method name='RegisterStatusNotifierHost'><arg type='s' direction='in'/></method>"
    "<property name='RegisteredStatusNotifierItems' type='as' access='read'/>"
    "<property name='IsStatusNotifierHostRegistered' type='b' access='read'/>"
    "<property name='ProtocolVersion' type='i' access='read'/>"
    "<signal name='StatusNotifierItemRegistered'><arg type='s'/></signal>"
    "</interface></node>";

/* Both come from argv and are set before the main loop runs, so the callbacks and the look thread
   find them filled in. */
static const char* out_path;
static const char* choose_label;
static GDBusConnection* bus;
static char* item_name;
static char* item_path;

/* The flush after each line lets a test that polls OUT see progress while the stream is still
   open. */
static void note(FILE* out, const char* line) {
  fprintf(out, "%s\n", line);
  fflush(out);
}

/* Gives a reference the caller must drop, or NULL when the item does not answer within five
   seconds or has no such property. The error detail is discarded. */
static GVariant* item_property(const char* name) {
  GVariant* reply = g_dbus_connection_call_sync(bus, item_name, item_path, "org.freedesktop.DBus.Properties", "Get",
                                                g_variant_new("(ss)", "org.kde.StatusNotifierItem", name),
                                                G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, 5000, NULL, NULL);
  if (!reply) return NULL;
  GVariant* value = NULL;
  /* "v" unboxes the reply and hands out a new reference to the inner value, so the value outlives
     the reply released next. */
  g_variant_get(reply, "(v)", &value);
  g_variant_unref(reply);
  return value;
}

static void note_text_property(FILE* out, const char* name) {
  GVariant* value = item_property(name);
  /* Printing without type annotations keeps the quotes of a string, so a title of Foo is written
     as Title='Foo'. A property that could not be read becomes (none), with no quotes. */
  char* text = value ? g_variant_print(value, FALSE) : g_strdup("(none)");
  fprintf(out, "%s=%s\n", name, text);
  fflush(out);
  g_free(text);
  if (value) g_variant_unref(value);
}

/* The menu's visible items: each is written as "item LABEL"; the id of CHOOSE is kept. */
static int note_menu(FILE* out, const char* menu_path) {
  const char* props[] = {"label", "visible", NULL};
  /* Asks for the tree from the root (0) at every depth (-1), limited to the two named properties.
     Only the root's direct children are written below; the entries of submenus arrive but are not
     looked at. */
  GVariant* reply = g_dbus_connection_call_sync(
      bus, item_name, menu_path, "com.canonical.dbusmenu", "GetLayout", g_variant_new("(ii^as)", 0, -1, props),
      G_VARIANT_TYPE("(u(ia{sv}av))"), G_DBUS_CALL_FLAGS_NONE, 5000, NULL, NULL);
  if (!reply) {
    note(out, "no menu layout");
    return -1;
  }
  guint revision = 0;
  gint root = 0;
  GVariant* root_props = NULL;
  GVariant* children = NULL;
  g_variant_get(reply, "(u(i@a{sv}@av))", &revision, &root, &root_props, &children);
  int chosen = -1;
  for (gsize i = 0; i < g_variant_n_children(children); ++i) {
    /* The children come as an array of variants, so each takes two steps, and each step gives a
       reference that is dropped at the end of the round. */
    GVariant* boxed = g_variant_get_child_value(children, i);
    GVariant* child = g_variant_get_variant(boxed);
    gint id = 0;
    GVariant* child_props = NULL;
    GVariant* grandchildren = NULL;
    g_variant_get(child, "(i@a{sv}@av)", &id, &child_props, &grandchildren);
    /* A menu may leave out a property that has its default value, and a failed lookup leaves the
       variable alone. These starting values therefore count: an item without "visible" is shown,
       and a separator without a label is written as "item " with nothing after it. */
    const char* label = "";
    gboolean visible = TRUE;
    /* "&s" borrows the text from child_props, so label must not be used after child_props is
       released. */
    g_variant_lookup(child_props, "label", "&s", &label);
    g_variant_lookup(child_props, "visible", "b", &visible);
    if (visible) {
      fprintf(out, "item %s\n", label);
      fflush(out);
      /* Only a visible item can be chosen. If two carry the same label, the later one wins. */
      if (strcmp(label, choose_label) == 0) chosen = id;
    }
    g_variant_unref(child_props);
    g_variant_unref(grandchildren);
    g_variant_unref(child);
    g_variant_unref(boxed);
  }
  g_variant_unref(root_props);
  g_variant_unref(children);
  g_variant_unref(reply);
  return chosen;
}

/* Runs on a thread of its own because its calls block for up to five seconds each, while the main
   loop must stay free to answer the watcher's methods and properties. Failures are written as
   lines and do not end the run, so once OUT is open "done" is the last line of each look. */
static gpointer look_at_item(gpointer unused) {
  (void)unused;
  /* Appending keeps the "watching" line that on_name wrote earlier. */
  FILE* out = fopen(out_path, "a");
  if (!out) return NULL;
  fprintf(out, "registered %s\n", item_path);
  fflush(out);
  note_text_property(out, "Title");
  note_text_property(out, "Status");
  note_text_property(out, "IconName");
  note_text_property(out, "IconAccessibleDesc");
  GVariant* menu = item_property("Menu");
  if (menu) {
    int chosen = note_menu(out, g_variant_get_string(menu, NULL));
    if (chosen >= 0) {
      /* "chose" means only that the item answered the event, not that the action behind the menu
         entry has finished. */
      GVariant* done = g_dbus_connection_call_sync(
          bus, item_name, g_variant_get_string(menu, NULL), "com.canonical.dbusmenu", "Event",
          g_variant_new("(isvu)", chosen, "clicked", g_variant_new_int32(0), (guint32)0), NULL, G_DBUS_CALL_FLAGS_NONE,
          5000, NULL, NULL);
      note(out, done ? "chose" : "choice failed");
      if (done) g_variant_unref(done);
    }
    g_variant_unref(menu);
  }
  GVariant* clicked = g_dbus_connection_call_sync(bus, item_name, item_path, "org.kde.StatusNotifierItem",
                                                  "SecondaryActivate", g_variant_new("(ii)", 0, 0), NULL,
                                                  G_DBUS_CALL_FLAGS_NONE, 5000, NULL, NULL);
  note(out, clicked ? "clicked" : "click failed");
  if (clicked) g_variant_unref(clicked);
  note(out, "done");
  fclose(out);
  return NULL;
}

static void on_call(GDBusConnection* connection, const char* sender, const char* path, const char* iface,
                    const char* method, GVariant* params, GDBusMethodInvocation* invocation, gpointer data) {
  (void)connection, (void)path, (void)iface, (void)data;
  if (strcmp(method, "RegisterStatusNotifierItem") == 0) {
    const char* service = NULL;
    g_variant_get(params, "(&s)", &service);
    /* An item names itself by its object path (on the caller's connection) or by a bus name. */
    g_free(item_name);
    g_free(item_path);
    /* For example, "/Foo" sent by :1.42 gives name :1.42 and path /Foo, while "org.foo.Item" gives
       that name and the path /StatusNotifierItem. The strings are copied because service points
       into params, which does not outlive the call. */
    item_name = g_strdup(service[0] == '/' ? sender : service);
    item_path = g_strdup(service[0] == '/' ? service : "/StatusNotifierItem");
    /* The reply goes out before the look starts, so an item that waits for its registration to
       return is free to answer the queries. */
    g_dbus_method_invocation_return_value(invocation, NULL);
    /* Dropping the handle detaches the thread; nothing joins it. */
    g_thread_unref(g_thread_new("look", look_at_item, NULL));
    return;
  }
  g_dbus_method_invocation_return_value(invocation, NULL);
}

/* Reports a host as present, so an item that checks for one before showing itself goes on. The
   list of registered items stays empty even after a registration. */
static GVariant* on_get(GDBusConnection* connection, const char* sender, const char* path, const char* iface,
                        const char* name, GError** error, gpointer data) {
  (void)connection, (void)sender, (void)path, (void)iface, (void)error, (void)data;
  if (strcmp(name, "IsStatusNotifierHostRegistered") == 0) return g_variant_new_boolean(TRUE);
  if (strcmp(name, "ProtocolVersion") == 0) return g_variant_new_int32(0);
  const char* none[] = {NULL};
  return g_variant_new_strv(none, 0);
}

/* Called once the name is owned. By then the object is already registered, so a test that reads
   "watching" can start its program. */
static void on_name(GDBusConnection* connection, const char* name, gpointer data) {
  (void)connection, (void)name, (void)data;
  FILE* out = fopen(out_path, "a");
  if (out) {
    note(out, "watching");
    fclose(out);
  }
}

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  out_path = argv[1];
  choose_label = argv[2];
  bus = g_bus_get_sync(G_BUS_TYPE_SESSION, NULL, NULL);
  if (!bus) return 1;
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kXml, NULL);
  static const GDBusInterfaceVTable vtable = {on_call, on_get, NULL, {0}};
  /* The object is registered before the name is requested; otherwise a program reacting to the
     name's appearance could call an object that is not there yet. */
  g_dbus_connection_register_object(bus, "/StatusNotifierWatcher", node->interfaces[0], &vtable, NULL, NULL, NULL);
  g_bus_own_name_on_connection(bus, "org.kde.StatusNotifierWatcher", G_BUS_NAME_OWNER_FLAGS_NONE, on_name, NULL, NULL,
                               NULL);
  /* Nothing quits this loop: the process lasts until it is killed or the session bus connection
     closes. */
  g_main_loop_run(g_main_loop_new(NULL, FALSE));
  return 0;
}
