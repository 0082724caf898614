// Threads: see Terminal.h.
#include "Terminal.h"

#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <mutex>

#include "Sys.h"

namespace plat {

namespace {

std::mutex gEchoLock;
bool gEchoOff = false;  // guarded by gEchoLock
termios gSaved{};       // the terminal's settings before the echo went off

void putBack() {
  if (!gEchoOff) return;
  sys::retry([] { return tcsetattr(STDIN_FILENO, TCSANOW, &gSaved); });
  gEchoOff = false;
}

}  // namespace

void restoreTerminalEcho() {
  std::lock_guard<std::mutex> g(gEchoLock);
  putBack();
}

bool readSecretLine(const char* prompt, std::string& line) {
  line.clear();
  const bool tty = isatty(STDIN_FILENO) == 1;
  if (tty) {
    {
      std::lock_guard<std::mutex> g(gEchoLock);
      if (tcgetattr(STDIN_FILENO, &gSaved) == 0) {
        termios quiet = gSaved;
        // ECHONL off too: the line end is written by us, once.
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL);
        gEchoOff = sys::retry([&] { return tcsetattr(STDIN_FILENO, TCSANOW, &quiet); }) == 0;
      }
    }
    // Only now: a user who types at once after the prompt is not echoed.
    std::fputs(prompt, stderr);
    std::fflush(stderr);
  }
  // Read byte by byte from the descriptor: stdio would keep what follows
  // the line in its buffer, and a signal watcher may end us at any point.
  bool got = false;
  for (;;) {
    char c = 0;
    const ssize_t n = sys::retry([&] { return read(STDIN_FILENO, &c, 1); });
    if (n <= 0) break;
    got = true;
    if (c == '\n') break;
    if (c != '\r') line.push_back(c);
  }
  if (tty) {
    restoreTerminalEcho();
    std::fputc('\n', stderr);
  }
  return got;
}

}  // namespace plat
