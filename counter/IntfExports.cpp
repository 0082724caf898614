// The interface management exports (instances, handlers, queue,
// configuration, information, connection check, test reports) and the
// decoding exports.
// Threads: any. Every call marked so in its comment holds ApiLock for its
// whole run; Init, the decoding calls and the interface test calls take no
// lock of it. No exception leaves an export.
#include <atomic>
#include <chrono>
#include <cstring>
#include <string>

#include "DllCore.h"
#include "FreqCntIntf.h"
#include "FwuCheck.h"
#include "IntfExports.h"
#include "MailDecoder.h"

namespace {

// The library-wide debug word: stored, read by nothing.
std::atomic<FreqCntDbgCfgType> gDbgCfg{0};

// Runs `f` on the instance under ApiLock; `fallback` after an unknown number
// (reported by the look-up) or a failure inside.
template <class R, class F>
R OnInst(std::uint8_t inst, R fallback, F&& f) {
  try {
    LockGuard api(&ApiLock());
    CPtr<CDllInst> i = DllInstFactory.GetInst(inst);
    if (i.IsNull()) return fallback;
    return f(i);
  } catch (...) {
    return fallback;
  }
}

template <class F>
void OnInstVoid(std::uint8_t inst, F&& f) {
  OnInst(inst, 0, [&](CPtr<CDllInst>& i) {
    f(i);
    return 0;
  });
}

template <class R, class F>
R Locked(R fallback, F&& f) {
  try {
    LockGuard api(&ApiLock());
    return f();
  } catch (...) {
    return fallback;
  }
}

// The decoder functions an instance's logs use.
std::string MailTextCallback(std::uint8_t, const CPtr<CFreqCntMail>& mail, std::uint32_t* color) {
  // The printer reads up to a whole record: give it the mail in a record of
  // full size, zero beyond the mail's own bytes.
  FreqCntMailType m{};
  std::memcpy(m.Raw, mail->GetData(), std::min<std::size_t>(mail->GetLength(), sizeof m.Raw));
  return decode::MailText(mail->IsIncoming() != 0, &m, color);
}

std::string PrimitiveNameCallback(std::uint8_t, std::uint16_t primitive) {
  return decode::FreqCntPrimitiveName(primitive);
}

}  // namespace

std::uint8_t DeleteInstWhenFree(std::uint8_t inst, std::uint8_t stopServer) {
  // Under ApiLock no other call holds the instance; what can still hold it
  // is the receive thread finishing the delivery of a mail, for instance the
  // confirm a blocking call has just returned. That lasts as long as the
  // mail handlers take, so the deletion waits for it, but only so long: a
  // handler that waits for this caller must not hang both.
  constexpr auto kDeliveryWait = std::chrono::milliseconds(2000);
  const auto deadline = std::chrono::steady_clock::now() + kDeliveryWait;
  for (;;) {
    // Counted before the try: a delivery that ends after it wakes the wait.
    const std::uint64_t seen = CDllInstFactory::Deliveries();
    if (DllInstFactory.DeleteInst(inst, stopServer) == 1) return 1;
    // A handler of the instance deleting it: the delivery in progress is
    // this very call, so waiting for its end would only stall the receive
    // thread (and everybody behind ApiLock) for the whole wait.
    if (CDllInstFactory::DeliveringOnThisThread(inst)) return 0;
    // Unknown: reported by the first attempt, not again.
    if (!DllInstFactory.InstExists(inst) || !CDllInstFactory::WaitForDelivery(seen, deadline)) return 0;
  }
}

extern "C" {

// No ApiLock: the factory guards its own list, and the version check takes
// the lock for its requests only.
TACHYRA_API uint8_t FreqCntIntf_Init(uint8_t* pInstNo, const char* instName, const char* portSrvName,
                                     uint32_t comPort, uint32_t maxWaitMs) {
  try {
    if (pInstNo) *pInstNo = 0;
    const std::uint8_t number = DllInstFactory.CreateInst(portSrvName ? portSrvName : "", comPort, 38400);
    if (number == 0) return MERVO_ERR_BUSY;
    CPtr<CDllInst> inst = DllInstFactory.GetInst(number);
    if (inst.IsNull()) return MERVO_ERR_BUSY;
    if (pInstNo) *pInstNo = number;
    inst->SetName(instName);
    inst->InstallPrimitiveNameFunc(PrimitiveNameCallback);
    inst->InstallMailTextFunc(MailTextCallback);
    inst->SetMaxWaitingTime(maxWaitMs);
    // Without a waiting limit a silent instrument would hold Init for ever.
    if (maxWaitMs == 0) return MERVO_ERR_NO_ERROR;
    LockGuard api(&ApiLock());
    return InitVersionCheck(number, inst);
  } catch (...) {
    return MERVO_ERR_BUSY;
  }
}

TACHYRA_API uint8_t FreqCntIntf_DeleteInstance(uint8_t inst, uint8_t stopServer) {
  return Locked<std::uint8_t>(0, [&] { return DeleteInstWhenFree(inst, stopServer); });
}

TACHYRA_API void FreqCntIntf_InstallMailHandler(uint8_t inst, FreqCntMailHandlerType fn, uint16_t primitive) {
  OnInstVoid(inst, [&](CPtr<CDllInst>& i) { i->InstallMailHandler(fn, primitive); });
}

TACHYRA_API void FreqCntIntf_UninstallMailHandler(uint8_t inst, FreqCntMailHandlerType fn) {
  OnInstVoid(inst, [&](CPtr<CDllInst>& i) { i->UninstallMailHandler(fn); });
}

TACHYRA_API void FreqCntIntf_InstallLogHandler(uint8_t inst, FreqCntLogHandlerType fn) {
  OnInstVoid(inst, [&](CPtr<CDllInst>& i) { i->InstallLogHandler(fn); });
}

TACHYRA_API void FreqCntIntf_InstallErrorHandler(uint8_t inst, FreqCntErrorHandlerType fn) {
  OnInstVoid(inst, [&](CPtr<CDllInst>& i) { i->InstallErrorHandler(fn); });
}

TACHYRA_API void FreqCntIntf_InstallDefaultErrorHandler(FreqCntDefaultErrorHandlerType fn) {
  Locked(0, [&] {
    DllInstFactory.SetDefaultErrorHandler(fn);
    return 0;
  });
}

// The queue keeps its reference to the mail, so the pointer stays valid
// until the mail is removed from it.
TACHYRA_API const FreqCntMailType* FreqCntIntf_ReadQueuedMail(uint8_t inst, uint16_t index) {
  return OnInst<const FreqCntMailType*>(inst, nullptr, [&](CPtr<CDllInst>& i) -> const FreqCntMailType* {
    const CPtr<CFreqCntMail> mail = i->ReadQueuedMail(index);
    return mail.IsNull() ? nullptr : reinterpret_cast<const FreqCntMailType*>(mail->GetData());
  });
}

TACHYRA_API void FreqCntIntf_RemoveQueuedMail(uint8_t inst, uint16_t index) {
  OnInstVoid(inst, [&](CPtr<CDllInst>& i) { i->RemoveQueuedMail(index); });
}

TACHYRA_API uint16_t FreqCntIntf_GetQueuedMailCount(uint8_t inst) {
  return OnInst<std::uint16_t>(inst, 0, [&](CPtr<CDllInst>& i) { return i->GetQueuedMailCount(); });
}

TACHYRA_API void FreqCntIntf_ClearMailQueue(uint8_t inst) {
  OnInstVoid(inst, [&](CPtr<CDllInst>& i) { i->ClearMailQueue(); });
}

TACHYRA_API void FreqCntIntf_SetConfiguration(uint8_t inst, FreqCntConfigType cfg) {
  OnInstVoid(inst, [&](CPtr<CDllInst>& i) { i->SetConfiguration(cfg); });
}

TACHYRA_API FreqCntConfigType FreqCntIntf_GetConfiguration(uint8_t inst) {
  return OnInst<FreqCntConfigType>(inst, 0, [&](CPtr<CDllInst>& i) { return i->GetConfiguration(); });
}

TACHYRA_API void FreqCntIntf_SetDbgCfg(FreqCntDbgCfgType cfg) {
  Locked(0, [&] {
    gDbgCfg.store(cfg);
    return 0;
  });
}

TACHYRA_API uint32_t FreqCntIntf_SetMaxWaitingTime(uint8_t inst, uint32_t ms) {
  return OnInst<std::uint32_t>(inst, 0, [&](CPtr<CDllInst>& i) { return i->SetMaxWaitingTime(ms); });
}

TACHYRA_API uint16_t FreqCntIntf_GetDllVersion(void) {
  return Locked<std::uint16_t>(0, [] { return CDllInst::GetDllVersion(); });
}

TACHYRA_API uint8_t FreqCntIntf_GetThisInstanceInfo(uint8_t inst, uint8_t* pid, char* instName, char* portSrvName,
                                                    uint32_t* comPort, uint32_t* baudRate, uint8_t* portSrvPid) {
  return Locked<std::uint8_t>(0, [&]() -> std::uint8_t {
    // An unknown number is an answer here, not an error.
    CPtr<CDllInst> i = DllInstFactory.FindInst(inst);
    if (i.IsNull()) return 0;
    i->GetInstanceInfo(nullptr, pid, instName, portSrvName, comPort, baudRate, portSrvPid);
    return 1;
  });
}

TACHYRA_API uint8_t FreqCntIntf_GetInstanceInfo(uint8_t restart, uint8_t* instNo, uint8_t* pid, char* instName,
                                                char* portSrvName, uint32_t* comPort, uint32_t* baudRate,
                                                uint8_t* portSrvPid) {
  return Locked<std::uint8_t>(0, [&] {
    return DllInstFactory.GetInstanceInfo(restart, instNo, pid, instName, portSrvName, comPort, baudRate,
                                          portSrvPid);
  });
}

TACHYRA_API uint8_t FreqCntIntf_CheckConnection(uint8_t inst, uint16_t timeoutMs) {
  return OnInst<std::uint8_t>(inst, 0, [&](CPtr<CDllInst>& i) { return i->CheckConnection(timeoutMs) ? 1 : 0; });
}

TACHYRA_API void FreqCntIntf_DbgMakeError(uint8_t inst) {
  OnInstVoid(inst, [&](CPtr<CDllInst>& i) {
    i->ReportError(0, "FreqCntIntf_DbgMakeError", __FILE__, __LINE__, "%s", "Test of errorhandling!");
  });
}

TACHYRA_API void FreqCntIntf_DbgMakeErrorDefault(void) {
  Locked(0, [] {
    DllCoreReportError(0, "FreqCntIntf_DbgMakeErrorDefault", __FILE__, __LINE__, "Test of default errorhandling!");
    return 0;
  });
}

TACHYRA_API char* FreqCntIntf_DecodePrimitive(uint16_t primitive, char* text) {
  if (text) std::strcpy(text, decode::FreqCntPrimitiveName(primitive));
  return text;
}

TACHYRA_API char* FreqCntIntf_DecodeErrorCode(uint8_t code, char* text) {
  if (text) std::strcpy(text, decode::MervoErrorName(code));
  return text;
}

TACHYRA_API void FreqCntIntf_DecodeMail(const FreqCntMailType* mail, char* text, uint32_t* color) {
  std::uint32_t unused = 0;
  if (!mail || !text) return;
  decode::MailToText(mail, text, decode::kDecodeRoom, color ? color : &unused);
}

}  // extern "C"
