// Developer-facing reports of the transports: an error box that is a real
// dialog (through the program's message-box hook) and debug traces.
// Threads: any; no shared state beyond the two hooks, which are set once at
// start-up before other threads run.
#pragma once

#include <functional>
#include <string>

namespace errorbox {

// Shows a message box and waits for OK. The windowed program installs a
// real dialog; the default writes "caption: text" to standard error.
using MessageBoxHook = std::function<void(const std::string& caption, const std::string& text)>;
void SetMessageBoxHook(MessageBoxHook hook);

// Receives every debug-output string. Default: standard error, one string
// a line, when the environment variable QUAYHOLD_TRACE is set; else nothing.
using DebugOutputHook = std::function<void(const std::string& text)>;
void SetDebugOutputHook(DebugOutputHook hook);

// The system's text for `code`, a box with it under the formatted caption
// (at most 99 characters), and "ErrorBox: caption: text" on the debug output.
void ErrorBox(int code, const char* captionFormat, ...) __attribute__((format(printf, 2, 3)));
// One debug-output string, cut at 4,095 characters.
void DebugTrace(const char* format, ...) __attribute__((format(printf, 1, 2)));
void DebugTraceW(const wchar_t* format, ...);

}  // namespace errorbox
