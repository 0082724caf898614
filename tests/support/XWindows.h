// The top-level windows of another program on the X server that DISPLAY
// names, for tests that answer its dialogs as a user would: list them with
// their titles, and ask one to close (the window manager's close request);
// and clicks of the mouse and presses of keys through the X server (the
// XTest extension), which reach a window as a user's clicks and keys do:
// a key goes to the window that holds the X server's keyboard focus.
// Xlib stays inside XWindows.cpp: its macros clash with Qt's headers.
// Threads: the test thread.
#pragma once

#include <string>
#include <vector>

namespace xtest {

struct TopWindow {
  unsigned long Id;
  std::string Title;  // as the program set it (UTF-8)
};

// Mapped top-level windows; empty when the display cannot be opened.
std::vector<TopWindow> ViewableTopWindows();
// Sends the close request; false when the display cannot be opened.
bool AskToClose(unsigned long id);
// Moves the pointer to (x, y) of the screen and clicks the left button;
// false when the display cannot be opened or has no XTest.
bool Click(int x, int y);
// Moves the pointer to (x, y) and turns the wheel one notch up or down;
// false as for Click.
bool Wheel(int x, int y, bool up);
// Presses and releases the key of `keysym` (an X keysym name: "Tab",
// "Return", "Escape", "s"), with Control and Shift held when asked; false
// when the display cannot be opened, has no XTest or no such key.
bool PressKey(const char* keysym, bool control = false, bool shift = false);

}  // namespace xtest
