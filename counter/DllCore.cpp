// The library-wide objects, built at load in this order and torn down at
// unload in the reverse one: InstList, PortSrvList, the factory with
// FactoryLock, ApiLock. The locks are never destroyed: a call that races the
// end of the process must still find them.
// Threads: see DllCore.h.
#include "DllCore.h"

#include <algorithm>
#include <condition_variable>
#include <list>
#include <mutex>
#include <new>
#include <set>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "MessageBox.h"

namespace {

constexpr std::uint8_t kMaxInstNo = 252;
constexpr std::uint8_t kAutoPid = 250;
constexpr std::size_t kCoreErrorSize = 10000;

// An object that is built on first use and never destroyed.
template <class Tag, class T>
T& Immortal() {
  alignas(T) static unsigned char storage[sizeof(T)];
  static T* object = new (storage) T();
  return *object;
}

struct FactoryLockTag;
struct ApiLockTag;
CCriticalSection& FactoryLock() { return Immortal<FactoryLockTag, CCriticalSection>(); }

struct CoreObjects {
  std::list<CPtr<CDllInst>> InstList;
  std::list<CPtr<CPortSrvInst>> PortSrvList;
  // Numbers handed out to creations still making their connection.
  std::set<std::uint8_t> Reserved;
  // Where GetInstanceInfo continues; valid only while Cursor is set.
  std::list<CPtr<CDllInst>>::iterator Cursor;
  bool CursorSet = false;
  FreqCntDefaultErrorHandlerType DefaultErrorHandler = nullptr;

  CoreObjects() {
    // The locks are ready before any exported call can run.
    FactoryLock();
    ApiLock();
  }

  ~CoreObjects() {
    std::list<CPtr<CPortSrvInst>> connections;
    std::list<CPtr<CDllInst>> instances;
    {
      LockGuard g(&FactoryLock());
      CursorSet = false;
      connections.swap(PortSrvList);
      instances.swap(InstList);
    }
    // Receive threads of live instances end first, so no delivery holds an
    // instance (and could drop its last reference on its own thread).
    for (auto& inst : instances) {
      CPtr<CPortSrvInst> c = inst->GetPortSrvInst();
      if (!c.IsNull()) c->StopReceiving();
    }
    // Connections of deleted instances go first: their stop-server rule is
    // judged while the live instances' connections still count.
    connections.clear();
    instances.clear();
  }
};

CoreObjects Core;

bool NumberTaken(std::uint8_t n) {
  if (Core.Reserved.count(n)) return true;
  return std::any_of(Core.InstList.begin(), Core.InstList.end(),
                     [n](const CPtr<CDllInst>& i) { return i->GetInstNo() == n; });
}

// Lowest free number under FactoryLock; 0 when none.
std::uint8_t FreeNumberLocked() {
  for (unsigned n = 1; n <= kMaxInstNo; ++n)
    if (!NumberTaken(static_cast<std::uint8_t>(n))) return static_cast<std::uint8_t>(n);
  return 0;
}

std::list<CPtr<CDllInst>>::iterator FindLocked(std::uint8_t instNo) {
  return std::find_if(Core.InstList.begin(), Core.InstList.end(),
                      [instNo](const CPtr<CDllInst>& i) { return i->GetInstNo() == instNo; });
}

}  // namespace

CCriticalSection& ApiLock() { return Immortal<ApiLockTag, CCriticalSection>(); }

CDllInstFactory DllInstFactory;

std::uint8_t CDllInstFactory::GetFreeInstNo() {
  LockGuard g(&FactoryLock());
  return FreeNumberLocked();
}

std::uint8_t CDllInstFactory::CreateInst(const char* portSrvName, std::uint32_t comPort, std::uint32_t baudRate) {
  std::uint8_t number;
  {
    LockGuard g(&FactoryLock());
    number = FreeNumberLocked();
    if (number == 0) return 0;
    Core.Reserved.insert(number);
  }
  // Connecting may start the port server and take seconds: no lock held.
  CPtr<CPortSrvInst> connection =
      CreatePortSrvInst(&CDllInstFactory::MailReceived, portSrvName, comPort, baudRate, kAutoPid, number);
  CPtr<CDllInst> inst(new CDllInst(number, connection));
  LockGuard g(&FactoryLock());
  Core.InstList.push_back(inst);
  Core.Reserved.erase(number);
  return number;
}

namespace {
// A host that ends without deleting its instances leaves receive threads
// running into the end of the process, where the objects they use (the
// client library's, and the host's that a handler writes to) are destroyed
// in the reverse order of their building. This hook stops the threads
// first: the end runs it before every object built before it was
// registered, and each new connection registers it again. An unload of
// the library runs it too, before its own objects go.
void StopReceivingAtEnd() { DllInstFactory.StopReceiving(); }
}  // namespace

CPtr<CPortSrvInst> CDllInstFactory::CreatePortSrvInst(MailReceivedFuncType rx, const char* portSrvName,
                                                      std::uint32_t comPort, std::uint32_t baudRate, std::uint8_t pid,
                                                      std::uint8_t instNo) {
  CPtr<CPortSrvInst> c(new CPortSrvInst(rx, portSrvName, comPort, baudRate, pid, instNo));
  if (c->HasClient()) std::atexit(StopReceivingAtEnd);
  LockGuard g(&FactoryLock());
  Core.PortSrvList.push_back(c);
  return c;
}

void CDllInstFactory::StopReceiving() {
  std::list<CPtr<CPortSrvInst>> connections;
  {
    LockGuard g(&FactoryLock());
    connections = Core.PortSrvList;
  }
  // Outside FactoryLock: a delivery being waited for looks its instance up.
  for (auto& c : connections) c->StopReceiving();
}

CPtr<CDllInst> CDllInstFactory::FindInst(std::uint8_t instNo) {
  LockGuard g(&FactoryLock());
  auto it = FindLocked(instNo);
  return it == Core.InstList.end() ? CPtr<CDllInst>() : *it;
}

CPtr<CDllInst> CDllInstFactory::GetInst(std::uint8_t instNo) {
  CPtr<CDllInst> inst = FindInst(instNo);
  // Reported after FactoryLock is left: the handler may call back in.
  if (inst.IsNull()) DllCoreReportError(3, "CDllInstFactory::GetInst", __FILE__, __LINE__, ": unknown instance number!");
  return inst;
}

bool CDllInstFactory::InstExists(std::uint8_t instNo) { return !FindInst(instNo).IsNull(); }

std::uint8_t CDllInstFactory::DeleteInst(std::uint8_t instNo, std::uint8_t stopServer) {
  CPtr<CDllInst> doomed;  // destroyed after the lock is left
  {
    LockGuard g(&FactoryLock());
    auto it = FindLocked(instNo);
    if (it != Core.InstList.end()) {
      // Somebody besides the list holds it: a call or a delivery under way.
      if ((*it)->GetRefCount() > 1) return 0;
      CPtr<CPortSrvInst> c = (*it)->GetPortSrvInst();
      if (!c.IsNull()) c->SetStopServerOnExit(stopServer);
      if (Core.CursorSet && Core.Cursor == it) ++Core.Cursor;
      doomed = std::move(*it);
      Core.InstList.erase(it);
    }
  }
  if (doomed.IsNull()) {
    DllCoreReportError(3, "CDllInstFactory::DeleteInst", __FILE__, __LINE__, ": unknown instance number!");
    return 0;
  }
  return 1;
}

std::uint8_t CDllInstFactory::GetInstanceInfo(std::uint8_t restart, std::uint8_t* instNo, std::uint8_t* pid,
                                              char* name, char* portSrvName, std::uint32_t* comPort,
                                              std::uint32_t* baudRate, std::uint8_t* portSrvPid) {
  CPtr<CDllInst> inst;
  {
    LockGuard g(&FactoryLock());
    if (restart || !Core.CursorSet) {
      Core.Cursor = Core.InstList.begin();
      Core.CursorSet = true;
    }
    if (Core.Cursor == Core.InstList.end()) return 0;
    inst = *Core.Cursor;
    ++Core.Cursor;
  }
  inst->GetInstanceInfo(instNo, pid, name, portSrvName, comPort, baudRate, portSrvPid);
  return 1;
}

namespace {
// Ended deliveries, for a deletion that found its instance in use.
struct DeliveryCount {
  std::mutex Lock;
  std::condition_variable Ended;
  std::uint64_t Count = 0;
};
DeliveryCount& Delivered() {
  // Never destroyed, as the library's locks: a receive thread may still
  // deliver while the process ends.
  static DeliveryCount* d = new DeliveryCount;
  return *d;
}
// The instance whose mail this thread is delivering (0: none). A receive
// thread delivers for one instance at a time; deliveries do not nest.
thread_local std::uint8_t tDelivering = 0;
}  // namespace

bool CDllInstFactory::DeliveringOnThisThread(std::uint8_t instNo) { return instNo != 0 && tDelivering == instNo; }

void CDllInstFactory::MailReceived(std::uint8_t* mail, std::uint16_t length, std::uint8_t taskId) {
  if (length < 3) return;
  {
    // The reference makes a DeleteInst during the delivery answer "in use".
    CPtr<CDllInst> inst = DllInstFactory.FindInst(mail[2]);
    if (inst.IsNull()) return;
    struct Mark {
      explicit Mark(std::uint8_t n) { tDelivering = n; }
      ~Mark() { tDelivering = 0; }
    } mark(mail[2]);
    inst->OnMailReceived(mail, length, taskId);
  }
  DeliveryCount& d = Delivered();
  {
    std::lock_guard<std::mutex> g(d.Lock);
    ++d.Count;
  }
  d.Ended.notify_all();
}

std::uint64_t CDllInstFactory::Deliveries() {
  DeliveryCount& d = Delivered();
  std::lock_guard<std::mutex> g(d.Lock);
  return d.Count;
}

bool CDllInstFactory::WaitForDelivery(std::uint64_t seen, std::chrono::steady_clock::time_point deadline) {
  DeliveryCount& d = Delivered();
  std::unique_lock<std::mutex> g(d.Lock);
  return d.Ended.wait_until(g, deadline, [&] { return d.Count != seen; });
}

FreqCntDefaultErrorHandlerType CDllInstFactory::GetDefaultErrorHandler() {
  LockGuard g(&FactoryLock());
  return Core.DefaultErrorHandler;
}

void CDllInstFactory::SetDefaultErrorHandler(FreqCntDefaultErrorHandlerType handler) {
  LockGuard g(&FactoryLock());
  Core.DefaultErrorHandler = handler;
}

std::uint8_t* DllCoreAllocMail(std::uint8_t instNo, std::uint8_t taskId, std::uint16_t length) {
  CPtr<CDllInst> inst = DllInstFactory.GetInst(instNo);
  return inst.IsNull() ? nullptr : inst->AllocMail(taskId, length);
}

void DllCoreSendMail(std::uint8_t instNo, std::uint8_t* mail) {
  CPtr<CDllInst> inst = DllInstFactory.GetInst(instNo);
  if (inst.IsNull() || !mail) return;
  mail[2] = inst->GetPid();
  inst->SendMail();
}

void DllCoreReportError(std::uint8_t errNo, const char* function, const char* file, std::uint32_t line,
                        const char* text) {
  if (const FreqCntDefaultErrorHandlerType handler = DllInstFactory.GetDefaultErrorHandler()) {
    handler(errNo, function, file, line, text);
    return;
  }
  std::string box(kCoreErrorSize, '\0');
  std::snprintf(box.data(), box.size(),
                "An error occurred but no instance could be found to relate it to!\n\nFunction: %s\nFile: %s\nLine: "
                "%d\nErrorNo: 0x%X\nError:\n\n\t%s\n\n",
                function, file, static_cast<int>(line), unsigned(errNo), text);
  FatalErrorBox("Mervo DLL fatal error", box.c_str());
}

CBlockingMailHdl::CBlockingMailHdl(std::uint8_t instNo, std::uint16_t expectedPrimitive) : InstNo(instNo) {
  CPtr<CDllInst> inst = DllInstFactory.GetInst(instNo);
  if (!inst.IsNull()) inst->SetExpectedPrimitive(expectedPrimitive);
}

CPtr<CFreqCntMail> CBlockingMailHdl::Wait() {
  CPtr<CDllInst> inst = DllInstFactory.GetInst(InstNo);
  if (inst.IsNull()) return nullptr;
  inst->WaitForIncomingMail();
  return inst->TakeRxMail();
}
