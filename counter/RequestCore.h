// The two shapes every request export takes: build a request mail and hand
// it to the instance's connection, or do that and wait for its confirm.
// The request family, the firmware updater's version request and the
// firmware check use them.
// Threads: any caller; both take ApiLock (re-entrant) for their whole run.
// No exception leaves them: they end the exported calls.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

#include "Base.h"
#include "DllCore.h"
#include "FreqCntMails.h"

static_assert(std::endian::native == std::endian::little, "the records are copied to the wire as they lie");

// Builds the request `Req` (primitive, instance number in byte 2, then
// what `fill` writes) in the instance's outgoing slot and sends it; byte 2
// is replaced by the connection's program id on the way. An unknown number
// is reported once and nothing is sent.
template <class Req, class Fill>
void SendRequest(std::uint8_t inst, std::uint16_t primitive, Fill&& fill) {
  try {
    LockGuard api(&ApiLock());
    std::uint8_t* mail = DllCoreAllocMail(inst, 0, sizeof(Req));
    if (!mail) return;
    Req r;
    std::memset(&r, 0, sizeof r);
    r.Primitive = primitive;
    r.InstNo = inst;
    fill(r);
    std::memcpy(mail, &r, sizeof r);
    DllCoreSendMail(inst, mail);
  } catch (...) {
  }
}

// The record a blocking call returns when it has no confirm to give: the
// awaited primitive and MERVO_ERR_TIMEOUT, zeros after.
template <class Cfm>
Cfm NoConfirm(std::uint8_t inst, std::uint16_t cfmPrimitive) {
  Cfm out;
  std::memset(&out, 0, sizeof out);
  out.Primitive = cfmPrimitive;
  out.InstNo = inst;
  out.ErrorCode = MERVO_ERR_TIMEOUT;
  return out;
}

// Arms the instance for `cfmPrimitive` before `send` runs (so a confirm
// that comes back at once is not missed), waits for the confirm or the
// instance's maximum waiting time, and returns the confirm's first
// sizeof(Cfm) bytes: as received, or the time-out confirm. ApiLock stays
// held through the wait. An unknown number is reported once (by the look-up
// here, before anything is armed or sent) and gives NoConfirm.
template <class Cfm, class Send>
Cfm BlockingRequest(std::uint8_t inst, std::uint16_t cfmPrimitive, Send&& send) {
  static_assert(sizeof(Cfm) <= FREQCNT_MAIL_SIZE);
  try {
    LockGuard api(&ApiLock());
    if (DllInstFactory.GetInst(inst).IsNull()) return NoConfirm<Cfm>(inst, cfmPrimitive);
    CBlockingMailHdl handler(inst, cfmPrimitive);
    send();
    const CPtr<CFreqCntMail> mail = handler.Wait();
    // Null only when the instance went away meanwhile.
    if (mail.IsNull()) return NoConfirm<Cfm>(inst, cfmPrimitive);
    Cfm out;
    std::memcpy(&out, mail->GetData(), sizeof out);  // the mail's buffer holds 73 bytes
    return out;
  } catch (...) {
    return NoConfirm<Cfm>(inst, cfmPrimitive);
  }
}
