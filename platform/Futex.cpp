// Threads: any; the only state is the process-wide "futex_waitv works" flag.
#include "Futex.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstddef>
#include <ctime>

namespace plat::futex {
namespace {

// The classic futex call takes the old timespec, whose fields are `long`:
// 32-bit on i386, 64-bit on x86_64. Our own struct keeps that ABI whatever
// time_t size the C library was built with.
struct OldTimespec {
  long tv_sec;
  long tv_nsec;
};

// futex_waitv's kernel structures, the same layout in 32- and 64-bit builds.
// Our own definitions: older kernel headers lack them.
struct WaitvEntry {
  std::uint64_t val;
  std::uint64_t uaddr;
  std::uint32_t flags;
  std::uint32_t reserved;
};
static_assert(sizeof(WaitvEntry) == 24);
static_assert(offsetof(WaitvEntry, val) == 0);
static_assert(offsetof(WaitvEntry, uaddr) == 8);
static_assert(offsetof(WaitvEntry, flags) == 16);
static_assert(offsetof(WaitvEntry, reserved) == 20);

struct KernelTimespec {
  std::int64_t tv_sec;
  std::int64_t tv_nsec;
};
static_assert(sizeof(KernelTimespec) == 16);

constexpr long kSysFutexWaitv = 449;  // same number on x86_64 and i386
constexpr std::uint32_t kFutex2SizeU32 = 0x02;
constexpr std::uint32_t kFutex2Private = 128;

// 0 unknown, 1 works, 2 missing (ENOSYS, e.g. qemu-i386 7.2) or forced off.
std::atomic<int> gWaitv{0};

int futexCall(std::uint32_t* word, int op, std::uint32_t val, const OldTimespec* ts,
              std::uint32_t val3) {
  return int(syscall(SYS_futex, word, op, val, ts, nullptr, val3));
}

}  // namespace

int wait(std::uint32_t* word, std::uint32_t expected, bool shared, const sys::Deadline& deadline) {
  // WAIT_BITSET takes an absolute CLOCK_MONOTONIC time (plain WAIT takes a
  // relative one), so restarting after EINTR keeps the same deadline.
  int op = FUTEX_WAIT_BITSET | (shared ? 0 : FUTEX_PRIVATE_FLAG);
  OldTimespec ts{};
  if (!deadline.infinite()) {
    ts.tv_sec = long(deadline.ns() / 1'000'000'000);
    ts.tv_nsec = long(deadline.ns() % 1'000'000'000);
  }
  int r = sys::retry([&] {
    return futexCall(word, op, expected, deadline.infinite() ? nullptr : &ts,
                     FUTEX_BITSET_MATCH_ANY);
  });
  if (r == 0 || errno == EAGAIN) return 0;  // EAGAIN: the word had changed already
  return errno;
}

void wakeAll(std::uint32_t* word, bool shared) {
  futexCall(word, FUTEX_WAKE | (shared ? 0 : FUTEX_PRIVATE_FLAG), INT_MAX, nullptr, 0);
}

void forcePollingForTests(bool on) { gWaitv.store(on ? 2 : 0); }

bool waitvUsable() { return gWaitv.load() != 2; }

SleepResult MultiSleeper::sleep(const sys::Deadline& deadline) {
  if (gWaitv.load(std::memory_order_relaxed) != 2) {
    WaitvEntry entries[kMaxWords]{};
    for (std::size_t i = 0; i < words_.size(); ++i) {
      entries[i].val = 0;  // sleep only while every word is still clear
      entries[i].uaddr = std::uint64_t(reinterpret_cast<std::uintptr_t>(words_[i].word));
      entries[i].flags = kFutex2SizeU32 | (words_[i].shared ? 0 : kFutex2Private);
    }
    KernelTimespec ts{};
    if (!deadline.infinite()) {
      ts.tv_sec = deadline.ns() / 1'000'000'000;
      ts.tv_nsec = deadline.ns() % 1'000'000'000;
    }
    long r = sys::retry([&] {
      return syscall(kSysFutexWaitv, entries, (unsigned)words_.size(), 0u,
                     deadline.infinite() ? nullptr : &ts, (int)CLOCK_MONOTONIC);
    });
    if (r >= 0 || errno == EAGAIN) {
      gWaitv.store(1, std::memory_order_relaxed);
      return SleepResult::Woken;
    }
    if (errno == ETIMEDOUT) return SleepResult::Timeout;
    if (errno != ENOSYS) return SleepResult::Failed;
    gWaitv.store(2, std::memory_order_relaxed);  // and poll from now on
  }
  sys::sleepNs(deadline.remainingNs(pollStepNs_));
  pollStepNs_ = std::min<std::int64_t>(pollStepNs_ * 2, 1'000'000);
  return deadline.passed() ? SleepResult::Timeout : SleepResult::Woken;
}

}  // namespace plat::futex
