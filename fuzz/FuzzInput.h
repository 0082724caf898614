// Reads a fuzzer's input as a stream of small decisions and byte runs; past
// the end every read answers 0 or an empty run, so each input is a finite
// program.
// Threads: one owner.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

class FuzzInput {
 public:
  FuzzInput(const std::uint8_t* data, std::size_t size) : p_(data), end_(data + size) {}
  bool empty() const { return p_ == end_; }
  std::uint8_t byte() { return p_ < end_ ? *p_++ : 0; }
  std::uint32_t u16() { return byte() | (std::uint32_t(byte()) << 8); }
  // A value in 0..max.
  std::uint32_t upTo(std::uint32_t max) { return max == 0 ? 0 : (max < 256 ? byte() : u16()) % (max + 1); }
  // Up to n bytes (fewer where the input ends).
  std::vector<std::uint8_t> bytes(std::size_t n) {
    const std::size_t k = std::min<std::size_t>(n, std::size_t(end_ - p_));
    std::vector<std::uint8_t> out(p_, p_ + k);
    p_ += k;
    return out;
  }

 private:
  const std::uint8_t* p_;
  const std::uint8_t* end_;
};

// Stops the run with a crash the fuzzer records, for a broken invariant.
#define FUZZ_CHECK(cond)         \
  do {                           \
    if (!(cond)) __builtin_trap(); \
  } while (0)
