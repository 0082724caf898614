// Threads: see PortSrvInst.h.
#include "PortSrvInst.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "CorvaneLoad.h"
#include "DllCore.h"

namespace {

constexpr std::uint8_t kAutoPid = 250;
constexpr std::uint32_t kCounterBaudRate = 38400;
// Program id, task id, primitive and the instance byte.
constexpr std::uint32_t kMinMessage = 5;

std::uint16_t PrimitiveOf(const std::uint8_t* msg) { return static_cast<std::uint16_t>(msg[2] | (msg[3] << 8)); }

}  // namespace

// --- CVornNotify ---

CVornNotify::CVornNotify(PortSrvShared* shared) : Shared(shared), Msg(std::make_unique<VornLumoMessageType>()) {}

void CVornNotify::Notify() {
  if (!Client) return;
  auto* msg = reinterpret_cast<std::uint8_t*>(Msg.get());
  for (;;) {
    std::uint32_t size = 0;
    if (!Client->GetPacket(Msg.get(), &size)) return;
    if (Shared->Connected.load(std::memory_order_acquire) == 0) continue;
    // Too short to hold a mail head: nothing in it may be read.
    if (size < kMinMessage) {
      Shared->ShortDropped.fetch_add(1, std::memory_order_relaxed);
      continue;
    }
    const std::uint16_t primitive = PrimitiveOf(msg);
    if (primitive == LUMO_TEST_CONNECTION_REQ) {
      // A reply that nobody waits for is dropped; either way the drain goes
      // on, so the mails behind it are not held back.
      if (Shared->PingWait.load(std::memory_order_acquire)) {
        std::lock_guard<std::mutex> g(Shared->PingLock);
        Shared->PingWait.store(0, std::memory_order_release);
        Shared->PingDone.notify_all();
      }
      continue;
    }
    if (primitive < MERVO_MAIL_PRIMITIVE_MIN || primitive > MERVO_MAIL_PRIMITIVE_MAX) continue;
    msg[4] = InstNo;  // mail byte 2: the instance, in place of the program id
    const std::uint32_t mailLen = size - 2;
    InFlight.fetch_add(1);
    if (Retired.load()) {
      InFlight.fetch_sub(1);
      return;
    }
    RxCallback(msg + 2, static_cast<std::uint16_t>(mailLen > 0xFFFF ? 0xFFFF : mailLen), msg[1]);
    InFlight.fetch_sub(1);
  }
}

bool CVornNotify::Retire() {
  Retired.store(true);
  return InFlight.load() == 0;
}

// --- CPortSrvInst ---

CPortSrvInst::CPortSrvInst(MailReceivedFuncType rxCallback, const char* portSrvName, std::uint32_t comPort,
                           std::uint32_t baudRate, std::uint8_t pid, std::uint8_t instNo)
    : CBase("CPortSrvInst", portSrvName ? portSrvName : ""),
      RxCallback(rxCallback),
      ComPort(comPort),
      BaudRate(baudRate),
      Pid(pid),
      InstNo(instNo) {
  const Reporter report = [](std::uint8_t errNo, std::uint32_t line, const std::string& text) {
    DllCoreReportError(errNo, "CPortSrvInst::CPortSrvInst", __FILE__, line, text.c_str());
  };
  CVornNotify* notify = nullptr;
  eCorvane failure("", 0);
  std::shared_ptr<clCorvane> client = Connect(Pid, true, &notify, report, &failure);
  if (!client) {
    report(1, __LINE__, failure.GetMsg());
    return;
  }
  ClientNotify = notify;
  if (Pid == kAutoPid) Pid = client->GetPid();
  std::lock_guard<std::mutex> g(ClientLock);
  Client = std::move(client);
}

std::shared_ptr<clCorvane> CPortSrvInst::CurrentClient() const {
  std::lock_guard<std::mutex> g(ClientLock);
  return Client;
}

std::shared_ptr<clCorvane> CPortSrvInst::Connect(std::uint8_t pid, bool first, CVornNotify** notifyOut,
                                                 const Reporter& report, eCorvane* failure) {
  auto* notify = new CVornNotify(&Shared);
  std::shared_ptr<clCorvane> client;
  try {
    // Only the instance's creation starts a server. A later connection is
    // to a server somebody started again: one started here would take the
    // name from the user's own restart, without the user's options, and
    // would raise a server the user stopped on purpose.
    client = std::make_shared<clCorvane>(notify, pid, GetName().c_str(), first);
  } catch (const eCorvane& e) {
    // The receiver went with the failed connection.
    *failure = e;
    return nullptr;
  } catch (const std::exception& e) {
    *failure = eCorvane(e.what(), 0);
    return nullptr;
  }
  // Wired first, then the thread: nothing is delivered half-wired.
  notify->Wire(RxCallback, client.get(), InstNo);
  if (!client->StartReceiving()) report(1, __LINE__, "Could not start the receive thread");
  SetUpTransportLayer(*client, report);
  *notifyOut = notify;
  return client;
}

void CPortSrvInst::SetUpTransportLayer(clCorvane& client, const Reporter& report) {
  VornTlIdType id = 0;
  VornTlParametersType params{};
  char text[1000];
  VornErrorType r = client.GetTransportLayer(&id, &params);
  if (r != VORN_ERROR_SUCCESS) {
    std::snprintf(text, sizeof text, "Initializing portserver %s: vorn client reported an error %d\n\n\tError msg: %s\n",
                  GetName().c_str(), static_cast<int>(r), Corvane.VornGetErrorString(r));
    report(1, __LINE__, text);
    return;
  }
  if (ComPort != 255) params.UartCfg.Port = ComPort;
  params.UartCfg.BaudRate = kCounterBaudRate;
  params.UartCfg.PortCfg.Val = 0;
  params.UartCfg.PacketBasedFlowControl = 0;
  params.UartCfg.SingleWire = 0;
  params.UartCfg.WindowBasedFlowControl = 0;
  r = client.SetTransportLayer(ComPort == 0 ? VORN_TL_PC_SIMULATION : VORN_TL_UART, &params);
  if (r == VORN_ERROR_SUCCESS) return;
  const VornErrorType d = client.SetTransportLayer(VORN_TL_DISABLED, &params);
  if (d != VORN_ERROR_SUCCESS) {
    std::snprintf(text, sizeof text,
                  "Vorn client reported an error %d\n\n\tError msg: %s\n\nThe transport layer could not be disabled!",
                  static_cast<int>(r), Corvane.VornGetErrorString(r));
    report(1, __LINE__, text);
  } else {
    std::snprintf(text, sizeof text,
                  "Vorn client reported an error %d\n\n\tError msg: %s\n\nThe transport layer has been disabled!",
                  static_cast<int>(r), Corvane.VornGetErrorString(r));
    report(2, __LINE__, text);
  }
}

CPortSrvInst::~CPortSrvInst() {
  std::shared_ptr<clCorvane> client;
  {
    std::lock_guard<std::mutex> g(ClientLock);
    client = std::move(Client);
  }
  if (!client) return;
  if (StopServerOnExit.load(std::memory_order_relaxed) && client->GetConnectionCount() <= 1) client->StopServer();
}

void CPortSrvInst::StopReceiving() {
  if (const auto client = CurrentClient()) client->StopReceiving();
}

void CPortSrvInst::SendMail(CPtr<CFreqCntMail> mail) {
  if (mail.IsNull()) return;
  if (!Shared.Connected.load(std::memory_order_acquire)) return;
  if (const auto client = CurrentClient()) client->SendMail(mail->GetTaskId(), mail->GetLength(), mail->GetData());
}

bool CPortSrvInst::CheckConnection(std::uint16_t timeoutMs, std::vector<PortSrvReport>* reports) {
  if (!Shared.Connected.load(std::memory_order_acquire)) return false;
  std::shared_ptr<clCorvane> client = CurrentClient();
  // A broken connection never heals: once its server has gone, a new
  // connection (with this instance's program id and its transport layer)
  // lets supervision see a server that is back. The old one goes first:
  // its program id and liveness object are the new one's, and its hold on
  // the dead server's memory would keep a restart from taking the name.
  // Not from this connection's own receive thread, which the old
  // connection's end waits for.
  if ((Lost || (client && client->Broken())) && !CDllInstFactory::DeliveringOnThisThread(InstNo)) {
    if (client) {
      // A handler of the old connection may be waiting for the global lock
      // this check holds: its thread cannot be joined now. Its deliveries
      // end here, and a check after the handler has returned replaces it.
      if (!ClientNotify->Retire()) return false;
      {
        std::lock_guard<std::mutex> g(ClientLock);
        Client.reset();
      }
      ClientNotify = nullptr;
      Lost = true;
      // Ends here: its server is gone, so its receive thread has nothing
      // to drain.
      client.reset();
    }
    const Reporter report = [reports](std::uint8_t errNo, std::uint32_t line, const std::string& text) {
      if (reports) reports->push_back({errNo, "CPortSrvInst::CheckConnection", __FILE__, line, text});
    };
    CVornNotify* notify = nullptr;
    eCorvane failure("", 0);
    client = Connect(Pid, false, &notify, report, &failure);
    if (!client) {
      ReportFailedReconnect(failure, report);
      return false;
    }
    ReportedFailure = 0;
    ClientNotify = notify;
    Lost = false;
    std::lock_guard<std::mutex> g(ClientLock);
    Client = client;
  }
  if (!client) return false;
  Shared.PingWait.store(1, std::memory_order_release);
  const unsigned rounds = timeoutMs / 10;
  const std::uint8_t ping[4] = {static_cast<std::uint8_t>(LUMO_TEST_CONNECTION_REQ & 0xFF),
                                static_cast<std::uint8_t>(LUMO_TEST_CONNECTION_REQ >> 8), 0, 0};
  client->SendMail(Pid, sizeof ping, ping);
  if (rounds == 0) return false;
  // The reply clears PingWait on the receive thread; it stays 1 after a
  // failed check until a late reply clears it.
  std::unique_lock<std::mutex> g(Shared.PingLock);
  const bool answered = Shared.PingDone.wait_for(g, std::chrono::milliseconds(rounds * 10), [&] {
    return Shared.PingWait.load(std::memory_order_acquire) == 0;
  });
  g.unlock();
  // No answer: the server is asked whether it still lives, so the next
  // check connects again when it has gone.
  if (!answered) client->FoundBroken();
  return answered;
}

void CPortSrvInst::ReportFailedReconnect(const eCorvane& failure, const Reporter& report) {
  const std::uint32_t vornError = failure.GetVornError();
  // No server, or one that is starting: the check's false answer says all.
  if (vornError == VORN_ERROR_SERVER_NOT_FOUND || vornError == VORN_ERROR_VERSION_CONFLICT) return;
  // A server runs but refuses us. Said once: the checks come every few
  // hundred milliseconds and each would meet the same refusal.
  const std::uint32_t key = vornError ? vornError : 0x100 + failure.GetCode();
  if (key == ReportedFailure) return;
  ReportedFailure = key;
  const bool refused = vornError == VORN_ERROR_CONNECTION_REFUSED || vornError == VORN_ERROR_PID_TAKEN;
  char text[400];
  std::snprintf(text, sizeof text, "Reconnecting to port server %s with program id 0x%02X: %s%s", GetName().c_str(),
                unsigned(Pid), failure.GetMsg().c_str(),
                refused ? "\n\nThe server runs, but another program may hold this program id." : "");
  report(1, __LINE__, text);
}

void CPortSrvInst::GetInfo(char* name, std::uint32_t* comPort, std::uint32_t* baudRate, std::uint8_t* pid) const {
  // Callers give room for a server name (80 bytes and the zero); a
  // longer name, which no server can bear, is cut there.
  if (name) {
    const std::string& n = GetName();
    const std::size_t len = std::min<std::size_t>(n.size(), VORN_MAX_SERVER_NAME);
    std::memcpy(name, n.data(), len);
    name[len] = '\0';
  }
  if (comPort) *comPort = ComPort;
  if (baudRate) *baudRate = BaudRate;
  if (pid) *pid = Pid;
}
