/* A tiny X client for the window test: find, measure, resize, hide and close a window.
 *   xwin find TITLE | size ID | resize ID W H | unmap ID | mapped ID | close ID | ctrl-key ID KEY
 *   xwin colours ID: how many colours the window shows (up to 16), 1 for a blank one */
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static Window find(Display* d, Window w, const char* title) {
  char* name = NULL;
  XWindowAttributes a;
  if (XFetchName(d, w, &name) && name) {
    int same = strcmp(name, title) == 0;
    XFree(name);
    if (same && XGetWindowAttributes(d, w, &a) && a.width > 100) return w;
  }
  Window root, parent, *kids = NULL;
  unsigned n = 0;
  Window found = 0;
  if (XQueryTree(d, w, &root, &parent, &kids, &n)) {
    for (unsigned i = 0; i < n && !found; ++i) found = find(d, kids[i], title);
    if (kids) XFree(kids);
  }
  return found;
}

/* Every request here is answered in milliseconds. A call that hangs (one waited over ten minutes
 * for the X server on a freshly set-up, loaded machine) would hold the test's wait for the window
 * past its own bound: it ends as a failed try instead, and says so, so that the wait tries again. */
static void no_answer(int sig) {
  static const char text[] = "xwin: no answer from the X server in 20 s\n";
  (void)sig;
  (void)!write(2, text, sizeof text - 1);
  _exit(3);
}

int main(int argc, char** argv) {
  signal(SIGALRM, no_answer);
  alarm(20);
  Display* d = XOpenDisplay(NULL);
  if (!d || argc < 3) return 2;
  if (strcmp(argv[1], "find") == 0) {
    Window w = find(d, DefaultRootWindow(d), argv[2]);
    if (!w) return 1;
    printf("%lu\n", (unsigned long)w);
    return 0;
  }
  Window w = (Window)strtoul(argv[2], NULL, 10);
  XWindowAttributes a;
  if (strcmp(argv[1], "size") == 0) {
    if (!XGetWindowAttributes(d, w, &a)) return 1;
    printf("%dx%d\n", a.width, a.height);
  } else if (strcmp(argv[1], "mapped") == 0) {
    if (!XGetWindowAttributes(d, w, &a)) return 1;
    printf("%s\n", a.map_state == IsViewable ? "yes" : "no");
  } else if (strcmp(argv[1], "colours") == 0) {
    if (!XGetWindowAttributes(d, w, &a)) return 1;
    XImage* image = XGetImage(d, w, 0, 0, (unsigned)a.width, (unsigned)a.height, AllPlanes, ZPixmap);
    if (!image) return 1;
    unsigned long seen[16];
    int n = 0;
    for (int y = 0; y < a.height && n < 16; y += 2)
      for (int x = 0; x < a.width && n < 16; x += 2) {
        unsigned long p = XGetPixel(image, x, y);
        int known = 0;
        for (int i = 0; i < n && !known; ++i) known = seen[i] == p;
        if (!known) seen[n++] = p;
      }
    XDestroyImage(image);
    printf("%d\n", n);
  } else if (strcmp(argv[1], "resize") == 0 && argc == 5) {
    XResizeWindow(d, w, (unsigned)atoi(argv[3]), (unsigned)atoi(argv[4]));
  } else if (strcmp(argv[1], "unmap") == 0) {
    XUnmapWindow(d, w);
  } else if (strcmp(argv[1], "close") == 0) {
    XEvent e;
    memset(&e, 0, sizeof e);
    e.xclient.type = ClientMessage;
    e.xclient.window = w;
    e.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
    e.xclient.format = 32;
    e.xclient.data.l[0] = (long)XInternAtom(d, "WM_DELETE_WINDOW", False);
    e.xclient.data.l[1] = CurrentTime;
    XSendEvent(d, w, False, NoEventMask, &e);
  } else if (strcmp(argv[1], "ctrl-key") == 0 && argc == 4) {
    /* The keyboard's own events (through the XTEST extension) to the window, given the focus. */
    KeyCode control = XKeysymToKeycode(d, XK_Control_L), key = XKeysymToKeycode(d, XStringToKeysym(argv[3]));
    if (!control || !key) return 1;
    XSetInputFocus(d, w, RevertToParent, CurrentTime);
    XSync(d, False);
    usleep(200000);
    XTestFakeKeyEvent(d, control, True, CurrentTime);
    XTestFakeKeyEvent(d, key, True, CurrentTime);
    XTestFakeKeyEvent(d, key, False, CurrentTime);
    XTestFakeKeyEvent(d, control, False, CurrentTime);
  } else {
    return 2;
  }
  XSync(d, False);
  XCloseDisplay(d);
  return 0;
}
