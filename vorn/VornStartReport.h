// How a server that VornStartServer starts reports its start to the caller
// and then lets go of the caller: its standard error is a pipe of the
// starter's, marked by an environment variable that only the starter sets.
// The server writes its start lines there as usual, then, once it serves, a
// NUL byte, and lets go of the pipe (standard error becomes /dev/null); a
// server whose start failed lets go (or ends) without the NUL. The starter
// shows the lines on its own standard error when its call fails, or when
// the server that serves is the one it started: a server that lost a start
// race to another prints nothing into a caller whose start succeeded, and
// no server holds a caller's files or terminal once it runs. A server run
// from a shell or a service manager has no mark and keeps its standard
// error.
// Threads: the server side runs on the main thread during the start-up;
// the starter side belongs to the thread of one VornStartServer call.
#pragma once

#include <chrono>
#include <string>
#include <vector>

// The environment variable of the mark ("1").
inline constexpr char kVornStartReportVariable[] = "QUAYHOLD_START_REPORT";

// Server side. At the start of main: whether the mark is set; it is taken
// out of the environment, so programs the server starts do not inherit it.
// While it holds the pipe, a write to a starter that stopped reading fails
// instead of ending the server (SIGPIPE ignored).
bool VornTakeStartReportMark();
// Once the start-up is over: a NUL when the server serves, then standard
// error becomes /dev/null and SIGPIPE its default again.
void VornLetGoOfStarter(bool serving);

// Starter side: the pipe and what came through it.
class VornStartReport {
 public:
  VornStartReport();
  ~VornStartReport();
  VornStartReport(const VornStartReport&) = delete;
  VornStartReport& operator=(const VornStartReport&) = delete;

  bool valid() const { return read_ >= 0 && write_ >= 0; }
  // The server's standard error, to hand to it; closed by AfterStart.
  int ServerEnd() const { return write_; }
  // Our environment with the mark set.
  static std::vector<std::string> MarkedEnvironment();
  // Once the server was started (or not): only the server holds the
  // writing end now.
  void AfterStart();
  // Reads what comes within `wait`.
  void Read(std::chrono::milliseconds wait);
  // The server said it serves (NUL), or let go of the pipe (end of file).
  bool Serving() const { return serving_; }
  bool Ended() const { return ended_; }
  // Writes the lines that came (those before the NUL) to our standard error.
  // Those of a start that went well (where the message log lies) only to a
  // terminal or a file, where a user reads them: a pipe's reader (a
  // script's capture) gets only what went wrong.
  void Show(bool startFailed) const;

 private:
  int read_ = -1;
  int write_ = -1;
  std::string text_;
  bool serving_ = false;
  bool ended_ = false;
};
