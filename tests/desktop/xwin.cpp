/* A tiny X client for the window test: find, measure, resize, hide and close a window.
 *   xwin find TITLE | size ID | resize ID W H | unmap ID | mapped ID | close ID | ctrl-key ID KEY
 *   xwin colours ID: how many colours the window shows (up to 16), 1 for a blank one
 *   xwin frames TITLE SHOTS DIR: shots of a window from the moment it maps (see frames below) */
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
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

/* Two pixels alike within this much on every channel (of 255) are one colour: a blank window
 * is one colour exactly, a page drawn with text and a bar has channels hundreds apart. */
enum { kFlatTolerance = 8, kShotMs = 100, kSavedFlat = 3 };
/* How often the shots try to open the display, 100 ms apart. */
enum { kOpenTries = 300 };

static int x_failed = 0;
static int note_x_error(Display* d, XErrorEvent* e) {
  (void)d;
  (void)e;
  x_failed = 1;
  return 0;
}

static unsigned channel(unsigned long pixel, unsigned long mask) {
  if (!mask) return 0;
  int shift = 0;
  while (!(mask & 1)) {
    mask >>= 1;
    ++shift;
  }
  return (unsigned)(((pixel >> shift) & mask) * 255 / mask);
}

/* The spread of the shot's colours: the largest difference on one channel between two pixels. */
static unsigned spread(XImage* image, int width, int height) {
  unsigned low[3] = {255, 255, 255}, high[3] = {0, 0, 0};
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      unsigned long p = XGetPixel(image, x, y);
      unsigned c[3] = {channel(p, image->red_mask), channel(p, image->green_mask), channel(p, image->blue_mask)};
      for (int i = 0; i < 3; ++i) {
        if (c[i] < low[i]) low[i] = c[i];
        if (c[i] > high[i]) high[i] = c[i];
      }
    }
  unsigned most = 0;
  for (int i = 0; i < 3; ++i)
    if (high[i] - low[i] > most) most = high[i] - low[i];
  return most;
}

static void save_ppm(XImage* image, int width, int height, const char* path) {
  FILE* f = fopen(path, "wb");
  if (!f) return;
  fprintf(f, "P6\n%d %d\n255\n", width, height);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      unsigned long p = XGetPixel(image, x, y);
      unsigned char rgb[3] = {(unsigned char)channel(p, image->red_mask), (unsigned char)channel(p, image->green_mask),
                              (unsigned char)channel(p, image->blue_mask)};
      fwrite(rgb, 1, 3, f);
    }
  fclose(f);
}

static long long now_ms(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (long long)t.tv_sec * 1000 + t.tv_nsec / 1000000;
}

/* Waits for a window titled TITLE to map (it must not exist yet: "watching" is printed once the
 * wait has begun, for the caller to start the program), then takes a shot of it every 100 ms
 * from that moment. The shots before its first drawing are what the X server shows of a window
 * that no one has drawn yet (one colour): they are skipped, and from the first drawn shot on
 * SHOTS shots are judged. One line per shot: its milliseconds after the map and the spread of
 * its colours, "flat" when no channel spreads more than kFlatTolerance. The first flat shots
 * are saved to DIR/flat-MS.ppm, the first drawn one to DIR/first.ppm. Exits 0 when no judged
 * shot is flat, 1 when one is, 4 when the window went before the last shot. The caller bounds
 * the wait. */
static int frames(Display* d, const char* title, int shots, const char* dir) {
  Window root = DefaultRootWindow(d);
  XSelectInput(d, root, SubstructureNotifyMask);
  XSync(d, False);
  if (find(d, root, title)) {
    fprintf(stderr, "xwin: a window titled %s is there already\n", title);
    return 2;
  }
  printf("watching\n");
  fflush(stdout);
  Window w = 0;
  while (!w) {
    XEvent e;
    XNextEvent(d, &e);
    if (e.type != MapNotify) continue;
    char* name = NULL;
    XWindowAttributes a;
    if (XFetchName(d, e.xmap.window, &name) && name) {
      if (strcmp(name, title) == 0 && XGetWindowAttributes(d, e.xmap.window, &a) && a.width > 100) w = e.xmap.window;
      XFree(name);
    }
  }
  const long long mapped = now_ms();
  /* The wall clock of the map, to read the shots beside the program's log. */
  struct timespec wall;
  clock_gettime(CLOCK_REALTIME, &wall);
  char stamp[32];
  strftime(stamp, sizeof stamp, "%H:%M:%S", gmtime(&wall.tv_sec));
  printf("mapped %lu at %s.%03ld UTC\n", (unsigned long)w, stamp, wall.tv_nsec / 1000000);
  fflush(stdout);
  XSetErrorHandler(note_x_error);
  int judged = 0, flat = 0, saved = 0, drawn = 0;
  char path[4096];
  for (long long next = mapped; judged < shots; next += kShotMs) {
    long long wait = next - now_ms();
    if (wait > 0) {
      struct timespec pause = {(time_t)(wait / 1000), (long)(wait % 1000) * 1000000};
      nanosleep(&pause, NULL);
    } else {
      next = now_ms();  /* a late shot moves the ones after it; none is taken twice as fast */
    }
    XWindowAttributes a;
    XImage* image = NULL;
    if (XGetWindowAttributes(d, w, &a) && a.map_state == IsViewable)
      image = XGetImage(d, w, 0, 0, (unsigned)a.width, (unsigned)a.height, AllPlanes, ZPixmap);
    XSync(d, False);
    if (!image || x_failed) {
      printf("%lld gone\n", now_ms() - mapped);
      return 4;
    }
    const long long at = now_ms() - mapped;
    const unsigned most = spread(image, a.width, a.height);
    const int is_flat = most <= kFlatTolerance;
    if (!drawn && is_flat) {
      printf("%lld spread %u undrawn\n", at, most);
    } else {
      if (!drawn) {
        snprintf(path, sizeof path, "%s/first.ppm", dir);
        save_ppm(image, a.width, a.height, path);
      }
      drawn = 1;
      ++judged;
      printf("%lld spread %u%s\n", at, most, is_flat ? " flat" : "");
      if (is_flat) {
        ++flat;
        if (saved < kSavedFlat) {
          snprintf(path, sizeof path, "%s/flat-%lld.ppm", dir, at);
          save_ppm(image, a.width, a.height, path);
          ++saved;
        }
      }
    }
    fflush(stdout);
    XDestroyImage(image);
  }
  printf("%d of %d shots flat\n", flat, shots);
  return flat ? 1 : 0;
}

int main(int argc, char** argv) {
  signal(SIGALRM, no_answer);
  alarm(20);
  Display* d = XOpenDisplay(NULL);
  if (argc >= 3 && strcmp(argv[1], "frames") == 0) {
    if (argc != 5) return 2;
    alarm(0);  /* the wait for the window is as long as its start: the caller bounds it */
    /* Its one connection must not be lost to a moment of a loaded X server's: it tries again. */
    for (int i = 0; !d && i < kOpenTries; ++i) {
      usleep(100000);
      d = XOpenDisplay(NULL);
    }
    if (!d) {
      fprintf(stderr, "xwin: cannot open the display\n");
      return 2;
    }
    return frames(d, argv[2], atoi(argv[3]), argv[4]);
  }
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
