// The port-server connection of one counter instance: owns a clCorvane,
// sets the server's transport layer when created, sends the instance's
// mails, checks the link with a ping (connecting again to a server that
// runs again after its own has gone; never starting one), hands received
// mails to the library's receive callback, and stops the server at
// teardown when asked to.
// Threads: SendMail and CheckConnection on callers' threads (under the
// library's global lock); CVornNotify::Notify on the receive thread. The
// flags they share are atomics; the ping reply is signalled through a
// condition variable. A check that finds the connection broken replaces it
// once none of its deliveries is under way (under the global lock, so no
// send uses the old one meanwhile); ClientLock guards only the pointer, for
// the readers outside that lock (unload, tests).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Base.h"
#include "CorvaneLink.h"
#include "Mail.h"

// The library's receive callback; the mail is valid only during the call.
using MailReceivedFuncType = void (*)(std::uint8_t* mail, std::uint16_t length, std::uint8_t taskId);

// A failure that a connection check met, for the instance's error
// handlers: the check runs on a supervision tick, so nothing it meets may
// end the process.
struct PortSrvReport {
  std::uint8_t ErrNo;
  const char* Function;
  const char* File;
  std::uint32_t Line;
  std::string Text;
};

// What the connection and its receiver share.
struct PortSrvShared {
  std::atomic<std::uint8_t> PingWait{0};
  std::atomic<std::uint8_t> Connected{0};
  std::mutex PingLock;
  std::condition_variable PingDone;
  // Messages dropped for being shorter than a mail head (tests read it).
  std::atomic<std::uint32_t> ShortDropped{0};
};

class CVornNotify : public clVornRxNotify {
 public:
  explicit CVornNotify(PortSrvShared* shared);
  // Wired by the owner before the receive thread starts.
  void Wire(MailReceivedFuncType rxCallback, clCorvane* client, std::uint8_t instNo) {
    RxCallback = rxCallback;
    Client = client;
    InstNo = instNo;
  }
  void Notify() override;
  // Ends this receiver's deliveries: no mail reaches the library after it.
  // True when none is under way either; false while a handler still runs
  // (it may be waiting for the caller's global lock), so the connection's
  // thread must not be joined yet.
  bool Retire();

 private:
  MailReceivedFuncType RxCallback = nullptr;
  clCorvane* Client = nullptr;
  std::uint8_t InstNo = 0;
  PortSrvShared* Shared;
  std::unique_ptr<VornLumoMessageType> Msg;  // 64 KiB: on the heap
  // Both sequentially consistent: a delivery counts itself before it looks
  // at Retired, Retire sets it before it reads the count, so one of the two
  // always sees the other.
  std::atomic<std::uint32_t> InFlight{0};
  std::atomic<bool> Retired{false};
};

class CPortSrvInst : public CBase {
 public:
  // Never throws; failures are reported through DllCoreReportError and the
  // connection then stays without a client (sends dropped, checks false).
  CPortSrvInst(MailReceivedFuncType rxCallback, const char* portSrvName, std::uint32_t comPort,
               std::uint32_t baudRate, std::uint8_t pid, std::uint8_t instNo);
  ~CPortSrvInst();

  void SendMail(CPtr<CFreqCntMail> mail);
  // Whether the server answered a ping within the time. A connection whose
  // server has gone is replaced by one to a server of the name that runs
  // again (same program id, transport layer set up as at creation); when
  // none runs, none is started. What the reconnect met that the user must
  // hear of (the program id taken on the new server, say) goes to
  // `reports`: once, not on every check, until a reconnect succeeds.
  bool CheckConnection(std::uint16_t timeoutMs, std::vector<PortSrvReport>* reports = nullptr);
  void GetInfo(char* name, std::uint32_t* comPort, std::uint32_t* baudRate, std::uint8_t* pid) const;
  void SetConnected(std::uint8_t v) { Shared.Connected.store(v ? 1 : 0, std::memory_order_release); }
  void SetStopServerOnExit(std::uint8_t v) { StopServerOnExit.store(v ? 1 : 0, std::memory_order_relaxed); }
  std::uint8_t GetPid() const { return Pid; }
  bool HasClient() const { return CurrentClient() != nullptr; }
  // Whether making this connection started the port server.
  bool StartedServer() const {
    const auto c = CurrentClient();
    return c && c->StartedTheServer();
  }
  // Ends the receive thread ahead of teardown (library unload).
  void StopReceiving();
  std::uint32_t ShortMessagesDropped() const { return Shared.ShortDropped.load(); }
  std::size_t PendingMessages() const {
    const auto c = CurrentClient();
    return c ? c->PendingCount() : 0;
  }

 private:
  std::shared_ptr<clCorvane> CurrentClient() const;
  // Takes what a connection's making has to report.
  using Reporter = std::function<void(std::uint8_t errNo, std::uint32_t line, const std::string& text)>;
  // A connection with its receive thread running and the transport layer
  // set up; null when it could not be made, with the reason in *failure.
  // Only the first connection may start a server. The connection's
  // receiver goes to `notify`.
  std::shared_ptr<clCorvane> Connect(std::uint8_t pid, bool first, CVornNotify** notify, const Reporter& report,
                                     eCorvane* failure);
  void SetUpTransportLayer(clCorvane& client, const Reporter& report);
  void ReportFailedReconnect(const eCorvane& failure, const Reporter& report);

  MailReceivedFuncType RxCallback;
  std::uint32_t ComPort;
  std::uint32_t BaudRate;
  std::uint8_t Pid;
  std::uint8_t InstNo;
  mutable std::mutex ClientLock;
  std::shared_ptr<clCorvane> Client;
  // Client's receiver, owned by it; used under the global lock only.
  CVornNotify* ClientNotify = nullptr;
  // A broken connection was dropped and none made in its place yet; only
  // the connection check, under the global lock, uses it.
  bool Lost = false;
  // The client-library code of the reconnect failure reported last (0:
  // none since the last connection); the connection check only.
  std::uint32_t ReportedFailure = 0;
  std::atomic<std::uint8_t> StopServerOnExit{0};
  PortSrvShared Shared;
};
