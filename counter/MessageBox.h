// The library's message boxes go through one hook: a real dialog when the
// host program runs a Qt GUI, otherwise one line "caption: text" on standard
// error. A headless host is never blocked by a box.
// Threads: any; the hook is read and replaced atomically.
#pragma once

using MessageBoxHookType = void (*)(const char* caption, const char* text);

// Replaces the hook (null: the default); returns the previous one.
MessageBoxHookType SetMessageBoxHook(MessageBoxHookType hook);
// Shows an error box and returns when it is closed.
void ShowErrorBox(const char* caption, const char* text);
// An information box (OK) and a question box (Yes and No, true for Yes),
// through the same hook. Where no dialog can be shown they write the line as
// the error box does, and the question counts as answered Yes.
void ShowInfoBox(const char* caption, const char* text);
bool AskYesNoBox(const char* caption, const char* text);
// Shows the box, then ends the process with exit code 1 without running
// the process's destructors (the library may be in any state here).
[[noreturn]] void FatalErrorBox(const char* caption, const char* text);
