// The port server's side of the client channel: creates the shared memory
// and its objects under the server name, answers control requests on its own
// thread, assigns program ids and channels, and offers the transports two
// packet calls.
//
// Threads: Start, Stop and CheckClients on the main thread; GetPacket and
// PutPacket on transport threads and the main thread, only while the caller
// holds its ServerStateLock with the server running; one server thread of its
// own, which reaches the main thread only through VornServerHost.
#pragma once

#include <array>
#include <atomic>
#include <bitset>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "EventWaker.h"
#include "NamedObjects.h"
#include "SpinGate.h"
#include "Sys.h"
#include "UpLinkPace.h"
#include "Vorn.h"

struct VornClientStatsType {
  std::uint32_t BytesToClient;
  std::uint32_t PacketsToClient;
  std::uint32_t BytesFromClient;
  std::uint32_t PacketsFromClient;
  std::uint32_t ProgramId;
};
static_assert(sizeof(VornClientStatsType) == 20);

// One client's transport-layer request, handed to the main thread. Shared,
// so that an answer given after the server thread stopped waiting lands in
// this request's own record and can never answer a later one.
class VornTlRequest {
 public:
  VornTlRequest(bool set, VornProgramIdType programId, VornTlIdType tlId, const VornTlParametersType& params)
      : Set(set), ProgramId(programId), TlId(tlId), Params(params) {}

  const bool Set;
  const VornProgramIdType ProgramId;
  const VornTlIdType TlId;               // set: the new id
  const VornTlParametersType Params;     // set: the new parameters

  // Main thread: the result of the set (0, 15, 16, other) or of the get.
  void Complete(int result, VornTlIdType tlId = 0, const VornTlParametersType* params = nullptr);
  // Server thread: waits for Complete; false on time-out.
  bool WaitFor(std::chrono::milliseconds limit, int* result, VornTlIdType* tlId, VornTlParametersType* params);

 private:
  std::mutex mutex_;
  std::condition_variable done_;
  bool completed_ = false;
  int result_ = 0;
  VornTlIdType outTlId_ = 0;
  VornTlParametersType outParams_{};
};

// A client's packet read where it lies in its channel (VornServer::PeekPacket).
struct VornPeekedPacket {
  const std::uint8_t* Packet = nullptr;
  std::uint32_t Length = 0;
  VornProgramIdType ProgramId = 0;  // the sender
  // Where it lies: a channel freed or given to another client meanwhile is
  // not moved on when the packet is taken.
  std::uint32_t ChannelIndex = 0, Session = 0, Idx = 0;
  const std::uint8_t* Buffer = nullptr;
};

// What the channel server needs of the program around it (the main window).
class VornServerHost {
 public:
  virtual ~VornServerHost() = default;
  // Each Post* only queues work for the main thread and returns at once.
  virtual void PostTxKick() = 0;
  virtual void PostClientConnected(VornProgramIdType programId, int channel) = 0;
  virtual void PostClientDisconnected(VornProgramIdType programId, int channel) = 0;
  virtual void PostQuit() = 0;
  virtual void PostTransportLayerRequest(std::shared_ptr<VornTlRequest> request) = 0;
  // Called on the server thread; must not block.
  virtual bool ClientGetServerVersion(VornVersionInfoType* version) = 0;
  // An up-link that refused a put has room again (server thread; must not
  // block): packets held for it may go now.
  virtual void PostUpLinkRoom() {}
};

// Routing done on the server thread itself (loopback and PC simulation):
// one thread hand-over less each way than waking a router thread.
// Threads: both calls run on the server thread only, with none of the
// server's locks held; Route may call GetPacket and PutPacket.
class VornRouteHook {
 public:
  virtual ~VornRouteHook() = default;
  // After clients committed packets, after an up-link the server waited
  // for has room again, when asked through KickRoute, and when the delay
  // of RetryDelayMs has passed.
  virtual void Route() = 0;
  // Milliseconds until Route should run again although nothing happened
  // (held packets to try again), or plat::kInfinite.
  virtual std::uint32_t RetryDelayMs() = 0;
};

class VornServer {
 public:
  static constexpr auto kTlRequestLimit = std::chrono::milliseconds(3000);

  explicit VornServer(VornServerHost& host) : host_(host) {}
  virtual ~VornServer() { Stop(); }
  VornServer(const VornServer&) = delete;
  VornServer& operator=(const VornServer&) = delete;

  // 0, VORN_ERROR_RESOURCE_CONFLICT (6) or VORN_ERROR_NAME_TOO_LONG (7).
  int Start(const std::string& name);
  // After a failed Start: why, as a sentence, when the cause is known to be
  // the name, the namespace directory or the system; empty when the objects
  // exist already (another server, or clients of one stopped earlier).
  const std::string& StartFailure() const { return startFailure_; }
  // After a failed Start: a line of its own on what to do, when the cause
  // lies outside the server (a file size limit below the shared memory's).
  const std::string& StartAdvice() const { return startAdvice_; }
  void Stop();
  bool Running() const { return shm_.valid(); }
  const std::string& Name() const { return name_; }

  // Liveness scan: frees the channels of vanished clients; returns the live
  // clients' count and their statistics in channel order.
  int CheckClients(std::array<VornClientStatsType, VORN_MAX_PROGRAMS>& out);

  // 0 with one packet from the next channel in turn, 1 when none. The
  // programs in `passBy`, when given, are passed by: their packets wait in
  // their channels (and push back on them once those fill).
  int GetPacket(std::uint8_t* buffer, std::uint32_t* length, VornProgramIdType* programId,
                const std::bitset<256>* passBy = nullptr);
  // A packet left where it lies in its sender's down-link, so that a router
  // passes it on with one copy, straight into its receiver's up-link.
  // PeekPacket finds the packet GetPacket would take next (PeekPacketOf:
  // that program's next one) and takes nothing; TakePacket moves its
  // channel past it, as GetPacket would have. The bytes stay where they are
  // until then: the caller reads them between the two calls, on one thread.
  int PeekPacket(VornPeekedPacket* out, const std::bitset<256>* passBy = nullptr);
  int PeekPacketOf(VornProgramIdType programId, VornPeekedPacket* out);
  void TakePacket(const VornPeekedPacket& p);

  // 0 when placed in the program's up-link, 1 when dropped. Without room it
  // tries again `tries` times in all, 1 ms apart (the server's lock is not
  // held meanwhile). A refusal for want of room makes the server thread
  // watch that up-link, so a route hook learns when it has room, and the
  // host through PostUpLinkRoom. `noRoom`, when given, tells a refusal for
  // want of room from one for good (no such program, a packet too long).
  // `paced`: the caller holds what is refused and drops it once the program
  // gives nothing back for a second. While the program reads its other
  // buffer, the one being filled is then handed over at the program's pace
  // (UpLinkPace) rather than once full, so a program that reads steadily
  // gives buffers back in time; what does not fit waits with the caller.
  // Unpaced callers drop what finds no room, so they keep the whole buffer.
  static constexpr int kPutTries = 5;
  int PutPacket(const std::uint8_t* packet, std::uint32_t length, VornProgramIdType programId,
                int tries = kPutTries, bool* noRoom = nullptr, bool paced = false);
  // PutPacket for a destination that may be VORN_PID_BROADCAST: then to
  // every program id 0..253, and 0.
  int PutPacketTo(const std::uint8_t* packet, std::uint32_t length, VornProgramIdType destination,
                  int tries = kPutTries, bool* noRoom = nullptr, bool paced = false);

  // The clock of the programs' pace; before Start (tests move it by hand,
  // with their router's).
  using Now = std::function<UpLinkPace::Clock::time_point()>;
  void SetClock(Now now) { now_ = std::move(now); }

  // Whether the server thread and its waker watch for work awake after
  // traffic, where processors are to spare. Before Start; the channel
  // bench compares the modes.
  void SetSpinMode(SpinMode mode) { spinMode_ = mode; }

  // Installs the hook that routes on the server thread, or with nullptr
  // removes it and waits until a Route under way has ended. Any thread but
  // the server thread. Installing it makes the hook route at once.
  void SetRouteHook(VornRouteHook* hook);
  // Makes the server thread run the hook's Route soon. Any thread.
  void KickRoute() { wake_.set(); }

 protected:
  // Starts the server thread; throws std::system_error when the system
  // gives no thread (a test stands in for that here).
  virtual std::thread StartThread(std::function<void()> body) { return std::thread(std::move(body)); }
  // Whether the server may keep processors busy for speed: its thread
  // watching awake after traffic, and a waker thread. Asked at Start (a
  // test chooses either way here).
  virtual bool ProcessorsToSpare() const { return plat::sys::usableCpus() >= kSpinMinCpus; }

 private:
  // Channel record states. The shared Active word is the client's to read
  // and can be overwritten by it, so the server goes by these alone.
  static constexpr std::uint32_t kFree = 0;
  // Taken from a client that corrupted its double buffers: out of use, its
  // id still held, until that client's liveness object is gone.
  static constexpr std::uint32_t kDropped = 1;
  static constexpr std::uint32_t kConnected = 2;

  struct Channel {
    VornChannelType* Shared = nullptr;
    VornWriterState UpLink;    // the up-link buffer being filled
    std::uint32_t UpLinkPackets = 0;  // in UpLink's buffer
    UpLinkPace Pace;
    VornReaderState DownLink;  // the down-link buffer being read
    plat::Event UlDataInEvent, UlFreeSpaceEvent, DlDataInEvent, DlFreeSpaceEvent;
    std::uint32_t State = kFree;
    // The server waits for the client to release an up-link buffer: it holds
    // records not yet committed, or a put found no room. Only then does the
    // server thread watch the up-link's free-space event, so a client's
    // release costs no wake-up otherwise.
    bool PutRefused = false;
    std::uint32_t ProgramId = 0;
    std::uint32_t ChannelIndex = 0;
    std::uint32_t Session = 0;  // counts the connections the channel served
    VornClientStatsType Stats{};
  };

  void ServerThread();
  void HandleRequest();
  void HandleConnect(VornShmHeaderType* h, std::int32_t programId);
  void HandleDisconnect(VornShmHeaderType* h, std::int32_t programId);
  // False when the client gave up and a newer request stands in the header.
  bool HandleTransportLayer(VornShmHeaderType* h, bool set, std::uint32_t counter);
  // Commits what waits in the up-link when the client's reader is idle.
  // The caller holds lock_; the data-in event to set afterwards (without the
  // lock) is returned, or nullptr.
  plat::Event* CommitPendingUpLink(Channel& c);
  // Commits UpLink's buffer and takes the next; the caller holds lock_ and
  // has seen the give-backs (SeeGivenBack). False when the client corrupted
  // its double buffer (then the channel is dropped).
  bool CommitUpLink(Channel& c);
  // Tells the channel's pace of the buffers the client gave back since.
  void SeeGivenBack(Channel& c);
  // The time of a commit of `packets`, read only where it can show a pace.
  UpLinkPace::Clock::time_point PaceTime(std::uint32_t packets) const {
    return UpLinkPace::Shows(packets) ? now_() : UpLinkPace::Clock::time_point{};
  }
  static bool WantsRoom(const Channel& c) { return c.State == kConnected && (c.PutRefused || c.UpLink.Idx != 0); }
  // Runs the hook's Route when one is installed; the packets it puts are
  // committed together when it has ended. False without a hook.
  bool RunRouteHook();
  // Commits the up-links a routing pass filled and wakes their clients.
  void CommitRouted();
  // Commits the up-links of awake clients that a routing pass put packets
  // into since, and wakes them (TakePacket, after the sender's buffer went
  // back to it).
  void CommitSoon();
  // Before a channel is handed out: its events that a client damaged,
  // removed or replaced are made afresh. False when that fails.
  bool RenewDamagedEvents(Channel& c);
  // The caller holds lock_. The next packet of a connected channel where it
  // lies, or false (a corrupt channel is dropped).
  bool PeekLocked(Channel& c, const std::uint8_t** data, std::uint32_t* length);
  // The channel after the cursor with a packet, not passed by; the cursor
  // moves once per channel looked at, so busy channels alternate.
  Channel* NextInTurnLocked(const std::bitset<256>* passBy, const std::uint8_t** data, std::uint32_t* length);
  // Moves past the packet peeked; a released buffer sets its bit in
  // `released` (bit per channel).
  void SkipLocked(Channel& c, std::uint32_t length, std::uint32_t* released);
  // Without lock_: tells the senders of `released` they have room.
  void WakeReleased(std::uint32_t released);
  // Frees a channel; the caller holds lock_.
  void FreeChannel(Channel& c);
  // A channel whose double buffers the client corrupted loses its connection.
  void DropCorruptChannel(Channel& c);
  Channel* FindChannel(std::uint32_t programId);
  VornShmHeaderType* Header() const { return static_cast<VornShmHeaderType*>(shm_.data()); }

  VornServerHost& host_;
  Now now_ = UpLinkPace::Clock::now;
  std::string name_;
  std::string startFailure_, startAdvice_;
  plat::SharedMemory shm_;
  plat::NamedMutex clientMutex_;
  plat::Event requestEvent_, responseEvent_;
  // Ends the server thread. Not the request event: clients reset that one
  // after every answer, which could swallow a stop signalled on it.
  plat::Event stopEvent_ = plat::Event::createUnnamed(true, false);
  std::thread thread_;
  // Wakes the server thread to route, or to watch an up-link it did not
  // watch when it went to sleep.
  plat::Event wake_ = plat::Event::createUnnamed(false, false);
  std::mutex hookLock_;  // held while the hook runs, and to change it
  VornRouteHook* hook_ = nullptr;
  // Per channel: the server thread watches its up-link's free space.
  std::array<std::atomic<bool>, VORN_MAX_PROGRAMS> watchingRoom_{};
  // Channels a routing pass put packets into and left uncommitted (bit per
  // channel); server thread only. One commit and one wake-up per client
  // and pass, however many packets the pass brought it: a client that is
  // woken for every packet costs the server a system call each time.
  std::uint32_t routedChannels_ = 0;
  // Channels of awake clients that a routing pass put packets into, to be
  // committed once the sender's packet was taken: a receiver never sees a
  // packet while its sender's down-link buffer still holds it, so a sender
  // that answers what comes back finds its buffer free (server thread only).
  std::uint32_t commitSoon_ = 0;
  // The first packets of a pass reach a sleeping client at once, so a
  // short pass loses no time and the client works while the server routes
  // on; later ones wait for the pass's end. A long pass (clients keep
  // sending) commits every kRoutedPerCommit packets all the same.
  static constexpr int kWakeAtOnce = 4;
  // How long the server thread stays awake after traffic, watching for
  // more: on a machine with processors to spare only, and only while it
  // pays (a busy machine makes it take a processor from the clients it
  // waits for).
  static constexpr std::int64_t kSpinNs = 20000;
  static constexpr int kSpinMinCpus = 4;
  SpinMode spinMode_ = SpinMode::Adaptive;
  SpinGate spinGate_{SpinMode::Off};  // server thread only, once started
  static constexpr int kRoutedPerCommit = 256;
  int routedSinceCommit_ = 0;
  // Sets the events a routing pass leaves to wake, on a processor of its
  // own, where processors are to spare (as for the spin). Only the server
  // thread posts to it.
  EventWaker waker_;

  std::mutex lock_;  // VornServerLock: channels, pid table, cursor
  std::array<Channel, VORN_MAX_PROGRAMS> channels_;
  std::array<Channel*, 256> pidTable_{};
  int cursor_ = 0;

  // The last request counter answered: a request event that is still set
  // for a request already answered must not run that request twice.
  bool answeredAny_ = false;
  std::uint32_t lastAnswered_ = 0;
};
