// Threads: any.
#include "ErrorBox.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <iostream>
#include <mutex>

namespace errorbox {

namespace {

std::mutex hookLock;
MessageBoxHook boxHook;
DebugOutputHook debugHook;

void debugOutput(const std::string& text) {
  DebugOutputHook h;
  {
    std::lock_guard<std::mutex> g(hookLock);
    h = debugHook;
  }
  if (h) {
    h(text);
    return;
  }
  // Debug output stands in for a debugger's output window: it is shown on
  // standard error when QUAYHOLD_TRACE is set (to anything but "0"), and
  // each string ends its own line.
  static const bool on = [] {
    const char* v = std::getenv("QUAYHOLD_TRACE");
    return v && *v && std::strcmp(v, "0") != 0;
  }();
  if (!on) return;
  std::cerr << text << (text.empty() || text.back() != '\n' ? "\n" : "") << std::flush;
}

}  // namespace

void SetMessageBoxHook(MessageBoxHook hook) {
  std::lock_guard<std::mutex> g(hookLock);
  boxHook = std::move(hook);
}

void SetDebugOutputHook(DebugOutputHook hook) {
  std::lock_guard<std::mutex> g(hookLock);
  debugHook = std::move(hook);
}

void ErrorBox(int code, const char* captionFormat, ...) {
  char caption[100];
  va_list ap;
  va_start(ap, captionFormat);
  std::vsnprintf(caption, sizeof caption, captionFormat, ap);
  va_end(ap);
  char buf[256];
  // strerror_r (GNU) gives the system's text in the current locale.
  const char* raw = strerror_r(code, buf, sizeof buf);
  // A code the system has no text for gives an empty text.
  const char* text = std::strncmp(raw, "Unknown error", 13) == 0 ? "" : raw;
  MessageBoxHook h;
  {
    std::lock_guard<std::mutex> g(hookLock);
    h = boxHook;
  }
  if (h) h(caption, text);
  else std::cerr << caption << ": " << text << "\n";
  debugOutput(std::string("ErrorBox: ") + caption + ": " + text);
}

void DebugTrace(const char* format, ...) {
  char buf[4096];
  va_list ap;
  va_start(ap, format);
  std::vsnprintf(buf, sizeof buf, format, ap);
  va_end(ap);
  debugOutput(buf);
}

void DebugTraceW(const wchar_t* format, ...) {
  wchar_t buf[4096];
  va_list ap;
  va_start(ap, format);
  const int n = std::vswprintf(buf, sizeof buf / sizeof buf[0], format, ap);
  va_end(ap);
  // vswprintf fails on truncation; what fitted is still traced.
  if (n < 0) buf[sizeof buf / sizeof buf[0] - 1] = L'\0';
  std::mbstate_t st{};
  const wchar_t* src = buf;
  std::string out(4 * 4096, '\0');
  const std::size_t len = std::wcsrtombs(out.data(), &src, out.size() - 1, &st);
  out.resize(len == static_cast<std::size_t>(-1) ? 0 : len);
  debugOutput(out);
}

}  // namespace errorbox
