// Private, empty device places for everything a test starts: a server that
// finds no COM directory of its own falls back to the machine's serial ports
// (COM1 is /dev/ttyS0, often the console), and the USB and HID transports
// would reach real devices the same way. TestNamespace makes one of these,
// so every test (and benchmark) that can start a server has it by default.
// Threads: the owning thread; the environment is the whole process's.
#pragma once

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "TestGuard.h"

namespace qhtest {

// Each environment variable that names where a server looks for devices.
// `entry` empty: the variable names a directory, made here empty; else the
// variable names that entry inside a private directory, left absent (a
// socket a simulator may create). A transport that reads a new variable adds
// its row here, and every test is covered at once.
struct DeviceVariable {
  const char* name;
  const char* entry;
};
inline constexpr DeviceVariable kDeviceVariables[] = {
    {"QUAYHOLD_COM_DIR", ""},          // COM ports; else /dev/ttyS<n-1>
    {"QUAYHOLD_HID_DIR", ""},          // HID devices; else /dev/hidraw*
    {"QUAYHOLD_USB_SIM", "usb.sock"},  // the simulated USB bus; else libusb
    {"QUAYHOLD_USB_DIR", ""},          // USB device nodes; else /dev/bus/usb
};

class PrivateDevices {
 public:
  PrivateDevices() {
    std::string tmpl = "/tmp/qh-dev-XXXXXX";
    if (!mkdtemp(tmpl.data())) throw std::system_error(errno, std::generic_category(), "mkdtemp " + tmpl);
    root_ = tmpl;
    guardPath(root_);
    for (const DeviceVariable& v : kDeviceVariables) {
      // A test that made its own place for a variable keeps it.
      if (std::getenv(v.name)) continue;
      std::filesystem::path p = root_ / std::filesystem::path(v.name);
      std::filesystem::create_directory(p);
      if (*v.entry) p /= v.entry;
      setenv(v.name, p.c_str(), 1);
      set_.push_back(v.name);
    }
  }
  ~PrivateDevices() {
    for (const std::string& name : set_) unsetenv(name.c_str());
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
    unguardPath(root_);
  }
  PrivateDevices(const PrivateDevices&) = delete;
  PrivateDevices& operator=(const PrivateDevices&) = delete;

  const std::filesystem::path& root() const { return root_; }

 private:
  std::filesystem::path root_;
  std::vector<std::string> set_;
};

}  // namespace qhtest
