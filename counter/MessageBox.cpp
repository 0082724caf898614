// Threads: see MessageBox.h.
#include "MessageBox.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "GuiBox.h"

namespace {

void DefaultBox(const char* caption, const char* text) {
  if (ShowGuiErrorBox(caption, text)) return;
  std::fprintf(stderr, "%s: %s\n", caption, text);
  std::fflush(stderr);
}

std::atomic<MessageBoxHookType> gHook{nullptr};

}  // namespace

MessageBoxHookType SetMessageBoxHook(MessageBoxHookType hook) { return gHook.exchange(hook); }

void ShowErrorBox(const char* caption, const char* text) {
  const MessageBoxHookType hook = gHook.load();
  (hook ? hook : DefaultBox)(caption, text);
}

void FatalErrorBox(const char* caption, const char* text) {
  ShowErrorBox(caption, text);
  std::fflush(nullptr);
  std::_Exit(1);
}
