// Threads: see AwakeWait.h.
#include "AwakeWait.h"

#include <sched.h>

#include "SpinGate.h"
#include "Sys.h"

namespace plat {

int waitAnyAwake(std::span<Event* const> events, std::uint32_t timeoutMs) {
  int got = waitAny(events, 0);
  if (got != -1 || timeoutMs == 0) return got;
  thread_local SpinGate gate;
  std::int64_t now = sys::monoNowNs();
  if (gate.Open(now)) {
    const std::int64_t end = now + kAwakeWatchNs;
    do {
      sched_yield();
      got = waitAny(events, 0);
      now = sys::monoNowNs();
    } while (got == -1 && now < end);
    gate.Record(got >= 0, now);
    if (got != -1) return got;
  }
  return waitAny(events, timeoutMs);
}

}  // namespace plat
