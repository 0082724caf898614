// Threads: see UpLinkPace.h.
#include "UpLinkPace.h"

void UpLinkPace::Committed(std::uint32_t packets, Clock::time_point now) {
  // Only two buffers exist; a give-back that was missed (a client that
  // damaged its counts) leaves no sample.
  if (size_ == sent_.size()) GivenBack(Clock::time_point::max());
  sent_[(head_ + size_) % sent_.size()] = Sent{packets, now};
  ++size_;
}

void UpLinkPace::GivenBack(Clock::time_point now) {
  if (size_ == 0) return;
  const Sent s = sent_[head_];
  head_ = (head_ + 1) % sent_.size();
  --size_;
  if (!Shows(s.Packets) || now == Clock::time_point::max() || now < s.At) return;
  // kBufferTime / (took / worked) packets; a buffer holds at most 17,500,
  // so the product stays far within 64 bits.
  const std::int64_t took = (now - s.At).count();
  const std::int64_t n =
      took <= 0 ? std::int64_t(kNoLimit)
                : std::chrono::duration_cast<Clock::duration>(kBufferTime).count() * std::int64_t(s.Packets - 1) / took;
  limit_ = n < kLeast ? kLeast : n >= std::int64_t(kNoLimit) ? kNoLimit : std::uint32_t(n);
}
