// The simulated HID target as a program: publishes its device, prints one
// ready line, takes commands on standard input, and on its end withdraws
// the device and prints its counts.
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "HidTarget.h"
#include "SimMain.h"

namespace {

// Flushed so that a reader on a pipe gets the line at once.
void PrintStats(const HidTarget::Stats& s) {
  std::printf("STATS opens=%d refused=%d reports=%d bad=%d frames=%d answers=%d wedged=%d lost=%d\n", s.Opens,
              s.Refused, s.ReportsIn, s.BadReports, s.FramesIn, s.Answers, s.WritesRefused, s.WriteAnswersLost);
  std::fflush(stdout);
}

// The first word picks the command; true means it was known and its arguments read. Of the target
// calls only plug reports failure, through Plug's result.
bool Command(HidTarget& target, const HidTargetOptions& options, const std::string& line) {
  std::istringstream in(line);
  std::string word;
  in >> word;
  if (word == "plug") return target.Plug();
  if (word == "unplug") target.Unplug();
  else if (word == "kill") target.Kill();
  else if (word == "wedge") target.Wedge(true);
  else if (word == "unwedge") target.Wedge(false);
  else if (word == "hold") target.Hold(true);
  else if (word == "release") target.Hold(false);
  else if (word == "deny") target.Deny(true);
  else if (word == "allow") target.Deny(false);
  else if (word == "stats") PrintStats(target.Snapshot());
  else if (word == "lose") {
    int count = 0;
    // A missing or negative count fails the line without touching the target.
    if (!(in >> count) || count < 0) return false;
    target.LoseWriteAnswers(count);
  }
  else if (word == "bad") {
    // Input reports too long for the device (with its id byte, if any).
    unsigned count = 0;
    if (!(in >> count)) return false;
    // Each report is InLength + 2 bytes, one more than even a report with its id byte: 66 bytes of
    // 0x10 for InLength 64.
    target.SendReports(std::vector<std::vector<std::uint8_t>>(count, std::vector<std::uint8_t>(options.InLength + 2u, 0x10)));
  }
  else if (word == "send") {
    std::vector<std::uint8_t> packet;
    // Reads hex bytes up to the first token that is not one; a value above 0xFF keeps only its low
    // byte, and no bytes still send an empty frame.
    unsigned v = 0;
    while (in >> std::hex >> v) packet.push_back(std::uint8_t(v));
    target.SendFrame(packet);
  } else {
    return false;
  }
  return true;
}

}  // namespace

// Exits with 2 on a bad command line, 1 when the device cannot be published, 0 otherwise.
int main(int argc, char** argv) {
  HidTargetOptions options;
  if (!qhtest::ParseSimCommandLine(argc, argv, "hid_target", HidTargetUsage(), ParseHidTargetOptions, options))
    return 2;
  // Blocked before the serving thread starts, so that only the signalfd sees them.
  const sigset_t set = qhtest::BlockStopSignals();
  const int sfd = signalfd(-1, &set, SFD_CLOEXEC);

  HidTarget target;
  if (sfd < 0 || !target.Start(options)) {
    std::fprintf(stderr, "hid_target: cannot publish %s/%s\n", options.Dir.c_str(), options.Name.c_str());
    return 1;
  }
  std::printf("READY %s\n", target.Path().c_str());
  std::fflush(stdout);
  // Holds a partial line across reads; a last line without a newline is never run.
  std::string pending;
  for (;;) {
    pollfd p[2] = {{0, POLLIN, 0}, {sfd, POLLIN, 0}};
    if (poll(p, 2, -1) < 0) continue;
    // A stop signal ends the loop, as does end of input or a read error below.
    if (p[1].revents) break;
    char buf[4096];
    const ssize_t n = read(0, buf, sizeof buf);
    if (n <= 0) break;
    pending.append(buf, std::size_t(n));
    for (std::size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
      const std::string line = pending.substr(0, nl);
      pending.erase(0, nl + 1);
      // Each line is echoed after OK or FAILED, in input order.
      std::printf("%s %s\n", Command(target, options, line) ? "OK" : "FAILED", line.c_str());
      std::fflush(stdout);
    }
  }
  // Counts are taken before Stop withdraws the device.
  const auto s = target.Snapshot();
  target.Stop();
  PrintStats(s);
  return 0;
}
