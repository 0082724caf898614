// The frequency counter of the instrument, simulated: answers every counter
// request with its confirm from state of its own (settings, user data,
// access mode with passwords, serial numbers, versions, temperature,
// manufacturer and firmware information), sends frequency indications in
// free run, and on command drops, delays, corrupts, duplicates, cuts short,
// answers with the wrong primitive, or resets.
//
// Messages are client-library messages: program id (the requester's; the
// router delivers by it), task id, then the mail. Answers keep the
// requester's program id in mail byte 2, as the instrument does.
//
// Threads: one thread owns a CounterSim (Handle, Command, Due); nothing here
// locks.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

class CounterSim {
 public:
  using Clock = std::chrono::steady_clock;
  using Message = std::vector<std::uint8_t>;

  struct Settings {
    std::uint8_t ConMode = 0;
    std::uint8_t LowImp = 0;
    std::uint8_t DcCoupled = 0;
    std::uint8_t GateTime = 6;  // 1 s
    std::int16_t TrigLvl = 0;
    std::uint8_t PosEdge = 1;
    std::uint8_t Auto = 1;
    std::uint8_t Triggered = 1;
    std::uint16_t Offset = 0;
    std::uint16_t Status = 0x0001;  // initialisation done
    std::uint16_t VersionNo = 0x0110;
    std::string VersionInfo = "V01.10";
    std::string Label = "MERVO_FREQCNT_FIRMWARE_V0110";
    std::array<std::uint8_t, 5> LinkDate{0x13, 0x01, 0x29, 0x15, 0x01};
    std::array<std::uint8_t, 5> ProdDate{0x12, 0x11, 0x05, 0x09, 0x30};
    std::uint32_t MainboardSerial = 4711;
    std::uint16_t HwVersion = 0x0102;
    std::uint16_t TestVersion = 0x0003;
    std::uint32_t PrimSerialNo = 100001;
    std::uint32_t SecSerialNo = 200002;
    std::int8_t Temperature = 23;
    std::uint8_t Sysclk = 0x42;
    std::uint16_t Info[3] = {1, 2, 3};
    float Info3 = 1.5f;
    std::int32_t FreqInt = 1000;
    std::uint32_t FreqFrac = 250000000;
    std::uint32_t RateMs = 100;          // free-run indication spacing
    std::uint16_t FwuVersion = 0;        // 0: the updater request is not answered
    std::string AdminPassword = "admin";
    std::string ManufacturerPassword = "manuf";
  };

  CounterSim();

  // The answers to one received message (none for a dropped or unknown one).
  // `now` places delayed answers and starts free-run timing.
  void Handle(const std::uint8_t* msg, std::uint32_t size, Clock::time_point now);
  // One command line; returns the reply line ("ok", a value, or "error ...").
  std::string Command(const std::string& line, Clock::time_point now);
  // Messages whose time has come (answers, indications), in order.
  std::vector<Message> Due(Clock::time_point now);
  // When the next message falls due; Clock::time_point::max() for never.
  Clock::time_point NextDue() const;
  // The server went: answers not yet sent and free runs end, since their
  // requesters went with it. The counter's settings stay.
  void ForgetRequesters();

  const Settings& State() const { return s_; }
  std::uint8_t AccessMode() const { return access_; }

 private:
  struct Fault {
    unsigned Drop = 0, Corrupt = 0, Duplicate = 0, WrongPrim = 0, Short = 0;
    std::uint32_t DelayMs = 0;
  };
  void Queue(Message m, Clock::time_point now, bool answer);
  Message Confirm(const std::uint8_t* req, std::uint16_t primitive, std::uint8_t status) const;
  void Answer(const std::uint8_t* req, std::uint32_t size, Clock::time_point now);
  void ResetState();
  std::string Set(const std::string& key, const std::string& value);
  std::string Get(const std::string& key) const;

  Settings s_;
  std::uint8_t access_ = 0;
  std::map<std::uint16_t, std::uint8_t> userData_;
  std::map<std::uint16_t, std::uint64_t> counts_;  // requests received by primitive
  // Free run: requester program id -> its task id and next indication time.
  struct FreeRun {
    std::uint8_t TaskId;
    Clock::time_point Next;
  };
  std::map<std::uint8_t, FreeRun> freeRun_;
  Fault fault_;
  std::multimap<Clock::time_point, Message> outbox_;
  std::uint64_t indications_ = 0;
};
