// A real dialog for the library's error boxes when the host program runs a
// Qt GUI on a display. The library itself has no Qt in it: it looks for Qt
// in the process and, only then, loads the small box helper built beside it.
// Threads: any; the dialog is shown on the GUI's thread.
#pragma once

// True when a dialog was shown and closed; false when the host has no GUI
// (or no display), and nothing was shown.
bool ShowGuiErrorBox(const char* caption, const char* text);

// The same for the other kinds: -1 when nothing was shown, else 1 for OK or
// Yes and 0 for No.
enum class GuiBoxKind { Error = 0, Information = 1, Question = 2 };
int ShowGuiBox(GuiBoxKind kind, const char* caption, const char* text);
