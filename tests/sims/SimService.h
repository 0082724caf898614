// How a simulator that plays a peer serves: until SIGTERM or SIGINT, whether
// or not it has a standard input. Commands come in as lines on standard
// input (a terminal or a pipe); the end of that input ends only the reading,
// since a background job of a script has /dev/null there. Started with "&"
// from an interactive shell, it never stops on the terminal ("Stopped (tty
// input)"): it reads the terminal once its job is brought to the foreground.
// Threads: the caller's, which must block the stop signals
// (qhtest::BlockStopSignals) before any thread starts; then one detached
// thread waits for them and one reads standard input; both end with the
// process.
#pragma once

#include <errno.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

// Calls `onStop` once, on a thread of its own, when one of `stops` arrives.
inline void WatchStopSignals(sigset_t stops, std::function<void()> onStop) {
  std::thread([stops, onStop = std::move(onStop)] {
    int sig = 0;
    while (sigwait(&stops, &sig) != 0) {
    }
    onStop();
  }).detach();
}

// Calls `onLine` with each line of standard input, on a reader thread.
inline void ReadCommandLines(std::function<void(const std::string&)> onLine) {
  // A background job that reads or writes its terminal gets EIO, or writes,
  // instead of being stopped.
  signal(SIGTTIN, SIG_IGN);
  signal(SIGTTOU, SIG_IGN);
  std::thread([onLine = std::move(onLine)] {
    std::string pending;
    char buf[512];
    for (;;) {
      const ssize_t n = read(STDIN_FILENO, buf, sizeof buf);
      if (n > 0) {
        pending.append(buf, static_cast<std::size_t>(n));
        for (std::size_t nl; (nl = pending.find('\n')) != std::string::npos; pending.erase(0, nl + 1))
          onLine(pending.substr(0, nl));
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else if (n < 0 && errno == EIO && isatty(STDIN_FILENO)) {
        // A background job: the terminal is read again once it is ours.
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
      } else {
        break;  // end of input, or none: serving goes on
      }
    }
    if (!pending.empty()) onLine(pending);
  }).detach();
}
