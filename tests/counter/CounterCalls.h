// Requests and blocking calls made the way the exported functions make them
// (under ApiLock, through the core's glue), for tests and the probe program.
// Threads: any caller thread.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "DllCore.h"

namespace countertest {

using Bytes = std::vector<std::uint8_t>;

// A request mail: primitive, the instance byte, then the parameters.
inline Bytes Request(std::uint16_t primitive, std::uint8_t inst, Bytes params = {}) {
  params.insert(params.begin(), {static_cast<std::uint8_t>(primitive), static_cast<std::uint8_t>(primitive >> 8), inst});
  return params;
}

inline void SendRequest(std::uint8_t inst, const Bytes& mail) {
  LockGuard api(&ApiLock());
  std::uint8_t* b = DllCoreAllocMail(inst, 0, static_cast<std::uint16_t>(mail.size()));
  if (!b) return;
  std::memcpy(b, mail.data(), mail.size());
  DllCoreSendMail(inst, b);
}

// The confirm's bytes as the blocking call returns them (all 73); empty for
// an unknown instance.
inline Bytes Blocking(std::uint8_t inst, const Bytes& mail) {
  LockGuard api(&ApiLock());
  const std::uint16_t cfm = static_cast<std::uint16_t>((mail[0] | (mail[1] << 8)) + 1);
  CBlockingMailHdl handler(inst, cfm);
  SendRequest(inst, mail);
  CPtr<CFreqCntMail> m = handler.Wait();
  if (m.IsNull()) return {};
  return Bytes(m->GetData(), m->GetData() + FREQCNT_MAIL_SIZE);
}

// The end of a test of the core: nothing of the library reaches the test's
// recorders afterwards. The receive threads are joined (a deleted
// instance's connection keeps its thread until then), then every instance
// goes, and the default error handler too. The instances that could not be
// deleted (still held by the test): none.
inline std::size_t EndInstances() {
  DllInstFactory.StopReceiving();
  LockGuard api(&ApiLock());
  std::vector<std::uint8_t> live;
  std::uint8_t no = 0;
  for (std::uint8_t first = 1;
       DllInstFactory.GetInstanceInfo(first, &no, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr); first = 0)
    live.push_back(no);
  std::size_t held = 0;
  for (std::uint8_t n : live) held += DllInstFactory.DeleteInst(n, 0) != 1;
  DllInstFactory.SetDefaultErrorHandler(nullptr);
  return held;
}

}  // namespace countertest
