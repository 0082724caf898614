// The counter library's link to the port server below the level of
// instances: binding the client library found through VORN, the thread
// base class, and clCorvane, one connection with its receive thread and its
// queue of messages that found no room.
// Threads: callers' threads send and make requests (the library's exported
// calls); the receive thread drains and resends. Only the receive thread
// uses the receiver, and the destructor ends that thread before it lets the
// receiver go; no lock is held across a drain, so the handlers it calls may
// take any of the library's locks. The pending queue has a lock of its own,
// a leaf.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Corvane.h"
#include "NamedObjects.h"

// A failed connection. Code: 0 VORN missing, 1 client library not loadable,
// 2 no quit event, 3 connect failed after the server was started, 4 server
// start failed (also: a name no server can bear, refused before a start),
// 5 connect failed where no start was allowed. VornError: the client
// library's code behind it (0 when none).
class eCorvane {
 public:
  eCorvane(std::string msg, std::uint32_t code, std::uint32_t vornError = 0)
      : Msg(std::move(msg)), VornError(vornError), Code(code) {}
  const std::string& GetMsg() const { return Msg; }
  std::uint32_t GetCode() const { return Code; }
  std::uint32_t GetVornError() const { return VornError; }

 private:
  std::string Msg;
  std::uint32_t VornError;
  std::uint32_t Code;
};

// The client library of this build: libCorvane64.so for 64-bit programs,
// libCorvane.so for 32-bit ones.
inline constexpr const char* kCorvaneLibraryName = sizeof(void*) == 8 ? "libCorvane64.so" : "libCorvane.so";

// Where the client library lies for the server program `serverPath`: beside
// it, or in the library folder next to its bin folder (an install's folder
// for this word size, or the build's lib). When none exists, the path beside
// it.
std::string CorvaneLibraryPath(const std::string& serverPath);

// 0, or an errno-style code (ENOENT empty path, ELIBACC not loadable,
// ELIBBAD a name missing). Counted: every successful load needs an unload;
// the library is freed with its last user.
std::uint32_t LoadCorvaneDll(const char* path);
void UnloadCorvaneDll();
// Users of the bound library (tests).
std::uint32_t CorvaneDllUsers();

// Waits that connects of this process began for a server that was starting
// (its memory there, its layout not yet written): one that another program
// started, and one whose start by the connect itself ran out of time.
// Counted so that tests can see the decision, not time it.
struct StartingServerWaits {
  std::uint32_t Others = 0;
  std::uint32_t Own = 0;
};
StartingServerWaits StartingServerWaitCounts();

// A class owning one thread: Start runs Init then Run on it.
class clThreadObject {
 public:
  clThreadObject() = default;
  virtual ~clThreadObject();
  clThreadObject(const clThreadObject&) = delete;
  clThreadObject& operator=(const clThreadObject&) = delete;

  // Starts the thread (once). False when it could not be created.
  bool Start();
  // Asks the loop to end and waits for the thread. Called on the thread
  // itself (a last reference dropped there) it only asks.
  void Stop();
  bool Stopping() const { return StopFlag.load(std::memory_order_acquire) != 0; }

 protected:
  virtual void Init() = 0;
  virtual void Run() = 0;
  // Derived classes that wake their loop in Stop override this.
  virtual void Wake() {}

  std::atomic<std::uint32_t> StopFlag{0};

 private:
  std::thread Thread;
};

// Receiver of the news that data has arrived on a connection.
class clVornRxNotify {
 public:
  virtual ~clVornRxNotify() = default;
  // Takes everything that has arrived.
  virtual void Notify() = 0;
};

class clCorvane : public clThreadObject {
 public:
  // Connects or throws eCorvane. pid 250 asks for an id assigned by the
  // server. With `mayStartServer`, a connect that finds no server starts
  // the server program VORN names; a server that is starting (its memory
  // there, its layout not yet written), whoever started it, is waited for
  // while it is, up to about 3 s. A start that fails with no server
  // starting fails at once. Without `mayStartServer` the connection is
  // tried once and a server is never started. The receive thread is not started here: the owner wires its
  // receiver first and then calls StartReceiving.
  clCorvane(clVornRxNotify* notify, std::uint8_t pid, const char* portSrvName, bool mayStartServer = true);
  ~clCorvane() override;

  bool StartReceiving() { return Start(); }
  // Ends the receive thread (waiting for a drain under way); the
  // connection stays.
  void StopReceiving();

  // Sends {Pid, taskId, mail}; true when the send failed.
  bool SendMail(std::uint8_t taskId, std::uint32_t length, const std::uint8_t* mail);
  // VORN_ERROR_SUCCESS, or the error; a message that finds no room is kept
  // in order behind earlier ones and leaves with the next free space (the
  // caller waits up to 10 s for that and gets VORN_ERROR_NO_DATA if it did
  // not happen yet, the message staying queued).
  VornErrorType SendPacket(const VornLumoMessageType* msg, std::uint32_t size);
  // True when a message was taken. A dropped channel marks the connection
  // broken and ends the receive thread after the drain.
  bool GetPacket(VornLumoMessageType* msg, std::uint32_t* size);

  VornErrorType GetTransportLayer(VornTlIdType* id, VornTlParametersType* params);
  VornErrorType SetTransportLayer(VornTlIdType id, const VornTlParametersType* params);
  // The count, or 0 when the request fails.
  std::uint32_t GetConnectionCount();
  void StopServer();
  // Whether the channel is known dead: a receive or send failed, or (asked
  // of the server with a control request) the server has ended. Found dead,
  // the connection stays broken.
  bool FoundBroken();
  bool Broken() const { return broken_.load(std::memory_order_acquire); }
  std::uint8_t GetPid() const { return Pid; }
  bool StartedTheServer() const { return StartedServer; }
  // Messages waiting for room (tests).
  std::size_t PendingCount();

 protected:
  void Init() override {}
  void Run() override;
  void Wake() override { QuitEvent.set(); }

 private:
  // The first steps of the construction: a connection, or a throw.
  void Connect(const std::string& vorn, const char* name, std::uint8_t pid, bool mayStartServer);
  VornClientType* TryConnect(const char* name, std::uint8_t pid, VornErrorType& err);
  // While a server of the name is starting, and until `deadline` (set to
  // about 3 s ahead by the first wait that finds it unset): tries to
  // connect. True when connected; `waits` counts a wait begun.
  bool JoinStartingServer(const char* name, std::uint8_t pid, VornErrorType& err, std::atomic<std::uint32_t>& waits,
                          std::chrono::steady_clock::time_point& deadline);
  void ResendPending();
  void DropPending();

  plat::Event QuitEvent;
  std::unique_ptr<clVornRxNotify> RxNotify;
  VornClientType* Conn = nullptr;
  std::uint8_t Pid = 0;
  bool StartedServer = false;
  std::atomic<bool> broken_{false};

  // Messages that found no room, oldest first, with sequence numbers so a
  // sender can wait for its own to leave.
  std::mutex pendingLock_;
  std::condition_variable pendingLeft_;
  std::deque<std::vector<std::uint8_t>> pending_;
  std::uint64_t queuedSeq_ = 0;  // sequence of the last message queued
  std::uint64_t sentSeq_ = 0;    // sequence of the last queued message that left
};
