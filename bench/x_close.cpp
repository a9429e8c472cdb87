// Xlib apart: its macros (Status, Bool, Success) clash with the project's names.
#include <X11/Xlib.h>

#include <string>

// Looks only at the root window's direct children and compares each one's WM_NAME exactly with
// title. It asks the first match to close and returns true only if that request was sent; it
// returns false when the display cannot be opened or no child matches.
bool close_window(const std::string& display, const std::string& title) {
  Display* d = XOpenDisplay(display.c_str());
  if (d == nullptr) return false;
  bool sent = false;
  Window root = DefaultRootWindow(d), parent = 0, *children = nullptr;
  unsigned n = 0;
  if (XQueryTree(d, root, &root, &parent, &children, &n) != 0) {
    const Atom protocols = XInternAtom(d, "WM_PROTOCOLS", False);
    const Atom del = XInternAtom(d, "WM_DELETE_WINDOW", False);
    for (unsigned i = 0; i < n && !sent; ++i) {
      char* name = nullptr;
      if (XFetchName(d, children[i], &name) != 0 && name != nullptr) {
        if (title == name) {
          XEvent e{};
          e.xclient.type = ClientMessage;
          e.xclient.window = children[i];
          e.xclient.message_type = protocols;
          e.xclient.format = 32;
          // Format 32, with the WM_DELETE_WINDOW atom in the first long and a timestamp in the
          // second, is the shape of a WM_PROTOCOLS request, so closing is left to the window
          // itself.
          e.xclient.data.l[0] = static_cast<long>(del);
          e.xclient.data.l[1] = CurrentTime;
          XSendEvent(d, children[i], False, NoEventMask, &e);
          sent = true;
        }
        XFree(name);
      }
    }
    if (children != nullptr) XFree(children);
  }
  // The flush pushes the queued event to the server before the connection is dropped.
  XFlush(d);
  XCloseDisplay(d);
  return sent;
}
