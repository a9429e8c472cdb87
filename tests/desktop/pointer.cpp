// A person's hand on the test's X server: finds a top-level window by its title (and size, when
// two windows share a title), raises it, and clicks inside it through the XTEST extension, so the
// click reaches the program as a real one would (not as a sent event a toolkit may ignore).
//   desktop-pointer find  <title> [<w>x<h>]            prints "x y w h" of the window
//   desktop-pointer click <title> [<w>x<h>] <x> <y>    clicks at (x, y) inside the window
//   desktop-pointer raise <title> [<w>x<h>]            brings the window to the top
//   desktop-pointer close <title> [<w>x<h>]            asks the window to close, as its close
//                                                      button under a window manager would
//   desktop-pointer hover <x> <y>                      moves the pointer to (x, y) on the screen
//   desktop-pointer press <x> <y>                      clicks at (x, y) on the screen
//   desktop-pointer type <text>                        types the text (letters, digits and '-')
//                                                      into the window that has the keyboard
// Exit status 1 when no mapped window has that title. Places are on the screen, inside a window
// manager's frame when there is one.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

namespace {

std::string title_of(Display* d, Window w) {
  const Atom net_name = XInternAtom(d, "_NET_WM_NAME", False);
  const Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  std::string out;
  if (XGetWindowProperty(d, w, net_name, 0, 1024, False, utf8, &type, &format, &count, &after, &data) ==
          Success &&
      data != nullptr) {
    out.assign(reinterpret_cast<char*>(data), count);
    XFree(data);
    return out;
  }
  char* name = nullptr;
  if (XFetchName(d, w, &name) && name != nullptr) {
    out = name;
    XFree(name);
  }
  return out;
}

struct Found {
  Window window;
  Window top;  // its ancestor among the root's children (a window manager's frame), which is raised
  int x, y, w, h;
};

bool has_property(Display* d, Window w, Atom property) {
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  const bool has = XGetWindowProperty(d, w, property, 0, 1, False, AnyPropertyType, &type, &format, &count,
                                      &after, &data) == Success &&
                   type != None;
  if (data != nullptr) XFree(data);
  return has;
}

// The windows a person sees as windows: the root's children, and under a window manager the
// windows it framed (they carry WM_STATE), not the parts of another program's window (a tray's
// icons). The last match is the topmost one.
void find_in(Display* d, Window parent, Window top, int depth, const std::string& title, int want_w,
             int want_h, std::optional<Found>& found) {
  Window root = 0, up = 0, *children = nullptr;
  unsigned int n = 0;
  if (!XQueryTree(d, parent, &root, &up, &children, &n)) return;
  const Atom wm_state = XInternAtom(d, "WM_STATE", False);
  for (unsigned int i = 0; i < n; ++i) {
    XWindowAttributes a;
    if (!XGetWindowAttributes(d, children[i], &a) || a.map_state != IsViewable) continue;
    const Window frame = depth == 0 ? children[i] : top;
    if ((depth == 0 || has_property(d, children[i], wm_state)) && title_of(d, children[i]) == title &&
        (want_w <= 0 || (a.width == want_w && a.height == want_h))) {
      int x = 0, y = 0;
      Window child = 0;
      XTranslateCoordinates(d, children[i], root, 0, 0, &x, &y, &child);
      found = Found{children[i], frame, x, y, a.width, a.height};
    } else if (depth < 2) {
      find_in(d, children[i], frame, depth + 1, title, want_w, want_h, found);
    }
  }
  if (children != nullptr) XFree(children);
}

std::optional<Found> find(Display* d, const std::string& title, int want_w, int want_h) {
  std::optional<Found> found;
  find_in(d, DefaultRootWindow(d), None, 0, title, want_w, want_h, found);
  return found;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: desktop-pointer find|click <title> [<w>x<h>] [<x> <y>]\n");
    return 2;
  }
  const std::string op = argv[1], title = argv[2];
  if (op == "type" && argc == 3) {
    const std::string text = argv[2];
    // Every character is checked before the first key goes down, so a text is typed whole or not
    // at all.
    for (char c : text) {
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-') {
        std::fprintf(stderr, "desktop-pointer: cannot type '%c'\n", c);
        return 2;
      }
    }
    Display* d = XOpenDisplay(nullptr);
    if (d == nullptr) return 2;
    const KeyCode shift = XKeysymToKeycode(d, XK_Shift_L);
    for (char c : text) {
      const bool upper = std::isupper(static_cast<unsigned char>(c)) != 0;
      // The Latin-1 keysyms of letters and digits are their ASCII codes.
      const KeySym sym =
          c == '-' ? XK_minus : static_cast<KeySym>(std::tolower(static_cast<unsigned char>(c)));
      const KeyCode code = XKeysymToKeycode(d, sym);
      if (code == 0 || (upper && shift == 0)) {
        XCloseDisplay(d);
        return 2;
      }
      if (upper) XTestFakeKeyEvent(d, shift, True, CurrentTime);
      XTestFakeKeyEvent(d, code, True, CurrentTime);
      XTestFakeKeyEvent(d, code, False, CurrentTime);
      if (upper) XTestFakeKeyEvent(d, shift, False, CurrentTime);
      XSync(d, False);
      usleep(10 * 1000);
    }
    XCloseDisplay(d);
    return 0;
  }
  if ((op == "hover" || op == "press") && argc == 4) {
    Display* d = XOpenDisplay(nullptr);
    if (d == nullptr) return 2;
    XTestFakeMotionEvent(d, DefaultScreen(d), std::atoi(argv[2]), std::atoi(argv[3]), CurrentTime);
    XSync(d, False);
    if (op == "press") {
      usleep(100 * 1000);
      XTestFakeButtonEvent(d, 1, True, CurrentTime);
      XSync(d, False);
      usleep(50 * 1000);
      XTestFakeButtonEvent(d, 1, False, CurrentTime);
      XSync(d, False);
    }
    XCloseDisplay(d);
    return 0;
  }
  int arg = 3, want_w = 0, want_h = 0;
  if (int w = 0, h = 0; argc > arg && std::sscanf(argv[arg], "%dx%d", &w, &h) == 2) {
    want_w = w;
    want_h = h;
    ++arg;
  }
  Display* d = XOpenDisplay(nullptr);
  if (d == nullptr) {
    std::fprintf(stderr, "desktop-pointer: no display\n");
    return 2;
  }
  const auto w = find(d, title, want_w, want_h);
  if (!w || op == "find") {
    if (w) std::printf("%d %d %d %d\n", w->x, w->y, w->w, w->h);
    XCloseDisplay(d);
    return w ? 0 : 1;
  }
  if (op == "raise") {
    XRaiseWindow(d, w->top);
    XSync(d, False);
    XCloseDisplay(d);
    return 0;
  }
  if (op == "close") {
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = w->window;
    e.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
    e.xclient.format = 32;
    e.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
    e.xclient.data.l[1] = CurrentTime;
    XSendEvent(d, w->window, False, NoEventMask, &e);
    XSync(d, False);
    XCloseDisplay(d);
    return 0;
  }
  if (op != "click" || argc < arg + 2) {
    XCloseDisplay(d);
    return 2;
  }
  const int x = w->x + std::atoi(argv[arg]), y = w->y + std::atoi(argv[arg + 1]);
  XRaiseWindow(d, w->top);
  XTestFakeMotionEvent(d, DefaultScreen(d), x, y, CurrentTime);
  XSync(d, False);
  usleep(100 * 1000);
  XTestFakeButtonEvent(d, 1, True, CurrentTime);
  XSync(d, False);
  usleep(50 * 1000);
  XTestFakeButtonEvent(d, 1, False, CurrentTime);
  XSync(d, False);
  XCloseDisplay(d);
  return 0;
}
