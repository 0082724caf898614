// Control request through the shared header; see ClientPrivate.h.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>

inline constexpr std::uint32_t kVornRequestWaitMs = 2000;
// How often a request that waits for its answer looks whether the server
// still lives: a server that ends while it stops answers nothing more.
inline constexpr std::uint32_t kVornRequestLookMs = 100;

template <class In>
VornRequestResult VornRequestHeld(VornClientPrivateType& p, std::uint32_t command, In input, bool resetAfter) {
  VornShmHeaderType* h = p.Shm;
  const std::uint32_t mine =
      std::atomic_ref<std::uint32_t>(h->RequestCounter).fetch_add(1, std::memory_order_acq_rel) + 1;
  h->Command = command;
  input(h);
  if (!p.ResponseEvent.reset() || !p.RequestEvent.set()) return VornRequestResult::EventFailed;

  // A response written for an earlier request whose client gave up (a slow
  // transport-layer change) carries that request's counter: it is skipped,
  // and the wait goes on for this request's own answer.
  auto answered = [&] {
    return std::atomic_ref<std::uint32_t>(h->ResponseCounter).load(std::memory_order_acquire) == mine;
  };
  // A server that stops leaves a request that came meanwhile unanswered:
  // the wait goes in slices and looks between them whether the server has
  // ended, before it looks at the clock, so a request hears of an end that
  // came before its time ran out, however late it is woken.
  const auto answerBy = std::chrono::steady_clock::now() + std::chrono::milliseconds(kVornRequestWaitMs);
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(answerBy - std::chrono::steady_clock::now());
    const plat::WaitResult w = p.ResponseEvent.wait(
        static_cast<std::uint32_t>(std::clamp<long long>(left.count(), 0, kVornRequestLookMs)));
    if (w == plat::WaitResult::Timeout) {
      if (VornServerGone(p)) return VornRequestResult::ServerGone;
      if (std::chrono::steady_clock::now() >= answerBy) return VornRequestResult::ResponseTimeout;
      continue;
    }
    if (w != plat::WaitResult::Signalled) return VornRequestResult::ResponseTimeout;
    if (answered()) break;
    // Reset, then look again: the server writes the counter before it sets
    // the event, so an answer that came in between is not lost.
    if (!p.ResponseEvent.reset()) return VornRequestResult::EventFailed;
    if (answered()) break;
  }
  if (resetAfter && (!p.RequestEvent.reset() || !p.ResponseEvent.reset())) return VornRequestResult::EventFailed;
  return VornRequestResult::Ok;
}

template <class In, class Out>
VornRequestResult VornControlRequest(VornClientPrivateType& p, std::uint32_t command, In input, Out output,
                                     bool resetAfter) {
  if (VornServerGone(p)) return VornRequestResult::ServerGone;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kVornRequestWaitMs);
  std::unique_lock<plat::TimedMutex> own(p.RequestLock, deadline);
  if (!own.owns_lock()) return VornRequestResult::MutexTimeout;
  const auto left0 = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  const plat::WaitResult m = p.ClientMutex.lock(static_cast<std::uint32_t>(std::max<long long>(0, left0.count())));
  if (m == plat::WaitResult::Timeout) return VornRequestResult::MutexTimeout;
  if (m != plat::WaitResult::Signalled && m != plat::WaitResult::Abandoned) return VornRequestResult::MutexFailed;
  const VornRequestResult r = VornRequestHeld(p, command, input, resetAfter);
  if (r == VornRequestResult::Ok) output(p.Shm);
  p.ClientMutex.unlock();
  return r;
}
