// Threads: see XWindows.h.
#include "XWindows.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include <X11/keysym.h>

#include <memory>
#include <vector>

namespace xtest {

namespace {

// Queries and drives the X display named by DISPLAY for tests. Each public function opens its own
// connection, which DisplayPtr closes on every return path, so calls share no state and may come
// in any order. ViewableTopWindows lists the root's viewable children with their titles, and
// AskToClose sends a window the WM_DELETE_WINDOW request. Click, Wheel and PressKey fake input
// through the XTest extension and return false without it.
struct DisplayCloser {
  void operator()(Display* d) const { XCloseDisplay(d); }
};
using DisplayPtr = std::unique_ptr<Display, DisplayCloser>;

// The UTF-8 title (_NET_WM_NAME), or else the plain one (WM_NAME).
std::string TitleOf(Display* d, Window w) {
  std::string title;
  Atom type = 0;
  int format = 0;
  unsigned long items = 0, left = 0;
  unsigned char* data = nullptr;
  const Atom netName = XInternAtom(d, "_NET_WM_NAME", False);
  // The length argument counts 4-byte units, so at most 4096 bytes of title are read.
  if (XGetWindowProperty(d, w, netName, 0, 1024, False, AnyPropertyType, &type, &format, &items, &left, &data) ==
          Success &&
      data) {
    // Only 8-bit data is taken as text; any other format is freed unused.
    if (format == 8) title.assign(reinterpret_cast<const char*>(data), items);
    XFree(data);
  }
  // An empty _NET_WM_NAME falls through to WM_NAME just as a missing one does.
  if (!title.empty()) return title;
  char* name = nullptr;
  if (XFetchName(d, w, &name) && name) {
    title = name;
    XFree(name);
  }
  return title;
}

}  // namespace

std::vector<TopWindow> ViewableTopWindows() {
  std::vector<TopWindow> out;
  DisplayPtr d(XOpenDisplay(nullptr));
  if (!d) return out;
  Window root = DefaultRootWindow(d.get()), parent = 0;
  Window* children = nullptr;
  unsigned count = 0;
  if (!XQueryTree(d.get(), root, &root, &parent, &children, &count)) return out;
  for (unsigned i = 0; i < count; ++i) {
    XWindowAttributes a;
    // A window whose attributes cannot be read, perhaps destroyed since the query, is skipped.
    // Unmapped windows are left out too.
    if (!XGetWindowAttributes(d.get(), children[i], &a) || a.map_state != IsViewable) continue;
    out.push_back({children[i], TitleOf(d.get(), children[i])});
  }
  if (children) XFree(children);
  return out;
}

bool AskToClose(unsigned long id) {
  DisplayPtr d(XOpenDisplay(nullptr));
  if (!d) return false;
  XEvent e{};
  e.xclient.type = ClientMessage;
  e.xclient.window = id;
  e.xclient.message_type = XInternAtom(d.get(), "WM_PROTOCOLS", False);
  e.xclient.format = 32;
  e.xclient.data.l[0] = static_cast<long>(XInternAtom(d.get(), "WM_DELETE_WINDOW", False));
  e.xclient.data.l[1] = CurrentTime;
  // With an empty event mask the event goes to the client that created the window. True only means
  // it was sent, not that the window closed.
  XSendEvent(d.get(), id, False, NoEventMask, &e);
  XSync(d.get(), False);
  return true;
}

namespace {

// Presses and releases pointer button `button` at (x, y).
bool PressButton(int x, int y, unsigned button) {
  DisplayPtr d(XOpenDisplay(nullptr));
  if (!d) return false;
  int event = 0, error = 0, major = 0, minor = 0;
  if (!XTestQueryExtension(d.get(), &event, &error, &major, &minor)) return false;
  // The pointer moves first, so the press lands at (x, y).
  XTestFakeMotionEvent(d.get(), DefaultScreen(d.get()), x, y, CurrentTime);
  XTestFakeButtonEvent(d.get(), button, True, CurrentTime);
  XTestFakeButtonEvent(d.get(), button, False, CurrentTime);
  XSync(d.get(), False);
  return true;
}

}  // namespace

bool Click(int x, int y) { return PressButton(x, y, 1); }

// X reports a wheel notch as a press of button 4 (up) or 5 (down).
bool Wheel(int x, int y, bool up) { return PressButton(x, y, up ? 4 : 5); }

bool PressKey(const char* keysym, bool control, bool shift) {
  DisplayPtr d(XOpenDisplay(nullptr));
  if (!d) return false;
  int event = 0, error = 0, major = 0, minor = 0;
  if (!XTestQueryExtension(d.get(), &event, &error, &major, &minor)) return false;
  const KeyCode key = XKeysymToKeycode(d.get(), XStringToKeysym(keysym));
  // An unknown keysym name maps to keycode 0, so this returns false before any key is pressed.
  if (!key) return false;
  std::vector<KeyCode> held;
  if (control) held.push_back(XKeysymToKeycode(d.get(), XK_Control_L));
  if (shift) held.push_back(XKeysymToKeycode(d.get(), XK_Shift_L));
  for (KeyCode k : held) XTestFakeKeyEvent(d.get(), k, True, CurrentTime);
  XTestFakeKeyEvent(d.get(), key, True, CurrentTime);
  XTestFakeKeyEvent(d.get(), key, False, CurrentTime);
  // Modifiers are released in reverse. Control and Shift with "Tab" gives Ctrl down, Shift down,
  // Tab down and up, Shift up, Ctrl up.
  for (auto k = held.rbegin(); k != held.rend(); ++k) XTestFakeKeyEvent(d.get(), *k, False, CurrentTime);
  XSync(d.get(), False);
  return true;
}

}  // namespace xtest
