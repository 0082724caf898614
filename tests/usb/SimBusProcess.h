// The simulated USB bus (usb_target) for a test: started on a socket in the
// test's folder, with the driver libraries pointed at it through the
// environment until the owner goes; commands and their answer lines.
// Threads: the owning thread.
#pragma once

#include <signal.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "ChildProcess.h"
#include "UsbSimWire.h"

class SimBusProcess {
 public:
  ~SimBusProcess() { unsetenv(USB_SIM_ENV); }

  // hotplug false: the bus announces no plug or unplug on its own.
  bool Start(const std::string& dir, bool hotplug = true) {
    signal(SIGPIPE, SIG_IGN);  // a bus that died must fail the test, not kill it
    const std::string socket = dir + "/bus.sock";
    args_ = {USB_TARGET_BIN, "--socket", socket};
    if (!hotplug) args_.push_back("--no-hotplug");
    if (!bus_.start(args_) || bus_.readLine().rfind("READY", 0) != 0) return false;
    setenv(USB_SIM_ENV, socket.c_str(), 1);
    return true;
  }

  // Killed, as a crash would, and started again on the same socket with no
  // device plugged.
  bool Restart() {
    bus_.kill9();
    return bus_.start(args_) && bus_.readLine().rfind("READY", 0) == 0;
  }

  std::string Command(const std::string& command) {
    if (!bus_.writeLine(command)) return "";
    return bus_.readLine();
  }

  // One count of the bus's "stats" line; ~0u when missing.
  unsigned Stat(const std::string& key) {
    const std::string s = Command("stats");
    const std::size_t at = s.find(" " + key + "=");
    return at == std::string::npos ? ~0u : static_cast<unsigned>(std::stoul(s.substr(at + key.size() + 2)));
  }

 private:
  qhtest::ChildProcess bus_;
  std::vector<std::string> args_;
};
