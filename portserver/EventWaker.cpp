// Threads: see EventWaker.h.
#include "EventWaker.h"

#include "Sys.h"

namespace {
// How long the waker looks for more work before it sleeps.
constexpr std::int64_t kAwakeNs = 50'000;
}  // namespace

// An already running waker counts as started; without a valid kick event it cannot start, and a
// thread that fails to start reports false instead of throwing. The stop flag and the gate are
// reset, so a waker may be started again after Stop.
bool EventWaker::Start(SpinMode awake) {
  if (thread_.joinable()) return true;
  if (!kick_.valid()) return false;
  stop_ = false;
  gate_ = SpinGate(awake);
  try {
    thread_ = std::thread([this] { Run(); });
  } catch (...) {
    return false;
  }
  return true;
}

void EventWaker::Stop() {
  if (!thread_.joinable()) return;
  stop_.store(true);
  kick_.set();
  thread_.join();
}

bool EventWaker::Post(plat::Event* const* events, std::size_t n) {
  if (!thread_.joinable()) return false;
  const std::uint64_t head = head_.load(std::memory_order_relaxed);
  // head minus tail is the count still queued, so the ring may hold at most kSlots: with head 70,
  // tail 10 and n 5, 65 exceeds 64 and nothing is queued.
  if (head + n - tail_.load(std::memory_order_acquire) > kSlots) return false;
  for (std::size_t i = 0; i < n; ++i) ring_[(head + i) % kSlots].store(events[i], std::memory_order_relaxed);
  head_.store(head + n);  // seq_cst: before the look at sleeping_ below
  // The seq_cst store of head_ pairs with the waker's store of sleeping_ followed by its load of
  // head_: either this load sees the waker asleep and kicks it, or the waker sees the new head and
  // does not wait.
  if (sleeping_.load()) kick_.set();
  return true;
}

void EventWaker::Drain() {
  while (tail_.load(std::memory_order_acquire) != head_.load(std::memory_order_relaxed)) {
    if (sleeping_.load()) kick_.set();
    std::this_thread::yield();
  }
}

void EventWaker::Run() {
  bool watching = false;  // awake after work, looking for more
  std::int64_t watchEnd = 0;
  for (;;) {
    std::uint64_t tail = tail_.load(std::memory_order_relaxed);
    const std::uint64_t head = head_.load(std::memory_order_acquire);
    if (tail != head) {
      // Events are set in the order they were posted.
      for (; tail != head; ++tail) ring_[tail % kSlots].load(std::memory_order_relaxed)->set();
      tail_.store(tail, std::memory_order_release);
      const std::int64_t now = plat::sys::monoNowNs();
      if (watching) gate_.Record(true, now);
      watching = gate_.Open(now);
      watchEnd = now + kAwakeNs;
      continue;
    }
    // Stop is honoured only once the ring is empty, so every event queued before Stop is still
    // set.
    if (stop_.load()) return;
    if (watching) {
      const std::int64_t now = plat::sys::monoNowNs();
      if (now < watchEnd) {
        plat::sys::cpuRelax();
        continue;
      }
      gate_.Record(false, now);
      watching = false;
    }
    sleeping_.store(true);  // seq_cst: before the look at head_
    // Checking head_ and stop_ again after announcing sleep closes the gap in which a Post or Stop
    // came just before.
    if (head_.load() == tail && !stop_.load()) kick_.wait(plat::kInfinite);
    sleeping_.store(false);
  }
}
