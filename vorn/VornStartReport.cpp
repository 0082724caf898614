// Threads: see VornStartReport.h.
#include "VornStartReport.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <cstring>

extern char** environ;

// Only the exact value "1" is the mark, and the variable is removed whether or not it is set.
bool VornTakeStartReportMark() {
  const char* mark = std::getenv(kVornStartReportVariable);
  const bool marked = mark && std::strcmp(mark, "1") == 0;
  unsetenv(kVornStartReportVariable);
  if (marked) std::signal(SIGPIPE, SIG_IGN);
  return marked;
}

void VornLetGoOfStarter(bool serving) {
  // Flushing first sends buffered start lines ahead of the NUL, because the starter keeps no text
  // after it. A failed write of the NUL is ignored.
  std::fflush(stderr);
  if (serving) (void)!write(STDERR_FILENO, "", 1);
  // Replacing descriptor 2 drops this process's writing end of the pipe; if /dev/null cannot be
  // opened, standard error stays the pipe.
  const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (null >= 0) {
    dup2(null, STDERR_FILENO);
    if (null != STDERR_FILENO) close(null);
  }
  std::signal(SIGPIPE, SIG_DFL);
}

VornStartReport::VornStartReport() {
  int fds[2];
  // On failure both ends stay -1, so valid() is false.
  if (pipe2(fds, O_CLOEXEC) != 0) return;
  read_ = fds[0];
  write_ = fds[1];
}

VornStartReport::~VornStartReport() {
  for (int fd : {read_, write_})
    if (fd >= 0) close(fd);
}

std::vector<std::string> VornStartReport::MarkedEnvironment() {
  const std::string prefix = std::string(kVornStartReportVariable) + "=";
  std::vector<std::string> env;
  // An inherited mark is left out, so the appended one is the only entry.
  for (char** e = environ; e && *e; ++e)
    if (std::strncmp(*e, prefix.c_str(), prefix.size()) != 0) env.emplace_back(*e);
  env.push_back(prefix + "1");
  return env;
}

void VornStartReport::AfterStart() {
  if (write_ >= 0) close(write_);
  write_ = -1;
}

void VornStartReport::Read(std::chrono::milliseconds wait) {
  if (read_ < 0 || ended_) {
    // Without a pipe, or after end of file, it still waits out `wait`, so a caller's polling loop
    // keeps its pace.
    if (wait.count() > 0) poll(nullptr, 0, static_cast<int>(wait.count()));
    return;
  }
  pollfd p{read_, POLLIN, 0};
  if (poll(&p, 1, static_cast<int>(wait.count())) <= 0) return;
  char buf[4096];
  const ssize_t n = read(read_, buf, sizeof buf);
  if (n < 0) return;  // EINTR: the next round reads
  if (n == 0) {
    ended_ = true;
    return;
  }
  // Bytes after the first NUL are not kept.
  for (ssize_t i = 0; i < n; ++i) {
    if (buf[i] == '\0') serving_ = true;
    else if (!serving_) text_ += buf[i];
  }
}

void VornStartReport::Show(bool startFailed) const {
  struct stat st {};
  if (!startFailed && (fstat(STDERR_FILENO, &st) != 0 || S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode))) return;
  for (std::size_t done = 0; done < text_.size();) {
    const ssize_t n = write(STDERR_FILENO, text_.data() + done, text_.size() - done);
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}
