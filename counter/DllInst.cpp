// Threads: see DllInst.h.
#include "DllInst.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "Debugger.h"

namespace {

// Stores v little-endian: 0x1234 gives p[0] = 0x34, p[1] = 0x12. This is the byte order in which
// the time-out confirm carries its primitive.
void Put16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
}

}  // namespace

// Pid is copied from the connection, or is 0 when there is none. Valid is raised only after every
// member is built. Marking the connection as connected then lets it pass received mails on.
CDllInst::CDllInst(std::uint8_t instNo, CPtr<CPortSrvInst> portSrv)
    : CBase("", "CDllInst"),
      InstNo(instNo),
      Pid(portSrv.IsNull() ? 0 : portSrv->GetPid()),
      PortSrv(std::move(portSrv)),
      MailEvent(plat::Event::createUnnamed(false, false)) {
  Valid.store(1, std::memory_order_release);
  if (!PortSrv.IsNull()) PortSrv->SetConnected(1);
}

// The order matters. The connection stops passing mails on first. Valid then drops, so a SendMail
// racing the end sends nothing. Handlers, queue and outgoing slot are cleared under InstLock, and
// the connection reference is dropped only after the lock is left.
CDllInst::~CDllInst() {
  // From here on the connection drops what it receives.
  if (!PortSrv.IsNull()) PortSrv->SetConnected(0);
  Valid.store(0, std::memory_order_release);
  LockGuard g(&InstLock);
  MailHandlers.clear();
  UnhandledMailQueue.clear();
  OutMail.Release();
  g.Unlock();
  PortSrv.Release();
}

void CDllInst::SetName(const char* name) {
  if (!name) return;
  LockGuard g(&InstLock);
  CBase::SetName(name);
}

std::string CDllInst::GetInstName() {
  LockGuard g(&InstLock);
  return GetName();
}

void CDllInst::SetConfiguration(FreqCntConfigType cfg) {
  LockGuard g(&InstLock);
  Configuration = cfg;
}

FreqCntConfigType CDllInst::GetConfiguration() {
  LockGuard g(&InstLock);
  return Configuration;
}

std::uint32_t CDllInst::SetMaxWaitingTime(std::uint32_t ms) {
  LockGuard g(&InstLock);
  // std::exchange stores ms and gives back the old value. A value of 0 makes a later
  // WaitForIncomingMail wait without limit.
  return std::exchange(MaxWaitingTime, ms);
}

void CDllInst::InstallMailHandler(FreqCntMailHandlerType handler, std::uint16_t primitive) {
  LockGuard g(&InstLock);
  // Entries are appended and never merged. Installing one handler for two primitives, or twice for
  // one, makes it run once per matching entry, in install order.
  MailHandlers.emplace_back(primitive, handler);
}

void CDllInst::UninstallMailHandler(FreqCntMailHandlerType handler) {
  LockGuard g(&InstLock);
  // Only the first entry holding this handler goes, whatever its primitive. A handler installed
  // twice needs two calls.
  auto it = std::find_if(MailHandlers.begin(), MailHandlers.end(), [&](const auto& e) { return e.second == handler; });
  if (it != MailHandlers.end()) MailHandlers.erase(it);
}

void CDllInst::InstallLogHandler(FreqCntLogHandlerType handler) {
  LockGuard g(&InstLock);
  LogHandlerFunc = handler;
}

void CDllInst::InstallErrorHandler(FreqCntErrorHandlerType handler) {
  LockGuard g(&InstLock);
  ErrorHandlerFunc = handler;
}

void CDllInst::InstallMailTextFunc(MailTextFuncType fn) {
  LockGuard g(&InstLock);
  MailTextFunc = fn;
}

void CDllInst::InstallPrimitiveNameFunc(PrimitiveNameFuncType fn) {
  LockGuard g(&InstLock);
  PrimitiveNameFunc = fn;
}

CPtr<CFreqCntMail> CDllInst::ReadQueuedMail(std::uint16_t index) {
  LockGuard g(&InstLock);
  if (index >= UnhandledMailQueue.size()) return nullptr;
  // The list is walked from the oldest mail, so the cost grows with index.
  return *std::next(UnhandledMailQueue.begin(), index);
}

void CDllInst::RemoveQueuedMail(std::uint16_t index) {
  // Declared before the guard, so it is destroyed after the guard unlocks: the mail is freed with
  // InstLock no longer held.
  CPtr<CFreqCntMail> removed;  // freed after the lock is left
  LockGuard g(&InstLock);
  if (index >= UnhandledMailQueue.size()) return;
  auto it = std::next(UnhandledMailQueue.begin(), index);
  removed = *it;
  UnhandledMailQueue.erase(it);
}

std::uint16_t CDllInst::GetQueuedMailCount() {
  LockGuard g(&InstLock);
  // The count is clamped: a queue of 70000 mails reports 0xFFFF.
  return static_cast<std::uint16_t>(std::min<std::size_t>(UnhandledMailQueue.size(), 0xFFFF));
}

void CDllInst::ClearMailQueue() {
  LockGuard g(&InstLock);
  UnhandledMailQueue.clear();
}

void CDllInst::GetInstanceInfo(std::uint8_t* instNo, std::uint8_t* pid, char* name, char* portSrvName,
                               std::uint32_t* comPort, std::uint32_t* baudRate, std::uint8_t* portSrvPid) {
  if (instNo) *instNo = InstNo;
  if (pid) *pid = Pid;
  // The caller's name buffer must hold the whole name and its terminator; strcpy does not bound
  // it.
  if (name) std::strcpy(name, GetInstName().c_str());
  // Without a connection, the four connection outputs are left as the caller passed them.
  if (!PortSrv.IsNull()) PortSrv->GetInfo(portSrvName, comPort, baudRate, portSrvPid);
}

bool CDllInst::CheckConnection(std::uint16_t timeoutMs) {
  // An invalid instance or one without a connection gives false and reports nothing.
  if (!Valid.load(std::memory_order_acquire) || PortSrv.IsNull()) return false;
  std::vector<PortSrvReport> reports;
  const bool answered = PortSrv->CheckConnection(timeoutMs, &reports);
  // Reports collected during the check are passed on only after it ends, through ReportToHandlers,
  // which never opens the fatal box.
  for (const PortSrvReport& r : reports) ReportToHandlers(r.ErrNo, r.Function, r.File, r.Line, r.Text.c_str());
  return answered;
}

std::uint8_t* CDllInst::AllocMail(std::uint8_t taskId, std::uint16_t length) {
  CPtr<CFreqCntMail> mail(new CFreqCntMail(length, 0));
  mail->SetTaskId(taskId);
  mail->SetInstNo(InstNo);
  LockGuard g(&InstLock);
  // There is a single outgoing slot. A second AllocMail before SendMail drops the first, unsent
  // mail.
  OutMail = mail;
  return mail->GetData();
}

void CDllInst::SendMail() {
  LockGuard g(&InstLock);
  // Moving empties the slot, so a SendMail without a fresh AllocMail sends nothing.
  CPtr<CFreqCntMail> mail = std::move(OutMail);
  if (mail.IsNull() || !Valid.load(std::memory_order_acquire)) return;
  const LogView v = ViewForLogs();
  g.Unlock();
  // Logs and the send run with no instance lock: the log handler may call
  // back into the library, and a send that waits for room in the channel
  // must not hold up deliveries to this instance.
  LogBoth(v, mail);
  if (!PortSrv.IsNull()) PortSrv->SendMail(mail);
}

void CDllInst::OnMailReceived(const std::uint8_t* mail, std::uint16_t length, std::uint8_t taskId) {
  // Copied, so the mail outlives the receive thread's buffer; capacity is FREQCNT_MAIL_SIZE.
  CPtr<CFreqCntMail> copy(new CFreqCntMail(mail, length, FREQCNT_MAIL_SIZE, 1));
  copy->SetTaskId(taskId);
  copy->SetPid(Pid);
  copy->SetInstNo(InstNo);
  // A mail shorter than 2 bytes has no primitive and is treated as primitive 0.
  const std::uint16_t primitive = copy->GetLength() >= 2 ? copy->GetPrimitive() : 0;

  LockGuard g(&InstLock);
  const LogView v = ViewForLogs();
  std::vector<FreqCntMailHandlerType> handlers;
  // Handlers are copied under the lock and called after it, so a handler may install or uninstall
  // handlers during its own delivery.
  for (const auto& [key, handler] : MailHandlers)
    if (key == primitive || key == FREQCNT_ANY_PRIMITIVE) handlers.push_back(handler);
  g.Unlock();

  LogBoth(v, copy);
  const auto* view = reinterpret_cast<const FreqCntMailType*>(copy->GetData());
  for (FreqCntMailHandlerType handler : handlers) handler(InstNo, view, copy->GetLength());
  bool handled = !handlers.empty();

  g.Lock();
  // The wait slot takes a matching confirm even when handlers already ran on it. A mail under 2
  // bytes never fills the slot.
  if (Waiting && primitive == ExpectedPrimitive && copy->GetLength() >= 2) {
    // A second matching mail before the waiter clears the slot overwrites
    // the first.
    RxLength = copy->GetLength();
    std::memcpy(RxBuf, copy->GetData(), RxLength);
    RxTaskId = taskId;
    MailEvent.set();
    handled = true;
  }
  // A mail is queued only when no handler matched, no waiter took it, and the configuration asks
  // for queuing.
  if (!handled && (Configuration & FREQCNT_CFG_QUEUE_UNHANDLED_MAILS)) UnhandledMailQueue.push_back(copy);
}

void CDllInst::SetExpectedPrimitive(std::uint16_t primitive) {
  LockGuard g(&InstLock);
  ExpectedPrimitive = primitive;
  RxLength = 0;
  MailEvent.reset();  // a signal left over from an earlier wait is not this one's
  Waiting = 1;
}

bool CDllInst::WaitForIncomingMail() {
  std::uint32_t maxWait;
  {
    LockGuard g(&InstLock);
    maxWait = MaxWaitingTime;
  }
  // MaxWaitingTime 0 means wait without limit.
  return SettleWait(MailEvent.wait(maxWait == 0 ? plat::kInfinite : maxWait));
}

bool CDllInst::SettleWait(plat::WaitResult r) {
  if (r == plat::WaitResult::Signalled) return true;
  LockGuard g(&InstLock);
  // A confirm stored between the end of the wait and this lock is kept.
  if (RxLength > 0) return true;
  // The time-out confirm is 4 bytes: the expected primitive in bytes 0–1, Pid in byte 2 and
  // MERVO_ERR_TIMEOUT in byte 3, with task id 0.
  std::memset(RxBuf, 0, sizeof RxBuf);
  Put16(RxBuf, ExpectedPrimitive);
  RxBuf[2] = Pid;
  RxBuf[3] = MERVO_ERR_TIMEOUT;
  RxLength = 4;
  RxTaskId = 0;
  // The configuration is copied so the debugger break and the report can run after InstLock is
  // left.
  const FreqCntConfigType cfg = Configuration;
  g.Unlock();
  // Only a real time-out honours the break and time-out-is-error flags. Any other result falls
  // through to the unconditional report below.
  if (r == plat::WaitResult::Timeout) {
    if (cfg & FREQCNT_CFG_BREAK_ON_TIMEOUT) plat::breakIntoDebugger();
    if (cfg & FREQCNT_CFG_TIMEOUT_IS_ERROR)
      ReportError(3, "CDllInst::WaitForIncomingMail", __FILE__, __LINE__, "Timeout while waiting!");
    return false;
  }
  // The wait itself failed: reported, and the caller gets the time-out
  // confirm rather than an empty slot read as success.
  ReportError(0, "CDllInst::WaitForIncomingMail", __FILE__, __LINE__, "windows error: WAIT_FAILED while waiting");
  return false;
}

CPtr<CFreqCntMail> CDllInst::TakeRxMail() {
  LockGuard g(&InstLock);
  CPtr<CFreqCntMail> mail(new CFreqCntMail(RxBuf, RxLength, FREQCNT_MAIL_SIZE, 1));
  mail->SetTaskId(RxTaskId);
  // The pid comes from byte 2 of the slot: the received confirm's, or Pid in the time-out confirm.
  mail->SetPid(RxBuf[2]);
  mail->SetInstNo(InstNo);
  // Clearing Waiting means later matching mails no longer fill the slot until the next
  // SetExpectedPrimitive.
  ClearRxMail();
  return mail;
}

void CDllInst::ClearRxMail() {
  LockGuard g(&InstLock);
  Waiting = 0;
  RxLength = 0;
}
