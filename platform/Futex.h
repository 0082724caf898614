// Futex operations on 32-bit event words, for words in a MAP_SHARED page
// (shared: keyed by file and offset, so other processes meet us there) and
// for words on this process's heap (private: cheaper, keyed by address).
// The multi-word sleep uses futex_waitv (Linux 5.16+) and falls back to
// polling where the kernel or emulator answers ENOSYS; that choice is made
// here and nowhere else.
// Threads: any.
#pragma once

#include <cstdint>
#include <span>

#include "Sys.h"

namespace plat::futex {

// Sleeps while *word == expected, until a wake or the deadline. Returns 0
// (woken, or the word already differed), ETIMEDOUT, or another errno.
int wait(std::uint32_t* word, std::uint32_t expected, bool shared, const sys::Deadline& deadline);

// Wakes every sleeper on the word.
void wakeAll(std::uint32_t* word, bool shared);

struct Word {
  std::uint32_t* word;
  bool shared;
};

inline constexpr std::size_t kMaxWords = 64;  // the kernel's futex_waitv limit

enum class SleepResult { Woken, Timeout, Failed };

// Sleeps until a wake on one of the words, a word that is no longer 0, or the
// deadline. Where futex_waitv is missing it sleeps one polling step instead
// (growing from 200 us to 1 ms over successive calls), so callers always
// rescan their words after it returns.
class MultiSleeper {
 public:
  explicit MultiSleeper(std::span<const Word> words) : words_(words) {}
  SleepResult sleep(const sys::Deadline& deadline);

 private:
  std::span<const Word> words_;
  std::int64_t pollStepNs_ = 200'000;
};

// Tests force the polling path to cover it on kernels that have futex_waitv.
void forcePollingForTests(bool on);
// False once futex_waitv has answered ENOSYS (or polling is forced).
bool waitvUsable();

}  // namespace plat::futex
