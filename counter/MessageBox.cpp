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

namespace {

// A box of another kind: through the hook when one is set, else a dialog,
// else the line. Without a dialog the answer is Yes.
bool OtherBox(GuiBoxKind kind, const char* caption, const char* text) {
  if (const MessageBoxHookType hook = gHook.load()) {
    hook(caption, text);
    return true;
  }
  if (const int answer = ShowGuiBox(kind, caption, text); answer >= 0) return answer == 1;
  std::fprintf(stderr, "%s: %s\n", caption, text);
  std::fflush(stderr);
  return true;
}

}  // namespace

void ShowInfoBox(const char* caption, const char* text) { OtherBox(GuiBoxKind::Information, caption, text); }

bool AskYesNoBox(const char* caption, const char* text) { return OtherBox(GuiBoxKind::Question, caption, text); }

void FatalErrorBox(const char* caption, const char* text) {
  ShowErrorBox(caption, text);
  std::fflush(nullptr);
  std::_Exit(1);
}
