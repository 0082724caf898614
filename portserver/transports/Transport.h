// The one small interface between the port server and a transport layer,
// and what a transport may ask of the port server.
//
// Threads: Open, Close and RxKick run on the main thread only; TxKick may
// come from any thread while the transport is open (the channel server's
// thread kicks it directly). The host's calls may be made from any thread;
// Post* only queue work for the main thread and never call back into the
// transport synchronously.
#pragma once

#include <bitset>
#include <cstdint>
#include <string>

#include "VornTypes.h"

class VornRouteHook;
struct VornPeekedPacket;

class TransportHost {
 public:
  virtual ~TransportHost() = default;

  // Bridge: a packet from the target to the program named by `destination`
  // (0xFE: every program 0..253). 0 placed, 1 not placed.
  virtual int LumoToClient(const std::uint8_t* packet, std::uint32_t length, VornProgramIdType destination) = 0;
  // Bridge: the next packet any client sent, round robin. buffer holds at
  // least 65,536 bytes. 0 taken, 1 none.
  virtual int LumoFromClient(std::uint8_t* buffer, std::uint32_t* length, VornProgramIdType* source) = 0;

  // Main-thread requests: close and reopen the transport (after a read
  // error); the USB/HID device state (present, transport active).
  virtual void PostTlRestart() = 0;
  virtual void PostTlDeviceState(bool present, bool active) = 0;
  // A receive kick for transports whose receive side the main thread polls
  // (at most one pending at a time).
  virtual void PostRxKick() {}

  // Routing on the channel server's own thread (the transports without a
  // target). AttachRouter installs the router's hook, or removes it with
  // nullptr (and waits for a routing pass under way); false when this host
  // cannot route there (the router then cannot open).
  // The Route* calls are the bridge's packet calls for that thread, without
  // the state lock (a stop holds it while it waits for the thread) and
  // without waiting for room: 0 done, 1 not. A client's packet is read
  // where it lies (RoutePeek, or RoutePeekOf one sender); the router takes
  // it by logging it, taken from its sender and handed on towards its
  // receiver, once (RouteLogTaken), passing it on from there, and then
  // moving its sender's channel past it (RouteTake).
  // RoutePeek passes by the senders in `passBy`: the router takes nothing
  // more from a sender whose next packet it cannot place yet. RouteToClient
  // only puts, and logs nothing: a packet it cannot place yet is offered
  // again, and its record was written once, when it was handed on. It sets
  // *noRoom when the program exists but has no room now.
  // A host that keeps these defaults refuses AttachRouter, so no router asks.
  virtual bool AttachRouter(VornRouteHook*) { return false; }
  virtual int RoutePeek(VornPeekedPacket*, const std::bitset<256>&) { return 1; }
  virtual int RoutePeekOf(VornProgramIdType, VornPeekedPacket*) { return 1; }
  virtual void RouteLogTaken(const VornPeekedPacket&) {}
  virtual void RouteTake(const VornPeekedPacket&) {}
  virtual int RouteToClient(const std::uint8_t*, std::uint32_t, VornProgramIdType, bool* noRoom) {
    *noRoom = false;
    return 1;
  }

  // Reporting. LogData's direction: 0 towards the target, 1 towards a client.
  // Repeats of one kind of message collapse into a count a second; a kind
  // is the message's code or its text without its numbers.
  virtual void LogMessage(const std::string& text) = 0;
  // As LogMessage, of the kind the caller names: for lines whose numbers
  // tell kinds apart (one kind per destination, say).
  virtual void LogMessageOfKind(const std::string& kind, const std::string& text) {
    (void)kind;
    LogMessage(text);
  }
  virtual void LogData(int direction, const std::uint8_t* bytes, std::uint32_t length) = 0;
  // Stands in for a message box: logs "caption: text", answers OK (1).
  virtual int ReportError(const std::string& text, const std::string& caption) = 0;
};

class Transport {
 public:
  enum : int { kOpened = 0, kBusy = 1, kFailed = 4 };

  virtual ~Transport() = default;
  // 0 opened, 1 the device is in use by another program, 4 any other failure.
  virtual int Open() = 0;
  // After a failed Open: which device and the system's reason, as one line;
  // empty for a transport that does not say.
  virtual std::string OpenFailure() const { return {}; }
  // Wakes, stops and joins the transport's threads; never fails.
  virtual void Close() = 0;
  // Clients committed packets: pull them with LumoFromClient. Any thread.
  virtual void TxKick() = 0;
  // Transports whose receive side is polled from the main thread.
  virtual void RxKick() {}
  // The main thread's 1,000 ms transmit timer (window-based flow control).
  virtual void TxTimerTick() {}
};
