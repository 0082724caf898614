// The OUT side of a pipe queue, as bookkeeping: the writes a caller made,
// grouped as a frame and the zero-length packets written after it (one USB
// transfer to the device), submitted in order while the queue has free
// slots. A group whose writes did not all reach the device because it left
// is kept whole, so that it can go again, first, to the device's successor:
// a returning device starts with fresh receive state, so a frame it got
// only in part (or without the zero-length packet that ends it) is gone.
//
// Threads: none of its own; every call under the lock of the library that
// owns the queue.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

namespace usbdrv {

struct WriteGroup {
  enum class Place { Queued, Kept, Dropped };

  std::vector<std::uint8_t> Bytes;
  bool HasData = false;         // false: zero-length packets only
  std::uint32_t Zlps = 0;
  std::uint32_t Submitted = 0;  // writes handed to the bus, in order
  std::uint32_t Pending = 0;    // of those, not completed yet
  bool Lost = false;            // one did not reach the device because it left
  Place Where = Place::Queued;
  const void* Owner = nullptr;  // the pipe it was written to (or carried to)

  std::uint32_t Count() const { return (HasData ? 1u : 0u) + Zlps; }
  std::uint32_t Length(std::uint32_t write) const {
    return HasData && write == 0 ? static_cast<std::uint32_t>(Bytes.size()) : 0;
  }
  bool Delivered() const { return Submitted == Count() && Pending == 0 && !Lost; }
};

using GroupPtr = std::shared_ptr<WriteGroup>;

class OutQueue {
 public:
  std::uint32_t Slots = 1;  // transfers under way at once
  std::uint32_t Busy = 0;
  bool Submitting = false;  // one thread is handing writes to the bus
  bool Awaiting = false;    // kept writes of an earlier device are still to come
  bool Refused = false;     // a write was refused; the caller wants a callback when it can go
  bool CarryChecked = false;

  // A new frame goes only behind nothing waiting: the order of writes is
  // the order of submission.
  bool TakesFrames() const { return !Awaiting && !Submitting && !Waiting() && Busy < Slots; }
  // A zero-length packet may wait for a slot behind its frame, once.
  bool TakesZlp() const;
  WriteGroup* AddFrame(const std::uint8_t* data, std::uint32_t length, const void* owner);
  WriteGroup* AddZlp(const void* owner);
  // Takes back the frame just added when the bus refused it at once.
  void Undo(WriteGroup* frame);

  // The next write to submit while a slot is free, counted as submitted
  // and under way; `write` is its index in the group. Null when none.
  GroupPtr Next(std::uint32_t& write);
  void Completed(WriteGroup& group, bool lost);

  bool Settled() const;
  // Once settled: the groups not delivered, in order; the rest are dropped.
  std::deque<GroupPtr> TakeUndelivered();
  // Kept groups from an earlier device, to go before anything else.
  void Carry(std::deque<GroupPtr> groups, const void* owner);
  // The group the next zero-length packet belongs to (also after teardown).
  const GroupPtr& Last() const { return last_; }

 private:
  bool Waiting() const;
  void Trim(bool keepLast);

  std::deque<GroupPtr> groups_;
  GroupPtr last_;
};

}  // namespace usbdrv
