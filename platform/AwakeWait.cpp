// Threads: see AwakeWait.h.
#include "AwakeWait.h"

#include "SpinGate.h"
#include "Sys.h"

namespace plat {

int waitAnyAwake(std::span<Event* const> events, std::uint32_t timeoutMs) {
  // A zero-timeout check first, so an already set event returns at once without consulting the
  // gate.
  const int got = waitAny(events, 0);
  if (got != -1 || timeoutMs == 0) return got;
  thread_local SpinGate gate;
  if (gate.Open(sys::monoNowNs())) {
    const int watched = spinAny(events, kAwakeWatchNs, true);
    // The gate learns whether this watch caught the event, timed at its end.
    gate.Record(watched != -1, sys::monoNowNs());
    if (watched != -1) return watched;
  }
  return waitAny(events, timeoutMs);
}

}  // namespace plat
