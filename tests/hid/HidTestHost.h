// Shared by the HID transport tests: a transport host that stands where the
// port server stands, and the packets the simulated target answers.
// Threads: any; TestHost's state is guarded by its own lock.
#pragma once

#include <cstdio>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "HidTestSupport.h"
#include "PortServerCore.h"
#include "Transport.h"
#include "WorkLoop.h"

namespace hidtest {

using Bytes = std::vector<std::uint8_t>;

// Stands where the port server stands: packets from clients in a queue,
// packets to clients and every post recorded.
class TestHost : public TransportHost {
 public:
  void Queue(const Bytes& packet) {
    std::lock_guard<std::mutex> g(lock_);
    pending_.push_back(packet);
  }
  std::size_t Pending() {
    std::lock_guard<std::mutex> g(lock_);
    return pending_.size();
  }
  void Clear() {
    std::lock_guard<std::mutex> g(lock_);
    pending_.clear();
  }
  Recorder toClient, states, messages, dataLog;

  int LumoToClient(const std::uint8_t* packet, std::uint32_t length, VornProgramIdType destination) override {
    char d[8];
    std::snprintf(d, sizeof d, "%02X:", destination);
    toClient.Add(d + Hex(packet, length));
    return 0;
  }
  int LumoFromClient(std::uint8_t* buffer, std::uint32_t* length, VornProgramIdType* source) override {
    std::lock_guard<std::mutex> g(lock_);
    if (pending_.empty()) return 1;
    const Bytes p = pending_.front();
    pending_.pop_front();
    std::copy(p.begin(), p.end(), buffer);
    *length = std::uint32_t(p.size());
    *source = p.empty() ? 0 : p[0];
    return 0;
  }
  void PostTlRestart() override { messages.Add("restart"); }
  void PostTlDeviceState(bool present, bool active) override {
    states.Add(std::string(present ? "present" : "not present") + (active ? ", active" : ", inactive"));
  }
  void LogMessage(const std::string& text) override { messages.Add(text); }
  void LogData(int direction, const std::uint8_t* bytes, std::uint32_t length) override {
    dataLog.Add((direction ? "RX:" : "TX:") + Hex(bytes, length));
  }
  int ReportError(const std::string& text, const std::string& caption) override {
    messages.Add(caption + ": " + text);
    return 1;
  }

  static std::string Hex(const std::uint8_t* b, std::size_t n) {
    std::string s;
    char x[4];
    for (std::size_t i = 0; i < n; ++i) {
      std::snprintf(x, sizeof x, "%02X", b[i]);
      s += x;
    }
    return s;
  }

 private:
  std::mutex lock_;
  std::deque<Bytes> pending_;
};

// A client packet: program id, task id, primitive (little-endian), data.
inline Bytes Packet(std::uint8_t program, std::uint16_t primitive, std::size_t dataBytes) {
  Bytes p = {program, 5, std::uint8_t(primitive), std::uint8_t(primitive >> 8)};
  for (std::size_t i = 0; i < dataBytes; ++i) p.push_back(std::uint8_t(i * 7));
  return p;
}

inline std::string Answer(Bytes p) {
  const std::uint16_t primitive = std::uint16_t((p[2] | p[3] << 8) + 1);
  p[2] = std::uint8_t(primitive);
  p[3] = std::uint8_t(primitive >> 8);
  char d[8];
  std::snprintf(d, sizeof d, "%02X:", p[0]);
  return d + TestHost::Hex(p.data(), p.size());
}

// The port server core's view and main thread: panel 1 recorded, posted
// work run in order on a thread of its own.
class PanelView : public PortServerView, public MainThreadPoster {
 public:
  void SetPanel(int panel, const std::string& text) override {
    if (panel == 1) panel1.Add(text.empty() ? "(empty)" : text);
  }
  void ShowStatus(const std::vector<std::string>&) override {}
  void AddMessageLine(const std::string&) override {}
  void AddDataLine(const std::string&) override {}
  void SetTitle(const std::string&) override {}
  void SetTimer(PortServerTimer, bool) override {}
  void Quit() override {}
  // Posted work runs in order on a thread of its own, as on a main thread.
  void Post(std::function<void()> w) override { loop.Post(std::move(w)); }
  Recorder panel1;
  qhtest::WorkLoop loop;
};

}  // namespace hidtest
