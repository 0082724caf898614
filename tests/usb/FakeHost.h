// A TransportHost for the USB transport tests: client packets to hand out,
// and a record of what the transport delivered, logged and posted. A device
// state "present" kicks the transport as the port server's handler does.
// Threads: any; everything under one lock.
#pragma once

#include <deque>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "Transport.h"

// Packets queued with Push are handed out oldest first by LumoFromClient, and every other override
// appends to a record that the getters return as copies. All members share lock_, so a test thread
// can read while transport threads write.
class FakeHost : public TransportHost {
 public:
  using Bytes = std::vector<std::uint8_t>;

  // The test sets this to the transport under test; while it is null, a present and active state
  // is only recorded.
  Transport* kickTarget = nullptr;

  void Push(Bytes packet) {
    std::lock_guard<std::mutex> g(lock_);
    packets_.push_back(std::move(packet));
  }
  std::vector<std::pair<int, Bytes>> Delivered() {
    std::lock_guard<std::mutex> g(lock_);
    return delivered_;
  }
  std::vector<std::pair<bool, bool>> States() {
    std::lock_guard<std::mutex> g(lock_);
    return states_;
  }
  std::vector<std::string> Logged() {
    std::lock_guard<std::mutex> g(lock_);
    return logged_;
  }
  int RxKicks() {
    std::lock_guard<std::mutex> g(lock_);
    return rxKicks_;
  }

  int LumoToClient(const std::uint8_t* packet, std::uint32_t length, VornProgramIdType destination) override {
    std::lock_guard<std::mutex> g(lock_);
    delivered_.emplace_back(destination, Bytes(packet, packet + length));
    return 0;
  }
  // Returns 1 when nothing is queued. The copy has no bound, so buffer must hold the whole packet.
  // The source is the packet's first byte, so {0x81, 0x00} comes from program 0x81 and an empty
  // packet from 0.
  int LumoFromClient(std::uint8_t* buffer, std::uint32_t* length, VornProgramIdType* source) override {
    std::lock_guard<std::mutex> g(lock_);
    if (packets_.empty()) return 1;
    Bytes p = std::move(packets_.front());
    packets_.pop_front();
    std::copy(p.begin(), p.end(), buffer);
    *length = static_cast<std::uint32_t>(p.size());
    *source = p.empty() ? 0 : p[0];
    return 0;
  }
  void PostTlRestart() override {}
  void PostTlDeviceState(bool present, bool active) override {
    {
      std::lock_guard<std::mutex> g(lock_);
      states_.emplace_back(present, active);
    }
    // TxKick runs after the lock is released, so a kick that calls back into this host, such as
    // into LumoFromClient, does not block on the non-recursive mutex.
    if (present && active && kickTarget) kickTarget->TxKick();
  }
  void PostRxKick() override {
    std::lock_guard<std::mutex> g(lock_);
    ++rxKicks_;
  }
  void LogMessage(const std::string& text) override {
    std::lock_guard<std::mutex> g(lock_);
    logged_.push_back("MSG " + text);
  }
  void LogData(int direction, const std::uint8_t* bytes, std::uint32_t length) override {
    std::string line = direction == 0 ? "TX:" : "RX:";
    // Each byte becomes three characters plus the terminator, so {0x0A, 0xFF} with direction 0
    // logs "TX: 0A FF"; any nonzero direction logs RX.
    char hex[4];
    for (std::uint32_t i = 0; i < length; ++i) {
      std::snprintf(hex, sizeof hex, " %02X", bytes[i]);
      line += hex;
    }
    std::lock_guard<std::mutex> g(lock_);
    logged_.push_back(line);
  }
  int ReportError(const std::string& text, const std::string& caption) override {
    // LogMessage takes lock_ itself, so this method must not hold it, and it always answers 1.
    LogMessage(caption + ": " + text);
    return 1;
  }

 private:
  std::mutex lock_;
  std::deque<Bytes> packets_;
  std::vector<std::pair<int, Bytes>> delivered_;
  std::vector<std::pair<bool, bool>> states_;
  std::vector<std::string> logged_;
  int rxKicks_ = 0;
};
